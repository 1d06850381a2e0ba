// Test-only caller of the variant-calling base (driver_test only): runs the
// whole road of the base (header, priors and QUAL, emit modes, fields,
// annotators, LowQual, dbSNP, GVCF blocks, shards, split outputs, merge)
// on calls read from a table.
//
// TestVariantCaller OUT [--emit_mode variant|confident|all|gvcf] [--call_conf X]
//   [--emit_conf X] [--annotation LIST]... [-d|--dbsnp VCF] [--given VCF]
//   [--gq_bands TEXT] [--split_by_sample FILE] [--var_type snp,indel,mnp,bnd]
//   [--samples a,b,...] [--evidence pileup|reads|both|none] [--sites TABLE]
//   [--active_regions BED [--max_region N]] [--phaser buggy|graph]
// TestVariantCaller --merge OUT PART... [--split_by_sample FILE]
//
// The table (tab- or blank-separated, "#" comments), in traversal order:
//   site CHROM POS REF ALT[,ALT...] S1 [S2 ...] [info=K=V;...] [fmt=SAMPLE:K=V;...]
//     one candidate; each sample field is "ploidy:GLs" (log10 likelihoods in
//     VCF genotype order) or "." (no likelihoods); info and fmt values are
//     put into the record before it is written.
//   ref CHROM BEGIN END DEPTH GLs
//     a reference stretch (1-based, inclusive) of one sample with its depth
//     and hom-ref, het, hom-non-ref likelihoods, for the GVCF blocks.
//   region CHROM BEGIN END haps=N ref=R
//     (with --phaser) an active region (1-based, inclusive) of N candidate
//     haplotypes, R the reference one. Its sites may carry
//     "haps=0:0,3;1:1,2": per allele, the haplotypes carrying it. The
//     region's records are held back until the region ends, then phased for
//     the first sample (FORMAT PID and PGT) and written in order.
//
// Without --sites, with read inputs: a pileup caller of SNPs. At each A, C,
// G or T reference base it takes the aligned bases of quality >= 13 from
// reads of mapping quality >= 20 (each read within its fragment); the ALT is
// the non-reference base with the highest summed quality over all samples
// (ties in A, C, G, T order). Diploid likelihoods from the per-base error
// model GL(k) = sum log10(((2 - k) P(b|REF) + k P(b|ALT)) / 2), P(b|a) =
// 1 - e for b = a, else e / 3, e = 10^(-q/10). In gvcf mode every candidate
// also carries <NON_REF> (the two other bases) and every other position
// goes to the reference blocks with (hom-ref, het, hom-non-ref) likelihoods.
// With --given, only the given SNP sites are called, with their ALTs. The
// evidence handed to the annotators (--evidence): the reads over the
// position (pileup, the default), one clip per read showing a base there,
// over its aligned bases, with its row of log10 P(base | allele) (reads; a
// row for an N is a NaN with the sign bit clear, which the annotators skip),
// both, or none.
//
// With --active_regions (read inputs), every position gets activity 1 when,
// in some sample, at least two reads and at least 10% of its reads (mapping
// quality >= 20) over it show the same non-reference base (quality >= 13),
// the same insertion after it or the same deletion after it, else 0; an
// indel spreads by its length. The profile is driven as the haplotype
// callers drive it (reset per shard, add and cut per window, truncate at the
// shard end) and the regions go to a BED file in traversal order.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/annotation_context.h"
#include "algo/vcall/activity_profile.h"
#include "algo/vcall/phaser.h"
#include "algo/vcall/vcalgo.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/index/genome_index.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

struct SiteRow {
  bool stretch = false;
  uint32_t pos = 0;  // 0-based; a stretch: [pos, end)
  uint32_t end = 0;
  std::string ref;
  std::vector<std::string> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<std::pair<std::string, std::string>> info;
  // sample -> key/value pairs
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> fmt;
  int32_t depth = 0;
  std::vector<double> refGls;
  // A region row: [pos, end) with its haplotype count and reference one.
  bool region = false;
  int32_t haplotypes = 0;
  int32_t refHap = -1;
  // A site: per allele, the region's haplotypes carrying it.
  std::vector<std::vector<int>> haps;
};

// A row of the table as the walk sees it. Stretches and regions are parsed
// when the table is read (into the caller's parsed rows, at index `at`);
// sites only where the engine that calls them reaches them (`at` is their
// line's offset in the table's text), so a table of a million sites is
// parsed by all threads and never held in parsed form.
// Trivial, so that a contig's list is filled without being zeroed first
// (RowList); made value-initialised.
struct RowRef {
  uint32_t pos;  // 0-based; a stretch or region: [pos, end)
  uint32_t end;
  bool stretch;
  bool region;
  int32_t line;  // 1-based, for errors
  // While the table is indexed: a row other than a site, still to be parsed
  // in full (`at` is then its line's offset).
  bool unparsed;
  size_t at;
};

// A contig's rows in table order: the list its one run was located into, or
// a block that the pool's threads fill in place (its pages first touched by
// the threads that copy into them, not zeroed on one thread beforehand).
struct RowList {
  std::vector<RowRef> run;
  std::unique_ptr<RowRef[]> block;
  RowRef* rows = nullptr;
  size_t count = 0;
  const RowRef* begin() const { return rows; }
  const RowRef* end() const { return rows + count; }
  size_t size() const { return count; }
  const RowRef& operator[](size_t k) const { return rows[k]; }
};

// Comma-separated numbers ("-inf" included) into out, which keeps its
// storage; an empty item reads as 0 and a trailing comma adds nothing.
// Scanned in place, without a stream: a site row is parsed for every site a
// run calls.
void parseDoubles(std::string_view text, std::vector<double>& out) {
  out.clear();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
    // from_chars rounds as strtod does; anything it does not take whole
    // (a '+', blanks, hexadecimal, trailing text) goes to strtod on a
    // terminated copy of the item.
    const char* const stop = comma ? comma : end;
    double v = 0.0;
    if (comma != p) {
      const auto [ptr, ec] = std::from_chars(p, stop, v);
      if (ec != std::errc() || ptr != stop) v = std::strtod(std::string(p, stop).c_str(), nullptr);
    }
    out.push_back(v);
    if (!comma) break;
    p = comma + 1;
  }
}

