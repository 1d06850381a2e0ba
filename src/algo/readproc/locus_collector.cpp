/*
 * Collects, shard by shard, a line for each qualifying read with a distant mate, and has the parts
 * merged into one sorted file. An engine opens a part file in beginShard, fetches and writes
 * stretch by stretch in process, and gives the closed file's path away in takeResult. The
 * collector's merge feeds each part to the sorter and deletes it, and finish, which must come
 * after the last merge, completes the output. Whoever holds a part's path is responsible for
 * removing the file, so ownership passes from engine to result to merge.
 */
#include "algo/readproc/locus_collector.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/readproc/mate_info.h"
#include "algo/trailing_stretches.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/index/genome_index.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

// The values are row numbers of the option table below, since the parser reports a match by its
// index. Both must keep the same order.
enum : int {
  kOptReadahead,
  kOptReadbehind,
  kOptFun,
  kOptPairStartDistThr,
  kOptScoreInfoReduce,
  kOptFixmate,
  kOptBlockSize,
};

const OptionSet::Option kLocusCollectorOptions[] = {
    {"readahead", required_argument, 0, nullptr},
    {"readbehind", required_argument, 0, nullptr},
    {"fun", required_argument, 0, "Function (default: score_info)"},
    {"pair_start_dist_thr", required_argument, 0, nullptr},
    {"score_info_reduce", required_argument, 0, nullptr},
    {"fixmate", no_argument, 0, nullptr},
    {"block_size", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Subtracts in 64 bits and stops at 0: 100 minus 1200 gives 0, where unsigned arithmetic would
// wrap to 4294966196.
uint32_t clampSub(uint32_t a, int32_t b) { return int64_t(a) - b < 0 ? 0 : uint32_t(int64_t(a) - b); }

// A read with its sort key worked out once, so that sorting does not recount clipped bases at each
// comparison.
struct Entry {
  Read* read;
  int32_t fivePrime;
  int32_t mateContig;
  int32_t strands;  // bit 0: read reverse, bit 1: mate reverse
  int32_t ordinal;
};

// The ordinal is left out on purpose: it differs for each read, and two reads share a key when
// everything else agrees.
bool sameKey(const Entry& a, const Entry& b) {
  return a.fivePrime == b.fivePrime && a.mateContig == b.mateContig && a.strands == b.strands;
}

}  // namespace

LocusCollector::LocusCollector(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  if (context->intervals) throw std::invalid_argument(name + ": interval not supported.");
  OptionSet set;
  set.addAll(kLocusCollectorOptions);
  // Help returns before an output is opened or a sorter made, so the destructor and finish find
  // nothing to do.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReads, "--fun score_info [algo_options] score.txt[.gz]", &set);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    // An option the table does not know, or one missing its argument, would
    // otherwise change the output silently.
    if (c != 0) throw std::invalid_argument(name + ": unknown option " + OptionSet::rejectedWord(argc, argv));
    switch (idx) {
      case kOptReadahead: readahead = OptionSet::intValue(name, "readahead", optarg); break;
      case kOptReadbehind: readbehind = OptionSet::intValue(name, "readbehind", optarg); break;
      case kOptFun:
        if (strcmp(optarg, "score_info") == 0)
          function = 0;
        else if (strcmp(optarg, "fixmate") == 0)
          function = 1;
        else
          throw std::invalid_argument(name + ": unknown function " + optarg);
        break;
      case kOptPairStartDistThr: params.pairStartDistThr = OptionSet::intValue(name, "pair_start_dist_thr", optarg); break;
      case kOptScoreInfoReduce: params.scoreInfoReduce = OptionSet::intValue(name, "score_info_reduce", optarg); break;
      case kOptFixmate: params.fixmateFlags = 1; break;
      case kOptBlockSize: blockSize = OptionSet::intValue(name, "block_size", optarg); break;
      default: throw std::invalid_argument(name + ": unknown option " + OptionSet::rejectedWord(argc, argv));
    }
  }
  // Added after the loop, so the order of --fun and --fixmate does not matter: the result is 1 for
  // --fixmate alone, 2 for the fixmate function alone and 3 for both.
  if (function == 1) params.fixmateFlags += 2;
  int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  outputPath = argv[optind];
  claimOutput(outputPath, name + ": cannot open file " + outputPath + ", %s");
  // The sorter indexes the file as it indexes a VCF.
  claimIndex(outputPath, vcf_index_path(outputPath));
  // An output that cannot be opened fails here, before any read is processed. No line is written
  // through this stream; the lines reach the file by way of the sorter.
  output_ = outputs::open_stream(outputPath, "w");
  if (!output_) {
    int e = errno;
    throw std::invalid_argument(name + ": cannot open file " + outputPath + ", " + strerror(e));
  }
  // Zero means not set. The order matters, as readbehind follows the final readahead: --readahead
  // 1000 alone gives 2000 behind, and neither option gives 600 and 1200.
  if (readahead < 1) readahead = 600;
  if (readbehind < 1) readbehind = 2 * readahead;
  // A sorter chunk of fewer than one record would never fill.
  if (blockSize < 1) blockSize = 1;
  sorter_ = std::make_unique<VcfSorter>(name, context->reads->getHeader()->contigs, outputPath, blockSize, 256);
  sorter_->setPool(context->pool);
  sorter_->setTempDir(context->tmpdir);
  modeMask |= 1 << kModeSharded;
}

