// The plot data of QualCal: the lines of up to three tables (before, after,
// and a further one) aggregated by read group, covariate and event, one CSV
// row per aggregate.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "algo/qcal/qualcal.h"
#include "algo/qcal/read_qual_cal.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"

namespace {

// Running sum for one plot row. Errors stay in the cells' fixed-point form until they are printed,
// and zero observations marks an aggregate that has taken no counts yet.
struct Aggregate {
  double reported = 0;
  double empirical = -1.0;
  int64_t observations = 0;
  uint64_t errors = 0;
};

// {read group, covariate number (2 context, 3 cycle, 4 quality), value, event}
using AggregateKey = std::tuple<std::string, int, std::string, int>;

// Merges one cell into the aggregate. The first cell is copied, which also avoids dividing by zero
// observations. Later ones average error probabilities, not qualities, weighted by observations:
// 100 bases at Q10 and 100 at Q20 give an error of 0.055, so about Q12.6 rather than Q15.
void add(Aggregate& a, const QCalDataUnit& cell) {
  if (a.observations == 0) {
    a.reported = cell.estimatedQReported;
    a.observations = cell.observations;
    a.errors = cell.errors;
    return;
  }
  // The old count is the weight of the old average, so it must be read before the sums below
  // change it.
  const double n = double(a.observations), m = double(cell.observations);
  a.reported = -10.0 * std::log10((n * std::pow(10.0, -a.reported / 10.0) +
                                   m * std::pow(10.0, -cell.estimatedQReported / 10.0)) /
                                  (n + m));
  a.observations += cell.observations;
  a.errors += cell.errors;
}

const char* const kEventNames[kQCalEvents] = {"Base Substitution", "Base Insertion", "Base Deletion"};
// Indexed directly by covariate number, hence the two blanks in front.
const char* const kCovariateNames[5] = {"", "", "Context", "Cycle", "QualityScore"};

// Fills the map from all cells first, then estimates and prints, because the estimate needs
// complete sums. Rows come out in key order, with values compared as text, so cycle "10" precedes
// "2".
void addPlotRows(const ReadQualCal& table, FILE* out, const char* label) {
  std::map<AggregateKey, Aggregate> rows;
  for (const auto& [id, g] : table.groups)
    for (int e = 0; e < kQCalEvents; e++) {
      // Insertion and deletion keys are lowered by 33 before printing: key 78 becomes "45".
      for (const auto& [q, cell] : g.quality[e])
        add(rows[{id, 4, std::to_string(int(q) - (e == 0 ? 0 : 33)), e}], cell);
      // The reported quality q is left out of the key, so cells of one context at different
      // qualities collapse into one row.
      for (const auto& [q, texts] : g.context[e])
        for (const auto& [text, cell] : texts) add(rows[{id, 2, text, e}], cell);
      for (const auto& [q, texts] : g.cycle[e])
        for (const auto& [text, cell] : texts) add(rows[{id, 3, text, e}], cell);
    }
  for (auto& [key, a] : rows) {
    // The averaged reported quality serves as the prior of the estimate.
    a.empirical = empiricalQuality(a.observations, double(a.errors) / QCalDataUnit::kErrorScale, a.reported,
                                   table.args.max_quality_score);
    std::fprintf(out, "%s,%s,%s,%s,", std::get<0>(key).c_str(), std::get<2>(key).c_str(),
                 kCovariateNames[std::get<1>(key)], kEventNames[std::get<3>(key)]);
    // Accuracy is empirical minus reported quality, so it is negative where the reported quality
    // was too high. The field order must match the header line in writePlotData.
    std::fprintf(out, "%ld,%.2f,%.2f,%.2f,%.2f,", long(a.observations), double(a.errors) / QCalDataUnit::kErrorScale,
                 a.empirical, a.reported, a.empirical - a.reported);
    std::fprintf(out, "%s\n", label);
    std::fflush(out);
  }
}

}  // namespace

void QualCal::writePlotData(const std::string& path, const std::vector<std::pair<std::string, std::string>>& inputs) {
  // A failed run must not leave a partial file behind looking complete.
  FILE* out = outputs::open_stream(path, "w");
  if (!out)
    throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s\n"), path.c_str(), std::strerror(errno)));
  std::fputs(
      "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,EmpiricalQuality,AverageReportedQuality,"
      "Accuracy,Recalibration\n",
      out);
  std::fflush(out);
  try {
    for (const auto& [table, label] : inputs) {
      ReadQualCal t(table, true);
      t.init(false);
      addPlotRows(t, out, label.c_str());
    }
  } catch (...) {
    std::fclose(out);
    throw;
  }
  // The row printing ignores the results of its writes, so the stream's sticky error flag is
  // checked here, while the stream is still open.
  const bool bad = std::fflush(out) != 0 || std::ferror(out);
  // Saved now because fclose may overwrite errno.
  const int e = errno;
  if (std::fclose(out) != 0 || bad)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to write to file %s: %s\n"), path.c_str(), std::strerror(bad ? e : errno)));
}
