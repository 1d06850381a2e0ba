// RNASplitReadsAtJunction: options, the engine's processed ranges and
// writing, the per-step histograms.
#include "algo/readproc/rna_split.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/trailing_stretches.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_record.h"
#include "readdata/ref/fasta.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace {

// The same table drives parsing, the usage text and the registration at the end. Each name needs
// its branch in the constructor: without one the option would parse and its value would be
// dropped. The overhang defaults quoted in the help text repeat the field initialisers of the
// class and must change with them.
const OptionSet::Option kRnaSplitOptions[] = {
    {"bam_compression", required_argument, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", required_argument, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", required_argument, 0, "CRAM output options"},
    {"readahead", required_argument, 0, nullptr},
    {"readbehind", required_argument, 0, nullptr},
    {"splices_hist", required_argument, 0, nullptr},
    {"reads_hist", required_argument, 0, nullptr},
    {"reassign_mapq", required_argument, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", no_argument, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", required_argument, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", required_argument, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

void addHistogram(std::map<int32_t, int32_t>& to, const std::map<int32_t, int32_t>& from) {
  for (const auto& [k, v] : from) to[k] += v;
}

int32_t largestKey(const std::map<int32_t, int32_t>& h) { return h.empty() ? 0 : h.rbegin()->first; }

}  // namespace

RNASplitReadsAtJunction::RNASplitReadsAtJunction(DriverContext* context, int argc, char** argv)
    : ReadWriterAlgo(context, argv[0]) {
  commandLine = pgCommandLine(context, argc, argv);
  OptionSet set;
  set.addAll(kRnaSplitOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "--reassign_mapq 255:60 [algo_options] \\\n         output.bam", &set);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    // A mistyped option run with unintended settings would still exit 0.
    if (c != 0) throw std::invalid_argument(name + ": unknown option " + OptionSet::rejectedWord(argc, argv));
    const std::string opt = set.options()[size_t(idx)].name;
    if (opt == "bam_compression") {
      writerOptions["bam_compression"] = optarg;
    } else if (opt == "output_format") {
      outputFormat = optarg;
    } else if (opt == "cram_write_options") {
      split_map(optarg, ",", "=", writerOptions);
    } else if (opt == "readahead") {
      readahead = OptionSet::intValue(name, "readahead", optarg);
    } else if (opt == "readbehind") {
      readbehind = OptionSet::intValue(name, "readbehind", optarg);
    } else if (opt == "splices_hist") {
      splicesHistPath = optarg;
    } else if (opt == "reads_hist") {
      readsHistPath = optarg;
    } else if (opt == "reassign_mapq") {
      int from = 0, to = 0;
      // Both numbers must convert: "255:60" gives 2, "255" gives 1 and is refused. The fields are
      // set only after the range check, and a negative reassignFrom keeps the mapping off.
      if (std::sscanf(optarg, "%d:%d", &from, &to) < 2)
        throw std::invalid_argument(name + ": invalid reassign_mapq value, \"from:to\" expected");
      if (from < 0 || from > 255 || to < 0 || to > 255)
        throw std::invalid_argument(name + ": invalid mapq values, [0,255] expected");
      reassignFrom = from;
      reassignTo = to;
    } else if (opt == "ignore_overhang") {
      ignoreOverhang = 1;
    } else if (opt == "overhang_max_bases") {
      overhangMaxBases = OptionSet::intValue(name, "overhang_max_bases", optarg);
    } else if (opt == "overhang_max_mismatches") {
      overhangMaxMismatches = OptionSet::intValue(name, "overhang_max_mismatches", optarg);
    }
  }
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  outputPath = argv[optind];
  modeMask |= (1 << kModeSharded) | (1 << kModeNonTraversal);
  if (!context->reference)
    throw std::invalid_argument(name + (context->reads ? ": missing reference" : ": missing reference and bam input"));
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  // Claims come after every check above, so a bad command line fails before an output path is
  // claimed.
  claimReadsOutput();
  claimWriterThread();
  if (!readsHistPath.empty()) claimOutput(readsHistPath);
  if (!splicesHistPath.empty()) claimOutput(splicesHistPath);
}

void RNASplitReadsAtJunction::finish() {
  const bool wrote = writer != nullptr;
  ReadWriterAlgo::finish();
  if (wrote) {
    // The reads are complete and indexed: a histogram that cannot be
    // written fails the run but does not take them away.
    cleanup::drop_path(outputPath);
    for (const std::string& index : indexPaths()) cleanup::drop_path(index);
  }
  std::fprintf(stderr, "max reads per step %d\n", largestKey(readsHist));
  std::fprintf(stderr, "max splices per step %d\n", largestKey(splicesHist));
  const std::pair<const std::string*, const std::map<int32_t, int32_t>*> files[] = {
      {&readsHistPath, &readsHist}, {&splicesHistPath, &splicesHist}};
  for (const auto& [path, hist] : files) {
    if (path->empty()) continue;
    int64_t id = 0;
    FILE* f = outputs::open_stream(*path, "w", &id);
    if (!f) throw std::invalid_argument(name + ": cannot open file " + *path);
    writeStepHistogram(f, *hist);
    // The stream's error flag has to be read before fclose ends the stream. fclose stands first in
    // the test so that the file is closed even after a failed write, and EIO stands in when errno
    // holds nothing.
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad) {
      const int e = errno;
      throw std::runtime_error(qv::format("%s: Failed to close file %s: %s\n", name.c_str(), path->c_str(),
                                          std::strerror(e ? e : EIO)));
    }
    // Reached only after a successful close: a throw above leaves the file's registration in
    // place.
    cleanup::drop(id);
  }
}

