/*
 * Pairs single breakends whose haplotypes overlap as reverse complements and writes accepted pairs
 * as mate-bracket ALT text. addRecord fills the breakends map; solve indexes seeds, gathers
 * candidates through planSeed, window and testHit, then accepts them greedily by score. An
 * accepted pair is reached from the map value of both its breakends, a pointer into adjacencies,
 * so that vector must stay unchanged while the values are in use. Pool tasks share the map and
 * seed index read-only and fill separate lists.
 */
#include "algo/sv/breakend_solver.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>

#include "algo/assembler/cigar_utils.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// kCodes and kComp are paired by position and must keep the same order: 'M' at index 3 maps to
// 'K'. Bytes outside them, lowercase included, keep the '=' fill.
struct ComplementTable {
  char map[256];
  ComplementTable() {
    static const char kCodes[] = "=ACMGRSVTWYHKDBN";
    static const char kComp[] = "=TGKCYSBAWRDMHVN";
    std::memset(map, '=', sizeof map);
    for (int i = 0; i < 16; ++i) map[uint8_t(kCodes[i])] = kComp[i];
  }
};

const ComplementTable& Table() {
  static const ComplementTable t;
  return t;
}

}  // namespace

// Only these four fields form the key; hap, cigar and support take no part, so a breakend can be
// found again from a record's columns alone.
bool BreakendSolver::Breakend::operator<(const Breakend& o) const {
  if (int c = chrom.compare(o.chrom)) return c < 0;
  if (pos != o.pos) return pos < o.pos;
  if (end != o.end) return end < o.end;
  return alt.compare(o.alt) < 0;
}

char BreakendSolver::complement(char b) { return Table().map[uint8_t(b)]; }

std::string BreakendSolver::reverseComplement(std::string_view s) {
  const ComplementTable& t = Table();
  std::string out(s.size(), '=');
  for (size_t i = 0; i < s.size(); ++i) out[i] = t.map[uint8_t(s[s.size() - 1 - i])];
  return out;
}

// Counts copies of the first u bases from the start of hap. A copy cut off by the end of hap still
// counts: with 20 bases and u = 3, the copy at 18 is compared over two bases, giving 7 copies and
// 7 * 3 = 21 >= 20. repeat_min_copies is a divisor and must not be 0.
bool BreakendSolver::isRepeat(std::string_view hap) const {
  const int64_t len = int64_t(hap.size());
  for (int64_t u = 1; u <= len / repeat_min_copies && u <= repeat_max_unit; ++u) {
    const int64_t limit = std::max(repeat_min_copies * u, repeat_min_span);
    int64_t count = 1;
    if (limit > u && len > u) {
      for (int64_t start = u; start < limit && start < len; start += u) {
        const int64_t n = std::min(u, len - start);
        if (std::memcmp(hap.data() + start, hap.data(), size_t(n)) != 0) break;
        ++count;
      }
    }
    if (count >= repeat_min_copies && count * u >= repeat_min_span) return true;
  }
  return false;
}

bool BreakendSolver::isBreakendAllele(std::string_view a) {
  return a.size() > 1 && (a.front() == '.' || a.back() == '.');
}

// Keeps empty pieces so that positions still match allele indexes: "A,,C" gives three pieces, an
// empty string one. The views point into the caller's text.
static std::vector<std::string_view> SplitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

