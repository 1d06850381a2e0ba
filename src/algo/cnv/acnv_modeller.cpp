/*
 * Draws posterior samples of an allele-fraction and a copy-ratio model over one shared list of
 * segments, joins neighbours whose posteriors agree, and writes three tables. ACNVModeller::fit
 * rebuilds the SNP segments from that list, initialises both modellers and runs their chains;
 * mergeSimilarSegments works on the summaries it leaves, so fit has to come first. writeResults
 * summarises the stored samples afresh, so a fit has to follow the last merge for the rows to
 * match the segments.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/cnv/allelic_fraction.h"
#include "algo/cnv/modellers.h"
#include "algo/cnv/segments.h"
#include "algo/cnv/slice_sampler.h"
#include "output/cleanup_registry.h"
#include "output/output_file.h"

// ---------------------------------------------------------------------------
// Allele-fraction modeller
// ---------------------------------------------------------------------------

void AllelicFractionModeller::initialize(const std::vector<JointSegment>& list, AllelicFraction& af) {
  // The fit runs on af's current SNP segments, so these must already match the list index for
  // index. Its maximum-likelihood values become the starting point of the chain.
  segments = list;
  data = &af;
  af.fit();
  meanBias = af.meanBias;
  biasVariance = af.biasVariance;
  outlierProbability = af.outlierProbability;
  minorFractions = af.minorFractions;
  const double mu = meanBias, v = biasVariance, pi = outlierProbability;
  // Each width is measured with the other parameters held at their fitted values, and then stays
  // fixed for the whole chain.
  meanBiasWidth = estimateSliceWidth([&](double t) { return af.logLikelihood(t, v, pi); }, mu);
  biasVarianceWidth = estimateSliceWidth([&](double t) { return af.logLikelihood(mu, t, pi); }, v);
  outlierProbabilityWidth = estimateSliceWidth([&](double t) { return af.logLikelihood(mu, v, t); }, pi);
  minorFractionWidths.assign(segments.size(), 0);
  for (size_t s = 0; s < segments.size(); ++s)
    minorFractionWidths[s] = estimateSliceWidth(
        [&](double t) { return af.segmentLogLikelihood(int(s), mu, v, pi, t); }, minorFractions[s]);
  meanBiasSamples.clear();
  biasVarianceSamples.clear();
  outlierProbabilitySamples.clear();
  minorFractionSamples.clear();
}

// The other parameters stay at the chain's current values, while the minor fractions come from
// data, not from this object. The range 0 to 5 is the one AllelicFraction::optimizeMeanBias
// searches.
double AllelicFractionModeller::sampleMeanBias(Random48& rng) const {
  return sliceSample(
      rng, [this](double t) { return data->logLikelihood(t, biasVariance, outlierProbability); }, 0, 5, meanBias,
      meanBiasWidth);
}

double AllelicFractionModeller::sampleBiasVariance(Random48& rng) const {
  return sliceSample(
      rng, [this](double t) { return data->logLikelihood(meanBias, t, outlierProbability); }, 0, 1, biasVariance,
      biasVarianceWidth);
}

double AllelicFractionModeller::sampleOutlierProbability(Random48& rng) const {
  return sliceSample(
      rng, [this](double t) { return data->logLikelihood(meanBias, biasVariance, t); }, 0, 0.1, outlierProbability,
      outlierProbabilityWidth);
}

std::vector<double> AllelicFractionModeller::sampleMinorFractions(Random48& rng) const {
  std::vector<double> out;
  out.reserve(segments.size());
  for (size_t s = 0; s < segments.size(); ++s) {
    // Without sites there is nothing to draw from, but an entry is still needed to keep the
    // indices aligned. The NaN does not reach the sums, since segmentLogLikelihood returns 0 for
    // an empty site range before it uses the fraction.
    if (segments[s].siteCount == 0) {
      out.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    out.push_back(sliceSample(
        rng,
        [this, s](double t) {
          return data->segmentLogLikelihood(int(s), meanBias, biasVariance, outlierProbability, t);
        },
        0, 0.5, minorFractions[s], minorFractionWidths[s]));
  }
  return out;
}

void AllelicFractionModeller::sweep(Random48& rng) {
  // One Gibbs step: each draw is stored at once, so the next is conditioned on it and the order
  // affects the result.
  meanBias = sampleMeanBias(rng);
  biasVariance = sampleBiasVariance(rng);
  outlierProbability = sampleOutlierProbability(rng);
  minorFractions = sampleMinorFractions(rng);
  // logLikelihood reads the fractions from data, so without this copy the next sweep's three
  // global draws would still be conditioned on the old ones.
  data->minorFractions = minorFractions;
}

void AllelicFractionModeller::sample(Random48& rng, int numSamples, int numBurnIn) {
  // Counting from 1 runs one sweep fewer than numSamples. With numSamples 100 and numBurnIn 25, 99
  // sweeps run and the last 75, i = 25 to 99, are kept.
  for (int i = 1; i < numSamples; ++i) {
    sweep(rng);
    if (i < numBurnIn) continue;
    meanBiasSamples.push_back(meanBias);
    biasVarianceSamples.push_back(biasVariance);
    outlierProbabilitySamples.push_back(outlierProbability);
    minorFractionSamples.push_back(minorFractions);
  }
}

PosteriorSummary AllelicFractionModeller::meanBiasSummary(double alpha) const {
  return posteriorSummary(meanBiasSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::biasVarianceSummary(double alpha) const {
  return posteriorSummary(biasVarianceSamples, alpha);
}

PosteriorSummary AllelicFractionModeller::outlierProbabilitySummary(double alpha) const {
  return posteriorSummary(outlierProbabilitySamples, alpha);
}

std::vector<PosteriorSummary> AllelicFractionModeller::minorFractionSummaries(double alpha) const {
  return columnSummaries(minorFractionSamples, segments.size(), alpha);
}

// ---------------------------------------------------------------------------
// Combined modeller
// ---------------------------------------------------------------------------

bool similarSummaries(const PosteriorSummary& a, const PosteriorSummary& b, double t) {
  // A NaN mode means there is no estimate to disagree with, so the other kind of data alone
  // decides the merge.
  if (std::isnan(a.mode) || std::isnan(b.mode)) return true;
  const double d = std::fabs(a.mode - b.mode);
  // One sufficiently wide interval is enough. With t = 1, modes 0.30 and 0.36 and interval widths
  // 0.04 and 0.10, the gap 0.06 exceeds 0.04 but not 0.10, so the two count as similar.
  return t * (a.upper - a.lower) > d || t * (b.upper - b.lower) > d;
}

PosteriorSummary combineSummaries(const PosteriorSummary& k, const PosteriorSummary& c) {
  if (std::isnan(k.mode)) return std::isnan(c.mode) ? k : c;
  if (std::isnan(c.mode)) return k;
  // Inverse-variance weighting, with half the interval's width as the standard deviation. Modes
  // 0.2 and 0.5 with half-widths 0.1 and 0.2 get weights 100 and 25, so w = 0.008, the mode is (20
  // + 12.5) * 0.008 = 0.26 and the new half-width is about 0.089.
  const double sk = (k.upper - k.lower) / 2, sc = (c.upper - c.lower) / 2;
  const double w = 1 / (1 / (sk * sk) + 1 / (sc * sc));
  PosteriorSummary out;
  out.mode = (k.mode / (sk * sk) + c.mode / (sc * sc)) * w;
  out.lower = out.mode - std::sqrt(w);
  out.upper = out.mode + std::sqrt(w);
  // Modes and intervals do not determine the percentiles, so they are marked unknown until a new
  // fit.
  out.percentiles.fill(std::numeric_limits<double>::quiet_NaN());
  return out;
}

ACNVModeller::ACNVModeller(AllelicFraction* data, const std::vector<JointSegment>& segments,
                           int numCopyRatioSamples, int numCopyRatioBurnIn, int numAlleleFractionSamples,
                           int numAlleleFractionBurnIn)
    : segments(segments),
      data(data),
      numCopyRatioSamples(numCopyRatioSamples),
      numCopyRatioBurnIn(numCopyRatioBurnIn),
      numAlleleFractionSamples(numAlleleFractionSamples),
      numAlleleFractionBurnIn(numAlleleFractionBurnIn) {}

void ACNVModeller::fit() {
  if (segments.empty()) return;
  // The likelihoods address SNP segments by their index in the joint list, so this must precede
  // the fit inside alleleFractionModeller.initialize.
  data->snpSegments->rebuildFromSites(segments);
  // Both chains start from the same state so that a fit is reproducible on
  // its own, whatever ran before it.
  rng = Random48(42);
  copyRatioModeller.initialize(segments);
  alleleFractionModeller.initialize(segments, *data);
  copyRatioModeller.sample(rng, numCopyRatioSamples, numCopyRatioBurnIn);
  // Without a second seeding the allele-fraction draws would depend on how many numbers the
  // copy-ratio chain had used.
  rng = Random48(42);
  alleleFractionModeller.sample(rng, numAlleleFractionSamples, numAlleleFractionBurnIn);
  copyRatioSummaries = copyRatioModeller.segmentMeanSummaries(0.05);
  alleleFractionSummaries = alleleFractionModeller.minorFractionSummaries(0.05);
}

void ACNVModeller::mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold) {
  if (segments.empty()) return;
  // A single greedy pass from left to right: each segment is compared with the merged block on its
  // left, not with its original neighbour. Both summary lists need one entry per segment.
  std::vector<JointSegment> merged{segments[0]};
  std::vector<PosteriorSummary> cr{copyRatioSummaries[0]}, af{alleleFractionSummaries[0]};
  for (size_t c = 1; c < segments.size(); ++c) {
    // Taken anew each round, because the push_back below may move the elements.
    JointSegment& k = merged.back();
    if (k.contig == segments[c].contig && similarSummaries(cr.back(), copyRatioSummaries[c], copyRatioThreshold) &&
        similarSummaries(af.back(), alleleFractionSummaries[c], alleleFractionThreshold)) {
      k = JointSegment::merge(k, segments[c]);
      cr.back() = combineSummaries(cr.back(), copyRatioSummaries[c]);
      af.back() = combineSummaries(af.back(), alleleFractionSummaries[c]);
      continue;
    }
    merged.push_back(segments[c]);
    cr.push_back(copyRatioSummaries[c]);
    af.push_back(alleleFractionSummaries[c]);
  }
  segments = std::move(merged);
  copyRatioSummaries = std::move(cr);
  alleleFractionSummaries = std::move(af);
}

namespace {

// The three tables as one unit: either all are written completely or none
// is left behind.
class ResultTables {
 public:
  // Each errno is kept because a later open can overwrite it; the first failing table in order is
  // the one reported. When a constructor throws, its destructor does not run, so fail does the
  // clean-up itself.
  explicit ResultTables(const std::string& prefix)
      : paths_{prefix + ".seg", prefix + ".af.param", prefix + ".cr.param"} {
    for (int i = 0; i < 3; ++i) {
      files_[i] = outputs::open_stream(paths_[i], "w", &ids_[i]);
      errors_[i] = files_[i] ? 0 : errno;
    }
    for (int i = 0; i < 3; ++i)
      if (!files_[i]) fail("Failed to open file ", i, errors_[i]);
  }
  ~ResultTables() {
    if (!done_) discard();
  }
  FILE* operator[](int i) const { return files_[i]; }
  // `ok` false: the write just made failed (its errno says why).
  void check(int i, bool ok) {
    if (!ok) fail("Failed to write file ", i, errno);
  }
  void close(int i) {
    // A write that failed earlier left its errno; a failing close sets its own.
    const int earlier = errno;
    const bool ok = std::ferror(files_[i]) == 0;
    const bool closed = std::fclose(files_[i]) == 0;
    // Cleared before fail runs: fclose ends the stream even when it reports an error, and discard
    // must not close it again. The id stays set, so a later table's failure still removes this
    // finished file.
    files_[i] = nullptr;
    if (!ok || !closed) fail("Failed to write file ", i, ok ? errno : earlier);
  }
  void finish() { done_ = true; }

 private:
  // The failure, then the system's reason on the next line.
  [[noreturn]] void fail(const char* what, int i, int err) {
    discard();
    throw std::runtime_error(what + paths_[i] + "\n" + std::strerror(err ? err : EIO));
  }
  // Streams are closed before their files are removed. Only paths whose id is set are removed, and
  // clearing both fields lets a second call do nothing.
  void discard() {
    for (int i = 0; i < 3; ++i) {
      if (files_[i]) std::fclose(files_[i]);
      files_[i] = nullptr;
      if (ids_[i]) {
        cleanup::remove(paths_[i]);
        ids_[i] = 0;
      }
    }
    done_ = true;
  }
  std::string paths_[3];
  FILE* files_[3] = {nullptr, nullptr, nullptr};
  int64_t ids_[3] = {0, 0, 0};
  int errors_[3] = {0, 0, 0};
  bool done_ = false;
};

// With lastNewline false the twelfth column ends in a tab, so the caller can continue the row.
// Writing stops at the first failure.
bool writeSummary(FILE* f, const PosteriorSummary& s, bool lastNewline) {
  bool ok = std::fprintf(f, "%.8f\t%.8f\t%.8f\t", s.mode, s.lower, s.upper) > 0;
  for (int i = 0; i < 9; ++i)
    ok = ok && std::fprintf(f, i < 8 ? "%.8f\t" : (lastNewline ? "%.8f\n" : "%.8f\t"), s.percentiles[size_t(i)]) > 0;
  return ok;
}

bool writeParameter(FILE* f, const char* name, const PosteriorSummary& s) {
  return std::fprintf(f, "%s\t", name) > 0 && writeSummary(f, s, true);
}

constexpr const char* kParameterHeader =
    "Parameter\tPost_Mode\tPost_Lo\tPost_Hi\tPost_10\tPost_20\tPost_30\tPost_40\tPost_50\tPost_60\tPost_70\tPost_"
    "80\tPost_90\n";

}  // namespace

void ACNVModeller::writeResults(const std::string& prefix, const std::string& sampleName) const {
  // All summaries are computed before any file is opened, so an exception here leaves no table
  // behind.
  const PosteriorSummary biasVariance = alleleFractionModeller.biasVarianceSummary(0.05);
  const PosteriorSummary meanBias = alleleFractionModeller.meanBiasSummary(0.05);
  const PosteriorSummary afOutlier = alleleFractionModeller.outlierProbabilitySummary(0.05);
  const std::vector<PosteriorSummary> minor = alleleFractionModeller.minorFractionSummaries(0.05);
  const PosteriorSummary crOutlier = copyRatioModeller.outlierProbabilitySummary(0.05);
  const std::vector<PosteriorSummary> means = copyRatioModeller.segmentMeanSummaries(0.05);
  const PosteriorSummary variance = copyRatioModeller.varianceSummary(0.05);

  ResultTables t(prefix);
  FILE* seg = t[0];
  bool ok = std::fputs(
                "Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_"
                "Lo\tSegment_Mean_Post_Hi\t",
                seg) >= 0;
  for (int p = 10; p <= 90; p += 10) ok = ok && std::fprintf(seg, "Segment_Mean_Post_%d\t", p) > 0;
  ok = ok && std::fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", seg) >= 0;
  for (int p = 10; p <= 90; p += 10) ok = ok && std::fprintf(seg, p < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d\n", p) > 0;
  const size_t rows = std::min(segments.size(), std::min(minor.size(), means.size()));
  for (size_t i = 0; ok && i < rows; ++i) {
    const JointSegment& s = segments[i];
    ok = std::fprintf(seg, "%s\t%s\t%u\t%u\t%d\t%d\t", sampleName.c_str(), s.contig.c_str(), s.start, s.end,
                      s.copyRatioCount, s.siteCount) > 0 &&
         writeSummary(seg, means[i], false) && writeSummary(seg, minor[i], true);
  }
  // The short-circuits above stop at the first failed write, so errno still belongs to that write
  // here.
  t.check(0, ok);
  t.close(0);

  FILE* af = t[1];
  ok = std::fputs(kParameterHeader, af) >= 0 && writeParameter(af, "MEAN_BIAS", meanBias) &&
       writeParameter(af, "BIAS_VARIANCE", biasVariance) && writeParameter(af, "OUTLIER_PROBABILITY", afOutlier);
  t.check(1, ok);
  t.close(1);

  FILE* cr = t[2];
  ok = std::fputs(kParameterHeader, cr) >= 0 && writeParameter(cr, "VARIANCE", variance) &&
       writeParameter(cr, "OUTLIER_PROBABILITY", crOutlier);
  t.check(2, ok);
  t.close(2);
  // Until this call the destructor would remove all three tables.
  t.finish();
}
