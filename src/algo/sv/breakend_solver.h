// Joins single breakends (ALT alleles beginning or ending with ".") into
// adjacencies: two breakends whose haplotypes overlap as reverse complements
// are the two sides of one rearrangement junction. The breakend map, the
// candidate search, the ordering and greedy acceptance, and the mate-bracket
// ALT text of an accepted adjacency.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class thread_coop;
struct VCFLine;

class BreakendSolver {
 public:
  struct Breakend {
    std::string chrom;
    uint32_t pos = 0;  // 0-based POS
    uint32_t end = 0;  // the record's end as the VCF reader gives it
    std::string alt;   // the allele; len(alt) - 2 inserted bases
    // Inserted bases, anchor, kept side: reads from the junction into the
    // kept side, so hap[len(alt) - 2] is the anchor base.
    std::string hap;
    std::string cigar;
    int32_t alt_index = 0;
    int32_t orient = 0;  // 0 ("L"): allele begins with "."; 1 ("R"): ends with "."
    int32_t support = -1;

    bool operator<(const Breakend& o) const;
  };
  struct Adjacency {
    int32_t score = 0;  // length of the perfect overlap
    int32_t shift = 0;  // < 0: inserted bases between the sides; > 0: shared bases
    const Breakend* b1 = nullptr;
    const Breakend* b2 = nullptr;
  };
  using BreakendMap = std::map<Breakend, Adjacency*>;

  int64_t repeat_min_copies = 3;
  int64_t repeat_min_span = 20;
  int64_t repeat_max_unit = 6;
  int64_t min_support = 2;
  int64_t min_match = 20;
  int64_t max_seed_len = 20;
  int64_t max_insertion = 30;
  int64_t max_overlap = 50;
  int64_t chunk_size = 100;
  bool dump_matches = false;

  BreakendMap breakends;
  std::vector<Adjacency> adjacencies;

  // IUPAC complement over "=ACMGRSVTWYHKDBN"; any other byte gives '='.
  static char complement(char b);
  static std::string reverseComplement(std::string_view s);
  // True when the haplotype starts with a tandem repeat of a unit of 1..6
  // bases, at least 3 copies covering at least 20 bases.
  bool isRepeat(std::string_view hap) const;
  // True for an allele longer than one byte that begins or ends with ".".
  static bool isBreakendAllele(std::string_view allele);

  // Adds the kept breakends of one parsed record (`nSamples` sample
  // columns): haplotypes from INFO BNDHAP, support from FORMAT AD. A key
  // already in the map keeps its first breakend.
  void addRecord(const VCFLine& line, int32_t nSamples);

  // Adjacencies of every breakend of [begin, end) with itself and every later
  // breakend of the map, in the order found (b2 in breakend order, hits by
  // increasing position). Uses the seed index once `buildSeedIndex` has run,
  // else scans every window.
  void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator begin,
                  BreakendMap::const_iterator end) const;
  // The same list by scanning the window of every later breakend: quadratic
  // in the breakends, kept as the reference the index must reproduce.
  void solveChunkScan(std::vector<Adjacency>& out, BreakendMap::const_iterator begin,
                      BreakendMap::const_iterator end) const;
  // Indexes the seed-length k-mers of every breakend's widest search window,
  // so each seed is looked up instead of scanned for in every later window.
  void buildSeedIndex();
  // Builds, sorts and accepts the adjacency list; runs of `chunk_size`
  // breakends go to pool tasks when a pool is given and the map is larger.
  // Dump lines go to `dump` when dump_matches is on.
  void solve(thread_coop* pool, FILE* dump = stderr);
  // The runs `solve` cuts the map into (first breakends per task).
  std::vector<size_t> chunkSizes(bool pool) const;
  // The mate-bracket ALT of breakend `s` of an accepted adjacency.
  std::string makeAlt(const Adjacency& adj, const Breakend& s) const;

 private:
  struct SeedEntry {
    uint64_t hash;
    uint32_t b2;  // position of the breakend in map order
    uint32_t s;   // start of the k-mer in its haplotype
    bool operator<(const SeedEntry& o) const {
      return hash != o.hash ? hash < o.hash : (b2 != o.b2 ? b2 < o.b2 : s < o.s);
    }
  };
  struct SeedPlan {
    int64_t seedLen, d1, o, seedStart, seedEnd;
    std::string seed;
  };
  int64_t seedLength() const;
  bool planSeed(const Breakend& b1, SeedPlan& plan) const;
  // Search window [lo, hi) of b2 for a seed with o bases past the insertion.
  void window(const Breakend& b2, int64_t o, int64_t seedLen, int64_t& lo, int64_t& hi) const;
  // The overlap test of a hit at s; false when b2 must not be examined
  // further for this b1 (the two ends of one aligned haplotype).
  bool testHit(const Breakend& b1, const Breakend& b2, const SeedPlan& plan, int64_t s,
               std::vector<Adjacency>& out) const;

  std::vector<const Breakend*> order_;  // map order
  std::vector<SeedEntry> seeds_;
  bool indexed_ = false;
};
