// The evidence of one window: abnormal pairs, and clusters of soft clips
// checked against the normal reads and the unclipped tumor reads.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/TNsv/tnsv.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace {

// The operation codes of BAM CIGAR words: the low four bits of a word hold the code and the
// remaining 28 the length.
enum { kOpM = 0, kOpI = 1, kOpD = 2, kOpN = 3, kOpS = 4, kOpH = 5, kOpP = 6, kOpEq = 7, kOpX = 8 };

// One clipped read end, and later a cluster of them. Both pointers refer to bases held by a read
// and are not copies, so the reads must outlive the clip. In a freshly made clip the two parts
// adjoin in memory, which lets step 4 move the border between them by pointer arithmetic alone.
struct Clip {
  // Reference position, 0-based: the first aligned base for a leading clip, one past the last
  // aligned base for a trailing one.
  uint32_t pos = 0;
  const char* clip = nullptr;
  int32_t clipLen = 0;
  const char* anchor = nullptr;
  int32_t anchorLen = 0;
  int32_t side = 0;  // 0 leading ("L"), 1 trailing ("R")
  int32_t support = 1;
  int32_t mapqSum = 0;
  // The longest run of clipped bases, counted from the breakpoint, that a check read showed
  // without settling the matter. Step 6 moves the breakpoint by this many bases.
  int32_t partial = 0;
  // Clip length of the member that lifted support to init_min_read_support + 1. Members join
  // longest first, so at least that many reads agree over this length.
  int32_t supported = 0;
  int32_t state = 0;  // 0 open, 1 clustered, 2 dropped
};

// Clips whose positions lie within max_locus_gap of the map key, which is the position of the
// first clip placed there. Step 4 fills the reference span of each side and adds at most one
// cluster per side.
struct ClipLocus {
  std::vector<Clip> sides[2];
  uint32_t minimum[2] = {0, 0}, maximum[2] = {0, 0};
  std::vector<Clip> clusters;
};

// Owns its strings, unlike a Clip, because step 6 moves bases between ref and alt.
struct ClipLine {
  uint32_t pos;
  char type;
  std::string ref, alt;
  int32_t support, mapqSum;
  int64_t depth;
};

// A read without a read group counts as not tumor and so lands among the reads that can veto a
// cluster.
bool isTumor(const Read& r, int32_t tumorIndex) { return r.readGroup && r.readGroup->sampleIndex == tumorIndex; }

// The read's block window, narrowed to the fragment of a pair on opposite
// strands: past the mate's end a read shows adapter, not genome.
void blockWindow(const Read& r, uint32_t& wb, uint32_t& we) {
  wb = r.pos;
  we = r.end;
  clipToFragment(r, wb, we, false);
}

// Non-hard-clip operation indexes of the read.
void operations(const Read& r, std::vector<int>& ops) {
  // Hard clips hold no bases in the read, so they are left out: in 5H20S75M the soft clip is then
  // still the first operation and counts as leading.
  ops.clear();
  for (int i = 0; i < r.cigarCount; i++)
    if ((readCigarWord(r, i) & 0xf) != kOpH) ops.push_back(i);
}

// The clip must be shorter than one and a half times its anchor: with 40 anchored bases a clip of
// 59 passes and one of 60 does not.
bool acceptClip(const Clip& c) {
  return c.clipLen > 0 && c.anchorLen > 0 && float(c.clipLen) < 1.5f * float(c.anchorLen);
}

}  // namespace

// With a block {100, 150, 20}, position 110 gives read offset 30. A position inside a deletion or
// outside the blocks gives -1. The comparison is done in 64 bits so that a large unsigned position
// cannot turn negative.
int32_t mapRefToRead(uint32_t pos, const std::vector<std::array<int32_t, 3>>& blocks) {
  for (const auto& b : blocks)
    if (int64_t(b[0]) <= int64_t(pos) && int64_t(pos) < int64_t(b[1])) return int32_t(pos) - b[0] + b[2];
  return -1;
}

