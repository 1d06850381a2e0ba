// The eight evaluators of VariantEvaluator: their counters, how one site
// pair counts, how two cells add up and how a report row is printed.
#include <cstring>
#include <vector>

#include "algo/metrics/genotype_class.h"
#include "algo/metrics/variant_evaluator.h"
#include "readdata/vcf/vcf_line.h"

namespace {

using Evaluation = VariantEvaluator::Evaluation;
using Evaluator = VariantEvaluator::Evaluator;
using SitePair = VariantEvaluator::SitePair;
using TrackSite = VariantEvaluator::TrackSite;
using Column = VariantEvaluator::Column;
using ull = unsigned long long;

// These are bits, but the evaluators compare them with the whole typeMask, so a test for kSnp or
// kIndel holds only for sites of that one type. REF A with ALT G,AT has mask 3 and passes neither.
constexpr int32_t kSnp = VariantEvaluator::kTypeSnp;
constexpr int32_t kIndel = VariantEvaluator::kTypeIndel;
constexpr int32_t kMnp = VariantEvaluator::kTypeMnp;
constexpr int32_t kSymbolic = VariantEvaluator::kTypeSymbolic;

// A zero denominator is replaced by 1, so the numerator itself comes back: 5 over 0 gives 5, and 0
// over 0 gives 0.
double ratio(double a, double b) { return a / (b != 0 ? b : 1); }

// Every pair not listed, lower-case bases included, gives false, and the callers count that as a
// transversion.
bool isTransition(char r, char a) {
  return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}
// Looks at the first base only, which is enough for the callers because they ask only about SNP
// sites, where REF is one base long.
bool isTransition(const std::string& r, const std::string& a) {
  return !r.empty() && !a.empty() && isTransition(r[0], a[0]);
}

// Returns the counters behind a slot and creates them on first use. An evaluator that returns
// before calling this leaves the slot null, and the report then has no row for it. The cast is
// unchecked, so a slot must always be used with the same C; the slot layout of VariantEvaluator
// gives each evaluator its own slots.
template <class C>
C* cellOf(Evaluation*& cell) {
  if (!cell) cell = new C;
  return static_cast<C*>(cell);
}

// Counters that are a fixed array of integers add up element by element.
template <class T, size_t N>
struct ArrayCounters : Evaluation {
  // The empty braces set every element to zero, which the += updates rely on.
  T v[N] = {};
};
// T and N must be those the cells were created with: the casts are unchecked, and a larger N would
// run past the end of the array.
template <class T, size_t N>
void addArrays(Evaluation* into, const Evaluation* other) {
  auto* a = static_cast<ArrayCounters<T, N>*>(into);
  const auto* b = static_cast<const ArrayCounters<T, N>*>(other);
  for (size_t i = 0; i < N; ++i) a->v[i] += b->v[i];
}

// ---- CompOverlap ----

bool concordant(const TrackSite& e, const TrackSite& c) {
  // With one ALT on each side the alleles are compared as sets, so A>G agrees with G>A as well as
  // with A>G.
  if (e.altCount == 1 && c.altCount == 1)
    return (e.ref == c.ref || e.ref == c.firstAlt) && (e.firstAlt == c.ref || e.firstAlt == c.firstAlt);
  // Otherwise every eval allele, REF included, must occur among the comp alleles, while comp may
  // have more. Eval A>G against comp A>G,T is concordant, but eval A>G,T against comp A>G is not.
  std::vector<std::string> ea, ca;
  e.alleles(ea);
  c.alleles(ca);
  for (const std::string& a : ea) {
    bool found = false;
    for (const std::string& b : ca) found = found || a == b;
    if (!found) return false;
  }
  return true;
}

// The three counters are nested: a concordant site is also at comp, and a site at comp is also an
// eval site. The unsigned difference printed as novelSites therefore cannot wrap.
class CompOverlap : public Evaluator {
  enum { kEval, kAtComp, kConcordant };
  using Counters = ArrayCounters<uint64_t, 3>;

