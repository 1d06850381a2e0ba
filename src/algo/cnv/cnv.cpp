/*
 * Counts reads per target and sample, then turns the counts into a panel of normals or into
 * copy-number segments. The constructor parses the options, claims the files and loads the target
 * table and input tables. init picks the matrix behind working_, each engine counts its shard into
 * a map of its own, merge adds those maps into working_, and finish writes the counts and then
 * builds the panel or calls segments, unless only coverage was asked for. Targets are shared by
 * number: indexed_, listedAt_, the engines' maps and the rows of a matrix made for counting use
 * the same index.
 */
#include "algo/cnv/cnv.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/option_value.h"
#include "algo/cnv/segments.h"
#include "output/output_file.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"

namespace {

// The constructor matches these names by string in its option loop. An option added here without a
// branch there would be parsed and then have no effect. The null name ends the table.
const OptionSet::Option kCnvOptions[] = {
    {"target", required_argument, 0, "Target file (Required)", OptionSet::kInputFile},
    {"target_padding", required_argument, 0, "Target padding. Default 250"},
    {"create_pon", no_argument, 0, "Create Panel of Normals from input BAMs"},
    {"create_coverage", no_argument, 0, nullptr},
    {"coverage", required_argument, 0, "Path to target coverage file.", OptionSet::kInputFile},
    {"pon", required_argument, 0, "Panel of Normals file"},
    {"min_median_target_percentile", required_argument, 0, nullptr},
    {"max_zero_sample_percentile", required_argument, 0, nullptr},
    {"max_zero_target_percentile", required_argument, 0, nullptr},
    {"outlier_median_sample_percentile", required_argument, 0, nullptr},
    {"truncate_percentile", required_argument, 0, nullptr},
    {"num_eigen_samples", required_argument, 0, nullptr},
    {"no_qc", no_argument, 0, nullptr},
    {"alpha", required_argument, 0, nullptr},
    {"nperm", required_argument, 0, nullptr},
    {"min_target_per_segment", required_argument, 0, nullptr},
    {"kmax", required_argument, 0, nullptr},
    {"nmin", required_argument, 0, nullptr},
    {"trim", required_argument, 0, nullptr},
    {"undo_splits", required_argument, 0, nullptr},
    {"undo_prune", required_argument, 0, nullptr},
    {"undo_SD", required_argument, 0, nullptr},
    {"outlier_cutoff", required_argument, 0, nullptr},
    {"neutral_threshold", required_argument, 0, nullptr},
    {"dump_pon", no_argument, 0, nullptr},
    {"debug", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<CNV> g_cNVBuilder("CNV", "CNV", kCnvOptions);

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

CNV::CNV(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kCnvOptions);
  if (context->mode == kModeHelp) {
    // Two example forms, one per mode, under a heading of their own.
    printUsage("-r reference.fasta -i BAM_file1 [-i BAM_file2] ",
               "[algo_options] --target target.bed \\\n         --create_pon output_PoN.h5\n"
               "  2. Call Copy Number Variant:\n"
               "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
               "         --algo %s [algo_options] --target target.bed \\\n         --pon input_pon.h5 output_vcall",
               &set,
               {.head = ": Two algo modes: \n  1. Create Panel of Normal:\n      ", .end = "\n  \n", .title = "Algo options:\n"});
    // Help mode leaves before an option is parsed or a file claimed, so an object made this way
    // has no target table, matrix or panel.
    return;
  }
  int idx = 0, c;
  // getopt keeps its position in a global, which earlier parsing may have moved; 1 is the first
  // argument after the algo's name.
  optind = 1;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c != 0) throw std::invalid_argument(name + ": invalid option");
    const std::string opt = set.options()[size_t(idx)].name;
    const OptionValue v{name, set.options()[size_t(idx)].name, optarg};
    if (opt == "target") {
      targetPath_ = optarg;
      targetList_ = std::make_unique<IntervalList>();
      // The loader has printed why; nothing has been written yet.
      const ContigMap names = context->reference ? context->reference->contigNames() : ContigMap();
      // The reference may still be absent here, because its check comes after the option loop; the
      // loader then gets a null contig map.
      if (!targetList_->load(targetPath_, context->reference ? &names : nullptr)) std::exit(1);
    } else if (opt == "target_padding") {
      targetPadding_ = v.integerIn(0, INT_MAX);
    } else if (opt == "create_pon") {
      createPon_ = true;
    } else if (opt == "create_coverage") {
      createCoverage_ = true;
    } else if (opt == "coverage") {
      coveragePath_ = optarg;
    } else if (opt == "pon") {
      ponPath_ = optarg;
    } else if (opt == "min_median_target_percentile") {
      minMedianTargetPercentile_ = v.realIn(0, 100);
    } else if (opt == "max_zero_sample_percentile") {
      maxZeroSamplePercentile_ = v.realIn(0, 100);
    } else if (opt == "max_zero_target_percentile") {
      maxZeroTargetPercentile_ = v.realIn(0, 100);
    } else if (opt == "outlier_median_sample_percentile") {
      outlierMedianSamplePercentile_ = v.realIn(0, 50);
    } else if (opt == "truncate_percentile") {
      truncatePercentile_ = v.realIn(0, 49);
    } else if (opt == "num_eigen_samples") {
      numEigenSamples_ = v.integer();
    } else if (opt == "no_qc") {
      noQc_ = true;
    } else if (opt == "alpha") {
      alpha_ = v.real();
    } else if (opt == "nperm") {
      nperm_ = v.integerIn(100, INT_MAX);
    } else if (opt == "min_target_per_segment") {
      minTargetPerSegment_ = v.integerIn(2, 5);
    } else if (opt == "kmax") {
      kmax_ = v.integer();
    } else if (opt == "nmin") {
      nmin_ = v.integer();
    } else if (opt == "trim") {
      trim_ = v.real();
    } else if (opt == "undo_splits") {
      undoSplits_ = optarg;
      if (undoSplits_ != "prune" && undoSplits_ != "sdundo")
        throw std::invalid_argument(name + ": undoSplits option can only be 'prune' or 'sdundo'.");
    } else if (opt == "undo_prune") {
      undoPrune_ = v.real();
    } else if (opt == "undo_SD") {
      undoSD_ = v.integerIn(1, INT_MAX);
    } else if (opt == "outlier_cutoff") {
      outlierCutoff_ = v.real();
    } else if (opt == "neutral_threshold") {
      neutralThreshold_ = v.real();
    } else if (opt == "dump_pon") {
      dumpPon_ = true;
    } else if (opt == "debug") {
      // This is a global rather than a member. It has to be set before derivedOutputs runs, since
      // the level decides which debug tables are claimed.
      tncnv_debug_level = v.integer();
    }
  }
  // The product is taken in 64 bits so that a large kmax cannot overflow. Equality is refused too:
  // with kmax 25, nmin 100 fails and 101 passes.
  if (int64_t(4) * kmax_ >= nmin_) throw std::invalid_argument(name + ": nmin should be larger than 4 * kmax.");
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  output_ = argv[optind];
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  noInput_ = context->reads == nullptr;
  // With a panel to build, the table goes beside it even when it was asked
  // for too: one path cannot hold both.
  coverageFile_ = createCoverage_ && !createPon_ ? output_ : output_ + ".targetWeights";
  if (!createPon_ && !createCoverage_ && ponPath_.empty())
    throw std::invalid_argument(
        "You need to define the file of Panel of Normals to run CNV, or use --create_pon option to create Panel of "
        "Normals.");
  // Reads and a coverage table may also be given together; finish then appends the table's samples
  // to the counted ones.
  if (noInput_ && coveragePath_.empty())
    throw std::invalid_argument(name +
                                ": You need to specify either the input BAM file(s) or input target weight file (use "
                                "--coverage algo option).");
  if (tncnv_debug_level != 0) printSettings();
  if (targetPath_.empty()) throw std::invalid_argument(name + ": missing target file.");
  {
    // A target on a contig the reference lacks would be dropped unseen.
    std::vector<Contig> contigs;
    ContigMap contigMap;
    context->reference->getContigs(contigs, contigMap);
    if (!targetList_->checkContigs(contigs, false)) std::exit(1);
  }

