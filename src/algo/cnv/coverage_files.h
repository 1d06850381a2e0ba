// Tab-separated text files of copy-number analysis: the read-count table of
// all samples, the tangent-normalised coverage of the cases, the panel's
// diagnostic dump, and the reader of the first two.
//
// Every file is an output claimed at set-up (see the name lists below),
// written under its temporary and put in place with the run's other outputs
// once the whole run has succeeded. Open and close failures throw
// std::runtime_error naming the file and the system's reason.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/target_weight_matrix.h"

// A text file written as an output. close() ends it complete (the run's
// commit puts it in place); destruction before close() removes what was
// written.
class CnvTextFile {
 public:
  explicit CnvTextFile(const std::string& path);
  ~CnvTextFile();
  CnvTextFile(const CnvTextFile&) = delete;
  CnvTextFile& operator=(const CnvTextFile&) = delete;

  FILE* get() const { return f_; }
  // Closes the finished file; throws when it cannot be completed.
  void close();

 private:
  std::string path_;
  FILE* f_ = nullptr;
};

// The files TangentNormalResult::write writes for `prefix` (its debug
// tables too with `debug`), and those PanelOfNormals::dump writes: the
// algorithm that writes them claims each at set-up.
std::vector<std::string> tangentNormalNames(const std::string& prefix, bool debug);
std::vector<std::string> panelDumpNames(const std::string& prefix);

void writeTargetList(const char* path, const std::vector<const TargetInterval*>& targets);
void writeValueList(const char* path, const double* values, int n);

// A matrix read from a read-count table or a tangent-normal file, with the
// target records and sample names it points to.
struct LoadedTargetWeights {
  std::unique_ptr<TargetWeightMatrix> matrix;
  std::deque<TargetInterval> targets;
  std::deque<std::string> texts;
};

// A decimal number written in full: optional sign, digits with an optional
// fraction, optional exponent, finite. False for anything else ("abc",
// "12x", "inf", "nan", hexadecimal, empty), which strtod would read as 0 or
// cut short.
bool parseDecimalNumber(const std::string& s, double& out);

// oneBasedStart: the file's starts are 1-based (a tangent-normal file).
// counts: the values are read counts, so none may be negative.
// Throws std::invalid_argument for a missing or malformed file (a value
// that is not a whole decimal number names its line and column).
std::unique_ptr<LoadedTargetWeights> loadTargetWeightMatrix(const char* path, bool oneBasedStart, bool counts = false);
