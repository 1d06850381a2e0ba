// The combined tumor-normal caller: what its options put into the two
// detector records and the threshold table, and how its engine and merge
// forward the traversal to the two detectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/pelwick.h"
#include "algo/onco/pelwick_phaser.h"
#include "algo/pairhmm/pairhmm_models.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/merged_header.h"
#include "readdata/index/index_vcf.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"

#include <dirent.h>
#include <fstream>
#include <regex>
#include <unistd.h>
#include "test_tmp.h"
#include "test_paths.h"

namespace {

// A help-mode caller (nothing built) on which command words are applied.
struct PelwickHarness {
  DriverContext ctx;
  std::unique_ptr<Pelwick> algo;
  PelwickHarness() {
    ctx.mode = kModeHelp;
    char name[] = "Pelwick";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStderr();
    algo = std::make_unique<Pelwick>(&ctx, 1, argv);
    testing::internal::GetCapturedStderr();
  }
  // The words after the algorithm name; "" when they were accepted, else
  // the message.
  std::string apply(std::vector<std::string> words) {
    words.insert(words.begin(), "Pelwick");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    try {
      algo->parseWords(int(words.size()), argv.data());
      algo->applyOptions();
    } catch (const std::exception& e) {
      // The catalogue's formats carry their "Error: " prefix.
      std::string text = e.what();
      if (text.rfind("Error: ", 0) == 0) text.erase(0, 7);
      return text;
    }
    return "";
  }
};

// Sets an environment variable for one scope.
struct Env {
  const char* name;
  Env(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~Env() { unsetenv(name); }
};

TEST(PelwickOptions, Defaults) {
  unsetenv("syndbgmode");
  PelwickHarness h;
  ASSERT_EQ(h.apply({}), "");
  const DAzideduveduNovo::Param& p = h.algo->snvParam;
  EXPECT_EQ(p.filter_flags & DAzideduvedu::kFilterStrContraction, 0);
  EXPECT_TRUE(p.rank_sum_per_sample);
  EXPECT_EQ(p.pcr_indel_model, 3);
  EXPECT_EQ(p.filter_t_alt_frac, 0.015);
  EXPECT_EQ(p.max_fisher_pv_active, 0.0);
  EXPECT_EQ(p.max_normalAlt_active, 4);
  EXPECT_EQ(p.min_normal_lod, 2.200000047683716);
  EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
  EXPECT_EQ(p.min_map_qual, 20);
  EXPECT_EQ(p.assemble_mode, 1);
  EXPECT_EQ(p.high_conf_factor, 0.5);
  EXPECT_EQ(p.tumor_af_floor, 0.0);
  EXPECT_EQ(p.normal_af_floor, 0.2);
  EXPECT_EQ(p.syn_mode, 0);
  const TNsv::OncoSVAlgoParam& sv = h.algo->svParam;
  EXPECT_EQ(sv.min_maq_sv, 6);
  EXPECT_FALSE(sv.min_maq_sv_given);
  EXPECT_EQ(sv.syn_mode, 0);
  EXPECT_EQ(sv.min_isize, -500);
  EXPECT_EQ(sv.max_isize, 1000);
  EXPECT_EQ(sv.min_read_support, 3);
  EXPECT_EQ(h.algo->settings.sv_mask_ext, 0);
  EXPECT_FALSE(h.algo->settings.sv_disabled);
  EXPECT_FALSE(h.algo->settings.snv_disabled);
}

TEST(PelwickOptions, SynMode) {
  unsetenv("syndbgmode");
  {
    PelwickHarness h;
    ASSERT_EQ(h.apply({"--syn_mode"}), "");
    const DAzideduveduNovo::Param& p = h.algo->snvParam;
    EXPECT_EQ(p.syn_mode, 4);
    EXPECT_EQ(p.filter_flags & 3, 3);
    EXPECT_EQ(p.pcr_indel_model, 0);
    EXPECT_EQ(p.max_error_per_read, 3.0);
    EXPECT_EQ(p.fg_min_map_qual, 6);
    EXPECT_EQ(p.min_map_qual, 6);
    EXPECT_EQ(p.call_min_map_qual, 6);
    EXPECT_EQ(p.assemble_mode, 4);
    EXPECT_EQ(h.algo->svParam.syn_mode, 1);
    EXPECT_EQ(h.algo->settings.sv_mask_ext, 1000);
  }
  {
    // An explicit option comes after the mode's presets.
    PelwickHarness h;
    ASSERT_EQ(h.apply({"--syn_mode", "--min_map_qual", "25", "--sv_mask_ext", "0"}), "");
    EXPECT_EQ(h.algo->snvParam.min_map_qual, 25);
    EXPECT_EQ(h.algo->snvParam.fg_min_map_qual, 25);
    EXPECT_EQ(h.algo->settings.sv_mask_ext, 0);
  }
  {
    Env env("syndbgmode", "0");
    PelwickHarness h;
    ASSERT_EQ(h.apply({"--syn_mode", "--snv:syn_min_tlod_lowmq", "20"}), "");
    EXPECT_EQ(h.algo->snvParam.syn_mode, 0);
    EXPECT_EQ(h.algo->snvParam.pcr_indel_model, 3);
    EXPECT_EQ(h.algo->synThresholds.records[0].syn_min_tlod_lowmq, 16.8);
    EXPECT_EQ(h.algo->settings.sv_mask_ext, 0);
  }
  {
    Env env("syndbgmode", "2");
    PelwickHarness h;
    ASSERT_EQ(h.apply({}), "");
    EXPECT_EQ(h.algo->snvParam.syn_mode, 2);
    EXPECT_EQ(h.algo->svParam.syn_mode, 1);
    EXPECT_EQ(h.algo->settings.sv_mask_ext, 0);
  }
}

TEST(PelwickOptions, MappingQualities) {
  unsetenv("syndbgmode");
  PelwickHarness h;
  ASSERT_EQ(h.apply({"--min_maq_sv", "10", "--min_map_qual", "30"}), "");
  const DAzideduveduNovo::Param& p = h.algo->snvParam;
  EXPECT_EQ(p.fg_min_map_qual, 30);
  EXPECT_EQ(p.min_map_qual, 30);
  EXPECT_EQ(p.call_min_map_qual, 30);
  EXPECT_EQ(h.algo->svParam.min_maq_sv, 10);
  EXPECT_TRUE(h.algo->svParam.min_maq_sv_given);
}

TEST(PelwickOptions, KmerSizes) {
  struct Case {
    const char* text;
    std::vector<int32_t> sizes;  // empty: refused
  } cases[] = {
      {"+35", {10, 25, 35}}, {"35,45", {35, 45}}, {"35,", {35}}, {"0x10,010", {16, 8}},
      {"35x", {}},           {"35,,45", {}},      {"0", {}},    {"", {}},
  };
  for (const Case& c : cases) {
    PelwickHarness h;
    const std::string err = h.apply({"--kmer_sizes", c.text});
    if (c.sizes.empty()) {
      EXPECT_NE(err.find("Pelwick: kmer size list "), std::string::npos) << c.text << ": " << err;
    } else {
      EXPECT_EQ(err, "") << c.text;
      EXPECT_EQ(h.algo->snvParam.kmer_sizes, c.sizes) << c.text;
    }
  }
}

TEST(PelwickOptions, Refused) {
  unsetenv("syndbgmode");
  struct Case {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"--disable_detector", "sv,snv_indel"}, "Pelwick: sv and snv_indel detectors cannot be both disabled\n"},
      {{"--disable_detector", "sv", "--disable_detector", "SNV_INDEL"},
       "Pelwick: sv and snv_indel detectors cannot be both disabled\n"},
      {{"--given", "g.vcf.gz", "--disable_detector", "snv_indel"},
       "Pelwick: sv and snv_indel detectors cannot be both disabled\n"},
      {{"--disable_detector", "sv", "--sv_solver"}, "Pelwick: Cannot run --sv_solver when --disable_sv is on\n"},
      {{"--disable_detector", "cnv"}, "Pelwick: Unknown detector cnv\n"},
      {{"--min_map_qual", "300"}, "Pelwick: min_map_qual val 300 is out of range [0, 255]\n"},
      {{"--phmm_chunk_size", "-1"}, "Pelwick: phmm_chunk_size val -1 is not an integer >= 0\n"},
      {{"--min_tumor_lod", "-1"}, "Pelwick: min_tumor_lod val -1 is not a double >= 0.000000\n"},
      {{"--max_normal_alt_frac", "2"}, "Pelwick: max_normal_alt_frac val 2 is out of range [0.000000, 1.000000]\n"},
      {{"--min_tumor_lod", "abc"}, "Pelwick: Invalid min_tumor_lod value abc\n"},
      {{"--resample_read_len", "0"}, "Pelwick: resample_read_len val 0 is not an integer >= 1\n"},
      {{"--sv_mask_ext", "-5"}, "Pelwick: sv_mask_ext val -5 is not an integer >= 0\n"},
      {{"--min_maq_sv", "256"}, "Pelwick: min_maq_sv val 256 is out of range [0, 255]\n"},
      {{"--pcr_indel_model", "foo"}, "Pelwick: invalid PCR indel model foo"},
      {{"--syn_mode", "--indel:chrx:syn_max_pv2", "-1"},
       "Pelwick: indel:chrx:syn_max_pv2 val -1 is not a double >= 0.000000\n"},
      {{"--foo", "1"}, "Pelwick: unknown option "},
  };
  for (const Case& c : cases) {
    PelwickHarness h;
    testing::internal::CaptureStderr();
    const std::string err = h.apply(c.words);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message) << c.words[0];
  }
  // Accepted without effect: a threshold outside syn mode, the SV core's
  // rows, and a detector named in capitals switched back on.
  PelwickHarness h;
  EXPECT_EQ(h.apply({"--snv:syn_max_pv", "-1", "--MinSVSize", "5", "--disable_detector", "SV", "--enable_detector",
                     "sv"}),
            "");
  EXPECT_FALSE(h.algo->settings.sv_disabled);
  EXPECT_EQ(h.algo->svParam.MinSVSize, 150);
  Env env("syndbgmode", "5");
  PelwickHarness h5;
  EXPECT_EQ(h5.apply({}), "Pelwick: syndbgmode val 5 is out of range [0, 4]\n");
}