 public:
  const char* name() const override { return "CompOverlap"; }
  const char* description() const override { return "The overlap between eval and comp sites"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    // Pairs that hold only a comp record are not counted here.
    if (!p.eval.present()) return;
    auto* c = cellOf<Counters>(cell);
    c->v[kEval] += 1;
    // A filtered comp record is treated like an absent one, so its eval site ends up among the
    // novel sites.
    if (p.comp.present() && !p.comp.filtered()) {
      c->v[kAtComp] += 1;
      if (concordant(p.eval, p.comp)) c->v[kConcordant] += 1;
    }
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint64_t, 3>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {{"nEvalVariants", "%d"}, {"novelSites", "%d"}, {"nVariantsAtComp", "%d"},
                                          {"compRate", "%.2f"},    {"nConcordant", "%d"}, {"concordantRate", "%.2f"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const uint64_t* v = static_cast<const Counters*>(cell)->v;
    // With 10 eval sites, 8 of them at comp and 6 concordant, the row reads 10, 2, 8, 80.00, 6,
    // 75.00. The concordant rate is taken over the sites at comp, not over all eval sites.
    std::fprintf(f, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", ull(v[kEval]), ull(v[kEval] - v[kAtComp]),
                 ull(v[kAtComp]), 100.0 * ratio(double(v[kAtComp]), double(v[kEval])), ull(v[kConcordant]),
                 100.0 * ratio(double(v[kConcordant]), double(v[kAtComp])));
  }
};

// ---- CountVariants ----

// REF and the only ALT begin with the same base: a left-aligned simple indel.
bool sameFirstBase(const TrackSite& s) {
  // The emptiness tests guard the access to the first character of both strings.
  return !s.ref.empty() && !s.firstAlt.empty() && s.ref[0] == s.firstAlt[0] && s.altCount == 1;
}

// Counts each eval site once by type and adds up the genotypes of its samples. The genotype sums
// are taken for every type of site, including those without a variant allele.
class CountVariants : public Evaluator {
  enum {
    kCalled, kRef, kVariant, kSnps, kMnps, kIns, kDel, kSymb, kMixed, kComplex,
    kNoCalls, kHets, kHomRef, kHomVar, kSingletons, kHomDerived, kN
  };
  using Counters = ArrayCounters<uint64_t, kN>;

 public:
  const char* name() const override { return "CountVariants"; }
  const char* description() const override { return "Counts different classes of variants in the sample"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    if (!p.eval.present()) return;
    uint64_t* v = cellOf<Counters>(cell)->v;
    v[kCalled] += 1;
    const TrackSite& g = p.eval;
    v[kNoCalls] += g.noCalls;
    v[kHomRef] += g.homRefs;
    v[kHomVar] += g.homVars;
    v[kHets] += g.hets;
    // Number of variant alleles over all samples, with a het giving one and a hom-var two. A
    // singleton is thus a single het: one hom-var sample gives 2 and does not qualify.
    const uint32_t alleles = g.hets + 2 * g.homVars;
    const TrackSite& e = p.eval;
    // The whole mask is matched, so each site falls into exactly one case, and a combination of
    // bits reaches the default as mixed. A purely symbolic site adds to kSymb but not to kVariant.
    switch (e.typeMask) {
      case 0: v[kRef] += 1; break;
      case kSnp:
      case kMnp:
        v[kVariant] += 1;
        v[e.typeMask == kSnp ? kSnps : kMnps] += 1;
        if (alleles == 1) v[kSingletons] += 1;
        break;
      case kIndel:
        v[kVariant] += 1;
        // A to ATT is an insertion and ATT to A a deletion. AT to ATTT, where neither allele is a
        // single base, and indel sites with several ALT alleles are complex.
        if (sameFirstBase(e) && e.ref.size() == 1) v[kIns] += 1;
        else if (sameFirstBase(e) && e.firstAlt.size() == 1) v[kDel] += 1;
        else v[kComplex] += 1;
        break;
      case kSymbolic: v[kSymb] += 1; break;
      default: v[kVariant] += 1; v[kMixed] += 1; break;
    }
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint64_t, kN>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {
        {"nProcessedLoci", "%d"}, {"nCalledLoci", "%d"}, {"nRefLoci", "%d"}, {"nVariantLoci", "%d"},
        {"variantRate", "%.8f"}, {"variantRatePerBp", "%.8f"}, {"nSNPs", "%d"}, {"nMNPs", "%d"},
        {"nInsertions", "%d"}, {"nDeletions", "%d"}, {"nComplex", "%d"}, {"nSymbolic", "%d"}, {"nMixed", "%d"},
        {"nNoCalls", "%d"}, {"nHets", "%d"}, {"nHomRef", "%d"}, {"nHomVar", "%d"}, {"nSingletons", "%d"},
        {"nHomDerived", "%d"}, {"heterozygosity", "%.2e"}, {"heterozygosityPerBp", "%.2f"},
        {"hetHomRatio", "%.2f"}, {"indelRate", "%.2e"}, {"indelRatePerBp", "%.2f"},
        {"insertionDeletionRatio", "%.2f"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const uint64_t* v = static_cast<const Counters*>(cell)->v;
    // The loci belong to the whole run and not to this stratum, so the rates of all rows share one
    // denominator.
    const uint64_t P = *loci;
    // Complex sites count as indels in the rates, though not in the insertion to deletion ratio.
    const double indels = double(v[kIns] + v[kDel] + v[kComplex]);
    // The rate per base pair is the inverse of the rate: 4 variants in 1000 loci give 0.00400000
    // and 250.00000000.
    std::fprintf(f, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", ull(P), ull(v[kCalled]), ull(v[kRef]), ull(v[kVariant]),
                 ratio(double(v[kVariant]), double(P)), ratio(double(P), double(v[kVariant])));
    // The list follows columns(), not the enum, in which complex comes after mixed. Values and
    // headings are tied together only by position.
    for (int k : {kSnps, kMnps, kIns, kDel, kComplex, kSymb, kMixed, kNoCalls, kHets, kHomRef, kHomVar, kSingletons,
                  kHomDerived})
      std::fprintf(f, "\t%llu", ull(v[k]));
    std::fprintf(f, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(double(v[kHets]), double(P)),
                 ratio(double(P), double(v[kHets])), ratio(double(v[kHets]), double(v[kHomVar])),
                 ratio(indels, double(P)), ratio(double(P), indels), ratio(double(v[kIns]), double(v[kDel])));
  }
};

// ---- IndelLengthHistogram ----

class IndelLengthHistogram : public Evaluator {
  // Slot 10 + d for length difference d; slot 10 holds the total.
  using Counters = ArrayCounters<uint32_t, 21>;

 public:
  const char* name() const override { return "IndelLengthHistogram"; }
  const char* description() const override { return "Indel length histogram"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    const TrackSite& e = p.eval;
    // sameFirstBase() also requires a single ALT, so multiallelic indels stay out of the
    // histogram.
    if (!e.present() || e.typeMask != kIndel || !sameFirstBase(e)) return;
    // One of the two alleles has to be a single base, which leaves plain insertions and deletions.
    if (e.ref.size() != 1 && e.firstAlt.size() != 1) return;
    const long d = long(e.firstAlt.size()) - long(e.ref.size());
    // Keeps the index 10 + d within 0 to 20 and keeps d = 0 off the slot that holds the total.
    // Longer indels are left out of the total as well, so the frequencies add up to 1 over the
    // lengths shown.
    if (d == 0 || d < -10 || d > 10) return;
    uint32_t* v = cellOf<Counters>(cell)->v;
    // A to ATTT has d = 3 and goes to slot 13; ATT to A has d = -2 and goes to slot 8.
    v[10 + d] += 1;
    v[10] += 1;
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint32_t, 21>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {{"Length", "%d"}, {"Freq", "%.2f"}};
    return c;
  }
  int rowCount() const override { return 20; }
  void printRow(FILE* f, const Evaluation* cell, int row) const override {
    const uint32_t* v = static_cast<const Counters*>(cell)->v;
    // Skips length 0: rows 0 to 9 stand for -10 to -1, and rows 10 to 19 for 1 to 10.
    const int len = row < 10 ? row - 10 : row - 9;
    std::fprintf(f, "\t%d\t%.2f", len, ratio(double(v[10 + len]), double(v[10])));
  }
};

// ---- IndelSummary ----

class IndelSummary : public Evaluator {
  // kIns1 to kIns3 and kDel1 to kDel3 must each stay consecutive and in this order, because
  // update() computes their index from the length.
  enum {
    kSnps, kSingletonSnps, kIndels, kSingletonIndels, kGold, kIndelSites, kMultiSites, kNovel, kIns, kDel,
    kLargeDel, kLargeIns, kFrameshift, kInFrame, kSnpHets, kSnpHomVars, kIndelHets, kIndelHomVars,
    kIns1, kIns2, kIns3, kDel1, kDel2, kDel3, kN
  };
  using Counters = ArrayCounters<uint32_t, kN>;

 public:
  const char* name() const override { return "IndelSummary"; }
  const char* description() const override { return "Evaluation summary for indels"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    const TrackSite& e = p.eval;
    if (!e.present()) return;
    // The cell is created for any eval site, so a stratum that holds only other types still gets a
    // row of zeros.
    uint32_t* v = cellOf<Counters>(cell)->v;
    const TrackSite& g = e;
    // Exactly one het sample and no hom-var sample, which is the same condition as an allele count
    // of 1.
    const bool singleton = g.homVars == 0 && g.hets == 1;
    if (e.typeMask == kSnp) {
      // Counts ALT alleles rather than sites: A>G,T adds 2. Hets and hom-vars are counted per
      // sample genotype.
      v[kSnps] += uint32_t(e.altCount);
      v[kSnpHets] += g.hets;
      v[kSnpHomVars] += g.homVars;
      if (singleton) v[kSingletonSnps] += 1;
    } else if (e.typeMask == kIndel) {
      // Sites are counted apart from alleles, since the share of multiallelic sites needs sites as
      // its denominator.
      v[kIndelSites] += 1;
      v[kIndelHets] += g.hets;
      v[kIndelHomVars] += g.homVars;
      std::vector<std::string> alleles;
      if (e.altCount == 1) {
        alleles.push_back(e.firstAlt);
      } else {
        v[kMultiSites] += 1;
        e.alleles(alleles);
        // alleles() puts REF first; it is dropped so that only ALT alleles are measured.
        alleles.erase(alleles.begin());
      }
      for (const std::string& a : alleles) {
        // Length change against REF, one value per ALT allele. An ALT equal to REF gives 0 and is
        // neither an insertion nor a deletion.
        const long d = long(a.size()) - long(e.ref.size());
        if (d > 0) {
          v[kIns] += 1;
          if (d > 10) v[kLargeIns] += 1;
          // For d = 2 the index is kIns1 + 1, which is kIns2. An insertion of 4 to 10 bases counts
          // only in kIns.
          if (d <= 3) v[kIns1 + d - 1] += 1;
        } else if (d < 0) {
          v[kDel] += 1;
          if (d < -10) v[kLargeDel] += 1;
          // d is negative here, so d = -3 gives kDel1 + 3 - 1, which is kDel3.
          if (d >= -3) v[kDel1 - d - 1] += 1;
        }
      }
      v[kIndels] += uint32_t(e.altCount);
      if (singleton) v[kSingletonIndels] += uint32_t(e.altCount);
      // Without a matching comp record all ALT alleles of the site are novel. With one, none is,
      // even if only some of them occur in it.
      if (!p.comp.present()) v[kNovel] += uint32_t(e.altCount);
    }
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint32_t, kN>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {
        {"n_SNPs", "%d"}, {"n_singleton_SNPs", "%d"}, {"n_indels", "%d"}, {"n_singleton_indels", "%d"},
        {"n_indels_matching_gold_standard", "%d"}, {"gold_standard_matching_rate", "%s"},
        {"n_multiallelic_indel_sites", "%s"}, {"percent_of_sites_with_more_than_2_alleles", "%s"},
        {"SNP_to_indel_ratio", "%s"}, {"SNP_to_indel_ratio_for_singletons", "%s"}, {"n_novel_indels", "%d"},
        {"indel_novelty_rate", "%s"}, {"n_insertions", "%s"}, {"n_deletions", "%s"},
        {"insertion_to_deletion_ratio", "%s"}, {"n_large_deletions", "%s"}, {"n_large_insertions", "%s"},
        {"insertion_to_deletion_ratio_for_large_indels", "%s"}, {"n_coding_indels_frameshifting", "%s"},
        {"n_coding_indels_in_frame", "%s"}, {"frameshift_rate_for_coding_indels", "%s"},
        {"SNP_het_to_hom_ratio", "%s"}, {"indel_het_to_hom_ratio", "%s"},
        {"ratio_of_1_and_2_to_3_bp_insertions", "%s"}, {"ratio_of_1_and_2_to_3_bp_deletions", "%s"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const uint32_t* v = static_cast<const Counters*>(cell)->v;
    // The calls of n and r below have to follow the order of columns(), since only the position
    // links a value to its heading.
    auto n = [&](int k) { std::fprintf(f, "\t%d", int(v[k])); };
    auto r = [&](double a, double b) { std::fprintf(f, "\t%.2f", ratio(a, b)); };
    n(kSnps), n(kSingletonSnps), n(kIndels), n(kSingletonIndels), n(kGold);
    r(100.0 * v[kGold], v[kIndels]);
    n(kMultiSites);
    r(100.0 * v[kMultiSites], v[kIndelSites]);
    r(v[kSnps], v[kIndels]);
    r(v[kSingletonSnps], v[kSingletonIndels]);
    n(kNovel);
    r(100.0 * v[kNovel], v[kIndels]);
    n(kIns), n(kDel);
    r(v[kIns], v[kDel]);
    n(kLargeDel), n(kLargeIns);
    r(v[kLargeIns], v[kLargeDel]);
    n(kFrameshift), n(kInFrame);
    r(100.0 * v[kFrameshift], double(v[kFrameshift]) + v[kInFrame]);
    r(v[kSnpHets], v[kSnpHomVars]);
    r(v[kIndelHets], v[kIndelHomVars]);
    // Insertions of one and two bases together over those of three: 4, 2 and 3 give 2.00. The sum
    // is taken as double so that it cannot wrap in 32 bits.
    r(double(v[kIns1]) + v[kIns2], v[kIns3]);
    r(double(v[kDel1]) + v[kDel2], v[kDel3]);
  }
};

// ---- MultiallelicSummary ----

class MultiallelicSummary : public Evaluator {
  enum { kSnps, kMultiSnps, kIndels, kMultiIndels, kTi, kTv, kPartial, kComplete, kN };
  using Counters = ArrayCounters<uint32_t, kN>;

 public:
  const char* name() const override { return "MultiallelicSummary"; }
  const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    const TrackSite& e = p.eval;
    // Sites of mixed, MNP or symbolic type do not count here and do not create a cell.
    if (!e.present() || (e.typeMask != kSnp && e.typeMask != kIndel)) return;
    uint32_t* v = cellOf<Counters>(cell)->v;
    v[e.typeMask == kSnp ? kSnps : kIndels] += 1;
    // Sites with one ALT serve only as the denominator of the multiallelic ratios.
    if (e.altCount == 1) return;
    if (e.typeMask == kIndel) {
      v[kMultiIndels] += 1;
      return;
    }
    v[kMultiSnps] += 1;
    std::vector<std::string> alleles, comp;
    e.alleles(alleles);
    // Each ALT is judged on its own, so A>G,T adds one transition and one transversion. Index 0 is
    // REF and is skipped.
    for (size_t a = 1; a < alleles.size(); ++a) v[isTransition(e.ref, alleles[a]) ? kTi : kTv] += 1;
    if (!p.comp.present()) return;
    p.comp.alleles(comp);
    size_t m = 0;
    for (size_t a = 1; a < alleles.size(); ++a) {
      bool found = false;
      for (size_t b = 1; b < comp.size(); ++b) found = found || alleles[a] == comp[b];
      // Adds 1 for an ALT that the comp record also lists, whatever its place in the list.
      m += found;
    }
    // Eval A>G,T against comp A>G has m = 1 of 2 and is partial; against comp A>T,G it is
    // complete. With m = 0 the site adds to neither and so stays novel.
    if (m == alleles.size() - 1) v[kComplete] += 1;
    else if (m > 0) v[kPartial] += 1;
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint32_t, kN>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {
        {"nProcessedLoci", "%d"}, {"nSNPs", "%d"}, {"nMultiSNPs", "%d"}, {"processedMultiSnpRatio", "%.5f"},
        {"variantMultiSnpRatio", "%.3f"}, {"nIndels", "%d"}, {"nMultiIndels", "%d"},
        {"processedMultiIndelRatio", "%.5f"}, {"variantMultiIndelRatio", "%.3f"}, {"nTi", "%d"}, {"nTv", "%d"},
        {"TiTvRatio", "%.2f"}, {"knownSNPsPartial", "%d"}, {"knownSNPsComplete", "%d"}, {"SNPNoveltyRate", "%s"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const uint32_t* v = static_cast<const Counters*>(cell)->v;
    const double P = double(*loci);
    // The processed ratios divide by all loci of the run, the variant ratios by the sites of the
    // same type. For the novelty rate, 10 multiallelic SNP sites with 1 partial and 3 complete
    // matches give 60.00; without such sites the ratio is 0 and the rate prints as 100.00.
    std::fprintf(f, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", ull(*loci),
                 int(v[kSnps]), int(v[kMultiSnps]), ratio(v[kMultiSnps], P), ratio(v[kMultiSnps], v[kSnps]),
                 int(v[kIndels]), int(v[kMultiIndels]), ratio(v[kMultiIndels], P), ratio(v[kMultiIndels], v[kIndels]),
                 int(v[kTi]), int(v[kTv]), ratio(v[kTi], v[kTv]), int(v[kPartial]), int(v[kComplete]),
                 100.0 - 100.0 * ratio(double(v[kPartial]) + v[kComplete], v[kMultiSnps]));
  }
};

// ---- TiTvVariantEvaluator ----

class TiTvVariantEvaluator : public Evaluator {
  // Transition and transversion counters stand in pairs, transition first, because printRow()
  // steps through them two at a time.
  enum { kTi, kTv, kTiComp, kTvComp, kTiDerived, kTvDerived, kN };
  using Counters = ArrayCounters<uint64_t, kN>;

 public:
  const char* name() const override { return "TiTvVariantEvaluator"; }
  const char* description() const override { return "Ti/Tv Variant Evaluator"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    const TrackSite& e = p.eval;
    const TrackSite& c = p.comp;
    // The two sides are counted independently, so a pair with only a comp record still adds to the
    // comp counters. Only SNP sites with a single ALT count on either side.
    if (e.present() && e.typeMask == kSnp && e.altCount == 1)
      cellOf<Counters>(cell)->v[isTransition(e.ref, e.firstAlt) ? kTi : kTv] += 1;
    if (c.present() && c.typeMask == kSnp && c.altCount == 1)
      cellOf<Counters>(cell)->v[isTransition(c.ref, c.firstAlt) ? kTiComp : kTvComp] += 1;
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint64_t, kN>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {{"nTi", "%d"},        {"nTv", "%d"},        {"tiTvRatio", "%.2f"},
                                          {"nTiInComp", "%d"},  {"nTvInComp", "%d"},  {"TiTvRatioStandard", "%.2f"},
                                          {"nTiDerived", "%d"}, {"nTvDerived", "%d"}, {"tiTvDerivedRatio", "%.2f"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const uint64_t* v = static_cast<const Counters*>(cell)->v;
    for (int k = 0; k < kN; k += 2)
      std::fprintf(f, "\t%llu\t%llu\t%.2f", ull(v[k]), ull(v[k + 1]), ratio(double(v[k]), double(v[k + 1])));
  }
};

// ---- ValidationReport ----

// 0 absent or not a variant, 1 filtered, 2 monomorphic, 3 polymorphic (a
// line without samples cannot show it is monomorphic).
int siteStatus(const TrackSite& s) {
  // The variant test comes before the filter test, so a filtered line without a variant allele has
  // status 0, not 1.
  if (!s.present() || s.typeMask == 0) return 0;
  if (s.filtered()) return 1;
  return s.classes.empty() || s.hets + s.homVars > 0 ? 3 : 2;
}

// Holds a 4 by 4 table flattened into 16 counters, with the comp status as the row and the eval
// status as the column. The comp status stands for the truth, so the rates come from row 3, the
// polymorphic comp sites, and row 2, the monomorphic ones.
class ValidationReport : public Evaluator {
  using Counters = ArrayCounters<uint32_t, 16>;

 public:
  const char* name() const override { return "ValidationReport"; }
  const char* description() const override {
    return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
  }
  void update(Evaluation*& cell, const SitePair& p) const override {
    // Eval sites without a matching comp record have nothing to be checked against and are left
    // out.
    if (!p.comp.present()) return;
    // A polymorphic comp site without an eval record goes to 3 * 4 + 0 = 12, a missed site; a
    // monomorphic one with a polymorphic eval site goes to 2 * 4 + 3 = 11, a false positive.
    cellOf<Counters>(cell)->v[siteStatus(p.comp) * 4 + siteStatus(p.eval)] += 1;
  }
  void merge(Evaluation* a, const Evaluation* b) const override { addArrays<uint32_t, 16>(a, b); }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {
        {"nComp", "%d"}, {"TP", "%d"}, {"FP", "%d"}, {"FN", "%d"}, {"TN", "%d"}, {"sensitivity", "%.2f"},
        {"specificity", "%.2f"}, {"PPV", "%.2f"}, {"FDR", "%.2f"}, {"CompMonoEvalNoCall", "%d"},
        {"CompMonoEvalFiltered", "%d"}, {"CompMonoEvalMono", "%d"}, {"CompMonoEvalPoly", "%d"},
        {"CompPolyEvalNoCall", "%d"}, {"CompPolyEvalFiltered", "%d"}, {"CompPolyEvalMono", "%d"},
        {"CompPolyEvalPoly", "%d"}, {"CompFiltered", "%d"}, {"nDifferentAlleleSites", "%d"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const uint32_t* v = static_cast<const Counters*>(cell)->v;
    auto rowSum = [&](int r) { return int64_t(v[r * 4]) + v[r * 4 + 1] + v[r * 4 + 2] + v[r * 4 + 3]; };
    const int64_t row1 = rowSum(1), row2 = rowSum(2), row3 = rowSum(3);
    // Slot 15 is polymorphic on both sides. Whatever else is in row 3 is a false negative,
    // filtered and monomorphic eval sites included, and whatever else is in row 2 is a true
    // negative.
    const int64_t tp = v[15], fp = v[11];
    const int64_t n = rowSum(0) + row1 + row2 + row3;
    std::fprintf(f, "\t%d\t%d\t%d\t%d\t%d", int(n), int(tp), int(fp), int(row3 - tp), int(row2 - fp));
    // With tp 8, row3 10, fp 2 and row2 5 this prints 80.00, 60.00, 80.00 and 20.00. An empty
    // denominator gives 100, except for the last rate, which is then 0.
    std::fprintf(f, "\t%.2f\t%.2f\t%.2f\t%.2f", row3 < 1 ? 100.0 : 100.0 * double(tp) / double(row3),
                 row2 <= 0 ? 100.0 : 100.0 * double(row2 - fp) / double(row2),
                 tp + fp <= 0 ? 100.0 : 100.0 * double(tp) / double(tp + fp),
                 tp + fp <= 0 ? 0.0 : 100.0 - 100.0 * double(tp) / double(tp + fp));
    // Slots 8 to 11 are the monomorphic comp row and 12 to 15 the polymorphic one, each in the
    // order of siteStatus(), which is also the order of the columns.
    for (int k = 8; k < 16; ++k) std::fprintf(f, "\t%d", int(v[k]));
    std::fprintf(f, "\t%d\t%d", int(row1), 0);
  }
};

// ---- VariantSummary ----

class VariantSummary : public Evaluator {
  // Indexes into Entry::v, whose size of 5 has to match this list.
  enum { kCount, kKnown, kTi, kTv, kDepth };
  // The category is the offset within each group of three entries, so the group size of 3 used
  // below depends on this list.
  enum { kCatSnp, kCatIndel, kCatSv };
  struct Entry {
    uint32_t v[5] = {};
  };
  struct Counters : Evaluation {
    // Entries 0..2: all samples per category; 3 + 3s .. 5 + 3s: sample s.
    std::vector<Entry> entries;
  };

 public:
  const char* name() const override { return "VariantSummary"; }
  const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
  void update(Evaluation*& cell, const SitePair& p) const override {
    const TrackSite& e = p.eval;
    if (!e.present()) return;
    int cat;
    if (e.typeMask == kSnp) {
      cat = kCatSnp;
    } else if (e.typeMask == kSymbolic) {
      cat = kCatSv;
    } else if (e.typeMask == kIndel) {
      std::vector<std::string> alleles;
      if (e.altCount == 1) {
        alleles.push_back(e.firstAlt);
      } else {
        e.alleles(alleles);
        alleles.erase(alleles.begin());
      }
      bool sv = false;
      for (const std::string& a : alleles) {
        const long d = long(a.size()) - long(e.ref.size());
        // A length change of more than 50 bases in one ALT is enough to count the whole site as a
        // structural variant; a change of exactly 50 is still an indel.
        sv = sv || d > 50 || d < -50;
      }
      cat = sv ? kCatSv : kCatIndel;
    } else {
      // MNP and mixed sites belong to no category. Returning before cellOf() means they create no
      // cell.
      return;
    }
    auto* c = cellOf<Counters>(cell);
    const TrackSite& g = e;
    const size_t need = 3 * (g.classes.size() + 1);
    // Only grows, because records of one stratum may differ in their number of samples. Two
    // samples need 3 * 3 = 9 entries, where the indels of sample 1 are at 3 + 3 * 1 + 1 = 7.
    if (c->entries.size() < need) c->entries.resize(need);
    // 1 for a transition, 0 for a transversion, and -1 for sites that count as neither, such as
    // SNP sites with several ALT alleles.
    const int t = e.typeMask == kSnp && e.altCount == 1 ? int(isTransition(e.ref, e.firstAlt)) : -1;
    auto add = [&](Entry& en, bool depth) {
      en.v[kCount] += 1;
      if (depth) en.v[kDepth] += 1;
      if (t >= 0) {
        en.v[kTi] += uint32_t(t);
        en.v[kTv] += uint32_t(1 - t);
      }
    };
    // The reference is taken after the resize, which could have moved the entries, and it stays
    // valid because nothing below resizes them.
    Entry& all = c->entries[size_t(cat)];
    // Known sites are recorded in the entries for all samples only, which are the ones that
    // novelty() reads.
    if (p.comp.present()) all.v[kKnown] += 1;
    add(all, std::strstr(e.line->column(VCFLine::kInfo), "DP=") != nullptr);
    const bool formatDp = std::strstr(e.line->column(VCFLine::kFormat), "DP") != nullptr;
    // A sample counts a site only when it carries a variant allele, so hom-ref samples and
    // no-calls add nothing.
    for (size_t s = 0; s < g.classes.size(); ++s)
      if (g.classes[s] == kHet || g.classes[s] == kHomVar) add(c->entries[3 + 3 * s + size_t(cat)], formatDp);
  }
  void merge(Evaluation* a, const Evaluation* b) const override {
    auto* x = static_cast<Counters*>(a);
    const auto* y = static_cast<const Counters*>(b);
    // The shards may have seen different numbers of samples; growing the target first keeps the
    // sums below within both vectors.
    if (x->entries.size() < y->entries.size()) x->entries.resize(y->entries.size());
    for (size_t i = 0; i < y->entries.size(); ++i)
      for (int k = 0; k < 5; ++k) x->entries[i].v[k] += y->entries[i].v[k];
  }
  const std::vector<Column>& columns() const override {
    static const std::vector<Column> c = {
        {"nSamples", "%d"}, {"nProcessedLoci", "%d"}, {"nSNPs", "%d"}, {"TiTvRatio", "%.2f"},
        {"SNPNoveltyRate", "%s"}, {"nSNPsPerSample", "%d"}, {"TiTvRatioPerSample", "%.2f"},
        {"SNPDPPerSample", "%.1f"}, {"nIndels", "%d"}, {"IndelNoveltyRate", "%s"}, {"nIndelsPerSample", "%d"},
        {"IndelDPPerSample", "%.1f"}, {"nSVs", "%d"}, {"SVNoveltyRate", "%s"}, {"nSVsPerSample", "%d"}};
    return c;
  }
  void printRow(FILE* f, const Evaluation* cell, int) const override {
    const auto& en = static_cast<const Counters*>(cell)->entries;
    // Undoes the size rule of update(): 9 entries are 3 groups, one for all samples and 2 for
    // single samples. A cell is created only together with its first entries, so S is at least 0.
    const int S = int(en.size() / 3) - 1;
    // Sums over the samples of one category; a call set without sample
    // columns has no per-sample value and prints 0 rather than dividing by 0.
    auto perSample = [&](int cat, int k) {
      uint64_t sum = 0;
      for (int s = 0; s < S; ++s) sum += en[size_t(3 + 3 * s + cat)].v[k];
      return sum;
    };
    auto titvPerSample = [&]() {
      const double ti = double(perSample(kCatSnp, kTi)), tv = double(perSample(kCatSnp, kTv));
      return S > 0 ? ratio(ti, tv) / S : 0.0;
    };
    // Integer division rounds down, so 7 sites over 2 samples print as 3.
    auto countPer = [&](int cat) { return S > 0 ? int(perSample(cat, kCount) / uint64_t(S)) : 0; };
    auto depthPer = [&](int cat) { return S > 0 ? double(perSample(cat, kDepth)) / S : 0.0; };
    auto novelty = [&](int cat) {
      // With 10 sites of which 4 are known the rate is 60.00; a category without sites gives
      // 100.00.
      return 100.0 - 100.0 * ratio(en[size_t(cat)].v[kKnown], en[size_t(cat)].v[kCount]);
    };
    const Entry& snp = en[kCatSnp];
    std::fprintf(f, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", S, ull(*loci), int(snp.v[kCount]),
                 ratio(snp.v[kTi], snp.v[kTv]), novelty(kCatSnp), countPer(kCatSnp), titvPerSample(),
                 depthPer(kCatSnp));
    std::fprintf(f, "\t%d\t%.2f\t%d\t%.1f", int(en[kCatIndel].v[kCount]), novelty(kCatIndel), countPer(kCatIndel),
                 depthPer(kCatIndel));
    std::fprintf(f, "\t%d\t%.2f\t%d", int(en[kCatSv].v[kCount]), novelty(kCatSv), countPer(kCatSv));
  }
};

}  // namespace

// The caller owns the objects, and VariantEvaluator deletes them in its destructor. The number of
// entries must equal kEvaluators, since slots are laid out and evaluate() loops by that constant,
// and the order decides both the slot of each evaluator and the order of the tables.
std::vector<VariantEvaluator::Evaluator*> makeVariantEvaluators() {
  return {new CompOverlap,         new CountVariants,        new IndelLengthHistogram, new IndelSummary,
          new MultiallelicSummary, new TiTvVariantEvaluator, new ValidationReport,     new VariantSummary};
}
