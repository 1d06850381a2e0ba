/*
 * Sets up and finishes a tumor/normal somatic variant calling run; the per-region work belongs to
 * the engine that createEngine() makes. Construction takes either a command line, which passes
 * through applyOptions(), or ready-made parameters, and both routes end in setup(), which checks
 * inputs, claims outputs and maps read groups to the tumor and normal samples. init() relies on
 * those sample indexes to build the header and open the VCF writer. Shard results then pass
 * through merge(), and finish() closes the optional area info table. With --merge, the constructor
 * itself joins partial files and setup() is skipped.
 */
#include "algo/onco/somatic_caller.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <unistd.h>
#include <variant>

#include "algo/onco/known_sites.h"
#include "readdata/index/genome_index.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/log10_math.h"
#include "base/logger.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"

namespace {

Logger logger("Onco2Algo");

// Each name here needs a matching branch in applyOptions(), or an entry in numericFields() or
// flagOptions(); otherwise the command line accepts the option and applyOptions() then rejects it
// as unknown. A row with 0 in the third column is identified by its index, while dbsnp is
// identified by its letter 'd'. The row with a null name ends the table.
const OptionSet::Option kSomaticCallerOptions[] = {
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 10)"},
    {"pcr_indel_model", required_argument, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)"},
    {"phasing", required_argument, 0, "Disable/enable phasing: 0 or 1 (default: 1)"},
    {"phmm_chunk_size", required_argument, 0, nullptr},
    {"prune_factor", required_argument, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"assemble_mode", required_argument, 0, nullptr},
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
    {"normal_sample", required_argument, 0, "Normal sample name"},
    {"tumor_sample", required_argument, 0, "Tumor sample name"},
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"cosmic", required_argument, 0, "Cosmic file", OptionSet::kIndexedInput},
    {"pon", required_argument, 0, "Panel-of-normal file", OptionSet::kIndexedInput},
    {"detect_pon", no_argument, 0, "Turn on PON VCF generation mode"},
    {"min_init_tumor_lod", required_argument, 0, "Minimum tumorLOD for candidate selection (default: 4.0)"},
    {"min_init_normal_lod", required_argument, 0, "Minimum normalLOD for candidate selection (default: 0.5)"},
    {"min_tumor_lod", required_argument, 0, "Minimum tumorLOD (default: 6.3)"},
    {"min_normal_lod", required_argument, 0, "Minimum normalLOD (default: 2.2)"},
    {"min_dbsnp_normal_lod", required_argument, 0, "Minimum normalLOD at dbSNP site (default: 5.5)"},
    {"max_normal_alt_cnt", required_argument, 0, nullptr},
    {"max_normal_alt_qsum", required_argument, 0, nullptr},
    {"max_normal_alt_frac", required_argument, 0, nullptr},
    {"min_tumor_allele_frac", required_argument, 0, nullptr},
    {"tumor_contamination_frac", required_argument, 0, "Estimated tumor contamination fraction (default: 0.)"},
    {"normal_contamination_frac", required_argument, 0, "Estimated normal contamination fraction (default: 0.)"},
    {"contamination_downsample_mode", required_argument, 0, nullptr},
    {"kmer_sizes", required_argument, 0, nullptr},
    {"min_map_qual", required_argument, 0, nullptr},
    {"no_mapq_cap", required_argument, 0, nullptr},
    {"ignore_normal_lod_loc", required_argument, 0, nullptr},
    {"filter_str_contraction", required_argument, 0, nullptr},
    {"filter_clustered_read_position", required_argument, 0,
     "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)"},
    {"min_pir_median", required_argument, 0,
     "Threshold of median read position for clustered \nread position filter (default: 10.)"},
    {"min_pir_mad", required_argument, 0,
     "Threshold of MAD read position for clustered read \nposition filter (default: 3.)"},
    {"filter_strand_bias", required_argument, 0, "Disable/enable strand bias filter: 0 or 1 (default: 0)"},
    {"min_strand_bias_lod", required_argument, 0, "Minimum strand bias LOD (default: 2.0)"},
    {"min_strand_bias_power", required_argument, 0, "Minimum strand bias power (default: 0.9)"},
    {"output_original_names", no_argument, 0, nullptr},
    {"max_error_per_read", required_argument, 0, nullptr},
    {"clip_by_minbq", required_argument, 0, nullptr},
    {"filter_t_alt_frac", required_argument, 0, nullptr},
    {"min_noramlLOD_active", required_argument, 0, nullptr},
    {"max_normalAlt_active", required_argument, 0, nullptr},
    {"area_info", required_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

using P = DAzideduvedu::Param;
using Field = std::variant<int32_t P::*, float P::*, double P::*>;

// Options that only carry a number into the field of the same name.
const std::map<std::string, Field>& numericFields() {
  // Built on the first call and shared afterwards. A new plain numeric option needs a row in the
  // option table and an entry here, but no branch in applyOptions(), unless its value has a range
  // to check.
  static const std::map<std::string, Field> fields = {
      {"phmm_chunk_size", &P::phmm_chunk_size},
      {"prune_factor", &P::prune_factor},
      {"assemble_mode", &P::assemble_mode},
      {"resample_depth", &P::resample_depth},
      {"resample_read_len", &P::resample_read_len},
      {"fg_min_depth", &P::fg_min_depth},
      {"fg_min_indel_support", &P::fg_min_indel_support},
      {"fg_min_indel_ratio", &P::fg_min_indel_ratio},
      {"fg_min_snp_support", &P::fg_min_snp_support},
      {"fg_min_snp_ratio", &P::fg_min_snp_ratio},
      {"fg_min_scaffold_support", &P::fg_min_scaffold_support},
      {"fg_max_haplotype", &P::fg_max_haplotype},
      {"fg_extend_softclip_thresh", &P::fg_extend_softclip_thresh},
      {"min_init_tumor_lod", &P::min_init_tumor_lod},
      {"min_init_normal_lod", &P::min_init_normal_lod},
      {"min_tumor_lod", &P::min_tumor_lod},
      {"min_normal_lod", &P::min_normal_lod},
      {"min_dbsnp_normal_lod", &P::min_dbsnp_normal_lod},
      {"max_normal_alt_cnt", &P::max_normal_alt_cnt},
      {"max_normal_alt_qsum", &P::max_normal_alt_qsum},
      {"max_normal_alt_frac", &P::max_normal_alt_frac},
      {"min_tumor_allele_frac", &P::min_tumor_allele_frac},
      {"tumor_contamination_frac", &P::tumor_contamination_frac},
      {"normal_contamination_frac", &P::normal_contamination_frac},
      {"contamination_downsample_mode", &P::contamination_downsample_mode},
      {"min_pir_median", &P::min_pir_median},
      {"min_pir_mad", &P::min_pir_mad},
      {"min_strand_bias_lod", &P::min_strand_bias_lod},
      {"min_strand_bias_power", &P::min_strand_bias_power},
      {"max_error_per_read", &P::max_error_per_read},
      {"filter_t_alt_frac", &P::filter_t_alt_frac},
      {"min_noramlLOD_active", &P::min_noramlLOD_active},
      {"max_normalAlt_active", &P::max_normalAlt_active},
  };
  return fields;
}

// Options that each switch one bit of param.filter_flags. The bits must fit in uint8_t, the type
// that applyOptions() uses for the mask when it clears one.
const std::map<std::string, uint8_t>& flagOptions() {
  static const std::map<std::string, uint8_t> flags = {
      {"no_mapq_cap", DAzideduvedu::kNoMapqCap},
      {"ignore_normal_lod_loc", DAzideduvedu::kIgnoreNormalLodLoc},
      {"filter_str_contraction", DAzideduvedu::kFilterStrContraction},
      {"filter_clustered_read_position", DAzideduvedu::kFilterClusteredReadPosition},
      {"filter_strand_bias", DAzideduvedu::kFilterStrandBias},
  };
  return flags;
}

// Whole-text decimal integer within int32.
bool wholeInt(const std::string& text, int32_t& out) {
  // Without this test an empty text would pass: strtol returns 0 and leaves end on the terminating
  // zero, which looks like a complete parse.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Three ways to fail: a value outside long sets errno, trailing text as in "12x" leaves end on
  // 'x', and where long has 64 bits "3000000000" parses but exceeds INT32_MAX. On failure out
  // keeps its earlier value.
  if (errno != 0 || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

// Floating-point counterpart of wholeInt(), for text such as "6.3" or "1e-5". Unlike wholeInt() it
// stores into out before the checks, so the caller must not use out when the result is false.
bool somaticWholeDouble(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == 0;
}

TemplateAlgoBuilder<DAzideduvedu> g_dAzideduveduBuilder("DAzideduvedu", "DAzideduvedu", kSomaticCallerOptions);

// INFO annotations that setup() withdraws by name. That happens before init() calls
// initAnnotators(), so the removals are already in force when the annotators are set up.
const char* const kRemovedInfo[] = {"AC", "AF",      "AN",  "DP",           "MLEAC",           "MLEAF",
                                    "MQ", "MQ0",     "QD",  "FS",           "SOR",             "BaseQRankSum",
                                    "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

// Column line of the area info table, written once by setup(). merge() appends the rows of each
// shard unchanged, so the part files must hold rows in this column order and no header of their
// own.
const char kAreaHeader[] =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy\t"
    "hap_cnt\tphase_span\n";

}  // namespace

// Values in force before any option is applied. The command line constructor calls this ahead of
// applyOptions(), because some options modify a default instead of replacing it: kmer_sizes with a
// leading '+' extends the {10, 25} set here.
void DAzideduvedu::Param::setDefaults() {
  kmer_sizes = {10, 25};
  max_normal_alt_cnt = 1;
  prune_factor = 2;
  min_base_qual = 10;
  assembly_min_base_qual = 10;
  phmm_chunk_size = 12800;
  pcr_indel_model = 1;
  assemble_mode = 1;
  resample_depth = 10000;
  resample_read_len = 100;
  fg_extend_softclip_thresh = -10;
  min_tumor_allele_frac = 0.00001f;
}

// ------------------------------------------------------------------ construction

DAzideduvedu::DAzideduvedu(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  // Comes before the parse loop, so the command line is recorded in the order in which it was
  // given.
  setCommandLine(argc, argv);
  OptionSet set;
  set.addAll(kSomaticCallerOptions);
  // Help stops here, before options are parsed or setup() runs, so it needs no output name,
  // reference or reads. The object is then only partly set up, which is why init() also returns
  // early in this mode.
  if (ctx->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] output.vcf[.gz]", &set);
    return;
  }
  OptionMap options;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    // The parser returns 'd' for dbsnp and 0 for the options that have no letter. Only in the
    // second case is idx used to find the name.
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else throw std::invalid_argument(name + ": unknown option ");
    // Stays empty for options that take no argument, where optarg is null.
    std::optional<std::string> arg;
    if (optarg) arg = optarg;
    auto& slot = options[opt];
    // Every panel given is used; any other option keeps its last value.
    if (opt != "cosmic" && opt != "pon") slot.clear();
    slot.push_back(arg);
  }
  param.setDefaults();
  applyOptions(options, argc - optind, argv + optind, true);
}

// Entry for callers that already hold parameters and paths, with no option parsing and no merge
// mode. setDefaults() is not called, so p must arrive with its values filled in; setup() still
// applies its own checks to them.
DAzideduvedu::DAzideduvedu(DriverContext* ctx, const char* algoName, const Param& p, const Inputs& in)
    : VariantCallAlgo(ctx, algoName), param(p) {
  normalSample = in.normalSample;
  tumorSample = in.tumorSample;
  dbsnpPath = in.dbsnpPath;
  areaInfoPath = in.areaInfoPath;
  outputPath = in.outputPath;
  cosmicPaths = in.cosmicPaths;
  ponPaths = in.ponPaths;
  if (!in.commandLine.empty()) addCommandLineHeader(in.commandLine);
  setup();
}

// finish() sets areaInfo to null, so this closes the stream only when the run ended before
// finish() reached it. Errors on close are not reported here.
DAzideduvedu::~DAzideduvedu() {
  if (areaInfo) std::fclose(areaInfo);
}

// Works in two stages: first each option value is moved into a field, then the positional
// arguments are read, with args[0] as the output and any others as partial files. Bad input throws
// std::invalid_argument prefixed with the algorithm name. With strict false, unknown options are
// skipped instead of ending the run.
void DAzideduvedu::applyOptions(const OptionMap& options, int count, char** args, bool strict) {
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  auto invalidValue = [&](const std::string& opt, const std::string& text) {
    throw std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s\n"), name.c_str(), opt.c_str(), text.c_str()));
  };
  auto integer = [&](const std::string& opt, const std::string& text) {
    int32_t v = 0;
    if (!wholeInt(text, v)) invalidValue(opt, text);
    return v;
  };
  // Options arrive in the map's order, not that of the command line, so no branch may depend on
  // another having run. That is why merge only sets a flag here and is acted on after the loop.
  for (const auto& [opt, values] : options) {
    for (const std::optional<std::string>& value : values) {
      // An option without an argument gives empty text. The switches ignore it, while the integer
      // and floating-point branches reject it.
      const std::string text = value.value_or("");
      if (opt == "min_base_qual" || opt == "fg_min_base_qual") {
        int32_t v = 0;
        // Both quality thresholds must lie within 0 to 255. fail() throws, so the assignments
        // below are reached only with a valid value.
        if (!wholeInt(text, v) || v < 0 || v > 255) fail("invalid " + opt + " " + text);
        if (opt == "fg_min_base_qual") {
          param.fg_min_base_qual = v;
        } else {
          param.min_base_qual = v;
          // The assembly threshold follows min_base_qual and has no option of its own;
          // fg_min_base_qual leaves it alone.
          param.assembly_min_base_qual = v;
        }
      } else if (opt == "pcr_indel_model") {
        static const char* const models[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
        // The position in models is the value stored, so the order of the names matters. Case is
        // ignored: "Hostile" gives 1, the same as the default, and a name not in the list leaves m
        // at -1.
        int32_t m = -1;
        for (int32_t i = 0; i < 4; ++i)
          if (strcasecmp(text.c_str(), models[i]) == 0) m = i;
        if (m < 0) fail("invalid PCR indel model " + text);
        param.pcr_indel_model = m;
      } else if (opt == "phasing") {
        param.phasing = integer(opt, text) != 0;
      } else if (opt == "clip_by_minbq") {
        param.clip_by_minbq = integer(opt, text) != 0;
      } else if (opt == "fg_extend_softclip") {
        // Only the value 1 turns this on, whereas phasing and clip_by_minbq take any nonzero
        // integer as on.
        param.fg_extend_softclip = integer(opt, text) == 1;
      } else if (opt == "min_map_qual") {
        const int32_t v = integer(opt, text);
        // One option drives three thresholds, which keeps them equal when it is given.
        param.fg_min_map_qual = param.min_map_qual = param.call_min_map_qual = v;
      } else if (auto f = flagOptions().find(opt); f != flagOptions().end()) {
        // Only the lowest bit counts: "1" sets the flag, "0" clears it, and "2" clears it as well.
        // The other flags in the mask keep their state.
        if (integer(opt, text) & 1) param.filter_flags |= f->second;
        else param.filter_flags &= uint8_t(~f->second);
      } else if (opt == "kmer_sizes") {
        std::string list = text;
        // A leading '+' adds to the current list, so with the defaults "+35" gives {10, 25, 35},
        // while a plain "35" gives {35}.
        if (!list.empty() && list[0] == '+') list.erase(0, 1);
        else param.kmer_sizes.clear();
        // Each item in the base its prefix names; the assemblers need a
        // size of at least 1.
        const char* p = list.c_str();
        while (true) {
          char* end = nullptr;
          errno = 0;
          const long k = std::strtol(p, &end, 0);
          // Base 0 means that "0x10" is 16 and "010" is 8. The test end == p catches an item with
          // no digits, so an empty list, a doubled comma and a trailing comma, as in "10,", are
          // all refused.
          if (end == p || errno != 0 || (*end != ',' && *end != 0) || k < 1 || k > INT32_MAX)
            fail("kmer size list " + list);
          param.kmer_sizes.push_back(int32_t(k));
          if (*end == 0) break;
          p = end + 1;
        }
      } else if (opt == "normal_sample") {
        normalSample = text;
      } else if (opt == "tumor_sample") {
        tumorSample = text;
      } else if (opt == "area_info") {
        areaInfoPath = text;
      } else if (opt == "dbsnp") {
        dbsnpPath = text;
        // The reader the run reads (see openKnownSites), opened once.
        if (context->reference) {
          dbsnp = std::make_unique<VCFCache>(dbsnpPath.c_str());
          requireContigLinesFit(context->reference, *dbsnp, name, false);
        }
      } else if (opt == "cosmic") {
        cosmicPaths.push_back(text);
      } else if (opt == "pon") {
        ponPaths.push_back(text);
      } else if (opt == "detect_pon") {
        param.detect_pon = true;
      } else if (opt == "output_original_names") {
        useRealSampleNames = true;
      } else if (opt == "merge") {
        mergeMode_ = true;
      } else if (auto n = numericFields().find(opt); n != numericFields().end()) {
        // Resolves the member's type at compile time: int32_t fields take the strict integer
        // parser, float and double fields the floating-point one. The value is parsed as double
        // and then converted to the field's type.
        std::visit(
            [&](auto member) {
              using T = std::remove_reference_t<decltype(param.*member)>;
              if constexpr (std::is_same_v<T, int32_t>) {
                param.*member = integer(opt, text);
              } else {
                double v = 0;
                if (!somaticWholeDouble(text, v)) invalidValue(opt, text);
                param.*member = T(v);
              }
            },
            n->second);
      } else if (strict) {
        fail("unknown option ");
      }
    }
  }
  // The first positional argument is the output. Further ones are allowed only with --merge, where
  // they name the partial files and at least one is required.
  if (count < 1) fail("missing output file");
  if (!mergeMode_ && count > 1) fail("extra argument after output");
  outputPath = args[0];
  if (!mergeMode_) {
    setup();
    return;
  }
  // From here on the whole merge runs inside the constructor. The output and its index are claimed
  // first, so a refused claim ends the run before any partial file is read.
  if (context->mode != kModeNonTraversal) fail("--merge must not have input reference or bam files");
  if (count < 2) fail("no partial files for merge");
  claimOutput(outputPath);
  claimIndex(outputPath, vcf_index_path(outputPath));
  modeMask = 1 << kModeNonTraversal;
  mergePartialFiles(count - 1, args + 1);
}

// Checks the inputs and prepares what the run shares, for both constructors. The order matters:
// input checks come before the outputs are claimed, and the sample indexes must be known before
// the pair HMM is built from normalIndex.
void DAzideduvedu::setup() {
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  if (!context->reference && !context->reads) fail("missing reference and bam input");
  if (!context->reference) fail("missing reference");
  if (!context->reads) fail("missing bam input");
  // The depth estimate divides by the read length, and assembly modes above
  // 4 (span bit aside) run no assembler: a run would call nothing and look
  // successful.
  if (param.resample_read_len < 1) fail("invalid resample_read_len " + std::to_string(param.resample_read_len));
  // Bit 8 is the span switch and is masked out before the range test. Mode 9 is 1 plus the switch
  // and passes, 12 is 4 plus the switch and passes, while 13 leaves 5 and fails.
  if ((param.assemble_mode & ~8) > 4 || param.assemble_mode < 0)
    fail("invalid assemble_mode " + std::to_string(param.assemble_mode));
  trimmer.keepIndelBoundaries = (param.assemble_mode & 8) != 0;
  // Opened here so that a missing or misnamed file ends the run before any work.
  openKnownSites(*this, cosmicPaths, cosmic, ponPaths, pon);
  claimOutput(outputPath);
  claimIndex(outputPath, vcf_index_path(outputPath));

  buildSomaticBaseTable(baseTable);
  // Built from the final parameter values, so changing min_strand_bias_lod after setup() would not
  // reach this table.
  strandPower.build(param.power_max_depth, param.power_error_rate, 0.0, param.min_strand_bias_lod, 0.0);

  // The environment variable dbgloc selects regions for debug output; parseDebugRegions()
  // describes its syntax. Unset, it leaves the regions and level untouched.
  if (const char* dbg = std::getenv("dbgloc")) parseDebugRegions(dbg, context->reference, debugRegions, debugLevel);

  // One sample cannot be both: its reads would all go to one side.
  if (!normalSample.empty() && normalSample == tumorSample) fail("tumor and normal sample names must be different.");
  const MergedHeader* mh = context->reads->getHeader();
  bool unused = false;
  if (mh) {
    // Assigns samples to the tumor and normal roles by their SM names. Several read groups may
    // share a sample, so one whose index has already been assigned is skipped and not counted as a
    // second tumor or normal.
    for (const ReadGroup& rg : mh->readGroups) {
      // The test for a non-negative index is needed because an unassigned tumorIndex or
      // normalIndex is negative too, and a read group without a sample could otherwise match it.
      if (rg.sampleIndex >= 0 && (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex)) continue;
      const std::string sample = rg.sample ? rg.sample : "";
      bool isTumor = false, isNormal = false;
      // In panel-of-normals mode whatever sample the reads carry plays the tumor role and names
      // are not compared. A second distinct sample then fails as a multiple tumor id.
      if (param.detect_pon) {
        isTumor = true;
      } else if (sample == tumorSample) {
        isTumor = true;
      } else if (sample == normalSample) {
        isNormal = true;
      } else {
        unused = true;
      }
      if (isTumor) {
        if (tumorIndex >= 0) fail("multiple tumor sample id");
        tumorIndex = rg.sampleIndex;
        // Takes the name from the read group, so that addHeaderLines() can write it when original
        // names are requested.
        if (param.detect_pon) tumorSample = sample;
      } else if (isNormal) {
        if (normalIndex >= 0) fail("multiple normal sample id");
        normalIndex = rg.sampleIndex;
      }
    }
  }
  // Missing samples are reported before unused ones. With a misspelled tumor name both conditions
  // hold, and this order gives the message that names the wrong SM tag.
  if (tumorIndex < 0) fail("tumor sample SM tag \"" + tumorSample + "\" is not present in the bam file");
  if (!normalSample.empty() && normalIndex < 0)
    fail("normal sample SM tag \"" + normalSample + "\" is not present in the bam file");
  if (unused) fail("the input bam file has SM tags that are not being used");

  if (!areaInfoPath.empty()) {
    claimOutput(areaInfoPath, name + ": failed to create area info file.");
    areaInfo = outputs::open_stream(areaInfoPath, "w");
    if (!areaInfo) {
      // Saved at once, since building the message below may change errno.
      const int e = errno;
      throw std::runtime_error(with_explanation(name + ": failed to create area info file.",
                                                areaInfoPath + ": " + std::strerror(e)));
    }
    std::fputs(kAreaHeader, areaInfo);
  }

  // normalIndex is still negative when no normal sample was given. The setParams() calls that
  // follow adjust this model, so they must come after it is made.
  pairHmm = PairHMM::makeTumorNormalModel(param.pcr_indel_model, normalIndex);
  if (param.filter_flags & kNoMapqCap) pairHmm->setParams({{"tumor:mapQualCap", 60.0}});
  // One error budget per read for both samples: the model's poorly-modelled
  // filter and the calling step's error limit count the same errors.
  if (!pairHmm->setParams({{"maxErrorsForRead", param.max_error_per_read}}))
    fail("invalid max_error_per_read " + std::to_string(param.max_error_per_read));

  emitMode = kEmitVariant;
  for (const char* n : kRemovedInfo) removeInfoAnnotation(n);
  trimmer.snpPadding = 50;
}

// ------------------------------------------------------------------ run

void DAzideduvedu::init() {
  modeMask |= 6;
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  Algo::init();
  extend_log10_caches(5);
  // Priors for 2 and 4 chromosomes. Each table has n + 1 entries, indexed by the number of variant
  // copies from 0 to n. The indel rate is one eighth of the SNP rate.
  for (int32_t n : {2, 4}) {
    snpPriors[n].assign(size_t(n + 1), 0.0);
    indelPriors[n].assign(size_t(n + 1), 0.0);
    computePriors(snpPriors[n], nullptr, 0.001);
    computePriors(indelPriors[n], nullptr, 0.000125);
  }
  // The header must be complete before the writer is created and writes it. The annotation
  // requests made in addHeaderLines() must likewise be in place when initAnnotators() runs.
  addHeaderLines();
  initAnnotators();
  writer = createVCFWriter(name, outputPath, splitGroups, header,
                           IndexOptions("vcf", context->mode == kModeSharded, emitMode == kEmitGVCF));
  writer->setThreads(context->pool);
  const auto byAssembly = header.getContigsByAssembly();
  if (!byAssembly.empty() && writer->index()) writer->index()->setContigs(byAssembly.begin()->second);
  writer->writeHeader(header);
}

double DAzideduvedu::computePriors(std::vector<double>& priors, const std::vector<double>* given, double h) {
  const size_t n = priors.size();
  if (n < 2) {
    if (n == 1) priors[0] = 0.0;
    return n == 1 ? 0.0 : 0.0;
  }
  double sum = 0.0;
  if (given) {
    // The given list leaves out entry 0, which is derived from the others, so it must be one
    // shorter than priors.
    if (given->size() != n - 1) {
      std::fprintf(stderr, "Input priors length != #chromosomes\n");
      throw std::runtime_error("Invalid input priors");
    }
    for (size_t i = 1; i < n; ++i) {
      priors[i] = std::log10((*given)[i - 1]);
      sum += (*given)[i - 1];
    }
  } else {
    for (size_t i = 1; i < n; ++i) {
      priors[i] = std::log10(h / double(i));
      sum += h / double(i);
    }
  }
  // A sum above 1 would make the remainder negative and its logarithm undefined. For the h / i
  // series the limit printed, h / sum, is the largest h that still fits: with three entries the
  // sum is 1.5h, so the limit is about 0.667.
  if (sum > 1.0) {
    std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / sum);
    throw std::runtime_error("Invalid sum of priors");
  }
  priors[0] = std::log10(1.0 - sum);
  return priors[0];
}

// Declares the filters, FORMAT and INFO keys and sample columns of the output. Keys tied to an
// optional feature are declared only when that feature is on, so the header depends on param and
// must be built after the options are final.
void DAzideduvedu::addHeaderLines() {
  static const char* const filters[][2] = {
      {"PASS", "Accept as a confident somatic mutation"},
      {"alt_allele_in_normal", "Evidence seen in the normal sample"},
      {"clustered_events", "Clustered events observed in the tumor"},
      {"germline_risk", "Evidence indicates this site is germline, not somatic"},
      {"homologous_mapping_event", "More than three events were observed in the tumor"},
      {"multi_event_alt_allele_in_normal", "Multiple events observed in tumor and normal"},
      {"panel_of_normals", "Seen in at least 2 samples in the panel of normals"},
      {"str_contraction", "Site filtered due to contraction of short tandem repeat region"},
      {"t_lod_fstar", "Tumor does not meet likelihood threshold"},
      {"triallelic_site", "Site filtered because more than two alt alleles pass tumor LOD"},
      {"low_t_alt_frac", "Site filtered due to low alt allele fraction"},
  };
  auto filter = [&](const char* id, const char* text) {
    // Replaces a generic definition the header may already carry (PASS).
    header.removeItem("FILTER", id);
    header.addItem("FILTER", id, "Description", ("\"" + std::string(text) + "\"").c_str(), nullptr);
  };
  for (const auto& f : filters) filter(f[0], f[1]);
  header.addStandardFormat("AD");
  header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
  header.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  header.addStandardFormat("GQ");
  header.addStandardFormat("GT");
  if (param.phasing) {
    header.addFormat("PGT", "1", "String",
                     "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                     "relation to one another\"");
    header.addFormat("PID", "1", "String",
                     "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                     "samples) connects records within a phasing group\"");
  }
  header.addStandardFormat("PL");
  header.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header.addInfo("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
  header.addInfo("HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\"");
  header.addInfo("MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\"");
  header.addInfo("MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\"");
  header.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
  header.addInfo("PON", "1", "Integer", "\"Count from Panel of Normals\"");
  header.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  for (const char* n : {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(n);
  for (const char* n : {"RPA", "RU", "STR"}) addInfoAnnotation(n);
  if (param.rank_sum_per_sample)
    for (const char* n :
         {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
      addFormatAnnotation(n);
  // Replaces any samples already in the header. The tumor column comes first, and the normal
  // column exists only if setup() found a normal sample.
  header.samples.clear();
  header.addSample(useRealSampleNames ? tumorSample.c_str() : "TUMOR");
  if (normalIndex >= 0) header.addSample(useRealSampleNames ? normalSample.c_str() : "NORMAL");
  if (param.filter_flags & kFilterClusteredReadPosition) {
    filter("clustered_read_position", "Evidence for somatic variant clusters near the ends of reads");
    for (const char* n : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
      addInfoAnnotation(n);
  }
  if (param.filter_flags & kFilterStrandBias) {
    filter("strand_artifact", "Evidence for alt allele comes from one read direction only");
    header.addInfo("TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\"");
    header.addInfo("TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\"");
    header.addInfo("TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\"");
    header.addInfo("TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\"");
  }
  // Per sample, so a FORMAT key.
  if (param.ann_entropy) header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

// Takes ownership of result, which must be this class's own Result type, since the cast is
// unchecked. The calls go to the base class first, then the shard's area info rows are appended. A
// null result is ignored.
void DAzideduvedu::merge(const Shard& shard, Algo::Result* result) {
  if (!result) return;
  std::unique_ptr<Result> r(static_cast<Result*>(result));
  // The inner result is the base's from here on, also when its merge throws
  // (a full disk): deleted there, it must not be deleted again here.
  Algo::Result* inner = r->inner;
  r->inner = nullptr;
  VariantCallAlgo::merge(shard, inner);
  if (r->areaTemp.empty()) return;
  if (areaInfo) {
    // Each region is called by one shard only: the rows go in as they are.
    appendPartFile(name, r->areaTemp, areaInfo, areaInfoPath);
    return;
  }
  // With no table open there is nowhere to put the rows, so the temporary file is just deleted.
  cleanup::remove(r->areaTemp);
}

// Copies one part file to the end of an open stream and deletes it afterwards. The deletion comes
// last, so a failed write leaves the part file in place. The output name serves only for the error
// message.
void appendPartFile(const std::string& name, const std::string& from, FILE* to, const std::string& output) {
  FILE* in = std::fopen(from.c_str(), "r");
  if (!in) {
    std::fprintf(stderr, "%s: %s\n", from.c_str(), std::strerror(errno));
    throw std::runtime_error(name + ": failed to open temp file");
  }
  char buffer[16384];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (std::fwrite(buffer, 1, n, to) != n) {
      // Kept before fclose(), which may overwrite errno and hide the reason for the failed write.
      const int e = errno;
      std::fclose(in);
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                          output.c_str(), std::strerror(e)));
    }
  }
  std::fclose(in);
  cleanup::remove(from);
}

// The base class finishes first, then the area info table is closed. Writes to it are buffered, so
// a full disk may show up only at this close, which is why the result is checked.
void DAzideduvedu::finish() {
  VariantCallAlgo::finish();
  if (!areaInfo) return;
  FILE* f = areaInfo;
  // Cleared before anything can throw, so the destructor does not close the same stream a second
  // time.
  areaInfo = nullptr;
  errno = 0;
  // Must be read before fclose(), after which the stream can no longer be queried. If an earlier
  // write failed but the close succeeds, errno is still 0 and the message falls back to EIO.
  const bool bad = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || bad)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                        areaInfoPath.c_str(), std::strerror(errno ? errno : EIO)));
}

// Reads a comma-separated list of regions with an optional "#level" at the end. For example,
// "chr1:100-200,chr2#3" gives two regions and level 3; without '#' the level is 1. Empty items and
// items that do not parse are dropped without an error.
void DAzideduvedu::parseDebugRegions(const char* value, const FAHandle* reference,
                                     std::vector<std::pair<std::string, Interval>>& regions, int& level) {
  regions.clear();
  const ContigMap names = reference ? reference->contigNames() : ContigMap();
  std::string text = value;
  level = 1;
  // The level is read before the text is cut at '#', so the region loop sees only the list. A '#'
  // with no number after it gives level 0.
  if (const size_t hash = text.find('#'); hash != std::string::npos) {
    level = std::atoi(text.c_str() + hash + 1);
    text.resize(hash);
  }
  size_t from = 0;
  // The last item sets from to size + 1, which ends the loop. An empty text makes one pass with an
  // empty item and adds nothing.
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(from, comma - from);
    Interval iv;
    if (!item.empty() && parseInterval(iv, item.data(), reference ? &names : nullptr)) {
      const std::string contig = iv.contig;
      iv.contig = nullptr;  // points into `item`; the name is kept beside it
      regions.emplace_back(contig, iv);
    }
    from = comma + 1;
  }
}

// Returns the debug level if iv overlaps a listed region, otherwise 0. A region with contig "*"
// matches any interval. Ends are exclusive: a region from 100 to 200 does not match an interval
// that begins at 200.
int DAzideduvedu::debugLevelAt(const Interval& iv) const {
  for (const auto& [contig, r] : debugRegions) {
    if (contig == "*") return debugLevel;
    if (iv.contig && contig == iv.contig && r.begin < iv.end && iv.begin < r.end) return debugLevel;
  }
  return 0;
}

Algo::Engine* DAzideduvedu::createEngine(WalkerContext* ctx, int) { return new Engine(ctx, this); }

