// One active region of the tumor-normal engine: shard ownership, the region
// widened by 100 bases with its reads and clips, assembly into candidate
// haplotypes and their trimming to the span worth calling.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/hc_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/read_sequence.h"
#include "algo/assembler/second_assembly.h"
#include "algo/onco/somatic_caller.h"
#include "base/logger.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

constexpr uint32_t kRegionReadMask = 0x40704;
constexpr uint32_t kRegionFlank = 100;

const Logger& regionLogger() {
  static Logger logger("Onco2Algo");
  return logger;
}

}  // namespace

// Given alleles force the k-mer assembler whatever the mode. Otherwise bit 8 is masked off first,
// so mode 12 on a deep region is read as 4 and picks the feature graph. A masked mode outside 0 to
// 4 leaves both flags false, and neither assembler is chosen.
void DAzideduvedu::chooseAssemblers(int32_t mode, bool deep, bool given, bool& kmer, bool& feature) {
  kmer = feature = false;
  if (given) {
    kmer = true;
    return;
  }
  switch (mode & ~8) {
    case 0: kmer = true; break;
    // Modes 1 and 4 choose alike here; they part in assembleRegion, where only mode 4 can still
    // add the feature graph afterwards.
    case 1:
    case 4:
      kmer = !deep;
      feature = deep;
      break;
    case 2: feature = true; break;
    case 3: kmer = feature = true; break;
    default: break;
  }
}

// The events point into the strings of given, so that map must outlive them. Returns false when no
// alternate has any bases, which makes processRegion leave the region.
bool DAzideduvedu::addGivenEvents(const GivenAlleleMap& given, LocusEventMap& events) {
  bool any = false;
  for (const auto& [pos, list] : given)
    for (const GivenAllele& g : list) {
      if (g.alt.empty()) continue;
      LocusEvent e;
      e.haplotype = -1;
      e.ref = {g.ref.data(), int32_t(g.ref.size()), 0};
      e.alt = {g.alt.data(), int32_t(g.alt.size()), g.alt.size() == g.ref.size() ? 0 : kIndelEvent};
      events[int32_t(pos)].push_back(e);
      any = true;
    }
  return any;
}

