// The alternative-path and prefix aligners, the haplotype CIGAR against the
// reference window, the shared-row aligner and the candidate loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/smith_waterman.h"
#include "base/logger.h"

namespace {

using namespace SMITHWATERMAN;

// Tests the faster aligners mostly by comparison: a plain SWPairwiseAlignment, or a fresh fill of
// all rows, supplies the score and often the CIGAR that a shortcut must reproduce. run() and
// shared() wrap the two entry points and copy the result into values that can be compared. The
// global swCounters show which route a call took, so tests read them before and after and compare
// the difference. Capacity and area of the row buffers belong to the test, are carried from call
// to call and are released at its end. Random input comes from fixed seeds, so a failure repeats.
const std::string kPad = "NNNNNNNNNN";

// Holds the CIGAR as text, because the result object only points to a Cigar that is local to
// run().
struct Got {
  std::string cigar;
  int offset, score;
  bool altPath, minorTie, edgeIndel, kernelFlag;
};

// Aligns one pair and returns all the outputs. The score can be preset to reveal a route that
// never writes it, and kernelFlag starts as true so that a test can see the aligner clear it.
Got run(SmithWaterman& a, const std::string& ref, const std::string& read, const SWScoring& s = kDefaultScoring,
        int32_t startScore = 0) {
  Cigar c;
  SWResult r;
  r.cigar = &c;
  r.score = startScore;
  r.kernelFlag = true;
  a.align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), &s, nullptr, 0);
  return {formatCigar(c), r.offset, r.score, r.altPath, r.minorTie, r.edgeIndel, r.kernelFlag};
}

