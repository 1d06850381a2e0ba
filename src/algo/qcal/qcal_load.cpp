// Reading a text recalibration table into a ReadQualCal: the header, the five
// tables in their fixed order and the line parser of each.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/qcal/read_qual_cal.h"
#include "base/error_format.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/io/iohandle.h"

namespace {

// Parses a text recalibration table line by line into the arguments, the quantization map and the
// lines of each read group. init calls loadTable, which walks the tables in the order given here,
// checks name, column count and row count of each, and sends every row to the parser for that
// table. The order matters because the arguments set the limits by which the later parsers judge
// contexts and cycles. Structural errors end the load with a message, while single values out of
// range are skipped with a warning. Afterwards init numbers the groups that have a total line.
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
// Checked twice: against the count in the table's header and against the tokens of each row, so
// the parsers can index `f` without testing its size.
const int kTableColumns[5] = {2, 3, 6, 6, 8};

// A longer line is not something the writer makes; refusing it keeps a
// garbage file from being read as one endless line.
constexpr int64_t kMaxLine = 4094;
// Values that size arrays: checked before anything is allocated.
constexpr long kMaxQuantizedRows = 256;
// A size of 5 already means 4^5 = 1024 contexts for each quality.
constexpr long kMaxContextSize = 5;

// Cuts the input into lines through a handle it borrows, which must outlive it.
class LineReader {
 public:
  explicit LineReader(IOHandle* in) : in_(in) {}
  // The next line without its newline; false at the end of the data or on a
  // read failure.
  bool next(std::string& line) {
    char buf[kMaxLine + 1];
    const int64_t n = in_->read_until(buf, kMaxLine, '\n');
    if (n <= 0) return false;
    // Without a newline the line is either the unfinished last one of the data, which is accepted,
    // or one that filled the buffer, which is refused.
    if (buf[n - 1] != '\n') {
      if (n == kMaxLine) throw std::runtime_error(ERRFMT("Recal table line is too long\n"));
      line.assign(buf, size_t(n));
      return true;
    }
    // A blank line comes back as an empty string with true, so it can't be mistaken for the end of
    // the data.
    line.assign(buf, size_t(n - 1));
    return true;
  }

