// The haplotype BAM: haplotype and realigned-read records, the part and
// final writers and the append of parts with the rule for regions that two
// shards both called.
#include "algo/vcall/hap_bam_writer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/haplotype.h"
#include "output/cleanup_registry.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"

namespace {

// Not const, because it is assigned to the read's name pointer without a cast. Haplotype reads
// share this one array, so nothing may write through that pointer.
char kHaplotypeName[] = "HAPLOTYPE";

bool consumesRef(uint32_t op) { return op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF; }
bool consumesQuery(uint32_t op) { return op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF; }

// A CIGAR word holds the length above the low four bits and the operation in them, so adding
// length << 4 lengthens the last word without touching its operation: 10M followed by 5M becomes
// 15M, not two entries.
void addOp(std::vector<uint32_t>& ops, uint32_t length, uint32_t op) {
  if (!ops.empty() && cigarOp(ops.back()) == op) ops.back() += length << 4;
  else ops.push_back(length << 4 | op);
}

// A CIGAR cannot open or close with an insertion: those bases are clipped.
void clipEndInsertions(std::vector<uint32_t>& ops) {
  if (ops.empty()) return;
  // Only the operation bits change: 3I97M becomes 3S97M. Both operations consume read bases, so
  // the query length is the same before and after.
  if (cigarOp(ops.front()) == BAM_CINS) ops.front() = (ops.front() & ~0xfu) | BAM_CSOFT_CLIP;
  if (cigarOp(ops.back()) == BAM_CINS) ops.back() = (ops.back() & ~0xfu) | BAM_CSOFT_CLIP;
}

// Makes the CIGAR cover exactly `len` read bases, so that the record is
// valid whatever the clip's offsets said: missing bases become a trailing
// soft clip, surplus ones are taken off the end.
void fitQueryLength(std::vector<uint32_t>& ops, int32_t len) {
  int64_t q = 0;
  for (uint32_t w : ops)
    if (consumesQuery(cigarOp(w))) q += cigarLen(w);
  // With 90 bases described and len 100 this appends 10S, or lengthens a soft clip that already
  // ends the CIGAR.
  if (q < len) {
    addOp(ops, uint32_t(len - q), BAM_CSOFT_CLIP);
    return;
  }
  int64_t excess = q - len;
  while (excess > 0 && !ops.empty()) {
    const uint32_t w = ops.back(), op = cigarOp(w), n = cigarLen(w);
    // A deletion or skip at the end uses no read bases, so dropping it leaves the excess as it
    // was; the loop goes on to the operation before it.
    if (!consumesQuery(op)) {
      ops.pop_back();
      continue;
    }
    // The last operation gives up at most its own length: 100M with 8 bases too many becomes 92M,
    // while 5S with 8 too many goes whole and leaves 3 for the one before.
    const uint32_t cut = uint32_t(std::min<int64_t>(excess, n));
    excess -= cut;
    if (cut == n) ops.pop_back();
    else ops.back() = (n - cut) << 4 | op;
  }
  while (!ops.empty() && !consumesQuery(cigarOp(ops.back()))) ops.pop_back();
}

}  // namespace

// ------------------------------------------------------------------ records

HapRead::HapRead(const Haplotype& h, const Read& t) {
  name = kHaplotypeName;
  // The casts only satisfy the pointer types of Read. Bases and CIGAR still belong to the
  // haplotype, which must outlive this object.
  bases = const_cast<char*>(h.bases);
  len = int32_t(h.len);
  quals = reinterpret_cast<uint8_t*>(const_cast<char*>(defaultQualityBuffer(h.len)));
  mapq = 60;
  extraFlags = 0;
  flag = 0x40;
  tid = t.tid;
  mtid = t.mtid;
  inputIndex = t.inputIndex;
  readGroup = t.readGroup;
  pos = mpos = uint32_t(h.loc.start);
  end = uint32_t(h.loc.stop);
  isize = 0;
  cigar = const_cast<uint32_t*>(h.cigar.words().data());
  cigarCount = h.cigar.numCigarElements();
}

