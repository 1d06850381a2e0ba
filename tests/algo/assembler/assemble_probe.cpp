// TestAssemble (driver_test only): the assembly probe. It cuts the traversal
// into active regions on a fixed grid, gathers each region's reference
// haplotype and read clips the way the germline callers do, builds
// haplotypes with the chosen assembler, then sorts, lists and trims them as
// the callers would, so every assembly step can be checked on real data
// before the callers exist.
//
//   driver_test -r REF -i BAM [--interval ...] --algo TestAssemble [options] OUT.txt
//     --assembler truth     haplotypes from --truth FILE (one per record and
//                           ALT allele that lies inside the padded region)
//     --assembler fg        the feature-graph assembler alone; --fg_* options
//                           as the callers take them (--fg_min_base_qual N, ...)
//     --fg_check            the feature-graph region check: category totals
//                           and failing regions at the end of OUT.txt
//     --window N (300)  --padding N (100)  --min_map_qual N (20)
//     --min_base_qual N (10)  --clip_flags N (2)
//     --gvcf  --keep_indel_boundaries  --widen_deletions   trimmer flags
//     --events FILE     sites-only VCF of the distinct SNP/indel events that
//                       start inside their region
//     --debug N         region debug bits (4: listings on stderr)
//     --timing FILE     wall microseconds per region
//   --assembler rt      the read-threading assembler: --kmer_sizes 10,25
//                       (+N appends), --prune_factor N (2), --no_dangling,
//                       --dont_increase_kmer_sizes, --ref_may_repeat,
//                       --dump_graphs (dot files in the working directory)
//   --assembler mk      the multi-k-mer assembler: --kmer_sizes (smallest),
//                       --prune_factor, --ploidy N (2), --kmer_missing_rate X
//                       (1e-9), --max_non_path_vertex N (500),
//                       --expect_dcov_MK N (1000), --clean_nocall_base,
//                       --output_assemble_metric (ranking on stderr)
//   --stage readlist    the sequence list per region instead of haplotypes
//   --stage kgraph      k-mer graph counts per region; --kmer K (25),
//                       --dump DIR (raw, pruned, recovered, sequence graph)
// A region belongs to the shard holding its start, so the outputs do not
// depend on threads or shards.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algo/algo.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/feature_graph.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/trimmer.h"
#include "base/logger.h"
#include "base/profile.h"
#include "driver/testalgos/test_algo_builder.h"
#include "kmer_probe.h"
#include "readdata/ref/fasta.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

constexpr uint32_t kReadMask = 0x40704;

// The haplotype of one VCF allele applied alone to the reference haplotype,
// with its CIGAR written from the edit and left-aligned. False when the
// allele is not a plain base sequence.
bool applyAllele(const std::string& refBases, int64_t offset, const std::string& refAllele, const std::string& alt,
                 std::string& hapBases, Cigar& cigar) {
  // An ALT equal to REF would only repeat the reference haplotype. The letter test that follows
  // turns away symbolic alleles such as <DEL> as well as the * allele.
  if (alt.empty() || alt == refAllele) return false;
  for (char c : alt)
    if (!std::strchr("ACGTNacgtn", c)) return false;
  // REF must match the reference bases exactly, letter case included. The offset has to lie within
  // refBases, because compare throws beyond its end; truthHaplotypes checks the span of the record
  // before it calls.
  if (refAllele.empty() || refBases.compare(size_t(offset), refAllele.size(), refAllele) != 0) return false;
  // Shared leading bases are taken off first, and the suffix search is then limited to m - pre so
  // that the two cannot overlap. For REF CAA and ALT CA, pre is 2, no suffix is left to search,
  // and the edit is rm = 1, am = 0.
  size_t pre = 0;
  const size_t m = std::min(refAllele.size(), alt.size());
  while (pre < m && refAllele[pre] == alt[pre]) ++pre;
  size_t suf = 0;
  while (suf < m - pre && refAllele[refAllele.size() - 1 - suf] == alt[alt.size() - 1 - suf]) ++suf;
  const int64_t rm = int64_t(refAllele.size() - pre - suf), am = int64_t(alt.size() - pre - suf);
  // The haplotype is built from the untrimmed alleles; the trimming above serves only to place the
  // edit in the CIGAR.
  hapBases = refBases.substr(0, size_t(offset)) + alt + refBases.substr(size_t(offset) + refAllele.size());
  cigar.clear();
  cigar.add(int32_t(offset + int64_t(pre)), kCigarM);
  // Bases replaced one for one count as M, and just the difference in length becomes D or I. REF
  // AC with ALT GTT gives two M bases and then one inserted base.
  const int64_t common = std::min(rm, am);
  if (common > 0) cigar.add(int32_t(common), kCigarM);
  if (rm > am) cigar.add(int32_t(rm - am), kCigarD);
  if (am > rm) cigar.add(int32_t(am - rm), kCigarI);
  // What remains of the reference after the removed bases, the shared suffix included. With 500
  // reference bases, offset 100 and CAA to CA, this is 500 - 100 - 2 - 1 = 397, so 102M 1D 397M
  // spans the 500 bases.
  const int64_t rest = int64_t(refBases.size()) - offset - int64_t(pre) - rm;
  if (rest > 0) cigar.add(int32_t(rest), kCigarM);
  if (cigar.numCigarElements() > 0 && cigar.length(0) == 0) return false;  // an indel before every base
  leftAlignCigarSequentially(cigar, refBases.data(), int64_t(refBases.size()), hapBases.data(),
                             int64_t(hapBases.size()), 0, 0, cigar);
  return true;
}

