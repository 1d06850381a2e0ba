/*
 * Opens alignment files, reads and writes BAM through a BGZF stream, and walks the records of a
 * region with the help of an index. BAMHandle::open() decides by file content: CRAM goes to an
 * installed opener, FASTQ and SAM text are refused, and the rest becomes a BAMImpl. The header
 * comes first in the stream, so getHeader() has to run before records are read in sequence.
 * FetchState::fetch() picks chunks from the index, nextChunk() seeks to them, and next() filters
 * what readRecord() decodes; advance() then steps on until the record is null. A clone has its own
 * stream but borrows the header, index and statistics of its source, which must therefore outlive
 * it.
 */
#include "readdata/bam/bam_handle.h"

#include <atomic>
#include "output/output_file.h"
#include "base/le_bytes.h"

#include <fcntl.h>
#include <zlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"

namespace {

// BAMCACHE_DUMPSTAT, read once at the first construction; -1: not read yet.
int g_dumpStatLevel = -1;
std::mutex g_statMutex;

constexpr uint8_t kBamMagic[4] = {'B', 'A', 'M', 1};
// Readers grow buffers at most this far beyond the bytes actually read, so a
// hostile length in a short file cannot cause a huge allocation.
constexpr size_t kGrowStep = size_t(1) << 20;


}  // namespace

// ---------------------------------------------------------------------------
// BAMHandle

BAMHandle::BAMHandle(const std::string& p, const std::string& type) : path(p), typeName(type) {
  // An unset variable gives 0, and so does text that atoi() cannot parse; 0 turns the statistics
  // in the destructor off.
  if (g_dumpStatLevel < 0) {
    const char* v = getenv("BAMCACHE_DUMPSTAT");
    g_dumpStatLevel = v ? atoi(v) : 0;
  }
}

// Deletes the index only when this handle owns it, since a clone carries its source's pointer.
// With statistics on, a clone adds its counters to those of the root handle, and the root prints
// the sum when it is destroyed itself.
BAMHandle::~BAMHandle() {
  if (ownsIndex) delete index;
  index = nullptr;
  if (g_dumpStatLevel != 0) {
    if (sharedStats) {
      // Clones may be destroyed on different threads while adding to the same counters, so the
      // additions are made under one lock.
      std::lock_guard<std::mutex> lock(g_statMutex);
      sharedStats->fills += stats.fills;
      sharedStats->seeks += stats.seeks;
      sharedStats->fseeks += stats.fseeks;
      sharedStats->records += stats.records;
      sharedStats->skipped += stats.skipped;
      sharedStats->dropped += stats.dropped;
      sharedStats->fetched += stats.fetched;
    } else if (stats.fills > 0) {
      fprintf(stderr,
              "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld "
              "records/skipped/dropped/fetched %s\n",
              long(stats.fills), long(stats.seeks), long(stats.fseeks), long(stats.records),
              long(stats.skipped), long(stats.dropped), long(stats.fetched), path.c_str());
    }
  }
}

BamHeader* BAMHandle::getHeader() {
  if (!header) readHeader();
  return header;
}

// Checks a record in memory without throwing. A tid of -1 stands for no contig and is allowed; the
// upper bound is tested only when the header has been loaded.
bool BAMHandle::isValidRecord(const BamRecord* r) const {
  if (r->tid < -1 || r->mtid < -1) return false;
  if (header && (r->tid >= header->targetCount || r->mtid >= header->targetCount)) return false;
  if (r->qnameLen == 0 || r->dataLen < r->qnameLen || !r->data) return false;
  // The first zero byte must be the last byte of the name. With qnameLen 4, "r1x" plus its zero
  // passes, while a zero at offset 2 or no zero at all fails.
  return memchr(r->data, 0, r->qnameLen) == r->data + r->qnameLen - 1;
}

// Returns 1 only when 26 bytes could be read and the first four are "CRAM". A file that is shorter
// or cannot be opened gives 0, so the caller goes on with its other checks and meets the open
// error there.
int cramlib_is_cram(const char* path) {
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 0;
  char buf[26];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    // A read may be interrupted or return fewer bytes than asked for, so the loop goes on until
    // the buffer is full, the file ends or a real error occurs.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return got == sizeof buf && memcmp(buf, "CRAM", 4) == 0 ? 1 : 0;
}

namespace {
// SAM text starts with a header line ("@") or a record of tab-separated
// fields; a BAM, like any BGZF file, with the gzip magic.
bool looksLikeSamText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t got;
  do got = ::read(fd, buf, sizeof buf);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  // An empty or unreadable file is not called SAM; open() carries on, and the BAM path reports
  // what is wrong with it.
  if (got <= 0) return false;
  const size_t n = size_t(got);
  if (n >= 2 && uint8_t(buf[0]) == 0x1f && uint8_t(buf[1]) == 0x8b) return false;
  if (buf[0] == '@') return true;
  const char* end = static_cast<const char*>(memchr(buf, '\n', n));
  // Without a newline in the first 4096 bytes, the part that was read is judged as the line.
  const size_t lineLen = end ? size_t(end - buf) : n;
  // A SAM record has eleven mandatory fields.
  size_t tabs = 0;
  for (size_t i = 0; i < lineLen; i++) {
    // A control character other than tab or carriage return marks binary data, which could
    // otherwise gather ten tabs by chance.
    if (buf[i] == '\t') tabs++;
    else if (uint8_t(buf[i]) < 0x20 && buf[i] != '\r') return false;
  }
  return tabs >= 10;
}

