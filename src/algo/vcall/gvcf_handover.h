// Where two neighbouring shards of one traversal interval hand the haplotype
// caller's GVCF output over to each other.
//
// The reference model of an inactive position depends on the piece of the
// inactive stretch it is computed in (its read window ends 100 bases past
// the piece), and an unsharded run cuts those stretches at region ends and
// at its window ends: a shard that starts its stretch at its own border
// states the positions near it otherwise. So neither shard writes up to the
// border. The handover point is a position past the border that both find
// from what they see exactly (the activity of the positions from the border
// on), after which the later shard cuts regions and stretches as the
// unsharded run does: the earlier shard writes everything before it, going
// on past its end as the unsharded run would, the later one everything from
// it on.
//
// With q0 the first position at or after the border that no active region
// covers, the point is the first of:
//   - the begin of the first region after q0 (a quiet position lies before
//     it, so both shards cut that region and everything after it alike);
//   - the first end of an unsharded run's window (its profile-ready
//     position) at least maxRegion bases after q0 (nothing is active in
//     between, so both shards end an inactive stretch exactly there);
//   - border + horizon (a chain of regions crossing it: the later shard may
//     cut that chain differently, as it may cut the calls there);
//   - the end of the traversal interval.
// Each candidate only grows with the border, so the points of consecutive
// borders never cross: every position is written by exactly one shard.
#pragma once

#include <cstdint>

class GvcfHandover {
 public:
  static constexpr uint32_t kUnknown = 0xffffffffu;

  // A new border; `limit` is the end of its traversal interval.
  void reset(uint32_t border, uint32_t horizon, uint32_t limit, uint32_t maxRegion);
  // A region [b, e) cut from the activity profile, before any splitting, in
  // the order they are cut.
  void region(uint32_t b, uint32_t e);
  // The end of one cutting pass: where the profile stopped (r), whether r is
  // the start of an active stretch still open, and whether the pass is the
  // one an unsharded run makes at the end of one of its windows.
  void stop(uint32_t r, bool pending, bool windowEnd);

  bool known() const { return point_ != kUnknown; }
  // The handover point, kUnknown until it is known.
  uint32_t point() const { return point_; }

 private:
  void settle(uint32_t at);

  uint32_t horizonEnd_ = 0;
  uint32_t limit_ = 0;
  uint32_t maxRegion_ = 0;
  uint32_t covered_ = 0;  // every position in [border, covered_) is in a region
  uint32_t quiet_ = kUnknown;  // q0
  uint32_t point_ = kUnknown;
};