void BreakendSolver::addRecord(const VCFLine& line, int32_t nSamples) {
  const std::string_view altColumn = line.column(VCFLine::kAlt);
  if (altColumn == ".") return;
  std::vector<Breakend> found;
  const std::vector<std::string_view> alleles = SplitCommas(altColumn);
  for (size_t i = 0; i < alleles.size(); ++i) {
    if (!isBreakendAllele(alleles[i])) continue;
    Breakend b;
    b.chrom = line.text;
    b.pos = line.pos;
    b.end = line.end;
    b.alt = alleles[i];
    // Counts every ALT allele, not just breakends, because BNDHAP and AD are positioned that way:
    // in "T,.A" the breakend has index 1.
    b.alt_index = int32_t(i);
    b.orient = alleles[i].front() == '.' ? 0 : 1;
    found.push_back(std::move(b));
  }
  if (found.empty()) return;
  auto byIndex = [&](size_t k) -> Breakend* {
    for (Breakend& b : found)
      if (b.alt_index == int32_t(k)) return &b;
    return nullptr;
  };
  for (VCFFieldIterator it(line, -1); it.index != -1; it.next()) {
    if (std::string_view(it.key, size_t(it.keyLength)) != "BNDHAP") continue;
    const std::vector<std::string_view> pieces = SplitCommas(std::string_view(it.value, size_t(it.valueLength)));
    for (size_t k = 0; k < pieces.size(); ++k) {
      Breakend* b = byIndex(k);
      if (!b) continue;
      const std::string_view piece = pieces[k];
      const size_t bar = piece.find('|');
      const std::string_view q = piece.substr(0, bar);
      b->cigar = bar == std::string_view::npos ? std::string() : std::string(piece.substr(bar + 1));
      const std::string_view ins = std::string_view(b->alt).substr(1, b->alt.size() - 2);
      // An 'R' allele ends at the junction, so the joined text is turned round to start there:
      // "GTC." with haplotype "AAG" gives "AAGTC", stored as "GACTT", whose base at index 2 is the
      // complemented anchor G.
      if (b->orient == 1) b->hap = reverseComplement(std::string(q) + std::string(ins));
      else b->hap = std::string(ins) + std::string(q);
    }
  }
  for (int32_t s = 0; s < nSamples; ++s) {
    for (VCFFieldIterator it(line, s); it.index != -1; it.next()) {
      if (std::string_view(it.key, size_t(it.keyLength)) != "AD") continue;
      const std::vector<std::string_view> values = SplitCommas(std::string_view(it.value, size_t(it.valueLength)));
      // AD lists the reference depth first, so value j belongs to allele j - 1.
      for (size_t j = 1; j < values.size(); ++j) {
        Breakend* b = byIndex(j - 1);
        if (!b) continue;
        int64_t v = 0;
        for (char c : values[j]) {
          // A missing value "." stops at once and adds 0; the limit below keeps long digit runs
          // from overflowing v.
          if (c < '0' || c > '9') break;
          v = v * 10 + (c - '0');
          if (v > INT32_MAX) break;
        }
        b->support += int32_t(std::min<int64_t>(v, INT32_MAX));
      }
    }
  }
  for (Breakend& b : found) {
    // The length floor is what lets planSeed cut a full seed from each kept breakend, since a seed
    // is never longer than min_match.
    if (isRepeat(b.hap) || uint64_t(b.hap.size()) < uint64_t(min_match) || b.support < int32_t(min_support))
      continue;
    breakends.emplace(std::move(b), nullptr);
  }
}

int64_t BreakendSolver::seedLength() const {
  return int64_t(std::min(uint64_t(min_match), uint64_t(max_seed_len)));
}

// Places the seed across the end of b1's insertion: its last m inserted bases, then o bases from
// the anchor on. With seedLen 20, d1 = 5 gives o = 15 and hap[0, 20); d1 = 30 gives o = 0 and
// hap[10, 30). The seed is stored reverse-complemented, ready for direct comparison with another
// haplotype.
bool BreakendSolver::planSeed(const Breakend& b1, SeedPlan& plan) const {
  plan.seedLen = seedLength();
  plan.d1 = int64_t(b1.alt.size()) - 2;
  const int64_t m = std::min(plan.d1, plan.seedLen);
  plan.o = plan.seedLen - m;
  plan.seedStart = plan.d1 - m;
  plan.seedEnd = plan.seedStart + plan.seedLen;
  if (plan.seedLen <= 0 || plan.seedStart < 0 || plan.seedEnd > int64_t(b1.hap.size())) return false;
  plan.seed = reverseComplement(std::string_view(b1.hap).substr(size_t(plan.seedStart), size_t(plan.seedLen)));
  return true;
}

