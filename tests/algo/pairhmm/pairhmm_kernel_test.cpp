#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>

#include "algo/pairhmm/pairhmm.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "pairhmm/pairhmm_test_util.h"

using namespace phmm_test;

namespace {

struct KernelInfo {
  std::string name;
  int lanes;
};

const std::vector<KernelInfo>& kernels() {
  static const std::vector<KernelInfo> v = {
      {"drhsse", 2}, {"frhsse", 4}, {"dhrsse", 2}, {"fhrsse", 4},
      {"drhavx", 4}, {"frhavx", 8}, {"dhravx", 4}, {"fhravx", 8}};
  return v;
}

bool kernelSupported(const std::string& name) {
  return name.substr(3) == "sse" ? pairhmm::cpuHasSSE41() : pairhmm::cpuHasAVX();
}

// The split each computation of a sequence gets, from a scalar shadow engine.
std::vector<pairhmm::Split> splits(const Case& c, const std::vector<std::string>& haps) {
  pairhmm::EngineRH<double> shadow;
  prepare(shadow, c, c.read.size(), maxHapLen(c));
  std::vector<pairhmm::Split> out;
  for (auto& h : haps) out.push_back(shadow.beginCompute(c.read.size(), h.size(), h.data()));
  return out;
}

// Forward debug lines only (the vectorised backward rows may differ in the
// last bits).
std::string forwardLines(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, out;
  while (std::getline(in, line))
    if ((line.rfind("fx[", 0) == 0 || line.rfind("fm[", 0) == 0) && line.find('\t') == std::string::npos)
      out += line + "\n";
  return out;
}

class PairHmmKernel : public ::testing::TestWithParam<KernelInfo> {};

// Each kernel against its scalar base in the same thread (so under the same
// flush-to-zero setting): bit-equal where no backward loop holds a whole
// vector, within 1e-5 relative otherwise; forward debug lines always equal.
TEST_P(PairHmmKernel, MatchesScalarBase) {
  const KernelInfo k = GetParam();
  if (!kernelSupported(k.name)) GTEST_SKIP() << k.name << " not supported by this processor";
  auto kernel = PairHMM::createEngine(k.name);
  auto base = PairHMM::createEngine(k.name.substr(0, 3));
  const bool hr = k.name[1] == 'h';
  std::mt19937 rng(4242 + k.lanes);
  int exactSeen = 0, inexactSeen = 0;
#ifdef QV_TEST_SANITIZED
  // The instrumented build looks for memory faults: the first half of the
  // cases (short and long ones alike) reach every path of the kernels.
  constexpr int kCases = 200;
#else
  constexpr int kCases = 400;
#endif
  for (int n = 0; n < kCases; ++n) {
    // Short reads and haplotypes often, to hit the exact cases and the
    // boundaries around the lane width.
    const int maxRead = n % 3 == 0 ? 2 * k.lanes + 1 : 200;
    const int maxHap = n % 3 == 0 ? 4 * k.lanes : 400;
    Case c = randomCase(rng, maxRead, maxHap, n % 2 == 0, 1 + rng() % 4);
    std::sort(c.haps.begin(), c.haps.end());
    const int L = c.read.size(), mh = maxHapLen(c);
    auto sp = splits(c, c.haps);
    prepare(*kernel, c, L, mh);
    prepare(*base, c, L, mh);
    const bool debug = n % 25 == 0;
    // Kept backward columns carry earlier computations' rounding, so a
    // read-major result is exact only while no computation of the read had
    // a whole backward vector.
    bool noBackwardVector = true;
    for (size_t h = 0; h < c.haps.size(); ++h) {
      const std::string& hap = c.haps[h];
      testing::internal::CaptureStderr();
      double a = kernel->compute(L, c.read.data(), hap.size(), hap.data(), debug);
      std::string da = testing::internal::GetCapturedStderr();
      testing::internal::CaptureStderr();
      double b = base->compute(L, c.read.data(), hap.size(), hap.data(), debug);
      std::string db = testing::internal::GetCapturedStderr();
      noBackwardVector = noBackwardVector && sp[h].f - sp[h].s < k.lanes;
      const bool exact = hr ? L <= k.lanes : noBackwardVector;
      if (exact) {
        ++exactSeen;
        ASSERT_EQ(0, memcmp(&a, &b, sizeof a)) << k.name << " case " << n << " L=" << L
                                               << " H=" << hap.size() << ": " << a << " vs " << b;
        EXPECT_EQ(da, db);
      } else {
        ++inexactSeen;
        if (std::isfinite(b)) {
          ASSERT_LE(std::fabs(a - b), 1e-5 * std::fabs(b))
              << k.name << " case " << n << " L=" << L << " H=" << hap.size();
        } else {
          ASSERT_EQ(a, b);
        }
      }
      EXPECT_EQ(forwardLines(da), forwardLines(db)) << k.name << " case " << n;
    }
  }
  EXPECT_GT(exactSeen, 20);
  EXPECT_GT(inexactSeen, 20);
}

// Lane-width boundaries of the haplotype-major rows: L = W + 1 is one whole
// backward vector plus read position 0; N against anything takes the match
// emission, lowercase n does not.
TEST_P(PairHmmKernel, LaneBoundariesAndN) {
  const KernelInfo k = GetParam();
  if (!kernelSupported(k.name)) GTEST_SKIP();
  auto kernel = PairHMM::createEngine(k.name);
  auto base = PairHMM::createEngine(k.name.substr(0, 3));
  for (int L : {1, k.lanes - 1, k.lanes, k.lanes + 1, 2 * k.lanes, 2 * k.lanes + 1, 3 * k.lanes + 2}) {
    if (L < 1) continue;
    for (const char* hapText : {"ACGTNACGTACGTAGGCTTANNCAGT", "acgtnacgtACGTAGGCTTAnnCAGT"}) {
      Case c;
      std::string hap = hapText;
      c.read = hap.substr(2, std::min<int>(L, hap.size() - 2));
      while ((int)c.read.size() < L) c.read += 'N';
      c.read[L / 2] = 'N';
      c.bq.assign(L, 30);
      c.iq.assign(L, 40);
      c.dq.assign(L, 40);
      c.haps = {hap};
      prepare(*kernel, c, L, hap.size());
      prepare(*base, c, L, hap.size());
      double a = kernel->compute(L, c.read.data(), hap.size(), hap.data(), false);
      double b = base->compute(L, c.read.data(), hap.size(), hap.data(), false);
      EXPECT_NEAR(a, b, 1e-5 * std::fabs(b)) << k.name << " L=" << L;
      double o = oracle(c, hap);
      EXPECT_NEAR(a, o, k.name[0] == 'f' ? 1e-4 : 1e-9) << k.name << " L=" << L << " " << hapText;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PairHmmKernel, ::testing::ValuesIn(kernels()),
                         [](const auto& info) { return info.param.name; });

// -------------------------------------------------------- processor tests

unsigned long long xcr0Value;
int xgetbvCalls;
unsigned long long fakeXgetbv() {
  ++xgetbvCalls;
  return xcr0Value;
}

TEST(PairHmmIsa, ProcessorTestRules) {
  const unsigned sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
  EXPECT_TRUE(pairhmm::sse41Usable(1, sse41));
  EXPECT_FALSE(pairhmm::sse41Usable(0, sse41));
  EXPECT_FALSE(pairhmm::sse41Usable(1, avx | osxsave));
  xcr0Value = 7;
  xgetbvCalls = 0;
  EXPECT_FALSE(pairhmm::avxUsable(1, avx, fakeXgetbv));  // no OSXSAVE: XGETBV never runs
  EXPECT_EQ(xgetbvCalls, 0);
  EXPECT_TRUE(pairhmm::avxUsable(1, avx | osxsave, fakeXgetbv));  // SSE4.1 bit not needed
  xcr0Value = 3;  // upper halves not saved by the operating system
  EXPECT_FALSE(pairhmm::avxUsable(1, avx | osxsave | sse41, fakeXgetbv));
  xcr0Value = 7;
  EXPECT_FALSE(pairhmm::avxUsable(0, avx | osxsave, fakeXgetbv));
  EXPECT_FALSE(pairhmm::avxUsable(1, osxsave, fakeXgetbv));
}

// The default selection follows the processor (QV_EXPECT_ENGINE, when set by
// the emulated-processor runs, names the expected engine), computes without
// faulting, and every kernel the processor lacks is refused with its message
// and leaves MXCSR alone.
TEST(PairHmmIsa, SelectionFollowsProcessor) {
  std::string want = pairhmm::cpuHasAVX() ? "fhravx" : pairhmm::cpuHasSSE41() ? "frhsse" : "frh";
  if (const char* e = getenv("QV_EXPECT_ENGINE")) {
    EXPECT_EQ(want, e);
  }
  auto hmm = [] {
    std::unique_ptr<PairHMM> p;
    onFreshThread("", [&] { p = PairHMM::makeIndelModel(45, 10); });
    return p;
  }();
  std::mt19937 rng(1);
  Case c = randomCase(rng, 150, 300, true, 4);
  std::vector<uint8_t> q(c.bq.begin(), c.bq.end());
  PairHMM::ReadInput in;
  in.bases = c.read.data();
  in.quals = q.data();
  in.length = c.read.size();
  in.mapQual = 60;
  std::vector<PairHMM::Haplotype> haps;
  for (auto& h : c.haps) haps.push_back({h.data(), int32_t(h.size()), 0});
  std::vector<double> m(haps.size()), ref(haps.size());
  onFreshThread("", [&] {
    pairhmmReadChunk(*hmm, {&in, 1}, haps, m.data(), 0, 1, 0);
    EXPECT_EQ(PairHMM::threadEngineName(), want);
    EXPECT_EQ(PairHMM::threadTwinName(), "d" + want.substr(1));
  });
  onFreshThread("drh", [&] { pairhmmReadChunk(*hmm, {&in, 1}, haps, ref.data(), 0, 1, 0); });
  for (size_t h = 0; h < m.size(); ++h) EXPECT_NEAR(m[h], ref[h], 1e-3);

  for (const auto& k : kernels()) {
    if (kernelSupported(k.name)) continue;
    onFreshThread(k.name, [&] {
      unsigned before = _mm_getcsr();
      try {
        PairHMM::createEngine(k.name);
        ADD_FAILURE() << k.name << " constructed";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), k.name.substr(3) == "sse" ? "SSE4.1 instructions are not supported"
                                                        : "AVX instructions are not supported");
      }
      EXPECT_EQ(_mm_getcsr(), before);
      EXPECT_THROW(PairHMM::makeIndelModel(45, 10), std::runtime_error);
    });
  }
}

// Flush-to-zero is set by a kernel's constructor in its own thread only.
TEST(PairHmmIsa, FlushToZeroIsPerThread) {
  if (!pairhmm::cpuHasSSE41()) GTEST_SKIP();
  auto product = [] {
    volatile float a = 1.0e-38f, b = 1.0e-3f;
    return a * b;
  };
  // New threads inherit the creating thread's MXCSR, so start from a thread
  // with the bit clear and construct the kernel in a child of it.
  float withKernel = 1, without = 0;
  onFreshThread("", [&] {
    _mm_setcsr(_mm_getcsr() & ~0x8000u);
    std::thread kernelThread([&] {
      auto e = PairHMM::createEngine("frhsse");
      EXPECT_TRUE(_mm_getcsr() & 0x8000);
      withKernel = product();
    });
    kernelThread.join();
    without = product();
  });
  EXPECT_EQ(withKernel, 0.0f);
  EXPECT_GT(without, 0.0f);
  EXPECT_EQ(std::fpclassify(without), FP_SUBNORMAL);
}

}  // namespace
