/*
 * Counts reads and aligned bases for each metric object and turns the counts into the rates of the
 * alignment summary. The adapters are cut into k-mers once, when a builder is made, and the
 * metrics it creates share that parameter block by pointer, so the builder must outlive them.
 * handleRead adds raw counts, merge sums the counts of two metrics, finalize derives the fractions
 * and lines prints them. finalize therefore has to follow the last merge, which leaves the derived
 * fields alone. AlignmentStat ties this to the command line by choosing the adapter list and
 * adding the factory.
 */
#include "algo/metrics/alignment_summary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>

#include "base/option_set.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"

namespace {

constexpr int kKmer = 16;

char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return c;  // N (and anything else) stays as it is
  }
}

bool isNoCall(char c) { return c == 'N' || c == 'n' || c == '.'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Null for a read that is not a BAMRead; summaryTags then returns three null tags, which
// handleRead treats like absent ones.
const BamRecord* recordOf(const Read* read) {
  auto* b = dynamic_cast<const BAMRead*>(read);
  return b ? &b->record() : nullptr;
}

// The XN, SA and MQ fields of a read's record (null when absent), found in
// one walk over its aux fields.
struct SummaryTags {
  uint8_t* xn = nullptr;
  uint8_t* sa = nullptr;
  uint8_t* mq = nullptr;
};

SummaryTags summaryTags(const Read* read) {
  static const char* const kTags[3] = {"XN", "SA", "MQ"};
  uint8_t* found[3] = {};
  if (const BamRecord* rec = recordOf(read)) rec->findTags(kTags, 3, found);
  return SummaryTags{found[0], found[1], found[2]};
}

}  // namespace

// The set drops duplicates, so an adapter listed several times costs nothing later, and it returns
// the pieces sorted. A 20-base adapter has 5 windows and so gives at most 10 strings.
std::vector<std::string> buildAdapterKmers(const std::vector<std::string>& adapters) {
  std::set<std::string> kmers;
  for (const std::string& a : adapters) {
    if (a.size() < size_t(kKmer)) continue;
    for (size_t i = 0; i + kKmer <= a.size(); i++) {
      std::string piece = a.substr(i, kKmer);
      // An N in a piece equals only an N in the read, so one N normally uses up the single
      // difference matchesAdapter allows. With two, an ordinary read could not match.
      if (std::count(piece.begin(), piece.end(), 'N') > 1) continue;
      std::string rc(piece.rbegin(), piece.rend());
      for (char& c : rc) c = complement(c);
      kmers.insert(piece);
      kmers.insert(rc);
    }
  }
  return std::vector<std::string>(kmers.begin(), kmers.end());
}

// Compares at offset 0 only and does not slide along the read. The inner loop stops at the second
// difference, so most k-mers cost a few comparisons.
bool matchesAdapter(const char* bases, int32_t len, const std::vector<std::string>& kmers) {
  if (len < kKmer || !bases) return false;
  for (const std::string& k : kmers) {
    int diff = 0;
    for (int i = 0; i < kKmer && diff <= 1; i++) diff += bases[i] != k[size_t(i)];
    if (diff <= 1) return true;
  }
  return false;
}

