/*
 * Turns structural-variant evidence into VCF lines and parses the list of wanted types.
 * Candidates, paired breakpoints and aligner hits are reduced to one interval, held to the size
 * limits where these apply, and written by PrintSymbolicSV. Junctions go through
 * PrintScoredJunction, which scores the two clip points, picks their REF bases and has
 * PrintBNDPair write two lines that point at each other. Split-read and junction points are
 * consumed in the shared group list, so the order of calls decides which evidence is still active
 * later.
 */
#include "algo/TNsv/sv_printers.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "algo/TNsv/sv_fastq.h"
#include "readdata/ref/fasta.h"

bool hasNormalColumn = true;

const char* const kSvDel = "DEL";
const char* const kSvIns = "INS";
const char* const kSvInv = "INV";
const char* const kSvDup = "DUP";
const char* const kSvBnd = "BND";
const char* const kSvFus = "FUS";

// Position 100 is fetched as the half-open 0-based range 99 to 100. Position 0 is refused first
// because pos - 1 would wrap to 4294967295.
bool FetchRefBase(FAHandle* fa, const char* contig, uint32_t pos, char& out) {
  if (!fa || pos == 0) return false;
  return fa->fetch(contig, pos - 1, pos, &out) >= 1;
}

static const char* AdNormal() { return hasNormalColumn ? "\t./.:.,." : ""; }
static const char* GtNormal() { return hasNormalColumn ? "\t./." : ""; }

// Both numbers are rounded before they are compared, so the filter agrees with the printed QUAL.
// With threshold 10, a score of 9.6 becomes 10 and passes, while 9.4 becomes 9 and gets q10.
static void QualAndFilter(double score, double threshold, int& qual, char* filter, size_t size) {
  int t = int(threshold + 0.5);
  qual = int(score + 0.5);
  if (qual >= t) snprintf(filter, size, "PASS");
  else snprintf(filter, size, "q%d", t);
}

// The bracket tells which side of the partner is joined: ']' for the segment left of its position,
// '[' for the one right of it. The partner text precedes the base for a left clip and follows it
// for a right clip. With a and b true, REF A at c1:100, C at c2:200 and no inserted bases, the
// ALTs are ]c2:200]A and C[c1:100[.
void PrintBNDPair(FILE* out, bool a, bool b, const std::string& ins1, const std::string& ins2,
                  const char* contig1, double score, double threshold, const char* contig2,
                  int32_t pos1, int32_t pos2, char ref1, char ref2, int32_t alt1, int32_t depth1,
                  int32_t alt2, int32_t depth2) {
  int qual;
  char filter[32];
  QualAndFilter(score, threshold, qual, filter, sizeof filter);
  // The alleles are written straight into the line, so inserted sequences and
  // contig names of any length survive whole.
  const char c = b ? ']' : '[';
  if (a)
    fprintf(out, "%s\t%d\t.\t%c\t%c%s:%d%c%s%c\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
            contig1, pos1, ref1, c, contig2, pos2, c, ins1.c_str(), ref1, qual, filter, kSvBnd,
            std::max(depth1 - alt1, 0), alt1, AdNormal());
  else
    fprintf(out, "%s\t%d\t.\t%c\t%c%s%c%s:%d%c\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
            contig1, pos1, ref1, ref1, ins1.c_str(), c, contig2, pos2, c, qual, filter, kSvBnd,
            std::max(depth1 - alt1, 0), alt1, AdNormal());
  const char d = a ? '[' : ']';
  if (b)
    fprintf(out, "%s\t%d\t.\t%c\t%c%s%c%s:%d%c\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
            contig2, pos2, ref2, ref2, ins2.c_str(), d, contig1, pos1, d, qual, filter, kSvBnd,
            std::max(depth2 - alt2, 0), alt2, AdNormal());
  else
    fprintf(out, "%s\t%d\t.\t%c\t%c%s:%d%c%s%c\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
            contig2, pos2, ref2, d, contig1, pos1, d, ins2.c_str(), ref2, qual, filter, kSvBnd,
            std::max(depth2 - alt2, 0), alt2, AdNormal());
}