// Takes over what both constructors share and leaves pos, end and the CIGAR to them. It reads the
// clip's query offsets, so it has to run before a constructor rewrites the clip.
void RealignedRead::adopt(const ReadClip& clip) {
  Read& r = *clip.read;
  name = r.name;
  bases = const_cast<char*>(r.getBases()) + clip.qBegin;
  quals = r.quals ? r.quals + clip.qBegin : nullptr;
  len = clip.qEnd - clip.qBegin;
  mapq = r.mapq;
  extraFlags = r.extraFlags;
  flag = r.flag;
  tid = r.tid;
  mtid = r.mtid;
  mpos = r.mpos;
  isize = r.isize;
  inputIndex = r.inputIndex;
  readGroup = r.readGroup;
}

RealignedRead::RealignedRead(ReadClip& clip, uint32_t position, const Cigar& c) {
  adopt(clip);
  pos = position;
  uint32_t refLength = 0;
  for (int i = 0; i < c.numCigarElements(); ++i) {
    const uint32_t op = c.op(i), n = uint32_t(c.length(i));
    // At position 100, 2D50M becomes 50M at 102 with end 152. A deletion met once an operation has
    // been kept stays in the CIGAR.
    if (ops_.empty() && op == BAM_CDEL) {
      pos += n;
      continue;
    }
    if (consumesRef(op)) refLength += n;
    addOp(ops_, n, op);
  }
  // The end follows the start: dropped leading deletions move both.
  end = pos + refLength;
  clipEndInsertions(ops_);
  fitQueryLength(ops_, len);
  // The pointer goes into ops_, so it is taken only after the last step that can change or
  // reallocate the vector.
  cigar = ops_.data();
  cigarCount = int32_t(ops_.size());
  // The offsets now count from this read's first base, which is the base the old qBegin pointed
  // to.
  clip.qBegin = 0;
  clip.qEnd = len;
  clip.refBegin = pos;
  clip.refEnd = end;
}

RealignedRead::RealignedRead(ReadClip& clip) {
  Read& r = *clip.read;
  int left = 0, right = 0;
  r.countClippedBases(left, right, 0);
  // Soft-clipped ends the clip reaches over are taken as aligned.
  uint32_t p = r.pos, e = r.end;
  bool alignStart = false, alignEnd = false;
  if (r.pos > clip.refBegin) {
    // For a read at 105 with 5 clipped bases and a clip from 102, the walk starts at 100 and the
    // clip counts as a match; the part from 102 on is kept as 3M. The test keeps the unsigned
    // subtraction from wrapping below 0.
    p = r.pos > uint32_t(left) ? r.pos - uint32_t(left) : 0;
    alignStart = true;
  }
  if (r.end < clip.refEnd) {
    e = r.end + uint32_t(right);
    alignEnd = true;
  }
  // Hard clips hold no stored bases, so the outermost operations are looked for inside them: in
  // 5H10S85M the soft clip is the first one.
  int first = -1, last = -1;
  for (int i = 0; i < r.cigarCount; ++i)
    if (cigarOp(readCigarWord(r, i)) != BAM_CHARD_CLIP) {
      if (first < 0) first = i;
      last = i;
    }
  int64_t ref = p, rd = 0;
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t w = readCigarWord(r, i), n = cigarLen(w);
    uint32_t op = cigarOp(w);
    if (op == BAM_CHARD_CLIP) continue;
    if (op == BAM_CSOFT_CLIP && ((i == first && alignStart) || (i == last && alignEnd))) op = BAM_CMATCH;
    if (ref >= int64_t(clip.refEnd) || rd >= int64_t(clip.qEnd)) break;
    const int64_t refLen = consumesRef(op) ? n : 0, readLen = consumesQuery(op) ? n : 0;
    if (ref + refLen > int64_t(clip.refBegin) && rd + readLen > int64_t(clip.qBegin)) {
      // Operations that advance the reference are cut by their reference overlap. An insertion or
      // soft clip has none: at 200 within 150 to 250 it gives 200 - 200 = 0, and its length then
      // comes from the overlap in read bases.
      int64_t keep = std::min<int64_t>(ref + refLen, clip.refEnd) - std::max<int64_t>(ref, clip.refBegin);
      if (keep <= 0) keep = std::min<int64_t>(rd + readLen, clip.qEnd) - std::max<int64_t>(rd, clip.qBegin);
      if (keep > 0) addOp(ops_, uint32_t(keep), op);
    }
    ref += refLen;
    rd += readLen;
  }
  // Sets len, which fitQueryLength needs below.
  adopt(clip);
  clipEndInsertions(ops_);
  fitQueryLength(ops_, len);
  cigar = ops_.data();
  cigarCount = int32_t(ops_.size());
  pos = std::max(p, clip.refBegin);
  end = std::min(e, clip.refEnd);
  if (end < pos) end = pos;
}

