// The engine's window scan: reference against non-reference evidence per
// position, turned into activity probabilities for the activity profile.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/vcall/hap_caller.h"
#include "base/log10_math.h"
#include "readdata/bam/merged_header.h"
#include "base/profile.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// The reads of a stretch: no unmapped, secondary, QC-failed or duplicate
// reads, and none with an unknown mapping quality.
constexpr uint32_t kScanReadMask = 0x40704;
// Scanning rows start here; deletions are scored as quality-30 mismatches.
constexpr int32_t kScanRows = 257;
constexpr int32_t kDeletionRow = kScanRows + 30;
constexpr uint32_t kLag = 100;
// The longest stretch scanned at once past a piece's end.
constexpr uint32_t kChunk = 1000;

bool isTraversalFlank(int32_t kind) {
  return kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL || kind == CIGAR_KIND_SOFT;
}

}  // namespace

void buildRefLikelihoodTable(RefLikelihoodTable& t, int32_t p) {
  t.ploidy = p;
  t.rows.assign(513, {});
  auto mixed = [&](double c, double w, std::vector<double>& row, int32_t ploidy) {
    row.assign(size_t(ploidy) + 1, 0.0);
    row[0] = c;
    row[size_t(ploidy)] = w;
    const double l = std::log10(double(ploidy));
    for (int32_t k = 1; k < ploidy; ++k)
      row[size_t(k)] = approx_log10_sum(std::log10(double(ploidy - k)) + c, std::log10(double(k)) + w) - l;
  };
  for (int32_t q = 0; q < 256; ++q) {
    const double e = std::pow(10.0, -q / 10.0);
    const double c = std::log10(1.0 - e), w = -q / 10.0 - std::log10(3.0);
    mixed(c, w, t.rows[size_t(q)], p);
    if (p == 1) {
      mixed(c, w, t.rows[size_t(257 + q)], 2);
    }
  }
  mixed(std::log10(1.0 - std::pow(10.0, -4.5)), -4.5, t.rows[256], p);
  if (p > 1)
    for (int32_t q = 0; q < 256; ++q) t.rows[size_t(257 + q)] = t.rows[size_t(q)];
}

int32_t depthEstimate(const PositionTrack<int32_t>& depth, int32_t w, uint32_t b, uint32_t e) {
  const int64_t n = int64_t(depth.size()), s = depth.base();
  if (w <= 0 || n <= w) return 0;
  const int64_t h = w / 2;
  int64_t end = std::min<int64_t>(e, s + n - w + h);
  const int64_t i = std::max<int64_t>(b, s + h);
  if (i >= end) return 0;
  // A sliding sum over the track, one position at a time.
  int64_t sum = 0;
  const int64_t first = i - s - h;
  for (int64_t k = 0; k < w; ++k) sum += depth.at(uint32_t(s + first + k));
  int64_t m = sum;
  for (int64_t x = i + 1; x <= end; ++x) {
    const int64_t from = x - s - h;
    sum += depth.at(uint32_t(s + from + w - 1)) - depth.at(uint32_t(s + from - 1));
    m = std::min(m, sum);
  }
  return int32_t((w + m - 1) / w);
}

void scanMargins(uint32_t start, uint32_t end, uint64_t contigLength, uint32_t maxExtension, int32_t maxRegionSize,
                 uint32_t& begin, uint32_t& stop) {
  const uint32_t x = std::max<uint32_t>(100, maxExtension);
  begin = start > x ? start - x : 0;
  stop = uint32_t(std::min<uint64_t>(contigLength, uint64_t(end) + x + 2 * uint64_t(std::max(maxRegionSize, 0))));
}

