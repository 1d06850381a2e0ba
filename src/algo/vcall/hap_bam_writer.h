// The haplotype BAM of the haplotype callers: for every called region one
// record per candidate haplotype and every read clip as realigned to its
// best haplotype, so that users can see why a call was made.
//
// Each engine writes its shard into a part file through a part writer,
// which holds the records of a region in a heap until no later region can
// precede them; the merger appends the parts in shard order to the final
// writer, which builds the BAI. A region called by two neighbouring shards
// is written once: the later part's leading records of that region are
// dropped by `merge`, recognised by the region span in their "ZH" tag.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_writer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

class Cigar;
class Haplotype;
struct BamHeader;
struct BamRecord;

// One haplotype as a read: name "HAPLOTYPE", mapping quality 60, flag 0x40,
// base qualities 78, placed at the haplotype's location with its CIGAR
// against the reference. The contig, mate contig, input index and read
// group come from a template read. Bases and CIGAR are borrowed.
class HapRead : public Read {
 public:
  HapRead(const Haplotype& haplotype, const Read& templateRead);
};

// A read clip turned into a read of its own, owning its CIGAR. The bases
// and qualities are borrowed from the clip's read.
class RealignedRead : public Read {
 public:
  // The clip as realigned: at `position` with `cigar`. Deletions before the
  // first kept operation move the start instead; a first or last insertion
  // becomes a soft clip. The clip is rewritten to cover the new read whole.
  RealignedRead(ReadClip& clip, uint32_t position, const Cigar& cigar);
  // The read's own alignment cut to the clip: soft-clipped ends that the
  // clip reaches over count as aligned. The clip itself is left as it is.
  explicit RealignedRead(ReadClip& clip);

  int32_t clippedLength() const { return len; }

 private:
  std::vector<uint32_t> ops_;
  void adopt(const ReadClip& clip);
};

class HapBamWriter {
 public:
  // A final writer; takes the header (released with BamHeader::destroy).
  HapBamWriter(BamHeader* header, const WriterOptions& options);
  // A part writer sharing the final writer's header.
  explicit HapBamWriter(const HapBamWriter& final);
  virtual ~HapBamWriter();
  HapBamWriter& operator=(const HapBamWriter&) = delete;

  // Opens the output (the final one with a BAI) and writes the header.
  void open(const char* path);
  // Takes a record into the pending heap.
  void add(BamRecord* record);
  // Writes, in record order, every pending record starting before `position`.
  void flushBefore(int32_t position);
  // Writes what is pending (a part) and closes the file.
  void close();
  // Appends one part (a file written by a part writer) and removes it.
  void merge(const char* path);

  bool isOpen() const { return writer_ != nullptr; }
  size_t pendingCount() const { return pending_.size(); }

  // Record order of the heap: contig, position, forward before reverse,
  // name (bytes), flag, mapping quality, mate contig, mate position, insert
  // size, then the data block's length and bytes (a total order). True when
  // a comes first.
  static bool before(const BamRecord* a, const BamRecord* b);
  // The region begin and end of a "ZH"/"ZR" text "A<begin>_<end>_...";
  // false when the text does not start that way.
  static bool parseRegionTag(const char* text, uint32_t& begin, uint32_t& end);

 private:
  void writeTop();
  std::vector<BamRecord*> pending_;
  BamHeader* header_ = nullptr;
  WriterOptions options_;
  std::unique_ptr<BamWriter> writer_;
  bool part_ = false;
  int32_t lastContig_ = -2;
  uint32_t lastEnd_ = 0;
};

// The haplotype BAM mapping quality of a read from its row of haplotype
// likelihoods: 10 x the lead of the best over the second best (equal values
// count twice), rounded and held at 254, since 255 means "unavailable"; 0
// for a read the PairHMM modelled poorly (a positive NaN first cell) and the
// read's own for a read left out (a NaN with the sign bit).
uint8_t hapBamMappingQuality(const double* row, size_t haplotypes, uint8_t own);
