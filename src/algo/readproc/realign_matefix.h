// The output buffer of the Realigner: reads come in roughly in position order
// (realigned ones up to 200 bases early), wait in record order until both ends
// of a pair have been seen, get their mate fields repaired from each other,
// and leave in record order once nothing earlier can still arrive. Only the
// reads whose position lies inside the current shard are written: the reads
// of the widened region around it belong to the neighbouring shards.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "readdata/bam/bam_record.h"

class Read;
class ReadWriter;
struct ReadGroup;
struct WalkerContext;

// One read in the fixer. An entry either borrows the input read (the record
// is converted at write time) or owns a record built for a realigned read.
struct MateFixEntry {
  enum : uint8_t { kMateNoMapq = 1, kMateFixed = 2 };
  enum : uint8_t { kModified = 1, kOwnsRecord = 2 };

  // Borrows the read's own record; position, mate position, insert size and
  // bin come from it.
  explicit MateFixEntry(Read* read);
  // Takes `record` (malloc'd, as every BamRecord); marked modified.
  MateFixEntry(Read* read, BamRecord* record);
  ~MateFixEntry();
  MateFixEntry(const MateFixEntry&) = delete;
  MateFixEntry& operator=(const MateFixEntry&) = delete;

  bool modified() const { return entryFlags & kModified; }
  bool owns() const { return entryFlags & kOwnsRecord; }
  // The record end used for insert sizes: the CIGAR end, position + 1 without one.
  int32_t recordEnd() const;
  // Paired, not both ends unmapped, mate unmapped or on the same contig, and
  // the insert size within +-maxIsize.
  bool canGetMate(int32_t maxIsize) const;
  // Repairs the mate fields of this entry and `other`, the two ends of one pair.
  void mateWith(MateFixEntry& other);
  // Gives the entry a private copy of its record (the input read may be
  // released by the read cache once it is behind the window).
  void ownRecord();

  Read* read = nullptr;      // the input read (may be null for test entries)
  BamRecord* record = nullptr;
  int32_t tid = -1;          // merged contig numbers and flag of the read
  int32_t mtid = -1;
  uint16_t flag = 0;
  uint8_t mapq = 0;
  int32_t pos = 0;
  int32_t mpos = 0;
  int32_t isize = 0;
  uint16_t bin = 0;
  uint8_t mateMapq = 0;
  uint8_t mateFlags = 0;
  uint8_t entryFlags = 0;
  bool inBuffer = false;
  bool keptAfterWrite = false;
  std::string mateCigar;
  // The read's group and input, kept here: the read itself may be released
  // before the entry is written.
  const ReadGroup* group = nullptr;
  uint32_t input = 0;
  // The fixer's key of the entry while it waits for its mate; empty otherwise.
  std::string registeredAs;
};

// The record order of the fixer's buffer and of a target's reads: contig
// (unsigned, so reads without one come last), position, strand, name, flag,
// mapping quality, mate contig, mate position, insert size, bin, then the
// CIGAR, bases and qualities. <0, 0, >0.
int compareMateFixEntries(const MateFixEntry& a, const MateFixEntry& b);

struct MateFixEntryLess {
  bool operator()(const MateFixEntry* a, const MateFixEntry* b) const { return compareMateFixEntries(*a, *b) < 0; }
};

// Insert size of two mapped records on one contig by their 5' ends (end - 1
// for a reverse record, the position otherwise): r5 - m5 + 1 when r5 >= m5,
// else r5 - m5 - 1. Never 0, unlike the template length of calcInsertSize.
int32_t realignInsertSize(int32_t m5, int32_t r5);

class RealignMateFixer {
 public:
  RealignMateFixer(WalkerContext* context, ReadWriter* writer, int32_t maxIsize, int32_t emitDistance = 200,
                   int32_t bufferLimit = 150000);
  virtual ~RealignMateFixer();
  RealignMateFixer(const RealignMateFixer&) = delete;
  RealignMateFixer& operator=(const RealignMateFixer&) = delete;

  void reset(int32_t position);
  // Takes ownership of `entry`. canFlush: a full buffer may be written out
  // now (never in the middle of a target's reads).
  void addRead(MateFixEntry* entry, bool canFlush);
  // Writes the whole buffer out (end of shard).
  void flush();

  int32_t lastMateFixLoc = 0;
  int32_t lastForcedFlush = -1;
  FILE* trace = nullptr;
  // What the writer receives, for tests without an output file.
  void (*sink)(void* user, BamRecord* record) = nullptr;
  void* sinkUser = nullptr;

  size_t buffered() const { return buffer_.size(); }

 private:
  void writeOut(MateFixEntry* entry);
  void freeEntry(MateFixEntry* entry);
  void eraseRegistration(MateFixEntry* entry);
  // The key of one end of the entry's fragment.
  static std::string fragmentSlot(const MateFixEntry& entry, int end);

  WalkerContext* context_;
  ReadWriter* writer_;
  int32_t maxIsize_;
  int32_t emitDistance_;
  size_t bufferLimit_;
  std::multiset<MateFixEntry*, MateFixEntryLess> buffer_;
  std::unordered_map<std::string, MateFixEntry*> forMateMatching_;
  // Fragments with more than one record for an end, keys without the end.
  std::unordered_set<std::string> ambiguous_;
  std::set<MateFixEntry*> writtenWaiting_;
  uint32_t added_ = 0;
  BamRecord* scratch_ = nullptr;
};

// Tab-separated dumps of the debug output.
void dumpRecord(FILE* out, const BamRecord& r, bool tags = false);
void dumpEntry(FILE* out, const MateFixEntry& e, bool tags = false);
// A CIGAR as "%d%c" per operation; "*" for none; nothing for a negative count.
void printCigar(FILE* out, int count, const uint32_t* ops);
