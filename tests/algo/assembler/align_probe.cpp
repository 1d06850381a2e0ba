// TestAlign (driver_test only, non-traversal): aligns the pairs of a file with
// the pairwise Smith-Waterman aligner, for the checks against an independent
// implementation and against other aligners.
//
//   driver_test -t N --algo TestAlign --pairs pairs.tsv [--strategy SOFTCLIP|GLOBAL|READGLOBAL|ABSORB|LOCAL]
//               [--scoring default|recovery|dangling] [--floor] [--alphabet ACGT]
//               [--aligner pairwise|alterpath|prefix [--alter_path] [--redo_if_flagged] [--limit_prefix]] out.tsv
//   driver_test --algo TestAlign --candidates FILE [--batch_threshold N] out.txt
// Each input line is "reference<TAB>read"; each output line is
// "cigar offset score refEnd readEnd" in input order (with --aligner, then
// "altPath minorTie edgeIndel" as 0/1), or the error text of that pair.
// With --candidates the first line is the reference and each further line a
// haplotype: the candidate loop runs with a fresh scratch area and the
// accepted haplotypes are printed in result-set order as "bases cigar". Chunks of pairs run on the pool, one aligner per chunk, reused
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
#include "algo/assembler/haplotype_align.h"
#include "base/logger.h"
#include "algo/assembler/smith_waterman.h"
#include "base/thread_coop.h"
#include "driver/testalgos/test_algo_builder.h"