// Uses the raw generator output modulo 4 and no library distribution, so a seed gives the same
// letters on every platform.
std::string randomBases(std::mt19937& rng, size_t n) {
  static const char kLetters[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = kLetters[rng() % 4];
  return s;
}

TEST(HaplotypeAlign, AlterPathMarks) {
  const SWScoring flat = {0, -1, 0, 0};  // free gaps: the diagonal ties both gaps
  struct Case {
    OverhangStrategy strategy;
    const char* ref;
    const char* read;
    const SWScoring* scoring;
    const char* cigar;
    bool altPath;
  } cases[] = {
      {GLOBAL, "AAAACCCCGGGGTTTT", "AAAACCCCAGGGGTTTT", &kRecoveryScoring, "8M1I8M", true},
      {READGLOBAL, "AAAACCCCGGGGTTTT", "AAAACCCCAGGGGTTTT", &kRecoveryScoring, "8M1I8M", true},
      {GLOBAL, "ACGTTGCA", "ACGTTGCA", &kRecoveryScoring, "8M", false},
      {GLOBAL, "ACGTTGCAACGT", "ACGTTGCCACGT", &kRecoveryScoring, "12M", false},
      {GLOBAL, "ACGTTGCAACGTTT", "ACGTTGACGTTT", &kRecoveryScoring, "6M2D6M", false},
      {GLOBAL, "AC", "AC", &flat, "2M", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " " + c.read);
    SWPairwiseAlignmentWithAlterPath a(false, c.strategy);
    const Got g = run(a, c.ref, c.read, *c.scoring);
    EXPECT_EQ(g.cigar, c.cigar);
    EXPECT_EQ(g.altPath, c.altPath);
    EXPECT_FALSE(g.minorTie);
    // run() had set this flag, so false means that the aligner cleared it.
    EXPECT_FALSE(g.kernelFlag);
  }
}

// Marks change the moves, never the scores or the boundaries: the marked
// kernel ends where the plain aligner ends under GLOBAL and READGLOBAL.
TEST(HaplotypeAlign, AlterPathBoundariesMatchPlainKernel) {
  std::mt19937 rng(11);
  for (OverhangStrategy st : {GLOBAL, READGLOBAL}) {
    for (int k = 0; k < 200; ++k) {
      const std::string ref = randomBases(rng, 5 + rng() % 40), read = randomBases(rng, 5 + rng() % 40);
      SWPairwiseAlignmentWithAlterPath marked(false, st);
      SWPairwiseAlignment plain(false, st), floored(true, st);
      const Got m = run(marked, ref, read, kRecoveryScoring), p = run(plain, ref, read, kRecoveryScoring);
      // Score and offset must agree, but the CIGARs are not compared, since marks may lead to
      // another path of the same score.
      ASSERT_EQ(m.score, p.score) << ref << " " << read;
      ASSERT_EQ(m.offset, p.offset) << ref << " " << read;
      Cigar mc = parseCigar(m.cigar.c_str());
      ASSERT_EQ(mc.getReadLength(), int64_t(read.size()));
      // Both strategies consume the whole read, but only GLOBAL is held to consuming the whole
      // reference.
      if (st == GLOBAL) {
        ASSERT_EQ(mc.getReferenceLength(), int64_t(ref.size()));
      }
    }
  }
  // Leading reference letters become a deletion under both.
  for (OverhangStrategy st : {GLOBAL, READGLOBAL}) {
    SWPairwiseAlignmentWithAlterPath a(false, st);
    // The four leading T are written as 4D with offset 0, not as an offset of 4 followed by 6M.
    const Got r = run(a, "TTTTACGTAC", "ACGTAC", kRecoveryScoring);
    EXPECT_EQ(r.cigar, "4D6M");
    EXPECT_EQ(r.offset, 0);
  }
}

TEST(HaplotypeAlign, PrefixAligner) {
  // Builds a fresh aligner for each call. The returned pointer is a temporary that lives to the
  // end of the full expression, long enough for the run() it is passed to.
  auto prefixAligner = [](OverhangStrategy mode, bool limit, bool redo) {
    auto a = std::make_unique<SWPairwiseAlignmentPrefix>();
    a->mode = mode;
    a->alterPathA = a->alterPathB = a->alterPathC = true;
    a->limitPrefix = limit;
    a->redoIfFlagged = redo;
    return a;
  };
  {  // equal sequences: QM, offset 0, score untouched
    const std::string s = kPad + "ACGTTGCA" + kPad;
    // The preset 77 must come back, which shows that equal sequences are answered without any
    // scoring.
    const Got g = run(*prefixAligner(SOFTCLIP, true, false), s, s, kDefaultScoring, 77);
    EXPECT_EQ(g.cigar, "28M");
    EXPECT_EQ(g.offset, 0);
    EXPECT_EQ(g.score, 77);
  }
  {  // the reference is a proper prefix of the read
    // The two extra letters become an insertion, 14M2I, and not a soft clip, although the mode is
    // SOFTCLIP.
    const Got g = run(*prefixAligner(SOFTCLIP, true, false), kPad + "ACGT", kPad + "ACGTTT");
    EXPECT_EQ(g.cigar, "14M2I");
    EXPECT_EQ(g.offset, 0);
  }
  {  // one inserted letter in the middle: no matrix at all
    // The common prefix is 10 + 4 = 14 letters and the common suffix 4 + 10 = 14. They cover the
    // whole reference and leave one read letter, so the CIGAR follows without a matrix.
    const int64_t before = swCounters.matrixAllocations;
    const Got g = run(*prefixAligner(SOFTCLIP, false, false), kPad + "AAAACCCC" + kPad, kPad + "AAAAGCCCC" + kPad);
    EXPECT_EQ(g.cigar, "14M1I14M");
    EXPECT_EQ(g.offset, 0);
    EXPECT_EQ(swCounters.matrixAllocations, before);
  }
  {  // an inserted "TC" that could also sit one letter to the right
    // The common prefix has 12 letters and the common suffix 13, one more together than the 24 of
    // the reference. The suffix keeps its 13 and the prefix gives one up, hence 11M2I13M.
    const Got g = run(*prefixAligner(SOFTCLIP, false, false), kPad + "GCAT" + kPad, kPad + "GCTCAT" + kPad);
    EXPECT_EQ(g.cigar, "11M2I13M");
    EXPECT_TRUE(g.edgeIndel);
  }
  {  // prefix only: "TC" after "GC" could move one letter left into the prefix
    const Got g = run(*prefixAligner(READGLOBAL, false, false), "GCAT", "GCTCAT");
    EXPECT_EQ(g.cigar, "2M2I2M");
    EXPECT_TRUE(g.edgeIndel);
    EXPECT_EQ(g.offset, 0);
    SWPairwiseAlignment plain(false, READGLOBAL);
    // Once the shared "GC" is cut off, "AT" against "TCAT" is left to align. The full score is
    // that of the rest plus two matches for the letters cut off.
    const Got p = run(plain, "AT", "TCAT");
    EXPECT_EQ(g.score, p.score + 2 * kDefaultScoring.match);
    // redoIfFlagged: the flag sends the pair to a plain alignment.
    const Got redo = run(*prefixAligner(READGLOBAL, false, true), "GCAT", "GCTCAT");
    SWPairwiseAlignment whole(false, READGLOBAL);
    const Got w = run(whole, "GCAT", "GCTCAT");
    EXPECT_EQ(redo.cigar, w.cigar);
    EXPECT_EQ(redo.score, w.score);
    // The result is that of the plain alignment as a whole, so the flag that caused the repeat is
    // gone as well.
    EXPECT_FALSE(redo.edgeIndel);
  }
  {  // a deletion in the middle aligned by the marked kernel, with the ends put back
    const std::string ref = kPad + "ACGTTGCAGGATCCATTGCA" + kPad, read = kPad + "ACGTTGCAGCCATTGCA" + kPad;
    const Got g = run(*prefixAligner(SOFTCLIP, true, false), ref, read);
    SWPairwiseAlignment plain(false, SOFTCLIP);
    const Got p = run(plain, ref, read);
    EXPECT_EQ(g.score, p.score);
    // The CIGAR has to span the full reference again, which fails if a trimmed end is not put
    // back.
    EXPECT_EQ(parseCigar(g.cigar.c_str()).getReferenceLength(), int64_t(ref.size()));
    EXPECT_EQ(g.offset, 0);
  }
  // Without the padding under SOFTCLIP, and with a prefix no longer than the
  // length difference under limitPrefix: a plain alignment.
  std::mt19937 rng(5);
  for (int k = 0; k < 50; ++k) {
    const std::string ref = "ACGTA" + randomBases(rng, 20 + rng() % 20), read = "ACGTA" + randomBases(rng, 20 + rng() % 20);
    SWPairwiseAlignment plain(false, SOFTCLIP);
    const Got p = run(plain, ref, read), g = run(*prefixAligner(SOFTCLIP, true, false), ref, read);
    ASSERT_EQ(g.cigar, p.cigar);
    ASSERT_EQ(g.offset, p.offset);
    ASSERT_EQ(g.score, p.score);
  }
  {
    const std::string ref = "AAGCCCCCC", read = "AAGTCCCCCCCCC";  // prefix 3 <= |R - Q| = 4
    SWPairwiseAlignment plain(false, GLOBAL);
    const Got p = run(plain, ref, read), g = run(*prefixAligner(GLOBAL, true, false), ref, read);
    EXPECT_EQ(g.cigar, p.cigar);
    EXPECT_EQ(g.score, p.score);
  }
  EXPECT_THROW(run(*prefixAligner(SOFTCLIP, true, false), "", "A"), std::runtime_error);
}

TEST(HaplotypeAlign, ComputeHaplotypeCigar) {
  std::mt19937 rng(3);
  const std::string ref = randomBases(rng, 120);
  // Each call overwrites ok, so it has to be checked before the next call.
  auto cigarOf = [&](const std::string& r, const std::string& hap, bool& ok) {
    Cigar c;
    ok = computeHaplotypeCigar(r.data(), int32_t(r.size()), hap.data(), int32_t(hap.size()), c);
    return formatCigar(c);
  };
  bool ok = false;
  EXPECT_EQ(cigarOf(ref, ref, ok), "120M");
  EXPECT_TRUE(ok);
  // An empty haplotype is valid input and becomes one deletion across the window.
  EXPECT_EQ(cigarOf(ref, "", ok), "120D");
  EXPECT_TRUE(ok);
  // "CA" deleted at the right end of a (CA)4 repeat lands at its start.
  EXPECT_EQ(cigarOf("GGTTGCACACACATTGGAATC", "GGTTGCACACATTGGAATC", ok), "5M2D14M");
  EXPECT_TRUE(ok);
  const std::string ins = randomBases(rng, 200);
  // An insertion in front of the window is soft-clipped instead of written as I, and a clipped
  // haplotype is refused.
  const std::string atStart = cigarOf(ref, ins + ref, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(atStart.find('S'), std::string::npos) << atStart;
  const Cigar inside = parseCigar(cigarOf(ref, ref.substr(0, 30) + ins + ref.substr(30), ok).c_str());
  ASSERT_TRUE(ok);
  ASSERT_EQ(inside.numCigarElements(), 3);
  EXPECT_EQ(inside.op(0), kCigarM);
  EXPECT_EQ(inside.op(1), kCigarI);
  EXPECT_EQ(inside.length(1), 200);
  // Only the sum of the two M runs is fixed. The insertion may shift when its letters match those
  // next to it, so the split need not be 30 and 90.
  EXPECT_EQ(inside.length(0) + inside.length(2), 120);
}

// Steps after the padded alignment on crafted CIGARs: a CIGAR that does not
// cover the haplotype, or spans more than the reference, is refused.
TEST(HaplotypeAlign, FinishRefusesPaddedCoordinates) {
  struct Case {
    const char* padded;
    bool ok;
    const char* out;
  } cases[] = {
      {"10M5M10M", true, "5M"},
      {"10M3M2D10M", true, "3M2D"},
      {"10M2M3D3M10M", false, "2M3D3M"},
      {"10M3M", false, "3M2D"},
  };
  const std::string ref = "ACGTA", hap = "ACGTA";
  for (const Case& c : cases) {
    Cigar cigar = parseCigar(c.padded);
    // 3M2D reads only three letters, so the accepted case needs the haplotype "ACG". The last case
    // ends in the same CIGAR but keeps five letters, and is refused because two are not covered.
    const std::string h = c.ok && std::string(c.out) == "3M2D" ? "ACG" : hap;
    EXPECT_EQ(finishHaplotypeCigar(ref.data(), 5, h.data(), int32_t(h.size()), cigar), c.ok) << c.padded;
    // The CIGAR is rewritten even when the answer is false, so callers have to go by the return
    // value.
    EXPECT_EQ(formatCigar(cigar), c.out) << c.padded;
  }
}

// A haplotype of the reference with a few SNPs and indels.
std::string mutate(std::mt19937& rng, const std::string& ref) {
  std::string h = ref;
  const int events = 1 + int(rng() % 3);
  for (int k = 0; k < events; ++k) {
    // Events start at least 5 letters from the front and 6 from the end, so a deletion of up to 5
    // never takes the last letter. The sequence must be longer than 10, or the modulus is zero or
    // wraps.
    const size_t at = 5 + rng() % (h.size() - 10);
    switch (rng() % 3) {
      // Moves 1 to 3 places round ACGT, so the letter always changes. For C at index 1 and a draw
      // of 2, (1 + 1 + 2) % 4 = 0 gives A.
      case 0: h[at] = "ACGT"[(std::string("ACGT").find(h[at]) + 1 + rng() % 3) % 4]; break;
      case 1: h.insert(at, randomBases(rng, 1 + rng() % 5)); break;
      default: h.erase(at, 1 + rng() % 5);
    }
  }
  return h;
}

// The defaulted comparison covers CIGAR, offset and score together.
struct Aligned {
  std::string cigar;
  int offset, score;
  bool operator==(const Aligned&) const = default;
};

// Runs one alignment on row buffers supplied by the caller. Rows left in buf by an earlier call
// are reused as far as the row arguments allow, so calls on the same buffer depend on their order.
Aligned shared(const std::string& ref, const std::string& hap, const SharedRowBuffers& buf, int32_t b, int32_t c,
               int32_t d, int32_t e) {
  Cigar cigar;
  SWResult r;
  r.cigar = &cigar;
  SWPairwiseAlignment a(false, SOFTCLIP);
  a.alignWithSharedRows(r, ref.data(), int32_t(ref.size()), hap.data(), int32_t(hap.size()), &kDefaultScoring, buf,
                        b, c, d, e);
  // This entry point leaves both end fields at -1.
  EXPECT_EQ(r.refEnd, -1);
  EXPECT_EQ(r.readEnd, -1);
  return {formatCigar(cigar), r.offset, r.score};
}

// Scores a CIGAR from scratch, starting at offset in the reference, to prove that the path earns
// the score reported with it. A gap of L letters costs one opening and L - 1 extensions;
// soft-clipped letters advance the read and cost nothing.
int64_t rescore(const std::string& cigarText, const std::string& ref, const std::string& read, int offset) {
  const Cigar c = parseCigar(cigarText.c_str());
  int64_t s = 0, i = offset, j = 0;
  for (int k = 0; k < c.numCigarElements(); ++k) {
    const int32_t L = c.length(k);
    switch (c.op(k)) {
      case kCigarM:
        for (int32_t t = 0; t < L; ++t, ++i, ++j)
          s += ref[size_t(i)] == read[size_t(j)] ? kDefaultScoring.match : kDefaultScoring.mismatch;
        break;
      case kCigarI: s += kDefaultScoring.gapOpen + (L - 1) * kDefaultScoring.gapExtend, j += L; break;
      case kCigarD: s += kDefaultScoring.gapOpen + (L - 1) * kDefaultScoring.gapExtend, i += L; break;
      default: j += L;
    }
  }
  return s;
}

// Rows kept from the previous haplotype give what a fresh fill gives, and
// the alignment scores what the plain aligner scores.
TEST(HaplotypeAlign, SharedRowsMatchFreshFill) {
  std::mt19937 rng(7);
  // Area A carries rows from one haplotype to the next, while area B is filled anew for the
  // comparison. Both keep their storage across regions.
  uint32_t capA = 0, capB = 0;
  void* areaA = nullptr;
  void* areaB = nullptr;
  for (int region = 0; region < 12; ++region) {
    std::string core = randomBases(rng, 120);
    if (region % 3 == 2) {  // tandem repeats
      const std::string unit = randomBases(rng, 2 + rng() % 3);
      core.clear();
      while (core.size() < 120) core += unit;
    }
    std::vector<std::string> haps;
    for (int k = 0; k < 20; ++k) haps.push_back(mutate(rng, core));
    // Sorting puts haplotypes with long common prefixes next to each other, which is what makes
    // kept rows worth having.
    std::sort(haps.begin(), haps.end());
    size_t longest = 0;
    for (const auto& h : haps) longest = std::max(longest, h.size());
    SharedRowBuffers kept, fresh;
    // Both lengths are given without the padding, although the sequences aligned later include it.
    prepareAlignmentBuffers(capA, areaA, int32_t(core.size()), int32_t(longest), kept);
    const std::string ref = kPad + core + kPad;
    int32_t prevPrefix = 0, prevC = 0;
    for (size_t k = 0; k < haps.size(); ++k) {
      const std::string hap = kPad + haps[k] + kPad;
      const int32_t Q = int32_t(hap.size());
      // Draws a split from 3 to Q - 1. The last haplotype gets 0, which means a forward fill over
      // its full length.
      const int32_t e = k + 1 < haps.size() ? 3 + int32_t(rng() % (Q - 3)) : 0;
      prepareAlignmentBuffers(capB, areaB, int32_t(core.size()), int32_t(longest), fresh);
      // Forward rows survive up to the previous split row only.
      const Aligned a = shared(ref, hap, kept, std::min(prevPrefix, prevC), Q - e, 1, e),
                    f = shared(ref, hap, fresh, 0, Q, 1, 0);
      // Forward rows beyond this one were not filled. If the next haplotype shares 60 letters but
      // the split was at row 40, only 40 rows may be reused.
      prevC = Q - e;
      ASSERT_EQ(a.cigar, f.cigar) << region << " " << k << " e=" << e;
      ASSERT_EQ(a.offset, f.offset) << region << " " << k << " e=" << e;
      ASSERT_EQ(a.score, f.score) << region << " " << k << " e=" << e;
      SWPairwiseAlignment plain(false, SOFTCLIP);
      Cigar pc;
      SWResult pr;
      pr.cigar = &pc;
      plain.align(pr, ref.data(), int32_t(ref.size()), hap.data(), Q, &kDefaultScoring, nullptr, 0);
      ASSERT_EQ(a.score, pr.score) << region << " " << k;
      // The CIGAR is not compared with the plain one. Instead it is scored again, so a path that
      // differs must still be worth the same.
      ASSERT_EQ(rescore(a.cigar, ref, hap, a.offset), a.score) << a.cigar;
      if (k + 1 < haps.size()) {
        size_t p = 0;
        while (p < std::min(haps[k].size(), haps[k + 1].size()) && haps[k][p] == haps[k + 1][p]) ++p;
        // Row numbers count the padding, so 57 shared letters mean 67 reusable rows.
        prevPrefix = 10 + int32_t(p);
      }
    }
  }
  // Every split row on a few haplotypes, repeats included, from fresh rows.
  for (int region = 0; region < 6; ++region) {
    std::string core = randomBases(rng, 100);
    if (region % 2) {
      const std::string unit = randomBases(rng, 1 + rng() % 4);
      core.clear();
      while (core.size() < 100) core += unit;
      core[rng() % 100] = 'A';
    }
    const std::string ref = kPad + core + kPad, hap = kPad + mutate(rng, core) + kPad;
    const int32_t Q = int32_t(hap.size());
    SharedRowBuffers buf;
    prepareAlignmentBuffers(capA, areaA, 100, Q - 20, buf);
    const Aligned full = shared(ref, hap, buf, 0, Q, 1, 0);
    // Every split has to reproduce the unsplit result, so the row where the two halves meet must
    // not affect how ties are resolved.
    for (int32_t e = 3; e <= Q - 1; ++e) {
      const Aligned a = shared(ref, hap, buf, 0, Q - e, 1, e);
      ASSERT_EQ(a.cigar, full.cigar) << region << " e=" << e;
      ASSERT_EQ(a.offset, full.offset) << region << " e=" << e;
      ASSERT_EQ(a.score, full.score) << region << " e=" << e;
    }
  }
  // A second identical haplotype fills no row and aligns the same.
  const std::string ref = kPad + randomBases(rng, 80) + kPad, hap = kPad + mutate(rng, ref.substr(10, 80)) + kPad;
  SharedRowBuffers buf;
  prepareAlignmentBuffers(capA, areaA, 80, int32_t(hap.size()) - 20, buf);
  const int32_t Q = int32_t(hap.size());
  const Aligned first = shared(ref, hap, buf, 0, Q, 1, 0);
  const int64_t rows = swCounters.filledRows;
  // Passing Q as the kept prefix declares all forward rows valid, and a split of 0 asks for no
  // backward rows.
  EXPECT_EQ(shared(ref, hap, buf, Q, Q, 1, 0), first);
  EXPECT_EQ(swCounters.filledRows, rows);
  // Only SOFTCLIP, refused before anything is written.
  Cigar cigar;
  SWResult r;
  r.cigar = &cigar;
  SWPairwiseAlignment global(false, GLOBAL);
  try {
    global.alignWithSharedRows(r, ref.data(), int32_t(ref.size()), hap.data(), Q, &kDefaultScoring, buf, 0, Q, 1, 0);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
  }
  EXPECT_TRUE(cigar.empty());
  // Still the initial value, so the refusal came before any output was written.
  EXPECT_EQ(r.offset, -1);
  releaseAlignmentBuffers(capA, areaA);
  releaseAlignmentBuffers(capB, areaB);
}

TEST(HaplotypeAlign, BufferSizes) {
  uint32_t cap = 0;
  void* area = nullptr;
  SharedRowBuffers buf;
  prepareAlignmentBuffers(cap, area, 300, 300, buf);
  // The product is 64-bit so that it cannot wrap. The sum is 4641337, and with half as much again
  // the capacity becomes 6962005, which leaves room for later, larger requests.
  const uint64_t need = 45ull * 321 * 321 + 12 * 321 + 600 + 40;
  EXPECT_EQ(cap, uint32_t(need * 3 / 2));
  void* const first = area;
  prepareAlignmentBuffers(cap, area, 200, 250, buf);  // fits: reused
  EXPECT_EQ(area, first);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.H) % 8, 0u);
  // A need beyond 32 bits is refused, not wrapped.
  EXPECT_THROW(prepareAlignmentBuffers(cap, area, 10000, 10000, buf), std::bad_alloc);
  releaseAlignmentBuffers(cap, area);
}

