/*
 * Builds the sequence across a breakpoint, finds exact overlaps between such sequences, and merges
 * or joins them. A sequence travels with its split, the number of bases before the breakpoint, and
 * turning it to the other strand changes the split to length minus split. Merging two points tries
 * the other point's forward strand, then its reverse, rewrites both from the merged sequence and
 * records them in one group. Overlaps are compared byte by byte, with no mismatch tolerated.
 */
#include "algo/TNsv/sv_sequences.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Zero marks a base outside upper-case A, C, G, T and N, which lets callers choose the fallback:
// ComplementBase answers N, while ReverseComplementBuf keeps the character as it was.
static char ComplementOrZero(char b) {
  switch (b) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'N': return 'N';
    default: return 0;
  }
}

char ComplementBase(char b) {
  char c = ComplementOrZero(b);
  if (c) return c;
  fprintf(stderr, "unrecognized base %c\n", b);
  return 'N';
}

std::string ReverseComplementBuf(const char* bases, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    char b = bases[length - 1 - i];
    char c = ComplementOrZero(b);
    if (!c) {
      fprintf(stderr, "unrecognized base %c\n", b);
      c = b;
    }
    out[i] = c;
  }
  return out;
}

std::string ReverseComplement(std::string_view s) { return ReverseComplementBuf(s.data(), s.size()); }

// With ref ACT and alt GG, side L gives GGACT with split 2; the other side gives ACTGG with split
// 3.
std::string JoinClipParts(std::string_view ref, char side, std::string_view alt, int32_t& split) {
  std::string out;
  out.reserve(ref.size() + alt.size());
  if (side == 'L') {
    out.append(alt).append(ref);
    split = int32_t(alt.size());
  } else {
    out.append(ref).append(alt);
    split = int32_t(ref.size());
  }
  return out;
}

void PointMu::splitSeq(SplitSeq& fwd, SplitSeq& rev) const {
  fwd.seq = JoinClipParts(ref, type, alt, fwd.split);
  rev.seq = ReverseComplement(fwd.seq);
  rev.split = int32_t(fwd.seq.size()) - fwd.split;
}

// The offset is where b starts within a; a negative one means a starts inside b. For lengths 10
// and 8, offset 4 compares 6 bases from a[4] and b[0], and offset -3 compares 5 from a[0] and
// b[3]. The starts and length are set whatever the result. A negative length counts as different,
// a zero length as equal.
bool OverlapDiffers(std::string_view a, std::string_view b, int64_t o, int32_t& start1,
                    int32_t& start2, int32_t& length) {
  int64_t s1 = std::max<int64_t>(o, 0), s2 = std::max<int64_t>(-o, 0);
  int64_t len = std::min<int64_t>(int64_t(a.size()) - s1, int64_t(b.size()) - s2);
  start1 = int32_t(s1);
  start2 = int32_t(s2);
  length = int32_t(len);
  if (len < 0) return true;
  return std::memcmp(a.data() + s1, b.data() + s2, size_t(len)) != 0;
}

bool OverlapDiffers(std::string_view a, std::string_view b, int64_t o, int32_t& start1,
                    int32_t& start2, int32_t& length, int32_t minOverlap) {
  int64_t s1 = std::max<int64_t>(o, 0), s2 = std::max<int64_t>(-o, 0);
  int64_t len = std::min<int64_t>(int64_t(a.size()) - s1, int64_t(b.size()) - s2);
  if (len < minOverlap) {
    start1 = int32_t(s1);
    start2 = int32_t(s2);
    length = int32_t(len);
    return true;
  }
  return OverlapDiffers(a, b, o, start1, start2, length);
}

// Starts at the offset that puts both breakpoints on each other and moves outward, so the smallest
// displacement that matches wins, the positive side first on a tie. With lengths 10 and 9 and
// splits 5 and 4 the limit is 4, and the offsets tried are 1, 2, 0, 3, -1, 4, -2. `offset` is
// written only on success.
bool SearchSplitOverlap(std::string_view a, int32_t s1, std::string_view b, int32_t s2,
                        int64_t& offset) {
  const int64_t l1 = int64_t(a.size()), l2 = int64_t(b.size());
  const int64_t o0 = int64_t(s1) - s2;
  // The bounds are compared as unsigned 32-bit values: a breakpoint at the
  // very end makes a bound of -1, which must not cut the search short.
  auto u = [](int64_t x) { return uint32_t(x); };
  const uint32_t limit = std::max(std::min(u(l1 - s1 - 1), u(s2)), std::min(u(s1), u(l2 - s2 - 1)));
  // Keeps the breakpoints inside the shared stretch: the later-starting sequence must begin before
  // the other's breakpoint, and its own breakpoint must fall before the other's last base.
  auto allowed = [&](int64_t o) {
    if (o >= 0) return o < s1 && o < l1 - s2 - 1;
    return -o < s2 && -o < l2 - s1 - 1;
  };
  int32_t st1, st2, len;
  for (uint32_t j = 0; j < limit; ++j) {
    int64_t o = o0 + j;
    if (allowed(o) && !OverlapDiffers(a, b, o, st1, st2, len)) {
      offset = o;
      return true;
    }
    // At zero displacement both directions are the same offset, already tested.
    if (j == 0) continue;
    o = o0 - j;
    if (allowed(o) && !OverlapDiffers(a, b, o, st1, st2, len)) {
      offset = o;
      return true;
    }
  }
  return false;
}