// Limits hits by the shift they lead to, which is s + o - d2. With max_insertion 30, max_overlap
// 50, d2 = 40, o = 5 and seedLen 20, lo is 5 (shift -30) and hi is 105 on a long enough haplotype,
// so the last start is 85 (shift 50).
void BreakendSolver::window(const Breakend& b2, int64_t o, int64_t seedLen, int64_t& lo, int64_t& hi) const {
  const int64_t len2 = int64_t(b2.hap.size());
  const int64_t d2 = int64_t(b2.alt.size()) - 2;
  const int64_t e = d2 - std::min(d2, max_insertion);
  const int64_t m2 = std::min(len2, max_overlap + d2);
  lo = e - std::min(o, e);
  hi = std::min(m2 - std::min(o, m2) + seedLen, len2);
}

// A seed hit fixes the whole alignment, which is then checked to the ends of the haplotypes. True
// means go on to the next hit, whether or not this one was recorded.
bool BreakendSolver::testHit(const Breakend& b1, const Breakend& b2, const SeedPlan& plan, int64_t s,
                             std::vector<Adjacency>& out) const {
  const std::string& h2 = b2.hap;
  const int64_t len1 = int64_t(b1.hap.size()), len2 = int64_t(h2.size());
  const int64_t d2 = int64_t(b2.alt.size()) - 2;
  const int64_t I = s + plan.seedEnd;
  // Every aligned position must match: b1.hap[i] against the complement of
  // b2.hap[I - 1 - i].
  const int64_t iHi = std::min(len1, I) - 1;
  // The bounds keep both indexes inside their strings: len1 = 60, len2 = 50 and I = 55 run i from
  // 54 down to 5, a score of 50.
  const int64_t iLo = std::max<int64_t>(0, I - len2);
  for (int64_t i = iHi; i >= iLo; --i)
    if (complement(h2[size_t(I - 1 - i)]) != b1.hap[size_t(i)]) return true;
  const int64_t score = std::min(len1, I) - std::max<int64_t>(0, I - len2);
  if (int32_t(score) < int32_t(min_match)) return true;
  // With I = 30, insertions of 30 and 0 bases give shift 0, a blunt join; two insertions of 30
  // give -30, one insertion seen from both sides.
  const int64_t shift = I - plan.d1 - d2;
  // I == len2 and I <= len1 mean all of b2.hap faces the start of b1.hap. The span counts both end
  // positions: 101 to 200 is 100.
  if (I <= len1 && I == len2 && b1.chrom == b2.chrom && b1.orient != b2.orient && b1.cigar == b2.cigar) {
    const int64_t span = b1.orient == 1 ? int64_t(b1.pos) - int64_t(b2.pos) + 1 : int64_t(b2.pos) - int64_t(b1.pos) + 1;
    // The two ends of one aligned haplotype, not a junction.
    if (span == parseCigar(b1.cigar.c_str()).getReferenceLength()) return false;
  }
  out.push_back({int32_t(score), int32_t(shift), &b1, &b2});
  return true;
}

void BreakendSolver::solveChunkScan(std::vector<Adjacency>& out, BreakendMap::const_iterator begin,
                                    BreakendMap::const_iterator end) const {
  SeedPlan plan;
  std::vector<int64_t> fail;
  for (auto i1 = begin; i1 != end; ++i1) {
    const Breakend& b1 = i1->first;
    if (!planSeed(b1, plan)) continue;  // the loader keeps no such breakend
    const int64_t seedLen = plan.seedLen;
    const std::string& seed = plan.seed;
    // Knuth-Morris-Pratt failure table, built once per b1.
    fail.assign(size_t(seedLen) + 1, 0);
    fail[0] = -1;
    // fail[j] is the length of the longest proper prefix of the first j bases that also ends them:
    // for AACAA, fail[5] = 2. The -1 ends the fallback loop, and ++k then restarts at 0.
    for (int64_t j = 0, k = -1; j < seedLen; ++j) {
      while (k >= 0 && seed[size_t(k)] != seed[size_t(j)]) k = fail[size_t(k)];
      ++k;
      fail[size_t(j) + 1] = k;
    }
    for (auto i2 = i1; i2 != breakends.end(); ++i2) {
      const Breakend& b2 = i2->first;
      int64_t lo, hi;
      window(b2, plan.o, seedLen, lo, hi);
      if (lo < 0 || hi - lo < seedLen) continue;
      const std::string& h2 = b2.hap;
      for (int64_t p = lo, k = 0; p < hi; ++p) {
        while (k >= 0 && seed[size_t(k)] != h2[size_t(p)]) k = fail[size_t(k)];
        ++k;
        if (k < seedLen) continue;
        k = fail[size_t(k)];  // overlapping occurrences: resume at s + 1
        if (!testHit(b1, b2, plan, p - seedLen + 1, out)) break;
      }
    }
  }
}

