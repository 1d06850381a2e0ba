// The per-sample statistics of a somatic call: read orientations against
// oxidation artifacts, base-quality sums and allele depths per sample, the
// tandem repeat an indel changes, optional per-sample rank sums, and where
// the alt reads show the variant; then the algorithm's annotators.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/annotator/annotation_context.h"
#include "algo/annotator/annotator.h"
#include "algo/annotator/contingency_table.h"
#include "algo/onco/somatic_caller.h"
#include "algo/onco/somatic_stats.h"
#include "base/log10_math.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace {

// The read offset of the reference position `pos` over the read's match and
// deletion blocks inside its fragment; a deletion gives the base before it.
bool offsetOfPosition(const Read& read, uint32_t pos, int32_t& offset) {
  CigarBlock b;
  read.initBlocks(b, 0, 4294967295u, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
  uint32_t begin = uint32_t(b.windowBegin), end = uint32_t(b.windowEnd);
  clipToFragment(read, begin, end);
  // The cap keeps an open end such as 4294967295 from turning negative when it goes back into the
  // signed window fields.
  b.windowBegin = int32_t(std::min<uint32_t>(begin, INT32_MAX));
  b.windowEnd = int32_t(std::min<uint32_t>(end, INT32_MAX));
  // Blocks come in reference order, so one that begins past `pos` ends the search. With a match
  // block starting at reference 100 and read offset 20, `pos` 105 gives 25. A deletion with no
  // read base before it gives -1, so the caller must check the sign as well as the result.
  while (read.nextBlock(b)) {
    if (int64_t(pos) < int64_t(b.refBegin)) return false;
    if (int64_t(pos) < int64_t(b.refEnd)) {
      offset = b.readEnd > b.readBegin ? b.readBegin + int32_t(pos - uint32_t(b.refBegin)) : b.readBegin - 1;
      return true;
    }
  }
  return false;
}

}  // namespace

