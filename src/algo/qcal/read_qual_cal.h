// One recalibration table in use: loaded from its text form (qcal_load.cpp),
// prepared into lookup arrays and applied to reads (qcal_apply.cpp), or kept
// as parsed for the plot data (qcal_plot.cpp).
//
// Calling order: constructor; the read filter's settings; init(); any
// getReadGroupIndex() calls; delayed_init() when init() delayed the
// preparation; then any number of concurrent recalibrate() calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/qcal/qcal_table.h"
#include "readdata/reads/qual_transform.h"

class thread_coop;

class ReadQualCal : public ReadQualTable {
 public:
  // The lines of one read group as loaded. Inner maps are ordered by key
  // (quality index; context or cycle text by byte order).
  struct GroupLines {
    bool hasTotal[kQCalEvents] = {false, false, false};
    QCalDataUnit total[kQCalEvents];
    std::map<uint8_t, QCalDataUnit> quality[kQCalEvents];
    std::map<uint8_t, std::map<std::string, QCalDataUnit>> context[kQCalEvents];
    std::map<uint8_t, std::map<std::string, QCalDataUnit>> cycle[kQCalEvents];
    uint8_t lo[kQCalEvents] = {255, 255, 255};
    uint8_t hi[kQCalEvents] = {0, 0, 0};
  };

  ReadQualCal(const std::string& path, bool raw);
  ~ReadQualCal() override;
  ReadQualCal(const ReadQualCal&) = delete;
  ReadQualCal& operator=(const ReadQualCal&) = delete;

  // Switches static quantization on with these levels (an empty list warns
  // and changes nothing).
  void setStaticQuantLevels(const std::vector<int32_t>& levels);

  // Loads the table; unless raw, numbers its read groups and, unless
  // delayed, prepares it. Throws std::invalid_argument "Error: QualCal failed
  // to load table file <path>" after the reader's own message; a line too
  // long for the reader throws std::runtime_error.
  void init(bool delayed);
  // Prepares a pending table, spreading the read groups over `pool` (may be
  // null). Later calls only store the pool.
  void delayed_init(thread_coop* pool);

  // Reads the text table; false after printing why.
  bool loadTable(const std::string& path, const char* separator, bool raw);

  int32_t getReadGroupIndex(const char* id, const char* platform) override;
  int recalibrate(Read& read, uint8_t* quals, uint8_t* insertionQuals, uint8_t* deletionQuals,
                  int32_t number) const override;

  // Bytes the preparation will allocate for its arrays (after init()).
  uint64_t plannedBytes() const;

  bool prepared() const { return prepared_; }
  int32_t readGroupCount() const { return int32_t(numbers_.size()); }
  // The prepared array of (number, event); empty when absent.
  const std::vector<uint8_t>& array(int32_t number, int event) const {
    return arrays_[size_t(number) * kQCalEvents + size_t(event)];
  }
  uint8_t quantized(int q) const { return quantMap_[size_t(q)]; }

  std::string path;
  bool raw;
  bool rounding_down = false;
  QCalArguments args;  // `prior` and `min_qual` may be set before init()
  // The loaded lines by read-group ID (kept in raw mode, freed once prepared).
  std::map<std::string, GroupLines> groups;
  int32_t cycleLow = 2147483647;
  int32_t cycleHigh = -2147483647;

 private:
  bool parseArgument(const std::vector<std::string>& f);
  bool parseQuantized(const std::vector<std::string>& f, const char* line);
  bool parseTable0(const std::vector<std::string>& f);
  bool parseTable1(const std::vector<std::string>& f, const char* line);
  bool parseTable2(const std::vector<std::string>& f, const char* line);
  // The quality index of a RecalTable1/2 line, or -1 (after the warning)
  // when it is out of range.
  int qualityIndex(const std::string& score, int event, const char* line) const;

  void prepare(thread_coop* pool);
  void applyStaticQuantization();
  void clearEPSVecOne(const std::string& id, GroupLines& lines, int32_t number);

  std::map<std::string, int32_t> numbers_;  // read-group ID -> number
  std::vector<int32_t> platforms_;          // by number; -1: not matched
  std::vector<uint8_t> quantMap_;
  std::vector<int64_t> quantCount_;
  std::vector<int32_t> staticLevels_;
  bool staticQuant_ = false;
  bool pending_ = false;
  bool prepared_ = false;
  thread_coop* pool_ = nullptr;
  // Per number and event: the array and its quality range.
  std::vector<std::vector<uint8_t>> arrays_;
  std::vector<uint8_t> lo_, hi_;
  int32_t slots_ = 1;                 // cycle slots S
  std::vector<int32_t> slotOfKey_;    // cycle key of `keys_` -> slot
  AlignQualBase keys_;                // cycle and context keys of reads
};
