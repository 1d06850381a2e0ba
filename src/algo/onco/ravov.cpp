/*
 * Drives a tumor-normal somatic variant run, from option parsing to the finished VCF, call
 * statistics and coverage tracks. The RAvov constructor checks options and samples and, with
 * --merge, joins partial outputs at once instead of traversing reads. Otherwise init opens the
 * outputs, and an Engine takes a shard through beginShard, process and takeResult, writing to its
 * own temp files. RAvov::merge then appends those files in the order in which it is called, and
 * finish closes the streams. WiggleTracker and WiggleJoin decide where a coverage track needs a
 * new step line, across shards and across partial files respectively.
 */
#include "algo/onco/ravov.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

#include "algo/onco/known_sites.h"
#include "readdata/index/genome_index.h"
#include "algo/onco/somatic_caller.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"

const char kRAvovCallStatsHeader[] =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\tpower\t"
    "tumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\tinit_t_lod\t"
    "t_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\tcontaminant_lod\t"
    "t_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\t"
    "t_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\t"
    "n_alt_sum\tpower_to_detect_positive_strand_artifact\tpower_to_detect_negative_strand_artifact\t"
    "strand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\t"
    "observed_in_normals_count\tfailure_reasons\tjudgement\n";

namespace {

// The fourth field is what the parser returns: 'd' for dbsnp and 0 for the long-only options,
// which the constructor then tells apart by their index in this table. The all-null entry ends the
// list.
const OptionSet::Option kRavovOptions[] = {
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"normal_sample", required_argument, 0, "Normal sample name"},
    {"tumor_sample", required_argument, 0, "Tumor sample name"},
    {"cosmic", required_argument, 0, "Cosmic file", OptionSet::kIndexedInput},
    {"pon", required_argument, 0, "Panel-of-normal file", OptionSet::kIndexedInput},
    {"call_stats_out", required_argument, 0, "Call stats output file"},
    {"stdcov_out", required_argument, 0, "Standard coverage output file"},
    {"q20cov_out", required_argument, 0, "Q20 coverage output file"},
    {"power_out", required_argument, 0, "Power output file"},
    {"tumor_depth_out", required_argument, 0, "Tumor read depth output file"},
    {"normal_depth_out", required_argument, 0, "Normal read depth output file"},
    {"detect_pon", no_argument, 0, "Turn on PON VCF generation mode"},
    {"pon_sample", required_argument, 0, "Sample name used in PON mode"},
    {"out_only_pass", no_argument, 0, nullptr},
    {"min_init_tumor_lod", required_argument, 0, "Minimum tumor LOD for candidate selection (default: 4.0)"},
    {"min_tumor_lod", required_argument, 0, "Minimum tumor LOD (default: 6.3)"},
    {"contamination_frac", required_argument, 0, "Estimated contamination fraction (default: 0.02)"},
    {"min_cell_mutation_frac", required_argument, 0, "Minimum fraction of mutated cells (default: 0)"},
    {"min_normal_lod", required_argument, 0, "Minimum normal LOD (default: 2.2)"},
    {"min_strand_bias_lod", required_argument, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", required_argument, 0, "Minimum strand bias power (default: 0.9)"},
    {"min_dbsnp_normal_lod", required_argument, 0, "Minimum normal LOD at dbSNP locus (default: 5.5)"},
    {"min_normal_allele_frac", required_argument, 0, "Minimum normal allele fraction (default: 0)"},
    {"min_tumor_allele_frac", required_argument, 0, "Minimum tumor allele frac (default: 0.005)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 5)"},
    {"max_indel", required_argument, 0, "Maximum number of reads with nearby indel (default: 3)"},
    {"max_read_clip_frac", required_argument, 0, "Maximum ratio of softclip reads (default: 0.3)"},
    {"max_mapq0_frac", required_argument, 0, "Maximum ratio of mapqual 0 reads (default: 0.5)"},
    {"min_pir_median", required_argument, 0, "Minimum median of in-read-offset (default: 10.)"},
    {"min_pir_mad", required_argument, 0, "Minimum MAD of in-read-offset (default: 3.)"},
    {"max_alt_mapq", required_argument, 0, "Minimum tumor max mapqual of alt allele reads\n(default: 20)"},
    {"max_normal_alt_cnt", required_argument, 0, "Maximum number of normal alt allele reads (default: 2)"},
    {"max_normal_alt_qsum", required_argument, 0, "Maximum normal alt allele qual score sum (default: 20)"},
    {"max_normal_alt_frac", required_argument, 0, "Maximum normal alt allele fraction (default: 0.03)"},
    {"power_allele_frac", required_argument, 0, "Allele frac used in power calc (default: 0.3)"},
    {"out_all_locus", no_argument, 0, nullptr},
    {"out_all_allele", no_argument, 0, nullptr},
    {"verbose_wiggle_file", no_argument, 0, nullptr},
    {"more_info_in_vcf", no_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {"merge_vcf", no_argument, 0, nullptr},
    {"merge_txt", no_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Positions must match the slot numbers that index paths, files and temps. The null entry has no
// option because the VCF path comes from the first positional argument.
const char* const kSlotOptions[RAvov::kSlots] = {"call_stats_out",  nullptr,          "stdcov_out",
                                                 "q20cov_out",      "power_out",      "tumor_depth_out",
                                                 "normal_depth_out"};

TemplateAlgoBuilder<RAvov> g_rAvovBuilder("RAvov", "RAvov", kRavovOptions);

// Whole-text decimal real.
bool wholeFiniteDouble(const std::string& text, double& out) {
  // Empty text needs its own test: strtod would stop at the terminating zero at once and the
  // result would pass as 0. "4.0x" fails because end stops at the x, "1e999" because errno becomes
  // ERANGE, and "nan" or "inf" only at the isfinite test.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == 0 && std::isfinite(out);
}

// Whole-text base-10 integer.
bool wholeLong(const std::string& text, long long& out) {
  // Works like the test for reals: empty text would otherwise read as 0, "12abc" leaves end on the
  // a, and a number too large for long long sets ERANGE. errno is cleared first because strtoll
  // never resets it on success.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == 0;
}

// Copies `from` to the end of `to` in blocks, then removes `from`.
}  // namespace

// Returns the contig name and the 1-based start of a step line. For "fixedStep chrom=chr1
// start=101 step=1" the text " chrom=" is found at index 9, so the name runs from index 16 to the
// next blank and gives chr1, and start becomes 101. A line that lacks either key, or has no digit
// after start=, gives false; by then c may already have been overwritten.
bool WiggleJoin::parseStep(std::string_view line, std::string& c, int64_t& start) {
  if (line.compare(0, 10, "fixedStep ") != 0) return false;
  const size_t chrom = line.find(" chrom="), at = line.find(" start=");
  if (chrom == std::string_view::npos || at == std::string_view::npos) return false;
  const size_t nameEnd = line.find_first_of(" \t\r\n", chrom + 7);
  c.assign(line.substr(chrom + 7, (nameEnd == std::string_view::npos ? line.size() : nameEnd) - chrom - 7));
  start = 0;
  size_t k = at + 7;
  if (k >= line.size() || line[k] < '0' || line[k] > '9') return false;
  for (; k < line.size() && line[k] >= '0' && line[k] <= '9'; ++k) start = start * 10 + (line[k] - '0');
  return true;
}

// Finds out whether the track carries one step line per value, using up to three lines after the
// track line. Steps at 101 and 102 with one value between them set verbose to 1; a step followed
// by two values sets it to 0. A part with a single value leaves the question open for a later
// part.
void WiggleJoin::learn(const std::vector<std::string>& head) {
  active = true;
  if (verbose >= 0) return;
  // A separate probe reads the head, so the contig and next position reached in the earlier parts
  // stay untouched for continues.
  WiggleJoin probe;
  probe.active = true;
  for (size_t k = 1; k < head.size(); ++k) probe.follow(head[k]);
  verbose = probe.verbose;
}

// True if the step line at the head of a new part can be dropped because its values follow
// directly on the last one written. With next at 2001, "chrom=chr1 start=2001" continues chr1,
// while start=2501 or another contig does not. In a track with one step line per value the line
// must stay, hence the test on verbose.
bool WiggleJoin::continues(std::string_view stepLine) const {
  std::string c;
  int64_t start = 0;
  return verbose != 1 && next >= 0 && parseStep(stepLine, c, start) && c == contig && start == next;
}

// Keeps contig and next in line with what has been written: a step line sets both, and a value
// line moves next on by one. It does nothing until learn has set active, so call statistics pass
// through mergeText without being read as values.
void WiggleJoin::follow(std::string_view line) {
  if (!active || line.compare(0, 6, "track ") == 0) return;
  std::string c;
  int64_t start = 0;
  if (parseStep(line, c, start)) {
    // A step line where the values would go on anyway: one per value.
    if (lastWasValue && c == contig && start == next) verbose = 1;
    contig = c;
    next = start;
    lastWasValue = false;
    return;
  }
  // Two values in a row, with no step line between them, show that the track is not written one
  // step per value.
  if (lastWasValue) verbose = 0;
  lastWasValue = true;
  ++next;
}

// Returns true if a step line is needed before pos: at the first call, on a change of contig or
// after a gap. If the last part ended with nextPos 2000, a part that starts at 2000 needs none and
// one that starts at 2500 does. The caller must afterwards store the end of the part in contig and
// nextPos, since this method only knows its start.
bool WiggleTracker::update(const std::string& c, int32_t pos) {
  if (empty) {
    firstContig = contig = c;
    firstPos = uint32_t(pos);
    nextPos = pos;
    empty = false;
    return true;
  }
  if (c != contig) {
    contig = c;
    nextPos = pos;
    return true;
  }
  if (pos == nextPos) return false;
  nextPos = pos;
  return true;
}

// ------------------------------------------------------------------ construction

RAvov::RAvov(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  modeMask = 1;
  setCommandLine(argc, argv);
  header.samples.clear();
  OptionSet set;
  set.addAll(kRavovOptions);
  // Help returns before the checks on outputs, reads and samples, so usage can be printed without
  // them.
  if (ctx->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] output.vcf[.gz]", &set);
    return;
  }
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  // Both fail and invalid throw, so the value returned by real or integer has passed its checks.
  auto invalid = [&](const std::string& opt, const std::string& text) {
    throw std::invalid_argument(
        qv::format(ERRFMT("%s: Invalid %s value %s\n"), name.c_str(), opt.c_str(), text.c_str()));
  };
  auto real = [&](const std::string& opt, const std::string& text) {
    double v = 0;
    if (!wholeFiniteDouble(text, v)) invalid(opt, text);
    return v;
  };
  auto integer = [&](const std::string& opt, const std::string& text, long long lo, long long hi) {
    long long v = 0;
    if (!wholeLong(text, v) || v < lo || v > hi) invalid(opt, text);
    return v;
  };
  Param& p = param;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else fail("unknown option ");
    const std::string v = optarg ? optarg : "";
    if (opt == "dbsnp") dbsnpPath = v;
    else if (opt == "normal_sample") normalSample = v;
    else if (opt == "tumor_sample" || opt == "pon_sample") tumorSample = v;
    else if (opt == "cosmic") cosmicPaths.push_back(v);
    else if (opt == "pon") ponPaths.push_back(v);
    else if (opt == "detect_pon") p.detect_pon = true;
    else if (opt == "out_only_pass") p.out_only_pass = true;
    else if (opt == "out_all_locus") p.out_all_locus = true;
    else if (opt == "out_all_allele") p.out_all_allele = true;
    else if (opt == "verbose_wiggle_file") p.verbose_wiggle_file = true;
    else if (opt == "more_info_in_vcf") p.more_info_in_vcf = true;
    else if (opt == "merge") mergeMode_ = true;
    else if (opt == "merge_vcf") mergeText_ = false;
    else if (opt == "merge_txt") mergeText_ = true;
    else if (opt == "min_init_tumor_lod") p.min_init_tumor_lod = float(real(opt, v));
    else if (opt == "min_tumor_lod") p.min_tumor_lod = float(real(opt, v));
    else if (opt == "contamination_frac") p.contamination_frac = float(real(opt, v));
    else if (opt == "min_cell_mutation_frac") p.min_cell_mutation_frac = float(real(opt, v));
    else if (opt == "min_normal_lod") p.min_normal_lod = real(opt, v);
    else if (opt == "min_strand_bias_lod") p.min_strand_bias_lod = float(real(opt, v));
    else if (opt == "min_strand_bias_power") p.min_strand_bias_power = float(real(opt, v));
    else if (opt == "min_dbsnp_normal_lod") p.min_dbsnp_normal_lod = float(real(opt, v));
    else if (opt == "min_normal_allele_frac") p.min_normal_allele_frac = float(real(opt, v));
    else if (opt == "min_tumor_allele_frac") p.min_tumor_allele_frac = float(real(opt, v));
    else if (opt == "min_base_qual") p.min_base_qual = int32_t(integer(opt, v, INT32_MIN, INT32_MAX));
    else if (opt == "max_indel") p.max_indel = int32_t(integer(opt, v, INT32_MIN, INT32_MAX));
    else if (opt == "max_read_clip_frac") p.max_read_clip_frac = float(real(opt, v));
    else if (opt == "max_mapq0_frac") p.max_mapq0_frac = float(real(opt, v));
    else if (opt == "min_pir_median") p.min_pir_median = real(opt, v);
    else if (opt == "min_pir_mad") p.min_pir_mad = real(opt, v);
    // Kept in 8 and 32 unsigned bits: out-of-range values would wrap.
    else if (opt == "max_alt_mapq") p.max_alt_mapq = uint8_t(integer(opt, v, 0, 255));
    else if (opt == "max_normal_alt_cnt") p.max_normal_alt_cnt = int32_t(integer(opt, v, INT32_MIN, INT32_MAX));
    else if (opt == "max_normal_alt_qsum") p.max_normal_alt_qsum = uint32_t(integer(opt, v, 0, UINT32_MAX));
    else if (opt == "max_normal_alt_frac") p.max_normal_alt_frac = real(opt, v);
    else if (opt == "power_allele_frac") p.power_allele_frac = real(opt, v);
    else {
      // What remains are the output options, whose position in kSlotOptions is the slot;
      // power_out, for example, sets paths[4].
      for (int s = 0; s < kSlots; ++s)
        if (kSlotOptions[s] && opt == kSlotOptions[s]) paths[s] = v;
    }
  }
  const int count = argc - optind;
  char** args = argv + optind;
  if (count < 1) fail("missing output file");
  // With --merge the arguments after the output are the partial files to be joined, so extra ones
  // are an error only without it.
  if (!mergeMode_ && count > 1) fail("extra argument after output");
  outputPath = paths[kVcf] = args[0];
  // The whole merge runs inside the constructor. The mode mask is replaced rather than extended,
  // so only the non-traversal mode remains, and the paths of the side outputs are cleared because
  // a merge writes a single file.
  if (mergeMode_) {
    if (ctx->mode != kModeNonTraversal) fail("--merge must not have input reference or bam files");
    if (count < 2) fail("no partial files for merge");
    modeMask = 1 << kModeNonTraversal;
    for (int s = 0; s < kSlots; ++s)
      if (s != kVcf) paths[s].clear();
    claimOutput(outputPath);
    if (!mergeText_) claimIndex(outputPath, vcf_index_path(outputPath));
    for (int i = 1; i < count; ++i) claimInput(args[i]);
    if (mergeText_) mergeText(count - 1, args + 1);
    else mergePartialFiles(count - 1, args + 1);
    return;
  }
  if (!ctx->reference && !ctx->reads) fail("missing reference and bam input");
  if (!ctx->reference) fail("missing reference");
  if (!ctx->reads) fail("missing bam input");
  modeMask |= 1 << kModeSharded;
  // The larger of the two fractions counts: with the defaults 0.02 and 0 this is 0.02. It must be
  // set before the tumor power table and the contamination model below, which are both built from
  // it.
  p.effective_contamination = std::max(double(p.contamination_frac), double(p.min_cell_mutation_frac));
  // Opened here so that a missing or misnamed file ends the run before any work.
  openKnownSites(*this, cosmicPaths, cosmic, ponPaths, pon);
  for (int s = 0; s < kSlots; ++s)
    if (!paths[s].empty()) claimOutput(paths[s]);
  if (!paths[kVcf].empty()) claimIndex(paths[kVcf], vcf_index_path(paths[kVcf]));

  // The four tables share depth limit and error rate. The two normal tables differ only in the LOD
  // they must reach, by default 2.2 and 5.5 at dbSNP sites; writeCoverage picks between them per
  // position.
  const int32_t depths = int32_t(p.power_max_depth);
  tumorPower.build(depths, p.power_error_rate, p.effective_contamination, p.min_tumor_lod, p.power_allele_frac, true);
  strandPower.build(depths, p.power_error_rate, 0.0, p.min_strand_bias_lod, 1.0);
  normalPower.build(depths, p.power_error_rate, p.min_normal_lod);
  dbsnpNormalPower.build(depths, p.power_error_rate, p.min_dbsnp_normal_lod);
  diploidModel = std::make_unique<ravov::VarAlleleDiploidModelWithCache>(0.5);
  contaminationModel = std::make_unique<ravov::VarAlleleDiploidModelWithCache>(p.effective_contamination);

  if (const char* dbg = std::getenv("dbgloc")) parseDebugRegions(dbg);
  resolveSamples();
}

// Closes what a failed run left open. finish clears a slot before closing it, so a stream is not
// closed twice.
RAvov::~RAvov() {
  for (FILE*& f : files)
    if (f) std::fclose(f);
}

// Maps the sample names to the sample indices of the merged read-group header; an index below zero
// means not found yet. It reads context->reads, so it may run only after the constructor has
// checked that reads are present.
void RAvov::resolveSamples() {
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  // One sample cannot be both: its reads would all go to one side.
  if (!normalSample.empty() && normalSample == tumorSample) fail("tumor and normal sample names must be different.");
  const MergedHeader* mh = context->reads->getHeader();
  bool unused = false;
  if (mh) {
    for (const ReadGroup& rg : mh->readGroups) {
      // Several read groups may belong to one sample. Once its index is assigned, further groups
      // with the same index are skipped and do not count as a second tumor or normal sample.
      if (rg.sampleIndex >= 0 && (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex)) continue;
      const std::string sample = rg.sample ? rg.sample : "";
      // In detect_pon mode this branch is not taken, so the read groups all go to the tumor side,
      // and a second sample ends in the "multiple tumor sample id" error. If no name was given,
      // the sample found supplies it.
      if (!param.detect_pon && sample != tumorSample) {
        if (sample == normalSample) {
          if (normalIndex >= 0) fail("multiple normal sample id");
          normalIndex = rg.sampleIndex;
        } else {
          unused = true;
        }
        continue;
      }
      if (tumorIndex >= 0) fail("multiple tumor sample id");
      tumorIndex = rg.sampleIndex;
      if (tumorSample.empty()) tumorSample = sample;
    }
  }
  // Names that were not found are reported before unused samples, so a misspelt tumor name gives
  // this message although its reads also count as unused. A null header ends here too.
  if (tumorIndex < 0) fail("tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
  // In detect_pon mode the loop does not set normalIndex, so naming a normal sample there ends in
  // this error.
  if (!normalSample.empty() && normalIndex < 0)
    fail("normal sample SM tag \"" + normalSample + "\" is not present in the bam file");
  if (unused) fail("the input bam file has SM tags that are not being used");
}

void RAvov::parseDebugRegions(const char* value) {
  // Both tumor-normal callers read "dbgloc" the same way.
  DAzideduvedu::parseDebugRegions(value, context->reference, debugRegions, debugLevel);
}

// ------------------------------------------------------------------ merge of partial files

void RAvov::mergeText(int count, char** partials) {
  // Joins text parts in argument order. Up to four lines of a part are read first to decide how
  // many of them repeat earlier output; the rest is copied line by line. The id stays registered
  // until the output has closed without error, and is dropped only as the last step.
  int64_t id = 0;
  FILE* out = outputs::open_stream(outputPath, "w", &id);
  if (!out) throw std::runtime_error(name + ": Failed to open file " + outputPath + ", " + std::strerror(errno));
  char* line = nullptr;
  size_t cap = 0;
  // The line buffer and the output are plain C resources, so they are released by hand before the
  // throw. Callers build the text first, which reads errno before fclose can change it.
  auto fail = [&](const std::string& text) {
    std::free(line);
    std::fclose(out);
    throw std::runtime_error(text);
  };
  WiggleJoin wiggle;
  for (int i = 0; i < count; ++i) {
    FILE* in = std::fopen(partials[i], "r");
    if (!in) fail(name + ": Failed to open file " + partials[i] + ", " + std::strerror(errno));
    // The first lines decide what the part repeats of the earlier ones.
    std::vector<std::string> head;
    // The size test comes before getline, so the fifth line is not read and lost when the head is
    // full.
    ssize_t n;
    while (head.size() < 4 && (n = getline(&line, &cap, in)) > 0) head.emplace_back(line, size_t(n));
    size_t skip = 0;
    if (!head.empty() && head[0].compare(0, 6, "track ") == 0) {
      // Coverage tracks repeat the track line; the step line that opens a
      // later part is left out where the part continues the earlier one.
      wiggle.learn(head);
      // The first part is kept whole. A later part loses its track line, and its step line as well
      // if it continues the earlier values: after a part ending at 2000 on chr1, one that opens
      // with start=2001 skips 2 lines, one with start=3001 skips 1.
      skip = i == 0 ? 0 : head.size() > 1 && wiggle.continues(head[1]) ? 2 : 1;
    } else if (i > 0) {
      // Call statistics repeat their two header lines.
      skip = 2;
    }
    for (size_t k = skip; k < head.size(); ++k) {
      wiggle.follow(head[k]);
      std::fwrite(head[k].data(), 1, head[k].size(), out);
    }
    while ((n = getline(&line, &cap, in)) > 0) {
      wiggle.follow(std::string_view(line, size_t(n)));
      std::fwrite(line, 1, size_t(n), out);
    }
    // getline ends the loop in the same way at end of file and on a read error, so only ferror
    // tells a cut-short part from a complete one. It must be asked before fclose, which ends the
    // stream's life.
    const bool bad = std::ferror(in) != 0;
    std::fclose(in);
    if (bad) fail(name + ": Failed to read file " + partials[i]);
  }
  std::free(line);
  // errno is cleared so that the message does not show an old error. An earlier failed write may
  // leave only the stream's error mark, in which case EIO is reported. fclose writes out buffered
  // data, so its result counts as well.
  errno = 0;
  const bool bad = std::ferror(out) != 0;
  if (std::fclose(out) != 0 || bad)
    throw std::runtime_error(name + ": Failed to close file " + outputPath + ", " + std::strerror(errno ? errno : EIO));
  mergedInputs.assign(partials, partials + count);
  cleanup::drop(id);
}

// ------------------------------------------------------------------ run

void RAvov::addHeaderLines() {
  // An entry with the same ID is removed first, so the header does not carry two definitions of
  // one filter. The quotes are part of the value, and the temporary string lives until addItem
  // returns.
  auto filter = [&](const char* id, const char* text) {
    header.removeItem("FILTER", id);
    header.addItem("FILTER", id, "Description", ("\"" + std::string(text) + "\"").c_str(), nullptr);
  };
  filter("PASS", "Accept as a confident somatic mutation");
  filter("REJECT", "Rejected as a confident somatic mutation");
  const bool more = param.more_info_in_vcf;
  if (more) {
    // Both reason arrays must hold at least 12 entries, with names and descriptions in the same
    // order.
    for (int i = 0; i < 12; ++i) filter(kRAvovReasonNames[i], kRAvovReasonDescriptions[i]);
    header.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
    header.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
    header.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
  }
  header.addStandardFormat("AD");
  header.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
  header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  header.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
  for (const char* f : {"GQ", "GT", "PL"}) header.addStandardFormat(f);
  header.addFormat("SS", "1", "Integer",
                   "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                   "transcriptional modification,5=unknown\"");
  header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
  header.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
  header.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
  if (more) {
    header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  }
  // Sample names carried over from elsewhere are dropped; the columns are then tumor first and
  // normal second, the latter only if one was named.
  header.samples.clear();
  header.addSample(tumorSample.c_str());
  if (!normalSample.empty()) header.addSample(normalSample.c_str());
}

void RAvov::init() {
  // In non-traversal mode the constructor has already written the merged output, and opening it
  // again here would truncate it.
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  Algo::init();
  for (int s = 0; s < kSlots; ++s) {
    if (paths[s].empty()) continue;
    if (s == kVcf) {
      // The header must be complete before the writer is created from it and writes it out.
      addHeaderLines();
      writer = createVCFWriter(name, outputPath, {}, header,
                               IndexOptions("vcf", context->mode == kModeSharded, false));
      writer->setThreads(context->pool);
      const auto byAssembly = header.getContigsByAssembly();
      if (!byAssembly.empty() && writer->index()) writer->index()->setContigs(byAssembly.begin()->second);
      writer->writeHeader(header);
      continue;
    }
    files[s] = outputs::open_stream(paths[s], "w");
    if (!files[s]) {
      std::fprintf(stderr, "%s: %s\n", paths[s].c_str(), std::strerror(errno));
      throw std::runtime_error(name + ": failed to open output file");
    }
    // These first lines are what mergeText relies on: two lines ahead of the call statistics, and
    // a line starting with "track " that marks a coverage file. Changing their number or start
    // means changing the skip rules there.
    if (s == kCallStats) std::fprintf(files[s], "##quorvan %s\n%s", name.c_str(), kRAvovCallStatsHeader);
    else std::fputs("track type=wiggle_0 name=SomaticCoverage\n", files[s]);
  }
}

// Appends the temp files of one shard to the outputs and takes ownership of the result, which is
// freed on return. Output order is call order, so shards must arrive in genome order for the
// tracks to join.
void RAvov::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  bool needHeader = false;
  if (!r->noWiggle) {
    // update stands on the left of || because it must run even in verbose mode, for its effect on
    // the tracker. A shard without coverage skips this block, so the next shard is compared with
    // the last one that had values.
    needHeader = tracker.update(r->firstContig, int32_t(r->firstPos)) || param.verbose_wiggle_file;
    tracker.contig = r->contig;
    tracker.nextPos = r->nextPos;
  }
  for (int s = 0; s < kSlots; ++s) {
    const std::string& tmp = r->temps[s];
    if (paths[s].empty() || tmp.empty()) continue;
    if (s == kVcf) {
      writer->addTempFile(r.get(), tmp);
      cleanup::remove(tmp);
      continue;
    }
    if (s != kCallStats && r->noWiggle) {
      cleanup::remove(tmp);
      continue;
    }
    // The engine leaves out the step line of its first position, so it is written here if needed.
    // Wiggle starts are 1-based: firstPos 100 gives start=101.
    if (s != kCallStats && needHeader)
      std::fprintf(files[s], "fixedStep chrom=%s start=%u step=1\n", r->firstContig.c_str(), r->firstPos + 1);
    if (files[s]) appendPartFile(name, tmp, files[s], paths[s]);
    else cleanup::remove(tmp);
  }
}

void RAvov::finish() {
  VariantCallAlgo::finish();
  for (int s = 0; s < kSlots; ++s) {
    FILE* f = files[s];
    if (!f) continue;
    // The slot is cleared before fclose, so if the throw below happens the destructor does not
    // close the same stream again.
    files[s] = nullptr;
    errno = 0;
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                          paths[s].c_str(), std::strerror(errno ? errno : EIO)));
  }
}