// The positions may come in either order, and the larger is inclusive: 199 and 100 give POS 100,
// END 200 and SVLEN 100. Callers that hold an exclusive end pass it minus one.
int PrintSymbolicSV(FILE* out, const char* type, const char* contig, uint32_t a, uint32_t b,
                    int32_t& counter, char refBase, FAHandle* fa) {
  const uint32_t lo = std::min(a, b), hi = std::max(a, b);
  const uint32_t end = hi + 1;
  // REF must be the reference base at POS; the evidence base (for a deletion
  // often the base after it) stands in only when no reference is at hand.
  char base;
  if (!FetchRefBase(fa, contig, lo, base)) base = refBase;
  int n = fprintf(out,
                  "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;"
                  "CIEND=%d,%d;END=%d\tGT\t./.%s\n",
                  contig, int(lo), base, type, 100, -100, 100, type, int(end - lo), -100, 100,
                  int(end), GtNormal());
  ++counter;
  return n;
}

void PrintInversionCandidates(const std::vector<SVCandidate>& list, FILE* out, const char* type,
                              int32_t& counter, uint32_t minSize, uint32_t maxSize, FAHandle* fa) {
  for (const SVCandidate& c : list) {
    const uint32_t lo = std::min(uint32_t(c.pos1), uint32_t(c.pos2));
    const uint32_t hi = std::max(uint32_t(c.pos1), uint32_t(c.pos2));
    const uint32_t size = uint32_t(std::abs(int64_t(int32_t(hi - lo + 1))));
    if (size < minSize || size > maxSize) continue;
    PrintSymbolicSV(out, type, c.contig.c_str(), lo, hi, counter, c.firstBase, fa);
  }
}

void PrintDelDupCandidates(const std::vector<SVCandidate>& list, FILE* out, int32_t& counter,
                           uint32_t minSize, uint32_t maxSize, FAHandle* fa) {
  for (const SVCandidate& c : list) {
    int64_t x = c.pos2, y = c.pos1;
    if (c.orientation == 1) std::swap(x, y);
    // The end is made exclusive after the shift is taken off. With orientation 1, pos1 1000, pos2
    // 1500 and shift 1, e is 1500, the size is 500 and the line runs from POS 1000 to END 1500.
    const int64_t e = y - c.shift + 1;
    const uint64_t size = uint64_t(std::abs(e - x));
    if (size < minSize || size > maxSize) continue;
    const char* type = uint32_t(y) > uint32_t(x) ? kSvDel : kSvDup;
    PrintSymbolicSV(out, type, c.contig.c_str(), uint32_t(std::min(e, x)),
                    uint32_t(std::max(e, x) - 1), counter, c.firstBase, fa);
  }
}

void PrintPairedBreakpointSV(FILE* out, const char* contig1, const char* contig2, int32_t x,
                             int32_t y, int32_t shift, int32_t& counter, uint32_t minSize,
                             uint32_t maxSize, char firstBase, FAHandle* fa) {
  const bool same = std::strcmp(contig2, "=") == 0 || std::strcmp(contig1, contig2) == 0;
  const int64_t e = int64_t(y) - shift + 1;
  const uint64_t size = uint64_t(std::abs(e - x));
  const char* type = kSvFus;
  // Size limits and the choice between DEL and DUP need both ends on one contig; between contigs a
  // distance has no meaning, so the type stays FUS.
  if (same) {
    if (size < minSize || size > maxSize) return;
    type = x < y ? kSvDel : kSvDup;
  }
  PrintSymbolicSV(out, type, contig1, uint32_t(std::min<int64_t>(x, e)),
                  uint32_t(std::max<int64_t>(x, e) - 1), counter, firstBase, fa);
}

