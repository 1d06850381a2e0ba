// Candidate sites in given-allele mode: one site per given position inside
// the callable region, whatever the haplotypes hold, so that every given
// allele gets a record.
#include <algorithm>
#include <cstring>
#include <string>

#include "algo/vcall/hap_caller.h"

namespace {

bool regularBases(const std::string& s) {
  for (char c : s)
    if (!std::strchr("ACGT", c) || c == 0) return false;
  return true;
}

// The allele a haplotype's events spell at q: the longest event allele and
// the furthest event end; false when it has no usable event there.
bool alleleAt(const std::vector<Event>& events, uint32_t q, const char* reference, uint32_t refBegin, uint32_t refEnd,
              std::string& text, uint32_t& stop) {
  text.clear();
  stop = 0;
  bool any = false;
  for (const Event& e : events) {
    if (e.type == Event::kClip || uint32_t(e.loc.start) != q) continue;
    const std::string a = e.allele();
    const uint32_t es = uint32_t(e.loc.stop);
    // An event touching an N is no candidate.
    if (es > refEnd || es < q || !regularBases(a) || !regularBases(std::string(reference + (q - refBegin), es - q)))
      continue;
    any = true;
    if (a.size() > text.size()) text = a;
    stop = std::max(stop, es);
  }
  return any;
}

// The leftmost place of an indel in a repeat, where the haplotypes'
// alignments put it: while both alleles end with the same base, that base
// is dropped and the reference base before them put in front.
uint32_t leftAlign(uint32_t pos, std::string& ref, std::string& alt, const char* reference, uint32_t refBegin) {
  if (ref.size() == alt.size()) return pos;
  while (pos > refBegin && !ref.empty() && !alt.empty() && ref.back() == alt.back()) {
    const char c = reference[pos - 1 - refBegin];
    ref.pop_back();
    alt.pop_back();
    ref.insert(ref.begin(), c);
    alt.insert(alt.begin(), c);
    --pos;
  }
  return pos;
}

}  // namespace

void buildGivenSites(const std::vector<std::vector<Event>>& events, const GivenAlleleMap& given, const char* reference,
                     uint32_t refBegin, uint32_t refEnd, uint32_t callBegin, uint32_t callEnd,
                     std::vector<CandidateSite>& out) {
  out.clear();
  for (const auto& [pos, list] : given) {
    if (pos < callBegin || pos >= callEnd || pos < refBegin) continue;
    // The site spans the longest given reference allele.
    uint32_t v = 0;
    for (const GivenAllele& g : list) v = std::max(v, uint32_t(g.ref.size()));
    if (v == 0 || uint64_t(pos) + v > refEnd) continue;
    CandidateSite site;
    site.pos = pos;
    site.ref.assign(reference + (pos - refBegin), v);
    site.haplotypeAllele.assign(events.size(), 0);
    // Given indels the haplotypes would place further left, in that form.
    struct Shifted {
      uint32_t pos;
      std::string ref, alt;
      int32_t allele;
    };
    std::vector<Shifted> shifted;
    for (const GivenAllele& g : list) {
      if (g.alt.empty()) continue;
      const uint32_t s = uint32_t(g.ref.size());
      std::string text = g.alt;
      text.append(reference + (pos + s - refBegin), v - s);
      auto it = std::find(site.alts.begin(), site.alts.end(), text);
      if (it == site.alts.end()) {
        site.alts.push_back(text);
        site.pads.push_back(int32_t(v - s));
        it = site.alts.end() - 1;
      }
      Shifted x{pos, g.ref, g.alt, int32_t(it - site.alts.begin()) + 1};
      x.pos = leftAlign(pos, x.ref, x.alt, reference, refBegin);
      if (x.pos != pos) shifted.push_back(std::move(x));
    }
    // A haplotype carries a given allele when its events here, padded the
    // same way, spell it (or, for an indel given right of its leftmost
    // place, spell its leftmost form there); a haplotype with another
    // allele here takes part in no allele of the site.
    std::string text, next;
    uint32_t stop = 0, nextStop = 0;
    for (size_t h = 0; h < events.size(); ++h) {
      if (alleleAt(events[h], pos, reference, refBegin, refEnd, text, stop)) {
        // Further events inside the site's span belong to the same allele:
        // a given MNP is two or more substitutions on its haplotype.
        for (uint32_t q = stop; q < pos + v && stop <= pos + v; ++q)
          if (alleleAt(events[h], q, reference, refBegin, refEnd, next, nextStop)) {
            text.append(reference + (stop - refBegin), q - stop);
            text += next;
            stop = std::max(q + 1, nextStop);
            q = stop - 1;
          }
        if (stop - pos > v) {
          site.haplotypeAllele[h] = -1;
          continue;
        }
        text.append(reference + (stop - refBegin), pos + v - stop);
        const auto it = std::find(site.alts.begin(), site.alts.end(), text);
        site.haplotypeAllele[h] = it == site.alts.end() ? -1 : int32_t(it - site.alts.begin()) + 1;
        continue;
      }
      for (const Shifted& x : shifted)
        if (alleleAt(events[h], x.pos, reference, refBegin, refEnd, text, stop) && text == x.alt &&
            stop - x.pos == x.ref.size()) {
          site.haplotypeAllele[h] = x.allele;
          break;
        }
    }
    out.push_back(std::move(site));
  }
}
