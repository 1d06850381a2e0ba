#include "readdata/cram/cram_handle.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/error_format.h"
#include "base/pread_stream.h"
#include "base/strfmt.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"

namespace {

const char* const kReadOptionNames[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};

void usage() {
  fputs("supported cram read options as key/value pairs, separated by \",\":\n", stderr);
  fputs("\tdecode_md\n", stderr);
}

// BAMHandle::open sits below this library; the opener is installed as soon
// as the library is linked in.
const bool g_installed = [] {
  BAMHandle::setCramOpener(&CRAMImpl::open);
  return true;
}();

}  // namespace

BAMHandle* CRAMImpl::open(const std::string& path, FAHandle* reference, bool withIndex) {
  (void)g_installed;
  if (!reference) throw std::invalid_argument(qv::format(ERRFMT("cram input needs reference\n")));
  std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
  h->openFile("r");
  h->setReference(reference);
  if (withIndex) {
    std::unique_ptr<CramIndex> idx(new CramIndex(path, "0"));
    idx->load(path);
    idx->checkAgainst(h->getHeader()->targetCount);
    h->setIndex(idx.release());
  }
  return h.release();
}

CRAMImpl::CRAMImpl(const std::string& p) : BAMHandle(p, "CRAM") {}

CRAMImpl::~CRAMImpl() {
  try {
    close();
  } catch (const std::exception& e) {
    // A destructor cannot raise; a reading handle closes without writing.
    fputs(e.what(), stderr);
  }
}

int CRAMImpl::openFile(const char* mode) {
  if (mode[0] != 'r')
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to open cram file %s: %s\n"), path.c_str(), "CRAM output is not supported"));
  errno = 0;
  fd = cram_open(path.c_str(), "rb");
  if (!fd)
    throw std::runtime_error(qv::format(ERRFMT("Failed to open cram file %s: %s\n"), path.c_str(),
                                        errno ? strerror(errno) : "corrupted or truncated file"));
  return 0;
}

int CRAMImpl::close() {
  cram_fd* f = fd;
  // Forgotten first: a failed close must not be retried by the destructor.
  fd = nullptr;
  if (header && ownsHeader) {
    BamHeader::destroy(header);
    free(header);
  }
  header = nullptr;
  if (f && cram_close(f) != 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to cram file %s: %s\n"), path.c_str(),
                                        errno ? strerror(errno) : "cram write error"));
  return 0;
}

void CRAMImpl::setReference(FAHandle* ref) {
  reference = ref;
  if (ref && fd) fd->refs->cache = CramRef::forReference(ref);
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& opts) {
  const char* prefix = "cram_read_options";
  std::set<std::string> known(std::begin(kReadOptionNames), std::end(kReadOptionNames));
  known.insert("bam_compression");
  std::string unknown;
  for (const auto& [k, v] : opts)
    if (!known.count(k)) unknown += (unknown.empty() ? "" : ", ") + k;
  if (!unknown.empty()) {
    usage();
    throw std::invalid_argument(qv::format(ERRFMT("%s: Unknown option keys: %s\n"), prefix, unknown.c_str()));
  }
  for (const char* name : kReadOptionNames) {
    auto it = opts.find(name);
    if (it == opts.end()) continue;
    const std::string& text = it->second;
    char* end = nullptr;
    errno = 0;
    long v = text.empty() ? 1 : strtol(text.c_str(), &end, 10);
    // Trailing text or a number out of range would apply something else
    // than the user asked for.
    if (!text.empty() && (end == text.c_str() || *end || errno || v < INT_MIN || v > INT_MAX))
      throw std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s\n"), prefix, name, text.c_str()));
    int code = strcmp(name, "verbose") == 0      ? kCramOptVerbose
               : strcmp(name, "decode_md") == 0  ? kCramOptDecodeMd
               : strcmp(name, "ignore_md5") == 0 ? kCramOptIgnoreMd5
                                                 : kCramOptIgnoreCrc32;
    if (!fd || cram_set_option(fd, code, int(v)) < 0)
      throw std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s\n"), prefix, name, text.c_str()));
  }
  options = opts;
  return true;
}