// Empty pieces are kept: "A,,T" gives three entries and an empty text gives one. applyAllele
// refuses the empty ones.
std::vector<std::string> splitAlts(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  out.push_back(cur);
  return out;
}

// The constructor reads the options and init opens the outputs, the truth cache and the event
// writer. Engines then work shard by shard: beginShard places the grid, process runs the regions
// whose reads are loaded, and takeResult hands over a Res. Text, timings and totals stay in the
// Res, and events go to a temporary file, until merge adds them to the real outputs. finish writes
// the closing totals and closes the files.
class TestAssemble : public Algo {
 public:
  // Derives from both result types so that one object can travel through merge and also carry what
  // the VCF writer needs to append the shard's temporary file.
  struct Res : Algo::Result, VCFWriter::Result {
    std::string text;
    std::string timing;
    // Path of the shard's temporary event file; it stays empty without --events, and merge tests
    // for that.
    std::string tmp;
    FeatureRegionTotals fgTotals[kFeatureRegionCategories];
    std::vector<FeatureRegionFailure> fgFailures;
  };

  class Eng : public Engine {
   public:
    // Each engine clones the writer and makes its own truth cache, while the options are read
    // through o_. init must have run before this, because a writer or cache still null there is
    // taken to mean that the option was not given.
    Eng(WalkerContext* ctx, TestAssemble* a) : Engine(ctx, a), o_(a) {
      if (o_->writer_) writer_.reset(o_->writer_->clone());
      if (o_->truth_) truth_ = std::make_unique<VCFCache>(*o_->truth_);
    }

    void beginShard() override {
      Engine::beginShard();
      const Shard& s = context->shard;
      res_ = std::make_unique<Res>();
      // The grid is confined to the item the shard was cut from, or to the whole contig when there
      // is no source.
      itemBegin_ = s.source ? s.source->begin : 0;
      itemEnd_ = s.source ? s.source->end : context->contig->length;
      next_ = firstStartAtOrAfter(s.start);
      // The subtraction is unsigned, so a start closer to 0 than the padding is set to 0 instead
      // of wrapping: start 60 with padding 100 gives 0.
      regionBegin = next_ >= uint32_t(o_->padding_) ? next_ - uint32_t(o_->padding_) : 0;
      // The last region may start at s.end - 1 and run on for up to a window, then adds its
      // padding, so this bound covers it. It can exceed the contig, and process clips it.
      regionEnd = s.end + uint32_t(o_->window_ + o_->padding_);
      if (truth_) truth_->setContig(s.contig);
      if (writer_) {
        res_->tmp = tempfile(o_->eventsPath_, o_->suffixLength_);
        writer_->open(res_->tmp);
        writer_->beginContig(s.contig);
      }
    }

