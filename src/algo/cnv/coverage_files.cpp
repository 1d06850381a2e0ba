/*
 * Writes the text tables of the copy-number run and reads target-by-sample tables back into
 * matrices. Each writer goes through CnvTextFile, which removes a file that is not closed
 * successfully, so a writer must end with close(). File names come from the two name functions,
 * whose order the writers rely on by index. The reader checks each row strictly and returns the
 * matrix together with the strings and targets it points into, so the whole result must stay alive
 * while the matrix is used.
 */
#include "algo/cnv/coverage_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/panel_of_normals.h"
#include "output/cleanup_registry.h"
#include "output/output_file.h"
#include "base/error_format.h"
#include "base/strfmt.h"

namespace {

// The error number is passed in because cleanup calls made before throwing can overwrite errno.
[[noreturn]] void openFailed(const std::string& path, int e) {
  throw std::runtime_error(
      qv::format(ERRFMT("%s: Failed to open file %s: %s\n"), "CNV", path.c_str(), std::strerror(e)));
}

[[noreturn]] void closeFailed(const std::string& path, int e) {
  throw std::runtime_error(
      qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), "CNV", path.c_str(), std::strerror(e)));
}

// A count is written as the integer it is: "%g" would keep six digits and
// lose reads when the table is read back. Derived values keep "%g".
void printValue(FILE* f, double v) {
  // The bound is 2^53, up to which a double holds every integer exactly; it also keeps the cast
  // within long long. A count of 1234567 is written in full, where "%g" would give 1.23457e+06.
  // NaN fails the first test and goes to "%g".
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0)
    std::fprintf(f, "%lld", static_cast<long long>(v));
  else
    std::fprintf(f, "%g", v);
}

// Each label fills four columns: contig, start, stop and name. Starts become 1-based, so a target
// held as begin 99, end 200 is labelled 100 to 200.
std::vector<std::string> targetLabels(const std::vector<const TargetInterval*>& targets) {
  std::vector<std::string> labels;
  labels.reserve(targets.size());
  for (const TargetInterval* t : targets)
    labels.push_back(qv::format("%s\t%u\t%u\t%s", t->contig, t->begin + 1, t->end, t->name.c_str()));
  return labels;
}

}  // namespace

CnvTextFile::CnvTextFile(const std::string& path) : path_(path) {
  const int fd = outputs::open(path);
  if (fd < 0) openFailed(path_, errno);
  f_ = fdopen(fd, "w");
  if (!f_) {
    // A constructor that throws never reaches its destructor, so the descriptor and the file are
    // released here, with errno saved first.
    const int e = errno;
    ::close(fd);
    outputs::remove(path_);
    openFailed(path_, e);
  }
}

// A null f_ means close() has already run, and then the file is left in place.
CnvTextFile::~CnvTextFile() {
  if (!f_) return;
  std::fclose(f_);
  outputs::remove(path_);
}

// Call it once, since it needs an open stream. fclose flushes buffered data and can itself fail,
// for instance on a full disk, so both results are checked. f_ is cleared before throwing so that
// the destructor does not close the stream again.
void CnvTextFile::close() {
  const bool writeFailed = std::ferror(f_) != 0;
  int e = errno;
  const bool bad = std::fclose(f_) != 0;
  f_ = nullptr;
  if (writeFailed || bad) {
    if (!writeFailed) e = errno;
    outputs::remove(path_);
    closeFailed(path_, e);
  }
}

// An empty header, an empty label list or an empty single label is simply omitted. A label list
// that is not empty must have an entry for every row.
void Matrix::writeTable(const char* path, const std::string& header, const std::vector<std::string>& rowLabels) const {
  CnvTextFile out(path);
  FILE* f = out.get();
  if (!header.empty()) std::fprintf(f, "%s\n", header.c_str());
  for (int i = 0; i < rows; ++i) {
    if (!rowLabels.empty() && !rowLabels[size_t(i)].empty()) std::fprintf(f, "%s\t", rowLabels[size_t(i)].c_str());
    for (int j = 0; j < cols; ++j) std::fprintf(f, j ? "\t%g" : "%g", get(i, j));
    std::fputc('\n', f);
  }
  out.close();
}

void TargetWeightMatrix::writeReadCounts(const char* path) const {
  CnvTextFile out(path);
  FILE* f = out.get();
  // The two "##" lines are skipped on reading, and the line starting with "contig" supplies the
  // sample names.
  std::fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
  for (int j = 0; j < cols; ++j) std::fprintf(f, "\t%s", sampleNames[size_t(j)]);
  std::fputc('\n', f);
  for (int i = 0; i < rows; ++i) {
    const TargetInterval* t = targets[size_t(i)];
    // Starts are written 0-based here, unlike in the tangent-normal table, so this file must be
    // loaded with oneBasedStart false.
    std::fprintf(f, "%s\t%u\t%u\t%s\t", t->contig, t->begin, t->end, t->name.c_str());
    for (int j = 0; j < cols; ++j) {
      if (j) std::fputc('\t', f);
      printValue(f, get(i, j));
    }
    std::fputc('\n', f);
  }
  out.close();
}