void RAvov::report(RunStatistics& stats) {
  if (outputPath.empty()) return;
  stats.add("output file size", std::to_string(Algo::outputSize(outputPath)));
}

Algo::Engine* RAvov::createEngine(WalkerContext* ctx, int) { return new Engine(ctx, this); }

// ------------------------------------------------------------------ engine

RAvov::Engine::Engine(WalkerContext* ctx, RAvov* a) : VariantCallAlgo::Engine(ctx, a), algo_(a) {
  // Each engine builds its own caches, because setContig and fetch move a cache to the engine's
  // current shard and window.
  for (const auto& c : a->cosmic) cosmic_.push_back(std::make_unique<VCFCache>(*c));
  for (const auto& c : a->pon) pon_.push_back(std::make_unique<VCFCache>(*c));
}

// Quiet, because an exception leaving a destructor would end the program. takeResult does the
// closing that reports errors.
RAvov::Engine::~Engine() { closeStreams(true); }

void RAvov::Engine::closeStreams(bool quiet) {
  for (int s = 0; s < kSlots; ++s) {
    FILE* f = files_[s];
    if (!f) continue;
    files_[s] = nullptr;
    errno = 0;
    const bool bad = std::ferror(f) != 0;
    if ((std::fclose(f) != 0 || bad) && !quiet) {
      std::fprintf(stderr, "%s: %s\n", outputs::user_name(temps_[s]).c_str(), std::strerror(errno ? errno : EIO));
      throw std::runtime_error(algo_->name + ": failed to close tmp file");
    }
  }
}

