/*
 * Ranks haplotypes by the reads they contain, and turns a list of assembled sequences into aligned
 * haplotypes in a result set. evaluateHaps strikes out the least useful haplotype round by round
 * and reports them in reverse, best first. computeCigar takes the sequences that reach both ends
 * of the reference first, then places the dangling ones by a local alignment and completes them
 * from the reference. Sequences that still need a CIGAR are collected and aligned together at the
 * end; the reference and realigned dangling ones enter the result set directly.
 */
#include "algo/assembler/haplotype_select.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "algo/assembler/assembler_base.h"
#include "algo/assembler/cigar_utils.h"
#include "algo/assembler/haplotype_align.h"
#include "algo/assembler/invariant.h"
#include "algo/assembler/smith_waterman.h"
#include "base/logger.h"

namespace {

}  // namespace

// A read counts for a haplotype when its piece occurs there unchanged. Each round removes the
// haplotype with the fewest reads that no other remaining one holds; ties go to the lower cover,
// then the lower index. With reads 0 and 1 in haplotype 0, and 1 and 2 in haplotype 1, haplotype 0
// leaves first with credit 1; read 1 is then credited to haplotype 1, which leaves with 2.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haplotypes,
                                 std::vector<HapCoverInfo>& out) {
  out.clear();
  const size_t R = list.sequences.size(), H = haplotypes.size();
  std::vector<std::string_view> haps(H);
  for (size_t h = 0; h < H; ++h) haps[h] = haplotypes[h];
  std::vector<bool> hit(R * H, false);
  std::vector<int32_t> readCovCnt(R, 0), cover(H, 0), distinct(H, 0);
  for (size_t r = 0; r < R; ++r) {
    const GRAPH::ReadSequence& s = list.sequences[r];
    // A piece whose stop is not beyond its start becomes empty, and an empty piece is found in
    // every haplotype.
    const std::string_view piece(s.bases + s.start, size_t(std::max(0, s.stop - s.start)));
    for (size_t h = 0; h < H; ++h)
      if (haps[h].find(piece) != std::string_view::npos) {
        hit[r + h * R] = true;
        ++readCovCnt[r];
        ++cover[h];
      }
  }
  std::vector<bool> removed(H, false);
  auto creditFirst = [&](size_t r) {
    for (size_t h = 0; h < H; ++h)
      if (!removed[h] && hit[r + h * R]) {
        ++distinct[h];
        return;
      }
  };
  for (size_t r = 0; r < R; ++r)
    if (readCovCnt[r] == 1) creditFirst(r);
  const std::vector<int32_t> originalDistinct = distinct;
  for (size_t round = 0; round < H; ++round) {
    int32_t worst = -1;
    for (size_t h = 0; h < H; ++h) {
      if (removed[h]) continue;
      if (worst < 0 || distinct[h] < distinct[size_t(worst)] ||
          (distinct[h] == distinct[size_t(worst)] && cover[h] < cover[size_t(worst)]))
        worst = int32_t(h);
    }
    requireInvariant(worst >= 0, "worst_iH >= 0");
    const size_t w = size_t(worst);
    // distinct[w] now counts the reads that no better-ranked haplotype holds. Added up from the
    // best rank, these credits tell how many reads the haplotypes so far hold together: 2, then 3
    // in the example above.
    out.push_back({worst, cover[w], originalDistinct[w], distinct[w], 0});
    // Marked before the recount, so that a read down to one holder is credited to the survivor and
    // not to w.
    removed[w] = true;
    for (size_t r = 0; r < R; ++r)
      if (hit[r + w * R] && --readCovCnt[r] == 1) creditFirst(r);
  }
  requireInvariant(out.size() == H, "(int)orderedHapCoverInfo.size() == nHap");
  for (size_t r = 0; r < R; ++r) requireInvariant(readCovCnt[r] < 2, "readCovCnt[iR] < 2");
  std::reverse(out.begin(), out.end());
  int32_t sum = 0;
  for (HapCoverInfo& c : out) c.p_cover = sum += c.p_distinct;
}