// Text that is not an alignment file's: reads straight off the sequencer
// (FASTQ), or SAM text run through gzip or bgzip. Either would be refused
// later for a reason that blames the wrong thing ("Invalid BAM header", a
// missing end-of-file block); naming what the file is tells the user what
// to do. Empty when the file looks like neither.
std::string misgivenText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return std::string();
  unsigned char raw[4096];
  ssize_t got;
  do got = ::read(fd, raw, sizeof raw);
  while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got < 2) return std::string();
  std::string text;
  const bool compressed = raw[0] == 0x1f && raw[1] == 0x8b;
  if (compressed) {
    // The first bytes of the first member are enough to tell.
    unsigned char out[4096];
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept a gzip wrapper only, which is what the two
    // magic bytes announced.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::string();
    z.next_in = raw;
    z.avail_in = uInt(got);
    z.next_out = out;
    z.avail_out = sizeof out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t n = sizeof out - z.avail_out;
    inflateEnd(&z);
    // The input is usually cut in the middle of a member, so running out of input or output is not
    // a failure here; only damaged data is.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::string();
    text.assign(reinterpret_cast<const char*>(out), n);
  } else {
    text.assign(reinterpret_cast<const char*>(raw), size_t(got));
  }
  if (text.empty()) return std::string();
  // FASTQ: "@name", bases, a line starting with "+".
  const size_t l1 = text.find('\n');
  const size_t l2 = l1 == std::string::npos ? l1 : text.find('\n', l1 + 1);
  // A SAM header line starts with "@", two capitals and a tab, as in "@HD\t". FASTQ names start
  // with "@" too, so this pattern keeps a SAM header from being taken for a read name.
  const bool samHeader = text.size() > 3 && text[0] == '@' && std::isupper(static_cast<unsigned char>(text[1])) &&
                         std::isupper(static_cast<unsigned char>(text[2])) && text[3] == '\t';
  // For "@r1\nACGT\n+\nIIII\n", l1 is 3 and l2 is 8, and the "+" at offset 9 identifies FASTQ.
  if (text[0] == '@' && !samHeader && l2 != std::string::npos && l2 + 1 < text.size() && text[l2 + 1] == '+')
    return qv::format("%s is FASTQ%s, not aligned reads: align the reads first (for example bwa mem ref.fa %s | "
                      "samtools sort -o aligned.bam) and give the BAM or CRAM",
                      path.c_str(), compressed ? " (compressed)" : "", path.c_str());
  // Uncompressed SAM is left to looksLikeSamText(), and compressed content that begins with the
  // BAM magic is what open() wants.
  if (!compressed || text.compare(0, 4, "BAM\1") == 0) return std::string();
  size_t tabs = 0;
  for (size_t i = 0; i < (l1 == std::string::npos ? text.size() : l1); ++i) tabs += text[i] == '\t';
  if (samHeader || tabs >= 10)
    return qv::format("%s is SAM text, compressed; convert it with: samtools view -b -o converted.bam %s",
                      path.c_str(), path.c_str());
  return std::string();
}

// Why a BAM cannot be indexed: its header declares another order, or its
// first records are out of coordinate order. Empty when neither shows.
std::string sortOrderProblem(BAMHandle* h, const std::string& path) {
  BamHeader* header = h->getHeader();
  std::string why;
  if (header && header->text) {
    const std::string text(header->text, header->textLen);
    if (text.rfind("@HD", 0) == 0) {
      const std::string hd = text.substr(0, text.find('\n'));
      const size_t so = hd.find("\tSO:");
      if (so != std::string::npos) {
        // For "@HD\tVN:1.6\tSO:queryname", so is 10 and the value starts at 14. When no tab
        // follows, find() returns npos, and substr() limits the huge count to the end of the line.
        const std::string order = hd.substr(so + 4, hd.find('\t', so + 1) - (so + 4));
        if (order == "queryname" || order == "unsorted") why = "header SO:" + order;
      }
    }
  }
  if (why.empty()) {
    // Unmapped records without a reference go last, so they sort as the largest.
    auto key = [](const BamRecord* r) {
      // The cast turns tid -1 into 4294967295, so records without a contig compare greater than
      // those of every real contig.
      return std::make_pair(uint32_t(r->tid), r->pos);
    };
    BamRecord* rec = nullptr;
    std::pair<uint32_t, int32_t> last{0, -1};
    // At most the first 100000 records are read, so an empty result does not prove that the whole
    // file is sorted. The loop moves the handle's file position.
    for (int64_t i = 1; i <= 100000 && why.empty() && h->readRecord(&rec) > 0; i++) {
      if (key(rec) < last)
        why = qv::format("record %lld is out of coordinate order", static_cast<long long>(i));
      last = key(rec);
    }
    if (rec) freeBamRecord(rec);
  }
  if (why.empty()) return why;
  return qv::format("%s is not coordinate-sorted (%s); sort it with: samtools sort -o sorted.bam %s", path.c_str(),
                    why.c_str(), path.c_str());
}
}  // namespace

namespace {
// The static inside the function is initialised on first use, so setCramOpener() works even from a
// static initialiser that runs before this file's own.
std::atomic<BAMHandle::CramOpener>& cramOpener() {
  static std::atomic<BAMHandle::CramOpener> fn{nullptr};
  return fn;
}
}  // namespace

void BAMHandle::setCramOpener(CramOpener fn) { cramOpener().store(fn); }