// Views of the first (at most max) blank-separated words of a line; returns
// how many there are.
size_t firstWords(std::string_view line, std::string_view* w, size_t max) {
  size_t n = 0, i = 0;
  const size_t len = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (n < max) {
    while (i < len && blank(line[i])) ++i;
    if (i == len) break;
    const size_t start = i;
    while (i < len && !blank(line[i])) ++i;
    w[n++] = line.substr(start, i - start);
  }
  return n;
}

// The leading decimal digits of a word, as strtoul reads them (0 without any).
unsigned long parseUnsigned(std::string_view word) {
  const bool negative = !word.empty() && word[0] == '-';
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
  unsigned long v = 0;
  std::from_chars(word.data(), word.data() + word.size(), v);
  return negative ? 0ul - v : v;
}

// Items between separators; a trailing separator adds no empty item.
std::vector<std::string> splitText(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      out.emplace_back(text, start);
      break;
    }
    out.emplace_back(text, start, at - start);
    start = at + 1;
  }
  return out;
}

// splitText into out, whose strings keep their buffers from call to call.
void splitInto(std::string_view text, char sep, std::vector<std::string>& out) {
  size_t n = 0, start = 0;
  while (start < text.size()) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) at = text.size();
    if (n == out.size()) out.emplace_back();
    out[n++].assign(text, start, at - start);
    start = at + 1;
  }
  out.resize(n);
}

// The blank-separated words of a line (the first maxWords of them) into w,
// whose strings keep their buffers from line to line.
void splitWords(std::string_view line, std::vector<std::string>& w, size_t maxWords = SIZE_MAX) {
  size_t n = 0, i = 0;
  const size_t len = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (n < maxWords) {
    while (i < len && blank(line[i])) ++i;
    if (i == len) break;
    const size_t start = i;
    while (i < len && !blank(line[i])) ++i;
    if (n == w.size()) w.emplace_back();
    w[n++].assign(line, start, i - start);
  }
  w.resize(n);
}

class TestVariantCaller : public VariantCallAlgo {
 public:
  class Eng : public VariantCallAlgo::Engine {
   public:
    Eng(WalkerContext* ctx, TestVariantCaller* a) : Engine(ctx, a), owner_(a) {}

    void process(uint32_t b, uint32_t e) override {
      // The window's dbSNP lines, walked by the marking as a cursor.
      if (dbsnp) {
        dbsnp->fetch(b, e);
        dbsnpLines.clear();
        dbsnp->getRecords(b, e, dbsnpLines);
      }
      if (!owner_->sitesMode_) return pileup(b, e);
      auto it = owner_->rows_.find(context->shard.contig);
      if (it == owner_->rows_.end()) return;
      // Rows are in position order: start at the first one at b, or at the
      // stretches before it that reach into the window.
      const RowList& rows = it->second;
      size_t k = size_t(std::partition_point(rows.begin(), rows.end(), [b](const RowRef& r) { return r.pos < b; }) -
                        rows.begin());
      // Region rows between them do not stop the walk.
      while (k > 0 && (rows[k - 1].region || (rows[k - 1].stretch && rows[k - 1].end > b))) --k;
      for (; k < rows.size() && rows[k].pos < e; ++k) {
        const RowRef& row = rows[k];
        if (regionOpen_ && row.pos >= regionEnd_ && row.pos >= b) closeRegion();
        if (row.region) {
          if (row.pos < b || owner_->phaser_.empty()) continue;
          openRegion(owner_->parsed_[row.at]);
        } else if (!row.stretch) {
          if (row.pos < b || row.pos >= e) continue;
          // Held records of an open region view their site's alleles.
          // Outside a region one row is parsed over and over in place.
          if (!regionOpen_ && sites_.size() > 1) sites_.resize(1);
          SiteRow& parsed = regionOpen_ || sites_.empty() ? sites_.emplace_back() : sites_.front();
          owner_->parseSite(row, words_, parsed);
          site(parsed);
        } else if (emitMode == kEmitGVCF) {
          const uint32_t s = std::max(row.pos, b), t = std::min(row.end, e);
          if (s >= t) continue;
          stretch(owner_->parsed_[row.at], s, t);
        }
      }
      if (regionOpen_ && e >= regionEnd_) closeRegion();
    }

    void beginShard() override {
      Engine::beginShard();
      if (!owner_->bedPath_.empty()) {
        profile_.reset(int32_t(context->shard.start));
        bed_.clear();
      }
    }

    Algo::Result* takeResult() override {
      if (regionOpen_) closeRegion();
      if (!owner_->bedPath_.empty()) {
        profile_.truncate(context->shard.end);
        cutRegions();
        owner_->putRegions(context->shard.number, std::move(bed_));
        bed_.clear();
      }
      return Engine::takeResult();
    }

    // Records of an open region wait for its phasing; whatever lies before
    // it (a reference block closed by its first record) is written at once,
    // and whatever lies at or after its end closes it first, so nothing of
    // another region is ever held with it.
    void writeRecord(VCFRecord& rec) override {
      if (regionOpen_ && rec.pos >= regionEnd_) closeRegion();
      if (!regionOpen_ || (rec.pos < regionBegin_ && held_.empty())) return Engine::writeRecord(rec);
      held_.push_back(rec);
      // The REF view may point into a block that is reused before the
      // region is written.
      heldRef_.emplace_back(rec.ref.bases, size_t(rec.ref.length));
      held_.back().ref.bases = heldRef_.back().data();
    }

