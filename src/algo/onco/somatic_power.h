// Detection power of the tumor-normal callers: how likely a real somatic
// mutation, or a truly reference normal, reaches its LOD threshold at a given
// depth. Exact binomial sums, with a linear interpolation at the threshold
// count so that power changes smoothly with depth. Depths below the table
// size read the table; deeper ones are computed once per calculator and
// depth and kept (loci that deep are visited at every covered position).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

// The smallest alternate count k of n reads whose LOD against the null
// fraction fc reaches T, and the interpolation fraction at k; k = -1 when no
// count does.
std::pair<int32_t, double> minAltReadsForLod(int32_t n, double e, double fc, double T);
// P(Binomial(n, p) >= k) plus fraction * P(Binomial(n, p) = k - 1) when
// k > 0, with p = (1-e)*x + (1-x)*e*d.
double altReadPower(int32_t n, int32_t k, double e, double x, double fraction, double d);
// Probability that a reference normal of depth n reaches LOD T.
double normalPower(int32_t n, double e, double T);

// Values of depths at and above the table size, each computed once and then
// shared between threads.
template <typename V>
class PowerMemo {
 public:
  template <typename F>
  V get(int32_t depth, F compute) const {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = values_.find(depth);
      if (it != values_.end()) return it->second;
    }
    const V v = compute();
    std::lock_guard<std::mutex> lock(mu_);
    return values_.emplace(depth, v).first->second;
  }

 private:
  mutable std::mutex mu_;
  mutable std::unordered_map<int32_t, V> values_;
};

class TumorPowerCalculator {
 public:
  void build(int32_t depths, double e, double fc, double T, double x, bool fullError);
  double power(int32_t depth) const;

 private:
  double compute(int32_t n) const;
  double e_ = 0, fc_ = 0, T_ = 0, x_ = 0;
  bool full_ = true;
  std::vector<double> table_;
  std::unique_ptr<PowerMemo<double>> memo_ = std::make_unique<PowerMemo<double>>();
};

class StrandPowerCalculator {
 public:
  void build(int32_t depths, double e, double fc, double T, double d);
  double power(int32_t depth, double x) const;
  size_t size() const { return minAlt_.size(); }
  int32_t minAlt(int32_t depth) const { return minAlt_[size_t(depth)]; }

 private:
  double e_ = 0, fc_ = 0, T_ = 0, d_ = 0;
  std::vector<int32_t> minAlt_;
  std::vector<double> fraction_;
  std::unique_ptr<PowerMemo<std::pair<int32_t, double>>> memo_ =
      std::make_unique<PowerMemo<std::pair<int32_t, double>>>();
};

class NormalPowerCalculator {
 public:
  void build(int32_t depths, double e, double T);
  double power(int32_t depth) const;

 private:
  double e_ = 0, T_ = 0;
  std::vector<double> table_;
  std::unique_ptr<PowerMemo<double>> memo_ = std::make_unique<PowerMemo<double>>();
};