void PrintSplitReadHits(const std::map<std::string, std::vector<PointMu*>>& points,
                        const std::map<std::string, std::vector<AlignHit>>& hits, FILE* out,
                        int32_t& counter, GroupList& groups, std::vector<SplitSeq>& joined,
                        bool reportFusions, uint32_t minSize, uint32_t maxSize, FAHandle* fa) {
  for (const auto& [name, list] : points) {
    auto h = hits.find(name);
    if (h == hits.end()) {
      fprintf(stderr, "Unable to find hit record for %s\n", name.c_str());
      continue;
    }
    for (size_t i = 0; i < list.size(); ++i) {
      PointMu& p = *list[i];
      // A hit list shorter than the points has no answer for the rest.
      if (i >= h->second.size()) break;
      const AlignHit& hit = h->second[i];
      // INT_MAX marks a point without a recorded alignment. The active test is made anew for each
      // point, after the Consume calls of earlier ones.
      if (!IsActive(p, groups) || hit.pos == uint32_t(INT_MAX)) continue;
      const int64_t P = p.pos, H = hit.pos, L = int64_t(p.alt.size());
      const char first = p.alt.empty() ? 'N' : p.alt[0];
      if (hit.contig == name) {
        int64_t x, y;
        // A right clip goes on at the hit's start, so the gap runs from P to H. A left clip's
        // bases end at H + L, where the gap up to P begins. P 1000 and H 1500 on a right clip, or
        // H 900, L 50 and P 1450 on a left one, both give a DEL of 500.
        if (p.type == 'R') {
          x = P;
          y = H;
        } else {
          x = H + L;
          y = P;
        }
        const uint64_t size = uint64_t(std::abs(y - x));
        if (size >= minSize && size <= maxSize) {
          const char* type = uint32_t(y - 1) > uint32_t(x) ? kSvDel : kSvDup;
          PrintSymbolicSV(out, type, name.c_str(), uint32_t(std::min(x, y)),
                          uint32_t(std::max(x, y) - 1), counter, first, fa);
        }
      } else if (reportFusions) {
        const int64_t x = p.type == 'R' ? P + L : P;
        PrintSymbolicSV(out, kSvFus, name.c_str(), uint32_t(std::min(x, H)),
                        uint32_t(std::max(x, H) - 1), counter, first, fa);
      }
      // Reached even when the size limits or reportFusions held the line back. The split is the
      // offset where alt begins: 30 bases of ref and 25 of alt give 55 bases with split 30.
      SplitSeq s;
      s.seq = p.ref + p.alt;
      s.split = int32_t(p.ref.size());
      joined.push_back(std::move(s));
      Consume(p, groups);
    }
  }
}

double JunctionScore(const BNDIndex& j, uint32_t distance, const QualScore& qs, bool fullWeight) {
  const PointMu& p1 = *j.pmu1;
  const PointMu& p2 = *j.pmu2;
  const double x1 = std::min(double(p1.tmapq) / p1.rct, double(p2.tmapq) / p2.rct);
  const double x2 = double(std::min(p1.ref.size(), p2.ref.size()));
  const double x3 = std::min(j.matchBack, j.matchFwd);
  // Negated because the band rises with its value: distance 0 earns 10 points, 300 earns 5, and
  // 600 or more earns none.
  const double x6 = -double(distance);
  // Breakends up to 500 bases apart earn 10 points, 750 earns 5, and 1000 or more none. The value
  // for two different contigs lies far below the band and gives 0.
  const double x7 = j.contig1 == j.contig2 ? -std::abs(double(j.pos2) - j.pos1) : -2147483647.0;
  const double x8 = std::min(p1.rct, p2.rct);
  const double x9 = j.insLen;
  // Band 8 slopes downwards: an insLen of 10 costs 15 points at full weight and 1.5 otherwise.
  double s = qs.band(0, x1) + qs.band(1, x2) + qs.band(2, x3) + qs.band(3, 0) + qs.band(4, 0) +
             qs.band(5, x6) + qs.band(6, x7) + qs.band(7, x8) +
             qs.band(8, x9) / (fullWeight ? 1.0 : 10.0);
  return s < 0 ? 0 : s;
}

