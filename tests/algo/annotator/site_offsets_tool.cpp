// TestSiteOffsets <out> <contig> (driver_test only): for every read that
// starts on <contig>, the read offset of the base it shows at each reference
// position of its span (match blocks only, window narrowed to the read's
// fragment), as the genotype and annotation code finds it. One line per read:
//   name <TAB> flag <TAB> pos <TAB> end <TAB> offsets
// where offsets lists one value per position of [pos, end), -1 for none.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/annotator/annotation_context.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

class TestSiteOffsets : public Algo {
 public:
  struct Res : Result {
    std::string text;
  };

  class Eng : public Engine {
   public:
    Eng(WalkerContext* ctx, TestSiteOffsets* a) : Engine(ctx, a), owner_(a) {}
    void beginShard() override {
      Engine::beginShard();
      res_ = new Res;
    }
    void process(uint32_t b, uint32_t e) override {
      ReadCache* cache = context->reads;
      regionBegin = e;
      if (!cache || !context->contig || owner_->contig_ != context->contig->name) return;
      const uint32_t itemBegin = context->shard.source ? context->shard.source->begin : context->shard.start;
      out_.clear();
      cache->getReads(b, e, 0, out_);
      for (Read* r : out_) {
        const uint32_t start = r->pos < itemBegin ? itemBegin : r->pos;
        if (start < b || start >= e) continue;
        std::string line = std::string(r->name) + "\t" + std::to_string(r->flag) + "\t" + std::to_string(r->pos) +
                           "\t" + std::to_string(r->end) + "\t";
        for (uint32_t p = r->pos; p < r->end; ++p) {
          if (p > r->pos) line += ',';
          line += std::to_string(readOffsetAt(*r, p, CIGAR_KIND_MATCH));
        }
        res_->text += line + "\n";
      }
    }
    Result* takeResult() override {
      Res* r = res_;
      res_ = nullptr;
      return r;
    }

   private:
    TestSiteOffsets* owner_;
    Res* res_ = nullptr;
    std::vector<Read*> out_;
  };

  TestSiteOffsets(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x3) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s <out> <contig>\n", argv[0]);
      return;
    }
    if (argc != 3) throw std::invalid_argument("TestSiteOffsets: <out> <contig> expected");
    out_ = argv[1];
    contig_ = argv[2];
  }
  ~TestSiteOffsets() override {
    if (file_) std::fclose(file_);
  }
  void init() override {
    Algo::init();
    file_ = std::fopen(out_.c_str(), "w");
    if (!file_) throw std::runtime_error("TestSiteOffsets: cannot open " + out_);
  }
  void merge(const Shard&, Result* result) override {
    Res* r = static_cast<Res*>(result);
    if (r) std::fputs(r->text.c_str(), file_);
    delete r;
  }
  void finish() override {
    const bool bad = std::fclose(file_) != 0;
    file_ = nullptr;
    if (bad) throw std::runtime_error("TestSiteOffsets: cannot close " + out_);
  }
  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }

 private:
  std::string out_, contig_;
  FILE* file_ = nullptr;
};

TestAlgoBuilder<TestSiteOffsets> g_testSiteOffsetsBuilder("TestSiteOffsets", "__INTERNAL__");

}  // namespace