// Copies each message, so that the text can be checked after the call that logged it.
struct CaptureEngine : LoggerEngine {
  std::vector<std::string> lines;
  int write(int, const char* message, const char*) override {
    lines.emplace_back(message);
    return 0;
  }
};

// Owns the haplotypes and their letters, and offers the list of raw pointers that the candidate
// loop takes. Each run below builds a new one, because accepted haplotypes carry results.
struct Candidates {
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::vector<Haplotype*> list;
  std::vector<std::string> bases;
  explicit Candidates(const std::vector<std::string>& seqs) : bases(seqs) {
    for (const std::string& s : bases) {
      owned.push_back(std::make_unique<Haplotype>());
      // Points into this object's own copy of the strings, not into the argument. Adding to bases
      // later could move the letters and leave the pointer dangling.
      owned.back()->bases = s.c_str();
      owned.back()->len = s.size();
      list.push_back(owned.back().get());
    }
  }
  int32_t longest() const {
    size_t n = 0;
    for (const auto& s : bases) n = std::max(n, s.size());
    return int32_t(n);
  }
};

// Pairs each accepted haplotype with its CIGAR and sorts, so that two routes can be compared
// whatever order they accept in.
std::vector<std::string> accepted(const AssemblyResultSet& out) {
  std::vector<std::string> v;
  for (const Haplotype* h : out.haplotypes) v.push_back(std::string(h->bases, h->len) + " " + formatCigar(h->cigar));
  std::sort(v.begin(), v.end());
  return v;
}