// The histograms of a shard's result are summed here and the rest is left to the base class. They
// are read first, before the result is handed on.
void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
  if (auto* r = dynamic_cast<Result*>(result)) {
    addHistogram(readsHist, r->readsHist);
    addHistogram(splicesHist, r->splicesHist);
  }
  ReadWriterAlgo::merge(shard, result);
}

Algo::Engine* RNASplitReadsAtJunction::createEngine(WalkerContext* context, int) {
  return new Engine(context, this);
}

// ---------------------------------------------------------------------------
// Engine

RNASplitReadsAtJunction::Engine::Engine(WalkerContext* context, RNASplitReadsAtJunction* a)
    : ReadWriterAlgo::Engine(context, a) {
  fixer_.overhangMaxBases = a->overhangMaxBases;
  fixer_.overhangMaxMismatches = a->overhangMaxMismatches;
}

// converted_ is normally emptied at the end of splitReads; entries remain only when a range threw
// before that, and they are freed here.
RNASplitReadsAtJunction::Engine::~Engine() {
  for (BAMRead* r : converted_) delete r;
}

void RNASplitReadsAtJunction::Engine::beginShard() {
  ReadWriterAlgo::Engine::beginShard();
  const RNASplitReadsAtJunction* a = rna();
  const Shard& s = context->shard;
  const uint32_t behind = uint32_t(std::max(a->readbehind, 0)), ahead = uint32_t(std::max(a->readahead, 0));
  // Subtracting only when start is larger avoids unsigned wrap: with readbehind 600, start 1000
  // gives 400 and start 500 gives 0.
  regionBegin = s.start > behind ? s.start - behind : 0;
  // The piece's last range may trail a window past its end: the reads up to
  // readahead past that range are needed.
  regionEnd = s.end;
  // With readahead 300 a last range ending at 10200 puts regionEnd at 10500. The sum is made in 64
  // bits and capped, since it could wrap near the top of the 32-bit range.
  if (auto last = TrailingStretches::ofPiece(*context, ahead).lastOf(s.start, s.end))
    regionEnd = uint32_t(std::min<uint64_t>(uint64_t(last->end) + ahead, UINT32_MAX));
  // takeResult hands out one shard's counts and merge adds them up, so counts left from the
  // previous shard would be added twice.
  readsHist_.clear();
  splicesHist_.clear();
}

void RNASplitReadsAtJunction::Engine::process(uint32_t b, uint32_t e) {
  const RNASplitReadsAtJunction* a = rna();
  const uint32_t A = uint32_t(std::max(a->readahead, 0)), R = uint32_t(std::max(a->readbehind, 0));
  const Shard& s = context->shard;
  // The start of the region follows the window's end at a distance of readbehind: end 5000 gives
  // 4400 with 600.
  regionBegin = e > R ? e - R : 0;
  if (!context->reads) return;
  // The processed ranges lag the windows by readahead, so everything within
  // readahead past a range is already loaded when it is processed. They are
  // the ranges of an unsharded run's windows: a piece's overhangs are judged
  // by the junctions of its range's reads, and the per-step histograms count
  // the ranges.
  for (const TrailingStretches::Stretch& x : TrailingStretches::ofPiece(*context, A).atWindow(s.start, s.end, b, e))
    processRange(x.begin, x.end);
}

