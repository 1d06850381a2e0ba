// Interval-tree records of the ".idx" index: the records of a contig in
// groups of up to 600 consecutive records, each group stored with its genomic
// extent and byte range, queried through a balanced tree ordered by start and
// augmented with each subtree's largest end.
#pragma once

#include <vector>

#include "readdata/index/linear_index.h"

class IntervalTreeChrIndex : public ChrIndex {
 public:
  static constexpr int kGroupSize = 600;

  struct Interval {
    uint32_t start = 0;        // 0-based begin of its first record
    uint32_t end = 0;          // largest exclusive end of its records
    uint32_t maxEnd = 0;       // largest end in its subtree (after a load)
    int32_t count = 0;         // records while it is built
    int64_t beginOffset = 0;
    int64_t endOffset = 0;
  };

  bool query(uint32_t begin, uint32_t end, std::vector<GenomeIndex::Chunk>& out) const override;
  void begin(int64_t offset) override;
  void end() override;
  void add(uint32_t begin, uint32_t end, int64_t offset) override;
  void add(const ContigIndex& other, const BlockMap& map) override;
  void dropFront(int records, int64_t offset) override;
  bool read(IOHandle* in) override;
  bool write(IOHandle* out) const override;

  // The closed intervals in tree order.
  const std::vector<Interval>& intervals() const { return intervals_; }

 private:
  void insert(const Interval& iv);
  // Recomputes the subtree maxima of the implicit balanced tree over the
  // sorted intervals (root: the middle element of each range).
  void buildTree();
  void visit(size_t lo, size_t hi, uint32_t begin, uint32_t end,
             std::vector<GenomeIndex::Chunk>& out) const;

  std::vector<Interval> intervals_;  // sorted by (start, end, beginOffset, endOffset)
  bool treeValid_ = true;
  Interval group_;
};