LocusCollector::~LocusCollector() {
  if (output_) fclose(output_);
}

// The member is cleared before fclose so that a failed close is not repeated by the destructor.
// The stream is closed before the sorter finishes the same path, and a second call does nothing.
void LocusCollector::finish() {
  if (output_) {
    FILE* f = output_;
    output_ = nullptr;
    if (fclose(f) != 0) {
      int e = errno;
      throw std::runtime_error(
          qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(), outputPath.c_str(), strerror(e)));
    }
  }
  if (sorter_) {
    sorter_->finish();
    sorter_.reset();
  }
}

// Takes ownership of the result at once, so it is freed on every way out. If adding throws, the
// path is still set and the result's destructor removes the part.
void LocusCollector::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<LocusCollector::Result*>(result);
  if (!r || r->path.empty()) return;
  FILE* f = fopen(r->path.c_str(), "r");
  if (!f) {
    int e = errno;
    throw std::invalid_argument(name + ": cannot open file " + r->path + ", " + strerror(e));
  }
  try {
    sorter_->add(f, r->path);
  } catch (...) {
    fclose(f);
    throw;
  }
  // The part is closed and deleted as soon as add returns, so the sorter must be done with the
  // stream by then.
  fclose(f);
  cleanup::remove(r->path);
  // An empty path tells the result's destructor that no file is left to remove.
  r->path.clear();
}

Algo::Engine* LocusCollector::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// ---------------------------------------------------------------------------

