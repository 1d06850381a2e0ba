// The value types that local assembly hands to the haplotype-based callers: a
// genome location, the packed CIGAR, a haplotype with its alignment to the
// reference, the events a haplotype carries and the per-region result set
// without duplicate sequences, with the callers' sort order and text forms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

// Base letter -> 0..3 for A, C, G, T (either case), 4 for every other byte.
extern const int32_t baseIndexTable[256];
inline bool isRegularBase(char c) { return baseIndexTable[uint8_t(c)] <= 3; }

constexpr char kBaseA = 'A', kBaseC = 'C', kBaseG = 'G', kBaseT = 'T', kBaseN = 'N', kBaseD = 'D';

// Half-open [start, stop) on one contig; the contig name is borrowed from
// the caller's region and must outlive the location.
struct GenomeLoc {
  int32_t contigIndex = 0;
  int32_t start = 0;
  int32_t stop = 0;
  const char* contig = "";

  // "unmapped" for an empty contig name, else "contig:start-stop" (0-based).
  std::string toString() const;
};

// CIGAR operation codes, in the order of the letters "MIDNSHP=XB".
enum CigarOp : uint32_t {
  kCigarM = 0, kCigarI = 1, kCigarD = 2, kCigarN = 3, kCigarS = 4,
  kCigarH = 5, kCigarP = 6, kCigarEq = 7, kCigarX = 8, kCigarB = 9,
};

// Operations as the reads store them: length << 4 | code. Lengths are read
// back with an arithmetic shift, so they are signed.
class Cigar {
 public:
  static uint32_t word(int32_t length, uint32_t op) { return (uint32_t(length) << 4) | (op & 0xf); }
  static int32_t lengthOf(uint32_t w) { return int32_t(w) >> 4; }
  static uint32_t opOf(uint32_t w) { return w & 0xf; }
  static bool consumesQuery(uint32_t op) { return op == kCigarM || op == kCigarI || op == kCigarS || op == kCigarEq || op == kCigarX; }
  static bool consumesReference(uint32_t op) { return op == kCigarM || op == kCigarD || op == kCigarN || op == kCigarEq || op == kCigarX; }

  int numCigarElements() const { return int(ops_.size()); }
  bool empty() const { return ops_.empty(); }
  int32_t length(int i) const { return lengthOf(ops_[size_t(i)]); }
  uint32_t op(int i) const { return opOf(ops_[size_t(i)]); }
  const std::vector<uint32_t>& words() const { return ops_; }

  int64_t getReadLength() const;
  int64_t getReferenceLength() const;

  // Appends, adding the length to the last operation when it has the same code.
  void add(int32_t length, uint32_t op) {
    if (!ops_.empty() && opOf(ops_.back()) == op) ops_.back() = word(lengthOf(ops_.back()) + length, op);
    else ops_.push_back(word(length, op));
  }
  // Appends without merging.
  void push(int32_t length, uint32_t op) { ops_.push_back(word(length, op)); }
  // Appends every operation of `other`, merging at the joint.
  void append(const Cigar& other) {
    for (uint32_t w : other.ops_) add(lengthOf(w), opOf(w));
  }
  void clear() { ops_.clear(); }
  // Reverses the order of the operations (tracebacks build CIGARs backwards).
  void reverse() { std::reverse(ops_.begin(), ops_.end()); }
  void reserve(size_t n) { ops_.reserve(n); }
  bool operator==(const Cigar& o) const { return ops_ == o.ops_; }

 private:
  std::vector<uint32_t> ops_;
};

class Haplotype;

// One difference of a haplotype against the reference. Its allele is the
// `length` bases of the haplotype from `offset`.
struct Event {
  enum Type : int32_t { kSNP = 0, kInsertion = 1, kDeletion = 2, kClip = 3 };
  int32_t type = kSNP;
  GenomeLoc loc;  // reference allele, anchor base included for indels and clips
  const Haplotype* haplotype = nullptr;
  int32_t offset = 0;
  int32_t length = 0;

  std::string allele() const;
};

// A candidate sequence of one active region. Builders fill the fields; a
// haplotype frees its bases only when it owns them.
class Haplotype {
 public:
  Haplotype() = default;
  virtual ~Haplotype();
  Haplotype(const Haplotype&) = delete;
  Haplotype& operator=(const Haplotype&) = delete;

  // Appends this haplotype's events against `ref` in CIGAR order. Throws
  // std::runtime_error when the CIGAR does not fit the bases or the
  // reference haplotype, or holds an S between its ends.
  void getEvents(const Haplotype& ref, std::vector<Event>& out) const;
  // "bases=..,len=..,GenomeLoc=..,isRef=t|f,score=N*.001,cigar=.."; the
  // score shows 0 without `withScore`.
  std::string toString(bool withScore) const;

  const char* bases = nullptr;
  uint64_t len = 0;
  GenomeLoc loc;
  bool isRef = false;
  double score = 0;
  Cigar cigar;
  bool ownsBases = false;
};

// True when a sorts before b: the reference first, then the higher score (in
// millionths), then the shorter, then by bases. Two reference haplotypes are
// ordered by length and bases, so the order stays strict.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b);

// A new array of n + 1 characters: the first n of `src` (stopping at a zero
// byte, zero-filled) and a zero; 2 zero characters for n = 0. Free with delete[].
char* copyBases(const char* src, uint64_t n);

// Order by length, then by bases: the membership order of result sets.
struct HaplotypeSequenceLess {
  bool operator()(const Haplotype* a, const Haplotype* b) const;
};

// The distinct haplotypes of one region, as copies owned by the set.
class AssemblyResultSet {
 public:
  AssemblyResultSet() = default;
  ~AssemblyResultSet();
  AssemblyResultSet(const AssemblyResultSet&) = delete;
  AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

  // Adds a copy unless a haplotype with the same bases is already held
  // (false then). Throws std::invalid_argument "input haplotype == NULL".
  bool add(const Haplotype* h);
  int getHaplotypeCount() const { return int(haplotypes.size()); }
  // "Ref haplotype coords <loc>" and "Haplotype count <n>", nothing when empty.
  void print(FILE* out) const;

  std::set<Haplotype*, HaplotypeSequenceLess> haplotypeSet;
  std::vector<Haplotype*> haplotypes;
  Haplotype* refHaplotype = nullptr;
};

// The listing of a haplotype and its events against `ref`:
// "<toString>,events=EventMap{loc/allele,...}" without a newline.
std::string formatHaplotypeEvents(const Haplotype& h, const Haplotype& ref, bool withScore);
void printHaplotypeEvents(FILE* out, const Haplotype& h, const Haplotype& ref, bool withScore);