    void process(uint32_t, uint32_t e) override {
      // The cache holds the reads starting before this end: a region whose
      // padded span reaches further waits for the next window.
      const Shard& s = context->shard;
      // Carries the shard's reach beyond its end over to this window. With s.end 10000, window 300
      // and padding 100 on a long contig, regionEnd is 10400, so e = 5000 gives 5400. When e
      // equals s.end the value is the clipped regionEnd, so no region of the shard is left
      // waiting.
      const uint64_t loaded = uint64_t(e) + std::min<uint64_t>(regionEnd, context->contig->length) - s.end;
      while (next_ < e && next_ < itemEnd_) {
        const uint32_t start = next_;
        // Ends at the next multiple of the window or at the item end. An item starting at 450 with
        // window 300 has a short first region, 450-600, and is on the grid from there on.
        const uint32_t stop = std::min(itemEnd_, (start / o_->window_ + 1) * o_->window_);
        // next_ is left as it was, so the same region is tried again at the next call. The 64-bit
        // sum keeps a stop near the top of the range from wrapping.
        if (std::min<uint64_t>(context->contig->length, uint64_t(stop) + uint32_t(o_->padding_)) > loaded) break;
        next_ = stop;
        region(start, stop);
        // Follows next_, so that regionBegin stays at the padded start of the first region still
        // to be done.
        regionBegin = next_ >= uint32_t(o_->padding_) ? next_ - uint32_t(o_->padding_) : 0;
      }
    }

    // Ends the contig into the result and closes the temporary file first, since merge goes on to
    // append that file by its path. Ownership passes to the caller.
    Result* takeResult() override {
      if (writer_) {
        writer_->endContig(res_.get());
        writer_->close();
      }
      return res_.release();
    }

   private:
    // Rounds up to a multiple of the window: with 300, position 301 gives 600 and 600 stays 600. A
    // position at or before the item start gives that start even when it is off the grid. A region
    // begun before the shard is thus left to the shard that holds its start.
    uint32_t firstStartAtOrAfter(uint32_t p) const {
      if (p <= itemBegin_) return itemBegin_;
      const uint32_t w = uint32_t(o_->window_);
      return (p + w - 1) / w * w;
    }

