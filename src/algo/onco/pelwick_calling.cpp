// The per-locus evidence of the combined caller's SNV/indel detector: allele
// fractions and genotype likelihoods of tumor and normal, and the
// high-confidence read counts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "algo/onco/pelwick_detector.h"
#include "base/log10_math.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"

namespace {

// Returns -1 for a null read or one without a read group. The callers only test equality with
// tumorIndex, so while that is 0 or more, such a clip falls on the normal side.
int32_t sampleOf(const Read* r) { return r && r->readGroup ? r->readGroup->sampleIndex : -1; }

// Subtracting this from a log10 likelihood halves it, which gives each allele of a diploid
// genotype its equal share.
constexpr double kLog10Two = 0.30102999566398120;

// Debug trace of one clip as a tab-separated line. The 0-based start is printed 1-based, and `row`
// must hold at least n values, one per allele column.
void printClip(const ReadClip& clip, bool normal, const double* row, int32_t n) {
  Read* r = clip.read;
  std::fprintf(stderr, "%s\t%u\t%d\t%s\t%c", r->name ? r->name : "", clip.refBegin + 1, clip.length(),
               r->cigarString().c_str(), normal ? 'N' : 'T');
  for (int32_t k = 0; k < n; ++k) std::fprintf(stderr, "\t%f", row[k]);
  std::fputc('\n', stderr);
}

}  // namespace

DAzideduveduNovo::TNInfo::TNInfo(size_t a)
    : af(a, 0.0), ref(a, 0), alt(a, 0), tumor(a + 1, 0.0), normal(a + 1, 0.0), normalf(a + 1, 0.0) {}

// Works in dependent steps: the normal's best genotype fixes the reference likelihoods, these
// decide the tumor counts and fractions, and the fractions weight the final sums. Everything is
// added onto `out`, so it must be freshly built, with as many alternates as alleleMatrix has
// columns beyond the reference, because its size also sets the row stride.
void DAzideduveduNovo::Engine::calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int32_t>& status,
                                           int32_t mask, TNInfo& out, int32_t level) {
  const int32_t tumorIndex = static_cast<DAzideduvedu*>(algo)->tumorIndex;
  const size_t n = out.tumor.size();
  const size_t alts = n - 1;
  const bool debug = (level & 0x100) != 0;
  // Every bit of `mask` must be set, and a clip beyond the end of `status` fails.
  auto passes = [&](size_t r) { return r < status.size() && (status[r] & mask) == mask; };
  auto row = [&](size_t r) { return alleleMatrix.data() + r * n; };

  // Only the upper triangle (j <= k) is filled, since genotype j/k equals k/j. On the diagonal the
  // two halves add up to l[j] again, so homozygous genotypes need no case of their own.
  std::vector<double> g(n * n, 0.0);
  for (size_t r = 0; r < clips.size(); ++r) {
    if (!passes(r) || sampleOf(clips[r].read) == tumorIndex) continue;
    const double* l = row(r);
    for (size_t j = 0; j < n; ++j)
      for (size_t k = j; k < n; ++k) g[j * n + k] += approx_log10_sum(l[j] - kLog10Two, l[k] - kLog10Two);
  }
  // The strict comparison below keeps the first genotype on ties. With no passing normal clip all
  // sums stay 0, the result is 0/0, and the reference column is left alone.
  size_t bi = 0, bj = 0;
  double best = g[0];
  for (size_t i = 0; i < n; ++i)
    for (size_t k = i; k < n; ++k)
      if (g[i * n + k] > best) {
        best = g[i * n + k];
        bi = i;
        bj = k;
      }
  out.bestFirst = int32_t(bi);
  out.bestSecond = int32_t(bj);
  if (debug) std::fprintf(stderr, "besti=%d bestj=%d bestL=%f\n", int(bi), int(bj), best);

  std::vector<double> refL(clips.size());
  for (size_t r = 0; r < clips.size(); ++r) refL[r] = row(r)[0];
  if (novo.syn_mode > 0 && (bi != 0 || bj != 0)) {
    // The normal's germline genotype becomes the reference the alternates
    // are measured against, for this and every later step of the locus.
    for (size_t r = 0; r < clips.size(); ++r) {
      if (!passes(r)) continue;
      double* l = row(r);
      // A heterozygous genotype scores the mean of its two alleles. Both are read before l[0] is
      // overwritten, which matters when bi is 0.
      refL[r] = bi == bj ? l[bi] : approx_log10_sum(l[bi] - kLog10Two, l[bj] - kLog10Two);
      l[0] = refL[r];
    }
  }
  for (size_t r = 0; r < clips.size(); ++r) {
    if (!passes(r) || sampleOf(clips[r].read) != tumorIndex) continue;
    const double* l = row(r);
    for (size_t k = 0; k < alts; ++k) {
      // A read within 0.1 log10 units of both alleles tells nothing and counts for neither. With
      // reference -3.0, an alternate at -3.05 is skipped and one at -2.5 adds to alt. Alternates
      // are judged separately, so one read can count for several.
      if (std::fabs(refL[r] - l[k + 1]) < 0.1) continue;
      if (refL[r] > l[k + 1]) ++out.ref[k];
      else ++out.alt[k];
    }
  }
  // For example, 6 alternate and 18 reference reads give 6 / 24 = 0.25; without informative reads
  // the fraction is 0 instead of a division by zero.
  for (size_t k = 0; k < alts; ++k) {
    const int32_t sum = out.alt[k] + out.ref[k];
    out.af[k] = sum > 0 ? double(out.alt[k]) / double(sum) : 0.0;
  }
  // log10 of f * 10^alt + (1 - f) * 10^ref: the read comes from the alternate with probability f.
  // At f = 0 or 1 one term is minus infinity.
  auto mix = [](double f, double alt, double ref) {
    return approx_log10_sum(std::log10(f) + alt, std::log10(1 - f) + ref);
  };
  for (size_t r = 0; r < clips.size(); ++r) {
    if (!passes(r)) continue;
    const double* l = row(r);
    if (sampleOf(clips[r].read) == tumorIndex) {
      out.tumor[0] += refL[r];
      for (size_t k = 0; k < alts; ++k)
        out.tumor[k + 1] += mix(std::max(out.af[k], novo.tumor_af_floor), l[k + 1], refL[r]);
    } else {
      // Normal reads of mapping quality 0 stay out of the heterozygous test but still enter
      // normalf below.
      if (clips[r].read->mapq != 0) {
        out.normal[0] += refL[r];
        for (size_t k = 0; k < alts; ++k) out.normal[k + 1] += approx_log10_sum(l[k + 1], refL[r]) - kLog10Two;
      }
      out.normalf[0] += refL[r];
      // The tumor's fraction is applied to the normal reads, but not below the floor: with the
      // default 0.2, a tumor fraction of 0.05 is tested as 0.2.
      for (size_t k = 0; k < alts; ++k)
        out.normalf[k + 1] += mix(std::max(out.af[k], novo.normal_af_floor), l[k + 1], refL[r]);
    }
  }
  if (debug) {
    auto print = [](const char* title, const std::vector<double>& v) {
      std::fputs(title, stderr);
      for (double x : v) std::fprintf(stderr, "\t%.6f", x);
      std::fputc('\n', stderr);
    };
    print("Calculated allelic fraction :", out.af);
    print("Calculated tumorGLs :", out.tumor);
    print("Calculated normalGLs :", out.normal);
    print("Calculated normalGLFs :", out.normalf);
  }
}

