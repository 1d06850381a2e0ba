// Tab-separated text files of copy-number analysis: the read-count table of
// all samples, the tangent-normalised coverage of the cases, the panel's
// diagnostic dump, and the reader of the first two.
//
// Every writer writes a temporary beside its file and renames it into place
// when complete; the finished file is entered in the run's cleanup registry,
// so a run that fails later removes it unless the caller drops the entry (the
// read-count table is kept on purpose). Open and close failures throw
// std::runtime_error naming the file and the system's reason.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/target_weight_matrix.h"

// A text file written under a temporary name. commit() renames it into
// place; destruction without commit removes the temporary.
class CnvTextFile {
 public:
  explicit CnvTextFile(const std::string& path);
  ~CnvTextFile();
  CnvTextFile(const CnvTextFile&) = delete;
  CnvTextFile& operator=(const CnvTextFile&) = delete;

  FILE* get() const { return f_; }
  // Closes, renames and enters the finished file in the cleanup registry.
  void commit();

 private:
  std::string path_;
  FILE* f_ = nullptr;
};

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
