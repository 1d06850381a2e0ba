/*
 * Turns alignment records into Read objects and back. A BAMRead keeps one block of bytes: the
 * record's data, then any BI/BD fields added to it, then room for the bases decoded on first use;
 * name, cigar, quals and bases point into it. plan() checks and sizes the block, the constructor
 * fills it, and ensureBIBD() may enlarge or move it and then sets the pointers again. Reads
 * without BI/BD share one process-wide default text that grows under a lock and is read without
 * one.
 */
#include "readdata/reads/read.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/merged_header.h"

namespace {

// ---- default BI/BD text ----------------------------------------------------

struct QualBuffer {
  size_t len;
  char text[1];  // len 'N' characters and a NUL
};

std::atomic<QualBuffer*> g_qualBuffer{nullptr};
std::mutex g_qualBufferMutex;
// Every buffer ever published, kept for the whole run (the size doubles, so
// a handful at most).
QualBuffer* g_qualBuffersKept[64];
int g_qualBuffersCount = 0;

// Looks again under the lock, since another thread may have grown the buffer after the caller's
// check. Doubling from 4096 keeps the buffers few: a request for 5000 gives 8192, one for 20000
// then gives 32768.
QualBuffer* growQualBuffer(size_t minLen) {
  std::lock_guard<std::mutex> lock(g_qualBufferMutex);
  QualBuffer* cur = g_qualBuffer.load(std::memory_order_acquire);
  if (cur && cur->len >= minLen) return cur;
  size_t len = cur ? cur->len : 4096;
  while (len < minLen) len *= 2;
  auto* b = static_cast<QualBuffer*>(std::malloc(sizeof(QualBuffer) + len));
  if (!b) throw std::bad_alloc();
  b->len = len;
  std::memset(b->text, 'N', len);
  b->text[len] = 0;
  // The previous buffer is kept: reads and callers may still hold it.
  g_qualBuffersKept[g_qualBuffersCount++] = b;
  // Published last and with release order, so a thread that loads the pointer without the lock
  // sees the filled text.
  g_qualBuffer.store(b, std::memory_order_release);
  return b;
}

// Made at start-up so the common case never takes the lock.
const bool g_qualBufferReady = (growQualBuffer(4096), true);

// ---- flag letters -----------------------------------------------------------

const char kFlagLetters[] = "pPuUrR12sqdS----MFN0C";
const char* const kFlagDescriptions[21] = {
    "paired", "Proper pair", "unmap", "mate Unmap", "reverse", "mate Reverse", "read1",
    "read2", "secondary", "QC failure", "dup", "Supplementary", nullptr, nullptr, nullptr,
    nullptr, "badMate", "malFormed", "Nomapqual", "zeromapqual", "badCigar"};

// Set once an extended flag string was made or a flagged read printed.
std::atomic<bool> g_extendedFlagsSeen{false};

bool printFlaggedReads() {
  static const bool on = std::getenv("print_flagged_reads") != nullptr;
  return on;
}

const char* inputPath(const ReadGroup* rg, uint32_t input) {
  if (rg && rg->header && input < rg->header->inputs.size()) return rg->header->inputs[input]->path.c_str();
  return "input";
}

// Writes "XXZ" and `n` 'N' characters and a NUL at `at`; returns the offset
// of the text relative to `base`.
int32_t writeDefaultTag(uint8_t* base, uint8_t* at, const char tag[2], int32_t n) {
  at[0] = uint8_t(tag[0]);
  at[1] = uint8_t(tag[1]);
  at[2] = 'Z';
  std::memset(at + 3, 'N', size_t(n));
  at[3 + n] = 0;
  return int32_t(at + 3 - base);
}

}  // namespace

// Takes the lock only when the buffer is too short. The text may be longer than minLen, so callers
// must count characters rather than rely on the NUL.
const char* defaultQualityBuffer(size_t minLen) {
  QualBuffer* b = g_qualBuffer.load(std::memory_order_acquire);
  if (!b || b->len < minLen) b = growQualBuffer(minLen);
  return b->text;
}