void AlignmentSummaryMetric::handleRead(Read* read, const char* ref, uint32_t refStart) {
  const uint16_t flag = read->flag;
  // Secondary (0x100) and supplementary (0x800) records leave before any counter moves, so the
  // extra alignments of a read do not inflate the totals.
  if (flag & (0x100 | 0x800)) return;
  const int32_t len = read->len;
  totalReads++;
  totalBases += len;
  const char* bases = len > 0 ? read->getBases() : nullptr;
  const uint8_t* quals = len > 0 ? read->getQuals() : nullptr;
  const bool reverse = flag & 0x10;
  // One-based sequencing cycle of a base index. Reverse-strand reads are stored
  // reverse-complemented, so at length 100 index 0 is cycle 100 and index 99 is cycle 1.
  auto cycleOf = [&](int32_t i) { return reverse ? len - i : i + 1; };

  const bool pf = !(flag & 0x200);
  const bool mapped = !(flag & 0x4);
  if (pf) {
    pfReads++;
    const SummaryTags tags = summaryTags(read);
    if (tags.xn && tagToInt(tags.xn) == 1) pfNoiseReads++;
    if (!mapped) {
      if (matchesAdapter(bases, len, params->adapterKmers)) adapterReads++;
    } else {
      pfReadsAligned++;
      if (!reverse) positiveStrandReads++;
      const uint8_t* sa = tags.sa;
      // Paired with a mapped mate: the pair's geometry can be judged. Other mapped reads go to the
      // branch below, where the SA tag is the only sign of a chimera.
      if ((flag & 0x1) && !(flag & 0x8)) {
        readsAlignedInPairs++;
        const uint8_t* mq = tags.mq;
        // With an MQ tag both mapping qualities must reach 20; without one the pair is a candidate
        // as it is.
        if (!mq || (read->mapq >= 20 && tagToInt(mq) >= 20)) {
          chimeraCandidates++;
          const int64_t isize = read->isize;
          const bool sameContig = read->contigName() == read->mateContigName();
          const bool sameOrientation = bool(flag & 0x10) == bool(flag & 0x20);
          // A forward read must start before pos + isize, a reverse read must end after its mate's
          // start. Forward at 1000 with isize 300 gives 1000 < 1300, facing inward; with isize
          // -300 the sum is 700, so the pair faces outward. An isize of 0 counts as outward for a
          // forward read.
          const bool outward = reverse ? !(read->mpos < read->end)
                                       : !(read->pos < uint32_t(read->pos + uint32_t(read->isize)));
          if ((isize < 0 ? -isize : isize) > params->maxInsertSize || !sameContig || sameOrientation || outward || sa)
            chimeras++;
        }
      } else if (read->mapq >= 20) {
        chimeraCandidates++;
        if (sa) chimeras++;
      }
    }
  }
  // These reads are not compared with the reference. Their no-calls still feed the bad-cycle
  // counts, and the early return keeps them out of the aligned-base counters and the histogram.
  if (!pf || !mapped) {
    for (int32_t i = 0; i < len; i++)
      if (isNoCall(bases[i])) badCycleCounts[cycleOf(i)]++;
    return;
  }

  const bool hq = read->mapq >= 20;
  if (hq) pfHqAlignedReads++;
  // Counted in locals: the member counters would be reloaded and stored at
  // every base, since the map updates below may alias them.
  int64_t aligned = 0, q20 = 0, mismatches = 0;
  CigarBlock b;
  read->initBlocks(b, read->pos, read->end, CIGAR_KIND_MATCH);
  while (read->nextBlock(b)) {
    const int32_t n = b.refEnd - b.refBegin;
    if (n <= 0) continue;
    aligned += n;
    for (int32_t k = 0; k < n; k++) {
      const int32_t qi = b.readBegin + k;
      const uint32_t rp = uint32_t(b.refBegin + k);
      // The reference string covers every read of the window; a base past it
      // would be past the contig's end, where the reference is NUL anyway.
      const char refBase = rp >= refStart ? ref[rp - refStart] : '\0';
      const char base = bases[qi];
      q20 += quals[qi] >= 20;
      // Case is ignored, and the plain comparison first spares equal bases the two conversions. A
      // read N over a reference A is a mismatch, an N over N a no-call, so one base raises its
      // cycle at most once.
      const bool mismatch = base != refBase && upper(base) != upper(refBase);
      if (mismatch) {
        mismatches++;
        badCycleCounts[cycleOf(qi)]++;
      } else if (isNoCall(base)) {
        badCycleCounts[cycleOf(qi)]++;
      }
    }
  }
  pfAlignedBases += aligned;
  mismatchCount += mismatches;
  // A read below mapq 20 enters as 0, so the histogram gets one entry per aligned pass-filter read
  // and its total equals pfReadsAligned.
  const int64_t hqMismatches = hq ? mismatches : 0;
  if (hq) {
    pfHqAlignedBases += aligned;
    pfHqAlignedQ20Bases += q20;
  }
  hqMismatchHistogram[hqMismatches]++;
  // A second walk over the same read counts the insertion and deletion blocks, one per block
  // whatever its length.
  read->initBlocks(b, read->pos, read->end, CIGAR_KIND_INS | CIGAR_KIND_DEL);
  while (read->nextBlock(b)) indelCount++;
}

