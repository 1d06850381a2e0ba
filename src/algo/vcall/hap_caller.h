// The haplotype-based germline caller: SNPs and indels called by assembling
// candidate haplotypes in active regions. This file holds the algorithm
// object: its option block, the set-up of the run, the per-shard result and
// its merge, and the assembly statistics printed at the end.
//
// The option block is a plain record that engines and assembly tasks copy,
// so that a second haplotype caller can share the same code through it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <deque>
#include <future>
#include <list>
#include <mutex>

#include "algo/assembler/feature_graph.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/second_assembly.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/activity_profile.h"
#include "algo/vcall/gvcf_handover.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/phaser.h"
#include "algo/vcall/vcalgo.h"
#include "readdata/reads/read_clip.h"
#include "readdata/ref/interval.h"

// Run totals of the assembly statistics: haplotype counts before and after
// trimming (129 bins, the last one collects the rest) and the fractions of
// reads that matched no haplotype or matched poorly (101 bins, in percent).
struct AssemblyHistograms {
  std::vector<int64_t> orgHaplotypeCount = std::vector<int64_t>(129, 0);
  std::vector<int64_t> unmatchedReadRatio = std::vector<int64_t>(101, 0);
  std::vector<int64_t> haplotypeCount = std::vector<int64_t>(129, 0);
  std::vector<int64_t> poorReadRatio = std::vector<int64_t>(101, 0);

  void add(const AssemblyHistograms& other);
  // The printout of "output_assemble_metric".
  void print(FILE* out) const;
};

// The option block of the haplotype callers.
struct HapCallerParam {
  int32_t prune_factor = 2;
  int32_t min_base_qual = 10;
  int32_t min_map_qual = 20;
  int32_t max_alt_alleles = 0;  // 0: derived from the ploidy
  int32_t ploidy = 2;
  int32_t phasing = -1;  // -1: on where the ploidy allows it
  int32_t phmm_chunk_size = 12800;
  int32_t pcr_indel_model = 3;  // 0 none, 1 hostile, 2 aggressive, 3 conservative
  std::string phmm_param;
  // Bit 0 drops soft-clipped bases; bit 1 cuts reads overhanging a short
  // fragment at the mate's far end.
  int32_t clip_flags = 2;
  // Reads whose (extra flags << 16) | SAM flag meets this mask are left out
  // of the likelihoods and the reference confidence; 0x10000 is a mate on
  // another contig.
  uint32_t exclude_mask = 0x10000;
  int32_t assemble_qlen = -1;  // -1: twice the pool's threads
  int32_t refconf_margin = 20;
  std::vector<int32_t> kmer_sizes = {10, 25};
  double kmer_missing_rate = 1e-9;
  int32_t assemble_mode = 1;
  int32_t resample_depth = 10000;
  int32_t resample_read_len = 100;
  int32_t max_region_size = 300;
  bool output_assemble_metric = false;
  bool clean_nocall_base = false;
  int32_t expect_dcov_MK = 1000;
  // Where the second caller's policy differs from the first's.
  bool own_assembly_qual = false;  // assemblers take min_base_qual_as
  int32_t min_base_qual_as = 6;
  int32_t max_non_path_vertices = 500;
  bool cap_min_depth = false;    // multi-k-mer minimum depth: min(expect_dcov_MK, estimate)
  bool phase_every_mode = false;  // graph phasing outside GVCF mode too
  bool warn_long_indels = false;  // debug regions: a warning on assembled indels over 100 bases
  bool profile_spread = true;
  FeatureGraphParams featureGraph;
  // The multi-k-mer assembler's parameters, derived once from the options
  // above: each algorithm keeps its own, so two callers in one run differ.
  MultiKmerParams multiKmer;
};

