// Hybrid-selection metrics: every read accounted against baits and targets
// (on, near and off bait; on target after the duplicate, mapping-quality,
// base-quality and mate-overlap filters), a 16-bit depth per target base, and
// from those the enrichment, coverage, dropout, library-size and penalty
// figures of one 50-column line and a coverage / base-quality histogram.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/metrics/read_metrics.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/ref/fasta.h"
#include "readdata/ref/interval.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace {

using TargetMap = std::map<std::string, std::vector<TargetInterval>>;

constexpr int32_t kMaxDepth = 32767;  // depths are 16-bit

struct HsSettings {
  int32_t nearDistance = 250;
  int32_t minMapQual = 20;
  int32_t minBaseQual = 20;
  bool clipOverlapping = true;
  int16_t coverageCap = 200;
};

struct HsBaitSet {
  std::string name;
  int64_t baitTerritory = 0;
  int64_t targetTerritory = 0;
  int64_t genomeSize = 0;
  std::map<std::string, std::vector<double>> targetGC;  // per contig, per target
};

// The intervals of a contig that [P, E) meets, widened by -c on each side,
// scanning forward from the cursor (reads arrive in position order).
void intervalHits(int64_t P, int64_t E, const std::vector<TargetInterval>& v, int32_t& cursor, int64_t c,
                  std::vector<const TargetInterval*>& out) {
  out.clear();
  while (size_t(cursor) < v.size() && int64_t(v[size_t(cursor)].end) - c < P) cursor++;
  for (size_t i = size_t(cursor); i < v.size(); i++) {
    const int64_t b = int64_t(v[i].begin) + c, e = int64_t(v[i].end) - c;
    if (b > E) break;
    if (std::max(b, P) < std::min(e, E)) out.push_back(&v[i]);
  }
}

// Reference bases of the read at or after its mate's start: what both mates
// of an overlapping pair would count twice.
int64_t mateOverlap(const Read& r) {
  if (!(r.flag & 0x1) || (r.flag & 0x8)) return 0;
  if (r.pos > r.mpos) return 0;
  if (r.pos == r.mpos && (r.flag & 0x40)) return 0;
  int64_t v = 0;
  CigarBlock b;
  r.initBlocks(b, r.pos, r.end, 1 | 2 | 4);
  const int64_t m = r.mpos;
  while (r.nextBlock(b)) {
    if (b.refEnd <= m) continue;
    if (b.kind == 1)
      v += b.refEnd - std::max<int64_t>(b.refBegin, m);
    else if (b.kind == 4)
      v += b.refEnd - b.refBegin;
  }
  if (v < 0) std::fputs("Error in counting overlapping bases!\n", outputs::info_stream());
  return v;
}

// The aligned (M, =, X) reference runs of a read, as [begin, end). A read
// stored without its sequence gets them from its CIGAR alone: the block
// iteration hands out no read offsets past the stored bases.
template <class F>
void alignedRuns(const Read& r, F&& f) {
  if (r.len > 0) {
    CigarBlock b;
    r.initBlocks(b, r.pos, r.end, 1);
    while (r.nextBlock(b)) f(int64_t(b.refBegin), int64_t(b.refEnd));
    return;
  }
  int64_t p = r.pos;
  for (int i = 0; i < r.cigarCount; i++) {
    const uint32_t w = readCigarWord(r, i), op = cigarOp(w), n = cigarLen(w);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      const int64_t b = std::max<int64_t>(p, r.pos), e = std::min<int64_t>(p + n, r.end);
      if (e > b) f(b, e);
    }
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF || op == BAM_CDEL || op == BAM_CREF_SKIP) p += n;
  }
}

class TargetMetric : public ReadMetrics {
 public:
  TargetMetric(const HsSettings& s, const HsBaitSet& bs, const TargetMap& targets, int64_t targetCount,
               const TargetMap& baits, int64_t baitCount)
      : settings(s), baitSet(bs), targets(targets), targetCount(targetCount), baits(baits), baitCount(baitCount) {
    // Indexed by base quality: every byte value has a slot, whatever the cap.
    baseQualityHistogram.assign(std::max<size_t>(256, size_t(s.coverageCap) + 1), 0);
    coverageHistogram.assign(size_t(s.coverageCap) + 1, 0);
  }

