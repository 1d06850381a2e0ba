// Test algorithm of the sharded VCF writers (driver_test only).
//
// TestVcfEmit <out.vcf[.gz]> [--gvcf] [--density N] [--seed N] [--quiet CONTIG]
//             [--fail_shard N]
//   Traversal (plain or "--shard"): every engine writes generated records into
//   its shard's temporary file through a writer clone, the merge appends the
//   shards, finish closes and indexes the output. Records depend only on the
//   position (a hash with the seed), so any thread count or shard cut gives
//   the same calls. About one position in N (default 400) is a variant with a
//   REF of 1 to 3 reference bases; with --gvcf every other position is a
//   reference position whose GQ changes slowly, building GVCF blocks the way a
//   caller's engine does (first block kept for the writer, last block left
//   open). --quiet CONTIG emits nothing on that contig (no records, no blocks).
//   --fail_shard N throws inside shard N (a failed run).
//   --samples N writes N sample columns (sample1...) with GT:AD:DP values
//   taken from the position hash, in place of the one GT:GQ column.
//   --split PATH=i,j,... (repeatable) splits the samples of an unsharded run
//   into the group output PATH (0-based sample columns) beside the sites-only
//   output, linked by RECID; a sharded run ignores it, as the callers do.
// TestVcfEmit --merge <out> <part>... [--split PATH=i,...] (no reference:
//   non-traversal mode) Joins partial outputs of sharded runs, as the callers'
//   merge mode does; with --split the joined records are split on the way.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "base/error_format.h"
#include "base/strfmt.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/vcf/gq_block.h"
#include "readdata/index/genome_index.h"
#include "readdata/ref/fasta.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/vcf_split_writer.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr uint32_t kUnset = 4294967295u;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t posHash(const char* contig, uint32_t p, uint64_t seed) {
  uint64_t h = seed;
  for (const char* c = contig; *c; ++c) h = h * 131 + uint8_t(*c);
  return mix(h * 1000003ULL + p);
}

void emptyAt(GQBlock& b, uint32_t at) {
  b.gqLow = b.gqHigh = -1;
  b.begin = b.end = at;
  b.minPL.clear();
  b.gq.clear();
  b.dp.clear();
  b.bases.clear();
}

class TestVcfEmit : public Algo {
 public:
  struct Res : Algo::Result, GVCFWriter::Result {
    std::string tmp;
  };

  class Eng : public Engine {
   public:
    Eng(WalkerContext* ctx, TestVcfEmit* a) : Engine(ctx, a), owner_(a) {
      writer_.reset(owner_->writer_->clone());
    }
    ~Eng() override = default;

    void beginShard() override {
      Engine::beginShard();
      const Shard& s = context->shard;
      tmp_ = tempfile(owner_->out_, owner_->suffixLength_);
      writer_->open(tmp_);
      writer_->beginContig(s.contig);
      emptyAt(first_, kUnset);
      emptyAt(cur_, 0);
    }

    void process(uint32_t b, uint32_t e) override {
      const char* contig = context->shard.contig;
      if (context->shard.number == owner_->failShard_)
        throw std::runtime_error("TestVcfEmit: failure in shard " + std::to_string(owner_->failShard_));
      if (owner_->quiet_ == contig) return;
      bases_.resize(e - b + 3);
      uint32_t stop = std::min<uint32_t>(e + 3, context->contig->length);
      int32_t n = context->reference->fetch(contig, b, stop, bases_.data());
      if (n < int32_t(e - b)) throw std::runtime_error("TestVcfEmit: reference fetch failed");
      for (uint32_t p = b; p < e; ++p) {
        uint64_t h = posHash(contig, p, owner_->seed_);
        if (isVariant(contig, p, h)) {
          uint32_t len = 1 + uint32_t((h >> 20) % 3);
          if (p + len > stop) len = 1;
          variant(p, len, &bases_[p - b], h);
        } else if (owner_->gvcf_) {
          refPosition(p, bases_[p - b], h);
        }
      }
    }

