// The base quality recalibration count table. Per read group it counts, for
// three error events (substitution, insertion, deletion), how many bases were
// seen and how much error they carried, by reported quality, by quality and
// sequence context, and by quality and machine cycle. Counting fills it
// (qcal_count.cpp), QualCal merges the per-engine copies, and the table leaves
// the program as a text table or a binary partial table (qcal_file.cpp), which
// the quality rewriter loads back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The three error events, always in this order (also the order of the event
// blocks of a row and of the events in every file).
enum QCalMutation : int32_t {
  BASE_SUBSTITUTION = 0,
  BASE_INSERTION = 1,
  BASE_DELETION = 2,
};
constexpr int kQCalEvents = 3;

// One count cell. `errors` is fixed point with 24 fraction bits: counting
// spreads a single error over several bases around an uncertain alignment.
struct QCalDataUnit {
  double estimatedQReported = 0;  // only from an event-total line of a text table
  double empiricalQuality = -1.0; // -1: not computed yet
  int64_t observations = 0;
  uint64_t errors = 0;

  static constexpr double kErrorScale = 16777216.0;  // 2^24
  double errorCount() const { return double(errors) / kErrorScale; }
  // Stores empiricalQuality(observations, errorCount(), prior, cap).
  void computeEmpiricalQuality(int cap, double prior);
  // From the three text fields of a table line (reported quality, count,
  // errors); the errors are rounded to the nearest 2^-24.
  static QCalDataUnit fromText(const char* reported, const char* observations, const char* errors);
};
static_assert(sizeof(QCalDataUnit) == 32, "a cell is dumped as 32 bytes");

// The recalibration argument block, in the binary layout's order.
struct QCalArguments {
  int32_t max_quality_score = 93;
  std::string binary_tag_name;
  std::vector<std::string> covariate;
  std::string default_platform;
  int8_t deletions_default_quality = 45;
  std::string force_platform;
  int32_t indels_context_size = 3;
  int8_t insertions_default_quality = 45;
  int8_t low_quality_tail = 2;
  int32_t maximum_cycle_value = 500;
  int32_t mismatches_context_size = 2;
  int8_t mismatches_default_quality = -1;
  bool no_standard_covs = false;
  int32_t quantizing_levels = 16;
  double prior = -1.0;
  bool run_without_dbsnp = false;
  int32_t min_qual = 6;
  int32_t keep_table_quantization = 0;
  uint8_t context_tail_quality = 2;

  bool operator==(const QCalArguments&) const = default;
};

// Cell counts derived from the arguments. A row holds the three event
// blocks; a block is [total][Q quality cells][Q*(4^k+1) context cells]
// [Q*(2C+2) cycle cells].
struct QCalGeometry {
  int32_t qualities = 94;
  int32_t mmContextCells = 0;     // Q * (4^k + 1), k = mismatches_context_size
  int32_t indelContextCells = 0;  // Q * (4^k + 1), k = indels_context_size
  int32_t cycleCells = 0;         // Q * (2C + 2)
  int32_t rowCells = 0;
  int32_t blockCells[kQCalEvents] = {0, 0, 0};
  int32_t minCycle = 0;
  int32_t maxCycle = 0;

  bool operator==(const QCalGeometry&) const = default;
};

// Largest accepted "cycle_val_max" (each unit adds 18 KB to a row).
constexpr int32_t kQCalMaxCycleLimit = 100000;
// Context lengths accepted from a partial table (the block grows by 4^k).
constexpr int32_t kQCalMaxContext = 8;

class AlignQualBase {
 public:
  struct Row {
    int32_t platform = -1;  // platform index; -1: never counted
    std::string key;
  };

  // The alignment-model (BAQ) parameters and its emission table.
  struct BaqModel {
    double gapOpen = 1e-4;
    double gapExtend = 0.1;
    int32_t bandWidth = 7;
    uint8_t minBaseQual = 4;
    double emission[94][2];  // [q] = {match, mismatch}
  };

  AlignQualBase();
  ~AlignQualBase();
  AlignQualBase(const AlignQualBase&) = delete;
  AlignQualBase& operator=(const AlignQualBase&) = delete;

  // A counting copy of `source` for one engine: default arguments but the
  // source's maximum cycle, the source's rows and key lists, no cells.
  void copyLayoutFrom(const AlignQualBase& source);

  // Changes the maximum absolute cycle and everything derived from it.
  void setMaxCycle(int32_t cycles);

  // Registers a read group for counting (prints the unsupported-platform
  // warning) and creates its row when its key is new.
  void getRGId(const char* id, const char* pu, const char* pl);
  // Row of a registered read group, or -1.
  int getRGId(const char* id, const char* pu, const char* pl) const;
  // Platform index of a platform name, -1 when unknown.
  static int platformIndex(const char* name);
  // "PU"+pu, "RG"+id, or id itself for platform index 2.
  static std::string readGroupKey(const char* id, const char* pu, int platform);

  // Adds the other table's cells into this one (same geometry and rows); the
  // other table's arrays are taken over or freed.
  void addCounts(AlignQualBase& other);
  // The same for arrays read from a partial table (one per row, null when
  // absent). Takes ownership of the arrays; clears the list.
  void addLoadedCounts(std::vector<QCalDataUnit*>& arrays);