  // Calling writes its tables beside the output, named after it: "-" or
  // /dev/stdout names no file to put them beside.
  if (!createPon_ && !createCoverage_)
    outputs::check_prefix(output_, name + ": cannot open file " + output_ + ", %s", coverageFile_);
  claimInput(targetPath_);
  claimInput(coveragePath_);
  // Calling is the one mode that opens the panel. In the two other modes --pon is accepted but the
  // path is not used, so it is not claimed as an input.
  if (!ponPath_.empty() && !createPon_ && !createCoverage_) claimInput(ponPath_);
  // The HDF5 panel is made by name and written out of order: it cannot stream.
  claimOutput(output_, {}, !createPon_);
  // In coverage-only mode the two paths are the same, and the file has been claimed just above.
  if (coverageFile_ != output_) claimOutput(coverageFile_);
  // Every other file the run writes under the output's name, the debug
  // tables too, is an output like these: each waits for the run's commit.
  for (const std::string& name : derivedOutputs()) claimOutput(name);
  // The target table is built before any read, once the outputs are known
  // to be writable: a list the run cannot count (a target without a name, a
  // name given twice) is a set-up error.
  prepareTargets();
  // The input tables are read here: a missing or malformed one is a set-up
  // error, found before any read is counted.
  if (!coveragePath_.empty()) coverage_ = loadTargetWeightMatrix(coveragePath_.c_str(), false, true);
  if (!createPon_ && !createCoverage_) panel_ = std::make_unique<PanelOfNormals>(ponPath_.c_str());
}

