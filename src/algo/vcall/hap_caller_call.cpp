// The calling of one assembled region: candidate sites from the haplotypes'
// events, read likelihoods against every haplotype with the PairHMM, and per
// site the allele likelihoods, genotypes and records written through the
// variant-calling base.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "algo/pairhmm/pairhmm_readclip.h"
#include "algo/vcall/hap_caller.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int32_t readSample(const Read* r) { return r && r->readGroup ? r->readGroup->sampleIndex : 0; }

}  // namespace

void buildCandidateSites(const std::vector<std::vector<Event>>& events, const char* reference, uint32_t refBegin,
                         uint32_t refEnd, uint32_t callBegin, uint32_t callEnd, std::vector<CandidateSite>& out) {
  out.clear();
  // Events of every haplotype keyed by their first reference base (the
  // anchor for indels): one site per key.
  std::map<uint32_t, std::vector<std::pair<size_t, const Event*>>> byStart;
  for (size_t h = 0; h < events.size(); ++h)
    for (const Event& e : events[h]) {
      if (e.type == Event::kClip) continue;
      const uint32_t s = uint32_t(e.loc.start);
      if (s < callBegin || s >= callEnd || uint32_t(e.loc.stop) > refEnd || s < refBegin) continue;
      byStart[s].push_back({h, &e});
    }
  for (const auto& [pos, list] : byStart) {
    CandidateSite site;
    site.pos = pos;
    uint32_t span = 1;
    for (const auto& [h, e] : list) span = std::max(span, uint32_t(e->loc.stop) - pos);
    if (pos + span > refEnd) continue;
    site.ref.assign(reference + (pos - refBegin), span);
    site.haplotypeAllele.assign(events.size(), 0);
    // One haplotype may hold several events at one anchor (an insertion
    // next to a deletion, or a substitution of the anchor): together they
    // make one allele, the longest allele text (every one starts with the
    // haplotype's anchor base) followed by the reference after the furthest
    // event end, out to the site's span.
    for (size_t i = 0; i < list.size();) {
      const size_t h = list[i].first;
      std::string text;
      uint32_t stop = pos + 1;
      for (; i < list.size() && list[i].first == h; ++i) {
        const Event* e = list[i].second;
        const std::string a = e->allele();
        if (a.size() > text.size()) text = a;
        stop = std::max(stop, uint32_t(e->loc.stop));
      }
      text.append(reference + (stop - refBegin), pos + span - stop);
      if (text == site.ref) continue;
      size_t a = 0;
      while (a < site.alts.size() && site.alts[a] != text) ++a;
      if (a == site.alts.size()) site.alts.push_back(text);
      site.haplotypeAllele[h] = int32_t(a + 1);
    }
    if (!site.alts.empty()) out.push_back(std::move(site));
  }
}

