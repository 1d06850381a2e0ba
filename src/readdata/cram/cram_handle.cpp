/*
 * Puts a CRAM file behind the BAMHandle interface: opening, options, header conversion, checked
 * record reading, writing, and region queries. FetchState::fetch asks the index for the slice
 * where a window begins, seekSlice moves the stream there, and next reads on until a record lies
 * past the window. Cursors made from one handle share the single stream in fd, so a cursor that
 * continues from its last window needs that stream unmoved in between; a clone has a stream of its
 * own. Where errno separates a lack of memory from a file error, it is cleared before the library
 * call.
 */
#include "readdata/cram/cram_handle.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "output/output_file.h"
#include "base/error_format.h"
#include "base/pread_stream.h"
#include "base/strfmt.h"
#include "base/thread_reserve.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_index_helper.h"
#include "readdata/cram/cram_iter.h"
#include "readdata/cram/cram_open.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_reftable.h"
#include "readdata/cram/cram_sam_header.h"

namespace {

// setOptions walks these arrays in their own order, so the order in which the user wrote the keys
// has no effect.
const char* const kReadOptionNames[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
const char* const kWriteOptionNames[] = {"verbose",  "prefix",  "reads_per_slice",     "slices_per_container",
                                         "bases_per_container", "embed_ref", "no_ref", "compressor",
                                         "version",  "multi_ref_per_slice", "compression_level"};

void usage(bool write) {
  fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
  fputs(write ? "\tcompressor\n" : "\tdecode_md\n", stderr);
  if (write) fputs("compressor: gzip (default), bzip2, lzma, rans, joined by \"+\"\n", stderr);
}

// Library option of an integer-valued key; -1 for keys the library lacks
// (bases_per_container belongs to the writers).
int optionCode(const char* name) {
  // The keys compressor, version and prefix are absent because setOptions handles them before it
  // asks for a code.
  static const struct {
    const char* name;
    int code;
  } kCodes[] = {{"verbose", kCramOptVerbose},
                {"decode_md", kCramOptDecodeMd},
                {"ignore_md5", kCramOptIgnoreMd5},
                {"ignore_crc32", kCramOptIgnoreCrc32},
                {"reads_per_slice", kCramOptReadsPerSlice},
                {"slices_per_container", kCramOptSlicesPerContainer},
                {"embed_ref", kCramOptEmbedRef},
                {"no_ref", kCramOptNoRef},
                {"multi_ref_per_slice", kCramOptMultiRefPerSlice},
                {"compression_level", kCramOptCompressionLevel}};
  for (const auto& k : kCodes)
    if (strcmp(k.name, name) == 0) return k.code;
  return -1;
}

// BAMHandle::open sits below this library; the opener is installed as soon
// as the library is linked in.
const bool g_cramOpenerInstalled = [] {
  // Runs during static initialization, so BAMHandle knows the opener before main starts.
  BAMHandle::setCramOpener(&CRAMImpl::open);
  return true;
}();

}  // namespace

// Returns normally for any other error number, so callers place it just before the throw of their
// own, more specific message.
void cramRefusedIfNoMemory(int e, const char* doing, const std::string& name) {
  if (e == ENOMEM) throw resource_refused(qv::format("out of memory %s %s", doing, name.c_str()));
}

// The order matters: setReference reaches into fd, so openFile has to come first. The unique_ptr
// closes the file again if the index fails to load or does not fit, and the caller receives
// ownership only at the end.
BAMHandle* CRAMImpl::open(const std::string& path, FAHandle* reference, bool withIndex) {
  (void)g_cramOpenerInstalled;
  if (!reference) throw std::invalid_argument(qv::format(ERRFMT("cram input needs reference\n")));
  std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
  h->openFile("r");
  h->setReference(reference);
  if (withIndex) {
    std::unique_ptr<CramIndex> idx(new CramIndex(path, "0"));
    idx->load(path);
    struct stat st;
    // When stat fails, -1 stands in for the file size.
    idx->checkAgainst(h->getHeader()->targetCount, stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1);
    h->setIndex(idx.release());
  }
  return h.release();
}

CRAMImpl::CRAMImpl(const std::string& p) : BAMHandle(p, "CRAM") {}

// After an explicit close, fd and header are already null and this second close does nothing.
CRAMImpl::~CRAMImpl() {
  try {
    close();
  } catch (const std::exception& e) {
    // A destructor cannot raise; a reading handle closes without writing.
    fputs(e.what(), stderr);
  }
}

// Any mode that does not start with 'r' opens for writing. With errno cleared first, a failure
// that leaves it at zero can be reported as bad content and not as a system error.
int CRAMImpl::openFile(const char* mode) {
  writeMode = mode[0] != 'r';
  errno = 0;
  fd = cram_open(path.c_str(), writeMode ? "wb" : "rb");
  if (!fd) {
    cramRefusedIfNoMemory(errno, writeMode ? "writing" : "reading", outputs::user_name(path));
    throw std::runtime_error(qv::format(ERRFMT("Failed to open cram file %s: %s\n"), outputs::user_name(path).c_str(),
                                        errno ? strerror(errno) : "corrupted or truncated file"));
  }
  // Set right after opening, so a slices_per_container given to setOptions later replaces it.
  if (writeMode && cram_set_option(fd, kCramOptSlicesPerContainer, 10) != 0)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to set cram option %s = %s\n"), "slices_per_container", "10"));
  return 0;
}

int CRAMImpl::close() {
  cram_fd* f = fd;
  // Forgotten first: a failed close must not be retried by the destructor.
  fd = nullptr;
  // A header taken through setHeader or borrowed by a clone belongs to someone else and is only
  // forgotten here. One built by readHeader needs both steps: destroy for its contents, free for
  // the struct.
  if (header && ownsHeader) {
    BamHeader::destroy(header);
    free(header);
  }
  header = nullptr;
  // Cleared after the header is freed, so that errno below speaks for cram_close alone.
  errno = 0;
  if (f && cram_close(f) != 0) {
    cramRefusedIfNoMemory(errno, "writing", outputs::user_name(path));
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to cram file %s: %s\n"), outputs::user_name(path).c_str(),
                                        errno ? strerror(errno) : "cram write error"));
  }
  return 0;
}