namespace {

// The endings of TangentNormalResult::write's files, the debug ones last.
const char* const kTangentEndings[] = {".tn.tsv", ".betaHats.txt", ".preTangent.txt"};
// The endings of PanelOfNormals::dump's files, in the order written.
const char* const kDumpEndings[] = {"_inverse.txt",       "_reduced_counts.txt", "_reduced_counts_inverse.txt",
                                    "_singular.txt",      "_targetVar.txt",      "_targetFactor.txt",
                                    "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"};

}  // namespace

// The order is fixed: write() takes index 0 for the normalised table and, in debug runs, 1 and 2
// for the others. The debug argument must agree with the level write() sees, or the claimed names
// and the written files differ.
std::vector<std::string> tangentNormalNames(const std::string& prefix, bool debug) {
  std::vector<std::string> names;
  for (size_t i = 0; i < (debug ? 3u : 1u); ++i) names.push_back(prefix + kTangentEndings[i]);
  return names;
}

std::vector<std::string> panelDumpNames(const std::string& prefix) {
  std::vector<std::string> names;
  for (const char* e : kDumpEndings) names.push_back(prefix + e);
  return names;
}

void TangentNormalResult::write(const char* prefix) const {
  std::string header = "contig\tstart\tstop\tname";
  // Every case sample has a column, so the header names them all.
  for (const char* s : input->sampleNames) header += std::string("\t") + s;
  const std::vector<std::string> labels = targetLabels(input->targets);
  const std::vector<std::string> names = tangentNormalNames(prefix, tncnv_debug_level != 0);
  tangentNormal->writeTable(names[0].c_str(), header, labels);
  if (names.size() > 1) {
    betaHats->writeTable(names[1].c_str(), "", {});
    preTangent->writeTable(names[2].c_str(), header, labels);
  }
}

void writeTargetList(const char* path, const std::vector<const TargetInterval*>& targets) {
  CnvTextFile out(path);
  for (const TargetInterval* t : targets)
    std::fprintf(out.get(), "%s\t%u\t%u\t%s\n", t->contig, t->begin + 1, t->end, t->name.c_str());
  out.close();
}

void writeValueList(const char* path, const double* values, int n) {
  CnvTextFile out(path);
  for (int i = 0; i < n; ++i) std::fprintf(out.get(), "%g\n", values[i]);
  out.close();
}

// Name i belongs to the i-th table written, so kDumpEndings and these calls must change together.
// Absent variances or target matrices give an empty file, so each listed name is still produced;
// the three matrices written first must exist.
void PanelOfNormals::dump(const char* prefix) const {
  const std::vector<std::string> name = panelDumpNames(prefix);
  static const std::vector<const TargetInterval*> kNone;
  logNormalsPinv->writeTable(name[0].c_str(), "", {});
  reducedPon->writeTable(name[1].c_str(), "", {});
  reducedPonPinv->writeTable(name[2].c_str(), "", {});
  writeValueList(name[3].c_str(), logNormalsSingularValues.get(), numSingularValues);
  writeValueList(name[4].c_str(), targetVariances.get(), targetVariances ? numTargets : 0);
  writeValueList(name[5].c_str(), targetFactors.data(), int(targetFactors.size()));
  writeTargetList(name[6].c_str(), logNormals ? logNormals->targets : kNone);
  writeTargetList(name[7].c_str(), rawTargets);
  writeTargetList(name[8].c_str(), fntControlMatrix ? fntControlMatrix->targets : kNone);
}

