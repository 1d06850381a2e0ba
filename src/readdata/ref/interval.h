// Genome regions: the interval record, the interval-string grammar, maps of
// intervals per contig, and loaded interval lists (BED, Picard, strings).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/ref/fasta.h"

// A region {contig, 0-based begin, exclusive end}. A whole contig is
// [0, UINT32_MAX). `contig` is owned by whoever holds the interval.
struct Interval {
  static constexpr uint32_t kWholeEnd = 4294967295u;
  const char* contig = nullptr;
  uint32_t begin = 0;
  uint32_t end = kWholeEnd;

  // "%s:%u-%u" with a 1-based begin.
  std::string toString() const;
};

// Contig name -> its intervals; each interval's contig points at its key.
using IntervalMap = std::map<std::string, std::vector<Interval>>;

// Parses one region text. Read against the contig names `names` (null: none
// known), a text is
//   - "{name}" or "{name}:range": the contig inside the braces;
//   - the whole text, when it names a contig (contig names may hold ':');
//   - else the name before the last ':' with the range after it ("chr1:100",
//     "chr1:100-200", "chr1:100+50", "chr1:100-", "chr1:" for the whole
//     contig), or the whole text as a name when it has no ':';
//   - "NO_COOR:..." the reads without coordinates.
// A text that names a contig whole while the part before its last ':' names
// a contig with a valid range after it is ambiguous, and refused. The
// contig is cut out in place (NULs written) and `iv.contig` points into
// `text`. False for a malformed range or an ambiguous text; prints nothing;
// `why` (when given) receives the reason of an ambiguity.
bool parseInterval(Interval& iv, char* text, const ContigMap* names = nullptr, std::string* why = nullptr);

// Appends the comma-separated interval strings of `text` (null is success) to
// `map`; items with an empty contig are skipped. Prints "Failed to parse
// interval string %s\n" (unless `report` is false) and returns false at a bad
// item, with the reason on the next line when one is known. Items of
// positions that follow a range (thousands separators: "chr1:1,000-2,000")
// and name no contig of `names` are refused with the range as it was meant.
bool parseIntervals(char* text, IntervalMap& map, const ContigMap* names = nullptr, bool report = true);

// Per contig: sorts by (begin, end), drops empty intervals, joins overlapping
// or touching ones; contigs with no intervals to begin with are erased.
// Returns the number of intervals left.
size_t mergeIntervals(IntervalMap& map);

// One named interval of an IntervalList.
struct TargetInterval {
  const char* contig = nullptr;  // the list's contig-index key
  uint32_t begin = 0;
  uint32_t end = 0;
  uint8_t strand = 0;  // 0 forward, 1 reverse (Picard lists only)
  std::string name;
  int32_t line = 0;  // the file's line it was read from (1-based), 0 if none
};

// An interval file (interval strings, Picard interval list or BED) or a
// parsed list of interval strings. Failures print their message and return
// false; the list keeps what was added before the failure.
class IntervalList {
 public:
  enum Kind { kStrings = 0, kPicard = 1, kBed = 2 };

  IntervalList() = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;

  // Interval strings (the text, or a file of them) are read against
  // `names`, the reference's contigs (see parseInterval).
  bool load(const std::string& path, const ContigMap* names = nullptr);
  bool parse(const char* text, const ContigMap* names = nullptr);
  // Takes in every target of `other`, so several lists given together act
  // as one: the kind stays when both lists have it (Picard headers are
  // joined), else the list becomes a BED-like list without a header.
  void append(const IntervalList& other);
  void pad(int32_t n);
  void merge();
  // Puts each contig's targets in position order, by (begin, end), then by
  // name (byte order), equal names as listed; names and line numbers go with
  // their intervals.
  void sortTargets();
  // A target splitOverlaps left empty (begin >= end), and a target it lies
  // inside that keeps a part of its own; both as they were before the split.
  struct LeftOut {
    TargetInterval target;
    TargetInterval cover;
  };
  // Cuts each pair of overlapping neighbours at their midpoint, neighbours
  // as the list has them now: an unsorted list has neighbours that are not
  // (sortTargets first). A target inside the one before it may be left with
  // nothing (a third one at the same place, one that ends before their
  // midpoint); it stays in the list, empty, and is returned, per contig in
  // the list's order.
  std::vector<LeftOut> splitOverlaps();
  // fromInputs false: `contigs` are the reference's; true: the merged input
  // header's (order and lengths checked against a Picard header).
  bool checkContigs(const std::vector<Contig>& contigs, bool fromInputs) const;
  // Prints a line naming the file, line and contig for every target that
  // ends past the end of its contig in `contigs` (the reference's); false if
  // there is one. Call it before merge, which joins lines.
  bool checkEnds(const std::vector<Contig>& contigs) const;
  // Leaves out every interval that starts past the end of its contig in
  // `contigs` (the reference's), judged after pad(`padding`), with one
  // warning naming the first. Returns how many were left out.
  size_t dropPastStarts(const std::vector<Contig>& contigs, int32_t padding);
  // Prints one warning when intervals end past the end of their contig in
  // `contigs` (the traversal clips them there, so names built from them no
  // longer match the user's): how many, and the first with its contig's
  // length. `padding`: what pad() added, which may pass the end unwarned.
  // Returns the count.
  size_t warnPastEnds(const std::vector<Contig>& contigs, int32_t padding) const;
  // The file given, or the interval text parsed.
  const std::string& source() const { return path_.empty() ? text_ : path_; }
  void getIntervals(IntervalMap& out) const;
  // Sorted targets per contig; throws std::runtime_error for a list of
  // interval strings. The reference is invalidated by the next change.
  const std::map<std::string, std::vector<TargetInterval>>& getTargets();

  int32_t kind() const { return kind_; }
  const std::string& path() const { return path_; }
  int64_t total() const { return total_; }
  const std::vector<Contig>& headerContigs() const { return headerContigs_; }
  const std::map<std::string, int32_t>& contigIndex() const { return contigIndex_; }
  const std::vector<std::vector<TargetInterval>>& targets() const { return targets_; }

 private:
  void addTarget(const char* contig, uint32_t begin, uint32_t end, std::string name, int32_t line = 0);
  bool loadStrings(FILE* f, const ContigMap* names);
  bool loadBed(FILE* f);
  bool loadPicard(FILE* f);

  int32_t kind_ = kStrings;
  std::string path_;
  std::string text_;
  std::vector<Contig> headerContigs_;
  std::map<std::string, int32_t> contigIndex_;
  std::vector<std::vector<TargetInterval>> targets_;
  std::map<std::string, std::vector<TargetInterval>> targetCache_;
  int64_t total_ = 0;
};
