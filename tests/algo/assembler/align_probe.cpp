// TestAlign (driver_test only, non-traversal): aligns the pairs of a file with
// the pairwise Smith-Waterman aligner, for the checks against an independent
// implementation and against other aligners.
//
//   driver_test -t N --algo TestAlign --pairs pairs.tsv [--strategy SOFTCLIP|GLOBAL|READGLOBAL|ABSORB|LOCAL]
//               [--scoring default|recovery|dangling] [--floor] [--alphabet ACGT] out.tsv
// Each input line is "reference<TAB>read"; each output line is
// "cigar offset score refEnd readEnd" in input order, or the error text of
// that pair. Chunks of pairs run on the pool, one aligner per chunk, reused
// across its pairs as the callers reuse theirs.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/smith_waterman.h"
#include "base/thread_coop.h"

namespace {

using namespace SMITHWATERMAN;

class TestAlign : public Algo {
 public:
  TestAlign(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 1 << kModeNonTraversal) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr,
                   "Usage: --algo %s --pairs FILE [--strategy SOFTCLIP|GLOBAL|READGLOBAL|ABSORB|LOCAL] "
                   "[--scoring default|recovery|dangling] [--floor] [--alphabet LETTERS] out.tsv\n",
                   argv[0]);
      return;
    }
    for (int i = 1; i < argc; ++i) {
      const std::string w = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("TestAlign: " + w + " needs a value");
        return argv[++i];
      };
      if (w == "--pairs") pairs_ = value();
      else if (w == "--strategy") {
        const std::string v = value();
        const char* names[] = {"SOFTCLIP", "GLOBAL", "READGLOBAL", "ABSORB", "LOCAL"};
        int k = 0;
        while (k < 5 && v != names[k]) ++k;
        if (k == 5) throw std::invalid_argument("TestAlign: unknown strategy " + v);
        strategy_ = OverhangStrategy(k);
      } else if (w == "--scoring") {
        const std::string v = value();
        if (v == "default") scoring_ = &kDefaultScoring;
        else if (v == "recovery") scoring_ = &kRecoveryScoring;
        else if (v == "dangling") scoring_ = &kDanglingScoring;
        else throw std::invalid_argument("TestAlign: unknown scoring " + v);
      } else if (w == "--floor") floor_ = true;
      else if (w == "--alphabet") alphabet_ = value();
      else if (out_.empty() && !w.empty() && w[0] != '-') out_ = w;
      else throw std::invalid_argument("TestAlign: unexpected " + w);
    }
    if (pairs_.empty() || out_.empty()) throw std::invalid_argument("TestAlign: --pairs FILE and out.tsv expected");
  }

  void init() override {
    Algo::init();
    claimOutput(out_);
  }

  void finish() override {
    std::ifstream in(pairs_);
    if (!in) throw std::runtime_error("TestAlign: cannot open " + pairs_);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      ++n;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
        throw std::runtime_error("TestAlign: " + pairs_ + " line " + std::to_string(n) + ": expected reference<TAB>read");
      pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    std::vector<std::string> out(pairs.size());
    const char* alphabet = alphabet_.empty() ? nullptr : alphabet_.c_str();
    auto work = [&](size_t b, size_t e) {
      SWPairwiseAlignment aligner(floor_, strategy_);
      Cigar cigar;
      for (size_t k = b; k < e; ++k) {
        cigar.clear();
        SWResult r;
        r.cigar = &cigar;
        try {
          aligner.align(r, pairs[k].first.data(), int32_t(pairs[k].first.size()), pairs[k].second.data(),
                        int32_t(pairs[k].second.size()), scoring_, alphabet, int32_t(alphabet_.size()));
          out[k] = formatCigar(cigar) + " " + std::to_string(r.offset) + " " + std::to_string(r.score) + " " +
                   std::to_string(r.refEnd) + " " + std::to_string(r.readEnd);
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception& e) {
          out[k] = e.what();
        }
      }
    };
    thread_coop* pool = context->pool;
    const size_t chunk = 256;
    if (!pool || pairs.size() <= chunk) {
      work(0, pairs.size());
    } else {
      std::vector<std::future<void>> futures;
      for (size_t b = 0; b < pairs.size(); b += chunk)
        futures.push_back(pool->submit([&work, b, e = std::min(pairs.size(), b + chunk)] { work(b, e); }));
      pool->wait(futures.begin(), futures.end());
    }
    FILE* f = std::fopen(out_.c_str(), "w");
    if (!f) throw std::runtime_error("TestAlign: cannot open " + out_);
    for (const std::string& s : out) std::fprintf(f, "%s\n", s.c_str());
    if (std::fclose(f) != 0) throw std::runtime_error("TestAlign: cannot write " + out_);
  }

  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  std::string pairs_, out_, alphabet_;
  OverhangStrategy strategy_ = SOFTCLIP;
  const SWScoring* scoring_ = &kDefaultScoring;
  bool floor_ = false;
};

TemplateAlgoBuilder<TestAlign> g_alignBuilder("TestAlign", "__TEST__");

}  // namespace