std::vector<std::pair<uint32_t, uint32_t>> scanStretches(uint32_t shardStart, uint32_t shardEnd, uint32_t marginBegin,
                                                          uint32_t marginEnd, uint32_t b, uint32_t e) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Reads starting up to 100 bases after a position must be in the cache
  // before the position is judged.
  const uint32_t s = b > kLag ? b - kLag : 0;
  const uint32_t t = e > kLag ? e - kLag : 0;
  if (b == shardStart && marginBegin < s) out.push_back({marginBegin, s});
  if (s < t) out.push_back({s, t});
  if (e == shardEnd && t < marginEnd) out.push_back({t, marginEnd});
  return out;
}

// ------------------------------------------------------------------ Engine

Zizudavovu::Engine::Engine(WalkerContext* ctx, Zizudavovu* a)
    : VariantCallAlgo::Engine(ctx, a), Param(a->param), table_(&a->baseLikelihoodTable) {
  scanPloidy = std::max(ploidy, 2);
  nSamples = std::max<int32_t>(1, int32_t(a->header.samples.size()));
  sampleLikelihoods_.resize(size_t(nSamples));
  siteAlleles_.push_back({SYMBOLIC_ALLELE_CODES + kSymbolicNonRef, 1, 0});
  if (a->bamWriter) partWriter = std::make_unique<HapBamWriter>(*a->bamWriter);
  profile.spread = profile_spread;
}

Zizudavovu::Engine::~Engine() {
  for (AssemblyTask* t : tasks) {
    // A task still on the pool writes into its own record: let it finish.
    if (t->done.valid()) t->done.wait();
    delete t;
  }
}

void Zizudavovu::Engine::prepare(uint32_t length) {
  if (length > capacity) {
    capacity = length;
    likelihoods.resize(size_t(nSamples) * length * size_t(scanPloidy + 1));
    depths.resize(length);
    extensions.resize(length);
    softClipMean.resize(length);
    softClipCount.resize(length);
  }
  std::fill(likelihoods.begin(), likelihoods.end(), 0.0);
  std::fill(depths.begin(), depths.end(), 0u);
  std::fill(extensions.begin(), extensions.end(), 0);
  std::fill(softClipMean.begin(), softClipMean.end(), 0.0);
  std::fill(softClipCount.begin(), softClipCount.end(), 0);
}

void Zizudavovu::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  calledEnd = 0;
  beginPiece();
  if (partWriter) {
    partPath = tempfile(static_cast<Zizudavovu*>(algo)->bamOutputPath, 0);
    partWriter->open(partPath.c_str());
  }
}

void Zizudavovu::Engine::beginItem() {
  // The range of this piece begins when the earlier pieces' tasks are
  // completed (finishPiece).
  const uint32_t keep = std::min(regionBegin, heldFrom);
  beginPiece();
  if (tasks.empty()) return;
  // Those tasks hold reads of the cache: its window must not pass them, nor
  // go back for this piece's margin, which starts the cache over. They ask
  // for nothing new: the reads between them and this piece's margin (the
  // gap between two intervals) are never loaded.
  if (context->reads && regionBegin < context->reads->windowBegin) {
    completeTasks(true);
    regionBegin = scanBegin_;
  } else {
    heldFrom = keep;
  }
}

