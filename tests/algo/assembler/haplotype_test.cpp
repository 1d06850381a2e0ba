// Haplotypes, result sets, the sort order, the CIGAR routines and the
// haplotype events, on the hand-worked cases of their definitions.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype.h"

namespace {

// Runs short hand-written sequences through the haplotype and CIGAR routines and compares the
// results, mostly as formatted text, with expected strings. The haplotype and event tests build
// their inputs here; the end of the location is the start plus the CIGAR's reference length, so 8M
// at 100 gives 100-108. Nothing checks that the CIGAR fits the bases, which lets malformed cases
// be built. The haplotype keeps the given pointer, so the bases must outlive it, as string
// literals do.
std::unique_ptr<Haplotype> hap(const char* bases, const char* cigar, int start, bool isRef = false, double score = 0) {
  auto h = std::make_unique<Haplotype>();
  h->bases = bases;
  h->len = std::strlen(bases);
  h->loc = {0, start, start + int(parseCigar(cigar).getReferenceLength()), "chr1"};
  h->isRef = isRef;
  h->score = score;
  h->cigar = parseCigar(cigar);
  return h;
}

// When nothing is thrown the placeholder comes back, so a test expecting a message fails instead
// of passing silently. Exceptions not derived from std::exception pass through.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// parseCigar answers a bad text with an empty CIGAR, not an exception. One bad element discards
// the whole text: 10M5 does not keep its 10M. Neighbours with the same operator merge, so 5M5M
// becomes 10M.
TEST(Cigar, ParseTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"10M2I5M", "10M2I5M"}, {"5M5M", "10M"},    {"", ""},     {"10M5", ""},       {"10Q", ""},
      {"M10", ""},            {"0M", ""},         {"-3M", ""},  {"999999999999M", ""},
      {"134217727M", "134217727M"},  // the largest length the word holds
      {"134217728M", ""},     {"3S4=1X2D1N", "3S4=1X2D1N"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(formatCigar(parseCigar(text)), expected) << text;
  EXPECT_EQ(parseCigar("10M2I5M").numCigarElements(), 3);
  EXPECT_EQ(parseCigar("3S4M2D1I").getReadLength(), 8);
  EXPECT_EQ(parseCigar("3S4M2D1I1N1P").getReferenceLength(), 7);
}

TEST(Cigar, FormatPrintsSignedLengths) {
  Cigar c;
  c.push(-2, kCigarM);
  c.push(3, kCigarI);
  EXPECT_EQ(formatCigar(c), "-2M3I");
  EXPECT_EQ(formatCigar(Cigar()), "");
}

// The bounds are inclusive, zero-based read positions. In 10M5I10M the insertion covers 10 to 14,
// so 12-16 keeps three inserted and two matched bases. A deletion directly after the last kept
// base stays, as in 10M3D.
TEST(Cigar, TrimTable) {
  struct Case {
    const char* cigar;
    int first, last;
    const char* expected;
  } cases[] = {
      {"10M5I10M", 12, 16, "3I2M"}, {"10M5I10M", 20, 24, "5M"}, {"10M3D10M", 0, 9, "10M3D"},
      {"10M5I10M", 0, 24, "10M5I10M"}, {"4S6M", 2, 5, "2S2M"},
  };
  for (const Case& c : cases) {
    Cigar x = parseCigar(c.cigar);
    trimCigar(x, c.first, c.last);
    EXPECT_EQ(formatCigar(x), c.expected) << c.cigar << " " << c.first << "-" << c.last;
  }
  Cigar h = parseCigar("5M2H5M");
  EXPECT_EQ(messageOf([&] { trimCigar(h, 0, 9); }), "Unsupported cigar operator in trimCigar");
  // Trimming works in place, so a throw must leave the CIGAR as it was.
  EXPECT_EQ(formatCigar(h), "5M2H5M");
}

// The answer is the reference offset where the projected read begins. Through 3M2D5M from
// haplotype offset 3, the deletion lies before the first read base, so it is dropped and the
// answer is 3 + 2 = 5; from offset 0 it falls inside the read and is kept.
TEST(Cigar, ProjectTable) {
  struct Case {
    const char* read;
    const char* hap;
    int start;
    const char* expected;
    int answer;
  } cases[] = {
      {"5M", "3M2D5M", 0, "3M2D2M", 0},
      {"5M", "3M2I5M", 3, "2I3M", 3},
      {"5M", "3M2D5M", 3, "5M", 5},
      {"2D3M", "5M", 0, "3M", 2},
      {"", "5M", 0, "", 0},
      {"4M", "5M", 7, "4M", 7},          // the haplotype ends before the read starts
      {"2M1I2M", "10M", 2, "2M1I2M", 2},  // read indel kept
      {"6M", "4M", 0, "6M", 0},           // the rest of the read after the haplotype
  };
  for (const Case& c : cases) {
    Cigar out;
    const int answer = projectCigarToReference(parseCigar(c.read), parseCigar(c.hap), out, c.start);
    EXPECT_EQ(formatCigar(out), c.expected) << c.read << " through " << c.hap;
    EXPECT_EQ(answer, c.answer) << c.read << " through " << c.hap;
  }
}

TEST(Cigar, LeftAlign) {
  Cigar d = parseCigar("4M2D");
  ASSERT_TRUE(leftAlignIndel(d, "ACACAC", 6, "ACAC", 4));
  EXPECT_EQ(formatCigar(d), "2D4M");
  Cigar i = parseCigar("3M1I");
  ASSERT_TRUE(leftAlignIndel(i, "ACG", 3, "ACGG", 4));
  EXPECT_EQ(formatCigar(i), "2M1I1M");

  // Sequentially, each indel moves within the match before it.
  const char* ref = "TTACACACGGGTTT";
  const char* read = "TTACACGGTTT";  // CA and G deleted
  Cigar c = parseCigar("6M2D2M1D3M");
  // Input and output are the same object here. The first deletion moves four bases left, giving
  // 2M2D4M; that 4M joins the next 2M, and the second deletion moves back two through the G run,
  // giving 4M1D5M.
  leftAlignCigarSequentially(c, ref, 14, read, 11, 0, 0, c);
  EXPECT_EQ(formatCigar(c), "2M2D4M1D5M");

  Cigar bad = parseCigar("3M2D");
  Cigar out;
  EXPECT_EQ(messageOf([&] { leftAlignCigarSequentially(bad, "ACGT", 4, "ACG", 3, 0, 0, out); }),
            "leftAlignCigarSequentially failed for 3M2D ");
}

// Events print as type:location/allele@offset+length, with offset and length indexing the
// haplotype's bases. Indels include the base before them: inserting T after index 3 gives TT@3+2,
// and deleting reference index 3 gives G@2+1 over 102-104. A soft clip includes its neighbouring
// aligned base. An insertion at either end of the CIGAR yields no event.
TEST(Events, Table) {
  const char* ref = "ACGTACGT";
  auto refHap = hap(ref, "8M", 100, true);
  struct Case {
    const char* bases;
    const char* cigar;
    const char* expected;
  } cases[] = {
      {"ACGTACGT", "8M", ""},
      {"ACGAACGT", "8M", "0:chr1:103-104/A@3+1"},
      {"ACGTTACGT", "4M1I4M", "1:chr1:103-104/TT@3+2"},
      {"ACGACGT", "3M1D4M", "2:chr1:102-104/G@2+1"},
      {"GGGACGTACGT", "3S8M", "3:chr1:100-101/GGGA@0+4"},
      {"ACGTACGTCC", "8M2S", "3:chr1:107-108/TCC@7+3"},
      {"TTACGTACGT", "2I8M", ""},
      {"ACGTACGTTT", "8M2I", ""},
      {"ACGTNCGT", "8M", ""},
      {"ACGTNTACGT", "4M2I4M", ""},  // an inserted N drops the insertion
  };
  for (const Case& c : cases) {
    auto h = hap(c.bases, c.cigar, 100);
    std::vector<Event> ev;
    h->getEvents(*refHap, ev);
    std::string got;
    for (const Event& e : ev)
      got += std::to_string(e.type) + ":" + e.loc.toString() + "/" + e.allele() + "@" + std::to_string(e.offset) + "+" +
             std::to_string(e.length);
    EXPECT_EQ(got, c.expected) << c.bases << " " << c.cigar;
  }
  // A mismatch against an N of the reference is no SNP.
  auto nref = hap("ACGNACGT", "8M", 100, true);
  std::vector<Event> ev;
  hap("ACGAACGT", "8M", 100)->getEvents(*nref, ev);
  EXPECT_TRUE(ev.empty());
}

// Both sequences have eight bases. 9M and 7M2S need nine from the haplotype, 2M9D runs to
// reference offset 11, and 4M2S2M has a clip that is neither first nor last.
TEST(Events, MalformedCigarsRaise) {
  auto refHap = hap("ACGTACGT", "8M", 100, true);
  const std::pair<const char*, const char*> cases[] = {
      {"9M", "does not fit"},      {"4M2S2M", "iC == 0 || iC == cigar.numCigarElements() - 1"},
      {"2M9D", "does not fit"},    {"7M2S", "does not fit"},
  };
  for (const auto& [cigar, message] : cases) {
    auto h = hap("ACGTACGT", cigar, 100);
    std::vector<Event> ev;
    EXPECT_NE(messageOf([&] { h->getEvents(*refHap, ev); }).find(message), std::string::npos) << cigar;
  }
}

TEST(Haplotype, TextForms) {
  auto refHap = hap("ACGTACGT", "8M", 100, true, 1.5625);
  // 1.5625 * 1000 is exactly 1562.5, and this tie must round up to 1563.
  EXPECT_EQ(refHap->toString(true), "bases=ACGTACGT,len=8,GenomeLoc=chr1:100-108,isRef=t,score=1563*.001,cigar=8M");
  EXPECT_EQ(refHap->toString(false), "bases=ACGTACGT,len=8,GenomeLoc=chr1:100-108,isRef=t,score=0*.001,cigar=8M");
  EXPECT_EQ(formatHaplotypeEvents(*refHap, *refHap, false),
            refHap->toString(false) + ",events=EventMap{}");
  auto snp = hap("ACGAACGT", "8M", 100);
  EXPECT_EQ(formatHaplotypeEvents(*snp, *refHap, false),
            snp->toString(false) + ",events=EventMap{chr1:103-104/A,}");
  GenomeLoc unmapped{0, 5, 9, ""};
  EXPECT_EQ(unmapped.toString(), "unmapped");
  // Even a zero-length copy has two readable zero bytes, and the caller frees it with delete[].
  char* empty = copyBases("ACGT", 0);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[1], 0);
  delete[] empty;
  char* two = copyBases("ACGT", 2);
  EXPECT_STREQ(two, "AC");
  delete[] two;
}