    Result* takeResult() override {
      const Shard& s = context->shard;
      if (cur_.begin < cur_.end && s.end == context->contig->length) flush();
      if (first_.begin == kUnset) {
        if (cur_.begin < cur_.end) {
          emptyAt(first_, cur_.begin);
        } else {
          emptyAt(cur_, s.end);
          emptyAt(first_, s.end);
        }
      }
      auto* r = new Res;
      std::swap(r->first, first_);
      std::swap(r->last, cur_);
      r->tmp = tmp_;
      writer_->endContig(r);
      writer_->close();
      return r;
    }

   private:
    // A variant at p unless an earlier variant's REF reaches p: decided from
    // positions alone, so every shard cut calls the same sites.
    bool isVariant(const char* contig, uint32_t p, uint64_t h) const {
      if (h % owner_->density_ != 0) return false;
      for (uint32_t d = 1; d <= 2 && d <= p; ++d) {
        uint64_t g = posHash(contig, p - d, owner_->seed_);
        if (isVariant(contig, p - d, g) && 1 + (g >> 20) % 3 > d) return false;
      }
      return true;
    }

    void print(VCFRecord& rec) {
      VCFWriter::IndexEntry entry(writer_.get(), rec);
      rec.print(writer_->output(), owner_->samples_);
      if (writer_->output()->error() != 0) throw std::runtime_error("TestVcfEmit: failed to write to temp file");
    }

    void flush() {
      if (first_.begin == kUnset) {
        first_ = cur_;
      } else {
        VCFRecord rec(cur_, context->shard.contig, owner_->samples_[0].c_str());
        rec.pos = cur_.begin;
        rec.end = cur_.end;
        print(rec);
      }
      uint32_t at = cur_.end;
      emptyAt(cur_, at);
    }

    void variant(uint32_t p, uint32_t len, const char* ref, uint64_t h) {
      if (cur_.begin < cur_.end) {
        flush();
      } else if (first_.begin == kUnset) {
        emptyAt(first_, p);
      }
      VCFRecord rec;
      rec.ref = {ref, int32_t(len), 0};
      static const char kAlt[] = "ACGT";
      alt_[0] = kAlt[(h >> 8) % 4] == ref[0] ? 'N' : kAlt[(h >> 8) % 4];
      rec.alts.push_back({alt_, 1, 0});
      if (owner_->gvcf_) rec.alts.push_back(NON_REF_ALLELE);
      rec.chrom = context->shard.contig;
      rec.pos = p;
      rec.end = p + len;
      rec.qual = double((h >> 12) % 500) + 0.5;
      rec.addInfo("DP", int((h >> 24) % 60));
      if (owner_->sampleColumns_ == 0) {
        const char* sm = owner_->samples_[0].c_str();
        rec.addFormat(sm, "GT", "0/1");
        rec.addFormat(sm, "GQ", int((h >> 30) % 99));
      } else {
        for (const std::string& name : owner_->samples_) {
          const uint64_t g = mix(h + 0x9e3779b97f4a7c15ULL * (&name - owner_->samples_.data() + 1));
          static const char* const kGT[] = {"0/0", "0/1", "1/1", "./."};
          const char* sm = name.c_str();
          rec.addFormat(sm, "GT", kGT[g % 4]);
          const int ref = int((g >> 8) % 30), alt = int((g >> 16) % 30);
          char ad[32];
          std::snprintf(ad, sizeof ad, "%d,%d", ref, alt);
          rec.addFormat(sm, "AD", ad);
          rec.addFormat(sm, "DP", ref + alt + int((g >> 24) % 3));
        }
      }
      print(rec);
      cur_.gqLow = cur_.gqHigh = -1;
      cur_.minPL.clear();
      cur_.gq.clear();
      cur_.dp.clear();
      cur_.bases.clear();
      cur_.end = p;
      cur_.begin = p + len;
    }

