/*
 * Fills the BAI tables from records that arrive in file order, either by scanning one BAM file or
 * by joining parts built separately. bi_add() takes each record, extends the linear windows and
 * closes a chunk when the bin or the reference changes; finish() closes the last chunk and tidies
 * the tables. Parts keep their own tables with offsets of their own, and merge_one() moves them by
 * a shift and appends them, so parts must be added in file order. The count of records without
 * coordinates reaches the index only when the helper is destroyed.
 */
#include "readdata/bam/bam_index_builder.h"

#include <cinttypes>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"

namespace {

struct BuilderEnv {
  bool noMetaBin = false;
  bool dump = false;
};
// Looked up once per process, so one build cannot see the settings change halfway.
const BuilderEnv& builderEnv() {
  static std::once_flag once;
  static BuilderEnv env;
  std::call_once(once, [] {
    env.noMetaBin = getenv("disable_bam_max_bin") != nullptr;
    env.dump = getenv("bam_index_dump") != nullptr;
  });
  return env;
}

}  // namespace

bool bamIndexNoMetaBin() { return builderEnv().noMetaBin; }

// Works directly on the tables of index, which must already have one entry per reference and must
// outlive this helper.
BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t start)
    : firstRef(0),
      nRef(index->nRef),
      saveOff(start),
      offBeg(start),
      offEnd(start),
      nNoCoor(index->noCoor),
      linearOrigin(0),
      noCoorTarget(&index->noCoor),
      bins(&index->bins),
      linear(&index->linear),
      ownsTables(0) {
  builderEnv();
}

// Owns tables for n references from first on, for a part of the file. The origin is rounded down
// to a window start, so 40000 becomes 32768 and entry 0 of linear stands for window 2.
BamIndexHelper::BamIndexHelper(int32_t first, int32_t n, int32_t origin, uint64_t start)
    : firstRef(first),
      nRef(n < 0 ? 0 : n),
      saveOff(start),
      offBeg(start),
      offEnd(start),
      linearOrigin(origin < 0 ? 0 : origin & ~((1 << BamIndex::kLinearShift) - 1)),
      bins(new std::vector<BamIndex::BinMap>(size_t(nRef))),
      linear(new std::vector<std::vector<uint64_t>>(size_t(nRef))),
      ownsTables(1) {
  builderEnv();
}

BamIndexHelper::~BamIndexHelper() {
  if (ownsTables) {
    delete bins;
    delete linear;
  }
  // Hands the count back to the index. Until then noCoor in the index keeps its earlier value.
  if (noCoorTarget) *noCoorTarget = nNoCoor;
}

// A record of a reference this builder does not cover would index outside
// the tables; it can only come from records of several contigs in one part.
BamIndex::BinMap& BamIndexHelper::binsOf(int32_t tid, const char* name) {
  int64_t i = int64_t(tid) - firstRef;
  if (i < 0 || i >= nRef)
    throw std::runtime_error(qv::format(ERRFMT("Read %s with refID %d is outside the bam index\n"),
                                        name ? name : "", tid));
  return (*bins)[size_t(i)];
}

// Follows the same range rule as binsOf().
std::vector<uint64_t>& BamIndexHelper::linearOf(int32_t tid, const char* name) {
  int64_t i = int64_t(tid) - firstRef;
  if (i < 0 || i >= nRef)
    throw std::runtime_error(qv::format(ERRFMT("Read %s with refID %d is outside the bam index\n"),
                                        name ? name : "", tid));
  return (*linear)[size_t(i)];
}