// Seeds and indexed k-mers must go through this same function. Equal hashes only nominate a hit;
// solveChunk compares the bytes, so a collision costs time but adds no pair.
static uint64_t HashBytes(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 1099511628211ull;
  return h;
}

void BreakendSolver::buildSeedIndex() {
  order_.clear();
  seeds_.clear();
  const int64_t seedLen = seedLength();
  for (const auto& [b, adj] : breakends) order_.push_back(&b);
  if (seedLen > 0) {
    for (uint32_t i = 0; i < order_.size(); ++i) {
      const Breakend& b2 = *order_[i];
      // The union of the windows of every o (0 .. seedLen).
      int64_t lo0, hi0, lo1, hi1;
      // Both bounds fall or stay level as o grows, so o = 0 gives the highest hi and o = seedLen
      // the lowest lo.
      window(b2, 0, seedLen, lo0, hi0);
      window(b2, seedLen, seedLen, lo1, hi1);
      const int64_t lo = std::max<int64_t>(0, std::min(lo0, lo1)), hi = std::max(hi0, hi1);
      for (int64_t s = lo; s + seedLen <= hi; ++s)
        seeds_.push_back({HashBytes(b2.hap.data() + s, size_t(seedLen)), i, uint32_t(s)});
    }
  }
  std::sort(seeds_.begin(), seeds_.end());
  indexed_ = true;
}

void BreakendSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator begin,
                                BreakendMap::const_iterator end) const {
  static ProfileCounter* pc = get_profile_counter("svsolver_solve");
  ProfileTimer timer(pc);
  if (!indexed_) return solveChunkScan(out, begin, end);
  SeedPlan plan;
  for (auto i1 = begin; i1 != end; ++i1) {
    const Breakend& b1 = i1->first;
    if (!planSeed(b1, plan)) continue;
    // The rank of b1 in map order starts the lookup at b1 itself; pairs with earlier breakends
    // belong to those breakends' turns.
    const uint32_t first = uint32_t(std::lower_bound(order_.begin(), order_.end(), &b1,
                                                     [](const Breakend* a, const Breakend* b) { return *a < *b; }) -
                                    order_.begin());
    const uint64_t h = HashBytes(plan.seed.data(), size_t(plan.seedLen));
    // Entries of this hash from b2 = b1 on, in (b2, s) order: the order in
    // which the window scan finds them.
    auto it = std::lower_bound(seeds_.begin(), seeds_.end(), SeedEntry{h, first, 0});
    uint32_t skipped = UINT32_MAX;
    for (; it != seeds_.end() && it->hash == h; ++it) {
      if (it->b2 == skipped) continue;
      const Breakend& b2 = *order_[it->b2];
      int64_t lo, hi;
      window(b2, plan.o, plan.seedLen, lo, hi);
      const int64_t s = it->s;
      // The index covers the windows of all o, so a hit outside the window for this b1's o must be
      // dropped to match the scan.
      if (lo < 0 || hi - lo < plan.seedLen || s < lo || s + plan.seedLen > hi) continue;
      if (std::memcmp(b2.hap.data() + s, plan.seed.data(), size_t(plan.seedLen)) != 0) continue;
      if (!testHit(b1, b2, plan, s, out)) skipped = it->b2;
    }
  }
}

// 250 breakends with chunk_size 100 give 100, 100 and 50. An empty map gives {0}. Without a pool
// there is one run, so solve never submits to a null pool.
std::vector<size_t> BreakendSolver::chunkSizes(bool pool) const {
  const size_t n = breakends.size();
  if (!pool || chunk_size <= 0 || n <= size_t(chunk_size)) return {n};
  std::vector<size_t> sizes;
  for (size_t done = 0; done < n; done += size_t(chunk_size)) sizes.push_back(std::min(size_t(chunk_size), n - done));
  return sizes;
}

