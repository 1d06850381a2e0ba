// The tumor-normal engine's window step: which loci show tumor evidence the
// normal does not share, the activity profile they feed, the depth track, and
// the shard's result with its area-information part.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/annotator/annotation_context.h"
#include "algo/annotator/contingency_table.h"
#include "algo/onco/somatic_caller.h"
#include "algo/vcall/base_likelihood_table.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// No unmapped, secondary, QC-failed or duplicate reads, none with an
// unknown mapping quality.
constexpr uint32_t kDetectReadMask = 0x40704;
// The likelihood row of the tumor's detection steps, whatever a base's own
// quality, and the quality a deletion counts with.
constexpr int32_t kDetectQual = 30;

bool isFlank(int32_t kind) { return kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL || kind == CIGAR_KIND_SOFT; }

}  // namespace

DAzideduvedu::Engine::Engine(WalkerContext* ctx, DAzideduvedu* a)
    : VariantCallAlgo::Engine(ctx, a), Param(a->param), algo_(a), table_(&a->baseTable) {
  // The feature-graph assembler reads the leading block of the settings.
  featureGraph_.fg_min_clip_length = fg_min_clip_len;
  featureGraph_.fg_min_map_qual = fg_min_map_qual;
  featureGraph_.fg_min_base_qual = fg_min_base_qual;
  featureGraph_.fg_min_depth = fg_min_depth;
  featureGraph_.fg_min_indel_support = fg_min_indel_support;
  featureGraph_.fg_min_indel_ratio = fg_min_indel_ratio;
  featureGraph_.fg_min_snp_support = fg_min_snp_support;
  featureGraph_.fg_min_snp_ratio = fg_min_snp_ratio;
  featureGraph_.fg_min_scaffold_support = fg_min_scaffold_support;
  featureGraph_.fg_max_haplotype = fg_max_haplotype;
  featureGraph_.fg_align_cigar = fg_align_haplotypes;
  featureGraph_.fg_extend_softclip = fg_extend_softclip;
  featureGraph_.fg_extend_softclip_thresh = fg_extend_softclip_thresh;
  // The multi-k-mer assembler's depth model as the germline caller sets it
  // for a diploid sample.
  if (!kmer_sizes.empty())
    MultiKmerAssembler::initParameters(multiKmer_, *std::min_element(kmer_sizes.begin(), kmer_sizes.end()),
                                       prune_factor, 0.25, 1e-9, 80.0);
  for (const auto& c : a->cosmic) cosmicReaders.push_back(std::make_unique<VCFCache>(*c));
  for (const auto& c : a->pon) ponReaders.push_back(std::make_unique<VCFCache>(*c));
}

DAzideduvedu::Engine::~Engine() {
  if (area_) std::fclose(area_);
}

void DAzideduvedu::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  const Shard& s = context->shard;
  // The profile starts at the traversal item, not at the shard: the regions
  // before the shard start must be seen (and left) for the chain that
  // crosses the start to be known.
  profile.reset(int32_t(s.source && s.item >= 0 ? s.source->begin : s.start));
  for (auto& c : cosmicReaders) c->setContig(s.contig);
  for (auto& c : ponReaders) c->setContig(s.contig);
  // Reads up to the margin before the shard and the regions that start
  // inside it, finished past its end.
  scanMargins(s.start, s.end, context->contig ? context->contig->length : s.end, profile.maxExtension(), 300,
              regionBegin, regionEnd);
  chainEnd = 0;
  chainOwned = chainSeen = false;
  const uint32_t half = uint32_t(resample_read_len / 2);
  depthTrack.clear(regionBegin > half ? regionBegin - half : 0);
  if (area_) {
    std::fclose(area_);
    area_ = nullptr;
  }
  areaTemp_.clear();
  if (algo_->areaInfo) {
    const int fd = tempfile(algo_->areaInfoPath, 0, &areaTemp_);
    area_ = fdopen(fd, "w");
    if (!area_) {
      close(fd);
      throw std::runtime_error("Failed to open areainfo file");
    }
  }
}

void DAzideduvedu::Engine::process(uint32_t b, uint32_t e) {
  const Shard& sh = context->shard;
  for (const auto& [x, y] : scanStretches(sh.start, sh.end, regionBegin, regionEnd, b, e)) detectActiveLoci(x, y);
  processRegions();
}

