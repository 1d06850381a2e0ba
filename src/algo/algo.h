// The algorithm contract: every analysis is an `Algo` with one `Algo::Engine`
// per walker and one `Algo::Result` per shard, made by an `AlgoBuilder` that
// registers itself by name before main() runs. The driver and the traversal
// talk to algorithms only through the virtual operations declared here, in
// the order the run calls them: init, createEngine, beginShard, process or
// processNoCoor, takeResult, merge (in traversal order, on the merger
// thread), destroyEngine, finish, report, deletion.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/option_set.h"
#include "output/output_file.h"

class FAHandle;
struct Contig;
class ReadCache;
class IntervalList;
class thread_coop;

// Run modes, the value of DriverContext::mode. A mode m is supported by an
// algorithm when bit m (modulo 32) of its mode mask is set.
enum RunMode : int32_t {
  kModeTraversal = 0,
  kModeSharded = 1,
  kModeNonTraversal = 2,
  kModeHelp = 31,
};

// One unit before cutting: a contig or an interval clipped to its contig. The
// traversal keeps all items in one contiguous array in traversal order, so a
// shard's `source` can be compared and subtracted like an index.
struct TraversalItem {
  const char* contig;  // points into the contig list
  uint32_t begin;
  uint32_t end;
};

// One unit of traversal work, copied by value. A traversal record (what the
// sharder cuts) has the same layout with number 0. A "NO_COOR" shard stands
// for the reads without coordinates and has start and end 0.
struct Shard {
  const char* contig = nullptr;  // contig name, points into the contig list
  uint32_t start = 0;            // 0-based first position
  uint32_t end = 0;              // exclusive end
  int32_t item = 0;              // index of the traversal item it was cut from
  int32_t number = 0;            // production order, from 0
  const TraversalItem* source = nullptr;  // the item it was cut from
  int32_t record = 0;            // index of the traversal record it was cut from
  // Traversal records covered, from `record` on: consecutive small items of
  // one contig share a shard, so that a target list costs what its bases
  // cost. The walker hands engines one piece (one record's part) at a time.
  int32_t records = 1;
};

// The run-wide context given to every Algo. A WalkerContext has the same
// layout, filled per walker (current shard and contig, the walker's own
// reference copy and read-cache clone); the other fields are shared.
struct DriverContext {
  int32_t mode = kModeNonTraversal;
  Shard shard;                       // unused in the driver's instance
  const Contig* contig = nullptr;    // absent in the driver's instance
  FAHandle* reference = nullptr;     // absent without a reference
  ReadCache* reads = nullptr;        // absent without inputs
  IntervalList* intervals = nullptr; // shared, read-only
  std::string cmdline;               // argv[0] and the driver options
  std::string tmpdir;                // the run's job directory, or empty
  // An algorithm asked to keep its intermediates there (Pelwick's
  // --keep_tmp_output) sets it at set-up: a run that succeeds then leaves the
  // job directory with what is kept in it, where it otherwise removes it
  // with everything in it.
  bool keepTmpdir = false;
  thread_coop* pool = nullptr;       // absent in help mode
  // The walkers' window step: windows end on multiples of it along each
  // contig, whatever the shard borders (0: no step, one window per piece).
  uint32_t windowStep = 1000;
  // The files of the run so far: inputs, their indexes, the reference and its
  // index, then each input and output as an algorithm claims it (see
  // Algo::claimInput and Algo::claimOutput); `outputs` holds the outputs
  // among them.
  std::vector<std::string> files;
  std::vector<std::string> outputs;
  // For each of `outputs`: the algorithm that claimed it and, when its words
  // tell, the option that named it ("Dedup --metrics", "CNV, a file of
  // --create_pon pon.h5"), so a refusal can say who made the name.
  std::map<std::string, std::string> outputBy;
  // For each input among `files` (its index files too): who reads it, the
  // same way ("driver -i", "QualCal -k").
  std::map<std::string, std::string> inputBy;
  // The words of the algorithm being set up, its name first (empty outside
  // set-up): where its claims look up which option named a file.
  std::vector<std::string> algoWords;
  // Its options that take no value, as they may be typed ("--create_pon"):
  // the word after one is no value of it.
  std::vector<std::string> algoFlags;
  // For each index file among `files`: the input it indexes, so a refusal
  // can say whose index an output would overwrite.
  std::map<std::string, std::string> indexOf;
};

