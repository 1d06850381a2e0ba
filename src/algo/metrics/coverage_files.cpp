// The summary files of CoverageMetrics: per interval (written as intervals
// complete during the merge), per group, depth distributions, cumulative
// coverage, interval rank statistics and per gene.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "algo/metrics/coverage_metrics.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/ref/refseq.h"

namespace {

// The upper end of the bin holding the quantile q.
std::string quartile(const DepthHistogram& h, const DepthBins& bins, double q) {
  // A histogram that never received a value has no counts, and the answer is then the fixed text
  // "1" whatever the bins are.
  if (h.counts.empty()) return "1";
  const double target = double(h.n) * q;
  const size_t m = h.counts.size();
  size_t idx = 1;
  // With a target of zero, as when n is 0, the search is skipped and idx stays 1, the upper end of
  // the first bin.
  if (target > 0) {
    int64_t run = 0;
    size_t k = 0;
    for (; k < m; k++) {
      run += h.counts[k];
      if (double(run) >= target) break;
    }
    // A bin ends where the next one starts, so idx is one past the bin that reached the target.
    // Counts {0, 3, 5, 2} with q 0.5 give target 5; the run goes 0, 3, 8 and stops at k 2, so the
    // result is bins[3] if idx 3 passes the checks below.
    idx = k + 1;
  }
  // The last bin has no start after it, so a quantile that falls there is printed as ">" and the
  // top depth.
  if (idx < m && idx < bins.bins.size()) return std::to_string(bins.bins[idx]);
  return ">" + std::to_string(bins.high);
}

// The share of values at or above the lower end of the bin holding t.
double percentAbove(const DepthHistogram& h, const DepthBins& bins, int32_t t) {
  if (h.n == 0) return 1e-12;
  int64_t s = 0;
  // Whole bins are summed, which in effect lowers the threshold to its bin's start: with bins
  // starting at 10 and 20, a t of 15 also counts depths 10 to 14.
  for (size_t i = size_t(bins.bin(t)); i < h.counts.size(); i++) s += h.counts[i];
  return double(s) * 100.0 / double(h.n) + 1e-12;
}

// The lower end of the bin holding the median.
int32_t medianValue(const DepthHistogram& h, const DepthBins& bins) {
  // Same search as in quartile, but the result is the start of the bin, a number digestInterval
  // can feed back into bins.bin(). With n 0 the search is skipped and the first bin's start is
  // returned.
  const double target = double(h.n) * 0.5;
  size_t i = 0;
  if (target > 0) {
    int64_t run = 0;
    for (; i < h.counts.size(); i++) {
      run += h.counts[i];
      if (double(run) >= target) break;
    }
  }
  return i < bins.bins.size() ? bins.bins[i] : bins.high;
}

// Element i becomes the number of values in bin i or higher: {2, 3, 5} gives {10, 8, 5}. Element 0
// is therefore the total.
std::vector<int64_t> suffixSums(const DepthHistogram& h) {
  std::vector<int64_t> s(h.counts.size(), 0);
  int64_t run = 0;
  // The index is tested before it is decremented, so the unsigned i reaches 0 without wrapping and
  // an empty histogram skips the loop.
  for (size_t i = h.counts.size(); i-- > 0;) s[i] = run += h.counts[i];
  return s;
}

}  // namespace

FILE* CoverageMetrics::openSummary(const std::string& path) {
  // Removed again when the run fails.
  FILE* f = outputs::open_stream(path, "w");
  if (!f) {
    // errno is copied at once, since building the message may change it.
    const int e = errno;
    throw std::invalid_argument(name + ": cannot open file " + path + ", " + std::strerror(e));
  }
  return f;
}

// The handle is taken by reference and nulled before any throw, so cleanup code that tests it for
// null never closes it twice. A null handle is accepted and ignored.
void CoverageMetrics::closeSummary(FILE*& f, const std::string& path) {
  if (!f) return;
  const bool bad = std::fflush(f) != 0 || std::ferror(f);
  // fclose may overwrite errno, so the reason of a failed flush is kept here; the later errno is
  // used only when the close alone failed.
  const int e = errno;
  const bool closeFailed = std::fclose(f) != 0;
  f = nullptr;
  if (bad || closeFailed)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to close file %s: %s\n"), path.c_str(), std::strerror(bad ? e : errno)));
}