// Returns 0 normally, -1 when the records without coordinates begin, and -2 when the record lies
// outside the BAI range. Unsorted input throws.
int BamIndexHelper::bi_add(int32_t tid, int32_t beg, int32_t end, uint32_t flag, uint64_t offset,
                           const char* name) {
  const BuilderEnv& env = builderEnv();
  if (env.dump)
    fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, beg, end, int(flag), (long long)offset);
  if (tid < 0) {
    nNoCoor++;
    if (firstNoCoorOffset == kEmpty) firstNoCoorOffset = offset;
  }
  // 32-bit positions: a 16-bit bin would wrap for starts of 2^30 and beyond
  // and slip past the range check.
  int bin = bamRegionToBin(beg, end);
  if (bin < 0 || bin > int(BamIndex::kMaxBin)) {
    fprintf(stderr, ERRFMT("Read %s with refID %d alignments (%u, %u) are out of range for bam index\n"),
            name ? name : "", tid, uint32_t(beg) + 1, uint32_t(end));
    return -2;
  }
  const char* nm = name ? name : "";
  if (tid >= 0 && lastTid < 0 && nNoCoor > 0)
    // Records with coordinates after those without: the file is not sorted.
    throw std::runtime_error(
        qv::format(ERRFMT("Read %s is not sorted: refID %d > refID %d\n"), nm, lastTid, tid));
  // A new reference sets lastBin to -1, so the bin test below fires even if the first record falls
  // in the same bin number as the last record of the previous reference.
  if (tid > lastTid || (tid < 0 && lastTid >= 0)) {
    lastTid = tid;
    lastBin = -1;
    firstBin = bin;
  } else if (tid >= 0 && tid < lastTid) {
    throw std::runtime_error(
        qv::format(ERRFMT("Read %s is not sorted: refID %d > refID %d\n"), nm, lastTid, tid));
  } else if (tid >= 0) {
    if (beg < lastCoor)
      throw std::runtime_error(qv::format(ERRFMT("Read %s is not sorted: %u > %u on refID %d\n"), nm,
                                          uint32_t(lastCoor), uint32_t(beg), tid));
    if (firstBin == -1) firstBin = bin;
  }
  if (tid >= 0) {
    std::vector<uint64_t>& lin = linearOf(tid, nm);
    // A record counts in each window it overlaps: with origin 0, [16000, 17000) touches windows 0
    // and 1. The end is exclusive, hence the - 1.
    int64_t m = (int64_t(end) - linearOrigin - 1) >> BamIndex::kLinearShift;
    int64_t k = (int64_t(beg) - linearOrigin) >> BamIndex::kLinearShift;
    if (k < 0) k = 0;
    if (m < k) m = k;
    if (int64_t(lin.size()) < m + 1) lin.resize(size_t(m + 1), kEmpty);
    // Only empty windows are set. As offsets grow through the file, the first record to touch a
    // window has the lowest offset.
    for (int64_t w = k; w <= m; w++)
      if (lin[size_t(w)] == kEmpty) lin[size_t(w)] = offset;
  }
  // The open chunk ends where this record starts. With records at 100 and 150 in bin 4681 and one
  // at 200 in bin 4682, bin 4681 gets {100,200}.
  if (bin != lastBin) {
    if (saveBin != -1 && saveTid >= 0) binsOf(saveTid, nm)[uint32_t(saveBin)].push_back({saveOff, offset});
    // A reference has just ended, so its span and its read counts go into the pseudo-bin, in that
    // order, and counting starts afresh.
    if (lastBin == -1 && saveTid != -1) {
      offEnd = offset;
      if (!env.noMetaBin && saveTid >= 0) {
        auto& meta = binsOf(saveTid, nm)[BamIndex::kMetaBin];
        meta.push_back({offBeg, offset});
        meta.push_back({nMapped, nUnmapped});
      }
      nMapped = nUnmapped = 0;
      offBeg = offset;
    }
    saveOff = offset;
    lastBin = saveBin = bin;
    saveTid = tid;
    // Leaves before the mapped and unmapped counters, as nNoCoor already holds this record.
    if (tid < 0) return -1;
  }
  if (flag & BAM_FUNMAP)
    nUnmapped++;
  else
    nMapped++;
  lastCoor = beg;
  return 0;
}

