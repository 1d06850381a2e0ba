/*
 * Scores one locus from its tumor and normal observations and decides which alternate allele, if
 * any, is reported. scoreLocus drives the work: it resolves overlapping mates, tallies both lists,
 * takes each alternate base through numbered steps and leaves the choice to chooseCandidate.
 * Observations are not removed; a subset mask selects those a step uses, so mates must be resolved
 * before anything is counted. Results gather in RAvovCall, where a nonzero state drops an allele
 * from the choice, while failure bits only mark it as rejected.
 */
#include "algo/onco/ravov_scoring.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "algo/onco/somatic_stats.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

using ravov::kGenotypeOfPair;
using O = RAvovObservation;
namespace sub = ravov_subset;

// Collects borrowed pointers to the models and power tables, so the RAvov object must outlive the
// result. The contig name is left for the caller to set.
RAvovScoring RAvovScoring::of(const RAvov& a) {
  RAvovScoring s;
  s.param = &a.param;
  s.hasNormal = !a.normalSample.empty();
  s.diploid = a.diploidModel.get();
  s.contamination = a.contaminationModel.get();
  s.tumorPower = &a.tumorPower;
  s.strandPower = &a.strandPower;
  s.normalPower = &a.normalPower;
  s.dbsnpNormalPower = &a.dbsnpNormalPower;
  return s;
}

// Sums, over the selected observations, the log likelihood of a mixture with alternate fraction f
// minus that of the reference alone, so a positive result favours the alternate. An empty
// selection gives 0. The subset should demand kBase, since the placeholder base of a deletion
// would otherwise be scored as a real one.
double pileupLod(const std::vector<RAvovObservation>& obs, int32_t subset, int r, int k, double f) {
  const auto& t = ravov::qualityTables();
  double lod = 0;
  for (const O& o : obs) {
    if (!o.has(subset)) continue;
    lod += ravov::baseLogLikelihood(r, k, o.base, o.qual, f) - t.refOnlyLogLik[r][k][o.base][o.qual];
  }
  return lod;
}

// Decides which mate of an overlapping pair counts by clearing kCounted on the other. All flags
// are set first, so reads without a mate in the list keep theirs. The list order decides ties and
// some disagreements, so this must run on the order in which the observations were collected.
void dedupeOverlappingMates(std::vector<RAvovObservation>& obs, int refIndex, bool detectPon) {
  for (O& o : obs) o.flags |= O::kCounted;
  std::vector<int32_t> mates;
  pairFragments(obs.size(), [&](size_t i) -> const Read* { return obs[i].read; }, mates);
  // A deletion compares as one value of its own.
  auto value = [](const O& o) { return o.flags & O::kBase ? int(o.base) : 255; };
  for (size_t i = 0; i < obs.size(); ++i) {
    // Each pair is handled once, at its later member; a negative entry has no mate here.
    if (mates[i] < 0 || size_t(mates[i]) > i) continue;
    O& earlier = obs[size_t(mates[i])];
    O& later = obs[i];
    if (value(earlier) == value(later)) {
      // The better quality stays, and on a tie the earlier one does.
      if (later.qual > earlier.qual) earlier.flags &= ~O::kCounted;
      else later.flags &= ~O::kCounted;
    } else if (!detectPon) {
      // Mates that disagree say nothing about the locus.
      earlier.flags &= ~O::kCounted;
      later.flags &= ~O::kCounted;
    } else if (value(later) == refIndex) {
      // Here the later mate shows the reference, so the earlier one, which differs, is kept. In
      // the other branch the later one is kept: an earlier reference base gives way to a later
      // alternate, and an earlier alternate to a later deletion.
      later.flags &= ~O::kCounted;
    } else {
      earlier.flags &= ~O::kCounted;
    }
  }
}

void dedupeNormalMates(std::vector<RAvovObservation>& obs, int refIndex) {
  // A normal pair keeps a disagreeing non-reference base, as a panel run
  // does for its tumor.
  dedupeOverlappingMates(obs, refIndex, true);
}