// Column order must match groupColumns exactly: five fixed columns and then one per threshold, for
// each group in p.names order.
std::string CoverageMetrics::groupHeader(const Partition& p) const {
  std::string h;
  for (const std::string& n : p.names) {
    h += qv::format("\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", n.c_str(),
                    n.c_str(), n.c_str(), n.c_str(), n.c_str());
    for (int32_t t : thresholds) h += qv::format("\t%s_%%_above_%d", n.c_str(), t);
  }
  return h;
}

// The mean divides by the group's own histogram count when perN is set, as the gene rows do, and
// by the caller's loci otherwise. A depthSum of 0 skips the division, so a zero divisor is not
// reached for groups without depth.
std::string CoverageMetrics::groupColumns(const GroupDepth& g, int64_t loci, bool perN) const {
  double mean;
  if (perN)
    mean = g.depthSum == 0 ? 1e-12 : double(g.depthSum) / double(g.n) + 1e-12;
  else
    mean = g.depthSum == 0 ? 0.0 : double(g.depthSum) / double(loci) + 1e-12;
  std::string s = qv::format("\t%ld\t%.2f\t%s\t%s\t%s", long(g.depthSum), mean, quartile(g, bins, 0.25).c_str(),
                             quartile(g, bins, 0.5).c_str(), quartile(g, bins, 0.75).c_str());
  for (int32_t t : thresholds) s += qv::format("\t%.1f", percentAbove(g, bins, t));
  return s;
}

// Only the row text, by its allocated capacity, and the rank histograms are counted; total and
// genes are left out.
int64_t IntervalDigest::bytes() const {
  int64_t n = 0;
  for (const auto& [mask, text] : rows) n += int64_t(text.capacity());
  for (const auto& [mask, hists] : ranks)
    for (const DepthHistogram& h : hists) n += int64_t(h.counts.size() * sizeof(int64_t));
  return n;
}

void CoverageMetrics::digestInterval(const char* contig, uint32_t begin, uint32_t end, const CoverageStats& stats,
                                     IntervalDigest& out) const {
  // An interval whose loci were all skipped has nothing to report.
  if (stats.groupDepths.empty()) return;
  ++out.intervals;
  out.total.add(stats);
  for (const auto& [mask, groups] : stats.groupDepths) {
    // The rank histograms are sized on first use, one per group of the partition, each with a slot
    // for every bin.
    std::vector<DepthHistogram>& ranks = out.ranks[mask];
    if (ranks.empty()) {
      ranks.resize(groups.size());
      for (DepthHistogram& h : ranks) h.counts.assign(size_t(bins.size()), 0);
    }
    std::vector<int32_t> medians;
    for (const GroupDepth& g : groups) medians.push_back(medianValue(g, bins));
    // Descending order makes ranks[k] collect the (k+1)-th highest median of each interval.
    // Medians 5, 30 and 12 become 30, 12, 5, so ranks[1] records 12: at least two groups reach
    // that depth. writeIntervalStatistics relies on this.
    std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
    for (size_t k = 0; k < medians.size() && k < ranks.size(); k++) {
      ranks[k].counts[size_t(bins.bin(medians[k]))]++;
      ranks[k].n++;
    }
  }
  if (!omitIntervalStat) {
    for (const auto& [mask, groups] : stats.groupDepths) {
      std::string& text = out.rows[mask];
      // begin is 0-based and end exclusive, so only begin is shifted for the printed 1-based
      // inclusive range: 99 and 200 print as 100-200.
      text += qv::format("%s:%u-%u\t%ld\t%.2f", contig ? contig : "", begin + 1, end, long(stats.depthSum),
                         double(stats.depthSum) / double(stats.loci) + 1e-12);
      for (const GroupDepth& g : groups) text += groupColumns(g, stats.loci, false);
      text += '\n';
    }
  }
  if (genes) {
    std::vector<const RefSeqGene*> list;
    if (contig && genes->getGenes(contig, int32_t(begin), int32_t(end), list, countMultiple) && !list.empty()) {
      // Slot 0 is the UNKNOWN entry the constructor puts first in geneStats, hence the id + 1. An
      // interval with several genes in the list is added in full to each of them.
      for (const RefSeqGene* g : list) out.genes[size_t(g->id) + 1].add(stats);
    } else {
      out.genes[0].add(stats);
    }
  }
}