TEST(PelwickOptions, GivenSwitchesTheSvDetectorOff) {
  PelwickHarness h;
  ASSERT_EQ(h.apply({"--given", "g.vcf.gz", "--cosmic", "a", "--cosmic", "b", "--pon", "p"}), "");
  EXPECT_TRUE(h.algo->settings.sv_disabled);
  EXPECT_EQ(h.algo->snvInputs.givenPath, "g.vcf.gz");
  // Every panel given is kept.
  EXPECT_EQ(h.algo->snvInputs.cosmicPaths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.algo->snvInputs.ponPaths, (std::vector<std::string>{"p"}));
}

TEST(PelwickThresholds, DefaultsAndOptions) {
  unsetenv("syndbgmode");
  const double expected[4][14] = {
      {16.8, 0.055, 0.45, 6.95, 0.0075, 0.0075, 0.0, 0.01, 1.5, 0.5, 12.5, 2.5, 1.5, 0.5},
      {20.55, 0.045, 2.95, 11.95, 0.01, 0.0075, 0.0, 0.02, 1.5, 0.5, 17.0, 7.5, 2.5, 3.5},
      {12.3, 0.06, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 7.5, 2.5, 1.5, 0.5},
      {20.3, 0.0, 4.2, 9.7, 0.05, 0.05, 40.0, 0.03, 1.5, 0.5, 0.0, 4.5, 1.5, 0.5},
  };
  SynThresholdTable table;
  for (int r = 0; r < 4; ++r)
    for (int f = 0; f < 14; ++f) EXPECT_EQ(table.records[size_t(r)].at(f), expected[r][f]) << r << " " << f;
  EXPECT_STREQ(SynThresholds::kNames[13], "syn_multievents_alt_in_normal_nhc_lowmq");
  EXPECT_EQ(&table.records[0].at(13), &table.records[0].syn_multievents_alt_in_normal_nhc_lowmq);

  // Outside syn mode the option changes nothing.
  PelwickHarness off;
  ASSERT_EQ(off.apply({"--snv:syn_min_tlod_lowmq", "20"}), "");
  EXPECT_EQ(off.algo->synThresholds.records[0].syn_min_tlod_lowmq, 16.8);

  // In syn mode it changes that value only, in that caller only.
  PelwickHarness a, b;
  ASSERT_EQ(a.apply({"--syn_mode", "--snv:syn_min_tlod_lowmq", "20", "--indel:chrx:syn_cluster_min_ed", "3"}), "");
  ASSERT_EQ(b.apply({"--syn_mode", "--snv:syn_min_tlod_lowmq", "30"}), "");
  for (int r = 0; r < 4; ++r)
    for (int f = 0; f < 14; ++f) {
      double want = expected[r][f];
      if (r == 0 && f == 0) want = 20;
      if (r == 3 && f == 10) want = 3;
      EXPECT_EQ(a.algo->synThresholds.records[size_t(r)].at(f), want) << r << " " << f;
    }
  EXPECT_EQ(b.algo->synThresholds.records[0].syn_min_tlod_lowmq, 30);
  EXPECT_EQ(b.algo->synThresholds.records[3].syn_cluster_min_ed, 0.0);
}

