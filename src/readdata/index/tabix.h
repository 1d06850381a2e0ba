// The ".tbi" feature index (the published tabix format, one BGZF stream):
// per contig the hierarchical bins of the SAM/BAM scheme, each holding chunks
// of data offsets, plus a linear index of 16 kb windows. Offsets are BGZF
// virtual offsets for compressed data, plain offsets otherwise.
#pragma once

#include <map>
#include <vector>

#include "readdata/index/genome_index.h"

class Tabix : public GenomeIndex {
 public:
  static constexpr int32_t kMagic = 0x01494254;  // "TBI\1"

  struct Header {
    int32_t magic = kMagic;
    int32_t sequenceCount = 0;
    int32_t format = 0;       // 1 SAM, 2 VCF, 0 generic; 0x10000: 0-based half-open
    int32_t sequenceColumn = 0;
    int32_t beginColumn = 0;
    int32_t endColumn = 0;
    int32_t metaChar = 0;
    int32_t skipLines = 0;
    int32_t nameBlockLength = 0;
  };

  class Index : public GenomeIndex::ContigIndex {
   public:
    int32_t firstWindow = 0;
    // Entry i: where the first record reaching window firstWindow + i or a
    // later one starts.
    std::vector<int64_t> linear;
    std::map<uint32_t, std::vector<GenomeIndex::Chunk>> bins;
    int64_t currentBin = -1;  // bin of the last chunk, -1 when none

    bool query(uint32_t begin, uint32_t end, std::vector<GenomeIndex::Chunk>& out) const override;
    void add(uint32_t begin, uint32_t end, int64_t offset) override;
    void add(const ContigIndex& other, const BlockMap& map) override;
    void dropFront(int records, int64_t offset) override;
    // Moves the chunks of bins spanning less than minSpan (compressed bytes
    // for BGZF data) into their parents, finest level first; bin 0 stays.
    void mergeSmallBins(int64_t minSpan, bool bgzf);
  };

  // The SAM/BAM bin of [begin, end).
  static uint32_t binOf(uint32_t begin, uint32_t end);

  explicit Tabix(const IndexOptions& options);

  GenomeIndex* clone() const override;
  ContigIndex* newContigIndex(const char* name) const override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;

  const Header& header() const { return header_; }
  int64_t unplacedCount() const { return unplaced_; }
  int64_t minBinSpan() const { return minBinSpan_; }

 private:
  Header header_;
  int64_t unplaced_ = 0;
  int64_t minBinSpan_;
};
