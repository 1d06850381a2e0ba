// TestSVCore (driver_test only): runs the SV pipeline on stored evidence
// files, so that the core can be checked and measured on its own:
//   driver_test -r REF [-i T.bam [-i N.bam]] --algo TestSVCore --clip_evidence F
//     --pair_evidence F --tumor_sample S [--normal_sample S] [--sv_map_cmd CMD]
//     [--sv_pileup_prefix P]... [--sv_debug] [record options] OUT.vcf.gz
// Record options carry the parameter record's field names (--syn_mode,
// --MinSVSize, --min_maq_sv which also marks the quality as given, ...).
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/TNsv/sv_detect.h"
#include "algo/algo.h"
#include "base/option_set.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"

namespace {

// Runs SV detection on evidence files that already exist, with no per-shard work of its own. The
// constructor turns the command line into a parameter record, sample names and paths, rejects
// incomplete input and claims the output. finish() then adds what comes from the run's context,
// namely the contigs, the reference and the tumor sample's index, and hands everything to one
// RunSvDetection call. The two steps share only the members, so whatever finish() needs from the
// options must be stored during construction.
class TestSVCore : public Algo {
 public:
  TestSVCore(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x7) {
    TNsv::OncoSVAlgoParam& P = param_;
    // This table drives both the option list and the storing of values, so a new integer parameter
    // needs only an entry here. Names differing only in case or underscores, such as min_mut_len
    // and MinMutLen, are separate fields.
    ints_ = {{"max_locus_gap", &P.max_locus_gap},
             {"min_read_support", &P.min_read_support},
             {"max_seq_padding", &P.max_seq_padding},
             {"min_mut_len", &P.min_mut_len},
             {"init_min_read_support", &P.init_min_read_support},
             {"gaptolinit", &P.gaptolinit},
             {"MinSVSize", &P.MinSVSize},
             {"MaxSVSize", &P.MaxSVSize},
             {"MinMutLen", &P.MinMutLen},
             {"MinReadSupport", &P.MinReadSupport},
             {"InitMinMutLen", &P.InitMinMutLen},
             {"InitMinReadSupport", &P.InitMinReadSupport},
             {"minMatchLen", &P.minMatchLen},
             {"minReadPairSupport", &P.minReadPairSupport},
             {"isize_margin", &P.isize_margin},
             {"min_maq_sv", &P.min_maq_sv},
             {"syn_mode", &P.syn_mode},
             {"min_isize", &P.min_isize},
             {"max_isize", &P.max_isize},
             {"pairend_mode", &P.pairend_mode},
             {"sv_min_read_support", &P.sv_min_read_support}};
    std::vector<OptionSet::Option> opts = {
        {"clip_evidence", required_argument, 0, nullptr},   {"pair_evidence", required_argument, 0, nullptr},
        {"tumor_sample", required_argument, 0, nullptr},    {"normal_sample", required_argument, 0, nullptr},
        {"sv_map_cmd", required_argument, 0, nullptr},      {"sv_pileup_prefix", required_argument, 0, nullptr},
        {"sv_debug", no_argument, 0, nullptr},              {"sv_type", required_argument, 0, nullptr}};
    for (const auto& [n, p] : ints_) opts.push_back({n, required_argument, 0, nullptr});
    // The null name ends the list, as addAll receives only a pointer and no length.
    opts.push_back({nullptr, 0, 0, nullptr});
    OptionSet set;
    set.addAll(opts.data());
    if (ctx->mode == kModeHelp) return;
    int idx = 0, c;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      if (c != 0) throw std::invalid_argument("TestSVCore: unknown option");
      const std::string o = set.options()[size_t(idx)].name;
      if (o == "clip_evidence") clip_ = optarg;
      else if (o == "pair_evidence") pair_ = optarg;
      else if (o == "tumor_sample") tumor_ = optarg;
      else if (o == "normal_sample") normal_ = optarg;
      else if (o == "sv_map_cmd") mapCmd_ = optarg;
      else if (o == "sv_pileup_prefix") prefixes_.push_back(optarg);
      else if (o == "sv_debug") debug_ = 1;
      else if (o == "sv_type") P.sv_type = optarg;
      else {
        // Whatever matched no name above is an integer option. The whole text must be a decimal
        // number: "12" leaves end at the terminating null and passes, while "12x" stops at the x
        // and an empty value has no digits, so both throw.
        char* end = nullptr;
        const long v = std::strtol(optarg, &end, 10);
        if (!*optarg || *end) throw std::invalid_argument("TestSVCore: Invalid " + o + " value " + optarg);
        for (auto& [n, p] : ints_)
          if (o == n) *p = int32_t(v);
        // Records that the quality came from the command line, which the value alone cannot show
        // when it equals the default.
        if (o == "min_maq_sv") P.min_maq_sv_given = true;
        // Overrides the value the loop just stored, so that any nonzero number counts as on:
        // --syn_mode 5 ends as 1.
        if (o == "syn_mode") P.syn_mode = v != 0;
      }
    }
    if (optind >= argc) throw std::invalid_argument("TestSVCore: missing output file");
    out_ = argv[optind];
    if (clip_.empty() || pair_.empty()) throw std::invalid_argument("TestSVCore: --clip_evidence and --pair_evidence are required");
    if (tumor_.empty()) throw std::invalid_argument("TestSVCore: --tumor_sample is required");
    // finish() dereferences the reference without a test of its own, so its absence has to stop
    // the run here.
    if (!ctx->reference) throw std::invalid_argument("TestSVCore: missing reference");
    // Comes after all the checks, so a rejected command line claims no output.
    claimOutput(out_);
  }

  void finish() override {
    std::vector<Contig> contigs;
    ContigMap map;
    context->reference->getContigs(contigs, map);
    // A temporary base name is made only when there is a mapping command; otherwise the base stays
    // empty and the command is passed as null.
    const std::string mapBase = mapCmd_.empty() ? std::string() : tempfile(context->tmpdir, out_ + "_map_tmp", 8);
    // The read-pair stage tells tumor from normal reads by the sample index
    // of their read group, as the evidence pass did.
    int tumorIndex = -1;
    // Reads are optional here. Without them, or when no read group carries the tumor's name, the
    // index stays -1; if several match, the last one decides.
    if (context->reads && context->reads->getHeader())
      for (const ReadGroup& rg : context->reads->getHeader()->readGroups)
        if (rg.sample && tumor_ == rg.sample) tumorIndex = rg.sampleIndex;
    // The sample order is normal first, then tumor, and the normal name is empty when
    // --normal_sample was not given.
    RunSvDetection(name, context->pool, clip_, pair_, out_, param_, {normal_, tumor_},
                   mapCmd_.empty() ? nullptr : mapCmd_.c_str(), context->reference->path().c_str(), mapBase, prefixes_, contigs, debug_,
                   context->reference, context->reads, tumorIndex, param_, context->tmpdir);
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  TNsv::OncoSVAlgoParam param_;
  // The pointers lead into param_ of this same object, so a copy of the object would still write
  // to the original's record.
  std::vector<std::pair<const char*, int32_t*>> ints_;
  std::string clip_, pair_, tumor_, normal_, mapCmd_, out_;
  // Holds one entry per --sv_pileup_prefix, in command-line order, whereas repeating a
  // single-valued option replaces its earlier value.
  std::vector<std::string> prefixes_;
  int debug_ = 0;
};

TestAlgoBuilder<TestSVCore> sv_core_builder("TestSVCore", "__TEST__");

}  // namespace