// The base call comes first, as regionEnd and tempPath are used below. The VCF slot takes over
// tempPath, the other requested outputs get temp files of their own, and the coverage summary that
// takeResult hands on is reset.
void RAvov::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  const Shard& s = context->shard;
  if (context->contig && regionEnd > context->contig->length) regionEnd = uint32_t(context->contig->length);
  if (dbsnp) dbsnp->setContig(s.contig);
  for (auto& c : cosmic_) c->setContig(s.contig);
  for (auto& c : pon_) c->setContig(s.contig);
  temps_[kVcf] = algo_->paths[kVcf].empty() ? std::string() : tempPath;
  for (int k = 0; k < kSlots; ++k) {
    if (k == kVcf) continue;
    temps_[k].clear();
    if (algo_->paths[k].empty()) continue;
    const int fd = tempfile(algo_->paths[k], 0, &temps_[k]);
    files_[k] = fdopen(fd, "w");
    if (!files_[k]) {
      std::fprintf(stderr, "%s: %s\n", outputs::user_name(temps_[k]).c_str(), std::strerror(errno));
      // A failed fdopen does not close the descriptor, so it is closed here before the throw.
      close(fd);
      throw std::runtime_error(algo_->name + ": failed to open temp file");
    }
  }
  noWiggle_ = true;
  firstContig_.clear();
  contig_ = context->contig ? context->contig->name : "";
  firstPos_ = 0;
  nextPos_ = 0;
}

