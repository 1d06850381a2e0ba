// The pairwise aligner on the hand-worked cases of its definition, the
// vector kernel against its scalar twin, and scratch reuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/smith_waterman.h"
#include "algo/assembler/sw_rows.h"

namespace {

using namespace SMITHWATERMAN;

struct Got {
  std::string cigar;
  int offset, score, refEnd, readEnd;
};

Got run(SWPairwiseAlignment& a, const std::string& ref, const std::string& read, const SWScoring& s = kDefaultScoring,
        const char* alphabet = nullptr, bool scalar = false) {
  Cigar c;
  SWResult r;
  r.cigar = &c;
  if (scalar) alignWithScalarProfile(a, r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), &s);
  else a.align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()), &s, alphabet,
               alphabet ? int32_t(std::strlen(alphabet)) : 0);
  return {formatCigar(c), r.offset, r.score, r.refEnd, r.readEnd};
}

Got run(OverhangStrategy st, const std::string& ref, const std::string& read, bool floor = false) {
  SWPairwiseAlignment a(floor, st);
  return run(a, ref, read);
}

TEST(SmithWaterman, EdgeCases) {
  struct Case {
    const char* ref;
    const char* read;
    OverhangStrategy st;
    const char* cigar;
    int offset, score;
  } cases[] = {
      {"ACGT", "ACGT", SOFTCLIP, "4M", 0, 800},
      {"ACGTAAACGT", "ACGTACGT", SOFTCLIP, "4M2D4M", 0, 1329},
      {"ACGTACGT", "ACGTTTACGT", SOFTCLIP, "3M2I5M", 0, 1329},
      {"ACGT", "ACGTTT", SOFTCLIP, "4M2S", 0, 800},
      {"ACGT", "ACGTTT", ABSORB, "6M", 0, 800},
      {"TTACGTACGT", "ACGTACGT", READGLOBAL, "2D8M", 0, 1600 - 260 - 11},
      {"A", "C", SOFTCLIP, "1I", 0, 0},
      {"TTTTACGTAAAA", "ACGT", SOFTCLIP, "4M", 4, 800},
      {"NNNNNN", "NNNNNN", SOFTCLIP, "6M", 0, 1200},
      {"ACGT", "ACGT", GLOBAL, "4M", 0, 800},
      {"ACGTACGT", "GTAC", LOCAL, "4M", 2, 800},
  };
  for (const Case& c : cases) {
    const Got g = run(c.st, c.ref, c.read);
    EXPECT_EQ(g.cigar, c.cigar) << c.ref << "/" << c.read << " " << c.st;
    EXPECT_EQ(g.offset, c.offset) << c.ref << "/" << c.read;
    EXPECT_EQ(g.score, c.score) << c.ref << "/" << c.read;
  }
  const Got g = run(SOFTCLIP, "ACGT", "ACGT");
  EXPECT_EQ(g.refEnd, 4);
  EXPECT_EQ(g.readEnd, 4);
  EXPECT_EQ(run(READGLOBAL, "TTACGTACGT", "ACGTACGT").cigar.find('S'), std::string::npos);
  // N is an ordinary letter; other reference letters match only a read N.
  EXPECT_EQ(run(GLOBAL, "N", "A").score, -150);
  EXPECT_EQ(run(GLOBAL, "R", "N").score, 200);
  EXPECT_EQ(run(GLOBAL, "R", "R").score, -150);
  EXPECT_EQ(run(GLOBAL, "R", "R", true).score, 200);  // the zero floor compares bytes
}