// Without an open file only the pointer is stored, and the library's reference table is left as it
// is.
void CRAMImpl::setReference(FAHandle* ref) {
  reference = ref;
  if (ref && fd) fd->refs->cache = CramRef::forReference(ref);
}

// Unknown keys are collected and refused together before anything is applied. A bad value found
// later raises midway: options set up to then stay set on fd, while the stored `options` map keeps
// its earlier content.
bool CRAMImpl::setOptions(const std::map<std::string, std::string>& opts) {
  const char* prefix = writeMode ? "cram_write_options" : "cram_read_options";
  const char* const* names = writeMode ? kWriteOptionNames : kReadOptionNames;
  const size_t count = writeMode ? std::size(kWriteOptionNames) : std::size(kReadOptionNames);
  std::set<std::string> known(names, names + count);
  // Accepted in both modes but not applied here, since it is in neither name array.
  known.insert("bam_compression");
  std::string unknown;
  for (const auto& [k, v] : opts)
    if (!known.count(k)) unknown += (unknown.empty() ? "" : ", ") + k;
  if (!unknown.empty()) {
    usage(writeMode);
    throw std::invalid_argument(qv::format(ERRFMT("%s: Unknown option keys: %s\n"), prefix, unknown.c_str()));
  }
  auto invalid = [&](const char* name, const std::string& text) {
    return std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s\n"), prefix, name, text.c_str()));
  };
  for (size_t i = 0; i < count; ++i) {
    const char* name = names[i];
    auto it = opts.find(name);
    if (it == opts.end()) continue;
    const std::string& text = it->second;
    if (strcmp(name, "compressor") == 0) {
      // Splits at each "+": "gzip+rans" gives "gzip" from position 0 to 4, then "rans" from
      // position 5 to the end. An empty item, as in "rans+", matches no name and is refused.
      size_t at = 0;
      for (;;) {
        const size_t plus = text.find('+', at);
        const std::string item = text.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
        // gzip maps to -2, which passes as a valid name but sets no option; -1 marks an unknown
        // name.
        const int code = item == "bzip2" ? kCramOptUseBzip2 : item == "lzma" ? kCramOptUseLzma
                         : item == "rans" ? kCramOptUseRans : item == "gzip" ? -2 : -1;
        if (code == -1 || !fd || (code >= 0 && cram_set_option(fd, code, 1) < 0)) throw invalid("compressor", item);
        if (plus == std::string::npos) break;
        at = plus + 1;
      }
      continue;
    }
    if (strcmp(name, "version") == 0 || strcmp(name, "prefix") == 0) {
      // The first letter is enough to tell the two apart, because no other key reaches this point.
      const int code = name[0] == 'v' ? kCramOptVersion : kCramOptPrefix;
      if (!fd || cram_set_option(fd, code, text.c_str()) < 0) throw invalid(name, text);
      continue;
    }
    char* end = nullptr;
    errno = 0;
    // A key without a value counts as 1, so a bare "no_ref" switches the option on. In that case
    // `end` stays null, and the check below skips it.
    long v = text.empty() ? 1 : strtol(text.c_str(), &end, 10);
    // Trailing text or a number out of range would apply something else
    // than the user asked for.
    if (!text.empty() && (end == text.c_str() || *end || errno || v < INT_MIN || v > INT_MAX)) throw invalid(name, text);
    const int code = optionCode(name);
    if (!fd || code < 0 || cram_set_option(fd, code, int(v)) < 0) throw invalid(name, text);
  }
  // rANS blocks exist from version 3.0 on: a 2.1 file would silently get
  // another codec.
  if (writeMode && fd && fd->use_rans && (fd->version >> 8) < 3)
    throw invalid("compressor", "rans");
  // Without reference bases there is nothing to embed.
  if (writeMode && fd && fd->embed_ref && fd->no_ref)
    throw std::invalid_argument(qv::format(ERRFMT("%s: embed_ref cannot be combined with no_ref\n"), prefix));
  options = opts;
  return true;
}