// Position i shows bit bits-1-i. With 12 letters the word 0x63 (bits 6, 5, 1 and 0) gives
// -----1R---Pp.
static void flagLetters(uint32_t word, int bits, char* out) {
  if (bits == 21) g_extendedFlagsSeen.store(true, std::memory_order_relaxed);
  for (int i = 0; i < bits; ++i) {
    const int bit = bits - 1 - i;
    out[i] = (word >> bit) & 1 ? kFlagLetters[bit] : '-';
  }
  out[bits] = 0;
}

void flagString(uint32_t word, char* out) { flagLetters(word, word < 0x10000 ? 12 : 21, out); }

void printFlagLegend() {
  const int bits = g_extendedFlagsSeen.load(std::memory_order_relaxed) ? 21 : 12;
  std::fputs("-------------------------\n", stderr);
  std::fputs("flag desc\n", stderr);
  for (int b = 0; b < bits; ++b)
    if (kFlagDescriptions[b]) std::fprintf(stderr, "%c: %s\n", kFlagLetters[b], kFlagDescriptions[b]);
}

// ---- Read -------------------------------------------------------------------

void Read::fromBam(const BamRecord* rec) {
  tid = rec->tid;
  pos = uint32_t(rec->pos);
  // Without a CIGAR the read is taken to cover its own position alone, so end stays above pos.
  end = rec->cigarCount ? uint32_t(rec->calcEnd(rec->cigar())) : pos + 1;
  mtid = rec->mtid;
  mpos = uint32_t(rec->mpos);
  mapq = rec->mapq;
  flag = rec->flag;
  isize = rec->isize;
  extraFlags = 0;
  // Both numbers still come from the same input here, before the read cache renumbers them, so
  // comparing them is enough to tell a mate on another contig.
  if ((flag & BAM_FPAIRED) && !(flag & BAM_FMUNMAP) && mtid != tid) extraFlags |= READ_XBADMATE;
  if (mapq == 255) extraFlags |= READ_XNOMAPQUAL;
  else if (mapq == 0) extraFlags |= READ_XZEROMAPQUAL;
  len = rec->seqLen;
  cigarCount = rec->cigarCount;
  name = rec->qname();
  cigar = rec->cigar();
  quals = rec->qual();
  bases = nullptr;
  if (extraFlags && !(flag & BAM_FUNMAP) && printFlaggedReads()) {
    char fs[22];
    flagLetters(flagWord(), 21, fs);
    std::fprintf(stderr, "%s\t%d\t%d\t%s\n", name, tid, int(pos), fs);
  }
}

// Rebuilds a record from the fields alone. The block in out is reused when large enough, otherwise
// freed and replaced, so it must be null or come from malloc.
void Read::toBam(BamRecord* out) {
  const size_t nameLen = std::strlen(name);
  if (nameLen > 254)
    throw std::runtime_error(qv::format(
        ERRFMT("Read name %.40s... is %zu characters long; at most 254 can be written\n"), name, nameLen));
  out->tid = tid;
  out->pos = int32_t(pos);
  out->mtid = mtid;
  out->mpos = int32_t(mpos);
  out->mapq = mapq;
  out->flag = flag;
  out->isize = isize;
  out->bin = uint16_t(bamRegionToBin(pos, end));
  out->qnameLen = uint8_t(nameLen + 1);
  out->cigarCount = uint16_t(cigarCount);
  out->seqLen = len;
  out->auxLen = 0;
  // Name with NUL, four bytes per CIGAR operation, two bases per byte, one byte per quality: a
  // 10-letter name, one operation and 101 bases give 11 + 4 + 51 + 101 = 167. The sum is 64-bit so
  // that the limit check sees the true size.
  const int64_t dataLen = int64_t(nameLen + 1) + 4 * int64_t(cigarCount) + (int64_t(len) + 1) / 2 + len;
  if (dataLen > INT32_MAX) throw std::runtime_error(qv::format(ERRFMT("Read %s is too long to be written\n"), name));
  if (!out->data || out->dataCap < dataLen) {
    std::free(out->data);
    out->data = static_cast<uint8_t*>(std::malloc(size_t(dataLen)));
    if (!out->data) throw std::bad_alloc();
    out->dataCap = int32_t(dataLen);
  }
  out->dataLen = int32_t(dataLen);
  std::memcpy(out->data, name, nameLen + 1);
  if (cigarCount) std::memcpy(out->data + nameLen + 1, cigar, 4 * size_t(cigarCount));
  const char* b = getBases();
  if (b) out->setBases(b, false);
  else std::memset(out->seq(), 0xff, size_t(len + 1) / 2);
  const uint8_t* q = getQuals();
  if (q) std::memcpy(out->qual(), q, size_t(len));
  else std::memset(out->qual(), 0xff, size_t(len));
}