TEST(HaplotypeAlign, CandidateLoopPaths) {
  std::mt19937 rng(9);
  const std::string ref = randomBases(rng, 150);
  std::vector<std::string> seqs;
  for (int k = 0; k < 17; ++k) seqs.push_back(mutate(rng, ref));
  Logger logger("HCAssembler");
  uint32_t cap = 0;
  void* area = nullptr;
  // Sixteen candidates sit exactly on the threshold used in the first call and seventeen just
  // above it.
  for (size_t n : {size_t(16), size_t(17)}) {
    std::vector<std::string> part(seqs.begin(), seqs.begin() + long(n));
    Candidates one(part), batch(part);
    AssemblyResultSet outOne, outBatch;
    const int64_t rows0 = swCounters.filledRows;
    alignCandidateHaplotypes(one.list, outOne, ref.data(), 150, 16, cap, area, one.longest(), 25, logger, false);
    // Only the shared-row route fills counted rows, and it is taken when there are more candidates
    // than the threshold.
    EXPECT_EQ(swCounters.filledRows > rows0, n == 17) << n;
    const int64_t rows1 = swCounters.filledRows, allocs = swCounters.matrixAllocations;
    // The threshold is now chosen to force the other route: 17 candidates with 1000 go one by one,
    // and 16 with 1 share rows. Each list thus passes through both.
    alignCandidateHaplotypes(batch.list, outBatch, ref.data(), 150, n == 17 ? 1000 : 1, cap, area,
                             batch.longest(), 25, logger, false);
    EXPECT_EQ(swCounters.filledRows > rows1, n == 16) << n;
    EXPECT_EQ(swCounters.matrixAllocations > allocs, n == 17) << n;
    // Keeps the comparison below from passing on two nearly empty sets.
    EXPECT_GT(outOne.getHaplotypeCount(), 10);
    EXPECT_EQ(accepted(outOne), accepted(outBatch));
  }
  releaseAlignmentBuffers(cap, area);
}

