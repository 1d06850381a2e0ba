/*
 * Sets up two haplotype callers that share one implementation and collects the results of their
 * shards. Both public constructors pass an option table, defaults and a clip bit to a common
 * constructor, which parses the command line and then prints the usage, merges partial files, or
 * checks the inputs and builds the header, the PairHMM and the likelihood table. After that, init
 * opens the outputs, createEngine supplies the workers, merge appends one shard's result at a
 * time, and finish closes the files and prints the histograms. Results have to be merged in shard
 * order, because the haplotype BAM recognises a region called twice by comparing it with the last
 * one appended.
 */
#include "algo/vcall/hap_caller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "readdata/index/genome_index.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/index_names.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/bam/sam_header_builder.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/gq_block.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"

namespace {

// The constructor compares these names as text, so an option added here also needs a branch there;
// a name that no branch knows is accepted without effect. The third column is what the parser
// returns: 0 means the name is looked up by index, and only dbsnp has a letter of its own. The row
// of nulls ends the table.
const OptionSet::Option kHapCallerOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"given", required_argument, 0, "Call only the variants given in a vcf file", OptionSet::kIndexedInput},
    {"gq_bands", required_argument, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", required_argument, 0, nullptr},
    {"kmer_missing_rate", required_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {"max_alt_alleles", required_argument, 0, nullptr},
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", required_argument, 0, nullptr},
    {"pcr_indel_model", required_argument, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", required_argument, 0,
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", required_argument, 0, nullptr},
    {"phmm_param", required_argument, 0, nullptr},
    {"ploidy", required_argument, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", required_argument, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", required_argument, 0, nullptr},
    {"trim_soft_clip", no_argument, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", required_argument, 0, nullptr},
    {"assemble_qlen", required_argument, 0, nullptr},
    {"resample_depth", required_argument, 0, nullptr},
    {"resample_read_len", required_argument, 0, nullptr},
    {"fg_min_base_qual", required_argument, 0, nullptr},
    {"fg_min_depth", required_argument, 0, nullptr},
    {"fg_min_indel_support", required_argument, 0, nullptr},
    {"fg_min_indel_ratio", required_argument, 0, nullptr},
    {"fg_min_snp_support", required_argument, 0, nullptr},
    {"fg_min_snp_ratio", required_argument, 0, nullptr},
    {"fg_min_scaffold_support", required_argument, 0, nullptr},
    {"fg_max_haplotype", required_argument, 0, nullptr},
    {"fg_extend_softclip", required_argument, 0, nullptr},
    {"fg_extend_softclip_thresh", required_argument, 0, nullptr},
    {"bam_output", required_argument, 0, nullptr},
    {"max_region_size", required_argument, 0, nullptr},
    {"expect_dcov_MK", required_argument, 0, nullptr},
    {"output_assemble_metric", no_argument, 0, nullptr},
    {"clean_nocall_base", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The second caller's table: the first's with the variant-type choice, the
// chimeric-read filter, adaptor trimming and its own assembly quality.
const OptionSet::Option kVelkarisOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"var_type", required_argument, 0,
     "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", no_argument, 0, "Filter out chimeric reads during genotyping"},
    {"given", required_argument, 0, "Call only the variants given in a vcf file", OptionSet::kIndexedInput},
    {"gq_bands", required_argument, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"kmer_sizes", required_argument, 0, nullptr},
    {"kmer_missing_rate", required_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {"max_alt_alleles", required_argument, 0, nullptr},
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", required_argument, 0, nullptr},
    {"pcr_indel_model", required_argument, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", required_argument, 0,
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", required_argument, 0, nullptr},
    {"phmm_param", required_argument, 0, nullptr},
    {"ploidy", required_argument, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", required_argument, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", required_argument, 0, nullptr},
    {"trim_adaptor", no_argument, 0, "Trim off adaptor bases"},
    {"trim_soft_clip", no_argument, 0, "Trim off soft-clipped bases"},
    {"assemble_mode", required_argument, 0, nullptr},
    {"assemble_qlen", required_argument, 0, nullptr},
    {"resample_depth", required_argument, 0, nullptr},
    {"resample_read_len", required_argument, 0, nullptr},
    {"fg_min_base_qual", required_argument, 0, nullptr},
    {"fg_min_depth", required_argument, 0, nullptr},
    {"fg_min_indel_support", required_argument, 0, nullptr},
    {"fg_min_indel_ratio", required_argument, 0, nullptr},
    {"fg_min_snp_support", required_argument, 0, nullptr},
    {"fg_min_snp_ratio", required_argument, 0, nullptr},
    {"fg_min_scaffold_support", required_argument, 0, nullptr},
    {"fg_max_haplotype", required_argument, 0, nullptr},
    {"fg_extend_softclip", required_argument, 0, nullptr},
    {"fg_extend_softclip_thresh", required_argument, 0, nullptr},
    {"bam_output", required_argument, 0, nullptr},
    {"max_region_size", required_argument, 0, nullptr},
    {"expect_dcov_MK", required_argument, 0, nullptr},
    {"output_assemble_metric", no_argument, 0, nullptr},
    {"clean_nocall_base", required_argument, 0, nullptr},
    {"min_base_qual_as", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Begins with the first caller's defaults, so a default changed in HapCallerParam reaches both
// callers unless it is overridden here. phase_every_mode keeps the phasing setting outside GVCF
// mode, where the constructor would otherwise clear it.
HapCallerParam velkarisDefaults() {
  HapCallerParam p;
  p.exclude_mask = 0;
  p.clip_flags = 0;  // soft-clipped bases stay in every clip
  p.assemble_mode = 8;
  p.own_assembly_qual = true;
  p.max_non_path_vertices = 100000;
  p.cap_min_depth = true;
  p.phase_every_mode = true;
  p.warn_long_indels = true;
  p.profile_spread = false;
  return p;
}

// Text that does not start with a number gives 0 and trailing characters are ignored, so an option
// with a limited range has to test the result itself.
int32_t toInt(const char* text) { return int32_t(std::strtol(text, nullptr, 10)); }

// The inner quotes are part of the value: a VCF header line carries its description in double
// quotes.
const char kPgtDescription[] =
    "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to "
    "one another\"";
const char kPidDescription[] =
    "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) "
    "connects records within a phasing group\"";

// Static objects whose constructors take the option tables. They stand after the tables because
// objects of one source file are initialised in the order of their definition.
TemplateAlgoBuilder<Zizudavovu> g_zizudavovuBuilder("Zizudavovu", "Zizudavovu", kHapCallerOptions);
TemplateAlgoBuilder<Velkaris> velkarisBuilder("Velkaris", "Velkaris", kVelkarisOptions);

}  // namespace

// ------------------------------------------------------------------ parsers

bool parseKmerSizes(std::vector<int32_t>& sizes, const char* value) {
  const bool append = value[0] == '+';
  const char* p = value + (append ? 1 : 0);
  // Works on a copy, so a bad item leaves the caller's list untouched. With sizes 10 and 25, "+45"
  // gives 10, 25, 45, while "45" alone replaces the list.
  std::vector<int32_t> out = append ? sizes : std::vector<int32_t>();
  while (*p) {
    char* end = nullptr;
    errno = 0;
    // Base 0 also reads hexadecimal and octal: 0x19 and 031 both mean 25.
    const long v = std::strtol(p, &end, 0);
    // An item must hold a number and end at a comma or at the end.
    if (end == p || errno != 0 || (*end != ',' && *end != 0) || v < 1 || v > 0x7fffffff) return false;
    out.push_back(int32_t(v));
    p = *end == ',' ? end + 1 : end;
  }
  // A lone "+" adds nothing and is refused, as is an empty value. On success the list is therefore
  // never empty, which the minimum taken in the constructor depends on.
  if (out.empty() || out.size() == (append ? sizes.size() : 0)) return false;
  sizes = std::move(out);
  return true;
}

// Replaces the mask rather than adding to it, so "indel" alone switches SNPs off. Case does not
// matter, and a word not known here sets no bit.
void parseVarType(int32_t& mask, const char* value) {
  mask = 0;
  const std::string text = value;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string word = text.substr(from, comma - from);
    if (strcasecmp(word.c_str(), "snp") == 0) mask |= 1;
    else if (strcasecmp(word.c_str(), "indel") == 0) mask |= 2;
    else if (strcasecmp(word.c_str(), "bnd") == 0) mask |= VariantCallAlgo::kTypeBreakend;
    // After the last word this is one past the text's size, which ends the loop.
    from = comma + 1;
  }
}

// Reads "name=number" items separated by commas. Empty text gives true and an empty map, a
// repeated name keeps its last value, and out is replaced only when the whole text has parsed.
bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out) {
  std::map<std::string, double> map;
  size_t from = 0;
  while (from < text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(from, comma - from);
    const size_t eq = item.find('=');
    // Refuses an item without '=' and one with nothing after it, such as "a=".
    if (eq == std::string::npos || eq + 1 >= item.size()) return false;
    const char* number = item.c_str() + eq + 1;
    char* end = nullptr;
    const double v = std::strtod(number, &end);
    if (end == number || *end != 0) return false;
    map[item.substr(0, eq)] = v;
    from = comma + 1;
  }
  out = std::move(map);
  return true;
}

// Finds the most alternate alleles i for which the number of genotypes, C(i + ploidy, ploidy), is
// at most 1000000. For ploidy 2, 1412 alleles give 998991 genotypes and 1413 give 1000405, so the
// result is 1412. The ploidy must be at least 1, which the option parser ensures: with 0 the count
// would stay at 1 and the loop would not end.
int32_t deriveMaxAltAlleles(int32_t ploidy) {
  const uint64_t p = uint64_t(ploidy);
  for (uint64_t i = 2;; ++i) {
    // C(i + p, p) equals C(i + p, i), so the product runs over the smaller of the two. For i = 3
    // and p = 2 it takes two steps: 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10.
    const uint64_t lo = std::min(i, p), hi = std::max(i, p);
    // C(i + p, p) as a running product: each partial quotient is itself a
    // binomial coefficient, so the division is exact at every step.
    uint64_t c = 1;
    for (uint64_t k = 1; k <= lo; ++k) c = c * (hi + k) / k;
    // The search starts at 2, so at least one alternate allele is allowed however high the ploidy
    // is.
    if (c > 1000000) return int32_t(i - 1);
  }
}

// ------------------------------------------------------------------ histograms

void AssemblyHistograms::add(const AssemblyHistograms& o) {
  // Adds only the bins both vectors have; the target never grows, so the histograms being combined
  // need the same sizes.
  auto sum = [](std::vector<int64_t>& a, const std::vector<int64_t>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  };
  sum(orgHaplotypeCount, o.orgHaplotypeCount);
  sum(unmatchedReadRatio, o.unmatchedReadRatio);
  sum(haplotypeCount, o.haplotypeCount);
  sum(poorReadRatio, o.poorReadRatio);
}

void AssemblyHistograms::print(FILE* out) const {
  // Prints the bins and returns their sum. As it is called inside the argument list of the fprintf
  // calls below, the bins reach the output before the line with their total.
  auto counters = [out](const std::vector<int64_t>& v) {
    int64_t total = 0;
    for (int64_t x : v) {
      std::fprintf(out, "%ld\t", long(x));
      total += x;
    }
    return total;
  };
  std::fprintf(out, "hist_org_hcnt : \n");
  // One call prints the total of the histogram just listed and the title of the next, so these
  // statements cannot be reordered one by one.
  std::fprintf(out, "\ntot_cnt=%ld\nhist_unmatched_read_ratio : \n", long(counters(orgHaplotypeCount)));
  std::fprintf(out, "\ntot_cnt=%ld\n", long(counters(unmatchedReadRatio)));
  std::fprintf(out, "hist_hcnt : \n");
  std::fprintf(out, "\ntot_cnt=%ld\nhist_poor_read_ratio : \n", long(counters(haplotypeCount)));
  std::fprintf(out, "\ntot_cnt=%ld\n", long(counters(poorReadRatio)));
}

// ------------------------------------------------------------------ Zizudavovu

Zizudavovu::Result::~Result() {
  // Cleans up a result that was never merged. merge() clears vcfResult and bamPart as it hands
  // them on, so files already passed to a writer are not removed here.
  if (vcfResult && !vcfResult->tmp.empty()) ::unlink(vcfResult->tmp.c_str());
  delete vcfResult;
  if (!bamPart.empty()) cleanup::remove(bamPart);
}

// An estimate: the BAM part's path and the histograms are left out, and a result without a VCF
// part counts as 1024 bytes.
int64_t Zizudavovu::Result::memoryUsage() const {
  int64_t bytes = vcfResult ? vcfResult->memoryUsage() : 1024;
  for (const PieceRange& r : ranges) bytes += 256 + int64_t(r.blocks.size());
  return bytes;
}

// The last member of the flavour is the clip_flags bit that trim_soft_clip sets: 1 for this
// caller, 2 for the other.
Zizudavovu::Zizudavovu(DriverContext* ctx, int argc, char** argv)
    : Zizudavovu(ctx, argc, argv, Flavour{kHapCallerOptions, HapCallerParam(), 1}) {}

Velkaris::Velkaris(DriverContext* ctx, int argc, char** argv)
    : Zizudavovu(ctx, argc, argv, Flavour{kVelkarisOptions, velkarisDefaults(), 2}) {}

Zizudavovu::Zizudavovu(DriverContext* ctx, int argc, char** argv, const Flavour& flavour)
    : VariantCallAlgo(ctx, argv[0]), param(flavour.defaults) {
  setCommandLine(argc, argv);
  OptionSet set;
  set.addAll(static_cast<const OptionSet::Option*>(flavour.options));
  // Help needs only the option table. Returning here leaves the object without header, model and
  // tables, so it is not fit for a run.
  if (ctx->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] output.vcf[.gz]", &set);
    return;
  }
  // Always throws, so the code after a failed check can rely on the condition it tested.
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  std::vector<std::string> annotations;
  std::string givenPath;
  bool mergeMode = false;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else fail("unknown option");
    // Null for options declared without an argument; their branches below must not read arg.
    const char* arg = optarg;
    if (opt == "annotation") {
      splitAnnotationList(arg, annotations);
    } else if (opt == "dbsnp") {
      dbsnpPath = arg;
    } else if (opt == "call_conf") {
      callConf = std::strtod(arg, nullptr);
    } else if (opt == "emit_conf") {
      emitConf = std::strtod(arg, nullptr);
    } else if (opt == "emit_mode") {
      if (strcasecmp(arg, "variant") == 0) emitMode = kEmitVariant;
      else if (strcasecmp(arg, "confident") == 0) emitMode = kEmitConfident;
      else if (strcasecmp(arg, "all") == 0) emitMode = kEmitAll;
      else if (strcasecmp(arg, "gvcf") == 0) emitMode = kEmitGVCF;
      else fail(std::string("unknown emit mode ") + arg);
    } else if (opt == "given") {
      givenPath = arg;
    } else if (opt == "gq_bands") {
      if (!parseGQBands(gqBands, arg)) fail(std::string("invalid GQ bands ") + arg);
    } else if (opt == "kmer_sizes") {
      if (!parseKmerSizes(param.kmer_sizes, arg))
        fail(std::string("kmer size list ") + (arg[0] == '+' ? arg + 1 : arg));
    } else if (opt == "kmer_missing_rate") {
      param.kmer_missing_rate = std::strtod(arg, nullptr);
    } else if (opt == "merge") {
      mergeMode = true;
    } else if (opt == "max_alt_alleles") {
      param.max_alt_alleles = toInt(arg);
      if (param.max_alt_alleles < 0) fail(std::string("invalid max_alt_alleles ") + arg);
    } else if (opt == "min_base_qual" || opt == "min_map_qual") {
      // The range is tested on the long before it is narrowed, so a value too large for 32 bits is
      // refused instead of being cut to one that fits.
      const long v = std::strtol(arg, nullptr, 10);
      if (v < 0 || v > 255) fail("invalid " + opt + " " + arg);
      (opt == "min_base_qual" ? param.min_base_qual : param.min_map_qual) = int32_t(v);
    } else if (opt == "pcr_indel_model") {
      // The position in this table is the parameter's value, from 0 for NONE to 3 for
      // CONSERVATIVE, and goes to PairHMM::makeHaploModel as it is. The order must not change.
      static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
      int32_t m = -1;
      for (int32_t i = 0; i < 4; ++i)
        if (strcasecmp(arg, kModels[i]) == 0) m = i;
      if (m < 0) fail(std::string("invalid PCR indel model ") + arg);
      param.pcr_indel_model = m;
    } else if (opt == "phasing") {
      // The sign matters later: a positive value fails for a ploidy other than 2, while a negative
      // one phases diploid samples and is quietly cleared for the rest.
      param.phasing = toInt(arg);
    } else if (opt == "phmm_chunk_size") {
      param.phmm_chunk_size = toInt(arg);
    } else if (opt == "phmm_param") {
      param.phmm_param = arg;
    } else if (opt == "ploidy") {
      param.ploidy = toInt(arg);
      if (param.ploidy < 1) fail(std::string("invalid ploidy ") + arg);
    } else if (opt == "prune_factor") {
      param.prune_factor = toInt(arg);
    } else if (opt == "refconf_margin") {
      param.refconf_margin = toInt(arg);
    } else if (opt == "trim_soft_clip") {
      param.clip_flags |= flavour.trimSoftClipBit;
    } else if (opt == "var_type") {
      parseVarType(varTypeMask, arg);
    } else if (opt == "filter_chimeric_reads") {
      param.exclude_mask |= 0x10000;
    } else if (opt == "min_base_qual_as") {
      param.min_base_qual_as = toInt(arg);
    } else if (opt == "assemble_mode") {
      // Only modes 0-4 (with or without the multi-k-mer bit 8) run an
      // assembler; any other leaves a region with no reference haplotype.
      const long v = std::strtol(arg, nullptr, 10);
      // Masking out bit 8 leaves the base mode: 12 becomes 4 and passes, 13 becomes 5 and fails.
      // Negative values stay negative under the mask and fail too.
      if ((v & ~8L) < 0 || (v & ~8L) > 4) fail(std::string("invalid assemble_mode ") + arg);
      param.assemble_mode = int32_t(v);
    } else if (opt == "assemble_qlen") {
      param.assemble_qlen = toInt(arg);
    } else if (opt == "resample_depth") {
      param.resample_depth = toInt(arg);
    } else if (opt == "resample_read_len") {
      // The depth estimate divides by it.
      param.resample_read_len = toInt(arg);
      if (param.resample_read_len < 1) fail(std::string("invalid resample_read_len ") + arg);
    } else if (opt == "fg_extend_softclip") {
      // Has to come before the general "fg_" branch, which would take this name as well. The
      // comparison is exact, so fg_extend_softclip_thresh still goes to that branch. Only the
      // value 1 switches it on.
      param.featureGraph.fg_extend_softclip = toInt(arg) == 1;
    } else if (opt.compare(0, 3, "fg_") == 0) {
      setFeatureGraphOption(param.featureGraph, opt, arg, name);
    } else if (opt == "bam_output") {
      bamOutputPath = arg;
    } else if (opt == "max_region_size") {
      // Cutting a gap into pieces of at most this size never ends below 1.
      param.max_region_size = toInt(arg);
      if (param.max_region_size < 1) fail(std::string("invalid max_region_size ") + arg);
    } else if (opt == "expect_dcov_MK") {
      param.expect_dcov_MK = toInt(arg);
    } else if (opt == "output_assemble_metric") {
      param.output_assemble_metric = true;
    } else if (opt == "clean_nocall_base") {
      param.clean_nocall_base = toInt(arg) != 0;
    }
  }
  if (optind >= argc) fail("missing output file");
  // In merge mode the arguments after the output are the partial files; otherwise the output must
  // be the last one.
  if (!mergeMode && argc - optind > 1) fail("extra argument after output");
  outputPath = argv[optind];
  if (mergeMode) {
    if (ctx->mode != kModeNonTraversal) fail("--merge must not have input reference or bam files");
    if (argc - optind < 2) fail("no partial files for merge");
    claimOutput(outputPath, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), outputPath.c_str()));
    claimIndex(outputPath, vcf_index_path(outputPath));
    modeMask = 1 << kModeNonTraversal;
    // For "--merge out.vcf a.vcf b.vcf" three arguments remain, so two paths are passed, starting
    // after the output. The whole merge runs inside the constructor, which then returns without
    // the set-up for calling.
    mergePartialFiles(argc - optind - 1, argv + optind + 1);
    return;
  }
  if (!ctx->reference) fail(ctx->reads ? "missing reference" : "missing reference and bam input");
  if (!ctx->reads) fail("missing bam input");
  if (!givenPath.empty()) {
    // Given alleles and reference blocks would both claim the sites between
    // the given records.
    if (emitMode == kEmitGVCF) fail("cannot specify a given vcf in gvcf emit mode");
    given = std::make_unique<VCFCache>(givenPath.c_str());
    std::vector<Contig> contigs;
    ContigMap map;
    // Fills both the contig list and the name map that the given VCF is checked against, so it
    // must come before checkContigs.
    ctx->reference->getContigs(contigs, map);
    if (!given->checkContigs(contigs, map, false))
      fail("contigs in vcf " + givenPath + " are not compatible with the reference");
    requireContigInReference(ctx->reference, *given, name);
    // The sites are read along the whole genome.
    given->setThreads(ctx->pool);
  }
  claimInput(dbsnpPath, true);
  claimInput(givenPath, true);
  claimOutput(outputPath, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), outputPath.c_str()));
  claimIndex(outputPath, vcf_index_path(outputPath));
  openDbsnp();
  if (!bamOutputPath.empty()) {
    claimOutput(bamOutputPath);
    claimIndex(bamOutputPath, index_names::index_of(bamOutputPath, index_names::Format::kBam));
    SamHeaderBuilder builder(ctx->reads->getHeader());
    // The writer takes ownership of the built header and frees it in its destructor. The file
    // itself is opened later, in init().
    bamWriter = std::make_unique<HapBamWriter>(builder.build(), WriterOptions());
  }
  // Applied before the removals below, so an annotation that the mode rules out stays out even
  // when the user asked for it.
  if (!annotations.empty()) parseAnnotations(annotations);
  if (emitMode == kEmitGVCF) {
    // Overrides call_conf and emit_conf from the command line: in GVCF mode both thresholds are 0
    // whatever was given.
    callConf = 0;
    emitConf = 0;
    for (const char* a : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(a);
  } else if (!param.phase_every_mode) {
    // Clears even an explicit request for phasing, so the ploidy check below cannot fail in this
    // case.
    param.phasing = 0;
  }
  removeInfoAnnotation("MQ0");
  // The PGT and PID fields are declared only when phasing remains on for a diploid sample.
  if (param.phasing != 0) {
    if (param.ploidy == 2) {
      header.addFormat("PGT", "1", "String", kPgtDescription);
      header.addFormat("PID", "1", "String", kPidDescription);
    } else if (param.phasing > 0) {
      fail("phasing is only support for diploid samples");
    } else {
      param.phasing = 0;
    }
  }
  pairhmm = PairHMM::makeHaploModel(param.pcr_indel_model);
  // The model comes first and the user's values are set on it afterwards. Bad syntax and values
  // the model refuses are reported separately.
  if (!param.phmm_param.empty()) {
    std::map<std::string, double> values;
    if (!parsePhmmParam(param.phmm_param, values)) fail("invalid phmm_param format " + param.phmm_param);
    if (!pairhmm->setParams(values)) fail("invalid phmm_param settings " + param.phmm_param);
  }
  // Zero asks for the limit to be derived. This waits until all options are read, because ploidy
  // may follow max_alt_alleles on the command line.
  if (param.max_alt_alleles == 0) param.max_alt_alleles = deriveMaxAltAlleles(param.ploidy);
  // Uses the smallest k-mer size and a ratio that shrinks with ploidy: 0.5 / 2 = 0.25 for a
  // diploid sample. The size list must not be empty, or the minimum would have no element to read.
  MultiKmerAssembler::initParameters(param.multiKmer,
                                     *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end()),
                                     param.prune_factor, 0.5 / param.ploidy, param.kmer_missing_rate, 80.0);
  buildRefLikelihoodTable(baseLikelihoodTable, param.ploidy);
  if (const char* dbgloc = std::getenv("dbgloc")) {
    const ContigMap names = context->reference ? context->reference->contigNames() : ContigMap();
    readDebugRegions(dbgloc, context->reference ? &names : nullptr);
  }
}

