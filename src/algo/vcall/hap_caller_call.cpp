// The calling of one assembled region: candidate sites from the haplotypes'
// events, read likelihoods against every haplotype with the PairHMM, and per
// site the allele likelihoods, genotypes and records written through the
// variant-calling base.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <limits>
#include <map>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "algo/pairhmm/pairhmm_readclip.h"
#include "algo/vcall/hap_caller.h"
#include "base/profile.h"
#include "base/thread_coop.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int32_t readSample(const Read* r) { return r && r->readGroup ? r->readGroup->sampleIndex : 0; }

// The runner-up of x[0, n), an equal best counting twice; -inf for n < 2.
double secondLargest(const double* x, size_t n) {
  double best = -std::numeric_limits<double>::infinity(), second = best;
  for (size_t i = 0; i < n; ++i) {
    if (x[i] > best) {
      second = best;
      best = x[i];
    } else if (x[i] > second) {
      second = x[i];
    }
  }
  return second;
}

// A breakend allele: "." before or after its bases.
bool isBreakendText(const Allele& a) { return a.length > 1 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.'); }

}  // namespace

void buildCandidateSites(const std::vector<std::vector<Event>>& events, const char* reference, uint32_t refBegin,
                         uint32_t refEnd, uint32_t callBegin, uint32_t callEnd, std::vector<CandidateSite>& out,
                         bool breakends) {
  out.clear();
  // Events of every haplotype keyed by their first reference base (the
  // anchor for indels): one site per key.
  std::map<uint32_t, std::vector<std::pair<size_t, const Event*>>> byStart;
  for (size_t h = 0; h < events.size(); ++h)
    for (const Event& e : events[h]) {
      if (e.type == Event::kClip && !breakends) continue;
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
    auto addAllele = [&](const std::string& text, int32_t pad, size_t h, const Event* clip, bool carried) {
      size_t a = 0;
      while (a < site.alts.size() && site.alts[a] != text) ++a;
      if (a == site.alts.size()) {
        site.alts.push_back(text);
        site.pads.push_back(pad);
        site.breakendHaplotypes.emplace_back();
      }
      site.pads[a] = std::min(site.pads[a], pad);
      if (clip) site.breakendHaplotypes[a].emplace_back(h, breakendHaplotypeText(*clip));
      if (carried) site.haplotypeAllele[h] = int32_t(a + 1);
    };
    for (size_t i = 0; i < list.size();) {
      const size_t h = list[i].first;
      std::string text;
      uint32_t stop = pos + 1;
      bool merged = false, clipped = false;
      for (; i < list.size() && list[i].first == h; ++i) {
        const Event* e = list[i].second;
        if (e->type == Event::kClip) {
          const std::string a = e->allele();
          // Its one reference base leaves span - 1 bases that the site's
          // other alleles may lose; its own text is never padded.
          addAllele(e->offset == 0 ? "." + a : a + ".", int32_t(span) - 1, h, e, true);
          clipped = true;
          continue;
        }
        merged = true;
        const std::string a = e->allele();
        if (a.size() > text.size()) text = a;
        stop = std::max(stop, uint32_t(e->loc.stop));
      }
      if (!merged) continue;
      const int32_t pad = int32_t(pos + span - stop);
      text.append(reference + (stop - refBegin), size_t(pad));
      if (text == site.ref) continue;
      // A haplotype with a clipped end here carries its breakend: the
      // reads of that haplotype are what the breakend is scored on.
      addAllele(text, pad, h, nullptr, !clipped);
    }
    if (!site.alts.empty()) out.push_back(std::move(site));
  }
}

std::string breakendHaplotypeText(const Event& e) {
  const Haplotype& h = *e.haplotype;
  const int32_t clipped = e.length - 1;
  const size_t from = e.offset == 0 ? size_t(clipped) : 0;
  std::string text(h.bases + from, h.len - size_t(clipped));
  text += '|';
  text += formatCigar(h.cigar);
  return text;
}

