// The haplotype caller's GVCF output: reference confidence for the inactive
// stretches between regions, for regions that call nothing, and around the
// variants of called regions, so that every position of the traversal is
// stated once.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "algo/vcall/hap_caller.h"
#include "algo/vcall/hap_ref_confidence.h"
#include "base/profile.h"

namespace {

constexpr uint32_t kBlockFlank = 100;

}  // namespace

void Zizudavovu::Engine::prepareRefModel(uint32_t n) {
  // The scan's arrays are as wide as the model needs or wider, so they
  // serve both.
  if (n > capacity) prepare(n);
  const size_t W = size_t(ploidy) + 1;
  std::fill_n(likelihoods.begin(), size_t(nSamples) * n * W, 0.0);
  std::fill_n(depths.begin(), n, 0u);
  std::fill_n(extensions.begin(), n, 0);
  std::fill_n(softClipMean.begin(), n, 0.0);
  refModelLength_ = n;
}

void Zizudavovu::Engine::addRefModelReads(uint32_t begin, uint32_t end, uint32_t origin, uint32_t limit,
                                          const std::vector<ReadClip>& clips) {
  if (end <= begin || refBuffer.empty() || origin < refFirst) return;
  RefModel m;
  m.table = &static_cast<Zizudavovu*>(algo)->baseLikelihoodTable;
  m.ploidy = ploidy;
  m.minMapQual = min_map_qual;
  m.excludeMask = exclude_mask;
  m.nSamples = nSamples;
  m.origin = origin;
  m.length = refModelLength_;
  m.reference = refBuffer.data() + (origin - refFirst);
  m.limit = std::min(limit, refLast);
  m.likelihoods = likelihoods.data();
  m.depths = depths.data();
  m.indelCounts = extensions.data();
  end = std::min(end, m.limit);
  if (end <= begin) return;
  m.addReads(begin, end, clips);
}

void Zizudavovu::Engine::emitRefModel(uint32_t origin, uint32_t from, uint32_t to) {
  to = std::min(to, refLast);
  if (to <= from || from < origin || from < refFirst) return;
  const size_t off = from - origin, W = size_t(ploidy) + 1;
  // The model never sets the scan's non-reference bit, so the depths read
  // as plain counts.
  addRefConfidence(from, to, refBuffer.data() + (from - refFirst), reinterpret_cast<const int32_t*>(depths.data()) + off,
                   likelihoods.data() + off * W, ploidy);
}

void Zizudavovu::Engine::calcInactive(uint32_t b, uint32_t e) {
  static ProfileCounter* clipRegion = get_profile_counter("clip_region");
  static ProfileCounter* calcInactiveCounter = get_profile_counter("calc_inactive");
  const uint32_t contigLength = context->contig ? context->contig->length : e + kBlockFlank;
  const Interval w{context->shard.contig, b > kBlockFlank ? b - kBlockFlank : 0, std::min(contigLength, e + kBlockFlank)};
  std::vector<Read*> reads;
  fetchRegion(w, reads);
  if (refBuffer.empty()) return;
  {
    ProfileTimer timer(clipRegion);
    inactiveClips_.clear();
    buildReadClips(w.begin, w.end, min_base_qual, reads, inactiveClips_, clip_flags);
    linkOverlappingMates(inactiveClips_);
  }
  const int32_t level = dbglocLevel(w);
  std::unique_lock<std::mutex> debugLock;
  if (level > 0) {
    debugLock = std::unique_lock<std::mutex>(debugOutputMutex());
    std::fprintf(stderr, "@%s:%u-%u ", w.contig, b + 1, e);
    std::fprintf(stderr, "%s:%u-%u\n", w.contig, w.begin + 1, w.end);
    if (level & 2) dumpReadClips(stderr, inactiveClips_);
  }
  {
    ProfileTimer timer(calcInactiveCounter);
    prepareRefModel(e - b);
    addRefModelReads(b, e, b, w.end, inactiveClips_);
  }
  emitRefModel(b, b, e);
}

void Zizudavovu::Engine::calcGap(AssemblyTask* t) {
  if (t->gap.end <= t->gap.begin) return;
  // The items of the piece the task was made in: the walker may be on a
  // later one by now.
  std::vector<Interval> pieces;
  splitRegion(t->items, t->items ? t->item : -1, t->gap, uint32_t(max_region_size), pieces);
  for (const Interval& piece : pieces) calcInactive(piece.begin, piece.end);
}

void Zizudavovu::Engine::beginRegionRefConfidence(AssemblyTask* t) {
  gvcfCursor_ = t->active.begin;
  refModelReady_ = false;
}

void Zizudavovu::Engine::rebuildTaskClips(AssemblyTask* t, uint32_t begin, uint32_t end) {
  static ProfileCounter* clipRegion = get_profile_counter("clip_region");
  ProfileTimer timer(clipRegion);
  t->clips.clear();
  buildReadClips(begin, end, min_base_qual, t->reads, t->clips, clip_flags);
  linkOverlappingMates(t->clips);
}

void Zizudavovu::Engine::refConfidenceBefore(AssemblyTask* t, uint32_t p, const std::vector<ReadClip>& regionClips,
                                             uint32_t paddedEnd) {
  static ProfileCounter* calcInactiveCounter = get_profile_counter("calc_inactive");
  const Interval& a = t->active;
  if (!refModelReady_) {
    // At the first written variant: the flanks outside the callable span
    // from the task's reads, the callable span from the region's own clips.
    ProfileTimer timer(calcInactiveCounter);
    refModelReady_ = true;
    const uint32_t contigLength = context->contig ? context->contig->length : a.end + kBlockFlank;
    prepareRefModel(a.end - a.begin);
    const uint32_t cb = std::clamp(t->callable.begin, a.begin, a.end);
    const uint32_t ce = std::clamp(t->callable.end, cb, a.end);
    if (a.begin < cb) {
      const uint32_t limit = std::min(cb + kBlockFlank, contigLength);
      rebuildTaskClips(t, a.begin > kBlockFlank ? a.begin - kBlockFlank : 0, limit);
      addRefModelReads(a.begin, cb, a.begin, limit, t->clips);
    }
    if (cb < ce) addRefModelReads(cb, ce, a.begin, paddedEnd, regionClips);
    if (ce < a.end) {
      const uint32_t limit = std::min(a.end + kBlockFlank, contigLength);
      rebuildTaskClips(t, ce > kBlockFlank ? ce - kBlockFlank : 0, limit);
      addRefModelReads(ce, a.end, a.begin, limit, t->clips);
    }
  }
  emitRefModel(a.begin, std::max(gvcfCursor_, a.begin), std::min(p, a.end));
}

void Zizudavovu::Engine::finishRegionRefConfidence(AssemblyTask* t) {
  static ProfileCounter* calcInactiveCounter = get_profile_counter("calc_inactive");
  const Interval& a = t->active;
  if (a.end <= a.begin) return;
  if (!refModelReady_) {
    // Nothing written: the whole active region from the task's clips.
    ProfileTimer timer(calcInactiveCounter);
    refModelReady_ = true;
    const uint32_t contigLength = context->contig ? context->contig->length : a.end + kBlockFlank;
    prepareRefModel(a.end - a.begin);
    addRefModelReads(a.begin, a.end, a.begin, std::min(a.end + kBlockFlank, contigLength), t->clips);
  }
  if (gvcfCursor_ < a.end) emitRefModel(a.begin, std::max(gvcfCursor_, a.begin), a.end);
}