    // Fetches the reference, collects the reads, assembles, lists the haplotypes, writes events
    // and trims, in that order. The later steps use pointers into refBases_, so the buffer must
    // not change until the region is finished.
    void region(uint32_t start, uint32_t stop) {
      const auto t0 = std::chrono::steady_clock::now();
      const char* contig = context->shard.contig;
      const uint32_t contigLength = context->contig->length;
      const uint32_t pb = start >= uint32_t(o_->padding_) ? start - uint32_t(o_->padding_) : 0;
      const uint32_t pe = std::min<uint64_t>(contigLength, uint64_t(stop) + uint32_t(o_->padding_));
      refBases_.assign(pe - pb, 'N');
      // A short fetch would leave N bases at the end of the buffer, so any count other than the
      // full span is an error.
      const int32_t got = context->reference->fetch(contig, pb, pe, refBases_.data());
      if (got != int32_t(pe - pb))
        throw std::runtime_error(std::string("TestAssemble: cannot fetch the reference of ") + contig);

      // The buffers are reused between regions and cleared even when there is no read source; the
      // region then goes ahead with no clips.
      reads_.clear();
      clips_.clear();
      if (context->reads) {
        std::vector<Read*> all;
        context->reads->getReads(pb, pe, kReadMask, all);
        for (Read* r : all)
          if (r->mapq >= o_->minMapQual_) reads_.push_back(r);
        buildReadClips(pb, pe, o_->minBaseQual_, reads_, clips_, o_->clipFlags_);
        linkOverlappingMates(clips_);
      }

      Haplotype ref;
      ref.bases = refBases_.data();
      ref.len = refBases_.size();
      // Intervals are 0-based and half-open, so the length of the reference haplotype equals pe -
      // pb, the same number its single M element gets.
      ref.loc = {0, int32_t(pb), int32_t(pe), contig};
      ref.isRef = true;
      ref.cigar.add(int32_t(pe - pb), kCigarM);
      AssemblyResultSet set;
      set.add(&ref);
      // With --stage the probe output replaces the haplotype steps: the function returns here, so
      // the region gets no haplotype listing, events, trimming or timing line.
      if (!o_->kmerOptions_.stage.empty()) {
        res_->text += "region " + GenomeLoc{0, int32_t(start), int32_t(stop), contig}.toString() + " ref " +
                      ref.loc.toString() + " reads " + std::to_string(clips_.size()) + "\n";
        runKmerProbeStage(o_->kmerOptions_, clips_, ref, res_->text);
        return;
      }
      if (o_->assembler_ == "truth") truthHaplotypes(ref, set);
      else if (o_->assembler_ == "rt") assembleReadThreading(o_->kmerOptions_, clips_, ref, set);
      else if (o_->assembler_ == "mk") assembleMultiKmer(o_->kmerOptions_, o_->mkParams_, clips_, ref, set);
      else if (o_->assembler_ == "fg") featureGraph(ref, set);
      // Independent of the assembler chosen above: it examines the same reference and clips, and
      // adds to the shard's totals and failures, which merge combines.
      if (o_->fgCheck_) {
        FeatureGraphAssembler fg(&o_->fgParams_, o_->debug_);
        fg.checkFeatureRegion(ref, clips_, res_->fgTotals, res_->fgFailures);
      }

      GenomeLoc active{0, int32_t(start), int32_t(stop), contig};
      std::string& t = res_->text;
      t += "region " + active.toString() + " ref " + ref.loc.toString() + " reads " + std::to_string(clips_.size()) +
           "\n";
      // Takes the local reference haplotype when the result set names none, so the listing has a
      // reference line either way.
      const Haplotype& refCopy = set.refHaplotype ? *set.refHaplotype : ref;
      t += "refHaplotype : " + listing(refCopy, ref, true) + "\n";
      // Sorts a copy of the pointers and leaves the result set as the assembler filled it. The
      // stable sort keeps haplotypes that compare equal in that order, so the numbering does not
      // vary between runs.
      std::vector<Haplotype*> sorted(set.haplotypes);
      std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
      for (size_t i = 0; i < sorted.size(); ++i)
        t += std::to_string(i) + " : " + listing(*sorted[i], ref, true) + "\n";
      if (writer_) writeEvents(sorted, ref, start, stop);

      Trimmer trimmer;
      // The germline callers keep indel boundaries for this assembler.
      trimmer.keepIndelBoundaries = o_->keepIndelBoundaries_ || o_->assembler_ == "mk";
      trimmer.widenForDeletions = o_->widenDeletions_;
      GenomeLoc trimmed, padded;
      std::vector<Haplotype*> cut;
      FILE* debug = (o_->debug_ & 4) ? stderr : nullptr;
      trimmer.trim(active, 100, ref, sorted, trimmed, padded, cut, o_->gvcf_, debug);
      // An empty contig name in both intervals is how a trim without a result shows here.
      if (trimmed.contig[0] == 0 && padded.contig[0] == 0) {
        t += "no events\n";
      } else {
        t += "trimmed " + trimmed.toString() + " padded " + padded.toString() + "\n";
        if (!cut.empty()) {
          // The cut span: every cut haplotype lies inside it.
          int32_t k0 = cut[0]->loc.start, k1 = cut[0]->loc.stop;
          for (const Haplotype* h : cut) {
            k0 = std::min(k0, h->loc.start);
            k1 = std::max(k1, h->loc.stop);
          }
          // The cut haplotypes need a reference over their common span to be listed against. Its
          // bases are a view into refBases_, which begins at pb: with pb 1000 and k0 1150 it
          // starts 150 bases in.
          Haplotype refCut;
          refCut.bases = refBases_.data() + (k0 - int32_t(pb));
          refCut.len = uint64_t(k1 - k0);
          refCut.loc = {0, k0, k1, contig};
          refCut.isRef = true;
          refCut.cigar.add(k1 - k0, kCigarM);
          for (size_t i = 0; i < cut.size(); ++i)
            t += "cut " + std::to_string(i) + " : " + listing(*cut[i], refCut, true) + "\n";
        }
      }
      // The trimmer leaves the cut haplotypes to its caller. They are deleted after the last
      // listing that reads them.
      for (Haplotype* h : cut) delete h;
      // The time runs from the reference fetch to the end of the trimming, the text formatting
      // included. It differs from run to run, so it goes to its own file and not into OUT.txt.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
      res_->timing += active.toString() + "\t" + std::to_string(us.count()) + "\n";
    }

