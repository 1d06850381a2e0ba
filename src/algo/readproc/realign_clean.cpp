// Cleaning of one target: candidate consensus sequences from the known
// indels and from reads with one indel, the best one by how well the reads
// fit it, and the new alignments of the reads that fit it better.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "algo/readproc/aligned_read.h"
#include "algo/readproc/realign_consensus.h"
#include "algo/readproc/realigner.h"
#include "base/profile.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"

namespace realign {

namespace {
// Packs a BAM CIGAR word: the length in the upper 28 bits and the operation in the lower 4, so an
// insertion (code 1) of 5 bases is 5 * 16 + 1 = 81.
uint32_t mk(int64_t len, uint32_t op) { return uint32_t(len) << 4 | op; }
}  // namespace

// Replaces refLen bases at pos with alt inside the window that starts at h. The shorter allele is
// counted into the leading match, so the two alleles must share those bases. With window ACGTACGT,
// h = 100, pos = 102, refLen = 1 and alt GTT, off is 2, the text is ACGTTTACGT and the CIGAR is 3M
// 2I 5M. Alleles of equal length hold no indel and throw.
Consensus createConsensus(const std::string& ref, int32_t h, int32_t pos, int32_t refLen, const std::string& alt) {
  const int32_t altLen = int32_t(alt.size());
  if (altLen == refLen) throw std::runtime_error("altLen == refLen in createConsensus");
  const int32_t off = pos - h;
  const int32_t L = int32_t(ref.size());
  Consensus c;
  c.start = 0;
  c.text = ref.substr(0, size_t(off)) + alt + ref.substr(size_t(std::min(L, off + refLen)));
  const int64_t tail = int64_t(L) - refLen - off;
  if (altLen > refLen) {
    c.cigar = {mk(off + refLen, BAM_CMATCH), mk(altLen - refLen, BAM_CINS), mk(tail, BAM_CMATCH)};
  } else {
    c.cigar = {mk(off + altLen, BAM_CMATCH), mk(refLen - altLen, BAM_CDEL), mk(tail, BAM_CMATCH)};
  }
  return c;
}

// Builds the window's sequence with the read's single indel put into it. Matched stretches are
// copied from the reference, not from the read, so the read's own mismatches do not enter the
// candidate. The CIGAR covers only the read's span, beginning at out.start, while the text covers
// the whole window. On false, out may be partly filled and must not be used.
bool consensusFromRead(const std::string& ref, int32_t h, const AlignedRead& a, Consensus& out) {
  const int64_t p = a.alignedStart();
  if (p < h) return false;
  const int64_t L = int64_t(ref.size());
  out = Consensus();
  out.start = int32_t(p - h);
  if (out.start > L) return false;
  out.text.assign(ref, 0, size_t(out.start));
  int64_t ri = out.start, qi = a.leadingClips;
  int indels = 0;
  const char* bases = a.read->getBases();
  for (uint32_t w : a.cigar) {
    const uint32_t op = cigarOp(w), len = cigarLen(w);
    // A reference skip is copied as matched reference too, but it uses up no read bases, so qi
    // stays.
    if (cigarIsMatch(op) || op == BAM_CREF_SKIP) {
      if (ri + len > L) return false;
      out.text.append(ref, size_t(ri), len);
      out.cigar.push_back(mk(len, BAM_CMATCH));
      ri += len;
      if (op != BAM_CREF_SKIP) qi += len;
    } else if (op == BAM_CINS) {
      if (qi + len > a.read->len) return false;
      for (uint32_t j = 0; j < len; ++j) {
        // Inserted bases are the only ones taken from the read, so one with an index above 3
        // rejects the whole candidate.
        if (kRealignBaseIndex[uint8_t(bases[qi + j])] > 3) return false;
        out.text.push_back(bases[qi + j]);
      }
      out.cigar.push_back(w);
      qi += len;
      ++indels;
    } else if (op == BAM_CDEL) {
      out.cigar.push_back(w);
      ri += len;
      ++indels;
    }
  }
  // Exactly one indel is accepted. A deletion may have carried ri past the window, where the
  // append below would throw; ri equal to L is fine and appends nothing.
  if (indels != 1 || ri > L) return false;
  out.text.append(ref, size_t(ri), std::string::npos);
  return true;
}

// Turns b, the read's offset in the consensus text, into a start and CIGAR on the reference. A
// read that does not reach the indel gets an empty CIGAR, meaning no new alignment. False is
// returned only for a consensus whose first two operations are not a usable indel, whatever the
// read.
bool updateReadToConsensus(const Consensus& c, int32_t h, AlignedRead& a, int32_t b) {
  if (c.cigar.size() < 2) return false;
  const uint32_t op0 = cigarOp(c.cigar[0]), op1 = cigarOp(c.cigar[1]);
  int64_t i0, len;
  bool insertion;
  if (op0 == BAM_CMATCH && (op1 == BAM_CINS || op1 == BAM_CDEL)) {
    i0 = int64_t(c.start) + cigarLen(c.cigar[0]);
    len = cigarLen(c.cigar[1]);
    // An insertion can also come first, when no matched base is left before it; it then begins at
    // c.start itself.
    insertion = op1 == BAM_CINS;
  } else if (op0 == BAM_CINS && op1 == BAM_CMATCH) {
    i0 = c.start;
    len = cigarLen(c.cigar[0]);
    insertion = true;
  } else {
    return false;
  }
  // Clipped bases take no part. The read covers b up to e in the consensus text, and an insertion
  // covers i0 up to i1.
  const int64_t n = a.read->len - a.leadingClips - a.trailingClips;
  const int64_t e = b + n, i1 = i0 + len;
  std::vector<uint32_t> ops;
  // The read starts at or after the indel's place. Past a deletion, or past the end of an
  // insertion, it does not cross the indel and gets no new alignment.
  if (b >= i0) {
    if (!insertion || b >= i1) {
      a.cigar.clear();
      return true;
    }
    if (e < i1) {
      ops.push_back(mk(n, BAM_CINS));
    } else {
      // The read starts inside the insertion, so its first matched base is the one after it on the
      // reference. With i0 = 10, i1 = 12, b = 11 and n = 20 this gives 1I 19M at h + 10.
      a.start = int32_t(h + i0);
      ops.push_back(mk(i1 - b, BAM_CINS));
      if (n - (i1 - b) > 0) ops.push_back(mk(n - (i1 - b), BAM_CMATCH));
    }
    a.setCigar(ops);
    return true;
  }
  a.start = int32_t(h + b);
  if (i0 >= e) {
    a.cigar.clear();
    return true;
  }
  // placed counts read bases already given an operation, so a deletion adds nothing to it. With i0
  // = 10, b = 4 and n = 20, an insertion of 2 gives 6M 2I 12M and a deletion of 3 gives 6M 3D 14M.
  int64_t placed = i0 - b;
  ops.push_back(mk(i0 - b, BAM_CMATCH));
  if (insertion) {
    if (e < i1) {
      ops.push_back(mk(e - i0, BAM_CINS));
      placed += e - i0;
    } else {
      ops.push_back(mk(i1 - i0, BAM_CINS));
      placed += i1 - i0;
    }
  } else {
    ops.push_back(mk(i1 - i0, BAM_CDEL));
  }
  if (n - placed > 0) ops.push_back(mk(n - placed, BAM_CMATCH));
  a.setCigar(ops);
  return true;
}

// Compares, column by column, the base qualities that disagree with the reference before and after
// the new alignments. True means that fewer columns are noisy afterwards, or that none of the
// changed columns was noisy before.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& altReads, const std::string& ref, int32_t h,
                            FILE* trace) {
  const int64_t L = int64_t(ref.size());
  std::vector<int32_t> mmBefore(size_t(L), 0), totBefore(size_t(L), 0), mmAfter(size_t(L), 0), totAfter(size_t(L), 0);
  for (const AlignedRead* a : altReads) {
    const Read& r = *a->read;
    int matches = 0;
    for (int i = 0; i < r.cigarCount; ++i) matches += cigarIsMatch(cigarOp(readCigarWord(r, i)));
    // The "before" pass lays a read out without gaps from its start, which would be wrong for a
    // read with several matched blocks, so such reads are left out of both passes.
    if (matches > 1) continue;
    const int32_t n = r.len - a->leadingClips - a->trailingClips;
    const int64_t s = int64_t(r.pos) - h;
    const char* bases = a->read->getBases();
    for (int32_t i = 0; i < n; ++i) {
      const int64_t t = s + i;
      if (t < 0 || t >= L) continue;
      const int32_t qi = a->leadingClips + i;
      totBefore[size_t(t)] += r.quals[qi];
      if (bases[qi] != ref[size_t(t)]) mmBefore[size_t(t)] += r.quals[qi];
    }
    std::vector<uint32_t> own;
    const std::vector<uint32_t>* cig = &a->cigar;
    // An empty CIGAR means the read was not moved, so it counts in the "after" sums with its own
    // alignment.
    if (a->cigar.empty()) {
      for (int i = 0; i < r.cigarCount; ++i) own.push_back(readCigarWord(r, i));
      cig = &own;
    }
    int64_t ri = int64_t(a->alignedStart()) - h, qi = a->leadingClips;
    // Clip words match none of the branches and move nothing, which is right because qi already
    // starts past the leading clips.
    for (uint32_t w : *cig) {
      const uint32_t op = cigarOp(w), len = cigarLen(w);
      if (cigarIsMatch(op)) {
        for (uint32_t j = 0; j < len; ++j, ++ri, ++qi)
          if (ri >= 0 && ri < L && qi < r.len) {
            totAfter[size_t(ri)] += r.quals[qi];
            if (bases[qi] != ref[size_t(ri)]) mmAfter[size_t(ri)] += r.quals[qi];
          }
      } else if (op == BAM_CINS) {
        qi += len;
      } else if (op == BAM_CDEL) {
        ri += len;
      }
    }
  }
  int before = 0, after = 0;
  for (int64_t p = 0; p < L; ++p) {
    const int64_t mb = mmBefore[size_t(p)], tb = totBefore[size_t(p)], ma = mmAfter[size_t(p)],
                  ta = totAfter[size_t(p)];
    if (mb == ma) continue;
    // x > 0.15 y as 20 x > 3 y, and a > 0.25 b as 4 a > b: exact in integers.
    if (20 * mb > 3 * tb) {
      // With 40 of 200 mismatching before, 800 > 600 makes the column noisy. At 10 of 200 after, 4
      // * 10 * 200 equals 40 * 200, so it counts as cleaned; at 11 it would still be noisy.
      ++before;
      if (4 * ma * tb > mb * ta) ++after;
    } else if (20 * ma > 3 * ta) {
      ++after;
    }
  }
  const bool reduces = after < before || before == 0;
  if (trace) std::fprintf(trace, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", before, after, reduces ? 't' : 'f');
  return reduces;
}

// Adds a candidate for each known indel that overlaps a read to clean and passes the filters
// below. Its texts set is also passed to readCandidates(), so a sequence found here is not added
// again from a read.
void knownCandidates(const std::string& ref, int32_t h, int64_t left, int64_t right,
                     const std::vector<uint8_t>& covered, const std::vector<Read*>& toClean,
                     const std::vector<VCFLine*>& lines, std::set<std::string>& texts, std::vector<Consensus>& cands) {
  const int64_t covLen = int64_t(covered.size());
  // Records are taken read by read, each once, in file order per read.
  std::vector<const VCFLine*> kept;
  std::vector<bool> taken(lines.size(), false);
  for (Read* r : toClean)
    for (size_t i = 0; i < lines.size(); ++i)
      if (!taken[i] && lines[i]->pos < r->end && lines[i]->end > r->pos) {
        taken[i] = true;
        kept.push_back(lines[i]);
      }
  for (const VCFLine* v : kept) {
    const int64_t P = v->pos, E = v->end;
    if (!(E >= left && P < right)) continue;
    const std::string R = v->column(VCFLine::kRef), A = v->column(VCFLine::kAlt);
    if (R.size() == 1 && A.size() == 1) continue;
    if (A.find(',') != std::string::npos) continue;
    if (classifyAllele(int(R.size()), A) != 3) continue;
    // Only a plain insertion or deletion with a shared first base passes. The lengths then differ,
    // so createConsensus() does not throw.
    const bool ins = R.size() == 1 && A.size() > 1, del = A.size() == 1 && R.size() > 1;
    if (!(ins || del) || A[0] != R[0]) continue;
    // A record before h would give a negative offset into the window, and the upper bound keeps
    // the allele inside the range requested for the reference.
    if (P < h || P + int64_t(R.size()) >= right + 30) continue;
    bool cov = false;
    // At least one column of the record must be covered by a read. P is not below h here, so the
    // index cannot be negative.
    for (int64_t p = P; p < std::min<int64_t>(E, h + covLen) && !cov; ++p) cov = covered[size_t(p - h)];
    if (!cov) continue;
    Consensus c = createConsensus(ref, h, int32_t(P), int32_t(R.size()), A);
    // Different records can spell the same sequence: in CAAAG, deleting the first or the last A
    // gives CAAG both times. The first one is kept.
    if (texts.insert(c.text).second) cands.push_back(std::move(c));
  }
}

// Sorts the reads into refReads, with no mismatch score or no CIGAR, and altReads, which are
// scored against the candidates. A read with two matched blocks also offers its indel as a
// candidate. The caller owns the AlignedRead objects put into altReads. Returns the sum of the raw
// scores, the base that worthRealigning() measures the best candidate against.
int64_t readCandidates(const std::string& ref, int32_t h, const std::vector<Read*>& toClean,
                       std::vector<Read*>& refReads, std::vector<AlignedRead*>& altReads,
                       std::set<std::string>& texts, std::vector<Consensus>& cands, FILE* dbg) {
  int64_t totalRaw = 0;
  for (Read* r : toClean) {
    r->getBases();  // decoded here, read by the pool's scoring tasks
    int lead = 0, trail = 0;
    r->countClippedBases(lead, trail, 0);
    const int32_t raw =
        r->cigarCount ? mismatchSumIgnoringCigar(*r, ref.data(), int32_t(ref.size()), h, lead, trail, 0, kNoLimit) : 0;
    if (raw <= 0 || !r->cigarCount) {
      refReads.push_back(r);
      continue;
    }
    auto* a = new AlignedRead(r, lead, trail);
    altReads.push_back(a);
    a->mismatchScore = raw;
    a->alignedScore = alignedMismatchSum(*r, ref.data(), int32_t(ref.size()), h);
    // Duplicates stay in altReads and can still be realigned, but they add nothing to the total.
    if (!(r->flag & BAM_FDUP)) totalRaw += raw;
    int matches = 0;
    for (int i = 0; i < r->cigarCount; ++i) matches += cigarIsMatch(cigarOp(readCigarWord(*r, i)));
    // One indel splits a read into two matched blocks. consensusFromRead() checks the count of
    // indels again, since a reference skip splits a read as well.
    if (matches != 2) continue;
    a->stripClips();
    a->cigar = leftAlignIndel(a->cigar, ref.data(), int32_t(ref.size()), r->getBases() + lead, r->len - lead,
                              int32_t(r->pos) - h, 0);
    // Left alignment can push a deletion to the very front, where it has no matched base before it
    // and says nothing about the read.
    if (!a->cigar.empty() && cigarOp(a->cigar.front()) == BAM_CDEL) a->cigar.erase(a->cigar.begin());
    Consensus c;
    const bool ok = consensusFromRead(ref, h, *a, c);
    if (dbg) {
      a->dump(dbg);
      if (ok) printConsensus(dbg, c);
      std::fputc('\n', dbg);
    }
    if (ok && texts.insert(c.text).second) cands.push_back(std::move(c));
  }
  return totalRaw;
}

bool worthRealigning(int64_t totalRawMismatchSum, int32_t bestMismatchSum) {
  // (raw - best) * 0.1 >= 5.0, kept in integers so 50 is exactly enough.
  return totalRawMismatchSum - bestMismatchSum >= 50;
}

// 255 is the BAM value for an unavailable quality and stays as it is. Others rise by 10 but stop
// at 254 so they never turn into it: 60 becomes 70, and 250 becomes 254.
int32_t realignedMapq(int32_t mapq) { return mapq == 255 ? 255 : std::min(mapq + 10, 254); }

}  // namespace realign