// Writes the statistics for alternate `c` of the locus, tumor first and then the normal if there
// is one, and copies what later decisions need into `info`. It reads the engine's alleleMatrix
// and, near the end, overwrites the first cell of rows not marked for annotation. That change
// stays in the matrix after the return.
void DAzideduvedu::Engine::annotateSamples(int32_t p, const Haplotype& ref, const Allele& refAllele,
                                           const std::vector<Read*>& reads, const std::vector<ReadClip>& clips,
                                           std::vector<int32_t>& status, int32_t c, const Allele& locusRef,
                                           VCFRecord& record, SomaticCallInfo& info) {
  const int32_t n = int32_t(locusAlleles.size()), nA = n + 1;
  const size_t nR = clips.size();
  // A row holds one likelihood per allele: column 0 is the reference and column c + 1 the called
  // alternate, hence the stride n + 1.
  auto row = [&](size_t r) { return alleleMatrix.data() + r * size_t(nA); };
  // Clips looked at: marked for annotation with a likelihood row.
  auto usable = [&](size_t r) { return (status[r] & CLIP_ANNOTATE) && !std::isnan(row(r)[0]); };
  // Mapping quality 0 and 255 (unavailable in SAM) are refused unless the caller accepts any
  // value, as it does for the normal sample.
  auto mqOk = [](const Read* rd, bool anyMq) { return anyMq || (rd->mapq >= 1 && rd->mapq <= 254); };
  const bool hasNormal = algo_->normalIndex >= 0 && header->samples.size() > 1;

  auto oxoG = [&](int32_t sample, const char* col, bool anyMq) {
    int32_t altF1R2 = 0, altF2R1 = 0, refF1R2 = 0, refF2R1 = 0;
    for (size_t r = 0; r < nR; ++r) {
      const Read* rd = clips[r].read;
      if (!usable(r) || readSampleIndex(rd) != sample || !mqOk(rd, anyMq) || !(rd->flag & 0x1)) continue;
      const int32_t a = informativeAllele(row(r), nA);
      // Reads that favour another alternate of the locus, or none clearly, count for neither side.
      if (a != 0 && a != c + 1) continue;
      // True when exactly one of "reverse strand" (0x10) and "first of pair" (0x40) is set. A
      // forward first read and a reverse second read are both F1R2, so the two mates of a normally
      // oriented pair fall into the same class.
      const bool f1r2 = ((rd->flag & 0x10) != 0) != ((rd->flag & 0x40) != 0);
      if (a == 0) ++(f1r2 ? refF1R2 : refF2R1);
      else ++(f1r2 ? altF1R2 : altF2R1);
    }
    record.addFormat(col, "ALT_F1R2", "%d", altF1R2);
    record.addFormat(col, "ALT_F2R1", "%d", altF2R1);
    record.addFormat(col, "REF_F1R2", "%d", refF1R2);
    record.addFormat(col, "REF_F2R1", "%d", refF2R1);
    const int32_t alt = altF1R2 + altF2R1;
    // The fraction is defined for single-base substitutions with at least one alt read; the count
    // test also prevents a division by zero. Other calls get a dot.
    if (alt > 0 && record.ref.length == 1 && !record.alts.empty() && record.alts[0].length == 1) {
      // The artifact shows on one read of a pair, by the strand of the change.
      const char b = record.ref.bases[0];
      // With ALT_F1R2 = 3 and ALT_F2R1 = 1, a reference C gives 1/4 = 0.250 and a reference G
      // gives 3/4 = 0.750.
      const double f = (b == 'A' || b == 'C') ? double(altF2R1) / alt : double(altF1R2) / alt;
      record.addFormat(col, "FOXOG", "%.3f", f);
    } else {
      record.addFormat(col, "FOXOG", "%s", ".");
    }
  };
  auto qss = [&](int32_t sample, const char* col, bool anyMq, int32_t& altSum) {
    int32_t sums[2] = {0, 0};
    for (size_t r = 0; r < nR; ++r) {
      Read* rd = clips[r].read;
      if (!usable(r) || readSampleIndex(rd) != sample || !mqOk(rd, anyMq)) continue;
      const int32_t a = informativeAllele(row(r), nA);
      if (a != 0 && a != c + 1) continue;
      int qb = 0, qe = 0;
      // The test against the read's end comes first so that the range handed to getAlignment is
      // not empty.
      if (!(uint32_t(p) < rd->end) || !rd->getAlignment(uint32_t(p), rd->end, qb, qe)) continue;
      if (qb < 0 || qb >= rd->len) continue;
      // One base quality per read is added, the one aligned at `p`, even when the allele is
      // longer.
      sums[a == 0 ? 0 : 1] += rd->getQuals()[qb];
    }
    record.addFormat(col, "QSS", "%d,%d", sums[0], sums[1]);
    altSum = sums[1];
  };
  auto depths = [&](int32_t sample, const char* col, int32_t& altCount) {
    int32_t refc = 0, altc = 0;
    for (size_t r = 0; r < nR; ++r) {
      if (!usable(r) || readSampleIndex(clips[r].read) != sample) continue;
      // Compares just the reference and this alternate, without a mapping quality test, so the
      // depths can differ from the read counts of the other statistics. Likelihoods of -3.0 and
      // -3.1 differ by 0.1, within the 0.2 margin, and the read counts for neither.
      const double d = row(r)[0] - row(r)[c + 1];
      if (d > 0.2) ++refc;
      else if (d < -0.2) ++altc;
    }
    record.addFormat(col, "AD", "%d,%d", refc, altc);
    altCount = altc;
  };
  auto rankSums = [&](int32_t sample, const char* col, bool anyMq) {
    // Index 0 collects reference reads and index 1 alternate reads.
    std::vector<int32_t> bq[2], mq[2], pos[2], clip[2];
    int64_t endSum = 0, endCount = 0, nbqSum = 0, nbqCount = 0;
    for (size_t r = 0; r < nR; ++r) {
      Read* rd = clips[r].read;
      if (!usable(r) || readSampleIndex(rd) != sample || !mqOk(rd, anyMq)) continue;
      const int32_t a = informativeAllele(row(r), nA);
      if (a != 0 && a != c + 1) continue;
      const int g = a == 0 ? 0 : 1;
      int32_t o = -1;
      if (offsetOfPosition(*rd, record.pos, o) && o >= 0 && o < rd->len) {
        const uint8_t* q = rd->getQuals();
        bq[g].push_back(q[o]);
        mq[g].push_back(rd->mapq);
        // Distance to the nearer read end, counted from 0: in a read of 100 bases, offset 10 gives
        // 10 and offset 95 gives 4.
        const int32_t e = o < rd->len / 2 ? o : rd->len - 1 - o;
        pos[g].push_back(e);
        endSum += e;
        ++endCount;
        // Neighbouring qualities are averaged over alternate reads alone: up to 11 bases, the
        // variant base included, fewer near a read end.
        if (g == 1)
          for (int32_t k = std::max(o - 5, 0); k <= std::min(o + 5, rd->len - 1); ++k) {
            nbqSum += q[k];
            ++nbqCount;
          }
      }
      // Bases of the read left outside its clip. This is recorded even when the position has no
      // usable offset, so these lists can be longer than the other three.
      clip[g].push_back(rd->len - clips[r].length());
    }
    static const RankSumTest test;
    const std::pair<const char*, std::vector<int32_t>*> tests[] = {
        {"BaseQRankSumPS", bq}, {"ClippingRankSumPS", clip}, {"MQRankSumPS", mq}, {"ReadPosRankSumPS", pos}};
    for (const auto& [key, lists] : tests) {
      // The alternate list goes first, which sets the sign of the score. A NaN result leaves the
      // key out of the record.
      const double z = rankSumZ(test, lists[1], lists[0]);
      if (!std::isnan(z)) record.addFormat(col, key, "%.3f", z);
    }
    if (endCount > 0) record.addFormat(col, "ReadPosEndDistPS", "%.3f", double(endSum) / double(endCount));
    if (nbqCount > 0) record.addFormat(col, "NBQPS", "%.3f", double(nbqSum) / double(nbqCount));
  };

  const char* tumorCol = header->samples[0].c_str();
  const bool anyMqTumor = false;
  int32_t tumorAltSum = 0, tumorAltCount = 0;
  oxoG(algo_->tumorIndex, tumorCol, anyMqTumor);
  qss(algo_->tumorIndex, tumorCol, anyMqTumor, tumorAltSum);
  depths(algo_->tumorIndex, tumorCol, tumorAltCount);

  // The tandem repeat an insertion or deletion changes.
  const Allele& alt = locusAlleles[size_t(c)];
  {
    // Index in the reference haplotype of the base after `p`: with a start of 1000 and `p` = 1010
    // it is 11. If it falls outside the haplotype, `avail` is 0 and no following bases are
    // offered.
    const int64_t after = int64_t(p) - ref.loc.start + 1;
    const int32_t avail = after >= 0 && after <= int64_t(ref.len) ? int32_t(int64_t(ref.len) - after) : 0;
    const TandemRepeat t = tandemRepeat(locusRef, alt, ref.bases + (after >= 0 ? after : 0), avail);
    info.repeatUnitLength = t.unitLength;
    info.repeatUnit = t.unit;
    info.rpaRef = t.rpaRef;
    info.rpaAlt = t.rpaAlt;
    // The record gets the repeat keys only when a unit was found, while `info` was filled above in
    // either case.
    if (t.unitLength > 0) {
      record.addInfo("RU", "%s", t.unit.c_str());
      record.setInfoFlag("STR", true);
      record.addInfo("RPA", "%d,%d", t.rpaRef, t.rpaAlt);
    }
  }
  if (rank_sum_per_sample) rankSums(algo_->tumorIndex, tumorCol, anyMqTumor);
  if (hasNormal) {
    const char* normalCol = header->samples[1].c_str();
    // The normal takes reads of any mapping quality, so weakly mapped alt evidence there still
    // counts against the call.
    oxoG(algo_->normalIndex, normalCol, true);
    qss(algo_->normalIndex, normalCol, true, info.normalAltQualSum);
    depths(algo_->normalIndex, normalCol, info.normalAltCount);
    if (rank_sum_per_sample) rankSums(algo_->normalIndex, normalCol, true);
  }
  if (filter_flags & kFilterClusteredReadPosition) {
    std::vector<uint64_t> left, right;
    for (size_t r = 0; r < nR; ++r) {
      Read* rd = clips[r].read;
      if (!usable(r) || readSampleIndex(rd) != algo_->tumorIndex || !mqOk(rd, false)) continue;
      const int32_t a = informativeAllele(row(r), nA);
      // Support for any alternate of the locus is accepted here, not just for `c`.
      if (a <= 0) continue;
      int qb = 0, qe = 0;
      if (!rd->getAlignment(record.pos, record.end, qb, qe) || qb < 0) continue;
      left.push_back(uint64_t(qb));
      // With 100 bases and the variant at offset 30, left is 30 and right is 69. The test keeps a
      // negative distance from wrapping to a huge unsigned value.
      if (rd->len - 1 - qb >= 0) right.push_back(uint64_t(rd->len - 1 - qb));
    }
    const auto [ml, dl] = medianAndMad(left);
    const auto [mr, dr] = medianAndMad(right);
    if (!left.empty()) {
      record.addInfo("MEDIAN_LEFT_OFFSET", "%.2f", ml);
      record.addInfo("MAD_LEFT_OFFSET", "%.2f", dl);
    }
    if (!right.empty()) {
      record.addInfo("MEDIAN_RIGHT_OFFSET", "%.2f", mr);
      record.addInfo("MAD_RIGHT_OFFSET", "%.2f", dr);
    }
    // The order is left median, right median, left deviation, right deviation; readers of
    // `info.position` depend on it.
    info.position[0] = ml;
    info.position[1] = mr;
    info.position[2] = dl;
    info.position[3] = dr;
  }
  // The annotators see the reads over the call and the called allele only.
  for (size_t r = 0; r < nR; ++r)
    if (!(status[r] & CLIP_ANNOTATE)) row(r)[0] = std::numeric_limits<double>::quiet_NaN();
  // The other alternates get length 0 but keep their places, so that indices still match the
  // matrix columns.
  std::vector<Allele> alts(locusAlleles);
  for (int32_t j = 0; j < n; ++j)
    if (j != c) alts[size_t(j)].length = 0;
  AnnotationContext ctx;
  ctx.pos = uint32_t(p);
  ctx.ref = refAllele;
  ctx.alts = alts;
  ctx.qual = record.qual;
  ctx.variantType = variantTypeMask(refAllele, alts);
  ctx.genotypes.resize(2);
  ctx.pileup = &reads;
  ctx.reads = &clips;
  ctx.readAlleleLikelihoods = alleleMatrix.data();
  ctx.alleleCountResult = &acResult;
  ctx.header = header;
  ctx.walker = context;
  // Runs last, since the context points at the matrix as masked above and the record already holds
  // the values written here.
  for (Annotator* a : *annotators) a->annotate(record, ctx);
}