// Option value parsers, exposed for the unit tables. Each returns false for
// a value it refuses and leaves its output untouched then.
//
// "kmer_sizes": a leading "+" appends to `sizes`, anything else replaces
// them; items are integers in C notation (decimal, 0x hex, leading-zero
// octal), each ending exactly at a comma or at the end; a trailing comma is
// allowed. An empty list, an empty item or a size below 1 is refused: the
// assemblers need a smallest k-mer size.
bool parseKmerSizes(std::vector<int32_t>& sizes, const char* value);
// "phmm_param": comma-separated name=number items, the last of a repeated
// name winning, a trailing comma allowed.
bool parsePhmmParam(const std::string& text, std::map<std::string, double>& out);
// The largest alternate-allele count whose genotype count, C(i + p, p),
// stays at or below one million.
int32_t deriveMaxAltAlleles(int32_t ploidy);

// "var_type": clears `mask`, then adds 1 for "snp", 2 for "indel" and 8 for
// "bnd" (any case) per comma-separated word; other words are ignored.
void parseVarType(int32_t& mask, const char* value);

// Per-quality log10 likelihood rows of reference against non-reference
// evidence, indexed by the number of non-reference copies of a genotype.
// Rows 0-255: one per base quality, ploidy + 1 values, for a base matching
// the reference (read reversed for a mismatching one). Row 256: an error rate
// of 10^-4.5, for the reference-confidence model. Rows 257-512: the rows the scan
// reads; they alias rows 0-255 except for a haploid sample, which is scanned
// with diploid rows so that one read cannot decide its activity alone.
struct RefLikelihoodTable {
  int32_t ploidy = 0;
  std::vector<std::vector<double>> rows;  // 513 rows
  const std::vector<double>& row(int32_t i) const { return rows[size_t(i)]; }
};
void buildRefLikelihoodTable(RefLikelihoodTable& table, int32_t ploidy);

// Values of consecutive positions from a base position, trimmed at the
// front as regions are cut.
template <class T>
class PositionTrack {
 public:
  void clear(uint32_t base) {
    values_.clear();
    base_ = base;
  }
  // Covers exactly [base, end): new positions 0, positions at and after end
  // removed; then writes values[0, end - begin) at begin.
  void store(uint32_t begin, uint32_t end, const T* values) {
    if (end < base_) end = base_;
    values_.resize(end - base_, T());
    for (uint32_t p = std::max(begin, base_); p < end; ++p) values_[p - base_] = values[p - begin];
  }
  void dropBefore(uint32_t pos) {
    if (pos <= base_) return;
    const uint32_t n = std::min<uint32_t>(pos - base_, uint32_t(values_.size()));
    values_.erase(values_.begin(), values_.begin() + n);
    base_ = pos;
  }
  T at(uint32_t pos) const { return pos >= base_ && pos - base_ < values_.size() ? values_[pos - base_] : T(); }
  uint32_t base() const { return base_; }
  size_t size() const { return values_.size(); }

 private:
  std::deque<T> values_;
  uint32_t base_ = 0;
};

// The smallest moving average (window w, centred) of the depth over
// [begin, end), rounded up; 0 when the track holds too few positions.
int32_t depthEstimate(const PositionTrack<int32_t>& depth, int32_t w, uint32_t begin, uint32_t end);

// The reads a shard's engine needs: from x = max(100, profile extension)
// before the shard start to x + 2 * maxRegionSize after its end (capped at
// the contig), so that the regions starting inside the shard can be
// finished by it.
void scanMargins(uint32_t shardStart, uint32_t shardEnd, uint64_t contigLength, uint32_t maxExtension,
                 int32_t maxRegionSize, uint32_t& begin, uint32_t& end);
// The stretches the engine scans for the walker's window [b, e): 100 bases
// behind it, plus the margins before the first window and after the last.
// Empty stretches are left out.
std::vector<std::pair<uint32_t, uint32_t>> scanStretches(uint32_t shardStart, uint32_t shardEnd, uint32_t marginBegin,
                                                          uint32_t marginEnd, uint32_t b, uint32_t e);