void LocusCollector::writeScoreInfo(const WalkerContext* context, int32_t begin, int32_t end,
                                    const std::vector<Read*>& reads, const Params& params, FILE* out) {
  // Secondary (0x100) and supplementary (0x800) records are skipped in both cases. Plain score
  // info also drops reads that are unmapped (0x4) or have an unmapped mate (0x8); mate fixing
  // keeps them, because those bits are part of what it corrects.
  const uint32_t mask = params.fixmateFlags == 0 ? 0x90C : 0x900;
  const bool reduce = params.fixmateFlags == 0 && params.scoreInfoReduce != 0;
  const std::vector<Contig>* contigs = nullptr;
  if (context && context->reads && context->reads->getHeader()) contigs = &context->reads->getHeader()->contigs;
  // Without a header there are no contigs, every mate contig becomes -1 and no line is written, so
  // the name lookup below never meets a null list.
  const int32_t nContigs = contigs ? int32_t(contigs->size()) : 0;

  // Kept per thread to reuse its memory from call to call, hence the clear.
  thread_local std::vector<Entry> entries;
  entries.clear();
  entries.reserve(reads.size());
  int32_t ordinal = 0;
  for (Read* r : reads) {
    Entry e;
    e.read = r;
    e.fivePrime = readUnclippedFivePrime(*r, true);
    e.mateContig = (r->mtid >= 0 && r->mtid < nContigs) ? r->mtid : -1;
    e.strands = ((r->flag & 0x10) ? 1 : 0) | ((r->flag & 0x20) ? 2 : 0);
    // Numbered before sorting and filtering, so the ordinal is the 1-based place in the whole
    // fetched list, counting reads that get no line.
    e.ordinal = ++ordinal;
    entries.push_back(e);
  }
  // Brings equal keys next to each other, which the reduce test relies on. Positions compare as
  // unsigned, so a negative 5' position sorts after all others. The ordinal breaks the remaining
  // ties and makes the order independent of how std::sort treats equals.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.fivePrime != b.fivePrime) return uint32_t(a.fivePrime) < uint32_t(b.fivePrime);
    if (a.strands != b.strands) return a.strands < b.strands;
    if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
    return a.ordinal < b.ordinal;
  });

  const size_t n = entries.size();
  for (size_t i = 0; i < n; i++) {
    const Entry& e = entries[i];
    const Read& r = *e.read;
    if ((r.flagWord() & mask) != 0 || !(r.flag & 0x1)) continue;
    const int32_t tid = (r.tid >= 0 && r.tid < nContigs) ? r.tid : -1;
    // Must stay the same test as mateIsNear in the mate fixing, which looks up a line only for
    // mates this test calls distant. With a threshold of 600, a distance of 599 is skipped and 600
    // is kept; mates on two different known contigs are always distant.
    if (tid == e.mateContig || tid < 0 || e.mateContig < 0) {
      int64_t d = int64_t(r.pos) - int64_t(r.mpos);
      if (d < 0) d = -d;
      if (d < params.pairStartDistThr) continue;
    }
    const int32_t start = int32_t(r.pos);
    // Reads outside the range are in the list only for the ordinals and for key comparison.
    // Dropping them before the sort would change both.
    if (start < begin || start >= end) continue;
    // A read whose key nobody shares is left out. Neighbours count even if they get no line
    // themselves: with 5' positions 100, 100 and 250 and all else equal, only the read at 250 is
    // dropped.
    if (reduce && !((i > 0 && sameKey(entries[i - 1], e)) || (i + 1 < n && sameKey(entries[i + 1], e)))) continue;
    if (e.mateContig < 0) continue;  // no mate contig name to place the line at
    // The ID column names the read's group: the mate's lookup takes only the
    // line of its own fragment (read_pairing.h), not a namesake's in another
    // sample or group.
    const char* group = r.readGroup && r.readGroup->id && *r.readGroup->id ? r.readGroup->id : "*";
    // The position is the mate's start, 1-based as in VCF: 4999 is written as 5000.
    // MateInfoByVcf::add expects exactly these six INFO fields in this order, so the two must
    // change together.
    fprintf(out, "%s\t%u\t%s\t*\t*\t*\t*\t%d;%d;%d;%d;%d;%s\n", (*contigs)[size_t(e.mateContig)].name, r.mpos + 1,
            group, e.fivePrime, int32_t(r.end), readQualityScore(r), int32_t(r.flagWord()), e.ordinal, r.name);
  }
}

LocusCollector::Engine::Engine(WalkerContext* context, LocusCollector* a)
    : Algo::Engine(context, a), outputPath_(a->outputPath) {}

LocusCollector::Engine::~Engine() {
  // A shard file still open here belongs to a run that failed.
  if (shardFile_) {
    fclose(shardFile_);
    cleanup::remove(shardPath_);
  }
}

