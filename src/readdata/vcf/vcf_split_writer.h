// A multi-sample call set written as one sites-only VCF plus one VCF per
// group of samples. Calling is unchanged: shard clones are plain GVCFWriters
// that write every sample into their temporary files. Only when a range is
// appended to the output (a shard, or a partial file of a merge) is each
// record cut into a main record (CHROM to INFO) and one record per group
// (CHROM, POS, "." placeholders, the link, FORMAT and the group's samples),
// linked by the INFO key RECID. Every output is indexed on its own, and every
// group line is filed under its site's extent, so a region query returns the
// same RECIDs from every output.
//
// Calling order: open(path, groups), writeHeader(h) with the RECID definition
// already in h, then addResult / addTempFile / merge in traversal order, then
// close(). One thread at a time; a writer destroyed before close() removes
// every output it made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_writer.h"

class VCFSplitWriter : public GVCFWriter {
 public:
  // Output path of a group -> the 0-based sample columns written there.
  using Groups = std::map<std::string, std::vector<int>>;

  explicit VCFSplitWriter(const std::string& name);
  VCFSplitWriter(const std::string& name, const IndexOptions& options);
  ~VCFSplitWriter() override;

  // Opens the main output and one output per group (in key order). A sample
  // listed twice is a programming error (std::logic_error): callers check
  // their groups first. Failures to open raise the writer's open message
  // with the failing path.
  void open(const std::string& path, const Groups& groups);
  // The main output gets h without samples (an 8-column "#CHROM" line), every
  // group output h with the group's samples in h's order.
  void writeHeader(VCFHeader& header) override;
  // Splits the records of the range while appending it.
  void copy(IOHandle* src, GenomeIndex::ContigIndex* c) override;
  void close() override;
  // The site output and every group output.
  void setThreads(thread_coop* pool) override;
  // Reference blocks have no place in a sites-only output: refused.
  void writeBlock(GQBlock& block, int mode) override;

  // The RECID of the next record.
  int32_t recordCounter() const { return recordCounter_; }
  const std::vector<std::string>& groupPaths() const { return groupPaths_; }
  // Bytes read per chunk (tests cut entries at chunk borders with small ones).
  void setChunkSize(int n) { chunkSize_ = n; }

  // Marks the entry of a group's last sample column in the sample groups.
  static constexpr int32_t kLastOfGroup = 1 << 30;

 private:
  struct Router;
  [[noreturn]] void splitFailed() const;

  std::vector<std::string> groupPaths_;
  // Group number of each sample column (-1: in no group), kLastOfGroup set on
  // the highest column of each group.
  std::vector<int32_t> sampleGroups_;
  std::vector<std::unique_ptr<VCFWriter>> groupWriters_;
  int32_t recordCounter_ = 0;
  int sampleCount_ = 0;  // sample columns of the header
  int chunkSize_ = 65535;
};
