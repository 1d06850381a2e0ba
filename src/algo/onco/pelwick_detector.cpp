/*
 * Sets up the SNV and indel detector on top of the base caller and supplies the haplotype choice
 * and tumor-normal test used in calling. The constructor settles the parameters, the thresholds
 * and the given variants; init then fixes the temporary output path before the base
 * initialisation. The syn mode settled at construction decides which header lines are declared and
 * is copied into each engine. The two free helpers share no state with the detector and work only
 * on their arguments.
 */
#include "algo/onco/pelwick_detector.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "algo/annotator/contingency_table.h"

#include "algo/pairhmm/pairhmm.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"

// Must follow the declaration order of the fields, because at(i) reaches them by position: a name
// out of place would label another threshold.
const char* const SynThresholds::kNames[SynThresholds::kFields] = {
    "syn_min_tlod_lowmq",
    "syn_min_taf_lowmq",
    "syn_min_nlodf_lowmq",
    "syn_min_nlod_lowmq_db",
    "syn_max_pv",
    "syn_max_pv2",
    "syn_alt_in_normal_qss",
    "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq",
    "syn_cluster_ecnt",
    "syn_cluster_min_ed",
    "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt",
    "syn_multievents_alt_in_normal_nhc_lowmq",
};

// The index is also the record index that synThresholdFilter computes: 0 or 1 for SNV or indel,
// plus 2 on X.
const char* const SynThresholdTable::kPrefixes[SynThresholdTable::kRecords] = {"snv:", "indel:", "snv:chrx:",
                                                                             "indel:chrx:"};

