// The ".idx" feature index: a header with the data file's size and time and
// the contig dictionary, then one record per contig, either linear
// (fixed-width bins, LinearChrIndex) or an interval tree (IntervalTreeChrIndex,
// interval_tree_index.h). New indexes take the record type from the
// environment variable VCF_INDEX_TYPE (2: interval tree, else linear), read
// once per process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "readdata/index/genome_index.h"

// Common base of the two ".idx" contig record forms.
class ChrIndex : public GenomeIndex::ContigIndex {
 public:
  // Widens bins before a save (density 0: nothing).
  virtual void optimize(double density);
  // Reads or writes the contig record; false at the first short read/write.
  virtual bool read(IOHandle* in) = 0;
  virtual bool write(IOHandle* out) const = 0;
};

class LinearChrIndex : public ChrIndex {
 public:
  explicit LinearChrIndex(int32_t binWidth) : binWidth(binWidth) {}

  int32_t firstBin = 0;       // bin of entry 0
  int32_t binWidth;           // bases per bin
  int32_t longestFeature = 0; // largest end - begin added
  // Entry i: offset where the first record whose begin lies in bin
  // firstBin + i or later starts; a complete index has a closing entry.
  std::vector<int64_t> offsets;

  bool query(uint32_t begin, uint32_t end, std::vector<GenomeIndex::Chunk>& out) const override;
  void end() override;
  void add(uint32_t begin, uint32_t end, int64_t offset) override;
  void add(const ContigIndex& other, const BlockMap& map) override;
  void dropFront(int records, int64_t offset) override;
  void optimize(double density) override;
  bool read(IOHandle* in) override;
  bool write(IOHandle* out) const override;
};

class LinearIndex : public GenomeIndex {
 public:
  static constexpr int32_t kMagic = 0x58444954;  // "TIDX"
  static constexpr int32_t kVersion = 3;
  static constexpr int32_t kTypeLinear = 1;
  static constexpr int32_t kTypeIntervalTree = 2;

  struct Header {
    int32_t magic = kMagic;
    int32_t type = kTypeLinear;
    int32_t version = kVersion;
    std::string dataPath;
    int64_t dataSize = 0;
    int64_t dataTime = 0;  // modification time, seconds * 1000
    std::string text;      // written empty, kept as read
    int32_t flags = 0;
    std::vector<std::pair<std::string, std::string>> properties;
  };

  explicit LinearIndex(const IndexOptions& options);

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* name) const override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;

  const Header& header() const { return header_; }
  int32_t binWidth() const { return binWidth_; }
  double density() const { return density_; }

  // The record type new indexes of this process use (VCF_INDEX_TYPE).
  static int32_t processIndexType();

 private:
  Header header_;
  int32_t binWidth_;
  double density_;
};
