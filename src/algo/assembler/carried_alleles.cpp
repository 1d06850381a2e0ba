#include "algo/assembler/carried_alleles.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

namespace {

// Reference bases each side of an allele's span that the reads are
// compared over: enough for a read ending a few bases past an indel to tell
// it from the reference, few enough that a neighbouring variant rarely
// enters the window.
constexpr int64_t kFlank = 10;
// Windows longer than this (an indel somewhere in a long repeat) are not
// judged: no read of typical length anchors both sides.
constexpr int64_t kMaxWindow = 300;

// Letters only: other bytes never compare equal to a regular base anyway.
char upper(char c) { return char(c & ~0x20); }

// The region's reference as offsets 0..len-1 at genome position start.
struct RefView {
  const char* bases;
  int64_t len;
  int64_t start;
  char at(int64_t o) const { return upper(bases[o]); }
  bool regular(int64_t o) const { return o >= 0 && o < len && isRegularBase(bases[o]); }
};

bool allRegular(std::string_view s) {
  for (char c : s)
    if (!isRegularBase(c)) return false;
  return true;
}

// An allele at reference offsets with the span of its equivalent placements:
// every placement lies inside [first, last).
struct Placed {
  RegionAllele allele;
  int64_t first = 0;
  int64_t last = 0;
  int64_t at = 0;      // offset of the change: the SNP, the first deleted base, the base an insertion precedes
  bool isDel = false;
  std::string seq;     // the inserted or deleted bases (empty for a SNP)
};

// The allele of `seq` inserted before offset p (isDel false) or of the
// |seq| bases deleted from offset p, moved left while the base before
// equals its last base, with an anchor base kept inside the reference.
// False when an anchor or the changed bases are not regular.
bool placeIndel(const RefView& ref, int64_t p, std::string seq, bool isDel, Placed& out) {
  const int64_t L = int64_t(seq.size());
  if (L == 0 || p < 1 || (isDel && p + L > ref.len) || (!isDel && p > ref.len) || !allRegular(seq)) return false;
  while (p >= 2 && ref.regular(p - 1) && ref.at(p - 1) == seq.back()) {
    seq.insert(seq.begin(), ref.at(p - 1));
    seq.pop_back();
    --p;
  }
  if (!ref.regular(p - 1)) return false;
  // How far right the same change could sit: the window must reach past it.
  int64_t q = p;
  std::string s = seq;
  while (isDel ? (q + L < ref.len && ref.at(q) == ref.at(q + L)) : (q < ref.len && ref.at(q) == s.front())) {
    if (!isDel) {
      s.push_back(ref.at(q));
      s.erase(s.begin());
    }
    ++q;
  }
  out.at = p;
  out.isDel = isDel;
  out.seq = seq;
  out.first = p - 1;
  out.last = std::min(ref.len, q + (isDel ? L : 0) + 1);
  out.allele.pos = ref.start + p - 1;
  out.allele.ref.assign(1, ref.at(p - 1));
  out.allele.alt.assign(1, ref.at(p - 1));
  (isDel ? out.allele.ref : out.allele.alt) += seq;
  return true;
}

Placed placeSnp(const RefView& ref, int64_t p, char base) {
  Placed out;
  out.at = p;
  out.first = p;
  out.last = p + 1;
  out.allele.pos = ref.start + p;
  out.allele.ref.assign(1, ref.at(p));
  out.allele.alt.assign(1, base);
  return out;
}

// One clip's alignment as this scan needs it: where its aligned bases lie
// and the offsets of the reference at which it disagrees (mismatches and
// indels), in order.
struct ClipView {
  const ReadClip* clip = nullptr;
  const char* bases = nullptr;
  int64_t alnBegin = 0;  // genome span of the aligned bases inside the clip
  int64_t alnEnd = 0;
  bool clippedBefore = false;  // the clip holds bases before its first aligned one
  bool clippedAfter = false;   // ... after its last aligned one
  std::vector<int64_t> disagreements;  // reference offsets
  std::vector<int64_t> indels;         // reference offsets of its insertions and deletions
  std::vector<std::pair<int64_t, char>> snps;  // offset and base of each good mismatch
};

// The read offset aligned to genome position x, or of the next aligned
// base when x is deleted; past the alignment, the offset after its last
// aligned base (trailing insertions and clips excluded).
int64_t queryAt(const Read& r, int64_t x) {
  int64_t pos = r.pos, q = 0, afterAligned = 0;
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t w = readCigarWord(r, i), op = cigarOp(w), l = cigarLen(w);
    if (cigarIsMatch(op)) {
      if (x < pos + l) return q + std::max<int64_t>(0, x - pos);
      pos += l;
      q += l;
      afterAligned = q;
    } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
      if (x < pos + l) return q;
      pos += l;
    } else if (cigarConsumesQuery(op)) {
      q += l;
    }
  }
  return afterAligned;
}

