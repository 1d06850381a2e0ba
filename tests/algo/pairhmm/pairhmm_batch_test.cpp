// Batches of reads in lanes against the single-pair engines they stand in
// for: every value must be the same double, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_batch.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "pairhmm/pairhmm_test_util.h"

using namespace phmm_test;

namespace {

bool supported(const std::string& name) {
  if (name.size() == 3) return true;
  return name.substr(3) == "sse" ? pairhmm::cpuHasSSE41() : pairhmm::cpuHasAVX();
}

struct Read {
  std::string bases;
  std::vector<int> bq, iq, dq;
  int gcp;
};

// One group of reads and a byte-sorted haplotype list with shared prefixes
// and suffixes, so that the column reuse runs too. Lengths: reads 1-300
// (all equal in some groups), haplotypes 1-600; qualities 0-93.
struct Group {
  std::vector<Read> reads;
  std::vector<std::string> haps;
};

Group randomGroup(std::mt19937& rng, int lanes, int n) {
  Group g;
  const int H = 1 + rng() % (n % 4 == 0 ? 40 : 600);
  std::string base = randomBases(rng, H, 0.01);
  if (rng() % 5 == 0) base[rng() % base.size()] = 'n';  // lowercase: an ordinary byte
  g.haps.push_back(base);
  const int nHaps = 1 + rng() % 6;
  while (int(g.haps.size()) < nHaps) {
    std::string h = mutate(rng, g.haps[rng() % g.haps.size()], 1 + rng() % 3);
    if (h.empty() || h.size() > 600) continue;
    g.haps.push_back(h);
  }
  if (rng() % 3 == 0) g.haps.push_back(g.haps[rng() % g.haps.size()]);  // a repeat
  std::sort(g.haps.begin(), g.haps.end());
  const int nReads = 1 + rng() % lanes;
  const bool sameLen = rng() % 3 == 0;
  const int maxRead = n % 4 == 0 ? 2 * lanes + 2 : 300;
  const int L0 = 1 + rng() % maxRead;
  for (int r = 0; r < nReads; ++r) {
    const int L = sameLen ? L0 : 1 + rng() % maxRead;
    Read rd;
    if (rng() % 4 == 0 || base.size() < 2) {
      rd.bases = randomBases(rng, L, 0.02);
    } else {
      std::string src = base + base + base + base;
      const size_t start = rng() % base.size();
      rd.bases = mutate(rng, src.substr(start, size_t(L)), rng() % 4);
      rd.bases.resize(size_t(L), 'A');
    }
    for (int i = 0; i < L; ++i) {
      rd.bq.push_back(rng() % 94);
      rd.iq.push_back(rng() % 94);
      rd.dq.push_back(rng() % 94);
    }
    rd.gcp = rng() % 94;
    g.reads.push_back(rd);
  }
  return g;
}

void prepareRead(PairHMM::Engine& e, const Read& r) {
  const int L = int(r.bases.size());
  for (int i = 0; i < L; ++i) e.setReadPosition(L, i, r.bq[i], r.iq[i], r.dq[i], r.gcp);
}

class PairHmmBatch : public ::testing::TestWithParam<std::string> {};

TEST_P(PairHmmBatch, BitIdenticalToSinglePairEngine) {
  const std::string name = GetParam();
  if (!supported(name)) GTEST_SKIP() << name << " not supported by this processor";
  // A fresh thread: the single engine sets flush-to-zero there exactly when
  // it is a vector kernel, and the batch runs under the same setting.
  onFreshThread(name, [&] {
    auto single = PairHMM::createEngine(name);
    auto batch = pairhmm::makePairBatch(name);
    ASSERT_TRUE(batch);
    const int lanes = batch->lanes();
    std::mt19937 rng(977 + lanes + name[1]);
    size_t compared = 0;
    for (int n = 0; n < 24; ++n) {
      const Group g = randomGroup(rng, lanes, n);
      int maxRead = 0, maxHap = 0;
      for (const Read& r : g.reads) maxRead = std::max(maxRead, int(r.bases.size()));
      for (const auto& h : g.haps) maxHap = std::max(maxHap, int(h.size()));
      // Reference: each read on its own through the haplotype list.
      std::vector<std::vector<double>> want(g.reads.size());
      single->init(maxRead, maxHap, maxRead);
      for (size_t r = 0; r < g.reads.size(); ++r) {
        prepareRead(*single, g.reads[r]);
        for (const auto& h : g.haps)
          want[r].push_back(single->compute(int(g.reads[r].bases.size()), g.reads[r].bases.data(),
                                            int(h.size()), h.data(), false));
      }
      std::vector<pairhmm::ReadRecorder> rec(g.reads.size());
      batch->init(maxRead, maxHap);
      for (size_t r = 0; r < g.reads.size(); ++r) {
        rec[r].init(maxRead, maxHap, maxRead);
        prepareRead(rec[r], g.reads[r]);
        batch->setRead(int(r), int(g.reads[r].bases.size()), g.reads[r].bases.data(),
                       rec[r].values().data());
      }
      batch->beginGroup(int(g.reads.size()));
      std::vector<double> got(static_cast<size_t>(lanes));
      for (size_t h = 0; h < g.haps.size(); ++h) {
        batch->compute(int(g.haps[h].size()), g.haps[h].data(), got.data());
        for (size_t r = 0; r < g.reads.size(); ++r) {
          ASSERT_EQ(0, std::memcmp(&got[r], &want[r][h], sizeof(double)))
              << name << " group " << n << " read " << r << " (L " << g.reads[r].bases.size()
              << ") haplotype " << h << " (H " << g.haps[h].size() << "): " << got[r]
              << " != " << want[r][h];
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 100u);
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, PairHmmBatch,
                         ::testing::Values("fhr", "frh", "fhrsse", "frhsse", "fhravx", "frhavx"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// The double engines keep their single-pair path.
TEST(PairHmmBatchNames, DoubleEnginesHaveNoBatch) {
  for (const char* n : {"drh", "dhr", "drhsse", "dhrsse", "drhavx", "dhravx", "bogus"})
    EXPECT_FALSE(pairhmm::makePairBatch(n)) << n;
}

}  // namespace