// Works in six steps: pairs and depth, pair lines, clip collection, clustering, checking, clip
// lines. Reads that yield no clip evidence are set aside in step 3 and judge the clusters in step
// 5, so a cluster is final only after all of them were seen.
bool TNsv::Engine::extractEvidence(const char* contig, uint32_t a, uint32_t d, const std::vector<Read*>& reads,
                                   const OncoSVAlgoParam& P, uint32_t s, uint32_t e, int32_t tumorIndex,
                                   FILE* dataOut, FILE* mateOut) {
  // Step 1: classification of pairs, and the tumor depth.
  std::vector<Read*> lists[3][2][2];  // kind, sample (0 normal, 1 tumor), strand (0 reverse, 1 forward)
  std::vector<int64_t> depth(e > s ? e - s : 0, 0);
  for (Read* rp : reads) {
    const Read& r = *rp;
    const bool tumor = isTumor(r, tumorIndex);
    // A pair line comes from the region its read starts in. Mapping quality 255 means unavailable
    // in SAM, so it is refused rather than taken as very good.
    if (r.pos >= a && r.pos < d && r.mapq != 255 && int32_t(r.mapq) >= P.min_maq_sv && (r.flag & 0x1) &&
        !(r.flag & 0x4)) {
      const bool forward = !(r.flag & 0x10);
      int kind = -1;
      // Tested first because an unmapped mate has no strand or distance worth comparing.
      if (r.flag & 0x8) {
        kind = 2;
      } else if (bool(r.flag & 0x10) == bool(r.flag & 0x20)) {
        kind = 1;
      } else if (r.mtid != r.tid) {
        kind = 0;  // a mate on another contig is abnormal whatever the positions say
      } else {
        // The signed distance from the forward read to the reverse one, the same from either end:
        // 1000 and 1300 give 300 for both reads. With the default limits 300 is normal, while 1000
        // or more, or -500 or less, is abnormal.
        int64_t dist = forward ? int64_t(r.mpos) - r.pos : int64_t(r.pos) - r.mpos;
        if (dist >= P.max_isize || dist <= P.min_isize) kind = 0;
      }
      if (kind >= 0) lists[kind][tumor][forward].push_back(rp);
    }
    // Counts tumor reads of whatever mapping quality over their whole reference span, deletions
    // included, but only inside the fetched range.
    if (tumor)
      for (uint32_t p = std::max(s, r.pos); p < std::min(e, r.end); p++) depth[p - s]++;
  }

  // Step 2: the pair lines, in record order.
  struct Pair {
    Read* read;
    int kind, sample, strand;
  };
  std::vector<Pair> pairs;
  for (int k = 0; k < 3; k++)
    for (int t = 0; t < 2; t++)
      for (int f = 0; f < 2; f++)
        for (Read* r : lists[k][t][f]) pairs.push_back({r, k, t, f});
  // Ties on position and compare keep the order of the loops above: kind, then sample, then
  // strand. No contig is compared, as the reads come from one region.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.read->pos != y.read->pos) return x.read->pos < y.read->pos;
    return x.read->compare(*y.read) < 0;
  });
  for (const Pair& p : pairs) {
    const Read& r = *p.read;
    const char* mc = r.mateContigName();
    const char* rc = r.contigName();
    // POS is the mate's start, 1-based, while aprpos stays 0-based. Lines leave here ordered by
    // the read's position, not the mate's, so they still need the later sort.
    fprintf(mateOut, "%s\t%u\t%s\t*\t*\t%d\t*\t%s=%d;%s=%d;%s=%d;%s=%s;%s=%u;%s=%d;%s=%d\n", mc ? mc : "*", r.mpos + 1,
            r.name, int(r.flag), "AR", p.kind, "TN", p.sample, "OR", p.strand, "aprrname", rc ? rc : "*", "aprpos",
            r.pos, "aprmapq", int(r.mapq), "aprend", int32_t(r.end));
  }

  // Step 3: clips of tumor reads.
  std::map<uint32_t, ClipLocus> loci;
  // The witnesses of step 5: reads that are not tumor, and tumor reads that gave no clip.
  std::vector<Read*> check;
  std::vector<int> ops;
  std::vector<Clip> accepted;
  for (Read* rp : reads) {
    Read& r = *rp;
    if (!isTumor(r, tumorIndex)) {
      check.push_back(rp);
      continue;
    }
    // A tumor read refused here is dropped altogether; it is not a check read either.
    if (r.end <= a || r.pos >= d || (!P.syn_mode && r.mapq == 255)) continue;
    uint32_t wb, we;
    blockWindow(r, wb, we);
    const char* bases = r.getBases();
    operations(r, ops);
    accepted.clear();
    // Counts clipped ends even when the clip is then rejected, so that such a read is not mistaken
    // for an unclipped one.
    int ends = 0;
    int32_t readOff = 0;
    uint32_t refPos = r.pos;
    int32_t prevLen = 0;
    bool prevIns = false;
    for (size_t k = 0; k < ops.size(); k++) {
      const uint32_t w = readCigarWord(r, ops[k]);
      const int op = int(w & 0xf);
      const int32_t len = int32_t(w >> 4);
      const bool consumesRead = op == kOpM || op == kOpI || op == kOpS || op == kOpEq || op == kOpX;
      const bool consumesRef = op == kOpM || op == kOpD || op == kOpN || op == kOpEq || op == kOpX;
      // An insertion at the end of a read is treated like a soft clip, since no aligned base
      // follows to hold it in place. Ends outside the fragment window are ignored as possible
      // adapter.
      if ((op == kOpI || op == kOpS) && refPos >= wb && refPos <= we) {
        const bool leading = k == 0;
        const bool trailing = !leading && k + 1 == ops.size();
        if (!leading && !trailing) {
          if (op == kOpS) fprintf(stderr, "Read %s has soft clips in the middle!", r.name);
        } else {
          ends++;
          Clip c;
          c.side = leading ? 0 : 1;
          c.mapqSum = r.mapq;
          if (leading && r.pos >= a) {
            int32_t cl = len;
            // A soft clip followed by an insertion is one clip: 10S5I gives 15 bases. The
            // insertion is consumed here and the loop's tail is skipped, so prevIns and prevLen
            // have to be set by hand.
            if (k + 1 < ops.size() && (readCigarWord(r, ops[k + 1]) & 0xf) == kOpI) {
              cl += int32_t(readCigarWord(r, ops[k + 1]) >> 4);
              // the insertion is part of the clip
              readOff += len;
              k++;
              readOff += int32_t(readCigarWord(r, ops[k]) >> 4);
              prevIns = true;
              prevLen = int32_t(readCigarWord(r, ops[k]) >> 4);
            } else {
              readOff += len;
              prevIns = false;
              prevLen = len;
            }
            // Walks outward from the breakpoint and keeps the bases up to the nearest N. With a
            // clip of 20 and an N at index 4, cb is 5 and 15 bases remain.
            int32_t cb = cl;
            while (cb > 0 && bases[cb - 1] != 'N') cb--;
            // The anchor runs the other way to the next N or the read's end, which may take in a
            // clip at the far end.
            int32_t ae = cl;
            while (ae < r.len && bases[ae] != 'N') ae++;
            c.pos = r.pos;
            c.clip = bases + cb;
            c.clipLen = cl - cb;
            c.anchor = bases + cl;
            c.anchorLen = ae - cl;
            if (acceptClip(c)) accepted.push_back(c);
            continue;
          }
          if (trailing && r.end <= d) {
            // An insertion just before the trailing clip joins it: 80M5I15S gives 20 clipped bases
            // starting at offset 80.
            int32_t cl = len + (prevIns ? prevLen : 0);
            int32_t cb = r.len - cl;
            int32_t ce = cb;
            while (ce < r.len && bases[ce] != 'N') ce++;
            int32_t ab = cb;
            while (ab > 0 && bases[ab - 1] != 'N') ab--;
            c.pos = r.end;
            c.clip = bases + cb;
            c.clipLen = ce - cb;
            c.anchor = bases + ab;
            c.anchorLen = cb - ab;
            if (acceptClip(c)) accepted.push_back(c);
          }
        }
      }
      if (consumesRead) readOff += len;
      if (consumesRef) refPos += uint32_t(len);
      prevIns = op == kOpI;
      prevLen = len;
    }
    bool toLoci;
    if (!P.syn_mode) {
      // Outside syn_mode a read whose clips were all rejected goes nowhere: it adds no clip and is
      // no witness.
      toLoci = ends > 0;
      if (ends == 0) check.push_back(rp);
    } else {
      // In syn_mode only a read clipped at exactly one end, with that clip accepted, is evidence;
      // the others become witnesses.
      toLoci = ends == 1 && !accepted.empty();
      if (!toLoci) check.push_back(rp);
    }
    if (!toLoci) continue;
    for (const Clip& c : accepted) {
      const uint32_t lo = (c.pos > uint32_t(std::max(P.max_locus_gap, 0)) ? c.pos - uint32_t(P.max_locus_gap) : 0u);
      // Finds the first locus not more than the gap to the left, then checks that it is not too
      // far right. With a gap of 5 and a locus at 100, a clip at 104 joins it and one at 106 opens
      // a new locus. The key does not move as clips join.
      auto it = loci.lower_bound(lo);
      if (it == loci.end() || int64_t(it->first) > int64_t(c.pos) + P.max_locus_gap)
        it = loci.emplace(c.pos, ClipLocus()).first;
      it->second.sides[c.side].push_back(c);
    }
  }

  // Step 4: one cluster per locus and side.
  bool anyCluster = false;
  for (auto& [lp, L] : loci) {
    for (int side = 0; side < 2; side++) {
      std::vector<Clip>& cs = L.sides[side];
      if (cs.empty()) continue;
      uint32_t g;
      if (side == 0) {
        // Takes the rightmost position for leading clips and the leftmost for trailing ones, so
        // each shift below is zero or positive and moves bases from the anchor into the clip.
        g = 0;
        uint32_t mn = UINT32_MAX, mx = 0;
        for (const Clip& c : cs) {
          g = std::max(g, c.pos);
          // The subtraction is capped at the position itself, so a clip longer than the sequence
          // before it gives 0 and does not wrap.
          mn = std::min<uint32_t>(mn, c.pos - std::min<uint32_t>(c.pos, uint32_t(c.clipLen)));
          mx = std::max<uint32_t>(mx, c.pos + uint32_t(c.anchorLen));
        }
        L.minimum[0] = mn;
        L.maximum[0] = mx;
        if (!(mn < g)) continue;
      } else {
        g = UINT32_MAX;
        uint32_t mn = UINT32_MAX, mx = 0;
        for (const Clip& c : cs) {
          g = std::min(g, c.pos);
          mn = std::min<uint32_t>(mn, c.pos - std::min<uint32_t>(c.pos, uint32_t(c.anchorLen)));
          mx = std::max<uint32_t>(mx, c.pos + uint32_t(c.clipLen));
        }
        L.minimum[1] = mn;
        L.maximum[1] = mx;
        if (!(g < mx)) continue;
      }
      for (Clip& c : cs) {
        const int32_t shift = side == 0 ? int32_t(g - c.pos) : int32_t(c.pos - g);
        // A clip cannot take more bases than its anchor holds, so it is dropped from clustering.
        if (shift > c.anchorLen) {
          c.state = 2;
          continue;
        }
        c.state = 0;
        if (shift == 0) continue;
        // A leading clip 3 bases left of g takes the first 3 anchor bases onto its end, so its
        // start pointer stays. A trailing clip grows backwards into the anchor's tail, so its
        // pointer moves and the anchor's does not.
        if (side == 0) {
          c.clipLen += shift;
          c.anchor += shift;
          c.anchorLen -= shift;
        } else {
          c.clip -= shift;
          c.clipLen += shift;
          c.anchorLen -= shift;
        }
      }
      // The count must exceed the limit: the default of 1 asks for at least two clips.
      if (int32_t(cs.size()) <= P.init_min_read_support) continue;
      // Longest first, so a seed can only meet clips of its own length or shorter, and the length
      // test below may end the search. Equal lengths keep their read order.
      std::stable_sort(cs.begin(), cs.end(), [](const Clip& x, const Clip& y) { return x.clipLen > y.clipLen; });
      bool have = false;
      Clip best;
      for (size_t i = 0; i < cs.size(); i++) {
        const Clip& seed = cs[i];
        if (seed.state != 0) continue;
        if (seed.clipLen < P.min_mut_len) break;
        Clip cl = seed;
        cl.support = 1;
        cl.mapqSum = seed.mapqSum;
        cl.supported = 0;
        for (size_t j = i + 1; j < cs.size(); j++) {
          Clip& o = cs[j];
          // Only dropped clips are passed over. One already clustered cannot seed again, but it
          // may still support a later seed.
          if (o.state == 2) continue;
          // Clips are compared from the breakpoint outwards. Leading clips are lined up at their
          // right ends: against a seed of 30, a clip of 20 is compared from the seed's base 10.
          const char* sc = side == 0 ? seed.clip + (seed.clipLen - o.clipLen) : seed.clip;
          if (o.clipLen > seed.clipLen || memcmp(sc, o.clip, size_t(o.clipLen)) != 0) continue;
          // Anchors are compared beside the breakpoint over their common length, at most 25 bases
          // outside syn_mode.
          int32_t n = std::min(seed.anchorLen, o.anchorLen);
          if (!P.syn_mode) n = std::min(n, 25);
          const char* sa = side == 0 ? seed.anchor : seed.anchor + seed.anchorLen - n;
          const char* oa = side == 0 ? o.anchor : o.anchor + o.anchorLen - n;
          if (memcmp(sa, oa, size_t(n)) != 0) continue;
          cl.support++;
          cl.mapqSum += o.mapqSum;
          o.state = 1;
          // With the default limit of 1 and clip lengths 40, 30 and 20, the second member brings
          // support to 2 and sets this to 30.
          if (cl.support == P.init_min_read_support + 1) cl.supported = o.clipLen;
          // The cluster keeps the longest anchor seen, while members go on being compared with the
          // seed's own.
          if (o.anchorLen > cl.anchorLen) {
            cl.anchor = o.anchor;
            cl.anchorLen = o.anchorLen;
          }
        }
        // On equal support the earlier cluster stays, which is the one with the longer or equally
        // long seed.
        if (cl.support > P.init_min_read_support && (!have || cl.support > best.support)) {
          best = cl;
          best.partial = 0;
          best.state = 0;
          have = true;
        }
      }
      if (have) {
        L.clusters.push_back(best);
        anyCluster = true;
      }
    }
  }

  // Step 5: the check reads confirm or veto the clusters.
  if (anyCluster) {
    std::vector<std::array<int32_t, 3>> blocks;
    for (Read* rp : check) {
      Read& r = *rp;
      const bool tumor = isTumor(r, tumorIndex);
      const char* bases = r.getBases();
      blocks.clear();
      int32_t off = 0;
      int64_t ref = r.pos;
      for (int i = 0; i < r.cigarCount; i++) {
        const uint32_t w = readCigarWord(r, i);
        const int op = int(w & 0xf);
        const int32_t len = int32_t(w >> 4);
        if (op == kOpM || op == kOpEq || op == kOpX) {
          // A read starting at 100 with 5S10M gives {100, 110, 5}: reference begin, reference end
          // and the read offset of the first base.
          blocks.push_back({int32_t(ref), int32_t(ref + len), off});
          ref += len;
          off += len;
        } else if (op == kOpD || op == kOpN) {
          ref += len;
        } else if (op == kOpI || op == kOpS) {
          off += len;
        }
      }
      // Without an aligned block the read says nothing about a position, and front() and back()
      // below need at least one.
      if (blocks.empty()) continue;
      for (auto& [lp, L] : loci) {
        for (size_t ci = 0; ci < L.clusters.size();) {
          Clip& c = L.clusters[ci];
          const int side = c.side;
          bool removed = false;
          if (L.minimum[side] < L.maximum[side] && r.end > L.minimum[side] && r.pos <= L.maximum[side]) {
            int32_t ev = 0;
            bool full = false;
            bool settled = false;
            // A read that is not tumor is searched at each offset for the clipped bases next to
            // the breakpoint, whatever its alignment. Seeds have at least min_mut_len clipped
            // bases, so a hit reaches that limit and removes the cluster below.
            if (!tumor) {
              const int32_t m = std::min(P.min_mut_len, c.clipLen);
              const char* probe = side == 0 ? c.clip + c.clipLen - m : c.clip;
              for (int32_t o = 0; m > 0 && o + m <= r.len; o++)
                if (memcmp(bases + o, probe, size_t(m)) == 0) {
                  ev = m;
                  settled = true;
                  break;
                }
            }
            if (!settled) {
              const uint32_t p = c.pos;
              if (side == 0 && r.pos <= p && r.end > p) {
                const int32_t j = mapRefToRead(p, blocks);
                if (j > 0) {
                  bool ok = true;
                  // A tumor read must agree with the anchor before its bases past the breakpoint
                  // count. Other reads are not held to that, so they veto more easily.
                  if (tumor) {
                    const int32_t n = std::min(r.len - j, c.anchorLen);
                    ok = memcmp(bases + j, c.anchor, size_t(n)) == 0;
                  }
                  if (ok) {
                    // Compares back from the breakpoint over the shorter of the clip and the
                    // read's bases before it: with j = 12 and a clip of 30, twelve equal bases
                    // make a full match with ev = 12.
                    const int32_t n = std::min(c.clipLen, j);
                    int32_t i = 0;
                    while (i < n && bases[j - 1 - i] == c.clip[c.clipLen - 1 - i]) i++;
                    if (i == n) full = true, ev = n;
                    else if (i > 0) ev = i;
                  }
                }
              } else if (side == 1 && r.pos < p && r.end >= p) {
                // The position is one past the last aligned base, so the base before it is mapped
                // and 1 is added. An unmapped base gives -1 + 1 = 0, which the next test refuses.
                const int32_t j = mapRefToRead(p - 1, blocks) + 1;
                if (j > 0 && j < r.len) {
                  bool ok = true;
                  if (tumor) {
                    const int32_t cc = std::min(c.anchorLen, j);
                    ok = memcmp(bases + j - cc, c.anchor + c.anchorLen - cc, size_t(cc)) == 0;
                  }
                  if (ok) {
                    const int32_t n = std::min(r.len - j, c.clipLen);
                    int32_t i = 0;
                    while (i < n && bases[j + i] == c.clip[i]) i++;
                    if (n > 0 && i == n) full = true, ev = n;
                    else if (i > 0) ev = i;
                  }
                }
              }
            }
            // A full match in a tumor read adds support and mapping quality. A shorter one only
            // shows how many clipped bases an unclipped read shares.
            if (tumor) {
              if (full) {
                c.support++;
                c.mapqSum += r.mapq;
              } else if (ev > c.partial) {
                c.partial = ev;
              }
            } else if (ev > 0) {
              bool clipped = false;
              if (side == 0) {
                const auto& b = blocks.front();
                // The first block's read offset is the number of bases before the alignment, so
                // this asks whether the read is itself clipped here by more than min_mut_len
                // bases.
                clipped = b[2] > P.min_mut_len && uint32_t(b[0]) == c.pos;
              } else {
                const auto& b = blocks.back();
                clipped = r.len - (b[2] + (b[1] - b[0])) > P.min_mut_len && uint32_t(b[1]) == c.pos;
              }
              // Any one of three findings removes the cluster: a match of min_mut_len bases, a
              // match as long as enough tumor reads agreed on, or a clip at the same position. A
              // weaker match only raises partial.
              if (ev >= P.min_mut_len || ev >= c.supported || clipped) {
                L.clusters.erase(L.clusters.begin() + long(ci));
                // Erasing moves the next cluster into this slot, so ci must not advance, and the
                // reference c is not to be used after this.
                removed = true;
              } else if (ev > c.partial) {
                c.partial = ev;
              }
            }
          }
          if (!removed) ci++;
        }
      }
    }
  }

  // Step 6: the clip lines.
  std::vector<ClipLine> lines;
  for (auto& [lp, L] : loci) {
    if (L.clusters.empty()) continue;
    if (P.syn_mode) {
      int64_t sum = 0;
      for (const Clip& c : L.clusters) sum += c.support;
      // Only in syn_mode: the clusters of both sides together must exceed the limit, so the
      // default of 3 asks for at least 4 reads.
      if (sum <= P.min_read_support) continue;
    }
    for (const Clip& c : L.clusters) {
      const int32_t x = c.partial;
      // After x bases are given back, min_mut_len must still remain: with a limit of 10 and x = 4
      // the clip needs 14 bases. The last test keeps a leading clip's position from going below 0.
      if (!(x < P.min_mut_len && c.clipLen >= P.min_mut_len + x && int64_t(x) <= int64_t(c.pos))) continue;
      ClipLine l;
      l.ref.assign(c.anchor, size_t(c.anchorLen));
      l.alt.assign(c.clip, size_t(c.clipLen));
      l.pos = c.pos;
      // Shared bases move from the clip to the anchor. With x = 3 a leading clip at 100 goes to 97
      // and its last 3 bases lead ref; a trailing one goes to 103 and its first 3 bases end ref.
      if (x > 0) {
        if (c.side == 0) {
          l.pos -= uint32_t(x);
          l.ref = l.alt.substr(l.alt.size() - size_t(x)) + l.ref;
          l.alt.erase(l.alt.size() - size_t(x));
        } else {
          l.pos += uint32_t(x);
          l.ref += l.alt.substr(0, size_t(x));
          l.alt.erase(0, size_t(x));
        }
      }
      l.type = c.side == 0 ? 'L' : 'R';
      l.support = c.support;
      l.mapqSum = c.mapqSum;
      // A moved breakpoint, or a trailing one at the range's end, may lie outside the depth array,
      // so the nearest position inside it is used.
      uint32_t dp = l.pos < s ? s : (l.pos >= e ? e - 1 : l.pos);
      l.depth = depth.empty() ? 0 : depth[dp - s];
      lines.push_back(std::move(l));
    }
  }
  // Equal positions keep the order they were made in, so the text never
  // depends on the sort.
  std::stable_sort(lines.begin(), lines.end(), [](const ClipLine& x, const ClipLine& y) { return x.pos < y.pos; });
  // Position 100 is written as POS 101 with end=102.
  for (const ClipLine& l : lines)
    fprintf(dataOut, "%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%s;%s=%s;%s=%u;%s=%u\n", contig, l.pos + 1, "end",
            l.pos + 2, "rct", uint32_t(l.support), "type", l.type, "ref", l.ref.c_str(), "alt", l.alt.c_str(), "tmapq",
            uint32_t(l.mapqSum), "rd", uint32_t(l.depth));
  // False also when clusters were found but none passed the checks of steps 5 and 6.
  return !lines.empty();
}
