// driver_test only: "--algo TestCnvSegment" segments one sample's signal the
// way the CNV algorithm does (smoothing on, no log2 conversion), calls the
// segments and writes the segment result file.
//
//   driver_test --algo TestCnvSegment --signal in.txt --output seg.txt
//       [--sample NAME] [--debug LEVEL] [--nperm N] [--alpha A]
//       [--undo_splits prune|sdundo] [--repeat]
//
// The signal file holds "contig<TAB>0-based start<TAB>end<TAB>value" lines,
// targets of a contig together. Contigs are written in file order. --repeat
// segments a second object in the same process and fails unless both
// results are byte-identical.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/cnv_debug.h"
#include "algo/cnv/segments.h"
#include "base/option_set.h"
#include "base/parse.h"
#include "base/strfmt.h"
#include "driver/testalgos/test_algo_builder.h"

namespace {

// Work is split over the constructor, init() and finish(). init() turns the signal file into
// parallel vectors and then into target pointers; finish() runs the whole segmentation from them.
// No engine is created and merge() just frees the result it is handed, so finish() depends on
// nothing but the parsed options and what init() loaded.
class TestCnvSegment : public Algo {
 public:
  TestCnvSegment(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x4) {
    static const OptionSet::Option kSegmentToolOptions[] = {
        {"signal", required_argument, 0, "Signal file: contig, start, end, value"},
        {"output", required_argument, 0, "Segment result file"},
        {"sample", required_argument, 0, "Sample name (default: SAMPLE)"},
        {"debug", required_argument, 0, "Copy-number debug level"},
        {"nperm", required_argument, 0, "Permutations per test"},
        {"alpha", required_argument, 0, "Significance level"},
        {"undo_splits", required_argument, 0, "prune or sdundo"},
        {"repeat", no_argument, 0, "Segment twice and compare"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet set;
    set.addAll(kSegmentToolOptions);
    // Help mode returns before parsing, so it does not demand --signal and --output.
    if (ctx->mode == kModeHelp) {
      printUsage(kUsageReads, "--signal in.txt --output seg.txt", &set);
      return;
    }
    int idx = 0, c;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      // The table entries have a null flag and value 0, which getopt-style parsing reports as 0
      // with the position in idx. Any other result is rejected, and the name is then looked up by
      // that position.
      if (c != 0) throw std::invalid_argument(name + ": unknown option");
      const std::string opt = set.options()[size_t(idx)].name;
      if (opt == "signal") signal_ = optarg;
      else if (opt == "output") output_ = optarg;
      else if (opt == "sample") sample_ = optarg;
      else if (opt == "debug") intOption(opt, 0, 2, &debug_);
      else if (opt == "nperm") intOption(opt, 10, 1000000, &nperm_);
      else if (opt == "alpha") {
        // The range test is negated as a whole so that NaN, for which both comparisons are false,
        // is rejected along with 0 and 1.
        if (parse_double(optarg, &alpha_) != 0 || !(alpha_ > 0 && alpha_ < 1)) bad(opt);
      } else if (opt == "undo_splits") undo_ = optarg;
      else if (opt == "repeat") repeat_ = true;
    }
    if (signal_.empty() || output_.empty()) throw std::invalid_argument(name + ": --signal and --output are required");
  }

  void init() override {
    Algo::init();
    std::ifstream in(signal_);
    if (!in) throw std::runtime_error(qv::format("Failed to open file %s: %s", signal_.c_str(), std::strerror(errno)));
    std::string line;
    long lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (line.empty() || line[0] == '#') continue;
      std::istringstream f(line);
      std::string contig;
      long long b, e;
      double v;
      // Coordinates are half-open, so end must exceed start: 100 to 100 is refused, 100 to 101 is
      // a one-base target. Fields after the fourth are not looked at.
      if (!(f >> contig >> b >> e >> v) || b < 0 || e <= b)
        throw std::runtime_error(qv::format("%s line %ld: malformed target", signal_.c_str(), lineNo));
      if (names_.empty() || names_.back() != contig) names_.push_back(contig);
      starts_.push_back(uint32_t(b));
      ends_.push_back(uint32_t(e));
      values_.push_back(v);
      // An index is kept rather than a pointer to the name, because names_ can still reallocate
      // while lines are being read.
      contigOf_.push_back(names_.size() - 1);
    }
    if (values_.empty()) throw std::runtime_error(signal_ + " holds no targets");
    // Sized once before addresses are taken: ptrs_ points into targets_, and the contig pointers
    // into names_, so neither vector may grow from here on.
    targets_.resize(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      targets_[i].contig = names_[contigOf_[i]].c_str();
      targets_[i].begin = starts_[i];
      targets_[i].end = ends_[i];
      ptrs_.push_back(&targets_[i]);
    }
  }

  void finish() override {
    tncnv_debug_level = debug_;
    std::string first;
    for (int round = 0; round < (repeat_ ? 2 : 1); ++round) {
      // Each round builds a new object from the same targets and values, so a difference between
      // rounds means that state carried over in the process or a nondeterministic step changed the
      // result.
      Segments s(ptrs_, values_.data());
      s.setParameters(2, nperm_, 25, 200, undo_, alpha_, 0.05, 0.025, 0.05, 3);
      s.prepare(true, false);
      s.segment();
      s.callSegments(0.1, 2.0);
      const std::string path = round == 0 ? output_ : output_ + ".repeat";
      s.writeResult(path, sample_, names_);
      if (round == 1) {
        std::ifstream a(output_), b(path);
        std::stringstream ta, tb;
        ta << a.rdbuf();
        tb << b.rdbuf();
        // Deleted before the comparison is judged, so the .repeat file is gone even when the
        // mismatch throws.
        std::remove(path.c_str());
        if (ta.str() != tb.str()) throw std::runtime_error("a second segmentation differs from the first");
      }
    }
  }

  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  // Quotes optarg, so it must be called while the option being reported is still the current one.
  [[noreturn]] void bad(const std::string& opt) {
    throw std::invalid_argument(qv::format("%s: Invalid %s value %s", name.c_str(), opt.c_str(), optarg));
  }
  void intOption(const std::string& opt, int min, int max, int32_t* out) {
    int v;
    if (parse_int_range(optarg, min, max, &v) != 0) bad(opt);
    *out = v;
  }

  std::string signal_, output_, sample_ = "SAMPLE", undo_;
  int32_t debug_ = 0, nperm_ = 10000;
  double alpha_ = 0.01;
  bool repeat_ = false;
  std::vector<std::string> names_;
  std::vector<uint32_t> starts_, ends_;
  std::vector<size_t> contigOf_;
  std::vector<double> values_;
  std::vector<TargetInterval> targets_;
  std::vector<const TargetInterval*> ptrs_;
};

TestAlgoBuilder<TestCnvSegment> segmentBuilder("TestCnvSegment", "__TEST__");

}  // namespace
