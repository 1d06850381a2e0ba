// Realignment targets: per-position indel and point-event evidence from the
// known sites and the reads of a window, turned into targets that grow while
// reads still reach over them.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "algo/readproc/realigner.h"
#include "base/strfmt.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Unmapped, secondary, QC-failed, duplicate, mate on another contig, mapping
// quality 255 or 0: such reads say nothing about where indels are.
constexpr uint32_t kEvidenceSkip = 0xD0704;

}  // namespace

// makeTargets and the scan do not use this table; it is for callers declared through realigner.h.
// Index it with an unsigned byte: lower-case letters and N give 4, so a caller must allow for a
// fifth value.
const std::array<uint8_t, 256> kRealignBaseIndex = [] {
  std::array<uint8_t, 256> v{};
  v.fill(4);
  v['A'] = 0;
  v['C'] = 1;
  v['G'] = 2;
  v['T'] = 3;
  return v;
}();

// The unusable forms are tested before the lengths are compared, because "<DEL>" against a
// one-base REF would otherwise count as an indel of length 5 against 1. With REF "ACG", ALT "ATT"
// gives 2 and ALT "A" gives 3.
int classifyAllele(int refLen, const std::string& alt) {
  const size_t n = alt.size();
  if (n >= 3 && alt.front() == '<' && alt.back() == '>') return 5;
  if (n == 1 && static_cast<unsigned char>(alt[0]) < 0x20) return 5;
  if (n > 0 && (alt.front() == '.' || alt.back() == '.')) return 5;
  if (alt.find_first_of("[]") != std::string::npos) return 5;
  if (int(n) != refLen) return 3;
  return refLen == 1 ? 1 : 2;
}

int classifyAlleles(const char* ref, int refLen, const std::vector<std::string>& alts) {
  (void)ref;
  // -1 means no ALT seen yet, so an empty list ends as 5. The first disagreement settles the
  // result: REF "A" with "G,GA" gives 1, then 3, and returns 4. An unusable ALT beside a usable
  // one also gives 4.
  int code = -1;
  for (const std::string& a : alts) {
    const int c = classifyAllele(refLen, a);
    if (code == -1)
      code = c;
    else if (c != code)
      return 4;
  }
  return code == -1 ? 5 : code;
}

RealignTarget::RealignTarget(const std::string& c, int32_t s, int32_t t, int32_t f, uint32_t ty, bool k)
    : contig(c), start(s), stop(t), farestPos(f), type(ty), known(k) {
  // A target made from a point event alone keeps eventStart at -1 and is therefore not reportable
  // until merge() gives it a span.
  if (type & kIndelType) {
    eventStart = start;
    eventStop = stop;
  }
  if (type & kPointType) pointEvents.push_back(start);
}

// Joins a later target to this one. makeTargets calls it in ascending position order, so an indel
// moves eventStop forward while eventStart stays at the first event.
void RealignTarget::merge(const RealignTarget& o) {
  known = known || o.known;
  if (o.type & kIndelType) {
    if (eventStart == -1) eventStart = o.eventStart;
    eventStop = o.eventStop;
    farestPos = o.farestPos;
  }
  if ((o.type & kPointType) && !o.pointEvents.empty()) {
    const int32_t n = o.pointEvents.front();
    // Two point events at most 9 bases apart form a span even without an indel. Points at 100 and
    // 105 give 100-105, and a third at 110 extends it to 100-110. If 105 is also an indel,
    // eventStart was just set to 105 and is pulled back to 100 here.
    if (!pointEvents.empty() && n - pointEvents.back() <= 9) {
      const int32_t last = pointEvents.back();
      farestPos = o.farestPos;
      eventStop = std::max(eventStop, n);
      eventStart = (eventStart != -1 && eventStart < last) ? eventStart : last;
    } else if (eventStart == -1 && eventStop != -1) {
      eventStart = o.eventStart;
      eventStop = o.eventStop;
      farestPos = o.farestPos;
    }
    // Recorded even when it was too far away to form a span, since the next distance is measured
    // from it: after 100 and 130, a point at 135 gives the span 130-135.
    pointEvents.push_back(n);
  }
}

// Compares in 64 bits so that signed positions and unsigned shard bounds mix without wrapping.
bool TargetScan::inShard(int64_t p) const { return p >= int64_t(shardBegin) && p < int64_t(shardEnd); }

