// The Realigner: options and set-up, and the engine's window flow (targets,
// read hand-over in record order, the mate fixer).
#include "algo/readproc/realigner.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/readproc/aligned_read.h"
#include "base/process_info.h"
#include "base/option_set.h"
#include "base/parse.h"
#include "base/profile.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"

// Sets up a realigning run from its options and drives each shard window by window. An engine
// copies the settings, and beginShard() resets its state before the first process() call of a
// shard. process() builds targets, then walks windowReads in order, sending reads to the mate
// fixer either directly or through separateReadsToClean() and outputCleanedReads(). A last target
// that reads may still extend stays in targets for the next window. Between windows, lastHanded
// marks where to resume and needBegin how far back data is still needed.
int32_t g_realignDebug = 0;

namespace {

// Only known_sites has a code of its own; the others yield 0 and are told apart by name in the
// constructor, so renaming one here means changing the comparison there.
const OptionSet::Option kRealignerOptions[] = {
    {"known_sites", required_argument, 'k', "VCF file of known indel", OptionSet::kIndexedInput},
    {"chunk_size", required_argument, 0, nullptr},
    {"bam_compression", required_argument, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", required_argument, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", required_argument, 0, "CRAM output options"},
    {"interval_list", required_argument, 0, "Interval list to create realign targets", OptionSet::kInputFile},
    {"max_isize_for_matefix", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Realigner> g_realignerBuilder("Realigner", "Realigner", kRealignerOptions);

}  // namespace

// The comparison is exact and case-sensitive; a null platform counts as not special.
bool Realigner::specialPlatform(const char* p) {
  return p && (std::strcmp(p, "454") == 0 || std::strcmp(p, "LS454") == 0 || std::strcmp(p, "IONTORRENT") == 0);
}

Realigner::Realigner(DriverContext* context, int argc, char** argv) : ReadWriterAlgo(context, argv[0]) {
  commandLine = pgCommandLine(context, argc, argv);
  OptionSet set;
  set.addAll(kRealignerOptions);
  // Help returns before the checks below, so it works without inputs or an output path, and the
  // object keeps its default settings.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] output.bam", &set);
    return;
  }
  std::string intervalPath;
  int idx = 0, c;
  // getopt keeps its position in a global, so it is set back for this argument list.
  optind = 1;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c == 'k') {
      knownSitePaths.emplace_back(optarg);
      // The reader the run reads, opened once; without a reference the
      // set-up below refuses the run before any file is read.
      if (context->reference)
        knownSites.push_back(openFittingVcf(context->reference, optarg, name, ContigLines::kLoose));
      continue;
    }
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string opt = set.options()[size_t(idx)].name;
    if (opt == "chunk_size") {
      // Together the two tests accept 0 to 2147483647.
      long long v = 0;
      if (!parse_decimal(optarg, -2147483648LL, 2147483647LL, &v) || v < 0)
        throw std::invalid_argument(name + ": invalid chunk_size " + optarg);
      chunkSize = uint32_t(v);
    } else if (opt == "max_isize_for_matefix") {
      // The upper bound makes the value fit maxIsize, and beginShard can still add 500 in 32
      // unsigned bits: 2147483647 + 500 = 2147484147.
      long long v = 0;
      if (!parse_decimal(optarg, -2147483648LL, 2147483647LL, &v) || v < 0)
        throw std::invalid_argument(name + ": invalid max_isize_for_matefix " + optarg);
      maxIsize = int32_t(v);
    } else if (opt == "bam_compression") {
      writerOptions["bam_compression"] = optarg;
    } else if (opt == "output_format") {
      outputFormat = optarg;
    } else if (opt == "cram_write_options") {
      split_map(optarg, ",", "=", writerOptions);
    } else if (opt == "interval_list") {
      // Only remembered here; loading needs the reference's contig names, and the reference is
      // checked after all options are read.
      intervalPath = optarg;
    }
  }
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  // Both inputs missing is tested first so that one message names both.
  if (!context->reference && !context->reads) throw std::invalid_argument(name + ": missing reference and bam input");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  outputPath = argv[optind];
  for (const std::string& p : knownSitePaths) claimInput(p, true);
  claimInput(intervalPath);
  claimReadsOutput();
  claimWriterThread();
  modeMask |= 1 << kModeSharded;

  if (!intervalPath.empty()) {
    IntervalList list;
    const ContigMap names = context->reference->contigNames();
    if (!list.load(intervalPath, &names)) throw std::runtime_error(name + ": Failed to load interval list " + intervalPath);
    // Merging matters later: createTargets and makeTargets move through a contig's intervals with
    // a cursor that never steps back.
    list.merge();
    std::vector<Contig> contigs;
    ContigMap map;
    context->reference->getContigs(contigs, map);
    if (!list.checkContigs(contigs, false))
      throw std::runtime_error(name + ": the contig lists in target list and reference file are not matched");
    hasTargetIntervals = true;
    list.getIntervals(targetIntervals);
  }

  // The range takes signed and unsigned spellings of the same bits, so -1 and 4294967295 both turn
  // on every debug bit. Setting the variable also lifts the refusal of interval runs in the branch
  // below.
  if (const char* dbg = std::getenv("dbglevel")) {
    long long v = 0;
    if (!parse_decimal(dbg, -2147483648LL, 4294967295LL, &v))
      throw std::invalid_argument(name + ": invalid dbglevel " + dbg);
    g_realignDebug = int32_t(uint32_t(v));
  } else if (context->intervals) {
    throw std::invalid_argument(name + ": interval is not supported");
  }

  // With no read group at all nothing says the platform is special.
  const MergedHeader* h = context->reads->getHeader();
  allSpecialPlatform = !h->readGroups.empty();
  // A mix of platforms ends with anySpecialPlatform true and allSpecialPlatform false, which makes
  // mayClean() look at each read's own group.
  for (const ReadGroup& rg : h->readGroups) {
    if (specialPlatform(rg.platform))
      anySpecialPlatform = true;
    else
      allSpecialPlatform = false;
  }
}

