#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <numeric>
#include <random>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "algo/pairhmm/pairhmm_models.h"
#include "pairhmm/pairhmm_test_util.h"
#include "base/thread_coop.h"

using namespace phmm_test;

namespace {

std::unique_ptr<PairHMM::Engine> tryEngine(const std::string& name) {
  try {
    return PairHMM::createEngine(name);
  } catch (const std::runtime_error&) {
    return nullptr;  // the processor lacks the instruction set
  }
}

// ----------------------------------------------------------------- oracle

// Every engine against the plain long-double forward algorithm, with the
// haplotypes of a read computed in byte order so the column reuse is
// exercised; float results below -64.12 are recomputed in double as the
// chunk driver does.
TEST(PairHmmEngines, MatchOracle) {
#ifdef QV_TEST_SANITIZED
  // The instrumented build looks for memory faults, which a fifth of the
  // cases already reach; the numbers are checked in full in the normal build.
  constexpr int kCases = 60;
#else
  constexpr int kCases = 300;
#endif
  std::mt19937 rng(20171101);
  std::vector<Case> cases;
  for (int n = 0; n < kCases; ++n) cases.push_back(randomCase(rng, 200, 400, n % 2 == 0, 1 + rng() % 5));
  // Small corner cases: one-base read and haplotype, all-N.
  Case tiny;
  tiny.read = "A";
  tiny.bq = {30};
  tiny.iq = {45};
  tiny.dq = {45};
  tiny.haps = {"A", "C", "N", "AC"};
  cases.push_back(tiny);

  std::vector<std::vector<double>> expect;
  for (auto& c : cases) {
    std::sort(c.haps.begin(), c.haps.end());
    std::vector<double> e;
    for (auto& h : c.haps) e.push_back(oracle(c, h));
    expect.push_back(e);
  }
  for (const auto& name : allEngineNames()) {
    auto eng = tryEngine(name);
    if (!eng) continue;
    const bool isFloat = name[0] == 'f';
    auto twin = isFloat ? tryEngine("d" + name.substr(1)) : nullptr;
    double worst = 0;
    for (size_t ci = 0; ci < cases.size(); ++ci) {
      const Case& c = cases[ci];
      const int maxHap = maxHapLen(c);
      const int L = c.read.size();
      prepare(*eng, c, L, maxHap);
      for (size_t h = 0; h < c.haps.size(); ++h) {
        const std::string& hap = c.haps[h];
        double v = eng->compute(L, c.read.data(), hap.size(), hap.data(), false);
        double tol = isFloat ? 1e-4 : 1e-9;
        if (isFloat && v < -64.12) {
          prepare(*twin, c, L, maxHap);
          v = twin->compute(L, c.read.data(), hap.size(), hap.data(), false);
          tol = 1e-9;
        }
        double d = std::fabs(v - expect[ci][h]);
        worst = std::max(worst, d / tol);
        ASSERT_LE(d, tol) << name << " case " << ci << " hap " << h << " L=" << L
                          << " H=" << hap.size() << " got " << v << " want " << expect[ci][h];
      }
    }
    RecordProperty("worst_" + name, std::to_string(worst));
  }
}

// Examples of the split: the first haplotype of H = 7 splits 4 / 3; a
// haplotype differing at position 3 from ACGTACGT recomputes only forward
// column 4; the same haplotype twice recomputes nothing.
TEST(PairHmmEngines, SplitAndReuse) {
  pairhmm::EngineRH<double> e;
  Case c;
  c.read = "ACGTAC";
  c.bq.assign(6, 30);
  c.iq.assign(6, 45);
  c.dq.assign(6, 45);
  prepare(e, c, 6, 8);
  pairhmm::Split sp = e.beginCompute(6, 7, "ACGTACG");
  EXPECT_EQ(sp.b, 0);
  EXPECT_EQ(sp.s, 0);
  EXPECT_EQ(sp.g, 4);
  EXPECT_EQ(sp.f, 3);

  prepare(e, c, 6, 8);
  static const char h1[] = "ACGTACGT", h2[] = "ACGAACGT";
  double v1 = e.compute(6, c.read.data(), 8, h1, false);
  sp = e.beginCompute(6, 8, h2);
  EXPECT_EQ(sp.b, 3);
  EXPECT_EQ(sp.s, 4);
  EXPECT_EQ(sp.g, 4);
  EXPECT_EQ(sp.f, 4);
  // Same haplotype again after a fresh start: recomputes nothing, same value.
  prepare(e, c, 6, 8);
  double a = e.compute(6, c.read.data(), 8, h1, false);
  double b = e.compute(6, c.read.data(), 8, h1, false);
  EXPECT_EQ(a, v1);
  EXPECT_EQ(a, b);
}

// ------------------------------------------------------------ chunk driver

struct ChunkData {
  std::vector<std::string> readBases, hapBases;
  std::vector<std::vector<uint8_t>> quals;
  std::vector<std::string> ins, del;
  std::vector<PairHMM::ReadInput> reads;
  std::vector<PairHMM::Haplotype> haps;
};

ChunkData makeChunkData(uint32_t seed, int nReads, int nHaps) {
  std::mt19937 rng(seed);
  ChunkData d;
  std::string ref = randomBases(rng, 300, 0.005);
  d.hapBases.push_back(ref);
  for (int h = 1; h < nHaps; ++h) d.hapBases.push_back(mutate(rng, ref, 1 + rng() % 3));
  d.hapBases.push_back(d.hapBases[1]);  // a duplicate haplotype
  for (int r = 0; r < nReads; ++r) {
    const std::string& src = d.hapBases[rng() % d.hapBases.size()];
    int L = 20 + rng() % 130;
    int start = rng() % (src.size() - L);
    std::string rb = mutate(rng, src.substr(start, L), rng() % 3);
    if (r % 7 == 3) rb = randomBases(rng, L, 0.01);  // a poorly modelled read
    d.readBases.push_back(rb);
    std::vector<uint8_t> q(rb.size());
    for (auto& x : q) x = 5 + rng() % 36;
    d.quals.push_back(q);
    std::string bi(rb.size(), 'N'), bd(rb.size(), 'N');
    for (auto& x : bi) x = char(33 + 20 + rng() % 30);
    for (auto& x : bd) x = char(33 + 20 + rng() % 30);
    d.ins.push_back(bi);
    d.del.push_back(bd);
  }
  for (int r = 0; r < nReads; ++r) {
    PairHMM::ReadInput in;
    in.name = "read";
    in.bases = d.readBases[r].data();
    in.quals = d.quals[r].data();
    in.length = d.readBases[r].size();
    in.mapQual = 60;
    if (r % 2) {
      in.insQuals = d.ins[r].data();
      in.delQuals = d.del[r].data();
    }
    d.reads.push_back(in);
  }
  for (size_t h = 0; h < d.hapBases.size(); ++h)
    d.haps.push_back({d.hapBases[h].data(), int32_t(d.hapBases[h].size()), h == 0 ? 1 : 0});
  return d;
}

std::vector<double> runWhole(const PairHMM& hmm, const ChunkData& d) {
  std::vector<double> m(d.reads.size() * d.haps.size(), 0.0);
  pairhmmReadChunk(hmm, d.reads, d.haps, m.data(), 0, d.reads.size(), 0);
  return m;
}

class PairHmmChunk : public ::testing::TestWithParam<std::string> {};

// A permutation of the haplotypes permutes the columns bit for bit; rows
// split into chunks on 8 pool threads give the same matrix bit for bit.
TEST_P(PairHmmChunk, OrderAndChunkingInvariant) {
  const std::string name = GetParam();
  if (!tryEngine(name)) GTEST_SKIP() << name << " not supported here";
  auto hmm = [&] {
    std::unique_ptr<PairHMM> p;
    onFreshThread(name, [&] { p = PairHMM::makeHaploModel(3); });
    return p;
  }();
  ChunkData d = makeChunkData(7, 60, 16);
  const size_t nHap = d.haps.size(), nReads = d.reads.size();
  std::vector<double> whole;
  onFreshThread(name, [&] {
    whole = runWhole(*hmm, d);
    EXPECT_EQ(PairHMM::threadEngineName(), name);
  });
  int filtered = 0;
  for (size_t r = 0; r < nReads; ++r) filtered += std::isnan(whole[r * nHap]);
  EXPECT_GT(filtered, 0);
  EXPECT_LT(filtered, int(nReads));

  std::mt19937 rng(99);
  for (int rep = 0; rep < 3; ++rep) {
    std::vector<int> perm(nHap);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    ChunkData p = d;
    for (size_t h = 0; h < nHap; ++h) p.haps[h] = d.haps[perm[h]];
    std::vector<double> m;
    onFreshThread(name, [&] { m = runWhole(*hmm, p); });
    for (size_t r = 0; r < nReads; ++r) {
      // A filtered read is marked in its first cell whatever the order.
      if (std::isnan(whole[r * nHap])) {
        EXPECT_TRUE(std::isnan(m[r * nHap]));
        continue;
      }
      for (size_t h = 0; h < nHap; ++h)
        ASSERT_EQ(0, memcmp(&m[r * nHap + h], &whole[r * nHap + perm[h]], sizeof(double)))
            << name << " read " << r << " column " << h;
    }
  }

  // Chunks on 8 pool threads, one of which (this one) already ran a vector
  // kernel and so has flush-to-zero set.
  std::vector<double> m(nReads * nHap, 0.0);
  onFreshThread(name, [&] {
    pairhmm::setFlushToZero();  // whatever the thread did before must not matter
    thread_coop pool;
    for (int t = 0; t < 7; ++t) pool.add_thread([] {});
    std::vector<std::future<void>> futs;
    unsigned first = 0;
    while (first < nReads) {
      unsigned last = std::min<unsigned>(nReads, first + 1 + rng() % 9);
      futs.push_back(pool.submit([&, first, last] {
        pairhmmReadChunk(*hmm, d.reads, d.haps, m.data(), first, last, 0);
      }));
      first = last;
    }
    pool.wait(futs.begin(), futs.end());
    pool.join();
  });
  EXPECT_EQ(0, memcmp(m.data(), whole.data(), m.size() * sizeof(double))) << name;
}

INSTANTIATE_TEST_SUITE_P(Engines, PairHmmChunk,
                         ::testing::ValuesIn(phmm_test::allEngineNames()),
                         [](const auto& info) { return info.param; });

TEST(PairHmmChunkEdges, NanRowsEmptyRangesAndDebug) {
  auto hmm = PairHMM::makeIndelModel(45, 10);
  ChunkData d = makeChunkData(3, 6, 3);
  d.haps.resize(3);
  d.haps[0].extra = 0;
  d.haps[2].extra = 1;
  const int nHap = 3;
  std::vector<double> m(d.reads.size() * nHap, 7.0);
  m[1 * nHap] = NAN;
  onFreshThread("drh", [&] {
    // Empty range: computes nothing but sets up the engines.
    pairhmmReadChunk(*hmm, d.reads, d.haps, m.data(), 2, 2, 0);
    EXPECT_EQ(PairHMM::threadEngineName(), "drh");
    EXPECT_EQ(PairHMM::threadTwinName(), "");
    testing::internal::CaptureStderr();
    pairhmmReadChunk(*hmm, d.reads, d.haps, m.data(), 0, 3, 5);
    std::string err = testing::internal::GetCapturedStderr();
    // debug 5 with nHap 3: row 1 is debugged but NaN (skipped): nothing printed.
    EXPECT_EQ(err, "");
    testing::internal::CaptureStderr();
    pairhmmReadChunk(*hmm, d.reads, d.haps, m.data(), 0, 1, 1);
    err = testing::internal::GetCapturedStderr();
    // Only column 0's haplotype line; the read line once; engine dumps.
    EXPECT_NE(err.find("HAP\t" + d.hapBases[0] + "\n"), std::string::npos);
    EXPECT_EQ(err.find("REF\t"), std::string::npos);
    EXPECT_NE(err.find("read\t1-0\t" + d.readBases[0] + "\t"), std::string::npos);
    EXPECT_NE(err.find("sum = "), std::string::npos);
  });
  EXPECT_TRUE(std::isnan(m[1 * nHap]));
  EXPECT_EQ(m[1 * nHap + 1], 7.0);
  EXPECT_EQ(m[3 * nHap], 7.0);  // outside the range
  EXPECT_NE(m[0], 7.0);
  // Without haplotypes nothing is written.
  std::vector<double> none(4, 1.0);
  pairhmmReadChunk(*hmm, d.reads, {}, none.data(), 0, 4, 0);
  EXPECT_EQ(none, std::vector<double>(4, 1.0));
}

// A scalar chunk computes with flush-to-zero clear whatever the thread had,
// and hands the thread's MXCSR back unchanged.
TEST(PairHmmChunkEdges, FlushToZeroDoesNotLeakIntoScalarChunks) {
  auto hmm = PairHMM::makeIndelModel(45, 10);
  ChunkData d = makeChunkData(11, 20, 4);
  std::vector<double> clean, dirty;
  onFreshThread("frh", [&] { clean = runWhole(*hmm, d); });
  onFreshThread("frh", [&] {
    pairhmm::setFlushToZero();
    unsigned before = _mm_getcsr();
    dirty = runWhole(*hmm, d);
    EXPECT_EQ(_mm_getcsr(), before);
  });
  EXPECT_EQ(0, memcmp(clean.data(), dirty.data(), clean.size() * sizeof(double)));
}

// Reads longer than the shared 4096-character BI/BD default buffer get the
// default gap qualities at every position.
TEST(PairHmmChunkEdges, LongReadWithoutGapTags) {
  auto hmm = PairHMM::makeHaploModel(0);
  std::mt19937 rng(5);
  std::string hap = randomBases(rng, 4400, 0);
  std::string rb = hap.substr(50, 4200);
  std::vector<uint8_t> q(rb.size(), 30);
  PairHMM::ReadInput in;
  in.bases = rb.data();
  in.quals = q.data();
  in.length = rb.size();
  in.mapQual = 60;
  std::vector<PairHMM::ReadInput> reads{in};
  std::vector<PairHMM::Haplotype> haps{{hap.data(), int32_t(hap.size()), 1}};
  std::vector<double> m(1, 0.0);
  onFreshThread("dhr", [&] { pairhmmReadChunk(*hmm, reads, haps, m.data(), 0, 1, 0); });
  EXPECT_TRUE(std::isfinite(m[0]));
  EXPECT_LT(m[0], 0);
}

// ------------------------------------------------------------ engine choice

TEST(PairHmmSelect, NamedEnginesAndTwins) {
  for (const auto& name : allEngineNames()) {
    bool supported = tryEngine(name) != nullptr;
    onFreshThread(name, [&] {
      if (!supported) {
        EXPECT_THROW(PairHMM::initThreadEngines(), std::runtime_error);
        EXPECT_EQ(PairHMM::threadEngineName(), "");
        return;
      }
      PairHMM::initThreadEngines();
      EXPECT_EQ(PairHMM::threadEngineName(), name);
      EXPECT_EQ(PairHMM::threadTwinName(), name[0] == 'd' ? "" : "d" + name.substr(1));
    });
  }
  EXPECT_EQ(PairHMM::createEngine("FRH"), nullptr);
  EXPECT_EQ(PairHMM::createEngine("frhsse4"), nullptr);
}

TEST(PairHmmSelect, UnknownNameIsAStartUpError) {
  onFreshThread("fast", [&] {
    try {
      PairHMM::makeHaploModel(0);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Unknown PairHMM engine fast"), std::string::npos)
          << e.what();
    }
    // A chunk on such a thread fails instead of running without an engine.
    PairHMM hmm(std::make_unique<pairhmm::IndelModel>(45, 10));
    std::vector<double> m;
    EXPECT_THROW(pairhmmReadChunk(hmm, {}, {}, m.data(), 0, 0, 0), std::runtime_error);
    EXPECT_EQ(PairHMM::threadEngineName(), "");
  });
}

// ------------------------------------------------------------------ models

// Records what a model hands to the engine.
class RecordingEngine : public PairHMM::Engine {
 public:
  struct Pos {
    int L, i, bq, iq, dq, gcp;
  };
  std::vector<Pos> pos;
  void setReadPosition(int L, int i, int bq, int iq, int dq, int gcp) override {
    pos.push_back({L, i, bq, iq, dq, gcp});
  }
  double compute(int, const char*, int, const char*, bool) override { return 0; }
};

TEST(PairHmmModels, Tables) {
  const std::vector<std::vector<int>> pcr = {
      {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10},
      {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17},
      {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33}};
  for (int f = 1; f <= 3; ++f) {
    auto t = pairhmm::pcrGapTable(f);
    EXPECT_EQ(std::vector<int>(t.begin(), t.end()), pcr[f - 1]) << "factor " << f;
    pairhmm::HaploModel m(f);
    EXPECT_EQ(m.params().pcrTable, t);
    EXPECT_EQ(m.params().pcrErrorRate, double(f));
  }
  EXPECT_TRUE(pairhmm::HaploModel(0).params().pcrTable.empty());
  pairhmm::IndelModel im(45, 10);
  EXPECT_EQ(std::vector<int>(im.gapOpenTable().begin(), im.gapOpenTable().end()),
            (std::vector<int>{45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32,
                              31, 30, 30}));
}

TEST(PairHmmModels, RepeatCount) {
  EXPECT_EQ(pairhmm::repeatCount("ACACACAC", 8, 0), 3);
  EXPECT_EQ(pairhmm::repeatCount("AAAAAA", 6, 2), 6);
  EXPECT_EQ(pairhmm::repeatCount("ACGT", 4, 1), 1 + 0);   // no unit repeats, C before G differs
  EXPECT_EQ(pairhmm::repeatCount("GACGACGACT", 10, 0), 2);  // unit ACG, one more whole copy
  EXPECT_EQ(pairhmm::repeatCount("AATTT", 5, 1), 3);        // unit T twice more; A behind
  EXPECT_EQ(pairhmm::repeatCount("CACACA", 6, 3), 1);        // no unit is followed by a copy
}

TEST(PairHmmModels, HaploCappingAndFlooring) {
  // 100-base clip: mapping quality caps base qualities, low ones become 6,
  // BI/BD are capped by the PCR table except at the last base and floored at 6.
  std::string bases;
  for (int i = 0; i < 100; ++i) bases += i < 20 ? 'A' : "ACGT"[i % 4];
  std::vector<uint8_t> q(100);
  std::string bi(100, '!'), bd(100, '!');
  for (int i = 0; i < 100; ++i) {
    q[i] = i % 50;
    bi[i] = char(33 + (i % 3 == 0 ? 2 : 50));
    bd[i] = char(33 + 60);
  }
  PairHMM::ReadInput in;
  in.bases = bases.data();
  in.quals = q.data();
  in.insQuals = bi.data();
  in.delQuals = bd.data();
  in.length = 100;
  in.mapQual = 40;
  pairhmm::HaploModel model(1);  // HOSTILE: factor 1
  RecordingEngine eng;
  eng.init(100, 100, 100);
  model.prepareRead(in, eng, false);
  ASSERT_EQ(eng.pos.size(), 100u);
  auto table = pairhmm::pcrGapTable(1);
  for (int i = 0; i < 100; ++i) {
    const auto& p = eng.pos[i];
    int bq = std::min(40, i % 50);
    if (bq < 18) bq = 6;
    EXPECT_EQ(p.bq, bq) << i;
    int iq = i % 3 == 0 ? 2 : 50, dq = 60;
    if (i < 99) {
      int v = table[std::min(pairhmm::repeatCount(bases.data(), 100, i), 20)];
      iq = std::min(iq, v);
      dq = std::min(dq, v);
    }
    EXPECT_EQ(p.iq, std::max(iq, 6)) << i;
    EXPECT_EQ(p.dq, std::max(dq, 6)) << i;
    EXPECT_EQ(p.gcp, 10);
  }
  EXPECT_EQ(eng.pos[99].dq, 60);  // last base: no PCR capping
  EXPECT_EQ(eng.pos[0].dq, 10);   // inside a 20-base A run: table[20]

  // Mapping quality 0 with the default cap: base quality 6 everywhere.
  in.mapQual = 0;
  eng.pos.clear();
  model.prepareRead(in, eng, false);
  for (auto& p : eng.pos) EXPECT_EQ(p.bq, 6);

  // Finishing: t = min(ceil(100 * 0.02), 2) * -4 = -8; floor best - 4.5.
  // One-base haplotypes carry no start term (log10 1 = 0).
  const std::string one = "A";
  const PairHMM::Haplotype h1[3] = {{one.data(), 1, 0}, {one.data(), 1, 0}, {one.data(), 1, 1}};
  double row[3] = {-20, -7.5, -3};
  model.finishRead(in, row, h1, 2);  // column 2 is the reference
  EXPECT_EQ(row[0], -12.0);
  EXPECT_EQ(row[1], -7.5);
  EXPECT_EQ(row[2], -3);
  double bad[2] = {-9, -30};
  model.finishRead(in, bad, std::span(h1, 2), -1);
  EXPECT_TRUE(std::isnan(bad[0]));
  EXPECT_EQ(bad[1], -13.5);
  double onlyRef[1] = {-9};  // best is -inf: nothing raised, filtered by the reference cell
  model.finishRead(in, onlyRef, std::span(h1 + 2, 1), 0);
  EXPECT_TRUE(std::isnan(onlyRef[0]));
  // The same cells against 10-base haplotypes: each gets its start term
  // log10(1/10) back, -9 becomes -8 and is no longer below t.
  const std::string ten(10, 'A');
  const PairHMM::Haplotype h10[2] = {{ten.data(), 10, 0}, {one.data(), 1, 0}};
  double kept[2] = {-9, -30};
  model.finishRead(in, kept, h10, -1);
  EXPECT_EQ(kept[0], -9);
  EXPECT_EQ(kept[1], -13.5);
  // The floor is not what is compared: a raised cell of a long haplotype does
  // not rescue a read whose own cells are all too poor.
  const std::string hundred(100, 'A');
  const PairHMM::Haplotype hLong[2] = {{one.data(), 1, 0}, {hundred.data(), 100, 0}};
  double raised[2] = {-9, -30};  // the second is raised to -13.5; -13.5 + 2 < -8
  model.finishRead(in, raised, hLong, -1);
  EXPECT_TRUE(std::isnan(raised[0]));
}

// The error limit of the finishing step counts errors, not the start term of
// the haplotype: real likelihoods of reads with a few mismatches against a
// haplotype, under the default limit t = min(ceil(0.02 L), 2) * -4 with L the
// clip length.
TEST(PairHmmModels, PoorlyModelledReadsCountErrorsOnly) {
  struct Case {
    const char* name;
    int readLen;    // the read the clip is cut from
    int clipBegin;  // clip [clipBegin, clipBegin + 41) of the read
    int hapLen;     // the haplotype holds the clip at its start
    std::vector<std::pair<int, int>> mismatches;  // (clip position, quality)
    double errors;  // expected best cell + log10(H)
    bool dropped;
  };
  const Case cases[] = {
      // -4.25 with the start term of a 41-base haplotype, which alone would drop it.
      // The mismatch terms log10(e/3) (-2.58 at Q21, -3.48 at Q30) and about
      // -0.04 from the matches and the match-to-match transitions.
      {"one Q21 mismatch, 41-base clip and haplotype", 41, 0, 41, {{20, 21}}, -2.64, false},
      {"three Q30 mismatches", 41, 0, 41, {{5, 30}, {20, 30}, {35, 30}}, -10.49, true},
      // t = -4 from the clip's 41 bases, not -8 from the read's 150.
      {"150-base read clipped to 41, a Q30 and a Q21 mismatch", 150, 60, 41, {{10, 30}, {30, 21}}, -6.12, true},
      // A region's long haplotype: the start term is -2.48 and is given back.
      {"one Q21 mismatch against a 300-base haplotype", 41, 0, 300, {{20, 21}}, -2.64, false},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const std::string hap = randomBases(rng, c.hapLen, 0);
    std::string read = randomBases(rng, c.readLen, 0);
    read.replace(c.clipBegin, 41, hap.substr(0, 41));
    std::vector<uint8_t> q(c.readLen, 30);
    for (auto [at, qual] : c.mismatches) {
      char& b = read[c.clipBegin + at];
      b = b == 'A' ? 'C' : 'A';
      q[c.clipBegin + at] = uint8_t(qual);
    }
    PairHMM::ReadInput in;
    in.bases = read.data() + c.clipBegin;
    in.quals = q.data() + c.clipBegin;
    in.length = 41;
    in.mapQual = 60;
    const std::vector<PairHMM::ReadInput> reads{in};
    const std::vector<PairHMM::Haplotype> haps{{hap.data(), int32_t(hap.size()), 1}};
    for (bool filter : {false, true}) {
      auto hmm = PairHMM::makeHaploModel(0);
      ASSERT_TRUE(hmm->setParams({{"filterPoorlyModeledRead", filter ? 1.0 : 0.0}}));
      double cell = 0;
      onFreshThread("", [&] { pairhmmReadChunk(*hmm, reads, haps, &cell, 0, 1, 0); });
      if (filter) {
        EXPECT_EQ(std::isnan(cell), c.dropped) << c.name;
      } else {
        EXPECT_NEAR(cell + std::log10(double(c.hapLen)), c.errors, 0.01) << c.name;
      }
    }
  }
}

TEST(PairHmmModels, IndelModelGapQualities) {
  std::string bases = "AAACGGGGGGGGGGGGGGGGGGGGGGT";  // runs 3, 1, 22, 1
  const int L = bases.size();
  std::vector<uint8_t> q(L, 200);  // only the low 7 bits count
  std::string bi(L, char(33 + 25));
  PairHMM::ReadInput in;
  in.bases = bases.data();
  in.quals = q.data();
  in.insQuals = bi.data();  // BI without BD: homopolymer characters for both
  in.length = L;
  pairhmm::IndelModel model(45, 10);
  RecordingEngine eng;
  eng.init(L, 1, L);
  model.prepareRead(in, eng, false);
  ASSERT_EQ(eng.pos.size(), size_t(L));
  EXPECT_EQ(eng.pos[0].iq, 45);   // run of 3: table[3]
  EXPECT_EQ(eng.pos[3].iq, 45);   // run of 1
  EXPECT_EQ(eng.pos[10].iq, 30);  // run of 22: table[19]
  EXPECT_EQ(eng.pos[10].dq, 30);
  EXPECT_EQ(eng.pos[0].bq, 200 & 0x7F);
  EXPECT_EQ(eng.pos[0].gcp, 10);
  std::string bd(L, char(33 + 35));
  in.delQuals = bd.data();
  eng.pos.clear();
  model.prepareRead(in, eng, false);
  EXPECT_EQ(eng.pos[10].iq, 25);
  EXPECT_EQ(eng.pos[10].dq, 35);
}

TEST(PairHmmModels, SetParamsMessages) {
  struct Row {
    std::map<std::string, double> params;
    bool ok;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{{"baseQualThresh", 300}}, false,
       "PairHMM param baseQualThresh value 300.000000 is out of range\n"},
      {{{"constantGCP", 12.5}}, false, "PairHMM param constantGCP value 12.500000 is not an integer\n"},
      {{{"mapQualCap", -0.4}}, false, "PairHMM param mapQualCap value -0.400000 is not an integer\n"},
      {{{"log10MismapRate", -INFINITY}}, false,
       "PairHMM param log10MismapRate value -inf is out of range\n"},
      {{{"filterPoorlyModeledRead", 3e9}}, false,
       "PairHMM param filterPoorlyModeledRead value 3000000000.000000 is out of range\n"},
      {{{"bogus", 1}, {"constantGCP", 20}}, true, ""},
  };
  for (const auto& row : rows) {
    pairhmm::HaploModel m(0);
    testing::internal::CaptureStderr();
    bool ok = m.setParams(row.params);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, row.ok) << err;
    EXPECT_EQ(err, row.err);
  }
  pairhmm::HaploModel m(0);
  EXPECT_TRUE(m.setParams({{"constantGCP", 20.0000000001}, {"baseQualThresh", 255}}));
  EXPECT_EQ(m.params().constantGCP, 20);
  EXPECT_EQ(m.params().baseQualThresh, 255);
  // A rejected value keeps the field; other names still apply.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.setParams({{"baseQualThresh", -1}, {"maxErrorsForRead", 3}}));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.params().baseQualThresh, 255);
  EXPECT_EQ(m.params().maxErrorsForRead, 3);
  // pcrErrorRate: same value keeps, 0 empties, 0 -> 3 builds the third row.
  EXPECT_TRUE(m.setParams({{"pcrErrorRate", 0}}));
  EXPECT_TRUE(m.params().pcrTable.empty());
  EXPECT_TRUE(m.setParams({{"pcrErrorRate", 3}}));
  EXPECT_EQ(m.params().pcrTable, pairhmm::pcrGapTable(3));

  pairhmm::IndelModel im(45, 10);
  EXPECT_TRUE(im.setParams({{"indelGOP", 40}, {"constantGCP", 300}}));  // not its name
  EXPECT_EQ(im.gapOpenTable()[0], 40);
  EXPECT_EQ(im.gapOpenTable()[19], 30);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(im.setParams({{"indelGCP", 256}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PairHMM param indelGCP value 256.000000 is out of range\n");
  EXPECT_EQ(im.indelGCP(), 10);
}

TEST(PairHmmModels, TumorNormalPrefixes) {
  pairhmm::TumorNormalModel m(2, 1);
  EXPECT_EQ(m.normal().mapQualCap, 60);
  EXPECT_EQ(m.tumor().mapQualCap, 0);
  EXPECT_TRUE(m.setParams({{"normal:mapQualCap", 30}}));
  EXPECT_EQ(m.normal().mapQualCap, 30);
  EXPECT_EQ(m.tumor().mapQualCap, 0);
  EXPECT_TRUE(m.setParams({{"mapQualCap", 20}, {"tumor:bogus", 1}}));
  EXPECT_EQ(m.normal().mapQualCap, 20);
  EXPECT_EQ(m.tumor().mapQualCap, 20);
  // The plain key sorts after normal:pcrErrorRate and wins for the normal set.
  EXPECT_TRUE(m.setParams({{"normal:pcrErrorRate", 1}, {"pcrErrorRate", 3}, {"tumor:baseQualThresh", 10}}));
  EXPECT_EQ(m.normal().pcrErrorRate, 3);
  EXPECT_EQ(m.tumor().baseQualThresh, 10);
  EXPECT_EQ(m.normal().baseQualThresh, 18);
  // A tumor rejection leaves the normal set alone.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(m.setParams({{"tumor:constantGCP", 999}, {"normal:constantGCP", 5}}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "PairHMM param constantGCP value 999.000000 is out of range\n");
  EXPECT_EQ(m.normal().constantGCP, 10);
  // The read's sample chooses the set.
  std::string b(12, 'A');
  std::vector<uint8_t> q(12, 50);
  PairHMM::ReadInput in;
  in.bases = b.data();
  in.quals = q.data();
  in.length = 12;
  in.mapQual = 70;
  RecordingEngine eng;
  eng.init(12, 1, 12);
  in.sampleIndex = 1;
  m.prepareRead(in, eng, false);
  EXPECT_EQ(eng.pos[0].bq, 20);  // normal set: mapQualCap 20
  eng.pos.clear();
  EXPECT_TRUE(m.setParams({{"normal:mapQualCap", 35}}));
  m.prepareRead(in, eng, false);
  EXPECT_EQ(eng.pos[0].bq, 35);
  eng.pos.clear();
  in.sampleIndex = 0;
  m.prepareRead(in, eng, false);
  EXPECT_EQ(eng.pos[0].bq, 20);  // tumor set
}

}  // namespace