void Zizudavovu::Engine::genotypeRegion(AssemblyTask* t) {
  static ProfileCounter* pcPairhmm = get_profile_counter("pairhmm");
  static ProfileCounter* pcCall = get_profile_counter("call_region");
  // Reference-confidence output brings its own site records.
  if (emitMode == kEmitGVCF) return;
  if (t->haplotypes.empty() || t->callable.end <= t->callable.begin || refBuffer.empty()) return;
  std::vector<const Haplotype*> haps(t->haplotypes.begin(), t->haplotypes.end());
  // The reference over the extended region, the frame of every event.
  Haplotype ref;
  ref.bases = refBuffer.data();
  ref.len = refBuffer.size();
  ref.loc = {0, int32_t(refFirst), int32_t(refLast), t->extended.contig};
  ref.isRef = true;
  std::vector<std::vector<Event>> events(haps.size());
  bool anyVariant = false;
  for (size_t h = 0; h < haps.size(); ++h) {
    if (haps[h]->isRef) continue;
    haps[h]->getEvents(ref, events[h]);
    anyVariant |= !events[h].empty();
  }
  if (!anyVariant) return;
  std::vector<CandidateSite> sites;
  buildCandidateSites(events, refBuffer.data(), refFirst, refLast, t->callable.begin, t->callable.end, sites);
  if (t->hasGiven) {
    std::vector<CandidateSite> kept;
    for (CandidateSite& s : sites)
      if (t->given.count(s.pos) || t->given.count(s.pos + 1)) kept.push_back(std::move(s));
    sites.swap(kept);
  }
  if (sites.empty()) return;

  // Reads cut to the haplotypes' span, scored against every haplotype.
  const Interval span = t->padded.end > t->padded.begin ? t->padded : t->extended;
  std::vector<ReadClip> clips;
  buildReadClips(span.begin, span.end, min_base_qual, t->reads, clips, clip_flags);
  linkOverlappingMates(clips);
  if (clips.empty()) return;
  std::vector<Allele> views;
  for (const Haplotype* h : haps) views.push_back(Allele{h->bases, int32_t(h->len), h->isRef ? 1 : 0});
  const size_t nH = haps.size();
  std::vector<double> matrix(clips.size() * nH, 0.0);
  {
    ProfileTimer timer(pcPairhmm);
    pairhmmReadChunk(*static_cast<Zizudavovu*>(algo)->pairhmm, clips, views, matrix.data(), 0, unsigned(clips.size()), 0);
  }

  if (dbsnp) {
    static ProfileCounter* pcFetchDb = get_profile_counter("fetch_db");
    ProfileTimer timer(pcFetchDb);
    dbsnpLines.clear();
    dbsnp->fetch(sites.front().pos, sites.back().pos + 1);
    dbsnp->getRecords(sites.front().pos, sites.back().pos + 1, dbsnpLines);
  }
  ProfileTimer timer(pcCall);
  std::vector<GenotypeLikelihoods> gls(static_cast<size_t>(nSamples));
  std::vector<ReadClip> siteClips;
  std::vector<double> alleleRows;
  std::vector<Allele> alts;
  for (const CandidateSite& site : sites) {
    const size_t nA = site.alts.size() + 1;
    const uint32_t end = site.pos + uint32_t(site.ref.size());
    siteClips.clear();
    alleleRows.clear();
    for (size_t r = 0; r < clips.size(); ++r) {
      const ReadClip& c = clips[r];
      if (c.refEnd <= site.pos || c.refBegin >= end) continue;
      const double* row = matrix.data() + r * nH;
      if (std::isnan(row[0])) continue;
      // A read's likelihood of an allele is that of its best haplotype
      // carrying the allele.
      const size_t at = alleleRows.size();
      alleleRows.resize(at + nA, -std::numeric_limits<double>::infinity());
      for (size_t h = 0; h < nH; ++h) {
        double& v = alleleRows[at + size_t(site.haplotypeAllele[h])];
        v = std::max(v, row[h]);
      }
      siteClips.push_back(c);
    }
    bool anyReads = false;
    for (int32_t s = 0; s < nSamples; ++s) {
      GenotypeLikelihoods& g = gls[size_t(s)];
      g.ploidy = ploidy;
      g.likelihoods.clear();
      for (size_t r = 0; r < siteClips.size(); ++r) {
        if (readSample(siteClips[r].read) != s) continue;
        const double* row = alleleRows.data() + r * nA;
        // An allele no haplotype carries leaves -inf: such reads say nothing.
        bool finite = true;
        for (size_t a = 0; a < nA; ++a) finite &= std::isfinite(row[a]);
        if (!finite) continue;
        if (g.likelihoods.empty()) g.likelihoods.assign(genotypeCount(int32_t(nA), ploidy), 0.0);
        addReadGenotypeLikelihoods(row, int32_t(nA), ploidy, g.likelihoods);
      }
      if (g.likelihoods.empty()) continue;
      anyReads = true;
      const double m = *std::max_element(g.likelihoods.begin(), g.likelihoods.end());
      for (double& v : g.likelihoods) v = std::round((v - m) * -10.0) * -0.1;
    }
    if (!anyReads) continue;
    // Rows of the annotators: reads without a finite value for every
    // allele are marked as not taking part.
    for (size_t r = 0; r < siteClips.size(); ++r) {
      double* row = alleleRows.data() + r * nA;
      for (size_t a = 0; a < nA; ++a)
        if (!std::isfinite(row[a])) {
          row[0] = kNaN;
          break;
        }
    }
    alts.clear();
    bool snp = true;
    for (const std::string& a : site.alts) {
      alts.push_back(Allele{a.data(), int32_t(a.size()), 0});
      snp &= a.size() == site.ref.size();
    }
    double qual = kNaN;
    const int n = calcQual(alts, gls, qual, emitMode, snp, callConf, emitConf);
    if (n == 0) continue;
    // The written alleles lose the reference bases they all share at
    // their end, down to one base.
    int32_t minLen = int32_t(site.ref.size());
    for (const Allele& a : alts)
      if (a.length > 0) minLen = std::min(minLen, a.length);
    int32_t common = 0;
    while (common < minLen - 1) {
      const char c = site.ref[site.ref.size() - 1 - size_t(common)];
      bool same = true;
      for (const Allele& a : alts)
        if (a.length > 0 && a.bases[a.length - 1 - common] != c) same = false;
      if (!same) break;
      ++common;
    }
    for (Allele& a : alts)
      if (a.length > 0) a.length -= common;
    const Allele refAllele{site.ref.data(), int32_t(site.ref.size()) - common, 0};
    outputVariant(site.pos, refAllele, alts, gls, nullptr, qual, &siteClips, alleleRows.data());
  }
}