// ------------------------------------------------------------------ writer

HapBamWriter::HapBamWriter(BamHeader* header, const WriterOptions& options) : header_(header), options_(options) {}

// Has the form of a copy constructor but takes over neither pending records nor an open file. The
// header pointer is shared, so the final writer must outlive its part writers.
HapBamWriter::HapBamWriter(const HapBamWriter& final)
    : header_(final.header_), options_(final.options_), part_(true) {}

HapBamWriter::~HapBamWriter() {
  for (BamRecord* r : pending_) freeBamRecord(r);
  // A writer still open belongs to a failed run: its file is dropped.
  writer_.reset();
  // Parts only borrow the header. The final writer frees it, after the BamWriter that was opened
  // with it is gone.
  if (!part_ && header_) {
    BamHeader::destroy(header_);
    std::free(header_);
  }
}

bool HapBamWriter::before(const BamRecord* a, const BamRecord* b) {
  if (a->tid != b->tid) return a->tid < b->tid;
  if (a->pos != b->pos) return a->pos < b->pos;
  const int sa = (a->flag & BAM_FREVERSE) != 0, sb = (b->flag & BAM_FREVERSE) != 0;
  if (sa != sb) return sa < sb;
  const int c = std::strcmp(a->qname(), b->qname());
  if (c != 0) return c < 0;
  if (a->flag != b->flag) return a->flag < b->flag;
  if (a->mapq != b->mapq) return a->mapq < b->mapq;
  if (a->mtid != b->mtid) return a->mtid < b->mtid;
  if (a->mpos != b->mpos) return a->mpos < b->mpos;
  if (a->isize != b->isize) return a->isize < b->isize;
  // The haplotypes of a region share every key above: the rest of the
  // record decides, so that the order never depends on what else the heap
  // held when they were written (the shard borders and thread count).
  if (a->dataLen != b->dataLen) return a->dataLen < b->dataLen;
  // Identical records compare false both ways, as the heap functions demand of a strict ordering.
  return std::memcmp(a->data, b->data, size_t(a->dataLen)) < 0;
}

// "A1000_1300_7" gives 1000 and 1300; what follows the second number is not looked at. On false,
// begin and end may already have been overwritten.
bool HapBamWriter::parseRegionTag(const char* text, uint32_t& begin, uint32_t& end) {
  if (!text || *text != 'A') return false;
  char* rest = nullptr;
  begin = uint32_t(std::strtoul(text + 1, &rest, 10));
  if (rest == text + 1 || *rest != '_') return false;
  const char* e = rest + 1;
  end = uint32_t(std::strtoul(e, &rest, 10));
  return rest != e;
}

void HapBamWriter::open(const char* path) {
  auto w = std::make_unique<BamWriter>();
  w->options = options_;
  auto it = options_.find("bam_compression");
  w->compressionLevel = it != options_.end() ? int32_t(std::strtol(it->second.c_str(), nullptr, 10)) : -1;
  w->open(path, header_, 1, part_ ? 0 : 1);
  // Stored only once the open has succeeded, so a throw above does not make isOpen() true.
  writer_ = std::move(w);
  // Matches neither a contig index nor the -1 of unplaced records, so the first part merged loses
  // no records as duplicates.
  lastContig_ = -2;
  lastEnd_ = 0;
}

namespace {
// The standard heap keeps its greatest element in front; with the arguments swapped that is the
// record to be written first.
bool heapOrder(const BamRecord* a, const BamRecord* b) { return HapBamWriter::before(b, a); }
}  // namespace

// The heap owns the record from here on: writeTop, close or the destructor frees it.
void HapBamWriter::add(BamRecord* record) {
  pending_.push_back(record);
  std::push_heap(pending_.begin(), pending_.end(), heapOrder);
}