   private:
    void openRegion(const SiteRow& row) {
      if (regionOpen_) closeRegion();
      regionOpen_ = true;
      regionBegin_ = row.pos;
      regionEnd_ = row.end;
      haplotypes_.clear();
      for (int32_t h = 0; h < row.haplotypes; ++h) haplotypes_.push_back({"N", 1, h == row.refHap ? 1 : 0});
      if (owner_->phaser_ == "graph") phaser_ = std::make_unique<GraphPhaser>(&haplotypes_, &held_);
      else phaser_ = std::make_unique<BuggyPhaser>(&haplotypes_, &held_);
    }

    void closeRegion() {
      regionOpen_ = false;
      if (phaser_ && !header->samples.empty()) phaser_->phase(header->samples[0].c_str());
      phaser_.reset();
      for (VCFRecord& rec : held_) Engine::writeRecord(rec);
      held_.clear();
      heldRef_.clear();
    }

    // Activity of [b, e) from the window's reads, added to the profile and
    // cut.
    void activity(uint32_t b, uint32_t e) {
      const size_t width = e - b, nSamples = std::max<size_t>(1, header->samples.size());
      depth_.assign(width * nSamples, 0);
      events_.assign(width, {});
      auto event = [&](uint32_t p, int32_t sample, int32_t code) {
        if (p < b || p >= e) return;
        for (Event& ev : events_[p - b]) {
          if (ev.sample == sample && ev.code == code) {
            ++ev.count;
            return;
          }
        }
        events_[p - b].push_back({sample, code, 1});
      };
      for (Read* r : reads_) {
        if (r->mapq < 20 || !r->readGroup || r->readGroup->sampleIndex < 0) continue;
        const int32_t sample = r->readGroup->sampleIndex;
        if (size_t(sample) >= nSamples) continue;
        for (uint32_t p = std::max<uint32_t>(r->pos, b); p < std::min<uint32_t>(r->end, e); ++p)
          ++depth_[(p - b) * nSamples + size_t(sample)];
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        uint32_t ref = r->pos;
        int32_t off = 0;
        for (int i = 0; i < r->cigarCount; ++i) {
          const uint32_t w = readCigarWord(*r, i), op = w & 0xF, len = w >> 4;
          switch (op) {
            case 0: case 7: case 8:  // M, =, X
              for (uint32_t k = 0; k < len; ++k) {
                const uint32_t p = ref + k;
                if (p < b || p >= e || off + int32_t(k) >= r->len) continue;
                const int bi = baseIndex(bases[off + int32_t(k)]);
                if (bi < 0 || quals[off + int32_t(k)] < 13 || bi == baseIndex(refBases_[p - b])) continue;
                event(p, sample, bi);
              }
              ref += len;
              off += int32_t(len);
              break;
            case 1:  // I: after the base before it
              if (ref > 0) event(ref - 1, sample, 100 + int32_t(len));
              off += int32_t(len);
              break;
            case 2:  // D: after the base before it
              if (ref > 0) event(ref - 1, sample, -int32_t(len));
              ref += len;
              break;
            case 3:
              ref += len;
              break;
            case 4:
              off += int32_t(len);
              break;
            default:
              break;
          }
        }
      }
      probs_.assign(width, 0.0);
      spreads_.assign(width, 0);
      for (size_t i = 0; i < width; ++i) {
        for (const Event& ev : events_[i]) {
          const int32_t d = depth_[i * nSamples + size_t(ev.sample)];
          if (ev.count < 2 || 10 * ev.count < d) continue;
          probs_[i] = 1.0;
          const int32_t len = ev.code >= 100 ? ev.code - 100 : ev.code < 0 ? -ev.code : 0;
          spreads_[i] = std::max(spreads_[i], len);
        }
      }
      profile_.add(b, e, probs_.data(), spreads_.data());
      cutRegions();
    }

    void cutRegions() {
      uint32_t rb, re;
      char line[64];
      while (profile_.nextRegion(rb, re, 50, owner_->maxRegion_)) {
        std::snprintf(line, sizeof line, "\t%u\t%u\n", rb, re);
        bed_ += context->shard.contig;
        bed_ += line;
      }
    }

    struct Event {
      int32_t sample;
      int32_t code;  // 0..3 a base, 100 + n an insertion of n, -n a deletion of n
      int32_t count;
    };

    void site(const SiteRow& row) {
      Allele ref{row.ref.c_str(), int32_t(row.ref.size()), 0};
      std::vector<Allele>& alts = siteAlts_;
      alts.clear();
      bool snp = row.ref.size() == 1;
      for (const std::string& a : row.alts) {
        if (a.size() >= 3 && a.front() == '<' && a.back() == '>') {
          alts.push_back({lookupSymbolicAllele(a.c_str(), int(a.size())), 1, 0});
        } else {
          alts.push_back({a.c_str(), int32_t(a.size()), 0});
          if (a.size() != 1) snp = false;
        }
      }
      double qual = NAN;
      const int n = calcQual(alts, row.gls, qual, emitMode, snp, callConf, emitConf);
      if (n == 0) return;
      for (const auto& [k, v] : row.info) record.addInfo(k.c_str(), "%s", v.c_str());
      for (const auto& [sm, kv] : row.fmt) record.addFormat(sm.c_str(), kv.first.c_str(), "%s", kv.second.c_str());
      outputVariant(row.pos, ref, alts, row.gls, nullptr, qual, nullptr, nullptr);
      if (phaser_ && regionOpen_ && row.pos >= regionBegin_ && row.pos < regionEnd_ && !row.haps.empty())
        phaser_->add(alts, row.haps);
    }

    void stretch(const SiteRow& row, uint32_t s, uint32_t t) {
      const size_t len = t - s, width = row.refGls.size();
      bases_.assign(len + 1, 'N');
      if (context->reference) context->reference->fetch(context->shard.contig, s, t, bases_.data());
      depths_.assign(len, row.depth);
      gls_.resize(len * width);
      for (size_t k = 0; k < len; ++k) std::copy(row.refGls.begin(), row.refGls.end(), gls_.begin() + k * width);
      addRefConfidence(s, t, bases_.data(), depths_.data(), gls_.data(), int32_t(width) - 1);
    }

    struct Obs {
      int32_t sample;
      uint8_t base;  // index in "ACGT"
      uint8_t qual;
    };