// Everything here adds to run-wide state, and rows are appended in call order, so digests have to
// arrive in the order their intervals should be printed.
void CoverageMetrics::applyDigest(IntervalDigest& digest) {
  total.add(digest.total);
  for (auto& [mask, hists] : digest.ranks) {
    std::vector<DepthHistogram>& ranks = intervalRanks[mask];
    if (ranks.size() < hists.size()) ranks.resize(hists.size());
    for (size_t k = 0; k < hists.size(); k++) ranks[k].add(hists[k]);
  }
  for (auto& [mask, text] : digest.rows) {
    if (text.empty()) continue;
    auto& out = intervalOutputs[mask];
    // The file is opened and given its header by the first row for its partition. It then stays
    // open across calls until finish() closes it, or the destructor after a failure.
    if (!out.first) {
      out.second = outputName(mask, "interval_summary");
      out.first = openSummary(out.second);
      std::fprintf(out.first, "Target\ttotal_coverage\taverage_coverage%s\n", groupHeader(partition(mask)).c_str());
    }
    std::fwrite(text.data(), 1, text.size(), out.first);
  }
  for (auto& [slot, stats] : digest.genes) geneStats[slot].second.add(stats);
  // The digest is emptied so its contents cannot be counted a second time.
  digest = IntervalDigest();
}

void CoverageMetrics::writeSampleSummary() {
  for (const auto& [mask, groups] : total.groupDepths) {
    const std::string path = outputName(mask, "summary");
    FILE* f = openSummary(path);
    std::string h = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
    for (int32_t t : thresholds) h += qv::format("\t%%_bases_above_%d", t);
    std::fprintf(f, "%s\n", h.c_str());
    const Partition& p = partition(mask);
    // groups[k] and p.names[k] describe the same group; both follow the order fixed in the
    // constructor.
    for (size_t k = 0; k < groups.size(); k++)
      std::fprintf(f, "%s%s\n", p.names[k].c_str(), groupColumns(groups[k], total.loci, false).c_str());
    // The Total row has only a sum and a mean, because no histogram over all groups together is
    // kept here.
    std::fprintf(f, "%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", long(total.depthSum),
                 total.loci ? double(total.depthSum) / double(total.loci) + 1e-12 : 1e-12);
    closeSummary(f, path);
  }
}

void CoverageMetrics::writeSampleStatistics() {
  for (const auto& [mask, groups] : total.groupDepths) {
    const std::string path = outputName(mask, "statistics");
    FILE* f = openSummary(path);
    const size_t m = groups.empty() ? 0 : groups[0].counts.size();
    std::string h = "Source_of_reads";
    for (size_t j = 1; j < m; j++) h += qv::format("\tfrom_%d_to_%d)", bins.bins[j - 1], bins.bins[j]);
    // The last bin is open-ended: with bins 0, 1 and 5 this column is from_5_to_inf.
    if (m) h += qv::format("\tfrom_%d_to_inf", bins.bins[m - 1]);
    std::fprintf(f, "%s\n", h.c_str());
    const Partition& p = partition(mask);
    for (size_t k = 0; k < groups.size(); k++) {
      std::string row = "sample_" + p.names[k];
      for (int64_t c : groups[k].counts) row += qv::format("\t%ld", long(c));
      std::fprintf(f, "%s\n", row.c_str());
    }
    closeSummary(f, path);
  }
}