  // Cycle keys of a read: one substitution and one indel key per position
  // (reference orientation). Throws std::invalid_argument for a read longer
  // than the maximum cycle on a discrete platform or an unknown platform.
  void cycleKeys(const char* bases, int len, int platform, bool second, bool reverse, int32_t* subKeys,
                 int32_t* indelKeys) const;
  // Context keys with context length k over the good span [spanBegin,
  // spanBegin + spanLen); the invalid key is 4^k.
  static void contextKeys(const char* bases, int len, int k, int spanBegin, int spanLen, bool reverse,
                          int32_t* keys);

  // Binary argument block.
  void writeArguments(std::string& out) const;

  // Writes the text table (partial false) or the binary partial table. An
  // empty path writes nothing. Writes under a temporary name beside `path`
  // and renames it into place when complete. Throws on failure.
  void writeTable(const std::string& path, bool partial);
  // Text form to a stream (fills the empirical qualities it reports).
  void writeText(FILE* out);
  // Binary form to a stream.
  void writeBinary(FILE* out) const;
  // Reads a partial table into this table's arguments, geometry, rows and key
  // lists; returns one cell array per row (null when absent), or false after
  // printing why (or storing it in *error when given). With `firstFile`
  // false the file must agree with what this table already holds (arguments,
  // geometry, row count, row keys, key lists): otherwise "QualCal: partial
  // table <path> does not match the other partial tables".
  bool readPartialTable(const std::string& path, bool firstFile, std::vector<QCalDataUnit*>& arrays,
                        std::string* error = nullptr);

  // Cell addressing inside a row.
  int32_t blockOffset(int event) const {
    return event == 0 ? 0 : event == 1 ? geo.blockCells[0] : geo.blockCells[0] + geo.blockCells[1];
  }
  int32_t contextLength(int event) const {
    return event == 0 ? args.mismatches_context_size : args.indels_context_size;
  }
  int32_t contextSlots(int event) const { return (1 << (2 * contextLength(event))) + 1; }
  int32_t cycleSlots() const { return 2 * args.maximum_cycle_value + 2; }
  // Offsets inside an event block.
  int32_t qualityOffset() const { return 1; }
  int32_t contextOffset() const { return 1 + geo.qualities; }
  int32_t cycleOffset(int event) const {
    return 1 + geo.qualities + (event == 0 ? geo.mmContextCells : geo.indelContextCells);
  }
  QCalDataUnit* rowCells(int row) { return cells[size_t(row)]; }
  QCalDataUnit* ensureRow(int row);

  // Largest errors of any cell (whole errors) and the "maxError" line.
  void printMaxError(FILE* out) const;

  QCalArguments args;
  QCalGeometry geo;
  std::vector<int32_t> cycleTables;  // 4 tables of C keys
  BaqModel baq;
  int32_t cycleMin = -500, cycleMax = 500;
  std::map<std::string, int32_t> keyToRow;
  std::vector<Row> rows;
  std::vector<QCalDataUnit*> cells;  // one per row, null until counted
  int32_t min_count_quality = 6;
  std::map<std::string, std::vector<std::string>> keyIds;  // key -> IDs sharing it
  std::map<std::string, int32_t> platformNames;            // PL as written -> index

  // Per-read scratch of counting (grown, never shrunk).
  struct Scratch {
    std::vector<int32_t> elemKind, elemLen;
    std::vector<uint8_t> known, skip, uncertainty;
    std::vector<int32_t> err[kQCalEvents];
    std::vector<double> frac[kQCalEvents];
    std::vector<int32_t> state;
    std::vector<uint8_t> baqQual;
    std::vector<double> matrix;
    std::vector<int32_t> subKeys, indelKeys, ctxKeys;
  } scratch;

 private:
  void derive();
  void buildCycleTables();
  void freeCells();
};

// Bayesian estimate of the quality of n observations with x errors, given a
// prior quality: the most likely q in 0..60 under a binomial model and a
// Gaussian-like prior around `prior`, capped at `cap`.
double empiricalQuality(int64_t n, double x, double prior, int cap);

// M, I or D -> 0, 1, 2; anything else prints "Error: invalid operation <text>"
// and gives 3.
int parseEventLetter(const char* text);

// Expected errors of a cell at reported quality q.
double expectedErrors(const QCalDataUnit& cell, int q);

namespace qcal_detail {
// The constant tables, built on first use (thread-safe) and read-only after.
struct Constants {
  double prior[41];       // log10(0.9 exp(-2 d^2)); -DBL_MAX where that is infinite
  double log10Err[61];    // -q/10
  double log10Comp[61];   // log10(1 - 10^(-q/10))
  uint8_t baseCode[256];  // A C G T (either case) -> 0..3, else 4
  uint8_t complement[256];
};
const Constants& constants();
extern const char kEventLetter[3];
extern const char kBaseLetter[4];
// 10^(-q/10) for any integer q (the shared table where it reaches).
double phredError(int q);
}  // namespace qcal_detail
