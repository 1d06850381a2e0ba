// The mean base quality at each sequencing cycle; the cycles of second reads
// are numbered after those of first and unpaired reads.
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/read_metrics.h"
#include "base/strfmt.h"
#include "readdata/reads/read.h"

namespace {

struct QualityByCycleParams {
  bool alignedReadsOnly = false;
  bool pfReadsOnly = true;
  bool useOQ = false;  // the table of original qualities, which stays empty
};

// Sums and counts are kept apart for second reads and for all others, indexed by cycle from 0. The
// four vectors share one length, which is why grow, merge and lines look at the size of baseCount
// alone.
class MeanQualityByCycleMetric : public ReadMetrics {
 public:
  explicit MeanQualityByCycleMetric(const QualityByCycleParams* params) : params(params) {}

  void handleRead(Read* read, const char*, uint32_t) override {
    const uint16_t flag = read->flag;
    // Flag 0x200 marks a read that failed quality checks; secondary and supplementary alignments
    // are dropped so that a read is not averaged again for its extra alignments.
    if ((params->pfReadsOnly && (flag & 0x200)) || (params->alignedReadsOnly && (flag & 0x4)) ||
        (flag & (0x100 | 0x800)))
      return;
    // Counted before the checks below, so readsUsed includes reads that pass the filter but bring
    // no qualities.
    used++;
    if (params->useOQ) return;
    const int32_t len = read->len;
    if (len <= 0) return;
    const uint8_t* quals = read->getQuals();
    // A record without qualities stores 0xFF for each: nothing to average.
    if (!quals || quals[0] == 0xFF) return;
    // Must come before the data() calls, since a resize can move the storage and leave those
    // pointers dangling.
    grow(size_t(len));
    const bool second = (flag & 0x1) && (flag & 0x80);
    double* sum = second ? secondQualitySum.data() : qualitySum.data();
    int64_t* count = second ? secondBaseCount.data() : baseCount.data();
    // Reverse-strand reads are stored reversed, so the last stored base was sequenced first: with
    // len 100, quals[0] belongs to index 99, cycle 100.
    if (flag & 0x10) {
      for (int32_t i = 0; i < len; i++) {
        sum[len - 1 - i] += quals[i];
        count[len - 1 - i]++;
      }
    } else {
      for (int32_t i = 0; i < len; i++) {
        sum[i] += quals[i];
        count[i]++;
      }
    }
  }

  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const MeanQualityByCycleMetric&>(other);
    // The other accumulator may have seen longer reads; after this, all its indexes exist here
    // too.
    grow(o.baseCount.size());
    for (size_t j = 0; j < o.baseCount.size(); j++) {
      qualitySum[j] += o.qualitySum[j];
      secondQualitySum[j] += o.secondQualitySum[j];
      baseCount[j] += o.baseCount[j];
      secondBaseCount[j] += o.secondBaseCount[j];
    }
    used += o.used;
  }

  void reset() override {
    // All four are cleared together to keep their lengths equal.
    qualitySum.clear();
    secondQualitySum.clear();
    baseCount.clear();
    secondBaseCount.clear();
    used = 0;
  }
  void finalize() override {}
  int nType() const override { return 1; }
  int64_t readsUsed() const override { return used; }

  void titles(std::vector<std::string>& out) const override {
    out.assign(1, params->useOQ ? "" : "CYCLE\tMEAN_QUALITY\t");
  }

  // A cycle at which no base was counted has no mean and gets no line.
  void lines(std::vector<std::vector<std::string>>& out) const override {
    out.resize(1);
    // The longest read of either kind sets n, the offset for second reads. With first reads of 100
    // bases and second reads of 150, first reads fill cycles 1 to 100 and second reads start at
    // 151.
    const size_t n = params->useOQ ? 0 : baseCount.size();
    for (size_t j = 0; j < n; j++)
      if (baseCount[j] > 0)
        out[0].push_back(qv::format("%d\t%lf\t", int(j + 1), qualitySum[j] / double(baseCount[j])));
    for (size_t j = 0; j < n; j++)
      if (secondBaseCount[j] > 0)
        out[0].push_back(
            qv::format("%d\t%lf\t", int(n + 1 + j), secondQualitySum[j] / double(secondBaseCount[j])));
  }

 private:
  // Never shrinks; resize keeps the existing totals and fills the new cycles with zero.
  void grow(size_t len) {
    if (len <= baseCount.size()) return;
    qualitySum.resize(len, 0.0);
    secondQualitySum.resize(len, 0.0);
    baseCount.resize(len, 0);
    secondBaseCount.resize(len, 0);
  }

  // Points into the factory, so the factory must outlive its accumulators; release deletes them in
  // that order.
  const QualityByCycleParams* params;
  std::vector<double> qualitySum, secondQualitySum;
  std::vector<int64_t> baseCount, secondBaseCount;
  int64_t used = 0;
};

class MeanQualityByCycleMetricBuilder : public ReadMetricsFactory {
 public:
  explicit MeanQualityByCycleMetricBuilder(bool useOQ) { params.useOQ = useOQ; }
  ReadMetrics* create() const override { return new MeanQualityByCycleMetric(&params); }
  QualityByCycleParams params;
};

class MeanQualityByCycle : public ReadMetricsAlgo {
 public:
  MeanQualityByCycle(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    const char* usage = "mq_metrics.txt";
    if (!setUp(argc, argv, usage, nullptr, [](const char*, const char*) {})) return;
    addFactory(new MeanQualityByCycleMetricBuilder(false));
    // Tables are written in the order the factories are added, and mergeResult pairs accumulators
    // by that index.
    addFactory(new MeanQualityByCycleMetricBuilder(true));
  }
};

TemplateAlgoBuilder<MeanQualityByCycle> g_meanQualityByCycleBuilder("MeanQualityByCycle", "Metrics", kNoAlgoOptions);

}  // namespace