void Zizudavovu::Engine::genotypeRegion(AssemblyTask* t) {
  static ProfileCounter* pcPairhmm = get_profile_counter("pairhmm");
  static ProfileCounter* pcCall = get_profile_counter("call_region");
  const bool gvcf = emitMode == kEmitGVCF;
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
    // Only the variant types asked for become candidates (soft-clipped ends
    // are left to the site builders, which pass them over).
    std::erase_if(events[h], [&](const Event& e) {
      return e.type != Event::kClip && !(varTypeMask & (e.type == Event::kSNP ? 1 : 2));
    });
    anyVariant |= !events[h].empty();
  }
  // A region without events has nothing to call, but still its reads in the
  // haplotype BAM and its counts in the statistics.
  const bool record = partWriter != nullptr || output_assemble_metric;
  if (!anyVariant && !record && !t->hasGiven) return;
  std::vector<CandidateSite> sites;
  // Given alleles are called at every given site, carried or not.
  if (t->hasGiven)
    buildGivenSites(events, t->given, refBuffer.data(), refFirst, refLast, t->callable.begin, t->callable.end, sites);
  else
    buildCandidateSites(events, refBuffer.data(), refFirst, refLast, t->callable.begin, t->callable.end, sites,
                        (varTypeMask & kTypeBreakend) != 0);
  if (sites.empty() && !record) return;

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
  // Reads too short to place, below the mapping-quality floor or caught by
  // the exclusion mask (by default a mate on another contig) are left out before the PairHMM sees them.
  const double excluded = -std::numeric_limits<double>::quiet_NaN();
  size_t usable = 0;
  for (size_t r = 0; r < clips.size(); ++r) {
    const Read* read = clips[r].read;
    if (clips[r].length() < 10 || int32_t(read->mapq) < min_map_qual || (read->flagWord() & exclude_mask))
      matrix[r * nH] = excluded;
    else
      ++usable;
  }
  if (usable == 0) return;
  const PairHMM& hmm = *static_cast<Zizudavovu*>(algo)->pairhmm;
  const int32_t level = dbglocLevel(t->callable);
  const int debug = (level & 8) ? -1 : 0;
  std::unique_lock<std::mutex> debugLock;
  if (level & 8) {
    debugLock = std::unique_lock<std::mutex>(debugOutputMutex());
    std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", t->callable.contig, t->callable.begin, t->callable.end,
                 (unsigned long)clips.size(), (unsigned long)nH);
  }
  thread_coop* pool = context->pool;
  const size_t cells = clips.size() * nH;
  if (phmm_chunk_size >= 1 && size_t(phmm_chunk_size) < cells && pool) {
    // Large matrices are scored in row chunks on the pool. Reads decode
    // their bases on first use, so that happens here, before any sharing.
    for (ReadClip& c : clips) {
      c.read->getBases();
      c.read->biQuals();
      c.read->bdQuals();
    }
    const size_t k = (nH + size_t(phmm_chunk_size) - 1) / nH;
    std::vector<std::future<void>> chunks;
    // Announced before the chunks start: their own trace lines are written
    // piecewise from the pool threads, and a line printed while they run can
    // land inside one of them.
    if (level & 8)
      std::fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", t->callable.contig, t->callable.begin,
                   t->callable.end, (unsigned long)clips.size(), (unsigned long)nH,
                   (unsigned long)((clips.size() + k - 1) / k));
    for (size_t o = 0; o < clips.size(); o += k) {
      const unsigned first = unsigned(o), last = unsigned(std::min(o + k, clips.size()));
      double* m = matrix.data();
      chunks.push_back(pool->submit([&hmm, &clips, &views, m, first, last, debug] {
        static ProfileCounter* counter = get_profile_counter("pairhmm");
        ProfileTimer timer(counter);
        pairhmmReadChunk(hmm, clips, views, m, first, last, debug);
      }));
    }
    // Every chunk is awaited before a failure is passed on: they all
    // write into this frame's matrix.
    pool->wait_all(chunks.begin(), chunks.end());
  } else {
    ProfileTimer timer(pcPairhmm);
    pairhmmReadChunk(hmm, clips, views, matrix.data(), 0, unsigned(clips.size()), debug);
  }
  if (debugLock) debugLock.unlock();
  RealignedClips realigned;
  realignAndRecord(t, haps, clips, matrix.data(), realigned);
  if (sites.empty()) return;

  if (dbsnp) {
    static ProfileCounter* pcFetchDb = get_profile_counter("fetch_db");
    ProfileTimer timer(pcFetchDb);
    dbsnpLines.clear();
    dbsnp->fetch(sites.front().pos, sites.back().pos + 1);
    dbsnp->getRecords(sites.front().pos, sites.back().pos + 1, dbsnpLines);
  }
  ProfileTimer timer(pcCall);
  beginPhasing(haps);
  std::vector<int32_t> column;
  std::vector<GenotypeLikelihoods> gls(static_cast<size_t>(nSamples));
  std::vector<double> alleleRows, scores, kept;
  std::vector<Allele> alts;
  const double negInf = -std::numeric_limits<double>::infinity();
  const double absent = std::numeric_limits<double>::quiet_NaN();
  for (const CandidateSite& site : sites) {
    // In GVCF mode a last column, <NON_REF>, stands for every allele the
    // haplotypes do not show.
    const size_t nReal = site.alts.size() + 1;
    size_t nA = nReal + (gvcf ? 1 : 0);
    const uint32_t p = site.pos, v = uint32_t(site.ref.size());
    alleleRows.assign(clips.size() * nA, negInf);
    scores.assign(nA, 0.0);
    for (size_t r = 0; r < clips.size(); ++r) {
      const ReadClip& c = clips[r];
      double* out = alleleRows.data() + r * nA;
      // The read, projected to its full length, must reach two bases around
      // the site; the sums wrap as unsigned values on purpose.
      const uint32_t n = uint32_t(c.read->len);
      if (!(c.refBegin < p + 2 + uint32_t(c.qBegin) + v && p < c.refEnd + 2 - uint32_t(c.qEnd) + n)) {
        std::fill(out, out + nA, absent);
        continue;
      }
      const double* row = matrix.data() + r * nH;
      if (std::isnan(row[0])) {
        std::fill(out, out + nA, row[0]);
        continue;
      }
      // A read's likelihood of an allele is that of its best haplotype
      // carrying the allele.
      double worst = -negInf;
      for (size_t h = 0; h < nH; ++h) {
        worst = std::min(worst, row[h]);
        if (site.haplotypeAllele[h] < 0) continue;
        double& x = out[size_t(site.haplotypeAllele[h])];
        x = std::max(x, row[h]);
      }
      // An allele no haplotype carries (a given allele the haplotypes do not
      // spell) is no likelier than the read's worst haplotype: a finite
      // value, so its genotypes get a large PL rather than an infinite one.
      for (size_t a = 0; a < nReal; ++a)
        if (out[a] == negInf && std::isfinite(worst)) out[a] = worst;
      for (size_t a = 1; a < nReal; ++a) scores[a] += out[a];
      if (gvcf) out[nReal] = secondLargest(out, nReal);
    }
    alts.clear();
    column.resize(nA);
    for (size_t a = 0; a < nA; ++a) column[a] = int32_t(a);
    bool snp = true;
    for (size_t a = 0; a < site.alts.size(); ++a) {
      alts.push_back(Allele{site.alts[a].data(), int32_t(site.alts[a].size()), site.pads[a]});
      snp &= site.alts[a].size() == site.ref.size();
    }
    if (gvcf) alts.push_back(NON_REF_ALLELE);
    if (max_alt_alleles > 0 && alts.size() > size_t(max_alt_alleles)) {
      // Only the best-supported alternates are genotyped; the matrix keeps
      // their columns in list order.
      const std::vector<bool> keep = keepBestAlleles(std::vector<double>(scores.begin() + 1, scores.end()),
                                                     size_t(max_alt_alleles));
      std::vector<Allele> kAlts;
      std::vector<size_t> cols{0};
      std::fill(column.begin(), column.end(), -1);
      column[0] = 0;
      for (size_t a = 0; a < alts.size(); ++a)
        if (keep[a]) {
          column[a + 1] = int32_t(kAlts.size() + 1);
          kAlts.push_back(alts[a]);
          cols.push_back(a + 1);
        }
      kept.resize(clips.size() * cols.size());
      for (size_t r = 0; r < clips.size(); ++r)
        for (size_t k = 0; k < cols.size(); ++k) kept[r * cols.size() + k] = alleleRows[r * nA + cols[k]];
      alleleRows.swap(kept);
      alts.swap(kAlts);
      nA = cols.size();
    }
    bool anyReads = false;
    for (int32_t s = 0; s < nSamples; ++s) {
      GenotypeLikelihoods& g = gls[size_t(s)];
      g.ploidy = ploidy;
      g.likelihoods.clear();
      for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = alleleRows.data() + r * nA;
        if (std::isnan(row[0]) || readSample(realigned.clips[r].read) != s) continue;
        if (g.likelihoods.empty()) g.likelihoods.assign(genotypeCount(int32_t(nA), ploidy), 0.0);
        addReadGenotypeLikelihoods(row, int32_t(nA), ploidy, g.likelihoods);
      }
      if (g.likelihoods.empty()) {
        g.likelihoods.assign(genotypeCount(int32_t(nA), ploidy), 0.0);
        continue;
      }
      anyReads = true;
      const double m = *std::max_element(g.likelihoods.begin(), g.likelihoods.end());
      for (double& x : g.likelihoods) x = std::round((x - m) * -10.0) * -0.1;
    }
    if (!anyReads && !t->hasGiven) continue;
    if (alts.empty()) {
      // A site given without alternate: only written when every site is.
      if (emitMode == kEmitAll)
        outputVariant(p, Allele{site.ref.data(), 1, 0}, alts, gls, nullptr, kNaN, &realigned.clips,
                      alleleRows.data());
      continue;
    }
    double qual = kNaN;
    const int g = calcQual(alts, gls, qual, emitMode, snp, callConf, emitConf);
    if (g == 0 && !t->hasGiven) continue;
    qual += 0.0;  // a site without evidence prints 0, not -0
    // The annotators count only reads over the site itself.
    for (size_t r = 0; r < clips.size(); ++r) {
      const ReadClip& c = clips[r];
      const uint32_t n = uint32_t(c.read->len);
      if (!(c.refBegin < p + uint32_t(c.qBegin) + v && p < c.refEnd - uint32_t(c.qEnd) + n))
        alleleRows[r * nA] = absent;
    }
    const int32_t common = trimSiteAlleles(alts, int32_t(v), g >= 1);
    const Allele refAllele{site.ref.data(), int32_t(v) - common, 0};
    if (gvcf) refConfidenceBefore(t, p, clips, span.end);
    addBreakendHaplotypes(site, alts, column, g >= 1, alleleRows.data(), nA, matrix.data(), nH, clips.size());
    outputVariant(p, refAllele, alts, gls, nullptr, qual, &realigned.clips, alleleRows.data());
    phaseSite(alts, site.haplotypeAllele, column);
    if (gvcf) gvcfCursor_ = p + (v - uint32_t(common));
  }
  endPhasing();
}