char BreakendRefBase(FAHandle* fa, const char* contig, int32_t pos, const PointMu& p) {
  char r;
  // The sign is tested before the cast, which would turn a negative position into a huge one.
  if (pos > 0 && FetchRefBase(fa, contig, uint32_t(pos), r)) return r;
  // The anchor base next to the junction.
  if (p.ref.empty()) return 'N';
  return p.type == 'L' ? p.ref.front() : p.ref.back();
}

void PrintScoredJunction(BNDIndex& j, FILE* out, uint32_t distance, GroupList& groups,
                         const QualScore& qs, bool fullWeight, double threshold, FAHandle* fa,
                         const std::vector<std::string>& contigs) {
  PointMu& p1 = *j.pmu1;
  PointMu& p2 = *j.pmu2;
  Consume(p1, groups);
  Consume(p2, groups);
  const double score = JunctionScore(j, distance, qs, fullWeight);
  const std::string& c1 = contigs[size_t(j.contig1)];
  const std::string& c2 = contigs[size_t(j.contig2)];
  const char r1 = BreakendRefBase(fa, c1.c_str(), j.pos1, p1);
  const char r2 = BreakendRefBase(fa, c2.c_str(), j.pos2, p2);
  // rct goes in as the alt count and rd as the depth: rd 40 and rct 12 print as AD 28,12.
  PrintBNDPair(out, p1.type == 'L', p2.type == 'R', j.ins1, j.ins2, c1.c_str(), score, threshold,
               c2.c_str(), j.pos1, j.pos2, r1, r2, int32_t(p1.rct), int32_t(p1.rd),
               int32_t(p2.rct), int32_t(p2.rd));
}

// Mind the parameter order: alt2 comes before the score. Both sides are summed into one AD: depths
// 30 and 20 with alts 8 and 6 print as 36,14.
void PrintInsertionSV(FILE* out, char insBase, const char* contig, int32_t pos, char refBase,
                      int32_t alt2, double score, double threshold, int32_t depth1, int32_t alt1,
                      int32_t depth2, int32_t& counter) {
  int qual;
  char filter[32];
  QualAndFilter(score, threshold, qual, filter, sizeof filter);
  // The value before the increment names the inserted contig, so lines sharing one counter get
  // different ctg numbers.
  const int32_t n = counter++;
  fprintf(out, "%s\t%d\t.\t%c\t%c<ctg%d>\t%d\t%s\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
          contig, pos, refBase, insBase, n, qual, filter,
          std::max(depth1 + depth2 - alt1 - alt2, 0), alt1 + alt2, AdNormal());
}

// Anything unknown, an empty item included, is reported and gives 0, which changes neither mask in
// ParseSVTypeList.
int32_t ParseSVType(const char* text, size_t length) {
  std::string up;
  for (size_t i = 0; i < length && text[i]; ++i) up += char(std::toupper(uint8_t(text[i])));
  if (up == "INV") return kSvTypeInv;
  if (up == "DEL") return kSvTypeDel;
  if (up == "DUP") return kSvTypeDup;
  if (up == "FUS") return kSvTypeFus;
  if (up == "ALL") return kSvTypeAll;
  fprintf(stderr, "Error: unrecognized SV Type: %s\n", up.c_str());
  return 0;
}

// Plain and minus items are gathered separately, so their order does not matter. DEL,DUP gives 1 |
// 4 = 5; ALL,-INV clears bit 2 from all ones and gives -3. Exclusions count only together with
// ALL: DEL,-DUP gives 1.
int32_t ParseSVTypeList(const char* text) {
  uint32_t unionMask = 0, mask = 0xffffffffu;
  bool all = false;
  const char* p = text;
  while (true) {
    const char* comma = std::strchr(p, ',');
    const size_t n = comma ? size_t(comma - p) : std::strlen(p);
    const bool exclude = n > 0 && p[0] == '-';
    const int32_t bit = ParseSVType(p + exclude, n - exclude);
    if (bit == kSvTypeAll) all = true;
    else if (exclude) mask &= ~uint32_t(bit);
    else unionMask |= uint32_t(bit);
    if (!comma) break;
    p = comma + 1;
  }
  return int32_t(all ? mask : unionMask);
}