// The clone borrows the header, the index and the statistics of this handle, so this handle must
// outlive it. It has its own cram_fd, and thus its own position and container in hand.
BAMHandle* CRAMImpl::clone() {
  if (!fd) return nullptr;
  // A positioned-read stream over the same descriptor: the clone never
  // reopens the file by name and moves no offset of this handle.
  errno = 0;
  FILE* fp = open_pread_stream(fd->fp, 4 << 20);
  cram_fd* cf = fp ? cram_dopen(fp, path.c_str(), "rb") : nullptr;
  if (!cf) {
    // Saved at once, since fclose may overwrite errno.
    const int e = errno;
    if (fp) fclose(fp);
    cramRefusedIfNoMemory(e, "reading", path);
    throw std::runtime_error(qv::format(ERRFMT("Failed to clone cram file %s: %s\n"), path.c_str(),
                                        e ? strerror(e) : cramlib_strerror(fd)));
  }
  std::unique_ptr<CRAMImpl> c(new CRAMImpl(path));
  c->fd = cf;
  // The clone is not in write mode, so the stored map is checked against the read option names.
  c->setOptions(options);
  c->header = header;
  c->ownsHeader = false;
  c->index = index;
  c->ownsIndex = 0;
  // A clone of a clone points at the counters of the first handle and not at those of the one in
  // between. The next line does the same for the library's counters.
  c->sharedStats = sharedStats ? sharedStats : &stats;
  c->fd->clone_source_stats = fd->clone_source_stats ? fd->clone_source_stats : fd->stats;
  return c.release();
}

BAMHandle::FetchState* CRAMImpl::newFetchState() { return new FetchState(this); }

// Builds a separate BamHeader from the library's parsed header, so the handle's copy does not
// depend on the lifetime of fd->header.
int CRAMImpl::readHeader() {
  if (!fd || !fd->header)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to read header from cram %s: %s\n"), path.c_str(), "file not open"));
  const CramSamHeader* ch = fd->header;
  BamHeader* h = static_cast<BamHeader*>(calloc(1, sizeof(BamHeader)));
  const int64_t len = cram_header_text_length(ch);
  h->text = static_cast<char*>(malloc(size_t(len) + 1));
  // The extra element keeps the request above zero bytes for a file without references: calloc may
  // return null for an empty request, which would be taken for a lack of memory below.
  h->targetNames = static_cast<char**>(calloc(size_t(ch->ref_count) + 1, sizeof(char*)));
  h->targetLengths = static_cast<uint32_t*>(calloc(size_t(ch->ref_count) + 1, sizeof(uint32_t)));
  if (!h->text || !h->targetNames || !h->targetLengths) {
    BamHeader::destroy(h);
    free(h);
    throw resource_refused(qv::format("out of memory reading %s", path.c_str()));
  }
  memcpy(h->text, cram_header_text(ch), size_t(len));
  h->text[len] = 0;
  h->textLen = uint32_t(len);
  h->targetCount = ch->ref_count;
  for (int32_t i = 0; i < ch->ref_count; ++i) {
    h->targetNames[i] = strdup(ch->refs[i].name ? ch->refs[i].name : "");
    h->targetLengths[i] = uint32_t(ch->refs[i].length);
  }
  // The old header goes only after the new one is complete, so running out of memory for the
  // arrays above leaves the handle with the header it had.
  if (header && ownsHeader) {
    BamHeader::destroy(header);
    free(header);
  }
  header = h;
  ownsHeader = true;
  return 0;
}

