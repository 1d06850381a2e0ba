// "SVSolver": joins the single breakends of an indexed VCF into adjacencies
// and writes the VCF again with the ALT of every joined breakend in
// mate-bracket form, every other byte unchanged. All work happens in finish.
#pragma once

#include <string>

#include "algo/algo.h"
#include "algo/sv/breakend_solver.h"

class VCFWriter;

class SVSolver : public Algo {
 public:
  SVSolver(DriverContext* context, int argc, char** argv);
  ~SVSolver() override;

  void init() override;
  void finish() override;
  void merge(const Shard&, Result* result) override { delete result; }
  Engine* createEngine(WalkerContext* context, int algoIndex) override;

 private:
  class Engine;
  void load();
  void save();

  BreakendSolver solver_;
  std::string vcfPath_;
  std::string outputPath_;
  VCFWriter* writer_ = nullptr;
};