void DAzideduvedu::Engine::detectActiveLoci(uint32_t b, uint32_t e) {
  if (e <= b) return;
  static ProfileCounter* fetchRef = get_profile_counter("fetch_ref");
  static ProfileCounter* fetch = get_profile_counter("fetch");
  static ProfileCounter* calc = get_profile_counter("calc");
  static ProfileCounter* tracker = get_profile_counter("tracker");
  const char* contig = context->shard.contig;
  {
    ProfileTimer timer(fetchRef);
    refBuffer_.resize(e - b);
    const int32_t n = context->reference->fetch(contig, b, e, refBuffer_.data());
    if (n <= 0) return;
    e = b + uint32_t(n);
  }
  const uint32_t n = e - b;
  reads_.clear();
  {
    ProfileTimer timer(fetch);
    context->reads->getReads(b, e, kDetectReadMask, reads_);
  }
  stats.assign(n, LocusStats());
  status.assign(n, 0);
  const int32_t level = algo_->debugLevelAt(Interval{contig, b, e});
  if (level & 0xC0)
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t bits = algo_->debugLevelAt(Interval{contig, b + i, b + i + 1});
      stats[i].flags |= uint32_t(bits & 0xffff) << 1;
    }
  // Evidence outside the traversal intervals never makes a region.
  const Shard& sh = context->shard;
  inside.assign(n, 0);
  if (sh.item >= 0 && sh.source) {
    const TraversalItem* first = sh.source - sh.item;
    for (int32_t k = sh.item; k >= 0; --k) {
      const TraversalItem& it = first[k];
      if (std::strcmp(it.contig, sh.contig) != 0 || it.end <= b) break;
      for (uint32_t p = std::max(b, it.begin); p < std::min(e, it.end); ++p) inside[p - b] = 1;
    }
  } else {
    std::fill(inside.begin(), inside.end(), 1);
  }
  if (!reads_.empty()) {
    ProfileTimer timer(calc);
    scoreLoci(b, n, refBuffer_.data(), reads_);
  } else {
    for (uint32_t i = 0; i < n; ++i) status[i] = kLocusNoTumor;
  }
  probs_.assign(n, 0.0);
  spreads_.assign(n, 0);
  depthValues_.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (status[i] == 0 && inside[i]) probs_[i] = 1.0;
    depthValues_[i] = stats[i].depth;
  }
  // Given sites are active whatever their evidence (a subclass opens them).
  if (given) {
    std::vector<VCFLine*> lines;
    given->fetch(b, e);
    given->getRecords(b, e, lines);
    for (VCFLine* l : lines) {
      if (l->pos < b || l->pos >= e) continue;
      const char* f = l->column(VCFLine::kFilter);
      if ((std::strcmp(f, ".") == 0 || std::strcmp(f, "PASS") == 0) &&
          givenRefMatches(l->pos, l->column(VCFLine::kRef), true))
        probs_[l->pos - b] = 1.0;
    }
  }
  {
    ProfileTimer timer(tracker);
    profile.add(b, e, probs_.data(), spreads_.data());
    depthTrack.store(b, e, depthValues_.data());
  }
  if (!(level & 0x40)) return;
  for (uint32_t i = 0; i < n; ++i) {
    const LocusStats& s = stats[i];
    if (((s.flags >> 1) & 0xffff) < 0x40 || (status[i] & (kLocusBadRef | kLocusLowFrac | kLocusNoTumor))) continue;
    const int pos = int(b + i + 1);
    std::fprintf(stderr, "At locus %s:%d tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig,
                 pos, s.tumorRef, s.tumorAlt, s.tumorFrac, s.tumorAltSum, s.tumorNull, s.tumorLod);
    if (status[i] & kLocusLowLod) continue;
    std::fprintf(stderr, "At locus %s:%d normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig, pos,
                 s.normalRef, s.normalAlt, s.normalRefSum, s.normalHetSum, s.normalLod);
    if (status[i] & kLocusNormalVeto) continue;
    std::fprintf(stderr, (s.flags & 1) ? "Locus %s:%d is active after check normal.\n"
                                       : "Locus %s:%d is active without normal.\n",
                 contig, pos);
  }
}