// Marks the loci of one known-sites record. It runs before the reads are added: it assigns
// farestPos outright, and addRead later only raises it.
void TargetScan::addKnown(const VCFLine& v) {
  const bool dbgLocus = g_realignDebug & 0x10;
  auto at = [&](int64_t p) -> LocusEvidence& { return ev[size_t(p - b)]; };
  auto inWin = [&](int64_t p) { return p >= int64_t(b) && p < int64_t(e); };
  if (!(v.pos < e && v.end > b)) return;
  const int64_t P = v.pos;
  const char* ref = v.column(VCFLine::kRef);
  const char* alt = v.column(VCFLine::kAlt);
  const char* id = v.column(VCFLine::kID);
  const int refLen = int(std::strlen(ref));
  const int altLen = int(std::strlen(alt));
  // altLen covers the whole ALT column with its commas, so this path takes single one-base alleles
  // only. The point flag alone leaves farestPos at -1; unless a read covers the locus, makeTargets
  // passes over it.
  if (refLen == 1 && altLen == 1) {
    if (inWin(P)) {
      LocusEvidence& L = at(P);
      L.flags |= LocusEvidence::kPoint;
      if (dbgLocus && inShard(P)) std::fprintf(stderr, "locus:%d set point event by event %s\n", int(P + 1), id);
      if (L.flags & LocusEvidence::kIndel) {
        L.farestPos = int32_t(P + 1);
        if (dbgLocus && inShard(P))
          std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(P + 1), id, L.farestPos);
      }
    }
    return;
  }
  std::vector<std::string> alts;
  // Splits ALT at the commas; the piece after the last comma ends the loop.
  for (const char* a = alt;;) {
    const char* comma = std::strchr(a, ',');
    alts.emplace_back(a, comma ? size_t(comma - a) : std::strlen(a));
    if (!comma) break;
    a = comma + 1;
  }
  const int code = classifyAlleles(ref, refLen, alts);
  if (code == 5) return;
  // A multi-base substitution sets no flag and so cannot start a target. It only sets the reach of
  // loci that earlier records marked as indels.
  if (code == 2) {
    for (int k = 0; k < refLen; ++k) {
      const int64_t p = P + k;
      if (inWin(p) && (at(p).flags & LocusEvidence::kIndel)) {
        at(p).farestPos = int32_t(P + refLen);
        if (dbgLocus && inShard(p))
          std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", int(p + 1), id, at(p).farestPos);
      }
    }
    return;
  }
  // A plain insertion marks just its anchor base. REF "A", ALT "ATT" at position 99 marks locus 99
  // with farestPos 100, and kInsertion later makes the target stop at 100.
  if (refLen == 1 && code == 3 && alts.size() == 1) {
    if (inWin(P)) {
      LocusEvidence& L = at(P);
      L.flags |= LocusEvidence::kIndel | LocusEvidence::kInsertion | LocusEvidence::kKnown;
      L.farestPos = int32_t(P + 1);
      if (dbgLocus && inShard(P))
        std::fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", int(P + 1), id, L.farestPos);
    }
    return;
  }
  // Handles what is left: several one-base ALTs, deletions and mixed records. Each REF base is
  // marked, the first included: REF "ATG", ALT "A" at 99 marks 99, 100 and 101, all with farestPos
  // 102.
  for (int k = 0; k < refLen; ++k) {
    const int64_t p = P + k;
    // A record may stick out of the window on either side, while ev has entries for [b, e) only.
    if (!inWin(p)) continue;
    LocusEvidence& L = at(p);
    if (code == 1 || code == 4) {
      L.flags |= LocusEvidence::kPoint;
      if (dbgLocus && inShard(p)) std::fprintf(stderr, "locus:%d set point event by event %s\n", int(p + 1), id);
      if (code == 1 && (L.flags & LocusEvidence::kIndel)) L.farestPos = int32_t(p + 1);
    }
    if (code == 3 || code == 4) {
      L.flags |= LocusEvidence::kIndel | LocusEvidence::kKnown;
      L.farestPos = int32_t(P + refLen);
      if (dbgLocus && inShard(p))
        std::fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", int(p + 1), id, L.farestPos);
    }
  }
}

