// The driver's entry point: reads the driver options, cuts the rest of the
// command line into "--algo" segments, settles the run mode, answers the
// information requests, and hands over to the run sequence (driver_run.cpp).
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "output/cleanup_registry.h"
#include "base/process_info.h"
#include "output/crash_handler.h"
#include "output/signal_setup.h"
#include "base/error_format.h"
#include "base/malloc_tuning.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/version.h"
#include "driver/driver.h"
#include "driver/driver_options.h"
#include "readdata/ref/interval.h"
#include "readdata/reads/read_filter.h"

namespace {

// Order matters: it is the order of the usage listing.
const OptionSet::Option kDriverOptions[] = {
    {"reference", required_argument, 'r', "Reference file (FASTA)"},
    {"input", required_argument, 'i', "Read sequence input file (BAM/CRAM)"},
    {"qual_cal", required_argument, 'q', "Base quality calibration table"},
    {"thread_count", required_argument, 't', "Number of threads"},
    {"interval", required_argument, 0, "Interval string or file (BED/Picard)"},
    {"interval_padding", required_argument, 0, "Amount to pad all intervals"},
    {"skip_no_coor", no_argument, 0, "Skip unmapped reads"},
    {"passthru", no_argument, 0, nullptr},
    {"scheduler_capacity", required_argument, 0, nullptr},
    {"traverse_group_ref_len", required_argument, 0, nullptr},
    {"traverse_group_chr_num", required_argument, 0, nullptr},
    {"inter_traverse_group_steal_policy", required_argument, 0, nullptr},
    {"intra_traverse_group_steal_policy", required_argument, 0, nullptr},
    {"scheduler_memory_capacity", required_argument, 0, nullptr},
    {"shard", required_argument, 0, nullptr},
    {"traverse_param", required_argument, 0, nullptr},
    {"temp_dir", required_argument, 0, "Directory for temporary files"},
    {"progress", required_argument, 0, nullptr},
    {"cram_read_options", required_argument, 0, "CRAM read options"},
    {"version", no_argument, 0, "Display version string"},
    {"help", no_argument, 'h', "Display help information"},
    {"query_error_format", no_argument, 0, nullptr},
    {"read_filter", required_argument, 0, "Read filter name and params"},
    {"list_read_filter", no_argument, 0, "List read filters"},
    {"help_read_filter", required_argument, 0, "Help read filter"},
    {nullptr, 0, 0, nullptr},
};

[[noreturn]] void die(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

[[noreturn]] void bad_value(const char* option, const char* arg) {
  std::fprintf(stderr, "Invalid %s %s\n", option, arg);
  die(1);
}

// Decimal integer within [lo, hi]; anything else is an option error.
long long decimal_option(const char* option, const char* arg, long long lo, long long hi) {
  long long v = 0;
  if (!parse_decimal(arg, lo, hi, &v)) bad_value(option, arg);
  return v;
}

// "<decimal>[KMG...]": the suffix letter multiplies by 2^10, 2^20 or 2^30 and
// whatever follows it is ignored.
int64_t memory_option(const char* option, const char* arg) {
  const char* p = arg;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == arg) bad_value(option, arg);
  std::string digits(arg, size_t(p - arg));
  long long v = 0;
  if (!parse_decimal(digits.c_str(), 0, INT64_MAX, &v)) bad_value(option, arg);
  int shift = 0;
  switch (*p) {
    case '\0': break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: bad_value(option, arg);
  }
  if (shift && v > (INT64_MAX >> shift)) bad_value(option, arg);
  return int64_t(v) << shift;
}

// "size" or "size/step", both positive.
void traverse_param_option(const char* option, const char* arg, DriverOptions& o) {
  std::string head, tail;
  split_first(arg, "/", head, tail);
  // Both parts are checked before either is stored.
  const long long size = decimal_option(option, head.c_str(), 1, UINT32_MAX);
  long long step = o.windowStep;
  if (std::strchr(arg, '/')) step = decimal_option(option, tail.c_str(), 1, UINT32_MAX);
  o.shardSize = uint32_t(size);
  o.windowStep = uint32_t(step);
}

int steal_policy(const char* arg, const char* const names[3]) {
  for (int i = 0; i < 3; ++i) {
    if (strcasecmp(arg, names[i]) == 0) return i;
  }
  return -1;
}

bool readable_file(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK) == 0;
}