  void handleRead(Read* read, const char*, uint32_t) override { account(*read); }
  void handleReadWithMate(Read* read, Read*, const char*, uint32_t) override { account(*read); }

  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const TargetMetric&>(other);
    for (int i = 0; i < kCounters; i++) counters[i] += o.counters[i];
    PF_BASES_ALIGNED += o.PF_BASES_ALIGNED;
    for (int i = 0; i < 5; i++) exc[i] += o.exc[i];
    for (size_t i = 0; i < baseQualityHistogram.size() && i < o.baseQualityHistogram.size(); i++)
      baseQualityHistogram[i] += o.baseQualityHistogram[i];
    addCoverage(hqCoverage, o.hqCoverage);
    addCoverage(unfilteredCoverage, o.unfilteredCoverage);
  }

  void reset() override {
    std::fill(std::begin(counters), std::end(counters), 0);
    PF_BASES_ALIGNED = 0;
    std::fill(std::begin(exc), std::end(exc), 0.0);
    hqCoverage.clear();
    unfilteredCoverage.clear();
    std::fill(baseQualityHistogram.begin(), baseQualityHistogram.end(), 0);
    std::fill(coverageHistogram.begin(), coverageHistogram.end(), 0);
    targetCursor = baitCursor = 0;
    cursorContig = nullptr;
  }

  void finalize() override;

 protected:
  enum {
    TOTAL_READS, PF_READS, pfBases, PF_UNIQUE_READS, pfSelectedPairs, pfSelectedUniquePairs, PF_UQ_READS_ALIGNED,
    PF_UQ_BASES_ALIGNED, ON_BAIT_BASES, NEAR_BAIT_BASES, OFF_BAIT_BASES, ON_TARGET_BASES, onTargetFromPairBases,
    kCounters
  };
  enum { excDupe, excMapq, excBaseq, excOverlap, excOffTarget };
  using Coverage = std::map<const TargetInterval*, std::vector<int16_t>>;

  void account(const Read& r);
  static void addCoverage(Coverage& to, const Coverage& from) {
    for (const auto& [t, depths] : from) {
      std::vector<int16_t>& d = to[t];
      if (d.empty()) d.assign(depths.size(), 0);
      if (d.size() != depths.size()) throw std::runtime_error("depth_ref.size() != size");
      for (size_t i = 0; i < d.size(); i++) d[i] = int16_t(std::min<int32_t>(kMaxDepth, int32_t(d[i]) + depths[i]));
    }
  }
  static void increment(Coverage& c, const TargetInterval* t, uint32_t offset) {
    std::vector<int16_t>& d = c[t];
    if (d.empty()) d.assign(t->end - t->begin, 0);
    if (d[offset] < kMaxDepth) d[offset]++;
  }

  const HsSettings& settings;
  const HsBaitSet& baitSet;
  const TargetMap& targets;
  int64_t targetCount;
  const TargetMap& baits;
  int64_t baitCount;

  int64_t counters[kCounters] = {};
  Coverage hqCoverage, unfilteredCoverage;
  std::vector<int64_t> baseQualityHistogram, coverageHistogram;
  double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0, PCT_OFF_BAIT = 0,
         ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0, MEAN_TARGET_COVERAGE = 0,
         ZERO_CVG_TARGETS_PCT = 0;
  int64_t PF_BASES_ALIGNED = 0;
  double exc[5] = {};
  double FOLD_80_BASE_PENALTY = 0;
  double PCT_TARGET_BASES[8] = {};
  double AT_DROPOUT = 0, GC_DROPOUT = 0;

  int32_t targetCursor = 0, baitCursor = 0;
  const char* cursorContig = nullptr;
  // Per-read scratch.
  std::vector<const TargetInterval*> targetHits, nearBaits;
};

