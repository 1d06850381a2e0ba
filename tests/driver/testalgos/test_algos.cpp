// Unlisted algorithms of the test executable: they exercise the driver's run
// sequence, its mode checks and its failure paths before real algorithms
// exist. Never linked into `driver`.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "output/cleanup_registry.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/thread_coop.h"
#include "driver/testalgos/test_algo_builder.h"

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

// Makes files until a signal ends the run: its output, then on one thread
// per pool thread part files beside the output and in the job directory,
// written, some removed again, as the real writers do. With --child CMD it
// also runs CMD as the run's child process, as the SV stage runs its
// aligner. Ends with an error after a minute without a signal.
class TestPartLoop : public Algo {
 public:
  TestPartLoop(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x7) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s [--child CMD] OUTPUT\n", argv[0]);
      return;
    }
    if (argc == 4 && std::string(argv[1]) == "--child") {
      child_ = argv[2];
      argv += 2;
      argc -= 2;
    }
    if (argc != 2) throw std::invalid_argument(std::string(argv[0]) + ": one output expected");
    output_ = argv[1];
    claimOutput(output_);
  }
  void init() override {
    Algo::init();
    FILE* out = outputs::open_stream(output_, "w");
    if (!out) throw std::runtime_error("TestPartLoop: cannot open " + output_);
    std::fputs("partial\n", out);
    std::fclose(out);
    std::thread child;
    if (!child_.empty()) child = std::thread([this] { cleanup::run_shell(child_); });
    const int n = context->pool && context->pool->thread_count() > 0 ? context->pool->thread_count() : 1;
    std::vector<std::thread> loops;
    for (int k = 0; k < n; ++k) loops.emplace_back([this, k] { makeParts(k); });
    for (std::thread& t : loops) t.join();
    if (child.joinable()) child.join();
    throw std::runtime_error("TestPartLoop: no signal came");
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  void makeParts(int k) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::string stem = output_ + "_" + std::to_string(k);
    std::deque<std::string> kept;
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      std::string part;
      const int fd = tempfile(i % 2 ? context->tmpdir : std::string(), stem, 0, &part);
      if (FILE* f = fdopen(fd, "w")) {
        std::fprintf(f, "part %d of loop %d\n", i, k);
        std::fclose(f);
      } else {
        close(fd);
      }
      kept.push_back(part);
      if (kept.size() > 4) {
        cleanup::remove(kept.front());
        kept.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::string output_;
  std::string child_;
};

// Prints every algorithm name that `driver` registers, one line each with
// "listed" or "unlisted" (shown in the usage or not); the algorithms of the
// test executable are left out. Checks that must cover every algorithm of
// the product (tests/e2e/shard_identity.py) compare their table with it.
class TestAlgoList : public Algo {
 public:
  TestAlgoList(DriverContext* ctx, int, char** argv) : Algo(ctx, argv[0], 0x4) {}
  void finish() override {
    if (context->mode == kModeHelp) return;
    for (const auto& [name, builder] : AlgoRegistry::instance().builders())
      if (!testOnlyAlgorithms().count(name))
        std::printf("%s\t%s\n", name.c_str(), builder->listed() ? "listed" : "unlisted");
    std::fflush(stdout);
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }
};

TestAlgoBuilder<TestAlgoList> list_builder("TestAlgoList", "__TEST__");
TestAlgoBuilder<TestNoOp> noop_builder("TestNoOp", "Test");
TestAlgoBuilder<TestPartLoop> part_loop_builder("TestPartLoop", "Test");
TestAlgoBuilder<TestTraversalOnly> traversal_only_builder("TestTraversalOnly", "Test");
TestAlgoBuilder<TestFail> fail_builder("TestFail", "Test");
// Registered twice: the later builder must win.
TestAlgoBuilder<TestTraversalOnly> twice_first("TestTwice", "Test");
TestAlgoBuilder<TestNoOp> twice_second("TestTwice", "Test");
TestAlgoBuilder<TestNoOp> internal_builder("TestInternal", "__INTERNAL__");

}  // namespace

std::set<std::string>& testOnlyAlgorithms() {
  static auto* names = new std::set<std::string>();
  return *names;
}