// Which index files an input claim covers (see claimInput).
enum class InputIndex {
  kNone,       // the file alone
  kByName,     // a ".bam" or ".cram" name: kAlignment; any other: kFeature
  kAlignment,  // BAM or CRAM, told apart by content: path.bai, path.crai and,
               // for a ".bam" name, the name with ".bai" in place of ".bam"
  kFeature,    // VCF and VCF-like text: path.tbi and path.idx
  kReference,  // FASTA: path.fai, path.dict and the names with ".fai" and ".dict" in
               // place of its last extension
};

// The index files a reader of input `path` of that kind may look for. Each
// is claimed whether it exists or not: one written later would be taken for
// the input's index by the next run.
std::vector<std::string> inputIndexPaths(const std::string& path, InputIndex kind);

// What tells whether two names are one regular file: the same inode, or
// for a name not made yet (a dangling link: the name it makes) the same
// folder (by inode) and base name, or, where that folder is not there yet,
// the same name. Looked at once for a name compared with many others.
class FileIdentity {
 public:
  explicit FileIdentity(std::string path);
  bool same(const FileIdentity& other) const;

 private:
  const outputs::Place& place() const;
  std::string path_;
  bool exists_ = false;
  bool missing_ = false;  // nothing there (not a refusal to look)
  struct stat st_ {};
  mutable bool placed_ = false;
  mutable outputs::Place place_;
};

// The one input claim, for the driver's own inputs as for an algorithm's:
// enters `path` (not empty, not "-") and the index files of its kind in
// `context`'s files, after checking that no output claimed so far is any of
// them; std::invalid_argument naming the output, the input and, for an
// index, the input it belongs to. `who` prefixes that message (an algorithm's
// name). An input may be read twice. `how`: the option that named it, when
// known ("-i", "--target"), for the refusals of later claims.
void claimInputFile(DriverContext* context, const std::string& who, const std::string& path,
                    InputIndex index = InputIndex::kNone, const std::string& how = {});

// How `path` is named among `words` (an algorithm's words, its name first):
// "" when it is a word of its own with no option before it, or not there at
// all; the option when it is an option's value ("--metrics", "-k"); "a file
// of W" when it is made from a word W, with the option typed before W ("a
// file of --create_pon pon.h5"). `flags`: the options that take no value.
// A word given more than once is taken at its first place, or at its last
// when `last` (an output, which most algorithms take after their inputs).
std::string claimedAs(const std::vector<std::string>& words, const std::vector<std::string>& flags,
                      const std::string& path, bool last = false);

// While it lives, the value of every option marked as a file in the table an
// algorithm parses is claimed as an input of `context` in the name of `who`
// the moment it is parsed (claimInputFile; an indexed input with its index
// files), before the algorithm opens anything: an option that names a file
// to read cannot escape the claim by an algorithm forgetting it.
class FileOptionClaims {
 public:
  FileOptionClaims(DriverContext* context, const std::string& who);

 private:
  OptionSet::FileHookScope scope_;
};

// The command line an output records: the driver's words, then " --algo" and
// this algorithm's own words (its name first), so each output names only the
// segment that made it.
std::string algoCommandLine(const DriverContext* context, int argc, char** argv);

struct WalkerContext : DriverContext {
  WalkerContext() = default;
  explicit WalkerContext(const DriverContext& d) : DriverContext(d) {}
};