void CRAMImpl::setHeader(BamHeader* h) {
  // The comparison with h keeps a caller from getting back a pointer to freed memory when it
  // passes in the header this handle already holds.
  if (header && ownsHeader && header != h) {
    BamHeader::destroy(header);
    free(header);
  }
  header = h;
  ownsHeader = false;
  if (!h || !fd) return;
  // The text is ours and valid: a parse that fails for want of memory says so.
  errno = 0;
  CramSamHeader* ch = cram_header_parse(h->text, h->textLen);
  if (!ch || cram_fd_attach_header(fd, ch) != 0) {
    cramRefusedIfNoMemory(errno, "writing", outputs::user_name(path));
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to cram file %s: %s\n"), outputs::user_name(path).c_str(),
                                        "invalid header text"));
  }
}

int CRAMImpl::writeHeader() {
  // In write mode a header must have been attached through setHeader first; otherwise nothing is
  // written and the result is -1.
  if (!fd || !writeMode || !fd->header) return -1;
  return cram_write_SAM_hdr(fd, fd->header) == 0 ? 0 : -1;
}

int CRAMImpl::writeRecord(BamRecord* rec) {
  if (!fd || !writeMode) return -1;
  // -2: the records could not be encoded (as opposed to written).
  const int rc = cramlib_put_record(fd, rec);
  return rc == 0 || rc == -2 ? rc : -1;
}

int CRAMImpl::flush() {
  if (!fd) return 0;
  errno = 0;
  // Results of zero or more go back to the caller as they are; negative ones become exceptions.
  const int rc = cram_flush(fd);
  if (rc < 0) {
    cramRefusedIfNoMemory(errno, "writing", outputs::user_name(path));
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to cram file %s: %s\n"), outputs::user_name(path).c_str(),
                                        errno ? strerror(errno) : "exception"));
  }
  return rc;
}

int CRAMImpl::rewind() {
  if (!fd) return -1;
  // The container in hand belongs to the old position. Leaving it would let the next read go on
  // with its records instead of those at the start.
  cram_free_container(fd->container);
  fd->container = nullptr;
  // Switches off the check that the next container's record counter follows the previous one, as
  // the container read before is no longer its neighbour.
  fd->next_record = -1;
  unmappedFromMapped = false;
  if (cram_seek(fd, fd->header_bytes, SEEK_SET) != 0) failRead();
  return 0;
}

// The dynamic_cast yields null both for a missing index and for an index of another kind, so one
// message covers the two.
CramIndex* CRAMImpl::cramIndex() const {
  CramIndex* ci = dynamic_cast<CramIndex*>(index);
  if (!ci) throw std::runtime_error(qv::format(ERRFMT("Index not loaded for cram file %s\n"), path.c_str()));
  return ci;
}

void CRAMImpl::seekSlice(int64_t container, int64_t slice, bool byNumber) {
  // Compared before the seek, which may replace the container. A seek within the container in hand
  // counts as a seek but not as a file seek.
  const bool sameContainer = fd->container && fd->container->offset == container;
  stats.seeks++;
  if (!sameContainer) stats.fseeks++;
  // The range test comes before the cast: a slice value above INT32_MAX counts as a failed seek
  // instead of being cut down to some other slice.
  if (slice <= INT32_MAX && cram_seek_to_slice(fd, container, int32_t(slice), !byNumber) == 0) return;
  // Makes sure that the message below has an error bit to describe, even if the seek itself
  // recorded none.
  if (!fd->err) fd->err |= kCramErrIO;
  if (!byNumber) failRead();
  // A ".bai" of another file, or a damaged one, names a position that holds
  // no such slice: say which index sent the reader there.
  const CramIndex* ci = dynamic_cast<const CramIndex*>(index);
  const std::string why = qv::format("%s (index file %s names slice %lld of a container at offset %lld)",
                                     cramlib_strerror(fd), ci ? ci->loadedFrom.c_str() : "", (long long)slice,
                                     (long long)container);
  throw std::runtime_error(qv::format(ERRFMT("Failed to rewind cram file %s: %s\n"), path.c_str(), why.c_str()));
}