// Walks the clip's alignment: fills the view and hands every indel it
// holds (placed) to `add`; its mismatches stay in the view.
template <class Add>
void walkClip(const ReadClip& c, const RefView& ref, int32_t minBaseQual, ClipView& v, Add&& add) {
  const Read& r = *c.read;
  v.clip = &c;
  v.bases = c.read->getBases();
  const uint8_t* quals = c.read->getQuals();
  v.alnBegin = INT64_MAX;
  v.alnEnd = INT64_MIN;
  int64_t x = r.pos, q = 0;
  bool aligned = false;  // an aligned base of the clip came before
  int64_t firstAligned = 0, lastAligned = 0;
  for (int i = 0; i < r.cigarCount; ++i) {
    const uint32_t w = readCigarWord(r, i), op = cigarOp(w);
    const int64_t l = cigarLen(w);
    if (cigarIsMatch(op)) {
      // The op's bases inside both the clip and the region's reference.
      const int64_t lo = std::max({int64_t(0), c.qBegin - q, ref.start - x}),
                    hi = std::min({l, c.qEnd - q, ref.start + ref.len - x});
      if (lo < hi) {
        if (!aligned) firstAligned = q + lo;
        lastAligned = q + hi - 1;
        v.alnBegin = std::min(v.alnBegin, x + lo);
        v.alnEnd = std::max(v.alnEnd, x + hi);
        aligned = true;
      }
      for (int64_t k = lo; k < hi; ++k) {
        // Every base of every read passes here: the plain byte test first.
        const int64_t o = x + k - ref.start;
        if (v.bases[q + k] == ref.bases[o]) continue;
        const char b = upper(v.bases[q + k]);
        if (b == ref.at(o) || !isRegularBase(b) || !ref.regular(o)) continue;
        v.disagreements.push_back(o);
        if (!quals || quals[q + k] >= minBaseQual) v.snps.emplace_back(o, b);
      }
      x += l;
      q += l;
    } else if (op == BAM_CINS) {
      // Only an insertion between two aligned bases of the clip is one; at
      // an end it is a clip of the aligner's making.
      bool nextAligned = false;
      for (int j = i + 1; j < r.cigarCount; ++j) {
        const uint32_t o2 = cigarOp(readCigarWord(r, j));
        if (cigarIsMatch(o2)) nextAligned = true;
        if (cigarConsumesQuery(o2) || cigarConsumesRef(o2)) break;
      }
      if (aligned && nextAligned && q >= c.qBegin + 1 && q + l < c.qEnd && x - ref.start >= 1 &&
          x - ref.start < ref.len) {
        v.disagreements.push_back(x - ref.start);
        v.indels.push_back(x - ref.start);
        std::string s(v.bases + q, size_t(l));
        for (char& ch : s) ch = upper(ch);
        Placed p;
        if (placeIndel(ref, x - ref.start, s, false, p)) add(std::move(p));
      }
      q += l;
    } else if (op == BAM_CDEL) {
      if (aligned && q < c.qEnd && x - ref.start >= 1 && x + l - ref.start <= ref.len) {
        v.disagreements.push_back(x - ref.start);
        v.indels.push_back(x - ref.start);
        Placed p;
        std::string s(ref.bases + (x - ref.start), size_t(l));
        for (char& ch : s) ch = upper(ch);
        if (placeIndel(ref, x - ref.start, s, true, p)) add(std::move(p));
      }
      x += l;
    } else if (op == BAM_CREF_SKIP) {
      x += l;
    } else if (cigarConsumesQuery(op)) {
      q += l;
    }
  }
  v.clippedBefore = aligned && firstAligned > c.qBegin;
  v.clippedAfter = aligned && lastAligned + 1 < c.qEnd;
  std::sort(v.disagreements.begin(), v.disagreements.end());
  std::sort(v.indels.begin(), v.indels.end());
}

