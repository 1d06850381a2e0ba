// Given-allele sites: one per given position, whatever the haplotypes
// carry, with the haplotypes sorted onto the given alleles.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/hap_caller.h"

namespace {

// Sites over the reference TTACGTTAAAC at position 100 from haplotypes
// (bases and CIGAR pieces) and given alleles, written as
// "pos:REF>ALT,ALT|allele of each haplotype".
TEST(HapCallerGiven, Sites) {
  // Offset i here is position 100 + i, so the A at 102 is kRef[2] and the run of A's covers 107 to
  // 109.
  static const char kRef[] = "TTACGTTAAAC";
  struct Hap {
    const char* bases;
    std::vector<std::pair<int32_t, uint32_t>> cigar;
  };
  struct Case {
    const char* name;
    std::vector<Hap> haps;
    GivenAlleleMap given;
    // After the bar, 0 is the reference, k the k-th alternate and -1 an allele that was not given.
    // An empty list expects no site at all.
    std::vector<std::string> want;
  };
  // In the padding case ACG is the longest reference, so A>G gains the trailing CG and becomes
  // ACG>GCG. In the insertion case 7M1I places the extra A after 106, yet 108:A>AA spells the same
  // sequence.
  const std::vector<Case> cases = {
      {"a haplotype with the given allele carries it, one with another allele carries none",
       {{"TTGCGTTAAAC", {{11, kCigarM}}}, {"TTTCGTTAAAC", {{11, kCigarM}}}, {"TTACGTTAAAC", {{11, kCigarM}}}},
       {{102, {{-1, "A", "G"}}}},
       {"102:A>G|1,-1,0"}},
      {"a given site nobody carries is still a site",
       {{"TTACGTTAAAC", {{11, kCigarM}}}},
       {{104, {{-1, "G", "C"}}}},
       {"104:G>C|0"}},
      {"events away from the given positions play no part",
       {{"TTACGATAAAC", {{11, kCigarM}}}},
       {{102, {{-1, "A", "G"}}}},
       {"102:A>G|0"}},
      {"the longest given reference sets the span; shorter alleles are padded",
       {{"TTATTAAAC", {{3, kCigarM}, {2, kCigarD}, {6, kCigarM}}}, {"TTGCGTTAAAC", {{11, kCigarM}}}},
       {{102, {{-1, "ACG", "A"}, {-1, "A", "G"}}}},
       {"102:ACG>A,GCG|1,2"}},
      {"a haplotype deletion longer than the given span carries nothing",
       {{"TTATAAAC", {{3, kCigarM}, {3, kCigarD}, {5, kCigarM}}}},
       {{102, {{-1, "ACG", "A"}}}},
       {"102:ACG>A|-1"}},
      {"an insertion given right of its leftmost place is carried from there",
       {{"TTACGTTAAAAC", {{7, kCigarM}, {1, kCigarI}, {4, kCigarM}}}},
       {{108, {{-1, "A", "AA"}}}},
       {"108:A>AA|1"}},
      {"a site given without alternate has no alleles", {{"TTACGTTAAAC", {{11, kCigarM}}}},
       {{103, {{-1, "C", ""}}}},
       {"103:C>|0"}},
      {"given sites outside the callable span are left out", {{"TTACGTTAAAC", {{11, kCigarM}}}},
       {{100, {{-1, "T", "G"}}}},
       {}},
  };
  for (const Case& c : cases) {
    Haplotype ref;
    ref.bases = kRef;
    ref.len = 11;
    ref.loc = {0, 100, 111, "chr1"};
    ref.isRef = true;
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<std::vector<Event>> events;
    for (const Hap& h : c.haps) {
      auto hp = std::make_unique<Haplotype>();
      hp->bases = h.bases;
      hp->len = std::strlen(h.bases);
      // Haplotypes with indels keep the full reference span too; only bases, length and CIGAR
      // differ.
      hp->loc = ref.loc;
      for (const auto& [n, op] : h.cigar) hp->cigar.add(n, op);
      // A haplotype without events still needs its own list, since events[i] must belong to
      // haps[i].
      events.emplace_back();
      hp->getEvents(ref, events.back());
      owned.push_back(std::move(hp));
    }
    std::vector<CandidateSite> sites;
    // The callable span starts at 101, one past the reference start, which is why the site given
    // at 100 yields nothing.
    buildGivenSites(events, c.given, kRef, 100, 111, 101, 111, sites);
    std::vector<std::string> got;
    for (const CandidateSite& s : sites) {
      std::string t = std::to_string(s.pos) + ":" + s.ref + ">";
      for (size_t i = 0; i < s.alts.size(); ++i) t += (i ? "," : "") + s.alts[i];
      t += "|";
      for (size_t i = 0; i < s.haplotypeAllele.size(); ++i) t += (i ? "," : "") + std::to_string(s.haplotypeAllele[i]);
      got.push_back(t);
    }
    // Comparing whole lists also checks the number and order of sites.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
