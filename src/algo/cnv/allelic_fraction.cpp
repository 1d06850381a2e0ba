/*
 * Models the read counts of heterozygous sites as segments of constant minor-allele fraction, and
 * searches for segments and parameters by maximum likelihood. groupSitesByContig turns inputSites
 * into sites; prepare then builds the targets, the gamma-function tables and the cached per-site
 * estimates, all indexed like sites. segmentSnps alternates segmentSites, which cuts the sites by
 * their fractions at the current bias, with fit, which re-estimates the parameters for those
 * segments. The likelihoods read snpSegments and the tables, so prepare and a segmentation must
 * come first.
 */
#include "algo/cnv/allelic_fraction.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>

#include <boost/math/special_functions/beta.hpp>

#include "algo/algo.h"
#include "algo/cnv/brent.h"
#include "algo/cnv/cnv_debug.h"
#include "output/cleanup_registry.h"
#include "output/output_file.h"

// ---------------------------------------------------------------------------
// Stored tumor het files
// ---------------------------------------------------------------------------

namespace {

[[noreturn]] void illFormedPileup() { throw std::runtime_error("Ill-formed tumor pileup file."); }

// Digits only: a leading 0 is not octal and "0x" is not hexadecimal.
uint64_t decimal(const std::string& s, uint64_t max) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so v cannot wrap
  // before it is compared with max.
  if (s.empty() || s.size() > 19) illFormedPileup();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') illFormedPileup();
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > max) illFormedPileup();
  return v;
}

}  // namespace

std::vector<HetRecord> readTumorPileup(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("Failed to open tumor pileup file.");
  std::vector<HetRecord> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "CONTIG") == 0 || (!line.empty() && line[0] == '#')) continue;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Runs of tabs separate like one; no empty fields.
    std::vector<std::string> fields;
    size_t p = 0;
    while (p < line.size()) {
      const size_t b = line.find_first_not_of('\t', p);
      if (b == std::string::npos) break;
      const size_t e = line.find('\t', b);
      fields.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
      p = e == std::string::npos ? line.size() : e;
    }
    if (fields.size() < 4) illFormedPileup();
    HetRecord r;
    r.contig = fields[0];
    // Positions are 1-based in the file, so the largest allowed is 2^32: less 1 it is 4294967295,
    // the top of uint32_t. Zero has no 0-based counterpart.
    const uint64_t pos = decimal(fields[1], 4294967296ull);
    if (pos == 0) illFormedPileup();
    r.position = uint32_t(pos - 1);
    r.refCount = int32_t(decimal(fields[2], 2147483647));
    r.altCount = int32_t(decimal(fields[3], 2147483647));
    out.push_back(std::move(r));
  }
  // getline stops alike at the end of the file and on a read error; without this test a partial
  // read would pass as a complete list.
  if (in.bad()) illFormedPileup();
  return out;
}

// ---------------------------------------------------------------------------
// Sites
// ---------------------------------------------------------------------------

void AllelicFraction::groupSitesByContig() {
  // A site without reads has no fraction to estimate: left in, it would be
  // dropped by the segmentation's log2 step and shift every later index.
  size_t dropped = 0;
  std::map<std::string, std::vector<size_t>> byContig;
  contigOrder.clear();
  const HetRecord* previous = nullptr;
  for (size_t i = 0; i < inputSites.size(); ++i) {
    const HetRecord& s = inputSites[i];
    if (s.refCount == 0 && s.altCount == 0) {
      ++dropped;
      continue;
    }
    if (!previous || previous->contig != s.contig) {
      // The test has to precede the insertion below, which creates the map entry. Sites on chr2,
      // chr1, chr2 give contigOrder chr2, chr1, while sites ends up with chr1 first and then both
      // chr2 runs.
      if (!byContig.count(s.contig)) contigOrder.push_back(s.contig);
    }
    byContig[s.contig].push_back(i);
    previous = &s;
  }
  if (dropped && tncnv_debug_level >= 1)
    std::fprintf(stderr, "Dropped %u heterozygous sites without reads.\n", unsigned(dropped));
  sortedContigs = contigOrder;
  std::sort(sortedContigs.begin(), sortedContigs.end());
  sites.clear();
  for (const std::string& c : sortedContigs)
    for (size_t i : byContig[c]) sites.push_back(inputSites[i]);
}