BAMHandle* CRAMImpl::clone() {
  if (!fd) return nullptr;
  // A positioned-read stream over the same descriptor: the clone never
  // reopens the file by name and moves no offset of this handle.
  errno = 0;
  FILE* fp = open_pread_stream(fd->fp, 4 << 20);
  cram_fd* cf = fp ? cram_dopen(fp, path.c_str(), "rb") : nullptr;
  if (!cf) {
    const int e = errno;
    if (fp) fclose(fp);
    throw std::runtime_error(qv::format(ERRFMT("Failed to clone cram file %s: %s\n"), path.c_str(),
                                        e ? strerror(e) : cramlib_strerror(fd)));
  }
  std::unique_ptr<CRAMImpl> c(new CRAMImpl(path));
  c->fd = cf;
  c->setOptions(options);
  c->header = header;
  c->ownsHeader = false;
  c->index = index;
  c->ownsIndex = 0;
  c->sharedStats = sharedStats ? sharedStats : &stats;
  c->fd->clone_source_stats = fd->clone_source_stats ? fd->clone_source_stats : fd->stats;
  return c.release();
}

BAMHandle::FetchState* CRAMImpl::newFetchState() { return new FetchState(this); }

int CRAMImpl::readHeader() {
  if (!fd || !fd->header)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to read header from cram %s: %s\n"), path.c_str(), "file not open"));
  const CramSamHeader* ch = fd->header;
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  const int64_t len = cram_header_text_length(ch);
  h->text = static_cast<char*>(malloc(size_t(len) + 1));
  h->targetNames = static_cast<char**>(calloc(size_t(ch->ref_count) + 1, sizeof(char*)));
  h->targetLengths = static_cast<uint32_t*>(calloc(size_t(ch->ref_count) + 1, sizeof(uint32_t)));
  if (!h->text || !h->targetNames || !h->targetLengths) {
    BamHeader::destroy(h);
    free(h);
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to read header from cram %s: %s\n"), path.c_str(), "out of memory"));
  }
  memcpy(h->text, cram_header_text(ch), size_t(len));
  h->text[len] = 0;
  h->textLen = uint32_t(len);
  h->targetCount = ch->ref_count;
  for (int32_t i = 0; i < ch->ref_count; ++i) {
    h->targetNames[i] = strdup(ch->refs[i].name ? ch->refs[i].name : "");
    h->targetLengths[i] = uint32_t(ch->refs[i].length);
  }
  if (header && ownsHeader) {
    BamHeader::destroy(header);
    free(header);
  }
  header = h;
  ownsHeader = true;
  return 0;
}

int CRAMImpl::writeHeader() { return -1; }
int CRAMImpl::writeRecord(BamRecord*) { return -1; }

int CRAMImpl::flush() { return 0; }

int CRAMImpl::rewind() {
  if (!fd) return -1;
  cram_free_container(fd->container);
  fd->container = nullptr;
  unmappedFromMapped = false;
  if (cram_seek(fd, fd->header_bytes, SEEK_SET) != 0) failRead();
  return 0;
}

CramIndex* CRAMImpl::cramIndex() const {
  CramIndex* ci = dynamic_cast<CramIndex*>(index);
  if (!ci) throw std::runtime_error(qv::format(ERRFMT("Index not loaded for cram file %s\n"), path.c_str()));
  return ci;
}

void CRAMImpl::seekSlice(int64_t container, int64_t slice) {
  const bool sameContainer = fd->container && fd->container->offset == container;
  stats.seeks++;
  if (!sameContainer) stats.fseeks++;
  if (slice > INT32_MAX || cram_seek_to_slice(fd, container, int32_t(slice), true) != 0) {
    if (!fd->err) fd->err |= kCramErrIO;
    failRead();
  }
}

int64_t CRAMImpl::seekUnmapped() {
  const cram_index_node* n = cramIndex()->unmappedStart();
  unmappedFromMapped = true;
  if (!n) return rewind();
  seekSlice(n->container, n->slice);
  return 0;
}

void CRAMImpl::failRead() const {
  throw std::runtime_error(qv::format(ERRFMT("Failed to read cram file %s: %s\n"), path.c_str(),
                                      fd ? cramlib_strerror(fd) : "file not open"));
}