 private:
  IOHandle* in_;
};

// strtol stops at the first character that is no digit, so the "17;" of a table header gives 17.
// Text without a leading number gives 0.
long leadingNumber(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

void printLine(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}

}  // namespace

ReadQualCal::ReadQualCal(const std::string& p, bool r) : path(p), raw(r) {}

ReadQualCal::~ReadQualCal() = default;

void ReadQualCal::setStaticQuantLevels(const std::vector<int32_t>& levels) {
  staticLevels_ = levels;
  staticQuant_ = true;
  if (levels.empty()) std::fputs("Warning: the static quantization level is 0!\n", stderr);
}

// Loads the table and throws if that fails. In raw mode it stops there, with the parsed lines
// only. Otherwise the groups get consecutive numbers, and prepare runs at once unless `delayed`
// leaves it for later.
void ReadQualCal::init(bool delayed) {
  static ProfileCounter* counter = get_profile_counter("ReadQualCal::init");
  ProfileTimer timer(counter);
  pending_ = delayed;
  if (!loadTable(path, ":", raw)) throw std::invalid_argument("Error: QualCal failed to load table file " + path);
  if (raw) return;
  int32_t n = 0;
  for (const auto& [id, lines] : groups)
    if (lines.hasTotal[0] || lines.hasTotal[1] || lines.hasTotal[2]) numbers_[id] = n++;
  if (!pending_) prepare(nullptr);
}

bool ReadQualCal::loadTable(const std::string& file, const char* separator, bool) {
  std::unique_ptr<IOHandle> in(IOHandle::create(file.c_str(), "r"));
  if (!in) {
    std::fprintf(stderr, ERRFMT("Failed to open file %s: %s\n"), file.c_str(), std::strerror(errno));
    return false;
  }
  LineReader reader(in.get());
  const std::string readFailed = "Error: failed to read table file " + file;
  std::string line;
  std::vector<std::string> f;
  if (!reader.next(line)) {
    printLine(readFailed.c_str());
    return false;
  }
  split_string(line.c_str(), separator, f);
  if (f.size() < 3) {
    printLine("Error: wrong format for quality table");
    return false;
  }
  // The header "#:name:5" splits at the colons into "#", "name" and "5", so the count is the third
  // token. A table header carries its columns and rows as the third and fourth.
  const long tables = leadingNumber(f[2]);
  for (long i = 0; i < tables; i++) {
    if (!reader.next(line)) {
      printLine(readFailed.c_str());
      return false;
    }
    f.clear();
    split_string(line.c_str(), separator, f);
    if (f.size() < 4) {
      printLine("Error: wrong format for quality table");
      return false;
    }
    const long columns = leadingNumber(f[2]);
    const long rows = leadingNumber(f[3]);
    if (!reader.next(line)) {
      printLine(readFailed.c_str());
      return false;
    }
    f.clear();
    split_string(line.c_str(), separator, f);
    if (f.size() < 3) {
      printLine("Error: wrong format for quality table");
      return false;
    }
    const std::string name = f[2];
    // Tested before kTableNames[i] is read, which has only five entries.
    if (i >= 5) {
      printLine(("Error: unsupported table " + name).c_str());
      return false;
    }
    if (name != kTableNames[i]) {
      std::fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", i, kTableNames[i], name.c_str());
      return false;
    }
    if (!reader.next(line)) {  // column headers
      printLine(readFailed.c_str());
      return false;
    }
    if (columns != kTableColumns[i]) {
      std::fprintf(stderr, "Error: there should be %d columns but got %ld in this table: %s\n", kTableColumns[i],
                   columns, name.c_str());
      return false;
    }
    if (i == 1) {
      // The row count comes from the file and sizes two vectors, so it is bounded first.
      if (rows > kMaxQuantizedRows) {
        printLine("Error: wrong format for quality table");
        return false;
      }
      quantMap_.assign(size_t(rows > 0 ? rows : 0), 0);
      // Kept the same size as quantMap_, because parseQuantized checks its index against that one
      // alone.
      quantCount_.assign(quantMap_.size(), 0);
    }
    // The header's row count decides where the table ends, not the blank line, so a count that is
    // too high runs into the blank line and fails on its number of tokens.
    for (long r = 0; r < rows; r++) {
      if (!reader.next(line)) {
        printLine(("Error: table file terminates prematurely: " + file).c_str());
        return false;
      }
      f.clear();
      split_string(line.c_str(), "\t", f);
      if (long(f.size()) != kTableColumns[i]) {
        std::fprintf(stderr, "Error: there should be %d tokens in this line: %s\n", kTableColumns[i], line.c_str());
        return false;
      }
      bool ok = false;
      switch (i) {
        case 0: ok = parseArgument(f); break;
        case 1: ok = parseQuantized(f, line.c_str()); break;
        case 2: ok = parseTable0(f); break;
        case 3: ok = parseTable1(f, line.c_str()); break;
        default: ok = parseTable2(f, line.c_str()); break;
      }
      if (!ok) return false;
    }
    if (!reader.next(line)) {  // the empty line closing the table
      printLine(readFailed.c_str());
      return false;
    }
  }
  return true;
}

// Stores one argument. "null" leaves the default in place, and a name not listed here is accepted
// and ignored, which lets lines such as solid_recal_mode pass. False means a value out of range or
// a flag that is neither "true" nor "false".
bool ReadQualCal::parseArgument(const std::vector<std::string>& f) {
  const std::string& key = f[0];
  const std::string& value = f[1];
  if (value == "null") return true;
  const long n = leadingNumber(value);
  auto boolean = [&](bool& out) {
    if (value == "true") {
      out = true;
      return true;
    }
    if (value == "false") {
      out = false;
      return true;
    }
    return false;
  };
  if (key == "binary_tag_name") {
    args.binary_tag_name = value;
  } else if (key == "default_platform") {
    args.default_platform = value;
  } else if (key == "force_platform") {
    args.force_platform = value;
  } else if (key == "covariate") {
    split_string(value.c_str(), ",", args.covariate);
  } else if (key == "deletions_default_quality") {
    args.deletions_default_quality = int8_t(n);
  } else if (key == "insertions_default_quality") {
    args.insertions_default_quality = int8_t(n);
  } else if (key == "low_quality_tail") {
    args.low_quality_tail = int8_t(n);
  } else if (key == "mismatches_default_quality") {
    args.mismatches_default_quality = int8_t(n);
  } else if (key == "indels_context_size" || key == "mismatches_context_size") {
    // 4^k context slots per quality in every prepared array.
    if (n < 1 || n > kMaxContextSize) {
      printLine("Error: wrong format for quality table");
      return false;
    }
    (key[0] == 'i' ? args.indels_context_size : args.mismatches_context_size) = int32_t(n);
  } else if (key == "maximum_cycle_value") {
    // parseTable2 takes this value as its limit for cycles, so it has to be sound before any cycle
    // line is read.
    if (n < 1 || n > kQCalMaxCycleLimit) {
      printLine("Error: wrong format for quality table");
      return false;
    }
    args.maximum_cycle_value = int32_t(n);
  } else if (key == "quantizing_levels") {
    args.quantizing_levels = int32_t(n);
  } else if (key == "no_standard_covs") {
    return boolean(args.no_standard_covs);
  } else if (key == "run_without_dbsnp") {
    return boolean(args.run_without_dbsnp);
  }
  return true;
}

bool ReadQualCal::parseQuantized(const std::vector<std::string>& f, const char* line) {
  const long q = leadingNumber(f[0]);
  // A score outside the map is reported and left out, and the load goes on. The test also keeps
  // the two writes below inside their vectors.
  if (q < 0 || size_t(q) >= quantMap_.size()) {
    std::fprintf(stderr, "Error: the quantization level %ld exceeds the maximum %zu in this line: %s\n", q,
                 quantMap_.size(), line);
    return true;
  }
  quantCount_[size_t(q)] = std::strtoll(f[1].c_str(), nullptr, 10);
  quantMap_[size_t(q)] = uint8_t(leadingNumber(f[2]));
  return true;
}

// Keeps the group's total for one event, built from the estimated quality, the observations and
// the errors. The empirical quality in f[2] is not taken over. A repeated line replaces the
// earlier one.
bool ReadQualCal::parseTable0(const std::vector<std::string>& f) {
  const int e = parseEventLetter(f[1].c_str());
  // 3 is the answer for a letter that names none of the three events, and it would index past the
  // per-event arrays.
  if (e == 3) return false;
  GroupLines& g = groups[f[0]];
  g.total[e] = QCalDataUnit::fromText(f[3].c_str(), f[4].c_str(), f[5].c_str());
  g.hasTotal[e] = true;
  return true;
}

// Turns a printed score into the slot number the writer started from, or -1 if the line is to be
// skipped. Events other than 0 get back their offset of 33: an insertion score of 45 becomes slot
// 78, a substitution score of 45 stays 45.
int ReadQualCal::qualityIndex(const std::string& score, int event, const char* line) const {
  const long v = leadingNumber(score);
  // Bounded before the offset is added: the text may hold any number.
  const long q = (v < 0 || v > 255) ? -1 : v + (event == 0 ? 0 : 33);
  if (q < 0 || q > 255 || q > args.max_quality_score) {
    std::fprintf(stderr, "Warning: skip this large score %ld in this line: %s\n", v, line);
    return -1;
  }
  return int(q);
}

bool ReadQualCal::parseTable1(const std::vector<std::string>& f, const char* line) {
  const int e = parseEventLetter(f[2].c_str());
  if (e == 3) return false;
  const int q = qualityIndex(f[1], e, line);
  if (q < 0) return true;
  // A group named here but not in RecalTable0 gets a range of its own; it is
  // never numbered, so these lines are never used.
  GroupLines& g = groups[f[0]];
  // Widens the range of qualities seen for this group and event. The casts lose nothing, as
  // qualityIndex returns at most 255.
  g.lo[e] = std::min(g.lo[e], uint8_t(q));
  g.hi[e] = std::max(g.hi[e], uint8_t(q));
  g.quality[e][uint8_t(q)] = QCalDataUnit::fromText(f[1].c_str(), f[4].c_str(), f[5].c_str());
  return true;
}

// Handles context and cycle lines alike; f[3] says which it is. Both widen the group's quality
// range as in parseTable1, and the cell is filed under event, quality and the covariate's value as
// text.
bool ReadQualCal::parseTable2(const std::vector<std::string>& f, const char* line) {
  const int e = parseEventLetter(f[4].c_str());
  if (e == 3) return false;
  const int q = qualityIndex(f[1], e, line);
  if (q < 0) return true;
  GroupLines& g = groups[f[0]];
  g.lo[e] = std::min(g.lo[e], uint8_t(q));
  g.hi[e] = std::max(g.hi[e], uint8_t(q));
  const std::string& value = f[2];
  const std::string& covariate = f[3];
  const QCalDataUnit cell = QCalDataUnit::fromText(f[1].c_str(), f[6].c_str(), f[7].c_str());
  if (covariate == "Cycle") {
    const long y = leadingNumber(value);
    // A cycle beyond the limit from the Arguments table is skipped with a warning, so it never
    // widens cycleLow or cycleHigh.
    if (y < -long(args.maximum_cycle_value) || y > long(args.maximum_cycle_value)) {
      std::fprintf(stderr, "Warning: skip this large cycle %ld in this line: %s\n", y, line);
      return true;
    }
    cycleLow = std::min(cycleLow, int32_t(y));
    cycleHigh = std::max(cycleHigh, int32_t(y));
    g.cycle[e][uint8_t(q)][value] = cell;
  } else if (covariate == "Context") {
    const int32_t k = e == 0 ? args.mismatches_context_size : args.indels_context_size;
    // The length must be exactly the context size of the event, which the Arguments table has set
    // by now. Unlike a bad cycle, a wrong length ends the load.
    if (int32_t(value.size()) != k) {
      std::fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n",
                   value.c_str(), line);
      return false;
    }
    g.context[e][uint8_t(q)][value] = cell;
  } else {
    g.cycle[e][uint8_t(q)][value] = cell;
  }
  return true;
}