bool SplitSeqsAgree(const SplitSeq& a, const SplitSeq& b) {
  int64_t o;
  return SearchSplitOverlap(a.seq, a.split, b.seq, b.split, o);
}

// Returns 0 on a match and 1 otherwise, leaving the four outputs untouched in that case. The
// merged text covers both inputs and is cut once at each breakpoint. For lengths 10 and 9, splits
// 5 and 4 and offset 2, it is 11 bases long, cut at 5 for a and at 6 for b.
int FindSplitOverlap(std::string_view a, std::string_view b, std::string& before1,
                     std::string& after1, std::string& before2, std::string& after2, int32_t s1,
                     int32_t s2) {
  int64_t o;
  if (!SearchSplitOverlap(a, s1, b, s2, o)) return 1;
  std::string m;
  int64_t m1, m2;
  if (o >= 0) {
    m.assign(a);
    if (o + int64_t(b.size()) > int64_t(a.size())) m.append(b.substr(size_t(int64_t(a.size()) - o)));
    m1 = s1;
    m2 = o + s2;
  } else {
    m.assign(b.substr(0, size_t(-o)));
    m.append(a);
    if (int64_t(b.size()) > -o + int64_t(a.size())) m.append(b.substr(size_t(-o + int64_t(a.size()))));
    m1 = s1 - o;
    m2 = s2;
  }
  before1 = m.substr(0, size_t(m1));
  after1 = m.substr(size_t(m1));
  before2 = m.substr(0, size_t(m2));
  after2 = m.substr(size_t(m2));
  return 0;
}

// The inverse of JoinClipParts: the clipped bases come first only for a left clip.
static void SetParts(PointMu& p, std::string before, std::string after) {
  if (p.type == 'L') {
    p.alt = std::move(before);
    p.ref = std::move(after);
  } else {
    p.ref = std::move(before);
    p.alt = std::move(after);
  }
}

bool PointMu::mergeWith(PointMu& other, GroupList& groups, const GroupEntry& mine,
                        const GroupEntry& theirs) {
  // Two existing groups are never fused, even when they are the same group; the check comes before
  // either point is rewritten.
  if (group >= 0 && other.group >= 0) return false;
  SplitSeq f1, r1, f2, r2;
  splitSeq(f1, r1);
  other.splitSeq(f2, r2);
  std::string b1, a1, b2, a2;
  if (FindSplitOverlap(f1.seq, f2.seq, b1, a1, b2, a2, f1.split, f2.split) == 0) {
    SetParts(*this, std::move(b1), std::move(a1));
    SetParts(other, std::move(b2), std::move(a2));
  } else if (FindSplitOverlap(f1.seq, r2.seq, b1, a1, b2, a2, f1.split, r2.split) == 0) {
    // The other point matched on the opposite strand: its forward parts are
    // the merged parts turned back, which also swaps before and after.
    SetParts(*this, std::move(b1), std::move(a1));
    SetParts(other, ReverseComplement(a2), ReverseComplement(b2));
  } else {
    return false;
  }
  // An existing group takes in the ungrouped point; otherwise a new one is appended, which may
  // reallocate the list and invalidate references into it. The id is the index in that list, so
  // groups must not be reordered or erased.
  int32_t g = group >= 0 ? group : other.group;
  if (g < 0) {
    g = int32_t(groups.size());
    groups.emplace_back();
  }
  if (group != g) {
    groups[size_t(g)].members.push_back(mine);
    group = g;
  }
  if (other.group != g) {
    groups[size_t(g)].members.push_back(theirs);
    other.group = g;
  }
  return true;
}