int32_t trimSiteAlleles(std::vector<Allele>& alts, int32_t v, bool passed) {
  // First pass: the fewest padding bases among the alleles that take part.
  int32_t common = v - 1;
  for (const Allele& a : alts)
    if ((!passed || a.length > 0) && !isSymbolicAllele(a)) common = std::min(common, a.extra);
  // Second pass: breakend alleles keep their whole text, it holds no padding.
  for (Allele& a : alts)
    if (a.length > 0 && !isSymbolicAllele(a)) {
      if (!isBreakendText(a)) a.length -= common;
      a.extra = 0;
    }
  return common;
}

size_t chooseBreakendHaplotype(const double* alleleRows, size_t nA, size_t col, const double* haplotypeRows,
                               size_t nH, size_t nReads, const std::vector<size_t>& carriers) {
  std::vector<double> sum(carriers.size(), 0.0);
  for (size_t r = 0; r < nReads; ++r) {
    const double* row = alleleRows + r * nA;
    if (std::isnan(row[0])) continue;
    const double c = row[col];
    bool informative = !std::isnan(c);
    for (size_t j = 0; informative && j < nA; ++j)
      if (j != col && !std::isnan(row[j]) && !(row[j] <= c - kAlleleSupportMargin)) informative = false;
    if (!informative) continue;
    for (size_t k = 0; k < carriers.size(); ++k) sum[k] += haplotypeRows[r * nH + carriers[k]];
  }
  size_t best = 0;
  for (size_t k = 1; k < sum.size(); ++k)
    if (sum[k] > sum[best]) best = k;
  return best;
}

