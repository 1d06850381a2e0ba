// Mate fixing: the mate bits 0x8/0x20 of a read must describe its mate's
// 0x4/0x10, and its template length must follow from the two reads. The mate
// is in the window, or known from the score-info record it left here.
#include <cstdlib>
#include <vector>

#include "algo/readproc/dedup.h"
#include "base/profile.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

int32_t readContigIndex(const Read* r) { return r->contigName() ? r->tid : -1; }
int32_t mateContigIndex(const Read* r) { return r->mateContigName() ? r->mtid : -1; }

bool ownedRead(const Read* r, uint32_t lb, uint32_t pb, uint32_t pe) {
  return r->pos >= lb && r->pos < pe && r->end > pb;
}

namespace {
// The mate lies close enough to have been in the window (or its place is
// unknown): no score-info lookup.
bool mateIsNear(const Dedup::Param& p, const Read* r) {
  int32_t t = readContigIndex(r), m = mateContigIndex(r);
  if (t == m || t < 0 || m < 0) return std::llabs(int64_t(r->pos) - int64_t(r->mpos)) < p.pairStartDistThr;
  return false;
}
}  // namespace

void fixMatePair(MateFixMap& fixes, Read* a, Read* b, uint32_t lb, uint32_t pb, uint32_t pe) {
  Read* f = (b->flag & BAM_FREAD1) ? b : a;
  Read* s = f == a ? b : a;
  uint16_t ff = f->flag, sf = s->flag;
  syncMateFlags(&ff, &sf);
  int32_t I = calcInsertSize(readContigIndex(f), f->flag, int32_t(f->pos), int32_t(f->end), readContigIndex(s),
                             s->flag, int32_t(s->pos), int32_t(s->end));
  if ((ff != f->flag || I != f->isize) && ownedRead(f, lb, pb, pe)) fixes[f] = MateFix{ff, I};
  if ((sf != s->flag || s->isize != -I) && ownedRead(s, lb, pb, pe)) fixes[s] = MateFix{sf, -I};
}

void fixMateFromInfo(MateFixMap& fixes, Read* r, const MateRecord& rec, uint32_t lb, uint32_t pb, uint32_t pe) {
  if (!ownedRead(r, lb, pb, pe)) return;
  uint16_t rf = r->flag, mf = uint16_t(rec.flagWord & 0xffff);
  syncMateFlags(&rf, &mf);
  int32_t I = calcInsertSize(readContigIndex(r), rf, int32_t(r->pos), int32_t(r->end), mateContigIndex(r), mf,
                             int32_t(r->mpos), rec.end);
  if (rf != r->flag || I != r->isize) fixes[r] = MateFix{rf, I};
}

const MateRecord* lookupMateInfo(const Dedup::Param& p, const MateInfoBase& info, const Read* r, bool* lookedUp,
                                 bool endTwice) {
  if (mateIsNear(p, r)) {
    *lookedUp = false;
    return nullptr;
  }
  *lookedUp = true;
  return endTwice ? nullptr : info.lookup(*r);
}

void fixMate(const Dedup::Param& p, const MateInfoBase& info, uint32_t lb, uint32_t pb, uint32_t pe,
             const std::vector<Read*>& list, MateFixMap& fixes) {
  if (list.empty()) return;
  static ProfileCounter* fixCounter = get_profile_counter("fixMate");
  static ProfileCounter* pairCounter = get_profile_counter("find_pairEnds");
  ProfileTimer t(fixCounter);
  std::vector<Read*> local;
  local.reserve(list.size());
  for (Read* r : list)
    if (!(r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) local.push_back(r);
  std::vector<Read*> pairs;
  {
    ProfileTimer tp(pairCounter);
    extractMatePairs(local, pairs, 0);
  }
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) fixMatePair(fixes, pairs[i], pairs[i + 1], lb, pb, pe);
  // A distant mate is a mate only under the fragment rule: a read whose end
  // has a second record here has none (extractMatePairs left both out).
  const std::vector<bool> twice = endsSeenTwice(local);
  for (size_t i = 0; i < local.size(); ++i) {
    Read* r = local[i];
    if (!ownedRead(r, lb, pb, pe) || twice[i]) continue;
    if (mateIsNear(p, r)) continue;
    if (const MateRecord* m = info.lookup(*r)) fixMateFromInfo(fixes, r, *m, lb, pb, pe);
  }
}
