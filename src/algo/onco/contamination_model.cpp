// The statistics of the contamination estimate and the parsers of its two
// VCFs: per-site curves over the contamination grid, the probability that a
// site is unreliable, trimming, summing and the 95% interval.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/math/special_functions/beta.hpp>

#include "algo/onco/contamination.h"
#include "readdata/reads/read.h"

// Only the first entry's frequency is read; the second allele supplies just its letter.
// "CEU={A=0.30,G=0.70}" gives minor A, major G and minorFreq 0.30. Every false return comes before
// the first write to `out`, so a failed parse leaves it as it was.
bool parsePopulationAlleles(const char* info, const char* pop, PopulationAlleles& out) {
  const std::string_view text(info);
  const std::string_view name(pop);
  if (name.empty()) return false;
  size_t at = 0;
  for (;;) {
    at = text.find(name, at);
    if (at == std::string_view::npos) return false;
    // One character is passed over between the name and the brace, the '=' of "CEU={": with the
    // name at 0, the brace is expected at index 4.
    const size_t brace = at + name.size() + 1;
    // The name must be a whole entry name: "XCEU={...}" is not CEU's list.
    const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    if (starts && brace < text.size() && text[brace] == '{') break;
    at += 1;
  }
  const size_t open = at + name.size() + 1;
  const size_t close = text.find('}', open);
  if (close == std::string_view::npos) return false;
  const std::string_view list = text.substr(open + 1, close - open - 1);
  const size_t comma = list.find(',');
  if (comma == std::string_view::npos || comma + 1 >= list.size() || list.empty()) return false;
  const size_t eq = list.substr(0, comma).find('=');
  if (eq == std::string_view::npos) return false;
  // strtod needs a terminated string, which a string_view slice is not, hence the copy. Text that
  // isn't a number yields 0.
  const std::string number(list.substr(eq + 1, comma - eq - 1));
  const double freq = std::strtod(number.c_str(), nullptr);
  const char first = list[0], second = list[comma + 1];
  // A frequency above 0.5 makes the first allele the major one, so the minor frequency is its
  // complement: 0.70 becomes 0.30. At exactly 0.5 the first allele counts as minor.
  if (freq > 0.5) {
    out.major = first;
    out.minor = second;
    out.minorFreq = 1 - freq;
  } else {
    out.minor = first;
    out.major = second;
    out.minorFreq = freq;
  }
  return true;
}

namespace {

// Entry `index` of `text` split at `sep`, or false when there are fewer.
bool field(std::string_view text, char sep, size_t index, std::string_view& out) {
  // Empty entries count, so index 1 of "a::b" is an empty value and still returns true.
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    const size_t next = text.find(sep, start);
    if (next == std::string_view::npos) return false;
    start = next + 1;
  }
  const size_t stop = text.find(sep, start);
  out = text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
  return true;
}

}  // namespace

// GT's place in `format` selects the value within the sample's column: "AD:GT" with "0,30:1/1"
// compares entry 1. The match is on text, so a phased "1|1" is false, as is a column too short to
// reach GT.
bool isHomVarGenotype(const char* format, const char* samples, int index) {
  const std::string_view fmt(format);
  size_t gt = 0;
  std::string_view key;
  for (;; ++gt) {
    if (!field(fmt, ':', gt, key)) return false;
    if (key == "GT") break;
  }
  std::string_view column, value;
  if (!field(samples, '\t', size_t(std::max(index, 0)), column)) return false;
  if (!field(column, ':', gt, value)) return false;
  return value == "1/1";
}

void printContaminationPileup(FILE* out, const std::vector<ContaminationObservation>& obs, int mask) {
  std::vector<std::string> lines;
  char buf[1024];
  for (const ContaminationObservation& o : obs) {
    // One shared bit is enough to pass, so a mask of 3 takes observations with either flag.
    if (!(o.flags & mask)) continue;
    // The base is printed as the character code of its letter, so A appears as 65 and an unknown
    // base as 78.
    std::snprintf(buf, sizeof buf, "%s %d %d %d", o.read->name ? o.read->name : "", int(o.read->mapq),
                  int("ACGTN"[o.base < 4 ? o.base : 4]), int(o.qual));
    lines.emplace_back(buf);
  }
  // Sorting the finished text makes the output independent of the order in which observations were
  // collected.
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) std::fprintf(out, "%s\n", l.c_str());
  std::fprintf(out, "Total cnt = %d\n", int(lines.size()));
}

