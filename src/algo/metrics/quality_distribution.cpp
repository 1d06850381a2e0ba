// The number of bases at each base-quality value.
#include <array>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/read_metrics.h"
#include "base/strfmt.h"
#include "readdata/reads/read.h"

namespace {

struct QualityDistributionParams {
  bool alignedReadsOnly = false;
  bool pfReadsOnly = true;
  // When false, bases called N, n or a dot are left out of the counts.
  bool includeNoCalls = false;
  bool useOQ = false;  // the table of original qualities, which stays empty
};

class QualityDistributionMetric : public ReadMetrics {
 public:
  explicit QualityDistributionMetric(const QualityDistributionParams* params) : params(params) {
    // The array has no initializer of its own, so without this the counts would start out
    // indeterminate.
    counts.fill(0);
  }

  void handleRead(Read* read, const char*, uint32_t) override {
    const uint16_t flag = read->flag;
    // The useOQ test stands before the increment of used, so that accumulator reports zero reads
    // used.
    if ((params->pfReadsOnly && (flag & 0x200)) || (params->alignedReadsOnly && (flag & 0x4)) ||
        (flag & (0x100 | 0x800)) || params->useOQ)
      return;
    used++;
    const int32_t len = read->len;
    if (len <= 0) return;
    const uint8_t* quals = read->getQuals();
    // A record without qualities stores 0xFF for each: nothing to count.
    if (!quals || quals[0] == 0xFF) return;
    const char* bases = read->getBases();
    // Every byte value has its own count, so no quality falls off the table.
    for (int32_t i = 0; i < len; i++) {
      const char b = bases[i];
      // The quality byte is itself the index. Bases ACN with qualities 30, 30 and 2 add two to
      // counts[30] and, with includeNoCalls off, nothing to counts[2].
      if (params->includeNoCalls || (b != 'N' && b != 'n' && b != '.')) counts[quals[i]]++;
    }
  }

  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const QualityDistributionMetric&>(other);
    // Both tables have the same fixed 256 entries, so nothing has to grow before adding.
    for (size_t q = 0; q < counts.size(); q++) counts[q] += o.counts[q];
    used += o.used;
  }
  void reset() override {
    counts.fill(0);
    used = 0;
  }
  void finalize() override {}
  int nType() const override { return 1; }
  int64_t readsUsed() const override { return used; }

  void titles(std::vector<std::string>& out) const override {
    out.assign(1, params->useOQ ? "" : "QUALITY\tCOUNT_OF_Q\t");
  }
  void lines(std::vector<std::vector<std::string>>& out) const override {
    // Done even when no rows follow, because finish throws if the number of tables differs from
    // nType.
    out.resize(1);
    if (params->useOQ) return;
    // Rows come out in ascending quality, and values that never occurred get none.
    for (size_t q = 0; q < counts.size(); q++)
      if (counts[q]) out[0].push_back(qv::format("%d\t%ld\t", int(q), long(counts[q])));
  }

 private:
  const QualityDistributionParams* params;
  std::array<int64_t, 256> counts;
  int64_t used = 0;
};

// Owns the parameters its accumulators point to, in the algorithm and in every engine, so it must
// stay alive and unchanged while they are in use.
class QualityDistributionMetricBuilder : public ReadMetricsFactory {
 public:
  explicit QualityDistributionMetricBuilder(bool useOQ) { params.useOQ = useOQ; }
  ReadMetrics* create() const override { return new QualityDistributionMetric(&params); }
  QualityDistributionParams params;
};

class QualDistribution : public ReadMetricsAlgo {
 public:
  QualDistribution(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
    const char* usage = "qd_metrics.txt";
    if (!setUp(argc, argv, usage, nullptr, [](const char*, const char*) {})) return;
    // Each call also creates the algorithm-wide accumulator at once, so the factory's parameters
    // must be complete by then; the constructor sets useOQ for that reason.
    addFactory(new QualityDistributionMetricBuilder(false));
    addFactory(new QualityDistributionMetricBuilder(true));
  }
};

TemplateAlgoBuilder<QualDistribution> g_qualDistributionBuilder("QualDistribution", "Metrics", kNoAlgoOptions);

}  // namespace