namespace {

// Reads whose mapping quality is 255 say nothing about where they belong.
constexpr uint32_t kFetchMask = 0x40704;
constexpr uint32_t kRefPad = 350;

}  // namespace

// Gives 'N' outside the fetched stretch. The first test must come first: with unsigned positions,
// pos - refStart_ would wrap to a huge number for a pos below refStart_.
char RAvov::Engine::refAt(uint32_t pos) const {
  if (pos < refStart_ || pos - refStart_ >= ref_.size()) return 'N';
  return ref_[pos - refStart_];
}

// Starts from the window [b, e) and lets clipToFragment narrow it; false means that no position of
// the read is left to count.
bool RAvov::Engine::readSpan(const Read& read, uint32_t b, uint32_t e, uint32_t& from, uint32_t& to) const {
  from = b;
  to = e;
  clipToFragment(read, from, to);
  return from < to;
}

// Flags the loci of the window that occur in dbSNP, COSMIC or the panel of normals. loci_ must
// already be sized for b and e, and debug levels set, because both are used here. ponLine keeps
// the pointer handed out by the cache, not a copy of the line.
void RAvov::Engine::markKnownSites(uint32_t b, uint32_t e) {
  auto mark = [&](VCFCache* cache, uint8_t flag) {
    lines_.clear();
    cache->fetch(b, e);
    cache->getRecords(b, e, lines_);
    for (VCFLine* l : lines_) {
      // Only the start position counts. In a window 1000-1100 a line at 1040 marks loci_[40],
      // while one that starts at 990 and reaches into the window is skipped; without the test its
      // index would wrap.
      if (l->pos < b || l->pos >= e) continue;
      Locus& L = loci_[l->pos - b];
      L.flags |= flag;
      // Several lines at one position: the last one's identifier and line.
      if (flag == kDbsnp) L.dbsnpId = l->column(VCFLine::kID);
      if (flag == kPon) L.ponLine = l;
      if (L.debug & 1)
        std::fprintf(stderr, "%s event %s:%d-%d\n", flag == kDbsnp ? "dbsnp" : flag == kCosmic ? "cosmic" : "pon",
                     l->text, int(l->pos), int(l->end));
    }
  };
  if (dbsnp) mark(dbsnp.get(), kDbsnp);
  for (auto& c : cosmic_) mark(c.get(), kCosmic);
  for (auto& c : pon_) mark(c.get(), kPon);
}

