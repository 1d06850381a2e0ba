// Alignment indexes: the interface the alignment handles query, and the BAI
// index of BAM files (loading, saving, region queries, the position of the
// reads without coordinates, read counts, diagnostic dump and comparison).
// The tables are public and plain so a builder that fills them while a file
// is written can bind to them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct BamHeader;

class BamIndexBase {
 public:
  // What a query fills; each index kind derives its own.
  class IndexQueryResult {
   public:
    virtual ~IndexQueryResult() = default;
  };

  explicit BamIndexBase(std::string p) : path(std::move(p)) {}
  virtual ~BamIndexBase() = default;
  BamIndexBase(const BamIndexBase&) = delete;
  BamIndexBase& operator=(const BamIndexBase&) = delete;

  // Fills `out` with what to read for [beg, end) of reference tid; 0, or 1 for
  // an empty or reversed range or a negative tid.
  virtual int query(int tid, int beg, int end, IndexQueryResult* out) = 0;

  std::string path;
};

class BamIndex : public BamIndexBase {
 public:
  // Virtual offsets: the record at begin is the first, end is just past the last.
  struct Chunk {
    uint64_t begin;
    uint64_t end;
    bool operator==(const Chunk&) const = default;
  };
  class IndexQueryResult : public BamIndexBase::IndexQueryResult {
   public:
    std::vector<Chunk> chunks;
  };
  using BinMap = std::map<uint32_t, std::vector<Chunk>>;

  static constexpr uint32_t kMetaBin = 37450;   // per-reference metadata pseudo-bin
  static constexpr uint32_t kMaxBin = 37449;    // last real bin
  static constexpr int64_t kMaxPos = 536870911; // positions must stay below 2^29
  static constexpr int kLinearShift = 14;       // 16384-base linear windows

  // path: the data file's name when loading, the index file's name when
  // building. mode (decimal text): 0 load only, 1 load or build, 2+ build.
  BamIndex(const std::string& path, int saveOnDestroy, const char* mode, int nRef = 0);
  ~BamIndex() override;

  // Loads the index of data file `dataPath` (see bam_index.cpp for the names
  // tried). Throws std::invalid_argument / std::runtime_error naming the file.
  int load(const std::string& dataPath);
  // Writes the BAI file; throws on failure.
  int save(const std::string& name) const;
  int query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) override;
  // Appends the chunks to read for [beg, end) of tid; 1 for end < beg or tid < 0.
  int query(int tid, int beg, int end, std::vector<Chunk>& out) const;
  // (offset, exact) of the first record without coordinates; (-1, true) when
  // no reference has bins.
  std::pair<int64_t, bool> getNoCoorOffset(bool ignoreMeta) const;
  // Reads without coordinates plus the mapped and unmapped counts of every
  // reference's metadata pseudo-bin.
  uint64_t readCount() const;
  // Per-reference (mapped, unmapped) from the pseudo-bin; false without one.
  bool referenceCounts(int tid, uint64_t* mapped, uint64_t* unmapped) const;
  // Diagnostic dump, only when the environment variable bam_index_print is set.
  void print(FILE* out) const;
  // True when equal up to one constant shift of offsets; differences go to out.
  bool compare(const BamIndex& other, FILE* out) const;
  // Throws (naming the index file) when the loaded tables cannot belong to a
  // data file with nTargets references and fileSize bytes (negative: unknown).
  void checkAgainst(int32_t nTargets, int64_t fileSize) const;
  // The span of reference tid's records in the data file, from the metadata
  // pseudo-bin; false without one.
  bool referenceSpan(int tid, Chunk* span) const;
  // Builds the tables by scanning BAM file `dataPath` (see
  // bam_index_builder.cpp); 0, or 1 when the file has no header. Throws on
  // unsorted or corrupt input and on contigs too long for the index.
  int buildFromFile(const std::string& dataPath);
  // The index files load() tries for `dataPath`, in order: "<path>.bai",
  // then "<path without .bam>.bai".
  static std::vector<std::string> candidates(const std::string& dataPath);
  static bool exists(const std::string& dataPath);

  int saveOnDestroy = 0;
  int mode = 0;
  int buildState = 0;
  int swapBytes = 0;
  int32_t nRef = 0;
  uint64_t noCoor = 0;
  bool noCoorKnown = false;  // the loaded file holds the count
  std::string loadedFrom;    // the index file read by load()
  std::vector<BinMap> bins;
  std::vector<std::vector<uint64_t>> linear;
};

// False (after printing each offender on the error stream) when a reference
// is longer than the BAI range; true for a null header or one without references.
bool checkContigLengths(const BamHeader* header);