void Zizudavovu::Engine::beginPiece() {
  const Shard& s = context->shard;
  const bool inItem = s.source && s.item >= 0;
  const uint32_t itemBegin = inItem ? s.source->begin : s.start;
  itemEnd_ = inItem ? s.source->end : s.end;
  profile.reset(int32_t(itemBegin));
  const uint64_t contigLength = context->contig ? context->contig->length : s.end;
  // A piece that starts or ends inside its interval has a neighbour there:
  // the GVCF output is handed over at a point past the border.
  handingIn_ = emitMode == kEmitGVCF && inItem && s.start > itemBegin;
  handingOut_ = emitMode == kEmitGVCF && inItem && s.end < itemEnd_;
  uint32_t unused = 0;
  scanMargins(s.start, itemEnd_, contigLength, profile.maxExtension(), max_region_size, unused, itemMarginEnd_);
  // The handover point lies within the horizon of the border: a window and
  // a region past the end of a chain of regions up to three regions long.
  // Finding it needs the profile final up to the horizon and a region more,
  // which the margin past the horizon covers.
  const uint32_t step = context->windowStep ? std::min<uint32_t>(context->windowStep, 10000) : 10000;
  const uint32_t horizon = 4 * uint32_t(max_region_size) + step;
  const uint32_t reach = handingOut_ ? uint32_t(std::min<uint64_t>(itemEnd_, uint64_t(s.end) + horizon)) : s.end;
  scanMargins(s.start, reach, contigLength, profile.maxExtension(), max_region_size, regionBegin, regionEnd);
  scanBegin_ = regionBegin;
  if (handingIn_) handIn_.reset(s.start, horizon, itemEnd_, uint32_t(max_region_size));
  if (handingOut_) handOut_.reset(s.end, horizon, itemEnd_, uint32_t(max_region_size));
  updateEmitRange();
  lastRegionBegin = lastRegionEnd = s.start;
  const uint32_t half = uint32_t(resample_read_len / 2);
  depthTrack.clear(regionBegin > half ? regionBegin - half : 0);
  activityTrack.clear(regionBegin);
}

void Zizudavovu::Engine::process(uint32_t b, uint32_t e) {
  const Shard& sh = context->shard;
  if (handingOut_ && e == sh.end) {
    continueAsUnsharded(b);
    return;
  }
  for (const auto& [x, y] : scanStretches(sh.start, sh.end, scanBegin_, regionEnd, b, e)) scanWindow(x, y);
  processRegions(false);
}

void Zizudavovu::Engine::continueAsUnsharded(uint32_t b) {
  const Shard& sh = context->shard;
  const uint64_t step = context->windowStep ? context->windowStep : uint64_t(UINT32_MAX);
  // Short of the interval end the piece asked for reads up to a margin past
  // the horizon, and the point is known before the scan gets there.
  const uint32_t cap = regionEnd < itemMarginEnd_ && regionEnd > kLag ? regionEnd - kLag : UINT32_MAX;
  for (uint64_t wb = b; wb < itemEnd_;) {
    const uint32_t we = uint32_t(std::min<uint64_t>((wb / step + 1) * step, itemEnd_));
    const auto stretches = scanStretches(sh.start, itemEnd_, scanBegin_, itemMarginEnd_, uint32_t(wb), we);
    // In chunks: a pass inside a window cuts the same regions as the pass at
    // its end and ends no inactive stretch, and the point is usually known
    // long before a long window ends.
    for (size_t k = 0; k < stretches.size(); ++k) {
      const auto [x, y] = stretches[k];
      for (uint32_t c = x; c < y && c < cap;) {
        const uint32_t d = std::min({y - c > kChunk ? c + kChunk : y, cap});
        scanWindow(c, d);
        processRegions(false, d == y && k + 1 == stretches.size());
        if (handOut_.known()) return;
        c = d;
      }
    }
    if (stretches.empty()) processRegions(false);
    if (handOut_.known()) return;
    if (we > cap) {
      // Not reached: everything up to the horizon is settled by then.
      handOut_.stop(UINT32_MAX - 1, false, false);
      updateEmitRange();
      processRegions(false, false);
      return;
    }
    wb = we;
  }
}