TEST(HaplotypeAlign, CandidateLoopRejections) {
  std::mt19937 rng(13);
  std::string ref = randomBases(rng, 100);
  // Fixes the reference letter to T, so that A, C and G at this place are all real changes and
  // sort in that order.
  ref[50] = 'T';
  auto at50 = [&](char c) {
    std::string s = ref;
    s[50] = c;
    return s;
  };
  // Sorted A < C(+insertion at the end, rejected) < G: the third fills all its rows.
  const std::vector<std::string> seqs = {at50('A'), at50('C') + randomBases(rng, 200), at50('G')};
  Candidates c(seqs);
  AssemblyResultSet out;
  CaptureEngine engine;
  Logger logger("HCAssembler");
  logger.engine = &engine;
  logger.level = 2;
  uint32_t cap = 0;
  void* area = nullptr;
  // The counter is global and already holds rows from other tests, so only the increase counts.
  const int64_t rows = swCounters.filledRows;
  alignCandidateHaplotypes(c.list, out, ref.data(), 100, 2, cap, area, c.longest(), 31, logger, true);
  // A: 110 forward and 9 backward rows (e = 10); the rejected B: forward rows
  // 61..310 (backward rows 1..9 kept from A); G after the rejection: all 120
  // rows again, where the carried prefix would have saved 60.
  EXPECT_EQ(swCounters.filledRows - rows, 119 + 250 + 120);
  EXPECT_EQ(accepted(out), (std::vector<std::string>{seqs[0] + " 100M", seqs[2] + " 100M"}));
  // One line for each accepted haplotype; the rejected one is not logged.
  ASSERT_EQ(engine.lines.size(), 2u);
  EXPECT_NE(engine.lines[0].find("Adding haplotype 100M from graph with kmer 31"), std::string::npos);
  engine.lines.clear();
  AssemblyResultSet quiet;
  Candidates again(seqs);
  // The same input with the last argument false accepts the same two haplotypes but logs nothing,
  // although the logger's level is unchanged.
  alignCandidateHaplotypes(again.list, quiet, ref.data(), 100, 2, cap, area, again.longest(), 31, logger, false);
  EXPECT_TRUE(engine.lines.empty());
  EXPECT_EQ(quiet.getHaplotypeCount(), 2);
  // A 29-base window accepts nothing, on either path.
  const std::string small = ref.substr(0, 29);
  // With two candidates, 16 selects the one-by-one route and 0 the shared rows.
  for (int threshold : {16, 0}) {
    std::vector<std::string> s = {small, small.substr(0, 14) + "A" + small.substr(15)};
    Candidates tiny(s);
    AssemblyResultSet none;
    alignCandidateHaplotypes(tiny.list, none, small.data(), 29, threshold, cap, area, tiny.longest(), 31, logger,
                             false);
    EXPECT_EQ(none.getHaplotypeCount(), 0);
  }
  releaseAlignmentBuffers(cap, area);
}

}  // namespace