// Defined here because the header only forward-declares VCFCache, and destroying the unique_ptr
// members needs the full type.
Realigner::~Realigner() = default;

Algo::Engine* Realigner::createEngine(WalkerContext* context, int algoIndex) { return new Engine(context, this); }

// ---------------------------------------------------------------------------
// Engine

Realigner::Engine::Engine(WalkerContext* context, Realigner* a, int32_t bufferLimit)
    : ReadWriterAlgo::Engine(context, a) {
  fixer = std::make_unique<RealignMateFixer>(context, writer, a->maxIsize, 200, bufferLimit);
  chunkSize = a->chunkSize;
  allSpecialPlatform = a->allSpecialPlatform;
  anySpecialPlatform = a->anySpecialPlatform;
  maxIsize = a->maxIsize;
  // Each engine gets its own reader, since setContig() and fetch() are called per shard and
  // window. The copies share the index of the algorithm's readers, so the Realigner must outlive
  // its engines.
  for (const auto& k : a->knownSites) knownSites.push_back(std::make_unique<VCFCache>(*k));
}

Realigner::Engine::~Engine() {
  // The reader copies share their source's index: they go first.
  knownSites.clear();
  // This is unique_ptr's reset, which destroys the fixer, not RealignMateFixer::reset(position).
  fixer.reset();
}

bool Realigner::Engine::insideShard(int64_t p) const {
  return p >= int64_t(context->shard.start) && p < int64_t(context->shard.end);
}