// Cuts `region` to the traversal items on its contig, from the shard's item
// (index `item` of the contiguous list `items`) back over the earlier items
// that end after the region's begin, in pieces of at most maxSize.
void splitRegion(const TraversalItem* items, int32_t item, const Interval& region, uint32_t maxSize,
                 std::vector<Interval>& out);

// One given allele of a region: the alleles trimmed to their own span; an
// empty alternate marks a site given without alternate.
struct GivenAllele {
  int32_t index = -1;
  std::string ref;
  std::string alt;
};
using GivenAlleleMap = std::map<uint32_t, std::vector<GivenAllele>>;
// Turns one VCF record's REF and ALT column into entries of `out` at their
// trimmed positions; false when the record yields none. extendedEnd bounds
// the reference span.
bool addGivenRecord(uint32_t pos, const char* ref, const char* alt, uint32_t extendedEnd, GivenAlleleMap& out);

// The haplotypes of a region's given alleles: for each alternate inside the
// reference haplotype's window, the reference before it, the allele and the
// rest, with a CIGAR of matches around its insertion, deletion or mismatch
// block; their events, plus the span of each site given without alternate,
// go to `events` for the trimmer.
struct GivenHaplotypes {
  std::string bases;  // the haplotypes' bases, back to back
  std::vector<std::unique_ptr<Haplotype>> owned;
  std::vector<Haplotype*> haplotypes;
  std::vector<Event> events;
};
void buildGivenHaplotypes(const Haplotype& ref, const GivenAlleleMap& given, GivenHaplotypes& out);
// The second caller's debug warning on assembled indels: the line naming the
// longest insertion or deletion of any haplotype's CIGAR and the region
// `where`, when it is over 100 bases; empty otherwise.
std::string longIndelWarning(const std::vector<Haplotype*>& haplotypes, const GenomeLoc& where);

// Debug regions of the haplotype callers, from "dbgloc" (regions, then
// "#level"). Read once before any engine runs, read-only afterwards.
// Region texts are read against `names` (the reference's contigs; see
// parseInterval).
void readDebugRegions(const char* value, const ContigMap* names = nullptr);
int32_t dbglocLevel(const Interval& iv);
void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips);
// Keeps the debug lines of one region together.
std::mutex& debugOutputMutex();

// One candidate site of a region: the reference bases from the site's first
// base over the longest event starting there, the distinct alternates
// padded to that span, and for each haplotype the allele it carries (0: the
// reference, also for haplotypes whose events start elsewhere; -1: none of
// the site's alleles).
struct CandidateSite {
  uint32_t pos = 0;
  std::string ref;
  std::vector<std::string> alts;
  std::vector<int32_t> pads;  // reference bases appended to each alternate
  std::vector<int32_t> haplotypeAllele;
  // Per alternate: for a breakend allele ("." before or after its bases, from
  // a soft-clipped haplotype end) every haplotype carrying it in list order,
  // with the aligned part of that haplotype, "bases|CIGAR"; empty for the
  // others.
  std::vector<std::vector<std::pair<size_t, std::string>>> breakendHaplotypes;
};
// Which of the haplotypes `carriers` (indexes into the rows of `haplotypeRows`,
// nH per read) best explains the breakend allele of column `col` of
// `alleleRows` (nA per read, column 0 the reference): the largest sum of
// haplotype likelihoods over the informative reads, those whose reference
// cell is not NaN and whose cell of `col` beats every other cell of the row
// by at least 0.2 (a NaN cell does not count against it). The first carrier
// on a tie, so also when no read is informative. Returns a position in
// `carriers`.
// The written form of a site's alternates (REF v bases, each allele's extra
// its padding): every allele that takes part (all of them, or with `passed`
// only those of nonzero length) limits the bases all may drop; non-breakend
// alleles of nonzero length drop them, breakend alleles keep their text.
// Returns the count dropped, which the REF loses too.
int32_t trimSiteAlleles(std::vector<Allele>& alts, int32_t v, bool passed);
size_t chooseBreakendHaplotype(const double* alleleRows, size_t nA, size_t col, const double* haplotypeRows,
                               size_t nH, size_t nReads, const std::vector<size_t>& carriers);