void TargetMetric::account(const Read& r) {
  const uint32_t F = r.flagWord();
  if (F & 0x100) return;
  const bool supplementary = F & 0x800;
  const bool duplicate = F & 0x400;
  if (!supplementary) {
    counters[TOTAL_READS]++;
    if (!(F & 0x200)) {
      counters[PF_READS]++;
      counters[pfBases] += r.len;
      if (!duplicate) counters[PF_UNIQUE_READS]++;
    }
  }
  if (F & (0x4 | 0x200)) return;

  const int64_t P = r.pos, E = r.end;
  const char* contig = r.contigName();
  if (contig != cursorContig) {
    // Cursors walk one contig's sorted intervals.
    cursorContig = contig;
    targetCursor = baitCursor = 0;
  }
  targetHits.clear();
  nearBaits.clear();
  if (contig) {
    auto t = targets.find(contig);
    if (t != targets.end()) intervalHits(P, E, t->second, targetCursor, 0, targetHits);
    auto b = baits.find(contig);
    if (b != baits.end()) intervalHits(P, E, b->second, baitCursor, -int64_t(settings.nearDistance), nearBaits);
  }
  if (!supplementary && (F & 0x4d) == 0x41 && !nearBaits.empty()) {
    counters[pfSelectedPairs]++;
    if (!duplicate) counters[pfSelectedUniquePairs]++;
  }

  int64_t aligned = 0;
  alignedRuns(r, [&](int64_t begin, int64_t end) {
    const int64_t n = end - begin;
    if (n <= 0) return;
    aligned += n;
    PF_BASES_ALIGNED += n;
    if (duplicate)
      exc[excDupe] += double(n);
    else
      counters[PF_UQ_BASES_ALIGNED] += n;
  });
  if (nearBaits.empty()) {
    counters[OFF_BAIT_BASES] += aligned;
  } else {
    int64_t onBait = 0;
    for (const TargetInterval* bait : nearBaits) {
      if (int64_t(bait->end) <= P) continue;
      if (int64_t(bait->begin) >= E) break;
      alignedRuns(r, [&](int64_t begin, int64_t end) {
        const int64_t lo = std::max<int64_t>(begin, bait->begin);
        const int64_t hi = std::min<int64_t>(end, bait->end);
        if (hi > lo) onBait += hi - lo;
      });
    }
    counters[ON_BAIT_BASES] += onBait;
    counters[NEAR_BAIT_BASES] += aligned - onBait;
  }
  if (duplicate) return;
  if (!supplementary) counters[PF_UQ_READS_ALIGNED]++;
  if (int32_t(r.mapq) < settings.minMapQual) {
    exc[excMapq] += double(aligned);
    return;
  }
  int64_t effectiveEnd = E;
  if (settings.clipOverlapping) {
    const int64_t v = mateOverlap(r);
    exc[excOverlap] += double(v);
    if (v > 0 && r.pos < r.mpos) effectiveEnd = E - v;
  }
  if (effectiveEnd <= P) return;
  // A mapped read stored without its sequence has no qualities to read.
  if (r.len <= 0 || !r.quals) return;

  const bool pairedMateMapped = (F & 0x9) == 0x1;
  CigarBlock blk;
  r.initBlocks(blk, r.pos, r.end, 1);
  while (r.nextBlock(blk)) {
    const int64_t stop = std::min<int64_t>(blk.refEnd, effectiveEnd);
    size_t hit = 0;
    for (int64_t p = blk.refBegin; p < stop; p++) {
      const int32_t offset = blk.readBegin + int32_t(p - blk.refBegin);
      if (offset < 0 || offset >= r.len) break;
      const uint8_t q = r.quals[offset];
      if (q <= 2) {
        exc[excBaseq] += 1;
        continue;
      }
      if (targetHits.empty()) {
        exc[excOffTarget] += 1;
        continue;
      }
      // Targets are disjoint and sorted: move forward to the one holding p.
      while (hit < targetHits.size() && int64_t(targetHits[hit]->end) <= p) hit++;
      if (hit >= targetHits.size() || int64_t(targetHits[hit]->begin) > p) {
        exc[excOffTarget] += 1;
        continue;
      }
      const TargetInterval* t = targetHits[hit];
      const uint32_t at = uint32_t(p - t->begin);
      if (int32_t(q) < settings.minBaseQual) {
        exc[excBaseq] += 1;
      } else {
        counters[ON_TARGET_BASES]++;
        if (pairedMateMapped) counters[onTargetFromPairBases]++;
        increment(hqCoverage, t, at);
      }
      increment(unfilteredCoverage, t, at);
      baseQualityHistogram[q]++;
    }
  }
}

