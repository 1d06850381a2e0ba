/*
 * Converts a depth into a number of clips and, when the input exceeds it, finds one cap for the
 * bins of start positions, so that small bins pass whole and full ones share the rest of the
 * target.
 */
#include "algo/assembler/read_resample.h"

#include <algorithm>

void resampleReadClips(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int32_t refLen, int32_t depth) {
  // in and out must be different vectors, as out is emptied before in is read.
  out.clear();
  if (in.empty()) return;
  uint32_t minPos = in[0].read->pos;
  int32_t maxLen = 0;
  for (const ReadClip& c : in) {
    minPos = std::min(minPos, c.read->pos);
    maxLen = std::max(maxLen, c.read->len);
  }
  if (maxLen <= 0) return;
  const int64_t L = int64_t(refLen) + maxLen;
  if (L <= 0) return;
  // 64 bits: at high depth the product passes 2^31.
  const int64_t target = int64_t(depth) * L / maxLen;
  // With refLen 300, maxLen 100 and depth 1000, L is 400 and target 4000: up to 4000 clips pass
  // unchanged.
  if (target >= int64_t(in.size())) {
    out = in;
    return;
  }
  out.reserve(size_t(std::max<int64_t>(target, 0)));
  std::vector<std::vector<const ReadClip*>> bins(static_cast<size_t>(L));
  std::vector<int64_t> counts(static_cast<size_t>(L), 0);
  for (const ReadClip& c : in) {
    int64_t b = int64_t(c.read->pos) - int64_t(minPos);
    if (b >= L) b = L - 1;
    if (b < 0) b = 0;
    ++counts[size_t(b)];
    bins[size_t(b)].push_back(&c);
  }
  std::sort(counts.begin(), counts.end());
  // Four bins of 0, 1, 5 and 10 clips with target 8: the cap starts at 2, the small bins leave
  // their unused share to the others, and it rises to 7 / 2 = 3, which keeps 0 + 1 + 3 + 3 = 7
  // clips.
  int64_t n = L, remaining = target, cap = 0;
  for (int64_t c : counts) {
    cap = remaining / n;
    if (c >= cap) break;
    remaining -= c;
    if (--n == 0) break;
  }
  // A target below the bin count would give cap 0 and drop every read:
  // keep at least one clip of each non-empty bin.
  cap = std::max<int64_t>(cap, 1);
  for (std::vector<const ReadClip*>& bin : bins) {
    if (int64_t(bin.size()) > cap) {
      minimalStandardShuffle(bin);
      for (int64_t j = 0; j < cap; ++j) out.push_back(*bin[size_t(j)]);
    } else {
      for (const ReadClip* c : bin) out.push_back(*c);
    }
  }
}