// Widens the shard by a margin on both sides so that reads and mates near its edges are realigned
// with their surroundings, and clears what the previous shard left.
void Realigner::Engine::beginShard() {
  ReadWriterAlgo::Engine::beginShard();
  const Shard& s = context->shard;
  const uint32_t margin = uint32_t(maxIsize) + 500;
  // With the default maxIsize the margin is 3500: a shard starting at 1000000 needs data from
  // 996500, and one starting at 2000 from 0, the test preventing an unsigned wrap.
  needBegin = s.start > margin ? s.start - margin : 0;
  const uint64_t contigLen = context->contig ? uint64_t(context->contig->length) : uint64_t(s.end);
  // The sum is made in 64 bits and cut at the contig's end; the next line keeps needEnd from
  // falling before the shard's own end.
  needEnd = uint32_t(std::min<uint64_t>(contigLen, uint64_t(s.end) + margin));
  if (needEnd < s.end) needEnd = s.end;
  lastTargetEnd = needBegin;
  // Must be cleared: process() would otherwise search the new shard's reads for a read of the old
  // one and throw.
  lastHanded = nullptr;
  targets.clear();
  windowReads.clear();
  nextRead = 0;
  regionBegin = needBegin;
  regionEnd = needEnd;
  if (s.contig)
    for (auto& k : knownSites) k->setContig(s.contig);
  fixer->trace = (g_realignDebug & 0x20) ? stderr : nullptr;
  fixer->reset(int32_t(needBegin));
  intervalIndex = 0;
  // Stays null for a contig without intervals, which createTargets takes as no targets at all.
  contigIntervals = nullptr;
  if (realigner()->hasTargetIntervals && s.contig) {
    auto it = realigner()->targetIntervals.find(s.contig);
    if (it != realigner()->targetIntervals.end()) contigIntervals = &it->second;
  }
}

// Passes one read on unchanged. The fixer takes ownership of the entry, and it may flush here
// because no target is half delivered.
void Realigner::Engine::handOn(Read* r) {
  lastHanded = r;
  auto* e = new MateFixEntry(r);
  if (g_realignDebug & 0x01) {
    std::fputs("emit ", stderr);
    dumpEntry(stderr, *e);
    std::fputc('\n', stderr);
  }
  fixer->addRead(e, true);
}

void Realigner::Engine::emitReadsUpTo(uint32_t x) {
  while (nextRead < windowReads.size()) {
    Read* r = windowReads[nextRead];
    // Stops at the first read that reaches past x, even if later ones end earlier, to keep the
    // order. With x = 500 and ends of 480, 520 and 490, only the first read goes out.
    if (r->end > x) break;
    ++nextRead;
    handOn(r);
  }
}