// The fewest edits that place all of `seg` somewhere in `target` (bases of
// the target before and after it are free): a read whose alignment ends in
// a repeat may sit a few bases off, and sliding must not count against it.
// Stops once every placement costs more than `cutoff` (a row's least cost
// never falls), returning that cost.
int32_t fittingDistance(std::string_view seg, std::string_view target, std::vector<int32_t>& row,
                        int32_t cutoff = INT32_MAX) {
  row.assign(target.size() + 1, 0);
  int32_t least = 0;
  for (size_t i = 1; i <= seg.size() && least <= cutoff; ++i) {
    int32_t diag = row[0];
    row[0] = int32_t(i);
    least = row[0];
    for (size_t j = 1; j <= target.size(); ++j) {
      const int32_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (seg[i - 1] == target[j - 1] ? 0 : 1)});
      diag = up;
      least = std::min(least, row[j]);
    }
  }
  return least;
}

enum ReadVerdict : int { kUninformative = 0, kKnown = 1, kCarrier = 2 };

// Where one candidate is judged: the window [w0, w1) and the span
// [first, last) of the allele's placements (reference offsets).
struct Site {
  int64_t w0, w1, first, last;
};

// Whether the clip must be compared base by base at the site. The allele
// and the reference differ only over [first, last): a clip whose alignment
// covers that span and reads the reference over it is nearer the
// reference, and one that ends before covering it is no nearer the allele
// unless bases were clipped there.
bool needsComparing(const ClipView& v, const RefView& ref, const Site& s) {
  const int64_t g0 = ref.start + s.w0, g1 = ref.start + s.w1;
  if (v.alnBegin >= v.alnEnd || v.alnEnd <= g0 || v.alnBegin >= g1) return false;
  if (v.alnBegin > g0 && v.alnEnd < g1) return false;  // anchored on neither side
  if (v.alnBegin > ref.start + s.first - 1 && v.clippedBefore) return true;
  if (v.alnEnd < ref.start + s.last + 1 && v.clippedAfter) return true;
  const auto d = std::lower_bound(v.disagreements.begin(), v.disagreements.end(), s.first - 1);
  return d != v.disagreements.end() && *d <= s.last;
}

// Whether the clip's alignment covers the allele's span with a base either side.
bool coversSpan(const ClipView& v, const RefView& ref, const Site& s) {
  return v.alnBegin <= ref.start + s.first - 1 && v.alnEnd >= ref.start + s.last + 1;
}

// The bases of a clip that needsComparing, as they are held against the
// site's sequences: over the window when its alignment spans it, else from
// the side its alignment anchors to its end (its mismatched or soft-clipped
// bases past its last match), at most the window and kFlank. False when
// nothing is left; `spans` says which case it was.
bool siteBases(const ClipView& v, const RefView& ref, const Site& s, std::string& seg, bool& spans) {
  const ReadClip& c = *v.clip;
  const int64_t g0 = ref.start + s.w0, g1 = ref.start + s.w1;
  const bool left = v.alnBegin <= g0, right = v.alnEnd >= g1;
  if (!left && !right) return false;
  spans = left && right;
  const int64_t most = (s.w1 - s.w0) + kFlank;
  int64_t qa = left ? queryAt(*c.read, g0) : c.qBegin, qb = right ? queryAt(*c.read, g1) : c.qEnd;
  qa = std::max<int64_t>(qa, c.qBegin);
  qb = std::min<int64_t>(qb, c.qEnd);
  if (!left) qa = std::max(qa, qb - most);
  if (!right) qb = std::min(qb, qa + most);
  if (qb <= qa) return false;
  seg.assign(v.bases + qa, size_t(qb - qa));
  for (char& ch : seg) ch = upper(ch);
  return true;
}

// A sequence the region already has at a site, with its bases over the
// window at [coreBegin, coreBegin + coreLength); it reaches past the window
// so that a read's bases may slide against it.
struct Known {
  std::string seq;
  size_t coreBegin = 0;
  size_t coreLength = 0;
};