// Adds one value to each open coverage file. The shard's first position is only recorded, since
// merge alone knows whether the previous shard ended right before it. Later positions get a step
// line after a gap, or always in verbose mode. Calls must come in rising position, or nextPos_
// cannot tell a gap from a continuation.
void RAvov::Engine::writeCoverage(uint32_t pos, const Locus& L) {
  const Param& p = algo_->param;
  if (noWiggle_) {
    noWiggle_ = false;
    firstContig_ = contig_;
    firstPos_ = pos;
  } else if (int32_t(pos) != nextPos_ || p.verbose_wiggle_file) {
    for (int s = kStdCov; s < kSlots; ++s)
      if (files_[s]) std::fprintf(files_[s], "fixedStep chrom=%s start=%u step=1\n", contig_.c_str(), pos + 1);
  }
  const int64_t tumorDepth = L.tumor[0] + L.tumor[1] + L.tumor[2] + L.tumor[3];
  const bool hasNormal = !algo_->normalSample.empty();
  if (files_[kStdCov]) std::fputs(L.flags & kCovered ? "1\n" : "0\n", files_[kStdCov]);
  if (files_[kQ20Cov])
    std::fputs(L.tumorQ20 >= 20 && L.normalQ20 >= 20 ? "1\n" : "0\n", files_[kQ20Cov]);
  if (files_[kPower]) {
    double power = algo_->tumorPower.power(int32_t(tumorDepth));
    if (hasNormal) {
      // A dbSNP site needs the stricter normal LOD unless COSMIC lists it too. The powers are
      // multiplied, so 0.9 in the tumor and 0.8 in the normal give 0.72.
      const bool germlineSite = (L.flags & kDbsnp) && !(L.flags & kCosmic);
      const NormalPowerCalculator& n = germlineSite ? algo_->dbsnpNormalPower : algo_->normalPower;
      power *= n.power(int32_t(L.normalDepth));
    }
    std::fprintf(files_[kPower], "%.6f\n", power);
  }
  if (files_[kTumorDepth]) std::fprintf(files_[kTumorDepth], "%lld\n", (long long)tumorDepth);
  if (files_[kNormalDepth]) std::fprintf(files_[kNormalDepth], "%lld\n", (long long)L.normalDepth);
  nextPos_ = int32_t(pos) + 1;
}

