// Active-region trimming on a reference haplotype [900, 1400) with the active
// region [1000, 1300) and the callers' settings 150/20/25, limit 100.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/trimmer.h"

namespace {

// The fixture builds a reference and variant haplotypes, runs the trimmer on them and compares the
// chosen spans and the cut haplotypes with worked numbers. A test adds variants with snps,
// deletion, insertion or make, calls run, then reads trimmed_, padded_ and out_. Spans are
// half-open, so 1080-1121 holds 41 bases. The haplotypes in out_ belong to the test, which frees
// them in TearDown or by hand before another run. The last test calls cutHaplotypeCigar directly,
// without the fixture.
constexpr int kR0 = 900, kR1 = 1400;

class TrimmerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives each test the same reference.
    std::mt19937 rng(7);
    refBases_.resize(kR1 - kR0);
    for (char& c : refBases_) c = "ACGT"[rng() % 4];
    // This points into refBases_, so that string must not change after SetUp; the builders below
    // edit copies.
    ref_.bases = refBases_.c_str();
    ref_.len = refBases_.size();
    ref_.loc = {0, kR0, kR1, "chr1"};
    ref_.isRef = true;
    ref_.cigar.add(kR1 - kR0, kCigarM);
    list_.push_back(&ref_);
  }
  // A test that deletes these earlier must also clear out_, or they would be deleted twice here.
  void TearDown() override {
    for (Haplotype* h : out_) delete h;
  }

  // A haplotype over the whole reference with SNPs at the given positions.
  Haplotype* snps(std::vector<int> at, double score = 0) {
    std::string b = refBases_;
    // The base is sure to change: A becomes C, and any other letter becomes A.
    for (int p : at) b[size_t(p - kR0)] = b[size_t(p - kR0)] == 'A' ? 'C' : 'A';
    return make(b, std::to_string(kR1 - kR0) + "M", score);
  }
  // Deletes ref [p, p + n).
  Haplotype* deletion(int p, int n) {
    std::string b = refBases_.substr(0, size_t(p - kR0)) + refBases_.substr(size_t(p - kR0 + n));
    // For deletion(1100, 2) this gives 200M2D298M: 498 bases spanning 500 of the reference.
    return make(b, std::to_string(p - kR0) + "M" + std::to_string(n) + "D" + std::to_string(kR1 - p - n) + "M");
  }
  // Inserts n bases after ref position p.
  Haplotype* insertion(int p, int n) {
    // Base p itself stays in front of the insertion: p = 1310 gives k = 411 and the CIGAR
    // 411M3I89M.
    const size_t k = size_t(p - kR0 + 1);
    std::string b = refBases_.substr(0, k) + std::string(size_t(n), 'T') + refBases_.substr(k);
    return make(b, std::to_string(k) + "M" + std::to_string(n) + "I" + std::to_string(kR1 - kR0 - int(k)) + "M");
  }
  Haplotype* make(const std::string& b, const std::string& cigar, double score = 0) {
    // Strings and haplotypes are held by pointer, so the addresses in bases and list_ stay valid
    // when the vectors grow.
    store_.push_back(std::make_unique<std::string>(b));
    haps_.push_back(std::make_unique<Haplotype>());
    Haplotype* h = haps_.back().get();
    h->bases = store_.back()->c_str();
    h->len = b.size();
    h->loc = {0, kR0, kR1, "chr1"};
    h->score = score;
    h->cigar = parseCigar(cigar.c_str());
    list_.push_back(h);
    return h;
  }
  void run(Trimmer t = Trimmer(), bool bare = false, FILE* debug = nullptr) {
    // Only the locations are reset; out_ is left as it is, so a second run needs it emptied first.
    trimmed_ = padded_ = GenomeLoc();
    t.trim(active_, 100, ref_, list_, trimmed_, padded_, out_, bare, debug);
  }
  std::string cuts() const {
    std::string s;
    for (const Haplotype* h : out_) s += h->loc.toString() + " " + formatCigar(h->cigar) + ";";
    return s;
  }

  std::string refBases_;
  Haplotype ref_;
  GenomeLoc active_{0, 1000, 1300, "chr1"};
  std::vector<std::unique_ptr<std::string>> store_;
  std::vector<std::unique_ptr<Haplotype>> haps_;
  std::vector<Haplotype*> list_, out_;
  GenomeLoc trimmed_, padded_;
};