CNV::~CNV() = default;

// Repeats the conditions under which the files are written later, so a table added to
// createPanelOfNormals, init or callCopyNumber needs its name here as well. For a call to "out"
// with --dump_pon and debug 0, the list is the panel dump names under "out.pon" followed by the
// tangent-normal names under "out". Coverage-only mode gives an empty list.
std::vector<std::string> CNV::derivedOutputs() const {
  const bool debug = tncnv_debug_level != 0;
  std::vector<std::string> names;
  auto add = [&names](const std::vector<std::string>& more) { names.insert(names.end(), more.begin(), more.end()); };
  if (createPon_) {
    // As createPanelOfNormals writes them.
    if (!debug) return names;
    if (!noQc_) {
      names.push_back(output_ + ".QC.logNorm.txt");
      names.push_back(output_ + ".QC.norm.txt");
      add(tangentNormalNames(output_ + ".QC", true));
      add(panelDumpNames(output_ + ".QC"));
    }
    add(panelDumpNames(output_));
    add(tangentNormalNames(output_, true));
  } else if (!createCoverage_) {
    // As init (the panel's dump) and callCopyNumber write them.
    if (dumpPon_) add(panelDumpNames(output_ + ".pon"));
    // No separator goes before the suffix: output "calls" gives "callsfnt.txt", the same string
    // that callCopyNumber builds.
    if (debug) names.push_back(output_ + "fnt.txt");
    add(tangentNormalNames(output_, debug));
  }
  return names;
}

