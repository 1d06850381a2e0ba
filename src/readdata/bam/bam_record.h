// In-memory alignment records and alignment-file headers in the binary BAM
// layout. Both are plain records (malloc'd blocks, no constructors) so they can
// be embedded, copied with memcpy and handed between readers, writers and
// algorithms without conversion; the helpers work in place on the packed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// CIGAR operation codes, indices into "MIDNSHP=XB".
enum : uint32_t {
  BAM_CMATCH = 0,
  BAM_CINS = 1,
  BAM_CDEL = 2,
  BAM_CREF_SKIP = 3,
  BAM_CSOFT_CLIP = 4,
  BAM_CHARD_CLIP = 5,
  BAM_CPAD = 6,
  BAM_CEQUAL = 7,
  BAM_CDIFF = 8,
  BAM_CBACK = 9,
};

// Bit 2c: code c consumes the query; bit 2c+1: it consumes the reference.
constexpr uint32_t kCigarTypeBits = 0x3C1A7;
inline bool cigarConsumesQuery(uint32_t op) { return (kCigarTypeBits >> (2 * (op & 0xf))) & 1; }
inline bool cigarConsumesRef(uint32_t op) { return (kCigarTypeBits >> (2 * (op & 0xf) + 1)) & 1; }
inline uint32_t cigarOp(uint32_t word) { return word & 0xf; }
// M, = and X: the operations that align a read base to a reference base.
inline bool cigarIsMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
inline uint32_t cigarLen(uint32_t word) { return word >> 4; }

extern const char kCigarLetters[];      // "MIDNSHP=XB"
extern const char kBaseLetters[];       // "=ACMGRSVTWYHKDBN"
extern const char kBaseComplements[];   // "=TGKCYWBASRDMHVN"

// Aux value classes: 1 integer (cCsSiI), 2 f, 3 d, 4 A, 5 Z/H, 0 anything else.
extern const int8_t (&bamAuxValueClass)[128];
// CIGAR letter to operation code, -1 for every other byte.
extern const int8_t (&bamCigarCode)[128];

// Standard BAI reg2bin of [beg, end).
int bamRegionToBin(int64_t beg, int64_t end);

// BAM flag bits.
enum : uint16_t {
  BAM_FPAIRED = 0x1,
  BAM_FPROPER_PAIR = 0x2,
  BAM_FUNMAP = 0x4,
  BAM_FMUNMAP = 0x8,
  BAM_FREVERSE = 0x10,
  BAM_FMREVERSE = 0x20,
  BAM_FREAD1 = 0x40,
  BAM_FREAD2 = 0x80,
  BAM_FSECONDARY = 0x100,
  BAM_FQCFAIL = 0x200,
  BAM_FDUP = 0x400,
  BAM_FSUPPLEMENTARY = 0x800,
};

struct BamRecord {
  // The 32-byte core.
  int32_t tid;
  int32_t pos;
  uint16_t bin;
  uint8_t mapq;
  uint8_t qnameLen;
  uint16_t flag;
  uint16_t cigarCount;
  int32_t seqLen;
  int32_t mtid;
  int32_t mpos;
  int32_t isize;
  // Data block bookkeeping.
  int32_t auxLen;
  int32_t dataLen;
  int32_t dataCap;
  uint8_t* data;

  // Accessors of the parts of the data block.
  char* qname() const { return reinterpret_cast<char*>(data); }
  uint32_t* cigar() const { return reinterpret_cast<uint32_t*>(data + qnameLen); }
  uint8_t* seq() const { return data + qnameLen + 4 * cigarCount; }
  uint8_t* qual() const { return seq() + (seqLen + 1) / 2; }
  uint8_t* aux() const { return qual() + seqLen; }
  // CIGAR word i. The CIGAR starts right after the read name, so it is not
  // 4-byte aligned in general: read it through this (or memcpy) where
  // alignment checks are on.
  uint32_t cigarAt(int i) const {
    uint32_t v;
    __builtin_memcpy(&v, data + qnameLen + 4 * size_t(i), 4);
    return v;
  }
  uint8_t baseCode(int i) const { return (seq()[i >> 1] >> ((~i & 1) << 2)) & 0xf; }
  static constexpr uint32_t kIgnoreIsize = 0x10000000;

