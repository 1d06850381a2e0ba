/*
 * Bins values into a histogram that grows on demand, estimates library size by root finding, and
 * moves per-library counter maps to and from text. In run mode 1 the writer dumps library names
 * and raw counters, and the reader parses that same layout and sums it into maps shared across
 * calls. Any other mode derives the final table from the counters. Ratios and size estimates
 * cannot be added up, so partial files carry plain counts.
 */
#include "algo/readproc/dedup_metrics.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"

// Bin 0 takes everything at or below `min`; bin k covers the values above min + (k-1) * binsize up
// to and including min + k * binsize. With the defaults, 1 goes to bin 0 and 2.5 to bin 2.
// `maxseen` keeps the value before it is capped at `max`.
void Histogram::add(double x) {
  if (x > maxseen) maxseen = x;
  double v = std::ceil((std::min(x, max) - min) / binsize);
  size_t bin = v > 0 ? size_t(v) : 0;
  if (bin >= counts.size()) counts.resize(bin + 1, 0);
  counts[bin]++;
}

Histogram& Histogram::operator+=(const Histogram& a) {
  // Counts are added index by index, which only makes sense when both sides share the same bin
  // edges.
  assert(a.min == min && a.binsize == binsize);
  if (a.counts.size() > counts.size()) counts.resize(a.counts.size(), 0);
  for (size_t i = 0; i < a.counts.size(); i++) counts[i] += a.counts[i];
  if (a.maxseen > maxseen) maxseen = a.maxseen;
  return *this;
}

// Solves unique = L * (1 - exp(-pairs / L)) for L, with x = L / pairs as the unknown. For 100
// pairs and 80 unique, c is 0.8, the bracket is 0.8 to about 4.48, and the root near 2.154 gives
// 215. Without duplicates there is nothing to solve, hence 0.
int64_t estimateLibrarySize(int64_t pairs, int64_t unique) {
  if (!(pairs > unique && pairs > 0)) return 0;
  const double c = double(unique) / double(pairs);
  auto f = [c](double x) { return c / x - 1 + std::exp(-1 / x); };
  double lo = c, hi = -1 / std::log(c);
  if (f(lo) <= 0 || f(hi) >= 0) {
    fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
    return -1;
  }
  // Plain bisection; f is decreasing on the bracket (positive at lo).
  double flo = f(lo);
  while (hi - lo > 1e-10) {
    double mid = lo + (hi - lo) / 2;
    // From 2^19 upwards neighbouring doubles lie more than 1e-10 apart, so the width test alone
    // might never end the loop.
    if (mid <= lo || mid >= hi) break;
    double fm = f(mid);
    if (fm == 0) {
      lo = hi = mid;
      break;
    }
    if ((fm > 0) == (flo > 0)) {
      lo = mid;
      flo = fm;
    } else {
      hi = mid;
    }
  }
  return int64_t(std::lrint((lo + (hi - lo) / 2) * double(pairs)));
}