// Goes over the tumor clips twice: first to derive the confidence threshold h from the typical
// alternate margin, then to count against it. The normal clips are then held to the same h.
// Margins use the matrix as it stands, so a reference column replaced by calcTNInfo is what they
// are measured against.
void DAzideduveduNovo::Engine::calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int32_t>& status,
                                              int32_t mask, int32_t a, AltRefCounts& out, int32_t level) {
  const auto* base = static_cast<DAzideduvedu*>(algo);
  const int32_t tumorIndex = base->tumorIndex;
  const bool haveNormal = base->normalIndex >= 0;
  const bool debug = (level & 0x100) != 0;
  // Also keeps the column count below from dividing by zero; `out` is left as it came.
  if (clips.empty()) return;
  const size_t n = alleleMatrix.size() / clips.size();
  auto row = [&](size_t r) { return alleleMatrix.data() + r * n; };
  // Log10 likelihood ratio of the alternate to the reference: positive favours the alternate.
  auto margin = [&](size_t r) { return row(r)[a + 1] - row(r)[0]; };
  double sum = 0;
  int32_t count = 0;
  for (size_t r = 0; r < clips.size(); ++r) {
    // Status is not consulted for tumor clips, so the NaN test is what keeps out rows without
    // likelihoods.
    if (sampleOf(clips[r].read) != tumorIndex || std::isnan(row(r)[0])) continue;
    const double d = margin(r);
    if (d >= 0.1) {
      sum += d;
      ++count;
    }
  }
  // Margins of 2.0 and 4.0 average 3.0, and the default factor 0.5 makes h 1.5. The 0.1 minimum
  // applies when no tumor clip supports the alternate or the mean is small.
  const double h = std::max(count > 0 ? sum / count * novo.high_conf_factor : 0.0, 0.1);
  if (debug) std::fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", a, h);
  for (size_t r = 0; r < clips.size(); ++r) {
    if (sampleOf(clips[r].read) != tumorIndex || std::isnan(row(r)[0])) continue;
    const double d = margin(r);
    if (debug && std::fabs(d) >= 0.1 && row(r)[0] <= row(r)[a + 1]) {
      std::fputs("tumorAlt ", stderr);
      printClip(clips[r], false, row(r), int32_t(n));
    }
    if (std::fabs(d) < h) continue;
    if (d > 0) ++out.tumorHcAlt;
    else ++out.tumorHcRef;
  }
  if (debug)
    std::fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", out.tumorHcAlt,
                 out.tumorHcAlt + out.tumorHcRef);
  if (!haveNormal) return;
  for (size_t r = 0; r < clips.size(); ++r) {
    if (r >= status.size() || (status[r] & mask) != mask || sampleOf(clips[r].read) == tumorIndex) continue;
    const double* l = row(r);
    const double d = margin(r);
    // Plain counts use 0.1 and high-confidence counts use h. As h is at least 0.1, a
    // high-confidence clip is also in the plain counts: with h = 1.5, a margin of 0.8 raises only
    // normalAlt and one of 2.0 raises both.
    if (std::fabs(d) >= 0.1) {
      if (l[0] > l[a + 1]) {
        ++out.normalRef;
      } else {
        ++out.normalAlt;
        if (debug) {
          std::fputs("normalAlt ", stderr);
          printClip(clips[r], true, l, int32_t(n));
        }
      }
    }
    if (std::fabs(d) >= h) {
      if (l[a + 1] > l[0]) ++out.normalHcAlt;
      else ++out.normalHcRef;
    }
  }
  if (debug)
    std::fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", out.normalHcAlt,
                 out.normalHcAlt + out.normalHcRef);
}