    void refPosition(uint32_t p, char base, uint64_t h) {
      if (cur_.begin > cur_.end) {
        if (cur_.begin > p) return;
        cur_.end = cur_.begin;
      }
      if (cur_.end < p) {
        if (cur_.begin < cur_.end) flush();
        cur_.begin = cur_.end = p;
      }
      // GQ moves slowly so blocks span shard borders.
      int32_t gq = int32_t(((p / 900) * 37 + (h % 3)) % 100);
      if (cur_.gqLow < 0 || gq < cur_.gqLow || gq >= cur_.gqHigh) {
        cur_.end = p;
        if (cur_.begin < p) flush();
        const auto& bands = owner_->bands_;
        size_t k = 0;
        while (k < bands.size() && bands[k] <= gq) ++k;
        cur_.gqHigh = bands[k];
        cur_.gqLow = k ? bands[k - 1] : 0;
        cur_.begin = p;
      }
      cur_.gq.push_back(gq);
      cur_.dp.push_back(int32_t(10 + (h >> 40) % 30));
      if (cur_.minPL.empty()) cur_.minPL.assign(3, 2147483647);
      int32_t pl[3] = {0, gq + int32_t((h >> 16) % 7), 2 * gq + int32_t((h >> 28) % 11)};
      for (int j = 0; j < 3; ++j) cur_.minPL[j] = std::min(cur_.minPL[j], pl[j]);
      cur_.bases.push_back(base);
      cur_.end = p + 1;
    }

    TestVcfEmit* owner_;
    std::unique_ptr<VCFWriter> writer_;
    std::string tmp_;
    std::string bases_;
    char alt_[1];
    GQBlock first_, cur_;
  };

