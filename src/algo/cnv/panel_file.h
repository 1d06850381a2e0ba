// HDF5 access for panel-of-normals files: one object per open file, writing
// rank-1 and rank-2 datasets of doubles and variable-length texts below
// groups created on demand, and reading them back with their sizes checked
// against the file before anything is allocated.
//
// A file being written (and each object made in it) is closed exactly once,
// through the C interface: a close that fails (a full disk) is reported and
// never tried again, not even while unwinding; the library's C++ wrappers
// would close a failed object a second time from their destructors.
#pragma once

#include <H5Cpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"
#include "readdata/ref/interval.h"

class PanelFile {
 public:
  static constexpr unsigned kTruncate = 2;
  static constexpr unsigned kReadOnly = 0;

  PanelFile() = default;
  // Closes the file, ignoring a failure (close() reports it).
  ~PanelFile();
  PanelFile(const PanelFile&) = delete;
  PanelFile& operator=(const PanelFile&) = delete;

  // Throws H5::Exception when the file cannot be opened or created.
  void open(const std::string& path, unsigned flags);
  // Throws H5::Exception when the file written cannot be completed; the
  // file is closed either way.
  void close();

  // Each write creates the group when missing and skips a dataset that
  // already exists; null or empty input writes nothing.
  void writeDoubles(const char* group, const char* dataset, const double* values, int count);
  void writeMatrix(const char* group, const char* dataset, const Matrix* m);
  void writeTransposedMatrix(const char* group, const char* dataset, const Matrix* m);
  void writeStrings(const char* group, const char* dataset, const char* const* texts, int count);
  void writeTargets(const char* group, const char* dataset, const std::vector<const TargetInterval*>& targets);
  void writeTargetNames(const char* group, const char* dataset, const std::vector<const TargetInterval*>& targets);

  // Reads return false when the dataset is missing, of another kind or
  // larger than the file could hold; the matrix and text reads also print
  // "Dataset at %s is not found.\n".
  bool readDoubles(const char* path, std::vector<double>& out);
  bool readMatrix(const char* path, std::unique_ptr<RowMajorMatrix>& out);
  bool readStrings(const char* path, std::vector<std::string>& out);
  bool exists(const char* path) const;

  std::string path;
  // The file opened for reading.
  std::unique_ptr<H5::H5File> file;

 private:
  // The file being read or written.
  hid_t id() const { return file ? file->getId() : writing_; }
  void ensureGroup(const char* group);
  void writeDataset(const char* group, const char* dataset, const H5::DataType& type, int rank,
                    const hsize_t* dims, const void* data);
  // The dataset's dimensions when it is of `cls` and fits in the file.
  bool openChecked(const char* path, H5T_class_t cls, int rank, H5::DataSet& ds, std::vector<hsize_t>& dims);
  uint64_t fileBytes_ = 0;
  hid_t writing_ = H5I_INVALID_HID;  // the file being written
};