// One window: fetch known sites, extend the targets, reload the reads, clean the finished targets,
// then work out how far back the next window must reach.
void Realigner::Engine::process(uint32_t b, uint32_t e) {
  if (!context->reads) return;
  const Shard& shard = context->shard;
  // The shard's last window takes in the right margin, so e == needEnd below means that nothing
  // follows.
  if (e == shard.end) e = needEnd;
  static ProfileCounter* vcfCounter = get_profile_counter("vcfadvance");
  static ProfileCounter* targetCounter = get_profile_counter("execCreateTarget");
  static ProfileCounter* fetchCounter = get_profile_counter("readfetch");
  static ProfileCounter* alignCounter = get_profile_counter("execTargetAlign");
  if (!knownSites.empty()) {
    ProfileTimer t(vcfCounter);
    for (auto& k : knownSites) k->fetch(needBegin, e);
  }
  {
    ProfileTimer t(targetCounter);
    // Scans only the part not covered by earlier calls, starting in the left margin on the first
    // one.
    createTargets(lastTargetEnd, e);
    lastTargetEnd = std::max(lastTargetEnd, e);
  }
  // Fetching restarts at the last read handed on, so that it is found again below and the reads
  // after it are the ones still to do.
  const uint32_t d = std::max(needBegin, lastHanded ? lastHanded->pos : 0u);
  if (g_realignDebug & 0x40) std::fprintf(stderr, "s = %d e = %d s_ = %d \n", int(b), int(e), int(d));
  {
    ProfileTimer t(fetchCounter);
    windowReads.clear();
    context->reads->getReads(d, e, 0, windowReads);
  }
  nextRead = 0;
  if (lastHanded) {
    // Everything up to the last read handed on is a prefix of the cache
    // order, and that read still overlaps [d, e).
    auto it = std::find(windowReads.begin(), windowReads.end(), lastHanded);
    if (it == windowReads.end())
      throw std::runtime_error(std::string("Realigner: lost track of read ") + lastHanded->name);
    nextRead = size_t(it - windowReads.begin()) + 1;
  }
  {
    ProfileTimer t(alignCounter);
    // Without targets, reads ending by e can go; a read crossing e waits, since the next window
    // may find an event under it.
    if (targets.empty()) {
      emitReadsUpTo(e);
    } else {
      // Only the last target can still grow; each earlier one was closed when an event began at or
      // beyond its farestPos.
      RealignTarget L = std::move(targets.back());
      targets.pop_back();
      for (const RealignTarget& T : targets) {
        // Reads that end before the event go first, so that the cleaning starts with the first
        // read reaching into it.
        emitReadsUpTo(uint32_t(T.eventStart < 0 ? T.start : std::max(T.start, T.eventStart)));
        separateReadsToClean(T);
      }
      targets.clear();
      emitReadsUpTo(uint32_t(L.eventStart < 0 ? L.start : std::max(L.start, L.eventStart)));
      // The last target is finished if the region ends here or its reads end within the window.
      // With e = 20000, a farestPos of 19990 is cleaned now, while 20080 waits for the next
      // window.
      if (e == needEnd || L.farestPos <= 0 || int64_t(e) >= int64_t(L.farestPos)) {
        separateReadsToClean(L);
        emitReadsUpTo(e);
      } else {
        // A pending target that has a span of allowed size holds its reads back; any other lets
        // the reads ending by e pass.
        if (!L.reportable()) emitReadsUpTo(e);
        targets.push_back(std::move(L));
      }
    }
    // No later window will pick up reads crossing the end, so all that remain are handed on
    // whatever their end, and then the fixer is emptied.
    if (e == needEnd) {
      while (nextRead < windowReads.size()) handOn(windowReads[nextRead++]);
      fixer->flush();
    }
  }
  uint32_t x = e;
  if (!targets.empty()) {
    // At most one target is left at this point, the pending one.
    const RealignTarget& F = targets.front();
    const int32_t g = F.eventStart >= 0 ? std::max(F.start, F.eventStart) : F.start;
    if (g > 0 && F.reportable()) x = uint32_t(g);
  }
  if (lastHanded) x = std::max(needBegin, std::min(lastHanded->pos, x));
  // The new start is the lowest of pending event, last handed read and mate fixer position, but
  // never moves back. With e = 20000, an event at 19800, a last read at 19750 and lastMateFixLoc
  // 19500, it becomes 19500.
  needBegin = std::max(needBegin, std::min(uint32_t(std::max(fixer->lastMateFixLoc, 0)), x));
  regionBegin = needBegin;
  if (g_realignDebug & 0x80) {
    std::fprintf(stderr,
                 "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%d curr_mem=%d "
                 "peak_mem=%d ",
                 int(b), lastHanded ? int(lastHanded->pos) : -1, fixer->lastMateFixLoc, int(needBegin),
                 int(windowReads.size()), int(current_rss() >> 20), int(peak_rss() >> 20));
    if (!targets.empty())
      std::fprintf(stderr, "remaining ev : %d-%d\n", targets.back().eventStart + 1, targets.back().farestPos + 1);
    else
      std::fputc('\n', stderr);
  }
  windowReads.clear();
  nextRead = 0;
}

// A refused read is not dropped: it travels with the target's other reads and is written as it
// came.
bool Realigner::Engine::mayClean(const Read* r) const {
  if (allSpecialPlatform) return false;
  if (r->flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL)) return false;
  if (r->mapq == 0) return false;
  // The cast turns the unsigned form of -1 back into the mark for a read without a position.
  if (int32_t(r->pos) == -1) return false;
  if ((r->flag & BAM_FPAIRED) && !(r->flag & BAM_FMUNMAP) && r->mtid != r->tid) return false;
  // The limit is fixed and does not follow max_isize_for_matefix; exactly 3000 still passes.
  if (r->isize < -3000 || r->isize > 3000) return false;
  if (anySpecialPlatform && r->readGroup && Realigner::specialPlatform(r->readGroup->platform)) return false;
  return true;
}

