// One variant as the recalibration models see it: its annotation vector with
// the flags of missing values, its prior, and what training and scoring write
// back (VQSLOD, held-out VQSLOD, culprit annotation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  // The training fold of this datum (-1: not trained on, or no folds), and
  // its score as lod but from the model of the other folds, which did not
  // see it.
  int32_t fold = -1;
  double heldOutLod = 0.0;
  int32_t culprit = -1;
  std::vector<double> annotations;  // NaN marks a missing value until normalisation
  std::vector<bool> missing;        // one flag per annotation
};
