// Allele counts, depth and mapping quality, QD, GQ statistics, MQ0,
// inbreeding and excess heterozygosity of one call.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/annotation_context.h"
#include "algo/annotator/annotator.h"
#include "algo/annotator/raw_data.h"
#include "base/log10_math.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const std::vector<std::string>& headerSamples(const AnnotationContext& ctx) {
  static const std::vector<std::string> kNone;
  return ctx.header ? ctx.header->samples : kNone;
}

bool isCalled(const AnnotationContext& ctx, size_t s) {
  return s < ctx.genotypes.size() && !ctx.genotypes[s].likelihoods.empty();
}

bool isHomRefCalled(const AnnotationContext& ctx, size_t s) {
  if (!isCalled(ctx, s) || s >= ctx.calledAlleleCounts.size()) return false;
  const std::vector<int32_t>& c = ctx.calledAlleleCounts[s];
  return !c.empty() && c[0] == ctx.genotypes[s].ploidy;
}

// A likelihood row marked unusable by its maker: a NaN with the sign bit
// clear in its first value. Other NaNs are counted like any read.
bool skippedRow(const double* row) { return std::isnan(row[0]) && !std::signbit(row[0]); }

// Whole-field decimal integer; false for anything else.
bool parseLong(const std::string& text, long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return *end == 0;
}

bool parseDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return *end == 0;
}

// The reads of the pileup that cover pos within their fragment, in pileup
// order (f is called once per covering read).
template <class F>
void forCoveringReads(const std::vector<Read*>& pileup, uint32_t pos, F f) {
  for (Read* r : pileup) {
    if (r->pos > pos) break;
    if (pos >= r->end) continue;
    uint32_t b = r->pos, e = r->end;
    clipToFragment(*r, b, e);
    if (pos >= b && pos < e) f(r);
  }
}

// Compact index of every allele (-1 for dropped ones) into c.
void compactIndexes(const AnnotationContext& ctx, std::vector<int>& c) {
  c.assign(ctx.alts.size() + 1, -1);
  int k = 0;
  c[0] = k++;
  for (size_t j = 0; j < ctx.alts.size(); ++j)
    if (!isDroppedAllele(ctx.alts[j])) c[j + 1] = k++;
}

// The working lists of one annotate call. The annotators are shared by the
// engines of every thread and run once per record: each thread keeps its
// own lists, so a record costs no allocation.
struct Scratch {
  std::vector<int> compact;
  std::vector<int64_t> depth, adAll, adVar, asMQ;
  std::vector<long long> ad;
  std::vector<size_t> kept;
  std::vector<double> values;
  std::vector<double> excessHet;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

void AlleleCountAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  const size_t nSamples = headerSamples(ctx).size();
  if (ctx.alts.empty() || nSamples == 0) return;
  int64_t an = 0;
  for (size_t s = 0; s < nSamples; ++s)
    if (isCalled(ctx, s)) an += ctx.genotypes[s].ploidy;
  if (an == 0) return;
  const AlleleCountResult* acr = ctx.alleleCountResult;
  const bool haveMle = acr && acr->mleCounts.size() >= ctx.alts.size();
  for (size_t j = 0; j < ctx.alts.size(); ++j) {
    if (isDroppedAllele(ctx.alts[j])) continue;
    int64_t ac = 0;
    for (size_t s = 0; s < nSamples; ++s)
      if (isCalled(ctx, s) && j + 1 < ctx.calledAlleleCounts[s].size()) ac += ctx.calledAlleleCounts[s][j + 1];
    addInfof(record, "AC", "%lld", static_cast<long long>(ac));
    addInfof(record, "AF", "%.3f", double(ac) / double(an));
    if (haveMle) {
      // By position in the caller's list: the model counted dropped alleles too.
      const int32_t mle = acr->mleCounts[j];
      addInfof(record, "MLEAC", "%d", mle);
      addInfof(record, "MLEAF", "%.3f", double(mle) / double(an));
    }
  }
  addInfof(record, "AN", "%lld", static_cast<long long>(an));
}

void GQStatAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  const size_t nSamples = headerSamples(ctx).size();
  int64_t noCalls = 0, chromosomes = 0;
  for (size_t s = 0; s < nSamples; ++s) {
    if (isCalled(ctx, s)) chromosomes += ctx.genotypes[s].ploidy;
    else ++noCalls;
  }
  addInfof(record, "NCC", "%lld", static_cast<long long>(noCalls));
  // The header promises the number of called chromosomes: the ploidy sum of
  // the called samples, which equals AN.
  addInfof(record, "CCC", "%lld", static_cast<long long>(chromosomes));
  if (!std::isnan(ctx.gqMean) && hasInfo("GQ_MEAN")) record.addInfo("GQ_MEAN", ctx.gqMean);
  if (!std::isnan(ctx.gqStdDev) && hasInfo("GQ_STDDEV")) record.addInfo("GQ_STDDEV", ctx.gqStdDev);
}

void MQZeroAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  int64_t n = 0, mq0 = 0;
  if (ctx.variantType <= VARIANT_SNP && ctx.pileup) {
    forCoveringReads(*ctx.pileup, ctx.pos, [&](const Read* r) {
      ++n;
      if (r->mapq == 0) ++mq0;
    });
    if (n == 0) return;
  } else if (!ctx.reads) {
    // Joint genotyping: the reads are gone, no count is known.
    addInfof(record, "MQ0", "%d", 0);
    return;
  } else {
    const size_t width = ctx.alts.size() + 1;
    for (size_t i = 0; i < ctx.reads->size(); ++i) {
      const Read* r = (*ctx.reads)[i].read;
      if (!r || (ctx.readAlleleLikelihoods && skippedRow(ctx.readAlleleLikelihoods + i * width))) continue;
      ++n;
      if (r->mapq == 0) ++mq0;
    }
    if (n == 0) return;
  }
  addInfof(record, "MQ0", "%lld", static_cast<long long>(mq0));
}

void CoverageAnnotator::addHeaderLines(VCFHeader& header) {
  auto swap = [this](const char* from, const char* to) {
    auto it = infoNames.find(from);
    if (it == infoNames.end()) return;
    infoNames.erase(it);
    infoNames.insert(to);
  };
  if (gvcf) {
    if (infoNames.count("DP")) formatNames.insert("MIN_DP");
    swap("MQ", "RAW_MQ");
    swap("AS_MQ", "AS_RAW_MQ");
  } else {
    if (formatNames.erase("MIN_DP")) infoNames.insert("QD");
    swap("RAW_MQ", "MQ");
    swap("AS_RAW_MQ", "AS_MQ");
  }
  Annotator::addHeaderLines(header);
}

void CoverageAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  const std::vector<std::string>& samples = headerSamples(ctx);
  const size_t nSamples = samples.size();
  const size_t nAlleles = ctx.alts.size() + 1;
  Scratch& work = scratch();
  std::vector<int>& compact = work.compact;
  compactIndexes(ctx, compact);

  // Per-sample depth: >= 0 the sample's AD total; -1 - k: k reads counted
  // for a called, not hom-ref sample without AD. 64-bit throughout, so a
  // large panel's summed depth cannot wrap.
  std::vector<int64_t>& depth = work.depth;
  depth.assign(nSamples, -1);
  std::vector<int64_t>& adAll = work.adAll;
  std::vector<int64_t>& adVar = work.adVar;
  adAll.clear();
  adVar.clear();
  int64_t varDepth = 0;
  std::vector<long long>& ad = work.ad;

  // 1. The AD the genotype fields wrote.
  for (size_t s = 0; s < nSamples; ++s) {
    if (!isCalled(ctx, s)) continue;
    const VCFRecord::ValueList& values = record.getFormat(samples[s].c_str(), "AD");
    if (values.empty()) continue;
    ad.assign(values.size(), 0);
    for (size_t k = 0; k < values.size(); ++k)
      if (!parseLong(values[k], ad[k])) ad[k] = 0;
    if (adAll.empty()) {
      adAll.assign(ad.size(), 0);
      adVar.assign(ad.size(), 0);
    }
    for (size_t k = 0; k < ad.size() && k < adAll.size(); ++k) adAll[k] += ad[k];
    if (isHomRefCalled(ctx, s)) continue;
    int64_t total = 0;
    for (long long v : ad) total += v;
    depth[s] = total;
    if (ad[0] + 1 < total) {  // at least two alternate reads
      for (size_t k = 0; k < ad.size() && k < adVar.size(); ++k) adVar[k] += ad[k];
      varDepth += total;
    }
  }

  // 2. Allele-specific QD.
  if (!gvcf && !adVar.empty() && hasInfo("AS_QD") && ctx.alleleCountResult) {
    const AlleleCountResult& acr = *ctx.alleleCountResult;
    for (size_t j = 0; j < ctx.alts.size(); ++j) {
      const int c = compact[j + 1];
      if (c < 0) continue;
      const double x = acr.absentByAllele.size() >= 2 && j < acr.absentByAllele.size() ? acr.absentByAllele[j]
                                                                                         : acr.posteriors[0];
      const int64_t den = adVar[0] + (size_t(c) < adVar.size() ? adVar[size_t(c)] : 0);
      // No read of either allele: keep the allele's place in the list
      // rather than print an infinite value.
      if (den == 0) addInfof(record, "AS_QD", "%s", ".");
      else addInfof(record, "AS_QD", "%.2f", -10.0 * x / double(den));
    }
  }

  // 3. Read counts by kind of evidence.
  int64_t count = 0, nMQ = 0, sumSq = 0;
  std::vector<int64_t>& asMQ = work.asMQ;
  asMQ.assign(nAlleles, 0);
  auto lowerDepth = [&](const Read* r) {
    const int32_t s = readSampleIndex(r);
    if (s < 0 || size_t(s) >= nSamples) return;
    if (isCalled(ctx, size_t(s)) && !isHomRefCalled(ctx, size_t(s)) && depth[size_t(s)] < 0) --depth[size_t(s)];
  };
  const bool fromReads = ctx.pileup || ctx.reads;
  if (ctx.pileup) {
    forCoveringReads(*ctx.pileup, ctx.pos, [&](const Read* r) {
      ++count;
      if (r->mapq != 255) {
        sumSq += int64_t(r->mapq) * r->mapq;
        ++nMQ;
      }
      lowerDepth(r);
    });
    if (count == 0) return;
  } else if (ctx.reads) {
    for (size_t i = 0; i < ctx.reads->size(); ++i) {
      const Read* r = (*ctx.reads)[i].read;
      if (!r) continue;
      const double* row = ctx.readAlleleLikelihoods ? ctx.readAlleleLikelihoods + i * nAlleles : nullptr;
      if (row && skippedRow(row)) continue;
      ++count;
      if (r->mapq != 255) {
        const int64_t sq = int64_t(r->mapq) * r->mapq;
        sumSq += sq;
        ++nMQ;
        double margin = 0;
        const int a = row ? bestAllele(ctx.alts, row, margin) : -1;
        if (a >= 0 && margin > kAlleleSupportMargin) asMQ[size_t(a)] += sq;
      }
      lowerDepth(r);
    }
  } else {
    // Joint genotyping: the raw values were combined into the record.
    const VCFRecord::ValueList& mq = record.getInfo("MQ");
    const VCFRecord::ValueList& dp = record.getInfo("DP");
    const VCFRecord::ValueList& rawMQ = record.getInfo("RAW_MQ");
    nMQ = -1;
    sumSq = 0;
    long long dpValue = 0;
    double raw = 0;
    // The joint genotyper knows the depth of the inputs that summed RAW_MQ;
    // the record's DP also counts samples inside reference blocks, which
    // would pull MQ down as a cohort grows.
    const bool knownDepth = ctx.rawMQDepth >= 0;
    if (mq.empty() && !rawMQ.empty() && parseDouble(rawMQ[0], raw) &&
        (knownDepth || (!dp.empty() && parseLong(dp[0], dpValue)))) {
      nMQ = knownDepth ? ctx.rawMQDepth : dpValue;
      sumSq = int64_t(raw);
    }
    record.removeInfo("RAW_MQ");
    const VCFRecord::ValueList& asRaw = record.getInfo("AS_RAW_MQ");
    if (hasInfo("AS_MQ") && !asRaw.empty()) {
      ASSumRawData<double> acc("AS_RAW_MQ", 1);
      std::vector<int32_t> identity(nAlleles);
      for (size_t k = 0; k < nAlleles; ++k) identity[k] = int32_t(k);
      if (acc.accumulate(identity, asRaw[0].data(), asRaw[0].size()))
        for (size_t k = 0; k < nAlleles && k < acc.values().size(); ++k)
          asMQ[k] = int64_t(std::llround(acc.values()[k]));
    }
    record.removeInfo("AS_RAW_MQ");
    for (size_t s = 0; s < nSamples; ++s) {
      const char* name = samples[s].c_str();
      if (isCalled(ctx, s)) {
        long long v = 0;
        if (isHomRefCalled(ctx, s)) {
          const VCFRecord::ValueList& minDP = record.getFormat(name, "MIN_DP");
          if (nMQ >= 0 && !knownDepth && !minDP.empty() && parseLong(minDP[0], v)) nMQ -= v;
        } else if (depth[s] < 0) {
          const VCFRecord::ValueList& sdp = record.getFormat(name, "DP");
          if (!sdp.empty() && parseLong(sdp[0], v)) depth[s] -= v;
        }
      }
      record.removeFormat(name, "MIN_DP");
    }
  }

  // 4 to 7. Depth and mapping quality, raw in GVCF mode.
  if (fromReads && hasInfo("DP")) record.addInfo("DP", "%lld", static_cast<long long>(count));
  if (gvcf) {
    addInfoReal(record, "RAW_MQ", double(sumSq));
    if (hasInfo("AS_RAW_MQ")) {
      std::string text = std::to_string(asMQ[0]);
      std::vector<int32_t> identity(1, 0);
      for (size_t j = 0; j < ctx.alts.size(); ++j) {
        if (isDroppedAllele(ctx.alts[j])) continue;
        text += '|';
        text += std::to_string(asMQ[j + 1]);
        identity.push_back(int32_t(identity.size()));
      }
      ASSumRawData<double> acc("AS_RAW_MQ", 1);
      std::string key, value;
      if (acc.accumulate(identity, text.data(), text.size()) && acc.output(key, value))
        addInfof(record, "AS_RAW_MQ", "%s", value.c_str());
    }
  } else {
    if (nMQ >= 0) addInfoReal(record, "MQ", nMQ == 0 ? 0.0 : std::sqrt(double(sumSq) / double(nMQ)));
    if (!adAll.empty() && hasInfo("AS_MQ")) {
      for (size_t j = 0; j < ctx.alts.size(); ++j) {
        const int c = compact[j + 1];
        if (c < 0) continue;
        const int64_t n = size_t(c) < adAll.size() ? adAll[size_t(c)] : 0;
        addInfoReal(record, "AS_MQ", n == 0 ? 0.0 : std::sqrt(double(asMQ[j + 1]) / double(n)));
      }
    }
  }

  // 8. QD.
  if (varDepth == 0)
    for (size_t s = 0; s < nSamples; ++s) varDepth += depth[s] >= 0 ? depth[s] : -1 - depth[s];
  if (varDepth <= 0 || ctx.variantType == 0 || !hasInfo("QD")) return;
  double factor = 1;
  if (ctx.variantType != VARIANT_SNP && ctx.pileup && ctx.reads) {
    // Long indels gather more reads that show them only in part: scale
    // the depth by the mean event length in thirds.
    int64_t sumC = 0;
    double sumDC = 0;
    for (size_t j = 0; j < ctx.alts.size(); ++j) {
      const Allele& alt = ctx.alts[j];
      if (isDroppedAllele(alt)) continue;
      int64_t c = 0;
      for (size_t s = 0; s < nSamples; ++s)
        if (isCalled(ctx, s) && j + 1 < ctx.calledAlleleCounts[s].size()) c += ctx.calledAlleleCounts[s][j + 1];
      int64_t d = std::abs(int64_t(ctx.ref.length) - alt.length);
      if (d == 0 && ctx.ref.bases && alt.bases)
        for (int32_t k = 0; k < ctx.ref.length; ++k) d += ctx.ref.bases[k] != alt.bases[k];
      sumC += c;
      sumDC += double(d) * double(c);
    }
    if (sumC > 0) factor = std::max(1.0, sumDC / double(sumC) / 3.0);
  }
  const double qd = ctx.qual / (double(varDepth) * factor);
  // A call without QUAL: "nan" whatever the sign bit of the NaN, which
  // readers take as missing.
  if (std::isnan(qd)) addInfof(record, "QD", "%s", "nan");
  else addInfoReal(record, "QD", qd);
}