// Named lists of text values collected during the run and printed at its end
// as "name: v1 v2 ..." in name order. The driver adds "input file size";
// algorithms add their own in Algo::report.
class RunStatistics {
 public:
  void add(const std::string& name, const std::string& value) { entries_[name].push_back(value); }
  // The name, without a value when it has none yet.
  void add(const std::string& name) { entries_[name]; }
  const std::map<std::string, std::vector<std::string>>& entries() const { return entries_; }
  // One line per name: the name, a colon, each value preceded by a blank.
  void print(FILE* out) const;

 private:
  std::map<std::string, std::vector<std::string>> entries_;
};

// The driver's input options in an algorithm's usage example.
inline constexpr const char* kUsageReadsAndReference = "-i input.bam -r reference.fasta ";
inline constexpr const char* kUsageReference = "-r reference.fasta ";
inline constexpr const char* kUsageReads = "-i input.bam ";

// The text around an algorithm's usage example (Algo::printUsage); the
// defaults give the common form, a few algorithms keep forms of their own.
struct UsageForm {
  const char* head = ":\n  ";                // after "Usage for NAME", before "driver"
  const char* indent = "         ";          // before "--algo NAME"
  const char* end = "\n\n";                  // after the words
  const char* title = "Options for %s:\n";   // before the option table
};

class Algo {
 public:
  class Result {
   public:
    virtual ~Result() = default;
    // Bytes this result holds until it is merged; the merger's back-pressure
    // sums them against "scheduler_memory_capacity".
    virtual int64_t memoryUsage() const { return 1024; }
  };

  class Engine {
   public:
    Engine(WalkerContext* context, Algo* algo) : context(context), algo(algo) {}
    virtual ~Engine() = default;
    // Base: the region still needed becomes the shard's span. Overrides call
    // the base first.
    virtual void beginShard();
    // One window [windowBegin, windowEnd) of the current shard.
    virtual void process(uint32_t windowBegin, uint32_t windowEnd) = 0;
    // One batch of reads without coordinates is ready in the context's reads.
    virtual void processNoCoor() {}
    // Ends the shard and hands over its result (null allowed).
    virtual Result* takeResult() = 0;
    // True when the engine carries its shard across the pieces of a shard
    // that covers several traversal items (one part file, one accumulator):
    // the walker then calls beginShard at the first piece, beginItem at each
    // later one, endItem after each but the last and takeResult after the
    // last; each result is merged with its piece. Otherwise each piece is a
    // shard of its own to the engine (beginShard ... takeResult). The
    // context's shard is the current piece either way, so rules keyed on the
    // traversal item hold per item.
    virtual bool continuesItems() const { return false; }
    // The next piece of the shard begins (engines that continue items).
    // Base: the region still needed becomes the piece's span.
    virtual void beginItem() { Engine::beginShard(); }
    // A piece other than the shard's last ends: what is merged with it
    // (null: nothing; the shard's result comes with its last piece).
    virtual Result* endItem() { return nullptr; }

    // The per-shard temporary file for output `file` of this engine's
    // algorithm: "_<shard number>" inserted before the last slen characters,
    // placed in the run's temporary directory (see Algo::tempfile).
    std::string tempfile(const std::string& file, int slen) const;
    // The same, made and kept open: its descriptor, its name in *name (see
    // Algo::tempfile's descriptor form).
    int tempfile(const std::string& file, int slen, std::string* name) const;

    WalkerContext* context;
    Algo* algo;
    uint32_t regionBegin = 0;  // positions this engine still needs reads for
    uint32_t regionEnd = 0;
    // Reads loaded from here on are still held by work in flight (another
    // interval's tasks): kept, but not asked for. UINT32_MAX: none.
    uint32_t heldFrom = UINT32_MAX;
  };

  // `name` is the registered name (argv[0] of the segment). In help mode the
  // constructor sets bit 31 of the mask; `modes` gives the other bits.
  Algo(DriverContext* context, const char* name, int32_t modes = 0);
  virtual ~Algo() = default;

