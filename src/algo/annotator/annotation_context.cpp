/*
 * Turns one call's alleles, genotype likelihoods and read evidence into the site columns and
 * sample fields of a VCF record, and supplies the allele and read-offset tests that decide what
 * counts as support. fillGenotypes goes over the header samples twice. The first pass picks each
 * best genotype and empties the likelihoods of samples it cannot call; the second skips those
 * samples and counts depth for the rest, from reads with likelihoods if present, otherwise from
 * the pileup.
 */
#include "algo/annotator/annotation_context.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "algo/algo.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Above this many considered genotypes PL is written only for diploid
// samples with read evidence.
constexpr int64_t kMaxPLGenotypes = 100;

// The range is tested before the cast because converting an out-of-range double to int32_t is
// undefined. NaN and an impossible genotype (log10 likelihood of minus infinity) both become
// INT32_MAX, which fillGenotypes can never pick as best.
int32_t clampPL(double v) {
  if (std::isnan(v) || v >= double(INT32_MAX)) return INT32_MAX;
  if (v <= double(INT32_MIN)) return INT32_MIN;
  return int32_t(v);
}

int32_t clampPL(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// "./." for ploidy 2, into out.
void noCallText(int32_t ploidy, std::string& out) {
  out.clear();
  for (int32_t i = 0; i < ploidy; ++i) {
    if (i) out += '/';
    out += '.';
  }
}

bool holdsDropped(const std::vector<Allele>& alts, const std::vector<int32_t>& counts) {
  for (size_t a = 1; a < counts.size(); ++a)
    if (counts[a] > 0 && isDroppedAllele(alts[a - 1])) return true;
  return false;
}

bool isDepthBase(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// A tie keeps the earlier allele and puts the equal value in second, so row {-1, -0.5, -0.5} gives
// index 1 with margin 0. With a single candidate second stays minus infinity and the margin is
// infinite.
int bestOf(const std::vector<Allele>& alts, const double* row, double& margin, bool skipDropped) {
  if (std::isnan(row[0])) return -1;
  double best = -std::numeric_limits<double>::infinity(), second = best;
  int index = -1;
  for (size_t i = 0; i <= alts.size(); ++i) {
    // Skipping here also keeps a dropped allele out of second, so it cannot shrink the margin
    // between kept ones.
    if (skipDropped && i > 0 && isDroppedAllele(alts[i - 1])) continue;
    if (row[i] > best) {
      second = best;
      best = row[i];
      index = int(i);
    } else {
      second = std::max(second, row[i]);
    }
  }
  margin = best - second;
  return index;
}

}  // namespace

int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double& margin) {
  return bestOf(alts, row, margin, true);
}

int bestAllele(const std::vector<Allele>& alts, const double* row, double& margin) {
  const int a = bestOf(alts, row, margin, false);
  // Here dropped alleles compete, so a read that fits one best is given to no kept allele. margin
  // is set even then.
  return a > 0 && isDroppedAllele(alts[size_t(a) - 1]) ? -1 : a;
}

int32_t readOffsetAt(const Read& read, uint32_t pos, int32_t mask) {
  CigarBlock b;
  read.initBlocks(b, 0, 4294967295u, mask);
  uint32_t begin = uint32_t(b.windowBegin), end = uint32_t(b.windowEnd);
  clipToFragment(read, begin, end);
  // The window fields are signed: an open end of 4294967295 would turn into -1 without this cap.
  b.windowBegin = int32_t(std::min<uint32_t>(begin, INT32_MAX));
  b.windowEnd = int32_t(std::min<uint32_t>(end, INT32_MAX));
  while (read.nextBlock(b)) {
    // Blocks come in reference order, so once one starts beyond pos no later one can cover it. A
    // block at reference 100 to 110 starting at read offset 5 gives 8 for pos 103.
    if (int64_t(b.refBegin) > int64_t(pos)) return -1;
    if (int64_t(pos) < int64_t(b.refEnd)) return b.readBegin + int32_t(pos - uint32_t(b.refBegin));
  }
  return -1;
}

void AnnotationContext::fillSite(VCFRecord& record) const {
  record.chrom = walker && walker->contig && walker->contig->name ? walker->contig->name : "";
  record.pos = pos;
  // The end is exclusive: pos 99 with a three-base REF ends at 102.
  record.end = pos + uint32_t(std::max(ref.length, 0));
  record.ref = ref;
  record.alts.clear();
  for (const Allele& a : alts)
    if (!isDroppedAllele(a)) record.alts.push_back(a);
  record.qual = qual;
  if (variantType & VARIANT_SYMBOLIC) record.addInfo("SVTYPE", "BND");
}