    // A haplotype whose events cannot be formatted is printed plainly with the error text
    // appended, so one bad haplotype does not stop the probe. Running out of memory still does.
    static std::string listing(const Haplotype& h, const Haplotype& ref, bool withScore) {
      try {
        return formatHaplotypeEvents(h, ref, withScore);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        return h.toString(withScore) + ",error=" + e.what();
      }
    }

    void featureGraph(const Haplotype& ref, AssemblyResultSet& set) {
      // The static makes the counter lookup happen once for the process; the timer then covers the
      // function until it returns, a failed assembly included.
      static ProfileCounter* counter = get_profile_counter("\"fg_assemble\"");
      ProfileTimer timer(counter);
      FeatureGraphAssembler fg(&o_->fgParams_, o_->debug_);
      try {
        fg.assemble(ref, clips_, set);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        // As in the callers: a failed assembly leaves the region with what
        // it has, and the failure is logged under any debug bit.
        if (o_->debug_) {
          static Logger logger("FeatureGraphAssembler");
          logger.error("%s", e.what());
        }
      }
    }

    // Applies each ALT by itself, so nearby records are not combined into one haplotype. It needs
    // truth_, which the constructor makes sure of by demanding --truth for this assembler.
    void truthHaplotypes(const Haplotype& ref, AssemblyResultSet& set) {
      const uint32_t pb = uint32_t(ref.loc.start), pe = uint32_t(ref.loc.stop);
      truth_->fetch(pb, pe);
      lines_.clear();
      truth_->getRecords(pb, pe, lines_);
      for (VCFLine* line : lines_) {
        const std::string refAllele = line->column(VCFLine::kRef);
        // The record must lie wholly inside the padded region, which also keeps pos - pb from
        // wrapping and the offset in applyAllele within range. With pe 1300, a three-base REF at
        // 1298 ends at 1301 and is skipped, while a two-base REF is kept.
        if (line->pos < pb || uint64_t(line->pos) + refAllele.size() > pe) continue;
        for (const std::string& alt : splitAlts(line->column(VCFLine::kAlt))) {
          std::string bases;
          Haplotype h;
          if (!applyAllele(refBases_, int64_t(line->pos - pb), refAllele, alt, bases, h.cigar)) continue;
          h.bases = bases.c_str();
          h.len = bases.size();
          h.loc = ref.loc;
          set.add(&h);
        }
      }
    }

    void writeEvents(const std::vector<Haplotype*>& haps, const Haplotype& ref, uint32_t start, uint32_t stop) {
      // The set drops repeats, so an event found on several haplotypes gives one record. It also
      // orders the records by position, then REF, then ALT.
      std::set<std::tuple<int32_t, std::string, std::string>> sites;
      std::vector<Event> ev;
      for (const Haplotype* h : haps) {
        ev.clear();
        try {
          h->getEvents(ref, ev);
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception&) {
          // A haplotype whose events cannot be derived adds no sites; the others still do.
          continue;
        }
        for (const Event& e : ev) {
          // The padding overlaps the neighbouring regions, so an event can be found in two of
          // them. Testing its start against the unpadded span gives it to one: for region 300-600,
          // an event at 620 is left to the next.
          if (e.type == Event::kClip || e.loc.start < int32_t(start) || e.loc.start >= int32_t(stop)) continue;
          // Event positions are on the contig while refBases_ starts at ref.loc.start, hence the
          // subtraction.
          sites.emplace(e.loc.start, refBases_.substr(size_t(e.loc.start - ref.loc.start), size_t(e.loc.stop - e.loc.start)),
                        e.allele());
        }
      }
      for (const auto& [pos, refAllele, alt] : sites) {
        VCFRecord rec;
        rec.chrom = context->shard.contig;
        rec.pos = uint32_t(pos);
        rec.end = uint32_t(pos) + uint32_t(refAllele.size());
        // The record points at the strings held by the set, which stay in place while the loop
        // runs.
        rec.ref = {refAllele.data(), int32_t(refAllele.size()), 0};
        rec.alts.push_back({alt.data(), int32_t(alt.size()), 0});
        // Built before the record is printed and destroyed at the end of the iteration, so its
        // lifetime brackets the written line.
        VCFWriter::IndexEntry entry(writer_.get(), rec);
        rec.print(writer_->output(), noSamples_);
      }
      // One look at the stream's error flag covers the records printed above, whose write results
      // are not tested singly.
      if (writer_->output()->error() != 0) throw std::runtime_error("TestAssemble: failed to write to temp file");
    }

