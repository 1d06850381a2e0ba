// Rank-sum z-scores of alternate against reference reads (base quality,
// mapping quality, read position, clipping), their per-allele forms with the
// GVCF raw histograms, the mean distance from the read ends and the mean
// neighbouring base quality.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/annotation_context.h"
#include "algo/annotator/annotator.h"
#include "algo/annotator/contingency_table.h"
#include "algo/annotator/raw_data.h"
#include "base/log10_math.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Neighbouring bases on each side that NBQ averages over.
constexpr int32_t kNeighbours = 5;

// The read offset of the base at pos among the M, =, X and D blocks within
// the read's fragment: for a deletion, the base after it. -1 when none,
// including a deletion that ends the read and so has no base after it.
int32_t offsetAtOrAfterDeletion(const Read& read, uint32_t pos) {
  CigarBlock b;
  // Opens the window over the whole reference, match and deletion blocks alone; clipToFragment
  // then narrows it before the first block is read.
  read.initBlocks(b, 0, 4294967295u, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
  uint32_t begin = uint32_t(b.windowBegin), end = uint32_t(b.windowEnd);
  clipToFragment(read, begin, end);
  // Clamped before going back to signed fields: 4294967295 would otherwise become -1 and leave a
  // window that ends before it starts.
  b.windowBegin = int32_t(std::min<uint32_t>(begin, INT32_MAX));
  b.windowEnd = int32_t(std::min<uint32_t>(end, INT32_MAX));
  while (read.nextBlock(b)) {
    // Relies on blocks arriving in reference order: once one starts past pos, no later one can
    // cover it.
    if (int64_t(b.refBegin) > int64_t(pos)) return -1;
    if (int64_t(pos) >= int64_t(b.refEnd)) continue;
    // In a match block starting at reference 100 and read offset 10, pos 103 gives 13. A deletion
    // has no read bases of its own, so every pos inside it gives the same readBegin.
    const int32_t off = b.kind == CIGAR_KIND_DEL ? b.readBegin : b.readBegin + int32_t(pos - uint32_t(b.refBegin));
    return off < read.len ? off : -1;
  }
  return -1;
}

// Zero-based distance to the nearer end: with length 10, offset 3 gives 3 and offset 7 gives 2.
int32_t distanceFromEnd(int32_t offset, int32_t length) {
  return offset < length / 2 ? offset : length - 1 - offset;
}

enum Side { REF = 0, ALT = 1 };

// The values of one measure split by Side, with all alternate alleles pooled in v[ALT].
struct Lists {
  std::vector<int32_t> v[2];
  void clear() {
    v[0].clear();
    v[1].clear();
  }
};

// Turns a histogram back into its values in ascending order: {20: 2, 30: 1} gives 20, 20, 30. A
// count of zero or less adds nothing.
void expand(const std::map<int, int>& m, std::vector<int32_t>& out) {
  out.clear();
  for (const auto& [key, count] : m)
    for (int i = 0; i < count; ++i) out.push_back(key);
}

}  // namespace