void AllelicFraction::prepare() {
  targets.clear();
  targetList.clear();
  for (const HetRecord& s : sites) {
    auto t = std::make_unique<TargetInterval>();
    t->contig = s.contig.c_str();
    t->begin = s.position;
    t->end = s.position + 1;
    t->name = s.contig + "_" + std::to_string(s.position);
    targetList.push_back(t.get());
    targets.push_back(std::move(t));
  }
  lgAlt_.resize(sites.size());
  lgRef_.resize(sites.size());
  lgTotal_.resize(sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    const double a = sites[i].altCount, r = sites[i].refCount;
    lgAlt_[i] = std::lgamma(a + 1);
    lgRef_[i] = std::lgamma(r + 1);
    lgTotal_[i] = std::lgamma(a + r + 2);
  }
  BrentOptimizer& opt = alleleFractionOptimizer();
  opt.maxIterations = 1000;
  opt.relativeThreshold = 0.001;
  opt.absoluteThreshold = 0.001;
  // Emptied first, or estimateSiteFractions could answer from the cache with the estimates of an
  // earlier set of sites.
  siteEstimates.clear();
  std::unique_ptr<double[]> e = estimateSiteFractions(cacheBias);
  siteEstimates.assign(e.get(), e.get() + sites.size());
  tieBreak = Random48(42);
}

