#include "algo/metrics/read_metrics.h"
#include "output/output_file.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/error_format.h"
#include "base/option_set.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/ref/fasta.h"
#include "readdata/reads/mate_pairs.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

namespace readmetrics_detail {
const char* const kCategoryNames[4] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};

void checkCount(size_t got, int want, const char* what) {
  if (got != size_t(want)) throw std::runtime_error(what);
}

uint16_t readFlag(const Read* read) { return read->flag; }
}  // namespace readmetrics_detail

ReadMetricsAlgo::Result::~Result() {
  for (ReadMetrics* m : metrics) delete m;
}

ReadMetricsAlgo::ReadMetricsAlgo(DriverContext* context, const char* name)
    : Algo(context, name, 1 << kModeTraversal) {}

ReadMetricsAlgo::~ReadMetricsAlgo() {
  // Still open here means the run never finished: what was written is no report.
  discardOutput();
  release();
}

void ReadMetricsAlgo::release() {
  for (ReadMetrics* m : metrics) delete m;
  for (ReadMetricsFactory* f : factories) delete f;
  metrics.clear();
  factories.clear();
}

void ReadMetricsAlgo::discardOutput() {
  if (!output) return;
  fclose(output);
  output = nullptr;
  removeOutput();
}

void ReadMetricsAlgo::removeOutput() { outputHandle.remove(); }

bool ReadMetricsAlgo::setUpCommon(int argc, char** argv, const char* usage, const OptionSet* options,
                                  void (*call)(void*, const char*, const char*), void* target) {
  if (context->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, usage, options);
    return false;
  }
  int first = 1;
  if (options) {
    // OptionSet::parse is not const: it rebuilds its tables on first use.
    OptionSet& set = const_cast<OptionSet&>(*options);
    int idx = 0, c;
    optind = 1;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      if (c != 0) throw std::invalid_argument(name + ": invalid option " + std::string(1, char(c)));
      call(target, set.options()[size_t(idx)].name, optarg);
    }
    first = optind;
  }
  const int left = argc - first;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference)
    throw std::invalid_argument(name + (context->reads ? ": missing reference" : ": missing reference and bam input"));
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  checkOptions();
  // A run mode the algorithm cannot serve is refused before the output
  // exists, so the refusal leaves no empty report behind.
  Algo::init();
  outputPath = argv[first];
  // An output that is one of the run's inputs (or another output) is refused
  // before anything is opened for writing.
  outputHandle = claimOutput(outputPath, "cannot open file " + outputPath + ", %s");
  // A failed run, even one that ends at once from a failing task, removes it.
  output = outputHandle.open_stream("w");
  if (!output) {
    int e = errno;
    throw std::invalid_argument("cannot open file " + outputPath + ", " + strerror(e));
  }
  return true;
}

void ReadMetricsAlgo::addFactory(ReadMetricsFactory* factory) {
  factories.push_back(factory);
  metrics.push_back(factory->create());
}

void ReadMetricsAlgo::merge(const Shard&, Algo::Result* result) { mergeResult(result); }

void ReadMetricsAlgo::mergeResult(Algo::Result* result) {
  auto* r = dynamic_cast<ReadMetricsAlgo::Result*>(result);
  if (r) {
    for (size_t i = 0; i < metrics.size() && i < r->metrics.size(); i++) metrics[i]->merge(*r->metrics[i]);
  }
  delete result;
}

void ReadMetricsAlgo::finish() {
  if (!output) return;
  try {
    for (ReadMetrics* m : metrics) {
      m->finalize();
      const int n = m->nType();
      std::vector<std::string> titles;
      m->titles(titles);
      if (titles.size() != size_t(n)) throw std::runtime_error("titles.size() != nType");
      std::vector<std::vector<std::string>> lines;
      m->lines(lines);
      if (lines.size() != size_t(n)) throw std::runtime_error("lines.size() != nType");
      for (int k = 0; k < n; k++) {
        std::fprintf(output, "%s\n", titles[size_t(k)].c_str());
        for (const std::string& l : lines[size_t(k)]) std::fprintf(output, "%s\n", l.c_str());
        std::fputc('\n', output);
      }
    }
  } catch (...) {
    discardOutput();
    throw;
  }
  // A failed write must not pass as a report: the stream's error state and
  // the flush are checked before the close, and the file goes on failure.
  errno = 0;
  int e = 0;
  if (std::fflush(output) != 0 || std::ferror(output)) e = errno ? errno : EIO;
  FILE* f = output;
  output = nullptr;
  if (std::fclose(f) != 0 && !e) e = errno ? errno : EIO;
  if (e) {
    removeOutput();
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                        outputPath.c_str(), strerror(e)));
  }
  release();
}

