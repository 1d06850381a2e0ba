// Per-file feature indexes of VCF-like data: the common base of the ".idx"
// (LinearIndex) and ".tbi" (Tabix) forms, the per-contig index contract, the
// choice of form for a data file and the merging of query results.
//
// Building: an output's index is made with GenomeIndex::create when the output
// is opened; for each contig a ContigIndex (newContigIndex) is begun at the
// output offset, fed one add() per record, ended, and handed over with
// addContigIndex; save() writes the index file beside the data.
// Reading: create, then load(); a loaded index is only queried, so several
// threads may query it at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ref/fasta.h"     // Contig
#include "readdata/io/iohandle.h"  // BlockMap

// Options every writer passes down to its index.
struct IndexOptions {
  // "vcf" from the VCF writers; empty from the merge of partial outputs. The
  // tabix form picks its column preset from it.
  std::string kind;
  // The run writes a partial output of a sharded traversal: no optimisation
  // that would keep partial indexes from being appended exactly.
  bool sharded = false;
  // The output is a GVCF (wider ".idx" bins).
  bool gvcf = false;

  IndexOptions() = default;
  IndexOptions(std::string k, bool s, bool g) : kind(std::move(k)), sharded(s), gvcf(g) {}
};

class GenomeIndex {
 public:
  // A range of data-file offsets, end exclusive (BGZF virtual offsets for
  // compressed data).
  struct Chunk {
    int64_t begin;
    int64_t end;
    bool operator==(const Chunk&) const = default;
  };

  // The index of one contig. Records are added in non-decreasing begin order.
  class ContigIndex {
   public:
    std::string name;
    int64_t beginOffset = 0;    // where the contig's data begins
    int64_t currentOffset = 0;  // just after the last record added
    uint32_t lastBegin = 0;     // 0-based begin of the last record added
    int32_t featureCount = 0;   // records indexed
    bool countKnown = true;     // false: featureCount only stands in for it

    virtual ~ContigIndex() = default;

    // Appends chunks covering every record that overlaps [begin, end) and
    // returns true, or returns false (out unchanged) when there is none. Only
    // on complete or loaded indexes. A chunk may hold records outside the
    // range: readers skip them and stop once records begin at or after end.
    virtual bool query(uint32_t begin, uint32_t end, std::vector<Chunk>& out) const = 0;
    // The contig's data starts at offset (the output's current offset).
    virtual void begin(int64_t offset);
    // No more records for this contig.
    virtual void end();
    // One record [begin, end), 0-based, that starts at the current offset and
    // ends at offset. Throws std::logic_error when begin < the last begin.
    virtual void add(uint32_t begin, uint32_t end, int64_t offset) = 0;
    // Appends `other` (complete, same form and contig) whose data was just
    // appended to this index's data file, translating its offsets through
    // map (empty map: shifted by currentOffset - other.beginOffset).
    virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
    // The first `records` records, all ending at or before offset, are cut
    // from the data to be appended.
    virtual void dropFront(int records, int64_t offset) = 0;

   protected:
    // Throws std::logic_error("s >= pos") for a record out of order.
    void checkOrder(uint32_t begin) const;
  };

  explicit GenomeIndex(const IndexOptions& options);
  virtual ~GenomeIndex();
  GenomeIndex(const GenomeIndex&) = delete;
  GenomeIndex& operator=(const GenomeIndex&) = delete;

  // An empty index of the same form and settings with this contig list and no
  // contig indexes; its own kind is empty and both flags false.
  virtual GenomeIndex* clone() const = 0;
  // An empty contig index of this form, owned by the caller until it is
  // registered. Safe from several threads at once.
  virtual ContigIndex* newContigIndex(const char* name) const = 0;
  // Reads the index file belonging to the data path; false after printing
  // one message on the error stream.
  virtual bool load(const char* dataPath) = 0;
  // Writes the index file belonging to the data path; false after printing
  // one message.
  virtual bool save(const char* dataPath) = 0;

  // The form for a data file, empty (not loaded). Existing data decides by its
  // content (BGZF: Tabix, anything else: LinearIndex), so an index of the
  // other kind left beside the data is never picked up; a missing or empty
  // data file (an output about to be written) is judged by its name: last
  // extension "gz" gives Tabix, else LinearIndex. Never fails.
  static GenomeIndex* create(const char* dataPath, const IndexOptions& options);
  // The form for an output about to be written: its name alone decides (last
  // extension "gz": Tabix, else LinearIndex), whatever lies at the path now.
  static GenomeIndex* createForOutput(const char* dataPath, const IndexOptions& options);

  // Takes over ci and maps it under its name; a new name is appended to the
  // contig list as {name, 0, 0}. Throws std::logic_error (and keeps nothing)
  // when the contig already has an index.
  void addContigIndex(ContigIndex* ci);
  // Replaces the contig list by a copy whose names point at this index's own
  // keys; names not yet mapped are mapped to no index.
  void setContigs(const std::vector<Contig>& contigs);
  // Sorts by (begin, end) and merges each chunk whose begin >> shift is not
  // above the current chunk's end >> shift.
  static void mergeChunks(std::vector<Chunk>& chunks, unsigned shift);

  const std::string& kind() const { return kind_; }
  bool sharded() const { return sharded_; }
  bool gvcf() const { return gvcf_; }
  const std::vector<Contig>& contigs() const { return contigs_; }
  // The index of a contig, null when the contig has none.
  const ContigIndex* contigIndex(const std::string& name) const;
  // Records of every registered contig index.
  uint32_t totalCount() const { return total_; }

 protected:
  // Maps name (no index) unless mapped; returns the map's key text.
  const char* mapName(const std::string& name);
  // Registers a freshly loaded contig index (load paths); false when the
  // contig already has one.
  bool registerLoaded(ContigIndex* ci);
  // Deletes every contig index and forgets the contig list.
  void clearContigs();

  std::string kind_;
  bool sharded_ = false;
  bool gvcf_ = false;
  std::vector<Contig> contigs_;
  std::map<std::string, ContigIndex*> indexes_;
  uint32_t total_ = 0;
};

// Translates offsets of data appended through IOHandle::copy: an offset x
// becomes x + (value - key) of the entry with the greatest key not above x;
// with an empty map (plain copy) every offset moves by `shift`.
class OffsetTranslator {
 public:
  OffsetTranslator(const BlockMap& map, int64_t shift) : map_(map), shift_(shift) {}
  int64_t operator()(int64_t x) const;

 private:
  const BlockMap& map_;
  int64_t shift_;
};

// Index file name of a data path ("X" + suffix).
std::string index_path(const char* dataPath, const char* suffix);
// The feature index a VCF output gets: ".tbi" beside a ".gz" name, else ".idx".
std::string vcf_index_path(const std::string& outputPath);
// The base name (after the last '/') of a path.
std::string base_name(const char* path);
// The last extension of the base name (after its last '.'), empty when none.
std::string last_extension(const char* path);