void TargetMetric::finalize() {
  const int64_t total = counters[TOTAL_READS];
  if (total == 0) return;
  PCT_PF_READS = double(counters[PF_READS]) / double(total);
  PCT_PF_UQ_READS = double(counters[PF_UNIQUE_READS]) / double(total);
  if (counters[PF_UNIQUE_READS] > 0)
    PCT_PF_UQ_READS_ALIGNED = double(counters[PF_UQ_READS_ALIGNED]) / double(counters[PF_UNIQUE_READS]);

  const int64_t selected = counters[ON_BAIT_BASES] + counters[NEAR_BAIT_BASES];
  const int64_t all = selected + counters[OFF_BAIT_BASES];
  if (all > 0) {
    PCT_SELECTED_BASES = double(selected) / double(all);
    PCT_OFF_BAIT = double(counters[OFF_BAIT_BASES]) / double(all);
  }
  if (selected > 0) ON_BAIT_VS_SELECTED = double(counters[ON_BAIT_BASES]) / double(selected);
  if (baitSet.baitTerritory > 0) {
    MEAN_BAIT_COVERAGE = double(counters[ON_BAIT_BASES]) / double(baitSet.baitTerritory);
    if (baitSet.genomeSize > 0 && all > 0)
      FOLD_ENRICHMENT = (double(counters[ON_BAIT_BASES]) / double(all)) /
                        (double(baitSet.baitTerritory) / double(baitSet.genomeSize));
  }

  if (std::getenv("debugDump")) {
    for (const auto& [contig, list] : targets)
      for (const TargetInterval& t : list) {
        auto it = hqCoverage.find(&t);
        if (it == hqCoverage.end()) continue;
        int32_t sum = 0;
        for (int16_t d : it->second) sum += d;
        if (sum <= 0) continue;
        std::string line = qv::format("%s:%u-%u:%d:", contig.c_str(), t.begin + 1, t.end, sum);
        for (size_t i = 0; i < it->second.size(); i++) {
          if (i) line += ", ";
          line += std::to_string(it->second[i]);
        }
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
      }
  }

  if (PF_BASES_ALIGNED > 0)
    for (double& e : exc) e /= double(PF_BASES_ALIGNED);

  std::vector<int64_t> depthHistogram(1024, 0);
  int64_t sum = 0, coveredBases = 0, zeroTargets = 0, targetLength = 0;
  static const int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
  int64_t atLeast[8] = {};
  const int32_t cap = settings.coverageCap;
  for (const auto& [contig, list] : targets)
    for (const TargetInterval& t : list) {
      targetLength += int64_t(t.end) - int64_t(t.begin);
      auto it = hqCoverage.find(&t);
      const bool covered =
          it != hqCoverage.end() && std::any_of(it->second.begin(), it->second.end(), [](int16_t d) { return d > 0; });
      if (!covered) {
        zeroTargets++;
        coverageHistogram[0] += int64_t(t.end) - int64_t(t.begin);
        continue;
      }
      coveredBases += int64_t(it->second.size());
      for (int16_t d16 : it->second) {
        const int32_t d = d16;
        if (size_t(d) >= depthHistogram.size()) depthHistogram.resize(size_t(d) + 1, 0);
        depthHistogram[size_t(d)]++;
        coverageHistogram[size_t(std::min(d, cap))]++;
        sum += d;
        for (int k = 0; k < 8; k++)
          if (d >= kThresholds[k]) atLeast[k]++;
      }
    }
  if (coveredBases > 0) MEAN_TARGET_COVERAGE = double(sum) / double(baitSet.targetTerritory);
  int64_t T = 0;
  for (int64_t c : depthHistogram) T += c;
  const int64_t t20 = std::max<int64_t>(0, int64_t(std::floor(0.2 * double(T))));
  if (depthHistogram[0] < t20) {
    int64_t running = depthHistogram[0];
    for (size_t k = 1; k < depthHistogram.size(); k++) {
      running += depthHistogram[k];
      if (running >= t20) {
        FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / double(k);
        break;
      }
    }
  }
  // Over the targets as listed, the share a lab reads off its design.
  if (targetCount > 0) ZERO_CVG_TARGETS_PCT = double(zeroTargets) / double(targetCount);
  if (targetLength != 0)
    for (int k = 0; k < 8; k++) PCT_TARGET_BASES[k] = double(atLeast[k]) / double(targetLength);

  int64_t bases[101] = {}, depth[101] = {};
  for (const auto& [contig, list] : targets) {
    auto gc = baitSet.targetGC.find(contig);
    for (size_t i = 0; i < list.size(); i++) {
      const TargetInterval& t = list[i];
      const double g = (gc != baitSet.targetGC.end() && i < gc->second.size()) ? gc->second[i] : 0.5;
      const int bin = std::clamp(int(std::lround(100.0 * g)), 0, 100);
      bases[bin] += std::max<int64_t>(int64_t(t.end) - int64_t(t.begin), 0);
      auto it = hqCoverage.find(&t);
      if (it != hqCoverage.end())
        for (int16_t d : it->second) depth[bin] += d;
    }
  }
  int64_t TB = 0, TD = 0;
  for (int j = 0; j <= 100; j++) {
    TB += bases[j];
    TD += depth[j];
  }
  if (TB > 0 && TD > 0)
    for (int j = 0; j <= 100; j++) {
      const double x = (double(depth[j]) / double(TD) - double(bases[j]) / double(TB)) * 100.0;
      if (x < 0) {
        if (j <= 50) AT_DROPOUT += -x;
        if (j >= 50) GC_DROPOUT += -x;
      }
    }
}

