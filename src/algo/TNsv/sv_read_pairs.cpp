/*
 * Decides whether a read stands for its pair in the evidence count, and adds a pair to the records
 * whose intervals it supports. The first step checks the read's own flags and window, then finds
 * the one evidence line that describes its other end and cross-checks both. The second walks the
 * range table and raises counters in the records it points to, which several tasks may do at once.
 */
#include "algo/TNsv/sv_read_pairs.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_pairing.h"

static bool ParseInt(const char* p, int32_t n, int64_t& out) {
  // Eighteen characters hold at most 999999999999999999, which fits in int64_t, so the loop needs
  // no overflow check.
  if (n <= 0 || n > 18) return false;
  int64_t v = 0;
  int32_t i = 0;
  bool neg = false;
  if (p[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i >= n) return false;
  for (; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

// The line's "TN" value, -1 when absent.
static int64_t LineSample(const VCFLine& line) {
  // If TN appears more than once, the last readable value wins.
  int64_t tn = -1, v;
  for (VCFFieldIterator fi(line, -1); fi.index != -1; fi.next())
    if (std::string_view(fi.key, size_t(fi.keyLength)) == "TN" && ParseInt(fi.value, fi.valueLength, v)) tn = v;
  return tn;
}

const char* MatePairInfo(const Read& read, uint32_t lower1, uint32_t lower2, uint32_t upper,
                         const char* contig, const FilteredNames& filtered, MatePair& out,
                         const MateLines& mates, int32_t tumorSample, int32_t minMapq) {
  const uint32_t f = read.flag;
  if (read.mapq == 255 || int32_t(read.mapq) < minMapq) return nullptr;
  if (!(f & 0x1) || (f & 0x4) || (f & 0x100) || (f & 0x800)) return nullptr;
  if (read.pos < lower1 || read.pos < lower2 || read.pos >= upper) return nullptr;
  if (filtered.count(FragmentKey(read))) return nullptr;
  out.isForward = !(f & 0x10);
  out.isTumor = read.readGroup && read.readGroup->sampleIndex == tumorSample;
  out.pos = read.pos;
  // With an unmapped mate there is no line to look up. The mate fields of out keep whatever they
  // held, so callers must test pairKind before reading them.
  if (f & 0x8) {
    out.pairKind = 2;
    out.end = read.end;
    return read.name;
  }
  out.matePos = read.mpos;
  auto it = mates.find(read.name);
  if (it == mates.end()) return nullptr;
  // The line of the read's other end: written at the read's place for the
  // opposite segment of a primary record of the same sample (the fragment
  // rule of read_pairing.h; the lines carry the sample, not the group).
  const int end = fragmentEnd(f);
  if (end < 0) return nullptr;
  const VCFLine* line = nullptr;
  long mateFlag = 0;
  for (const VCFLine& l : it->second) {
    if (l.pos != read.pos || std::strcmp(l.text, contig) != 0) continue;
    // These lines carry the SAM flag in their QUAL column; it gives the end and strand of the
    // segment described.
    const long lf = std::strtol(l.column(VCFLine::kQual), nullptr, 10);
    if (lf < 0 || fragmentEnd(uint32_t(lf)) != 1 - end || LineSample(l) != (out.isTumor ? 1 : 0)) continue;
    if (line) return nullptr;  // two records for the other end: ambiguous
    line = &l;
    mateFlag = lf;
  }
  if (!line) return nullptr;
  out.pairKind = (uint32_t(mateFlag) & 0x10) == (f & 0x10) ? 1 : 0;
  // The defaults stand for absent tags and fail the checks below: AR 4 equals neither possible
  // pair kind, and TN -1 neither sample.
  int64_t ar = 4, tn = -1, aprpos = 2147483647, aprend = 2147483647, aprmapq = -1;
  std::string_view aprrname;
  for (VCFFieldIterator fi(*line, -1); fi.index != -1; fi.next()) {
    std::string_view key(fi.key, size_t(fi.keyLength));
    int64_t v;
    if (key == "aprrname") aprrname = std::string_view(fi.value, size_t(fi.valueLength));
    else if (key == "AR" && ParseInt(fi.value, fi.valueLength, v)) ar = v;
    else if (key == "TN" && ParseInt(fi.value, fi.valueLength, v)) tn = v;
    else if (key == "aprpos" && ParseInt(fi.value, fi.valueLength, v)) aprpos = v;
    else if (key == "aprend" && ParseInt(fi.value, fi.valueLength, v)) aprend = v;
    else if (key == "aprmapq" && ParseInt(fi.value, fi.valueLength, v)) aprmapq = v;
  }
  if (ar != out.pairKind || tn != (out.isTumor ? 1 : 0) || aprmapq < 0) return nullptr;
  if (aprpos == 2147483647 || aprend == 2147483647) return nullptr;
  if (line->pos != read.pos || aprpos != int64_t(read.mpos)) return nullptr;
  // Count each pair once, from the end that comes first.
  const int cmp = aprrname.compare(contig);
  // Contigs are ordered by name as text, so chr10 comes before chr2 and such a pair is counted
  // from its chr10 end.
  if (!(cmp > 0 || (cmp == 0 && read.pos < read.mpos))) return nullptr;
  out.mateContig.assign(aprrname);
  out.mateEnd = uint32_t(aprend);
  out.end = read.end;
  return read.name;
}

// The two ranges of an insertion pair may lie in two chunks of one contig,
// counted by two tasks at once.
static void Bump(int32_t& c) { std::atomic_ref<int32_t>(c).fetch_add(1, std::memory_order_relaxed); }

void CountPairIntoRanges(RangeTable& table, int32_t mateKey, uint32_t a, int row, bool tumor,
                         int column, uint32_t b) {
  if (row < 0 || size_t(row) >= table.size() || column < 0 || size_t(column) >= table[size_t(row)].size())
    return;
  RangeCell& cell = table[size_t(row)][size_t(column)];
  if (!cell.present) return;
  // Starts are sorted, so the walk stops at the first one beyond a. Intervals may overlap, and
  // each one holding a is counted: [100, 200) takes 150 but not 200.
  for (auto it = cell.starts.begin(); it != cell.starts.end() && it->first <= a; ++it) {
    for (RangeEntry& e : it->second) {
      if (!(e.end > a)) continue;
      BNDIndex& r = *e.record;
      // The slots change meaning with the row. Counter 2 takes tumor pairs in rows 0 and 1, but
      // normal pairs in the later rows when the column is not 0.
      if (row < 2) {
        if (e.mateKey != mateKey || !(e.low <= b && b < e.high)) continue;
        Bump(tumor ? r.counter(2) : r.counter(3));
      } else if (column == 0) {
        Bump(tumor ? r.counter(1) : r.counter(3));
      } else {
        Bump(tumor ? r.counter(0) : r.counter(2));
      }
    }
  }
}