// The "BNDHAP" text of a written site into `out`: one value per alternate of
// nonzero length other than <NON_REF>, in ALT order; a breakend allele's is
// its chosen haplotype (`values`, by alternate, set for breakend alleles
// only), any other allele's is empty. False, and nothing written, when no
// breakend allele takes part (all alleles, or with `passed` only those of
// nonzero length): a breakend that genotyping dropped leaves the record
// without "BNDHAP".
bool breakendInfoText(const std::vector<Allele>& alts, const std::vector<const std::string*>& values, bool passed,
                      std::string& out);
// The "BNDHAP" value of a breakend event: the haplotype's bases without the
// clipped ones, "|", and its whole CIGAR.
std::string breakendHaplotypeText(const Event& e);
// Sites from the haplotypes' events (one list per haplotype) whose first
// base lies in [callBegin, callEnd), in position order. `reference` holds
// the bases of [refBegin, refEnd).
// With `breakends`, each soft-clipped haplotype end becomes an allele of its
// own: "." then the clipped bases and the first aligned base for a leading
// clip, the last aligned base, the clipped bases and "." for a trailing one,
// never merged with the haplotype's other events there nor padded.
void buildCandidateSites(const std::vector<std::vector<Event>>& events, const char* reference, uint32_t refBegin,
                         uint32_t refEnd, uint32_t callBegin, uint32_t callEnd, std::vector<CandidateSite>& out,
                         bool breakends = false);

// Given-allele mode: one site per position of `given` whose first base lies
// in [callBegin, callEnd), spanning its longest given reference allele, with
// the given alternates padded to it (none for a site given without ALT).
// A haplotype whose events there spell one of them carries it, one with a
// different allele there carries none (-1), the others the reference.
void buildGivenSites(const std::vector<std::vector<Event>>& events, const GivenAlleleMap& given, const char* reference,
                     uint32_t refBegin, uint32_t refEnd, uint32_t callBegin, uint32_t callEnd,
                     std::vector<CandidateSite>& out);

// Which of the alternate alleles to keep when only m may be genotyped: the m
// highest scores, the earlier allele on a tie, a NaN score last.
std::vector<bool> keepBestAlleles(const std::vector<double>& scores, size_t m);

// A region's read clips as realigned to their best haplotypes: a copy of
// the clips whose realigned ones point to reads of their own (owned here),
// and per clip the best haplotype's index, -1 for a clip left as it was.
struct RealignedClips {
  std::vector<ReadClip> clips;
  std::vector<int32_t> best;
  std::vector<std::unique_ptr<RealignedRead>> reads;
};

// Realigns clips [first, last) of `out` to the first haplotype with the
// largest likelihood in their matrix row (one column per haplotype), and
// through that haplotype's CIGAR to the reference haplotype, with indels
// left-aligned. Rows marked NaN, or all -inf, and clips that do not align
// are left as they are. Chunks of one region may run at once: each writes
// only its own elements of `out`.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const double* matrix, const Haplotype& refHap,
                      RealignedClips& out, size_t first, size_t last, int32_t debugLevel);

class Zizudavovu : public VariantCallAlgo {
 public:
  using Param = HapCallerParam;

  // A finished piece's byte range of the shard's part, kept until the shard
  // is merged: its index and its two blocks, packed (one per interval of a
  // target list).
  struct PieceRange {
    std::unique_ptr<GenomeIndex::ContigIndex> index;
    std::string blocks;  // the first block, then the last (GQBlock::pack)
    uint32_t bound = 0;
  };

