// Strand bias of a call: Fisher's exact test and the symmetric odds ratio
// on forward/reverse counts of reference and alternate reads, per site,
// per alternate and per sample (SB, SAC), and the GVCF raw table.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// Cells run reference forward, reference reverse, alternate forward, alternate reverse; each
// four-count array in this file keeps that order.
void addTable(ContingencyTable& to, const int32_t* from) {
  for (int k = 0; k < 4; ++k) to.cell[k] += from[k];
}

int32_t sum4(const int32_t* c) { return c[0] + c[1] + c[2] + c[3]; }

}  // namespace

// Hypergeometric probability of this exact table given its row and column totals, summed as log10
// factorials so large counts do not overflow. Cells 1,1,1,1 give 2!2!2!2!/4! = 2/3.
double ContingencyTable::probability() const {
  const int a = cell[0], b = cell[1], c = cell[2], d = cell[3];
  const double e = log10_factorial(a + b) + log10_factorial(c + d) + log10_factorial(a + c) +
                   log10_factorial(b + d) - log10_factorial(a) - log10_factorial(b) - log10_factorial(c) -
                   log10_factorial(d) - log10_factorial(a + b + c + d);
  // The constant is ln 10, which turns the log10 sum into an argument for exp.
  return std::exp(2.302585092994046 * e);
}

// Changes the table: the one added to each cell stays, so a second call would give another value.
// It keeps every divisor above zero; an empty table becomes 1,1,1,1 and yields ln 2, printed as
// 0.693.
double ContingencyTable::strandOddsRatio() {
  for (int32_t& c : cell) c += 1;
  const double a = cell[0], b = cell[1], c = cell[2], d = cell[3];
  // The products in doubles: in 32 bits they overflow at about 46 000 reads
  // per cell, which deep panels reach.
  const double r = (a * d) / (b * c);
  // Adding the inverse makes the value the same whichever strand is favoured; its minimum is 2, at
  // r = 1.
  const double symmetric = r + 1 / r;
  const double refRatio = std::min(a, b) / std::max(a, b);
  const double altRatio = std::min(c, d) / std::max(c, d);
  return std::log(symmetric * refRatio / altRatio);
}

// Sums the probabilities of all tables with the same margins that are no more probable than the
// given one. For 2,0,0,2 that is 1/6 for itself and 1/6 for 0,2,2,0, while 1,1,1,1 at 2/3 is left
// out, so p = 1/3. The table is used up: it may be scaled and ends at the last step of the second
// walk, so pass a copy if the counts are needed again.
double fisherExactTest(const int* cap, ContingencyTable& t, bool oneSided, double* uncapped) {
  int32_t* x = t.cell;
  const int64_t n = int64_t(x[0]) + x[1] + x[2] + x[3];
  // Beyond a few hundred reads the p-value only measures depth; scaling
  // keeps each walk to a few hundred tables.
  if (cap && n > 2 * int64_t(*cap)) {
    const double f = double(*cap) / double(n);
    // Truncation can leave the total slightly below the cap. The margins are those of the scaled
    // table from here on.
    for (int k = 0; k < 4; ++k) x[k] = int32_t(double(x[k]) * f);
  }
  const ContingencyTable start = t;
  const double p0 = t.probability();
  // The small relative slack lets equally probable tables count despite rounding in the
  // exponentials.
  const double bound = p0 + 1e-10 * p0;
  double sum1 = 0, sum2 = 0;
  bool moreProbable1 = false, moreProbable2 = false;
  while (x[0] - 1 >= 0 && x[1] + 1 >= 0 && x[2] + 1 >= 0 && x[3] - 1 >= 0) {
    --x[0], ++x[1], ++x[2], --x[3];
    const double j = t.probability();
    if (j <= bound) sum1 += j;
    else moreProbable1 = true;
  }
  // The second walk must begin at the scaled table again, not where the first one ran out.
  t = start;
  while (x[0] + 1 >= 0 && x[1] - 1 >= 0 && x[2] - 1 >= 0 && x[3] + 1 >= 0) {
    ++x[0], --x[1], --x[2], ++x[3];
    const double j = t.probability();
    if (j <= bound) sum2 += j;
    else moreProbable2 = true;
  }
  double p;
  // One-sided: a walk that met a more probable table was heading for the centre, so the tail is
  // the other walk's sum. For 2,0,0,2 the first walk meets 1,1,1,1, which leaves p = 1/6.
  if (!oneSided) p = p0 + sum1 + sum2;
  else if (moreProbable1) p = p0 + sum2;
  else if (moreProbable2) p = p0 + sum1;
  else p = p0 + std::min(sum1, sum2);
  if (uncapped) *uncapped = p;
  return std::min(1.0, p);
}