  int32_t calcEnd(const uint32_t* cigar) const;
  int32_t queryLength(const uint32_t* cigar) const;
  int32_t referenceLength(const uint32_t* cigar) const;
  // Bit 0: an operation code above 9; bit 1: a malformed CIGAR; 2 without operations.
  int checkCigar(const uint32_t* cigar) const;
  uint8_t* findTag(const char tag[2]) const;
  // findTag for n tags in one walk over the aux area: out[i] is what
  // findTag(tags[i]) returns.
  void findTags(const char* const* tags, int n, uint8_t** out) const;
  uint8_t* appendTag(const char tag[2], char type, int len, const void* value);
  void removeTag(uint8_t* typePtr);
  uint8_t* removePGTag();
  void listTags(std::vector<uint8_t*>& out) const;
  void getBases(char* out, bool revComp) const;
  void setBases(const char* bases, bool revComp);
  // A copy in its own allocations; release it with freeBamRecord.
  BamRecord* dup() const;
  void copyFrom(const BamRecord* src);
  int assign(const char* name, int nameLen, uint16_t flag, int32_t tid, int32_t pos, int32_t end,
             uint8_t mapq, int cigarCount, const uint32_t* cigar, int32_t mtid, int32_t mpos,
             int32_t isize, int seqLen, const char* bases, const uint8_t* quals, int auxLen,
             const uint8_t* aux);
  // Byte-swaps the CIGAR words and multi-byte aux values of a data block laid
  // out as this record describes.
  void swapEndian(int dataLen, uint8_t* data) const;
  int removeBackOps();
  int compareCore(const BamRecord* other, bool skipTid, uint32_t ignoreMask) const;
  int compare(const BamRecord* other, int level, const std::vector<const char*>* tags,
              int* coreResult, bool skipTid, uint32_t ignoreMask) const;
  int32_t insertSizeTo(const BamRecord* mate) const;
  // Writes one text line (no newline) into out, which must be large enough
  // (see dumpSize); returns its length.
  int dump(char* out, int mode, char* const* targetNames, int targetCount) const;
  size_t dumpSize() const;
  static int dumpHeaderLine(char* out, int mode);

  // Checks that the data block is self-consistent: name terminator, CIGAR,
  // bases and qualities inside the block and a well-formed aux area. Returns
  // null when sound, else a short reason. Readers call it on every record
  // they load so the other helpers can trust the layout.
  const char* validate() const;
  // The CIGAR part of validate(): op codes 0-8 ("MIDNSHP=X"), an end inside
  // the 32-bit range and, with a stored sequence, a query length equal to it.
  // Needs the layout checked first.
  const char* cigarProblem() const;
  // Grows the data block to hold at least `size` bytes (power of two); false
  // when memory runs out.
  bool reserve(size_t size);
};

// Releases a record made by dup() (or calloc'd with a malloc'd data block).
inline void freeBamRecord(BamRecord* r) {
  if (!r) return;
  std::free(r->data);
  std::free(r);
}

// Size of an aux value after its type character (B arrays included), or -1
// when it would run past `end`.
int64_t bamAuxValueSize(const uint8_t* type, const uint8_t* end);

int32_t tagToInt(const uint8_t* v);
char tagToChar(const uint8_t* v);
const char* tagToString(const uint8_t* v);
double tagToFloat(const uint8_t* v);
double tagToDouble(const uint8_t* v);
int formatTag(char* buf, size_t size, const uint8_t* field);
int formatTagUnbounded(char* buf, const uint8_t* field);
void syncMateFlags(uint16_t* f1, uint16_t* f2);
int32_t calcInsertSize(int32_t tid1, uint16_t flag1, int32_t pos1, int32_t end1, int32_t tid2,
                       uint16_t flag2, int32_t pos2, int32_t end2);
bool tagNameLess(const uint8_t* a, const uint8_t* b);
const char* targetName(char* const* names, int count, int tid);

struct BamHeader {
  int32_t targetCount;
  char** targetNames;
  uint32_t* targetLengths;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  uint32_t textLen;
  uint32_t reserved4;
  char* text;

  static BamHeader* dup(const BamHeader* h);
  static void destroy(BamHeader* h);
  static int compare(const BamHeader* a, const BamHeader* b);
};