  struct Result : Algo::Result {
    ~Result() override;
    int64_t memoryUsage() const override;
    // The byte ranges of the shard's earlier pieces, in order, then the last
    // piece's: a piece ends once its regions are called, after the walker
    // has gone on, so all of them come with the shard's last piece.
    std::vector<PieceRange> ranges;
    VariantCallAlgo::Result* vcfResult = nullptr;  // owned until merged
    std::string bamPart;
    // The shard's, with its last piece only: a long target list has a
    // result per interval.
    std::unique_ptr<AssemblyHistograms> histograms;
  };

  class Engine;

  Zizudavovu(DriverContext* context, int argc, char** argv);
  ~Zizudavovu() override;

  // The second caller: its own option table and defaults on the same code.
  struct Flavour {
    const void* options;  // OptionSet::Option table
    Param defaults;
    int32_t trimSoftClipBit;  // what "trim_soft_clip" adds to clip_flags
  };
  Zizudavovu(DriverContext* context, int argc, char** argv, const Flavour& flavour);


  void init() override;
  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;

  struct AssemblyTask;

  Param param;
  std::unique_ptr<PairHMM> pairhmm;
  RefLikelihoodTable baseLikelihoodTable;
  std::string bamOutputPath;
  std::unique_ptr<HapBamWriter> bamWriter;  // the final haplotype BAM
  AssemblyHistograms histograms;
};

// The haplotype caller with soft clips kept, chimeric reads counted, the
// multi-k-mer assembler by default, a choice of variant types and graph
// phasing in every emit mode.
class Velkaris : public Zizudavovu {
 public:
  Velkaris(DriverContext* context, int argc, char** argv);
};

// The per-walker engine. It copies the option block as its second base so
// that the per-region code reads the settings without reaching back into
// the algorithm.
class Zizudavovu::Engine : public VariantCallAlgo::Engine, public Zizudavovu::Param {
 public:
  Engine(WalkerContext* context, Zizudavovu* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t windowBegin, uint32_t windowEnd) override;
  Algo::Result* takeResult() override;
  // The pieces of a shard share its VCF part (one byte range each) and its
  // haplotype BAM part; scanning, regions and reference blocks still start
  // and end with each piece.
  bool continuesItems() const override { return true; }
  void beginItem() override;
  Algo::Result* endItem() override;

  void scanWindow(uint32_t begin, uint32_t end);
  // Evidence of the stretch [begin, end) (arrays indexed from begin), added
  // for the positions of [from, to) only: a position's evidence comes from
  // the reads over it alone, so the positions the interval mask drops need
  // none.
  void collectEvidence(uint32_t begin, uint32_t end, const char* reference, const std::vector<Read*>& reads,
                       uint32_t from = 0, uint32_t to = UINT32_MAX);
  void calcActivity(uint32_t begin, uint32_t end, double* probabilities, int32_t* extensions);
  // Cuts the profile's finished regions into assembly tasks, then
  // completes tasks (completeTasks). windowEnd: the pass an unsharded run
  // makes at the end of one of its windows, the only places where it ends
  // an inactive stretch.
  void processRegions(bool flush, bool windowEnd = true);
  void createAssemblyTask(const Interval& piece);
  void calcRegion(AssemblyTask* task);
  // Scores the region's reads against its haplotypes and writes its calls.
  void genotypeRegion(AssemblyTask* task);
  // After the likelihoods: realignment, the region's statistics, its
  // haplotype BAM records and the bit-16 debug lines.
  void realignAndRecord(AssemblyTask* task, const std::vector<const Haplotype*>& haps,
                        const std::vector<ReadClip>& clips, const double* matrix, RealignedClips& out);
  // Realigns the region's clips to their best haplotypes, in chunks on the
  // pool when there are many (hap_caller_realign.cpp).
  void realignRegion(const std::vector<const Haplotype*>& haps, const Haplotype& refHap,
                     const std::vector<ReadClip>& clips, const double* matrix, int32_t level, RealignedClips& out);
  // The region's haplotypes and realigned reads into the shard's part of
  // the haplotype BAM.
  void writeHapBam(const Interval& active, const std::vector<const Haplotype*>& haps, const Haplotype& refHap,
                   RealignedClips& realigned, const double* matrix);