// Called before the check for a missing target file, so the target path printed here can be empty.
void CNV::printSettings() const {
  std::fprintf(stderr, "cmdline = %s.\n", context->cmdline.c_str());
  std::fprintf(stderr, "target = %s.\n", targetPath_.c_str());
  std::fprintf(stderr, "padding = %d.\n", targetPadding_);
  std::fprintf(stderr, "createPON = %s.\n", createPon_ ? "True" : "False");
  std::fprintf(stderr, "pon = %s.\n", ponPath_.c_str());
  std::fprintf(stderr, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile_);
  std::fprintf(stderr, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile_);
  std::fprintf(stderr, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile_);
  std::fprintf(stderr, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile_);
  std::fprintf(stderr, "truncate_percentile = %g.\n", truncatePercentile_);
  std::fprintf(stderr, "numEigenSamples = %d.\n", numEigenSamples_);
  std::fprintf(stderr, "output file = %s.\n", output_.c_str());
  std::fprintf(stderr, "targetWeights = %s.\n", coverageFile_.c_str());
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

namespace {

// A target's row as the file has it, fields joined by spaces: a BED row's
// 0-based start, a Picard row's 1-based start, strand and name.
std::string rowAsRead(const IntervalList& list, const TargetInterval& t) {
  // Intervals are held 0-based and half-open. One with begin 99 and end 200 prints as 100 200 for
  // a Picard list and as 99 200 for a BED file.
  if (list.kind() == IntervalList::kPicard)
    return qv::format("%s %u %u %c %s", t.contig, t.begin + 1, t.end, t.strand ? '-' : '+', t.name.c_str());
  return qv::format("%s %u %u", t.contig, t.begin, t.end) + (t.name.empty() ? "" : " " + t.name);
}

}  // namespace

void CNV::prepareTargets() {
  // Targets that overlap on the contig are cut at the midpoint after
  // padding; the run goes on, but the design is worth a look.
  for (const auto& kv : targetList_->getTargets()) {
    const std::vector<TargetInterval>& v = kv.second;
    for (size_t i = 1; i < v.size(); ++i)
      if (v[i].begin < v[i - 1].end)
        std::fprintf(stderr, "Warning: Invalid input bed file with overlapping intervals between target %s and %s.\n",
                     v[i - 1].name.c_str(), v[i].name.c_str());
  }
  // The rows as read, for a refusal to quote: padding and splitting move
  // the coordinates but keep each target's line.
  const std::vector<std::vector<TargetInterval>> asRead = targetList_->targets();
  // Finds the row by line number and contig, since those survive padding and splitting while the
  // coordinates do not. If no row matches, the message names just the file.
  auto row = [&](const TargetInterval& t) {
    for (const auto& v : asRead)
      for (const TargetInterval& r : v)
        if (r.line == t.line && std::strcmp(r.contig, t.contig) == 0)
          return qv::format("--target %s line %d (%s)", targetPath_.c_str(), r.line,
                            rowAsRead(*targetList_, r).c_str());
    return "--target " + targetPath_;
  };
  const char* nameColumn = targetList_->kind() == IntervalList::kPicard ? "fifth" : "fourth";
  // Split in position order, whatever order the file has: neighbours in
  // the file that are not neighbours on the contig would be taken for an
  // overlap and both cut to nothing. Sorted before padding, so a list in any
  // order is split as the sorted file is.
  targetList_->sortTargets();
  // Padding and splitting keep each contig's order and count.
  std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> listed;
  // Keeps the coordinates as listed. This has to come after the sort and before the padding, so
  // that entry k of a contig here is the same target as entry k of padded_ below.
  for (const auto& kv : targetList_->getTargets()) {
    std::vector<std::pair<uint32_t, uint32_t>>& at = listed[kv.first];
    at.reserve(kv.second.size());
    for (const TargetInterval& t : kv.second) at.emplace_back(t.begin, t.end);
  }
  targetList_->pad(targetPadding_);
  // A target the split leaves empty gets no row in any table, and nothing
  // else would show it is gone. The cuts stay as they are (the neighbours
  // keep the cut it made), so a panel made from the list still matches it.
  for (const IntervalList::LeftOut& l : targetList_->splitOverlaps())
    std::fprintf(stderr,
                 "Warning: Target %s is left out of every table: %s lies inside target %s once padded, and the "
                 "midpoint split of overlapping targets leaves it empty.\n",
                 l.target.name.empty() ? "without a name" : l.target.name.c_str(), row(l.target).c_str(),
                 l.cover.name.c_str());
  // This copy is what the run works from: indexed_ holds pointers to its elements and the engines
  // scan its vectors. Changing padded_ after this method would leave those pointers dangling.
  padded_ = targetList_->getTargets();

  std::vector<Contig> contigs;
  ContigMap contigMap;
  context->reference->getContigs(contigs, contigMap);
  // Numbers the targets in reference contig order, then by position. A contig with targets A, an
  // empty one and B gets paddedIndex_ {0, -1, 1}, and the next contig's first usable target gets
  // 2. The -1 keeps the index vector as long as the contig's target vector, so one subscript
  // serves both.
  for (const Contig& c : contigs) {
    // Contigs without targets are recorded as well; callCopyNumber passes this order to the
    // segment writer.
    contigOrder_.emplace_back(c.name);
    auto it = padded_.find(c.name);
    if (it == padded_.end()) continue;
    std::vector<int32_t>& index = paddedIndex_[c.name];
    const std::vector<std::pair<uint32_t, uint32_t>>& asListed = listed.at(c.name);
    for (size_t k = 0; k < it->second.size(); ++k) {
      const TargetInterval& t = it->second[k];
      if (t.begin >= t.end) {
        index.push_back(-1);
        continue;
      }
      if (t.name.empty())
        throw std::invalid_argument(
            with_explanation(ERRFMT("Target name cannot be empty in the input bed file. Exiting.\n"),
                             row(t) + ": CNV needs a target name in the " + nameColumn + " column"));
      // The number offered is the size of indexed_ before the push below, so a name maps to its
      // own row. When the name is taken, at points to the earlier target, whose line the message
      // quotes.
      const auto [at, added] = targetIndex_.emplace(t.name, int32_t(indexed_.size()));
      if (!added)
        throw std::invalid_argument(with_explanation(
            qv::format(ERRFMT("Target name %s is not unique.\n"), t.name.c_str()),
            qv::format("%s: line %d has this name too; CNV needs a name of its own for each target", row(t).c_str(),
                       indexed_[size_t(at->second)]->line)));
      index.push_back(int32_t(indexed_.size()));
      indexed_.push_back(&t);
      // Grows in step with indexed_, so panelMismatch can quote target i with the coordinates the
      // file has.
      listedAt_.push_back(asListed[k]);
    }
  }
}

// Explains a failed match by the first difference it finds. It looks for a listed target that the
// panel lacks or has elsewhere, then for a panel target that the list lacks. If neither turns up,
// it falls back to comparing the two counts.
std::string CNV::panelMismatch() const {
  const char* fix =
      "call with the target list and --target_padding the panel was made with, or make the panel again from this list";
  // Prints 1-based inclusive positions: begin 99 and end 200 on chr1 become chr1:100-200.
  auto where = [](const TargetInterval& t) { return qv::format("%s:%u-%u", t.contig, t.begin + 1, t.end); };
  std::unordered_map<std::string_view, const TargetInterval*> inPanel;
  for (const TargetInterval* t : panel_->rawTargets) inPanel.emplace(t->name, t);
  // The list's targets in position order first: the row of this file that
  // the panel lacks or has elsewhere.
  for (size_t i = 0; i < indexed_.size(); ++i) {
    const TargetInterval& t = *indexed_[i];
    // A copy is given the listed coordinates so the quoted row can be found in the file, while t
    // keeps the padded ones, which are what the panel is compared with.
    TargetInterval asRead = t;
    asRead.begin = listedAt_[i].first;
    asRead.end = listedAt_[i].second;
    const std::string row =
        qv::format("--target %s line %d (%s)", targetPath_.c_str(), t.line, rowAsRead(*targetList_, asRead).c_str());
    auto it = inPanel.find(t.name);
    if (it == inPanel.end())
      return qv::format("%s: the Panel of Normals has no target %s; %s", row.c_str(), t.name.c_str(), fix);
    const TargetInterval& p = *it->second;
    if (std::strcmp(p.contig, t.contig) != 0 || p.begin != t.begin || p.end != t.end)
      return qv::format("%s: target %s is %s once padded and split, the Panel of Normals has it at %s; %s",
                        row.c_str(), t.name.c_str(), where(t).c_str(), where(p).c_str(), fix);
  }
  for (const TargetInterval* p : panel_->rawTargets)
    if (!targetIndex_.count(p->name))
      return qv::format("--target %s: the Panel of Normals has target %s (%s once padded and split), which the list "
                        "lacks; %s",
                        targetPath_.c_str(), p->name.c_str(), where(*p).c_str(), fix);
  return qv::format("--target %s: the list has %zu targets, the Panel of Normals %zu; %s", targetPath_.c_str(),
                    indexed_.size(), panel_->rawTargets.size(), fix);
}

// Fixes the column order: samples sorted by byte value, whatever order the header has. With no
// reads it leaves sampleNames_ empty, and with no header there are no names either, in which case
// process counts nothing.
void CNV::prepareSamples() {
  if (noInput_) return;
  const MergedHeader* header = context->reads->getHeader();
  std::vector<std::string> names;
  if (header)
    for (const char* s : header->samples) names.emplace_back(s);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  });
  sampleNames_.assign(names.begin(), names.end());
  if (header) {
    // Translates a header sample index into a column. Header samples {T2, N1} sort to {N1, T2},
    // which gives {1, 0}. Equal names would share the first matching column.
    columnOfSample_.assign(header->samples.size(), 0);
    for (size_t s = 0; s < header->samples.size(); ++s)
      for (size_t j = 0; j < sampleNames_.size(); ++j)
        if (sampleNames_[j] == header->samples[s]) {
          columnOfSample_[s] = int32_t(j);
          break;
        }
  }
}