double phredScaledP(double p) { return std::max(0.0, -10 * std::log10(p)); }

// Merges the two sorted lists into tie groups in ascending order, each holding the alternate and
// reference counts of one value. Alternate 3,5 against reference 3,3,7 gives (1,2), (1,0), (0,1).
// NaN if either side is empty.
double rankSumZ(const RankSumTest& test, const std::vector<int32_t>& alt, const std::vector<int32_t>& ref) {
  if (alt.empty() || ref.empty()) return std::nan("");
  std::vector<int32_t> a(alt), r(ref);
  std::sort(a.begin(), a.end());
  std::sort(r.begin(), r.end());
  std::vector<std::pair<int, int>> groups;
  size_t i = 0, j = 0;
  while (i < a.size() || j < r.size()) {
    const int32_t v = j >= r.size() || (i < a.size() && a[i] < r[j]) ? a[i] : r[j];
    int ca = 0, cr = 0;
    while (i < a.size() && a[i] == v) ++i, ++ca;
    while (j < r.size() && r[j] == v) ++j, ++cr;
    groups.emplace_back(ca, cr);
  }
  return test.zScore(int(a.size()), int(r.size()), groups);
}

// Swaps final statistics for the raw counts they come from in GVCF mode, and back otherwise.
// Asking for one of a pair is enough to get both back later. The names are settled before the base
// class call.
void StrandBiasAnnotator::addHeaderLines(VCFHeader& header) {
  if (gvcf) {
    // Added with + rather than joined with ||, so both names are erased even when the first was
    // present.
    const bool site = infoNames.erase("FS") + infoNames.erase("SOR") > 0;
    if (site) formatNames.insert("SB");
    const bool allele = infoNames.erase("AS_FS") + infoNames.erase("AS_SOR") > 0;
    if (allele) infoNames.insert("AS_SB_TABLE");
  } else {
    if (formatNames.erase("SB")) {
      infoNames.insert("FS");
      infoNames.insert("SOR");
    }
    if (infoNames.erase("AS_SB_TABLE")) {
      infoNames.insert("AS_FS");
      infoNames.insert("AS_SOR");
    }
  }
  Annotator::addHeaderLines(header);
}