  // Evidence arrays of the current stretch (exposed for the unit tables).
  int32_t scanPloidy = 2;  // max(ploidy, 2): values per row minus one
  std::vector<double> likelihoods;  // per sample, per position, scanPloidy + 1
  std::vector<uint32_t> depths;     // bit 31: non-reference evidence
  std::vector<int32_t> extensions;
  std::vector<double> softClipMean;  // then the activity probability
  std::vector<int32_t> softClipCount;
  uint32_t capacity = 0;
  int32_t nSamples = 1;
  void prepare(uint32_t length);
  static constexpr uint32_t kNonRef = 0x80000000u;

  // GVCF reference confidence (hap_caller_gvcf.cpp). The model shares the
  // evidence arrays, with ploidy + 1 values per position and the extension
  // array as its indel-informative count.
  void prepareRefModel(uint32_t n);
  void addRefModelReads(uint32_t begin, uint32_t end, uint32_t origin, uint32_t limit,
                        const std::vector<ReadClip>& clips);
  void calcInactive(uint32_t begin, uint32_t end);
  // The reference of `iv` into the engine's buffer and its reads, without
  // those below the mapping-quality floor.
  void fetchRegion(const Interval& iv, std::vector<Read*>& reads);

  ActivityProfile profile{50, 17.0, 1e-5};
  PositionTrack<int32_t> depthTrack;
  PositionTrack<double> activityTrack;
  std::vector<char> refBuffer;
  uint32_t refFirst = 0, refLast = 0;
  uint32_t lastRegionBegin = 0, lastRegionEnd = 0;
  uint32_t calledEnd = 0;  // end of the callable spans called in this shard
  std::list<AssemblyTask*> tasks;
  AssemblyHistograms shardHistograms;
  std::unique_ptr<HapBamWriter> partWriter;  // null without a haplotype BAM
  std::string partPath;

  // Phasing (hap_caller_phase.cpp): while a region is phased its records
  // are held, and written with PID and PGT when the region ends.
  void writeRecord(VCFRecord& record) override;
  void beginPhasing(const std::vector<const Haplotype*>& haps);
  // One written site: its alternates and, per haplotype, the index of its
  // allele in the site's list (-1: none), mapped by `column` to the
  // written alleles (-1: not written).
  void phaseSite(const std::vector<Allele>& alts, const std::vector<int32_t>& haplotypeAllele,
                 const std::vector<int32_t>& column);
  void endPhasing();
  // The "BNDHAP" INFO value of a site with a breakend allele among `alts`
  // (the written alternates; `column` maps the site's alleles to them;
  // `passed` as for trimSiteAlleles).
  void addBreakendHaplotypes(const CandidateSite& site, const std::vector<Allele>& alts,
                             const std::vector<int32_t>& column, bool passed, const double* alleleRows,
                             size_t nA, const double* haplotypeRows, size_t nH, size_t nReads);
  bool holdRecords = false;
  std::vector<VCFRecord> heldRecords;