    static int baseIndex(char c) {
      switch (c) {
        case 'A': case 'a': return 0;
        case 'C': case 'c': return 1;
        case 'G': case 'g': return 2;
        case 'T': case 't': return 3;
        default: return -1;
      }
    }

    // log10 P(base | allele) for an allele given as a set of bases (one
    // base, or the two bases NON_REF stands for).
    static double prob(int base, double err, unsigned alleleBases) {
      int n = 0;
      double sum = 0;
      for (int a = 0; a < 4; ++a) {
        if (!(alleleBases & (1u << a))) continue;
        sum += base == a ? 1 - err : err / 3;
        ++n;
      }
      return sum / n;
    }

    void pileup(uint32_t b, uint32_t e) {
      const char* contig = context->shard.contig;
      const size_t width = e - b;
      windowBegin_ = b;
      refBases_.assign(width + 1, 'N');
      if (context->reference && context->reference->fetch(contig, b, e, refBases_.data()) < int32_t(width))
        throw std::runtime_error(algo->name + ": reference fetch failed");
      obs_.assign(width, {});
      reads_.clear();
      if (owner_->givenMode_) {
        // The window's given SNP sites and their single-base ALTs.
        given_.clear();
        givenLines_.clear();
        given->fetch(b, e);
        given->getRecords(b, e, givenLines_);
        for (const VCFLine* line : givenLines_) {
          if (line->pos < b || line->pos >= e || std::strlen(line->column(VCFLine::kRef)) != 1) continue;
          std::vector<int>& alts = given_[line->pos];
          if (!alts.empty()) continue;
          for (const std::string& a : splitText(line->column(VCFLine::kAlt), ','))
            if (a.size() == 1 && baseIndex(a[0]) >= 0) alts.push_back(baseIndex(a[0]));
        }
      }
      if (context->reads) context->reads->getReads(b, e, 0xF04, reads_);
      for (Read* r : reads_) {
        if (r->mapq < 20 || !r->readGroup || r->readGroup->sampleIndex < 0) continue;
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        CigarBlock blk;
        r->initBlocks(blk, 0, 4294967295u, CIGAR_KIND_MATCH);
        uint32_t lo = uint32_t(blk.windowBegin), hi = uint32_t(blk.windowEnd);
        clipToFragment(*r, lo, hi);
        blk.windowBegin = int32_t(std::min<uint32_t>(lo, INT32_MAX));
        blk.windowEnd = int32_t(std::min<uint32_t>(hi, INT32_MAX));
        while (r->nextBlock(blk)) {
          const uint32_t s0 = std::max<uint32_t>(uint32_t(blk.refBegin), b);
          const uint32_t s1 = std::min<uint32_t>(uint32_t(blk.refEnd), e);
          for (uint32_t p = s0; p < s1; ++p) {
            const int32_t off = blk.readBegin + int32_t(p - uint32_t(blk.refBegin));
            const int bi = baseIndex(bases[off]);
            if (bi < 0 || quals[off] < 13) continue;
            obs_[p - b].push_back({r->readGroup->sampleIndex, uint8_t(bi), quals[off]});
          }
        }
      }
      if (!owner_->bedPath_.empty()) activity(b, e);
      const size_t nSamples = header->samples.size();
      runBegin_ = b;
      runDepth_.clear();
      runGls_.clear();
      static const char kBases[] = "ACGT";
      for (uint32_t p = b; p < e; ++p) {
        const std::vector<Obs>& o = obs_[p - b];
        const int ri = baseIndex(refBases_[p - b]);
        int alt = -1;
        if (ri >= 0) {
          long sum[4] = {0, 0, 0, 0};
          for (const Obs& x : o) sum[x.base] += x.qual;
          for (int a = 0; a < 4; ++a)
            if (a != ri && sum[a] > 0 && (alt < 0 || sum[a] > sum[alt])) alt = a;
        }
        // Given sites: their single-base ALTs replace the pileup's choice.
        std::vector<int> altBases;
        if (owner_->givenMode_) {
          auto g = given_.find(p);
          if (g != given_.end() && ri >= 0)
            for (int a : g->second)
              if (a != ri && std::find(altBases.begin(), altBases.end(), a) == altBases.end()) altBases.push_back(a);
        } else if (alt >= 0) {
          altBases.push_back(alt);
        }
        if (!altBases.empty()) {
          const bool gvcf = emitMode == kEmitGVCF;
          std::vector<Allele> alts;
          std::vector<unsigned> sets{1u << ri};
          unsigned rest = 0xFu & ~(1u << ri);
          for (int a : altBases) {
            alts.push_back({kBases + a, 1, 0});
            sets.push_back(1u << a);
            rest &= ~(1u << a);
          }
          if (gvcf && rest) {
            alts.push_back(NON_REF_ALLELE);
            sets.push_back(rest);
          }
          std::vector<GenotypeLikelihoods> gls(nSamples);
          for (GenotypeLikelihoods& g : gls) g.ploidy = 2;
          const int nAlleles = int(sets.size());
          for (const Obs& x : o) {
            GenotypeLikelihoods& g = gls[size_t(x.sample)];
            if (g.likelihoods.empty()) g.likelihoods.assign(size_t(nAlleles * (nAlleles + 1) / 2), 0.0);
            const double err = std::pow(10.0, -x.qual / 10.0);
            double pa[5];
            for (int a = 0; a < nAlleles; ++a) pa[a] = prob(x.base, err, sets[size_t(a)]);
            // VCF genotype order: (0,0), (0,1), (1,1), (0,2), (1,2), (2,2).
            int k = 0;
            for (int j = 0; j < nAlleles; ++j)
              for (int i = 0; i <= j; ++i) g.likelihoods[size_t(k++)] += std::log10((pa[i] + pa[j]) / 2);
          }
          double qual = NAN;
          const int n = calcQual(alts, gls, qual, emitMode, true, callConf, emitConf);
          if (n != 0) {
            flushRun(p);
            pile_.clear();
            for (Read* r : reads_)
              if (r->pos <= p && p < r->end) pile_.push_back(r);
            const int ev = owner_->evidence_;
            if (ev & kEvidenceReads) readRows(p, sets);
            outputVariant(p, Allele{&refBases_[p - b], 1, 0}, alts, gls, (ev & kEvidencePileup) ? &pile_ : nullptr,
                          qual, (ev & kEvidenceReads) ? &clips_ : nullptr,
                          (ev & kEvidenceReads) ? rows_.data() : nullptr);
            runBegin_ = p + 1;
            continue;
          }
        }
        if (emitMode == kEmitGVCF) refPosition(ri, o);
      }
      if (emitMode == kEmitGVCF) flushRun(e);
    }