const char* Read::contigName() const {
  if (!readGroup || !readGroup->header || tid < 0) return nullptr;
  const auto& c = readGroup->header->contigs;
  return size_t(tid) < c.size() ? c[size_t(tid)].name : nullptr;
}

const char* Read::mateContigName() const {
  if (!readGroup || !readGroup->header || mtid < 0) return nullptr;
  const auto& c = readGroup->header->contigs;
  return size_t(mtid) < c.size() ? c[size_t(mtid)].name : nullptr;
}

// tid and pos take no part, so 0 can come back for reads at different places. The 32-bit fields
// are compared rather than subtracted, since their difference could overflow.
int Read::compare(const Read& o) const {
  const bool r1 = flag & BAM_FREVERSE, r2 = o.flag & BAM_FREVERSE;
  if (r1 != r2) return r1 ? 1 : -1;
  int c = std::strcmp(name, o.name);
  if (c) return c;
  if (flag != o.flag) return int(flag) - int(o.flag);
  if (mapq != o.mapq) return int(mapq) - int(o.mapq);
  if (mtid != o.mtid) return mtid < o.mtid ? -1 : 1;
  if (mpos != o.mpos) return mpos < o.mpos ? -1 : 1;
  if (isize != o.isize) return isize < o.isize ? -1 : 1;
  return 0;
}

const char* Read::flagString() const {
  thread_local char buf[22];
  ::flagString(flagWord(), buf);
  return buf;
}

// ---- BAMRead ----------------------------------------------------------------

BAMRead::Plan BAMRead::plan(const BamRecord* rec, ReadGroup* group, bool addBIBD, uint32_t input) {
  // Runs before any memory is taken for the read, so a bad BI or BD field throws with nothing
  // allocated.
  Plan p;
  const int32_t n = rec->seqLen > 0 ? rec->seqLen : 0;
  auto check = [&](const char tag[2], const uint8_t* t) {
    // The search for the NUL stops at the end of the record's data, so an unterminated field
    // cannot lead past it.
    if (t[0] != 'Z' ||
        strnlen(reinterpret_cast<const char*>(t + 1), size_t(rec->data + rec->dataLen - t - 1)) != size_t(n))
      throw std::runtime_error(qv::format(
          ERRFMT("Read %s from %s has a %.2s field that is not a text of one quality per base (%d bases)\n"),
          rec->qname(), inputPath(group, input), tag, int(n)));
  };
  if (addBIBD) {
    if (const uint8_t* t = rec->findTag("BI")) {
      check("BI", t);
      // t points at the type letter, so the text starts one byte further on. Offset 0 can mean
      // "not located" because the read name lies there.
      p.biOffset = int32_t(t - rec->data) + 1;
    } else {
      p.wantBI = true;
    }
    if (const uint8_t* t = rec->findTag("BD")) {
      check("BD", t);
      p.bdOffset = int32_t(t - rec->data) + 1;
    } else {
      p.wantBD = true;
    }
  }
  // Two tag letters, the type, the text and its NUL make n + 4 bytes per field. The extra n in the
  // capacity is for the decoded bases: 300 data bytes and 100 bases with both fields missing give
  // 300 + 100 + 208 = 608.
  p.grow = (p.wantBI ? int64_t(n) + 4 : 0) + (p.wantBD ? int64_t(n) + 4 : 0);
  p.capacity = int64_t(rec->dataLen) + n + p.grow;
  if (p.capacity > INT32_MAX)
    throw std::runtime_error(qv::format(ERRFMT("Read %s from %s is too long\n"), rec->qname(), inputPath(group, input)));
  if (p.capacity < 1) p.capacity = 1;
  return p;
}