void CoverageMetrics::writeCumulativeCoverage() {
  auto header = [&](const DepthHistogram& h) {
    std::string s;
    for (size_t i = 0; i < h.counts.size(); i++) s += qv::format("\tgte_%d", bins.bins[i]);
    return s;
  };
  for (const auto& [mask, ranks] : total.rankDepths) {
    const std::string path = outputName(mask, "cumulative_coverage_counts");
    FILE* f = openSummary(path);
    std::fprintf(f, "%s\n", ranks.empty() ? "" : header(ranks[0]).c_str());
    // Row k uses the histogram of rank k, and its suffix sums turn the per-bin counts into counts
    // at or above each bin's start.
    for (size_t k = 0; k < ranks.size(); k++) {
      std::string row = qv::format("NSamples_%zu", k + 1);
      for (int64_t s : suffixSums(ranks[k])) row += qv::format("\t%ld", long(s));
      std::fprintf(f, "%s\n", row.c_str());
    }
    closeSummary(f, path);
  }
  for (const auto& [mask, groups] : total.groupDepths) {
    const std::string path = outputName(mask, "cumulative_coverage_proportions");
    FILE* f = openSummary(path);
    std::fprintf(f, "%s\n", groups.empty() ? "" : header(groups[0]).c_str());
    const Partition& p = partition(mask);
    for (size_t k = 0; k < groups.size(); k++) {
      std::string row = p.names[k];
      const std::vector<int64_t> s = suffixSums(groups[k]);
      // Dividing by s[0], the group's total, makes the first column 1.00: counts {2, 3, 5} print
      // 1.00, 0.80, 0.50. A group without values prints 0.00 throughout instead of dividing by
      // zero.
      for (int64_t v : s) row += qv::format("\t%.2f", s.empty() || s[0] == 0 ? 0.0 : double(v) / double(s[0]));
      std::fprintf(f, "%s\n", row.c_str());
    }
    closeSummary(f, path);
  }
}

void CoverageMetrics::writeIntervalStatistics() {
  for (const auto& [mask, ranks] : intervalRanks) {
    const std::string path = outputName(mask, "interval_statistics");
    FILE* f = openSummary(path);
    std::string h;
    if (!ranks.empty())
      for (size_t i = 0; i < ranks[0].counts.size(); i++) h += qv::format("\tdepth>=%d", bins.bins[i]);
    std::fprintf(f, "%s\n", h.c_str());
    // digestInterval filed each interval once per rank, so column i of row k counts the intervals
    // in which at least k + 1 groups have a median in bin i or higher.
    for (size_t k = 0; k < ranks.size(); k++) {
      std::string row = qv::format("At_least_%zu_samples", k + 1);
      for (int64_t s : suffixSums(ranks[k])) row += qv::format("\t%ld", long(s));
      std::fprintf(f, "%s\n", row.c_str());
    }
    closeSummary(f, path);
  }
}

// The constructor gives every gene slot an entry for each partition, so genes that no interval
// touched still get a row, in table order after UNKNOWN.
void CoverageMetrics::writeGeneSummary() {
  std::map<int32_t, std::pair<FILE*, std::string>> outs;
  try {
    for (const auto& [gene, stats] : geneStats)
      for (const auto& [mask, groups] : stats.groupDepths) {
        auto& out = outs[mask];
        if (!out.first) {
          out.second = outputName(mask, "gene_summary");
          out.first = openSummary(out.second);
          std::fprintf(out.first, "Gene\ttotal_coverage\taverage_coverage%s\n", groupHeader(partition(mask)).c_str());
        }
        std::string row = qv::format("%s\t%ld\t%.2f", gene.c_str(), long(stats.depthSum),
                                     stats.depthSum == 0 ? 0.0 : double(stats.depthSum) / double(stats.loci) + 1e-12);
        for (const GroupDepth& g : groups) row += groupColumns(g, stats.loci, true);
        std::fprintf(out.first, "%s\n", row.c_str());
      }
    for (auto& [mask, out] : outs) closeSummary(out.first, out.second);
  } catch (...) {
    // These handles are local and unknown to the destructor, so they are closed here before the
    // error goes on. Those closeSummary already handled are null and skipped.
    for (auto& [mask, out] : outs)
      if (out.first) std::fclose(out.first);
    throw;
  }
}