// Rows follow kPrefixes and columns follow kNames. Many limits on whole-number counts end in .5,
// which makes the comparison unambiguous: an event count limit of 2.5 is reached from 3 events on.
SynThresholdTable::SynThresholdTable()
    : records{{
          {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0.0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
          {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0.0, 0.02, 1.5, 0.5, 17.0, 7.5, 2.5, 3.5},
          {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
          // 0.0 switches the allele-fraction and distance comparisons off for
          // indels on X.
          {20.3, 0.0, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 0.0, 4.5, 1.5, 0.5},
      }} {}

// Given variants are opened and checked here, so a file whose contigs do not fit the reference
// stops construction with an exception. Without a reference the contig checks are skipped.
DAzideduveduNovo::DAzideduveduNovo(DriverContext* ctx, const char* algoName, const Param& p, const Inputs& in,
                                   const SynThresholdTable& table)
    : DAzideduvedu(ctx, algoName, p, in), tempOutputName(in.tempOutputName), novo(p), thresholds(table) {
  claimInput(in.givenPath, true);
  if (!in.givenPath.empty()) {
    given = std::make_unique<VCFCache>(in.givenPath.c_str());
    if (context->reference) {
      std::vector<Contig> contigs;
      ContigMap index;
      context->reference->getContigs(contigs, index);
      if (!given->checkContigs(contigs, index, false))
        throw std::invalid_argument(name + ": contigs in vcf " + in.givenPath + " are not compatible with the reference");
      requireContigInReference(context->reference, *given, name);
    }
  }
  // The caller has read the variable within bounds already; a text outside
  // them leaves its mode.
  if (const char* env = std::getenv("syndbgmode")) {
    char* end = nullptr;
    // The whole text must be a number: "2" sets mode 2, while "2x", an empty text or "7" changes
    // nothing. Only this detector's copy of the parameters is altered.
    const long v = std::strtol(env, &end, 10);
    if (end != env && *end == 0 && v >= 0 && v <= 4) novo.syn_mode = int32_t(v);
  }
  // Reads the base caller would drop as poorly modelled still count here; a
  // key without a sample prefix reaches both parameter sets.
  pairHmm->setParams({{"filterPoorlyModeledRead", 0.0}});
}

DAzideduveduNovo::~DAzideduveduNovo() = default;

void DAzideduveduNovo::init() {
  // Help and non-traversal modes create no temporary file. Otherwise outputPath is set before the
  // base init below, so that init already finds the new path.
  if (!tempOutputName.empty() && context->mode != kModeHelp && context->mode != kModeNonTraversal) {
    outputPath = Algo::tempfile(context->tmpdir, tempOutputName, 7);
    // Created empty by the unique-name call: gone again if the run fails.
    claimOutput(outputPath);
  }
  DAzideduvedu::init();
}

// The low-mapq FORMAT keys are declared in every mode; only the INFO keys further down depend on
// syn_mode.
void DAzideduveduNovo::addHeaderLines() {
  DAzideduvedu::addHeaderLines();
  addInfoAnnotation("FS");
  addInfoAnnotation("SOR");
  header.addFormat("AFDP", "1", "Integer", "\"Read depth to calculate AF\"");
  header.addFormat("DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\"");
  header.addFormat("ALTHC", "1", "Integer", "\"Depth of high confidence alt\"");
  header.addFormat("AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\"");
  header.addFormat("AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\"");
  header.addFormat("DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\"");
  header.addFormat("ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\"");
  header.addInfo("NLODF", "1", "Float", "\"Normal LOD score at tumor frac\"");
  header.addInfo("PV", "1", "Float", "\"Fisher's exact test p-value\"");
  header.addInfo("PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\"");
  // Every syn mode writes these values, so every syn mode declares them:
  // records must not carry undeclared keys.
  if (novo.syn_mode > 0) {
    header.addInfo("NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\"");
    header.addInfo("NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\"");
    header.addInfo("TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\"");
    header.addInfo("PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\"");
    header.addInfo("PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\"");
  }
}

Algo::Engine* DAzideduveduNovo::createEngine(WalkerContext* ctx, int) { return new Engine(ctx, this); }

// The parameters are copied, so later changes to the detector's do not reach this engine. The
// thresholds are only pointed to, so the detector must outlive its engines.
DAzideduveduNovo::Engine::Engine(WalkerContext* ctx, DAzideduveduNovo* a)
    : DAzideduvedu::Engine(ctx, a), novo(a->novo), thresholds(&a->thresholds) {}

DAzideduveduNovo::Engine::~Engine() = default;

void DAzideduveduNovo::Engine::beginShard() { DAzideduvedu::Engine::beginShard(); }

// `best` maps each clip to its best haplotypes and `clipsOf` maps back, so covering a haplotype
// touches only its own clips and their rivals. `support` counts clips not yet covered.
void selectHaplotypes(size_t clips, size_t haplotypes, const std::vector<double>& likelihoods,
                      std::vector<int32_t>& selected, int32_t minSupport) {
  selected.assign(haplotypes, 0);
  std::vector<int32_t> support(haplotypes, 0), unique(haplotypes, 0);
  std::vector<std::vector<size_t>> best(clips), clipsOf(haplotypes);
  for (size_t r = 0; r < clips && haplotypes > 0; ++r) {
    const double* row = likelihoods.data() + r * haplotypes;
    // Such a clip keeps an empty `best` and supports nothing.
    if (std::isnan(row[0])) continue;
    double m = row[0];
    for (size_t h = 1; h < haplotypes; ++h)
      if (row[h] > m) m = row[h];
    // A second pass with a tolerance, so that rounding does not break ties: -5.0 and -5.0000005
    // both count as best.
    for (size_t h = 0; h < haplotypes; ++h)
      if (row[h] > m - 0.000001) {
        best[r].push_back(h);
        clipsOf[h].push_back(r);
        ++support[h];
      }
    if (best[r].size() == 1) ++unique[best[r][0]];
  }
  std::vector<uint8_t> covered(clips, 0);
  // Each clip is covered once, so a rival loses its support once even when several selected
  // haplotypes share the clip.
  auto cover = [&](size_t h) {
    for (size_t r : clipsOf[h]) {
      if (covered[r]) continue;
      covered[r] = 1;
      for (size_t o : best[r])
        if (!selected[o]) --support[o];
    }
  };
  // All of these are flagged before the first cover call, so cover lowers only the support of
  // haplotypes still open to choice.
  for (size_t h = 0; h < haplotypes; ++h)
    if (unique[h] >= minSupport) selected[h] = 1;
  for (size_t h = 0; h < haplotypes; ++h)
    if (selected[h]) cover(h);
  // Each round selects one haplotype, so the loop ends. With minSupport 2, if two haplotypes tie
  // on the same two uncovered clips, the lower index is taken, the other drops to 0 and the loop
  // stops.
  while (true) {
    size_t pick = haplotypes;
    for (size_t h = 0; h < haplotypes; ++h)
      if (!selected[h] && (pick == haplotypes || support[h] > support[pick])) pick = h;
    if (pick == haplotypes || support[pick] < minSupport) break;
    selected[pick] = 1;
    cover(pick);
  }
}

// The test runs on the copy `t`, so the caller's table is scaled separately below to keep the
// counts in step with it.
std::pair<double, double> tnFisherTest(int32_t table[4]) {
  ContingencyTable t;
  for (int i = 0; i < 4; ++i) t.cell[i] = table[i];
  const int cap = 2000;
  double uncapped = 0;
  // The shared test scales above 2 x cap reads, as this one must.
  const double p = fisherExactTest(&cap, t, true, &uncapped);
  // The sum is widened to 64 bits before adding, so large counts cannot overflow. Counts of 1000,
  // 5000, 500 and 1500 total 8000, so f is 0.25 and they become 250, 1250, 125 and 375. Fractions
  // are cut off, so the new total can fall slightly below 2000; a total of exactly 4000 is left
  // alone.
  if (int64_t(table[0]) + table[1] + table[2] + table[3] > 2 * cap) {
    const double f = double(cap) / double(int64_t(table[0]) + table[1] + table[2] + table[3]);
    for (int i = 0; i < 4; ++i) table[i] = int32_t(double(table[i]) * f);
  }
  return {p, uncapped};
}