// Library size X solving u / X = 1 - exp(-n / X), as a multiple of u.
int64_t estimateLibrarySize(int64_t n, int64_t u) {
  if (n - u <= 0 || n <= 0) return 0;
  auto f = [&](double x) { return double(u) / x - 1.0 + std::exp(-double(n) / x); };
  double hi = 100;
  while (f(hi * double(u)) >= 0) hi *= 10;
  double lo = 1;
  for (int i = 0; i < 40; i++) {
    const double r = (lo + hi) / 2;
    const double v = f(r * double(u));
    if (v == 0) break;
    if (v > 0)
      lo = r;
    else
      hi = r;
  }
  return int64_t(double(u) * (lo + hi) / 2);
}

class HsMetric : public TargetMetric {
 public:
  using TargetMetric::TargetMetric;

  void finalize() override {
    TargetMetric::finalize();
    if (baitSet.baitTerritory > 0)
      BAIT_DESIGN_EFFICIENCY = double(baitSet.targetTerritory) / double(baitSet.baitTerritory);
    if (counters[pfBases] > 0) {
      PCT_USABLE_BASES_ON_BAIT = double(counters[ON_BAIT_BASES]) / double(counters[pfBases]);
      PCT_USABLE_BASES_ON_TARGET = double(counters[ON_TARGET_BASES]) / double(counters[pfBases]);
    }
    HS_LIBRARY_SIZE = estimateLibrarySize(counters[pfSelectedPairs], counters[pfSelectedUniquePairs]);
    static const int kGoals[6] = {10, 20, 30, 40, 50, 100};
    for (int i = 0; i < 6; i++) HS_PENALTY[i] = penalty(HS_LIBRARY_SIZE, kGoals[i]);
  }
  int nType() const override { return 2; }
  int64_t readsUsed() const override { return counters[TOTAL_READS]; }
  void titles(std::vector<std::string>& out) const override {
    out.resize(2);
    out[0].clear();
    for (const char* c : kColumns) {
      out[0] += c;
      out[0] += '\t';
    }
    out[1] = "coverage\tcount\tbaseq_count";
  }
  void lines(std::vector<std::vector<std::string>>& out) const override;

 private:
  static const char* const kColumns[50];