void DAzideduvedu::Engine::scoreLoci(uint32_t b, uint32_t n, const char* reference, const std::vector<Read*>& reads) {
  const uint32_t e = b + n;
  if (stats.size() != n || status.size() != n) {
    stats.assign(n, LocusStats());
    status.assign(n, 0);
  }
  const int32_t tumor = algo_->tumorIndex, normal = algo_->normalIndex;
  const auto& row = table_->row(kDetectQual);
  const bool deletionCounts = min_base_qual <= 29;
  const char* contig = context->shard.contig;
  auto traced = [&](uint32_t i) { return ((stats[i].flags >> 1) & 0x80) != 0; };
  auto trace = [&](int step, const Read* r, char base, int q, char who) {
    if (step == 1)
      std::fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", r->name, int(r->mapq), base, q, who);
    else
      std::fprintf(stderr, "lociCalcSingleRead%d %s %d %c %d N\n", step, r->name, int(r->mapq), base, q);
  };
  (void)contig;

  // Step 1: counts of the tumor's reference and alternate bases.
  auto isTumor = [&](const Read* r) { return readSampleIndex(r) == tumor && int32_t(r->mapq) >= min_map_qual; };
  // Walks the M and D blocks of a read inside [db, de); fn(position, base,
  // quality, alt-like, in-deletion) for each position.
  auto walk = [&](Read* r, uint32_t db, uint32_t de, auto&& fn) {
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    CigarBlock blk;
    r->initBlocks(blk, db, de, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (r->nextBlock(blk)) {
      if (blk.kind == CIGAR_KIND_DEL) {
        for (int32_t p = blk.refBegin; p < blk.refEnd; ++p) fn(uint32_t(p), 'D', kDetectQual, true, true);
        continue;
      }
      for (int32_t p = blk.refBegin, o = blk.readBegin; p < blk.refEnd; ++p, ++o) {
        const bool edge = (p == blk.refBegin && isFlank(blk.prevKind)) || (p + 1 == blk.refEnd && isFlank(blk.nextKind));
        fn(uint32_t(p), bases[o], int32_t(quals[o]), edge || bases[o] != reference[uint32_t(p) - b], false);
      }
    }
  };
  for (Read* r : reads) {
    if (!isTumor(r)) continue;
    uint32_t db = b, de = e;
    clipToFragment(*r, db, de);
    if (de <= db) continue;
    walk(r, db, de, [&](uint32_t p, char base, int32_t q, bool alt, bool del) {
      LocusStats& s = stats[p - b];
      ++s.depth;
      if (del) {
        if (!deletionCounts) return;
        ++s.tumorAlt;
      } else {
        if (q <= min_base_qual) return;
        if (alt) ++s.tumorAlt;
        else ++s.tumorRef;
      }
      if (traced(p - b)) trace(1, r, base, q, alt ? 'N' : 'R');
    });
  }
  // Step 2: classification and the first candidate list, as a running count
  // of candidates before each position.
  count1_.assign(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    LocusStats& s = stats[i];
    if (kBaseCodes[uint8_t(reference[i])] > 3) {
      status[i] = kLocusBadRef;
    } else if (s.tumorRef + s.tumorAlt == 0) {
      status[i] = kLocusNoTumor;
    } else {
      s.tumorFrac = double(s.tumorAlt) / double(s.tumorRef + s.tumorAlt);
      if (s.tumorFrac < double(min_tumor_allele_frac)) status[i] = kLocusLowFrac;
    }
    count1_[i + 1] = count1_[i] + (status[i] == 0 ? 1 : 0);
  }
  // Step 3: tumor likelihoods at the candidates only.
  for (Read* r : reads) {
    if (!isTumor(r)) continue;
    uint32_t db = b, de = e;
    clipToFragment(*r, db, de);
    if (de <= db || count1_[db - b] == count1_[de - b]) continue;
    walk(r, db, de, [&](uint32_t p, char base, int32_t q, bool alt, bool del) {
      const uint32_t i = p - b;
      if (status[i] != 0) return;
      if (del ? !deletionCounts : q <= min_base_qual) return;
      LocusStats& s = stats[i];
      const double f = s.tumorFrac;
      if (alt) {
        s.tumorNull += row[SomaticBaseTable::kLogError];
        // A read of the reference fraction shows this base only by error:
        // (1 - f)·e/3, as in the reference-like term below.
        s.tumorAltSum += std::log10(f * row[SomaticBaseTable::kCorrect] +
                                    (1 - f) * row[SomaticBaseTable::kErrorThird]);
        if (traced(i)) trace(2, r, base, q, 'N');
      } else {
        s.tumorNull += row[SomaticBaseTable::kLogCorrect];
        s.tumorAltSum += std::log10(f * row[SomaticBaseTable::kErrorThird] + (1 - f) * row[SomaticBaseTable::kCorrect]);
      }
    });
  }
  count2_.assign(n + 1, 0);
  for (uint32_t i = 0; i < n; ++i) {
    if (status[i] == 0) {
      LocusStats& s = stats[i];
      s.tumorLod = s.tumorAltSum - s.tumorNull;
      if (!(s.tumorLod > double(min_init_tumor_lod))) status[i] = kLocusLowLod;
    }
    count2_[i + 1] = count2_[i] + (status[i] == 0 ? 1 : 0);
  }
  if (filter_flags & kIgnoreNormalLodLoc) return;
  // Step 4: the normal at the surviving candidates; a read without a read
  // group counts as normal and no mapping-quality floor applies.
  for (Read* r : reads) {
    if (readSampleIndex(r) == tumor && tumor >= 0) continue;
    uint32_t db = b, de = e;
    clipToFragment(*r, db, de);
    if (de <= db || count2_[db - b] == count2_[de - b]) continue;
    walk(r, db, de, [&](uint32_t p, char base, int32_t q, bool alt, bool del) {
      const uint32_t i = p - b;
      if (status[i] != 0) return;
      LocusStats& s = stats[i];
      s.flags |= 1;
      ++s.depth;
      if (del ? !deletionCounts : q <= min_base_qual) return;
      // Each normal base is weighed by its own quality (a deletion by the
      // fixed row): a base that says 1 in 200 is wrong is no evidence of 1 in
      // 1000. A heterozygous normal shows either allele with the same chance,
      // (1 - e)/2 + e/6, so the alternate-like term is the reference-like one.
      // A read without qualities (byte 255) says nothing of its error rate:
      // its row would claim 1 in 10^25.5, so it takes the fixed row.
      const auto& own = table_->row(q == 255 ? kDetectQual : q);
      if (alt) {
        ++s.normalAlt;
        s.normalRefSum += own[SomaticBaseTable::kLogError];
        s.normalHetSum += own[SomaticBaseTable::kLogHet];
        if (traced(i)) trace(3, r, base, q, 'N');
      } else {
        ++s.normalRef;
        s.normalRefSum += own[SomaticBaseTable::kLogCorrect];
        s.normalHetSum += own[SomaticBaseTable::kLogHet];
      }
    });
  }
  // Step 5: the normal veto.
  const bool fisher = max_fisher_pv_active > 0 && max_fisher_pv_active < 1;
  for (uint32_t i = 0; i < n; ++i) {
    if (status[i] != 0) continue;
    LocusStats& s = stats[i];
    s.normalLod = s.normalRefSum - s.normalHetSum;
    double p = 0;
    if (fisher) {
      static const int cap = 2000;
      ContingencyTable t;
      t.cell[0] = s.tumorRef;
      t.cell[1] = s.normalRef;
      t.cell[2] = s.tumorAlt;
      t.cell[3] = s.normalAlt;
      p = fisherExactTest(&cap, t, true);
    }
    if (normal >= 0 && (s.flags & 1) &&
        (s.normalLod <= min_noramlLOD_active || (s.normalAlt >= max_normalAlt_active && p >= max_fisher_pv_active)))
      status[i] = kLocusNormalVeto;
  }
}

void DAzideduvedu::Engine::processRegions() {
  static ProfileCounter* counter = get_profile_counter("region");
  ProfileTimer timer(counter);
  const Shard& sh = context->shard;
  uint32_t b, e;
  bool any = false;
  uint32_t lastEnd = 0;
  std::vector<Interval> pieces;
  while (profile.nextRegion(b, e, 50, 300)) {
    any = true;
    lastEnd = e;
    pieces.clear();
    const TraversalItem* items = sh.source && sh.item >= 0 ? sh.source - sh.item : nullptr;
    if (items)
      splitRegion(items, sh.item, Interval{sh.contig, b, e}, 300, pieces);
    else
      for (uint32_t p = b; p < e; p += std::min(300u, e - p)) pieces.push_back({sh.contig, p, std::min(p + 300, e)});
    for (const Interval& piece : pieces) processRegion(piece);
  }
  if (any) regionBegin = lastEnd > 100 ? lastEnd - 100 : 0;
}

Algo::Result* DAzideduvedu::Engine::takeResult() {
  const Shard& s = context->shard;
  profile.truncate(s.source && s.item >= 0 ? s.source->end : s.end);
  processRegions();
  if (area_) {
    FILE* f = area_;
    area_ = nullptr;
    errno = 0;
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), algo_->name.c_str(),
                                          outputs::user_name(areaTemp_).c_str(), std::strerror(errno ? errno : EIO)));
  }
  auto* r = new Result;
  r->inner = VariantCallAlgo::Engine::takeResult();
  r->areaTemp = areaTemp_;
  areaTemp_.clear();
  return r;
}
