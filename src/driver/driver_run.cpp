// The run sequence: set-up (reference, inputs, tables, contigs, algorithms),
// the run header, the initialisation / traversal / finishing phases, the
// tear-down and the end-of-run statistics.
#include <sys/resource.h>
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
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "algo/algo.h"
#include "algo/qcal/read_qual_cal.h"
#include "output/cleanup_registry.h"
#include "output/kept_files.h"
#include "base/process_info.h"
#include "output/run_end.h"
#include "output/stop_thread.h"
#include "base/error_format.h"
#include "output/held_folders.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "base/thread_reserve.h"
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
  // Under a stop signal's or a failed run's cleanup the failure is that
  // end's doing (a child it ended, a file it removed): nothing to explain.
  if (!cleanup::ending()) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
  }
  // No destructors run after _exit: outputs still being written would stay
  // behind looking like results. Once a stop signal has been taken the run
  // ends by it.
  end_failed_run(255);
}

// What the user can do when the system refuses memory or a thread.
std::string refusal_advice() {
  struct rlimit as;
  std::string limit;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY)
    limit = qv::format(", now %llu kB", (unsigned long long)(as.rlim_cur / 1024));
  return "this run needs more than the system gives it: run with fewer threads (-t), or raise the limit on "
         "processes (ulimit -u) or on memory (ulimit -v" + limit + ")";
}

// Prints a refusal of the system. Formatting allocates, and with the
// memory gone it may fail too: then the same words go out unformatted
// (stderr writes through no buffer of its own).
void print_refusal(const char* what) noexcept {
  try {
    print_with_explanation(stderr, qv::format(ERRFMT("The system refused what the run needed: %s\n"), what),
                           refusal_advice());
  } catch (...) {
    std::fputs("Error: The system refused what the run needed: ", stderr);
    std::fputs(what, stderr);
    std::fputs("\n", stderr);
  }
}

// The system refused memory or a thread after set-up: a limit, not a fault
// of the data or of the program, so the run ends like a set-up refusal
// (status 1, nothing left behind), at once, as a failing task does.
[[noreturn]] void task_refused(const char* what) noexcept {
  print_refusal(what);
  std::fflush(stderr);
  end_failed_run(1);
}

// Only the system's refusals: everything else goes on to the caller.
template <class F>
void refusals_guarded(F&& body) {
  try {
    body();
  } catch (const resource_refused& e) {
    task_refused(e.what());
  } catch (const std::bad_alloc&) {
    task_refused("out of memory");
  }
}