// Takes its counts from the first source that applies: pileup bases for a SNP, read likelihoods,
// or the raw values already in the record.
void StrandBiasAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& samples = ctx.header ? ctx.header->samples : kNone;
  const size_t nSamples = samples.size();
  const size_t nAlleles = ctx.alts.size() + 1;
  // t1 pools samples with at least one counted read and feeds SOR; t2 takes only samples with more
  // than two and feeds FS. t3 is the better-quality subset of t2's reads, used by the pileup path
  // alone.
  ContingencyTable t1, t2, t3;

  auto writeSite = [&](ContingencyTable& test, ContingencyTable& odds) {
    if (hasInfo("FS")) addInfof(record, "FS", "%.3f", phredScaledP(fisherExactTest(&fisherCap, test, false)));
    if (hasInfo("SOR")) addInfof(record, "SOR", "%.3f", odds.strandOddsRatio());
  };
  // Per kept alternate, reference counts against that alternate's.
  auto writeAllele = [&](const std::vector<int32_t>& v) {
    if (!hasInfo("AS_FS") && !hasInfo("AS_SOR")) return;
    for (size_t k = 1; k < nAlleles; ++k) {
      if (isDroppedAllele(ctx.alts[k - 1])) continue;
      const int32_t cells[4] = {v[0], v[1], v[2 * k], v[2 * k + 1]};
      // Two copies, because both tests alter the table they are given.
      ContingencyTable a, b;
      std::copy(cells, cells + 4, a.cell);
      std::copy(cells, cells + 4, b.cell);
      addInfof(record, "AS_FS", "%.3f", phredScaledP(fisherExactTest(&fisherCap, a, false)));
      addInfof(record, "AS_SOR", "%.3f", b.strandOddsRatio());
    }
  };

  if (ctx.variantType == VARIANT_SNP && ctx.pileup) {
    // Site values only, from the bases at the call.
    const char refBase = ctx.ref.length > 0 && ctx.ref.bases ? ctx.ref.bases[0] : 0;
    int64_t n = 0;
    for (size_t s = 0; s < nSamples; ++s) {
      int32_t A[4] = {0, 0, 0, 0}, B[4] = {0, 0, 0, 0};
      for (Read* r : *ctx.pileup) {
        // Relies on the pileup being sorted by start position.
        if (r->pos > ctx.pos) break;
        if (ctx.pos >= r->end || readSampleIndex(r) != int32_t(s)) continue;
        // Counted before the quality filters, so a covered site whose reads are all filtered out
        // still gets its values.
        ++n;
        if (r->mapq == 0 || r->mapq == 255) continue;
        const int32_t off = readOffsetAt(*r, ctx.pos, CIGAR_KIND_MATCH);
        if (off < 0) continue;
        const int q = r->getQuals()[off];
        if (q <= 5) continue;
        const char base = r->getBases()[off];
        int row = -1;
        if (base == refBase) {
          row = 0;
        } else {
          for (const Allele& a : ctx.alts)
            if (!isDroppedAllele(a) && a.bases && a.bases[0] == base) {
              row = 1;
              break;
            }
        }
        if (row < 0) continue;
        // Flag 0x10 marks a reverse-strand read; a reverse alternate read lands in cell 3.
        const int k = 2 * row + ((r->flag & 0x10) ? 1 : 0);
        ++A[k];
        if (std::min<int>(r->mapq, q) > 16) ++B[k];
      }
      if (sum4(A) > 0) addTable(t1, A);
      if (sum4(A) > 2) addTable(t2, A);
      if (sum4(B) > 2) addTable(t3, B);
    }
    if (n == 0) return;
    // The larger p wins, so FS is high only if both read sets show the bias: 0.5 and 0.01 give
    // 0.5, printed as 3.010.
    const double p = std::max(fisherExactTest(&fisherCap, t3, false), fisherExactTest(&fisherCap, t2, false));
    addInfof(record, "FS", "%.3f", phredScaledP(p));
    addInfof(record, "SOR", "%.3f", t1.strandOddsRatio());
    return;
  }

  if (ctx.reads) {
    int64_t n = 0;
    // Forward and reverse counts side by side per allele, dropped ones included: allele 2 sits at
    // 4 and 5. tas runs over samples, the other two are cleared for each.
    std::vector<int32_t> tas(2 * nAlleles, 0), sac(2 * nAlleles), as(2 * nAlleles);
    for (size_t s = 0; s < nSamples; ++s) {
      int32_t sb[4] = {0, 0, 0, 0};
      std::fill(sac.begin(), sac.end(), 0);
      std::fill(as.begin(), as.end(), 0);
      for (size_t i = 0; i < ctx.reads->size(); ++i) {
        const Read* r = (*ctx.reads)[i].read;
        if (readSampleIndex(r) != int32_t(s)) continue;
        ++n;
        if (!ctx.readAlleleLikelihoods) continue;
        const double* row = ctx.readAlleleLikelihoods + i * nAlleles;
        const int reverse = (r->flag & 0x10) ? 1 : 0;
        double margin = 0;
        const int k = bestKeptAllele(ctx.alts, row, margin);
        if (k >= 0 && margin > kAlleleSupportMargin) ++sac[2 * size_t(k) + size_t(reverse)];
        // Overwrites margin, so the SAC test above has to come before this call.
        const int a = bestAllele(ctx.alts, row, margin);
        if (a >= 0 && margin > kAlleleSupportMargin) {
          ++sb[2 * (a != 0) + reverse];
          ++as[2 * size_t(a) + size_t(reverse)];
        }
      }
      const char* name = samples[s].c_str();
      if (formatNames.count("SAC"))
        for (size_t al = 0; al < nAlleles; ++al) {
          if (al > 0 && isDroppedAllele(ctx.alts[al - 1])) continue;
          record.addFormat(name, "SAC", int(sac[2 * al]));
          record.addFormat(name, "SAC", int(sac[2 * al + 1]));
        }
      if (formatNames.count("SB"))
        for (int k = 0; k < 4; ++k) record.addFormat(name, "SB", int(sb[k]));
      if (sum4(sb) > 0) addTable(t1, sb);
      if (sum4(sb) > 2) addTable(t2, sb);
      int64_t asSum = 0;
      for (int32_t v : as) asSum += v;
      // Equals the sum of sb, as both count the same reads, so the allele table admits the same
      // samples as t2.
      if (asSum > 2)
        for (size_t k = 0; k < as.size(); ++k) tas[k] += as[k];
    }
    if (n == 0) return;
    if (gvcf) {
      if (hasInfo("AS_SB_TABLE")) {
        std::string text = std::to_string(tas[0]) + ',' + std::to_string(tas[1]);
        std::vector<int32_t> identity(1, 0);
        for (size_t k = 1; k < nAlleles; ++k) {
          if (isDroppedAllele(ctx.alts[k - 1])) continue;
          text += '|' + std::to_string(tas[2 * k]) + ',' + std::to_string(tas[2 * k + 1]);
          // Kept alleles are numbered without gaps, matching the pieces of text: the size before
          // the push is the next index.
          identity.push_back(int32_t(identity.size()));
        }
        ASSumRawData<int> acc("AS_SB_TABLE", 2);
        std::string key, value;
        if (acc.accumulate(identity, text.data(), text.size()) && acc.output(key, value))
          addInfof(record, "AS_SB_TABLE", "%s", value.c_str());
      }
    } else {
      writeAllele(tas);
    }
    writeSite(t2, t1);
    return;
  }

  // Joint genotyping: per-sample SB and the allele table are in the record.
  const VCFRecord::ValueList& asTable = record.getInfo("AS_SB_TABLE");
  if ((hasInfo("AS_FS") || hasInfo("AS_SOR")) && !asTable.empty()) {
    ASSumRawData<int> acc("AS_SB_TABLE", 2);
    std::vector<int32_t> identity(nAlleles);
    for (size_t k = 0; k < nAlleles; ++k) identity[k] = int32_t(k);
    // The size check guarantees a pair for every allele, which writeAllele indexes without
    // testing.
    if (acc.accumulate(identity, asTable[0].data(), asTable[0].size()) && acc.values().size() == 2 * nAlleles)
      writeAllele(acc.values());
  }
  // Only after the table has been parsed, since asTable refers into the record.
  record.removeInfo("AS_SB_TABLE");
  int64_t m = 0;
  for (size_t s = 0; s < nSamples; ++s) {
    const char* name = samples[s].c_str();
    const bool called = s < ctx.genotypes.size() && !ctx.genotypes[s].likelihoods.empty();
    const VCFRecord::ValueList& sbValues = called ? record.getFormat(name, "SB") : VCFRecord::ValueList();
    if (called && !sbValues.empty()) {
      // One text "a,b,c,d" or one value per count; missing counts are 0.
      int32_t v[4] = {0, 0, 0, 0};
      std::string text;
      for (size_t k = 0; k < sbValues.size(); ++k) text += (k ? "," : "") + sbValues[k];
      const char* p = text.c_str();
      for (int k = 0; k < 4 && *p; ++k) {
        // strtol moves p past the number, and anything but a comma then ends the parse: "5,2"
        // gives 5,2,0,0.
        v[k] = int32_t(std::strtol(p, const_cast<char**>(&p), 10));
        if (*p != ',') break;
        ++p;
      }
      if (sum4(v) > 0) addTable(t1, v);
      if (sum4(v) > 2) addTable(t2, v);
      ++m;
    }
    // Done for uncalled samples too, so no raw counts stay in the final record.
    record.removeFormat(name, "SB");
  }
  if (m == 0) return;
  writeSite(t2, t1);
}