// Returns a handle that the caller owns, or throws. Until the last step, unique_ptr holds the
// handle and the index, so an exception on the way frees both.
BAMHandle* BAMHandle::open(const std::string& path, FAHandle* reference, bool withIndex) {
  if (cramlib_is_cram(path.c_str())) {
    CramOpener fn = cramOpener().load();
    if (!fn)
      throw std::runtime_error(qv::format(ERRFMT("Failed to open cram file %s: %s\n"), path.c_str(),
                                          "CRAM input is not supported"));
    return fn(path, reference, withIndex);
  }
  // This test must precede looksLikeSamText(), which takes any text starting with "@" for SAM and
  // would give a FASTQ file the wrong message.
  if (const std::string why = misgivenText(path); !why.empty())
    throw std::runtime_error(qv::format(ERRFMT("Failed to read %s: not a BAM or CRAM file\n"), path.c_str()) + why);
  if (looksLikeSamText(path))
    throw std::runtime_error(qv::format(
        ERRFMT("Failed to read %s: SAM text input is not supported; convert it with samtools view -b\n"),
        path.c_str()));
  std::unique_ptr<BAMImpl> h(new BAMImpl(path));
  h->openFile("r");
  // A file cut anywhere, even at a block boundary, lacks the end-of-file
  // block; reading it would silently lose everything after the cut.
  const int64_t size = IOHandle::file_size(path.c_str());
  if (size >= 0 && h->bgzf->check_eof() != 1)
    throw std::runtime_error(qv::format(
        ERRFMT("Failed to read %s: truncated file, no BGZF end-of-file block\n"), path.c_str()));
  // The header has not been read at this point and the stream is still before it. A caller that
  // wants records has to call getHeader() first, or readRecord() would take the magic for a record
  // length.
  if (!withIndex) return h.release();
  std::unique_ptr<BamIndex> idx(new BamIndex(path, 0, "0"));
  // Without an index, an unsorted file is the cause to name first: indexing
  // it as it is would fail.
  const std::string order = BamIndex::exists(path) ? std::string() : sortOrderProblem(h.get(), path);
  // When loading fails and a sorting problem was found, the error names that problem first and
  // then adds only the first line of the loader's own message. Exceptions of other types pass
  // through unchanged.
  try {
    idx->load(path);
  } catch (const std::invalid_argument& e) {
    if (order.empty()) throw;
    const std::string what = e.what();
    throw std::invalid_argument(order + "\n" + what.substr(0, what.find('\n')));
  }
  // getHeader() also makes sure the header is loaded before setIndex(), which checks contig
  // lengths only when there is a header.
  idx->checkAgainst(h->getHeader()->targetCount, size);
  idx->print(stderr);
  // Ownership of the index passes to the handle here.
  h->setIndex(idx.release());
  return h.release();
}

namespace {
// Constant-initialised, so the CRAM library may install it from a static
// initialiser in any order.
std::atomic<void (*)(FAHandle*)> g_reference_releaser{nullptr};
}  // namespace

void BAMHandle::setReferenceReleaser(void (*fn)(FAHandle*)) { g_reference_releaser.store(fn); }

void BAMHandle::releaseReference(FAHandle* ref) {
  // Only the CRAM reference cache holds per-reference state; BAM keeps none.
  if (auto fn = g_reference_releaser.load()) fn(ref);
}

// Compares the number of reads found in the file with the number in the index, and throws when
// they differ in either direction. An index that cannot tell the count is accepted without a
// check.
void BAMHandle::checkIndexRecordCount(int32_t tid, uint64_t held) {
  uint64_t said = 0;
  if (!indexRecordCount(tid, &said) || said == held) return;
  // The message names the contig from the header when it can, and falls back to the bare number
  // when the header is absent or the tid lies beyond it.
  const std::string what = tid < 0 ? std::string("reads without coordinates")
                           : header && tid < header->targetCount
                               ? "reference " + std::string(header->targetNames[tid])
                               : "reference " + std::to_string(tid);
  throw std::runtime_error(
      qv::format(ERRFMT("Failed to read %s: %s: the index says %llu reads, the file holds %llu, corrupted or truncated file\n"),
                 path.c_str(), what.c_str(), (unsigned long long)said, (unsigned long long)held));
}

BAMHandle::FetchState::~FetchState() { release(); }

// Reads the next record in file order into the reused buffer, without any region filter. Corrupt
// input leaves as an exception, so false means that the data has ended or that there is no handle.
bool BAMHandle::FetchState::read() {
  if (!handle) return false;
  if (handle->readRecord(&record) <= 0) return false;
  handle->stats.records++;
  return true;
}

// With a negative tid the walk is a plain read to the end of the file; otherwise next() applies
// the region. Either way a finished walk releases the record, and the null record tells the caller
// to stop.
void BAMHandle::FetchState::advance() {
  if (!handle) return;
  if (tid < 0) {
    if (!read()) release();
  } else if (!next()) {
    release();
  }
}

// Frees the record for good. The destructor of this base class always reaches this version,
// because the derived part is already gone by then; BAMImpl::FetchState::release() keeps the block
// instead.
void BAMHandle::FetchState::release() {
  if (record) {
    free(record->data);
    free(record);
    record = nullptr;
  }
}

// ---------------------------------------------------------------------------
// BAMImpl

BAMImpl::BAMImpl(const std::string& p) : BAMHandle(p, "BAM") {}

// A clone's header belongs to its source, hence the ownsHeader test. A writer learns of a failed
// final write from close(), which throws, and not from here.
BAMImpl::~BAMImpl() {
  if (header && ownsHeader) {
    BamHeader::destroy(header);
    free(header);
    header = nullptr;
  }
  if (bgzf) {
    bgzf->close();
    delete bgzf;
    bgzf = nullptr;
  }
}

