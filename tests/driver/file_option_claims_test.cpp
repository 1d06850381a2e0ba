// Every option that names a file an algorithm reads is claimed as an input of
// the run the moment it is parsed, so no output of the run (an earlier
// segment's, or the algorithm's own) can overwrite it. The walk covers every
// registered algorithm and every option its table marks as a file; an option
// that looks like a file but is neither marked nor listed below fails it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"
#include "test_tmp.h"

namespace {

// Options that look like files but are not always one the algorithm reads:
// its outputs, values whose direction depends on the mode (claimed by the
// algorithm itself once the mode is known), and values that are no file.
const std::set<std::pair<std::string, std::string>> kNotInputs = {
    {"Dedup", "output_format"},                    // BAM or CRAM
    {"ReadWriter", "output_format"},
    {"Realigner", "output_format"},
    {"RNASplitReadsAtJunction", "output_format"},
    {"Zizudavovu", "emit_mode"},                   // "gvcf" is a mode
    {"Velkaris", "emit_mode"},
    {"Zizudavovu", "phasing"},
    {"VariantEvaluator", "name"},                  // a track name
    {"VariantEvaluator", "known"},                 // names a comp track
    {"CNV", "pon"},                      // read, or written with --create_pon
    {"Dedup", "metrics"},
    {"GCBias", "summary"},
    {"Pelwick", "pre_output"},           // read only with --sv_solver
    {"Pelwick", "sv_data_tmp_output"},   // read only with --sv_solver
    {"Pelwick", "sv_mate_tmp_output"},   // read only with --sv_solver
    {"ContaminationAssessment", "base_report"},
    {"RAvov", "call_stats_out"},
    {"RAvov", "stdcov_out"},
    {"RAvov", "q20cov_out"},
    {"RAvov", "power_out"},
    {"RAvov", "tumor_depth_out"},
    {"RAvov", "normal_depth_out"},
    {"RNASplitReadsAtJunction", "splices_hist"},
    {"RNASplitReadsAtJunction", "reads_hist"},
    {"TNsv", "data_tmp_output"},
    {"TNsv", "bam_tmp_output"},
    {"TNsv", "mate_tmp_output"},
    {"VarCal", "tranches_file"},
    {"VarCal", "plot_file"},
    {"Zizudavovu", "bam_output"},
    {"Velkaris", "bam_output"},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An option whose name or help text says it names a file.
bool looksLikeFile(const OptionSet::Option& o) {
  if (o.argument == no_argument) return false;
  const std::string name = o.name;
  const std::string help = o.help ? lower(o.help) : "";
  for (const char* s : {"_vcf", "_list", "_file", "_output", "_out", "_hist", "_histogram"})
    if (endsWith(name, s)) return true;
  for (const char* s : {"file", "vcf"})
    if (help.find(s) != std::string::npos) return true;
  return false;
}

bool ownBuilder(const std::string& name) { return name.rfind("ContractTest", 0) == 0; }

TEST(FileOptionClaims, EveryAlgorithmGivesItsOptionTable) {
  for (const auto& [name, builder] : AlgoRegistry::instance().builders()) {
    if (ownBuilder(name)) continue;
    EXPECT_NE(builder->options(), nullptr) << name << " registers no option table: the claim walk cannot see it";
  }
}

TEST(FileOptionClaims, EveryFileOptionIsMarkedOrKnown) {
  std::set<std::pair<std::string, std::string>> used;
  for (const auto& [name, builder] : AlgoRegistry::instance().builders()) {
    if (ownBuilder(name) || !builder->options()) continue;
    for (const OptionSet::Option* o = builder->options(); o->name; ++o) {
      if (o->file != OptionSet::kNoFile || !looksLikeFile(*o)) continue;
      used.insert({name, o->name});
      EXPECT_TRUE(kNotInputs.count({name, o->name}))
          << name << " --" << o->name << " looks like a file but is not marked as an input file";
    }
  }
  // The list names only options that exist and look like files.
  for (const auto& entry : kNotInputs)
    EXPECT_TRUE(used.count(entry)) << entry.first << " --" << entry.second << " is listed for nothing";
}

// Builds `algo` with "--option value" first, in a run whose earlier segment
// writes `output`: the claim must refuse it while the option is parsed.
std::string refusal(const std::string& algo, AlgoBuilder* builder, const std::string& option,
                    const std::string& value, const std::string& output) {
  DriverContext context;
  context.mode = kModeTraversal;
  context.files = {output};
  context.outputs = {output};
  std::string word = "--" + option;
  std::vector<std::string> words = {algo, word, value, "out.txt"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  optind = 1;
  try {
    const FileOptionClaims claims(&context, algo);
    Algo* made = builder->create(&context, int(words.size()), argv.data());
    delete made;
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "not refused";
}

TEST(FileOptionClaims, EveryMarkedOptionIsClaimedAsItIsParsed) {
  qv_test::ScopedTempDir dir;
  int walked = 0;
  for (const auto& [name, builder] : AlgoRegistry::instance().builders()) {
    if (ownBuilder(name) || !builder->options()) continue;
    for (const OptionSet::Option* o = builder->options(); o->name; ++o) {
      if (o->file == OptionSet::kNoFile) continue;
      ++walked;
      const std::string input = dir.path() + "/in.vcf.gz";
      const std::string message = refusal(name, builder, o->name, input, input);
      // One name given twice: one line naming the reader's option.
      EXPECT_NE(message.find(name + ": " + input + " (--" + o->name + ") is already an output of this run; writing it "
                             "would destroy what this run reads: give the output another name"),
                std::string::npos)
          << name << " --" << o->name << ": " << message;
      if (o->file != OptionSet::kIndexedInput) continue;
      // The index a reader looks for beside it is the user's too.
      const std::string index = refusal(name, builder, o->name, input, input + ".tbi");
      EXPECT_NE(index.find(input + ".tbi (the index of input " + input + ", which this run reads)"), std::string::npos)
          << name << " --" << o->name << ": " << index;
    }
  }
  // The tables mark the inputs of the callers, metrics, models and copy
  // number: far more than a handful.
  EXPECT_GT(walked, 40);
}

// Without the claims in force (help, or a tool parsing a table) nothing is
// claimed.
TEST(FileOptionClaims, NoHookNoClaim) {
  OptionSet set;
  const OptionSet::Option table[] = {{"vcf", required_argument, 'v', "VCF file", OptionSet::kIndexedInput},
                                     {nullptr, 0, 0, nullptr}};
  set.addAll(table);
  std::vector<std::string> words = {"X", "-v", "a.vcf.gz", "--vcf=b.vcf.gz"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> seen;
  {
    const OptionSet::FileHookScope scope([&](const OptionSet::Option& o, const char* v) { seen.push_back(v); });
    int idx = 0;
    optind = 1;
    while (set.parse(int(words.size()), argv.data(), &idx) != -1) {
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.vcf.gz", "b.vcf.gz"}));
  seen.clear();
  set.clearCache();
  int idx = 0;
  while (set.parse(int(words.size()), argv.data(), &idx) != -1) {
  }
  EXPECT_TRUE(seen.empty());
}

}  // namespace