// Adds one read's evidence: deletions and insertions set flags, and matched bases only extend
// farestPos.
void TargetScan::addRead(const Read& r) {
  const bool dbgLocus = g_realignDebug & 0x10;
  uint32_t wb = b, we = e;
  clipToFragment(r, wb, we);
  // Clipping can leave nothing of the window. Otherwise the loops below index ev unchecked and
  // rely on the blocks staying within [wb, we).
  if (we <= wb) return;
  const int32_t rend = int32_t(r.end);
  auto at = [&](int64_t p) -> LocusEvidence& { return ev[size_t(p - b)]; };
  CigarBlock blk;
  r.initBlocks(blk, wb, we, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
  while (r.nextBlock(blk)) {
    if (blk.kind == int32_t(CIGAR_KIND_DEL)) {
      for (int32_t p = blk.refBegin; p < blk.refEnd; ++p) {
        LocusEvidence& L = at(p);
        L.flags |= LocusEvidence::kIndel;
        L.farestPos = std::max(L.farestPos, rend);
        if (dbgLocus && inShard(p)) std::fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", p + 1, r.name, rend);
      }
    } else if (blk.kind == int32_t(CIGAR_KIND_MATCH)) {
      // No flag is set here, but this reach is what lets a known point site become a target, since
      // makeTargets skips loci whose farestPos is still -1.
      for (int32_t p = blk.refBegin; p < blk.refEnd; ++p) {
        LocusEvidence& L = at(p);
        if (L.farestPos < rend) {
          L.farestPos = rend;
          if (dbgLocus && inShard(p))
            std::fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", p + 1, r.name, rend);
        }
      }
    }
    // An insertion covers no reference base, so it is booked on the last base of the block before
    // it: a match over [100, 150) followed by an insertion marks 149. The bounds keep that base
    // inside ev.
    if (blk.nextKind == int32_t(CIGAR_KIND_INS) && blk.refEnd > blk.refBegin && uint32_t(blk.refEnd) <= e &&
        blk.refEnd - 1 >= int32_t(b)) {
      const int32_t p = blk.refEnd - 1;
      LocusEvidence& L = at(p);
      L.flags |= LocusEvidence::kIndel | LocusEvidence::kInsertion;
      L.farestPos = std::max(L.farestPos, rend);
      if (dbgLocus && inShard(p))
        std::fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", p + 1, r.name, rend);
    }
  }
}

// Walks the window once in ascending order. The last element of targets may come from an earlier
// window and still grow here.
void TargetScan::makeTargets(const std::string& contig, std::vector<RealignTarget>& targets,
                             const std::vector<Interval>* intervals, size_t* intervalIndex) {
  for (uint32_t p = b; p < e; ++p) {
    if (intervals) {
      size_t& i = *intervalIndex;
      while (i < intervals->size() && (*intervals)[i].end <= p) ++i;
      if (i >= intervals->size()) break;
      // Jumps to the next interval; the -1 offsets the loop's ++p. At p = 100 with e = 200 and an
      // interval beginning at 250, p becomes 199 and the loop ends.
      if ((*intervals)[i].begin > p) {
        p = std::min(e, (*intervals)[i].begin) - 1;
        continue;
      }
    }
    const LocusEvidence& L = ev[p - b];
    if (!(L.flags & (LocusEvidence::kIndel | LocusEvidence::kPoint)) || L.farestPos == -1) continue;
    const bool indel = L.flags & LocusEvidence::kIndel, point = L.flags & LocusEvidence::kPoint;
    const bool ins = L.flags & LocusEvidence::kInsertion;
    const uint32_t type =
        (indel ? uint32_t(RealignTarget::kIndelType) : 0u) | (point ? uint32_t(RealignTarget::kPointType) : 0u);
    RealignTarget T(contig, int32_t(p), int32_t(ins ? p + 1 : p), L.farestPos, type, L.flags & LocusEvidence::kKnown);
    if ((g_realignDebug & 0x08) && inShard(p)) {
      std::fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contig.c_str(),
                   T.start + 1, T.stop + 1, indel ? 't' : 'f', point ? 't' : 'f', ins ? 't' : 'f', T.farestPos);
      std::fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", T.eventStart < 0 ? -1 : T.eventStart + 1,
                   T.eventStop < 0 ? -1 : T.eventStop + 1, T.farestPos);
    }
    // farestPos is an exclusive end: with a pending reach of 250, an event at 249 is merged and
    // one at 250 opens a new target.
    if (targets.empty() || targets.back().farestPos <= 0 || uint32_t(targets.back().farestPos) <= uint32_t(T.start))
      targets.push_back(std::move(T));
    else
      targets.back().merge(T);
  }
}

// Expects known sites to be fetched up to e already. Callers pass adjoining ranges, so each
// position is scanned once per shard and pending targets meet their continuation.
void Realigner::Engine::createTargets(uint32_t b, uint32_t e) {
  if (e <= b) return;
  const bool useIntervals = realigner()->hasTargetIntervals;
  if (useIntervals) {
    // With an interval list, a contig that has no intervals gets no targets, and its reads pass
    // through unrealigned.
    if (!contigIntervals) return;
    while (intervalIndex < contigIntervals->size() && (*contigIntervals)[intervalIndex].end <= b) ++intervalIndex;
    if (intervalIndex >= contigIntervals->size() || (*contigIntervals)[intervalIndex].begin >= e) return;
  }
  // Starts from empty evidence for each window; what must survive the window boundary is kept in
  // targets.
  evidence.assign(e - b, LocusEvidence());
  TargetScan scan{b, e, evidence, context->shard.start, context->shard.end};
  std::vector<VCFLine*> lines;
  for (auto& k : knownSites) {
    lines.clear();
    k->getRecords(b, e, lines);
    for (const VCFLine* v : lines) scan.addKnown(*v);
  }
  std::vector<Read*> reads;
  context->reads->getReads(b, e, kEvidenceSkip, reads);
  for (Read* r : reads) scan.addRead(*r);
  // intervalIndex is passed by address so that the next window resumes at the same interval.
  scan.makeTargets(context->shard.contig ? context->shard.contig : "", targets,
                   useIntervals ? contigIntervals : nullptr, &intervalIndex);
}