namespace {

using namespace SMITHWATERMAN;

// No reads are walked here: the constructor turns the arguments into fields, init claims the
// output name, and finish does the whole job in one call, taking either the candidate branch or
// the pair branch. Engines and shard results play no part, so createEngine and merge are stubs.
class TestAlign : public Algo {
 public:
  TestAlign(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 1 << kModeNonTraversal) {
    if (ctx->mode == kModeHelp) {
      // Help mode returns before the parsing loop, so the check for required files below cannot
      // turn a help request into an error.
      std::fprintf(stderr,
                   "Usage: --algo %s --pairs FILE [--strategy SOFTCLIP|GLOBAL|READGLOBAL|ABSORB|LOCAL] "
                   "[--scoring default|recovery|dangling] [--floor] [--alphabet LETTERS] [--aligner pairwise|alterpath|prefix "
                   "[--alter_path] [--redo_if_flagged] [--limit_prefix]] out.tsv | --candidates FILE "
                   "[--batch_threshold N] out.txt\n",
                   argv[0]);
      return;
    }
    for (int i = 1; i < argc; ++i) {
      const std::string w = argv[i];
      // Steps i onto the value it returns, so the loop's own ++i then moves past it. A flag at the
      // end of the line throws here instead of reading beyond argv.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("TestAlign: " + w + " needs a value");
        return argv[++i];
      };
      if (w == "--pairs") pairs_ = value();
      else if (w == "--strategy") {
        const std::string v = value();
        // The index found here is cast straight to OverhangStrategy, so these names must stand in
        // the order of its enumerators. READGLOBAL, for example, stops the search at k = 2.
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
      else if (w == "--aligner") {
        aligner_ = value();
        if (aligner_ != "pairwise" && aligner_ != "alterpath" && aligner_ != "prefix")
          throw std::invalid_argument("TestAlign: unknown aligner " + aligner_);
      } else if (w == "--alter_path") alterPath_ = true;
      else if (w == "--redo_if_flagged") redo_ = true;
      else if (w == "--limit_prefix") limitPrefix_ = true;
      else if (w == "--candidates") candidates_ = value();
      else if (w == "--batch_threshold") {
        // stoi accepts a number followed by other text, so the count of characters it used is
        // compared with the whole value: "12x" gives 2 against 3 and is refused.
        const std::string v = value();
        size_t used = 0;
        try {
          threshold_ = std::stoi(v, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != v.size()) throw std::invalid_argument("TestAlign: --batch_threshold needs a number, not " + v);
      }
      else if (out_.empty() && !w.empty() && w[0] != '-') out_ = w;
      else throw std::invalid_argument("TestAlign: unexpected " + w);
    }
    // The two emptiness tests are equal when both inputs are given or when neither is, so this
    // demands exactly one of them, plus an output name.
    if ((pairs_.empty() == candidates_.empty()) || out_.empty())
      throw std::invalid_argument("TestAlign: --pairs FILE or --candidates FILE, and out.tsv expected");
  }

  void init() override {
    Algo::init();
    claimOutput(out_);
  }

  void runCandidates() {
    std::ifstream in(candidates_);
    if (!in) throw std::runtime_error("TestAlign: cannot open " + candidates_);
    std::string ref, line;
    if (!std::getline(in, ref)) throw std::runtime_error("TestAlign: " + candidates_ + ": no reference line");
    // The haplotypes below point into these strings, so the vector has to be complete before the
    // first pointer is taken; a later push_back could move the strings.
    std::vector<std::string> seqs;
    while (std::getline(in, line)) seqs.push_back(line);
    // Keeps ownership here while list carries the raw pointers that the candidate loop takes, so
    // the haplotypes are freed on normal return and on a throw alike.
    std::vector<std::unique_ptr<Haplotype>> owned;
    std::vector<Haplotype*> list;
    int32_t longest = 0;
    for (const std::string& s : seqs) {
      owned.push_back(std::make_unique<Haplotype>());
      owned.back()->bases = s.c_str();
      owned.back()->len = s.size();
      list.push_back(owned.back().get());
      longest = std::max(longest, int32_t(s.size()));
    }
    static Logger logger("HCAssembler");
    AssemblyResultSet out;
    // The scratch area starts as size 0 and a null pointer, and the same two variables go to
    // releaseAlignmentBuffers afterwards, on success and on failure.
    uint32_t size = 0;
    void* area = nullptr;
    try {
      alignCandidateHaplotypes(list, out, ref.data(), int32_t(ref.size()), threshold_, size, area, longest, 0, logger,
                               false);
    } catch (...) {
      releaseAlignmentBuffers(size, area);
      throw;
    }
    releaseAlignmentBuffers(size, area);
    FILE* f = std::fopen(out_.c_str(), "w");
    if (!f) throw std::runtime_error("TestAlign: cannot open " + out_);
    for (const Haplotype* h : out.haplotypes)
      std::fprintf(f, "%.*s %s\n", int(h->len), h->bases, formatCigar(h->cigar).c_str());
    // The fprintf results are not looked at, so the result of fclose is what reports a full disk
    // or another failed write of buffered text.
    if (std::fclose(f) != 0) throw std::runtime_error("TestAlign: cannot write " + out_);
  }

  void finish() override {
    if (!candidates_.empty()) return runCandidates();
    std::ifstream in(pairs_);
    if (!in) throw std::runtime_error("TestAlign: cannot open " + pairs_);
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      ++n;
      // Exactly one tab is accepted: a line with none, which includes an empty line, or with two
      // stops the run with its 1-based number. A sequence may still be empty, as in a line that
      // begins with the tab.
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.find('\t', tab + 1) != std::string::npos)
        throw std::runtime_error("TestAlign: " + pairs_ + " line " + std::to_string(n) + ": expected reference<TAB>read");
      pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    // Sized up front so that each chunk writes just its own slots. That keeps the input order
    // whichever chunk ends first and needs no lock.
    std::vector<std::string> out(pairs.size());
    const char* alphabet = alphabet_.empty() ? nullptr : alphabet_.c_str();
    // Handles the pairs from b up to but not including e. The aligners and the Cigar are locals,
    // so chunks running at the same time share no working state; they read the pairs and options
    // and write separate elements of out.
    auto work = [&](size_t b, size_t e) {
      SWPairwiseAlignment pairwise(floor_, strategy_);
      SWPairwiseAlignmentWithAlterPath alterpath(floor_, strategy_);
      SWPairwiseAlignmentPrefix prefix;
      // This aligner takes its settings through fields, not constructor arguments, and one
      // --alter_path switch sets its three alter-path fields together.
      prefix.mode = strategy_;
      prefix.alterPathA = prefix.alterPathB = prefix.alterPathC = alterPath_;
      prefix.redoIfFlagged = redo_;
      prefix.limitPrefix = limitPrefix_;
      // The casts give the branches of the conditional a common type. With no --aligner the name
      // is empty and the last branch, pairwise, is taken.
      SmithWaterman& aligner = aligner_ == "alterpath" ? static_cast<SmithWaterman&>(alterpath)
                               : aligner_ == "prefix"  ? static_cast<SmithWaterman&>(prefix)
                                                       : pairwise;
      Cigar cigar;
      for (size_t k = b; k < e; ++k) {
        // The result points at one Cigar shared by the whole chunk, so it is emptied before each
        // pair to keep out the previous pair's elements.
        cigar.clear();
        SWResult r;
        r.cigar = &cigar;
        try {
          aligner.align(r, pairs[k].first.data(), int32_t(pairs[k].first.size()), pairs[k].second.data(),
                        int32_t(pairs[k].second.size()), scoring_, alphabet, int32_t(alphabet_.size()));
          out[k] = formatCigar(cigar) + " " + std::to_string(r.offset) + " " + std::to_string(r.score) + " " +
                   std::to_string(r.refEnd) + " " + std::to_string(r.readEnd);
          if (!aligner_.empty())
            out[k] += " " + std::to_string(int(r.altPath)) + " " + std::to_string(int(r.minorTie)) + " " +
                      std::to_string(int(r.edgeIndel));
        } catch (const std::bad_alloc&) {
          // Running out of memory says nothing about the pair, so it ends the run. Other standard
          // exceptions become the pair's output line, and the chunk goes on with the next pair.
          throw;
        } catch (const std::exception& e) {
          out[k] = e.what();
        }
      }
    };
    thread_coop* pool = context->pool;
    // Up to 256 pairs run on the calling thread, as does any number when there is no pool. With
    // 600 pairs the pool gets 0-256, 256-512 and 512-600.
    const size_t chunk = 256;
    if (!pool || pairs.size() <= chunk) {
      work(0, pairs.size());
    } else {
      std::vector<std::future<void>> futures;
      // The task holds work by reference, which refers in turn to the locals of this function, so
      // the wait below must come before they go away. The bounds are captured by value because b
      // changes with the loop.
      for (size_t b = 0; b < pairs.size(); b += chunk)
        futures.push_back(pool->submit([&work, b, e = std::min(pairs.size(), b + chunk)] { work(b, e); }));
      pool->wait(futures.begin(), futures.end());
    }
    FILE* f = std::fopen(out_.c_str(), "w");
    if (!f) throw std::runtime_error("TestAlign: cannot open " + out_);
    for (const std::string& s : out) std::fprintf(f, "%s\n", s.c_str());
    if (std::fclose(f) != 0) throw std::runtime_error("TestAlign: cannot write " + out_);
  }

  // The result belongs to merge, so it is deleted even though this algorithm has no use for it.
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  // After the constructor exactly one of pairs_ and candidates_ is set, and finish picks its
  // branch by candidates_. An empty aligner_ also suppresses the three extra output columns.
  std::string pairs_, out_, alphabet_, aligner_, candidates_;
  bool alterPath_ = false, redo_ = false, limitPrefix_ = false;
  int32_t threshold_ = 16;
  OverhangStrategy strategy_ = SOFTCLIP;
  const SWScoring* scoring_ = &kDefaultScoring;
  bool floor_ = false;
};

TestAlgoBuilder<TestAlign> g_alignBuilder("TestAlign", "__TEST__");

}  // namespace
