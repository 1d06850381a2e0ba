/*
 * Sorts read pairs into nested maps that lead from one end's contig and position to its mate's,
 * and from there to the table entry. Each index builder clears the index and then walks the table,
 * filing two-ended entries from both ends and one-ended entries once. The index holds bare
 * pointers into the table, so it is valid only while those entries stay there. Counting reads into
 * search ranges is separate and touches neither table nor index.
 */
#include "algo/TNsv/sv_pair_index.h"

#include <cstdio>

namespace {

void ResetIndex(PairEndIndex& index) {
  index.assign(2, std::vector<std::vector<PairEndMap>>{std::vector<PairEndMap>(2), std::vector<PairEndMap>(3),
                                                        std::vector<PairEndMap>(3)});
}

// The map of `group` numbered `which`; null for a sample or slot the index
// does not have.
PairEndMap* MapOf(PairEndIndex& index, const PairEntry& e, size_t group, int64_t which) {
  if (e.sample < 0 || size_t(e.sample) >= index.size()) return nullptr;
  auto& maps = index[size_t(e.sample)][group];
  if (which < 0 || size_t(which) >= maps.size()) return nullptr;
  return &maps[size_t(which)];
}

// Files the entry twice, once from each end, so a lookup at either position finds it. In group 0
// the end's number picks the map, while other groups put both views into the one map of e.slot.
void AddPair(PairEndIndex& index, PairEntry& e, size_t group) {
  for (size_t i = 0; i < 2; ++i) {
    PairEndMap* m = MapOf(index, e, group, group == 0 ? int64_t(i) : int64_t(e.slot));
    if (!m) continue;
    const PairEnd& me = *e.ends[i];
    const PairEnd& other = *e.ends[1 - i];
    (*m)[me.contig][me.pos][other.contig][other.pos].push_back(&e);
  }
}

// With no mate position to use, contig -1 and position 0 fill the mate levels of the map.
void AddSingle(PairEndIndex& index, PairEntry& e) {
  PairEndMap* m = MapOf(index, e, 2, e.slot);
  if (!m) return;
  const PairEnd& me = *e.ends[0];
  (*m)[me.contig][me.pos][-1][0].push_back(&e);
}

// Indexes one entry with the size checks; false when it was left out.
bool IndexEntry(PairEndIndex& index, PairEntry& e, bool verbose, size_t count, bool checks) {
  static const char* const kNames[] = {"AI", "AO", "H"};
  switch (e.mode) {
    case 0:
    case 1:
      // The checks flag turns only the messages on or off; an entry with the wrong number of ends
      // is left out either way, so AddPair can rely on two.
      if (e.ends.size() != 2) {
        if (checks && verbose) fprintf(stderr, "Wrong %s PE sizes (2) %zu\n", kNames[e.mode], count);
        return false;
      }
      AddPair(index, e, size_t(e.mode));
      return true;
    case 2:
      if (e.ends.size() != 1) {
        if (checks && verbose) fprintf(stderr, "Wrong H PE sizes (1) %zu\n", count);
        return false;
      }
      AddSingle(index, e);
      return true;
    default:
      if (checks) fprintf(stderr, "Unrecognized pair mode: %d\n", e.mode);
      return false;
  }
}

}  // namespace

void IndexPairEnds(PairTable& table, PairEndIndex& index, bool verbose) {
  ResetIndex(index);
  size_t count = 0;
  for (auto& [name, e] : table) {
    ++count;
    IndexEntry(index, e, verbose, count, true);
    if (verbose && count % 10000 == 0) fprintf(stderr, "\rProcessed %zu", count);
  }
  if (verbose) fprintf(stderr, "\rAfter sorting, there are %zu pair ends\n", table.size());
}

void IndexOpenPairEnds(PairTable& table, PairEndIndex& index) {
  ResetIndex(index);
  for (auto& [name, e] : table)
    if (!e.done) IndexEntry(index, e, false, 0, false);
}

// Prunes the table and indexes what stays in one walk. An entry is indexed only once it is known
// to stay, so the new index never points to an erased node, and std::map keeps the other nodes in
// place during erasure.
void FilterAndIndexPairEnds(PairTable& table, const std::vector<std::string>& remove, PairEndIndex& index,
                            bool verbose) {
  if (verbose) fprintf(stderr, "ring step 1, there are %zu pair ends\n", table.size());
  for (const std::string& n : remove) {
    table.erase(n);
    if (verbose) fprintf(stderr, "Removing %s\n", n.c_str());
  }
  if (verbose) fprintf(stderr, "Before filtering, there are %zu pair ends\n", table.size());
  ResetIndex(index);
  size_t count = 0;
  for (auto it = table.begin(); it != table.end();) {
    PairEntry& e = it->second;
    ++count;
    bool kept = false;
    if (e.mode == 2 && e.ends.size() == 1) {
      AddSingle(index, e);
      kept = true;
    } else if ((e.mode == 0 || e.mode == 1) && e.ends.size() == 2) {
      PairEnd& a = *e.ends[0];
      PairEnd& b = *e.ends[1];
      // The ends must name each other: ends at 100 and 400 need mate positions 400 and 100. Each
      // then receives the other's third value as its fifth.
      if (a.pos == b.matePos && b.pos == a.matePos) {
        a.fifth = b.third;
        b.fifth = a.third;
        AddPair(index, e, size_t(e.mode));
        kept = true;
      } else if (verbose) {
        fprintf(stderr, "Unmatched read pos %s\n", it->first.c_str());
      }
    } else if (e.mode < 0 || e.mode > 2) {
      fprintf(stderr, "Unrecognized pair mode: %d\n", e.mode);
    }
    it = kept ? std::next(it) : table.erase(it);
    if (verbose && count % 10000 == 0) fprintf(stderr, "\rProcessed %zu", count);
  }
  if (verbose) fprintf(stderr, "\rAfter filtering, there are %zu pair ends\n", table.size());
}

void CountRangeSupportTable(const RangeTable& selection, const std::string& mateContig, uint32_t pos, uint32_t group,
                            bool flag, int side, uint32_t matePos, RangeCountTable& counts,
                            const std::vector<std::string>& names) {
  if (group >= selection.size() || side < 0 || size_t(side) >= selection[group].size()) return;
  const RangeCell& cell = selection[group][size_t(side)];
  if (!cell.present) return;
  // Lower bounds rise along the map, so the walk can stop at the first one above pos. The end is
  // exclusive: a range from 100 to 200 takes 199 but not 200.
  for (auto it = cell.starts.begin(); it != cell.starts.end() && it->first <= pos; ++it)
    for (size_t i = 0; i < it->second.size(); ++i) {
      const RangeEntry& r = it->second[i];
      if (!(pos < r.end)) continue;
      if (group != 2) {
        const int32_t pc = r.record ? r.record->contig2 : -1;
        if (pc < 0 || size_t(pc) >= names.size() || names[size_t(pc)] != mateContig) continue;
        if (!(r.low <= matePos && matePos < r.high)) continue;
      }
      ++counts[{group, side, it->first, i}][flag ? 1 : 0];
    }
}