// A detector engine that asks for a fixed lag behind each window and
// records what it was given.
struct FakeEngine : Algo::Engine {
  uint32_t lag, shardBegin, shardEnd;
  std::vector<std::pair<uint32_t, uint32_t>> windows;
  int results = 0;
  FakeEngine(WalkerContext* c, uint32_t lag, uint32_t b, uint32_t e)
      : Algo::Engine(c, nullptr), lag(lag), shardBegin(b), shardEnd(e) {}
  void beginShard() override {
    regionBegin = shardBegin;
    regionEnd = shardEnd;
  }
  void process(uint32_t b, uint32_t e) override {
    windows.emplace_back(b, e);
    regionBegin = e > lag ? e - lag : 0;
  }
  Algo::Result* takeResult() override {
    ++results;
    return new Algo::Result();
  }
};

// A detector that counts the parts merged into it.
struct FakeDetector : Algo {
  int merged = 0;
  explicit FakeDetector(DriverContext* c) : Algo(c, "Fake") {}
  void merge(const Shard&, Result* r) override {
    delete r;
    ++merged;
  }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }
};

TEST(PelwickEngine, KeepsWhatEitherDetectorNeeds) {
  DriverContext ctx;
  WalkerContext walker(ctx);
  walker.shard.start = 1000;
  walker.shard.end = 5000;
  Pelwick::Settings s;
  auto* snv = new FakeEngine(&walker, 400, 700, 5300);
  auto* sv = new FakeEngine(&walker, 300, 850, 5150);
  Pelwick::Engine e(&walker, nullptr, s, std::unique_ptr<Algo::Engine>(snv), std::unique_ptr<Algo::Engine>(sv));
  e.beginShard();
  EXPECT_EQ(e.regionBegin, 700u);
  EXPECT_EQ(e.regionEnd, 5300u);
  // The smaller needed begin wins after each window, whichever engine has it;
  // an engine at 0 is not mistaken for a negative.
  sv->lag = 300;
  e.process(1000, 2000);
  EXPECT_EQ(e.regionBegin, 1600u);
  sv->lag = 1900;
  e.process(2000, 3000);
  EXPECT_EQ(e.regionBegin, 1100u);
  snv->lag = 5000;
  e.process(3000, 4000);
  EXPECT_EQ(e.regionBegin, 0u);
  EXPECT_EQ(snv->windows.size(), 3u);
  EXPECT_EQ(sv->windows, snv->windows);
  std::unique_ptr<Algo::Result> r(e.takeResult());
  auto* pr = dynamic_cast<Pelwick::Result*>(r.get());
  ASSERT_NE(pr, nullptr);
  EXPECT_TRUE(pr->snv && pr->sv);
}

TEST(PelwickEngine, OneDetectorAndSolverMode) {
  DriverContext ctx;
  WalkerContext walker(ctx);
  walker.shard.start = 1000;
  walker.shard.end = 5000;
  Pelwick::Settings s;
  {
    auto* sv = new FakeEngine(&walker, 300, 850, 5150);
    Pelwick::Engine e(&walker, nullptr, s, nullptr, std::unique_ptr<Algo::Engine>(sv));
    e.beginShard();
    EXPECT_EQ(e.regionBegin, 850u);
    e.process(1000, 2000);
    EXPECT_EQ(e.regionBegin, 1700u);
    std::unique_ptr<Algo::Result> r(e.takeResult());
    auto* pr = static_cast<Pelwick::Result*>(r.get());
    EXPECT_FALSE(pr->snv);
    EXPECT_TRUE(pr->sv);
  }
  {
    s.solver = true;
    Pelwick::Engine e(&walker, nullptr, s, nullptr, nullptr);
    e.beginShard();
    EXPECT_EQ(e.regionBegin, 1000u);
    EXPECT_EQ(e.regionEnd, 5000u);
    e.process(2000, 3000);
    EXPECT_EQ(e.regionBegin, 2000u);
    EXPECT_EQ(e.regionEnd, 5000u);
    std::unique_ptr<Algo::Result> r(e.takeResult());
    auto* pr = static_cast<Pelwick::Result*>(r.get());
    EXPECT_FALSE(pr->snv || pr->sv);
  }
}