  double penalty(int64_t L, int goal) const {
    if (L <= 0) return 0;
    const double d = baitSet.targetTerritory > 0
                         ? double(counters[onTargetFromPairBases]) / double(baitSet.targetTerritory)
                         : 0.0;
    const double f = counters[PF_UQ_BASES_ALIGNED] > 0
                         ? double(counters[ON_TARGET_BASES]) / double(counters[PF_UQ_BASES_ALIGNED])
                         : 0.0;
    const double F = FOLD_80_BASE_PENALTY;
    const double n = double(counters[pfSelectedPairs]), u = double(counters[pfSelectedUniquePairs]);
    const double x0 = d > 0 ? (goal / d) * F : 0.0;
    double m = x0, s = 1;
    bool up = d > 0 && x0 >= 1;
    bool converged = false;
    for (int i = 0; i < 10000; i++) {
      const double t = double(L) * (1 - std::exp(-n * m / double(L))) / u;
      if (std::fabs(t - x0) <= 0.001 * x0) {
        converged = true;
        break;
      }
      if (t > x0) {
        if (up) {
          s /= 2;
          up = false;
        }
        m -= s;
      } else if (t < x0) {
        if (!up) {
          s /= 2;
          up = true;
        }
        m += s;
      }
    }
    if (!converged || m == -1) return -1;
    if (n * m > 0 && x0 * u / (n * m) > 0 && f > 0) return (n * m / (x0 * u)) * F / f;
    return -1;
  }

  double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
  int64_t HS_LIBRARY_SIZE = 0;
  double HS_PENALTY[6] = {};
};

const char* const HsMetric::kColumns[50] = {
    "BAIT_SET", "GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "BAIT_DESIGN_EFFICIENCY", "TOTAL_READS",
    "PF_READS", "PF_UNIQUE_READS", "PCT_PF_READS", "PCT_PF_UQ_READS", "PF_UQ_READS_ALIGNED",
    "PCT_PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES", "NEAR_BAIT_BASES",
    "OFF_BAIT_BASES", "ON_TARGET_BASES", "PCT_SELECTED_BASES", "PCT_OFF_BAIT", "ON_BAIT_VS_SELECTED",
    "MEAN_BAIT_COVERAGE", "MEAN_TARGET_COVERAGE", "PCT_USABLE_BASES_ON_BAIT", "PCT_USABLE_BASES_ON_TARGET",
    "FOLD_ENRICHMENT", "ZERO_CVG_TARGETS_PCT", "PCT_EXC_DUPE", "PCT_EXC_MAPQ", "PCT_EXC_BASEQ", "PCT_EXC_OVERLAP",
    "PCT_EXC_OFF_TARGET", "FOLD_80_BASE_PENALTY", "PCT_TARGET_BASES_1X", "PCT_TARGET_BASES_2X",
    "PCT_TARGET_BASES_10X", "PCT_TARGET_BASES_20X", "PCT_TARGET_BASES_30X", "PCT_TARGET_BASES_40X",
    "PCT_TARGET_BASES_50X", "PCT_TARGET_BASES_100X", "HS_LIBRARY_SIZE", "HS_PENALTY_10X", "HS_PENALTY_20X",
    "HS_PENALTY_30X", "HS_PENALTY_40X", "HS_PENALTY_50X", "HS_PENALTY_100X", "AT_DROPOUT", "GC_DROPOUT",
};

void HsMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.assign(2, {});
  std::string l = baitSet.name;
  auto I = [&](int64_t v) { l += qv::format("\t%ld", long(v)); };
  auto D = [&](double v) { l += qv::format("\t%g", v); };
  I(baitSet.genomeSize);
  I(baitSet.baitTerritory);
  I(baitSet.targetTerritory);
  D(BAIT_DESIGN_EFFICIENCY);
  I(counters[TOTAL_READS]);
  I(counters[PF_READS]);
  I(counters[PF_UNIQUE_READS]);
  D(PCT_PF_READS);
  D(PCT_PF_UQ_READS);
  I(counters[PF_UQ_READS_ALIGNED]);
  D(PCT_PF_UQ_READS_ALIGNED);
  I(PF_BASES_ALIGNED);
  I(counters[PF_UQ_BASES_ALIGNED]);
  I(counters[ON_BAIT_BASES]);
  I(counters[NEAR_BAIT_BASES]);
  I(counters[OFF_BAIT_BASES]);
  I(counters[ON_TARGET_BASES]);
  D(PCT_SELECTED_BASES);
  D(PCT_OFF_BAIT);
  D(ON_BAIT_VS_SELECTED);
  D(MEAN_BAIT_COVERAGE);
  D(MEAN_TARGET_COVERAGE);
  D(PCT_USABLE_BASES_ON_BAIT);
  D(PCT_USABLE_BASES_ON_TARGET);
  D(FOLD_ENRICHMENT);
  D(ZERO_CVG_TARGETS_PCT);
  for (double e : exc) D(e);
  D(FOLD_80_BASE_PENALTY);
  for (double p : PCT_TARGET_BASES) D(p);
  I(HS_LIBRARY_SIZE);
  for (double p : HS_PENALTY) D(p);
  D(AT_DROPOUT);
  D(GC_DROPOUT);
  l += '\t';
  out[0].push_back(std::move(l));
  for (size_t i = 0; i <= size_t(settings.coverageCap) && i < coverageHistogram.size(); i++)
    out[1].push_back(qv::format("%zu\t%ld\t%ld", i, long(coverageHistogram[i]),
                                long(i < baseQualityHistogram.size() ? baseQualityHistogram[i] : 0)));
}