int64_t CRAMImpl::seekUnmapped() {
  CramIndex::SeekPoint at;
  unmappedFromMapped = true;
  // Without an indexed place for them, the unmapped reads are looked for from the first data
  // container on. FetchState::read passes over the mapped records met on the way.
  if (!cramIndex()->unmappedPoint(&at)) return rewind();
  seekSlice(at.container, at.slice, at.byNumber);
  return 0;
}

void CRAMImpl::failRead() const {
  throw std::runtime_error(qv::format(ERRFMT("Failed to read cram file %s: %s\n"), path.c_str(),
                                      fd ? cramlib_strerror(fd) : "file not open"));
}

// Returns a positive value for a record and 0 at the end of the file or when no file is open; read
// errors and records that fail a check raise. Callers need only the sign.
int CRAMImpl::readRecord(BamRecord** recp) {
  if (!fd) return 0;
  if (cramlib_get_record(fd, recp) < 0) {
    // A negative result stands for both the end of the file and a failure; the error state tells
    // them apart.
    if (cramlib_error(fd)) failRead();
    return 0;
  }
  BamRecord* r = *recp;
  // Every input applies the same record checks, whatever its format.
  if (const char* why = r->validate())
    throw std::runtime_error(qv::format(ERRFMT("Corrupt cram: invalid record (%s) of read %s in cram file %s\n"),
                                        why, r->qname(), path.c_str()));
  // These checks protect later lookups by tid in the header's arrays; -1 is allowed and means no
  // reference. Without a header there is nothing to compare with.
  if (header) {
    if (r->tid < -1 || r->tid >= header->targetCount)
      throw std::runtime_error(qv::format(ERRFMT("Corrupt cram: read %s has out of bound tid %d in cram file %s\n"),
                                          r->qname(), r->tid, path.c_str()));
    if (r->mtid < -1 || r->mtid >= header->targetCount)
      throw std::runtime_error(
          qv::format(ERRFMT("Corrupt cram: read %s has out of bound mate tid %d in cram file %s\n"), r->qname(),
                     r->mtid, path.c_str()));
    // Positions are 0-based: on a contig of length 100, pos 99 passes, while pos 100 is refused
    // and reported as 101.
    if (r->tid >= 0 && r->pos >= 0 && uint32_t(r->pos) >= header->targetLengths[r->tid])
      throw std::runtime_error(qv::format(
          ERRFMT("Corrupt cram: read %s starts at %d, past the end of contig %s (length %u) in cram file %s\n"),
          r->qname(), r->pos + 1, header->targetNames[r->tid], header->targetLengths[r->tid], path.c_str()));
  }
  return 56;
}

int CRAMImpl::buildIndex(std::vector<std::array<int64_t, 2>>* counts) {
  if (!fd) return -1;
  if (cramlib_index_build(fd, path.c_str(), counts) == 0 || !cramlib_error(fd)) return 1;
  throw std::runtime_error(
      qv::format(ERRFMT("Failed to build index for cram %s: %s\n"), path.c_str(), cramlib_strerror(fd)));
}

namespace {

// One entry per slice, or per reference run of a multi-reference slice, with
// its mapped and unmapped record counts.
template <class Add>
void sliceEntries(cram_fd* fd, cram_container* c, int64_t pos, Add add) {
  int refid = 0, start = 0, span = 0, slice = 0, size = 0;
  std::vector<cram_slice_run> runs;
  // The loop has no slice count of its own and ends at the first index for which
  // cramlib_slice_info reports failure. A slice with runs on two references yields two entries
  // that share pos, slice and size but differ in reference, start, span and counts.
  for (int i = 0; cramlib_slice_info(fd, c, i, &refid, &start, &span, &slice, &size) == 0; ++i) {
    cramlib_slice_extents(c, i, &runs);
    for (const cram_slice_run& r : runs) add(CraiEntry{r.ref, r.start, r.span, pos, slice, size, r.mapped, r.unmapped});
  }
}

}  // namespace

int CRAMImpl::copyContainer(cram_container* c, int64_t offset, FILE* part, CramIndexHelper* idx) {
  if (!idx) return cramlib_copy_container(fd, c, offset, part);
  // Taken before the copy, because afterwards the stream stands behind the container and the
  // entries need its start.
  const int64_t pos = tell();
  const int rc = cramlib_copy_container(fd, c, offset, part);
  // Entries are added only after a successful copy, so a failed one leaves no trace in the index.
  if (rc == 0) sliceEntries(fd, c, pos, [&](const CraiEntry& e) { idx->add(e); });
  return rc;
}