TEST(SmithWaterman, ErrorsLeaveTheResult) {
  SWPairwiseAlignment a(false, SOFTCLIP);
  Cigar c;
  SWResult r;
  r.cigar = &c;
  auto message = [&](const char* ref, int rl, const char* read, int ql) -> std::string {
    try {
      a.align(r, ref, rl, read, ql, &kDefaultScoring, nullptr, 0);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message("", 0, "", 0), "strlen(reference) == 0");
  EXPECT_EQ(message("", 0, "A", 1), "strlen(reference) == 0");
  EXPECT_EQ(message("A", 1, "", 0), "strlen(read) == 0");
  EXPECT_EQ(r.offset, -1);
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(r.refEnd, -1);
  EXPECT_EQ(r.readEnd, -1);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(a.scratch, nullptr);  // nothing allocated: destroying it frees nothing
}

TEST(SmithWaterman, OldCigarComesBackReversedBehind) {
  SWPairwiseAlignment a(false, SOFTCLIP);
  Cigar c = parseCigar("2S3I");
  SWResult r;
  r.cigar = &c;
  a.align(r, "ACGT", 4, "ACGT", 4, &kDefaultScoring, nullptr, 0);
  EXPECT_EQ(formatCigar(c), "4M3I2S");
}

std::string randomSeq(std::mt19937& rng, int n, const char* letters) {
  std::string s(size_t(n), 'A');
  const size_t k = std::strlen(letters);
  for (char& c : s) c = letters[rng() % k];
  return s;
}

// QV_SW_PAIRS shortens the run under an emulated processor.
int pairCount() {
  if (const char* e = std::getenv("QV_SW_PAIRS")) return std::atoi(e);
#if defined(QV_TEST_SANITIZED)
  return 10000;
#else
  return 100000;
#endif
}

TEST(SmithWaterman, VectorKernelEqualsScalarTwin) {
  std::mt19937 rng(11);
  const SWScoring* sets[] = {&kDefaultScoring, &kRecoveryScoring, &kDanglingScoring};
  const int pairs = pairCount();
  for (int n = 0; n < pairs; ++n) {
    const std::string ref = randomSeq(rng, 1 + int(rng() % 40), n % 7 ? "ACGT" : "ACGTNRa");
    std::string read = randomSeq(rng, 1 + int(rng() % 30), n % 5 ? "ACGT" : "ACGTNRa");
    if (n % 2 && ref.size() > 4) read = ref.substr(rng() % (ref.size() / 2), 1 + rng() % (ref.size() / 2));
    const auto st = OverhangStrategy(rng() % 4);
    SWPairwiseAlignment a(false, st), b(false, st);
    const SWScoring& s = *sets[n % 3];
    const Got x = run(a, ref, read, s), y = run(b, ref, read, s, nullptr, true);
    ASSERT_EQ(x.cigar, y.cigar) << ref << "/" << read;
    ASSERT_EQ(x.offset, y.offset) << ref << "/" << read;
    ASSERT_EQ(x.score, y.score) << ref << "/" << read;
    ASSERT_EQ(x.refEnd, y.refEnd);
    ASSERT_EQ(x.readEnd, y.readEnd);
  }
}

// A read found whole in the reference takes no matrix under SOFTCLIP: it
// must come back as the matrices would have it (the last of several
// occurrences, overlapping ones too), and reads with other letters or
// scorings with free gaps must still go through the matrices.
TEST(SmithWaterman, WholeOccurrenceEqualsMatrices) {
  struct Case {
    const char* ref;
    const char* read;
    SWScoring scoring;
    int offset;  // -1: not a single run of M
  } cases[] = {
      {"GGACGTTCCACGTTGG", "ACGTT", kDefaultScoring, 9},
      {"AAAAAA", "AAAA", kDefaultScoring, 2},
      {"ACGTAC", "ACGTAC", kDefaultScoring, 0},
      {"ACGTAC", "ACG", kDefaultScoring, 0},
      {"ACGTAC", "TAC", kDanglingScoring, 3},
      {"CCNNACGTNN", "NNACG", kDefaultScoring, 2},
      {"CCRACGT", "NACG", kDefaultScoring, -1},
      {"ACGAGT", "ACGT", {2, -1, 0, 0}, -1},
      {"ACGAGT", "ACGT", {2, -1, -1, 1}, -1},
  };
  for (const Case& c : cases) {
    SWPairwiseAlignment a(false, SOFTCLIP), b(false, SOFTCLIP);
    const Got x = run(a, c.ref, c.read, c.scoring), y = run(b, c.ref, c.read, c.scoring, nullptr, true);
    EXPECT_EQ(x.cigar, y.cigar) << c.ref << "/" << c.read;
    EXPECT_EQ(x.offset, y.offset) << c.ref << "/" << c.read;
    EXPECT_EQ(x.score, y.score) << c.ref << "/" << c.read;
    EXPECT_EQ(x.refEnd, y.refEnd) << c.ref << "/" << c.read;
    EXPECT_EQ(x.readEnd, y.readEnd) << c.ref << "/" << c.read;
    if (c.offset >= 0) {
      EXPECT_EQ(x.cigar, std::to_string(std::strlen(c.read)) + "M") << c.ref << "/" << c.read;
      EXPECT_EQ(x.offset, c.offset) << c.ref << "/" << c.read;
    }
  }
  // A CIGAR already holding elements gets the new ones in front, reversed.
  SWPairwiseAlignment a(false, SOFTCLIP);
  Cigar c = parseCigar("2S3I");
  SWResult r;
  r.cigar = &c;
  a.align(r, "TTACGT", 6, "ACGT", 4, &kDefaultScoring, nullptr, 0);
  EXPECT_EQ(formatCigar(c), "4M3I2S");
  EXPECT_EQ(r.offset, 2);
}

// The shared-row aligner's rows, four columns at a time against one column
// at a time: whole matrices filled row by row from the aligner's first row
// (the real states), and single rows over random states drawn from a few
// values so that every tie (diagonal, insertion and deletion, opening and
// extending) is frequent, under fixed and random scorings. Every cell of H,
// VP, VL and M (and of the tie codes of a backward row) must agree. `lanes`
// 4 forces the four-column form where eight would run.
void checkRowKernels(bool backward, int lanes, uint32_t seed) {
  std::mt19937 rng(seed);
  struct Scores {
    int32_t match, mismatch, open, ext;
  };
  const Scores fixed[] = {{200, -150, -260, -11}, {25, -50, -110, -6}, {1, -4, -6, -1}, {2, -1, -3, -3},
                          {1, -1, -1, -4}};  // the last one reopens: the scalar row runs
  const int32_t noGap = backward ? -1000000000 : -1073741824;
  const int pairs = pairCount() / 20;
  for (int n = 0; n < pairs; ++n) {
    const bool matrix = n % 2 == 0;
    Scores sc = fixed[n % 5];
    if (n % 3 == 2) {
      sc.match = 1 + int32_t(rng() % 3);
      sc.mismatch = -int32_t(rng() % 4);
      sc.open = -int32_t(rng() % 6);
      sc.ext = sc.open + int32_t(rng() % (1 - sc.open));  // open <= ext <= 0
    }
    const int32_t R = 1 + int32_t(rng() % (n % 10 ? 40 : 300));
    const int32_t rows = matrix ? 1 + int32_t(rng() % 40) : 1;
    const std::string ref = randomSeq(rng, R, n % 4 ? "ACGT" : "ACGTN");
    const std::string read = randomSeq(rng, rows, n % 4 ? "ACG" : "ACGTN");
    const size_t w = size_t(R) + 1, cells = w * size_t(rows + 1);
    std::vector<int32_t> H[2], VP[2], VL[2], M[2], T[2];  // scalar, vector
    for (int v = 0; v < 2; ++v) {
      H[v].assign(cells, 0);
      VP[v].assign(cells, noGap);
      VL[v].assign(cells, 0);
      M[v].assign(cells, 7);
      T[v].assign(cells, 7);
    }
    if (!matrix) {
      // A random row above: few distinct values, gaps of any length.
      for (size_t k = 0; k < w; ++k) {
        H[0][k] = int32_t(rng() % 9) * (sc.ext ? sc.ext : -1) + int32_t(rng() % 2) * sc.open;
        VP[0][k] = rng() % 5 ? H[0][k] + int32_t(rng() % 3) * sc.ext + sc.open : noGap;
        VL[0][k] = int32_t(rng() % 20);
      }
      H[1] = H[0];
      VP[1] = VP[0];
      VL[1] = VL[0];
    }
    for (int32_t i = 1; i <= rows; ++i)
      for (int v = 0; v < 2; ++v) {
        const size_t a = size_t(i - 1) * w, b = size_t(i) * w;
        const char x = read[size_t(i - 1)];
        if (backward) {
          const BackwardRow row{H[v].data() + a, VP[v].data() + a, VL[v].data() + a, H[v].data() + b,
                                VP[v].data() + b, VL[v].data() + b, M[v].data() + b, T[v].data() + b,
                                ref.data(), R, x, sc.match, sc.mismatch, sc.open, sc.ext};
          v ? backwardRowVector(row, lanes) : backwardRowScalar(row);
        } else {
          const ForwardRow row{H[v].data() + a, VP[v].data() + a, VL[v].data() + a, H[v].data() + b,
                               VP[v].data() + b, VL[v].data() + b, M[v].data() + b, ref.data(), R, x,
                               sc.match, sc.mismatch, sc.open, sc.ext};
          v ? forwardRowVector(row, lanes) : forwardRowScalar(row);
        }
      }
    const auto where = [&] {
      return std::to_string(lanes) + " lanes, case " + std::to_string(n) + " " + ref + "/" + read + " scores " +
             std::to_string(sc.match) + "," + std::to_string(sc.mismatch) + "," + std::to_string(sc.open) + "," +
             std::to_string(sc.ext);
    };
    ASSERT_EQ(H[0], H[1]) << where();
    ASSERT_EQ(VP[0], VP[1]) << where();
    ASSERT_EQ(VL[0], VL[1]) << where();
    ASSERT_EQ(M[0], M[1]) << where();
    ASSERT_EQ(T[0], T[1]) << where();
  }
}

TEST(SmithWaterman, ForwardRowVectorEqualsScalar) {
  checkRowKernels(false, 0, 17);
  checkRowKernels(false, 4, 18);
}

TEST(SmithWaterman, BackwardRowVectorEqualsScalar) {
  checkRowKernels(true, 0, 19);
  checkRowKernels(true, 4, 20);
}

TEST(SmithWaterman, ScratchReuseEqualsFreshAligners) {
  std::mt19937 rng(3);
  SWPairwiseAlignment kept(false, SOFTCLIP);
  std::vector<int> sizes;
  for (int k = 1; k <= 300; k += 7) sizes.push_back(k);
  for (int k = 300; k >= 1; k -= 11) sizes.push_back(k);
  for (int len : sizes) {
    const std::string ref = randomSeq(rng, len + 20, "ACGTN");
    const std::string read = randomSeq(rng, len, "ACGT");
    SWPairwiseAlignment fresh(false, SOFTCLIP);
    const Got x = run(kept, ref, read), y = run(fresh, ref, read);
    ASSERT_EQ(x.cigar, y.cigar) << len;
    ASSERT_EQ(x.score, y.score) << len;
    ASSERT_EQ(x.offset, y.offset) << len;
  }
  EXPECT_GE(kept.scratchSize, 512);
}

}  // namespace

namespace {

TEST(SmithWaterman, ScratchNeedBeyondThe32BitCountIsOutOfMemory) {
  // (2^11 + 4) x (3 (2^20 + 1) + 5) cells do not fit the 32-bit cell count
  // (a read not found whole in the reference, which would need no matrix).
  const std::string ref(size_t(1) << 20, 'A'), read(size_t(1) << 11, 'C');
  SMITHWATERMAN::SWPairwiseAlignment a(false, SMITHWATERMAN::SOFTCLIP);
  Cigar c;
  SMITHWATERMAN::SWResult r;
  r.cigar = &c;
  EXPECT_THROW(a.align(r, ref.data(), int32_t(ref.size()), read.data(), int32_t(read.size()),
                       &SMITHWATERMAN::kDefaultScoring, nullptr, 0),
               std::bad_alloc);
  EXPECT_EQ(r.offset, -1);
  EXPECT_EQ(r.score, 0);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(a.scratchSize, 0);
}

}  // namespace
