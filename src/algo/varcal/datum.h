// One variant as the recalibration models see it: its annotation vector with
// the flags of missing values, its prior, and what training and scoring write
// back (VQSLOD, culprit annotation, nearest k-means component).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class MultivariateGaussian;

class Datum {
 public:
  Datum() = default;
  virtual ~Datum() = default;
  // Moves stay moves (the virtual destructor would turn them into copies of
  // both vectors): data lists grow by millions of entries.
  Datum(const Datum&) = default;
  Datum(Datum&&) noexcept = default;
  Datum& operator=(const Datum&) = default;
  Datum& operator=(Datum&&) noexcept = default;

  // n annotation values; new values are 0.0 and new ones are flagged missing.
  virtual void resize(size_t n) {
    annotations.resize(n, 0.0);
    missing.resize(n, true);
  }

  double prior = 2.0;  // Phred prior at collection, prior log odds later
  double lod = 0.0;    // positive model's log10 likelihood, then the VQSLOD
  // The nearest component in the k-means start of training; compared by
  // address only.
  MultivariateGaussian* assignedComponent = nullptr;
  int32_t culprit = -1;
  std::vector<double> annotations;  // NaN marks a missing value until normalisation
  std::vector<bool> missing;        // one flag per annotation
};