// Whether `seg` is nearer the sequence with the allele (alt) than every
// known one (kCarrier), nearer one of those (kKnown), or neither.
int judge(const std::string& seg, const std::vector<Known>& known, std::string_view alt, std::vector<int32_t>& row) {
  const int32_t dAlt = fittingDistance(seg, alt, row);
  int32_t dKnown = INT32_MAX;
  for (const Known& k : known) {
    dKnown = std::min(dKnown, fittingDistance(seg, k.seq, row, dAlt));
    if (dKnown < dAlt) return kKnown;
  }
  return dKnown == dAlt ? kUninformative : kCarrier;
}

// The haplotype offsets [qa, qb) of reference offsets [w0, w1): the first
// base at or past w0 and the first at or past w1 (a deleted position gives
// the base after the deletion; a position before or after the aligned part
// its first or its end).
void haplotypeSpan(const Haplotype& h, const RefView& ref, int64_t w0, int64_t w1, int64_t& qa, int64_t& qb) {
  int64_t x = int64_t(h.loc.start) - ref.start, q = 0;
  qa = qb = -1;
  const Cigar& cg = h.cigar;
  for (int i = 0; i < cg.numCigarElements() && qb < 0; ++i) {
    const uint32_t op = cg.op(i);
    const int64_t l = cg.length(i);
    if (op == kCigarM || op == kCigarEq || op == kCigarX || op == kCigarD || op == kCigarN) {
      const bool bases = op != kCigarD && op != kCigarN;
      if (qa < 0 && w0 < x + l) qa = q + (bases ? std::max<int64_t>(0, w0 - x) : 0);
      if (qb < 0 && w1 < x + l) qb = q + (bases ? std::max<int64_t>(0, w1 - x) : 0);
      x += l;
      if (bases) q += l;
    } else if (op == kCigarI || op == kCigarS) {
      q += l;
    }
  }
  const int64_t n = int64_t(h.len);
  if (qa < 0) qa = std::min(q, n);
  if (qb < 0) qb = std::min(q, n);
  qa = std::clamp<int64_t>(qa, 0, n);
  qb = std::clamp<int64_t>(qb, qa, n);
}

}  // namespace

bool RegionAllele::operator<(const RegionAllele& o) const {
  if (pos != o.pos) return pos < o.pos;
  if (ref != o.ref) return ref < o.ref;
  return alt < o.alt;
}

std::string RegionAllele::toString() const { return std::to_string(pos + 1) + " " + ref + ">" + alt; }

bool heterozygousShare(int32_t carriers, int32_t informative) {
  if (carriers <= 0 || informative <= 0) return false;
  if (2 * carriers >= informative) return true;
  // P(X <= carriers) for X binomial(informative, 1/2), summed in logs: 2^-n
  // underflows at deep regions.
  const double n = informative;
  double logTerm = -n * std::log(2.0), logSum = logTerm;
  for (int32_t i = 1; i <= carriers; ++i) {
    logTerm += std::log((n - i + 1) / i);
    const double hi = std::max(logSum, logTerm), lo = std::min(logSum, logTerm);
    logSum = hi + std::log1p(std::exp(lo - hi));
  }
  return logSum >= std::log(0.01);
}

void haplotypeAlleles(const Haplotype& h, const Haplotype& ref, std::vector<RegionAllele>& out) {
  std::vector<Event> events;
  try {
    h.getEvents(ref, events);
  } catch (const std::runtime_error&) {
    return;
  }
  const RefView rv{ref.bases, int64_t(ref.len), int64_t(ref.loc.start)};
  for (const Event& e : events) {
    const int64_t o = e.loc.start - rv.start;
    const std::string a = e.allele();
    Placed p;
    switch (e.type) {
      case Event::kSNP:
        if (rv.regular(o) && a.size() == 1) out.push_back(placeSnp(rv, o, upper(a[0])).allele);
        break;
      case Event::kInsertion: {
        std::string s = a.substr(1);
        for (char& ch : s) ch = upper(ch);
        if (placeIndel(rv, o + 1, s, false, p)) out.push_back(p.allele);
        break;
      }
      case Event::kDeletion: {
        const int64_t L = e.loc.stop - e.loc.start - 1;
        if (L <= 0 || o + 1 + L > rv.len) break;
        std::string s(rv.bases + o + 1, size_t(L));
        for (char& ch : s) ch = upper(ch);
        if (placeIndel(rv, o + 1, s, true, p)) out.push_back(p.allele);
        break;
      }
      default:
        break;
    }
  }
}

