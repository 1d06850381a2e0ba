// The driver's settings and resources for one run: filled by the option loop,
// completed by the run sequence (reference, inputs, read cache, tables,
// contig list), owned by the entry point and read by the sharder and the
// walkers. Read-only while walkers run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ref/fasta.h"
#include "readdata/ref/interval.h"

class BAMHandle;
class ReadCache;
class ReadQualCal;
class ReadFilter;
class thread_coop;
class RunStatistics;
struct DriverContext;

// Steal policies of the shard scheduler.
enum IntraGroupSteal : int32_t { kStealFirst = 0, kStealLast = 1, kStealRandomIntra = 2 };
enum InterGroupSteal : int32_t { kStealLeast = 0, kStealMost = 1, kStealRandomInter = 2 };

class DriverOptions {
 public:
  DriverOptions();
  ~DriverOptions();
  DriverOptions(const DriverOptions&) = delete;
  DriverOptions& operator=(const DriverOptions&) = delete;

  // --- from the command line ---
  std::string reference;                // -r / "reference"
  std::vector<std::string> inputs;      // -i / "input" (repeatable)
  std::vector<std::string> qualCal;     // -q / "qual_cal" (repeatable)
  int32_t mode = -1;                    // RunMode once settled; -1 unset
  uint32_t shardSize = 1000000;         // "traverse_param" first number
  uint32_t windowStep = 1000;           // "traverse_param" second number
  int32_t groupRefLen = 1000000;        // "traverse_group_ref_len" (>= 1 once settled)
  int32_t groupChrNum = 10;             // "traverse_group_chr_num"
  int32_t intraStealPolicy = kStealLast;        // "intra_traverse_group_steal_policy"
  int32_t interStealPolicy = kStealRandomInter; // "inter_traverse_group_steal_policy"
  // Every "interval" in order, each {text, names a readable file}: all of
  // them count, as one list. Region texts are read once the reference's
  // contig names are known (contig names may hold ':').
  std::vector<std::pair<std::string, bool>> intervalArgs;
  std::vector<std::string> shardTexts;  // every "shard" text, in order
  std::unique_ptr<IntervalList> intervalList;   // the "interval" list; absent without one
  IntervalMap intervalMap;              // padded, merged intervals of intervalList
  IntervalMap shardMap;                 // "shard" pieces (accumulated)
  int32_t threadCount = 1;              // -t / "thread_count"; default: default_thread_count()
  uint32_t schedulerCapacity = 1000000;            // "scheduler_capacity" (shards)
  int64_t schedulerMemoryCapacity = 6442450944LL;  // "scheduler_memory_capacity" (bytes)
  int32_t readsCountable = 1;           // cleared when an input cannot count its reads
  int32_t skipNoCoor = 0;               // "skip_no_coor"; also set when every algo skips
  int32_t intervalPadding = 0;          // "interval_padding"
  int32_t progress = 1;                 // "progress" level of the walkers' shard lines
  std::map<std::string, std::string> readOptions;  // "cram_read_options"
  std::string tmpdir;                   // QUORVANE_TMPDIR / "temp_dir", then the run's job<pid>-XXXXXX in it
  // argv[0] and the driver options (the words before the first "--algo"),
  // blank-separated; outputs append " --algo" and their own segment.
  std::string cmdline;

  // --- resources opened by the run sequence (owned here) ---
  std::unique_ptr<FAHandle> refHandle;
  std::vector<BAMHandle*> inputHandles;
  ReadCache* readCache = nullptr;
  std::vector<ReadQualCal*> qualTables;
  std::vector<int32_t> qualTableFlags;  // bit 0 set: no indel recalibration
  std::vector<ReadFilter*> readFilters;

  // --- run state shared with the traversal ---
  std::vector<Contig> contigs;          // contig list in traversal order
  ContigMap contigIndex;                // contig name -> position in `contigs`
  DriverContext* context = nullptr;     // the run's context (algorithms keep it)
  thread_coop* pool = nullptr;          // the run's pool (threads started)
  RunStatistics* stats = nullptr;
  // Lines for the end-of-run block, printed before the profiling counters
  // (the traversal's "contig: N intervals M bases" line goes here).
  std::string runLog;
};

// The process-wide progress level ("progress" option, default 1).
int progress_level();
void set_progress_level(int level);