// Replaces a stream that is already open. If opening fails, bgzf is null again before the
// exception leaves, so close() and the destructor find nothing to release.
int BAMImpl::openFile(const char* mode) {
  if (bgzf) {
    bgzf->close();
    delete bgzf;
  }
  bgzf = new BGZFHandle();
  if (bgzf->open_file(path.c_str(), mode) < 0) {
    std::string why = bgzf->strerror();
    delete bgzf;
    bgzf = nullptr;
    throw std::runtime_error(qv::format(ERRFMT("Failed to open %s: %s\n"), outputs::user_name(path).c_str(), why.c_str()));
  }
  return 0;
}

int BAMImpl::close() {
  if (!bgzf) return 0;
  int r = bgzf->close();
  // The message is copied while the stream object still exists; bgzf is then reset before the
  // throw, so calling close() again simply returns 0.
  std::string why = bgzf->strerror();
  delete bgzf;
  bgzf = nullptr;
  if (r < 0) throw std::runtime_error(qv::format(ERRFMT("Failed to write to %s: %s\n"), outputs::user_name(path).c_str(), why.c_str()));
  return 0;
}

// Opens a second stream on the same file, for example for another thread. Returns null when this
// handle has no open stream and throws when duplicating fails.
BAMHandle* BAMImpl::clone() {
  if (!bgzf) return nullptr;
  IOHandle* d = bgzf->dup();
  BGZFHandle* b = dynamic_cast<BGZFHandle*>(d);
  if (!b || b->error()) {
    std::string why = b ? b->strerror() : bgzf->strerror();
    // Deletes through d, which is also right when the cast failed and b is null.
    delete d;
    throw std::runtime_error(qv::format(ERRFMT("Failed to re-open %s: %s\n"), outputs::user_name(path).c_str(), why.c_str()));
  }
  BAMImpl* c = new BAMImpl(path);
  c->bgzf = b;
  // The same header, so a clone bounds every record as the original does.
  c->header = header;
  c->ownsHeader = false;
  c->index = index;
  c->ownsIndex = 0;
  // A clone of a clone points at the first handle's counters, so there is one total however deep
  // the cloning goes.
  c->sharedStats = sharedStats ? sharedStats : &stats;
  return c;
}

int BAMImpl::setThreads(thread_coop* pool, BlockCallback callback, void* arg) {
  return bgzf ? bgzf->set_threads(pool, callback, arg) : 0;
}

BAMHandle::FetchState* BAMImpl::newFetchState() { return new FetchState(this); }

// Throws on every path. A negative got means that the stream reported an error and its text is
// used; 0 means that the data ended too early.
void BAMImpl::failRead(int64_t got) const {
  const char* why = got < 0 && bgzf ? bgzf->strerror() : "corrupted or truncated";
  std::string message = qv::format(ERRFMT("Failed to read %s: %s\n"), path.c_str(), why);
  // An index made for another file sends reads into the middle of a block,
  // which reads as a damaged block header.
  const auto* bai = dynamic_cast<const BamIndex*>(index);
  if (got < 0 && bgzf && (bgzf->error() & BGZFHandle::kHeaderError) && bai && !bai->loadedFrom.empty())
    message += qv::format("the index %s may not belong to %s; recreate it with: samtools index %s\n",
                          bai->loadedFrom.c_str(), path.c_str(), path.c_str());
  throw std::runtime_error(message);
}

// For data that must be there: a short read is an error here, while readRecord() alone may treat
// the end of the file as normal.
void BAMImpl::readExact(void* buf, size_t n) {
  int64_t got = bgzf->read(buf, int64_t(n));
  if (got != int64_t(n)) failRead(got < 0 ? -1 : 0);
}