// Sums raw counters only; a new counter needs a line here or it is lost when partial results are
// joined. The reference cast throws std::bad_cast if the other metric has a different type.
void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
  const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
  adapterReads += o.adapterReads;
  positiveStrandReads += o.positiveStrandReads;
  chimeraCandidates += o.chimeraCandidates;
  chimeras += o.chimeras;
  totalBases += o.totalBases;
  indelCount += o.indelCount;
  mismatchCount += o.mismatchCount;
  for (const auto& [k, v] : o.badCycleCounts) badCycleCounts[k] += v;
  for (const auto& [k, v] : o.hqMismatchHistogram) hqMismatchHistogram[k] += v;
  totalReads += o.totalReads;
  pfReads += o.pfReads;
  pfNoiseReads += o.pfNoiseReads;
  pfReadsAligned += o.pfReadsAligned;
  pfAlignedBases += o.pfAlignedBases;
  pfHqAlignedReads += o.pfHqAlignedReads;
  pfHqAlignedBases += o.pfHqAlignedBases;
  pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
  readsAlignedInPairs += o.readsAlignedInPairs;
}

// Assigning a fresh object clears every counter and map at once, so a new field with a default
// initializer needs no change here.
void AlignmentSummaryMetric::reset() {
  const AlignmentSummaryParams* p = params;
  *this = AlignmentSummaryMetric(p);
}

// With no reads the derived fields keep their zeros, and each later division is guarded against an
// empty denominator in the same way.
void AlignmentSummaryMetric::finalize() {
  if (totalReads == 0) return;
  const double total = double(totalReads);
  badCycles = 0;
  pctPfReads = double(pfReads) / total;
  pctAdapter = pfReads ? double(adapterReads) / double(pfReads) : 0;
  meanReadLength = double(totalBases) / total;
  // The share is taken of all reads, not of those long enough to reach the cycle: of 1000 reads,
  // 800 bad ones make a cycle bad and 799 do not.
  for (const auto& [cycle, n] : badCycleCounts)
    if (double(n) / total >= 0.8) badCycles++;
  if (pfReads > 0) pctPfReadsAligned = double(pfReadsAligned) / double(pfReads);
  if (pfReadsAligned > 0) {
    pctReadsAlignedInPairs = double(readsAlignedInPairs) / double(pfReadsAligned);
    strandBalance = double(positiveStrandReads) / double(pfReadsAligned);
  }
  if (chimeraCandidates > 0) pctChimeras = double(chimeras) / double(chimeraCandidates);
  if (pfAlignedBases > 0) pfMismatchRate = double(mismatchCount) / double(pfAlignedBases);
  int64_t n = 0, weighted = 0;
  for (const auto& [k, v] : hqMismatchHistogram) {
    n += v;
    weighted += k * v;
  }
  if (n == 1) {
    pfHqMedianMismatches = double(hqMismatchHistogram.begin()->first);
  } else if (n > 1) {
    // One-based ranks of the two middle reads: 3 and 3 for n = 5, 2 and 3 for n = 4. With two
    // reads at 0 mismatches and two at 3, the running count passes rank 2 at key 0 and rank 3 at
    // key 3, giving a median of 1.5. This relies on the map's ascending keys.
    const int64_t lowRank = (n % 2 == 0) ? n / 2 : n / 2 + 1;
    const int64_t highRank = n / 2 + 1;
    int64_t run = 0;
    int32_t low = 0, high = 0;
    bool haveLow = false, haveHigh = false;
    for (const auto& [k, v] : hqMismatchHistogram) {
      run += v;
      if (!haveLow && run >= lowRank) { low = int32_t(k); haveLow = true; }
      if (!haveHigh && run >= highRank) { high = int32_t(k); haveHigh = true; }
      if (haveLow && haveHigh) break;
    }
    pfHqMedianMismatches = (int64_t(low) + int64_t(high)) * 0.5;
  }
  // Reads below mapq 20 added 0 to the weighted sum, so numerator and denominator both cover the
  // high-quality reads.
  if (pfHqAlignedBases > 0) pfHqErrorRate = double(weighted) / double(pfHqAlignedBases);
  if (pfAlignedBases > 0) pfIndelRate = double(indelCount) / double(pfAlignedBases);
}