// Works through one window [b, e) in stages that narrow the loci: counting, scoring, then full
// evaluation. The early returns skip the costlier stages when an earlier selection is empty, so
// data for later stages must not be expected to exist after them.
void RAvov::Engine::process(uint32_t b, uint32_t e) {
  static ProfileCounter* const execCounter = get_profile_counter("Engine_exec");
  static ProfileCounter* const counters[] = {
      get_profile_counter("fetch"),         get_profile_counter("fetch_ref"), get_profile_counter("fetch_db"),
      get_profile_counter("fetch_vcf"),     get_profile_counter("find_overlaps"), get_profile_counter("stage1"),
      get_profile_counter("stage2"),        get_profile_counter("stage3")};
  enum { kFetch, kFetchRef, kFetchDb, kFetchVcf, kOverlaps, kStage1, kStage2, kStage3 };
  ProfileTimer exec(execCounter);
  // Consecutive timers: each one ends where the next begins.
  std::unique_ptr<ProfileTimer> timer;
  auto phase = [&](int k) {
    // The old timer is destroyed before the new one is made. A plain assignment would build the
    // new one first, and the two phases would overlap.
    timer.reset();
    timer = std::make_unique<ProfileTimer>(counters[k]);
  };
  const Shard& shard = context->shard;
  // Only positions of the window are tallied, so reads past it add nothing.
  const uint32_t fetchEnd = e;
  // Set before the early returns, so the window counts as passed on those paths too.
  regionBegin = e;
  if (b >= e) return;
  phase(kFetch);
  reads_.clear();
  if (context->reads) context->reads->getReads(b, fetchEnd, kFetchMask, reads_);
  if (reads_.empty() && !algo_->param.out_all_locus) return;

  phase(kFetchRef);
  // The stretch reaches 350 bases beyond the window on both sides, stopping at 0 on the left: for
  // b=1000 and e=1100 it covers 650 to 1450. Filling with 'N' first gives a defined base wherever
  // the fetch writes none.
  refStart_ = b > kRefPad ? b - kRefPad : 0;
  ref_.assign(size_t(e + kRefPad - refStart_), 'N');
  if (context->reference) context->reference->fetch(shard.contig, refStart_, e + kRefPad, ref_.data());

  phase(kFetchDb);
  winBegin_ = b;
  // One fresh record per position, indexed by pos - b. This has to precede the debug levels and
  // the known sites, which write into it.
  loci_.assign(e - b, Locus{});
  windowDebug_ = debugLevelForWindow(b, e);
  if (windowDebug_) setDebugLevels(b, e);
  phase(kFetchVcf);
  markKnownSites(b, e);

  phase(kOverlaps);
  // Works on a copy, so reads_ still holds the full fetched list. Overlapping mates go through
  // count and score methods of their own, apart from the single reads.
  singles_ = reads_;
  pairs_.clear();
  extractOverlappingPairs(singles_, pairs_);
  if (windowDebug_ & 4) {
    std::fprintf(stderr, "single reads in %s:%d-%d %d\n", contig_.c_str(), int(b), int(e), int(singles_.size()));
    for (size_t i = 0; i < singles_.size(); ++i) {
      std::fprintf(stderr, "%d\t", int(i));
      printReadDebug(stderr, *singles_[i], contig_.c_str());
    }
    std::fprintf(stderr, "overlaps reads in %s:%d-%d %d\n", contig_.c_str(), int(b), int(e), int(pairs_.size()));
    for (size_t i = 0; i < pairs_.size(); ++i) {
      std::fprintf(stderr, "%d\t", int(i));
      printReadDebug(stderr, *pairs_[i], contig_.c_str());
    }
  }

  phase(kStage1);
  countSingleReads(singles_, b, e);
  countOverlappingPairs(pairs_, b, e);
  selectByFraction(b, e);
  if (prefix1_.back() == 0) return;
  phase(kStage2);
  scoreSingleReads(singles_, b, e);
  scoreOverlappingPairs(pairs_, b, e);
  selectByInitialLod(b, e);
  if (prefix2_.back() == 0) return;
  phase(kStage3);
  collectObservations(b, e);
  evaluateLoci(b, e);
  releaseObservations();
}