// Starts a shard: sets the region of reads it needs, reaching readbehind bases before its start,
// and opens a fresh part file.
void LocusCollector::Engine::beginShard() {
  Algo::Engine::beginShard();
  auto* a = static_cast<LocusCollector*>(algo);
  const Shard& s = context->shard;
  regionBegin = clampSub(s.start, a->readbehind);
  // The piece's last stretch may trail a window past its end: the reads of
  // that window's list are needed.
  regionEnd = s.end;
  const uint32_t ahead = uint32_t(a->readahead);  // at least 1 (init)
  if (auto last = TrailingStretches::ofPiece(*context, ahead).lastOf(s.start, s.end))
    regionEnd = last->readEnd(ahead);
  if (shardFile_) {  // the previous shard's result was never taken
    fclose(shardFile_);
    cleanup::remove(shardPath_);
    shardFile_ = nullptr;
  }
  shardPath_ = tempfile(outputPath_, 0);
  if (shardPath_ == outputPath_ + "_" + std::to_string(s.number)) {
    // No job directory: a unique name beside the output, never a predictable one.
    shardPath_ = uniqueTempFile("", shardPath_);
  }
  shardFile_ = outputs::open_stream(shardPath_, "w");
  if (!shardFile_) {
    int e = errno;
    throw std::runtime_error(a->name + ": cannot open file " + outputs::user_name(shardPath_) + ", " + strerror(e));
  }
}

// Handles one window, which may complete several stretches or none. Each stretch is fetched and
// written separately.
void LocusCollector::Engine::process(uint32_t begin, uint32_t end) {
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* calcCounter = get_profile_counter("calc");
  auto* a = static_cast<LocusCollector*>(algo);
  const Shard& s = context->shard;
  // Moved forward even when there is no read input. With 1200 behind, a window ending at 10000
  // sets it to 8800.
  regionBegin = clampSub(end, a->readbehind);
  if (!context->reads) return;
  // The stretches and their lists are those of an unsharded run's windows: a
  // read's ordinal is its place in the list fetched for its window, and its
  // line depends on which reads share its key there.
  const uint32_t ahead = uint32_t(a->readahead);
  const TrailingStretches stretches = TrailingStretches::ofPiece(*context, ahead);
  for (const TrailingStretches::Stretch& x : stretches.atWindow(s.start, s.end, begin, end)) {
    // Emptied for each stretch, since ordinals are places in that stretch's own list.
    reads_.clear();
    {
      ProfileTimer t(fetchCounter);
      // The fetch starts from the window's begin, not the stretch's, and is wider than the range
      // collected, so reads near the edges still see those that share their key.
      context->reads->getReads(clampSub(x.windowBegin, a->readbehind), x.readEnd(ahead), 0, reads_);
    }
    ProfileTimer t(calcCounter);
    collect(x.begin, x.end, reads_);
  }
}

void LocusCollector::Engine::collect(uint32_t begin, uint32_t end, const std::vector<Read*>& reads) {
  auto* a = static_cast<LocusCollector*>(algo);
  writeScoreInfo(context, int32_t(begin), int32_t(end), reads, a->params, shardFile_);
}

// Closes the part and passes its path to the result, which from then on removes the file unless
// merge does. With no open part the path stays empty, and merge ignores such a result.
Algo::Result* LocusCollector::Engine::takeResult() {
  auto* r = new LocusCollector::Result();
  if (shardFile_) {
    FILE* f = shardFile_;
    // Cleared before closing, so that neither the destructor nor the next beginShard closes the
    // stream again.
    shardFile_ = nullptr;
    r->path = shardPath_;
    if (fclose(f) != 0) {
      // Saved first, because deleting the result also removes the file and may overwrite errno.
      int e = errno;
      delete r;
      cleanup::remove(shardPath_);
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), algo->name.c_str(),
                                          outputs::user_name(shardPath_).c_str(), strerror(e)));
    }
  }
  return r;
}

LocusCollector::Result::~Result() {
  // A part that was never merged (failed run) is not left behind.
  if (!path.empty()) cleanup::remove(path);
}

// Uses the same table the constructor parses, so a new option needs a table row, an enum value at
// the same place and a case in the switch.
static TemplateAlgoBuilder<LocusCollector> g_locusCollectorBuilder("LocusCollector", "Dedup", kLocusCollectorOptions);