bool breakendInfoText(const std::vector<Allele>& alts, const std::vector<const std::string*>& values, bool passed,
                      std::string& out) {
  bool any = false;
  for (size_t a = 0; a < alts.size(); ++a)
    any |= values[a] && (!passed || !isDroppedAllele(alts[a]));
  if (!any) return false;
  out.clear();
  bool first = true;
  for (size_t a = 0; a < alts.size(); ++a) {
    // <NON_REF> stands for every unseen allele and has no haplotype: it gets
    // no value, not an empty one (which splitting tools cannot carry).
    if (isDroppedAllele(alts[a]) || isNonRefAllele(alts[a])) continue;
    if (!first) out += ',';
    first = false;
    if (values[a]) out += *values[a];
  }
  return true;
}

void Zizudavovu::Engine::addBreakendHaplotypes(const CandidateSite& site, const std::vector<Allele>& alts,
                                               const std::vector<int32_t>& column, bool passed,
                                               const double* alleleRows, size_t nA, const double* haplotypeRows,
                                               size_t nH, size_t nReads) {
  // Per written alternate, the carrier haplotype that a breakend's
  // informative reads favour.
  std::vector<const std::string*> values(alts.size(), nullptr);
  std::vector<size_t> carriers;
  for (size_t a = 0; a < site.breakendHaplotypes.size(); ++a) {
    const auto& list = site.breakendHaplotypes[a];
    if (list.empty() || a + 1 >= column.size() || column[a + 1] <= 0) continue;
    carriers.clear();
    for (const auto& entry : list) carriers.push_back(entry.first);
    const size_t k =
        chooseBreakendHaplotype(alleleRows, nA, size_t(column[a + 1]), haplotypeRows, nH, nReads, carriers);
    values[size_t(column[a + 1]) - 1] = &list[k].second;
  }
  std::string text;
  if (breakendInfoText(alts, values, passed, text)) record.addInfo("BNDHAP", "%s", text.c_str());
}

std::vector<bool> keepBestAlleles(const std::vector<double>& scores, size_t m) {
  std::vector<bool> keep(scores.size(), true);
  if (scores.size() <= m) return keep;
  // Rank by score, a NaN below everything, the earlier allele first on ties.
  std::vector<size_t> order(scores.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto better = [&](size_t a, size_t b) {
    const bool na = std::isnan(scores[a]), nb = std::isnan(scores[b]);
    if (na != nb) return nb;
    if (!na && scores[a] != scores[b]) return scores[a] > scores[b];
    return a < b;
  };
  std::nth_element(order.begin(), order.begin() + ptrdiff_t(m), order.end(), better);
  for (size_t i = m; i < order.size(); ++i) keep[order[i]] = false;
  return keep;
}