TEST(Haplotype, ResultSet) {
  AssemblyResultSet set;
  auto a = hap("ACGTACGT", "8M", 100, false, 0.5);
  auto a2 = hap("ACGTACGT", "4M1D3M", 100, false, 0.9);
  auto prefix = hap("ACGT", "4M", 100);
  auto ref = hap("ACGAACGT", "8M", 100, true);
  auto ref2 = hap("TTTT", "4M", 100, true);
  EXPECT_TRUE(set.add(a.get()));
  // Equal bases alone make a duplicate: a2 has another CIGAR and a higher score, yet it is refused
  // and the stored 0.5 stays.
  EXPECT_FALSE(set.add(a2.get()));
  EXPECT_EQ(set.getHaplotypeCount(), 1);
  EXPECT_EQ(set.haplotypes[0]->score, 0.5);
  EXPECT_NE(set.haplotypes[0]->bases, a->bases);
  EXPECT_TRUE(set.haplotypes[0]->ownsBases);
  EXPECT_TRUE(set.add(prefix.get()));
  EXPECT_EQ((*set.haplotypeSet.begin())->len, 4u);
  EXPECT_EQ(set.refHaplotype, nullptr);
  EXPECT_TRUE(set.add(ref.get()));
  EXPECT_EQ(set.refHaplotype, set.haplotypes[2]);
  EXPECT_TRUE(set.add(ref2.get()));
  // A second reference is stored but does not replace the first as refHaplotype.
  EXPECT_EQ(set.refHaplotype, set.haplotypes[2]);
  EXPECT_EQ(messageOf([&] { set.add(nullptr); }), "input haplotype == NULL");
  EXPECT_EQ(set.getHaplotypeCount(), 4);
}