BAMRead::BAMRead(const BamRecord* rec, ReadGroup* group, bool addBIBD, uint32_t input)
    : BAMRead(rec, group, input, plan(rec, group, addBIBD, input), nullptr) {}

BAMRead* BAMRead::create(const BamRecord* rec, ReadGroup* group, bool addBIBD, uint32_t input) {
  const Plan p = plan(rec, group, addBIBD, input);
  // Object and bytes share an allocation larger than sizeof(BAMRead); the class's operator delete
  // therefore takes no size and frees both together.
  void* mem = ::operator new(sizeof(BAMRead) + size_t(p.capacity));
  return new (mem) BAMRead(rec, group, input, p, static_cast<uint8_t*>(mem) + sizeof(BAMRead));
}

BAMRead::BAMRead(const BamRecord* rec, ReadGroup* group, uint32_t input, const Plan& p, uint8_t* block) {
  readGroup = group;
  inputIndex = input;
  // The first 32 bytes hold the fixed alignment fields. data and dataCap are set separately, since
  // they must describe this object's own block.
  std::memcpy(&record_, rec, 32);
  record_.auxLen = rec->auxLen;
  record_.dataLen = rec->dataLen;
  biOffset_ = p.biOffset;
  bdOffset_ = p.bdOffset;
  if (block) {
    record_.data = block;
    ownsData_ = false;
  } else {
    record_.data = static_cast<uint8_t*>(std::malloc(size_t(p.capacity)));
    if (!record_.data) throw std::bad_alloc();
  }
  record_.dataCap = int32_t(p.capacity);
  std::memcpy(record_.data, rec->data, size_t(rec->dataLen));
  if (p.grow) {
    appendMissing(record_.data + record_.dataLen, p.wantBI, p.wantBD);
    record_.auxLen += int32_t(p.grow);
    record_.dataLen += int32_t(p.grow);
  }
  // The text made at start-up covers 4096 characters. A longer read enlarges it now, so later
  // requests for its default qualities find it long enough.
  if (rec->seqLen > 4096) defaultQualityBuffer(size_t(rec->seqLen));
  // Comes last because it takes pointers into the block just filled.
  fromBam(&record_);
}

BAMRead::~BAMRead() {
  if (ownsData_) std::free(record_.data);
}

void BAMRead::appendMissing(uint8_t* at, bool wantBI, bool wantBD) {
  const int32_t n = record_.seqLen > 0 ? record_.seqLen : 0;
  if (wantBI) {
    biOffset_ = writeDefaultTag(record_.data, at, "BI", n);
    at += n + 4;
  }
  if (wantBD) bdOffset_ = writeDefaultTag(record_.data, at, "BD", n);
}

void BAMRead::badTag(const char tag[2], const char* readName) const {
  throw std::runtime_error(qv::format(
      ERRFMT("Read %s from %s has a %.2s field that is not a text of one quality per base (%d bases)\n"),
      readName, inputPath(readGroup, inputIndex), tag, int(record_.seqLen)));
}

// Returns null for a field the record lacks. A found field is checked once and its offset
// remembered; an offset survives a move of the block, where a pointer would not.
const char* BAMRead::tagText(const char tag[2], int32_t& offset) {
  if (offset) return reinterpret_cast<const char*>(record_.data + offset);
  const uint8_t* t = record_.findTag(tag);
  if (!t) return nullptr;
  const size_t n = size_t(len > 0 ? len : 0);
  if (t[0] != 'Z' || strnlen(reinterpret_cast<const char*>(t + 1), size_t(record_.data + record_.dataLen - t - 1)) != n)
    badTag(tag, name);
  offset = int32_t(t - record_.data) + 1;
  return reinterpret_cast<const char*>(t + 1);
}

const char* BAMRead::getBases() {
  if (!bases) {
    // plan() and ensureBIBD() leave one byte per base behind the data for this text, so it needs
    // no allocation, but it is lost when the data grows.
    bases = reinterpret_cast<char*>(record_.data + record_.dataLen);
    record_.getBases(bases, false);
  }
  return bases;
}

// Without the field this is the process-wide default text, which must not be written to;
// ensureBIBD() has to come first for text that will be changed.
const char* BAMRead::biQuals() {
  const char* t = tagText("BI", biOffset_);
  return t ? t : defaultQualityBuffer(size_t(len > 0 ? len : 0));
}