// Enters a group of records that share one region and offset. For 5 mapped and 2 unmapped,
// bi_add() counts one mapped record and the lines below add 4 and 2.
int BamIndexHelper::addRecords(int32_t tid, int32_t beg, int32_t end, uint64_t offset, uint64_t mapped,
                               uint64_t unmapped) {
  // A group without counts is entered as one unmapped record.
  if (mapped + unmapped == 0) unmapped = 1;
  // bi_add counts the first record: a mapped one when there is one.
  const int rc = bi_add(tid, beg, end, mapped ? 0 : BAM_FUNMAP, offset, nullptr);
  if (rc == -2) return rc;
  if (tid < 0) {
    nNoCoor += mapped + unmapped - 1;
    return rc;
  }
  nMapped += mapped ? mapped - 1 : 0;
  nUnmapped += mapped ? unmapped : unmapped - 1;
  return rc;
}

// Call once after the last record. A nonzero part stops after closing the open chunk and leaves
// empty windows marked kEmpty, the form merge_one() expects with raw set.
void BamIndexHelper::finish(int64_t endOffset, int part) {
  const bool noMeta = builderEnv().noMetaBin;
  // An endOffset of -1 with part 0 means there is no end to record, and only the tidying below is
  // done.
  if (!(endOffset == -1 && part == 0)) {
    // Placed records end where those without coordinates begin, if there are any, and at endOffset
    // otherwise.
    uint64_t c = firstNoCoorOffset != kEmpty ? firstNoCoorOffset : uint64_t(endOffset);
    if (saveTid >= 0) {
      binsOf(saveTid, "")[uint32_t(saveBin)].push_back({saveOff, c});
      if (!noMeta) {
        auto& meta = binsOf(saveTid, "")[BamIndex::kMetaBin];
        meta.push_back({offBeg, c});
        meta.push_back({nMapped, nUnmapped});
      }
    } else if (lastTid >= 0 && !noMeta) {
      // No chunk is open here but a reference was seen, as after merge_one(), which sets lastTid
      // and not saveTid. The last chunk and the span already exist, so only their ends are moved
      // to c.
      BamIndex::BinMap& bm = binsOf(lastTid, "");
      auto it = bm.find(uint32_t(lastBin));
      if (lastBin >= 0 && it != bm.end() && !it->second.empty()) it->second.back().end = c;
      auto mt = bm.find(BamIndex::kMetaBin);
      if (mt != bm.end() && !mt->second.empty()) mt->second.front().end = c;
    }
    if (part) return;
  }
  // Chunks that meet inside one BGZF block are read together anyway.
  for (auto& bm : *bins) {
    for (auto& [bin, chunks] : bm) {
      if (bin == BamIndex::kMetaBin) continue;
      // Gives the bin one zero chunk, because save() leaves out bins whose list is empty.
      if (chunks.empty()) {
        chunks.push_back({0, 0});
        continue;
      }
      // Compacts in place: kept stays behind i, so no chunk is overwritten before it is read. With
      // blocks 1 to 2 and 2 to 3, the two chunks become one from 1 to 3.
      size_t kept = 0;
      for (size_t i = 1; i < chunks.size(); i++) {
        if (chunks[i].begin >> 16 == chunks[kept].end >> 16)
          chunks[kept].end = chunks[i].end;
        else
          chunks[++kept] = chunks[i];
      }
      chunks.resize(kept + 1);
    }
  }
  // An empty window takes the offset of the window before it, and leading ones take 0: empty, 500,
  // empty, 700 becomes 0, 500, 500, 700. In a sorted file this is still a lower bound.
  for (auto& lin : *linear) {
    for (size_t i = 0; i < lin.size(); i++)
      if (lin[i] == kEmpty) lin[i] = i == 0 ? 0 : lin[i - 1];
  }
}