// Goes back to offset 0, parses the complete header and leaves the stream at the first record. It
// overwrites the header field without freeing an earlier one, so it is called with that field
// null.
int BAMImpl::readHeader() {
  if (!bgzf) throw std::runtime_error(qv::format(ERRFMT("Failed to read %s: %s\n"), path.c_str(), "file not open"));
  if (bgzf->seek(0, SEEK_SET) < 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to rewind %s: %s\n"), path.c_str(), bgzf->strerror()));
  uint8_t magic[4];
  int64_t got = bgzf->read(magic, 4);
  if (got < 0) failRead(got);
  if (got < 4 || memcmp(magic, kBamMagic, 4) != 0)
    throw std::runtime_error(qv::format(ERRFMT("Invalid BAM header from file %s\n"), path.c_str()));

  auto corrupt = [&](const char* what) {
    throw std::runtime_error(
        qv::format(ERRFMT("Corrupt bam: invalid header (%s) in bam file %s\n"), what, path.c_str()));
  };
  // Build the header aside and install it only once complete, so a failure
  // leaves no half-read header behind.
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  try {
    uint8_t w[4];
    readExact(w, 4);
    int32_t lText = int32_t(le::rd32(w));
    if (lText < 0) corrupt("negative l_text");
    // Grow as the text arrives: a huge l_text in a short file fails on the
    // read, not on the allocation.
    size_t have = 0;
    h->text = static_cast<char*>(calloc(1, 1));
    while (have < size_t(lText)) {
      // With l_text of 2.5 MiB the steps are 1, 1 and 0.5 MiB. Each realloc leaves one byte extra,
      // so the text is zero-terminated after every step.
      size_t step = std::min(size_t(lText) - have, kGrowStep);
      char* t = static_cast<char*>(realloc(h->text, have + step + 1));
      if (!t) corrupt("l_text too large");
      h->text = t;
      readExact(h->text + have, step);
      have += step;
      h->text[have] = 0;
    }
    h->textLen = uint32_t(lText);
    readExact(w, 4);
    int32_t nRef = int32_t(le::rd32(w));
    if (nRef < 0) corrupt("negative n_ref");
    // The names stay in this vector until all of them are read, so a huge n_ref in a short file
    // fails on a read before the arrays are allocated. Until the header takes them over, the inner
    // catch frees them.
    std::vector<char*> names;
    std::vector<uint32_t> lengths;
    try {
      for (int32_t i = 0; i < nRef; i++) {
        readExact(w, 4);
        int32_t lName = int32_t(le::rd32(w));
        // Names are short; the BAM format bounds them far below this.
        if (lName < 1 || lName > 65536) corrupt("bad l_name");
        char* name = static_cast<char*>(calloc(size_t(lName), 1));
        names.push_back(name);
        readExact(name, size_t(lName));
        // l_name counts the terminating zero, so "chr1" is stored with length 5, and the first
        // zero must be the last byte.
        if (name[lName - 1] != 0 || memchr(name, 0, size_t(lName)) != name + lName - 1)
          corrupt("reference name not terminated");
        readExact(w, 4);
        int32_t lRef = int32_t(le::rd32(w));
        if (lRef < 0) corrupt("negative reference length");
        lengths.push_back(uint32_t(lRef));
      }
    } catch (...) {
      for (char* n : names) free(n);
      throw;
    }
    h->targetCount = nRef;
    // One more element than needed keeps the request from being of size zero when the file has no
    // references.
    h->targetNames = static_cast<char**>(calloc(size_t(nRef) + 1, sizeof(char*)));
    h->targetLengths = static_cast<uint32_t*>(calloc(size_t(nRef) + 1, sizeof(uint32_t)));
    for (int32_t i = 0; i < nRef; i++) {
      h->targetNames[i] = names[size_t(i)];
      h->targetLengths[i] = lengths[size_t(i)];
    }
  } catch (...) {
    BamHeader::destroy(h);
    free(h);
    throw;
  }
  if (bgzf->error()) {
    BamHeader::destroy(h);
    free(h);
    failRead(-1);
  }
  header = h;
  return 0;
}

// Writes the layout that readHeader() parses. Without a header it still writes the magic, an empty
// text and a reference count of 0.
int BAMImpl::writeHeader() {
  BamHeader* h = header;
  uint8_t w[4];
  bgzf->write(kBamMagic, 4);
  uint32_t lText = h && h->text ? h->textLen : 0;
  le::wr32(w, lText);
  bgzf->write(w, 4);
  if (lText > 0) bgzf->write(h->text, lText);
  int32_t n = h ? h->targetCount : 0;
  le::wr32(w, uint32_t(n));
  bgzf->write(w, 4);
  for (int32_t i = 0; i < n; i++) {
    // The stored length includes the terminating zero, which is written along with the name.
    uint32_t l = uint32_t(strlen(h->targetNames[i]) + 1);
    le::wr32(w, l);
    bgzf->write(w, 4);
    bgzf->write(h->targetNames[i], l);
    le::wr32(w, h->targetLengths[i]);
    bgzf->write(w, 4);
  }
  if (bgzf->flush() < 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to %s: %s\n"), outputs::user_name(path).c_str(), bgzf->strerror()));
  return 0;
}

// Puts the stream at the first record by parsing the header again and throwing the new copy away.
// The old header object is put back, even after a failure, because clones and callers of
// getHeader() hold pointers to it.
int BAMImpl::rewind() {
  BamHeader* kept = header;
  header = nullptr;
  int r;
  try {
    r = readHeader();
  } catch (...) {
    header = kept;
    throw;
  }
  BamHeader::destroy(header);
  free(header);
  header = kept;
  return r;
}

// Reads one record, allocating it when *recp is null and otherwise reusing its buffer. Returns the
// bytes consumed, or 0 when the file ends exactly between two records; everything else throws, and
// the caller still owns *recp then.
int BAMImpl::readRecord(BamRecord** recp) {
  if (!*recp) *recp = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
  BamRecord* r = *recp;
  uint8_t core[36];
  int64_t got = bgzf->read(core, 4);
  if (got == 0) return 0;
  if (got != 4) failRead(got < 0 ? -1 : 0);
  int32_t blockSize = int32_t(le::rd32(core));
  auto corrupt = [&](const char* what) {
    throw std::runtime_error(
        qv::format(ERRFMT("Corrupt bam: invalid record (%s) in bam file %s\n"), what, path.c_str()));
  };
  if (blockSize < 32) corrupt("block_size below 32");
  readExact(core + 4, 32);
  const uint8_t* c = core + 4;
  r->tid = int32_t(le::rd32(c));
  r->pos = int32_t(le::rd32(c + 4));
  // Two words are packed: the first holds bin, mapping quality and name length from high to low
  // bits, the second flag and CIGAR count.
  uint32_t w2 = le::rd32(c + 8), w3 = le::rd32(c + 12);
  r->bin = uint16_t(w2 >> 16);
  r->mapq = uint8_t(w2 >> 8);
  r->qnameLen = uint8_t(w2);
  r->flag = uint16_t(w3 >> 16);
  r->cigarCount = uint16_t(w3);
  r->seqLen = int32_t(le::rd32(c + 16));
  r->mtid = int32_t(le::rd32(c + 20));
  r->mpos = int32_t(le::rd32(c + 24));
  r->isize = int32_t(le::rd32(c + 28));
  size_t len = size_t(blockSize) - 32;
  // The fixed parts must fit before anything is allocated for the block.
  if (r->seqLen < 0) corrupt("negative sequence length");
  // With a name of 10 bytes, 2 CIGAR operations and 101 bases this is 10 + 8 + 51 + 101 = 170; if
  // len is 200, the remaining 30 bytes are auxiliary data. Computing in 64 bits keeps the sum from
  // overflowing.
  uint64_t fixed = uint64_t(r->qnameLen) + 4 * uint64_t(r->cigarCount) +
                   (uint64_t(r->seqLen) + 1) / 2 + uint64_t(r->seqLen);
  if (fixed > len) corrupt("read name, CIGAR or sequence past the record end");
  size_t have = 0;
  // The length stays 0 while the bytes arrive, so a failed read leaves a record that does not
  // claim partly filled data.
  r->dataLen = 0;
  r->auxLen = 0;
  if (len == 0 && !r->reserve(1)) corrupt("out of memory");
  while (have < len) {
    // A buffer that is already large is filled in one go: with a capacity of 8 MiB, a 5 MiB record
    // takes one step, while a new buffer starts with at most 1 MiB.
    size_t step = std::min(len - have, std::max(kGrowStep, size_t(r->dataCap)));
    if (!r->reserve(have + step)) corrupt("record too large");
    readExact(r->data + have, step);
    have += step;
  }
  r->dataLen = int32_t(len);
  r->auxLen = int32_t(len - fixed);
  if (const char* why = r->validate()) {
    // Name the read when its name itself is sound.
    if (r->qnameLen > 0 && memchr(r->data, 0, r->qnameLen) == r->data + r->qnameLen - 1)
      throw std::runtime_error(qv::format(ERRFMT("Corrupt bam: invalid record (%s) of read %s in bam file %s\n"),
                                          why, r->qname(), path.c_str()));
    corrupt(why);
  }
  // These checks need the header and are left out without one. Position -1 is allowed, and the
  // first test proves the tid in range before using it as an array index.
  if (header) {
    if (r->tid >= 0 && r->tid < header->targetCount && r->pos >= 0 &&
        uint32_t(r->pos) >= header->targetLengths[r->tid])
      throw std::runtime_error(
          qv::format(ERRFMT("Corrupt bam: read %s starts at %d, past the end of contig %s (length %u) in bam file %s\n"),
                     r->qname(), r->pos + 1, header->targetNames[r->tid], header->targetLengths[r->tid],
                     path.c_str()));
    if (r->tid < -1 || r->tid >= header->targetCount)
      throw std::runtime_error(qv::format(ERRFMT("Corrupt bam: read %s has out of bound tid %d in bam file %s\n"),
                                          r->qname(), r->tid, path.c_str()));
    if (r->mtid < -1 || r->mtid >= header->targetCount)
      throw std::runtime_error(
          qv::format(ERRFMT("Corrupt bam: read %s has out of bound mate tid %d in bam file %s\n"), r->qname(),
                     r->mtid, path.c_str()));
  }
  return blockSize + 4;
}

// Writes the fixed fields from r and the variable part from data, so the name, CIGAR and sequence
// counts in r must describe data. Returns -1 on failure instead of throwing; writeRecord() turns
// that into an exception.
int BAMImpl::writeRaw(const BamRecord* r, int dataLen, const uint8_t* data) {
  uint32_t blockSize = uint32_t(dataLen) + 32;
  // The 36 bytes are the length word plus 32 bytes of fixed fields. For dataLen 100, the stored
  // block size is 132, and 136 is both the space requested and the value returned.
  if (bgzf->ensure_space(int64_t(dataLen) + 36) < 0) return -1;
  uint8_t core[36];
  le::wr32(core, blockSize);
  le::wr32(core + 4, uint32_t(r->tid));
  le::wr32(core + 8, uint32_t(r->pos));
  le::wr32(core + 12, uint32_t(r->bin) << 16 | uint32_t(r->mapq) << 8 | r->qnameLen);
  le::wr32(core + 16, uint32_t(r->flag) << 16 | r->cigarCount);
  le::wr32(core + 20, uint32_t(r->seqLen));
  le::wr32(core + 24, uint32_t(r->mtid));
  le::wr32(core + 28, uint32_t(r->mpos));
  le::wr32(core + 32, uint32_t(r->isize));
  bgzf->write(core, 36);
  if (dataLen > 0) bgzf->write(data, dataLen);
  if (bgzf->error()) return -1;
  return int(blockSize + 4);
}

int BAMImpl::writeRecord(BamRecord* r) {
  int n = writeRaw(r, r->dataLen, r->data);
  if (n < 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to %s: %s\n"), outputs::user_name(path).c_str(), bgzf->strerror()));
  return n;
}

int64_t BAMImpl::tell() { return bgzf ? bgzf->seek(0, SEEK_CUR) : 0; }

int BAMImpl::flush() {
  if (bgzf && bgzf->flush() < 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to %s: %s\n"), outputs::user_name(path).c_str(), bgzf->strerror()));
  return 0;
}

// The base class stores the index first, and then the contig lengths are checked against what this
// index type can address. Without a loaded header there is nothing to check.
void BAMImpl::setIndex(BamIndexBase* idx) {
  BAMHandle::setIndex(idx);
  if (header && !checkContigLengths(header))
    throw std::runtime_error(qv::format(
        ERRFMT("Failed to create bam index for BAM file %s, contig length out of range\n"), path.c_str()));
}

int64_t BAMImpl::indexReadCount() {
  BamIndex* bi = dynamic_cast<BamIndex*>(index);
  return bi ? int64_t(bi->readCount()) : 0;
}

// Gives the number of reads the index holds for a contig, or for the reads without coordinates
// when tid is negative. False means that the index does not know, which is different from a count
// of 0.
bool BAMImpl::indexRecordCount(int32_t tid, uint64_t* count) {
  const BamIndex* bi = dynamic_cast<BamIndex*>(index);
  if (!bi) return false;
  if (tid < 0) {
    if (!bi->noCoorKnown) return false;
    *count = bi->noCoor;
    return true;
  }
  // Unmapped reads that are placed at a position on the contig are stored among its records, so
  // they count as well.
  uint64_t mapped = 0, unmapped = 0;
  if (!bi->referenceCounts(tid, &mapped, &unmapped)) return false;
  *count = mapped + unmapped;
  return true;
}

// Moves the stream to the first record without a contig. Returns a negative value when there is no
// BAM index or a seek fails.
int64_t BAMImpl::seekUnmapped() {
  BamIndex* bi = dynamic_cast<BamIndex*>(index);
  if (!bi) return -1;
  auto [off, exact] = bi->getNoCoorOffset(false);
  // The index is certain but has no offset to give, so the search starts at the first record,
  // directly after the header.
  if (exact && off < 0) return rewind();
  if (exact) return bgzf->seek(off, SEEK_SET);
  int64_t r = bgzf->seek(off, SEEK_SET);
  if (r < 0) return r;
  // The offset is the end of the last reference's chunks, which lack the
  // metadata bin: scan forward to the first record without a contig.
  int64_t last = off;
  BamRecord* rec = nullptr;
  int64_t result;
  try {
    for (;;) {
      int64_t at = tell();
      if (readRecord(&rec) <= 0) {
        // No such record exists, so the stream is set to the end of the last record and the next
        // read reports the end of the file.
        result = bgzf->seek(last, SEEK_SET);
        break;
      }
      if (rec->tid < 0) {
        // The record has already been consumed; going back to its start lets the caller read it
        // again.
        result = bgzf->seek(at, SEEK_SET);
        break;
      }
      last = tell();
    }
  } catch (...) {
    if (rec) free(rec->data);
    free(rec);
    throw;
  }
  if (rec) free(rec->data);
  free(rec);
  return result;
}

bool BAMImpl::isBamFile(const char* path) {
  if (!is_bgzf_file(path)) return false;
  BGZFHandle b;
  if (b.open_file(path, "r") < 0) return false;
  uint8_t magic[4];
  bool ok = b.read(magic, 4) == 4 && memcmp(magic, kBamMagic, 4) == 0;
  b.close();
  return ok;
}

// ---------------------------------------------------------------------------
// BAMImpl::FetchState

namespace {
// Null when the handle's index is of another kind.
BamIndex* bamIndexOf(BAMHandle* h) { return dynamic_cast<BamIndex*>(h->index); }
}  // namespace

// Starts the window [f, e) on contig t and reads up to its first record; record is null if there
// is none. Records that start before a are skipped, which lets a caller leave out those that an
// earlier window has delivered.
void BAMImpl::FetchState::fetch(int32_t t, int32_t f, int32_t e, int32_t a) {
  if (!handle) return;
  BAMImpl* h = static_cast<BAMImpl*>(handle);
  BamIndex* bi = dynamic_cast<BamIndex*>(handle->index);
  if (!bi)
    throw std::runtime_error(qv::format(ERRFMT("Index not loaded for BAM file %s\n"), handle->path.c_str()));
  handle->stats.fills++;
  pending = false;
  if (t < 0) {
    // The seek happens only when coming from a contig. If the state is already among the reads
    // without coordinates, the call leaves the stream where it is, so reading continues and
    // tailCount keeps its value.
    if (tid >= 0) {
      if (handle->seekUnmapped() < 0)
        throw std::runtime_error(
            qv::format(ERRFMT("Cannot skip to unmapped reads for BAM file %s\n"), handle->path.c_str()));
      // Both fields must be set before read(), which uses them to count these reads and to reject
      // a mapped one.
      tid = t;
      tailCount = 0;
      if (!read()) release();
    }
    tid = t;
    from = to = after = 0;
    chunkIndex = -1;
    return;
  }
  bool resume = false;
  // After a window that ended at 2000, a call with f and a both 2000 on the same contig continues
  // it. resumeOffset is the position after the last record delivered and is 0 if an index query
  // has yielded none.
  if (t == tid && a == to && f == a && resumeOffset > 0) {
    // The next window of a sequential walk: read on without the index.
    chunks.assign(1, BamIndex::Chunk{uint64_t(resumeOffset), UINT64_MAX});
    // The record that ended the previous window (read just past it) is the
    // first candidate of this one; judge it again rather than seek back.
    if (!record && stash) {
      record = stash;
      stash = nullptr;
    }
    // The record in hand can be used only if it directly follows the last delivered one and the
    // stream has not moved since. If others were skipped in between, nextChunk() seeks back to
    // resumeOffset and reads them again.
    resume = record != nullptr && recordStart == resumeOffset && h->tell() == recordNext;
  } else {
    chunks.clear();
    bi->query(t, f, e, chunks);
    resumeOffset = 0;
  }
  // A jump may go backwards in the file, so the order check starts afresh; on a resumed walk it
  // carries on.
  if (!resume) lastTid = lastPos = -1;
  tid = t;
  from = f;
  to = e;
  after = a;
  chunkIndex = -1;
  bool ok;
  if (resume) {
    chunkIndex = 0;
    pending = true;
    ok = next();
  } else {
    ok = nextChunk();
  }
  if (!ok) release();
}

void BAMImpl::FetchState::outOfOrder(const char* why) const {
  throw std::runtime_error(qv::format(ERRFMT("Read %s is not sorted in bam file %s: %s (refID %d position %d)\n"),
                                      record->qname(), handle->path.c_str(), why, record->tid, record->pos + 1));
}

// Compares each record with the one read before it, including records that the window filter later
// skips. An unsorted file is thus reported and does not silently lose reads.
void BAMImpl::FetchState::checkOrder() {
  const int32_t t = record->tid, p = record->pos;
  if (t >= 0) {
    if (t < lastTid) outOfOrder("reference id goes backwards");
    if (t == lastTid && p < lastPos) outOfOrder("position goes backwards");
    lastTid = t;
    lastPos = p;
  } else if (lastTid >= 0) {
    lastTid = INT32_MAX;  // mapped records may not follow
  }
}

bool BAMImpl::FetchState::read() {
  if (!BAMHandle::FetchState::read()) {
    // At the end of the file the reads without coordinates must number what
    // the index counted: fewer means blocks of them were lost. The reads of
    // each reference are held to the same count once every shard has read
    // them (ReadCache::endOwned).
    if (tid < 0 && tailCount >= 0) handle->checkIndexRecordCount(-1, uint64_t(tailCount));
    // With the count at -1, reading past the end again does not repeat the comparison with the
    // index.
    tailCount = -1;
    return false;
  }
  if (tid < 0) {
    if (record->tid >= 0)
      throw std::runtime_error(qv::format(
          ERRFMT("Read %s is not sorted in bam file %s: refID %d after the reads without coordinates\n"),
          record->qname(), handle->path.c_str(), record->tid));
    if (tailCount >= 0) tailCount++;
  }
  return true;
}

// Frees the spare block only; the current record is freed by the base destructor that runs next.
BAMImpl::FetchState::~FetchState() {
  if (stash) {
    free(stash->data);
    free(stash);
  }
}

void BAMImpl::FetchState::release() {
  // Keep the block for reuse (and for the next window, see fetch).
  if (!record) return;
  if (stash) {
    free(stash->data);
    free(stash);
  }
  stash = record;
  record = nullptr;
}

// Moves to the next chunk and returns its first matching record; false means that the chunks are
// used up. chunkIndex is -1 before the first call.
bool BAMImpl::FetchState::nextChunk() {
  chunkIndex++;
  if (chunkIndex >= int32_t(chunks.size())) return false;
  BAMImpl* h = static_cast<BAMImpl*>(handle);
  uint64_t begin = chunks[size_t(chunkIndex)].begin;
  int64_t before = h->tell();
  // Adjacent chunks often begin where the stream already is, and then no seek is made.
  if (uint64_t(before) != begin) {
    h->stats.seeks++;
    // The index promised records here: ending the region would drop them.
    if (h->bgzf->seek(int64_t(begin), SEEK_SET) < 0)
      throw std::runtime_error(qv::format(ERRFMT("Error to set file offset %ld in bam file %s: %s\n"),
                                          long(begin >> 16), h->path.c_str(), h->bgzf->strerror()));
    // The upper 48 bits of a virtual offset address the compressed block and the lower 16 the byte
    // inside it. Going from 0x50010 to 0x50200 stays in block 5 and counts as a seek but not as an
    // fseek.
    if ((uint64_t(h->tell()) >> 16) != (uint64_t(before) >> 16)) h->stats.fseeks++;
  }
  return next();
}

// Reads until a record overlaps the window, and returns false once the window or its chunks end.
// nextChunk() and this method call each other, one level for each chunk passed.
bool BAMImpl::FetchState::next() {
  BAMImpl* h = static_cast<BAMImpl*>(handle);
  for (;;) {
    // The record was read and counted during the previous window, so it goes straight to the
    // filters.
    if (pending) {
      pending = false;
    } else {
      if (chunkIndex < 0 || chunkIndex >= int32_t(chunks.size())) return false;
      int64_t at = h->tell();
      // A resumed walk has UINT64_MAX as its chunk end, so it is ended by a record beyond the
      // window or by the end of the file.
      if (uint64_t(at) >= chunks[size_t(chunkIndex)].end) {
        if (record && record->pos >= to) {
          h->stats.dropped++;
          return false;
        }
        return nextChunk();
      }
      if (!record && stash) {
        record = stash;
        stash = nullptr;
      }
      if (h->readRecord(&record) <= 0) return false;
      // Both offsets are kept so that fetch() can tell whether this record may open the next
      // window.
      recordStart = at;
      recordNext = h->tell();
      h->stats.records++;
      checkOrder();
    }
    if (record->tid > tid || record->tid < 0) {
      // The region ends here only when this record really lies past all of
      // the contig's records; one planted among them is corrupt input.
      BamIndex::Chunk span;
      BamIndex* idx = bamIndexOf(h);
      if (idx && idx->referenceSpan(tid, &span) && uint64_t(recordNext) <= span.end)
        outOfOrder(record->tid < 0 ? "a record without coordinates among the records of a contig"
                                   : "a record of a later contig among the records of another");
      h->stats.dropped++;
      return false;
    }
    if (record->tid < tid) {
      h->stats.skipped++;
      continue;
    }
    int32_t start = record->pos;
    int32_t end;
    if (record->cigarCount) {
      end = record->calcEnd(record->cigar());
      // A CIGAR that consumes no reference gives an empty interval; like a record without CIGAR,
      // it is treated as covering one base.
      if (end == start) end++;
    } else {
      end = start + 1;
    }
    // Records are sorted by start, so none after this one can fall into the window. It is kept as
    // the candidate for the next window.
    if (start >= to) {
      h->stats.dropped++;
      return false;
    }
    // Both intervals are half open: with from 100, a record covering [95, 100) is skipped and one
    // covering [95, 105) is kept, unless after is above 95.
    if (end <= from || start < after) {
      h->stats.skipped++;
      continue;
    }
    if (start >= from && chunkIndex + 1 < int32_t(chunks.size())) chunks.resize(size_t(chunkIndex) + 1);
    // Updated only for a delivered record, so a following window restarts directly after it and
    // sees the skipped ones again.
    resumeOffset = h->tell();
    return true;
  }
}