int RAvov::Engine::debugLevelForWindow(uint32_t b, uint32_t e) const {
  // Both ranges are half-open: for a window 1000-1100 a region starting at 1099 matches and one
  // starting at 1100 does not. "*" matches on any contig. The level is a bit mask, in which bit 1
  // prints known sites and bit 4 the read lists.
  for (const auto& [contig, iv] : algo_->debugRegions)
    if (contig == "*" || (contig == contig_ && iv.begin < e && b < iv.end)) return algo_->debugLevel;
  return 0;
}

void RAvov::Engine::setDebugLevels(uint32_t b, uint32_t e) {
  for (uint32_t pos = b; pos < e; ++pos) {
    Locus& L = loci_[pos - b];
    for (const auto& [contig, iv] : algo_->debugRegions)
      if (contig == "*" || (contig == contig_ && iv.begin <= pos && pos < iv.end)) L.debug = algo_->debugLevel;
    if (L.debug) std::fprintf(stderr, "debugLevel=%d at %s:%d\n", L.debug, contig_.c_str(), int(pos));
  }
}

// Prints a read as one tab-separated line, with positions shifted to 1-based and only the low
// eight flag bits. Qualities are written as characters offset by 33, so 30 appears as '?'. A
// negative length is raised to 0, since as size_t it would be enormous.
void printReadDebug(FILE* out, Read& r, const char* contig) {
  std::fprintf(out, "%s\t%d\t%s\t%d\t", r.name, r.flag & 0xff, contig, int(r.pos + 1));
  std::fprintf(out, "%d\t%s\t", int(r.mapq), r.cigarString().c_str());
  std::fprintf(out, "%s\t%d\t%d\t", contig, int(r.mpos + 1), r.isize);
  const char* bases = r.getBases();
  const uint8_t* quals = r.getQuals();
  std::fwrite(bases, 1, size_t(std::max(r.len, 0)), out);
  std::fputc('\t', out);
  for (int32_t i = 0; i < r.len; ++i) std::fputc(char(quals[i] + 33), out);
  std::fputc('\n', out);
}

// Moves the base result into the wider Result that RAvov::merge expects, adding the temp paths and
// the coverage summary. What is taken over is swapped or set to null in the base object, because
// that object is destroyed on return.
Algo::Result* RAvov::Engine::takeResult() {
  std::unique_ptr<Algo::Result> inner(VariantCallAlgo::Engine::takeResult());
  auto* base = static_cast<VariantCallAlgo::Result*>(inner.get());
  auto r = std::make_unique<Result>();
  std::swap(r->first, base->first);
  std::swap(r->last, base->last);
  r->contigIndex = base->contigIndex;
  base->contigIndex = nullptr;
  r->tmp = base->tmp;
  for (int s = 0; s < kSlots; ++s) r->temps[s] = temps_[s];
  r->firstContig = firstContig_;
  r->firstPos = firstPos_;
  r->contig = contig_;
  r->nextPos = nextPos_;
  r->noWiggle = noWiggle_;
  // Closing writes out the buffered data before merge reads the temp files. It comes before
  // release, so if it throws, the result is still freed.
  closeStreams(false);
  return r.release();
}