void Zizudavovu::Engine::scanWindow(uint32_t b, uint32_t e) {
  if (e <= b) return;
  static ProfileCounter* fetchRef = get_profile_counter("fetch_ref");
  static ProfileCounter* fetch = get_profile_counter("fetch");
  static ProfileCounter* calc = get_profile_counter("calc");
  static ProfileCounter* active = get_profile_counter("active");
  static ProfileCounter* tracker = get_profile_counter("tracker");
  prepare(e - b);
  {
    ProfileTimer timer(fetchRef);
    refBuffer.resize(e - b);
    const int32_t n = context->reference->fetch(context->shard.contig, b, e, refBuffer.data());
    if (n <= 0) return;
    e = b + uint32_t(n);
    refFirst = b;
    refLast = e;
  }
  reads_.clear();
  {
    ProfileTimer timer(fetch);
    context->reads->getReads(b, e, kScanReadMask, reads_);
  }
  // Evidence outside the traversal intervals never makes a region, so it is
  // not gathered: the scan margins of a short interval are mostly outside.
  const Shard& sh = context->shard;
  std::vector<uint8_t> inside(e - b, 0);
  uint32_t from = e, to = b;
  if (sh.item >= 0 && sh.source) {
    const TraversalItem* first = sh.source - sh.item;
    for (int32_t k = sh.item; k >= 0; --k) {
      const TraversalItem& it = first[k];
      if (std::strcmp(it.contig, sh.contig) != 0 || it.end <= b) break;
      const uint32_t x = std::max(b, it.begin), y = std::min(e, it.end);
      if (x >= y) continue;
      from = std::min(from, x);
      to = std::max(to, y);
      for (uint32_t p = x; p < y; ++p) inside[p - b] = 1;
    }
  }
  if (!reads_.empty() && from < to) {
    ProfileTimer timer(calc);
    collectEvidence(b, e, refBuffer.data(), reads_, from, to);
  }
  for (uint32_t i = 0; i < e - b; ++i)
    if (!inside[i]) depths[i] = 0;
  probs_.assign(e - b, 0.0);
  exts_.assign(e - b, 0);
  {
    ProfileTimer timer(active);
    if (!reads_.empty()) calcActivity(b, e, probs_.data(), exts_.data());
    if (given) {
      given->fetch(std::max(regionBegin, scanBegin_), e);
      givenLines_.clear();
      given->getRecords(b, e, givenLines_);
      for (VCFLine* l : givenLines_) {
        if (l->pos < b || l->pos >= e) continue;
        const char* f = l->column(VCFLine::kFilter);
        if (std::strcmp(f, ".") != 0 && std::strcmp(f, "PASS") != 0) continue;
        if (!givenRefMatches(l->pos, l->column(VCFLine::kRef), true)) continue;
        probs_[l->pos - b] = 1.0;
        exts_[l->pos - b] = 0;
      }
    }
  }
  ProfileTimer timer(tracker);
  profile.add(b, e, probs_.data(), exts_.data());
  depthValues_.resize(e - b);
  activityValues_.resize(e - b);
  for (uint32_t i = 0; i < e - b; ++i) {
    depthValues_[i] = int32_t(depths[i] & ~kNonRef);
    activityValues_[i] = -probs_[i];
  }
  depthTrack.store(b, e, depthValues_.data());
  activityTrack.store(b, e, activityValues_.data());
}