double excessHetPValue(int64_t homRef, int64_t het, int64_t homVar) {
  const int64_t homR = std::min(homRef, homVar), homC = std::max(homRef, homVar);
  const int64_t rare = het + 2 * homR, n = het + homR + homC;
  if (rare <= 1) return 0.5;
  // Start at the most probable het count and walk both ways, so each step
  // multiplies by a ratio instead of evaluating factorials.
  int64_t mid = int64_t(std::floor(double(rare) * double(2 * n - rare) / double(2 * n - 1)));
  if ((mid ^ rare) & 1) ++mid;
  std::vector<double>& p = scratch().excessHet;
  p.assign(size_t(rare / 2 + 1), 0.0);
  p[size_t(mid / 2)] = 1;
  double sum = 1;
  for (int64_t h = mid; h < rare; h += 2) {
    const double hr = double((rare - h) / 2), hc = double(n - h - (rare - h) / 2);
    p[size_t((h + 2) / 2)] = p[size_t(h / 2)] * 4 * hr * hc / (double(h + 1) * double(h + 2));
    sum += p[size_t((h + 2) / 2)];
  }
  for (int64_t h = mid - 2; h >= 0; h -= 2) {
    const double hr = double((rare - h) / 2), hc = double(n - h - (rare - h) / 2);
    p[size_t(h / 2)] = p[size_t((h + 2) / 2)] * double(h + 1) * double(h + 2) / (4 * hr * hc);
    sum += p[size_t(h / 2)];
  }
  double tail = 0.5 * p[size_t(het / 2)];
  for (int64_t h = het + 2; h <= rare; h += 2) tail += p[size_t(h / 2)];
  return tail / sum;
}