TEST_F(TrimmerTest, SnpInsideActiveRegion) {
  snps({1100});
  run();
  // The event is [1100, 1101); 20 bases on both sides give [1080, 1121), well inside the active
  // region.
  EXPECT_EQ(trimmed_.toString(), "chr1:1080-1121");
  EXPECT_EQ(padded_.toString(), "chr1:1080-1121");
  EXPECT_EQ(cuts(), "chr1:1080-1121 41M;chr1:1080-1121 41M;");
  for (const Haplotype* h : out_) EXPECT_EQ(h->len, 41u);
}

TEST_F(TrimmerTest, SnpWithBareCallableSpan) {
  snps({1100});
  run(Trimmer(), true);
  EXPECT_EQ(trimmed_.toString(), "chr1:1100-1101");
  EXPECT_EQ(padded_.toString(), "chr1:1080-1121");
}

TEST_F(TrimmerTest, DeletionPaddingBoundedByMaximumSpan) {
  deletion(1100, 2);  // event [1099, 1102)
  run();
  // 150 bases around the event give [949, 1252), and the active region cuts that to [1000, 1252).
  // The cut took 51 bases on the left, but the extension stops at 25 on both sides: [975, 1277).
  // With maxExtension at 300 below, the full 51 goes on both sides: [949, 1303).
  EXPECT_EQ(trimmed_.toString(), "chr1:1000-1252");
  EXPECT_EQ(padded_.toString(), "chr1:975-1277");
  Trimmer wide;
  wide.maxExtension = 300;
  for (Haplotype* h : out_) delete h;
  out_.clear();
  run(wide);
  EXPECT_EQ(trimmed_.toString(), "chr1:1000-1252");
  EXPECT_EQ(padded_.toString(), "chr1:949-1303");
}

TEST_F(TrimmerTest, NoEventsKeepsTheCallersLocations) {
  // run() would reset the locations, so trim is called directly with marker values that must come
  // back unchanged.
  GenomeLoc t{0, 1, 2, "x"}, p{0, 3, 4, "y"};
  Trimmer().trim(active_, 100, ref_, list_, t, p, out_, false, nullptr);
  EXPECT_EQ(t.toString(), "x:1-2");
  EXPECT_EQ(p.toString(), "y:3-4");
  EXPECT_TRUE(out_.empty());
}

TEST_F(TrimmerTest, CutsStartingWithDeletionDroppedAndDuplicatesKeepTheFirst) {
  // SNP at 1010: K = [990, 1041). The deletion of [990, 992) lies outside the
  // active region, so the cut span stays, and its cut would open with 2D.
  snps({1010}, 1.0);
  deletion(990, 2);
  snps({1010, 1350}, 2.0);  // equal to the first one inside K
  run();
  EXPECT_EQ(padded_.toString(), "chr1:990-1041");
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(cuts(), "chr1:990-1041 51M;chr1:990-1041 51M;");
  int nonRef = 0;
  for (const Haplotype* h : out_)
    if (!h->isRef) {
      ++nonRef;
      // Position 1350 lies outside K, so both SNP haplotypes have the same bases in the cut; the
      // score tells which one was kept.
      EXPECT_EQ(h->score, 1.0);
    }
  EXPECT_EQ(nonRef, 1);
}

TEST_F(TrimmerTest, KeepIndelBoundariesPushesThePaddedEnd) {
  snps({1290});
  insertion(1310, 3);  // outside the active region: marks [1309, 1312)
  run();
  // The SNP span [1270, 1311) is cut at 1300, which loses 11 bases, so 11 go on both sides of
  // [1270, 1300). The end 1311 falls inside the insertion's mark; with keepIndelBoundaries it
  // moves on to 1313, past the mark.
  EXPECT_EQ(padded_.toString(), "chr1:1259-1311");
  for (Haplotype* h : out_) delete h;
  out_.clear();
  Trimmer t;
  t.keepIndelBoundaries = true;
  run(t);
  EXPECT_EQ(trimmed_.toString(), "chr1:1270-1300");
  EXPECT_EQ(padded_.toString(), "chr1:1259-1313");
}

TEST_F(TrimmerTest, WidenForDeletionsWidensOnlyTheCut) {
  deletion(1100, 2);
  Trimmer t;
  t.widenForDeletions = true;
  run(t);
  EXPECT_EQ(padded_.toString(), "chr1:975-1277");
  // Without this check an empty out_ would let the loop pass without testing anything.
  ASSERT_FALSE(out_.empty());
  // The cut is 3 bases wider than padded_ on both sides, while padded_ itself keeps its value.
  for (const Haplotype* h : out_) EXPECT_EQ(h->loc.toString(), "chr1:972-1280");
}