class HsMetricBuilder : public ReadMetricsFactory {
 public:
  ReadMetrics* create() const override {
    return new HsMetric(settings, baitSet, *targetMap, targetCount, *baitMap, baitCount);
  }
  HsSettings settings;
  std::unique_ptr<IntervalList> targets, baits;
  const TargetMap* targetMap = nullptr;
  const TargetMap* baitMap = nullptr;
  int64_t targetCount = 0, baitCount = 0;  // intervals as read, before merging
  HsBaitSet baitSet;
};

const OptionSet::Option kHsOptions[] = {
    {"targets_list", required_argument, 0, "Targets location interval list file", OptionSet::kInputFile},
    {"baits_list", required_argument, 0, "Baits location interval list file", OptionSet::kInputFile},
    {"clip_overlapping_reads", required_argument, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", required_argument, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", required_argument, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

class HsMetricAlgo : public ReadMetricsAlgo {
 public:
  HsMetricAlgo(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    const char* usage = "--targets_list targets --baits_list baits \\\n         hs_metrics.txt";
    OptionSet options;
    options.addAll(kHsOptions);
    builder_ = std::make_unique<HsMetricBuilder>();
    HsSettings& s = builder_->settings;
    if (!setUp(argc, argv, usage, &options, [&](const char* opt, const char* arg) {
          const std::string a = arg ? arg : "";
          if (strcmp(opt, "targets_list") == 0) {
            targetsPath_ = a;
          } else if (strcmp(opt, "baits_list") == 0) {
            baitsPath_ = a;
          } else if (strcmp(opt, "clip_overlapping_reads") == 0) {
            if (strcasecmp(a.c_str(), "true") == 0)
              s.clipOverlapping = true;
            else if (strcasecmp(a.c_str(), "false") == 0)
              s.clipOverlapping = false;
            else
              throw std::invalid_argument(name + ": clip_overlapping_reads possible values: {true, false} ");
          } else if (strcmp(opt, "min_map_qual") == 0) {
            s.minMapQual = int32_t(std::strtol(a.c_str(), nullptr, 10));
          } else if (strcmp(opt, "min_base_qual") == 0) {
            s.minBaseQual = int32_t(std::strtol(a.c_str(), nullptr, 10));
          } else if (strcmp(opt, "coverage_cap") == 0) {
            // Depths and the histogram are sized from it; it is kept in 16 bits.
            const long v = std::strtol(a.c_str(), nullptr, 10);
            if (v < 0 || v > kMaxDepth) throw std::invalid_argument(name + ": Invalid coverage_cap value " + a);
            s.coverageCap = int16_t(v);
          }
        })) {
      builder_.reset();
      return;
    }
    addFactory(builder_.release());
  }

 protected:
  // The lists are read and checked before the output exists, so a refused
  // run leaves no file behind.
  void checkOptions() override {
    if (targetsPath_.empty() && baitsPath_.empty())
      throw std::invalid_argument(name + ": missing options --targets_list and --baits_list");
    if (targetsPath_.empty()) targetsPath_ = baitsPath_;
    if (baitsPath_.empty()) baitsPath_ = targetsPath_;
    HsMetricBuilder& b = *builder_;
    std::vector<Contig> contigs;
    ContigMap index;
    context->reference->getContigs(contigs, index);
    b.targets = loadList(targetsPath_, b.targetCount, contigs);
    b.baits = loadList(baitsPath_, b.baitCount, contigs);
    if (!b.targets->checkContigs(contigs, false))
      throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    if (!b.baits->checkContigs(contigs, false))
      throw std::runtime_error(name + ": the contig lists in baits list and reference file are not matched");
    b.targetMap = &b.targets->getTargets();
    b.baitMap = &b.baits->getTargets();
    HsBaitSet& bs = b.baitSet;
    std::string n = baitsPath_;
    if (size_t dot = n.rfind('.'); dot != std::string::npos) n.resize(dot);
    if (size_t slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
    bs.name = n;
    for (const Contig& c : b.baits->headerContigs()) bs.genomeSize += c.length;
    for (const auto& [contig, list] : *b.baitMap)
      for (const TargetInterval& t : list) bs.baitTerritory += int64_t(t.end) - int64_t(t.begin);
    for (const auto& [contig, list] : *b.targetMap)
      for (const TargetInterval& t : list) bs.targetTerritory += int64_t(t.end) - int64_t(t.begin);
    std::string buf;
    for (const auto& [contig, list] : *b.targetMap) {
      if (list.empty()) continue;
      std::vector<double>& gc = bs.targetGC[contig];
      gc.assign(list.size(), 0.5);
      auto it = index.find(contig);
      const uint32_t length = it != index.end() ? contigs[size_t(it->second)].length : 0;
      for (size_t i = 0; i < list.size(); i++) {
        const uint32_t begin = list[i].begin, end = std::min(list[i].end, length);
        if (end <= begin) continue;
        buf.resize(end - begin);
        const int32_t got = context->reference->fetch(contig.c_str(), begin, end, buf.data());
        if (got < 0)
          throw std::runtime_error(name + ": failed to fetch the reference bases of contig " + contig);
        int64_t g = 0;
        for (int32_t k = 0; k < got; k++)
          if (buf[size_t(k)] == 'C' || buf[size_t(k)] == 'G' || buf[size_t(k)] == 'c' || buf[size_t(k)] == 'g') g++;
        gc[i] = double(g) / double(end - begin);
      }
    }
  }

 private:
  // How to make the interval list this algorithm reads from a BED file.
  std::string makeListHint(const std::string& path) const {
    std::string dict = context->reference ? context->reference->path() : std::string("ref.fa");
    const size_t slash = dict.rfind('/');
    const size_t dot = dict.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) dict.erase(dot);
    std::string base = path;
    const size_t bdot = base.rfind('.');
    if (bdot != std::string::npos && (base.rfind('/') == std::string::npos || bdot > base.rfind('/'))) base.erase(bdot);
    return "make one with: PicardCommandLine BedToIntervalList I=" + path + " O=" + base + ".interval_list SD=" + dict +
           ".dict";
  }

  std::unique_ptr<IntervalList> loadList(const std::string& path, int64_t& count, const std::vector<Contig>& contigs) {
    auto list = std::make_unique<IntervalList>();
    if (!list->load(path)) {
      std::string text = name + ": cannot open interval list file " + path;
      // The file opened: what failed is its content, which the reader's own
      // line above names.
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        std::fclose(f);
        text += "\n" + path + " opened but cannot be read as an interval list; " + makeListHint(path);
      }
      throw std::invalid_argument(text);
    }
    if (list->kind() != IntervalList::kPicard)
      throw std::invalid_argument(name + ": invalid interval list file " + path + "\n" + path +
                                  (list->kind() == IntervalList::kBed ? " is a BED file" : " is a list of intervals") +
                                  "; a Picard-style interval list with an @SQ header is needed: " + makeListHint(path));
    // Territory past a contig's end holds no bases: counting it would lower
    // every coverage figure.
    if (!list->checkEnds(contigs))
      throw std::invalid_argument(name + ": interval list file " + path + " has intervals past the end of their contig");
    count = list->total();
    list->merge();
    return list;
  }

  std::unique_ptr<HsMetricBuilder> builder_;
  std::string targetsPath_, baitsPath_;
};

TemplateAlgoBuilder<HsMetricAlgo> g_hsBuilder("HsMetricAlgo", "Metrics", kHsOptions);

}  // namespace