// Fetches reference and reads around the region, assembles, trims, and hands the trimmed span to
// call_region. It leaves early when another shard owns the region, the reference fetch yields
// nothing, a given source has no usable allele here, or trimming leaves no haplotype. ownRegion
// comes first because it also records the state the next region depends on.
void DAzideduvedu::Engine::processRegion(const Interval& region) {
  if (!ownRegion(region)) return;

  const uint32_t contigLength = context->contig ? context->contig->length : region.end + kRegionFlank;
  // Positions are unsigned, so the start is guarded against wrapping: a region starting at 60 is
  // widened to 0, one starting at 250 to 150.
  Interval ext{region.contig, region.begin > kRegionFlank ? region.begin - kRegionFlank : 0,
               std::min(contigLength, region.end + kRegionFlank)};
  std::vector<Read*> reads;
  {
    static ProfileCounter* fetchRef = get_profile_counter("fetch_ref");
    static ProfileCounter* fetchRegion = get_profile_counter("fetch_region");
    ProfileTimer timer(fetchRef);
    regionRef_.resize(ext.end - ext.begin);
    const int32_t n = context->reference->fetch(ext.contig, ext.begin, ext.end, regionRef_.data());
    if (n <= 0) return;
    regionRef_.resize(size_t(n));
    // The fetch may return fewer bases than asked for; the end is pulled in to match, so that the
    // reference haplotype's span equals its bases.
    ext.end = ext.begin + uint32_t(n);
    ProfileTimer inner(fetchRegion);
    context->reads->getReads(ext.begin, ext.end, kRegionReadMask, reads);
  }
  std::vector<ReadClip> clips;
  {
    static ProfileCounter* clipRegion = get_profile_counter("clip_region");
    ProfileTimer timer(clipRegion);
    std::vector<ReadClip> all;
    buildReadClips(ext.begin, ext.end, min_base_qual, reads, all, READCLIP_MATE);
    // The mapping quality limit shapes only the clips used for assembly; call_region is handed the
    // unfiltered read list instead.
    for (const ReadClip& c : all)
      if (int32_t(c.read->mapq) >= call_min_map_qual) clips.push_back(c);
  }
  // Given alleles (only a subclass opens a source of them): the region is
  // called only at their sites, and they are assembled as haplotypes.
  LocusEventMap events;
  GivenAlleleMap givenAlleles;
  if (given) {
    std::vector<VCFLine*> lines;
    // The fetch covers the widened span, but only records that start inside the region itself,
    // with a filter of PASS or none, are used.
    given->fetch(ext.begin, ext.end);
    given->getRecords(region.begin, region.end, lines);
    for (VCFLine* l : lines) {
      if (l->pos < region.begin || l->pos >= region.end) continue;
      const char* f = l->column(VCFLine::kFilter);
      if (std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0) continue;
      if (!givenRefMatches(l->pos, l->column(VCFLine::kRef), false)) continue;
      addGivenRecord(l->pos, l->column(VCFLine::kRef), l->column(VCFLine::kAlt), ext.end, givenAlleles);
    }
    if (!addGivenEvents(givenAlleles, events)) return;
  }
  const int32_t level = algo_->debugLevelAt(region);
  // Declared outside the block so that the lock lasts to the end of the function, which keeps the
  // debug output of regions on different threads from mixing.
  std::unique_lock<std::mutex> debugLock;
  if (level > 0) {
    debugLock = std::unique_lock<std::mutex>(debugOutputMutex());
    std::fprintf(stderr, "@%s:%u-%u ", region.contig, region.begin + 1, region.end);
    std::fprintf(stderr, "%s:%u-%u\n", ext.contig, ext.begin + 1, ext.end);
    if (level & 2) {
      std::fprintf(stderr, "org reads\n");
      for (size_t i = 0; i < reads.size(); ++i) {
        Read* r = reads[i];
        const char who = r->readGroup && r->readGroup->sampleIndex == algo_->normalIndex ? 'N' : 'T';
        std::fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t", int(i), who, r->name, r->pos + 1, int(r->mapq));
        std::fwrite(r->getBases(), 1, size_t(r->len), stderr);
        std::fputc('\t', stderr);
        const uint8_t* q = r->getQuals();
        for (int32_t k = 0; k < r->len; ++k) std::fputc(char(q[k] + 33), stderr);
        std::fputc('\n', stderr);
      }
      for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const char who = c.read->readGroup && c.read->readGroup->sampleIndex == algo_->normalIndex ? 'N' : 'T';
        std::fprintf(stderr, "R%d\t%c\t%s\t%u\t%d\t%d\t", int(i), who, c.read->name, c.refBegin + 1,
                     int(c.read->mapq), int(c.read->flagWord()));
        std::fwrite(c.read->getBases() + c.qBegin, 1, size_t(c.length()), stderr);
        std::fputc('\t', stderr);
        const uint8_t* q = c.read->getQuals() + c.qBegin;
        for (int32_t k = 0; k < c.length(); ++k) std::fputc(char(q[k] + 33), stderr);
        std::fputc('\n', stderr);
      }
    }
  }
  // The estimate has to be taken before the track is cut. Dropping everything up to half a read
  // length before the region's end relies on later regions lying further on; the guard below
  // prevents an unsigned wrap near the contig start.
  const int32_t depth = depthEstimate(depthTrack, resample_read_len, region.begin, region.end);
  const uint32_t half = uint32_t(resample_read_len / 2);
  if (region.end >= half) depthTrack.dropBefore(region.end - half);

  Haplotype ref;
  // Borrows the bases of regionRef_, which must not be resized until the region is done.
  ref.bases = regionRef_.data();
  ref.len = regionRef_.size();
  ref.loc = {0, int32_t(ext.begin), int32_t(ext.end), ext.contig};
  ref.isRef = true;
  ref.cigar.add(int32_t(ref.len), kCigarM);
  GivenHaplotypes givenHaplotypes;
  if (!givenAlleles.empty()) buildGivenHaplotypes(ref, givenAlleles, givenHaplotypes);
  AssemblyResultSet set;
  std::unique_ptr<AssemblyResultSet> second;
  {
    static ProfileCounter* assemble = get_profile_counter("assemble_region");
    ProfileTimer timer(assemble);
    assembleRegion(region, ext, ref, clips, set, second, depth, events, givenHaplotypes.haplotypes, level);
  }
  const AssemblyResultSet& result = second ? *second : set;
  std::vector<Haplotype*> haplotypes;
  Interval callable = region, padded = ext;
  {
    static ProfileCounter* trim = get_profile_counter("trim_region");
    ProfileTimer timer(trim);
    GenomeLoc act{0, int32_t(region.begin), int32_t(region.end), region.contig}, trimmed = act, pad = act;
    const Haplotype& refHap = result.refHaplotype ? *result.refHaplotype : ref;
    // The multi-k-mer assembler's haplotypes keep their indel boundaries.
    Trimmer trimmer = algo_->trimmer;
    // The trimmer is a copy, so the flag holds for this region alone and the shared settings stay
    // unchanged.
    if (second) trimmer.keepIndelBoundaries = true;
    trimmer.trim(act, 100, refHap, result.haplotypes, trimmed, pad, haplotypes, false,
                 (level & 0x20) ? stderr : nullptr);
    callable = {region.contig, uint32_t(trimmed.start), uint32_t(trimmed.stop)};
    padded = {region.contig, uint32_t(pad.start), uint32_t(pad.stop)};
  }
  if (haplotypes.empty()) return;
  // Frees the trimmed haplotypes on every way out from here, an exception included. They belong to
  // this function, so call_region may use them but must not delete them.
  struct Owned {
    std::vector<Haplotype*>& list;
    ~Owned() {
      for (Haplotype* h : list) delete h;
    }
  } owned{haplotypes};
  if (level > 0) std::fprintf(stderr, "#%s:%u-%u\n", callable.contig, callable.begin + 1, callable.end);
  static ProfileCounter* calcRegion = get_profile_counter("calc_region");
  ProfileTimer timer(calcRegion);
  call_region(callable, padded, ref, haplotypes, reads, events);
}

