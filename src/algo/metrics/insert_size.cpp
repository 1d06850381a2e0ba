// The insert-size distribution of read pairs per pair orientation: summary
// statistics and the histogram itself. Each pair is counted once, through
// its second read.
#include <cmath>
#include <cstdint>
#include <map>
#include <typeinfo>

#include "algo/metrics/read_metrics.h"
#include "base/strfmt.h"
#include "readdata/reads/read.h"

namespace {

using Histogram = std::map<int32_t, int64_t>;

// The values index histograms, pairs, stats and both name tables, and they fix the order of the
// output rows and count columns.
enum { kFR = 0, kTandem = 1, kRF = 2 };
const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
const char* const kCountTitles[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

// Median, deviation, extremes, widths and readPairs describe the whole histogram; mean and
// standardDeviation describe what remains after computeStats has cut the upper tail.
struct InsertSizeStats {
  int64_t readPairs = 0;
  int32_t maxInsertSize = 0;
  int32_t minInsertSize = 0;
  double median = 0;
  double medianAbsoluteDeviation = 0;
  double mean = 0;
  double standardDeviation = 0;
  // Entries 0 to 8 stand for 10 to 90 percent of the pairs, entry 9 for 99 percent. Zero means not
  // reached yet, so computeStats needs zeros on entry.
  int64_t widths[10] = {};
};

// The two middle keys of a histogram of N counts (N >= 2): the keys at which
// the running count first reaches the lower and the upper middle rank.
template <class Map>
void middleKeys(const Map& h, int64_t n, typename Map::key_type& lo, typename Map::key_type& hi) {
  // For n = 4 the ranks are 2 and 3, for n = 5 both are 3. The histogram {100: 2, 200: 2}
  // therefore gives lo 100 and hi 200.
  const int64_t loRank = (n % 2 == 0) ? n / 2 : n / 2 + 1;
  const int64_t hiRank = n / 2 + 1;
  int64_t running = 0;
  bool haveLo = false;
  for (const auto& [key, count] : h) {
    running += count;
    if (!haveLo && running >= loRank) {
      lo = key;
      haveLo = true;
    }
    if (running >= hiRank) {
      hi = key;
      return;
    }
  }
}

int64_t total(const Histogram& h) {
  int64_t n = 0;
  for (const auto& kv : h) n += kv.second;
  return n;
}

double histogramMedian(const Histogram& h) {
  const int64_t n = total(h);
  if (n == 0) return 0;
  if (n == 1) return h.begin()->first;
  int32_t lo = 0, hi = 0;
  middleKeys(h, n, lo, hi);
  return int32_t(lo + hi) * 0.5;
}

class InsertSizeMetric : public ReadMetrics {
 public:
  void handleRead(Read* read, const char*, uint32_t) override {
    const uint16_t flag = read->flag;
    // Besides unpaired reads this drops unmapped reads, those with an unmapped mate, first reads,
    // secondary and supplementary alignments and duplicates. Skipping 0x40 is what keeps a pair
    // from being counted twice.
    if (!(flag & 0x1) || (flag & (0x4 | 0x8 | 0x40 | 0x100 | 0x400 | 0x800))) return;
    const int32_t isize = read->isize;
    if (isize == 0) return;
    const int32_t size = isize < 0 ? -isize : isize;
    const bool reverse = flag & 0x10;
    int orientation;
    // Equal strands mean TANDEM. Otherwise the pair is FR when the forward read lies to the left:
    // a forward read at 1000 with isize 300 gives 1300 > 1000, and a reverse read is FR when its
    // end lies beyond the mate's start.
    if (reverse == bool(flag & 0x20))
      orientation = kTandem;
    else if (!reverse)
      orientation = uint32_t(read->pos + uint32_t(isize)) > read->pos ? kFR : kRF;
    else
      orientation = read->end > read->mpos ? kFR : kRF;
    histograms[orientation][size]++;
  }

  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const InsertSizeMetric&>(other);
    for (int i = 0; i < 3; i++)
      for (const auto& [size, count] : o.histograms[i]) histograms[i][size] += count;
  }
  void reset() override {
    for (auto& h : histograms) h.clear();
  }

  void finalize() override {
    // All three totals must be known before reported is asked, since it compares against allPairs.
    // They are taken before computeStats trims the histograms, so the choice of orientations rests
    // on untrimmed counts.
    allPairs = 0;
    for (int i = 0; i < 3; i++) allPairs += pairs[i] = total(histograms[i]);
    for (int i = 0; i < 3; i++)
      if (reported(i)) computeStats(i);
  }

  int nType() const override { return 2; }
  int64_t readsUsed() const override { return allPairs; }

  void titles(std::vector<std::string>& out) const override {
    out.resize(2);
    out[0] =
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
        "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
    out[1] = "insert_size";
    // The columns depend on pairs and allPairs, so finalize must have run; lines applies the same
    // test, which keeps header and data aligned.
    for (int i = 0; i < 3; i++)
      if (reported(i)) out[1] += kCountTitles[i];
  }

  void lines(std::vector<std::vector<std::string>>& out) const override {
    out.resize(2);
    // Serves as a sorted set: the union of the sizes left in the reported histograms, one output
    // line for each.
    std::map<int32_t, bool> sizes;
    for (int i = 0; i < 3; i++) {
      if (!reported(i)) continue;
      const InsertSizeStats& s = stats[i];
      const int64_t* w = s.widths;
      out[0].push_back(qv::format("%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
                                  s.median, s.medianAbsoluteDeviation, s.minInsertSize, s.maxInsertSize, s.mean,
                                  s.standardDeviation, long(s.readPairs), kOrientationNames[i], long(w[0]),
                                  long(w[1]), long(w[2]), long(w[3]), long(w[4]), long(w[5]), long(w[6]), long(w[7]),
                                  long(w[8]), long(w[9])));
      for (const auto& kv : histograms[i]) sizes[kv.first] = true;
    }
    for (const auto& kv : sizes) {
      std::string line = qv::format("%d", kv.first);
      for (int i = 0; i < 3; i++) {
        if (!reported(i)) continue;
        // A size seen in just one orientation still needs a value in the other columns, hence the
        // 0.
        const auto it = histograms[i].find(kv.first);
        line += qv::format("\t%ld", long(it == histograms[i].end() ? 0 : it->second));
      }
      out[1].push_back(std::move(line));
    }
  }

 private:
  // An orientation is written when it holds more than the minimum share of
  // all pairs.
  bool reported(int i) const { return pairs[i] > int64_t(double(allPairs) * minimumFraction); }

  // Needs a non-empty histogram, because begin and rbegin are dereferenced. The strict comparison
  // in reported ensures it: 0 pairs never exceed the threshold.
  void computeStats(int i) {
    Histogram& h = histograms[i];
    InsertSizeStats& s = stats[i];
    s.readPairs = pairs[i];
    s.minInsertSize = h.begin()->first;
    s.maxInsertSize = h.rbegin()->first;
    s.median = histogramMedian(h);

    // Sizes equally far from the median share a key: around a median of 150, sizes 140 and 160
    // both add to deviation 10.
    std::map<double, int64_t> deviations;
    for (const auto& [size, count] : h) deviations[std::fabs(size - s.median)] += count;
    const int64_t m = total(h);
    if (m == 1) {
      s.medianAbsoluteDeviation = deviations.begin()->first;
    } else if (m > 1) {
      double lo = 0, hi = 0;
      middleKeys(deviations, m, lo, hi);
      // Each deviation loses its fraction before the averaging: 0.5 and 1.5 give (0 + 1) * 0.5 =
      // 0.5.
      s.medianAbsoluteDeviation = int32_t(int32_t(lo) + int32_t(hi)) * 0.5;
    }

    static const double kFractions[10] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.99};
    int64_t low = int64_t(s.median), high = low, width = 1, covered = 0;
    // Uses find rather than operator[], which would insert empty sizes that lines would then
    // print.
    auto countAt = [&](int64_t size) {
      const auto it = h.find(int32_t(size));
      return it == h.end() ? int64_t(0) : it->second;
    };
    // A window centred on the truncated median grows by one size on both sides until it holds 99
    // percent of the pairs. For {100: 1, 101: 8, 102: 1}, width 1 covers 0.8 and sets the first
    // eight widths; width 3 covers everything and sets the last two.
    while (low >= s.minInsertSize || high <= s.maxInsertSize) {
      covered += countAt(low);
      // In the first round both ends are the same size, which must count once.
      if (high != low) covered += countAt(high);
      const double f = double(covered) / double(s.readPairs);
      for (int k = 0; k < 10; k++)
        if (s.widths[k] == 0 && f >= kFractions[k]) s.widths[k] = width;
      if (s.widths[9] != 0) break;
      low--;
      high++;
      width += 2;
    }

    // Median 300 and deviation 20 give a limit of 500; size 500 stays, 501 goes. The cut must
    // follow the widths, which divide by the untrimmed readPairs, and it also shortens the
    // histogram that lines prints.
    const int64_t limit = int64_t(s.median + deviations_ * s.medianAbsoluteDeviation);
    h.erase(h.upper_bound(int32_t(limit)), h.end());

    int64_t n = 0;
    double sum = 0;
    for (const auto& [size, count] : h) {
      n += count;
      sum += double(size) * double(count);
    }
    s.mean = n ? sum / double(n) : 0;
    double squares = 0;
    for (const auto& [size, count] : h) squares += double(count) * (size - s.mean) * (size - s.mean);
    // One pair left has no spread to measure: 0, as every other undefined
    // value of this file.
    s.standardDeviation = n > 1 ? std::sqrt(squares / double(n - 1)) : 0;
  }

  Histogram histograms[3];
  int64_t pairs[3] = {};
  int64_t allPairs = 0;
  InsertSizeStats stats[3];
  double deviations_ = 10.0;
  // Of 1010 pairs the share is 50.5, truncated to 50, so an orientation needs 51. Of 10 pairs it
  // truncates to 0 and one pair is enough.
  double minimumFraction = 0.05;
};

class InsertSizeMetricBuilder : public ReadMetricsFactory {
 public:
  ReadMetrics* create() const override { return new InsertSizeMetric(); }
};

class InsertSizeMetricAlgo : public ReadMetricsAlgo {
 public:
  InsertSizeMetricAlgo(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    const char* usage = "is_metrics";
    // False means help mode, where no accumulators are needed. With no option table the callback
    // is never called.
    if (!setUp(argc, argv, usage, nullptr, [](const char*, const char*) {})) return;
    // The algorithm owns the factory from here on and deletes it in release.
    addFactory(new InsertSizeMetricBuilder());
  }
};

TemplateAlgoBuilder<InsertSizeMetricAlgo> g_insertSizeBuilder("InsertSizeMetricAlgo", "Metrics", kNoAlgoOptions);

}  // namespace