TEST(PelwickEngine, MergeHandsEachPartToItsDetector) {
  PelwickHarness h;
  auto* snv = new FakeDetector(&h.ctx);
  auto* sv = new FakeDetector(&h.ctx);
  h.algo->snvDetector.reset(snv);
  h.algo->svDetector.reset(sv);
  Shard shard;
  auto both = new Pelwick::Result();
  both->snv = std::make_unique<Algo::Result>();
  both->sv = std::make_unique<Algo::Result>();
  h.algo->merge(shard, both);
  EXPECT_EQ(snv->merged, 1);
  EXPECT_EQ(sv->merged, 1);
  // Only the part that is present is merged.
  auto svOnly = new Pelwick::Result();
  svOnly->sv = std::make_unique<Algo::Result>();
  h.algo->merge(shard, svOnly);
  EXPECT_EQ(snv->merged, 1);
  EXPECT_EQ(sv->merged, 2);
  // In solver mode the result is only released.
  h.algo->settings.solver = true;
  auto solved = new Pelwick::Result();
  solved->snv = std::make_unique<Algo::Result>();
  h.algo->merge(shard, solved);
  EXPECT_EQ(snv->merged, 1);
}

// The detector on the base set's one sample: reads the PairHMM keeps, the
// given-variants reader its engines copy, the thresholds they see, and the
// unique temporary output it makes without a pre-output path.
TEST(PelwickDetector, SetUp) {
  unsetenv("syndbgmode");
  const std::string dir = QV_TESTDATA_DIR;
  FAHandle ref(dir + "/ref.fa");
  std::unique_ptr<BAMHandle> bam(BAMHandle::open(dir + "/reads.bam", &ref, true));
  ReadCache cache(std::vector<BAMHandle*>{bam.get()});
  qv_test::ScopedTempDir tmpDir("qv_pelwick_");
  ASSERT_FALSE(tmpDir.path().empty());
  const std::string tmp = tmpDir.path();
  DriverContext ctx;
  ctx.mode = kModeTraversal;
  ctx.reference = &ref;
  ctx.reads = &cache;
  ctx.tmpdir = tmp;
  DAzideduveduNovo::Param param;
  param.setDefaults();
  // A given-variants file of its own (the base set has none): the reference's
  // contigs and one site, bgzipped and indexed.
  qv_test::ScopedTempDir gdir("qv_pelwick_given_");
  ASSERT_FALSE(gdir.path().empty());
  const std::string givenText = gdir.file("given.vcf");
  {
    std::ofstream g(givenText);
    g << "##fileformat=VCFv4.2\n";
    std::ifstream fai(dir + "/ref.fa.fai");
    std::string name, length, rest;
    while (fai >> name >> length && std::getline(fai, rest)) g << "##contig=<ID=" << name << ",length=" << length << ">\n";
    g << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" << "chr1\t1000\t.\tA\tC\t50\tPASS\t.\n";
  }
  indexVcfFile(givenText.c_str(), (givenText + ".gz").c_str());
  DAzideduvedu::Inputs in;
  in.tumorSample = "sample1";
  in.givenPath = givenText + ".gz";
  in.tempOutputName = "/nowhere/out.vcf.gz_pre.vcf.gz";
  SynThresholdTable table;
  table.records[1].syn_max_pv = 0.5;
  {
    DAzideduveduNovo det(&ctx, "Pelwick", param, in, table);
    const auto& model = dynamic_cast<const pairhmm::TumorNormalModel&>(det.pairHmm->model());
    EXPECT_EQ(model.tumor().filterPoorlyModeledRead, 0);
    EXPECT_EQ(model.normal().filterPoorlyModeledRead, 0);
    ASSERT_TRUE(det.given);
    testing::internal::CaptureStderr();
    det.init();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(det.outputPath, std::regex(std::string(tmp) + "/\\.qvtmp-out\\.vcf\\.gz_pre_\\w{6}\\.vcf\\.gz")))
        << det.outputPath;
    WalkerContext walker(ctx);
    std::unique_ptr<Algo::Engine> engine(det.createEngine(&walker, 0));
    auto* e = dynamic_cast<DAzideduveduNovo::Engine*>(engine.get());
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->given);
    EXPECT_EQ(e->thresholds->records[1].syn_max_pv, 0.5);
    EXPECT_EQ(e->novo.normal_af_floor, 0.2);
    engine.reset();
    det.finish();
  }
  // Outside the output's own folder: the temporary directory holds it.
  DIR* d = opendir(tmp.c_str());
  ASSERT_NE(d, nullptr);
  int files = 0;
  while (dirent* ent = readdir(d))
    if (std::string(ent->d_name).rfind(".qvtmp-", 0) == 0) ++files;
  closedir(d);
  EXPECT_GE(files, 1);
}

