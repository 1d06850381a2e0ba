/*
 * Runs an SNV/indel detector and a structural-variant detector as one algorithm over a shared
 * traversal of the reads. The constructor does the whole setup: parseWords collects the command
 * line, applyOptions turns it into the parameter blocks, and the run mode then decides which paths
 * are claimed and which detectors exist. During traversal the engine forwards each call to the
 * engines of both detectors, and their two results travel as a pair until merge splits them again.
 * Merging partial files takes another route and finishes inside the constructor, without any
 * detector.
 */
#include "algo/onco/pelwick.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "readdata/index/genome_index.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/strfmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_sorter.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// A name needs a row here to be parsed at all, and code in parseWords or applyOptions that looks
// it up to have an effect. The third column is what parse returns: 'd' for dbsnp, and 0 for the
// others, which are then identified by their row index. The all-null row ends the table.
const OptionSet::Option kOptions[] = {
    {"max_locus_gap", required_argument, 0, nullptr},
    {"min_read_support", required_argument, 0, nullptr},
    {"max_seq_padding", required_argument, 0, nullptr},
    {"min_mut_len", required_argument, 0, nullptr},
    {"init_min_read_support", required_argument, 0, nullptr},
    {"min_maq_sv", required_argument, 0, nullptr},
    {"sv_data_tmp_output", required_argument, 0, nullptr},
    {"sv_mate_tmp_output", required_argument, 0, nullptr},
    {"MinSVSize", required_argument, 0, nullptr},
    {"MaxSVSize", required_argument, 0, nullptr},
    {"MinMutLen", required_argument, 0, nullptr},
    {"MinReadSupport", required_argument, 0, nullptr},
    {"InitMinMutLen", required_argument, 0, nullptr},
    {"InitMinReadSupport", required_argument, 0, nullptr},
    {"gaptolinit", required_argument, 0, nullptr},
    {"svtype", required_argument, 0, nullptr},
    {"MinSVMatchedLen", required_argument, 0, nullptr},
    {"isize_margin", required_argument, 0, nullptr},
    {"MinReadPairSupport", required_argument, 0, nullptr},
    {"normal_sample", required_argument, 0, "Normal sample name"},
    {"tumor_sample", required_argument, 0, "Tumor sample name"},
    {"min_map_qual", required_argument, 0, nullptr},
    {"syn_mode", no_argument, 0, nullptr},
    {"max_isize", required_argument, 0, nullptr},
    {"min_isize", required_argument, 0, nullptr},
    {"min_base_qual", required_argument, 0, "Minimal base quality to consider (default: 10)"},
    {"pcr_indel_model", required_argument, 0, "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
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
    {"normal_sample", required_argument, 0, nullptr},
    {"tumor_sample", required_argument, 0, nullptr},
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"cosmic", required_argument, 0, "Cosmic file", OptionSet::kIndexedInput},
    {"pon", required_argument, 0, "Panel-of-normal file", OptionSet::kIndexedInput},
    {"min_init_tumor_lod", required_argument, 0, "Minimum tumorLOD for canidate selection (default: 4.0)"},
    {"min_init_normal_lod", required_argument, 0, "Minimum normalLOD for canidate selection (default: 0.5)"},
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
    {"no_mapq_cap", required_argument, 0, nullptr},
    {"ignore_normal_lod_loc", required_argument, 0, nullptr},
    {"filter_str_contraction", required_argument, 0, nullptr},
    {"max_error_per_read", required_argument, 0, nullptr},
    {"clip_by_minbq", required_argument, 0, nullptr},
    {"filter_t_alt_frac", required_argument, 0, nullptr},
    {"min_noramlLOD_active", required_argument, 0, nullptr},
    {"max_normalAlt_active", required_argument, 0, nullptr},
    {"max_fisher_pv_active", required_argument, 0, nullptr},
    {"area_info", required_argument, 0, nullptr},
    {"given", required_argument, 0, "Call only the variants given in a vcf file", OptionSet::kIndexedInput},
    {"ann_entropy", no_argument, 0, nullptr},
    {"snv:syn_min_tlod_lowmq", required_argument, 0, nullptr},
    {"snv:syn_min_taf_lowmq", required_argument, 0, nullptr},
    {"snv:syn_min_nlodf_lowmq", required_argument, 0, nullptr},
    {"snv:syn_min_nlod_lowmq_db", required_argument, 0, nullptr},
    {"snv:syn_max_pv", required_argument, 0, nullptr},
    {"snv:syn_max_pv2", required_argument, 0, nullptr},
    {"snv:syn_alt_in_normal_qss", required_argument, 0, nullptr},
    {"snv:syn_alt_in_normal_nafhc_lowmq", required_argument, 0, nullptr},
    {"snv:syn_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"snv:syn_cluster_ecnt", required_argument, 0, nullptr},
    {"snv:syn_cluster_min_ed", required_argument, 0, nullptr},
    {"snv:syn_homologuous_ecnt", required_argument, 0, nullptr},
    {"snv:syn_multievents_alt_in_normal_ecnt", required_argument, 0, nullptr},
    {"snv:syn_multievents_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"indel:syn_min_tlod_lowmq", required_argument, 0, nullptr},
    {"indel:syn_min_taf_lowmq", required_argument, 0, nullptr},
    {"indel:syn_min_nlodf_lowmq", required_argument, 0, nullptr},
    {"indel:syn_min_nlod_lowmq_db", required_argument, 0, nullptr},
    {"indel:syn_max_pv", required_argument, 0, nullptr},
    {"indel:syn_max_pv2", required_argument, 0, nullptr},
    {"indel:syn_alt_in_normal_qss", required_argument, 0, nullptr},
    {"indel:syn_alt_in_normal_nafhc_lowmq", required_argument, 0, nullptr},
    {"indel:syn_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"indel:syn_cluster_ecnt", required_argument, 0, nullptr},
    {"indel:syn_cluster_min_ed", required_argument, 0, nullptr},
    {"indel:syn_homologuous_ecnt", required_argument, 0, nullptr},
    {"indel:syn_multievents_alt_in_normal_ecnt", required_argument, 0, nullptr},
    {"indel:syn_multievents_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"snv:chrx:syn_min_tlod_lowmq", required_argument, 0, nullptr},
    {"snv:chrx:syn_min_taf_lowmq", required_argument, 0, nullptr},
    {"snv:chrx:syn_min_nlodf_lowmq", required_argument, 0, nullptr},
    {"snv:chrx:syn_min_nlod_lowmq_db", required_argument, 0, nullptr},
    {"snv:chrx:syn_max_pv", required_argument, 0, nullptr},
    {"snv:chrx:syn_max_pv2", required_argument, 0, nullptr},
    {"snv:chrx:syn_alt_in_normal_qss", required_argument, 0, nullptr},
    {"snv:chrx:syn_alt_in_normal_nafhc_lowmq", required_argument, 0, nullptr},
    {"snv:chrx:syn_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"snv:chrx:syn_cluster_ecnt", required_argument, 0, nullptr},
    {"snv:chrx:syn_cluster_min_ed", required_argument, 0, nullptr},
    {"snv:chrx:syn_homologuous_ecnt", required_argument, 0, nullptr},
    {"snv:chrx:syn_multievents_alt_in_normal_ecnt", required_argument, 0, nullptr},
    {"snv:chrx:syn_multievents_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"indel:chrx:syn_min_tlod_lowmq", required_argument, 0, nullptr},
    {"indel:chrx:syn_min_taf_lowmq", required_argument, 0, nullptr},
    {"indel:chrx:syn_min_nlodf_lowmq", required_argument, 0, nullptr},
    {"indel:chrx:syn_min_nlod_lowmq_db", required_argument, 0, nullptr},
    {"indel:chrx:syn_max_pv", required_argument, 0, nullptr},
    {"indel:chrx:syn_max_pv2", required_argument, 0, nullptr},
    {"indel:chrx:syn_alt_in_normal_qss", required_argument, 0, nullptr},
    {"indel:chrx:syn_alt_in_normal_nafhc_lowmq", required_argument, 0, nullptr},
    {"indel:chrx:syn_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"indel:chrx:syn_cluster_ecnt", required_argument, 0, nullptr},
    {"indel:chrx:syn_cluster_min_ed", required_argument, 0, nullptr},
    {"indel:chrx:syn_homologuous_ecnt", required_argument, 0, nullptr},
    {"indel:chrx:syn_multievents_alt_in_normal_ecnt", required_argument, 0, nullptr},
    {"indel:chrx:syn_multievents_alt_in_normal_nhc_lowmq", required_argument, 0, nullptr},
    {"sv_mask_ext", required_argument, 0, "Mask range for detected sv (default: 1000) (in syn_mode 4; elsewhere the default is 0: no masking)"},
    {"sv_map_cmd", required_argument, 0, "Command to re-align low mapping qual reads"},
    {"output_sv_pileup", no_argument, 0, nullptr},
    {"sv_debug", no_argument, 0, nullptr},
    {"disable_detector", required_argument, 0, nullptr},
    {"enable_detector", required_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {"merge_sv_data", no_argument, 0, nullptr},
    {"merge_sv_mate", no_argument, 0, nullptr},
    {"sv_solver", no_argument, 0, nullptr},
    {"keep_tmp_output", no_argument, 0, nullptr},
    {"pre_output", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Pelwick> builder("Pelwick", "Pelwick", kOptions);

using P = DAzideduvedu::Param;
using Field = std::variant<int32_t P::*, float P::*, double P::*, bool P::*>;

// The options that carry one number into one field, with their bounds.
struct NumberRow {
  const char* name;
  // The kind of pointer held picks the parser: float and double fields go through
  // parseDoubleOption, int32_t and bool fields through parseIntOption. A row whose field changes
  // type therefore needs no other edit.
  Field field;
  // Kept as double for every kind of field. A double holds each int32_t value exactly, so casting
  // the bounds back for an integer field loses nothing.
  double min, max;
};

}  // namespace

// Turns the two error codes of parse_int_range into exceptions with different texts: EINVAL
// reports an invalid value, ERANGE reports the bound that was missed. The bounds passed in also
// shape the message, so INT_MIN and INT_MAX should be used for a side without a limit.
int32_t parseIntOption(const char* text, const char* option, const std::string& algo, int32_t min, int32_t max) {
  int v = 0;
  const int rc = parse_int_range(text, min, max, &v);
  if (rc == EINVAL)
    throw std::runtime_error(qv::format(ERRFMT("%s: Invalid %s value %s\n"), algo.c_str(), option, text));
  if (rc == ERANGE) {
    std::string why;
    // An unlimited side is left out of the text: bounds 0 and INT_MAX read "not an integer >= 0",
    // while 0 and 255 read "out of range [0, 255]".
    if (max == INT_MAX && min != INT_MIN) why = qv::format("not an integer >= %d", min);
    else if (min == INT_MIN && max != INT_MAX) why = qv::format("not an integer <= %d", max);
    else why = qv::format("out of range [%d, %d]", min, max);
    throw std::runtime_error(qv::format(ERRFMT("%s: %s val %s is %s\n"), algo.c_str(), option, text, why.c_str()));
  }
  return v;
}

// The floating-point twin of parseIntOption. An open lower side is written -DBL_MAX, because
// DBL_MIN is the smallest positive normal double and not the lowest value.
double parseDoubleOption(const char* text, const char* option, const std::string& algo, double min, double max) {
  double v = 0;
  const int rc = parse_double_range(text, min, max, &v);
  if (rc == EINVAL)
    throw std::runtime_error(qv::format(ERRFMT("%s: Invalid %s value %s\n"), algo.c_str(), option, text));
  if (rc == ERANGE) {
    std::string why;
    // With %f the bounds print with six decimals, so a fraction limited to 0 and 1 reads "out of
    // range [0.000000, 1.000000]".
    if (max == DBL_MAX && min != -DBL_MAX) why = qv::format("not a double >= %f", min);
    else if (min == -DBL_MAX && max != DBL_MAX) why = qv::format("not a double <= %f", max);
    else why = qv::format("out of range [%f, %f]", min, max);
    throw std::runtime_error(qv::format(ERRFMT("%s: %s val %s is %s\n"), algo.c_str(), option, text, why.c_str()));
  }
  return v;
}

// ------------------------------------------------------------------ construction

Pelwick::Pelwick(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 1 << kModeTraversal) {
  snvInputs.commandLine = algoCommandLine(ctx, argc, argv);
  // Help mode ends here with both detectors null and no path claimed, which is why init returns
  // early for this mode too.
  if (ctx->mode == kModeHelp) {
    OptionSet set;
    set.addAll(kOptions);
    printUsage(kUsageReadsAndReference, "[algo_options] output.vcf[.gz]", &set);
    return;
  }
  // These two must run in this order and before any path is chosen. applyOptions reads what
  // parseWords stored, and it can still switch the structural-variant detector off when --given is
  // used, which changes the branch taken below.
  parseWords(argc, argv);
  applyOptions();

  auto fail = [&](const char* text) { throw std::invalid_argument(name + text); };
  if (positional.empty()) fail(": missing output file");
  // Only a merge takes further words after the output: there the first word is the output and the
  // remaining ones are the partial files to read.
  if (settings.merge_mode == 0 && positional.size() > 1) fail(": extra argument after output");
  outputPath = positional[0];

  if (settings.merge_mode != 0) {
    // A merge needs no reads, so it is accepted only in the non-traversal mode. That mode's bit
    // joins modeMask on this path alone; without a merge the mask ends up as traversal plus
    // sharded.
    if (context->mode != kModeNonTraversal) fail(": --merge must not have input reference or bam files");
    if (positional.size() < 2) fail(": no partial files for merge");
    modeMask |= 1 << kModeNonTraversal;
    // The pointers refer to the strings inside positional, so positional must not change until
    // mergePartialFiles has returned.
    std::vector<char*> parts;
    for (size_t i = 1; i < positional.size(); ++i) parts.push_back(positional[i].data());
    claimOutput(outputPath);
    claimIndex(outputPath, vcf_index_path(outputPath));
    mergePartialFiles(int(parts.size()), parts.data());
    return;
  }

  const bool sharded = context->mode == kModeSharded;
  // This is a reference, so each assignment to preOutput below sets the output path of the
  // SNV/indel stage. All of them have to come before snvDetector is built from snvInputs.
  std::string& preOutput = snvInputs.outputPath;
  if (settings.solver) {
    if (sharded) fail(": --sv_solver and sharded mode are exclusive");
    if (preOutput.empty() || svInputs.dataPath.empty() || svInputs.matePath.empty())
      fail(": --sv_solver requires options --pre_output -data_tmp_output --mate_tmp_output");
    // A solver run builds no detectors. It starts from three existing files, the joined calls and
    // the two evidence files, and that is why all three options are mandatory here.
    snvVcfPath = preOutput;
    dataPath = svInputs.dataPath;
    matePath = svInputs.matePath;
    // The joined calls and evidence of the earlier stages are this run's
    // inputs: none of them may be the output.
    claimInput(preOutput, true);
    claimInput(dataPath, true);
    claimInput(matePath, true);
  } else if (sharded) {
    // A shard writes its SNV/indel calls straight to the output path, so a separate --pre_output
    // would name a second place for the same calls. The evidence files must be named by the user
    // unless the structural-variant detector is off.
    if (!preOutput.empty()) fail(": sharded mode doesn't need --pre_output\n");
    if (!settings.sv_disabled && (svInputs.dataPath.empty() || svInputs.matePath.empty()))
      fail(": sharded mode requires options --data_tmp_output --mate_tmp_output\n");
    preOutput = outputPath;
    snvVcfPath = outputPath;
    dataPath = svInputs.dataPath;
    matePath = svInputs.matePath;
  } else if (settings.sv_disabled) {
    // With no structural-variant stage to follow, the SNV/indel calls are the final result and go
    // directly to the output. As in the sharded case, outputPath now belongs to that stage, and
    // the claim below is skipped.
    preOutput = outputPath;
    snvVcfPath = outputPath;
  }
  // The combined VCF is this algorithm's own output whenever the SV stage runs.
  if (settings.solver || (!sharded && !settings.sv_disabled)) {
    claimOutput(outputPath);
    claimIndex(outputPath, vcf_index_path(outputPath));
  }
  // Intermediates, read back by the SV stage and the merge and removed at the
  // end: the evidence files are named from the first, the SNV/indel calls
  // are written to a temporary named from the second. Registered temporaries
  // both, never files a user finds.
  svInputs.outputPath = outputs::temp_stem(context->tmpdir, outputPath) + "_sv.data";
  // preOutput can still be empty here only in an unsharded run with the structural-variant
  // detector on and no --pre_output. A path the user did name is used as it stands and gets no
  // temporary name.
  if (preOutput.empty()) snvInputs.tempOutputName = outputs::temp_stem(context->tmpdir, outputPath) + "_pre.vcf.gz";
  if (!settings.solver) {
    // Built even when the snv_indel detector is disabled; createEngine then leaves its engine out.
    // The parameters and inputs are passed at this point, so every change to them has to be made
    // earlier in the constructor.
    snvDetector = std::make_unique<DAzideduveduNovo>(context, name.c_str(), snvParam, snvInputs, synThresholds);
    if (!settings.sv_disabled) {
      claimOutput(svInputs.dataPath);
      claimIndex(svInputs.dataPath, vcf_index_path(svInputs.dataPath));
      claimOutput(svInputs.matePath);
      claimIndex(svInputs.matePath, vcf_index_path(svInputs.matePath));
      svDetector = std::make_unique<TNsv>(context, name, svParam, svInputs);
    }
  }
  modeMask |= 1 << kModeSharded;
}

Pelwick::~Pelwick() = default;

// Sorts the words into three places. Switches and paths that steer the run go directly into
// settings and the input blocks, in command-line order; other options are kept as text in the
// options map, one list per name, for applyOptions to check; what remains is positional. Integer
// text is checked here only for sv_mask_ext.
void Pelwick::parseWords(int argc, char** argv) {
  OptionSet set;
  set.addAll(kOptions);
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    // The short form is mapped to the long name, so -d and --dbsnp add to the same list and the
    // later one wins whichever spelling it used.
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else throw std::invalid_argument(name + ": unknown option ");
    // An option without an argument leaves optarg null and is stored as an empty string. Its
    // presence in the map is what counts later, as with syn_mode and ann_entropy.
    const std::string value = optarg ? optarg : "";
    if (opt == "sv_mask_ext") {
      settings.sv_mask_ext = parseIntOption(value.c_str(), "sv_mask_ext", name, 0, INT_MAX);
      // Remembers that the value came from the user. Without it, applyOptions could not tell a
      // requested range from the built-in default and would reset it to 0 outside syn mode 4.
      maskGiven_ = true;
    } else if (opt == "sv_map_cmd") {
      settings.sv_map_cmd = value;
    } else if (opt == "output_sv_pileup") {
      settings.output_sv_pileup = true;
    } else if (opt == "sv_debug") {
      settings.sv_debug = true;
    } else if (opt == "sv_solver") {
      settings.solver = true;
    } else if (opt == "merge") {
      // The three merge flags share one field, so the last one given decides. Mode 1 goes through
      // GVCFWriter in mergePartialFiles, while modes 2 and 3 both take the VcfFileMerger route; 0
      // means no merge.
      settings.merge_mode = 1;
    } else if (opt == "merge_sv_data") {
      settings.merge_mode = 2;
    } else if (opt == "merge_sv_mate") {
      settings.merge_mode = 3;
    } else if (opt == "disable_detector" || opt == "enable_detector") {
      // Both options share this branch and are applied in the order given, so "--disable_detector
      // sv --enable_detector sv" leaves sv on. Names are matched without regard to case, and a
      // detector that is not listed keeps its state. Whether both ended up off is checked only in
      // applyOptions, once all the words are read.
      const bool off = opt == "disable_detector";
      std::vector<std::string> items;
      split_string(value.c_str(), ",", items);
      for (const std::string& item : items) {
        if (strcasecmp(item.c_str(), "snv_indel") == 0) settings.snv_disabled = off;
        else if (strcasecmp(item.c_str(), "sv") == 0) settings.sv_disabled = off;
        else
          throw std::invalid_argument(
              qv::format(ERRFMT("%s: Unknown detector %s\n"), name.c_str(), item.c_str()));
      }
    } else if (opt == "keep_tmp_output") {
      settings.keep_tmp_output = true;
      context->keepTmpdir = true;
    } else if (opt == "pre_output") {
      snvInputs.outputPath = value;
    } else if (opt == "sv_data_tmp_output") {
      svInputs.dataPath = value;
    } else if (opt == "sv_mate_tmp_output") {
      svInputs.matePath = value;
    } else {
      // Every occurrence is kept. Most readers take the last one, but cosmic and pon use the whole
      // list.
      options[opt].push_back(value);
    }
  }
  for (int i = optind; i < argc; ++i) positional.emplace_back(argv[i]);
}

// Builds the parameters in layers, each overriding the one before: base defaults, then the syn
// mode presets, then the options the user gave. The order matters, because a preset moved below
// the option rows would silently undo a value from the command line. Any bad value throws, so the
// constructor never reaches the detectors with half-checked parameters.
void Pelwick::applyOptions() {
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + text); };
  auto has = [&](const char* opt) { return options.count(opt) != 0; };
  // Requires that has(opt) is true, since at() throws for a name that was not given. The list is
  // then never empty, because an entry is created only together with its first value.
  auto last = [&](const char* opt) -> const std::string& { return options.at(opt).back(); };

  // Defaults.
  P& base = snvParam;
  base.setDefaults();
  // Clears this one bit and leaves the other default filters as they were. The cast is needed
  // because ~ promotes its operand to int. --filter_str_contraction 1 turns the bit on again
  // further down.
  base.filter_flags &= uint8_t(~DAzideduvedu::kFilterStrContraction);
  base.rank_sum_per_sample = true;
  // An index into the models list below: 3 is CONSERVATIVE, the default that the help text
  // promises.
  base.pcr_indel_model = 3;
  base.filter_t_alt_frac = 0.015;
  base.ann_entropy = false;
  base.max_normalAlt_active = 4;
  base.max_fisher_pv_active = 0.0;

  if (settings.sv_disabled && settings.snv_disabled) fail(": sv and snv_indel detectors cannot be both disabled\n");
  if (settings.sv_disabled && settings.solver) fail(": Cannot run --sv_solver when --disable_sv is on\n");
  if (has("given")) {
    settings.sv_disabled = true;
    snvInputs.givenPath = last("given");
    // Given variants switch the structural-variant detector off; with the
    // SNV and indel detector off too nothing would be called.
    if (settings.snv_disabled) fail(": sv and snv_indel detectors cannot be both disabled\n");
  }

  // Syn mode.
  int32_t& synMode = snvParam.syn_mode;
  // The flag selects level 4, the only level the command line can ask for. The environment
  // variable is read afterwards and wins over it, so a value of 0 switches syn mode off even when
  // --syn_mode was given.
  if (has("syn_mode")) synMode = 4;
  if (const char* env = std::getenv("syndbgmode")) synMode = parseIntOption(env, "syndbgmode", name, 0, 4);
  // The structural-variant side only knows on and off, so levels 1 to 4 all become 1 there. Level
  // 4 differs in one more way: it alone keeps the default masking range at the end of this method.
  svParam.syn_mode = synMode != 0 ? 1 : 0;
  if (synMode != 0) {
    // The presets of syn mode, set before the individual options are read so that each can still
    // be overridden. With --min_map_qual 20, for example, the three mapping quality limits go from
    // 6 to 20.
    base.filter_flags |= DAzideduvedu::kNoMapqCap | DAzideduvedu::kIgnoreNormalLodLoc;
    base.pcr_indel_model = 0;
    base.max_error_per_read = 3.0;
    base.fg_min_map_qual = base.min_map_qual = base.call_min_map_qual = 6;
    base.assemble_mode = 4;
    for (int r = 0; r < SynThresholdTable::kRecords; ++r)
      for (int f = 0; f < SynThresholds::kFields; ++f) {
        // The option name is put together from a record prefix and a field name, and the result
        // must match a row of kOptions letter for letter to be found. Outside syn mode these
        // options are collected but not read, so the thresholds keep their initial values.
        const std::string opt = std::string(SynThresholdTable::kPrefixes[r]) + SynThresholds::kNames[f];
        if (has(opt.c_str()))
          synThresholds.records[size_t(r)].at(f) =
              parseDoubleOption(last(opt.c_str()).c_str(), opt.c_str(), name, 0, DBL_MAX);
      }
  }

  // Each sample name goes to both detectors, so that they agree on which reads are tumor and which
  // are normal.
  if (has("normal_sample")) snvInputs.normalSample = svInputs.normalSample = last("normal_sample");
  if (has("tumor_sample")) snvInputs.tumorSample = svInputs.tumorSample = last("tumor_sample");
  // One sample cannot be both: its reads would all go to one side.
  if (!snvInputs.normalSample.empty() && snvInputs.normalSample == snvInputs.tumorSample)
    throw std::invalid_argument(name + ": tumor and normal sample names must be different.");

  // The SNV and indel options, in this order; the first bad value ends it.
  auto number = [&](const NumberRow& row) {
    // An option that was not given leaves its field alone, which keeps the default or the syn mode
    // preset in force.
    if (!has(row.name)) return;
    const char* text = last(row.name).c_str();
    // The visitor is compiled once for each pointer type in Field, and the matching version runs.
    // Inside it, decltype(base.*member) is a reference type, so T has the reference removed;
    // otherwise none of the is_same_v tests would match.
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(base.*member)>;
          if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>)
            base.*member = T(parseDoubleOption(text, row.name, name, row.min, row.max));
          else if constexpr (std::is_same_v<T, bool>)
            base.*member = parseIntOption(text, row.name, name, int32_t(row.min), int32_t(row.max)) != 0;
          else
            base.*member = parseIntOption(text, row.name, name, int32_t(row.min), int32_t(row.max));
        },
        row.field);
  };
  auto numbers = [&](std::initializer_list<NumberRow> rows) {
    for (const NumberRow& row : rows) number(row);
  };
  // Sets or clears one filter bit. An explicit 0 clears it, which is how a user undoes a bit that
  // syn mode has set; leaving the option out changes nothing.
  auto flagBit = [&](const char* opt, uint8_t bit) {
    if (!has(opt)) return;
    if (parseIntOption(last(opt).c_str(), opt, name, 0, 1)) base.filter_flags |= bit;
    else base.filter_flags &= uint8_t(~bit);
  };
  // The upper bound for integer rows without a limit of their own. Being exactly INT_MAX after the
  // cast back, it makes parseIntOption use its "not an integer >=" wording.
  constexpr double kInt = INT_MAX;

  // One value sets the three mapping quality limits of the SNV/indel side and the one of the
  // structural-variant side. The latter can still be replaced by --min_maq_sv, which is read
  // later.
  if (has("min_map_qual")) {
    const int32_t v = parseIntOption(last("min_map_qual").c_str(), "min_map_qual", name, 0, 255);
    base.fg_min_map_qual = base.min_map_qual = base.call_min_map_qual = v;
    svParam.min_maq_sv = v;
    svParam.min_maq_sv_given = true;
  }
  if (has("ann_entropy")) base.ann_entropy = true;
  if (has("min_base_qual"))
    base.min_base_qual = base.assembly_min_base_qual =
        parseIntOption(last("min_base_qual").c_str(), "min_base_qual", name, 0, 255);
  if (has("pcr_indel_model")) {
    // The position in this list is the number stored in pcr_indel_model, so the order must not
    // change: "hostile" in any letter case gives 1. The defaults above, 3 and 0 in syn mode,
    // depend on the same numbering.
    static const char* const models[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
    const std::string& text = last("pcr_indel_model");
    int32_t m = -1;
    for (int32_t i = 0; i < 4; ++i)
      if (strcasecmp(text.c_str(), models[i]) == 0) m = i;
    if (m < 0) fail(": invalid PCR indel model " + text);
    base.pcr_indel_model = m;
  }
  numbers({
      {"phasing", &P::phasing, 0, 1},
      {"phmm_chunk_size", &P::phmm_chunk_size, 0, kInt},
      {"prune_factor", &P::prune_factor, 0, kInt},
      {"assemble_mode", &P::assemble_mode, 0, kInt},
      {"resample_depth", &P::resample_depth, 0, kInt},
      // The depth estimate divides by it.
      {"resample_read_len", &P::resample_read_len, 1, kInt},
      {"fg_min_base_qual", &P::fg_min_base_qual, 0, 255},
      {"fg_min_depth", &P::fg_min_depth, 0, kInt},
      {"fg_min_indel_support", &P::fg_min_indel_support, 0, kInt},
      {"fg_min_indel_ratio", &P::fg_min_indel_ratio, 0, 1},
      {"fg_min_snp_support", &P::fg_min_snp_support, 0, kInt},
      {"fg_min_snp_ratio", &P::fg_min_snp_ratio, 0, 1},
      {"fg_min_scaffold_support", &P::fg_min_scaffold_support, 0, kInt},
      {"fg_max_haplotype", &P::fg_max_haplotype, 0, kInt},
      {"fg_extend_softclip", &P::fg_extend_softclip, 0, 1},
      {"fg_extend_softclip_thresh", &P::fg_extend_softclip_thresh, 0, kInt},
  });
  // The contigs are compared with the reference during setup, so an unsuitable file stops the run
  // before any read is processed. An empty path skips the comparison.
  if (has("dbsnp")) {
    snvInputs.dbsnpPath = last("dbsnp");
    if (!snvInputs.dbsnpPath.empty() &&
        !checkVcfContigs(context->reference, snvInputs.dbsnpPath.c_str(), false))
      fail(": Contigs in vcf " + snvInputs.dbsnpPath + " are not compatible with reference");
  }
  // Every panel given is used.
  if (has("cosmic")) snvInputs.cosmicPaths = options.at("cosmic");
  if (has("pon")) snvInputs.ponPaths = options.at("pon");
  numbers({
      {"min_init_tumor_lod", &P::min_init_tumor_lod, 0, DBL_MAX},
      {"min_init_normal_lod", &P::min_init_normal_lod, 0, DBL_MAX},
      {"min_tumor_lod", &P::min_tumor_lod, 0, DBL_MAX},
      {"min_normal_lod", &P::min_normal_lod, 0, DBL_MAX},
      {"min_dbsnp_normal_lod", &P::min_dbsnp_normal_lod, 0, DBL_MAX},
      {"max_normal_alt_cnt", &P::max_normal_alt_cnt, 0, kInt},
      {"max_normal_alt_qsum", &P::max_normal_alt_qsum, 0, kInt},
      {"max_normal_alt_frac", &P::max_normal_alt_frac, 0, 1},
      {"min_tumor_allele_frac", &P::min_tumor_allele_frac, 0, 1},
      {"tumor_contamination_frac", &P::tumor_contamination_frac, 0, 1},
      {"normal_contamination_frac", &P::normal_contamination_frac, 0, 1},
      {"contamination_downsample_mode", &P::contamination_downsample_mode, 0, kInt},
  });
  // A leading '+' adds to the sizes already set, and without it the list replaces them: "+35"
  // keeps the defaults and appends 35, while "35" leaves only 35.
  if (has("kmer_sizes")) {
    std::string list = last("kmer_sizes");
    if (!list.empty() && list[0] == '+') list.erase(0, 1);
    else base.kmer_sizes.clear();
    std::vector<std::string> pieces;
    split_string(list.c_str(), ",", pieces);
    for (const std::string& piece : pieces) {
      // Each piece in the base its prefix names; the assemblers need a size
      // of at least 1, so an empty piece is refused too.
      char* end = nullptr;
      // strtol sets errno on overflow but does not reset it on success, so an old error would
      // otherwise reject a good number. Base 0 follows the prefix: "25" and "0x19" both give 25,
      // and "010" gives 8. Trailing characters stop the parse early and are caught by the test on
      // *end.
      errno = 0;
      const long k = std::strtol(piece.c_str(), &end, 0);
      if (piece.empty() || *end != 0 || errno != 0 || k < 1 || k > INT_MAX) fail(": kmer size list " + list);
      base.kmer_sizes.push_back(int32_t(k));
    }
    // No size at all would leave the k-mer assembler nothing to build.
    if (base.kmer_sizes.empty()) fail(": kmer size list " + list);
  }
  // These come after the syn mode presets, which switch the first two bits on, so the user's 0 or
  // 1 has the last word.
  flagBit("no_mapq_cap", DAzideduvedu::kNoMapqCap);
  flagBit("ignore_normal_lod_loc", DAzideduvedu::kIgnoreNormalLodLoc);
  flagBit("filter_str_contraction", DAzideduvedu::kFilterStrContraction);
  numbers({
      {"max_error_per_read", &P::max_error_per_read, 0, DBL_MAX},
      {"clip_by_minbq", &P::clip_by_minbq, 0, 1},
      {"filter_t_alt_frac", &P::filter_t_alt_frac, 0, 1},
      {"min_noramlLOD_active", &P::min_noramlLOD_active, 0, DBL_MAX},
      {"max_normalAlt_active", &P::max_normalAlt_active, 0, kInt},
      {"max_fisher_pv_active", &P::max_fisher_pv_active, 0, 1},
  });
  if (has("area_info")) snvInputs.areaInfoPath = last("area_info");

  // The structural-variant options. The rows named like the SV core's
  // settings (MinSVSize and the others) are accepted and change nothing.
  const std::pair<const char*, int32_t TNsv::OncoSVAlgoParam::*> svRows[] = {
      {"max_locus_gap", &TNsv::OncoSVAlgoParam::max_locus_gap},
      {"min_read_support", &TNsv::OncoSVAlgoParam::min_read_support},
      {"max_seq_padding", &TNsv::OncoSVAlgoParam::max_seq_padding},
      {"min_mut_len", &TNsv::OncoSVAlgoParam::min_mut_len},
      {"init_min_read_support", &TNsv::OncoSVAlgoParam::init_min_read_support},
      {"max_isize", &TNsv::OncoSVAlgoParam::max_isize},
      {"min_isize", &TNsv::OncoSVAlgoParam::min_isize},
      {"min_maq_sv", &TNsv::OncoSVAlgoParam::min_maq_sv},
  };
  // Runs after min_map_qual, so the more specific option wins: "--min_map_qual 20 --min_maq_sv 30"
  // gives 20 to the SNV/indel side and 30 to this one, in whichever order they were typed. Only
  // min_maq_sv is capped at 255; the other rows accept any integer from 0 up.
  for (const auto& [opt, field] : svRows)
    if (has(opt))
      svParam.*field = parseIntOption(last(opt).c_str(), opt, name, 0, std::strcmp(opt, "min_maq_sv") == 0 ? 255 : INT_MAX);

  // Masking around structural variants is on by default only in syn mode 4.
  if (!maskGiven_ && synMode != 4) settings.sv_mask_ext = 0;
}

// Called from the constructor with the output already claimed and at least one partial file, so
// paths[0] exists. The whole merge happens before it returns.
void Pelwick::mergePartialFiles(int count, char** paths) {
  if (settings.merge_mode == 1) {
    GVCFWriter writer(name, IndexOptions("vcf", false, false));
    writer.open(outputPath);
    for (int i = 0; i < count; ++i) writer.merge(paths[i]);
    writer.close();
    return;
  }
  // The contig names point into the header's lines: it lives until the merge
  // is done.
  VCFHeader header;
  std::vector<Contig> contigs;
  {
    // The inner block closes the first file before the merge opens its inputs. Only its header is
    // read here, and its contig order is then applied to the records of every part.
    std::unique_ptr<IOHandle> in(IOHandle::create(paths[0], "r"));
    if (!in)
      throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s"), paths[0], std::strerror(errno)));
    header.read(in.get());
    if (in->error() != 0)
      throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s: %s"), paths[0], in->strerror()));
    // Contigs are grouped by assembly, and only the first group is used. An empty map has to be
    // tested before begin() is dereferenced, which the order of the two conditions below ensures.
    const auto byAssembly = header.getContigsByAssembly();
    std::fprintf(stderr, "hdr contig set size %d\n", int(byAssembly.size()));
    // Without contig lines there is no order to merge the records in.
    if (byAssembly.empty() || byAssembly.begin()->second.empty())
      throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s: %s"), paths[0], "no contig lines"));
    contigs = byAssembly.begin()->second;
  }
  // The first file is listed again, because so far only its header has been used.
  std::vector<std::string> inputs(paths, paths + count);
  VcfFileMerger(name, contigs, inputs, outputPath, nullptr);
}

// ------------------------------------------------------------------ run

void Pelwick::init() {
  // In these two modes the constructor returned before creating detectors, so there is nothing to
  // initialise.
  if (context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
  Algo::init();
  // The detectors have to be initialised before the notePart calls below, which read the paths
  // that the detectors settle on for their intermediates.
  if (snvDetector) snvDetector->init();
  if (svDetector) svDetector->init();
  // The intermediates named from the output, made by the stages' init: a
  // failure to write one (or a part or a sorter's chunk of one) names it.
  if (snvDetector && !snvInputs.tempOutputName.empty())
    notePart(static_cast<DAzideduveduNovo*>(snvDetector.get())->outputPath, context->tmpdir, outputPath);
  // The cast of a null pointer stays null, so this also covers runs without a structural-variant
  // detector. Only paths the user left empty are noted; a named evidence file is an output in its
  // own right.
  if (auto* sv = static_cast<TNsv*>(svDetector.get())) {
    if (svInputs.dataPath.empty()) notePart(sv->dataPath, context->tmpdir, outputPath);
    if (svInputs.matePath.empty()) notePart(sv->matePath, context->tmpdir, outputPath);
  }
}

// An engine left null here means that its detector takes no part, and the engine's methods skip
// it. The snv_indel switch needs a test because its detector exists even when disabled, whereas
// svDetector is not built at all when sv is off. Ownership of both engines passes to the returned
// one.
Algo::Engine* Pelwick::createEngine(WalkerContext* ctx, int algoIndex) {
  std::unique_ptr<Algo::Engine> snv, sv;
  if (!settings.solver) {
    if (snvDetector && !settings.snv_disabled) snv.reset(snvDetector->createEngine(ctx, algoIndex));
    if (svDetector) sv.reset(svDetector->createEngine(ctx, algoIndex));
  }
  return new Engine(ctx, this, settings, std::move(snv), std::move(sv));
}

void Pelwick::merge(const Shard& shard, Algo::Result* result) {
  // Takes ownership before anything else, so the result is freed on the early return as well. A
  // null result is allowed.
  std::unique_ptr<Algo::Result> owned(result);
  if (settings.solver || !result) return;
  auto* r = static_cast<Result*>(result);
  // release() hands each half to the merge of its own detector, which takes it over as this method
  // does with the pair. What is left for owned to free is the emptied wrapper.
  if (snvDetector && r->snv) snvDetector->merge(shard, r->snv.release());
  if (svDetector && r->sv) svDetector->merge(shard, r->sv.release());
}

void Pelwick::report(RunStatistics& stats) {
  stats.add("output file size", qv::format("%ld", long(Algo::outputSize(outputPath))));
}

int64_t Pelwick::Result::memoryUsage() const {
  // The fixed 1024 is an allowance for the wrapper, so a result without either half still counts
  // as using memory.
  return (snv ? snv->memoryUsage() : 0) + (sv ? sv->memoryUsage() : 0) + 1024;
}

// ------------------------------------------------------------------ engine

Pelwick::Engine::Engine(WalkerContext* ctx, Algo* a, const Settings& s, std::unique_ptr<Algo::Engine> snvEngine,
                        std::unique_ptr<Algo::Engine> svEngine)
    : Algo::Engine(ctx, a), snv(std::move(snvEngine)), sv(std::move(svEngine)), settings(s) {}

Pelwick::Engine::~Engine() {
  // Resetting by hand fixes the order, SNV/indel engine first, regardless of how the members are
  // declared, and both are gone before the base class is torn down.
  snv.reset();
  sv.reset();
}

void Pelwick::Engine::beginShard() {
  if (settings.solver) {
    Algo::Engine::beginShard();
    return;
  }
  // Starting values that any real region replaces, so the loop yields the span covering both
  // detectors: 900 to 2100 and 500 to 2050 combine to 500 to 2100. At least one engine exists
  // here, because applyOptions refuses to disable both detectors.
  regionBegin = UINT32_MAX;
  regionEnd = 0;
  for (Algo::Engine* e : {snv.get(), sv.get()}) {
    if (!e) continue;
    e->beginShard();
    regionBegin = std::min(regionBegin, e->regionBegin);
    regionEnd = std::max(regionEnd, e->regionEnd);
  }
}

void Pelwick::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  if (settings.solver) {
    // Without engines there is nothing to ask, so the region simply starts at the window.
    regionBegin = windowBegin;
    return;
  }
  // Reads stay while either detector still needs them.
  regionBegin = windowEnd;
  // Each engine lowers the start to the oldest position it still needs. For a window of 1000 to
  // 2000, engines that stop at 1900 and 1700 leave 1700; the start never ends up beyond windowEnd.
  for (Algo::Engine* e : {snv.get(), sv.get()}) {
    if (!e) continue;
    e->process(windowBegin, windowEnd);
    regionBegin = std::min(regionBegin, e->regionBegin);
  }
}

Algo::Result* Pelwick::Engine::takeResult() {
  // A solver run returns an empty pair rather than null, and the half of a missing engine stays
  // null. The caller receives ownership, and merge later takes it back.
  auto r = std::make_unique<Result>();
  if (!settings.solver) {
    if (snv) r->snv.reset(snv->takeResult());
    if (sv) r->sv.reset(sv->takeResult());
  }
  return r.release();
}