SparseEvents::SparseEvents(uint32_t start, uint32_t end, const std::vector<uint32_t>& positions)
    : counts_(size_t(end - start) + 1, 0), events_(positions), start_(start), end_(end) {
  // Each mark is shifted one place up so that the running sum excludes the position itself. For
  // window 100 to 105 with sites 101 and 103 the counts become 0,0,1,1,2,2, and the count before
  // 103 is 1.
  for (uint32_t p : positions)
    if (p >= start && p < end) counts_[size_t(p - start) + 1] = 1;
  for (size_t i = 1; i < counts_.size(); ++i) counts_[i] += counts_[i - 1];
  // A site's count must equal its index in events_, which lets a count serve as an index into
  // positions(). Positions that are unsorted, repeated or outside the window break this and throw;
  // `end` itself is not a valid site.
  for (size_t r = 0; r < events_.size(); ++r) {
    const uint32_t p = events_[r];
    if (p < start || p >= end || counts_[p - start] != int64_t(r)) throw std::runtime_error("assertion fail");
  }
}

int64_t SparseEvents::getEventCntBefore(uint32_t pos) const {
  if (pos < start_ || pos > end_) throw std::out_of_range("in SparseEvents::getEventCntBefore");
  return counts_[pos - start_];
}

namespace contamination {

int binCount(double precision) { return int(std::ceil(100.0 / precision)) + 1; }

// This is the chance that a fraction exceeds one half after u observations for it and v against,
// starting from a uniform prior. The added ones keep both parameters positive: 0 and 0 give 0.5, 0
// and 1 give 0.25.
double mismatchProbability(int64_t u, int64_t v) {
  // The upper tail directly: 1 - I would lose the digits of a small tail.
  return boost::math::ibetac(double(u + 1), double(v + 1), 0.5);
}

// The curve is added to, not reset, and its size sets the grid, so the caller sizes and zeroes it
// first. `f` is the minor allele's population frequency.
void addObservations(std::vector<double>& bins, bool minor, int q, double f, int64_t count) {
  // Phred scale: quality 20 is an error chance of 0.01. An error is taken to yield each of the
  // three other bases equally often, hence e / 3 below.
  const double e = std::pow(10.0, q / -10.0);
  const double n = double(bins.size());
  const double cnt = double(count);
  // term(c) = a + c * b: the pure sample's chance plus c times the change
  // the contaminant brings.
  double a, b;
  if (minor) {
    a = 1 - e;
    b = ((1 - e) * f + (1 - f) * e / 3) - (1 - e);
  } else {
    // With q = 20 and f = 0.3, a major-allele read has chance 0.0033 in the pure sample and 0.694
    // in the contaminant, so b is about 0.691 and the curve rises with contamination.
    a = e / 3;
    b = (f * e / 3 + (1 - f) * (1 - e)) - e / 3;
  }
  for (size_t k = 0; k < bins.size(); ++k) {
    // The grid runs backwards: bin 0 is full contamination and the last bin is 1/n, so a higher
    // index means less contamination. estimate() relies on this order.
    const double c = 1 - double(k) / n;
    bins[k] += cnt * std::log(a + c * b);
  }
}

size_t trimCount(const std::vector<ContaminationSite*>& sorted, double trimFrac, double trimThresh) {
  // Rounding down caps the trim: at a fraction of 0.01, 250 sites allow 2 and fewer than 100 allow
  // none.
  const size_t most = size_t(std::floor(double(sorted.size()) * trimFrac));
  size_t trimmed = 0;
  while (trimmed < most && trimmed < sorted.size() && sorted[trimmed]->p >= trimThresh) ++trimmed;
  return trimmed;
}

void credibleInterval(const std::vector<double>& posterior, int kmax, int& lo, int& hi) {
  const int last = int(posterior.size()) - 1;
  lo = hi = kmax;
  double s = posterior[size_t(kmax)];
  // When the peak alone holds 95%, one neighbour is still included so that the interval has a
  // width, provided the grid has a second bin.
  if (s >= 0.95) {
    if (kmax > 0)
      lo = kmax - 1;
    else
      hi = std::min(1, last);
    return;
  }
  // Grows one bin at a time from the peak. The comparison uses the end bins already included, and
  // a tie goes to the lower index, so the first step is downwards where possible. For 0.1, 0.5,
  // 0.38, 0.02 with the peak at 1, the sum goes 0.5, 0.6, 0.98 and the interval is bins 0 to 2.
  while (s < 0.95) {
    if (lo == 0) {
      if (hi == last) throw std::runtime_error("error in compute contanmination error bar");
      s += posterior[size_t(++hi)];
    } else if (hi == last) {
      s += posterior[size_t(--lo)];
    } else if (posterior[size_t(lo)] >= posterior[size_t(hi)]) {
      s += posterior[size_t(--lo)];
    } else {
      s += posterior[size_t(++hi)];
    }
  }
}

Estimate estimate(std::vector<ContaminationSite*>& sites, int n, double trimFrac, double trimThresh,
                  bool debug) {
  if (debug) {
    std::fputs("site_results:\n", stderr);
    for (const ContaminationSite* s : sites)
      std::fprintf(stderr, "{site=%s:%d, basesMatching=%lld, basesMismatching=%lld, p=%1.13f}\n", s->contig,
                   s->position + 1, (long long)s->basesMatching, (long long)s->basesMismatching, s->p);
  }
  // trimCount() looks only at the front, so the highest p must come first. Stability keeps tied
  // sites in input order, which decides which of them is trimmed.
  std::stable_sort(sites.begin(), sites.end(),
                   [](const ContaminationSite* a, const ContaminationSite* b) { return a->p > b->p; });
  const size_t trimmed = trimCount(sites, trimFrac, trimThresh);
  if (debug) {
    for (size_t i = 0; i < trimmed; ++i) {
      const ContaminationSite* s = sites[i];
      const double total = double(s->basesMismatching + s->basesMatching);
      std::fprintf(stderr,
                   "Trimming ContaminationData{site=%s:%d, basesMatching=%lld, basesMismatching=%lld, "
                   "mismatchFraction=%1.1f, p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
                   s->contig, s->position + 1, (long long)s->basesMatching, (long long)s->basesMismatching,
                   total > 0 ? double(s->basesMismatching) / total : 0.0, s->p, trimThresh, s->p);
    }
  }
  // `n` must be at least 1, since the peak is read from this vector. If no site contributes, the
  // curve stays flat and bin 0 wins, which reads as 100 percent with est.sites at 0.
  std::vector<double> sums(size_t(n), 0.0);
  Estimate est;
  for (size_t i = trimmed; i < sites.size(); ++i) {
    const ContaminationSite* s = sites[i];
    if (debug)
      std::fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%lld, basesMismatching=%lld, p=%1.13f}\n",
                   s->contig, s->position + 1, (long long)s->basesMatching, (long long)s->basesMismatching, s->p);
    // The curves are logarithms, so adding them multiplies the likelihoods of sites treated as
    // independent.
    for (size_t k = 0; k < sums.size() && k < s->bins.size(); ++k) sums[k] += s->bins[k];
    ++est.sites;
  }
  const int kmax = int(std::max_element(sums.begin(), sums.end()) - sums.begin());
  const double top = sums[size_t(kmax)];
  double total = 0;
  for (double& v : sums) {
    // Sums over many sites are so negative that exp() alone could turn every bin into 0.
    // Subtracting the peak first makes it exactly 1, so the total divided by below is at least 1.
    v = std::exp(v - top);
    total += v;
  }
  for (double& v : sums) v /= total;
  if (debug) {
    std::fprintf(stderr, "total=%3.6f maxIndex=%d normalized bins:\n", total, kmax);
    for (double v : sums) std::fprintf(stderr, "%3.6f\t", v);
    std::fputc('\n', stderr);
  }
  int lo = 0, hi = 0;
  credibleInterval(sums, kmax, lo, hi);
  // Percent per bin. The reversed grid makes `hi` the low end: with n = 1001, a peak at 981 is
  // about 2.0 percent, and bins 978 to 985 give about 1.6 to 2.3.
  const double b = 100.0 / n;
  est.contamination = (n - kmax) * b;
  est.low = (n - hi) * b;
  est.high = (n - lo) * b;
  est.width = (hi - lo) * b;
  return est;
}

}  // namespace contamination