TEST_F(TrimmerTest, DebugListingAndCaughtErrors) {
  snps({1100});
  Haplotype* broken = make(refBases_, "");  // empty CIGAR: no events, cannot be cut
  (void)broken;
  FILE* debug = std::tmpfile();
  ASSERT_NE(debug, nullptr);
  testing::internal::CaptureStderr();
  run(Trimmer(), false, debug);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Trimmer ERROR:aln_start < 0 || aln_end < 0"), std::string::npos) << err;
  // The reference and the SNP haplotype remain; the broken one costs only its own output.
  EXPECT_EQ(out_.size(), 2u);
  // The stream was just written, so it must be repositioned before it can be read.
  std::rewind(debug);
  char line[4096];
  ASSERT_NE(std::fgets(line, sizeof line, debug), nullptr);
  EXPECT_STREQ(line, "after trimm :\n");
  std::string all = line;
  while (std::fgets(line, sizeof line, debug)) all += line;
  std::fclose(debug);
  EXPECT_NE(all.find("extened active region chr1:1080-1121\n"), std::string::npos) << all;
  EXPECT_NE(all.find("refHaplotype : bases="), std::string::npos);
  EXPECT_NE(all.find("1 : bases="), std::string::npos);

  // One output haplotype: no listing, and errors are silent without a file.
  for (Haplotype* h : out_) delete h;
  out_.clear();
  // This drops the reference from the list, though run still passes ref_ separately; only the SNP
  // haplotype can now be cut.
  list_.erase(list_.begin());
  FILE* quiet = std::tmpfile();
  testing::internal::CaptureStderr();
  run(Trimmer(), false, quiet);
  // This ends the capture and drops the text, since this part looks only at the file.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_.size(), 1u);
  EXPECT_EQ(std::ftell(quiet), 0);
  std::fclose(quiet);
  testing::internal::CaptureStderr();
  for (Haplotype* h : out_) delete h;
  out_.clear();
  run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TrimmerTest, MalformedHaplotypesAreSkipped) {
  snps({1100});
  make(refBases_, "200M3S297M");           // an S between the ends: no events, the cut ends at it
  make(refBases_.substr(0, 150), "500M");  // a CIGAR longer than the bases: skipped
  testing::internal::CaptureStderr();
  // Passing stderr as the debug file turns the error messages on and sends them into the capture.
  run(Trimmer(), false, stderr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("iC == 0 || iC == cigar.numCigarElements() - 1"), std::string::npos) << err;
  EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
  EXPECT_EQ(trimmed_.toString(), "chr1:1080-1121");
  // The 200M ends at 1100, so a cut from 1080 takes 20M and then the 3S, where it stops. Output
  // order is not list order: this haplotype was added after the reference and the SNP, yet its cut
  // comes first.
  EXPECT_EQ(cuts(), "chr1:1080-1121 20M3S;chr1:1080-1121 41M;chr1:1080-1121 41M;");
}

TEST(TrimmerCut, MalformedCigarsAreErrors) {
  Haplotype h;
  h.bases = "ACGTACGTAC";
  h.len = 10;
  h.loc = {0, 0, 10, "c"};
  // The last CIGAR uses 4 + 4 + 6 = 14 bases, but the haplotype has 10.
  const std::pair<const char*, const char*> cases[] = {
      {"", "aln_start < 0 || aln_end < 0"},
      {"5M1H5M", "Unsupported cigar operator in trimCigar"},
      {"4M4I6M", "does not fit"},
  };
  for (const auto& [cigar, message] : cases) {
    h.cigar = parseCigar(cigar);
    int64_t s, e;
    try {
      cutHaplotypeCigar(h, 2, 9, s, e);
      ADD_FAILURE() << cigar;
    } catch (const std::exception& ex) {
      EXPECT_NE(std::string(ex.what()).find(message), std::string::npos) << cigar << ": " << ex.what();
    }
  }
  h.cigar = parseCigar("2S4M2I2M");
  int64_t s, e;
  // The 2S takes bases 0 and 1, so reference offset 1 is base 3. From there 3M, 2I and 2M cover
  // offsets 1 to 5 and bases 3 to 9, which makes the base range [3, 10).
  EXPECT_EQ(formatCigar(cutHaplotypeCigar(h, 1, 6, s, e)), "3M2I2M");
  EXPECT_EQ(s, 3);
  EXPECT_EQ(e, 10);
}

}  // namespace
