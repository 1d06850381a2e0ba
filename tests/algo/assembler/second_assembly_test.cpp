// The second assembly's gate, the scan for alleles the reads carry and the
// haplotypes leave out, and the union of the two haplotype sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/carried_alleles.h"
#include "algo/assembler/second_assembly.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/clip_test_util.h"

// A named namespace: the test sources are built as one unit.
namespace second_assembly_test {

// ---- the gate ----

TEST(SecondAssemblyGate, Table) {
  struct Row {
    bool multiKmerFirst, hasGiven;
    int mode, haplotypes;
    bool missing;
    bool expected, asked;
  } rows[] = {
      // reference alone (or nothing): assembled again, the reads not scanned
      {false, false, 0, 0, false, true, false},
      {false, false, 0, 1, false, true, false},
      {false, false, 1, 1, false, true, false},
      // haplotypes beyond the reference: only with a missing allele
      {false, false, 0, 2, false, false, true},
      {false, false, 0, 2, true, true, true},
      {false, false, 1, 2, false, false, true},
      {false, false, 1, 5, true, true, true},
      // the multi-k-mer assembler first, given alleles, the other modes: never
      {true, false, 0, 1, false, false, false},
      {true, false, 0, 3, true, false, false},
      {false, true, 0, 1, false, false, false},
      {false, true, 1, 3, true, false, false},
      {false, false, 4, 1, false, false, false},
      {false, false, 4, 3, true, false, false},
      {false, false, 2, 1, false, false, false},
      {false, false, 3, 3, true, false, false},
  };
  for (const Row& r : rows) {
    bool asked = false;
    const bool got = needsSecondAssembly(r.multiKmerFirst, r.hasGiven, r.mode, r.haplotypes, [&] {
      asked = true;
      return r.missing;
    });
    const std::string what = "multiKmerFirst " + std::to_string(r.multiKmerFirst) + " given " +
                             std::to_string(r.hasGiven) + " mode " + std::to_string(r.mode) + " haplotypes " +
                             std::to_string(r.haplotypes) + " missing " + std::to_string(r.missing);
    EXPECT_EQ(got, r.expected) << what;
    EXPECT_EQ(asked, r.asked) << what;
  }
}

TEST(SecondAssemblyGate, HeterozygousShare) {
  struct Row {
    int carriers, informative;
    bool expected;
  } rows[] = {
      {4, 11, true},   {4, 8, true},      {5, 10, true},    {9, 30, true},  {8, 30, false},
      {13, 40, true},  {12, 40, false},   {4, 24, false},   {0, 5, false},  {3, 0, false},
      // deep: 2^-n underflows, the tail is summed in logs
      {470, 1000, true}, {460, 1000, false}, {2000, 2000, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(heterozygousShare(r.carriers, r.informative), r.expected) << r.carriers << " of " << r.informative;
}

// ---- the scan ----

// 120 bases at genome position 1000 without repeats, but for TTTTT at 85..89.
const std::string kRef =
    "GCTAAAGACAATTACATAACATACACGTCAGCACGAAACTTGTTGGCCCAGTGTGAATCGCTTAAGGGTTAAGTAAGTGTGATGGTTTTTCCTTTACTTGCTGTGTCCACCC"
    "CATCGGAC";
constexpr uint32_t kStart = 1000;

// The reference with `ins` put in after offset `at`.
std::string withInsertion(size_t at, const std::string& ins) { return kRef.substr(0, at + 1) + ins + kRef.substr(at + 1); }

struct Reads {
  std::vector<std::unique_ptr<cliptest::OwnedRead>> owned;
  std::vector<ReadClip> clips;
  ReadGroup groups[2];
  Reads() {
    groups[0].sampleIndex = 0;
    groups[1].sampleIndex = 1;
  }
  // A read of `bases` aligned at reference offset `offset` with `cigar`.
  void add(const std::string& name, size_t offset, const char* cigar, const std::string& bases, int sample = 0) {
    owned.push_back(cliptest::makeRead(name.c_str(), kStart + uint32_t(offset), cigar, bases));
    owned.back()->r.readGroup = &groups[sample];
  }
  // `n` reads of the reference, 40 bases from offsets first, first + step, ...
  void addReference(const std::string& prefix, int n, size_t first, size_t step, int sample = 0) {
    for (int i = 0; i < n; ++i)
      add(prefix + std::to_string(i), first + size_t(i) * step, "40M", kRef.substr(first + size_t(i) * step, 40), sample);
  }
  const std::vector<ReadClip>& clipList() {
    clips.clear();
    for (auto& o : owned) {
      ReadClip c;
      c.read = &o->r;
      c.qEnd = o->r.len;
      c.refBegin = o->r.pos;
      c.refEnd = o->r.end;
      clips.push_back(c);
    }
    return clips;
  }
};

struct Region {
  Haplotype ref;
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::vector<std::unique_ptr<std::string>> bases;
  std::vector<Haplotype*> haplotypes;
  Region() {
    ref.bases = kRef.c_str();
    ref.len = kRef.size();
    ref.loc = {0, int32_t(kStart), int32_t(kStart + kRef.size()), "c"};
    ref.isRef = true;
    ref.cigar.add(int32_t(kRef.size()), kCigarM);
  }
  void addHaplotype(const std::string& seq, const char* cigar) {
    bases.push_back(std::make_unique<std::string>(seq));
    auto h = std::make_unique<Haplotype>();
    h->bases = bases.back()->c_str();
    h->len = seq.size();
    h->loc = ref.loc;
    for (uint32_t w : cliptest::parseCigar(cigar)) h->cigar.add(int32_t(cigarLen(w)), cigarOp(w));
    haplotypes.push_back(h.get());
    owned.push_back(std::move(h));
  }
  std::string missing(Reads& reads) {
    std::string out;
    for (const CarriedAllele& c :
         missingCarriedAlleles(reads.clipList(), ref, haplotypes, kStart + 30, kStart + 90, 10))
      out += c.allele.toString() + " " + std::to_string(c.carriers) + "/" + std::to_string(c.informative) + ";";
    return out;
  }
};

// Four carriers of CA inserted after offset 60, each its own way: two hold
// it in their alignment, one read aligned through it without an indel (its
// bases past the insertion mismatch), one read ends with the insertion soft
// clipped; four reads of the reference beside them.
void addInsertionCarriers(Reads& reads, bool withClipped = true) {
  const std::string alt = withInsertion(60, "CA");
  reads.add("hold1", 40, "21M2I17M", alt.substr(40, 40));
  reads.add("hold2", 30, "31M2I7M", alt.substr(30, 40));
  reads.add("through", 45, "40M", alt.substr(45, 40));
  if (withClipped) reads.add("clipped", 25, "36M4S", alt.substr(25, 40));
  reads.addReference("ref", 4, 35, 5);
}

TEST(CarriedAlleles, InsertionCarriedFourWays) {
  Reads reads;
  addInsertionCarriers(reads);
  Region region;
  EXPECT_EQ(region.missing(reads), "1061 C>CCA 4/8;");
}

TEST(CarriedAlleles, ThreeCarriersAreNotEnough) {
  Reads reads;
  addInsertionCarriers(reads, false);
  Region region;
  EXPECT_EQ(region.missing(reads), "");
}

TEST(CarriedAlleles, AHaplotypeWithTheAlleleKeepsItFromMissing) {
  Reads reads;
  addInsertionCarriers(reads);
  Region region;
  region.addHaplotype(withInsertion(60, "CA"), "61M2I59M");
  EXPECT_EQ(region.missing(reads), "");
}

TEST(CarriedAlleles, OtherHaplotypesDoNotCarryIt) {
  Reads reads;
  addInsertionCarriers(reads);
  Region region;
  std::string snp = kRef;
  snp[100] = snp[100] == 'A' ? 'C' : 'A';
  region.addHaplotype(snp, "120M");
  EXPECT_EQ(region.missing(reads), "1061 C>CCA 4/8;");
}

TEST(CarriedAlleles, IndelsAreComparedLeftAligned) {
  // T inserted into TTTTT (85..89): the reads put it at the run's end, the
  // haplotype at its start.
  const std::string alt = withInsertion(89, "T");
  Reads reads;
  for (int i = 0; i < 4; ++i) reads.add("r" + std::to_string(i), 60 + size_t(i) * 3, "30M1I9M", alt.substr(60 + size_t(i) * 3, 40));
  reads.addReference("ref", 4, 62, 3);
  Region region;
  EXPECT_EQ(region.missing(reads), "1085 G>GT 4/8;");
  region.addHaplotype(withInsertion(84, "T"), "85M1I35M");
  EXPECT_EQ(region.missing(reads), "");
}

TEST(CarriedAlleles, ShareIsTakenPerSample) {
  // Four carriers of eight in one sample; sixteen reference reads of another
  // sample would bring the share to 4 of 24 together.
  Reads reads;
  addInsertionCarriers(reads);
  reads.addReference("other", 16, 31, 1, 1);
  Region region;
  EXPECT_EQ(region.missing(reads), "1061 C>CCA 4/8;");
  for (auto& o : reads.owned) o->r.readGroup = &reads.groups[0];
  EXPECT_EQ(region.missing(reads), "");
}

TEST(CarriedAlleles, ReadsNearerAHaplotypeCarryNoLookalike) {
  // Six reads hold CA, one read GA; the GA read makes GA a candidate that
  // the CA reads are nearer than to the reference.
  const std::string alt = withInsertion(60, "CA"), error = withInsertion(60, "GA");
  Reads reads;
  for (int i = 0; i < 6; ++i) {
    const size_t s = 30 + size_t(i) * 2;
    const std::string cigar = std::to_string(61 - s) + "M2I" + std::to_string(38 - (61 - s)) + "M";
    reads.add("ca" + std::to_string(i), s, cigar.c_str(), alt.substr(s, 40));
  }
  reads.add("ga", 35, "26M2I12M", error.substr(35, 40));
  reads.addReference("ref", 6, 31, 2);
  Region region;
  // Of the two alleles the reads meet at, the one most reads hold stands
  // (the GA read, one base off it, counts for it too).
  EXPECT_EQ(region.missing(reads), "1061 C>CCA 7/13;");
  region.addHaplotype(alt, "61M2I59M");
  EXPECT_EQ(region.missing(reads), "");
}

// ---- the union ----

TEST(SecondAssemblyUnion, EqualBasesOnceOrderedAndCutKeepingTheTrigger) {
  Region region;
  auto variant = [](size_t at, char base) {
    std::string s = kRef;
    s[at] = base;
    return s;
  };
  const std::string a = variant(40, 'A'), b = variant(50, 'C'), c = variant(70, 'G'), d = variant(80, 'C');
  AssemblyResultSet first, second;
  auto haplotype = [&](const std::string& bases, double score) {
    auto h = std::make_unique<Haplotype>();
    h->bases = bases.c_str();
    h->len = bases.size();
    h->loc = region.ref.loc;
    h->score = score;
    h->cigar.add(int32_t(bases.size()), kCigarM);
    return h;
  };
  first.add(&region.ref);
  first.add(haplotype(a, -1.0).get());
  first.add(haplotype(b, -2.0).get());
  second.add(&region.ref);
  second.add(haplotype(b, -0.5).get());  // the same bases as first's b: kept once
  second.add(haplotype(c, -3.0).get());
  second.add(haplotype(d, -4.0).get());
  // Reads: four over a and b each, two over c, one over d (the trigger's allele).
  std::vector<std::string> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(a.substr(30, 25)), pieces.push_back(b.substr(40, 25));
  for (int i = 0; i < 2; ++i) pieces.push_back(c.substr(60, 25));
  pieces.push_back(d.substr(70, 25));
  GRAPH::ReadSequenceList list;
  list.sequences.push_back({GRAPH::kUnnamedSample, "ref", region.ref.bases, 0, int32_t(region.ref.len), 1, true});
  for (const std::string& p : pieces) list.sequences.push_back({"s", "r", p.c_str(), 0, int32_t(p.size()), 1, false});
  auto basesOf = [](const AssemblyResultSet& set) {
    std::vector<std::string> out;
    for (const Haplotype* h : set.haplotypes) out.emplace_back(h->bases, h->len);
    return out;
  };

  const CarriedAllele trigger{{kStart + 80, std::string(1, kRef[80]), "C"}, 4, 8};
  auto all = uniteHaplotypeSets(first, second, region.ref, list, 16, {trigger});
  // The reference first, then by score: b keeps second's score (-0.5 sorts first).
  EXPECT_EQ(basesOf(*all), (std::vector<std::string>{kRef, b, a, c, d}));
  EXPECT_DOUBLE_EQ(all->haplotypes[1]->score, -0.5);
  EXPECT_TRUE(all->refHaplotype && all->refHaplotype->isRef);

  // Above the limit the ranking by reads keeps the reference and the best;
  // d, ranked last, stays for the trigger and c goes in its place.
  auto plain = uniteHaplotypeSets(first, second, region.ref, list, 4, {});
  EXPECT_EQ(basesOf(*plain), (std::vector<std::string>{kRef, b, a, c}));
  auto cut = uniteHaplotypeSets(first, second, region.ref, list, 4, {trigger});
  EXPECT_EQ(basesOf(*cut), (std::vector<std::string>{kRef, b, a, d}));
}

}  // namespace second_assembly_test
