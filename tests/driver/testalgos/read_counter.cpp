// TestReadCounter <out> [options] (driver_test only): counts the reads the
// walkers see through their read-cache clones.
//
// Each read is counted once, in the window holding its start (a read that
// starts before its traversal item counts in the item's first window), so the
// per-contig totals equal what an indexed region count of the inputs gives.
// <out> receives, in traversal order, one line per shard
//   "shard <contig> <start> <end> <number> <reads>"
// then "contig <name> <reads>" per contig seen, "unmapped <reads>" and
// "total <reads>". Options:
//   --mask N    flag-word mask handed to getReads / getAllReads (default 0)
//   --touch     decode every read's bases, read its BI/BD text to the end,
//               add missing BI/BD fields and write it back as a record
//   --dump FILE one line per read "name len bases-sum bi-sum bd-sum" (with
//               --touch; for small inputs)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

class TestReadCounter : public Algo {
 public:
  struct Res : Result {
    long reads = 0;
    long unmapped = 0;
    std::string dump;
  };

  class Eng : public Engine {
   public:
    Eng(WalkerContext* ctx, TestReadCounter* a) : Engine(ctx, a), owner_(a) { std::memset(&rec_, 0, sizeof rec_); }
    ~Eng() override { std::free(rec_.data); }
    void beginShard() override {
      Engine::beginShard();
      res_ = new Res;
    }
    void process(uint32_t b, uint32_t e) override {
      ReadCache* cache = context->reads;
      if (!cache) return;
      const uint32_t itemBegin = context->shard.source ? context->shard.source->begin : context->shard.start;
      out_.clear();
      cache->getReads(b, e, owner_->mask_, out_);
      for (Read* r : out_) {
        const uint32_t start = r->pos < itemBegin ? itemBegin : r->pos;
        if (start < b || start >= e) continue;
        res_->reads++;
        touch(r);
      }
      // Nothing before this window is needed again: the cache may free it.
      regionBegin = e;
    }
    void processNoCoor() override {
      out_.clear();
      context->reads->getAllReads(owner_->mask_, out_);
      for (Read* r : out_) touch(r);
      res_->unmapped += long(out_.size());
    }
    Result* takeResult() override {
      Res* r = res_;
      res_ = nullptr;
      return r;
    }

   private:
    void touch(Read* r) {
      if (!owner_->touch_) return;
      const char* bases = r->getBases();
      long bs = 0, bi = 0, bd = 0;
      for (int i = 0; i < r->len; ++i) bs += uint8_t(bases[i]);
      r->ensureBIBD();
      const char* tbi = r->biQuals();
      const char* tbd = r->bdQuals();
      for (int i = 0; i < r->len; ++i) {
        bi += uint8_t(tbi[i]);
        bd += uint8_t(tbd[i]);
      }
      r->toBam(&rec_);
      if (rec_.seqLen != r->len || std::strcmp(rec_.qname(), r->name) != 0)
        throw std::runtime_error("TestReadCounter: record round trip failed");
      if (!owner_->dumpPath_.empty())
        res_->dump += std::string(r->name) + "\t" + std::to_string(r->len) + "\t" + std::to_string(bs) + "\t" +
                      std::to_string(bi) + "\t" + std::to_string(bd) + "\n";
    }

    TestReadCounter* owner_;
    Res* res_ = nullptr;
    std::vector<Read*> out_;
    BamRecord rec_;
  };

  TestReadCounter(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x3) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s <out> [--mask N] [--touch] [--dump FILE]\n", argv[0]);
      return;
    }
    for (int i = 1; i < argc; ++i) {
      std::string w = argv[i];
      auto value = [&]() -> const char* {
        if (i + 1 >= argc) throw std::invalid_argument("TestReadCounter: " + w + " needs a value");
        return argv[++i];
      };
      if (w == "--mask") mask_ = uint32_t(std::strtoul(value(), nullptr, 0));
      else if (w == "--touch") touch_ = true;
      else if (w == "--dump") dumpPath_ = value();
      else if (out_.empty()) out_ = w;
      else throw std::invalid_argument("TestReadCounter: unexpected " + w);
    }
    if (out_.empty()) throw std::invalid_argument("TestReadCounter: output file expected");
  }
  ~TestReadCounter() override {
    if (file_) std::fclose(file_);
    if (dump_) std::fclose(dump_);
  }
  void init() override {
    Algo::init();
    file_ = std::fopen(out_.c_str(), "w");
    if (!file_) throw std::runtime_error("TestReadCounter: cannot open " + out_);
    if (!dumpPath_.empty()) {
      dump_ = std::fopen(dumpPath_.c_str(), "w");
      if (!dump_) throw std::runtime_error("TestReadCounter: cannot open " + dumpPath_);
    }
  }
  void merge(const Shard& s, Result* result) override {
    Res* r = static_cast<Res*>(result);
    if (r) {
      std::fprintf(file_, "shard\t%s\t%u\t%u\t%d\t%ld\n", s.contig, s.start, s.end, s.number,
                   std::strcmp(s.contig, "NO_COOR") == 0 ? r->unmapped : r->reads);
      if (std::strcmp(s.contig, "NO_COOR") == 0) {
        unmapped_ += r->unmapped;
      } else {
        auto it = perContig_.find(s.contig);
        if (it == perContig_.end()) {
          order_.push_back(s.contig);
          it = perContig_.emplace(s.contig, 0).first;
        }
        it->second += r->reads;
      }
      if (dump_) std::fputs(r->dump.c_str(), dump_);
    }
    delete r;
  }
  void finish() override {
    long total = unmapped_;
    for (const std::string& c : order_) {
      std::fprintf(file_, "contig\t%s\t%ld\n", c.c_str(), perContig_[c]);
      total += perContig_[c];
    }
    std::fprintf(file_, "unmapped\t%ld\ntotal\t%ld\n", unmapped_, total);
    const bool bad = std::fclose(file_) != 0;
    file_ = nullptr;
    if (dump_) std::fclose(dump_);
    dump_ = nullptr;
    if (bad) throw std::runtime_error("TestReadCounter: cannot close " + out_);
  }
  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }
  bool skipNoCoor() const override { return false; }

 private:
  std::string out_;
  std::string dumpPath_;
  uint32_t mask_ = 0;
  bool touch_ = false;
  FILE* file_ = nullptr;
  FILE* dump_ = nullptr;
  std::map<std::string, long> perContig_;
  std::vector<std::string> order_;
  long unmapped_ = 0;
};

TestAlgoBuilder<TestReadCounter> g_testReadCounterBuilder("TestReadCounter", "__INTERNAL__");

}  // namespace