void printPileup(FILE* out, const std::vector<RAvovObservation>& obs, int32_t subset) {
  std::vector<std::string> lines;
  char buf[1024];
  for (const O& o : obs) {
    if (!o.has(subset)) continue;
    std::snprintf(buf, sizeof buf, "%s %c %d %c\n", o.read->name, ravov::kIndexBase[o.base], int(o.qual),
                  (o.read->flag & 0x10) ? 'N' : 'P');
    lines.emplace_back(buf);
  }
  // Sorting the text makes the dump independent of the order of the list, which scoreLocus
  // changes.
  std::sort(lines.begin(), lines.end());
  for (const std::string& l : lines) std::fputs(l.c_str(), out);
  std::fprintf(out, "Total cnt = %d\n", int(lines.size()));
}

// Returns the index of the most likely of the ten genotypes, with near ties going to the higher
// index.
int bestGenotype(const double* L) {
  int best = 0;
  double running = L[0];
  for (int g = 1; g < 10; ++g) {
    // The tolerance decides the index but does not lower the bar: after -3 a value of -3.000000005
    // becomes the best, yet running stays at -3, so small steps down cannot add up.
    if (L[g] >= running - 1e-8) {
      best = g;
      if (L[g] >= running) running = L[g];
    }
  }
  return best;
}

// Derives the detection powers from the final counts, which countTotals must have filled. With a
// normal sample the overall power is the product of the two. When coverFromCounts is set, kCovered
// is recomputed from counts in which overlapping mates are resolved: 20 tumor and 10 normal reads
// are covered, except at a dbSNP site outside COSMIC, which needs 19 normal reads.
void setCallPowers(const RAvovScoring& s, RAvovCall& c, bool coverFromCounts) {
  const bool germlineSite = (c.site.flags & RAvovLocus::kDbsnp) && !(c.site.flags & RAvovLocus::kCosmic);
  c.tumor_power = s.tumorPower->power(c.t_final_count);
  c.normal_power_nsp = s.normalPower->power(c.n_final_count);
  c.normal_power_wsp = s.dbsnpNormalPower->power(c.n_final_count);
  c.normal_power = germlineSite ? c.normal_power_wsp : c.normal_power_nsp;
  c.power = s.hasNormal ? c.normal_power * c.tumor_power : c.tumor_power;
  if (!coverFromCounts) return;
  const bool covered = c.t_final_count >= 14 && (!s.hasNormal || c.n_final_count >= (germlineSite ? 19 : 8));
  if (covered) c.site.flags |= RAvovLocus::kCovered;
  else c.site.flags &= uint8_t(~RAvovLocus::kCovered);
}

namespace {

// Fills the totals that are shared by all alternates of the locus. The filters are nested, so each
// counter is a part of the one before it, as the ratios in writeCall expect.
void countTotals(const RAvovScoring& s, const std::vector<O>& T, const std::vector<O>& N, RAvovCall& c) {
  const int floor = s.param->score_base_qual;
  for (const O& o : T) {
    if (!o.has(O::kCounted)) continue;
    if (o.flags & O::kNearIns) c.t_ins_count++;
    // A read counts here when the locus lies near its deletion or inside it.
    if ((o.flags & O::kNearDel) || !(o.flags & O::kBase)) c.t_del_count++;
  }
  for (int tumor = 0; tumor < 2; ++tumor) {
    const std::vector<O>& list = tumor ? T : N;
    int32_t& baseCount = tumor ? c.t_base_count : c.n_base_count;
    int32_t& qualCount = tumor ? c.t_qual_count : c.n_qual_count;
    int32_t& mapq0 = tumor ? c.t_mapq0_count : c.n_mapq0_count;
    int32_t& finalCount = tumor ? c.t_final_count : c.n_final_count;
    int32_t& q20 = tumor ? c.t_q20_count : c.n_q20_count;
    int32_t& noisy = tumor ? c.t_noisy_count : c.n_noisy_count;
    int32_t* count = tumor ? c.tumorCount : c.normalCount;
    int32_t* qsum = tumor ? c.tumorQsum : c.normalQsum;
    for (const O& o : list) {
      if (!o.has(sub::kBaseSet)) continue;
      baseCount++;
      if (!o.has(sub::kQualSet)) continue;
      qualCount++;
      // This total and map_Q0_reads cover tumor and normal together; the mapping quality test in
      // step 10 uses both.
      c.total_reads++;
      const bool mapped = o.flags & O::kMapped;
      if (!mapped) {
        mapq0++;
        c.map_Q0_reads++;
      } else {
        finalCount++;
        if (o.qual > 19) q20++;
        if (!(o.flags & O::kClean)) noisy++;
      }
      // Tumor bases must be mapped and strictly above the scoring floor. Normal bases have no such
      // floor, and can include mapping quality 0 if the parameter asks for it.
      const bool tally = tumor ? mapped && o.qual > floor : mapped || s.param->count_normal_mapq0;
      if (tally) {
        count[o.base]++;
        qsum[o.base] += o.qual;
      }
    }
  }
}

}  // namespace