Zizudavovu::~Zizudavovu() = default;

void Zizudavovu::init() {
  // Every given site is written, also below the calling threshold.
  if (given) header.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", nullptr);
  // Runs before the BAM is opened, so a failure here leaves no BAM file begun.
  VariantCallAlgo::init();
  if (bamWriter) bamWriter->open(bamOutputPath.c_str());
}

void Zizudavovu::finish() {
  VariantCallAlgo::finish();
  // Writes the records that the merges left in the heap, then closes the file. It throws if init()
  // has not opened the writer.
  if (bamWriter) bamWriter->close();
  if (param.output_assemble_metric) {
    FILE* info = outputs::info_stream();
    histograms.print(info);
    std::fflush(info);
  }
}

void Zizudavovu::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  // Takes ownership at once, so a throw further down still frees the result and removes the files
  // it has not handed on.
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  // The earlier pieces' ranges, in the part the last piece's result names.
  for (PieceRange& range : r->ranges) {
    auto* piece = new VariantCallAlgo::Result;
    piece->contigIndex = range.index.release();
    // The packed bytes hold the first block and then the last one, so both are read through the
    // same cursor in that order.
    const char* p = range.blocks.data();
    piece->first.unpack(p);
    piece->last.unpack(p);
    piece->bound = range.bound;
    // The pieces share one temporary file, the one named by vcfResult, so a result with ranges
    // must have a vcfResult. partContinues marks that a further piece of this file follows; the
    // last piece is merged after the loop without it.
    piece->tmp = r->vcfResult->tmp;
    piece->partContinues = true;
    VariantCallAlgo::merge(shard, piece);
  }
  VariantCallAlgo::Result* vcf = r->vcfResult;
  // Cleared before the call, so that the destructor of r neither deletes the object nor unlinks
  // its file once the base class has been given it.
  r->vcfResult = nullptr;
  VariantCallAlgo::merge(shard, vcf);
  if (bamWriter && !r->bamPart.empty()) {
    const std::string part = r->bamPart;
    // HapBamWriter::merge removes the part itself, also when appending fails, so the path is
    // cleared first to keep the destructor from removing it again. Without a BAM writer the path
    // stays with r and is cleaned up there.
    r->bamPart.clear();
    bamWriter->merge(part.c_str());
  }
  // The shard's counts are summed here and printed once, in finish().
  if (param.output_assemble_metric && r->histograms) histograms.add(*r->histograms);
}

Algo::Engine* Zizudavovu::createEngine(WalkerContext* ctx, int) { return new Engine(ctx, this); }