Algo::Engine* ReadMetricsAlgo::createEngine(WalkerContext* context, int) {
  auto* e = new Engine(context, this);
  e->wholeShard = true;
  return e;
}

// ---------------------------------------------------------------------------
// Engine

ReadMetricsAlgo::Engine::Engine(WalkerContext* context, ReadMetricsAlgo* a)
    : Algo::Engine(context, a), factories(&a->factories) {}

ReadMetricsAlgo::Engine::~Engine() {
  // Accumulators of an unfinished shard (failed run) were never handed over.
  for (ReadMetrics* m : metrics) delete m;
}

void ReadMetricsAlgo::Engine::beginShard() {
  if (context->mode == kModeHelp) return;
  Algo::Engine::beginShard();
  for (ReadMetrics* m : metrics) delete m;
  metrics.assign(factories->size(), nullptr);
  pairMates = false;
  for (size_t i = 0; i < factories->size(); i++) {
    metrics[i] = (*factories)[i]->create();
    pairMates = pairMates || metrics[i]->usesMate();
  }
}

void ReadMetricsAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  regionBegin = windowEnd;
  if (!context->reads) return;
  // A read belongs to the window holding its start; the first window of an
  // item also takes the reads starting in the gap behind the previous item
  // of the same contig (or anywhere before it on the contig).
  uint32_t readStart = windowBegin;
  const Shard& shard = context->shard;
  if (shard.source && windowBegin == shard.source->begin) {
    readStart = 0;
    if (shard.item > 0) {
      const TraversalItem* prev = shard.source - 1;
      if (prev->contig && shard.source->contig && strcmp(prev->contig, shard.source->contig) == 0)
        readStart = prev->end;
    }
  }
  fetched.clear();
  {
    ProfileScope t(fetchStage);
    context->reads->getReads(readStart, windowEnd, 0, fetched);
  }
  if (pairMates) {
    copy = fetched;
    pairs.clear();
    extractOverlappingMates(copy, pairs);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      mateOf[pairs[i]] = pairs[i + 1];
      mateOf[pairs[i + 1]] = pairs[i];
    }
  }
  uint32_t refEnd = 0;
  size_t w = 0;
  for (Read* r : fetched) {
    if (r->pos < readStart) continue;
    fetched[w++] = r;
    refEnd = std::max(refEnd, std::max(r->end, r->pos + 1));
  }
  fetched.resize(w);
  handleReads(fetched, readStart, windowEnd, refEnd);
  mateOf.clear();
}

void ReadMetricsAlgo::Engine::processNoCoor() {
  if (!context->reads) return;
  fetched.clear();
  context->reads->getAllReads(0, fetched);
  handleReads(fetched, 0, 1, 1);
}

void ReadMetricsAlgo::Engine::fetchReference(uint32_t refStart, uint32_t refEnd) {
  reference.assign(size_t(refEnd - refStart), '\0');
  const char* contig = context->shard.contig;
  if (!context->reference || !contig || strcmp(contig, "NO_COOR") == 0) return;
  ProfileScope t(refStage);
  const int32_t n = context->reference->fetch(contig, refStart, refEnd, reference.data());
  if (n < 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to fetch the reference of contig %s from %s\n"),
                                        algo->name.c_str(), contig, context->reference->path().c_str()));
}

void ReadMetricsAlgo::Engine::handleReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t,
                                          uint32_t refEnd) {
  if (reads.empty() || refEnd <= refStart) return;
  fetchReference(refStart, refEnd);
  ProfileScope t(updateStage);
  const char* ref = reference.data();
  for (Read* r : reads) {
    Read* mate = nullptr;
    if (!mateOf.empty()) {
      auto it = mateOf.find(r);
      if (it != mateOf.end()) mate = it->second;
    }
    for (ReadMetrics* m : metrics) m->handleReadWithMate(r, mate, ref, refStart);
  }
}

Algo::Result* ReadMetricsAlgo::Engine::takeResult() {
  auto* r = new ReadMetricsAlgo::Result();
  r->metrics.swap(metrics);
  metrics.clear();
  return r;
}