  // Base: refuses a mode whose bit is clear in the mask with
  // "Algo %s unknown mode %d" or "Algo %s does not support %s mode"
  // (std::runtime_error). Overrides call the base first, then open outputs.
  virtual void init();
  virtual void finish() {}
  // Appends one shard's result to the outputs; takes ownership of `result`.
  virtual void merge(const Shard& shard, Result* result) = 0;
  // algoIndex: this algorithm's position in the run's algorithm list.
  virtual Engine* createEngine(WalkerContext* context, int algoIndex) = 0;
  virtual void destroyEngine(Engine* engine) { delete engine; }
  // False when the algorithm needs the reads without coordinates.
  virtual bool skipNoCoor() const { return true; }
  virtual void report(RunStatistics& stats) {}
  // After finish: 0, or the status a run that found nothing usable ends
  // with. The driver still finishes every algorithm and keeps their outputs.
  virtual int exitStatus() const { return 0; }

  // Name of a new, empty, uniquely named file in `dir` for a temporary
  // version of `path` whose last slen characters are its suffix:
  // dir/<kTempPrefix><base of path with "_XXXXXX" before the suffix>; with
  // `dir` empty, beside `path`. Entered in the cleanup registry as made by
  // the run. std::runtime_error naming it when it cannot be made. For a
  // library or a script that opens files by name: a writer of its own writes
  // through the descriptor form.
  static std::string tempfile(const std::string& dir, const std::string& path, int slen);
  // The same file, kept open: the descriptor it was made with (read-write,
  // close-on-exec), its name in *name. Opening the name again would make
  // the file anew when a stop or a failed run has just removed it, and
  // leave it behind; the descriptor never makes anything.
  static int tempfile(const std::string& dir, const std::string& path, int slen, std::string* name);
  // The same, -1 with errno set when it cannot be made (*name then the
  // name it tried), for a caller that tells the user why in its own words.
  static int tryTempfile(const std::string& dir, const std::string& path, int slen, std::string* name);
  // The size of output `path` for the run's statistics: its file as the
  // run holds it (through the folder set-up found, wherever it is now), or,
  // for a stream or a remote output, what its name gives. -1 when unknown.
  static int64_t outputSize(const std::string& path);
  // Notes `part`, a file made in `dir` for output `file` (a piece of it, an
  // intermediate named from it): a failure to write it is a failure to write
  // the output, unless `dir` is the run's temporary folder, whose own fault a
  // full disk there is (the output's folder may have room).
  void notePart(const std::string& part, const std::string& dir, const std::string& file) const;

  // Enters output `path` (other than "-") in the context's files after checking that
  // it is none of them (same file, or same resolved path when it does not
  // exist yet). Algorithms call it for every file they will write, and for
  // its index, before anything is opened; std::invalid_argument naming both
  // files otherwise. In a driver run the output is then checked for
  // writability and written under a temporary name until the run has
  // succeeded (output/output_file.h): a directory at `path` or a directory
  // where no file can be made is refused here, before any work, with
  // `failureMessage` (the text a failure to open this output is known by,
  // when it has one) and the reason on the next line. "-" is standard
  // output; a writer that cannot stream (`streams` false) refuses it and
  // every other direct output (written as it is, never staged).
  // The output's handle (output/output_file.h): its writer opens, reads back,
  // discards and commits it through it.
  // `among`: the run's files to compare `path` with, in place of all of
  // them, for a caller that knows the rest to be other files (a script's
  // earlier claims).
  outputs::Output claimOutput(const std::string& path, const std::string& failureMessage = {}, bool streams = true,
                              const std::vector<std::string>* among = nullptr);
  // The first check of claimOutput alone: std::invalid_argument when `path`
  // is a file the run already reads or writes.
  void checkOutput(const std::string& path, const std::vector<std::string>* among = nullptr) const;
  // claimOutput of `index`, the index its writer puts beside output `data`;
  // nothing when there is no data file ("-" or none), which has no index.
  void claimIndex(const std::string& data, const std::string& index);