std::unique_ptr<double[]> AllelicFraction::estimateSiteFractions(double bias) const {
  std::unique_ptr<double[]> out(new double[std::max<size_t>(sites.size(), 1)]);
  if (!siteEstimates.empty() && std::fabs(bias - cacheBias) < 1e-8) {
    std::copy(siteEstimates.begin(), siteEstimates.end(), out.get());
    return out;
  }
  const BrentOptimizer& opt = alleleFractionOptimizer();
  for (size_t i = 0; i < sites.size(); ++i) {
    const int a = sites[i].altCount, r = sites[i].refCount;
    // The start is folded into the search range: alt 30 and ref 10 give c = 0.75 and start 0.25.
    // Searching up to 0.5 is enough, because siteLogLikelihood has the same value at t and 1 - t.
    // The divisor is not 0, since groupSitesByContig drops sites without reads.
    const double c = double(a) / (double(a) + double(r));
    const double start = c < 0.5 ? c : 1 - c;
    out[i] = opt.optimize([&](double t) { return siteLogLikelihood(a, r, bias, t); }, kMaximize, 0, 0.5, start).first;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Likelihoods
// ---------------------------------------------------------------------------

double siteLogLikelihood(int alt, int ref, double bias, double f) {
  const double A = alt, R = ref;
  // t1 takes the reference allele as the minor one, t2 the alternate; bias is the relative weight
  // of a reference read. With bias 1, f 0.25, alt 10 and ref 30, t1 is about -44.47 and t2 about
  // -22.49, so t2 carries the result.
  const double t1 = R * (std::log(bias) + std::log(f)) + A * std::log(1 - f) - (A + R) * std::log(1 - f + f * bias);
  const double t2 = A * std::log(f) + R * (std::log(1 - f) + std::log(bias)) - (A + R) * std::log((1 - f) * bias + f);
  const double M = t1 > t2 ? t1 : t2;
  const double m = t1 > t2 ? t2 : t1;
  // With the larger term factored out, the sum does not vanish when both exponentials would
  // underflow.
  return std::log(std::exp(m - M) + 1) + M;
}

namespace {

// The closed form with its leading term alpha ln beta - lnGamma(alpha)
// given, so a segment computes it once for all its sites.
double biasIntegrated(double A, double R, double alpha, double beta, double lead, double f) {
  const double n = A + R;
  const double g = 1 - f;
  // Here f is the probability of an alternate read at bias 1. lambda is the positive root of
  // beta*g*x^2 + w*x - f*(alpha + R - 1) = 0, the bias x at which the integrand x^(alpha + R - 1)
  // * exp(-beta*x) / (g*x + f)^n peaks.
  const double w = (A - alpha + 1) * g + beta * f;
  const double s = std::sqrt(w * w + 4 * beta * f * g * (alpha + R - 1));
  const double lambda = (s - w) / (2 * beta * g);
  const double D = g * lambda + f;
  const double q = g / D;
  // kappa is the second derivative of the log integrand at that peak. A gamma curve of shape rho
  // and rate tau gets the same peak, (rho - 1) / tau = lambda, and the same curvature; its known
  // integral, scaled to the integrand's height at lambda, stands for the result.
  const double kappa = n * (q * q) - (alpha + R - 1) / (lambda * lambda);
  const double rho = 1 - kappa * lambda * lambda;
  const double tau = -kappa * lambda;
  return lead + A * std::log(f) + R * std::log(g) + (alpha + R - rho) * std::log(lambda) + (tau - beta) * lambda -
         n * std::log(D) + std::lgamma(rho) - rho * std::log(tau);
}

}  // namespace

double biasIntegratedLogLikelihood(int alt, int ref, double alpha, double beta, double f) {
  return biasIntegrated(alt, ref, alpha, beta, alpha * std::log(beta) - std::lgamma(alpha), f);
}

double AllelicFraction::segmentLogLikelihood(int k, double mu, double variance, double pi, double f) const {
  const Segment& seg = *snpSegments->segments[size_t(k)];
  // An empty segment adds nothing whatever f is, even the NaN that AllelicFractionModeller stores
  // for one.
  if (seg.end <= seg.start) return 0;
  // A gamma of this shape and rate has mean mu and the given variance; mu 1 and variance 0.1 make
  // both 10.
  const double alpha = mu * mu / variance;
  const double beta = mu / variance;
  const double lead = alpha * std::log(beta) - std::lgamma(alpha);
  const double logPi = std::log(pi);
  const double half = std::log((1 - pi) * 0.5);
  double sum = 0;
  for (int32_t i = seg.start; i < seg.end; ++i) {
    const double A = sites[size_t(i)].altCount, R = sites[size_t(i)].refCount;
    // An outlier's fraction is uniform on 0 to 1, which integrates to alt! * ref! / (alt + ref +
    // 1)!; alt 2 and ref 1 give 2 / 24 = 1/12. h1 and h2 take the alternate and the reference
    // allele as the minor one, each with half the remaining probability.
    const double o = logPi + lgAlt_[size_t(i)] + lgRef_[size_t(i)] - lgTotal_[size_t(i)];
    const double h1 = half + biasIntegrated(A, R, alpha, beta, lead, f);
    const double h2 = half + biasIntegrated(A, R, alpha, beta, lead, 1 - f);
    const double M = std::max(o, std::max(h1, h2));
    sum += M + std::log(std::exp(o - M) + std::exp(h1 - M) + std::exp(h2 - M));
  }
  return sum;
}

// The fractions come from the member, not from an argument, so it needs one entry per segment;
// after segmentSites it is out of step until fit runs.
double AllelicFraction::logLikelihood(double mu, double variance, double pi) const {
  double sum = 0;
  for (size_t k = 0; k < snpSegments->segments.size(); ++k)
    sum += segmentLogLikelihood(int(k), mu, variance, pi, minorFractions[k]);
  return sum;
}

void AllelicFraction::initSegmentFractions() {
  minorFractions.clear();
  for (const auto& seg : snpSegments->segments) {
    if (seg->end <= seg->start) {
      minorFractions.push_back(0.5);
      continue;
    }
    double minor = 0, total = 0;
    for (int32_t i = seg->start; i < seg->end; ++i) {
      const double A = sites[size_t(i)].altCount, R = sites[size_t(i)].refCount;
      const double I = double(boost::math::ibeta<long double>(A + 1, R + 1, 0.5L));
      minor += A * I + (1 - I) * R;
      total += A + R;
    }
    minorFractions.push_back((1 + minor) / (total + 2));
  }
}

// Searches one parameter with the others held at the members' values and returns the result
// without storing it; when to store is left to fit.
double AllelicFraction::optimizeMeanBias() const {
  return alleleFractionOptimizer()
      .optimize([this](double t) { return logLikelihood(t, biasVariance, outlierProbability); }, kMaximize, 0, 5,
                meanBias)
      .first;
}

double AllelicFraction::optimizeBiasVariance() const {
  return alleleFractionOptimizer()
      .optimize([this](double t) { return logLikelihood(meanBias, t, outlierProbability); }, kMaximize, 0, 1,
                biasVariance)
      .first;
}

double AllelicFraction::optimizeOutlierProbability() const {
  return alleleFractionOptimizer()
      .optimize([this](double t) { return logLikelihood(meanBias, biasVariance, t); }, kMaximize, 0, 0.1,
                outlierProbability)
      .first;
}

std::vector<double> AllelicFraction::optimizeSegmentFractions() const {
  std::vector<double> out;
  out.reserve(minorFractions.size());
  for (size_t k = 0; k < snpSegments->segments.size(); ++k)
    out.push_back(alleleFractionOptimizer()
                      .optimize(
                          [&](double t) {
                            return segmentLogLikelihood(int(k), meanBias, biasVariance, outlierProbability, t);
                          },
                          kMaximize, 0, 0.5, minorFractions[k])
                      .first);
  return out;
}

int AllelicFraction::fit() {
  cacheBias = 1.0;
  meanBias = 1.0;
  outlierProbability = 0.01;
  biasVariance = 0.1;
  initSegmentFractions();
  double previous = 0;
  for (int i = 1;; ++i) {
    // All three searches see the previous round's values, because the results are stored only
    // afterwards. The segment fractions are then searched with the new values.
    const double mu = optimizeMeanBias();
    const double variance = optimizeBiasVariance();
    const double pi = optimizeOutlierProbability();
    meanBias = mu;
    biasVariance = variance;
    outlierProbability = pi;
    minorFractions = optimizeSegmentFractions();
    double L = 0;
    for (size_t k = 0; k < snpSegments->segments.size(); ++k)
      L += segmentLogLikelihood(int(k), meanBias, biasVariance, outlierProbability, minorFractions[k]);
    // The first round has no earlier likelihood to compare with. Values of -1000, -990 and -989.7
    // end at round 3, as the change of 0.3 is below 0.5; round 50 ends the loop in any case.
    if (i > 1 && (std::fabs(L - previous) < 0.5 || i == 50)) return i;
    previous = L;
  }
}

// ---------------------------------------------------------------------------
// SNP segmentation
// ---------------------------------------------------------------------------

namespace {

// A debug dump: a unique file in `dir`, or the bare name in the working
// directory; one that cannot be opened is skipped.
FILE* openDump(const std::string& dir, const char* name) {
  // A dump is kept for whoever debugs the run, so it is named for them, not
  // like a temporary that a killed run leaves behind; by its full name, as
  // every file the run makes, so the removal of a failed run finds it
  // wherever the process's working folder has moved.
  std::string path = outputs::anchored((dir.empty() ? std::string() : dir + "/") + name + "_XXXXXX");
  const int fd = cleanup::make_temp(path, 0);
  if (fd < 0) return nullptr;
  ::close(fd);
  return outputs::open_stream(path, "w");
}

}  // namespace

void AllelicFraction::dumpSignal(const double* signal) const {
  FILE* f = openDump(debugDir, "segmentation_signal");
  if (!f) return;
  for (size_t i = 0; i < sites.size(); ++i)
    std::fprintf(f, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, signal[i]);
  std::fclose(f);
}

void AllelicFraction::dumpSegments() const {
  FILE* f = openDump(debugDir, "segments");
  if (!f) return;
  // Segment ends are exclusive, so end - 1 is the last site, and both positions printed are site
  // starts. This needs segments with at least one site.
  for (const auto& s : snpSegments->segments)
    std::fprintf(f, "%s\t%u\t%u\t%d\n", s->contig.c_str(), snpSegments->targets[size_t(s->start)]->begin,
                 snpSegments->targets[size_t(s->end - 1)]->begin, s->count);
  std::fclose(f);
}

void AllelicFraction::segmentSites() {
  // While meanBias is still 1.0 the cached estimates serve; after a fit the sites are estimated
  // anew at the fitted bias.
  std::unique_ptr<double[]> signal = estimateSiteFractions(meanBias);
  if (tncnv_debug_level != 0) dumpSignal(signal.get());
  snpSegments.reset();
  auto seg = std::make_unique<Segments>(targetList, nullptr);
  seg->signal = std::move(signal);
  seg->prepare(true, true);
  seg->segment();
  snpSegments = std::move(seg);
  if (tncnv_debug_level != 0) dumpSegments();
}

void AllelicFraction::segmentSnps(int maxIterations) {
  if (sites.empty()) throw std::runtime_error("TNcnv: no heterozygous sites to model.");
  std::vector<std::vector<int32_t>> history;
  for (int r = 0; r < maxIterations; ++r) {
    segmentSites();
    std::vector<int32_t> ends;
    for (size_t k = 0; k + 1 < snpSegments->segments.size(); ++k) ends.push_back(snpSegments->segments[k]->end);
    // Any earlier segmentation counts, not only the last one, so a cycle such as A, B, A also ends
    // the loop.
    if (std::find(history.begin(), history.end(), ends) != history.end()) {
      segmentSites();
      break;
    }
    history.push_back(std::move(ends));
    // Leaves without a fit, as the repeat above does, so the parameters still belong to the
    // previous segmentation. AllelicFractionModeller::initialize fits again before it reads them.
    if (r == maxIterations - 1) break;
    fit();
  }
  if (tncnv_debug_level != 0) {
    std::fputs("SNP segmentation result:\n", stderr);
    unsigned k = 0;
    for (const auto& s : snpSegments->segments)
      std::fprintf(stderr, "%u: %s %u -> %u\n", k++, s->contig.c_str(), snpSegments->targets[size_t(s->start)]->begin,
                   snpSegments->targets[size_t(s->end - 1)]->end);
  }
}
