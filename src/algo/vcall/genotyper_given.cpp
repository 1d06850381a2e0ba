// The alleles of a given VCF inside one window, sorted into SNP positions,
// indel positions and positions without a usable alternate allele.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "algo/vcall/genotyper.h"
#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// The size test keeps a bare "<>" from counting as symbolic.
bool isSymbolicText(const std::string& s) { return s.size() > 2 && s.front() == '<' && s.back() == '>'; }

// Letters are compared and genotyped in upper case: a lower-case allele is
// the same allele.
std::string upper(std::string s) {
  // The cast matters because toupper is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// True for an empty string, so the caller tests for emptiness first. N passes here and is dropped
// later for SNPs only.
bool onlyBaseLetters(const std::string& s) {
  for (char c : s)
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N') return false;
  return true;
}

}  // namespace

// Each record goes through filter, reference check, trimming and classification, and lands in at
// most one of the three containers, which are emptied first. In each map the first record at a
// position wins, so a later one never adds alleles to it, though a position may hold both a SNP
// and an indel entry.
bool Genotyper::Engine::loadGivenAlleles(uint32_t& start, uint32_t& end) {
  givenSnps.clear();
  indelCandidates.clear();
  givenNoAllele.clear();
  std::vector<VCFLine*> lines;
  given->fetch(start, end);
  given->getRecords(start, end, lines);
  const bool snpOn = (varType & 1) != 0, indelOn = (varType & 2) != 0;
  uint32_t lo = end, hi = start;
  std::vector<std::string> alts;
  std::vector<Allele> altViews;
  for (const VCFLine* line : lines) {
    uint32_t t = line->pos;
    if (t < start || t >= end) continue;
    const char* filter = line->column(VCFLine::kFilter);
    if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
    if (!givenRefMatches(t, line->column(VCFLine::kRef), true)) continue;
    std::string ref = line->column(VCFLine::kRef);
    // A symbolic REF becomes one base, so the trimming below leaves it and the position alone.
    if (isSymbolicText(ref)) ref = std::string(1, *lookupSymbolicAllele(ref.data(), int(ref.size())));
    else ref = upper(ref);
    alts.clear();
    const std::string altText = line->column(VCFLine::kAlt);
    if (altText != ".") {
      size_t from = 0;
      while (true) {
        const size_t comma = altText.find(',', from);
        std::string piece = altText.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Symbolic alleles (codes below 32), "*", empty pieces and anything
        // that is not made of bases have nothing to genotype.
        piece = upper(piece);
        if (!piece.empty() && !isSymbolicText(piece) && piece != "*" && onlyBaseLetters(piece)) alts.push_back(piece);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    }
    if (!alts.empty() && !ref.empty()) {
      // Bases shared by REF and every ALT are trimmed from the right first, then from the left,
      // and each allele keeps at least one base. CTT/CT becomes CT/C at the same position, so an
      // indel keeps its padding base; ACG/ATG loses G, then A, and becomes C/T one base further
      // on.
      size_t shortest = ref.size();
      for (const std::string& a : alts) shortest = std::min(shortest, a.size());
      size_t k = 0;
      auto sharedAt = [&](auto&& at) {
        const char c = at(ref);
        for (const std::string& a : alts)
          if (at(a) != c) return false;
        return true;
      };
      while (k + 1 < shortest && sharedAt([&](const std::string& s) { return s[s.size() - 1 - k]; })) ++k;
      ref.resize(ref.size() - k);
      for (std::string& a : alts) a.resize(a.size() - k);
      shortest -= k;
      k = 0;
      while (k + 1 < shortest && sharedAt([&](const std::string& s) { return s[k]; })) ++k;
      ref.erase(0, k);
      for (std::string& a : alts) a.erase(0, k);
      t += uint32_t(k);
    }
    altViews.clear();
    // These views point into the strings of alts, so they are valid only until alts is changed
    // below.
    for (const std::string& a : alts) altViews.push_back(Allele{a.data(), int32_t(a.size()), 0});
    int32_t mask = alts.empty() ? 0 : variantTypeMask(Allele{ref.data(), int32_t(ref.size()), 0}, altViews);
    if (mask == VARIANT_SNP) {
      // Only A, C, G and T index the per-base rows.
      alts.erase(std::remove_if(alts.begin(), alts.end(),
                                [](const std::string& a) { return a.size() != 1 || a[0] == 'N'; }),
                 alts.end());
      // A SNP record whose alternates were all removed is treated like one without an alternate.
      if (alts.empty()) mask = 0;
    }
    if (mask == 0) {
      if (!givenSnps.count(t) && !indelCandidates.count(t)) givenNoAllele.insert(t);
    } else if (mask == VARIANT_SNP) {
      if (snpOn && !givenSnps.count(t)) {
        auto& entry = givenSnps[t];
        for (const std::string& a : alts) entry.push_back({ref, a, false});
      }
    } else if (mask & VARIANT_INDEL) {
      if (indelOn && !indelCandidates.count(t)) {
        auto& entry = indelCandidates[t];
        for (const std::string& a : alts) entry.push_back({ref, a, false});
      }
    }
    // The span also grows for records whose variant type is switched off or whose position was
    // already taken. If no record gets this far, lo stays at end and hi at start, and the caller's
    // window is left as it was.
    lo = std::min(lo, t);
    hi = std::max(hi, t + 1);
  }
  if (lo < hi) {
    start = lo;
    end = hi;
  }
  return !givenSnps.empty() || !indelCandidates.empty() || !givenNoAllele.empty();
}
