// The read record every algorithm works on. A `Read` holds the alignment
// fields of one read and borrowed pointers to its name, bases, qualities and
// CIGAR; `BAMRead`, made by the read cache for every input record, owns a
// private copy of the record those pointers point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"

struct ReadGroup;
struct CigarBlock;
struct ReadClip;

// A reference position (0-based).
using Locus = uint32_t;

// The extra-flag bits of a read (bits 16-23 of its flag word).
enum : uint8_t {
  READ_XBADMATE = 0x01,     // paired, mate mapped, mate on another contig
  READ_XMALFORMED = 0x02,   // never set
  READ_XNOMAPQUAL = 0x04,   // mapq 255
  READ_XZEROMAPQUAL = 0x08, // mapq 0
  READ_XBADCIGAR = 0x10,    // never set
};

// The default BI/BD text ('N' repeated, quality 45) for reads without such
// fields, at least `minLen` characters long. The buffer grows when a longer
// read needs it; a buffer once handed out stays valid until the process
// ends, so concurrent readers never see it move or shrink.
const char* defaultQualityBuffer(size_t minLen = 0);

// Writes the letters of a flag word into out (12 or 21 characters plus NUL,
// highest bit first; '-' for a clear bit). out must hold 22 bytes.
void flagString(uint32_t word, char* out);
// The legend of the flag letters on the error stream.
void printFlagLegend();

class Read {
 public:
  Read() = default;
  Read(const Read&) = default;
  Read& operator=(const Read&) = default;
  virtual ~Read() = default;

  virtual const char* getBases() { return bases; }
  virtual const uint8_t* getQuals() { return quals; }
  // Per-base insertion / deletion qualities as text of `len` characters.
  virtual const char* biQuals() { return defaultQualityBuffer(size_t(len > 0 ? len : 0)); }
  virtual const char* bdQuals() { return defaultQualityBuffer(size_t(len > 0 ? len : 0)); }
  // Adds missing BI/BD fields (records only). Invalidates earlier pointers
  // from getBases, getQuals, biQuals and bdQuals.
  virtual void ensureBIBD() {}
  // Writes the read into `out` as a record (without aux fields here). Throws
  // std::runtime_error for a name that the 8-bit name length cannot hold.
  virtual void toBam(BamRecord* out);
  // Points the read at `rec`, which must outlive the read's use of it.
  virtual void fromBam(const BamRecord* rec);

  // The name of the read's contig / its mate's contig in the merged header;
  // null without a read group or for an index out of range.
  const char* contigName() const;
  const char* mateContigName() const;
  // Forward strand first, then name, flag, mapq, mate contig, mate position,
  // insert size.
  int compare(const Read& other) const;
  uint32_t flagWord() const { return (uint32_t(extraFlags) << 16) | flag; }
  // The read's flag letters (21 when extraFlags is set); a per-thread buffer
  // valid until the thread's next call.
  const char* flagString() const;

  // CIGAR geometry (cigar_blocks.cpp, read_clip.cpp, trimmed_span.cpp).
  std::string cigarString() const;
  void initBlocks(CigarBlock& b, Locus begin, Locus end, int32_t mask) const;
  bool nextBlock(CigarBlock& b) const;
  bool getAlignment(Locus begin, Locus end, int& qBegin, int& qEnd) const;
  void countClippedBases(int& left, int& right, int minQual) const;
  bool getReadClip(Locus begin, Locus end, int minQual, ReadClip& out, int options);
  bool getAlignedClip(Locus begin, Locus end, ReadClip& out);
  bool getTrimmedSpan(Locus begin, Locus end, Locus site, int indelLen, int minQual, ReadClip& out);

  char* name = nullptr;
  char* bases = nullptr;
  uint8_t* quals = nullptr;
  int32_t len = 0;
  uint8_t mapq = 0;
  uint8_t extraFlags = 0;
  uint16_t flag = 0;
  int32_t tid = -1;
  uint32_t pos = 0;
  uint32_t end = 0;
  int32_t mtid = -1;
  uint32_t mpos = 0;
  int32_t isize = 0;
  uint32_t* cigar = nullptr;
  int32_t cigarCount = 0;
  uint32_t inputIndex = 0;
  ReadGroup* readGroup = nullptr;
};

// Narrows [begin, end) to the read's span and, for a short fragment of a
// proper-looking pair on opposite strands (insert size t with t <= 100 and
// t != 0), to the fragment: a reverse read starts no earlier than its mate,
// a forward read ends at start + |t|. Past the fragment a read shows adapter,
// not genome. The test is on the signed insert size, so negative sizes pass.
// With shortOnly false every such pair is narrowed, whatever its insert size.
void clipToFragment(const Read& read, uint32_t& begin, uint32_t& end, bool shortOnly = true);

class BAMRead : public Read {
 public:
  // A read over a private copy of `rec`. With addBIBD, missing BI/BD fields
  // are appended ('N' per base). Throws std::runtime_error when a BI or BD
  // field present in the record is not a text of exactly one character per
  // base.
  BAMRead(const BamRecord* rec, ReadGroup* group, bool addBIBD, uint32_t inputIndex);
  // The same in one allocation: the read and its data block together (what
  // the read cache makes for every record). Delete it like any read.
  static BAMRead* create(const BamRecord* rec, ReadGroup* group, bool addBIBD, uint32_t inputIndex);
  ~BAMRead() override;
  static void operator delete(void* p) { ::operator delete(p); }
  BAMRead(const BAMRead&) = delete;
  BAMRead& operator=(const BAMRead&) = delete;

  const char* getBases() override;
  const char* biQuals() override;
  const char* bdQuals() override;
  void ensureBIBD() override;
  // Copies the own record, with tid, mtid and flag taken from the read, and
  // removes its PG field.
  void toBam(BamRecord* out) override;

  const BamRecord& record() const { return record_; }

  // Pieces of a read (read_segments.cpp). cigarPiece: the read made of CIGAR
  // operations [first, last), hard-clipped for the reference span and soft
  // clips it leaves out. withCigar: a new read with the read's name, flag,
  // contig, MAPQ and mate fields, `start`, `cigar`, the bases and qualities
  // of [queryOffset, queryOffset + queryLength), its group, and its aux
  // fields with the per-base OQ, BI and BD cut to the kept bases.
  static BAMRead* cigarPiece(BAMRead& read, int first, int last);
  static BAMRead* withCigar(BAMRead& read, int32_t start, const std::vector<uint32_t>& cigar, int32_t queryOffset,
                            int32_t queryLength);

 private:
  struct Plan {
    bool wantBI = false, wantBD = false;
    int32_t biOffset = 0, bdOffset = 0;
    int64_t grow = 0;
    int64_t capacity = 0;
  };
  static Plan plan(const BamRecord* rec, ReadGroup* group, bool addBIBD, uint32_t inputIndex);
  BAMRead(const BamRecord* rec, ReadGroup* group, uint32_t inputIndex, const Plan& plan, uint8_t* block);
  const char* tagText(const char tag[2], int32_t& offset);
  void appendMissing(uint8_t* at, bool wantBI, bool wantBD);
  [[noreturn]] void badTag(const char tag[2], const char* readName) const;

  BamRecord record_;
  int32_t biOffset_ = 0;
  int32_t bdOffset_ = 0;
  bool ownsData_ = true;  // false while the block lives inside this object's allocation
};
