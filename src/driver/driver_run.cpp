// The run sequence: set-up (reference, inputs, tables, contigs, algorithms),
// the run header, the initialisation / traversal / finishing phases, the
// tear-down and the end-of-run statistics.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/qcal/read_qual_cal.h"
#include "base/cleanup_registry.h"
#include "base/crash.h"
#include "base/error_format.h"
#include "base/output_staging.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "base/version.h"
#include "driver/driver.h"
#include "driver/driver_options.h"
#include "driver/traversal.h"
#include "readdata/io/iohandle.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/ref/fasta.h"
#include "readdata/ref/interval.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_writer.h"
#include "readdata/reads/qual_transform.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reads/read_pairing.h"

namespace {

// 1 while pool threads must keep serving tasks; written by the driver thread.
std::atomic<int> g_run_flag{0};

// Ends the process at once (no exit handlers: other threads may still run)
// after a failing task.
[[noreturn]] void task_failed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  // No destructors run after _exit: outputs still being written would stay
  // behind looking like results.
  cleanup::remove_all();
  _exit(255);
}

template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    task_failed(e.what());
  }
}

void run_algo_init(Algo* algo) { guarded([&] { algo->init(); }); }
void run_algo_finish(Algo* algo) { guarded([&] { algo->finish(); }); }

// Makes and loads the table of a "qual_cal" path or of a QualCalFilter
// (whose named settings it takes); the preparation waits for the pool.
void load_qual_table(DriverOptions& opts, const std::string& path, const QualCalFilter* filter,
                     std::vector<int32_t>& flags) {
  auto* table = new ReadQualCal(path, false);
  opts.qualTables.push_back(table);
  flags.push_back(filter && filter->noIndel ? 1 : 0);
  if (filter) {
    if (!filter->levels.empty()) table->setStaticQuantLevels(filter->levels);
    if (filter->named("rounding_down")) table->rounding_down = filter->roundingDown;
    if (filter->named("prior")) table->args.prior = filter->prior;
    if (filter->named("min_qual")) table->args.min_qual = filter->minQual;
  }
  table->init(true);
}

// Ends the pool threads' rounds at once (not after their 1000 ms round) and
// joins them.
void stop_pool(thread_coop* pool) {
  g_run_flag.store(0, std::memory_order_release);
  pool->wake_all();
  pool->join();
}

void worker_main(thread_coop* pool) {
  while (g_run_flag.load(std::memory_order_acquire) > 0) pool->run_tasks(1000);
}

// Opens every input through its alignment-file handle, in order, after
// recording the input sizes.
void open_inputs(DriverOptions& opts, RunStatistics& stats) {
  for (const std::string& path : opts.inputs) {
    stats.add("input file size", std::to_string(IOHandle::file_size(path.c_str())));
  }
  for (const std::string& path : opts.inputs) {
    BAMHandle* h = BAMHandle::open(path, opts.refHandle.get(), true);
    opts.inputHandles.push_back(h);
    if (!h->setOptions(opts.readOptions)) {
      std::fflush(stderr);
      std::exit(1);
    }
    if (!h->hasIndexCounts()) opts.readsCountable = 0;
  }
  opts.readCache = new ReadCache(opts.inputHandles);
}

[[noreturn]] void setup_failed() {
  cleanup::remove_all();
  std::fflush(stderr);
  std::exit(1);
}

// The traversal's contig list: with inputs, the merged header's contigs put
// into reference order (and checked against it and the intervals); without,
// the reference's.
void setup_contigs(DriverOptions& opts) {
  ReadCache* cache = opts.readCache;
  if (!cache) {
    if (opts.refHandle) opts.refHandle->getContigs(opts.contigs, opts.contigIndex);
    return;
  }
  MergedHeader* header = cache->getHeader();
  if (opts.refHandle) {
    std::vector<Contig> refContigs;
    ContigMap refIndex;
    opts.refHandle->getContigs(refContigs, refIndex);
    if (header->checkReference(refContigs) < 0) setup_failed();
    if (opts.intervalList && !opts.intervalList->checkContigs(refContigs, false)) setup_failed();
  }
  opts.contigs = header->contigs;
  opts.contigIndex.clear();
  for (size_t k = 0; k < opts.contigs.size(); ++k) opts.contigIndex[opts.contigs[k].name] = int(k);
  if (opts.intervalList && !opts.intervalList->checkContigs(opts.contigs, true)) setup_failed();
}

}  // namespace