void InbreedingAnnotator::annotate(VCFRecord& record, const AnnotationContext& ctx) const {
  if (ctx.variantType == 0) return;
  const size_t nSamples = headerSamples(ctx).size();
  Scratch& work = scratch();
  std::vector<int>& compact = work.compact;
  compactIndexes(ctx, compact);
  std::vector<size_t>& kept = work.kept;  // allele indexes of the kept alleles
  kept.clear();
  for (size_t a = 0; a < compact.size(); ++a)
    if (compact[a] >= 0) kept.push_back(a);
  const size_t nK = kept.size();
  if (nK < 2) return;

  // One buffer per call: the sample's kept-genotype probabilities, then the
  // per-allele hom and het sums.
  const size_t nG = nK * (nK + 1) / 2;
  std::vector<double>& values = work.values;
  values.assign(nG + 2 * nK, 0.0);
  double* const probs = values.data();
  double* const homAS = probs + nG;
  double* const hetAS = homAS + nK;
  auto p = [&](size_t x, size_t y) { return x <= y ? probs[y * (y + 1) / 2 + x] : probs[x * (x + 1) / 2 + y]; };
  double ref = 0, het = 0, hom = 0;
  int64_t refCount = 0, hetCount = 0, homCount = 0, n = 0, ploidySum = 0;
  for (size_t s = 0; s < nSamples; ++s) {
    if (!isCalled(ctx, s)) continue;
    const GenotypeLikelihoods& g = ctx.genotypes[s];
    ploidySum += g.ploidy;
    if (g.ploidy != 2) continue;
    // The two called alleles by compact index; a sample that names none
    // carries no genotype to class.
    int a[2], m = 0;
    const std::vector<int32_t>& called = ctx.calledAlleleCounts[s];
    for (size_t al = 0; al < called.size() && al < compact.size(); ++al)
      for (int32_t k = 0; k < called[al] && m < 2; ++k)
        if (compact[al] >= 0) a[m++] = compact[al];
    if (m != 2) continue;
    bool complete = true;
    for (size_t y = 0; y < nK && complete; ++y)
      for (size_t x = 0; x <= y; ++x) {
        const size_t gi = kept[y] * (kept[y] + 1) / 2 + kept[x];
        if (gi >= g.likelihoods.size()) {
          complete = false;
          break;
        }
        probs[y * (y + 1) / 2 + x] = g.likelihoods[gi];
      }
    if (!complete) continue;
    ++n;
    normalize_log10(probs, probs + nG, false);
    const size_t a1 = size_t(std::min(a[0], a[1])), a2 = size_t(std::max(a[0], a[1]));
    if (a1 != 0 && a1 != a2) {
      hom += 1;
      homCount += 1;
    } else {
      const size_t o = a2 == 0 ? 1 : a2;
      ref += p(0, 0);
      het += p(0, o);
      hom += p(o, o);
      refCount += std::llround(p(0, 0));
      hetCount += std::llround(p(0, o));
      homCount += std::llround(p(o, o));
    }
    for (size_t x = 0; x < nK; ++x) {
      homAS[x] += 2 * p(x, x);
      for (size_t y = 0; y < x; ++y) {
        hetAS[x] += p(y, x);
        hetAS[y] += p(y, x);
      }
    }
  }

  if (n >= 10) {
    const double pr = (0.5 * het + ref) / (ref + het + hom);
    // 0/0 when every sample is certainly hom-ref: printed as nan on purpose,
    // readers take it as missing.
    const double coeff = 1 - het / (2 * double(n) * pr * (1 - pr));
    // 0/0 on x86 is a NaN with the sign bit set, which printf shows as "-nan".
    if (std::isnan(coeff)) addInfof(record, "InbreedingCoeff", "%s", "nan");
    else addInfof(record, "InbreedingCoeff", "%.4f", coeff);
    if (hasInfo("AS_InbreedingCoeff")) {
      double total = 0;
      if (nK == 2) {
        for (size_t x = 0; x < nK; ++x) total += homAS[x] + hetAS[x];
      } else {
        total = double(ploidySum);
      }
      for (size_t x = 1; x < nK; ++x) {
        const double f = (homAS[x] + hetAS[x]) / total;
        const double v = 1 - hetAS[x] / (2 * double(n) * f * (1 - f));
        // An allele of frequency 0 or 1 has no expectation to compare with;
        // "." keeps its place in the per-allele list.
        if (!(f > 0 && f < 1) || !std::isfinite(v)) addInfof(record, "AS_InbreedingCoeff", "%s", ".");
        else addInfof(record, "AS_InbreedingCoeff", "%.4f", v);
      }
    }
  }
  if (n >= 1 && hasInfo("ExcessHet")) {
    const double pv = excessHetPValue(refCount, hetCount, homCount);
    if (pv == 0) addInfof(record, "ExcessHet", "%s", "2147483647.0000");
    else addInfof(record, "ExcessHet", "%.4f", -10 * std::log10(pv) + 0.0);
  }
}