    TestAssemble* o_;
    std::unique_ptr<VCFWriter> writer_;
    std::unique_ptr<VCFCache> truth_;
    std::unique_ptr<Res> res_;
    // next_ is the start of the first region not yet done; itemBegin_ and itemEnd_ bound the grid
    // for the current shard.
    uint32_t itemBegin_ = 0, itemEnd_ = 0, next_ = 0;
    // Working buffers kept between regions so that their memory is reused. The haplotypes of a
    // region point into refBases_.
    std::string refBases_;
    std::vector<Read*> reads_;
    std::vector<ReadClip> clips_;
    std::vector<VCFLine*> lines_;
    // Stays empty: the event records are printed without sample columns.
    const std::vector<std::string> noSamples_;
  };

  TestAssemble(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x3) {
    if (ctx->mode == kModeHelp) {
      std::fprintf(stderr,
                   "Usage: --algo %s [--assembler truth|rt|mk|fg] [--fg_* N] [--fg_check] [--truth VCF] [--window N] [--padding N] "
                   "[--min_map_qual N] [--min_base_qual N] [--clip_flags N] [--gvcf] [--keep_indel_boundaries] "
                   "[--widen_deletions] [--events VCF] [--debug N] [--timing FILE] OUT.txt\n",
                   argv[0]);
      return;
    }
    for (int i = 1; i < argc; ++i) {
      const std::string w = argv[i];
      auto value = [&]() -> const char* {
        if (i + 1 >= argc) throw std::invalid_argument("TestAssemble: " + w + " needs a value");
        return argv[++i];
      };
      // The whole text has to be a number within the limits: "12x" leaves end on the x and an
      // empty value is refused. A number too large for long comes back as LONG_MAX, which lies
      // above the limits used here.
      auto number = [&](long lo, long hi) -> int {
        const char* v = value();
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (!*v || *end || n < lo || n > hi)
          throw std::invalid_argument("TestAssemble: " + w + " takes a number from " + std::to_string(lo) + " to " +
                                      std::to_string(hi) + ", not '" + v + "'");
        return int(n);
      };
      // The k-mer options get the first look at each argument. The return value is the number of
      // arguments taken, 0 for none, and the loop's ++i accounts for one of them: an option with a
      // value returns 2 and i moves by 1 here.
      if (int used = parseKmerProbeOption(kmerOptions_, argc, argv, i)) {
        i += used - 1;
        continue;
      }
      if (w == "--assembler") assembler_ = value();
      else if (w == "--truth") truthPath_ = value();
      else if (w == "--window") window_ = number(1, 1 << 20);
      else if (w == "--padding") padding_ = number(0, 1 << 20);
      else if (w == "--min_map_qual") minMapQual_ = number(0, 255);
      else if (w == "--min_base_qual") minBaseQual_ = number(0, 255);
      else if (w == "--clip_flags") clipFlags_ = number(0, 3);
      else if (w == "--gvcf") gvcf_ = true;
      else if (w == "--keep_indel_boundaries") keepIndelBoundaries_ = true;
      else if (w == "--widen_deletions") widenDeletions_ = true;
      else if (w == "--events") eventsPath_ = value();
      else if (w == "--debug") debug_ = number(0, 0xffff);
      else if (w == "--timing") timingPath_ = value();
      else if (w == "--fg_check") fgCheck_ = true;
      else if (w.rfind("--fg_", 0) == 0 && w.size() > 5) {
        // --fg_check is tested before this branch, because it takes no value and would otherwise
        // match the prefix. Dropping the two dashes turns --fg_min_base_qual into
        // fg_min_base_qual, the form the option setter is given.
        const char* v = value();
        if (!setFeatureGraphOption(fgParams_, w.substr(2), v, "TestAssemble"))
          throw std::invalid_argument("TestAssemble: unexpected " + w);
      }
      else if (out_.empty() && (w.empty() || w[0] != '-')) out_ = w;
      else throw std::invalid_argument("TestAssemble: unexpected " + w);
    }
    if (out_.empty()) throw std::invalid_argument("TestAssemble: output file expected");
    // Copied after the loop so that the order of the options on the command line does not matter.
    // multiKmerParams reads kmerOptions_, so it has to follow these two lines.
    kmerOptions_.minBaseQual = minBaseQual_;
    kmerOptions_.debug = debug_;
    if (assembler_ == "mk") mkParams_ = multiKmerParams(kmerOptions_);
    if (assembler_ != "truth" && assembler_ != "rt" && assembler_ != "mk" && assembler_ != "fg")
      throw std::invalid_argument("TestAssemble: unknown assembler '" + assembler_ + "'");
    // A stage run returns before any truth haplotypes are built, so it may go without --truth
    // although truth is the default assembler.
    if (assembler_ == "truth" && truthPath_.empty() && kmerOptions_.stage.empty())
      throw std::invalid_argument("TestAssemble: --assembler truth needs --truth FILE");
    if (!eventsPath_.empty()) {
      const std::string& e = eventsPath_;
      // The length of the ending, passed to tempfile with the path: 7 for calls.vcf.gz, 4 for
      // calls.vcf, 0 for any other name. The size tests keep the subtraction from wrapping on
      // short names.
      suffixLength_ = e.size() >= 7 && e.compare(e.size() - 7, 7, ".vcf.gz") == 0 ? 7
                      : e.size() >= 4 && e.compare(e.size() - 4, 4, ".vcf") == 0 ? 4
                                                                                   : 0;
    }
  }