// Returns the index of the allele to report, kRAvovNothing or kRAvovAllAlleles. Both lists are
// changed: mate resolution rewrites their flags and the tumor list is sorted. The site itself is
// copied into the call, so a later change of kCovered stays within the call.
int scoreLocus(const RAvovScoring& s, uint32_t pos, const RAvovLocus& site, std::vector<O>& T, std::vector<O>& N,
               RAvovCall& c) {
  const RAvov::Param& p = *s.param;
  const int r = ravov::baseIndex(site.ref);
  // Must come before the sort below, because which mate is the earlier one depends on the list
  // order.
  dedupeOverlappingMates(T, r, p.detect_pon);
  dedupeNormalMates(N, r);

  c = RAvovCall{};
  c.site = site;
  c.pos = pos;
  for (int k = 0; k < 4; ++k) {
    c.cand[k].state = site.state[k];
    c.cand[k].tumor_f = site.frac[k];
    c.cand[k].init_t_lod = site.lod[k];
    c.cand[k].alt = ravov::kIndexBase[k];
  }
  countTotals(s, T, N, c);
  // Equal keys contribute alike; the stable order keeps the debug dumps
  // reproducible.
  auto order = [](const O& a, const O& b) {
    // Best quality first also matters to step 4, which keeps the first alternate reads it meets,
    // hence those of highest quality.
    if (a.qual != b.qual) return a.qual > b.qual;
    if (a.base != b.base) return a.base < b.base;
    return a.read->mapq > b.read->mapq;
  };
  std::stable_sort(T.begin(), T.end(), order);
  // Likelihood traces: every added observation and the ten values after it.
  const bool trace = site.debug & 2;
  if (trace) std::stable_sort(N.begin(), N.end(), order);
  auto traceStep = [](int base, const O& o, int cnt, const double* L) {
    std::fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", ravov::kIndexBase[base],
                 int(o.qual), int(o.read->mapq), cnt);
    for (int g = 0; g < 10; ++g) std::fprintf(stderr, "%.6f ", L[g]);
    std::fputc('\n', stderr);
  };

  const bool debug = site.debug & 1;
  if (debug) {
    const int at = int(pos);
    std::fprintf(stderr, "c tumor ins reads at %d\n", at);
    for (const O& o : T)
      if (o.has(O::kCounted) && (o.flags & O::kNearIns)) printReadDebug(stderr, *o.read, s.contig);
    std::fprintf(stderr, "c tumor del reads at %d\n", at);
    for (const O& o : T)
      if (o.has(O::kCounted) && ((o.flags & O::kNearDel) || !(o.flags & O::kBase)))
        printReadDebug(stderr, *o.read, s.contig);
    const struct {
      const char* what;
      const std::vector<O>* list;
      int32_t subset;
    } dumps[] = {
        {"c org tumor pileup at %d\n", &T, 0},
        {"c noOverlapPileup tumor pileup at %d\n", &T, O::kCounted},
        {"c qualityScoreFilteredPileup tumor pileup at %d\n", &T, sub::kQualSet},
        {"c qualityScoreFilteredPileup normal pileup at %d\n", &N, sub::kQualSet},
        {"c final tumor pileup at %d\n", &T, sub::kFinal},
        {"c final normal pileup at %d\n", &N, sub::kFinal},
        {"c finalPileupPositiveStrand tumor pileup at %d\n", &T, O::kBase | O::kQual | O::kMapped | O::kForward},
        {"c finalPileupNegativeStrand tumor pileup at %d\n", &T, O::kBase | O::kQual | O::kMapped | O::kReverse},
        {"c finalPileupPositiveStrand normal pileup at %d\n", &N, O::kBase | O::kQual | O::kMapped | O::kForward},
        {"c finalPileupNegativeStrand normal pileup at %d\n", &N, O::kBase | O::kQual | O::kMapped | O::kReverse},
    };
    for (const auto& d : dumps) {
      std::fprintf(stderr, d.what, at);
      printPileup(stderr, *d.list, d.subset);
    }
  }
  const bool all = p.out_all_locus;
  const double cont = p.effective_contamination;
  // In single precision, as the fraction is held: 50 reads at 0.02 keep one.
  const int readsToKeep = int(float(c.t_final_count) * float(cont));
  // The normal genotype and the tumor's t2 likelihoods do not depend on the
  // alternate; they are computed once per locus.
  bool normalDone = false, t2Done = false;
  double normalL[10] = {}, t2L[10] = {};
  int32_t t2Count[4] = {}, t2Qsum[4] = {}, fwdCount[4] = {}, revCount[4] = {};
  int32_t t2Depth = 0, fwdTotal = 0, revTotal = 0;
  std::vector<uint64_t> fwdOffsets, revOffsets;

  for (int k = 0; k < 4; ++k) {
    RAvovCandidate& a = c.cand[k];
    if (k == r) continue;
    // The screening verdicts are dropped and formed again from the resolved observations, so an
    // allele that failed there gets another chance if the locus survived through a different one.
    a.state &= ~(RAvovLocus::kLowFraction | RAvovLocus::kLowLod);
    if (a.state != 0) continue;
    // 1. Allele fraction of the final set.
    int32_t alt = 0, ref = 0;
    // Bases other than the alternate and the reference are left out of the fraction.
    for (const O& o : T) {
      if (!o.has(sub::kFinal)) continue;
      if (o.base == k) alt++;
      else if (o.base == r) ref++;
    }
    if (alt + ref == 0 && !all) {
      a.state = RAvovLocus::kLowFraction;
      continue;
    }
    a.tumor_f = double(alt) / double(alt + ref);
    if (debug) std::fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", site.ref, a.alt, a.tumor_f);
    // This sets the state without leaving the loop, so the statistics are still computed for the
    // debug output; the state keeps the allele from being chosen.
    if (a.tumor_f < p.min_tumor_allele_frac && !all) a.state |= RAvovLocus::kLowFraction;
    // 2. Initial LOD at that fraction.
    a.init_t_lod = pileupLod(T, sub::kFinal, r, k, a.tumor_f);
    if (debug)
      std::fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", site.ref, a.alt, a.tumor_f, a.init_t_lod);
    if (a.init_t_lod < p.min_init_tumor_lod && !all) a.state |= RAvovLocus::kLowLod;
    // 3. No alternate read above the scoring floor.
    if (c.tumorCount[k] == 0 && !all) {
      a.state = RAvovLocus::kNoAltRead;
      continue;
    }
    // 4. Heterozygous against reference under the contamination model, with
    // all but readsToKeep alternate reads seen as the reference.
    {
      std::unique_ptr<ravov::VarAlleleDiploidModel> own;
      const ravov::DiploidLikelihoodModel* model = s.contamination;
      // When the observed fraction is below the assumed contamination, the model is rebuilt at the
      // observed one: with 0.02 assumed and 0.01 seen, it uses 0.01.
      if (cont > a.tumor_f) {
        own = std::make_unique<ravov::VarAlleleDiploidModel>(a.tumor_f, 0.0);
        model = own.get();
      }
      double L[10] = {};
      int kept = 0, cnt = 0;
      if (trace)
        std::fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", int(pos), a.alt,
                     readsToKeep);
      for (const O& o : T) {
        if (!o.has(sub::kFinal)) continue;
        int b = o.base;
        // The counter moves only on alternate bases. With readsToKeep = 1 and four alternate
        // reads, the first stays as it is and the other three are scored as reference.
        if (b == k && kept++ >= readsToKeep) b = r;
        model->addBaseLikelihoods(r, b, o.qual, L);
        if (trace) traceStep(b, o, cnt++, L);
      }
      a.contaminant_lod = L[kGenotypeOfPair[r][k]] - L[kGenotypeOfPair[r][r]];
    }
    // 5. Normal counts.
    a.n_alt_count = c.normalCount[k];
    a.n_ref_count = c.normalCount[r];
    a.n_alt_sum = c.normalQsum[k];
    a.n_ref_sum = c.normalQsum[r];
    const double nf = a.n_alt_count ? double(a.n_alt_count) / double(a.n_alt_count + a.n_ref_count) : 0.0;
    // The reported fraction does not fall below the configured minimum, even with no alternate
    // base in the normal.
    a.normal_f = std::max(double(p.min_normal_allele_frac), nf);
    // 6. Normal genotype.
    if (!normalDone || trace) {
      normalDone = true;
      std::fill(normalL, normalL + 10, 0.0);
      if (trace) std::fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", int(pos), a.alt);
      int cnt = 0;
      for (const O& o : N) {
        if (!o.has(sub::kQualSet)) continue;
        s.diploid->addBaseLikelihoods(r, o.base, o.qual, normalL);
        if (trace) traceStep(o.base, o, cnt++, normalL);
      }
    }
    a.normal_best_gt = bestGenotype(normalL);
    const double homRef = normalL[kGenotypeOfPair[r][r]], het = normalL[kGenotypeOfPair[r][k]],
                 homAlt = normalL[kGenotypeOfPair[k][k]];
    // How much better the normal fits homozygous reference than any genotype with this alternate.
    // With -1 for the reference, -7 and -20 for the others, the result is about 6.
    a.init_n_lod = homRef - ravov::log10SumPair(het, homAlt);
    if (trace) {
      std::fprintf(stderr, "c normal likelihood at locus %d alt %c\n", int(pos), a.alt);
      for (double v : normalL) std::fprintf(stderr, "%.6f ", v);
      std::fprintf(stderr, "\nrefHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", homRef, het, homAlt, a.init_n_lod);
    }
    if (debug) {
      std::fprintf(stderr, "c t2 pileup at %d for alt %c\n", int(pos), a.alt);
      printPileup(stderr, T, sub::kT2);
    }
    // 7. Diploid likelihoods of the t2 set.
    if (!t2Done || trace) {
      t2Done = true;
      std::fill(t2L, t2L + 10, 0.0);
      // Needed when tracing repeats this step, since the counts would otherwise double.
      for (int x = 0; x < 4; ++x) t2Count[x] = t2Qsum[x] = fwdCount[x] = revCount[x] = 0;
      t2Depth = fwdTotal = revTotal = 0;
      if (trace) std::fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", int(pos), a.alt);
      for (const O& o : T) {
        if (o.has(sub::kT2)) {
          s.diploid->addBaseLikelihoods(r, o.base, o.qual, t2L);
          if (trace) traceStep(o.base, o, t2Depth, t2L);
          t2Count[o.base]++;
          t2Qsum[o.base] += o.qual;
          t2Depth++;
        }
        if (o.has(sub::kT2Forward)) {
          fwdCount[o.base]++;
          fwdTotal++;
        }
        if (o.has(sub::kT2Reverse)) {
          revCount[o.base]++;
          revTotal++;
        }
      }
    }
    a.t2_depth = t2Depth;
    // Replaces the LOD of step 2. This diploid value is the one chooseCandidate compares between
    // alleles.
    a.init_t_lod = ravov::log10SumPair(t2L[kGenotypeOfPair[r][k]], t2L[kGenotypeOfPair[k][k]]) -
                   t2L[kGenotypeOfPair[r][r]];
    if (trace) std::fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", int(pos), a.alt, a.init_t_lod);
    if (t2Depth == 0 && !all) {
      a.state = RAvovLocus::kNoT2;
      continue;
    }
    // 8. Statistics of the t2 set.
    a.t_alt_count = t2Count[k];
    a.t_ref_count = t2Count[r];
    a.t_alt_sum = t2Qsum[k];
    a.t_ref_sum = t2Qsum[r];
    // From here on the fraction is that of the t2 set, and the final LOD is evaluated at it. The
    // strand LODs use the fraction of their own strand.
    a.tumor_f = a.t_alt_count ? double(a.t_alt_count) / double(a.t_alt_count + a.t_ref_count) : 0.0;
    a.forward_f = fwdCount[k] > 0 ? double(fwdCount[k]) / double(fwdCount[k] + fwdCount[r]) : 0.0;
    a.reverse_f = revCount[k] > 0 ? double(revCount[k]) / double(revCount[k] + revCount[r]) : 0.0;
    a.t_lod_fstar = pileupLod(T, sub::kT2, r, k, a.tumor_f);
    a.t_lod_fstar_forward = pileupLod(T, sub::kT2Forward, r, k, a.forward_f);
    a.t_lod_fstar_reverse = pileupLod(T, sub::kT2Reverse, r, k, a.reverse_f);
    a.strand_bias_counts[0] = fwdCount[r];
    a.strand_bias_counts[1] = revCount[r];
    a.strand_bias_counts[2] = fwdCount[k];
    a.strand_bias_counts[3] = revCount[k];
    // The positive-strand power is taken from the reverse total, and the negative one from the
    // forward total. Step 10 pairs them the same way, testing each power together with the LOD of
    // the strand it was computed from.
    a.power_to_detect_positive_strand_artifact = s.strandPower->power(revTotal, a.tumor_f);
    a.power_to_detect_negative_strand_artifact = s.strandPower->power(fwdTotal, a.tumor_f);
    // 9. Read positions and mapping qualities.
    fwdOffsets.clear();
    revOffsets.clear();
    for (const O& o : T) {
      if (!o.has(sub::kT2)) continue;
      const uint8_t mq = o.read->mapq;
      if (o.base == r) {
        a.t_ref_max_mapq = std::max(a.t_ref_max_mapq, mq);
      } else if (o.base == k) {
        a.t_alt_max_mapq = std::max(a.t_alt_max_mapq, mq);
        // Distances from the locus to the two ends of the alignment, in reference positions. A
        // read over 100 to 200, end excluded, has 10 and 89 at position 110.
        fwdOffsets.push_back(uint64_t(pos - o.read->pos));
        revOffsets.push_back(uint64_t(o.read->end - 1 - pos));
      }
    }
    // Without alternate reads there is no position to judge, so these keep the clustering test in
    // step 10 from firing.
    const bool hasFwd = !fwdOffsets.empty(), hasRev = !revOffsets.empty();
    std::tie(a.tumor_alt_fpir_median, a.tumor_alt_fpir_mad) = medianAndMad(fwdOffsets);
    std::tie(a.tumor_alt_rpir_median, a.tumor_alt_rpir_mad) = medianAndMad(revOffsets);
    if (debug) {
      // medianAndMad left both lists in ascending order.
      std::fprintf(stderr, "c forwardOffset at locus %d alt %c \n", int(pos), a.alt);
      for (uint64_t v : fwdOffsets) std::fprintf(stderr, "%d ", int(v));
      std::fprintf(stderr, "\nc reverseOffset at locus %d alt %c \n", int(pos), a.alt);
      for (uint64_t v : revOffsets) std::fprintf(stderr, "%d ", int(v));
      std::fputc('\n', stderr);
    }
    // 10. Failure reasons.
    a.tumor_lod_margin = a.t_lod_fstar - p.min_tumor_lod;
    const bool dbsnp = c.site.flags & RAvovLocus::kDbsnp, cosmic = c.site.flags & RAvovLocus::kCosmic;
    if (s.hasNormal) a.normal_lod_margin = a.init_n_lod - (dbsnp ? p.min_dbsnp_normal_lod : p.min_normal_lod);
    uint32_t& f = a.failures;
    if (a.t_lod_fstar < p.min_tumor_lod) f |= 0x1;
    // A panel run judges by the tumor LOD alone.
    if (p.detect_pon) continue;
    if (c.t_del_count >= p.max_indel || c.t_ins_count >= p.max_indel) f |= 0x2;
    // The LOD must beat the threshold by more than the contaminant explains: with a contaminant
    // LOD of 2 and a minimum of 6, a value of 8 still fails. A negative contaminant LOD does not
    // lower the bar.
    if (cont > 0 && a.t_lod_fstar <= std::max(a.contaminant_lod, 0.0) + p.min_tumor_lod) f |= 0x4;
    if (s.hasNormal && dbsnp && !cosmic && a.init_n_lod < p.min_dbsnp_normal_lod) f |= 0x8;
    if (s.hasNormal && a.init_n_lod < p.min_normal_lod) f |= 0x10;
    // Count or fraction alone is not enough; the summed quality of the alternate bases must also
    // exceed its limit.
    if ((a.n_alt_count >= p.max_normal_alt_cnt || a.normal_f >= p.max_normal_alt_frac) &&
        uint32_t(a.n_alt_sum) > p.max_normal_alt_qsum)
      f |= 0x20;
    if ((hasFwd && p.min_pir_median >= a.tumor_alt_fpir_median && p.min_pir_mad >= a.tumor_alt_fpir_mad) ||
        (hasRev && p.min_pir_median >= a.tumor_alt_rpir_median && p.min_pir_mad >= a.tumor_alt_rpir_mad))
      f |= 0x40;
    if ((a.power_to_detect_negative_strand_artifact >= p.min_strand_bias_power &&
         a.t_lod_fstar_forward < p.min_strand_bias_lod) ||
        (a.power_to_detect_positive_strand_artifact >= p.min_strand_bias_power &&
         a.t_lod_fstar_reverse < p.min_strand_bias_lod))
      f |= 0x80;
    if (c.total_reads > 0 && float(c.map_Q0_reads) / float(c.total_reads) >= p.max_mapq0_frac) f |= 0x100;
    if (a.t_alt_max_mapq < p.max_alt_mapq) f |= 0x200;
    if ((c.site.flags & RAvovLocus::kPon) && !cosmic) f |= 0x400;
  }

  // Leaves before the choice, so the triallelic bit is not set in this mode and evaluateLoci has
  // to compute the powers.
  if (p.out_all_allele) return kRAvovAllAlleles;
  const int best = chooseCandidate(c, r, p);
  if (best < 0 || (c.cand[best].failures && p.out_only_pass)) return kRAvovNothing;
  // Only for a reported call, and after the checks above, so that loci with nothing to write skip
  // the work.
  setCallPowers(s, c, true);
  return best;
}

// Picks the live allele with the highest diploid LOD, or -1 if none is live; on equal values the
// later base wins.
int chooseCandidate(RAvovCall& c, int r, const RAvov::Param& p) {
  int count = 0, best = -1;
  for (int k = 0; k < 4; ++k) {
    const RAvovCandidate& a = c.cand[k];
    if (k == r || a.state != 0) continue;
    // Counted by the final LOD, not by the one used for picking. If two alleles reach the
    // threshold, all four entries get the triallelic bit, so the chosen one is rejected as well.
    if (a.t_lod_fstar >= p.min_tumor_lod) count++;
    if (best < 0 || a.init_t_lod >= c.cand[best].init_t_lod) best = k;
  }
  if (count > 1)
    for (RAvovCandidate& a : c.cand) a.failures |= 0x800;
  return best;
}