void CNV::init() {
  Algo::init();
  prepareSamples();
  if (noInput_) {
    // Borrowed from coverage_, which the constructor has made sure exists when there are no reads.
    // Later changes through working_ alter the loaded table itself.
    working_ = coverage_->matrix.get();
  } else {
    // One row per entry of indexed_ and one column per sorted sample name; merge relies on this
    // when it uses an engine's keys as row numbers.
    ownWorking_ = std::make_unique<TargetWeightMatrix>(int(indexed_.size()), int(sampleNames_.size()));
    for (const std::string& s : sampleNames_) ownWorking_->sampleNames.push_back(s.c_str());
    ownWorking_->targets = indexed_;
    working_ = ownWorking_.get();
  }
  if (coverage_ && !coverage_->matrix->matchTargets(indexed_, true))
    throw std::invalid_argument("ERROR: Input bed file does not match targets in the coverage file.");
  // Without reads sampleNames_ is empty, so the number of samples has to come from the table's
  // columns.
  const int samples = noInput_ ? working_->cols : int(sampleNames_.size());
  if (createPon_) {
    // The check is skipped when a coverage table is given, since its columns can supply further
    // samples.
    if (!coverage_ && samples == 1)
      throw std::invalid_argument(
          "ERROR: Need more than one sample to create a Panel of Normals. Recommend at least 40 samples.");
  } else if (!createCoverage_) {
    if (samples > 1) throw std::invalid_argument("ERROR: Only a single-sample BAM file is supported for CNV call.");
    if (dumpPon_) panel_->dump((output_ + ".pon").c_str());
    if (!working_->matchTargets(panel_->rawTargets, false)) {
      std::string text =
          with_explanation("ERROR: Input target list does not match that in the Panel of Normals.", panelMismatch());
      text.pop_back();  // the line end is the printer's
      throw std::invalid_argument(text);
    }
  }
  if (!noInput_) {
    std::fprintf(stderr, "Sample list (total %u):\n", unsigned(sampleNames_.size()));
    if (tncnv_debug_level != 0)
      for (size_t j = 0; j < sampleNames_.size(); ++j)
        std::fprintf(stderr, "%d. %s\n", int(j + 1), sampleNames_[j].c_str());
  }
  std::fprintf(stderr, "Target list (total %u).\n", unsigned(indexed_.size()));
}

// ---------------------------------------------------------------------------
// Counting
// ---------------------------------------------------------------------------

Algo::Engine* CNV::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