void Zizudavovu::Engine::collectEvidence(uint32_t b, uint32_t e, const char* reference,
                                         const std::vector<Read*>& reads, uint32_t from, uint32_t to) {
  const int32_t width = scanPloidy + 1;
  const uint32_t len = e - b;
  from = std::max(from, b);
  to = std::min(to, e);
  if (from >= to) return;
  auto addRow = [&](double* acc, const std::vector<double>& row, bool reversed) {
    if (reversed)
      for (int32_t k = 0; k < width; ++k) acc[k] += row[size_t(scanPloidy - k)];
    else
      for (int32_t k = 0; k < width; ++k) acc[k] += row[size_t(k)];
  };
  for (Read* r : reads) {
    if (int32_t(r->mapq) < min_map_qual || r->pos >= to || r->end <= from) continue;
    int32_t sample = r->readGroup ? r->readGroup->sampleIndex : 0;
    if (sample < 0 || sample >= nSamples) sample = 0;
    double* lk = likelihoods.data() + size_t(sample) * len * size_t(width);
    // Depth over the read's fragment: bases past a short fragment's mate end
    // are adapter.
    uint32_t db = from, de = to;
    clipToFragment(*r, db, de);
    for (uint32_t p = db; p < de; ++p) ++depths[p - b];
    int left = 0, right = 0;
    r->countClippedBases(left, right, 29);
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    CigarBlock blk;
    // Blocks are cut at the stretch, as edges are judged there; only their
    // positions in [from, to) are scored.
    r->initBlocks(blk, b, e, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (r->nextBlock(blk)) {
      if (blk.kind == CIGAR_KIND_DEL) {
        if (min_base_qual > 29) continue;
        const int32_t x = std::max(blk.refBegin, int32_t(from)), y = std::min(blk.refEnd, int32_t(to));
        for (int32_t p = x; p < y; ++p) {
          addRow(lk + size_t(p - int32_t(b)) * size_t(width), table_->row(kDeletionRow), true);
          depths[uint32_t(p) - b] |= kNonRef;
        }
        continue;
      }
      const int32_t x = std::max(blk.refBegin, int32_t(from)), y = std::min(blk.refEnd, int32_t(to));
      for (int32_t p = x, o = blk.readBegin + (x - blk.refBegin); p < y; ++p, ++o) {
        const int32_t q = quals[o];
        if (q <= min_base_qual) continue;
        const uint32_t i = uint32_t(p) - b;
        const bool firstEdge = p == blk.refBegin && isTraversalFlank(blk.prevKind);
        const bool lastEdge = p + 1 == blk.refEnd && isTraversalFlank(blk.nextKind);
        double* acc = lk + size_t(i) * size_t(width);
        if (!firstEdge && !lastEdge && bases[o] == reference[i]) {
          addRow(acc, table_->row(kScanRows + q), false);
          continue;
        }
        addRow(acc, table_->row(kScanRows + q), true);
        depths[i] |= kNonRef;
        // Soft clips hint at an event nearby: remember how long they are.
        const bool clipEdge = (firstEdge && blk.prevKind == CIGAR_KIND_SOFT) ||
                              (lastEdge && blk.nextKind == CIGAR_KIND_SOFT);
        if (clipEdge) {
          const int32_t S = (firstEdge && blk.prevKind == CIGAR_KIND_SOFT) ? left : right;
          const int32_t c = ++softClipCount[i];
          softClipMean[i] += (S - softClipMean[i]) / c;
        }
      }
    }
  }
}

void Zizudavovu::Engine::calcActivity(uint32_t b, uint32_t e, double* probabilities, int32_t* ext) {
  const int32_t width = scanPloidy + 1;
  const uint32_t len = e - b;
  const double cc = std::min(callConf, 4.0), ec = std::min(emitConf, 4.0);
  for (uint32_t i = 0; i < len; ++i) {
    probabilities[i] = -0.0;
    ext[i] = 0;
    if (!(depths[i] & kNonRef)) continue;
    depths[i] &= ~kNonRef;
    bool any = false;
    for (int32_t s = 0; s < nSamples; ++s) {
      const double* v = likelihoods.data() + (size_t(s) * len + i) * size_t(width);
      GenotypeLikelihoods& g = sampleLikelihoods_[size_t(s)];
      g.likelihoods.clear();
      if (v[0] == 0) continue;
      any = true;
      g.ploidy = scanPloidy;
      const double mx = *std::max_element(v, v + width);
      g.likelihoods.resize(size_t(width));
      for (int32_t k = 0; k < width; ++k) g.likelihoods[size_t(k)] = std::round((v[k] - mx) * -10.0) * -0.1;
    }
    if (!any) continue;
    std::vector<Allele> alts = siteAlleles_;
    double qual = 0;
    if (calcQual(alts, sampleLikelihoods_, qual, kEmitVariant, true, cc, ec) > 0) {
      probabilities[i] = 1.0 - std::pow(10.0, -qual / 10.0);
      ext[i] = softClipMean[i] > 6 ? int32_t(softClipMean[i]) : 0;
    } else {
      probabilities[i] = -qual;
    }
  }
}
