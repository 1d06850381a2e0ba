// The pairwise aligner on the hand-worked cases of its definition, the
// vector kernel against its scalar twin, and scratch reuse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/smith_waterman.h"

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
#if defined(__SANITIZE_ADDRESS__)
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
  // (2^11 + 4) x (3 (2^20 + 1) + 5) cells do not fit the 32-bit cell count.
  const std::string ref(size_t(1) << 20, 'A'), read(size_t(1) << 11, 'A');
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