  // Enters input `path` (not empty, not "-") in the context's files after
  // checking that no output claimed so far is that file, so an output
  // claimed before or after it can never overwrite it; std::invalid_argument
  // with the same message as claimOutput otherwise (claimInputFile). An
  // input may be read twice. Algorithms call it for every file they read.
  // withIndex: an indexed input, whose index files are claimed with it: a
  // BAM's or CRAM's by a ".bam" or ".cram" name, else a VCF's (.tbi, .idx).
  void claimInput(const std::string& path, bool withIndex = false);
  void claimInput(const std::string& path, InputIndex index);

  // Help mode: prints on the error stream
  //   Usage for NAME:
  //     driver INPUTS[driver_options] \ (continued on the next line)
  //            --algo NAME WORDS
  //
  //   Options for NAME:
  // and the option table (none without `options`), and marks the algorithm
  // as built for help. INPUTS are the driver's input options of the example
  // (kUsageReadsAndReference, kUsageReference, kUsageReads), WORDS the
  // algorithm's own; "%s" in WORDS and in the form's texts stands for the
  // name again (a second example form).
  void printUsage(const char* inputs, const char* words, const OptionSet* options, const UsageForm& form = {});

  DriverContext* context;
  std::string name;   // the registered name
  std::string group;  // copied from the builder at creation
  int32_t modeMask;   // bit m set when run mode m is supported
  // The words this algorithm was given (context->algoWords at creation): a
  // claim made later, by a script, is described like one made at set-up.
  std::vector<std::string> words;
  std::vector<std::string> flags;  // context->algoFlags at creation

 private:
  // claimedAs(words, flags, path, true), the whole word or option value
  // `path` found by an index of the words made at the first call: a script
  // claiming each of its N arguments costs the same whatever N.
  std::string claimedAsLast(const std::string& path) const;
  mutable std::once_flag wordsIndexed_;
  mutable std::unordered_map<std::string, size_t> lastWord_, lastValue_;
};

class AlgoBuilder {
 public:
  virtual ~AlgoBuilder() = default;
  // argv[0] is the algorithm name; argc counts the words from the name on.
  // Prints the usage and may return null in help mode.
  virtual Algo* create(DriverContext* context, int argc, char** argv) = 0;
  // Listed builders appear in the usage's "Available algos".
  virtual bool listed() const { return true; }
  // The algorithm's option table (ending with a null name), or null.
  virtual const OptionSet::Option* options() const { return nullptr; }
};

// The process-wide registry: name (byte order) -> builder. Built on first use
// so builders registering from any static initialiser find it ready; written
// only during static initialisation, read-only afterwards.
class AlgoRegistry {
 public:
  static AlgoRegistry& instance();
  // A later registration under the same name replaces the earlier one.
  void add(const std::string& name, AlgoBuilder* builder) { builders_[name] = builder; }
  AlgoBuilder* find(const std::string& name) const;
  const std::map<std::string, AlgoBuilder*>& builders() const { return builders_; }

 private:
  std::map<std::string, AlgoBuilder*> builders_;
};

// The table of an algorithm that takes no options.
inline constexpr OptionSet::Option kNoAlgoOptions[] = {{nullptr, 0, 0, nullptr}};

// One static instance per algorithm class X, which has the constructor
// X(DriverContext*, int argc, char** argv):
//   static TemplateAlgoBuilder<MyAlgo> builder("MyAlgo", "Group", kMyAlgoOptions);
// A group beginning with "_" (for example "__INTERNAL__") keeps the algorithm
// out of the usage listing. The table is the one the algorithm parses.
template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
 public:
  TemplateAlgoBuilder(const char* name, const char* group = nullptr, const OptionSet::Option* options = nullptr)
      : group_(group ? group : ""), options_(options) {
    AlgoRegistry::instance().add(name, this);
  }
  Algo* create(DriverContext* context, int argc, char** argv) override {
    X* algo = new X(context, argc, argv);
    algo->group = group_;
    return algo;
  }
  bool listed() const override { return group_.empty() || group_[0] != '_'; }
  const OptionSet::Option* options() const override { return options_; }
  const std::string& group() const { return group_; }

 private:
  std::string group_;
  const OptionSet::Option* options_;
};