void CRAMImpl::collectIndexEntries(cram_container* c, std::deque<CraiEntry>& out) {
  // Must run before the container is written, while tell() still gives the offset at which it will
  // start.
  sliceEntries(fd, c, tell(), [&](const CraiEntry& e) { out.push_back(e); });
}

int64_t CRAMImpl::tell() { return fd && fd->fp ? int64_t(ftello(fd->fp)) : 0; }

// ---------------------------------------------------------------------------
// CRAMImpl::FetchState

CRAMImpl::FetchState::~FetchState() { dropHeld(); }

void CRAMImpl::FetchState::dropHeld() {
  if (held) {
    // The record and its data are separate allocations, and the data pointer is lost once the
    // record is freed.
    free(held->data);
    free(held);
    held = nullptr;
  }
}

void CRAMImpl::FetchState::outOfOrder(const char* why) const {
  throw std::runtime_error(qv::format(ERRFMT("Read %s is not sorted in cram file %s: %s (refID %d position %d)\n"),
                                      record->qname(), handle->path.c_str(), why, record->tid, record->pos + 1));
}

// Holds the file to coordinate order, on which next relies to stop at the first record past a
// window. After (0, 500), a record at (0, 400) raises, while (1, 10) passes because position
// counts only within one reference.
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
  // A negative t asks for the reads without a reference. The stream is moved only when the cursor
  // comes from a mapped region; a repeated request leaves it where it is.
  if (t < 0) {
    if (tid >= 0) {
      dropHeld();
      positioned = false;
      h->seekUnmapped();
      skipMapped = true;
      atEnd = false;
      // Set before read(), which looks at tid to decide whether mapped records are to be skipped.
      tid = t;
      if (!read()) release();
    }
    tid = t;
    from = to = after = 0;
    return;
  }
  // True when the new window starts exactly where the last one ended: after a window up to 2000,
  // fetch(t, 2000, 3000, 2000) continues without a seek. What was consumed earlier and is not held
  // starts before 2000, and those records would be refused by `after` anyway.
  const bool resume = positioned && t == tid && a == to && f == a;
  if (resume) {
    if (held) {
      // The held record becomes the current one and is marked pending, so next() judges it against
      // the new window before reading another.
      release();
      record = held;
      held = nullptr;
      pending = true;
    }
  } else {
    dropHeld();
    release();
    // The seek may go backwards, so the order check starts afresh instead of comparing with
    // records from the old place.
    lastTid = lastPos = -1;
    CramIndex::SeekPoint at;
    // An empty window, or one for which the index has no slice, needs no seek. With positioned
    // false, next() returns false at once and a following window cannot resume from here.
    if (e <= f || !h->cramIndex()->seekPoint(t, f, e, &at)) {
      positioned = false;
      tid = t;
      from = f;
      to = e;
      after = a;
      return;
    }
    h->seekSlice(at.container, at.slice, at.byNumber);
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
    // Windows on a reference are already filtered and order-checked by next(); the rest of the
    // loop concerns reads without a reference.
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
    // The first read without a reference ends the skipping; a mapped record after it is out of
    // order and raises.
    skipMapped = false;
    return true;
  }
}

// Takes records from the stream until one fits the window. Records before it are skipped, and the
// first one past it is held for the next fetch.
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
    // In a sorted file, a higher reference or none at all means that this reference has no more
    // records. Clearing `record` hands the record over to `held`, so the next read cannot
    // overwrite it.
    if (record->tid > tid || record->tid < 0) {
      h->stats.dropped++;
      held = record;
      record = nullptr;
      return false;
    }
    // A slice can begin with records of earlier references, so these are passed over without
    // ending the search.
    if (record->tid < tid) {
      h->stats.skipped++;
      continue;
    }
    const int32_t start = record->pos;
    int32_t end;
    if (record->cigarCount) {
      end = record->calcEnd(record->cigar());
      // A CIGAR that covers no reference bases gives end == start; such a read counts as one base
      // long, like a read without a CIGAR.
      if (end == start) end++;
    } else {
      end = start + 1;
    }
    // Starts do not decrease within a reference, so no later record can begin before `to` either.
    if (start >= to) {
      h->stats.dropped++;
      held = record;
      record = nullptr;
      return false;
    }
    // Intervals are half-open: with from = 100, a read over 90 to 100 is skipped and one over 90
    // to 101 is kept, unless `after` is above 90, which leaves out reads that start before it.
    if (end <= from || start < after) {
      h->stats.skipped++;
      continue;
    }
    return true;
  }
}