// Takes at most n bases from start, stopping at end + ext and at the end of the sequence. With n
// 12, start 5, end 10 and ext 3, at most 8 bases are taken. Both outputs are left empty when the
// range is unusable.
void ExtractInsertion(int32_t n, std::string_view seq, int32_t start, int32_t end, int32_t ext,
                      bool rev1, bool rev2, std::string& out1, std::string& out2) {
  out1.clear();
  out2.clear();
  int64_t m = int64_t(end) + ext - start;
  if (n <= 0 || m <= 0 || start < 0 || size_t(start) >= seq.size()) return;
  std::string_view part = seq.substr(size_t(start), size_t(std::min<int64_t>(n, m)));
  out1 = rev1 ? ReverseComplement(part) : std::string(part);
  out2 = rev2 ? ReverseComplement(part) : std::string(part);
}

// Slides b rightwards over a and returns how many bases of b lie before `position` at the first
// full agreement, so the largest count wins. With 6 bases in b and position 10, it tries offsets 5
// to 9, which stand for counts 5 down to 1. Bases of b past `position` must agree too. -1 means no
// agreement or fewer than two bases.
int32_t LongestSuffixOverlap(std::string_view a, std::string_view b, int32_t position) {
  const int64_t n = int64_t(b.size());
  if (n <= 1) return -1;
  int32_t s1, s2, len;
  for (int64_t i = 0; i <= n - 2; ++i) {
    int64_t c = int64_t(position) - n + 1 + i;
    if (!OverlapDiffers(a, b, c, s1, s2, len)) return int32_t(position - c);
  }
  return -1;
}

static std::string Cat(std::string_view x, std::string_view y) {
  std::string s;
  s.reserve(x.size() + y.size());
  s.append(x).append(y);
  return s;
}

// Joins a1 with b1 around cuts a and b, and a2 with b2 around cuts v and c; rf yields the opposite
// strand of each result. False leaves all outputs untouched.
bool JoinSequencePairs(std::string_view a1, std::string_view b1, std::string_view a2,
                       std::string_view b2, int32_t a, int32_t v, int32_t b, int32_t c,
                       std::string& joined1, std::string& joined2, int32_t& split1,
                       int32_t& split2, bool rf) {
  const int32_t la1 = int32_t(a1.size()), la2 = int32_t(a2.size());
  // These defaults stand when a pair has an empty member, and must not be negative: an empty a1
  // therefore needs a no greater than 0.
  int32_t j1 = la1 - a, j2 = la2 - v;
  // Reversing a1 moves its cut to la1 - a, and j1 becomes the matching cut in b1.
  if (!a1.empty() && !b1.empty()) j1 = LongestSuffixOverlap(ReverseComplement(a1), b1, la1 - a);
  if (j1 < 0) return false;
  if (!a2.empty() && !b2.empty()) j2 = LongestSuffixOverlap(ReverseComplement(a2), b2, la2 - v);
  if (j2 < 0) return false;
  // Clamp the cut points to the texts so a stray offset cannot read past them.
  auto head = [](std::string_view s, int32_t k) { return s.substr(0, size_t(std::clamp<int32_t>(k, 0, int32_t(s.size())))); };
  auto tail = [](std::string_view s, int32_t k) { return s.substr(size_t(std::clamp<int32_t>(k, 0, int32_t(s.size())))); };
  // A lone sequence is used whole, turned if the strand asks for it: b1 of 25 bases with b 10 has
  // split 10, or 15 under rf.
  if (a1.empty()) {
    joined1 = rf ? ReverseComplement(b1) : std::string(b1);
    split1 = rf ? int32_t(b1.size()) - b : b;
  } else if (b1.empty()) {
    joined1 = rf ? std::string(a1) : ReverseComplement(a1);
    split1 = rf ? a : la1 - a;
  } else if (!rf) {
    // With a 12 and j1 20, this is 20 bases of b1 followed by 12 turned bases of a1, split 20; the
    // rf branch gives its reverse complement, split 12.
    joined1 = Cat(head(b1, j1), ReverseComplement(head(a1, a)));
    split1 = j1;
  } else {
    joined1 = Cat(head(a1, a), ReverseComplement(head(b1, j1)));
    split1 = a;
  }
  if (a2.empty()) {
    joined2 = rf ? std::string(b2) : ReverseComplement(b2);
    split2 = rf ? c : int32_t(b2.size()) - c;
  } else if (b2.empty()) {
    joined2 = rf ? ReverseComplement(a2) : std::string(a2);
    split2 = rf ? la2 - v : v;
  } else if (!rf) {
    // The second pair keeps the bases after the cuts instead: b2 of 25 bases with j2 10
    // contributes its last 15, turned, so the split is 15.
    joined2 = Cat(ReverseComplement(tail(b2, j2)), tail(a2, v));
    split2 = int32_t(b2.size()) - j2;
  } else {
    joined2 = Cat(ReverseComplement(tail(a2, v)), tail(b2, j2));
    split2 = la2 - v;
  }
  return true;
}
