// The alignment-file handle of a CRAM input: BAMHandle over an open CRAM
// file, its ".crai" index, cursors that serve a region's records from the
// slice the index names (continuing, restarting the slice in hand or seeking
// as needed), and clones for walker threads. BAMHandle::open makes one for
// every file whose content is CRAM.
#pragma once

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/bam_handle.h"

struct cram_fd;
class CramIndex;
class CramIndexHelper;
struct CraiEntry;
struct cram_container;

// Raises resource_refused ("out of memory DOING NAME") when `e` is ENOMEM:
// memory the system refused (ulimit -v, too many threads for the machine)
// is a limit of the run, not a fault of the file, and the run ends as a
// refusal (status 1, nothing left behind) rather than blaming the file.
void cramRefusedIfNoMemory(int e, const char* doing, const std::string& name);

class CRAMImpl : public BAMHandle {
 public:
  class FetchState : public BAMHandle::FetchState {
   public:
    explicit FetchState(CRAMImpl* h) : BAMHandle::FetchState(h) {}
    ~FetchState() override;
    void fetch(int32_t tid, int32_t from, int32_t to, int32_t after) override;
    bool next() override;
    bool read() override;

   private:
    // A record read past the end of the previous region, judged again by
    // the next region of a sequential walk instead of being read twice.
    BamRecord* held = nullptr;
    // The stream continues where the previous region stopped.
    bool positioned = false;
    bool pending = false;
    // The stream reached the end of the records.
    bool atEnd = false;
    // Mapped records met before the first one without a reference are
    // passed over when the unmapped reads are served from a mapped slice.
    bool skipMapped = false;
    int32_t lastTid = -1;
    int32_t lastPos = -1;

    [[noreturn]] void outOfOrder(const char* why) const;
    void checkOrder();
    void dropHeld();
  };

  explicit CRAMImpl(const std::string& path);
  ~CRAMImpl() override;

  int openFile(const char* mode) override;
  int close() override;
  void setReference(FAHandle* ref) override;
  // Keys of "cram_read_options" (or "cram_write_options" in write mode); an
  // unknown key or bad value prints the usage and raises.
  bool setOptions(const std::map<std::string, std::string>& options) override;
  BAMHandle* clone() override;
  int setThreads(thread_coop*, BlockCallback, void*) override { return 0; }
  BAMHandle::FetchState* newFetchState() override;
  int readHeader() override;
  int writeHeader() override;
  // Hands the file a header parsed from h's text (the caller keeps h).
  void setHeader(BamHeader* h) override;
  int rewind() override;
  int64_t seekUnmapped() override;
  int readRecord(BamRecord** rec) override;
  // 0; -2 when records could not be encoded; -1 on any other failure.
  int writeRecord(BamRecord* rec) override;
  int64_t tell() override;
  int flush() override;
  int eofSize() override { return 38; }
  std::string indexSuffix() override { return ".crai"; }

  // Positions the stream on the slice of the container at `container`
  // whose landmark is `slice` (or, byNumber, its slice number `slice`),
  // decoding it (restarting it when in hand).
  void seekSlice(int64_t container, int64_t slice, bool byNumber = false);
  CramIndex* cramIndex() const;
  // Writes path + ".crai" by reading the file through: 1 when built (or
  // failed without a file error), throws otherwise. With `counts`, the
  // mapped and unmapped records of each ".crai" line (cram_index_build).
  int buildIndex(std::vector<std::array<int64_t, 2>>* counts = nullptr);
  // Writes an encoded container whose slices' data are in `part` (from
  // `offset` when not negative), renumbered from this file's record
  // counter; with `idx`, the slices' index entries go to it. 0 or -1.
  int copyContainer(cram_container* c, int64_t offset, FILE* part, CramIndexHelper* idx);
  // Appends the index entries of an encoded container about to be written
  // at the current position, one per slice.
  void collectIndexEntries(cram_container* c, std::deque<CraiEntry>& out);
  [[noreturn]] void failRead() const;

  cram_fd* fd = nullptr;
  bool ownsHeader = true;
  bool writeMode = false;
  // The read options as given, applied again to every clone.
  std::map<std::string, std::string> options;
  // After seekUnmapped: mapped records may come before the unmapped ones.
  bool unmappedFromMapped = false;

  static BAMHandle* open(const std::string& path, FAHandle* reference, bool withIndex);
};