// One region's phaser over H haplotypes with the given selection flags; each
// call appends a record at `pos` whose alternate the listed haplotypes carry.
struct PhaseRegion {
  std::vector<Allele> haplotypes;
  std::vector<VCFRecord> records;
  std::vector<int32_t> selected;
  BuggyTNPhaser phaser;
  PhaseRegion(size_t h, std::vector<int32_t> sel)
      : haplotypes(h, Allele{"A", 1, 0}), selected(std::move(sel)), phaser(haplotypes, records, selected) {}
  void call(uint32_t pos, const char* ref, const char* alt, std::vector<int> carriers, bool germline = false) {
    records.emplace_back();
    VCFRecord& r = records.back();
    r.pos = pos;
    r.ref = Allele{ref, int32_t(std::strlen(ref)), 0};
    r.alts = {Allele{alt, int32_t(std::strlen(alt)), 0}};
    phaser.add(r.alts, {{}, carriers}, germline);
  }
  // "PID PGT" of record i for the sample, values joined by ","; "" when none.
  std::string phase(size_t i, const char* sample = "T") const {
    std::string out;
    for (const char* key : {"PID", "PGT"}) {
      const auto& v = records[i].getFormat(sample, key);
      std::string joined;
      for (const std::string& x : v) joined += (joined.empty() ? "" : ",") + x;
      out += (out.empty() ? "" : " ") + joined;
    }
    return out == " " ? "" : out;
  }
};

TEST(PelwickPhaser, SomaticPatterns) {
  // Haplotype 1 is the pivot; 0 and 4 are not selected.
  PhaseRegion r(5, {1, 1, 1, 1, 0});
  r.call(99, "A", "T", {2, 4});        // pattern 0010 (4 cleared), not the pivot's
  r.call(120, "C", "G", {2});          // the same pattern
  r.call(130, "G", "GA", {0, 1, 3});   // the pivot's side of the same split: opposite sign
  r.call(150, "T", "C", {0, 1, 2, 3}); // every selected haplotype: all-zero pattern
  r.call(160, "T", "C", {4});          // none selected: all-zero pattern
  r.call(170, "AC", "A", {3});         // a pattern of its own, alone
  r.phaser.phase("T");
  r.phaser.phase("N");
  EXPECT_EQ(r.phase(0), "100_A_T 0|1");
  EXPECT_EQ(r.phase(1), "100_A_T 0|1");
  EXPECT_EQ(r.phase(2), "100_A_T 1|0");
  EXPECT_EQ(r.phase(2, "N"), "100_A_T 1|0");
  EXPECT_EQ(r.phase(3), "");
  EXPECT_EQ(r.phase(4), "");
  EXPECT_EQ(r.phase(5), "");
  // 31 bases, counted once per sample.
  EXPECT_EQ(r.phaser.span(), 62);
}

TEST(PelwickPhaser, NoPivotAndIgnoredCalls) {
  // Only haplotype 0 selected: no pivot, so only its own carriers group.
  PhaseRegion r(3, {1, 0, 0});
  r.call(10, "A", "C", {0, 1});
  r.call(20, "A", "C", {1});
  r.call(30, "A", "G", {0});
  r.phaser.phase("T");
  EXPECT_EQ(r.phase(0), "11_A_C 0|1");
  EXPECT_EQ(r.phase(1), "");
  EXPECT_EQ(r.phase(2), "11_A_C 0|1");
  // A germline risk with two live alternates, and a locus whose alternates
  // all failed, add nothing.
  PhaseRegion q(3, {1, 1, 1});
  q.call(10, "A", "C", {2});
  q.records.emplace_back();
  q.records.back().alts = {Allele{"C", 1, 0}, Allele{"G", 1, 0}};
  q.phaser.add(q.records.back().alts, {{}, {2}, {2}}, true);
  q.records.emplace_back();
  q.records.back().alts = {Allele{"C", 0, 0}};
  q.phaser.add(q.records.back().alts, {{}, {2}}, false);
  q.phaser.phase("T");
  EXPECT_EQ(q.phase(0), "");
}

TEST(PelwickPhaser, GermlineTakesItsNearestSomaticPattern) {
  PhaseRegion r(4, {1, 1, 1, 1});  // pivot 1
  r.call(10, "A", "C", {2}, true);  // germline 0010
  r.call(20, "A", "G", {2, 3});     // 0011: a superset, one bit away
  r.call(30, "A", "T", {0, 1, 3});  // 0010 from the pivot's side: no bit away
  r.phaser.phase("T");
  EXPECT_EQ(r.phase(0), "11_A_C 0|1");
  EXPECT_EQ(r.phase(2), "11_A_C 1|0");
  EXPECT_EQ(r.phase(1), "");  // a group of one
  EXPECT_EQ(r.phaser.span(), 20);
}

TEST(PelwickPhaser, ARecordInTwoGroupsKeepsItsFirstPhase) {
  PhaseRegion r(4, {1, 1, 1, 1});
  r.call(10, "A", "C", {2}, true);  // germline 0010
  r.call(20, "A", "G", {3}, true);  // germline 0001
  r.call(30, "A", "T", {2, 3});     // 0011 joins both
  r.phaser.phase("T");
  EXPECT_EQ(r.phase(0), "11_A_C 0|1");
  EXPECT_EQ(r.phase(1), "21_A_G 0|1");
  EXPECT_EQ(r.phase(2), "21_A_G 0|1");  // 0001 comes first in pattern order
  EXPECT_EQ(r.phaser.span(), 30);
}

TEST(PelwickCalling, TnFisherTest) {
  int32_t strong[4] = {100, 100, 50, 0};
  auto [p, raw] = tnFisherTest(strong);
  EXPECT_NEAR(p / 1.5e-13, 1.0, 0.1) << p;
  EXPECT_EQ(p, raw);
  int32_t same[4] = {100, 100, 20, 20};
  EXPECT_NEAR(tnFisherTest(same).first, 0.57, 0.01);
  EXPECT_EQ(same[0], 100);  // small tables stay as they are
  // Above 4000 reads the table is scaled to about 2000 first, in place.
  int32_t deep[4] = {3000, 3000, 1000, 1000};
  int32_t scaled[4] = {750, 750, 250, 250};
  const double pDeep = tnFisherTest(deep).first;
  EXPECT_EQ(std::vector<int32_t>(deep, deep + 4), std::vector<int32_t>(scaled, scaled + 4));
  EXPECT_EQ(pDeep, tnFisherTest(scaled).first);
}