// An --interval argument that cannot be interval text: a path, or a name
// with an interval file's extension. Such a name that is not a readable file
// is reported as such instead of as an unknown contig.
bool names_interval_file(const std::string& arg) {
  if (arg.find('/') != std::string::npos) return true;
  // Extensions in any case: "T.BED" is a file name as much as "t.bed".
  for (const char* ext : {".bed", ".bed.gz", ".interval_list", ".intervals", ".list"}) {
    const size_t n = std::strlen(ext);
    if (arg.size() > n && strncasecmp(arg.c_str() + arg.size() - n, ext, n) == 0) return true;
  }
  return false;
}

// "read_filter" value: a registered name, then optionally "," and the
// filter's own options. An unknown name ends the run here; a null result
// means the filter refused its options.
ReadFilter* create_read_filter(const char* text) {
  std::string name, params;
  split_first(text, ",", name, params);
  ReadFilterBuilder* builder = find_read_filter_builder(name);
  if (!builder) {
    std::fprintf(stderr, "Unknown ReadFilter name %s\n", name.c_str());
    die(1);
  }
  return builder->create(std::strchr(text, ',') ? params.c_str() : nullptr);
}

void list_read_filters() {
  std::fputs("Available read filters:\n", stdout);
  for (const auto& [name, builder] : read_filter_registry())
    if (builder->listed()) std::printf("  %s\n", name.c_str());
}

void help_read_filter(const char* name) {
  ReadFilterBuilder* builder = find_read_filter_builder(name);
  if (!builder) {
    std::fprintf(stderr, "Unknown ReadFilter name %s\n", name);
    die(1);
  }
  ReadFilter* f = builder->create(nullptr);
  if (f) f->printUsage();
  delete f;
}

}  // namespace

void print_usage(const char* program, const OptionSet& options) {
  std::fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", program);
  options.print(stderr, "\nOptions:");
  std::fprintf(stderr, "\nFor algo specific help information, type\n");
  std::fprintf(stderr, "    %s --help --algo <algo_name>\n", program);
  std::fprintf(stderr, "\nAvailable algos:\n");
  for (const auto& [name, builder] : AlgoRegistry::instance().builders()) {
    if (builder->listed()) std::fprintf(stderr, "  %s\n", name.c_str());
  }
}

namespace {
// True when `word` is one of the driver's own options ("--name", "--name=v"
// or "-c").
bool is_driver_option(const char* word) {
  if (word[0] != '-') return false;
  for (const OptionSet::Option* o = kDriverOptions; o->name; ++o) {
    if (word[1] == '-') {
      const size_t n = std::strlen(o->name);
      if (std::strncmp(word + 2, o->name, n) == 0 && (word[2 + n] == '\0' || word[2 + n] == '=')) return true;
    } else if (o->letter && word[1] == o->letter && word[2] == '\0') {
      return true;
    }
  }
  return false;
}
}  // namespace

Algo* create_algo(DriverContext* context, int argc, char** argv) {
  AlgoBuilder* builder = AlgoRegistry::instance().find(argv[0]);
  if (!builder) {
    std::fprintf(stderr, "Unknown algo %s\n", argv[0]);
    return nullptr;
  }
  // Its claims name the option each file was given with (see claimedAs).
  context->algoWords.assign(argv, argv + argc);
  context->algoFlags.clear();
  for (const OptionSet::Option* o = builder->options(); o && o->name; ++o)
    if (o->argument == no_argument) {
      context->algoFlags.push_back(std::string("--") + o->name);
      if (o->letter) context->algoFlags.push_back(std::string("-") + o->letter);
    }
  try {
    const FileOptionClaims claims(context, argv[0]);
    Algo* algo = builder->create(context, argc, argv);
    context->algoWords.clear();
    return algo;
  } catch (const std::exception& e) {
    context->algoWords.clear();
    // A driver option the algorithm rejected was put after --algo.
    if (!is_driver_option(OptionSet::rejectedWord(argc, argv))) throw;
    std::string message = e.what();
    if (!message.empty() && message.back() == '\n') message.pop_back();
    throw std::invalid_argument(message + "\ndriver options go before --algo");
  }
}