    // One clip per read with an aligned base at p, over its aligned bases
    // (soft clips left out, so the clipping annotations see them;
    // overlapping mates linked), and its row of log10 P(base | allele) for
    // every allele set.
    void readRows(uint32_t p, const std::vector<unsigned>& sets) {
      clips_.clear();
      for (Read* r : pile_) {
        int lead = 0, trail = 0;
        for (int i = 0; i < r->cigarCount; ++i) {
          const uint32_t w = readCigarWord(*r, i);
          if ((w & 0xF) == 5) continue;  // H
          if ((w & 0xF) == 4) lead += int(w >> 4);
          break;
        }
        for (int i = r->cigarCount - 1; i >= 0; --i) {
          const uint32_t w = readCigarWord(*r, i);
          if ((w & 0xF) == 5) continue;
          if ((w & 0xF) == 4) trail += int(w >> 4);
          break;
        }
        // Reads without an aligned base here (a deletion) give no clip: the
        // reads list holds the reads that show the site.
        if (lead + trail >= r->len || readOffsetAt(*r, p, CIGAR_KIND_MATCH) < 0) continue;
        ReadClip c;
        c.read = r;
        c.qBegin = lead;
        c.qEnd = r->len - trail;
        c.refBegin = c.alignedBegin = r->pos;
        c.refEnd = c.alignedEnd = r->end;
        clips_.push_back(c);
      }
      std::sort(clips_.begin(), clips_.end());
      linkOverlappingMates(clips_);
      const size_t n = sets.size();
      rows_.assign(clips_.size() * n, 0.0);
      for (size_t c = 0; c < clips_.size(); ++c) {
        double* row = rows_.data() + c * n;
        Read& r = *clips_[c].read;
        const int32_t off = readOffsetAt(r, p, CIGAR_KIND_MATCH);
        const int bi = off >= 0 ? baseIndex(r.getBases()[off]) : -1;
        if (bi < 0) {
          // Not a base (an N): a NaN with the sign bit clear marks the row
          // unusable, so the annotators skip the read.
          row[0] = std::numeric_limits<double>::quiet_NaN();
          continue;
        }
        const double err = std::pow(10.0, -r.quals[off] / 10.0);
        for (size_t a = 0; a < n; ++a) row[a] = std::log10(prob(bi, err, sets[a]));
      }
    }

    // Hom-ref, het and hom-non-ref likelihoods of one reference position.
    void refPosition(int ri, const std::vector<Obs>& o) {
      double gl[3] = {0, 0, 0};
      int depth = 0;
      if (ri >= 0) {
        const unsigned sets[2] = {1u << ri, 0xFu & ~(1u << ri)};
        for (const Obs& x : o) {
          const double err = std::pow(10.0, -x.qual / 10.0);
          const double r = prob(x.base, err, sets[0]), n = prob(x.base, err, sets[1]);
          gl[0] += std::log10(r);
          gl[1] += std::log10((r + n) / 2);
          gl[2] += std::log10(n);
          ++depth;
        }
      }
      runDepth_.push_back(depth);
      runGls_.insert(runGls_.end(), gl, gl + 3);
    }

    // Hands the reference positions gathered since runBegin_ to the blocks.
    void flushRun(uint32_t end) {
      if (emitMode != kEmitGVCF) return;
      if (!runDepth_.empty()) {
        const uint32_t from = runBegin_, to = runBegin_ + uint32_t(runDepth_.size());
        addRefConfidence(from, to, &refBases_[from - regionStart()], runDepth_.data(), runGls_.data(), 2);
      }
      runDepth_.clear();
      runGls_.clear();
      runBegin_ = end;
    }

    uint32_t regionStart() const { return windowBegin_; }

    TestVariantCaller* owner_;
    std::vector<std::string> words_;
    std::deque<SiteRow> sites_;
    std::vector<Allele> siteAlts_;
    std::map<uint32_t, std::vector<int>> given_;
    std::vector<VCFLine*> givenLines_;
    std::vector<ReadClip> clips_;
    std::vector<double> rows_;
    std::vector<std::vector<Obs>> obs_;
    std::vector<Read*> reads_;
    std::vector<Read*> pile_;
    std::vector<char> refBases_;
    std::vector<int32_t> runDepth_;
    std::vector<double> runGls_;
    uint32_t runBegin_ = 0;
    uint32_t windowBegin_ = 0;
    std::vector<char> bases_;
    std::vector<int32_t> depths_;
    std::vector<double> gls_;
    ActivityProfile profile_{50, 17, 0.00001};
    std::string bed_;
    std::vector<int32_t> depth_;
    std::vector<std::vector<Event>> events_;
    std::vector<double> probs_;
    std::vector<int32_t> spreads_;
    bool regionOpen_ = false;
    uint32_t regionBegin_ = 0, regionEnd_ = 0;
    std::vector<Allele> haplotypes_;
    std::vector<VCFRecord> held_;
    std::deque<std::string> heldRef_;
    std::unique_ptr<Phaser> phaser_;
  };