namespace {

// A counter that was never touched has no map entry and counts as 0.
uint64_t get(const std::map<std::string, uint64_t>& m, const char* k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

[[noreturn]] void openFail(const std::string& path, int e) {
  char buf[256];
  snprintf(buf, sizeof buf, "Failed to open file %s for write, %s\n", path.c_str(), strerror(e));
  throw std::runtime_error(buf);
}

}  // namespace

void writeDedupMetrics(const std::vector<std::map<std::string, uint64_t>>& counters,
                       const std::vector<std::string>& libraries, const std::string& path, int runMode) {
  FILE* fp = outputs::open_stream(path, "w");
  if (!fp) openFail(path, errno);
  if (runMode == 1) {
    // Names go out in index order, ahead of the counters, because the reader checks each counter's
    // index against the names it has seen.
    for (const auto& name : libraries) fprintf(fp, "#LIBRARY %s\n", name.c_str());
    for (size_t i = 0; i < counters.size(); i++)
      for (const auto& kv : counters[i]) fprintf(fp, "%d %s %zd\n", int(i), kv.first.c_str(), ssize_t(kv.second));
  } else {
    fputs("LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\t"
          "UNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
          "ESTIMATED_LIBRARY_SIZE\n",
          fp);
    for (size_t i = 0; i < counters.size(); i++) {
      const auto& m = counters[i];
      const std::string name = i < libraries.size() ? libraries[i] : std::string();
      int64_t paired = int64_t(get(m, "paired")), unpaired = int64_t(get(m, "unpaired"));
      int64_t reads = int64_t(get(m, "reads")), duped = int64_t(get(m, "duped"));
      int64_t dupedPaired = int64_t(get(m, "duped_paired")), optical = int64_t(get(m, "optical_dup"));
      // A library whose reads are all secondary, supplementary or unmapped
      // examined nothing: its fraction is 0 rather than a division by zero.
      double fraction = (reads == 0 || paired + unpaired == 0) ? 0.0 : double(duped) / double(paired + unpaired);
      // "paired" counts reads, so halving gives pairs: 200 paired and 40 duped_paired reads give P
      // = 100 and U = 80. Optical pairs come off the examined count only.
      int64_t P = paired / 2, U = P - dupedPaired / 2;
      int64_t size = estimateLibrarySize(P - optical, U);
      fprintf(fp, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", name.empty() ? "Unknown Library" : name.c_str(),
              long(unpaired), long(P), long(get(m, "secondary_supplementary")), long(get(m, "unmapped")),
              long(get(m, "duped_unpaired")), long(dupedPaired / 2), long(optical), fraction, (long long)size);
      // Row k is the expected number of unique pairs after k times the present sequencing,
      // relative to U. With P = 100, U = 80 and size 215, row 1 is about 1.0 and row 2 about 1.63.
      if (counters.size() == 1 && size > 0) {
        fputs("\n#HISTOGRAM\nBIN\tVALUE\n", fp);
        double C = double(size);
        for (int k = 1; k <= 100; k++)
          fprintf(fp, "%.1f\t%f\n", double(k), C * (1 - std::exp(-k * double(P) / C)) / double(U));
      }
    }
  }
  // The error flag must be read before fclose, after which the stream is gone.
  int bad = ferror(fp);
  if (fclose(fp) != 0 || bad) {
    int e = errno ? errno : EIO;
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), "Dedup", path.c_str(), strerror(e)));
  }
}

void readPartialMetrics(const std::string& path, std::vector<std::map<std::string, uint64_t>>& counters,
                        std::vector<std::string>& libraries) {
  FILE* fp = fopen(path.c_str(), "r");
  if (!fp) throw std::runtime_error("Dedup: cannot open file " + path + ", " + strerror(errno));
  std::vector<std::string> names;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // Line buffer and stream are raw resources, so both are released before the throw.
  auto fail = [&]() {
    free(line);
    fclose(fp);
    throw std::runtime_error("Dedup: cannot read file " + path);
  };
  // Library indices are bounded by the libraries named so far (this file's
  // names, or those of an earlier file): a corrupt index must not make us
  // grow the totals without bound or invent libraries.
  while ((n = getline(&line, &cap, fp)) != -1) {
    // An empty name still takes a slot; otherwise the indices of the later libraries would shift.
    if (strncmp(line, "#LIBRARY", 8) == 0) {
      char word[4096];
      if (sscanf(line + 8, "%4095s", word) == 1)
        names.emplace_back(word);
      else
        names.emplace_back();
      continue;
    }
    if (line[0] == '#') continue;
    int lib;
    char cname[256];
    ssize_t count;
    char extra;
    // The trailing %c catches surplus text: a good line converts exactly three items, and a fourth
    // makes it malformed.
    if (sscanf(line, "%d %255s %zd %c", &lib, cname, &count, &extra) != 3) fail();
    size_t limit = libraries.empty() ? names.size() : libraries.size();
    if (lib < 0 || size_t(lib) >= limit || count < 0) fail();
    if (counters.size() <= size_t(lib)) counters.resize(size_t(lib) + 1);
    counters[size_t(lib)][cname] += uint64_t(count);
  }
  bool bad = ferror(fp);
  free(line);
  fclose(fp);
  if (bad) throw std::runtime_error("Dedup: cannot read file " + path);
  // The first file to supply names fixes the list; names in later files are parsed but not stored.
  if (libraries.empty()) libraries = names;
  if (counters.size() < libraries.size()) counters.resize(libraries.size());
}
