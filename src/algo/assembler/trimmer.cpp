/*
 * Narrows an assembled region to the part where events lie and cuts the haplotypes to match.
 * trimWithEvents collects the events, then derives a chain of spans: M limits the padding, E
 * covers the events, P pads E, C is the part of P or E inside the active region, F pads C, and K,
 * which is F or wider, is where haplotypes are cut. cutHaplotypeCigar turns the borders of K into
 * base offsets within each haplotype. The cut haplotypes stay in a local set until all are made,
 * and only then pass to the caller through out.
 */
#include "algo/assembler/trimmer.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/assembler/cigar_utils.h"
#include "base/logger.h"

namespace {

Logger& trimmerLogger() {
  static Logger logger("Trimmer");
  return logger;
}

// Half-open [start, stop), in 64 bits so that adding padding to 32-bit positions cannot wrap.
struct Span {
  int64_t start, stop;
};

// Here debug is only a switch: the message goes to the logger, not to that stream.
void logCaught(FILE* debug, const std::exception& e) {
  if (debug) trimmerLogger().error("%s", e.what());
}

// Moves the ends of `s` off marked positions (the indel neighbourhoods), so
// that no indel is cut at the span's border.
void keepBoundaries(Span& s, const std::vector<char>& marked, int64_t r0, int64_t r1) {
  auto isMarked = [&](int64_t p) { return p >= r0 && p < r1 && marked[size_t(p - r0)]; };
  if (s.start > r0 && isMarked(s.start))
    while (s.start > r0 && isMarked(s.start)) --s.start;
  // As stop is exclusive, both it and the last base inside, stop - 1, must be unmarked. With 10 to
  // 13 marked, a stop of 12 moves to 15, while a start of 12 moves to 9.
  if (s.stop < r1)
    while (s.stop < r1 && (isMarked(s.stop) || isMarked(s.stop - 1))) ++s.stop;
}

GenomeLoc toLoc(const GenomeLoc& active, const Span& s) {
  GenomeLoc g;
  g.contigIndex = active.contigIndex;
  g.contig = active.contig;
  g.start = int32_t(s.start);
  g.stop = int32_t(s.stop);
  return g;
}

}  // namespace

// Walks the CIGAR with r counting reference bases and q haplotype bases. Cutting 10M2D8M to [4,
// 15) gives 6M2D3M with alnStart 4 and alnEnd 13, nine bases for the 6 + 3 aligned ones.
Cigar cutHaplotypeCigar(const Haplotype& h, int64_t rs, int64_t re, int64_t& alnStart, int64_t& alnEnd) {
  const Cigar& c = h.cigar;
  if (c.empty()) throw std::runtime_error("aln_start < 0 || aln_end < 0");
  Cigar cut;
  int64_t r = 0, q = 0;
  alnStart = alnEnd = -1;
  const int n = c.numCigarElements();
  for (int i = 0; i < n; ++i) {
    const uint32_t op = c.op(i);
    const int64_t L = c.length(i);
    // An insertion exactly at re falls outside the cut, but a trailing soft clip there is still
    // taken.
    if (r == re && op != kCigarS) break;
    bool stop = false;
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
      case kCigarD: {
        const int64_t end = r + L;
        if (rs < end) {
          const int64_t skipL = std::max<int64_t>(rs - r, 0), skipR = std::max<int64_t>(end - re, 0);
          const int64_t keep = L - skipL - skipR;
          if (keep > 0) cut.add(int32_t(keep), op);
          // The -1 test keeps the first hit, so the 0 set by a leading clip survives. A deletion
          // has no haplotype bases, so a border inside it maps to q itself.
          if (alnStart == -1 && rs == r + skipL) alnStart = op == kCigarD ? q : q + skipL;
          if (re == end - skipR) alnEnd = op == kCigarD ? q : q + L - skipR;
        }
        r = end;
        if (op != kCigarD) q += L;
        break;
      }
      case kCigarI:
        if (rs <= r) cut.push(int32_t(L), op);
        q += L;
        break;
      case kCigarS:
        if (i == 0) {
          // A leading clip is kept only when the cut starts at reference offset 0; otherwise its
          // bases are just stepped over.
          if (rs == r) {
            cut.push(int32_t(L), op);
            alnStart = 0;
          }
          q += L;
        } else {
          cut.push(int32_t(L), op);
          alnEnd = q + L;
          stop = true;
        }
        break;
      default:
        throw std::runtime_error("Unsupported cigar operator in trimCigar");
    }
    if (stop || r > re) break;
  }
  if (alnStart < 0 || alnEnd < 0) throw std::runtime_error("aln_start < 0 || aln_end < 0");
  // Keeps the caller's copy of [alnStart, alnEnd) within the haplotype's bases.
  if (alnEnd < alnStart || alnEnd > int64_t(h.len))
    throw std::runtime_error("cigar " + formatCigar(c) + " does not fit haplotype of length " + std::to_string(h.len) +
                             " at " + h.loc.toString());
  return cut;
}

