// The panel-of-normals HDF5 file: PanelFile and the panel's writer and
// loader. Objects are created without modification times, so the same panel
// always gives the same bytes.
#include "algo/cnv/panel_file.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "algo/cnv/panel_of_normals.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"

namespace {

// One HDF5 identifier of the C interface, closed once by `closer`: by
// close(), which reports a failure, or else on the way out, where a failure
// is ignored (the write has failed already). The identifier is forgotten
// before it is closed, so nothing closes it a second time.
class Handle {
 public:
  // The constructor takes the result of a create call unchecked: a negative identifier means the
  // call failed. Callers test get() < 0, and the destructor leaves such an identifier alone.
  Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), closer_(closer) {}
  ~Handle() {
    if (id_ >= 0) closer_(id_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  hid_t get() const { return id_; }
  // Returns false only when the library refuses the close. A handle that holds no identifier
  // counts as closed, so a second call returns true.
  bool close() {
    const hid_t id = id_;
    id_ = H5I_INVALID_HID;
    return id < 0 || closer_(id) >= 0;
  }

 private:
  hid_t id_;
  herr_t (*closer_)(hid_t);
};

}  // namespace

// close() may throw, and an exception leaving a destructor ends the program, so it is swallowed
// here. Code that must know whether the file was completed calls close() itself first.
PanelFile::~PanelFile() {
  try {
    close();
  } catch (const H5::Exception&) {
    // A file that could not be completed is removed by its writer.
  }
}

// Both members are emptied before the library is asked to close, so the destructor finds nothing
// left to do after an explicit close(), even one that threw.
void PanelFile::close() {
  if (file) {
    std::unique_ptr<H5::H5File> f = std::move(file);
    f->close();
  }
  if (writing_ >= 0) {
    const hid_t id = writing_;
    writing_ = H5I_INVALID_HID;
    if (H5Fclose(id) < 0) throw H5::FileIException("PanelFile::close", "H5Fclose failed");
  }
}

// Any flag other than kTruncate opens the file read-only through the C++ wrapper in `file`;
// kTruncate fills writing_ instead, and id() picks whichever is set. HDF5's own error printing is
// switched off first, because failures are reported through exceptions.
void PanelFile::open(const std::string& p, unsigned flags) {
  H5::Exception::dontPrint();
  path = p;
  if (flags == kTruncate) {
    const Handle fcpl(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
    if (fcpl.get() < 0) throw H5::PropListIException("PanelFile::open", "H5Pcreate failed");
    H5Pset_obj_track_times(fcpl.get(), false);
    writing_ = H5Fcreate(p.c_str(), H5F_ACC_TRUNC, fcpl.get(), H5P_DEFAULT);
    if (writing_ < 0) throw H5::FileIException("PanelFile::open", "H5Fcreate failed");
  } else {
    file = std::make_unique<H5::H5File>(p, H5F_ACC_RDONLY);
    // The error_code form does not throw. A size that cannot be read becomes 0, and openChecked
    // then refuses every dataset that has elements.
    std::error_code ec;
    fileBytes_ = std::filesystem::file_size(p, ec);
    if (ec) fileBytes_ = 0;
  }
}

// H5Lexists reports an error, not a plain no, when a parent of the path is missing, so the path is
// tested one prefix at a time. For "/version/values" the search starts after the leading slash,
// tests "/version", then the full path. A negative result counts as absent.
bool PanelFile::exists(const char* p) const {
  // Each level must exist before the next may be asked for.
  std::string prefix;
  const std::string full = p;
  size_t pos = 1;
  while (pos <= full.size()) {
    const size_t slash = full.find('/', pos);
    prefix = full.substr(0, slash);
    if (H5Lexists(id(), prefix.c_str(), H5P_DEFAULT) <= 0) return false;
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Makes one level only: the default link properties create no missing parents, so `group` must sit
// directly below the root or below an existing group.
void PanelFile::ensureGroup(const char* group) {
  if (exists(group)) return;
  const Handle gcpl(H5Pcreate(H5P_GROUP_CREATE), H5Pclose);
  H5Pset_obj_track_times(gcpl.get(), false);
  // Closed explicitly, so that a failure reaches the caller instead of being dropped by the
  // handle's destructor.
  Handle g(H5Gcreate2(id(), group, H5P_DEFAULT, gcpl.get(), H5P_DEFAULT), H5Gclose);
  if (g.get() < 0 || !g.close())
    throw H5::GroupIException("PanelFile::ensureGroup", std::string("cannot create group ") + group);
}

// Shared by all the typed writers. `type` serves both as the stored type and as the memory type,
// so `data` must hold the product of `dims` elements of exactly that type, last dimension varying
// fastest. The early return for an existing dataset keeps the first values written.
void PanelFile::writeDataset(const char* group, const char* dataset, const H5::DataType& type, int rank,
                             const hsize_t* dims, const void* data) {
  ensureGroup(group);
  const std::string full = std::string(group) + dataset;
  if (exists(full.c_str())) return;
  // Held in handles because each check below can throw, and an identifier left open would keep the
  // file from being fully closed.
  const Handle space(H5Screate_simple(rank, dims, nullptr), H5Sclose);
  const Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  if (space.get() < 0 || dcpl.get() < 0) throw H5::DataSetIException("PanelFile::writeDataset", "cannot describe " + full);
  H5Pset_obj_track_times(dcpl.get(), false);
  Handle ds(H5Dcreate2(id(), full.c_str(), type.getId(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose);
  if (ds.get() < 0) throw H5::DataSetIException("PanelFile::writeDataset", "cannot create " + full);
  if (H5Dwrite(ds.get(), type.getId(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
    throw H5::DataSetIException("PanelFile::writeDataset", "cannot write " + full);
  if (!ds.close()) throw H5::DataSetIException("PanelFile::writeDataset", "cannot close " + full);
}

// With no values the dataset is left out altogether rather than stored empty, so readDoubles later
// returns false for it.
void PanelFile::writeDoubles(const char* group, const char* dataset, const double* values, int count) {
  if (!values || count <= 0) return;
  const hsize_t dims[1] = {hsize_t(count)};
  writeDataset(group, dataset, H5::PredType::NATIVE_DOUBLE, 1, dims, values);
}

// HDF5 stores the last dimension contiguously, so a row-major array with dimensions rows by cols
// keeps the matrix's own orientation.
void PanelFile::writeMatrix(const char* group, const char* dataset, const Matrix* m) {
  if (!m) return;
  std::unique_ptr<double[]> a = m->toRowMajorArray();
  const hsize_t dims[2] = {hsize_t(m->rows), hsize_t(m->cols)};
  writeDataset(group, dataset, H5::PredType::NATIVE_DOUBLE, 2, dims, a.get());
}

// A column-major array described with swapped dimensions is the transpose, with no values moved. A
// matrix of 3 rows and 2 columns, (a b), (c d), (e f), gives a c e b d f, stored as 2 by 3: the
// first stored row is the first column.
void PanelFile::writeTransposedMatrix(const char* group, const char* dataset, const Matrix* m) {
  if (!m) return;
  std::unique_ptr<double[]> a = m->toColumnMajorArray();
  const hsize_t dims[2] = {hsize_t(m->cols), hsize_t(m->rows)};
  writeDataset(group, dataset, H5::PredType::NATIVE_DOUBLE, 2, dims, a.get());
}

// HDF5 takes variable-length texts as an array of char pointers, so every text must stay alive and
// end in a zero byte until the write returns.
void PanelFile::writeStrings(const char* group, const char* dataset, const char* const* texts, int count) {
  if (!texts || count <= 0) return;
  const H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  const hsize_t dims[1] = {hsize_t(count)};
  writeDataset(group, dataset, type, 1, dims, texts);
}

// Stores three texts per target, contig, start and end, in one flat list. The zero-based begin
// becomes a one-based start while the end stays: begin 99 and end 200 are written as "100" and
// "200". The loader reverses this.
void PanelFile::writeTargets(const char* group, const char* dataset, const std::vector<const TargetInterval*>& targets) {
  if (targets.empty()) return;
  const double cols = 3.0;
  // save() comes here once for each target list; the later calls find this dataset present and
  // skip it.
  writeDoubles("/num_target_cols", "/values", &cols, 1);
  std::vector<std::string> texts;
  texts.reserve(targets.size() * 3);
  for (const TargetInterval* t : targets) {
    texts.emplace_back(t->contig);
    texts.push_back(qv::format("%u", t->begin + 1));
    texts.push_back(qv::format("%u", t->end));
  }
  // Pointers are gathered only once `texts` is complete, since a vector that grows may move its
  // strings and leave earlier c_str() results dangling.
  std::vector<const char*> ptrs;
  for (auto& s : texts) ptrs.push_back(s.c_str());
  writeStrings(group, dataset, ptrs.data(), int(ptrs.size()));
}

// The names follow the order of `targets`, and the loader pairs them by position with the triples
// from writeTargets, so both must be given the same list.
void PanelFile::writeTargetNames(const char* group, const char* dataset,
                                 const std::vector<const TargetInterval*>& targets) {
  if (targets.empty()) return;
  std::vector<const char*> ptrs;
  for (const TargetInterval* t : targets) ptrs.push_back(t->name.c_str());
  writeStrings(group, dataset, ptrs.data(), int(ptrs.size()));
}

// The gate for all reads: presence, rank, type class and plausible size are checked in turn, and
// an HDF5 exception on the way counts as a refusal. `ds` and `dims` are to be used only after it
// returns true.
bool PanelFile::openChecked(const char* p, H5T_class_t cls, int rank, H5::DataSet& ds, std::vector<hsize_t>& dims) {
  if (!exists(p)) return false;
  try {
    ds = file->openDataSet(p);
    H5::DataSpace space = ds.getSpace();
    // Compared before the extents are fetched, because getSimpleExtentDims writes one entry per
    // dimension and `dims` has room for just `rank` of them.
    if (space.getSimpleExtentNdims() != rank) return false;
    dims.assign(size_t(rank), 0);
    space.getSimpleExtentDims(dims.data());
    const H5::DataType type = ds.getDataType();
    if (type.getClass() != cls) return false;
    // A size the file cannot hold is refused before any allocation.
    uint64_t count = 1;
    for (hsize_t d : dims) {
      // Dividing the limit avoids overflow in the product. For 2^21 by 2^20, count is 2^21 after
      // the first step and the quotient is 2^20, so it is refused. The test for 0 prevents
      // division by zero; an empty dimension makes the count 0.
      if (d != 0 && count > (uint64_t(1) << 40) / d) return false;
      count *= d;
    }
    // The lower bound of 1 keeps the divisor nonzero. With 8-byte doubles, a file of 8000 bytes
    // can pass at most 1000 elements.
    const uint64_t elementBytes = cls == H5T_STRING ? 16 : std::max<size_t>(type.getSize(), 1);
    if (count > fileBytes_ / elementBytes) return false;
    // readStrings receives pointers allocated by the library, which does not fit fixed-length
    // texts.
    if (cls == H5T_STRING && !ds.getStrType().isVariableStr()) return false;
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

// HDF5 converts the stored floating-point type to native double while reading. A dataset of length
// 0 succeeds with an empty vector, so callers that need a value must test for that.
bool PanelFile::readDoubles(const char* p, std::vector<double>& out) {
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  if (!openChecked(p, H5T_FLOAT, 1, ds, dims)) return false;
  try {
    out.assign(size_t(dims[0]), 0.0);
    if (!out.empty()) ds.read(out.data(), H5::PredType::NATIVE_DOUBLE);
    return true;
  } catch (const H5::Exception&) {
    return false;
  }
}

// Gives the matrix as it lies in the file, dims[0] rows by dims[1] columns. At least one element
// is allocated even when a dimension is 0, and the read is then skipped.
bool PanelFile::readMatrix(const char* p, std::unique_ptr<RowMajorMatrix>& out) {
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  bool ok = openChecked(p, H5T_FLOAT, 2, ds, dims);
  if (ok) {
    try {
      out = std::make_unique<RowMajorMatrix>(int(dims[0]), int(dims[1]),
                                             new double[std::max<size_t>(size_t(dims[0] * dims[1]), 1)]);
      if (dims[0] * dims[1] > 0) ds.read(out->data(), H5::PredType::NATIVE_DOUBLE);
    } catch (const H5::Exception&) {
      ok = false;
    }
  }
  if (!ok) std::fprintf(stderr, "Dataset at %s is not found.\n", p);
  return ok;
}

bool PanelFile::readStrings(const char* p, std::vector<std::string>& out) {
  out.clear();
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  bool ok = openChecked(p, H5T_STRING, 1, ds, dims);
  if (ok) {
    // Read in the file's character set, so texts written as UTF-8 by other
    // tools are taken as they are.
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    // Starts as null pointers, so entries that a failed read leaves unfilled are not mistaken for
    // allocated texts when the buffer is reclaimed.
    std::vector<char*> buf(size_t(dims[0]), nullptr);
    try {
      type.setCset(ds.getStrType().getCset());
      if (!buf.empty()) ds.read(buf.data(), type);
      out.reserve(buf.size());
      for (char* s : buf) out.emplace_back(s ? s : "");
    } catch (const H5::Exception&) {
      ok = false;
    }
    // The library allocated each text, so they are handed back to it here, after the copies were
    // made and also when the read failed.
    if (!buf.empty()) {
      H5::DataSpace space = ds.getSpace();
      H5Dvlen_reclaim(type.getId(), space.getId(), H5P_DEFAULT, buf.data());
    }
  }
  if (!ok) std::fprintf(stderr, "Dataset at %s is not found.\n", p);
  return ok;
}

// ---- The panel's writer.

void PanelOfNormals::save(const char* path) const {
  const std::string target = path;
  // HDF5 makes the file itself, by name: the output's temporary is made
  // first, then truncated by HDF5. A stream is refused when the output is
  // claimed; one not claimed is refused here.
  if (outputs::is_direct(target))
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), "CNV", path,
                                        "an HDF5 panel cannot be written to a stream"));
  std::string temp;
  {
    const int fd = outputs::open(target);
    if (fd < 0)
      throw std::runtime_error(
          qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), "CNV", path, std::strerror(errno)));
    ::close(fd);
    temp = outputs::for_reading(target);
  }
  // The output is removed before throwing, so no half-written panel remains. `detail` is already a
  // string of its own when this runs, so the removal cannot change the reported reason.
  auto fail = [&](const std::string& detail) {
    outputs::remove(target);
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), "CNV", path, detail.c_str()));
  };
  // Cleared so that a nonzero value in the handler below was set during this write.
  errno = 0;
  try {
    PanelFile f;
    f.open(temp, PanelFile::kTruncate);
    const TargetWeightMatrix* w = fntControlMatrix;
    const TargetWeightMatrix* q = logNormals;
    static const std::vector<const TargetInterval*> kNone;
    const auto& wTargets = w ? w->targets : kNone;
    const auto& qTargets = q ? q->targets : kNone;
    const double v = version;
    f.writeDoubles("/version", "/values", &v, 1);
    f.writeTargets("/targets", "/block0_values", wTargets);
    f.writeTargets("/raw_targets", "/block0_values", rawTargets);
    f.writeTargets("/log_normals_targets", "/block0_values", qTargets);
    f.writeDoubles("/target_factors", "/values", targetFactors.data(), int(targetFactors.size()));
    f.writeDoubles("/target_variances", "/block0_values", targetVariances.get(), numTargets);
    // In the file, targets run along the columns of all five matrices. Matrices held as targets by
    // samples, or targets by components, are therefore written transposed, while the two
    // pseudo-inverses already have that shape and are written as they are.
    f.writeTransposedMatrix("/fnt_control_matrix", "/block0_values", w);
    f.writeTransposedMatrix("/log_normals", "/block0_values", q);
    f.writeMatrix("/log_normals_pinv", "/block0_values", logNormalsPinv.get());
    f.writeTransposedMatrix("/reduced_pon", "/block0_values", reducedPon.get());
    f.writeMatrix("/reduced_pon_pinv", "/block0_values", reducedPonPinv.get());
    f.writeTargetNames("/target_factors", "/index", wTargets);
    f.writeTargetNames("/raw_targets", "/index", rawTargets);
    f.writeTargetNames("/reduced_pon", "/axis1", qTargets);
    if (w) f.writeStrings("/fnt_control_matrix", "/axis0", w->sampleNames.data(), int(w->sampleNames.size()));
    if (q) f.writeStrings("/log_normals", "/block0_items", q->sampleNames.data(), int(q->sampleNames.size()));
    // A count of -1, which load() sets when a panel has no singular values, writes nothing, so
    // their absence survives loading and saving.
    f.writeDoubles("/log_normals_singular_values", "/block0_values", logNormalsSingularValues.get(),
                   numSingularValues);
    // Must stay inside the try: data may reach the disk only on closing, and the destructor would
    // hide a failure.
    f.close();
  } catch (const H5::Exception& e) {
    fail(errno ? std::strerror(errno) : e.getDetailMsg());
  }
}

// ---- The panel's loader.

PanelOfNormals::PanelOfNormals(const char* path) { load(path); }

// Reads all texts first, then builds targets and matrices from them, checking each size against
// the lists already loaded. A file that cannot be opened gives std::invalid_argument; missing or
// inconsistent contents give std::runtime_error.
void PanelOfNormals::load(const char* path) {
  errno = 0;
  PanelFile f;
  try {
    f.open(path, PanelFile::kReadOnly);
  } catch (const H5::Exception&) {
    // The known line first, then the file and the system's reason.
    const int e = ::access(path, R_OK) == 0 ? 0 : errno;
    // `e` is 0 when the path is readable, in which case the contents are blamed instead of the
    // system.
    std::string text = with_explanation("Failed to open Panel of Normals input file.",
                                        qv::format("%s: %s", path, e ? std::strerror(e) : "not an HDF5 file"));
    text.pop_back();
    throw std::invalid_argument(text);
  }
  // This always throws, so code after a check that calls it may rely on the condition having held.
  auto malformed = [path](const char* dataset) {
    throw std::runtime_error(
        qv::format("Panel of Normals input file %s is malformed: %s\n", path, dataset));
  };
  try {
    std::vector<double> versionValues;
    if (!f.readDoubles("/version/values", versionValues) || versionValues.empty() || versionValues[0] != 6.0)
      throw std::runtime_error("Failed to load version from Panel of Normals input file.\n");
    version = versionValues[0];
    ownsData = true;

    struct TextSet {
      const char* path;
      const char* message;
      std::vector<std::string> values;
    };
    // The entries are picked by position below: names 0, 1 and 2 belong to target lists 3, 4 and
    // 5, and 6 and 7 are the sample names. Reordering the table means changing those indices too.
    TextSet texts[] = {
        {"/target_factors/index", "Failed to load target names from Panel of Normals input file.\n", {}},
        {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n", {}},
        {"/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n", {}},
        {"/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n", {}},
        {"/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n", {}},
        {"/log_normals_targets/block0_values", "Failed to load panel target list from Panel of Normals input file.\n",
         {}},
        {"/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n", {}},
        {"/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n", {}},
    };
    for (TextSet& t : texts)
      if (!f.readStrings(t.path, t.values)) throw std::runtime_error(t.message);

    if (!f.readDoubles("/target_factors/values", targetFactors))
      throw std::runtime_error(
          "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
    std::vector<double> variances;
    if (!f.readDoubles("/target_variances/block0_values", variances))
      throw std::runtime_error("Failed to load target variances from Panel of Normals input file.\n");
    // Provisional: the count is set again from the pseudo-inverse's columns once the checks have
    // shown that both equal the number of panel targets.
    numTargets = int32_t(variances.size());
    targetVariances.reset(new double[std::max<size_t>(variances.size(), 1)]);
    std::copy(variances.begin(), variances.end(), targetVariances.get());

    // Target records from three texts each, named by the index dataset.
    auto buildTargets = [&](const TextSet& triples, const TextSet& names) {
      // Guarantees that index 3 * i + 2 below stays within the triples.
      if (triples.values.size() != 3 * names.values.size()) malformed(triples.path);
      std::vector<const TargetInterval*> out;
      for (size_t i = 0; i < names.values.size(); ++i) {
        // Accepts plain digits only, at most ten of them, so std::stoull can neither throw nor
        // take a sign. Ten digits can still exceed 32 bits: "4294967295" passes and "4294967296"
        // is refused.
        auto number = [&](const std::string& s) {
          if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
            malformed(triples.path);
          const unsigned long long v = std::stoull(s);
          if (v > 4294967295ull) malformed(triples.path);
          return uint32_t(v);
        };
        const uint32_t start = number(triples.values[3 * i + 1]);
        const uint32_t end = number(triples.values[3 * i + 2]);
        // Starts are one-based; 0 would wrap round to the largest unsigned value when 1 is
        // subtracted.
        if (start == 0) malformed(triples.path);
        // The target keeps a bare pointer into this text, and the returned list keeps pointers to
        // the targets. Both containers must therefore leave their elements in place while they
        // grow.
        ownedTexts_.push_back(triples.values[3 * i]);
        TargetInterval t;
        t.contig = ownedTexts_.back().c_str();
        t.begin = start - 1;
        t.end = end;
        t.name = names.values[i];
        ownedTargets_.push_back(std::move(t));
        out.push_back(&ownedTargets_.back());
      }
      return out;
    };
    // The file holds one row per sample, so 2 samples and 3 targets must arrive as 2 by 3; the
    // transpose then restores the targets by samples layout used in memory.
    auto buildMatrix = [&](const char* dataset, const std::vector<const TargetInterval*>& targets,
                           const TextSet& samples, std::unique_ptr<TargetWeightMatrix>& out) {
      std::unique_ptr<RowMajorMatrix> m;
      if (!f.readMatrix(dataset, m))
        throw std::runtime_error("Failed to load target normalized count from Panel of Normals input file.\n");
      if (size_t(m->rows) != samples.values.size() || size_t(m->cols) != targets.size()) malformed(dataset);
      std::unique_ptr<RowMajorMatrix> t = m->transpose();
      out = std::make_unique<TargetWeightMatrix>(*t);
      for (const std::string& s : samples.values) {
        ownedTexts_.push_back(s);
        out->sampleNames.push_back(ownedTexts_.back().c_str());
      }
      out->targets = targets;
    };
    const std::vector<const TargetInterval*> wTargets = buildTargets(texts[3], texts[0]);
    if (targetFactors.size() != wTargets.size()) malformed("/target_factors/values");
    buildMatrix("/fnt_control_matrix/block0_values", wTargets, texts[6], ownedFnt_);
    fntControlMatrix = ownedFnt_.get();
    const std::vector<const TargetInterval*> qTargets = buildTargets(texts[5], texts[2]);
    buildMatrix("/log_normals/block0_values", qTargets, texts[7], ownedLogNormals_);
    logNormals = ownedLogNormals_.get();
    rawTargets = buildTargets(texts[4], texts[1]);

    const size_t qSamples = texts[7].values.size();
    std::unique_ptr<RowMajorMatrix> pinv, reduced, reducedPinv;
    if (!f.readMatrix("/log_normals_pinv/block0_values", pinv))
      throw std::runtime_error("Failed to load target count inverse matrix from Panel of Normals input file.\n");
    if (size_t(pinv->rows) != qSamples || size_t(pinv->cols) != qTargets.size())
      malformed("/log_normals_pinv/block0_values");
    if (!f.readMatrix("/reduced_pon/block0_values", reduced))
      throw std::runtime_error("Failed to load reduced target count matrix from Panel of Normals input file.\n");
    // Only the columns can be checked here: the number of rows is the component count, which this
    // matrix defines and its pseudo-inverse must match.
    if (size_t(reduced->cols) != qTargets.size()) malformed("/reduced_pon/block0_values");
    if (!f.readMatrix("/reduced_pon_pinv/block0_values", reducedPinv))
      throw std::runtime_error(
          "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
    if (reducedPinv->rows != reduced->rows || size_t(reducedPinv->cols) != qTargets.size())
      malformed("/reduced_pon_pinv/block0_values");
    if (variances.size() != qTargets.size()) malformed("/target_variances/block0_values");

    logNormalsPinv = std::make_unique<ColumnMajorMatrix>(*pinv);
    reducedPonPinv = std::make_unique<ColumnMajorMatrix>(*reducedPinv);
    // The row-major [k][targets] array is the column-major targets-by-k one.
    const int k = reduced->rows, m = reduced->cols;
    // With k = 2 and m = 3, the first three values are one stored row and become the first column
    // of the 3 by 2 matrix, undoing writeTransposedMatrix. Ownership passes to the matrix at
    // release().
    std::unique_ptr<double[]> adopted(new double[std::max<size_t>(size_t(k) * size_t(m), 1)]);
    std::copy(reduced->data(), reduced->data() + size_t(k) * size_t(m), adopted.get());
    reducedPon = std::make_unique<ColumnMajorMatrix>(m, k, adopted.release());
    numTargets = logNormalsPinv->cols;
    numSamples = logNormalsPinv->rows;
    numEigenSamples = reducedPonPinv->rows;

    std::vector<double> singular;
    // These values are optional: without them the count is -1, which differs from the 0 of an
    // empty dataset, and loading goes on.
    if (f.exists("/log_normals_singular_values/block0_values") &&
        f.readDoubles("/log_normals_singular_values/block0_values", singular)) {
      numSingularValues = int32_t(singular.size());
      logNormalsSingularValues.reset(new double[std::max<size_t>(singular.size(), 1)]);
      std::copy(singular.begin(), singular.end(), logNormalsSingularValues.get());
    } else {
      numSingularValues = -1;
    }
    f.close();
  } catch (const H5::Exception& e) {
    // Only HDF5 exceptions are reworded here; the errors thrown above for missing or malformed
    // datasets pass through unchanged.
    if (errno)
      throw std::runtime_error(
          qv::format(ERRFMT("%s: Failed to load file %s: %s\n"), "CNV", path, std::strerror(errno)));
    throw std::runtime_error(e.getDetailMsg());
  }
}