void BreakendSolver::solve(thread_coop* pool, FILE* dump) {
  buildSeedIndex();
  const std::vector<size_t> sizes = chunkSizes(pool != nullptr);
  // Sized before any task starts, so a task's list never moves and needs no lock.
  std::vector<std::vector<Adjacency>> lists(sizes.size());
  if (sizes.size() == 1) {
    solveChunk(lists[0], breakends.cbegin(), breakends.cend());
  } else {
    std::vector<std::future<void>> futs;
    auto it = breakends.cbegin();
    for (size_t r = 0; r < sizes.size(); ++r) {
      auto first = it;
      std::advance(it, ptrdiff_t(sizes[r]));
      auto last = it;
      futs.push_back(pool->submit([this, &lists, r, first, last] { solveChunk(lists[r], first, last); }));
    }
    // Every task reads the map: wait for all of them before a failure
    // unwinds past it.
    std::exception_ptr failure;
    for (std::future<void>& f : futs) {
      try {
        pool->wait(&f, &f + 1);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  adjacencies.clear();
  for (auto& l : lists) adjacencies.insert(adjacencies.end(), l.begin(), l.end());
  // Stable: a pair found on two diagonals with one score keeps the order
  // found (increasing shift), whatever the library's sort.
  std::stable_sort(adjacencies.begin(), adjacencies.end(), [](const Adjacency& a, const Adjacency& b) {
    if (a.score != b.score) return a.score > b.score;
    if (*a.b1 < *b.b1) return true;
    if (*b.b1 < *a.b1) return false;
    return *a.b2 < *b.b2;
  });
  for (Adjacency& a : adjacencies) {
    if (dump_matches && dump)
      std::fprintf(dump, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.score, a.shift, a.b1->chrom.c_str(),
                   a.b1->pos + 1, a.b1->orient ? 'R' : 'L', a.b1->support, a.b2->chrom.c_str(),
                   a.b2->pos + 1, a.b2->orient ? 'R' : 'L', a.b2->support);
    Adjacency*& v1 = breakends.find(*a.b1)->second;
    Adjacency*& v2 = breakends.find(*a.b2)->second;
    // The best score wins and a breakend is used once: with A-B at 40, B-C at 35 and C-D at 30,
    // A-B is accepted, B-C refused because B is taken, and C-D accepted.
    if (v1 || v2) continue;
    v1 = &a;
    v2 = &a;
  }
}

// Builds t, the inserted bases and anchor of s, then attaches the mate's position. Pass the
// breakend that adj points to, not a copy: the mate is chosen by comparing addresses.
std::string BreakendSolver::makeAlt(const Adjacency& adj, const Breakend& s) const {
  const Breakend& mate = adj.b1 == &s ? *adj.b2 : (adj.b2 == &s ? *adj.b1 : *adj.b2);
  const int64_t c = adj.shift;
  const int64_t d = int64_t(s.alt.size()) - 2;
  std::string t;
  if (c >= 0) {
    t = s.hap.substr(size_t(d), 1);
  } else if (-d <= c) {
    // Only the -c inserted bases next to the anchor remain: d = 10 and c = -4 take hap[6, 11).
    t = s.hap.substr(size_t(d + c), size_t(1 - c));
  } else {
    // s carries too few inserted bases, so the mate supplies the other e: d = 3, dM = 10 and c =
    // -8 give e = 5, taken from mate.hap[5, 10).
    const int64_t e = -c - d;
    const int64_t dM = int64_t(mate.alt.size()) - 2;
    t = reverseComplement(std::string_view(mate.hap).substr(size_t(std::max<int64_t>(dM - e, 0)), size_t(e)));
    t += s.hap.substr(0, size_t(d + 1));
  }
  // Shared bases stay with s, so the mate's position moves c bases into its kept side: an 'R' mate
  // at POS 500 with c = 3 is written as 497.
  const int64_t a = c < 0 ? 0 : (mate.orient == 1 ? -c : c);
  const char bracket = mate.orient == 1 ? ']' : '[';
  const std::string mateText = bracket + mate.chrom + ":" + std::to_string(uint32_t(int64_t(mate.pos) + 1 + a)) + bracket;
  // The hap of an 'R' breakend runs against the reference, so t is turned back before it is
  // written.
  return s.orient == 1 ? reverseComplement(t) + mateText : mateText + t;
}
