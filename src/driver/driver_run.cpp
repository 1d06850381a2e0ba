// The run sequence: set-up (reference, inputs, tables, contigs, algorithms),
// the run header, the initialisation / traversal / finishing phases, the
// tear-down and the end-of-run statistics.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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
  // Under a stop signal the failure is the signal's doing (a child it ended,
  // a file it removed): the run ends by the signal, with nothing to explain.
  if (!cleanup::stopping()) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
  }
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

// A thread's first allocation makes its own malloc arena, tens of megabytes
// of address space: under a memory limit that, not the thread itself, is
// what runs out. False when the thread cannot allocate.
bool thread_buffers_ready() {
  constexpr size_t kProbe = size_t(1) << 20;
  char* p = static_cast<char*>(std::malloc(kProbe));
  if (!p) return false;
  p[0] = 0;
  // Kept, so that the pair is not optimised away.
  __asm__ __volatile__("" : : "r"(p) : "memory");
  std::free(p);
  return true;
}

// Starts every pool thread, each with its buffers, before any work, so that
// a system that cannot give that many ends the run at set-up, with what it
// did give, rather than in the middle of the work.
void start_pool(thread_coop* pool, int count) {
  g_run_flag.store(1, std::memory_order_release);
  std::atomic<int> ready{0}, refused{0};
  int started = 0;
  std::string reason;
  try {
    for (; started < count; ++started)
      pool->add_thread([pool, &ready, &refused] {
        // Reported before the first task, while start_pool still waits.
        (thread_buffers_ready() ? ready : refused).fetch_add(1, std::memory_order_acq_rel);
        worker_main(pool);
      });
  } catch (const std::exception& e) {
    const auto* sys = dynamic_cast<const std::system_error*>(&e);
    reason = sys ? std::strerror(sys->code().value()) : e.what();
  }
  while (ready.load(std::memory_order_acquire) + refused.load(std::memory_order_acquire) < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (reason.empty() && refused.load() == 0) return;
  if (reason.empty()) reason = std::strerror(ENOMEM);
  stop_pool(pool);
  const int n = ready.load();
  print_with_explanation(
      stderr, qv::format(ERRFMT("Failed to start thread %d of %d: %s\n"), n + 1, count, reason.c_str()),
      qv::format("%d of %d threads started before the system refused one: run with fewer threads (-t), or "
                 "raise the limit on processes (ulimit -u) or on memory (ulimit -v)",
                 n, count));
  cleanup::remove_all();
  std::exit(1);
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

// Two -i naming one file (the same path, another spelling of it, a symlink
// or a hard link) would feed every read in twice: doubled depth, every read
// written twice, every metric counted twice. Checked before anything is read.
void check_inputs_distinct(const std::vector<std::string>& inputs) {
  struct stat st[2];
  for (size_t j = 1; j < inputs.size(); ++j) {
    const bool jStat = stat(inputs[j].c_str(), &st[1]) == 0;
    for (size_t i = 0; i < j; ++i) {
      bool same = inputs[i] == inputs[j];
      if (!same && jStat && stat(inputs[i].c_str(), &st[0]) == 0)
        same = st[0].st_dev == st[1].st_dev && st[0].st_ino == st[1].st_ino;
      if (!same) continue;
      throw std::invalid_argument(with_explanation(
          qv::format(ERRFMT("input file %s is the same file as %s\n"), inputs[j].c_str(), inputs[i].c_str()),
          qv::format("%s and %s are one file given twice as -i: its reads would be read twice; give each input once",
                     inputs[i].c_str(), inputs[j].c_str())));
    }
  }
}

// Everything the driver reads, with the index files its readers may look
// for, so that no algorithm's output can overwrite any of it.
void claim_driver_inputs(const DriverOptions& opts, DriverContext& context) {
  static const std::string kWho = "driver";
  for (const BAMHandle* h : opts.inputHandles) claimInputFile(&context, kWho, h->path, InputIndex::kAlignment);
  if (opts.refHandle) claimInputFile(&context, kWho, opts.reference, InputIndex::kReference);
  for (const std::string& path : opts.qualCal) claimInputFile(&context, kWho, path);
  for (const ReadFilter* f : opts.readFilters)
    if (auto* q = dynamic_cast<const QualCalFilter*>(f)) claimInputFile(&context, kWho, q->tablePath);
  claimInputFile(&context, kWho, opts.intervalFile);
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
    if (opts.refHandle && opts.intervalList) opts.intervalList->warnPastEnds(opts.contigs, opts.intervalPadding);
    return;
  }
  MergedHeader* header = cache->getHeader();
  if (opts.refHandle) {
    std::vector<Contig> refContigs;
    ContigMap refIndex;
    opts.refHandle->getContigs(refContigs, refIndex);
    if (header->checkReference(refContigs) < 0) setup_failed();
    if (opts.intervalList && !opts.intervalList->checkContigs(refContigs, false)) setup_failed();
    if (opts.intervalList) opts.intervalList->warnPastEnds(refContigs, opts.intervalPadding);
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
    check_inputs_distinct(opts.inputs);
    if (!opts.reference.empty()) {
      opts.refHandle = std::make_unique<FAHandle>(opts.reference);
      context.reference = opts.refHandle.get();
    }
    if (!opts.inputs.empty()) open_inputs(opts, stats);
    // No output may overwrite what the run reads.
    claim_driver_inputs(opts, context);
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

  const bool traversal = opts.mode == kModeTraversal || opts.mode == kModeSharded;
  if (traversal) start_pool(pool.get(), opts.threadCount);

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

  {
    ProfileTimer timer(get_profile_counter("init"));
    if (!traversal) {
      for (ReadQualCal* t : opts.qualTables) guarded([t] { t->delayed_init(nullptr); });
      for (Algo* algo : algos) run_algo_init(algo);
    } else {
      thread_coop* p = pool.get();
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