// Must see every region in position order. With a shard from 1000 to 2000, regions 950-1000 and
// 1000-1080 form a chain that started earlier and are both left. Region 1200-1300 starts a new
// chain and is owned; after 1950-2000, region 2000-2060 is owned too, although it starts past the
// end.
bool DAzideduvedu::Engine::ownRegion(const Interval& region) {
  const Shard& sh = context->shard;
  // Adjacent regions form a chain that only a quiet position ends, and the
  // chain belongs to the shard its first region starts in: that shard
  // finishes it past its end and the next one leaves all of it. Every
  // region is then assembled and called once, with the bounds a run without
  // shards gives it (a shard sees the exact profile from 50 bases before its
  // start), and its calls, phasing and event counts are those of that run.
  const bool continues = chainSeen && region.begin <= chainEnd;
  bool owned;
  // Tested first, so it overrules a continuing chain.
  if (region.begin < sh.start) owned = false;
  else if (continues) owned = chainOwned;
  else owned = region.begin < sh.end;
  // Updated for regions not owned as well; without that, the next adjacent region would look like
  // the start of a new chain.
  chainSeen = true;
  chainEnd = region.end;
  chainOwned = owned;
  return owned;
}

// The k-mer and feature graph assemblers both work on set. The other result, second, comes only
// from the second assembly and may stay null; when present, processRegion trims its haplotypes
// instead of those in set.
void DAzideduvedu::Engine::assembleRegion(const Interval& active, const Interval& ext, const Haplotype& ref,
                                          const std::vector<ReadClip>& clips,
                                          AssemblyResultSet& set, std::unique_ptr<AssemblyResultSet>& second,
                                          int32_t depth, const LocusEventMap& events,
                                          const std::vector<Haplotype*>& given, int32_t level) {
  FILE* debug = (level & 4) ? stderr : nullptr;
  if (debug) {
    std::fprintf(stderr, "extened active region %s:%u-%u\n", ext.contig, ext.begin + 1, ext.end);
    std::fprintf(stderr, "refHaplotype : ");
    printHaplotypeEvents(stderr, ref, ref, false);
    std::fprintf(stderr, "\n");
  }
  const bool deep = depth >= resample_depth;
  bool doKmer = false, doFeature = false;
  // Events are filled at this point only from given alleles, so a non-empty map serves as the
  // given flag.
  chooseAssemblers(assemble_mode, deep, !events.empty(), doKmer, doFeature);
  if (debug)
    regionLogger().info("%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", ext.contig, int(ext.begin),
                        int(ext.end), (unsigned long)clips.size(), doFeature ? 't' : 'f', doKmer ? 't' : 'f');
  // Stays 0 when the k-mer pass is skipped, for instance with no k-mer sizes, and then counts as
  // having found nothing in the mode 4 test below.
  int32_t kmerHaplotypes = 0;
  if (doKmer && !kmer_sizes.empty()) {
    const int32_t minK = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
    std::unique_ptr<AssemblerBase> assembler;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    // With bit 8 the maximum k-mer size is set to minK, so the larger configured sizes go unused
    // in this pass; the other assembler gets a pointer to the whole list.
    if (assemble_mode & 8) {
      auto mk = std::make_unique<MultiKmerAssembler>(minK, nullptr);
      mk->maxKmerSize = minK;
      mk->longIndelLength = 100;
      mk->maxHaplotypeCount = 128;
      mk->maxNonPathVertexNum = 500;
      mk->setMinDepth(10);
      mk->minBaseQual = assembly_min_base_qual;
      list.reset(mk->addRead(clips, ref, given, debug, minK, std::vector<double>()));
      assembler = std::move(mk);
    } else {
      auto hc = std::make_unique<HCLocalAssembler>();
      hc->minBaseQual = assembly_min_base_qual;
      hc->kmerSizes = &kmer_sizes;
      list.reset(hc->addRead(clips, ref, given, debug, minK));
      assembler = std::move(hc);
    }
    assembler->pruneFactor = prune_factor;
    assembler->debugLevel = level;
    assembler->runLocalAssembly(*list, ref, set);
    kmerHaplotypes = set.getHaplotypeCount();
    if (debug) {
      regionLogger().info("after local assembler, got %d haplotypes on %s:%d-%d", kmerHaplotypes, ext.contig,
                          int(ext.begin), int(ext.end));
      regionLogger().info("after hc assembler, got %d haplotypes on %s:%d-%d", kmerHaplotypes, ext.contig,
                          int(ext.begin), int(ext.end));
    }
    MultiKmerSetup setup;
    setup.minKmerSize = minK;
    setup.params = &multiKmer_;
    setup.minBaseQual = assembly_min_base_qual;
    // The region's estimated depth goes in here, where the first multi-k-mer pass uses a fixed 10.
    setup.minDepth = depth;
    SecondAssemblyRegion again;
    again.clips = &clips;
    again.ref = &ref;
    again.activeBegin = active.begin;
    again.activeEnd = active.end;
    again.pruneFactor = prune_factor;
    again.debugLevel = level;
    again.debug = debug;
    again.trace = level > 0 ? stderr : nullptr;
    SecondAssemblyOutcome outcome;
    // Takes the first pass's result as input, so set must be filled by now. Bit 8 and the rest of
    // the mode are passed separately, and a null return leaves the first set in use.
    second = secondAssembly(setup, again, (assemble_mode & 8) != 0, !events.empty(), assemble_mode & ~8, set, outcome);
    if (outcome.ran) {
      if (debug)
        regionLogger().info("after multi-kmer assembler, got %d haplotypes on %s:%d-%d", outcome.found, ext.contig,
                            int(ext.begin), int(ext.end));
      // The count follows the set that will be used, so the mode 4 test below judges the final
      // k-mer result.
      if (second) kmerHaplotypes = second->getHaplotypeCount();
    }
  }
  // Mode 4 gives the feature graph a second chance where the read threading
  // found nothing but the reference; with the span bit it never does.
  if (events.empty() && assemble_mode == 4 && !deep && kmerHaplotypes <= 1) doFeature = true;
  if (doFeature) {
    static ProfileCounter* fgAssemble = get_profile_counter("fg_assemble");
    ProfileTimer timer(fgAssemble);
    FeatureGraphAssembler fg(&featureGraph_, level);
    fg.assemble(ref, clips, set);
    if (debug)
      regionLogger().info("after fg assembler, got %d haplotypes on %s:%d-%d", set.getHaplotypeCount(), ext.contig,
                          int(ext.begin), int(ext.end));
  }
  if (debug) {
    // Sorts a copy of the pointers, so printing does not change the order the trimmer sees.
    std::vector<Haplotype*> sorted(second ? second->haplotypes : set.haplotypes);
    std::stable_sort(sorted.begin(), sorted.end(), compareHaplotypes);
    std::fprintf(stderr, "haplotype after assembleReads:%lu\n", (unsigned long)sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
      std::fprintf(stderr, "%d : ", int(i));
      printHaplotypeEvents(stderr, *sorted[i], ref, true);
      std::fprintf(stderr, "\n");
    }
  }
}