void AnnotationContext::fillGenotypes(VCFRecord& record) {
  static const std::vector<std::string> kNoSamples;
  const std::vector<std::string>& samples = header ? header->samples : kNoSamples;
  const size_t nSamples = samples.size();
  const int nAlts = int(alts.size());
  const bool hasReads = reads && readAlleleLikelihoods;
  const bool hasPileup = pileup != nullptr;
  // Only grows: entries beyond the header's samples are left alone and never read here.
  if (genotypes.size() < nSamples) genotypes.resize(nSamples);
  calledAlleleCounts.resize(nSamples);

  // 64-bit sums: a lone considered genotype leaves its GQ near 2^31.
  int64_t gqSum = 0;
  // Two squares of GQs near 2^31 already reach the 64-bit limit.
  __int128 gqSquares = 0;
  int64_t k = 0;

  // Keys and samples by index: the record keeps both tables from call to
  // call, so a sample's fields cost no name lookups beyond its own.
  FormatFields& fields = record.format;
  const int32_t kGT = fields.addKey("GT"), kPL = fields.addKey("PL"), kGQ = fields.addKey("GQ");
  GenotypeIndex& gi = walk_;
  // Must come before the resets, which keep the number of alleles they find.
  gi.counts.assign(size_t(nAlts) + 1, 0);
  gi.reset(0);
  bool anyDropped = false;
  for (const Allele& a : alts) anyDropped = anyDropped || isDroppedAllele(a);
  std::string& gt = gt_;
  std::vector<int32_t>& pls = pls_;  // the considered genotypes' PLs, in VCF order
  for (size_t s = 0; s < nSamples; ++s) {
    const int32_t sample = fields.addSample(samples[s], int32_t(s));
    GenotypeLikelihoods& g = genotypes[s];
    std::vector<int32_t>& called = calledAlleleCounts[s];
    // Emptying the likelihoods is what makes the second pass leave out AD and DP. The called
    // counts are not touched, so each caller decides whether they stay.
    auto noCall = [&] {
      g.likelihoods.clear();
      noCallText(g.ploidy, gt);
      fields.add(sample, kGT, gt);
    };
    if (g.likelihoods.empty()) {
      called.clear();
      noCall();
      continue;
    }
    const size_t nLik = g.likelihoods.size();
    int32_t best = INT32_MAX, second = INT32_MAX;
    bool haveBest = false;
    int64_t plSum = 0, n = 0;
    pls.clear();
    // Kept genotypes stay in VCF order after renumbering. For a diploid with two ALTs, the first
    // dropped, indices 0, 3 and 5 remain, which become 0/0, 0/1 and 1/1.
    for (gi.reset(g.ploidy); gi.index >= 0 && size_t(gi.index) < nLik; gi.next()) {
      if (anyDropped && holdsDropped(alts, gi.counts)) continue;
      const int32_t pl = clampPL(std::round(-10.0 * g.likelihoods[size_t(gi.index)]));
      pls.push_back(pl);
      // PLs 30, 0, 40 end with best 0 and second 30. On a tie the first genotype stays and second
      // equals best, giving GQ 0.
      if (pl < best) {
        second = std::min(second, best);
        best = pl;
        called = gi.counts;
        haveBest = true;
      } else {
        second = std::min(second, pl);
      }
      plSum += pl;
      ++n;
    }
    if (!haveBest) {
      // No genotype with a finite likelihood: nothing to call.
      called.clear();
      noCall();
      continue;
    }
    // The genotype with the lowest PL may have been left out, so the rest are measured from their
    // own best: kept PLs 20, 20, 20 sum to 0 and carry no information.
    if (size_t(n) < nLik) plSum -= n * int64_t(best);
    if (plSum <= 0 && variantType != 0) {
      noCall();
      continue;
    }
    // For diploids, 13 kept alleles make 91 genotypes and 14 make 105, so the limit starts to
    // matter at 14.
    if (plSum > 0 && variantType != 0 &&
        (n <= kMaxPLGenotypes || (g.ploidy == 2 && (hasPileup || hasReads)))) {
      for (int32_t pl : pls) fields.add(sample, kPL, int(clampPL(int64_t(pl) - best)));
    }
    gt.clear();
    // Counts kept alleles only, so with the first of two ALTs dropped, called counts {1, 0, 1} are
    // written 0/1.
    unsigned c = 0;
    for (int a = 0; a <= nAlts; ++a) {
      if (a > 0 && isDroppedAllele(alts[size_t(a) - 1])) continue;
      char digits[16];
      const size_t len = size_t(std::to_chars(digits, digits + sizeof digits, c).ptr - digits);
      for (int32_t i = 0; i < called[size_t(a)]; ++i) {
        if (!gt.empty()) gt += '/';
        gt.append(digits, len);
      }
      ++c;
    }
    fields.add(sample, kGT, gt);
    if (plSum > 0 && variantType != 0) {
      // The mean and deviation use the full GQ and only the written field is capped: 150 enters
      // the sums as 150 but is written as 99.
      const int64_t gq = int64_t(second) - best;
      gqSum += gq;
      gqSquares += __int128(gq) * gq;
      ++k;
      fields.add(sample, kGQ, int(std::min<int64_t>(gq, 99)));
    }
  }

  if (k == 0) {
    gqMean = gqStdDev = kNaN;
  } else {
    gqMean = double(gqSum) / double(k);
    // Sample deviation, undefined for one value. GQs 20 and 40 give (2000 - 30 * 60) / 1 = 200, so
    // about 14.1.
    gqStdDev = k == 1 ? kNaN : std::sqrt((double(gqSquares) - gqMean * double(gqSum)) / double(k - 1));
  }

  const size_t nAlleles = size_t(nAlts) + 1;
  std::vector<int32_t>& ad = ad_;
  ad.assign(nAlleles, 0);
  const int32_t kAD = fields.addKey("AD"), kDP = fields.addKey("DP");
  for (size_t s = 0; s < nSamples; ++s) {
    const GenotypeLikelihoods& g = genotypes[s];
    if (g.likelihoods.empty()) continue;
    const char* name = samples[s].c_str();
    const int32_t sample = fields.addSample(samples[s], int32_t(s));
    std::fill(ad.begin(), ad.end(), 0);
    int32_t dp = 0;
    if (hasReads) {
      for (size_t r = 0; r < reads->size(); ++r) {
        Read* read = (*reads)[r].read;
        if (!read || readSampleIndex(read) != int32_t(s)) continue;
        // Rows follow the index in reads, and dropped alleles keep their column; skipping a read
        // must not shift later rows.
        const double* row = readAlleleLikelihoods + r * nAlleles;
        // The pileup's presence alone sets the depth rule: other ploidies need an A, C, G or T at
        // pos, diploids count every read of the sample. Without a pileup, DP equals the sum of AD.
        if (hasPileup && g.ploidy != 2) {
          const int32_t off = readOffsetAt(*read, pos, CIGAR_KIND_MATCH);
          if (off >= 0 && isDepthBase(read->getBases()[off])) ++dp;
        } else if (hasPileup) {
          ++dp;
        }
        double margin = 0;
        const int a = bestKeptAllele(alts, row, margin);
        if (a >= 0 && margin > kAlleleSupportMargin) {
          ++ad[size_t(a)];
          if (!hasPileup) ++dp;
        }
      }
    } else if (hasPileup) {
      // Maps a read base to the allele starting with it, -1 for none. The uint8_t casts keep the
      // index from going negative where char is signed.
      int32_t table[256];
      std::fill(std::begin(table), std::end(table), -1);
      for (int a = 0; a <= nAlts; ++a) {
        const Allele& al = a == 0 ? ref : alts[size_t(a) - 1];
        // A dropped allele has no bases to take a first one from.
        if (al.length > 0 && al.bases) table[uint8_t(al.bases[0])] = a;
      }
      for (Read* read : *pileup) {
        if (read->pos > pos) break;
        if (pos >= read->end || readSampleIndex(read) != int32_t(s)) continue;
        const int32_t off = readOffsetAt(*read, pos, CIGAR_KIND_MATCH);
        // A read with a deletion at pos adds to neither AD nor DP, while a base matching no allele
        // still adds to DP.
        if (off < 0) continue;
        const char base = read->getBases()[off];
        if (table[uint8_t(base)] >= 0) ++ad[size_t(table[uint8_t(base)])];
        if (isDepthBase(base)) ++dp;
      }
    } else {
      const std::vector<int32_t>& called = calledAlleleCounts[s];
      // With no evidence to count, only the phased genotype is brought in line: called counts {0,
      // 2} qualify, {0, 1, 1} do not.
      if (g.ploidy == 2 && !called.empty() && called[0] == 0 &&
          !record.getFormat(name, "PGT").empty()) {
        bool homAlt = false;
        for (int a = 1; a <= nAlts; ++a)
          if (!isDroppedAllele(alts[size_t(a) - 1]) && called[size_t(a)] == 2) homAlt = true;
        if (homAlt) {
          record.removeFormat(name, "PGT");
          record.addFormat(name, "PGT", "%s", "1|1");
        }
      }
      continue;
    }
    if (variantType != 0) {
      for (int a = 0; a <= nAlts; ++a)
        if (a == 0 || !isDroppedAllele(alts[size_t(a) - 1])) fields.add(sample, kAD, int(ad[size_t(a)]));
    }
    fields.add(sample, kDP, int(dp));
  }
}

// As -1 equals no sample's index, a read without a read group is counted for nobody.
int32_t readSampleIndex(const Read* r) { return r && r->readGroup ? r->readGroup->sampleIndex : -1; }