TEST(PelwickCalling, SelectHaplotypes) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    size_t haplotypes;
    std::vector<std::vector<double>> rows;
    int32_t minSupport;
    std::vector<int32_t> want;
  } cases[] = {
      {"unique support selects", 3, {{0, -5, -5}, {0, -5, -5}, {-5, 0, -5}, {-5, -5, 0}, {-5, -5, 0}}, 2, {1, 0, 1}},
      // Clips 0-1 fit haplotypes 0 and 1 alike, clip 2 fits 0 alone: once 0
      // is selected it covers them, so 1 keeps no support.
      {"covered clips take support away", 3, {{0, 0, -5}, {0, 0, -5}, {0, -5, -5}, {-5, -5, 0}, {-5, -5, 0}}, 1,
       {1, 0, 1}},
      // No unique support anywhere: the greedy pass takes the most supported,
      // the lowest index on ties.
      {"greedy by support, lowest index first", 3, {{0, 0, -5}, {-5, 0, 0}, {0, -5, 0}}, 2, {1, 0, 0}},
      {"stops below the minimum", 2, {{0, 0}, {0, -5}}, 3, {0, 0}},
      {"NaN rows take no part", 2, {{nan, 0}, {nan, 0}, {0, -5}}, 1, {1, 0}},
      {"within 1e-6 of the best is a tie", 2, {{0, -0.0000005}, {0, -0.0000005}}, 2, {1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> m;
    for (const auto& row : c.rows) m.insert(m.end(), row.begin(), row.end());
    std::vector<int32_t> selected;
    selectHaplotypes(c.rows.size(), c.haplotypes, m, selected, c.minSupport);
    EXPECT_EQ(selected, c.want) << c.what;
  }
}

// A detector on the base set's one sample (tumor sample 0; tests may claim a
// normal sample 1) and one engine, whose locus matrix the tests fill.
struct LocusHarness {
  FAHandle ref{std::string(QV_TESTDATA_DIR) + "/ref.fa"};
  std::unique_ptr<BAMHandle> bam{BAMHandle::open(std::string(QV_TESTDATA_DIR) + "/reads.bam", &ref, true)};
  ReadCache cache{std::vector<BAMHandle*>{bam.get()}};
  DriverContext ctx;
  WalkerContext walker;
  std::unique_ptr<DAzideduveduNovo> det;
  std::unique_ptr<DAzideduveduNovo::Engine> engine;
  ReadGroup tumorGroup, normalGroup;
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  std::vector<int32_t> status;

  explicit LocusHarness(int32_t synMode = 0) {
    unsetenv("syndbgmode");
    ctx.mode = kModeTraversal;
    ctx.reference = &ref;
    ctx.reads = &cache;
    DAzideduveduNovo::Param param;
    param.setDefaults();
    param.syn_mode = synMode;
    DAzideduvedu::Inputs in;
    in.tumorSample = "sample1";
    in.outputPath = "unused.vcf.gz";
    det = std::make_unique<DAzideduveduNovo>(&ctx, "Pelwick", param, in, SynThresholdTable());
    det->normalIndex = 1;
    walker = WalkerContext(ctx);
    engine.reset(static_cast<DAzideduveduNovo::Engine*>(det->createEngine(&walker, 0)));
    tumorGroup.sampleIndex = 0;
    normalGroup.sampleIndex = 1;
  }
  // One clip with its likelihood row and status word.
  void clip(bool tumor, std::vector<double> row, int32_t word = 0x40, uint8_t mapq = 60) {
    reads.push_back(std::make_unique<Read>());
    reads.back()->readGroup = tumor ? &tumorGroup : &normalGroup;
    reads.back()->mapq = mapq;
    clips.emplace_back();
    clips.back().read = reads.back().get();
    status.push_back(word);
    engine->alleleMatrix.insert(engine->alleleMatrix.end(), row.begin(), row.end());
  }
};

TEST(PelwickCalling, TnInfoCountsAndBestNormalGenotype) {
  LocusHarness h;
  for (int i = 0; i < 2; ++i) h.clip(true, {-3, 0});
  for (int i = 0; i < 3; ++i) h.clip(true, {0, -3});
  h.clip(true, {0, -0.05});      // too close to call either way
  h.clip(true, {-3, 0}, 0x10);   // fails the mask
  h.clip(false, {-3, 0});        // the normal looks homozygous alternate
  h.clip(false, {-3, 0}, 0x40, 0);  // mapping quality 0: not in the normal likelihoods
  DAzideduveduNovo::TNInfo t(1);
  h.engine->calcTNInfo(h.clips, h.status, 0x40, t, 0);
  EXPECT_EQ(t.bestFirst, 1);
  EXPECT_EQ(t.bestSecond, 1);
  EXPECT_EQ(t.alt[0], 2);
  EXPECT_EQ(t.ref[0], 3);
  EXPECT_DOUBLE_EQ(t.af[0], 0.4);
  EXPECT_DOUBLE_EQ(t.tumor[0], -6.0);
  EXPECT_DOUBLE_EQ(t.normal[0], -3.0);   // one normal read of mapping quality above 0
  EXPECT_DOUBLE_EQ(t.normalf[0], -6.0);  // both
  EXPECT_GT(t.tumor[1], t.tumor[0]);
  // Outside syn mode the reference column stays.
  EXPECT_EQ(h.engine->alleleMatrix[7 * 2], -3);
}

TEST(PelwickCalling, TnInfoSynModeUsesTheGermlineGenotype) {
  LocusHarness h(4);
  h.clip(true, {-3, 0});
  h.clip(true, {-3, -1}, 0x10);  // not passing: keeps its reference value
  h.clip(false, {-3, 0});
  h.clip(false, {-3, 0});
  DAzideduveduNovo::TNInfo t(1);
  h.engine->calcTNInfo(h.clips, h.status, 0x40, t, 0);
  EXPECT_EQ(t.bestFirst, 1);
  // Homozygous for the alternate: its column replaces the reference one of
  // the passing clips, so nothing is an alternate read any more.
  EXPECT_EQ(h.engine->alleleMatrix[0], 0);
  EXPECT_EQ(h.engine->alleleMatrix[2], -3);
  EXPECT_EQ(h.engine->alleleMatrix[4], 0);
  EXPECT_EQ(t.alt[0], 0);
  EXPECT_EQ(t.af[0], 0.0);
  // No tumor fraction: the tumor floor (0) leaves the alternate at the
  // reference value, the normal floor (0.2) does not.
  EXPECT_DOUBLE_EQ(t.tumor[1], t.tumor[0]);
  EXPECT_NE(t.normalf[1], t.normalf[0]);
}

TEST(PelwickCalling, AltRefCounts) {
  LocusHarness h;
  h.clip(true, {0, 2});
  h.clip(true, {0, 4});
  h.clip(true, {0, 3}, 0);  // tumor clips count whatever their status
  h.clip(true, {0, -1});
  h.clip(true, {0, 0.05});
  h.clip(true, {std::nan(""), 9});
  h.clip(false, {0, 2});
  h.clip(false, {0, -0.5});
  h.clip(false, {0, 2}, 0x10);  // fails the mask
  h.clip(false, {0, -2});
  DAzideduveduNovo::AltRefCounts c;
  // Mean tumor margin 3, so high confidence from 1.5.
  h.engine->calcAltRefCnt(h.clips, h.status, 0x40, 0, c, 0);
  EXPECT_EQ(c.tumorHcAlt, 3);
  EXPECT_EQ(c.tumorHcRef, 0);
  EXPECT_EQ(c.normalAlt, 1);
  EXPECT_EQ(c.normalRef, 2);
  EXPECT_EQ(c.normalHcAlt, 1);
  EXPECT_EQ(c.normalHcRef, 1);
  // The floor of the margin, and no normal counts without a normal sample.
  LocusHarness t;
  t.det->normalIndex = -1;
  t.clip(true, {0, 0.12});
  t.clip(true, {0, -0.1});
  t.clip(false, {0, 2});
  DAzideduveduNovo::AltRefCounts d;
  t.engine->calcAltRefCnt(t.clips, t.status, 0x40, 0, d, 0);
  EXPECT_EQ(d.tumorHcAlt, 1);
  EXPECT_EQ(d.tumorHcRef, 1);
  EXPECT_EQ(d.normalAlt + d.normalRef + d.normalHcAlt + d.normalHcRef, 0);
}

TEST(PelwickCalling, LikelihoodReadsInSynModes) {
  // Clips: 30 bases at mapping quality 0, 29 bases, 30 bases with its mate on
  // another contig; all tumor reads.
  auto run = [](int32_t synMode) {
    LocusHarness h(synMode);
    const uint8_t mapq[] = {0, 60, 60};
    const int32_t len[] = {30, 29, 30};
    for (int i = 0; i < 3; ++i) {
      h.clip(true, {}, 0, mapq[i]);
      h.clips.back().qEnd = len[i];
    }
    h.reads[2]->extraFlags = READ_XBADMATE;
    std::vector<double> l(3 * 2, -1.0);
    std::vector<int32_t> status(3, 0);
    h.engine->markLikelihoodReads(std::vector<Allele>(2, Allele{"A", 1, 0}), h.clips, status, l);
    std::vector<int> pass;
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(std::isnan(l[r * 2]), !(status[r] & 0x1)) << r;
      pass.push_back(status[r] & 0x1);
    }
    return pass;
  };
  // Syn modes keep every clip of 30 bases; the default drops poor tumor reads.
  EXPECT_EQ(run(1), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(run(0), (std::vector<int>{0, 0, 0}));
}

TEST(PelwickCalling, Qual) {
  struct Case {
    double tlodMargin;
    bool normal;
    double nlodMargin;
    double qual;
  };
  const Case cases[] = {
      {0, false, 0, -10 * std::log10(0.5)},     // tumor only: p / (p + 1)
      {1, false, 0, -10 * std::log10(0.1 / 1.1)},
      {1, true, 2, -10 * std::log10(0.11 / 1.11)},
      {-2, true, 3, -10 * std::log10(100.001 / 101.001)},
      {400, false, 0, 4000},                   // 10^-400 is 0 in a double
      {400, true, 400, 4000},
  };
  for (const Case& c : cases) EXPECT_NEAR(tnQual(c.tlodMargin, c.normal, c.nlodMargin), c.qual, 1e-9) << c.tlodMargin;
}

TEST(PelwickCalling, EventCounts) {
  std::vector<TNCandidate> c(4);
  setEventCounts({100, 100, 105, 130}, c);
  const int32_t minEd[] = {0, 0, 5, 25};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(c[i].ecnt, 4);
    EXPECT_EQ(c[i].maxEd, 30);
    EXPECT_EQ(c[i].minEd, minEd[i]) << i;
  }
  std::vector<TNCandidate> one(1);
  setEventCounts({50}, one);
  EXPECT_EQ(one[0].ecnt, 1);
  EXPECT_EQ(one[0].minEd, 0);
  EXPECT_EQ(one[0].maxEd, 0);
}