  // Closes what is still open when the run ends before finish; finish sets both pointers to null
  // once it has closed the files.
  ~TestAssemble() override {
    if (out_file_) std::fclose(out_file_);
    if (timing_file_) std::fclose(timing_file_);
  }

  void init() override {
    Algo::init();
    if (!context->reference) throw std::invalid_argument("TestAssemble: a reference (-r) is needed");
    // The output names are claimed before any of the files is opened for writing, so a claim that
    // throws leaves existing files untouched.
    claimOutput(out_);
    if (!eventsPath_.empty()) claimOutput(eventsPath_);
    if (!timingPath_.empty()) claimOutput(timingPath_);
    if (!truthPath_.empty()) truth_ = std::make_unique<VCFCache>(truthPath_.c_str());
    out_file_ = std::fopen(out_.c_str(), "w");
    if (!out_file_) throw std::runtime_error("TestAssemble: cannot open " + out_);
    if (!timingPath_.empty()) {
      timing_file_ = std::fopen(timingPath_.c_str(), "w");
      if (!timing_file_) throw std::runtime_error("TestAssemble: cannot open " + timingPath_);
    }
    if (!eventsPath_.empty()) {
      // This writer owns the final file and gets the header here, with contigs in the order the
      // reference lists them. The engines' clones write to temporary files, which merge appends
      // behind the header.
      writer_ = std::make_unique<VCFWriter>(name, IndexOptions("vcf", context->mode == kModeSharded, false));
      writer_->open(eventsPath_);
      VCFHeader h;
      h.addLine("source", "TestAssemble");
      std::vector<Contig> list;
      ContigMap map;
      context->reference->getContigs(list, map);
      for (const Contig& c : list) {
        char len[32];
        std::snprintf(len, sizeof len, "%u", c.length);
        h.addItem("contig", c.name, "length", len, nullptr);
      }
      writer_->writeHeader(h);
    }
  }

