/*
 * Counts base-quality errors over aligned reads, adds up partial tables or writes plot data, as
 * the constructor decides from the options and run mode. For counting, the constructor settles the
 * table's read-group rows and cycle limit first, because engines copy that layout when they are
 * created. An engine then counts window by window into its own table without locking, and
 * destroyEngine adds that table to the shared one under the mutex. A merge does its adding in the
 * constructor, so finish has just the table to write.
 */
#include "algo/qcal/qualcal.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/error_format.h"
#include "base/option_set.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/ref/fasta.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_line.h"

namespace {

const OptionSet::Option kQualcalOptions[] = {
    {"known_sites", required_argument, 'k', "VCF file of known polymorphic sites", OptionSet::kIndexedInput},
    {"merge", no_argument, 0, nullptr},
    {"plot", no_argument, 0, "Plot mode"},
    {"cycle_val_max", required_argument, 0, "maximum value allowed for cycle"},
    {"before", required_argument, 0, "'before' calibration table (plot mode only)", OptionSet::kInputFile},
    {"after", required_argument, 0, "'after' calibration table (plot mode only)", OptionSet::kInputFile},
    {"qcal", required_argument, 0, nullptr, OptionSet::kInputFile},
    {nullptr, 0, 0, nullptr},
};

// Unmapped, secondary, QC-failed, duplicate, mapping quality 255 and 0.
constexpr uint32_t kSkipFlags = 0xC0704;

TemplateAlgoBuilder<QualCal> g_qualCalBuilder("QualCal", "QualCal", kQualcalOptions);

// Drops the whole run of trailing newlines, so "bad value\n\n" becomes "bad value"; a string of
// newlines alone becomes empty.
std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

QualCal::QualCal(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kQualcalOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference,
               "[algo_options] output.txt\nor in plot mode,\n  driver --algo %s --plot [plot_options] plot.txt", &set,
               {.head = " (calibration mode):\n  "});
    return;
  }
  bool mergeMode = false, plotMode = false;
  std::string before, after, qcal;
  int idx = 0, c;
  // optind is a global that getopt keeps between scans; 1 makes this scan begin right after the
  // algorithm's name in argv[0].
  optind = 1;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c == 'k') {
      knownSites.emplace_back(optarg);
      // The reader the run reads, opened once; without a reference no run
      // reads it (a merge or a plot) or the set-up below refuses the run.
      if (context->reference) known.push_back(openFittingVcf(context->reference, optarg, name, ContigLines::kLoose));
      continue;
    }
    if (c != 0) throw std::invalid_argument("QualCal: unknown option");
    // Options without a short letter all come back as 0, so the table index is what tells them
    // apart.
    const std::string opt = set.options()[size_t(idx)].name;
    if (opt == "merge") {
      mergeMode = true;
    } else if (opt == "plot") {
      plotMode = true;
    } else if (opt == "cycle_val_max") {
      // Each unit costs 18 KB per read-group row: an absurd value would
      // exhaust memory before the first read.
      char* end = nullptr;
      // strtol reports overflow through errno but does not clear it on success, so a stale value
      // would reject a good number. The test after the call also refuses an empty value (end has
      // not moved) and "12x" (end stops at the x).
      errno = 0;
      const long v = std::strtol(optarg, &end, 10);
      if (errno || end == optarg || *end || v < 1 || v > kQCalMaxCycleLimit)
        throw std::invalid_argument(
            chomp(qv::format(ERRFMT("%s: Invalid %s value %s\n"), name.c_str(), "cycle_val_max", optarg)));
      table.setMaxCycle(int32_t(v));
    } else if (opt == "before") {
      before = optarg;
    } else if (opt == "after") {
      after = optarg;
    } else if (opt == "qcal") {
      qcal = optarg;
    }
  }
  // Counts the words after the options: the output, then in a merge the partial tables. "--merge
  // out.txt p1 p2" leaves 3.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument("QualCal: missing output file");
  if (left > 1 && !mergeMode) throw std::invalid_argument(name + ": extra argument after output");
  outputPath = argv[optind];
  modeMask |= (1 << kModeSharded) | (1 << kModeNonTraversal);

  if (context->mode == kModeNonTraversal) {
    if (!mergeMode && !plotMode)
      throw std::invalid_argument("QualCal: --merge or --plot option is expected, or missing input reference and bam files");
    if (mergeMode && plotMode) throw std::invalid_argument("QualCal: --merge and --plot options are mutally exclusive");
    if (mergeMode) {
      if (left < 2) throw std::invalid_argument("QualCal: no partial files for merge");
      for (int i = optind + 1; i < argc; i++) claimInput(argv[i]);
      claimOutput(outputPath);
      // The flag is true just for the first partial table, at optind + 1. `arrays` starts empty
      // for each file, so units collected from one file are not passed on again with the next.
      for (int i = optind + 1; i < argc; i++) {
        std::vector<QCalDataUnit*> arrays;
        std::string error;
        // A file that cannot be read fails the merge: skipping it would
        // write a table without that shard's counts.
        if (!table.readPartialTable(argv[i], i == optind + 1, arrays, &error)) throw std::invalid_argument(error);
        table.addLoadedCounts(arrays);
      }
      return;
    }
    // The order is fixed as Before, After, QCal, whatever the order on the command line. A
    // non-empty list is also what makes finish write plot data instead of the table.
    if (!before.empty()) plotInputs.emplace_back(before, "Before");
    if (!after.empty()) plotInputs.emplace_back(after, "After");
    if (!qcal.empty()) plotInputs.emplace_back(qcal, "QCal");
    if (plotInputs.empty()) throw std::invalid_argument("QualCal: no input for plot");
    for (const auto& input : plotInputs) claimInput(input.first);
    claimOutput(outputPath);
    return;
  }

  if (mergeMode) throw std::invalid_argument("QualCal: --merge must not have input reference or bam files");
  if (plotMode) throw std::invalid_argument("QualCal: --plot must not have input reference or bam files");
  if (!context->reference)
    throw std::invalid_argument(name + (context->reads ? ": missing reference" : ": missing reference and bam input"));
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  for (const std::string& p : knownSites) claimInput(p, true);
  claimOutput(outputPath);

  MergedHeader* header = context->reads->getHeader();
  // This is not an error: finish still writes the table, to which no read group has been added.
  if (!header || header->readGroups.empty()) {
    std::fprintf(stderr, "%s: No read group in input bam files, skipped\n", name.c_str());
    // Nothing is counted, so nothing is looked up.
    known.clear();
    return;
  }
  // Enters the groups in the shared table before an engine copies its layout. The engine
  // constructor looks up the same three values again to find the row.
  for (const ReadGroup& rg : header->readGroups) {
    if (rg.platform)
      table.getRGId(rg.id, rg.platformUnit, rg.platform);
    else
      std::fprintf(stderr, "%s: No platform information for read group %s, ignored\n", name.c_str(), rg.id);
  }
  if (knownSites.empty())
    std::fprintf(stderr, "%s: Missing VCF file of known polymorphic sites, this may lead to inaccurate results\n",
                 name.c_str());
}

