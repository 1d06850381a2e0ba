/*
 * Takes the options of a reads-writing algorithm and carries its reads from the engines to one
 * output file. Set-up claims the output and index names, then init() builds the header and opens
 * the merging writer. An engine writes the reads of a shard through a writer of its own into a
 * part file, and takeResult() closes that part and hands it to merge(), which gives it to the
 * merging writer until finish() closes the output. The engines share the algorithm's header, path,
 * format and options, so init() has to run before beginShard(). Without an output path no writer
 * is made and these steps do nothing.
 */
#include "algo/readproc/read_writer_algo.h"

#include <getopt.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/index_names.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "base/thread_reserve.h"
#include "readdata/bam/bam_record.h"
#include "readdata/ref/interval.h"
#include "readdata/io/iohandle.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/bam/sam_header_builder.h"

namespace {

const OptionSet::Option kReadWriterAlgoOptions[] = {
    {"bam_compression", required_argument, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", required_argument, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", required_argument, 0, "CRAM output options"},
    {nullptr, 0, 0, nullptr},
};

// An unset variable, or text that parse_decimal refuses, gives 0, a mask with no bit set that
// leaves no read out.
uint32_t readSimuFilter() {
  const char* v = getenv("RW_SIMU_FILTER");
  long long n = 0;
  if (!v || !parse_decimal(v, 0, 0xffffffffLL, &n)) return 0;
  return uint32_t(n);
}

// Read once, when the builder registers.
const uint32_t g_simuFilter = readSimuFilter();

}  // namespace

uint32_t ReadWriterAlgo::simuFilterMask() { return g_simuFilter; }

std::string ReadWriterAlgo::pgCommandLine(const DriverContext* context, int argc, char** argv) {
  return algoCommandLine(context, argc, argv);
}

ReadWriterAlgo::ReadWriterAlgo(DriverContext* context, const char* name)
    : Algo(context, name, 1 << kModeTraversal) {}

ReadWriterAlgo::ReadWriterAlgo(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  commandLine = pgCommandLine(context, argc, argv);
  OptionSet set;
  set.addAll(kReadWriterAlgoOptions);
  // Help returns before the checks on the output and the input, so neither is needed to print the
  // usage, and nothing is claimed.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReads, "[algo_options] output.bam", &set);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    const char* opt = set.options()[size_t(idx)].name;
    // The last branch is reached by cram_write_options alone: text such as "a=1,b=2" is split at
    // the commas and equals signs into writerOptions, the same map that holds bam_compression.
    if (strcmp(opt, "bam_compression") == 0)
      writerOptions["bam_compression"] = optarg;
    else if (strcmp(opt, "output_format") == 0)
      outputFormat = optarg;
    else
      split_map(optarg, ",", "=", writerOptions);
  }
  // optind now stands at the first word that is not an option, so exactly one word, the output,
  // must remain.
  int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  outputPath = argv[optind];
  claimReadsOutput();
  claimWriterThread();
  modeMask |= 1 << kModeSharded;
}

void ReadWriterAlgo::claimReadsOutput() {
  if (outputPath == "-")
  {
    std::string text = with_explanation(name + ": Don't support using \"-\" as output file name",
                                        "write /dev/stdout to stream the output");
    text.pop_back();  // the line end is the printer's
    throw std::invalid_argument(text);
  }
  claimOutput(outputPath);
  // An empty path has no index names to derive, so only the call for the output itself is made.
  if (outputPath.empty()) return;
  // Staged and committed with their data like the other outputs.
  for (const std::string& index : indexPaths()) claimOutput(index);
}