void Realigner::Engine::separateReadsToClean(const RealignTarget& T) {
  // Returns without consuming reads; a later emitReadsUpTo() or target takes them.
  if (!T.reportable()) return;
  static ProfileCounter* sepCounter = get_profile_counter("separateReadsToClean");
  static ProfileCounter* memCounter = get_profile_counter("cleanAlignedReadMem");
  if ((g_realignDebug & 0x04) && insideShard(T.eventStart)) {
    std::fprintf(stderr, "%s:%d", T.contig.c_str(), T.eventStart + 1);
    if (T.eventStop > T.eventStart) std::fprintf(stderr, "-%d", T.eventStop + 1);
    std::fputc('\n', stderr);
  }
  const int32_t s = T.eventStart, t = T.eventStop;
  std::vector<Read*> toClean, notToClean;
  AlignedReadMap accepted;
  bool tooMany = false;
  {
    ProfileTimer pt(sepCounter);
    while (nextRead < windowReads.size()) {
      Read* r = windowReads[nextRead];
      // eventStop is inclusive: with a span of 1000-1010, a read at 1010 is still taken and one at
      // 1011 ends the batch.
      if (int64_t(r->pos) > int64_t(t)) break;
      ++nextRead;
      lastHanded = r;
      // Such a read got stuck behind a longer one in emitReadsUpTo(). It ends before the event but
      // stays in the batch to keep its place in the order.
      if (int64_t(r->end) <= int64_t(s)) {
        notToClean.push_back(r);
        continue;
      }
      (mayClean(r) ? toClean : notToClean).push_back(r);
      // At 20000 reads the cleaning is given up: the reads collected so far go out unchanged, and
      // the rest stay in windowReads for the following steps.
      if (toClean.size() + notToClean.size() > 19999) {
        tooMany = true;
        break;
      }
    }
  }
  if (toClean.empty() && notToClean.empty()) return;
  if (!tooMany && !toClean.empty()) cleanReads(T, toClean, accepted);
  outputCleanedReads(toClean, notToClean, accepted);
  ProfileTimer mt(memCounter);
  // The AlignedReads must live until here because outputCleanedReads() still takes their records.
  for (auto& kv : accepted) delete kv.second;
}

void Realigner::Engine::outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                                           AlignedReadMap& accepted) {
  static ProfileCounter* outCounter = get_profile_counter("outputCleanedReads");
  ProfileTimer pt(outCounter);
  if (g_realignDebug & 0x02) {
    std::fputs("readsNotToClean:\n", stderr);
    for (Read* r : notToClean) {
      MateFixEntry e(r);
      dumpEntry(stderr, e);
      std::fputc('\n', stderr);
    }
    std::fputs("readsToClean:\n", stderr);
    for (Read* r : toClean) {
      auto it = accepted.find(r);
      if (it != accepted.end()) {
        dumpRecord(stderr, *it->second->getRecord(false));
      } else {
        MateFixEntry e(r);
        dumpEntry(stderr, e);
      }
      std::fputc('\n', stderr);
    }
    std::fputs("-----\n", stderr);
  }
  std::vector<MateFixEntry*> entries;
  // Reserving the full count means push_back cannot reallocate and fail, which would lose the
  // entry just created.
  entries.reserve(toClean.size() + notToClean.size());
  try {
    for (Read* r : notToClean) entries.push_back(new MateFixEntry(r));
    for (Read* r : toClean) {
      auto it = accepted.find(r);
      if (it != accepted.end())
        entries.push_back(new MateFixEntry(r, it->second->getRecord(true)));
      else
        entries.push_back(new MateFixEntry(r));
    }
  } catch (...) {
    for (MateFixEntry* e : entries) delete e;
    throw;
  }
  // The two lists were split and realigned reads may have moved, so the record order has to be
  // rebuilt; equal entries keep the order in which they were added.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MateFixEntry* a, const MateFixEntry* b) { return compareMateFixEntries(*a, *b) < 0; });
  size_t i = 0;
  try {
    for (; i < entries.size(); ++i) {
      if (g_realignDebug & 0x01) {
        std::fputs("emit ", stderr);
        dumpEntry(stderr, *entries[i]);
        std::fputc('\n', stderr);
      }
      MateFixEntry* e = entries[i];
      // Cleared before the call because addRead takes ownership: if it throws, the handler deletes
      // only the entries not yet passed on, and deleting null does nothing.
      entries[i] = nullptr;
      // No flush is allowed here, since later reads of the same target may still belong before
      // those already buffered.
      fixer->addRead(e, false);
    }
  } catch (...) {
    for (; i < entries.size(); ++i) delete entries[i];
    throw;
  }
}
