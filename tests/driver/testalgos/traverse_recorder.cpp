// Test algorithms of the traversal (driver_test only).
//
// TestShardRecorder <out> [options]: every merged shard becomes one line
// "contig start end number windows checksum" of <out>, where windows counts
// the process() calls and checksum sums the reference bases the engine read
// through its walker's reference copy. Each shard's line is first written to
// a per-shard temporary file (like a real sharded writer) that the merge
// appends and removes. Options:
//   --delay_ms N       random sleep of up to N ms per shard (reorders shards)
//   --fail_shard N     throw inside process() of shard number N
//   --fail_merge N     throw inside merge() of shard number N
//   --result_bytes N   memoryUsage() of each result (default 1024)
//   --traversal_only   support only the non-sharded traversal mode
//   --no_coor          ask for the reads without coordinates (NO_COOR shard)
//
// TestTraverseNoop: engines that do nothing and return no result.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/ref/fasta.h"

namespace {

class TestShardRecorder : public Algo {
 public:
  struct Res : Result {
    std::string tmp;
    int64_t bytes = 1024;
    int64_t memoryUsage() const override { return bytes; }
  };

  class Eng : public Engine {
   public:
    Eng(WalkerContext* ctx, TestShardRecorder* a) : Engine(ctx, a), owner_(a), rng_(std::random_device{}()) {}
    void beginShard() override {
      Engine::beginShard();
      windows_ = 0;
      checksum_ = 0;
      if (owner_->delayMs_ > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(rng_() % (owner_->delayMs_ * 1000)));
    }
    void process(uint32_t b, uint32_t e) override {
      if (context->shard.number == owner_->failShard_)
        throw std::runtime_error("TestShardRecorder: failure in shard " + std::to_string(owner_->failShard_));
      ++windows_;
      if (!context->reference) return;
      buf_.resize(e - b);
      int32_t n = context->reference->fetch(context->shard.contig, b, e, buf_.data());
      if (n < 0) throw std::runtime_error("TestShardRecorder: reference fetch failed");
      for (int32_t i = 0; i < n; ++i) checksum_ = checksum_ * 131 + uint8_t(buf_[size_t(i)]);
    }
    Result* takeResult() override {
      auto* r = new Res;
      r->bytes = owner_->resultBytes_;
      r->tmp = tempfile(owner_->out_, 0);
      FILE* f = std::fopen(r->tmp.c_str(), "w");
      if (!f) throw std::runtime_error("TestShardRecorder: cannot write " + r->tmp);
      const Shard& s = context->shard;
      std::fprintf(f, "%s\t%u\t%u\t%d\t%ld\t%016llx\n", s.contig, s.start, s.end, s.number, windows_,
                   (unsigned long long)checksum_);
      std::fclose(f);
      return r;
    }

   private:
    TestShardRecorder* owner_;
    std::mt19937 rng_;
    std::string buf_;
    long windows_ = 0;
    uint64_t checksum_ = 0;
  };

  TestShardRecorder(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x3) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s <out> [--delay_ms N] [--fail_shard N] ...\n", argv[0]);
      return;
    }
    for (int i = 1; i < argc; ++i) {
      std::string w = argv[i];
      auto num = [&]() -> long {
        if (i + 1 >= argc) throw std::invalid_argument("TestShardRecorder: " + w + " needs a value");
        return std::strtol(argv[++i], nullptr, 10);
      };
      if (w == "--delay_ms") delayMs_ = num();
      else if (w == "--fail_shard") failShard_ = int(num());
      else if (w == "--fail_merge") failMerge_ = int(num());
      else if (w == "--result_bytes") resultBytes_ = num();
      else if (w == "--traversal_only") modeMask = 0x1;
      else if (w == "--no_coor") noCoor_ = true;
      else if (out_.empty()) out_ = w;
      else throw std::invalid_argument("TestShardRecorder: unexpected " + w);
    }
    if (out_.empty()) throw std::invalid_argument("TestShardRecorder: output file expected");
  }
  ~TestShardRecorder() override {
    if (file_) std::fclose(file_);
  }
  void init() override {
    Algo::init();
    file_ = std::fopen(out_.c_str(), "w");
    if (!file_) throw std::runtime_error("TestShardRecorder: cannot open " + out_);
  }
  void finish() override {
    if (file_ && std::fclose(file_) != 0) {
      file_ = nullptr;
      throw std::runtime_error("TestShardRecorder: cannot close " + out_);
    }
    file_ = nullptr;
  }
  bool skipNoCoor() const override { return !noCoor_; }
  void merge(const Shard& shard, Result* result) override {
    auto* r = static_cast<Res*>(result);
    if (shard.number == failMerge_)
      throw std::runtime_error("TestShardRecorder: merge failure in shard " + std::to_string(failMerge_));
    FILE* f = std::fopen(r->tmp.c_str(), "r");
    if (!f) throw std::runtime_error("TestShardRecorder: cannot read " + r->tmp);
    char line[4096];
    while (std::fgets(line, sizeof line, f)) std::fputs(line, file_);
    std::fclose(f);
    ::unlink(r->tmp.c_str());
    delete r;
  }
  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }

 private:
  std::string out_;
  FILE* file_ = nullptr;
  long delayMs_ = 0;
  int failShard_ = -1;
  int failMerge_ = -1;
  long resultBytes_ = 1024;
  bool noCoor_ = false;
};

class TestTraverseNoop : public Algo {
 public:
  class Eng : public Engine {
   public:
    using Engine::Engine;
    void process(uint32_t, uint32_t) override {}
    Result* takeResult() override { return nullptr; }
  };
  TestTraverseNoop(DriverContext* ctx, int, char** argv) : Algo(ctx, argv[0], 0x3) {}
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }
};

TestAlgoBuilder<TestShardRecorder> recorderBuilder("TestShardRecorder", "__TEST__");
TestAlgoBuilder<TestTraverseNoop> noopBuilder("TestTraverseNoop", "__TEST__");

}  // namespace
