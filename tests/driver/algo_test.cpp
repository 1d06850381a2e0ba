/*
 * Checks the contract between the driver and an algorithm: mode checks in init, lookup by name in
 * the registry, temporary file names, the span an engine takes from its shard, and the statistics
 * printout. Stub algorithms stand in for real ones and are registered by static builders before
 * main runs, so the registry test finds them already there. The other tests construct a stub, an
 * engine or a statistics object directly and share no state beyond that registry.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "algo/algo.h"
#include "test_tmp.h"

namespace {

class Dummy : public Algo {
 public:
  Dummy(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0) {}
  // The result belongs to merge once handed over, so even a stub that ignores it has to delete it.
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }
};

// A separate type with the same behaviour, so that dynamic_cast can tell which of two builders
// made an object.
class Dummy2 : public Dummy {
 public:
  using Dummy::Dummy;
};

// Statics in one source file are constructed in the order they are defined, so second_builder
// registers the shared name after first_builder. Swapping the two lines would change which one
// find returns.
TemplateAlgoBuilder<Dummy> first_builder("ContractTestAlgo", "Group");
TemplateAlgoBuilder<Dummy2> second_builder("ContractTestAlgo", "Group");
TemplateAlgoBuilder<Dummy> hidden_builder("ContractTestHidden", "__INTERNAL__");
TemplateAlgoBuilder<Dummy> nogroup_builder("ContractTestNoGroup");

// Returns the text of the exception init throws, or an empty string when it accepts the mode. A
// negative mask keeps the modeMask the constructor chose.
std::string init_message(int mode, int mask) {
  DriverContext ctx;
  // Has to be set before the Dummy is built, because the constructor derives part of modeMask from
  // it.
  ctx.mode = mode;
  char name[] = "Zed";
  char* argv[] = {name};
  Dummy d(&ctx, 1, argv);
  if (mask >= 0) d.modeMask = mask;
  try {
    d.init();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(AlgoContract, InitRefusesUnsupportedModes) {
  // Bit n of the mask admits mode n: 0x1 holds only bit 0, so mode 1 is refused, while 0x4 below
  // holds bit 2 and lets mode 2 pass.
  EXPECT_EQ(init_message(1, 0x1), "Algo Zed does not support sharded traversal mode");
  EXPECT_EQ(init_message(0, 0x2), "Algo Zed does not support traversal mode");
  EXPECT_EQ(init_message(2, 0x3), "Algo Zed does not support non-traversal mode");
  EXPECT_EQ(init_message(5, 0x7), "Algo Zed unknown mode 5");
  EXPECT_EQ(init_message(2, 0x4), "");
  // Help mode sets bit 31 in the constructor, so init in help mode passes.
  EXPECT_EQ(init_message(31, -1), "");
}

TEST(AlgoContract, LaterRegistrationWinsAndGroupDecidesListing) {
  AlgoBuilder* b = AlgoRegistry::instance().find("ContractTestAlgo");
  ASSERT_EQ(b, &second_builder);
  DriverContext ctx;
  char name[] = "ContractTestAlgo";
  char* argv[] = {name};
  Algo* a = b->create(&ctx, 1, argv);
  EXPECT_NE(dynamic_cast<Dummy2*>(a), nullptr);
  EXPECT_EQ(a->group, "Group");
  EXPECT_EQ(a->name, "ContractTestAlgo");
  delete a;
  EXPECT_TRUE(second_builder.listed());
  EXPECT_FALSE(hidden_builder.listed());
  EXPECT_TRUE(nogroup_builder.listed());
  EXPECT_EQ(AlgoRegistry::instance().find("NoSuchAlgo"), nullptr);
}

TEST(AlgoContract, TempfileNames) {
  qv_test::ScopedTempDir tmp("qv_algo_test_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();

  // Without a temporary directory the file goes beside the output, still
  // uniquely named and with the prefix every temporary carries; a directory
  // that cannot hold it is an error, never a fall-back to a predictable name.
  const std::string beside = Algo::tempfile("", dir + "/calls.vcf.gz", 7);
  // The 14 characters are "/" (1), ".qvtmp-" (7) and "calls_" (6). The last argument, 7, is the
  // length of the suffix ".vcf.gz", which is kept at the end of the name.
  EXPECT_EQ(beside.substr(0, dir.size() + 14), dir + "/.qvtmp-calls_");
  EXPECT_EQ(beside.substr(beside.size() - 7), ".vcf.gz");
  unlink(beside.c_str());
  EXPECT_THROW(Algo::tempfile(dir + "/missing", "out/calls.vcf.gz", 7), std::runtime_error);

  std::string t = Algo::tempfile(dir, "out/calls.vcf.gz", 7);
  // Only the length of the XXXXXX part matters here: six characters that differ from call to call.
  ASSERT_EQ(t.size(), dir.size() + 1 + std::string(".qvtmp-calls_XXXXXX.vcf.gz").size());
  EXPECT_EQ(t.substr(0, dir.size() + 14), dir + "/.qvtmp-calls_");
  EXPECT_EQ(t.substr(t.size() - 7), ".vcf.gz");
  struct stat st;
  // The call creates the file as well as naming it, which is why each name is unlinked afterwards.
  ASSERT_EQ(stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  unlink(t.c_str());

  // A path without "/" is its own base.
  std::string u = Algo::tempfile(dir, "x.bam", 4);
  EXPECT_EQ(u.substr(0, dir.size() + 10), dir + "/.qvtmp-x_");
  unlink(u.c_str());

  // Engine form: "_<shard number>" before the suffix, in the run's tmpdir.
  DriverContext ctx;
  ctx.tmpdir = dir;
  char name[] = "A";
  char* argv[] = {name};
  Dummy algo(&ctx, 1, argv);
  WalkerContext wctx(ctx);
  wctx.shard.number = 12;
  struct E : Algo::Engine {
    using Algo::Engine::Engine;
    void process(uint32_t, uint32_t) override {}
    Algo::Result* takeResult() override { return nullptr; }
  } engine(&wctx, &algo);
  std::string e = engine.tempfile("out/calls.vcf.gz", 7);
  EXPECT_EQ(e.substr(0, dir.size() + 17), dir + "/.qvtmp-calls_12_");
  unlink(e.c_str());
  ctx.tmpdir.clear();
  // With tmpdir empty the folder comes from the output path, which is the same dir here, so the
  // expected prefix stays the same.
  std::string b = engine.tempfile(dir + "/calls.vcf.gz", 7);
  EXPECT_EQ(b.substr(0, dir.size() + 17), dir + "/.qvtmp-calls_12_");
  unlink(b.c_str());
}

TEST(AlgoContract, EngineBeginShardTakesShardSpan) {
  WalkerContext w;
  w.shard.start = 100;
  w.shard.end = 250;
  struct E : Algo::Engine {
    using Algo::Engine::Engine;
    void process(uint32_t, uint32_t) override {}
    Algo::Result* takeResult() override { return nullptr; }
  } engine(&w, nullptr);
  EXPECT_EQ(engine.regionBegin, 0u);
  engine.beginShard();
  EXPECT_EQ(engine.regionBegin, 100u);
  EXPECT_EQ(engine.regionEnd, 250u);
  Algo::Result r;
  EXPECT_EQ(r.memoryUsage(), 1024);
}

TEST(AlgoContract, RunStatisticsPrintsInNameOrder) {
  RunStatistics s;
  s.add("output file size", "10");
  s.add("input file size", "5");
  // A repeated name appends its value after a space, in call order, giving "5 -1".
  s.add("input file size", "-1");
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  s.print(f);
  // Closing the stream flushes it and makes buf and len final; the buffer is then the caller's to
  // free.
  std::fclose(f);
  EXPECT_STREQ(buf, "input file size: 5 -1\noutput file size: 10\n");
  std::free(buf);
}

}  // namespace