// The result set stores copies, so what is built here can be dropped on return. `haps` may be
// changed: a dangling entry that goes on as a candidate loses its clipped ends in place.
void computeCigar(std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out, const GenomeLoc& loc, const char* refBases,
                  int32_t refLen, int32_t batchAlignThreshold, uint32_t& alignBufferSize, void*& alignBuffer,
                  int32_t kmerSize, const Logger& logger, bool realignDanglingHaps, int32_t debugLevel) {
  using namespace SMITHWATERMAN;
  const bool verbose = (debugLevel & 4) != 0;
  // push_back on a deque leaves existing elements where they are, so the c_str pointers kept in
  // the haplotypes stay valid; a growing vector would move short strings and their text with them.
  std::deque<std::string> texts;  // bases of the haplotypes built here
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::set<Haplotype*, HaplotypeSequenceLess> local;
  std::vector<Haplotype*> candidates;
  std::vector<size_t> dangling;
  int32_t longest = 0;
  auto present = [&](Haplotype* h) { return out.haplotypeSet.count(h) != 0 || local.count(h) != 0; };
  auto make = [&](std::string bases) {
    texts.push_back(std::move(bases));
    auto h = std::make_unique<Haplotype>();
    h->bases = texts.back().c_str();
    h->len = texts.back().size();
    h->loc = loc;
    return h;
  };
  auto candidate = [&](std::unique_ptr<Haplotype> h) {
    longest = std::max(longest, int32_t(h->len));
    candidates.push_back(h.get());
    owned.push_back(std::move(h));
  };

  for (size_t i = 0; i < haps.size(); ++i) {
    const HaplotypeInfo& d = haps[i];
    if (!d.starts_at_ref_source || !d.ends_at_ref_sink) {
      dangling.push_back(i);
      continue;
    }
    auto h = make(d.bases);
    h->isRef = d.is_ref;
    if (present(h.get())) continue;
    local.insert(h.get());
    h->score = d.score;
    // The reference needs no alignment, as it matches itself over refLen bases. Adding it at once
    // lets later equal sequences be recognised.
    if (h->isRef) {
      h->cigar.add(refLen, kCigarM);
      out.add(h.get());
      owned.push_back(std::move(h));
    } else {
      candidate(std::move(h));
    }
  }

  const std::string_view ref(refBases, size_t(std::max(refLen, 0)));
  for (size_t i : dangling) {
    HaplotypeInfo& d = haps[i];
    std::string& s = d.bases;
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    SWPairwiseAlignment sw(true, LOCAL);
    sw.align(r, refBases, refLen, s.data(), int32_t(s.size()), &kDanglingScoring, nullptr, 0);
    if (verbose)
      std::fprintf(stderr, "DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", s.c_str(), r.offset,
                   formatCigar(cigar).c_str(), r.score);
    if (r.offset < 0) {
      if (verbose) std::fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", s.c_str(), r.offset);
      continue;
    }
    const int32_t offset = r.offset;
    const int32_t end = offset + int32_t(cigar.getReferenceLength());
    requireInvariant(end <= refLen, "stop <= reflen");
    const int n = cigar.numCigarElements();
    bool misplaced = false;
    // A clip is in place only at an edge of the window. With refLen 100, offset 20 and 5S60M it
    // lies inside the reference, so it is misplaced.
    for (int j = 0; j < n; ++j) {
      if (cigar.op(j) != kCigarS) continue;
      const bool ok = (j == 0 && offset == 0) || (j == n - 1 && end == refLen);
      if (!ok) misplaced = true;
    }
    const int32_t lead = n > 0 && cigar.op(0) == kCigarS ? cigar.length(0) : 0;
    // The n > 1 test keeps a CIGAR of a single S from being counted at both ends.
    const int32_t trail = n > 1 && cigar.op(n - 1) == kCigarS ? cigar.length(n - 1) : 0;
    if (misplaced && realignDanglingHaps) {
      Cigar middle;
      for (int j = lead > 0 ? 1 : 0; j < (trail > 0 ? n - 1 : n); ++j) middle.add(cigar.length(j), cigar.op(j));
      Cigar again;
      SWResult r2;
      r2.cigar = &again;
      SWPairwiseAlignment sw2(false, READGLOBAL);
      const int32_t midLen = int32_t(s.size()) - lead - trail;
      sw2.align(r2, refBases + offset, end - offset, s.data() + lead, midLen, &kDefaultScoring, nullptr, 0);
      const int32_t span = int32_t(again.getReferenceLength());
      // The realigned middle must fill [offset, end) exactly, because the flanks below are cut at
      // those two points.
      if (r2.offset != 0 || span != end - offset) {
        if (verbose)
          std::fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                       s.c_str(), offset, end, offset + r2.offset, offset + r2.offset + span);
        continue;
      }
      if (verbose)
        std::fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", s.c_str(), offset, end,
                     formatCigar(again).c_str());
      std::string bases;
      // A clipped side keeps its own bases as S; the other side is filled from the reference as M.
      // In the example above, if the middle realigns as 60M, 65 bases plus ref[80, 100) give 85
      // bases with 5S80M.
      if (lead == 0) bases.append(ref.substr(0, size_t(offset)));
      bases += s;
      if (trail == 0) bases.append(ref.substr(size_t(end)));
      auto h = make(std::move(bases));
      if (lead > 0) h->cigar.add(lead, kCigarS);
      else if (offset > 0) h->cigar.add(offset, kCigarM);
      h->cigar.append(again);
      if (trail > 0) h->cigar.add(trail, kCigarS);
      else if (end < refLen) h->cigar.add(refLen - end, kCigarM);
      // getEvents starts its walk at loc.start, so this must name the first aligned base: 20
      // further on in the example.
      if (lead > 0) h->loc.start = loc.start + offset;
      if (trail > 0) h->loc.stop = loc.start + end;
      if (present(h.get())) continue;
      h->score = d.score;
      // Added directly, since alignCandidateHaplotypes refuses a haplotype that spans less than
      // refLen.
      out.add(h.get());
      owned.push_back(std::move(h));
      continue;
    }
    // With the clips cut off, the reference on both sides completes the sequence: offset 20 and
    // 5S60M in a window of 100 give 20 + 60 + 20 bases. Its CIGAR is found anew with the other
    // candidates.
    if (lead > 0) s.erase(0, size_t(lead));
    if (trail > 0) s.erase(s.size() - size_t(trail));
    std::string bases(ref.substr(0, size_t(offset)));
    bases += s;
    bases.append(ref.substr(size_t(end)));
    auto h = make(std::move(bases));
    if (present(h.get())) continue;
    h->score = d.score;
    candidate(std::move(h));
  }

  alignCandidateHaplotypes(candidates, out, refBases, refLen, batchAlignThreshold, alignBufferSize, alignBuffer, longest,
                           kmerSize, logger, verbose);
}