void RNASplitReadsAtJunction::Engine::processRange(uint32_t P, uint32_t Q) {
  const RNASplitReadsAtJunction* a = rna();
  const uint32_t A = uint32_t(std::max(a->readahead, 0));
  const Shard& s = context->shard;
  static ProfileCounter* refCounter = get_profile_counter("fetch_ref");
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* calcCounter = get_profile_counter("calc");
  {
    ProfileTimer t(refCounter);
    // The reference reaches twice readahead past the range on both sides, the reads only once,
    // which leaves room for reads that hang out of the fetched span. For range [10000, 10300) and
    // readahead 300 the reads come from [9700, 10600) and the reference from [9400, 10900), cut at
    // the contig's ends.
    const uint64_t rb = P > 2 * uint64_t(A) ? P - 2 * uint64_t(A) : 0;
    const uint64_t re = std::min<uint64_t>(uint64_t(Q) + 2 * uint64_t(A), context->contig ? context->contig->length : UINT32_MAX);
    ref_.resize(size_t(re > rb ? re - rb : 0));
    const int32_t got =
        re > rb ? context->reference->fetch(s.contig, uint32_t(rb), uint32_t(re), ref_.data()) : 0;
    // Skipping the range would lose its reads without a word: fail instead.
    if (got <= 0)
      throw std::runtime_error(qv::format("%s: cannot fetch the reference of %s:%llu-%llu", algo->name.c_str(),
                                          s.contig, (unsigned long long)rb + 1, (unsigned long long)re));
    refBegin_ = int64_t(rb);
    // The fetched length, not the requested one, bounds later lookups, so bases the fetch did not
    // fill are not compared.
    refLen_ = got;
  }
  reads_.clear();
  {
    ProfileTimer t(fetchCounter);
    context->reads->getReads(P > A ? P - A : 0, uint32_t(std::min<uint64_t>(uint64_t(Q) + A, UINT32_MAX)), 0, reads_);
  }
  ProfileTimer t(calcCounter);
  splitReads(P, Q, reads_);
}

void RNASplitReadsAtJunction::Engine::splitReads(uint32_t P, uint32_t Q, const std::vector<Read*>& reads) {
  const RNASplitReadsAtJunction* a = rna();
  const uint32_t floor = writeFloor(P);
  static ProfileCounter* splitCounter = get_profile_counter("splitReads");
  static ProfileCounter* writeCounter = get_profile_counter("write");
  std::vector<std::pair<BAMRead*, bool>> out;
  {
    ProfileTimer t(splitCounter);
    splitWindow(P, Q, reads, out);
  }
  ProfileTimer t(writeCounter);
  // i marks the first entry not yet released. The handler starts from it, so an owned read is
  // deleted once whether or not the write of its entry threw.
  size_t i = 0;
  try {
    if (!record) {
      record = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
      if (!record) throw std::bad_alloc();
    }
    for (; i < out.size(); ++i) {
      BAMRead* r = out[i].first;
      const bool owned = out[i].second;
      // A piece is written when it starts in [floor, Q) and ends at or after P. For range [1000,
      // 1300) a piece starting at 1299 can go out and one starting at 1300 cannot. The signed
      // comparison also turns away a position that is negative when read as int32_t.
      if (int32_t(r->pos) >= int32_t(floor) && r->pos >= floor && r->pos < Q && r->end >= P && writer) {
        r->toBam(record);
        // Changed on the output record only; the input read keeps its value. With 255:60 a record
        // of MAPQ 255 goes out with 60 and others are untouched.
        if (a->reassignFrom >= 0 && record->mapq == uint8_t(a->reassignFrom)) record->mapq = uint8_t(a->reassignTo);
        // Only pieces made here differ in bases and alignment from their input, so only their NM
        // and MD need recomputing.
        if (owned) fixTags(record);
        writeRecord(record);
      }
      if (owned) delete r;
    }
  } catch (...) {
    for (; i < out.size(); ++i)
      if (out[i].second) delete out[i].first;
    throw;
  }
  // These reads sit in out as not owned, so they must outlive the write loop.
  for (BAMRead* r : converted_) delete r;
  converted_.clear();
}

void RNASplitReadsAtJunction::Engine::fixTags(BamRecord* rec) {
  if (!rec->findTag("NM") && !rec->findTag("MD")) return;
  if (refreshNmMd(rec, ref_.data(), refBegin_, refLen_)) return;
  // A piece reaching past the range's reference (a long exon near the
  // range's end): fetch what it covers.
  const int64_t end = rec->calcEnd(rec->cigar());
  if (end <= rec->pos) return;
  // A separate buffer leaves ref_ intact for the pieces still to be written from this range.
  extra_.resize(size_t(end - rec->pos));
  const int32_t got = context->reference->fetch(context->shard.contig, uint32_t(rec->pos), uint32_t(end), extra_.data());
  if (got <= 0)
    throw std::runtime_error(qv::format("%s: cannot fetch the reference of %s:%d-%lld", algo->name.c_str(),
                                        context->shard.contig, rec->pos + 1, (long long)end));
  refreshNmMd(rec, extra_.data(), rec->pos, got);
}

Algo::Result* RNASplitReadsAtJunction::Engine::takeResult() {
  auto* r = new Result();
  if (writer) {
    // The writer is closed before its path and data are taken. data then changes hands: clearing
    // the writer's pointer leaves the result as its holder.
    writer->close();
    r->path = writer->outputPath;
    r->data = writer->data;
    writer->data = nullptr;
  }
  r->readsHist = readsHist_;
  r->splicesHist = splicesHist_;
  return r;
}

static TemplateAlgoBuilder<RNASplitReadsAtJunction> g_rnaSplitBuilder("RNASplitReadsAtJunction",
                                                                      "RNASplitReadsAtJunction", kRnaSplitOptions);