// The system's refusals end the run as refusals, any other failure as a
// failing task.
template <class F>
void guarded(F&& body) {
  try {
    refusals_guarded(body);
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
// what runs out. When the arena cannot be made the allocator does not fail:
// it serves that thread's every allocation, however small, with a mapping
// of its own and tries to make the arena again on each call, so the thread
// crawls and soon exhausts the limit in the middle of the work. False when
// the thread cannot allocate or got no arena.
bool thread_buffers_ready() {
  constexpr size_t kProbe = size_t(1) << 20;
  char* p = static_cast<char*>(std::malloc(kProbe));
  if (!p) return false;
  p[0] = 0;
  // Kept, so that the pair is not optimised away.
  __asm__ __volatile__("" : : "r"(p) : "memory");
  std::free(p);
  // Far below any mapping threshold: from an arena whenever there is one.
  constexpr size_t kSmall = 4096;
  char* q = static_cast<char*>(std::malloc(kSmall));
  if (!q) return false;
  q[0] = 0;
  __asm__ __volatile__("" : : "r"(q) : "memory");
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // glibc's own allocator (the sanitizers bring theirs): the chunk's size
  // word, just before the block, flags a chunk mapped on its own (0x2); an
  // arena's chunks never carry it.
  uintptr_t header = reinterpret_cast<uintptr_t>(q) - sizeof(size_t);
  __asm__("" : "+r"(header));  // the allocator's word, not the block's
  const bool mapped = (*reinterpret_cast<const size_t*>(header) & 0x2) != 0;
#else
  const bool mapped = false;
#endif
  std::free(q);
  return !mapped;
}

// Starts every thread the run needs before any work: the pool's, each with
// its buffers, and the parked threads of the loops that run beside the pool
// (the merger, background writers), so that a system that cannot give that
// many ends the run at set-up, with what it did give, rather than in the
// middle of the work.
void start_threads(thread_coop* pool, int count) {
  const int extra = thread_reserve::claimed();
  const int total = count + extra;
  g_run_flag.store(1, std::memory_order_release);
  std::atomic<int> ready{0}, refused{0};
  auto report = [&ready, &refused] {
    // Reported before the thread takes any work, while start_threads waits.
    (thread_buffers_ready() ? ready : refused).fetch_add(1, std::memory_order_acq_rel);
  };
  int started = 0;
  std::string reason;
  try {
    for (; started < count; ++started)
      pool->add_thread([pool, report] {
        report();
        worker_main(pool);
      });
    // The parked threads allocate next to nothing (a writer's buffers are
    // its caller's): their stacks are all they hold, and an allocator space
    // of their own, tens of megabytes each, would only take from the work.
    for (; started < total; ++started) thread_reserve::park([&ready] { ready.fetch_add(1, std::memory_order_acq_rel); });
  } catch (const std::exception& e) {
    const auto* sys = dynamic_cast<const std::system_error*>(&e);
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    reason = sys ? std::strerror(sys->code().value()) : memory ? std::strerror(ENOMEM) : e.what();
  }
  while (ready.load(std::memory_order_acquire) + refused.load(std::memory_order_acquire) < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (reason.empty() && refused.load() == 0) return;
  if (reason.empty()) reason = std::strerror(ENOMEM);
  stop_pool(pool);
  thread_reserve::release_all();
  const int n = ready.load();
  try {
    const std::string of = extra ? qv::format("%d of %d threads (%d workers, %d for merging and writing)", n,
                                              total, count, extra)
                                 : qv::format("%d of %d threads", n, total);
    print_with_explanation(
        stderr, qv::format(ERRFMT("Failed to start thread %d of %d: %s\n"), n + 1, total, reason.c_str()),
        of + " started before the system refused one: run with fewer threads (-t), or raise the limit on "
             "processes (ulimit -u) or on memory (ulimit -v)");
  } catch (...) {
    char line[96];
    std::snprintf(line, sizeof line, "Error: Failed to start thread %d of %d: %s\n", n + 1, total, std::strerror(ENOMEM));
    std::fputs(line, stderr);
  }
  cleanup::remove_all();
  std::exit(1);
}

// Opens every input through its alignment-file handle, in order, after
// recording the input sizes.
void open_inputs(DriverOptions& opts, RunStatistics& stats) {
  // A closed standard input holds /dev/null by now (fill_closed_standard):
  // read, it would be an empty, invalid file rather than what went wrong.
  for (const std::string& path : opts.inputs)
    if ((path == "-" || outputs::plain_name(path) == "/dev/stdin" || outputs::descriptor_named(path) == 0) &&
        !outputs::inherited_descriptor(0))
      throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s\n"), path.c_str(),
                                          "standard input was closed when the run started"));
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
  for (const BAMHandle* h : opts.inputHandles)
    claimInputFile(&context, kWho, h->path, InputIndex::kAlignment, "-i");
  if (opts.refHandle) claimInputFile(&context, kWho, opts.reference, InputIndex::kReference, "-r");
  for (const std::string& path : opts.qualCal) claimInputFile(&context, kWho, path, InputIndex::kNone, "-q");
  for (const ReadFilter* f : opts.readFilters)
    if (auto* q = dynamic_cast<const QualCalFilter*>(f))
      claimInputFile(&context, kWho, q->tablePath, InputIndex::kNone, "--read_filter QualCalFilter");
  for (const auto& [text, file] : opts.intervalArgs)
    if (file) claimInputFile(&context, kWho, text, InputIndex::kNone, "--interval");
}

[[noreturn]] void setup_failed() {
  cleanup::remove_all();
  std::fflush(stderr);
  std::exit(1);
}

// The --interval list and the --shard pieces, read against the contig names
// (the reference's, else the inputs'; none in a run without either).
void read_regions(DriverOptions& opts) {
  ContigMap names;
  const ContigMap* known = nullptr;
  if (opts.refHandle) {
    names = opts.refHandle->contigNames();
    known = &names;
  } else if (opts.readCache) {
    for (const Contig& c : opts.readCache->getHeader()->contigs) names.emplace(c.name, int(names.size()));
    known = &names;
  }
  for (const auto& [text, file] : opts.intervalArgs) {
    auto list = std::make_unique<IntervalList>();
    if (!(file ? list->load(text, known) : list->parse(text.c_str(), known))) setup_failed();
    if (opts.intervalList)
      opts.intervalList->append(*list);
    else
      opts.intervalList = std::move(list);
  }
  if (opts.intervalList) {
    opts.intervalList->pad(opts.intervalPadding);
    opts.intervalList->merge();
    opts.intervalList->getIntervals(opts.intervalMap);
  }
  for (const std::string& text : opts.shardTexts) {
    std::string copy = text;
    if (!parseIntervals(copy.data(), opts.shardMap, known)) setup_failed();
  }
}

// The --interval list against the reference's contigs: an interval that
// starts past the end of its contig is left out (a run left with none is
// refused: it would read nothing), one that ends past it is clipped there.
void fit_intervals(DriverOptions& opts, const std::vector<Contig>& contigs) {
  IntervalList& list = *opts.intervalList;
  if (list.dropPastStarts(contigs, opts.intervalPadding) > 0) {
    opts.intervalMap.clear();
    list.getIntervals(opts.intervalMap);
    if (opts.intervalMap.empty()) {
      std::fprintf(stderr, ERRFMT("--interval %s: every interval starts past the end of its contig: none is left\n"),
                   list.source().c_str());
      setup_failed();
    }
  }
  list.warnPastEnds(contigs, opts.intervalPadding);
}

// The traversal's contig list: with inputs, the merged header's contigs put
// into reference order (and checked against it and the intervals); without,
// the reference's.
void setup_contigs(DriverOptions& opts) {
  ReadCache* cache = opts.readCache;
  if (!cache) {
    if (opts.refHandle) opts.refHandle->getContigs(opts.contigs, opts.contigIndex);
    if (opts.refHandle && opts.intervalList) fit_intervals(opts, opts.contigs);
    return;
  }
  MergedHeader* header = cache->getHeader();
  if (opts.refHandle) {
    std::vector<Contig> refContigs;
    ContigMap refIndex;
    opts.refHandle->getContigs(refContigs, refIndex);
    if (header->checkReference(refContigs) < 0) setup_failed();
    if (opts.intervalList && !opts.intervalList->checkContigs(refContigs, false)) setup_failed();
    if (opts.intervalList) fit_intervals(opts, refContigs);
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

  // The run names its files through its descriptors of their folders
  // (/proc/self/fd/N/name, for the libraries that take only a name): without
  // /proc it could not write one where it belongs.
  if (!outputs::held::proc_mounted()) {
    std::fputs("/proc is not mounted: the driver writes its files through /proc/self/fd; run it where /proc is mounted\n",
               stderr);
    setup_failed();
  }
  // A message names them as the user does.
  outputs::held::show_on_stderr();
  // Each output's folder is held and its lock taken at the commit beside what
  // the work itself opens: its inputs, and a few files for each thread.
  outputs::held::set_work_descriptors(64 + 4 * opts.threadCount + 2 * int(opts.inputs.size()));
  // The run's temporary folder as made, so that its end removes that folder
  // and no other put at its name.
  struct stat jobFolder = {};
  if (!opts.tmpdir.empty()) {
    // The run's folder is always a new one (mkdtemp: a fresh name, mode
    // 0700): a folder found at a predictable name may be another user's, who
    // would then read every part file and could plant links among them.
    cleanup::Creating hold;
    const std::string job = "/job" + std::to_string(getpid()) + "-XXXXXX";
    const std::string pattern = opts.tmpdir + job;
    // Walked as every folder the run writes in: another user's link on the
    // way in a shared folder is never followed.
    std::string why;
    const std::string folder = outputs::hold_folder(opts.tmpdir, &why);
    // Refusals name the folder given, not the name the run would have made
    // in it nor whatever name a failed attempt left in the pattern.
    if (!why.empty()) {
      std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", opts.tmpdir.c_str(), why.c_str());
      setup_failed();
    }
    std::string dir = folder.empty() ? pattern : folder + job;
    if (!mkdtemp(dir.data())) {
      std::fprintf(stderr, "Failed to create temporary directory %s: %s\n", opts.tmpdir.c_str(),
                   std::strerror(errno));
      setup_failed();
    }
    // Made by this run: everything in it is this run's.
    cleanup::add(dir, cleanup::kTree);
    lstat(dir.c_str(), &jobFolder);
    opts.tmpdir = dir;
  }

  DriverContext context;
  context.mode = opts.mode;
  context.cmdline = opts.cmdline;
  context.tmpdir = opts.tmpdir;
  context.pool = pool.get();
  opts.context = &context;

  // Every output the algorithms claim is checked now and written under a
  // temporary name until the run has succeeded.
  outputs::enable(opts.tmpdir);
  std::vector<Algo*> algos;
  try {
    check_inputs_distinct(opts.inputs);
    if (!opts.reference.empty()) {
      opts.refHandle = std::make_unique<FAHandle>(opts.reference);
      context.reference = opts.refHandle.get();
    }
    if (!opts.inputs.empty()) open_inputs(opts, stats);
    read_regions(opts);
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
    // Every output is claimed: what their commits will move away is checked too.
    outputs::check_removals();
    header << "\n";
  } catch (const std::bad_alloc&) {
    print_refusal("out of memory");
    setup_failed();
  } catch (const std::exception& e) {
    // A message that ends its own last line (a refusal with its explanation)
    // gets no empty line after it.
    const size_t n = std::strlen(e.what());
    std::fprintf(stderr, n && e.what()[n - 1] == '\n' ? "%s" : "%s\n", e.what());
    setup_failed();
  }
  if (opts.readsCountable)
    header << "reads: " << (opts.readCache ? opts.readCache->totalReads() : 0) << "\n";

  const bool traversal = opts.mode == kModeTraversal || opts.mode == kModeSharded;
  if (traversal) {
    // The merger's own thread.
    thread_reserve::claim(1);
    start_threads(pool.get(), opts.threadCount);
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
      thread_reserve::release_all();
    }
  }

  // One line for the whole run, however many windows met such names.
  int status = 0;
  // Still before any output is in place: a refusal of memory here ends the
  // run like one during the work (any other failure of a report keeps its
  // way out, through the crash reporting).
  refusals_guarded([&] {
    reportAmbiguousFragments();
    for (Algo*& algo : algos) {
      if (!status) status = algo->exitStatus();
      algo->report(stats);
      delete algo;
      algo = nullptr;
    }
    algos.clear();
  });
  // Every output is closed and complete: renamed into place, after which a
  // stop signal removes none of them.
  try {
    outputs::commit_all();
  } catch (const std::bad_alloc&) {
    task_refused("out of memory");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s", e.what());
    std::fflush(stderr);
    end_failed_run(255);
  }
  if (stop_signal_came()) await_run_end();
  {
    // What the run made for its own use goes with it, as a failed run's
    // does: a script's Context.tempfile files it left where they were made,
    // and the temporary folder with everything in it, unless an algorithm
    // was asked to keep its intermediates there (then it goes only when
    // empty). A creation under way on another thread (one a script left
    // running) is over first.
    cleanup::Creating hold;
    // The earlier files of what the scripts wrote in place are stale now.
    keeps::remove_kept();
    cleanup::remove_scratch();
    if (!opts.tmpdir.empty() && context.keepTmpdir) rmdir(opts.tmpdir.c_str());
    else if (!opts.tmpdir.empty()) cleanup::remove_tree(opts.tmpdir, jobFolder);
  }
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


  // Every output is in place: the statistics are only a report, and the
  // run has succeeded even when there is no memory left to print them.
  try {
    stats.print(stderr);
    header << opts.runLog;
    print_profile_counters(header, false);
    std::fputs(header.str().c_str(), stderr);
  } catch (const std::bad_alloc&) {
    std::fputs("\nout of memory: the end-of-run statistics are left out\n", stderr);
  }
  std::fflush(stderr);
  opts.pool = nullptr;
  opts.context = nullptr;
  opts.stats = nullptr;
  run_finished();
  return status;
}