CNV::Engine::Engine(WalkerContext* context, CNV* algo) : Algo::Engine(context, algo), owner_(algo) {}

// Counts are cleared here and not in beginItem, so a shard starts from nothing while its items add
// up.
void CNV::Engine::beginShard() {
  Algo::Engine::beginShard();
  counts_.clear();
  cursor_ = 0;
  contig_ = nullptr;
}

// Resets the position but keeps counts_, so the items of one shard end up in one result. The base
// class's beginShard is called by name because this class's own version would clear the counts.
void CNV::Engine::beginItem() {
  Algo::Engine::beginShard();
  cursor_ = 0;
  contig_ = nullptr;
}

void CNV::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  // Set before the early returns, so the region moves past this window even when nothing in it is
  // counted.
  regionBegin = windowEnd;
  if (owner_->noInput_) return;
  int32_t n;
  {
    static ProfileCounter* pc = get_profile_counter("fetch_ref");
    ProfileTimer t(pc);
    refBuffer_.resize(windowEnd - windowBegin);
    n = context->reference->fetch(context->shard.contig, windowBegin, windowEnd, refBuffer_.data());
  }
  if (n <= 0) return;
  reads_.clear();
  context->reads->getReads(windowBegin, windowBegin + uint32_t(n), 0x404, reads_);
  const char* contig = context->shard.contig;
  // The target and index pointers are looked up once per contig and kept between windows. The
  // cursor goes back to 0 because it is a position in the contig's own vector.
  if (!contig_ || std::strcmp(contig_, contig) != 0) {
    auto it = owner_->padded_.find(contig);
    contigTargets_ = it == owner_->padded_.end() ? nullptr : &it->second;
    auto ix = owner_->paddedIndex_.find(contig);
    contigIndex_ = ix == owner_->paddedIndex_.end() ? nullptr : &ix->second;
    contig_ = contig;
    cursor_ = 0;
  }
  // A contig missing from the reference has targets but no index: nothing
  // on it is counted.
  if (!contigTargets_ || !contigIndex_) return;
  // Inputs without sample names have no column to count in.
  if (owner_->sampleNames_.empty()) return;
  const std::vector<TargetInterval>& targets = *contigTargets_;
  const int32_t t = int32_t(targets.size());
  {
    static ProfileCounter* pc = get_profile_counter("initial_location");
    ProfileTimer timer(pc);
    // Skips targets that end at or before the window. With ends 100, 200 and 300 and a window
    // starting at 250, the cursor moves from 0 to 2. For a window at 400 it also stops at 2, the
    // last target, so it stays a valid subscript. The cursor does not move back within a contig,
    // so windows have to come in ascending order.
    if (cursor_ < t && windowBegin >= targets[size_t(cursor_)].end) {
      int32_t i = cursor_ + 1;
      while (i < t && targets[size_t(i)].end <= windowBegin) ++i;
      cursor_ = i < t ? i : t - 1;
    }
  }
  static ProfileCounter* pc = get_profile_counter("find_interval");
  ProfileTimer timer(pc);
  const int32_t samples = int32_t(owner_->sampleNames_.size());
  for (Read* r : reads_) {
    if (r->len == 0 || r->pos == r->end) continue;
    int32_t column = 0;
    // Reads without a read group, or whose sample index is outside the table, are counted in
    // column 0.
    if (r->readGroup && r->readGroup->sampleIndex >= 0 &&
        size_t(r->readGroup->sampleIndex) < owner_->columnOfSample_.size())
      column = owner_->columnOfSample_[size_t(r->readGroup->sampleIndex)];
    // Each read counts once, in the window holding its first aligned base.
    if (r->pos < windowBegin) continue;
    for (int32_t i = cursor_; i < t; ++i) {
      const TargetInterval& g = targets[size_t(i)];
      // Both intervals are half-open, and a read counts in each target it overlaps: 150-250 counts
      // for 100-200 and for 200-300. Testing g.begin < g.end first leaves out emptied targets, so
      // their index of -1 does not become a key in counts_.
      if (g.begin < g.end && r->pos < g.end && g.begin < r->end) {
        const int32_t index = (*contigIndex_)[size_t(i)];
        std::vector<int32_t>& c = counts_[index];
        // A row of counts is made on a target's first hit, so the result carries only targets that
        // had reads.
        if (c.empty()) c.assign(size_t(samples), 0);
        c[size_t(column)]++;
      } else if (g.begin >= r->end) {
        // Targets are in position order, so the ones after this start at or beyond the read's end
        // too.
        break;
      }
      // Targets that end before this read are passed over for the following reads too, which
      // relies on reads arriving by ascending start. The last target is kept so that cursor_ stays
      // in range.
      if (g.end < r->pos && cursor_ < t - 1) ++cursor_;
    }
  }
}