void HapBamWriter::writeTop() {
  std::pop_heap(pending_.begin(), pending_.end(), heapOrder);
  BamRecord* r = pending_.back();
  pending_.pop_back();
  // The record has already left pending_, so the destructor would not find it: it must be freed
  // here when the write fails.
  try {
    writer_->write(r);
  } catch (...) {
    freeBamRecord(r);
    throw;
  }
  freeBamRecord(r);
}

// Compares positions, not contigs. After a contig change a record of the old contig at a higher
// position just waits longer, and the order holds because the heap sorts by contig first. Records
// at the position itself stay, as one still to come may sort ahead of them.
void HapBamWriter::flushBefore(int32_t position) {
  if (!writer_) throw std::logic_error("writer != nullptr");
  while (!pending_.empty() && pending_.front()->pos < position) writeTop();
}

void HapBamWriter::close() {
  if (!writer_) throw std::logic_error("writer != nullptr");
  while (!pending_.empty() && pending_.front()->pos != INT_MAX) writeTop();
  // Writing stops when the front record has position INT_MAX; what the heap still holds then is
  // freed unwritten.
  for (BamRecord* r : pending_) freeBamRecord(r);
  pending_.clear();
  writer_->close();
  writer_.reset();
}

void HapBamWriter::merge(const char* path) {
  if (!writer_) throw std::logic_error("writer != nullptr");
  std::unique_ptr<BAMHandle> part(BAMHandle::open(path, nullptr, false));
  part->getHeader();
  BamRecord* rec = nullptr;
  bool leading = true;
  int32_t tid = -2;
  uint32_t end = 0;
  bool any = false;
  try {
    while (part->readRecord(&rec) > 0) {
      const uint8_t* tag = rec->findTag("ZH");
      if (!tag) throw std::logic_error("tagAI");
      if (*tag != 'Z') throw std::logic_error("aiStr");
      uint32_t b = 0, e = 0;
      if (!parseRegionTag(reinterpret_cast<const char*>(tag + 1), b, e)) throw std::logic_error("*aiStr == 'A'");
      // The later shard's copy of a region the earlier shard already wrote.
      tid = rec->tid;
      end = e;
      any = true;
      // If the last part ended with region 1000 to 1300, leading records tagged A1000_1300 are
      // dropped since 1000 < 1300, and the first region beginning at 1300 or later ends the
      // skipping. lastEnd_ stays fixed during the loop, so the part's own regions never count as
      // duplicates of each other.
      if (leading && rec->tid == lastContig_ && b < lastEnd_) continue;
      if (rec->tid == lastContig_) leading = false;
      // Reads of the earlier shard's last region may reach past the first
      // records of this part: the records pass through the heap, written
      // once nothing still to come can precede them.
      flushBefore(rec->pos);
      add(rec);
      // The heap owns the record now. Without the reset the next read would reuse it and the
      // handler below would free it a second time.
      rec = nullptr;
    }
  } catch (...) {
    freeBamRecord(rec);
    part->close();
    cleanup::remove(path);
    throw;
  }
  freeBamRecord(rec);
  part->close();
  cleanup::remove(path);
  // An empty part leaves the last region as it was, so the next part is still compared with the
  // part before.
  if (any) {
    lastContig_ = tid;
    lastEnd_ = end;
  }
}

uint8_t hapBamMappingQuality(const double* row, size_t haplotypes, uint8_t own) {
  if (haplotypes == 0) return 0;
  if (std::isnan(row[0])) return std::signbit(row[0]) ? own : 0;
  double best = -INFINITY, second = -INFINITY;
  for (size_t h = 0; h < haplotypes; ++h) {
    // A row of -2.0 and -5.5 gives 10 x 3.5 = 35. A single haplotype leaves second at minus
    // infinity, and the infinite lead is held at 254.
    if (row[h] > best) {
      second = best;
      best = row[h];
    } else if (row[h] > second) {
      second = row[h];
    }
  }
  const double q = std::round(10.0 * (best - second));
  // Written as a negation to catch NaN too: when all cells are minus infinity the difference is
  // NaN, and the quality is 0.
  if (!(q >= 0)) return 0;
  return q > 254 ? 254 : uint8_t(q);
}