void RankSumAnnotator::addHeaderLines(VCFHeader& header) {
  static const char* const kPairs[3][2] = {{"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"},
                                           {"AS_MQRankSum", "AS_RAW_MQRankSum"},
                                           {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"}};
  // erase tells whether the name was enabled, so the swap never turns on a disabled annotation. It
  // has to come before the base call, which declares the names as they then stand.
  for (const auto& pair : kPairs) {
    const char* from = pair[gvcf ? 0 : 1];
    const char* to = pair[gvcf ? 1 : 0];
    if (infoNames.erase(from)) infoNames.insert(to);
  }
  Annotator::addHeaderLines(header);
}

// Takes its evidence from the first source present: reads, then a pileup, then the raw histograms
// already in the record. gvcf then decides whether the histograms themselves or the per-allele
// z-scores are written.
void RankSumAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  if (ctx.variantType == 0) {
    if (!ctx.reads && !ctx.pileup)
      for (const char* key : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                              "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
        record.removeInfo(key);
    return;
  }
  const size_t nAlleles = ctx.alts.size() + 1;
  // compact maps an allele index to its place among the kept ones, and kept maps back. With three
  // alternates of which the second is dropped, compact is {0, 1, -1, 2} and kept is {0, 1, 3}.
  std::vector<int> compact(nAlleles, -1);
  std::vector<int32_t> kept;
  for (size_t a = 0; a < nAlleles; ++a)
    if (a == 0 || !isDroppedAllele(ctx.alts[a - 1])) {
      compact[a] = int(kept.size());
      kept.push_back(int32_t(a));
    }

  // Raw histograms, in output order MQ, ReadPos, BaseQ.
  enum { RAW_MQ = 0, RAW_POS = 1, RAW_BQ = 2 };
  static const char* const kRawNames[3] = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"};
  static const char* const kFinalNames[3] = {"AS_MQRankSum", "AS_ReadPosRankSum", "AS_BaseQRankSum"};
  std::unique_ptr<ASKVRawData<int, int>> raw[3];
  for (int k = 0; k < 3; ++k)
    if (hasInfo(kFinalNames[k]) || hasInfo(kRawNames[k])) {
      raw[k] = std::make_unique<ASKVRawData<int, int>>(kRawNames[k]);
      raw[k]->resize(nAlleles);
    }

  Lists mq, readPos, baseQ, clipping;
  int64_t endSum = 0, endCount = 0, nbqSum = 0, nbqCount = 0;
  std::vector<uint8_t> qualBuffer;

  auto addNeighbours = [&](auto qualAt, int32_t offset, int32_t length) {
    // The window includes the base itself and is cut at the read ends: offset 2 in a read of 100
    // covers 0 to 7, eight bases.
    const int32_t lo = std::max(0, offset - kNeighbours), hi = std::min(length - 1, offset + kNeighbours);
    for (int32_t o = lo; o <= hi; ++o) nbqSum += qualAt(o);
    if (hi >= lo) nbqCount += hi - lo + 1;
  };

  if (ctx.reads) {
    for (size_t i = 0; i < ctx.reads->size(); ++i) {
      const ReadClip& clip = (*ctx.reads)[i];
      Read* r = clip.read;
      // In SAM, mapping quality 255 means unavailable, so it is skipped like 0 rather than ranked
      // as a very high value.
      if (!r || r->mapq == 0 || r->mapq == 255 || !ctx.readAlleleLikelihoods) continue;
      double margin = 0;
      const int a = bestAllele(ctx.alts, ctx.readAlleleLikelihoods + i * nAlleles, margin);
      if (a < 0 || margin <= kAlleleSupportMargin) continue;
      // side pools the alternates for the record-wide scores; map keeps them apart for the
      // per-allele histograms.
      const Side side = a == 0 ? REF : ALT;
      const size_t map = size_t(compact[size_t(a)]);
      const uint8_t* readQuals = r->getQuals();
      const uint8_t* clipQuals = nullptr;
      if (clip.mate) {
        // Two reads of one fragment are not independent evidence: the
        // overlap carries the qualities the mate rule leaves.
        qualBuffer.resize(size_t(std::max(clip.length(), 0)));
        clipQuals = clip.getQuals(qualBuffer.data());
      }
      // Offsets count from the start of the whole read while clipQuals starts at clip.qBegin,
      // hence the shift.
      auto qualAt = [&](int32_t o) -> int32_t {
        if (clipQuals && o >= clip.qBegin && o < clip.qEnd) return clipQuals[o - clip.qBegin];
        return readQuals[o];
      };
      const int32_t length = r->len;
      const int32_t offset = offsetAtOrAfterDeletion(*r, ctx.pos);
      if (offset >= 0) {
        const int32_t q = qualAt(offset);
        const int32_t rp = distanceFromEnd(offset, length);
        baseQ.v[side].push_back(q);
        readPos.v[side].push_back(rp);
        if (raw[RAW_BQ]) raw[RAW_BQ]->add(map, q);
        if (raw[RAW_POS]) raw[RAW_POS]->add(map, rp);
        if (side == ALT) addNeighbours(qualAt, offset, length);
        endSum += rp;
        ++endCount;
      }
      // Outside the offset test, so a read with no usable base at pos still counts for clipping
      // and mapping quality.
      if (!ctx.pileup) clipping.v[side].push_back(length - clip.length());
      mq.v[side].push_back(r->mapq);
      if (raw[RAW_MQ]) raw[RAW_MQ]->add(map, r->mapq);
    }
  } else if (ctx.pileup) {
    const char refBase = ctx.ref.length > 0 && ctx.ref.bases ? ctx.ref.bases[0] : 0;
    for (Read* r : *ctx.pileup) {
      // Needs the pileup sorted by start position, since the first read starting past pos ends the
      // scan.
      if (r->pos > ctx.pos) break;
      if (ctx.pos >= r->end || r->mapq == 0 || r->mapq == 255) continue;
      const int32_t offset = readOffsetAt(*r, ctx.pos, CIGAR_KIND_MATCH);
      if (offset < 0) continue;
      const uint8_t* quals = r->getQuals();
      const int32_t q = quals[offset];
      if (q <= 5) continue;
      const char base = r->getBases()[offset];
      int side = -1;
      if (base == refBase) {
        side = REF;
      } else {
        // One read base can only support a single-base alternate. A base that fits no allele
        // leaves side at -1 and the read is dropped.
        for (const Allele& al : ctx.alts)
          if (al.length == 1 && al.bases && al.bases[0] == base) {
            side = ALT;
            break;
          }
      }
      if (side < 0) continue;
      const int32_t rp = distanceFromEnd(offset, r->len);
      baseQ.v[side].push_back(q);
      mq.v[side].push_back(r->mapq);
      readPos.v[side].push_back(rp);
      if (side == ALT) addNeighbours([quals](int32_t o) -> int32_t { return quals[o]; }, offset, r->len);
      endSum += rp;
      ++endCount;
    }
  } else {
    for (int k = 0; k < 3; ++k) {
      // v is a reference, so its text is accumulated before removeInfo takes the value away.
      // Passing kept as the allele map leaves out dropped alleles and renumbers the rest.
      const VCFRecord::ValueList& v = record.getInfo(kRawNames[k]);
      if (raw[k] && !v.empty()) raw[k]->accumulate(kept, v[0].data(), v[0].size());
      record.removeInfo(kRawNames[k]);
    }
  }

  const RankSumTest test(-1);
  // An undefined score is left out. The pileup branch never fills clipping, for example, so it
  // yields no ClippingRankSum.
  auto writeZ = [&](const char* name, const Lists& l) {
    if (!hasInfo(name)) return;
    const double z = rankSumZ(test, l.v[ALT], l.v[REF]);
    if (!std::isnan(z)) addInfof(record, name, "%.3f", z);
  };
  writeZ("BaseQRankSum", baseQ);
  writeZ("ClippingRankSum", clipping);
  writeZ("MQRankSum", mq);
  writeZ("ReadPosRankSum", readPos);
  if (endCount > 0) addInfof(record, "ReadPosEndDist", "%.3f", double(endSum) / double(endCount));
  if (nbqCount > 0) addInfof(record, "NBQ", "%.3f", double(nbqSum) / double(nbqCount));

  // GVCF output stops at the histograms, which can still be merged across records; z-scores
  // cannot.
  if (gvcf) {
    for (int k = 0; k < 3; ++k) {
      std::string key, value;
      if (raw[k] && raw[k]->output(key, value)) addInfof(record, key.c_str(), "%s", value.c_str());
    }
    return;
  }
  std::vector<int32_t> ref, alt;
  for (int k = 0; k < 3; ++k) {
    if (!raw[k] || raw[k]->maps().empty() || kept.empty() || !hasInfo(kFinalNames[k])) continue;
    const auto& maps = raw[k]->maps();
    expand(maps[0], ref);
    for (size_t c = 1; c < kept.size(); ++c) {
      // Without a map the list must be emptied, or the previous allele's values would be scored
      // again.
      if (c < maps.size()) expand(maps[c], alt);
      else alt.clear();
      // Written even when undefined (nan), so each allele keeps its place.
      const double z = rankSumZ(test, alt, ref);
      if (std::isnan(z)) addInfof(record, kFinalNames[k], "%s", "nan");
      else addInfof(record, kFinalNames[k], "%.3f", z);
    }
  }
}