TEST(Haplotype, CompareOrder) {
  auto ref = hap("ACGT", "4M", 0, true);
  auto ref2 = hap("ACG", "3M", 0, true);
  auto longer = hap("ACGTA", "5M", 0, false, 0.4000001);
  auto shorter = hap("TTTT", "4M", 0, false, 0.4000004);
  auto better = hap("GGGGGG", "6M", 0, false, 0.5);
  // ref has the default score 0 and still precedes 0.5, so the reference flag outranks the score.
  EXPECT_TRUE(compareHaplotypes(ref.get(), better.get()));
  EXPECT_FALSE(compareHaplotypes(better.get(), ref.get()));
  EXPECT_TRUE(compareHaplotypes(shorter.get(), longer.get()));
  EXPECT_FALSE(compareHaplotypes(longer.get(), shorter.get()));
  EXPECT_TRUE(compareHaplotypes(better.get(), shorter.get()));
  // Two reference haplotypes: a strict order (shorter first), never both ways.
  EXPECT_TRUE(compareHaplotypes(ref2.get(), ref.get()));
  EXPECT_FALSE(compareHaplotypes(ref.get(), ref2.get()));
  // std::stable_sort needs a strict weak ordering, so no element may precede itself.
  EXPECT_FALSE(compareHaplotypes(ref.get(), ref.get()));
  std::vector<Haplotype*> list{longer.get(), better.get(), ref.get(), shorter.get()};
  std::stable_sort(list.begin(), list.end(), compareHaplotypes);
  EXPECT_EQ(list, (std::vector<Haplotype*>{ref.get(), better.get(), shorter.get(), longer.get()}));
}

}  // namespace