 private:
  // What a piece starts and ends with, whether or not it is the shard's
  // first or last.
  void beginPiece();
  // The last piece of the shard: every task completed, then the shard's
  // result with the ranges of all its pieces.
  Result* endShard();
  // A piece other than the last: its regions become tasks, followed by a
  // mark that ends its range once they are completed, so the walker goes on
  // while the pool assembles them.
  void endPieceLater();
  // Completes the tasks the pool has finished, in order; then, waiting for
  // them, every task with `flush`, else until the queue's bound of regions.
  void completeTasks(bool flush);
  void complete(AssemblyTask* task);
  // The mark of a piece's end, reached in region order.
  void finishPiece(const Shard& piece);
  uint32_t scanBegin_ = 0;  // the piece's scan margin
  size_t regionTasks_ = 0;  // tasks queued, the piece marks aside
  // Piece marks queued: while there are any, the task completed first is an
  // earlier piece's, and its reads are held (heldFrom), not asked for.
  size_t pieceMarks_ = 0;
  std::vector<PieceRange> ranges_;  // the shard's finished pieces
  // GVCF with a next shard in the same interval: from the window that ends
  // at the piece end on, the unsharded run's windows (scanned in chunks)
  // until the handover point to the next shard is known.
  void continueAsUnsharded(uint32_t windowBegin);
  // Where this piece stops cutting regions and inactive stretches.
  uint32_t cutEnd() const;
  // The positions the handover points leave to this piece.
  void updateEmitRange();
  void emitRefModel(uint32_t origin, uint32_t from, uint32_t to);
  void calcGap(AssemblyTask* t);
  void beginRegionRefConfidence(AssemblyTask* t);
  void rebuildTaskClips(AssemblyTask* t, uint32_t begin, uint32_t end);
  // Blocks from the region's cursor up to the variant at p.
  void refConfidenceBefore(AssemblyTask* t, uint32_t p, const std::vector<ReadClip>& regionClips, uint32_t paddedEnd);
  void finishRegionRefConfidence(AssemblyTask* t);
  // GVCF across shard borders inside one traversal interval (see
  // gvcf_handover.h): the point where the shard before this piece hands over
  // (handIn_, with a shard before it) and the point where this piece hands
  // over to the next (handOut_, with a shard after it).
  GvcfHandover handIn_, handOut_;
  bool handingIn_ = false, handingOut_ = false;
  uint32_t itemEnd_ = 0;
  uint32_t itemMarginEnd_ = 0;  // the unsharded run's scan end at the interval end
  uint32_t refModelLength_ = 0;
  uint32_t gvcfCursor_ = 0;  // every position of the region before it is stated
  bool refModelReady_ = false;
  std::vector<ReadClip> inactiveClips_;
  const RefLikelihoodTable* table_;
  std::vector<Allele> siteAlleles_;
  std::vector<GenotypeLikelihoods> sampleLikelihoods_;
  std::vector<Read*> reads_;
  std::vector<double> probs_;
  std::vector<int32_t> exts_;
  std::vector<int32_t> depthValues_;
  std::vector<double> activityValues_;
  std::vector<VCFLine*> givenLines_;
  std::unique_ptr<Phaser> phaser_;
  std::vector<Allele> phaseHaplotypes_;
};

// One active region piece: everything its assembly needs, so that the
// assembly can run on a pool thread while the engine moves on.
struct Zizudavovu::AssemblyTask {
  ~AssemblyTask();
  // Assembles and trims the region's haplotypes (state 0 -> 1).
  void run();
  // The multi-k-mer assembler's set-up for this region.
  MultiKmerSetup multiKmerSetup() const;

  int32_t state = 0;  // 0 new, 1 assembled, 2 called
  std::future<void> done;
  // A mark, not a region: the end of the walker's piece `piece`.
  bool endsPiece = false;
  Shard piece;
  // The traversal items (contiguous) and the index of the task's own.
  const TraversalItem* items = nullptr;
  int32_t item = -1;
  // The first position the task's piece states (after the handover point of
  // the shard before it): the task may be completed after the walker has
  // begun a later piece, whose own range the engine holds by then.
  uint32_t emitFrom = 0;
  Interval gap, active, extended, callable, padded;
  std::vector<char> reference;
  std::vector<Read*> reads;
  std::vector<ReadClip> clips;
  std::vector<Haplotype*> haplotypes;
  std::vector<double> activity;
  GivenAlleleMap given;
  bool hasGiven = false;
  int32_t depthEstimate = 0;
  bool gvcf = false;
  const Param* param = nullptr;
  AssemblyHistograms* statistics = nullptr;
};