  TestVcfEmit(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x7) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s <out> [--gvcf] [--density N] [--seed N] | --merge <out> <part>...\n",
                   argv[0]);
      return;
    }
    for (int i = 1; i < argc; ++i) {
      std::string w = argv[i];
      auto num = [&]() -> long {
        if (i + 1 >= argc) throw std::invalid_argument("TestVcfEmit: " + w + " needs a value");
        return std::strtol(argv[++i], nullptr, 10);
      };
      if (w == "--gvcf") gvcf_ = true;
      else if (w == "--density") density_ = std::max(1L, num());
      else if (w == "--seed") seed_ = uint64_t(num());
      else if (w == "--quiet" && i + 1 < argc) quiet_ = argv[++i];
      else if (w == "--fail_shard") failShard_ = int(num());
      else if (w == "--merge") mergeMode_ = true;
      else if (w == "--samples") sampleColumns_ = int(std::max(1L, num()));
      else if (w == "--split" && i + 1 < argc) addSplit(argv[++i]);
      else if (out_.empty()) out_ = w;
      else if (mergeMode_) parts_.push_back(w);
      else throw std::invalid_argument("TestVcfEmit: unexpected " + w);
    }
    if (out_.empty()) throw std::invalid_argument("TestVcfEmit: output file expected");
    suffixLength_ = out_.size() >= 7 && out_.compare(out_.size() - 7, 7, ".vcf.gz") == 0 ? 7
                    : out_.size() >= 4 && out_.compare(out_.size() - 4, 4, ".vcf") == 0 ? 4
                                                                                         : 0;
    modeMask = mergeMode_ ? (1 << kModeNonTraversal) : 0x3;
    // Claimed as every writer's outputs are: the run writes no name it has
    // not claimed.
    if (ctx->mode != kModeHelp) {
      for (const std::string& path : outputPaths()) {
        claimOutput(path, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), path.c_str()));
        claimIndex(path, vcf_index_path(path));
      }
    }
    parseGQBands(bands_, "5,20,60,99");
    if (sampleColumns_ > 0) {
      if (gvcf_) throw std::invalid_argument("TestVcfEmit: --samples writes no reference blocks");
      samples_.clear();
      for (int k = 1; k <= sampleColumns_; ++k) samples_.push_back("sample" + std::to_string(k));
    }
  }

  void init() override {
    Algo::init();
    if (mergeMode_) {
      if (!groups_.empty()) {
        // The split outputs take the first partial file's header; the output
        // is created only once it is known.
        VCFHeader h;
        std::unique_ptr<IOHandle> in(parts_.empty() ? nullptr : IOHandle::create(parts_[0].c_str(), "r"));
        if (!in || h.read(in.get()) < 0 || in->error() != 0)
          throw std::runtime_error("TestVcfEmit: cannot read the header of " +
                                   (parts_.empty() ? std::string("the first partial file") : parts_[0]));
        openSplit(h, IndexOptions("", false, false));
        return;
      }
      writer_.reset(new GVCFWriter(name, IndexOptions("", false, false)));
      writer_->open(out_);
      return;
    }
    const IndexOptions options("vcf", context->mode == kModeSharded, gvcf_);
    if (!groups_.empty() && context->mode != kModeSharded) {
      VCFHeader h = header();
      openSplit(h, options);
      return;
    }
    writer_.reset(new GVCFWriter(name, options));
    writer_->open(out_);
    VCFHeader h = header();
    writer_->writeHeader(h);
  }

  VCFHeader header() const {
    VCFHeader h;
    h.addLine("source", "TestVcfEmit");
    h.addInfo("DP", "1", "Integer", "\"Approximate read depth\"");
    if (gvcf_) {
      h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
      h.addItem("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                nullptr);
      h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\"");
      for (const char* f : {"DP", "GQ", "GT", "PL"}) h.addStandardFormat(f);
    } else if (sampleColumns_ > 0) {
      for (const char* f : {"AD", "DP", "GT"}) h.addStandardFormat(f);
    } else {
      for (const char* f : {"GQ", "GT"}) h.addStandardFormat(f);
    }
    if (context->reference) {
      for (const Contig& c : contigs()) {
        char len[32];
        std::snprintf(len, sizeof len, "%u", c.length);
        h.addItem("contig", c.name, "length", len, nullptr);
      }
    }
    for (const std::string& sm : samples_) h.addSample(sm.c_str());
    return h;
  }

  void openSplit(VCFHeader& h, const IndexOptions& options) {
    for (const auto& [path, columns] : groups_)
      for (int s : columns)
        if (s >= int(h.samples.size()))
          throw std::invalid_argument("TestVcfEmit: split group " + path + " names sample column " +
                                      std::to_string(s) + " of " + std::to_string(h.samples.size()));
    h.addInfo("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    auto* w = new VCFSplitWriter(name, options);
    writer_.reset(w);
    w->open(out_, groups_);
    w->writeHeader(h);
  }

  // The main output, and each split group's file where the records are
  // split (a sharded run writes one unsplit part).
  std::vector<std::string> outputPaths() const {
    std::vector<std::string> paths{out_};
    if (context->mode != kModeSharded)
      for (const auto& [path, columns] : groups_) paths.push_back(path);
    return paths;
  }

  void addSplit(const std::string& spec) {
    const size_t eq = spec.rfind('=');
    if (eq == std::string::npos || eq == 0) throw std::invalid_argument("TestVcfEmit: --split PATH=i,j,... expected");
    std::vector<int>& columns = groups_[spec.substr(0, eq)];
    for (size_t p = eq + 1; p < spec.size();) {
      size_t comma = spec.find(',', p);
      if (comma == std::string::npos) comma = spec.size();
      const std::string item = spec.substr(p, comma - p);
      char* stop = nullptr;
      const long v = std::strtol(item.c_str(), &stop, 10);
      if (item.empty() || *stop || v < 0) throw std::invalid_argument("TestVcfEmit: bad sample column " + item);
      for (const auto& [path, other] : groups_)
        if (std::find(other.begin(), other.end(), int(v)) != other.end())
          throw std::invalid_argument("TestVcfEmit: sample column " + item + " in two split groups");
      columns.push_back(int(v));
      p = comma + 1;
    }
  }

  void finish() override {
    if (mergeMode_)
      for (const std::string& p : parts_) writer_->merge(p);
    writer_->close();
    writer_.reset();
  }

  void merge(const Shard&, Result* result) override {
    std::unique_ptr<Res> r(static_cast<Res*>(result));
    writer_->addTempFile(r.get(), r->tmp);
    ::unlink(r->tmp.c_str());
  }

  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }

 private:
  std::vector<Contig> contigs() const;

  std::string out_;
  std::vector<std::string> parts_;
  bool gvcf_ = false;
  bool mergeMode_ = false;
  long density_ = 400;
  uint64_t seed_ = 1;
  std::string quiet_;
  int failShard_ = -1;
  int suffixLength_ = 0;
  std::vector<int32_t> bands_;
  std::vector<std::string> samples_{"samples"};
  int sampleColumns_ = 0;
  VCFSplitWriter::Groups groups_;
  std::unique_ptr<VCFWriter> writer_;
};

std::vector<Contig> TestVcfEmit::contigs() const {
  std::vector<Contig> list;
  ContigMap map;
  context->reference->getContigs(list, map);
  return list;
}

TestAlgoBuilder<TestVcfEmit> emitBuilder("TestVcfEmit", "__TEST__");

}  // namespace
