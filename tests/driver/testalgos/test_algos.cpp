// Unlisted algorithms of the test executable: they exercise the driver's run
// sequence, its mode checks and its failure paths before real algorithms
// exist. Never linked into `driver`.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "algo/algo.h"
#include "base/option_set.h"

namespace {

// Does nothing in every mode; in help mode prints its usage.
class TestNoOp : public Algo {
 public:
  TestNoOp(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x7) {
    if (ctx->mode == kModeHelp) std::fprintf(stderr, "Usage: --algo %s\n", argv[0]);
  }
  void init() override {
    Algo::init();
    initThread_ = gettid() == getpid() ? "main" : "other";
  }
  void finish() override { finishThread_ = gettid() == getpid() ? "main" : "other"; }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }
  // Reports what the run looked like from inside: the threads that ran init
  // and finish, and whether the job directory existed.
  void report(RunStatistics& stats) override {
    stats.add("test noop", name);
    stats.add("test threads", initThread_ + "/" + finishThread_);
    if (!context->tmpdir.empty()) {
      struct stat st;
      const bool dir = stat(context->tmpdir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      stats.add("test tmpdir", context->tmpdir + (dir ? " exists" : " absent"));
    }
  }

 private:
  std::string initThread_ = "none", finishThread_ = "none";
};

// Supports only the traversal mode (bit 0), so other modes fail in init.
class TestTraversalOnly : public TestNoOp {
 public:
  TestTraversalOnly(DriverContext* ctx, int argc, char** argv) : TestNoOp(ctx, argc, argv) {
    modeMask = (modeMask & ~0x7) | 0x1;
  }
};

// Fails on purpose: --at init|finish|report|construct, --how
// throw|syserr|segv|abort|int. Checks that the run reports each failure the
// way it should (status 1 at set-up, 255 in tasks, crash report elsewhere).
class TestFail : public Algo {
 public:
  TestFail(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x7) {
    static const OptionSet::Option kTestAlgosOptions[] = {
        {"at", required_argument, 0, "Where to fail: construct, init, finish, report"},
        {"how", required_argument, 0, "How to fail: throw, syserr, segv, abort, int"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet set;
    set.addAll(kTestAlgosOptions);
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s [options]\n", argv[0]);
      set.print(stderr, "Options:");
      return;
    }
    int idx = 0, c;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      if (c != 0) throw std::invalid_argument("TestFail: bad option");
      if (std::strcmp(set.options()[size_t(idx)].name, "at") == 0) at_ = optarg;
      else how_ = optarg;
    }
    if (at_ == "construct") fail();
  }
  void init() override {
    Algo::init();
    if (at_ == "init") fail();
  }
  void finish() override {
    if (at_ == "finish") fail();
  }
  void report(RunStatistics&) override {
    if (at_ == "report") fail();
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  void fail() {
    if (how_ == "syserr") throw std::system_error(std::error_code(ENOENT, std::generic_category()), "");
    if (how_ == "segv") {
      volatile int* p = nullptr;
      *p = 1;
    }
    if (how_ == "abort") std::abort();
    if (how_ == "int") throw 42;
    throw std::runtime_error("TestFail failed at " + at_);
  }
  std::string at_ = "init";
  std::string how_ = "throw";
};

TemplateAlgoBuilder<TestNoOp> noop_builder("TestNoOp", "Test");
TemplateAlgoBuilder<TestTraversalOnly> traversal_only_builder("TestTraversalOnly", "Test");
TemplateAlgoBuilder<TestFail> fail_builder("TestFail", "Test");
// Registered twice: the later builder must win.
TemplateAlgoBuilder<TestTraversalOnly> twice_first("TestTwice", "Test");
TemplateAlgoBuilder<TestNoOp> twice_second("TestTwice", "Test");
TemplateAlgoBuilder<TestNoOp> internal_builder("TestInternal", "__INTERNAL__");

}  // namespace