// Only the common length of the two lists is used, and each of those records gets that length as
// its event count.
void setEventCounts(const std::vector<uint32_t>& pos, std::vector<TNCandidate>& candidates) {
  const size_t n = std::min(pos.size(), candidates.size());
  for (size_t i = 0; i < n; ++i) candidates[i].ecnt = int32_t(n);
  if (n < 2) return;
  // Positions come in locus order: the span of the region's events.
  int32_t maxEd = int32_t(pos[1] - pos[0]);
  for (size_t j = 2; j < n; ++j) {
    const int32_t d = int32_t(pos[j] - pos[0]);
    if (d != 0 && d > maxEd) maxEd = d;
  }
  for (size_t i = 0; i < n; ++i) {
    // Distance to the nearest neighbour, where the end records have only one. Positions 100, 110
    // and 150 give minEd 10, 10 and 40, and maxEd 50. Two records at one position give 0, which
    // synThresholdFilter does not treat as clustered.
    int32_t minEd = i > 0 ? int32_t(pos[i] - pos[i - 1]) : int32_t(pos[i + 1] - pos[i]);
    if (i > 0 && i + 1 < n) minEd = std::min(minEd, int32_t(pos[i + 1] - pos[i]));
    candidates[i].minEd = minEd;
    candidates[i].maxEd = maxEd;
  }
}

bool isWeakCandidate(const TNCandidate& c, bool haveNormal) {
  if ((c.tlod < 4.0 && c.tlodLowMq < 4.0) || (c.tumorAf < 0.04 && c.tumorAfLowMq < 0.04)) return true;
  return haveNormal && (c.nlodf < 0.5 || c.nlodfLowMq < 0.5 || c.normalAlthc >= 3 || c.normalAf > 0.05);
}

// The checks run in a fixed order and the first that fails names the filter, so a record failing
// several gets only the earliest name.
const char* synThresholdFilter(const TNCandidate& c, const char* contig, int32_t refLength, int32_t altLength,
                               bool haveNormal, const SynThresholdTable& table) {
  const std::string name = contig ? contig : "";
  const bool onX = name == "X" || name == "x" || name == "chrX" || name == "chrx";
  const bool snv = refLength == altLength;
  // Equal lengths select the SNV record, so substitutions of several bases use it too. An indel on
  // X gives 1 + 2 = 3.
  const SynThresholds& s = table.records[size_t((snv ? 0 : 1) + (onX ? 2 : 0))];
  if (c.tlodLowMq < s.syn_min_tlod_lowmq || c.tumorAfLowMq < s.syn_min_taf_lowmq) return "t_lod_fstar";
  if (haveNormal) {
    if (c.germlineAtRisk ? !(c.nlodfLowMq >= s.syn_min_nlod_lowmq_db) : c.nlodfLowMq < s.syn_min_nlodf_lowmq)
      return "germline_risk";
    if (c.pv > s.syn_max_pv || c.pv2 > s.syn_max_pv2) return "germline_risk";
    // Needs alternate quality in the normal and too many high-confidence alternate reads, either
    // relative to depth or outright. With the default SNV record, 2 reads at depth 100 exceed 0.01
    // * 100 = 1; at depth 300 they stay under 3 but exceed the flat 1.5.
    if (c.normalAltQualSum > s.syn_alt_in_normal_qss &&
        (c.normalAlthcLowMq > std::max(c.normalAfdpLowMq, 1) * s.syn_alt_in_normal_nafhc_lowmq ||
         c.normalAlthcLowMq > s.syn_alt_in_normal_nhc_lowmq))
      return "alt_allele_in_normal";
  }
  // A minEd of 0 means a single record or a shared position and is exempt.
  if (c.ecnt > s.syn_cluster_ecnt && c.minEd < s.syn_cluster_min_ed && c.minEd != 0) return "clustered_events";
  if (c.ecnt >= s.syn_homologuous_ecnt) return "homologous_mapping_event";
  if (haveNormal && c.ecnt > s.syn_multievents_alt_in_normal_ecnt &&
      c.normalAlthcLowMq > s.syn_multievents_alt_in_normal_nhc_lowmq)
    return "multi_event_alt_allele_in_normal";
  return nullptr;
}