int run_driver(DriverOptions& opts, int argc, char** argv, const std::vector<Segment>& segments) {
  std::ostringstream header;
  header << "sw version: " << qv::kVersion << "\n";
  header << system_description();
  header << "threads: " << opts.threadCount << " max " << sysconf(_SC_NPROCESSORS_ONLN) << "\n";
  if (const char* tag = std::getenv("QUORVANE_JOB_TAG")) header << "job tag: " << tag << "\n";

  RunStatistics stats;
  opts.stats = &stats;
  auto pool = std::make_unique<thread_coop>(get_profile_counter("idle"));
  opts.pool = pool.get();

  DriverContext context;
  context.mode = opts.mode;
  context.cmdline = opts.cmdline;
  context.tmpdir = opts.tmpdir;
  context.pool = pool.get();
  opts.context = &context;

  // Every output the algorithms claim is checked now and written under a
  // temporary name until the run has succeeded.
  outputs::enable();
  std::vector<Algo*> algos;
  try {
    if (!opts.reference.empty()) {
      opts.refHandle = std::make_unique<FAHandle>(opts.reference);
      context.reference = opts.refHandle.get();
    }
    if (!opts.inputs.empty()) open_inputs(opts, stats);
    // No output may overwrite what the run reads.
    for (BAMHandle* h : opts.inputHandles) {
      context.files.push_back(h->path);
      if (auto* idx = dynamic_cast<BamIndex*>(h->index); idx && !idx->loadedFrom.empty())
        context.files.push_back(idx->loadedFrom);
    }
    if (opts.refHandle) {
      context.files.push_back(opts.reference);
      context.files.push_back(opts.reference + ".fai");
    }
    context.reads = opts.readCache;
    if (opts.readCache) {
      std::vector<int32_t> flags;
      for (const std::string& path : opts.qualCal) load_qual_table(opts, path, nullptr, flags);
      // A QualCalFilter only carries its table's options; its table is loaded
      // here and applied by the QualTransform standing in its place.
      for (ReadFilter* f : opts.readFilters)
        if (auto* q = dynamic_cast<QualCalFilter*>(f)) load_qual_table(opts, q->tablePath, q, flags);
      if (!opts.qualTables.empty()) {
        std::vector<ReadQualTable*> tables(opts.qualTables.begin(), opts.qualTables.end());
        opts.readCache->getQualTransform()->setTables(tables, flags);
      }
      if (!opts.readFilters.empty()) opts.readCache->addFilters(opts.readFilters);
    }
    if (opts.mode != kModeNonTraversal) setup_contigs(opts);
    context.intervals = opts.intervalList.get();

    header << "algo:";
    for (const Segment& seg : segments) {
      const int first = seg.begin + 1;
      const int words = seg.end - first;
      if (words <= 0) {
        std::fputs("Missing algo name\n", stderr);
        setup_failed();
      }
      optind = 1;
      Algo* algo = create_algo(&context, words, argv + first);
      if (!algo) setup_failed();
      header << " " << argv[first];
      algos.push_back(algo);
    }
    header << "\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    setup_failed();
  }
  if (opts.readsCountable)
    header << "reads: " << (opts.readCache ? opts.readCache->totalReads() : 0) << "\n";

  if (!opts.tmpdir.empty()) {
    cleanup::Creating hold;
    if (mkdir(opts.tmpdir.c_str(), 0755) == 0) {
      // Made by this run: everything in it is this run's.
      cleanup::add(opts.tmpdir, cleanup::kTree);
    } else if (errno != EEXIST) {
      std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", opts.tmpdir.c_str(),
                   std::strerror(errno));
      setup_failed();
    } else {
      cleanup::add(opts.tmpdir, cleanup::kEmptyDir);
    }
  }

  std::fputs(header.str().c_str(), stderr);
  std::fflush(stderr);
  header.str("");

  const bool traversal = opts.mode == kModeTraversal || opts.mode == kModeSharded;
  {
    ProfileTimer timer(get_profile_counter("init"));
    if (!traversal) {
      for (ReadQualCal* t : opts.qualTables) guarded([t] { t->delayed_init(nullptr); });
      for (Algo* algo : algos) run_algo_init(algo);
    } else {
      g_run_flag.store(1, std::memory_order_release);
      thread_coop* p = pool.get();
      for (int i = 0; i < opts.threadCount; ++i) p->add_thread([p] { worker_main(p); });
      std::vector<std::future<void>> futures;
      // Every table is prepared (one task each, its read groups spread over
      // the pool) before the first read is fetched.
      for (ReadQualCal* t : opts.qualTables) futures.push_back(p->submit([t, p] { guarded([&] { t->delayed_init(p); }); }));
      for (Algo* algo : algos) futures.push_back(p->submit([algo] { run_algo_init(algo); }));
      try {
        p->wait(futures.begin(), futures.end());
      } catch (...) {
        // The pool must be joined before it is destroyed on the way out.
        stop_pool(p);
        throw;
      }
    }
  }

  if (traversal) {
    ProfileTimer timer(get_profile_counter("execute"));
    guarded([&] { run_traversal(opts, algos); });
  }

  {
    ProfileTimer timer(get_profile_counter("done"));
    if (!traversal) {
      for (Algo* algo : algos) run_algo_finish(algo);
    } else {
      thread_coop* p = pool.get();
      std::vector<std::future<void>> futures;
      for (Algo* algo : algos) futures.push_back(p->submit([algo] { run_algo_finish(algo); }));
      p->wait(futures.begin(), futures.end());
      stop_pool(p);
    }
  }

  // One line for the whole run, however many windows met such names.
  reportAmbiguousFragments();

  int status = 0;
  for (Algo* algo : algos) {
    if (!status) status = algo->exitStatus();
    algo->report(stats);
    delete algo;
  }
  algos.clear();
  // Every output is closed and complete: renamed into place, after which a
  // stop signal removes none of them.
  try {
    outputs::commit_all();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s", e.what());
    std::fflush(stderr);
    cleanup::remove_all();
    _exit(255);
  }
  if (!opts.tmpdir.empty()) rmdir(opts.tmpdir.c_str());
  cleanup::keep_all();
  // The cache goes first: its cursors and counters refer to the handles.
  delete opts.readCache;
  opts.readCache = nullptr;
  context.reads = nullptr;
  for (BAMHandle* h : opts.inputHandles) delete h;
  opts.inputHandles.clear();
  for (ReadQualCal* t : opts.qualTables) delete t;
  opts.qualTables.clear();
  for (ReadFilter* f : opts.readFilters) delete f;
  opts.readFilters.clear();
  if (opts.refHandle) BAMHandle::releaseReference(opts.refHandle.get());
  opts.refHandle.reset();
  context.reference = nullptr;
  opts.intervalList.reset();
  context.intervals = nullptr;


  stats.print(stderr);
  header << opts.runLog;
  print_profile_counters(header, false);
  std::fputs(header.str().c_str(), stderr);
  std::fflush(stderr);
  opts.pool = nullptr;
  opts.context = nullptr;
  opts.stats = nullptr;
  return status;
}