int driver_main(int argc, char** argv) {
  // Before the driver opens anything: the descriptor names may name only
  // what it was given.
  outputs::note_inherited_descriptors();
  outputs::fill_closed_standard();
  set_up_signals();
  // Before any child exists: whatever a child leaves behind stays under
  // the driver, so a run that fails or is stopped ends it too.
  cleanup::adopt_descendants();
  tune_malloc();
  prime_zlib();

  OptionSet options;
  options.addAll(kDriverOptions);
  const char* program = argv[0];
  if (argc < 2) {
    print_usage(program, options);
    die(0);
  }

  DriverOptions o;
  // The whole command line for the "cmdline: " line; the context keeps only
  // argv[0] and the driver options, and each output adds its own segment.
  for (int i = 0; i < argc; ++i) {
    if (i) o.cmdline += ' ';
    o.cmdline += argv[i];
  }

  std::vector<Segment> segments;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--algo") == 0) {
      if (!segments.empty()) segments.back().end = i;
      segments.push_back({i, argc});
    }
  }
  const int driverWords = segments.empty() ? argc : segments.front().begin;
  std::string contextCmdline = argv[0];
  for (int i = 1; i < driverWords; ++i) contextCmdline += std::string(" ") + argv[i];

  if (const char* t = std::getenv("QUORVANE_TMPDIR")) o.tmpdir = t;

  static const char* const kIntraNames[3] = {"first", "last", "random"};
  static const char* const kInterNames[3] = {"least", "most", "random"};
  for (;;) {
    int longIndex = -1;
    const int c = options.parse(driverWords, argv, &longIndex);
    if (c == -1) break;
    const char* name = "";
    if (c == 0 && longIndex >= 0) name = options.options()[size_t(longIndex)].name;
    const std::string opt = name;
    if (c == 'r') {
      o.reference = optarg;
    } else if (c == 'i') {
      o.inputs.push_back(optarg);
    } else if (c == 'q') {
      o.qualCal.push_back(optarg);
    } else if (c == 't') {
      long long n = 0;
      if (!parse_decimal(optarg, 1, INT32_MAX, &n)) {
        std::fprintf(stderr, "Invalid thread count %s\n", optarg);
        die(1);
      }
      o.threadCount = int32_t(n);
    } else if (c == 'h') {
      o.mode = kModeHelp;
    } else if (c != 0) {
      std::fputs("Unknown option\n", stderr);
      print_usage(program, options);
      die(1);
    } else if (opt == "version") {
      std::printf("%s\n", qv::kVersion);
      die(0);
    } else if (opt == "interval") {
      if (!readable_file(optarg) && names_interval_file(optarg)) {
        struct stat st;
        if (stat(optarg, &st) != 0)
          std::fprintf(stderr, ERRFMT("Interval file %s does not exist\n"), optarg);
        else
          std::fprintf(stderr, ERRFMT("Interval file %s is not a readable file\n"), optarg);
        die(1);
      }
      o.intervalArgs.emplace_back(optarg, readable_file(optarg));
    } else if (opt == "interval_padding") {
      o.intervalPadding = int32_t(decimal_option(name, optarg, 0, INT32_MAX));
    } else if (opt == "passthru") {
      o.mode = kModeNonTraversal;
    } else if (opt == "skip_no_coor") {
      o.skipNoCoor = 1;
    } else if (opt == "scheduler_capacity") {
      o.schedulerCapacity = uint32_t(decimal_option(name, optarg, 0, UINT32_MAX));
    } else if (opt == "traverse_group_ref_len") {
      o.groupRefLen = int32_t(decimal_option(name, optarg, INT32_MIN, INT32_MAX));
    } else if (opt == "traverse_group_chr_num") {
      o.groupChrNum = int32_t(decimal_option(name, optarg, 1, INT32_MAX));
    } else if (opt == "progress") {
      o.progress = int32_t(decimal_option(name, optarg, INT32_MIN, INT32_MAX));
      set_progress_level(o.progress);
    } else if (opt == "intra_traverse_group_steal_policy") {
      const int p = steal_policy(optarg, kIntraNames);
      if (p < 0) {
        std::fprintf(stderr,
                     "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n",
                     optarg);
        die(1);
      }
      o.intraStealPolicy = p;
    } else if (opt == "inter_traverse_group_steal_policy") {
      const int p = steal_policy(optarg, kInterNames);
      if (p < 0) {
        std::fprintf(stderr,
                     "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n",
                     optarg);
        die(1);
      }
      o.interStealPolicy = p;
    } else if (opt == "scheduler_memory_capacity") {
      o.schedulerMemoryCapacity = memory_option(name, optarg);
    } else if (opt == "shard") {
      o.shardTexts.emplace_back(optarg);
    } else if (opt == "traverse_param") {
      traverse_param_option(name, optarg, o);
    } else if (opt == "temp_dir") {
      o.tmpdir = optarg;
    } else if (opt == "cram_read_options") {
      split_map(optarg, ",", "=", o.readOptions);
    } else if (opt == "query_error_format") {
      print_error_formats(stderr);
      die(0);
    } else if (opt == "read_filter") {
      ReadFilter* f = create_read_filter(optarg);
      if (!f) {
        std::fprintf(stderr, ERRFMT("Invalid read filter string \"%s\"\n"), optarg);
        die(1);
      }
      o.readFilters.push_back(f);
    } else if (opt == "list_read_filter") {
      list_read_filters();
      die(0);
    } else if (opt == "help_read_filter") {
      help_read_filter(optarg);
      die(0);
    } else {
      std::fputs("Unknown option\n", stderr);
      print_usage(program, options);
      die(1);
    }
  }
  if (optind < driverWords) {
    std::fprintf(stderr, "driver: extra argument \"%s\"\n", argv[optind]);
    die(1);
  }

  // Whether --shard names any piece: its texts are read against the
  // reference later, but the run mode is settled now.
  bool sharded = false;
  for (const std::string& text : o.shardTexts) {
    IntervalMap pieces;
    std::string copy = text;
    sharded = sharded || !parseIntervals(copy.data(), pieces, nullptr, false) || !pieces.empty();
  }
  if (o.mode < 0) {
    if (o.inputs.empty() && o.reference.empty()) o.mode = kModeNonTraversal;
    else o.mode = sharded ? kModeSharded : kModeTraversal;
  }
  if (sharded && o.mode != kModeSharded) {
    std::fputs("Non-sharded mode with --shard options\n", stderr);
    die(1);
  }
  if (o.groupRefLen <= 0) o.groupRefLen = 1;

  if (o.mode == kModeHelp) {
    if (segments.empty()) {
      print_usage(program, options);
      die(0);
    }
    DriverContext help;
    help.mode = kModeHelp;
    bool failed = false;
    for (size_t s = 0; s < segments.size(); ++s) {
      if (s) std::fputs("\n", stderr);
      const int first = segments[s].begin + 1;
      const int words = segments[s].end - first;
      if (words <= 0) {
        std::fputs("Missing algo name\n", stderr);
        continue;
      }
      optind = 1;
      try {
        Algo* algo = create_algo(&help, words, argv + first);
        // An unknown name is a failed request for help, after the other
        // segments had theirs.
        if (!algo) failed = true;
        delete algo;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        die(1);
      }
    }
    die(failed ? 1 : 0);
  }

  if (segments.empty()) {
    std::fputs("Please specify at least one algo.\n", stderr);
    print_usage(program, options);
    die(1);
  }

  std::fprintf(stderr, "cmdline: %s\n", o.cmdline.c_str());
  o.cmdline = contextCmdline;
  return run_driver(o, argc, argv, segments);
}