  TestVariantCaller(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr, "Usage: --algo %s OUT --sites TABLE [options] | --merge OUT PART...\n", argv[0]);
      return;
    }
    std::vector<std::string> annotations;
    std::vector<char*> parts;
    std::string splitFile, sites, givenPath, samples;
    bool mergeMode = false;
    for (int i = 1; i < argc; ++i) {
      const std::string w = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(name + ": " + w + " needs a value");
        return argv[++i];
      };
      if (w == "--emit_mode") {
        const std::string m = value();
        if (m == "variant") emitMode = kEmitVariant;
        else if (m == "confident") emitMode = kEmitConfident;
        else if (m == "all") emitMode = kEmitAll;
        else if (m == "gvcf") emitMode = kEmitGVCF;
        else throw std::invalid_argument(name + ": invalid emit_mode " + m);
      } else if (w == "--call_conf") {
        callConf = std::strtod(value().c_str(), nullptr);
      } else if (w == "--emit_conf") {
        emitConf = std::strtod(value().c_str(), nullptr);
      } else if (w == "--annotation") {
        for (const std::string& item : splitText(value(), ',')) annotations.push_back(item);
      } else if (w == "-d" || w == "--dbsnp") {
        dbsnpPath = value();
      } else if (w == "--given") {
        givenPath = value();
      } else if (w == "--gq_bands") {
        const std::string t = value();
        gqBands.clear();
        if (!parseGQBands(gqBands, t.c_str())) throw std::invalid_argument(name + ": invalid gq_bands " + t);
      } else if (w == "--split_by_sample") {
        splitFile = value();
      } else if (w == "--var_type") {
        varTypeMask = 0;
        for (const std::string& t : splitText(value(), ',')) {
          if (t == "snp") varTypeMask |= VARIANT_SNP;
          else if (t == "indel") varTypeMask |= VARIANT_INDEL;
          else if (t == "mnp") varTypeMask |= VARIANT_MNP;
          else if (t == "bnd") varTypeMask |= kTypeBreakend;
          else throw std::invalid_argument(name + ": invalid var_type " + t);
        }
      } else if (w == "--evidence") {
        const std::string t = value();
        if (t == "pileup") evidence_ = kEvidencePileup;
        else if (t == "reads") evidence_ = kEvidenceReads;
        else if (t == "both") evidence_ = kEvidencePileup | kEvidenceReads;
        else if (t == "none") evidence_ = 0;
        else throw std::invalid_argument(name + ": invalid evidence " + t);
      } else if (w == "--samples") {
        samples = value();
      } else if (w == "--sites") {
        sites = value();
      } else if (w == "--active_regions") {
        bedPath_ = value();
      } else if (w == "--max_region") {
        const std::string t = value();
        char* end = nullptr;
        const unsigned long n = std::strtoul(t.c_str(), &end, 10);
        if (t.empty() || *end || t[0] == '-' || n == 0 || n > 1000000)
          throw std::invalid_argument(name + ": invalid max_region " + t);
        maxRegion_ = uint32_t(n);
      } else if (w == "--phaser") {
        phaser_ = value();
        if (phaser_ != "buggy" && phaser_ != "graph") throw std::invalid_argument(name + ": invalid phaser " + phaser_);
      } else if (w == "--merge") {
        mergeMode = true;
      } else if (outputPath.empty()) {
        outputPath = w;
      } else if (mergeMode) {
        parts.push_back(argv[i]);
      } else {
        throw std::invalid_argument(name + ": unexpected " + w);
      }
    }
    if (outputPath.empty()) throw std::invalid_argument(name + ": output file expected");
    // Claimed as every writer's outputs are: the run writes no name it has
    // not claimed.
    if (ctx->mode != kModeHelp) {
      claimOutput(outputPath, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), outputPath.c_str()));
      claimIndex(outputPath, vcf_index_path(outputPath));
    }
    if (!samples.empty() && header.samples.empty())
      for (const std::string& s : splitText(samples, ',')) header.addSample(s.c_str());
    setCommandLine(argc, argv);
    parseAnnotations(annotations);
    if (!splitFile.empty()) loadSplitGroups(splitFile);
    if (!givenPath.empty()) given = std::make_unique<VCFCache>(givenPath.c_str());
    if (mergeMode) {
      modeMask = 1 << kModeNonTraversal;
      mergePartialFiles(int(parts.size()), parts.data());
      return;
    }
    if (!sites.empty()) loadSites(sites);
    sitesMode_ = !sites.empty();
    givenMode_ = given != nullptr;
    if (!phaser_.empty()) {
      header.addFormat("PGT", "1", "String",
                       "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                       "relation to one another\"");
      header.addFormat("PID", "1", "String",
                       "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                       "samples) connects records within a phasing group\"");
    }
  }

  ~TestVariantCaller() override {
    if (bed_) std::fclose(bed_);
    if (map_) ::munmap(map_, mapSize_);
  }

  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }

  void init() override {
    // Before the output exists: a bad stretch or region row leaves nothing.
    if (sitesMode_) indexSites();
    VariantCallAlgo::init();
    if (bedPath_.empty() || context->mode == kModeHelp || context->mode == kModeNonTraversal) return;
    bed_ = std::fopen(bedPath_.c_str(), "w");
    if (!bed_) throw std::runtime_error(name + ": Failed to open file " + bedPath_ + ", " + std::strerror(errno));
    cleanup::add(bedPath_);
  }

  void merge(const Shard& shard, Algo::Result* result) override {
    if (bed_) {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(regionsLock_);
        auto it = regions_.find(shard.number);
        if (it != regions_.end()) {
          text = std::move(it->second);
          regions_.erase(it);
        }
      }
      if (!text.empty() && std::fwrite(text.data(), 1, text.size(), bed_) != text.size())
        throw std::runtime_error(name + ": failed to write " + bedPath_ + ", " + std::strerror(errno));
    }
    VariantCallAlgo::merge(shard, result);
  }

  void finish() override {
    VariantCallAlgo::finish();
    if (bed_) {
      std::FILE* f = bed_;
      bed_ = nullptr;
      if (std::ferror(f) || std::fclose(f) != 0)
        throw std::runtime_error(name + ": failed to write " + bedPath_ + ", " + std::strerror(errno));
    }
  }

  void putRegions(int32_t shard, std::string text) {
    std::lock_guard<std::mutex> lock(regionsLock_);
    regions_[shard] = std::move(text);
  }

 private:
  void loadSites(const std::string& path) {
    // A regular file is mapped: the walk's threads fault its pages in as
    // they reach their sites, and nothing is copied up front.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::invalid_argument(name + ": cannot open sites table " + path);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (m != MAP_FAILED) {
        map_ = m;
        mapSize_ = size_t(st.st_size);
        text_ = std::string_view(static_cast<const char*>(m), mapSize_);
      }
    }
    if (!map_) {
      std::string all;
      char buf[1 << 16];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
          if (errno == EINTR) continue;
          ::close(fd);
          throw std::invalid_argument(name + ": cannot read sites table " + path);
        }
        all.append(buf, size_t(n));
      }
      textCopy_ = std::move(all);
      text_ = textCopy_;
    }
    ::close(fd);
  }

  // Lines [begin, end) of the table (whole lines) located for the walk:
  // site rows by their contig and position, read in place; the others only
  // marked, since their full parse may fail and must name the right line.
  struct TablePiece {
    size_t begin = 0, end = 0;
    int32_t lines = 0;
    // Runs of rows of one contig, in table order; line numbers count from
    // the piece's first line.
    std::vector<std::pair<std::string_view, std::vector<RowRef>>> runs;
    // The rows other than sites: (run, index in the run), in table order.
    std::vector<std::pair<size_t, size_t>> unparsed;
  };

  void locateRows(TablePiece& piece) const {
    std::string_view words[5];
    size_t at = piece.begin;
    int32_t number = 0;
    while (at < piece.end) {
      const char* nl = static_cast<const char*>(std::memchr(text_.data() + at, '\n', piece.end - at));
      const size_t lineEnd = nl ? size_t(nl - text_.data()) : piece.end;
      const std::string_view line(text_.data() + at, lineEnd - at);
      const size_t lineAt = at;
      at = lineEnd + 1;
      ++number;
      if (line.empty() || line[0] == '#') continue;
      const size_t nWords = firstWords(line, words, 5);
      if (nWords == 0) continue;
      RowRef ref{};
      ref.line = number;
      ref.at = lineAt;
      if (words[0] == "site" && nWords >= 5) ref.pos = uint32_t(parseUnsigned(words[2]) - 1);
      else ref.unparsed = true;
      const std::string_view contig = nWords > 1 ? words[1] : std::string_view();
      if (piece.runs.empty() || piece.runs.back().first != contig) {
        piece.runs.emplace_back(contig, std::vector<RowRef>());
        // Room for a row in every 16 bytes left: address space only, so the
        // list never regrows while a large table is located.
        piece.runs.back().second.reserve((piece.end - lineAt) / 16 + 1);
      }
      if (ref.unparsed) piece.unparsed.emplace_back(piece.runs.size() - 1, piece.runs.back().second.size());
      piece.runs.back().second.push_back(ref);
    }
    piece.lines = number;
  }

  // The walk's index of the table: one piece per pool thread (a large table
  // is located by all of them), then joined in table order, where the rows
  // other than sites are parsed in full.
  void indexSites() {
    const size_t size = text_.size();
    size_t count = 1;
    if (context->pool) count = size_t(std::max(1, context->pool->thread_count()));
    count = std::max<size_t>(1, std::min(count, size / (size_t(1) << 20)));
    std::vector<TablePiece> pieces(count);
    for (size_t k = 0; k < count; ++k) {
      pieces[k].begin = k == 0 ? 0 : pieces[k - 1].end;
      size_t cut = k + 1 == count ? size : std::max(pieces[k].begin, size / count * (k + 1));
      if (cut < size) {
        const char* nl = static_cast<const char*>(std::memchr(text_.data() + cut, '\n', size - cut));
        cut = nl ? size_t(nl - text_.data()) + 1 : size;
      }
      pieces[k].end = cut;
    }
    // Each piece on a thread of its own; the calling thread takes the first.
    auto onPieces = [&](auto&& work) {
      if (count == 1) return work(size_t(0));
      std::vector<std::future<void>> done;
      for (size_t k = 1; k < count; ++k) done.push_back(context->pool->submit([&work, k] { work(k); }));
      work(size_t(0));
      context->pool->wait_all(done.begin(), done.end());
    };
    onPieces([&](size_t k) { locateRows(pieces[k]); });
    // Every run's place in its contig's list: a contig's runs in table order.
    std::map<std::string_view, size_t> total, filled;
    for (const TablePiece& piece : pieces)
      for (const auto& [name, refs] : piece.runs) total[name] += refs.size();
    // A contig located in one run keeps that run's list (no copy); the
    // others are copied into their contig's block.
    struct Place {
      RowRef* out;
      size_t n;
      bool kept;
    };
    std::vector<std::vector<Place>> places(count);
    std::vector<int32_t> bases(count);
    int32_t base = 0;
    for (size_t k = 0; k < count; ++k) {
      bases[k] = base;
      base += pieces[k].lines;
      for (auto& [name, refs] : pieces[k].runs) {
        RowList& list = rows_[std::string(name)];
        const size_t n = refs.size();
        bool kept = false;
        if (!list.rows) {
          list.count = total[name];
          if (n == list.count) {
            list.run = std::move(refs);
            list.rows = list.run.data();
            kept = true;
          } else {
            list.block = std::make_unique_for_overwrite<RowRef[]>(list.count);
            list.rows = list.block.get();
          }
        }
        size_t& at = filled[name];
        places[k].push_back({list.rows + at, n, kept});
        at += n;
      }
    }
    onPieces([&](size_t k) {
      for (size_t r = 0; r < places[k].size(); ++r) {
        const Place& place = places[k][r];
        if (place.kept) {
          if (bases[k] != 0)
            for (size_t i = 0; i < place.n; ++i) place.out[i].line += bases[k];
          continue;
        }
        std::vector<RowRef>& refs = pieces[k].runs[r].second;
        for (size_t i = 0; i < place.n; ++i) {
          place.out[i] = refs[i];
          place.out[i].line += bases[k];
        }
        std::vector<RowRef>().swap(refs);
      }
    });
    // The rows other than sites, parsed in full in table order.
    std::vector<std::string> w;
    for (size_t k = 0; k < count; ++k) {
      for (const auto& [run, index] : pieces[k].unparsed) {
        RowRef& ref = places[k][run].out[index];
        const char* line = text_.data() + ref.at;
        const char* nl = static_cast<const char*>(std::memchr(line, '\n', text_.size() - ref.at));
        splitWords(std::string_view(line, nl ? size_t(nl - line) : text_.size() - ref.at), w);
        SiteRow row;
        parseRow(w, ref.line, row);
        ref.unparsed = false;
        ref.pos = row.pos;
        ref.end = row.end;
        ref.stretch = row.stretch;
        ref.region = row.region;
        ref.at = parsed_.size();
        parsed_.push_back(std::move(row));
      }
    }
  }

 public:
  // The site of a table row, parsed into a new row (words is scratch).
  void parseSite(const RowRef& ref, std::vector<std::string>& words, SiteRow& row) const {
    const char* line = text_.data() + ref.at;
    const char* nl = static_cast<const char*>(std::memchr(line, '\n', text_.size() - ref.at));
    splitWords(std::string_view(line, nl ? size_t(nl - line) : text_.size() - ref.at), words);
    parseRow(words, ref.line, row);
  }

 private:
  // One row of the table from its words.
  void parseRow(const std::vector<std::string>& w, int number, SiteRow& row) const {
    auto bad = [&]() { return std::invalid_argument(name + ": bad sites table line " + std::to_string(number)); };
    // A site row reuses the storage of the row parsed before it.
    row.stretch = row.region = false;
    row.info.clear();
    row.fmt.clear();
    row.haps.clear();
    if (w[0] == "site" && w.size() >= 5) {
      row.pos = uint32_t(std::strtoul(w[2].c_str(), nullptr, 10) - 1);
      row.ref = w[3];
      splitInto(w[4], ',', row.alts);
      size_t nGls = 0;
      for (size_t k = 5; k < w.size(); ++k) {
        if (w[k].rfind("haps=", 0) == 0) {
          // "A:h,h;A:h": the haplotypes of allele A.
          for (const std::string& item : splitText(w[k].substr(5), ';')) {
            const size_t colon = item.find(':');
            if (colon == std::string::npos) throw bad();
            const int a = std::atoi(item.substr(0, colon).c_str());
            if (a < 0 || size_t(a) > row.alts.size()) throw bad();
            if (row.haps.size() <= size_t(a)) row.haps.resize(size_t(a) + 1);
            for (const std::string& h : splitText(item.substr(colon + 1), ','))
              if (!h.empty()) row.haps[size_t(a)].push_back(std::atoi(h.c_str()));
          }
        } else if (w[k].rfind("info=", 0) == 0) {
          for (const std::string& kv : splitText(w[k].substr(5), ';')) {
            const size_t eq = kv.find('=');
            row.info.push_back({kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1)});
          }
        } else if (w[k].rfind("fmt=", 0) == 0) {
          const std::string body = w[k].substr(4);
          const size_t colon = body.find(':');
          if (colon == std::string::npos) throw bad();
          for (const std::string& kv : splitText(body.substr(colon + 1), ';')) {
            const size_t eq = kv.find('=');
            row.fmt.push_back({body.substr(0, colon), {kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1)}});
          }
        } else {
          if (nGls == row.gls.size()) row.gls.emplace_back();
          GenotypeLikelihoods& g = row.gls[nGls++];
          if (w[k] != ".") {
            const size_t colon = w[k].find(':');
            if (colon == std::string::npos) throw bad();
            g.ploidy = std::atoi(w[k].c_str());
            parseDoubles(std::string_view(w[k]).substr(colon + 1), g.likelihoods);
          } else {
            g.ploidy = 2;
            g.likelihoods.clear();
          }
        }
      }
      row.gls.resize(nGls);
    } else if (w[0] == "region" && w.size() == 6 && w[4].rfind("haps=", 0) == 0 && w[5].rfind("ref=", 0) == 0) {
      row.region = true;
      row.pos = uint32_t(std::strtoul(w[2].c_str(), nullptr, 10) - 1);
      row.end = uint32_t(std::strtoul(w[3].c_str(), nullptr, 10));
      row.haplotypes = std::atoi(w[4].c_str() + 5);
      row.refHap = std::atoi(w[5].c_str() + 4);
      if (row.end <= row.pos || row.haplotypes <= 0 || row.haplotypes > 4096) throw bad();
    } else if (w[0] == "ref" && w.size() == 6) {
      row.stretch = true;
      row.pos = uint32_t(std::strtoul(w[2].c_str(), nullptr, 10) - 1);
      row.end = uint32_t(std::strtoul(w[3].c_str(), nullptr, 10));
      row.depth = std::atoi(w[4].c_str());
      parseDoubles(w[5], row.refGls);
      if (row.refGls.size() < 2 || row.end <= row.pos) throw bad();
    } else {
      throw bad();
    }
  }

  static constexpr int kEvidencePileup = 1;
  static constexpr int kEvidenceReads = 2;

  std::map<std::string, RowList> rows_;
  std::vector<SiteRow> parsed_;
  // The table's text, where the sites are parsed from: the file's mapping,
  // or a copy of what a pipe gave.
  std::string_view text_;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  std::string textCopy_;
  std::string bedPath_;
  uint32_t maxRegion_ = 300;
  std::string phaser_;
  std::FILE* bed_ = nullptr;
  std::mutex regionsLock_;
  // Each shard's BED lines until the shard is merged.
  std::map<int32_t, std::string> regions_;
  bool sitesMode_ = false;
  bool givenMode_ = false;
  int evidence_ = kEvidencePileup;
};

TestAlgoBuilder<TestVariantCaller> callerBuilder("TestVariantCaller", "__TEST__");

}  // namespace