// Appends reference t of a part, adding shift to its offsets. raw tells how the part marks an
// empty window: kEmpty when set, 0 otherwise. A negative t takes over only the records without
// coordinates.
int32_t BamIndexHelper::merge_one(BamIndexBaseHelper* partBase, int32_t t, int64_t shift, int raw) {
  auto* p = dynamic_cast<BamIndexHelper*>(partBase);
  if (!p) throw std::invalid_argument("BamIndexHelper::merge_one needs a BamIndexHelper part");
  // Added on each call whatever t is, so a part holding such records must be passed only once.
  nNoCoor += p->nNoCoor;
  if (t < 0) {
    if (firstNoCoorOffset == kEmpty && p->firstNoCoorOffset != kEmpty)
      firstNoCoorOffset = p->firstNoCoorOffset + uint64_t(shift);
    return p->lastCoor;
  }
  if (t < lastTid)
    throw std::runtime_error(qv::format(ERRFMT("Reads are not sorted: refID %d > refID %d\n"), lastTid, t));
  if (t == lastTid && p->lastCoor < lastCoor)
    throw std::runtime_error(qv::format(ERRFMT("Reads are not sorted: %u > %u on refID %d\n"),
                                        uint32_t(lastCoor), uint32_t(p->lastCoor), t));
  // With lastBin at -1 the chunk join below cannot match a bin of the previous reference.
  if (t > lastTid) {
    lastTid = t;
    lastBin = -1;
  }
  const int64_t pi = int64_t(t) - p->firstRef;
  if (pi < 0 || pi >= p->nRef)
    throw std::runtime_error(qv::format(ERRFMT("Reads are not sorted: refID %d > refID %d\n"), lastTid, t));

  std::vector<uint64_t>& lin = linearOf(t, "");
  const std::vector<uint64_t>& plin = (*p->linear)[size_t(pi)];
  // The origin is a multiple of the window size, so this is the exact window number of the part's
  // entry 0.
  const size_t first = size_t(p->linearOrigin) >> BamIndex::kLinearShift;
  if (lin.size() < first + plin.size()) lin.resize(first + plin.size(), kEmpty);
  for (size_t j = 0; j < plin.size(); j++) {
    uint64_t pe = plin[j];
    bool empty = raw ? pe == kEmpty : pe == 0;
    // A window already filled by an earlier part keeps its value, which is the lower offset.
    if (lin[first + j] == kEmpty && !empty) lin[first + j] = pe + uint64_t(shift);
  }

  BamIndex::BinMap& bm = binsOf(t, "");
  for (const auto& [bin, pchunks] : (*p->bins)[size_t(pi)]) {
    std::vector<BamIndex::Chunk> chunks = pchunks;
    if (chunks.empty()) continue;
    if (bin == BamIndex::kMetaBin) {
      chunks[0].begin += uint64_t(shift);
      chunks[0].end += uint64_t(shift);
      auto it = bm.find(bin);
      if (it != bm.end() && it->second.size() >= 2 && chunks.size() >= 2) {
        // The span keeps its begin and takes the new end, and the counts add up. Only the first
        // pair was shifted, since the second holds no offsets.
        it->second[0].end = chunks[0].end;
        it->second[1].begin += chunks[1].begin;
        it->second[1].end += chunks[1].end;
      } else {
        bm[bin] = chunks;
      }
      continue;
    }
    for (auto& c : chunks) {
      c.begin += uint64_t(shift);
      c.end += uint64_t(shift);
    }
    std::vector<BamIndex::Chunk>& dst = bm[bin];
    size_t from = 0;
    // Part and table meet in the same bin, so one chunk goes on instead of two. {100,300} followed
    // by a part's {0,80} with shift 300 becomes {100,380}.
    if (int32_t(bin) == lastBin && int32_t(bin) == p->firstBin && !dst.empty()) {
      // The chunk runs on across the part boundary.
      dst.back().end = chunks[0].end;
      from = 1;
    }
    dst.insert(dst.end(), chunks.begin() + long(from), chunks.end());
  }
  lastBin = p->lastBin;
  lastCoor = p->lastCoor;
  return lastCoor;
}