void Trimmer::trim(const GenomeLoc& active, int32_t extensionLimit, const Haplotype& ref,
                   const std::vector<Haplotype*>& haplotypes, GenomeLoc& trimmed, GenomeLoc& padded,
                   std::vector<Haplotype*>& out, bool bareCallable, FILE* debug) const {
  trimWithEvents(active, extensionLimit, ref, haplotypes, {}, trimmed, padded, out, bareCallable, debug);
}

void Trimmer::trimWithEvents(const GenomeLoc& active, int32_t extensionLimit, const Haplotype& ref,
                             const std::vector<Haplotype*>& haplotypes, const std::vector<Event>& knownEvents,
                             GenomeLoc& trimmed, GenomeLoc& padded, std::vector<Haplotype*>& out,
                             bool bareCallable, FILE* debug) const {
  // 1. Events of the known alleles and of every haplotype.
  std::vector<Event> events(knownEvents);
  for (const Haplotype* h : haplotypes) {
    try {
      h->getEvents(ref, events);
    } catch (const std::exception& e) {
      logCaught(debug, e);
    }
  }
  if (events.empty()) return;

  const int64_t a0 = active.start, a1 = active.stop, r0 = ref.loc.start, r1 = ref.loc.stop;
  // 3. Maximum span.
  const Span M{std::max({a0 - maxExtension, int64_t(0), r0}), std::min(a1 + maxExtension, r1)};
  // 4-5. Callable span and padding.
  Span E{a0, a1};
  bool any = false, indel = false;
  for (const Event& e : events) {
    // Only events overlapping the active region shape E and choose the padding: the first replaces
    // the default, later ones widen it. If none overlaps, E stays the whole active region and gets
    // SNP padding.
    if (!(e.loc.start < a1 && e.loc.stop > a0)) continue;
    if (!any) E = {e.loc.start, e.loc.stop};
    else E = {std::min<int64_t>(E.start, e.loc.start), std::max<int64_t>(E.stop, e.loc.stop)};
    any = true;
    if (e.type != Event::kSNP) indel = true;
  }
  E = {std::max(E.start, r0), std::min(E.stop, r1)};
  // The padding is held inside M, yet P never gets smaller than E, so an event reaching past M is
  // not cut short.
  const int64_t p = indel ? indelPadding : snpPadding;
  // 6. Extended span.
  const Span P{std::min(E.start, std::max({E.start - p, int64_t(0), M.start})),
               std::max(E.stop, std::min({M.stop, r1, E.stop + p}))};
  // 7. Trimmed active region.
  const Span S = bareCallable ? E : P;
  const Span C{std::max(S.start, a0), std::min(S.stop, a1)};
  // 8. Padded active region.
  const int64_t x = std::min<int64_t>(extensionLimit, std::max({int64_t(0), P.stop - C.stop, C.start - P.start}));
  // x is the larger overhang of P beyond C, up to extensionLimit, and is added on both sides. For
  // active [100, 200), a SNP at [105, 106) and padding 20, P is [85, 126) and C is [100, 126), so
  // x = 15 and F is [85, 141) if the limit and reference allow it.
  Span F{std::max({C.start - x, int64_t(0), r0}), std::min(C.stop + x, r1)};
  // 9. Indel neighbourhoods keep the padded borders off indels.
  std::vector<char> marked;
  if (keepIndelBoundaries) {
    marked.assign(size_t(std::max<int64_t>(r1 - r0, 0)), 0);
    for (const Event& e : events) {
      if (e.type == Event::kSNP) continue;
      // Marks reach one base past the event on each side, clipped to the reference, with index 0
      // standing for r0.
      for (int64_t q = std::max<int64_t>(e.loc.start - 1, r0); q < std::min<int64_t>(e.loc.stop + 1, r1); ++q)
        marked[size_t(q - r0)] = 1;
    }
    keepBoundaries(F, marked, r0, r1);
  }
  // 10. Cut span.
  Span K = F;
  if (widenForDeletions) {
    int64_t w = 0;
    std::vector<Event> own;
    for (const Haplotype* h : haplotypes) {
      // getEvents adds to the list it is given, so events of the previous haplotype must go first.
      own.clear();
      try {
        h->getEvents(ref, own);
      } catch (const std::exception& e) {
        logCaught(debug, e);
        continue;
      }
      int64_t d = 0;
      for (const Event& e : own)
        if (e.type == Event::kDeletion)
          d += std::min<int64_t>(e.loc.stop, F.stop) - std::max<int64_t>(e.loc.start, F.start);
      // Starting from 0, w can only widen K, and the haplotype with the largest d decides for all
      // of them.
      w = std::max(w, d);
    }
    K = {std::max(F.start - w, r0), std::min(F.stop + w, r1)};
    // Widening may have put a border onto another indel, so the borders are moved again.
    if (keepIndelBoundaries) keepBoundaries(K, marked, r0, r1);
  }

  // 11. Cutting; the first haplotype of each sequence wins.
  std::set<Haplotype*, HaplotypeSequenceLess> made;
  try {
    for (const Haplotype* h : haplotypes) {
      const int64_t s = std::max<int64_t>(K.start, h->loc.start), e = std::min<int64_t>(K.stop, h->loc.stop);
      if (s >= e) continue;
      try {
        int64_t alnStart = -1, alnEnd = -1;
        Cigar cut = cutHaplotypeCigar(*h, s - h->loc.start, e - h->loc.start, alnStart, alnEnd);
        const int n = cut.numCigarElements();
        auto isIndel = [](uint32_t op) { return op == kCigarI || op == kCigarD; };
        // A cut that starts or ends in an indel has no aligned base at that border and is dropped:
        // 10M2D8M cut to [0, 11) would end in 1D.
        if (n == 0 || isIndel(cut.op(0)) || isIndel(cut.op(n - 1))) continue;
        auto made1 = std::make_unique<Haplotype>();
        made1->bases = copyBases(h->bases + alnStart, uint64_t(alnEnd - alnStart));
        made1->ownsBases = true;
        made1->len = uint64_t(alnEnd - alnStart);
        made1->loc = toLoc(active, {s, e});
        made1->isRef = h->isRef;
        made1->score = h->score;
        made1->cigar = std::move(cut);
        // Release comes after the insert, so a duplicate or a throwing insert still leaves the
        // object to the unique_ptr. For duplicates, isRef and score stay those of the earlier
        // haplotype.
        if (made.insert(made1.get()).second) made1.release();
      } catch (const std::bad_alloc&) {
        // Running out of memory ends the whole trim instead of skipping one haplotype; this
        // handler must precede the std::exception one, which would also match.
        throw;
      } catch (const std::exception& ex) {
        logCaught(debug, ex);
      }
    }
    // 12. In sequence order.
    out.reserve(out.size() + made.size());
  } catch (...) {
    for (Haplotype* h : made) delete h;
    throw;
  }
  const size_t firstOut = out.size();
  // The reserve inside the try already made the room, so push_back cannot throw here, where
  // nothing would free the set's haplotypes.
  for (Haplotype* h : made) out.push_back(h);

  // 13. Results.
  trimmed = toLoc(active, C);
  // Reports F even when the haplotypes were cut to a wider K, so their locations can reach beyond
  // padded.
  padded = toLoc(active, F);

  if (debug && out.size() - firstOut >= 2) {
    auto loc = [&](const Span& s) { return toLoc(active, s).toString(); };
    std::fprintf(debug, "after trimm :\n");
    std::fprintf(debug, "callableSpan : %s\n", loc(E).c_str());
    std::fprintf(debug, "padding      : %d\n", int(p));
    std::fprintf(debug, "maxSpan      : %s\n", loc(M).c_str());
    std::fprintf(debug, "extendedSpan : %s\n", loc(P).c_str());
    std::fprintf(debug, "active region %s\n", loc(C).c_str());
    std::fprintf(debug, "extened active region %s\n", loc(K).c_str());
    std::fprintf(debug, "return extened active region %s\n", loc(F).c_str());
    Haplotype refCut;
    // Points into the reference's own bases at the start of K instead of copying them.
    refCut.bases = ref.bases + (K.start - r0);
    refCut.len = uint64_t(K.stop - K.start);
    refCut.loc = toLoc(active, K);
    refCut.isRef = true;
    refCut.cigar.add(int32_t(K.stop - K.start), kCigarM);
    try {
      std::fputs("refHaplotype : ", debug);
      printHaplotypeEvents(debug, refCut, ref, false);
      std::fputc('\n', debug);
      for (size_t i = firstOut; i < out.size(); ++i) {
        std::fprintf(debug, "%d : ", int(i - firstOut));
        printHaplotypeEvents(debug, *out[i], ref, false);
        std::fputc('\n', debug);
      }
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& ex) {
      // The results are already set, so a failed printout is only logged.
      logCaught(debug, ex);
    }
  }
}