// Hands the counts over by swap, leaving the engine with an empty map. The result is a bare
// allocation that merge deletes.
Algo::Result* CNV::Engine::takeResult() {
  auto* r = new Result;
  r->counts.swap(counts_);
  return r;
}

// Adds to what the matrix already holds, so shards can be merged in whatever order they come. The
// keys are row numbers from paddedIndex_, and the result is freed here.
void CNV::merge(const Shard&, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  for (const auto& kv : r->counts)
    for (int s = 0; s < working_->cols && size_t(s) < kv.second.size(); ++s)
      working_->set(kv.first, s, working_->get(kv.first, s) + kv.second[size_t(s)]);
  delete r;
}

// ---------------------------------------------------------------------------
// Finishing
// ---------------------------------------------------------------------------

void CNV::finish() {
  // Without reads working_ already is the coverage table, so appending would add its samples to
  // itself.
  if (coverage_ && !noInput_) working_->appendSamples(*coverage_->matrix);
  // Written before the division below, so the file holds counts and not fractions of a sample's
  // total.
  working_->writeReadCounts(coverageFile_.c_str());
  if (createPon_) {
    for (int j = 0; j < working_->cols; ++j) {
      // Truncated after every addition, as an integer running total.
      int64_t total = 0;
      // Whole counts add up exactly, but fractional weights lose their remainder at each step: 1.5
      // and 1.5 give 1, then 2, not 3.
      for (int i = 0; i < working_->rows; ++i) total = int64_t(double(total) + working_->get(i, j));
      // A zero total would be the divisor for the whole column below.
      if (total == 0)
        throw std::runtime_error(
            qv::format("CNV: sample %s has no reads on the targets.", working_->sampleNames[size_t(j)]));
      // Going through float rounds totals above 2^24: 16777217 becomes 16777216. Dropping the cast
      // would change the fractions of deeply covered samples.
      const double divisor = double(float(total));
      for (int i = 0; i < working_->rows; ++i) working_->set(i, j, working_->get(i, j) / divisor);
    }
    createPanelOfNormals();
  } else if (!createCoverage_) {
    // callCopyNumber reorders and rescales its argument in place, so it gets a copy of the raw
    // counts.
    std::unique_ptr<TargetWeightMatrix> cases = working_->clone();
    callCopyNumber(*cases);
  }
  qc_.reset();
  panel_.reset();
}

namespace {

void checkNotEmpty(const TargetWeightMatrix& w) {
  if (w.cols == 0)
    throw std::runtime_error("All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
  if (w.rows == 0)
    throw std::runtime_error("All targets are removed. No targets left to create Panel of Normals. Exiting...\n");
}

}  // namespace

void CNV::createPanelOfNormals() {
  TargetWeightMatrix& w = *working_;
  // At most 20, and no more than there are samples or targets: 8 samples over 5000 targets give 8,
  // and 40 samples give 20.
  const int qcEigen = std::min({20, w.cols, w.rows});
  // Filters w in place. The factors belong to the rows of w by position, and callCopyNumber relies
  // on that pairing through the stored panel. The steps below remove samples from w but no
  // targets; one that dropped or moved rows would have to do the same to factors.
  const std::vector<double> factors = filterLowMedianTargets(w, minMedianTargetPercentile_);
  checkNotEmpty(w);
  if (!noQc_) {
    // The first pass only looks for suspicious samples. Quality control works on a copy, so its
    // trimming and truncation do not reach w.
    std::unique_ptr<TargetWeightMatrix> q = w.clone();
    q->qualityControl(maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                      truncatePercentile_);
    checkNotEmpty(w);
    std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcEigen);
    std::unique_ptr<PanelOfNormals> p = q->createPanel(qcEigen);
    std::fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
    std::unique_ptr<TargetWeightMatrix> c = w.clone();
    // The trial panel was built from q, whose target set may differ from w's after quality
    // control. The rows have to line up before normalising.
    c->reorderTargets(q->targets);
    std::unique_ptr<TangentNormalResult> t = tangentNormalize(*c, *p);
    p->targetVariances = t->tangentNormal->rowVariances(true);
    std::fprintf(stderr,
                 "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
    // The panel is given plain pointers to q and w here. q is declared before p, so it is
    // destroyed after it.
    p->logNormals = q.get();
    p->fntControlMatrix = &w;
    p->targetFactors = factors;
    p->rawTargets = indexed_;
    // The names point into the matrices that lose these samples.
    std::vector<std::string> names;
    for (const char* s : findSuspiciousSamples(*t)) names.emplace_back(s);
    if (!names.empty()) {
      std::fprintf(stderr, "%u sample columns are removed.\n", unsigned(names.size()));
      for (const std::string& s : names) {
        // The samples go from both matrices: from w because the final panel is built from it, and
        // from q so that the debug tables show the same samples.
        w.removeSampleByName(s.c_str());
        q->removeSampleByName(s.c_str());
      }
    }
    if (tncnv_debug_level != 0) {
      std::fprintf(stderr, "Saving QC results into %s.\n", (output_ + ".QC.*").c_str());
      q->writeTable((output_ + ".QC.logNorm.txt").c_str(), "", {});
      w.writeTable((output_ + ".QC.norm.txt").c_str(), "", {});
      t->write((output_ + ".QC").c_str());
      p->dump((output_ + ".QC").c_str());
    }
    if (w.cols == 0)
      std::fputs("All samples are removed. No samples left to create Panel of Normals. Exiting...\n", stderr);
  }
  // Quality control starts again from w, now without the suspicious samples, so what the first
  // pass trimmed from q does not carry over. The copy is a member because panel_ keeps a pointer
  // to it.
  qc_ = w.clone();
  qc_->qualityControl(maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                      truncatePercentile_);
  checkNotEmpty(w);
  panel_ = qc_->createPanel(numEigenSamples_);
  std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
               panel_->numEigenSamples);
  std::unique_ptr<TangentNormalResult> t;
  {
    std::unique_ptr<TargetWeightMatrix> c = w.clone();
    // As in the first pass, w's rows are put in the order of the matrix the panel was made from.
    c->reorderTargets(qc_->targets);
    t = tangentNormalize(*c, *panel_);
  }
  std::fputs("Calculating target variances.\n", stderr);
  panel_->targetVariances = t->tangentNormal->rowVariances(false);
  // These fields complete the panel, so they have to be set before the dump and save below. The
  // two matrices are borrowed, and qc_ and working_ must stay alive until the panel has been
  // saved.
  panel_->logNormals = qc_.get();
  panel_->fntControlMatrix = &w;
  panel_->targetFactors = factors;
  panel_->rawTargets = indexed_;
  std::fprintf(stderr, "Saving panel of normals to %s.\n", output_.c_str());
  if (tncnv_debug_level != 0) {
    panel_->dump(output_.c_str());
    t->write(output_.c_str());
  }
  panel_->save(output_.c_str());
}