  // Takes ownership of the result and accepts a null one. Text is appended in the order of the
  // calls, so the order of OUT.txt is the order in which shards are merged.
  void merge(const Shard&, Result* result) override {
    std::unique_ptr<Res> r(static_cast<Res*>(result));
    if (!r) return;
    if (std::fputs(r->text.c_str(), out_file_) < 0) throw std::runtime_error("TestAssemble: cannot write " + out_);
    if (timing_file_) std::fputs(r->timing.c_str(), timing_file_);
    for (int k = 0; k < kFeatureRegionCategories; ++k) {
      fgTotals_[k].regions += r->fgTotals[k].regions;
      fgTotals_[k].length += r->fgTotals[k].length;
      fgTotals_[k].depth += r->fgTotals[k].depth;
    }
    fgFailures_.insert(fgFailures_.end(), r->fgFailures.begin(), r->fgFailures.end());
    if (writer_ && !r->tmp.empty()) {
      // The result goes along with the path because takeResult stored the contig's closing data in
      // it. The temporary file is removed only after it has been added.
      writer_->addTempFile(r.get(), r->tmp);
      ::unlink(r->tmp.c_str());
    }
  }

  // Runs after the merges, so the totals printed here cover every merged shard. The event writer
  // is closed first, which completes that file before the text outputs are dealt with.
  void finish() override {
    if (writer_) {
      writer_->close();
      writer_.reset();
    }
    if (fgCheck_) {
      // Indexed by category number, so the names must keep the order in which checkFeatureRegion
      // fills the totals.
      static const char* names[kFeatureRegionCategories] = {"all", "no_feature", "multi_allele", "conflict", "pass"};
      for (int k = 0; k < kFeatureRegionCategories; ++k)
        std::fprintf(out_file_, "fg_check %s regions %lld length %lld depth %lld\n", names[k],
                     (long long)fgTotals_[k].regions, (long long)fgTotals_[k].length, (long long)fgTotals_[k].depth);
      for (const FeatureRegionFailure& f : fgFailures_)
        std::fprintf(out_file_, "fg_check failed %s:%d-%d\n", f.contig.c_str(), f.start, f.stop);
    }
    // The pointer is set to null before the throw, so the destructor does not close the same file
    // a second time.
    const bool bad = std::fclose(out_file_) != 0;
    out_file_ = nullptr;
    if (bad) throw std::runtime_error("TestAssemble: cannot write " + out_);
    if (timing_file_) {
      const bool badTiming = std::fclose(timing_file_) != 0;
      timing_file_ = nullptr;
      if (badTiming) throw std::runtime_error("TestAssemble: cannot write " + timingPath_);
    }
  }

  Engine* createEngine(WalkerContext* ctx, int) override { return new Eng(ctx, this); }

 private:
  std::string out_, assembler_ = "truth", truthPath_, eventsPath_, timingPath_;
  int window_ = 300, padding_ = 100, minMapQual_ = 20, minBaseQual_ = 10, clipFlags_ = 2, debug_ = 0;
  bool gvcf_ = false, keepIndelBoundaries_ = false, widenDeletions_ = false;
  FeatureGraphParams fgParams_;
  bool fgCheck_ = false;
  // Run-wide sums, added to in merge and printed by finish; the engines fill the copies in their
  // Res instead.
  FeatureRegionTotals fgTotals_[kFeatureRegionCategories];
  std::vector<FeatureRegionFailure> fgFailures_;
  int suffixLength_ = 0;
  KmerProbeOptions kmerOptions_;
  MultiKmerParams mkParams_;
  // Created by init and used as the source for each engine's own copy; the regions do not read
  // through this one.
  std::unique_ptr<VCFCache> truth_;
  std::unique_ptr<VCFWriter> writer_;
  FILE* out_file_ = nullptr;
  FILE* timing_file_ = nullptr;
};

TestAlgoBuilder<TestAssemble> g_assembleBuilder("TestAssemble", "__TEST__");

}  // namespace