TEST(PelwickCalling, WeakCandidates) {
  TNCandidate strong;
  strong.tlod = 10;
  strong.tumorAf = 0.2;
  strong.nlodf = 3;
  strong.nlodfLowMq = 3;
  EXPECT_FALSE(isWeakCandidate(strong, true));
  auto with = [&](auto change) {
    TNCandidate c = strong;
    change(c);
    return c;
  };
  EXPECT_FALSE(isWeakCandidate(with([](TNCandidate& c) { c.tlod = 3, c.tlodLowMq = 5; }), true));
  EXPECT_TRUE(isWeakCandidate(with([](TNCandidate& c) { c.tlod = 3.9; }), true));
  EXPECT_TRUE(isWeakCandidate(with([](TNCandidate& c) { c.tumorAf = 0.03; }), true));
  EXPECT_TRUE(isWeakCandidate(with([](TNCandidate& c) { c.normalAlthc = 3; }), true));
  EXPECT_FALSE(isWeakCandidate(with([](TNCandidate& c) { c.normalAlthc = 3; }), false));
  EXPECT_TRUE(isWeakCandidate(with([](TNCandidate& c) { c.normalAf = 0.06; }), true));
  EXPECT_TRUE(isWeakCandidate(with([](TNCandidate& c) { c.nlodfLowMq = 0.4; }), true));
}