const char* BAMRead::bdQuals() {
  const char* t = tagText("BD", bdOffset_);
  return t ? t : defaultQualityBuffer(size_t(len > 0 ? len : 0));
}

void BAMRead::ensureBIBD() {
  // Fields the record already carries are found (and checked) rather than
  // added a second time.
  const bool wantBI = !tagText("BI", biOffset_);
  const bool wantBD = !tagText("BD", bdOffset_);
  if (!wantBI && !wantBD) return;
  const int32_t n = record_.seqLen > 0 ? record_.seqLen : 0;
  const int64_t grow = (wantBI ? int64_t(n) + 4 : 0) + (wantBD ? int64_t(n) + 4 : 0);
  // Room for the decoded bases is counted again, since the new fields go where those bases stood.
  const int64_t need = int64_t(record_.dataLen) + grow + n;
  if (need > INT32_MAX)
    throw std::runtime_error(qv::format(ERRFMT("Read %s from %s is too long\n"), name, inputPath(readGroup, inputIndex)));
  if (record_.dataCap < need) {
    // A block inside this object's allocation cannot grow in place: move
    // it to a block of its own.
    auto* d = static_cast<uint8_t*>(ownsData_ ? std::realloc(record_.data, size_t(need)) : std::malloc(size_t(need)));
    if (!d) throw std::bad_alloc();
    if (!ownsData_) std::memcpy(d, record_.data, size_t(record_.dataLen));
    record_.data = d;
    record_.dataCap = int32_t(need);
    ownsData_ = true;
  }
  appendMissing(record_.data + record_.dataLen, wantBI, wantBD);
  record_.auxLen += int32_t(grow);
  record_.dataLen += int32_t(grow);
  // Only the pointers into the block move. The alignment fields keep their
  // values: the read cache has already put tid and mtid into the merged
  // numbering, which the record's own fields do not use.
  name = record_.qname();
  cigar = record_.cigar();
  quals = record_.qual();
  // Decoded again on demand: the old text was overwritten or belongs to the former block.
  bases = nullptr;
}

void BAMRead::toBam(BamRecord* out) {
  // Position, MAPQ and the other fixed fields come from the record copy, so changes made to them
  // in the read are not written. Qualities and BI/BD text changed in place do go out, as they are
  // part of the data.
  std::memcpy(out, &record_, 32);
  out->tid = tid;
  out->mtid = mtid;
  out->flag = flag;
  out->auxLen = record_.auxLen;
  if (!out->data || out->dataCap < record_.dataLen) {
    std::free(out->data);
    out->data = static_cast<uint8_t*>(std::malloc(size_t(record_.dataLen > 0 ? record_.dataLen : 1)));
    if (!out->data) throw std::bad_alloc();
    out->dataCap = record_.dataLen;
  }
  out->dataLen = record_.dataLen;
  std::memcpy(out->data, record_.data, size_t(record_.dataLen));
  out->removePGTag();
}

// The range can come out empty, with begin at or past end, so callers must compare the two.
void clipToFragment(const Read& read, uint32_t& begin, uint32_t& end, bool shortOnly) {
  begin = std::max(begin, read.pos);
  end = std::min(end, read.end);
  const int32_t t = read.isize;
  if ((shortOnly && t > 100) || t == 0) return;
  if ((read.flag & 0x1) == 0 || (read.flag & (0x4 | 0x8)) != 0) return;
  const bool reverse = (read.flag & 0x10) != 0;
  if (reverse == ((read.flag & 0x20) != 0)) return;
  if (reverse) {
    // A reverse read over [1000, 1100) whose mate starts at 1020 begins at 1020.
    if (int64_t(read.mpos) + 1 < int64_t(read.end)) begin = std::max(begin, read.mpos);
  } else if (int64_t(read.pos) <= int64_t(read.mpos) + t) {
    // A forward read over [1000, 1100) with insert size 80 and its mate at 1010 passes the test,
    // as 1000 <= 1090, and ends at 1080.
    end = uint32_t(std::min<int64_t>(end, int64_t(read.pos) + std::abs(int64_t(t))));
  }
}