// Checks the whole spelling before converting, since strtod alone accepts more forms. "5.", ".5"
// and "1e3" pass; ".", "1e" and "12x" do not. A value that overflows, such as 1e999, becomes
// infinite and is refused. On failure out is left unchanged.
bool parseDecimalNumber(const std::string& s, double& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const size_t digitsFrom = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  size_t digits = i - digitsFrom;
  if (i < s.size() && s[i] == '.') {
    const size_t from = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    digits += i - from;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return false;
  }
  if (i != s.size()) return false;
  const double v = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

namespace {

// The line number counts every line read, comments and blank lines included, so that messages
// match what an editor shows.
struct TableReader {
  const char* path;
  long line = 0;

  [[noreturn]] void illFormed() const {
    throw std::invalid_argument(qv::format("Ill-constructed input data file. (%s line %ld)", path, line));
  }

  // A sample value, for a read count not negative. column is 1-based.
  double value(const std::string& s, size_t column, bool count) const {
    double v = 0;
    // The sign is tested as well as the value because "-0" is not below zero. An empty field fails
    // the parse first, so s[0] is read only when there is a character.
    if (!parseDecimalNumber(s, v) || (count && (s[0] == '-' || v < 0)))
      throw std::invalid_argument(qv::format("Ill-constructed input data file. (%s line %ld column %zu: \"%s\" is not %s)",
                                             path, line, column, s.c_str(),
                                             count ? "a read count, a number of 0 or more" : "a number"));
    return v;
  }

  // A decimal coordinate of digits only that fits in 32 bits; octal and
  // hexadecimal forms would silently move targets.
  uint32_t coordinate(const std::string& s) const {
    // Ten digits cannot overflow the 64-bit sum, so the 32-bit limit can be tested once at the
    // end: 4294967295 passes and 4294967296 is refused.
    if (s.empty() || s.size() > 10) illFormed();
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') illFormed();
      v = v * 10 + uint64_t(c - '0');
    }
    if (v > 4294967295u) illFormed();
    return uint32_t(v);
  }
};

// Empty fields are kept, so columns do not shift: two tabs in a row yield an empty field between
// them. A line without tabs yields one field.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    const size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) return fields;
    from = tab + 1;
  }
}

}  // namespace

std::unique_ptr<LoadedTargetWeights> loadTargetWeightMatrix(const char* path, bool oneBasedStart, bool counts) {
  std::ifstream in(path);
  if (!in) {
    const int e = errno;
    throw std::invalid_argument(
        qv::format(ERRFMT("%s: Failed to open file %s: %s\n"), "CNV", path, std::strerror(e)));
  }
  auto out = std::make_unique<LoadedTargetWeights>();
  std::vector<const char*> names;
  std::vector<std::unique_ptr<double[]>> rows;
  std::vector<const TargetInterval*> targets;
  TableReader r{path};
  std::string line;
  const char* blanks = " \t\r\n\f\v";
  while (std::getline(in, line)) {
    ++r.line;
    // Comments are recognised before trimming, so the '#' must be the very first character.
    if (!line.empty() && line[0] == '#') continue;
    const size_t b = line.find_first_not_of(blanks);
    const size_t e = line.find_last_not_of(blanks);
    // Trimming drops the carriage return of Windows line ends. It also drops trailing tabs, so a
    // row whose last values are empty comes out short and is refused below.
    line = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    if (line.empty()) continue;
    std::vector<std::string> fields = splitTabs(line);
    if (fields[0] == "contig") {
      if (fields.size() < 5) throw std::invalid_argument("Incomplete header in the input file.");
      // The first four columns describe the target and the rest are samples. The names are
      // pointers into the texts deque, whose elements do not move when more are appended at its
      // end.
      for (size_t k = 4; k < fields.size(); ++k) names.push_back(out->texts.emplace_back(fields[k]).c_str());
      continue;
    }
    // Rows need the header before them, because it sets how many values each must have.
    if (names.empty()) throw std::invalid_argument("Ill-constructed input data file.");
    if (fields.size() < names.size() + 4) r.illFormed();
    // The address of t is kept below; this works because appending to a deque leaves references to
    // its elements valid, which a growing vector would not.
    TargetInterval& t = out->targets.emplace_back();
    t.contig = out->texts.emplace_back(fields[0]).c_str();
    t.begin = r.coordinate(fields[1]);
    t.end = r.coordinate(fields[2]);
    if (oneBasedStart) {
      // A start of 0 is impossible in 1-based form, and subtracting 1 would wrap it to 4294967295.
      // A start of 100 becomes 99.
      if (t.begin == 0) r.illFormed();
      t.begin -= 1;
    }
    t.name = fields[3];
    std::unique_ptr<double[]> row(new double[names.size()]);
    // The first sample is field 4, which messages report as column 5.
    for (size_t k = 0; k < names.size(); ++k) row[k] = r.value(fields[4 + k], 5 + k, counts);
    rows.push_back(std::move(row));
    targets.push_back(&t);
  }
  // The loop ends both at the end of the file and on a read error; only the latter sets bad(), and
  // it must not pass for a short table.
  if (in.bad()) throw std::invalid_argument(qv::format("Failed to read file %s", path));
  if (rows.empty()) throw std::invalid_argument("Incorrect input target weights file.");
  out->matrix = std::make_unique<TargetWeightMatrix>(int(rows.size()), int(names.size()), std::move(rows));
  out->matrix->sampleNames = names;
  out->matrix->targets = targets;
  return out;
}