using namespace realign;

// Fetches the reference around the reads, gathers candidates from known sites and then from the
// reads, picks the best fit, and moves the reads to it if the gain is large enough and the
// mismatching columns improve. Each early return leaves accepted untouched. Reads entered in
// accepted carry an AlignedRead that the map's holder then owns.
void Realigner::Engine::cleanReads(const RealignTarget& T, const std::vector<Read*>& toClean,
                                   AlignedReadMap& accepted) {
  static ProfileCounter* cleanCounter = get_profile_counter("cleanRead");
  static ProfileCounter* checkCounter = get_profile_counter("cleanReads_check");
  static ProfileCounter* rangeCounter = get_profile_counter("cleanReads_getRange");
  static ProfileCounter* coverCounter = get_profile_counter("cleanReads_getCoveredByRead");
  static ProfileCounter* refCounter = get_profile_counter("cleanReads_fetchRef");
  static ProfileCounter* knownCounter = get_profile_counter("cleanReads_generateAltConByKnown");
  static ProfileCounter* readConCounter = get_profile_counter("cleanReads_generateAltConByRead");
  static ProfileCounter* bestCounter = get_profile_counter("cleanReads_findBestCon");
  static ProfileCounter* coopCounter = get_profile_counter("cleanReads_findBestConCoop");
  static ProfileCounter* realignCounter = get_profile_counter("cleanReads_realignReads");
  ProfileTimer total(cleanCounter);
  FILE* dbg = (g_realignDebug & 0x02) ? stderr : nullptr;
  {
    ProfileTimer t(checkCounter);
    if (toClean.empty()) return;
    // A target whose first read starts no more than maxIsize past the last forced flush is left as
    // it is: after a flush at 10000 with maxIsize 3000, a first read at 13000 is skipped and one
    // at 13001 is cleaned. The value -1 turns the test off.
    if (fixer->lastForcedFlush != -1 &&
        int64_t(toClean.front()->pos) <= int64_t(fixer->lastForcedFlush) + maxIsize)
      return;
  }
  const int32_t s = T.eventStart, t = T.eventStop;
  if (dbg) {
    std::fprintf(dbg, "clean reads for %s:%d", T.contig.c_str(), s + 1);
    if (s < t) std::fprintf(dbg, "-%d", t + 1);
    std::fputc('\n', dbg);
    for (Read* r : toClean) {
      MateFixEntry e(r);
      dumpEntry(dbg, e);
      std::fputc('\n', dbg);
    }
    std::fputs("-----\n", dbg);
  }
  int64_t left, right;
  {
    ProfileTimer pt(rangeCounter);
    int lead = 0, trail = 0;
    toClean.front()->countClippedBases(lead, trail, 0);
    // The left edge comes from the first read alone, so toClean has to be ordered by start. Ends
    // follow no such order, so the right edge is the maximum over the reads.
    left = std::min<int64_t>(t, std::max<int64_t>(0, int64_t(toClean.front()->pos) - lead));
    right = s;
    for (Read* r : toClean) {
      r->countClippedBases(lead, trail, 0);
      right = std::max<int64_t>(right, int64_t(r->end) + trail);
    }
  }
  // The window reaches 30 bases beyond the reads but not below 0: left = 1000 gives h = 970, left
  // = 12 gives 0. Offsets into ref and covered count from h.
  const int32_t h = int32_t(left < 30 ? 0 : left - 30);
  std::string ref;
  {
    ProfileTimer pt(refCounter);
    ref.resize(size_t(right + 30 - h));
    const int32_t got = context->reference->fetch(T.contig.c_str(), uint32_t(h), uint32_t(right + 30), ref.data());
    if (got <= 0) return;
    // Fewer bases than asked for may come back, as at the end of a contig, so ref.size() is from
    // here on the true window length.
    ref.resize(size_t(got));
  }
  const int64_t covLen = right + 30 - h;
  std::vector<uint8_t> covered(size_t(covLen), 0);
  {
    ProfileTimer pt(coverCounter);
    for (Read* r : toClean)
      for (int64_t p = std::max<int64_t>(r->pos, h); p < int64_t(r->end) && p - h < covLen; ++p)
        covered[size_t(p - h)] = 1;
  }
  if (dbg) std::fprintf(dbg, "leftMostIndex=%d ref=%s\n", h, ref.c_str());

  std::vector<Consensus> cands;
  std::set<std::string> texts;
  {
    ProfileTimer pt(knownCounter);
    std::vector<VCFLine*> lines;
    for (auto& k : knownSites) k->getRecords(uint32_t(left), uint32_t(right), lines);
    knownCandidates(ref, h, left, right, covered, toClean, lines, texts, cands);
  }
  if (dbg) {
    std::fputs("altConsenses from knownIndels:\n", dbg);
    for (const Consensus& c : cands) {
      printConsensus(dbg, c);
      std::fputc('\n', dbg);
    }
  }

  std::vector<Read*> refReads;
  std::vector<AlignedRead*> altReads;
  // Frees the AlignedRead objects on whichever return is taken. It holds a reference to altReads
  // and is declared after it, so it runs while the vector still exists; slots nulled on acceptance
  // are harmless to delete.
  struct Owner {
    std::vector<AlignedRead*>& v;
    ~Owner() {
      for (AlignedRead* a : v) delete a;
    }
  } owner{altReads};
  int64_t totalRaw = 0;
  {
    ProfileTimer pt(readConCounter);
    if (dbg) std::fputs("generate consensus by read:\n", dbg);
    totalRaw = readCandidates(ref, h, toClean, refReads, altReads, texts, cands, dbg);
  }
  if (dbg) {
    std::fprintf(dbg, "From reads totalRawMismatchSum=%d\n", int(totalRaw));
    std::fputs("altConsenses:\n", dbg);
    for (const Consensus& c : cands) {
      printConsensus(dbg, c);
      std::fputc('\n', dbg);
    }
    std::fputs("refReads:\n", dbg);
    for (Read* r : refReads) {
      MateFixEntry e(r);
      dumpEntry(dbg, e);
      std::fputc('\n', dbg);
    }
    std::fputs("altReads:\n", dbg);
    for (AlignedRead* a : altReads) a->dump(dbg);
  }

  ConsensusFit fit;
  if (!cands.empty()) {
    // The pool is used only when reads times candidates exceeds chunkSize and there are at least
    // two candidates. With chunkSize 1000, 50 reads and 30 candidates make 1500 and qualify. The
    // product is taken in 64 bits.
    const bool coop = chunkSize > 0 && context->pool && uint64_t(chunkSize) < uint64_t(altReads.size()) * cands.size() &&
                      cands.size() >= 2;
    if (coop) {
      ProfileTimer pt(coopCounter);
      fit = findBestConsensusCoop(context->pool, h, altReads, cands, chunkSize);
    } else {
      ProfileTimer pt(bestCounter);
      fit = findBestConsensus(h, altReads, cands);
    }
  }
  // Used only for the debug output; the decision below is made on integers.
  const double improvement = fit.best == -1 ? -1.0 : double(totalRaw - cands[size_t(fit.best)].mismatchSum) * 0.1;
  if (dbg) {
    std::fputs("bestConsensus:", dbg);
    if (fit.best != -1) printConsensus(dbg, cands[size_t(fit.best)]);
    std::fputs("\nreadIdx", dbg);
    for (auto& [i, p] : fit.reads) std::fprintf(dbg, ":%d-%d", i, p);
    std::fputc('\n', dbg);
    std::fprintf(dbg, "realign improve:%d*0.001\n", int(std::lround(improvement * 1000)));
  }
  // The test for -1 comes first because it also covers an empty candidate list, where indexing
  // would be invalid.
  if (fit.best == -1 || !worthRealigning(totalRaw, cands[size_t(fit.best)].mismatchSum)) return;
  ProfileTimer pt(realignCounter);
  Consensus& best = cands[size_t(fit.best)];
  // Must come before the reads are updated, since updateReadToConsensus() takes the indel's place
  // from this CIGAR. The text does not change, so the read offsets found against it still hold.
  best.cigar = leftAlignIndel(best.cigar, ref.data(), int32_t(ref.size()), best.text.data(), int32_t(best.text.size()),
                              best.start, best.start);
  if (dbg) {
    std::fputs("left aligned bestConsensus:", dbg);
    printConsensus(dbg, best);
    std::fputs("\nupdated reads:\n", dbg);
  }
  // Each pair holds an index into altReads and the read's offset in the consensus. A false result
  // depends on the consensus alone, so it would be the same for the remaining reads.
  for (auto& [i, p] : fit.reads)
    if (!updateReadToConsensus(best, h, *altReads[size_t(i)], p)) break;
  if (!reducesMismatchColumns(altReads, ref, h, dbg)) return;
  for (auto& [i, p] : fit.reads) {
    // A reference to the slot, not a copy of the pointer, so that nulling it below takes the
    // object away from owner. A read refused here keeps its slot and is freed on return.
    AlignedRead*& a = altReads[size_t(i)];
    if (!a->acceptRealignment(200)) continue;
    a->mapq = realignedMapq(a->read->mapq);
    a->computeNm(ref.data(), int32_t(ref.size()), h);
    if (dbg) a->dump(dbg);
    accepted[a->read] = a;
    a = nullptr;
  }
}
