// driver_test only: "--algo TestCnvPanel" builds a small seeded panel of
// normals and saves it, or loads a panel file and prints what it holds, so
// end-to-end tests can check the file with the HDF5 tools.
//
//   driver_test --algo TestCnvPanel --save pon.h5
//   driver_test --algo TestCnvPanel --load pon.h5
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/cnv/panel_of_normals.h"
#include "base/option_set.h"
#include "driver/testalgos/test_algo_builder.h"

namespace {

// The constructor settles on one mode and finish() does all the work. No engine is created, and
// merge() just frees the result it is given.
class TestCnvPanel : public Algo {
 public:
  TestCnvPanel(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x4) {
    static const OptionSet::Option kPanelToolOptions[] = {
        {"save", required_argument, 0, "Panel file to write"},
        {"load", required_argument, 0, "Panel file to read"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet set;
    set.addAll(kPanelToolOptions);
    // Help returns before parsing, so it does not fail for want of --save or --load.
    if (ctx->mode == kModeHelp) {
      printUsage(kUsageReads, "--save pon.h5 | --load pon.h5", &set);
      return;
    }
    int idx = 0, c;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      // A long option comes back as 0 with its index in idx; other codes are rejected.
      if (c != 0) throw std::invalid_argument(name + ": unknown option");
      const std::string opt = set.options()[size_t(idx)].name;
      if (opt == "save") save_ = optarg;
      else if (opt == "load") load_ = optarg;
    }
    // The two tests are equal when both options are given and when neither is, so this one
    // comparison rejects both cases.
    if (save_.empty() == load_.empty()) throw std::invalid_argument(name + ": give one of --save and --load");
  }

  void finish() override {
    if (!load_.empty()) {
      PanelOfNormals p(load_.c_str());
      // A file written by --save prints targets 10 samples 4 eigen 2 singular 4 raw 14 factors 12.
      std::printf("targets %d samples %d eigen %d singular %d raw %zu factors %zu\n", p.numTargets, p.numSamples,
                  p.numEigenSamples, p.numSingularValues, p.rawTargets.size(), p.targetFactors.size());
      // at() throws if the list is empty, where indexing would read past its end.
      const TargetInterval* t = p.rawTargets.at(0);
      std::printf("first raw target %s %s %u %u\n", t->name.c_str(), t->contig, t->begin, t->end);
      return;
    }
    // 14 raw targets; W keeps 12 of them, Q 10; 5 normals, Q drops one.
    std::mt19937 g(7);
    // Box-Muller transform; the 0.5 keeps u1 above zero, so its logarithm is finite.
    auto normal = [&g] {
      const double u1 = (double(g()) + 0.5) / 4294967296.0, u2 = (double(g()) + 0.5) / 4294967296.0;
      return std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    };
    for (int i = 0; i < 14; ++i) {
      // The name is stored before its address is taken. Eight targets fall on chr1 and six on
      // chr2, and positions run on across contigs, so target_9 opens chr2 at 8099.
      contigs_.push_back(i < 8 ? "chr1" : "chr2");
      TargetInterval t;
      t.contig = contigs_.back().c_str();
      t.begin = uint32_t(99 + 1000 * i);
      t.end = uint32_t(200 + 1000 * i);
      t.name = "target_" + std::to_string(i + 1);
      targets_.push_back(t);
    }
    // The three lists are nested prefixes that share the same target objects.
    std::vector<const TargetInterval*> raw, wt, qt;
    for (int i = 0; i < 14; ++i) {
      raw.push_back(&targets_[size_t(i)]);
      if (i < 12) wt.push_back(&targets_[size_t(i)]);
      if (i < 10) qt.push_back(&targets_[size_t(i)]);
    }
    static const char* kNames[] = {"normal_A", "normal_B", "normal_C", "normal_D", "normal_E"};
    TargetWeightMatrix w(12, 5);
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 5; ++j) w.set(i, j, 1 + 0.1 * normal());
    w.targets = wt;
    w.sampleNames.assign(kNames, kNames + 5);
    TargetWeightMatrix q(10, 4);
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 4; ++j) q.set(i, j, 0.3 * normal());
    q.targets = qt;
    q.sampleNames.assign(kNames, kNames + 4);
    std::unique_ptr<PanelOfNormals> p = q.createPanel(2);
    // One factor per row of w, numbered from 100 so that each is recognisable in the file.
    for (int i = 0; i < 12; ++i) p->targetFactors.push_back(100 + i);
    p->targetVariances.reset(new double[10]);
    for (int i = 0; i < 10; ++i) p->targetVariances[size_t(i)] = 0.01 * (i + 1);
    // The panel gets the addresses of two local matrices. They are declared before p, so they
    // outlive it, and the save happens while all three exist.
    p->fntControlMatrix = &w;
    p->logNormals = &q;
    p->rawTargets = raw;
    p->save(save_.c_str());
  }

  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  std::string save_, load_;
  // Deques keep their elements in place while growing, which the contig pointers and the target
  // lists depend on.
  std::deque<std::string> contigs_;
  std::deque<TargetInterval> targets_;
};

// Constructed during static initialisation, so no other code has to name the class.
TestAlgoBuilder<TestCnvPanel> panelBuilder("TestCnvPanel", "__TEST__");

}  // namespace