// The titles pair with the format in lines by position, and both end in a tab; a column must be
// added to both at the same place.
void AlignmentSummaryMetric::titles(std::vector<std::string>& out) const {
  out.assign(1,
             "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\tPF_ALIGNED_BASES\t"
             "PF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\tPF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\t"
             "PF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\tREADS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\t"
             "BAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER\t");
}

void AlignmentSummaryMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.resize(1);
  out[0].push_back(qv::format(
      "%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t%ld\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%ld\t%lf\t%ld\t%lf\t%lf\t%lf\t",
      long(totalReads), long(pfReads), pctPfReads, long(pfNoiseReads), long(pfReadsAligned), pctPfReadsAligned,
      long(pfAlignedBases), long(pfHqAlignedReads), long(pfHqAlignedBases), long(pfHqAlignedQ20Bases),
      pfHqMedianMismatches, pfMismatchRate, pfHqErrorRate, pfIndelRate, meanReadLength, long(readsAlignedInPairs),
      pctReadsAlignedInPairs, long(badCycles), strandBalance, pctChimeras, pctAdapter));
}

// ---------------------------------------------------------------------------

namespace {

const OptionSet::Option kAlignmentStatOptions[] = {
    {"adapter_seq", required_argument, 0, "Comma separated list of adapters\n(default: 6 illumina adapters)"},
    {nullptr, 0, 0, nullptr},
};

// Empty items are kept, so "A,,B" gives three strings; buildAdapterKmers skips whatever is shorter
// than 16. An empty text gives no adapters, and then no read matches.
std::vector<std::string> splitAll(const char* text) {
  std::vector<std::string> out;
  if (!text || !*text) return out;
  const char* p = text;
  for (;;) {
    const char* c = strchr(p, ',');
    if (!c) {
      out.emplace_back(p);
      break;
    }
    out.emplace_back(p, size_t(c - p));
    p = c + 1;
  }
  return out;
}

}  // namespace

const std::vector<std::string>& AlignmentStat::defaultAdapters() {
  static const std::vector<std::string> adapters = {
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
      "AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
      "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG",
  };
  return adapters;
}

// The callback assigns, so a list given by the user replaces the defaults instead of extending
// them. When setUp returns false no factory is added.
AlignmentStat::AlignmentStat(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
  OptionSet options;
  options.addAll(kAlignmentStatOptions);
  std::vector<std::string> adapters = defaultAdapters();
  const char* usage = "[algo_options] aln_metrics.txt";
  if (!setUp(argc, argv, usage, &options, [&](const char*, const char* arg) { adapters = splitAll(arg); }))
    return;
  addFactory(new MultiCategoryAlignmentSummaryMetricBuilder(adapters));
}

static TemplateAlgoBuilder<AlignmentStat> g_alignmentStatBuilder("AlignmentStat", "Metrics", kAlignmentStatOptions);