std::vector<CarriedAllele> missingCarriedAlleles(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                 const std::vector<Haplotype*>& haplotypes, int64_t activeBegin,
                                                 int64_t activeEnd, int32_t minBaseQual) {
  std::vector<CarriedAllele> out;
  if (ref.len == 0 || clips.size() < size_t(kMinCarryingReads)) return out;
  const RefView rv{ref.bases, int64_t(ref.len), int64_t(ref.loc.start)};
  const int64_t a0 = activeBegin - rv.start, a1 = activeEnd - rv.start;

  struct Candidate {
    Placed placed;
    int32_t holders = 0;
  };
  std::map<RegionAllele, Candidate> candidates;
  std::vector<ClipView> views(clips.size());
  auto add = [&](Placed&& p) {
    if (p.last <= a0 || p.first >= a1) return;
    Candidate& c = candidates[p.allele];
    if (c.holders++ == 0) c.placed = std::move(p);
  };
  for (size_t i = 0; i < clips.size(); ++i) walkClip(clips[i], rv, minBaseQual, views[i], add);
  // Mismatches are mostly read errors, one read each: a SNP becomes a
  // candidate only where four reads could be compared at it (those that
  // disagree with the reference at it or next to it, and those clipped
  // within the flank).
  std::vector<int32_t> hits(size_t(rv.len) + 1, 0), clipped(size_t(rv.len) + 1, 0);
  for (const ClipView& v : views) {
    int64_t last = -1;
    for (int64_t o : v.disagreements)
      if (o != last) ++hits[size_t(o)], last = o;
    if (v.clippedBefore) ++clipped[size_t(v.alnBegin - rv.start + 1)];
    if (v.clippedAfter) ++clipped[size_t(v.alnEnd - rv.start)];
  }
  for (size_t o = 1; o < clipped.size(); ++o) clipped[o] += clipped[o - 1];  // clipped[o + 1]: ends at or before o
  for (const ClipView& v : views)
    for (const auto& [o, b] : v.snps) {
      const int64_t lo = std::max<int64_t>(0, o - kFlank), hi = std::min<int64_t>(rv.len, o + kFlank + 1);
      const int32_t bound = hits[size_t(o)] + (o > 0 ? hits[size_t(o - 1)] : 0) + clipped[size_t(hi)] - clipped[size_t(lo)];
      if (bound >= kMinCarryingReads) add(placeSnp(rv, o, b));
    }
  if (candidates.empty()) return out;

  std::set<RegionAllele> assembled;
  {
    std::vector<RegionAllele> alleles;
    for (const Haplotype* h : haplotypes)
      if (h && !h->isRef) haplotypeAlleles(*h, ref, alleles);
    assembled.insert(alleles.begin(), alleles.end());
  }

  std::vector<int32_t> row;
  std::vector<Known> known;
  std::vector<char> compared;
  std::vector<int> verdict;
  std::vector<std::pair<size_t, std::string>> pending;
  std::string segment;
  // Fragments (the reads of one name, read group and input: names recur
  // across inputs) and their samples.
  std::vector<int32_t> fragmentOf(views.size()), fragmentSample;
  size_t samples = 0;
  {
    std::vector<int32_t> seen;
    std::unordered_map<FragmentKey, int32_t, FragmentKeyHash> fragments;
    fragments.reserve(views.size());
    for (size_t i = 0; i < views.size(); ++i) {
      const Read* r = views[i].clip->read;
      const auto [at, added] = fragments.try_emplace(FragmentKey(*r), int32_t(fragmentSample.size()));
      fragmentOf[i] = at->second;
      if (!added) continue;
      const int32_t id = r->readGroup ? r->readGroup->sampleIndex : -1;
      auto sample = std::find(seen.begin(), seen.end(), id);
      if (sample == seen.end()) sample = seen.insert(seen.end(), id);
      fragmentSample.push_back(int32_t(sample - seen.begin()));
    }
    samples = seen.size();
  }
  std::vector<int> vote(fragmentSample.size(), kUninformative);
  std::vector<int32_t> carriers, informative;
  // The views by the start of their aligned bases, to find those near a
  // window; none spans more than `longest`.
  std::vector<std::pair<int64_t, size_t>> byBegin;
  int64_t longest = 0;
  for (size_t i = 0; i < views.size(); ++i)
    if (views[i].alnBegin < views[i].alnEnd) {
      byBegin.emplace_back(views[i].alnBegin, i);
      longest = std::max(longest, views[i].alnEnd - views[i].alnBegin);
    }
  std::sort(byBegin.begin(), byBegin.end());
  std::vector<size_t> near;
  compared.assign(views.size(), 0);
  verdict.assign(views.size(), kUninformative);
  struct Found {
    CarriedAllele allele;
    int64_t first, last;
    int32_t holders;
  };
  std::vector<Found> found;
  for (const auto& [allele, cand] : candidates) {
    if (assembled.count(allele)) continue;
    const Placed& p = cand.placed;
    const int64_t w0 = std::max<int64_t>(0, p.first - kFlank), w1 = std::min(rv.len, p.last + kFlank);
    if (w1 - w0 > kMaxWindow) continue;
    const Site site{w0, w1, p.first, p.last};
    // Carriers can only be among the reads that need comparing; most
    // candidates (read errors) stop here.
    const int64_t g0 = rv.start + w0, g1 = rv.start + w1;
    near.clear();
    for (auto it = std::lower_bound(byBegin.begin(), byBegin.end(), std::make_pair(g0 - longest, size_t(0)));
         it != byBegin.end() && it->first < g1; ++it)
      if (views[it->second].alnEnd > g0) near.push_back(it->second);
    size_t comparing = 0;
    for (size_t i : near) {
      compared[i] = needsComparing(views[i], rv, site);
      comparing += compared[i];
    }
    if (comparing < size_t(kMinCarryingReads)) continue;

    // The allele's sequence and those the reads are held against: each
    // reaches 2 kFlank past the window in its own bases, so that a read's
    // bases over the window fit whatever the sequence holds at the window's
    // ends (a long deletion, another indel).
    const int64_t e0 = std::max<int64_t>(0, w0 - 2 * kFlank), e1 = std::min(rv.len, w1 + 2 * kFlank);
    std::string refSeq(rv.bases + e0, size_t(e1 - e0));
    for (char& ch : refSeq) ch = upper(ch);
    std::string altSeq = refSeq.substr(0, size_t(p.at - e0));
    if (p.isDel) {
      altSeq += refSeq.substr(size_t(p.at + int64_t(p.seq.size()) - e0));
    } else if (p.seq.empty()) {
      altSeq += p.allele.alt;
      altSeq += refSeq.substr(size_t(p.at + 1 - e0));
    } else {
      altSeq += p.seq;
      altSeq += refSeq.substr(size_t(p.at - e0));
    }
    const int64_t altLength = (w1 - w0) + int64_t(altSeq.size()) - int64_t(refSeq.size());
    const std::string_view altCore(altSeq.data() + (w0 - e0), size_t(altLength));
    // What the region already has there; a haplotype that spells the
    // allele over the window (in whatever alignment) carries it.
    known.assign(1, Known{refSeq, size_t(w0 - e0), size_t(w1 - w0)});
    bool spelled = false;
    for (const Haplotype* h : haplotypes) {
      if (!h || h->isRef) continue;
      int64_t qa = 0, qb = 0;
      haplotypeSpan(*h, rv, w0, w1, qa, qb);
      const int64_t f = std::max<int64_t>(0, qa - 2 * kFlank), t = std::min<int64_t>(int64_t(h->len), qb + 2 * kFlank);
      Known k{std::string(h->bases + f, size_t(t - f)), size_t(qa - f), size_t(qb - qa)};
      for (char& ch : k.seq) ch = upper(ch);
      if (std::string_view(k.seq).substr(k.coreBegin, k.coreLength) == altCore) {
        spelled = true;
        break;
      }
      bool seen = false;
      for (const Known& o : known) seen = seen || (o.seq == k.seq && o.coreBegin == k.coreBegin && o.coreLength == k.coreLength);
      if (!seen) known.push_back(std::move(k));
    }
    if (spelled) continue;
    // Reads that spell a known sequence over the window exactly, and reads
    // aligned over a SNP without an indel, are settled without aligning;
    // carriers and the reads left must still reach four.
    pending.clear();
    for (size_t i : near) {
      verdict[i] = kUninformative;
      if (!compared[i]) {
        if (coversSpan(views[i], rv, site)) verdict[i] = kKnown;  // reads the reference over the span
        continue;
      }
      const ClipView& v = views[i];
      bool spans = false;
      if (!siteBases(v, rv, site, segment, spans)) continue;
      if (p.seq.empty() && v.alnBegin <= rv.start + w0 - kFlank && v.alnEnd >= rv.start + w1 + kFlank) {
        // A SNP against a read aligned well past both sides of the window
        // without an indel: the two differ from the reference at one base
        // only, so the read's base there decides. (A read that ends near
        // the window, in a repeat say, may sit a few bases off.)
        const auto d = std::lower_bound(v.indels.begin(), v.indels.end(), w0 - kFlank);
        if (d == v.indels.end() || *d >= w1 + kFlank) {
          const int64_t q = queryAt(*v.clip->read, rv.start + p.at);
          const uint8_t* quals = v.clip->read->getQuals();
          if (q < v.clip->qBegin || q >= v.clip->qEnd || (quals && quals[q] < minBaseQual)) continue;
          const char b = upper(v.bases[q]);
          verdict[i] = b == p.allele.alt[0] ? kCarrier : b == rv.at(p.at) ? kKnown : kUninformative;
          continue;
        }
      }
      bool exact = false;
      for (const Known& k : known)
        if (spans && std::string_view(k.seq).substr(k.coreBegin, k.coreLength) == segment) exact = true;
      if (exact) verdict[i] = kKnown;
      else pending.emplace_back(i, segment);
    }
    // The counts per sample, one vote per fragment (a carrying end outweighs
    // its mate): a tumor's allele is not diluted by its normal's reads.
    auto tally = [&]() {
      for (size_t i : near) vote[size_t(fragmentOf[i])] = std::max(vote[size_t(fragmentOf[i])], verdict[i]);
      carriers.assign(samples, 0);
      informative.assign(samples, 0);
      for (size_t i : near) {
        const size_t f = size_t(fragmentOf[i]);
        if (vote[f] == kUninformative) continue;
        ++informative[size_t(fragmentSample[f])];
        if (vote[f] == kCarrier) ++carriers[size_t(fragmentSample[f])];
        vote[f] = kUninformative;  // counted once
      }
      CarriedAllele best{allele, 0, 0};
      for (size_t k = 0; k < samples; ++k)
        if (carriers[k] >= kMinCarryingReads && heterozygousShare(carriers[k], informative[k]) &&
            carriers[k] > best.carriers)
          best = {allele, carriers[k], informative[k]};
      return best;
    };
    // With every read left counted as a carrier, the share is the highest
    // it can be: most candidates of deep regions stop here.
    for (const auto& pr : pending) verdict[pr.first] = kCarrier;
    if (tally().carriers == 0) continue;
    // Deep regions repeat the same bases many times: each distinct stretch
    // is aligned once.
    std::sort(pending.begin(), pending.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
    for (size_t k = 0; k < pending.size(); ++k)
      verdict[pending[k].first] = k > 0 && pending[k].second == pending[k - 1].second
                                      ? verdict[pending[k - 1].first]
                                      : judge(pending[k].second, known, altSeq, row);
    const CarriedAllele best = tally();
    if (best.carriers > 0) found.push_back({best, p.first, p.last, cand.holders});
  }
  // A read that holds one allele is also nearer every allele like it than
  // the reference (a 4-base insertion and the same with one base changed):
  // of alleles whose spans meet, the one most reads hold stands for them.
  for (size_t i = 0; i < found.size(); ++i) {
    bool beaten = false;
    for (size_t j = 0; j < found.size() && !beaten; ++j) {
      if (j == i || found[j].last <= found[i].first || found[i].last <= found[j].first) continue;
      const auto key = [&](size_t k) { return std::make_tuple(found[k].holders, found[k].allele.carriers, -int64_t(k)); };
      beaten = key(j) > key(i);
    }
    if (!beaten) out.push_back(found[i].allele);
  }
  return out;
}