void BamIndexHelper::merge(BamIndexBaseHelper* otherBase, int64_t shift) {
  auto* o = dynamic_cast<BamIndexHelper*>(otherBase);
  if (!o) throw std::invalid_argument("BamIndexHelper::merge needs a BamIndexHelper");
  for (int32_t i = 0; i < o->nRef; i++) {
    if ((*o->bins)[size_t(i)].empty()) continue;
    // Each reference is copied into a helper of its own, so merge_one() can check and append it
    // like a part. The copy has none of o's records without coordinates; they are added once after
    // the loop.
    BamIndexHelper tmp(o->firstRef + i, 1, 0);
    (*tmp.bins)[0] = (*o->bins)[size_t(i)];
    (*tmp.linear)[0] = (*o->linear)[size_t(i)];
    tmp.lastCoor = o->lastCoor;
    merge_one(&tmp, o->firstRef + i, shift, 0);
  }
  if (o->nNoCoor) merge_one(o, -1, shift, 0);
}

// A part comes either as finished tables for one reference or as a list of records, which are
// replayed in order through bi_add(). A null part is skipped.
void BamIndexHelper::addPartData(BamIndexData* d, int64_t shift) {
  if (!d) return;
  if (d->builder) {
    merge_one(d->builder, d->builder->firstRef, shift, 1);
    return;
  }
  for (const BamIndexEntry& e : d->entries) {
    if (bi_add(e.tid, e.beg, e.end, e.flag, uint64_t(e.offset + shift), nullptr) == -2)
      throw std::runtime_error(qv::format(ERRFMT("Failed to add read to bam index\n")));
  }
}

int BamIndex::buildFromFile(const std::string& p) {
  BAMImpl h(p);
  h.openFile("r");
  BamHeader* header = h.getHeader();
  if (!header) return 1;
  if (!checkContigLengths(header))
    throw std::runtime_error(qv::format(ERRFMT("Failed to create bam index, contig length out of range\n")));
  // The tables must have their final size before the builder is made, because it takes nRef and
  // pointers to them in its constructor.
  nRef = header->targetCount;
  noCoor = 0;
  bins.assign(size_t(nRef), BinMap());
  linear.assign(size_t(nRef), std::vector<uint64_t>());
  auto builder = std::make_unique<BamIndexHelper>(this, uint64_t(h.tell()));
  BamRecord* rec = nullptr;
  // readRecord() allocates the record on first use and fills it again after that. This frees it on
  // each way out, exceptions included.
  struct Free {
    BamRecord*& r;
    ~Free() {
      if (r) {
        free(r->data);
        free(r);
      }
    }
  } freeRec{rec};
  int64_t stop = -1, off = h.tell();
  for (;;) {
    // Taken before each read: after the last record it is the start of the
    // end-of-file block, where a written index closes its last chunk.
    off = h.tell();
    if (h.readRecord(&rec) <= 0) break;
    // A record without CIGAR, or one whose CIGAR covers no reference base, is given a length of
    // one base, so that it still falls in a bin and a window.
    int32_t end = rec->cigarCount ? rec->calcEnd(rec->cigar()) : rec->pos + 1;
    if (end <= rec->pos) end = rec->pos + 1;
    int r = builder->bi_add(rec->tid, rec->pos, end, rec->flag, uint64_t(off), rec->qname());
    if (r == -2) throw std::runtime_error(qv::format(ERRFMT("Failed to add read to bam index\n")));
    if (r == -1) {
      stop = off;
      break;
    }
  }
  // If bi_add() stopped the loop, it has already closed the last chunk at this offset; otherwise
  // the chunk is closed at the end of the records.
  builder->finish(stop >= 0 ? stop : off, 0);
  if (stop >= 0) {
    // Only records without coordinates may follow; bi_add counted the first.
    while (h.readRecord(&rec) > 0) {
      if (rec->tid >= 0) throw std::runtime_error(qv::format(ERRFMT("Corrupted bam file %s\n"), p.c_str()));
      builder->nNoCoor++;
    }
  }
  builder.reset();  // stores the count of records without coordinates
  h.close();
  return 0;
}