TEST(PelwickCalling, SynThresholdStage) {
  SynThresholdTable table;
  TNCandidate good;
  good.tlodLowMq = 30;
  good.tumorAfLowMq = 0.3;
  good.nlodfLowMq = 10;
  good.pv = good.pv2 = 0.001;
  good.ecnt = 1;
  struct Case {
    const char* what;
    const char* contig;
    int32_t refLength, altLength;
    bool normal;
    std::function<void(TNCandidate&)> change;
    const char* want;  // null: no name
  } cases[] = {
      {"passes everywhere", "chr1", 1, 1, true, [](TNCandidate&) {}, nullptr},
      {"indel passes", "chr2", 1, 3, true, [](TNCandidate&) {}, nullptr},
      {"SNV TLOD on an autosome", "chr1", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 15; }, "t_lod_fstar"},
      {"SNV TLOD on chrX", "chrX", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 15; }, nullptr},
      {"X", "X", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 15; }, nullptr},
      {"x", "x", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 15; }, nullptr},
      {"chrx", "chrx", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 15; }, nullptr},
      {"chrX_random is no X", "chrX_random", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 15; }, "t_lod_fstar"},
      {"indel TLOD on X", "chrX", 1, 3, true, [](TNCandidate& c) { c.tlodLowMq = 20.4; }, nullptr},
      {"indel TLOD elsewhere", "chr1", 1, 3, true, [](TNCandidate& c) { c.tlodLowMq = 20.4; }, "t_lod_fstar"},
      {"an MNP takes the SNV record", "chr1", 2, 2, true, [](TNCandidate& c) { c.tumorAfLowMq = 0.05; },
       "t_lod_fstar"},
      {"a deletion the indel one", "chr1", 2, 1, true, [](TNCandidate& c) { c.tumorAfLowMq = 0.05; }, nullptr},
      {"normal LOD", "chr1", 1, 1, true, [](TNCandidate& c) { c.nlodfLowMq = 0.4; }, "germline_risk"},
      {"normal LOD needs a normal", "chr1", 1, 1, false, [](TNCandidate& c) { c.nlodfLowMq = 0.4; }, nullptr},
      {"dbSNP site normal LOD", "chr1", 1, 1, true,
       [](TNCandidate& c) { c.germlineAtRisk = true, c.nlodfLowMq = 5; }, "germline_risk"},
      {"dbSNP site passes", "chr1", 1, 1, true, [](TNCandidate& c) { c.germlineAtRisk = true, c.nlodfLowMq = 7; },
       nullptr},
      {"p-value", "chr1", 1, 1, true, [](TNCandidate& c) { c.pv2 = 0.01; }, "germline_risk"},
      {"first failing step stops", "chr1", 1, 1, true, [](TNCandidate& c) { c.tlodLowMq = 1, c.pv = 0.9; },
       "t_lod_fstar"},
      {"alt in normal", "chr1", 1, 1, true, [](TNCandidate& c) { c.normalAltQualSum = 10, c.normalAlthcLowMq = 2; },
       "alt_allele_in_normal"},
      {"alt in normal needs quality", "chr1", 1, 1, true, [](TNCandidate& c) { c.normalAlthcLowMq = 2; }, nullptr},
      {"clustered", "chr1", 1, 1, true, [](TNCandidate& c) { c.ecnt = 2, c.minEd = 5; }, "clustered_events"},
      {"distance 0 is no cluster", "chr1", 1, 1, true, [](TNCandidate& c) { c.ecnt = 2, c.minEd = 0; }, nullptr},
      {"homologous", "chr1", 1, 1, false, [](TNCandidate& c) { c.ecnt = 3, c.minEd = 20; },
       "homologous_mapping_event"},
      {"multi-event", "chr1", 1, 1, true, [](TNCandidate& c) { c.ecnt = 2, c.minEd = 20, c.normalAlthcLowMq = 1; },
       "multi_event_alt_allele_in_normal"},
      {"multi-event needs a normal", "chr1", 1, 1, false,
       [](TNCandidate& c) { c.ecnt = 2, c.minEd = 20, c.normalAlthcLowMq = 1; }, nullptr},
  };
  for (const Case& k : cases) {
    TNCandidate c = good;
    k.change(c);
    const char* got = synThresholdFilter(c, k.contig, k.refLength, k.altLength, k.normal, table);
    EXPECT_STREQ(got, k.want) << k.what;
  }
}

}  // namespace