QualCal::~QualCal() = default;

// Writes plot data if the constructor collected plot inputs, otherwise the table. The second
// argument is true just for a sharded run, whose output a later merge reads back.
void QualCal::finish() {
  if (!plotInputs.empty()) {
    writePlotData(outputPath, plotInputs);
    return;
  }
  table.writeTable(outputPath, context->mode == kModeSharded);
}

Algo::Engine* QualCal::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// Handing an engine back here is what brings its counts into the result. The lock covers the
// addition alone and is released before the engine is deleted.
void QualCal::destroyEngine(Algo::Engine* engine) {
  auto* e = static_cast<Engine*>(engine);
  {
    std::lock_guard<std::mutex> lock(mutex);
    table.addCounts(e->table);
  }
  delete e;
}

// ---------------------------------------------------------------------------
// Engine
// ---------------------------------------------------------------------------

QualCal::Engine::Engine(WalkerContext* context, QualCal* algo) : Algo::Engine(context, algo) {
  // Sharing the owner's layout lets the row numbers looked up in the owner below hold for this
  // engine's table too.
  table.copyLayoutFrom(algo->table);
  // Through the const reference the lookup can't add a row to the shared table, which is read here
  // without the mutex.
  const AlignQualBase& owner = algo->table;
  MergedHeader* header = context->reads ? context->reads->getHeader() : nullptr;
  if (header) {
    // Starts as -1, not counted. With three groups of which the second has no platform, rowOf[1]
    // is -1 and the other two hold their table rows.
    rowOf.assign(header->readGroups.size(), -1);
    for (const ReadGroup& rg : header->readGroups) {
      if (rg.index < 0 || size_t(rg.index) >= rowOf.size()) continue;
      // A group without a platform is never counted, even when it shares
      // its platform unit with a counted one.
      rowOf[size_t(rg.index)] = rg.platform ? owner.getRGId(rg.id, rg.platformUnit, rg.platform) : -1;
    }
  }
  // The engine needs its own readers because beginShard sets them to the contig of its current
  // shard, which other engines need not share.
  for (const auto& k : algo->known) known.push_back(std::make_unique<VCFCache>(*k));
}

QualCal::Engine::~Engine() = default;

void QualCal::Engine::beginShard() {
  Algo::Engine::beginShard();
  for (auto& k : known) k->setContig(context->shard.contig);
}