void CNV::callCopyNumber(TargetWeightMatrix& m) {
  PanelOfNormals& p = *panel_;
  // Brings the case to the panel's own target set and order, so that row i means the same target
  // in both.
  m.reorderTargets(p.logNormals->targets);
  std::map<std::string, double> factorOf;
  // Factors follow the rows of fntControlMatrix, while m now follows logNormals, so they are
  // matched by target name and not by position. The loop stops at the shorter of the two lists.
  for (size_t i = 0; i < p.fntControlMatrix->targets.size() && i < p.targetFactors.size(); ++i)
    factorOf.emplace(p.fntControlMatrix->targets[i]->name, p.targetFactors[i]);
  for (int i = 0; i < m.rows; ++i) {
    auto it = factorOf.find(m.targets[size_t(i)]->name);
    // A target with no factor is treated like one whose factor is 0 and becomes 0, which avoids
    // dividing by zero. A count of 120 with a factor of 0.4 becomes 300.
    const double f = it == factorOf.end() ? 0.0 : it->second;
    // A target without a factor carries no depth to compare.
    for (int j = 0; j < m.cols; ++j) m.set(i, j, f == 0 ? 0.0 : m.get(i, j) / f);
  }
  std::unique_ptr<TangentNormalResult> t = tangentNormalize(m, p);
  if (tncnv_debug_level != 0) m.writeReadCounts((output_ + "fnt.txt").c_str());
  t->write(output_.c_str());
  std::unique_ptr<double[]> values = t->tangentNormal->toColumnMajorArray();
  const int targets = t->tangentNormal->rows;
  // Every sample's rows go under one header, in sample-list order.
  CnvTextFile out(output_);
  std::fputs(kSegmentHeader, out.get());
  for (int j = 0; j < t->input->cols; ++j) {
    // The array is column-major, so sample j starts at j * targets: with 1000 targets, sample 2
    // starts at element 2000. The product is taken in size_t so it cannot overflow an int.
    Segments seg(t->input->targets, values.get() + size_t(j) * size_t(targets));
    // eta_ has no option of its own and keeps its class default; the other values here can be set
    // on the command line.
    seg.setParameters(minTargetPerSegment_, nperm_, kmax_, nmin_, undoSplits_, alpha_, eta_, trim_, undoPrune_,
                      double(undoSD_));
    // The order matters: the parameters are set before the data is prepared and segmented, and
    // segments are called with the two thresholds before their rows are written.
    seg.prepare(true, false);
    seg.segment();
    seg.callSegments(outlierCutoff_, neutralThreshold_);
    seg.writeRows(out.get(), t->input->sampleNames[size_t(j)], contigOrder_);
  }
  out.close();
}