int CRAMImpl::readRecord(BamRecord** recp) {
  if (!fd) return 0;
  if (cramlib_get_record(fd, recp) < 0) {
    if (cramlib_error(fd)) failRead();
    return 0;
  }
  BamRecord* r = *recp;
  // Every input applies the same record checks, whatever its format.
  if (const char* why = r->validate())
    throw std::runtime_error(qv::format(ERRFMT("Corrupt cram: invalid record (%s) of read %s in cram file %s\n"),
                                        why, r->qname(), path.c_str()));
  if (header) {
    if (r->tid < -1 || r->tid >= header->targetCount)
      throw std::runtime_error(qv::format(ERRFMT("Corrupt cram: read %s has out of bound tid %d in cram file %s\n"),
                                          r->qname(), r->tid, path.c_str()));
    if (r->mtid < -1 || r->mtid >= header->targetCount)
      throw std::runtime_error(
          qv::format(ERRFMT("Corrupt cram: read %s has out of bound mate tid %d in cram file %s\n"), r->qname(),
                     r->mtid, path.c_str()));
    if (r->tid >= 0 && r->pos >= 0 && uint32_t(r->pos) >= header->targetLengths[r->tid])
      throw std::runtime_error(qv::format(
          ERRFMT("Corrupt cram: read %s starts at %d, past the end of contig %s (length %u) in cram file %s\n"),
          r->qname(), r->pos + 1, header->targetNames[r->tid], header->targetLengths[r->tid], path.c_str()));
  }
  return 56;
}

int64_t CRAMImpl::tell() { return fd && fd->fp ? int64_t(ftello(fd->fp)) : 0; }

// ---------------------------------------------------------------------------
// CRAMImpl::FetchState

CRAMImpl::FetchState::~FetchState() { dropHeld(); }

void CRAMImpl::FetchState::dropHeld() {
  if (held) {
    free(held->data);
    free(held);
    held = nullptr;
  }
}

void CRAMImpl::FetchState::outOfOrder(const char* why) const {
  throw std::runtime_error(qv::format(ERRFMT("Read %s is not sorted in cram file %s: %s (refID %d position %d)\n"),
                                      record->qname(), handle->path.c_str(), why, record->tid, record->pos + 1));
}

void CRAMImpl::FetchState::checkOrder() {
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

void CRAMImpl::FetchState::fetch(int32_t t, int32_t f, int32_t e, int32_t a) {
  if (!handle) return;
  CRAMImpl* h = static_cast<CRAMImpl*>(handle);
  h->stats.fills++;
  pending = false;
  if (t < 0) {
    if (tid >= 0) {
      dropHeld();
      positioned = false;
      h->seekUnmapped();
      skipMapped = true;
      atEnd = false;
      tid = t;
      if (!read()) release();
    }
    tid = t;
    from = to = after = 0;
    return;
  }
  const bool resume = positioned && t == tid && a == to && f == a;
  if (resume) {
    if (held) {
      release();
      record = held;
      held = nullptr;
      pending = true;
    }
  } else {
    dropHeld();
    release();
    lastTid = lastPos = -1;
    const cram_index_node* n = h->cramIndex()->find(t, f, e);
    if (!n || e <= f) {
      positioned = false;
      tid = t;
      from = f;
      to = e;
      after = a;
      return;
    }
    h->seekSlice(n->container, n->slice);
    positioned = true;
    atEnd = false;
  }
  tid = t;
  from = f;
  to = e;
  after = a;
  if (!next()) release();
}

bool CRAMImpl::FetchState::read() {
  for (;;) {
    if (!BAMHandle::FetchState::read()) return false;
    if (tid >= 0) return true;
    if (record->tid >= 0) {
      // Served from the last indexed slice: its mapped records come first.
      if (skipMapped) {
        handle->stats.skipped++;
        continue;
      }
      throw std::runtime_error(qv::format(
          ERRFMT("Read %s is not sorted in cram file %s: refID %d after the reads without coordinates\n"),
          record->qname(), handle->path.c_str(), record->tid));
    }
    skipMapped = false;
    return true;
  }
}

bool CRAMImpl::FetchState::next() {
  CRAMImpl* h = static_cast<CRAMImpl*>(handle);
  if (!positioned && !pending) return false;
  for (;;) {
    if (pending) {
      pending = false;
    } else {
      if (atEnd) return false;
      if (h->readRecord(&record) <= 0) {
        // The end of the file: nothing more for any later window.
        atEnd = true;
        return false;
      }
      h->stats.records++;
      checkOrder();
    }
    if (record->tid > tid || record->tid < 0) {
      h->stats.dropped++;
      held = record;
      record = nullptr;
      return false;
    }
    if (record->tid < tid) {
      h->stats.skipped++;
      continue;
    }
    const int32_t start = record->pos;
    int32_t end;
    if (record->cigarCount) {
      end = record->calcEnd(record->cigar());
      if (end == start) end++;
    } else {
      end = start + 1;
    }
    if (start >= to) {
      h->stats.dropped++;
      held = record;
      record = nullptr;
      return false;
    }
    if (end <= from || start < after) {
      h->stats.skipped++;
      continue;
    }
    return true;
  }
}