// Gives the lowest start position a read may have to be counted in this window. Inside an item
// that is the window's own begin; in the item's first window it drops back to the end of the
// previous item on the same contig, or to 0. With items 1000-2000 and 3000-4000, the window at
// 3000 accepts a read starting at 2900, which no earlier window took, while a window at 3500
// accepts starts from 3500 on.
uint32_t QualCal::Engine::startThreshold(uint32_t windowBegin) const {
  const Shard& shard = context->shard;
  // The traversal item, not the shard's clipped piece: a read starting
  // before a piece of a sharded run belongs to the run holding its start.
  if (!shard.source || windowBegin != shard.source->begin) return windowBegin;
  if (shard.item > 0) {
    // Stepping back one element is valid only because item > 0 means the source has a predecessor.
    const TraversalItem* prev = shard.source - 1;
    if (prev->contig && shard.source->contig && std::strcmp(prev->contig, shard.source->contig) == 0)
      return prev->end;
  }
  return 0;
}

void QualCal::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static ProfileCounter* fetchReads = get_profile_counter("fetch_reads");
  static ProfileCounter* fetchRef = get_profile_counter("fetch_ref");
  static ProfileCounter* fetchVcf = get_profile_counter("fetch_vcf");
  static ProfileCounter* update = get_profile_counter("update");
  // Set ahead of the early returns, so a window that counts nothing still moves regionBegin on.
  regionBegin = windowEnd;
  if (!context->reads || !context->reference || !context->contig) return;
  const uint32_t T = startThreshold(windowBegin);
  const uint32_t contigLength = context->contig->length;
  // b and a will span the kept reads, r0 and r1 the reference they need. The inverted starting
  // values give way to the first real ones; if no read is kept, a <= b still holds and ends the
  // window.
  uint32_t b = UINT32_MAX, a = 0, r0 = windowEnd, r1 = windowBegin;
  {
    ProfileTimer timer(fetchReads);
    reads_.clear();
    context->reads->getReads(windowBegin, windowEnd, kSkipFlags, reads_);
    size_t kept = 0;
    QCalReadSummary s;
    for (Read* r : reads_) {
      if (r->mapq < 1 || r->mapq > 254 || r->pos < T) continue;
      summarizeRead(table, *r, contigLength, s);
      if (s.gap) continue;
      // Compacts the list in place: kept can't run ahead of the read being visited, so no
      // unvisited entry is overwritten.
      reads_[kept++] = r;
      b = std::min(b, r->pos);
      a = std::max(a, r->end);
      r0 = std::min(r0, s.w0);
      r1 = std::max(r1, s.w1);
    }
    reads_.resize(kept);
  }
  if (a <= b) return;
  r0 = std::min(r0, b);
  r1 = std::max(r1, a);
  int32_t got;
  {
    ProfileTimer timer(fetchRef);
    ref_.assign(size_t(r1 - r0), 0);
    got = context->reference->fetch(context->shard.contig, r0, r1, ref_.data());
  }
  if (got < 0)
    throw std::runtime_error(std::string("QualCal: failed to fetch the reference bases of contig ") +
                             context->shard.contig);
  if (got == 0) return;
  // A short fetch pulls the end in: with r0 = 900 and got = 100, a is at most 1000, and sites are
  // looked up no further than that.
  a = std::min(a, r0 + uint32_t(got));
  {
    ProfileTimer timer(fetchVcf);
    sites.clear();
    // Takes in one base on either side of the reads. At b = 0 there is none before, and the
    // unsigned b - 1 would wrap.
    const uint32_t lo = b > 0 ? b - 1 : 0, hi = a + 1;
    std::vector<VCFLine*> recs;
    for (auto& k : known) {
      k->fetch(lo, hi);
      recs.clear();
      k->getRecords(lo, hi, recs);
      for (const VCFLine* rec : recs) {
        if (rec->end <= lo) continue;
        // Stopping here relies on records arriving in order of start. Their ends need not be
        // ordered, so the test above skips one record instead of stopping.
        if (rec->pos >= hi) break;
        // Clips the record to lo..hi and makes it relative to b, in 64 bits because the result can
        // be negative. With b = 100 and a = 200, a record over 95-105 becomes -1 to 5.
        const int64_t s = int64_t(std::max(rec->pos, lo)) - b, e = int64_t(std::min(rec->end, hi)) - b;
        if (e > s) sites.push_back({int32_t(s), int32_t(e)});
      }
    }
  }
  ProfileTimer timer(update);
  // Two origins are in play: sites count from b, while the reference bases count from r0.
  countReads(table, b, ref_.data(), r0, uint32_t(got), sites, reads_, contigLength, rowOf);
}
