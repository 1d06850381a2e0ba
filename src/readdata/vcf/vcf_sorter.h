// External sorting of VCF-like text lines (tab-separated, CHROM and POS
// first) and the k-way merge of sorted files into one indexed output.
//
// Record order everywhere here: the contig's position in the contig list,
// then POS as a signed 32-bit number, then the whole line in byte order.
//
// VcfSorter works in four phases: add() routes lines, unsorted, into chunk
// files per group of consecutive contigs (a new chunk after `recordsPerChunk`
// records, at most one open stream per group); merge() then, per group and on
// pool tasks, sorts every chunk in memory, merges the group's chunks into one
// sorted group file, and appends the groups to the output strictly in contig
// order. The output gets ".idx", or ".tbi" for a ".gz" name.
//
// Temporary names always come from mkstemp in the temporary directory (the
// output's directory when none is set): a name that cannot be created is an
// error, never a predictable fallback. The names derived from one (a group
// file's index) are created exclusively, so a name someone else made first
// fails the sort instead of being written through. A failed sort removes its
// temporary files and leaves no output. Each is noted as a part of the
// output (or, in a temporary directory, of that folder), so a failure to
// write one (a full disk) names what the user knows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/ref/fasta.h"

class VCFHeader;
class VCFWriter;
class thread_coop;

class VcfSorter {
 public:
  struct ChunkFile {
    FILE* stream = nullptr;
    std::string path;
    int32_t records = 0;
  };

  // The argument of one group task.
  class Data {
   public:
    Data(int32_t g, VCFWriter* w) : group(g), writer(w) {}
    virtual ~Data() = default;
    int32_t group;
    VCFWriter* writer;  // not owned
  };

  // contigs: reference order, not owned (must outlive the sorter). Callers
  // pass 1000000 records per chunk and 256 groups.
  VcfSorter(const std::string& name, const std::vector<Contig>& contigs, const std::string& outputPath,
            int32_t recordsPerChunk, int32_t groupCount);
  // Removes temporary files still present. A sorter destroyed before
  // finish() was abandoned: it writes no output.
  virtual ~VcfSorter();
  VcfSorter(const VcfSorter&) = delete;
  VcfSorter& operator=(const VcfSorter&) = delete;

  virtual void setHeader(const VCFHeader& header);
  // Header text written as is instead of a header model: complete lines
  // ending in newlines, the "#CHROM" line included. For writers whose header
  // must keep its own lines, version line and order.
  void setHeaderText(const std::string& text) { headerText_ = text; }
  // Reads `in` to its end and routes its records (lines of any length).
  // Lines starting with '#', lines without a tab and lines of contigs not in
  // the list are dropped. A kept line whose POS is not a number from 0 to
  // 2^31 - 1 is an error naming `source` (the file `in` reads) and the line.
  virtual void add(FILE* in, const std::string& source);
  virtual void addFile(const std::string& path);
  // Sorts, merges and writes the indexed output.
  virtual void merge();
  // merge() when records were routed, then drops the header; no records are
  // accepted afterwards.
  virtual void finish();

  void setPool(thread_coop* pool) { pool_ = pool; }
  void setTempDir(const std::string& dir) { tempDir_ = dir; }
  // The chunk files made so far in group g, in creation order.
  const std::vector<ChunkFile>& chunks(int32_t g) const { return groups_.at(size_t(g)); }
  size_t groupCount() const { return groups_.size(); }
  int32_t groupOf(int32_t contig) const { return contigGroups_[size_t(contig)]; }

 private:
  void mergeGroup(Data* data);
  void removeTemporaries();
  // Notes `file`, one of the sorter's own, as a part of the output.
  void notePart(const std::string& file) const;

  std::string name_;
  const std::vector<Contig>* contigs_;
  std::string outputPath_;
  std::vector<std::vector<ChunkFile>> groups_;
  std::vector<int32_t> contigGroups_;
  std::map<std::string, int32_t> contigMap_;
  int32_t recordsPerChunk_;
  std::unique_ptr<VCFHeader> header_;
  std::string headerText_;  // written verbatim when not empty
  int32_t appendedGroups_ = 0;
  bool failed_ = false;  // a group task failed: waiting tasks give up
  std::mutex mutex_;
  std::condition_variable cond_;
  thread_coop* pool_ = nullptr;
  std::string tempDir_;
  int32_t groupCount_;
  bool finished_ = false;
};

// Sorts one chunk file in place, in memory (lines of any length). A line
// without a tab is an error; lines of unknown contigs are dropped.
void sortChunkFile(const std::string& name, const std::string& path, const std::map<std::string, int32_t>& contigMap);

// Merges sorted inputs (plain or BGZF, lines of any length) into one indexed
// output. With a null header the first input's header is written.
void VcfFileMerger(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                   const std::string& output, VCFHeader* header);

// Sorts a set of files into one output: 1000000 records per chunk, 256
// groups; with a null header the first input's header is used, rewritten in
// the header model's form, or, with keepHeaderText, its header lines exactly
// as they stand in the file.
void sortVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& inputs,
                  const std::string& output, const std::string& tempDir, VCFHeader* header, thread_coop* pool,
                  bool keepHeaderText = false);

// Reads the header of a VCF file (plain or BGZF).
void readVcfHeaderFile(const std::string& path, VCFHeader& header);
// The leading lines starting with '#' of a VCF file (plain or BGZF), byte for
// byte; a last header line without a newline gets one.
std::string readVcfHeaderText(const std::string& path);

// A unique new file in `dir` (the directory of `path` when dir is empty) named
// after the base of `path` plus a random part, then `ending`; throws when none
// can be made.
std::string uniqueTempFile(const std::string& dir, const std::string& path, const std::string& ending = {});
