// Shared helpers of the PairHMM tests: random cases, an independent
// long-double forward algorithm, and engine runs on fresh threads.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/pairhmm/pairhmm.h"

namespace phmm_test {

// Builds random alignment cases from a seeded generator and scores a read against a haplotype with
// a slow reference recurrence. A case goes from randomCase either to oracle, one haplotype at a
// time, or through prepare into an engine. onFreshThread wraps an engine run and changes the
// process-wide environment while it lasts, so two such calls must not overlap.
struct Case {
  std::string read;
  // One entry per read base; oracle and prepare index all three by read position.
  std::vector<int> bq, iq, dq;
  int gcp = 10;
  std::vector<std::string> haps;
};

inline std::string randomBases(std::mt19937& rng, int n, double nRate) {
  static const char kB[] = "ACGT";
  std::string s(n, 'A');
  std::uniform_real_distribution<double> u(0, 1);
  for (auto& c : s) c = u(rng) < nRate ? 'N' : kB[rng() % 4];
  return s;
}

// Mutates a copy of `s` at a few places (substitution, insertion, deletion).
inline std::string mutate(std::mt19937& rng, std::string s, int edits) {
  static const char kB[] = "ACGT";
  for (int e = 0; e < edits && !s.empty(); ++e) {
    // Needs a non-empty string, as a modulo by zero is undefined; p is always an existing base, so
    // insertions never append.
    size_t p = rng() % s.size();
    switch (rng() % 3) {
      case 0: s[p] = kB[rng() % 4]; break;
      case 1: s.insert(s.begin() + p, kB[rng() % 4]); break;
      // A single base is kept, so non-empty input never becomes empty.
      default: if (s.size() > 1) s.erase(s.begin() + p); break;
    }
  }
  return s;
}

// A read drawn from a haplotype with errors, or random, qualities realistic
// (ins/del within 80 of each other so the tabulated match-to-match value is
// the exact 1 - (e_ins + e_del)).
inline Case randomCase(std::mt19937& rng, int maxRead, int maxHap, bool withGapQuals, int nHaps) {
  Case c;
  int H = 1 + rng() % maxHap;
  std::string base = randomBases(rng, H, 0.02);
  c.haps.push_back(base);
  // Copies of copies accumulate insertions and can outgrow maxHap: from 100 bases, two generations
  // can reach 106.
  for (int h = 1; h < nHaps; ++h) c.haps.push_back(mutate(rng, c.haps[rng() % c.haps.size()], 1 + rng() % 3));
  int L = 1 + rng() % maxRead;
  if (rng() % 4 == 0 || (int)base.size() < 2) {
    c.read = randomBases(rng, L, 0.02);
  } else {
    int start = rng() % base.size();
    // Lets a read run past the haplotype's end and wrap: length 5 with start 3 gives 2 + 5 = 7
    // bases.
    std::string src = base.substr(start) + base;
    c.read = mutate(rng, src.substr(0, std::min<size_t>(L, src.size())), rng() % 4);
    if (c.read.empty()) c.read = "A";
    if ((int)c.read.size() > maxRead) c.read.resize(maxRead);
    if (rng() % 10 == 0) c.read[rng() % c.read.size()] = 'N';
  }
  // Edits and trimming may have changed the length, so the quality arrays follow the final read.
  L = c.read.size();
  c.bq.resize(L);
  c.iq.resize(L);
  c.dq.resize(L);
  for (int i = 0; i < L; ++i) {
    // One base in ten gets a quality of 0 to 5, the rest 10 to 40.
    c.bq[i] = rng() % 10 == 0 ? rng() % 6 : 10 + rng() % 31;
    c.iq[i] = withGapQuals ? 10 + rng() % 60 : 45;
    c.dq[i] = withGapQuals ? 10 + rng() % 60 : 45;
  }
  c.gcp = 8 + rng() % 5;
  return c;
}

// Plain forward algorithm, initial deletion row 1/H, in long double.
inline double oracle(const Case& c, const std::string& hap) {
  using LD = long double;
  const int L = c.read.size(), H = hap.size();
  auto err = [](int q) { return powl(10.0L, -q / 10.0L); };
  std::vector<LD> M((L + 1) * (H + 1), 0), X(M.size(), 0), Y(M.size(), 0);
  auto at = [&](int i, int k) { return i * (H + 1) + k; };
  // The read may start at any haplotype position at equal cost.
  for (int k = 0; k <= H; ++k) Y[at(0, k)] = 1.0L / H;
  for (int i = 1; i <= L; ++i) {
    int j = i - 1;
    LD sum = err(c.iq[j]) + err(c.dq[j]);
    // Clamps at zero for very low gap qualities; 10 and 10 give 1 - 0.2 = 0.8.
    LD mm = sum >= 1 ? 0 : 1 - sum;
    LD gm = 1 - err(c.gcp), mi = err(c.iq[j]), ii = err(c.gcp), md = err(c.dq[j]), dd = err(c.gcp);
    LD em = 1 - err(c.bq[j]), ex = err(c.bq[j]) / 3;
    for (int k = 1; k <= H; ++k) {
      char r = c.read[j], h = hap[k - 1];
      // An N on either side counts as a match.
      LD e = (h != 'N' && r != 'N' && h != r) ? ex : em;
      M[at(i, k)] = (M[at(i - 1, k - 1)] * mm + (X[at(i - 1, k - 1)] + Y[at(i - 1, k - 1)]) * gm) * e;
      X[at(i, k)] = M[at(i - 1, k)] * mi + X[at(i - 1, k)] * ii;
      // Reads the current row, so k must ascend and M be filled first.
      Y[at(i, k)] = M[at(i, k - 1)] * md + Y[at(i, k - 1)] * dd;
    }
  }
  LD p = 0;
  // Summing the whole last row leaves trailing haplotype bases free.
  for (int k = 1; k <= H; ++k) p += M[at(L, k)] + X[at(L, k)];
  // The log is taken before narrowing, so tiny probabilities do not underflow in double.
  return double(log10l(p));
}

// Measures the real haplotypes, since mutated ones may exceed randomCase's limit; returns 0 if
// there are none.
inline int maxHapLen(const Case& c) {
  int m = 0;
  for (auto& h : c.haps) m = std::max<int>(m, h.size());
  return m;
}

inline void prepare(PairHMM::Engine& e, const Case& c, int maxRead, int maxHap) {
  e.init(maxRead, maxHap, maxRead);
  const int L = c.read.size();
  for (int i = 0; i < L; ++i) e.setReadPosition(L, i, c.bq[i], c.iq[i], c.dq[i], c.gcp);
}

// Runs fn on a new thread (fresh engine slots, default MXCSR) with `phmm`
// set to name ("" unsets it).
inline void onFreshThread(const std::string& name, const std::function<void()>& fn) {
  std::string saved;
  const char* old = getenv("phmm");
  bool had = old != nullptr;
  // Copied because setenv may invalidate the pointer from getenv.
  if (had) saved = old;
  if (name.empty())
    unsetenv("phmm");
  else
    setenv("phmm", name.c_str(), 1);
  std::exception_ptr ex;
  std::thread t([&] {
    try {
      fn();
    } catch (...) {
      // An exception escaping a thread function would terminate the process, so it is carried to
      // the caller.
      ex = std::current_exception();
    }
  });
  t.join();
  if (had)
    setenv("phmm", saved.c_str(), 1);
  else
    unsetenv("phmm");
  // Rethrown only after the environment is restored, so a failing fn does not leak its setting
  // into later tests.
  if (ex) std::rethrow_exception(ex);
}

inline const std::vector<std::string>& allEngineNames() {
  static const std::vector<std::string> v = {"drh",    "frh",    "dhr",    "fhr",
                                             "drhsse", "frhsse", "dhrsse", "fhrsse",
                                             "drhavx", "frhavx", "dhravx", "fhravx"};
  return v;
}

}  // namespace phmm_test