std::vector<std::string> ReadWriterAlgo::indexPaths() const {
  auto it = writerOptions.find("output_index_file");
  if (it != writerOptions.end()) return {it->second};
  std::vector<std::string> names = index_names::written(outputPath, index_names::Format::kBam);
  // A CRAM output gets the names of both formats. A name already in the list is not added again,
  // as each entry is claimed once.
  if (writesCram())
    for (const std::string& name : index_names::written(outputPath, index_names::Format::kCram))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

// The format text is compared without regard to case but the suffix is not: "x.cram" is CRAM,
// while "x.CRAM" without output_format is BAM. An unknown format counts as not CRAM here and is
// refused later by init().
bool ReadWriterAlgo::writesCram() const {
  if (!outputFormat.empty()) return strcasecmp(outputFormat.c_str(), "cram") == 0;
  const std::string suffix = ".cram";
  return outputPath.size() >= suffix.size() &&
         outputPath.compare(outputPath.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void ReadWriterAlgo::claimWriterThread() {
  // A CRAM output is encoded on the pool; a BAM output is written out by a
  // thread of its own.
  if (!outputPath.empty() && !writesCram()) thread_reserve::claim(1);
}

ReadWriterAlgo::~ReadWriterAlgo() {
  // A writer still here means the run did not finish: it drops its output.
  delete writer;
  writer = nullptr;
  // destroy() releases what the header holds and free() the struct itself. After finish() the
  // pointer is null and this is skipped.
  if (outputHeader) {
    BamHeader::destroy(outputHeader);
    free(outputHeader);
  }
}

void ReadWriterAlgo::init() {
  Algo::init();
  if (outputPath.empty()) return;
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  SamHeaderBuilder builder(context->reads->getHeader());
  builder.addPG("quorvane-" + name, commandLine, "");
  outputHeader = builder.build();
  // The spelling is reduced to "bam" or "cram" before the writer is created, so "CRAM" and "cram"
  // reach it as the same word.
  if (!outputFormat.empty()) {
    if (strcasecmp(outputFormat.c_str(), "bam") == 0)
      outputFormat = "bam";
    else if (strcasecmp(outputFormat.c_str(), "cram") == 0)
      outputFormat = "cram";
    else
      throw std::invalid_argument(name + ": Invalid output_format " + outputFormat);
  } else {
    outputFormat = writesCram() ? "cram" : "bam";
  }
  writer = ParallelReadWriter::create(outputPath, context->reference, writerOptions, outputFormat);
  writer->open(outputHeader);
}

// The writer is closed before it is deleted, since deleting it unclosed drops the output, and the
// header is released only after the writer is gone. Both pointers are nulled so the destructor
// finds nothing left to do.
void ReadWriterAlgo::finish() {
  if (writer) {
    writer->close();
    delete writer;
    writer = nullptr;
  }
  if (outputHeader) {
    BamHeader::destroy(outputHeader);
    free(outputHeader);
    outputHeader = nullptr;
  }
}

// Takes ownership of the result in either case: the writer keeps a part it accepts, and a result
// of another type, or one that comes when there is no writer, is deleted here.
void ReadWriterAlgo::merge(const Shard& shard, Algo::Result* result) {
  auto* r = dynamic_cast<ReadWriterAlgo::Result*>(result);
  if (writer && r) {
    writer->merge(r);  // takes the part over
    return;
  }
  delete result;
}

Algo::Engine* ReadWriterAlgo::createEngine(WalkerContext* context, int algoIndex) {
  auto* e = new Engine(context, this);
  e->wholeShard = true;
  return e;
}

void ReadWriterAlgo::report(RunStatistics& stats) {
  if (outputPath.empty()) return;
  stats.add("output file size", qv::format("%ld", long(Algo::outputSize(outputPath))));
}

// ---------------------------------------------------------------------------
// Engine

ReadWriterAlgo::Engine::Engine(WalkerContext* context, ReadWriterAlgo* a) : Algo::Engine(context, a) {
  if (!a->outputPath.empty())
    writer = ReadWriter::create(a->outputPath, context->reference, a->writerOptions, a->outputFormat);
}

ReadWriterAlgo::Engine::~Engine() {
  delete writer;
  freeBamRecord(record);
}

void ReadWriterAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  if (!writer) return;
  auto* a = static_cast<ReadWriterAlgo*>(algo);
  std::string part = tempfile(a->outputPath, 0);
  // This is the name that tempfile() gives when it made no unique file: for "out.bam" and shard 3
  // it is "out.bam_3". Equality with it selects the fallback below.
  const std::string plain = a->outputPath + "_" + std::to_string(context->shard.number);
  if (part == plain) {
    // No job directory, or no unique file could be made there: make one
    // ourselves, never a predictable name beside the output.
    std::string dir = context->tmpdir;
    if (dir.empty()) {
      // The part goes beside the output: "d/out.bam_3" gives "d", a bare "out.bam_3" gives ".",
      // and "/out.bam_3" keeps the one-character root "/".
      size_t slash = plain.rfind('/');
      dir = slash == std::string::npos ? "." : plain.substr(0, slash == 0 ? 1 : slash);
    }
    std::string base = plain.substr(plain.rfind('/') + 1);
    part = outputs::temp_template(dir, base + "_", "");
    // The call creates the file to reserve its name. The descriptor is closed again because the
    // writer opens the part by path.
    int fd = cleanup::make_temp(part);
    if (fd < 0) {
      int e = errno;
      throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s\n"), part.c_str(), strerror(e)));
    }
    ::close(fd);
  }
  writer->open(part.c_str(), a->outputHeader, 0, 1);
  if (context->pool) writer->setThreads(context->pool);
}

void ReadWriterAlgo::Engine::writeRecord(BamRecord* rec) { writer->write(rec); }

// With a previous item ending at 500 and this one beginning at 600, the first window has floor
// 500: a read starting at 550 that reaches 600 is written here, one starting at 480 is not. Later
// windows of the item use their own begin.
uint32_t ReadWriterAlgo::Engine::writeFloor(uint32_t windowBegin) const {
  const Shard& shard = context->shard;
  if (!shard.source || windowBegin != shard.source->begin) return windowBegin;
  // A read that starts before the item but overlaps its first window is
  // written here unless the previous item on this contig covered it.
  if (shard.item > 0) {
    // Stepping back one element relies on the items lying next to each other in one array, and the
    // test on item keeps it from stepping before the first.
    const TraversalItem* prev = shard.source - 1;
    if (prev->contig && shard.source->contig && strcmp(prev->contig, shard.source->contig) == 0) return prev->end;
  }
  return 0;
}

void ReadWriterAlgo::Engine::writeReads(const std::vector<Read*>& reads, uint32_t floor, bool useFloor) {
  // Allocated zeroed at the first use and kept for later windows; the destructor frees it.
  if (!record) {
    record = static_cast<BamRecord*>(calloc(1, sizeof(BamRecord)));
    if (!record) throw std::bad_alloc();
  }
  for (Read* r : reads) {
    if (useFloor && r->pos < floor) continue;  // written by an earlier window
    r->toBam(record);
    writeRecord(record);
  }
}

void ReadWriterAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  // Set before the early return, so it advances even when nothing is written.
  regionBegin = windowEnd;
  if (!writer || !context->reads) return;
  const uint32_t floor = writeFloor(windowBegin);
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* writeCounter = get_profile_counter("write");
  fetched.clear();
  // Per-window scopes of the shard's measurement: the clock only, as a
  // window of reads costs less than reading processor times twice.
  {
    ProfileScope s(fetchCounter);
    context->reads->getReads(windowBegin, windowEnd, simuFilterMask(), fetched);
  }
  ProfileScope s(writeCounter);
  writeReads(fetched, floor, true);
}

// The reads are taken in one pass rather than window by window, so no earlier window can have
// written them and the floor is switched off.
void ReadWriterAlgo::Engine::processNoCoor() {
  if (!writer || !context->reads) return;
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* writeCounter = get_profile_counter("write");
  fetched.clear();
  {
    ProfileTimer t(fetchCounter);
    context->reads->getAllReads(simuFilterMask(), fetched);
  }
  ProfileTimer t(writeCounter);
  writeReads(fetched, 0, false);
}

// The part is closed before its path and data are read. The data pointer moves to the result and
// is nulled in the writer, leaving one owner. Without a writer the result is empty, and merge()
// deletes it.
Algo::Result* ReadWriterAlgo::Engine::takeResult() {
  auto* r = new ReadWriterAlgo::Result();
  if (writer) {
    writer->close();
    r->path = writer->outputPath;
    r->data = writer->data;
    writer->data = nullptr;
  }
  return r;
}

static TemplateAlgoBuilder<ReadWriterAlgo> g_readWriterBuilder("ReadWriter", "ReadWriter", kReadWriterAlgoOptions);
