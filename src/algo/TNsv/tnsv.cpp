/*
 * Runs the evidence pass as a sharded algorithm. A constructor settles the options, the sample
 * indexes and the two evidence paths, and init opens one sorter per path. For each shard an engine
 * opens two part files, writes the lines of its evidence regions into them and hands their paths
 * over in a Result. The merge feeds those parts to the sorters and deletes them, and finish
 * completes the sorted files. The final paths must be fixed by init before a shard begins, because
 * part names are built from them.
 */
#include "algo/TNsv/tnsv.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/trailing_stretches.h"
#include "readdata/index/genome_index.h"
#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_sorter.h"

namespace {

// In bases: the reach added before a region and past its end when reads are fetched, so that reads
// lying across a region's border are seen whole.
constexpr uint32_t kMargin = 150;

// The end of the reads fetched for an evidence region: its window's end, and
// a margin past the item's end (within the contig) for the last one.
uint32_t readWindowEnd(const TrailingStretches::Stretch& x, const WalkerContext* context) {
  // Without a contig the window end stands in for the length, so the result cannot pass the
  // window. With one, the margin may run past the window but stops at the contig's end.
  const uint32_t len = context->contig ? uint32_t(context->contig->length) : x.windowEnd;
  return std::min(x.readEnd(kMargin), std::max(len, x.windowEnd));
}

// The constructor uses the index reported by the parser to look up a name in this table, so the
// table must stay the only block of options added to its set.
const OptionSet::Option kTnsvOptions[] = {
    {"normal_sample", required_argument, 0, nullptr},
    {"tumor_sample", required_argument, 0, nullptr},
    {"max_locus_gap", required_argument, 0, nullptr},
    {"min_read_support", required_argument, 0, nullptr},
    {"max_seq_padding", required_argument, 0, nullptr},
    {"min_mut_len", required_argument, 0, nullptr},
    {"init_min_read_support", required_argument, 0, nullptr},
    {"min_maq_sv", required_argument, 0, nullptr},
    {"data_tmp_output", required_argument, 0, nullptr},
    {"bam_tmp_output", required_argument, 0, nullptr},
    {"mate_tmp_output", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Unsigned subtraction that stops at the contig start: 100 minus 150 gives 0, where plain uint32_t
// arithmetic would wrap to 4294967246.
uint32_t clampSub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Call it directly after the failed open. The error number is copied first, since building the
// message may itself change errno.
void throwCannotOpen(const std::string& name, const std::string& path) {
  int e = errno;
  throw std::invalid_argument(name + ": cannot open file " + path + ", " + strerror(e));
}

}  // namespace

// Help mode returns before any sample or path is checked, so an object built that way has no
// sample indexes and must not be run.
TNsv::TNsv(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  standalone_ = true;
  OptionSet set;
  set.addAll(kTnsvOptions);
  if (context->mode == kModeHelp) return;  // not listed: no usage to print
  std::map<std::string, std::string> options;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c != 0) {
      std::fprintf(stderr, "option %c: %s\n", c, strerror(errno));
      throw std::invalid_argument(name + ": unknown option ");
    }
    // The map keeps one value per name, so when an option is repeated the last one counts.
    options[kTnsvOptions[idx].name] = optarg ? optarg : "";
  }
  auto integer = [&](const std::string& opt, const std::string& text) {
    // A value with trailing text would silently become its leading number.
    char* endp = nullptr;
    // strtol sets errno on overflow but does not clear it on success; a stale value would reject a
    // good number.
    errno = 0;
    long v = text.empty() ? 0 : std::strtol(text.c_str(), &endp, 10);
    // The empty test must come first, because endp is still null then. "12x" fails on the leftover
    // x, and 3000000000 fails the INT32_MAX bound where long has 64 bits, or errno where it has
    // 32.
    if (text.empty() || *endp != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
      throw std::invalid_argument(
          qv::format(ERRFMT("%s: Invalid %s value %s\n"), name.c_str(), opt.c_str(), text.c_str()));
    return int32_t(v);
  };
  for (const auto& [key, value] : options) {
    if (key == "normal_sample") normalSample = value;
    else if (key == "tumor_sample") tumorSample = value;
    else if (key == "max_locus_gap") param.max_locus_gap = integer(key, value);
    else if (key == "min_read_support") param.min_read_support = integer(key, value);
    else if (key == "max_seq_padding") param.max_seq_padding = integer(key, value);
    else if (key == "min_mut_len") param.min_mut_len = integer(key, value);
    else if (key == "init_min_read_support") param.init_min_read_support = integer(key, value);
    else if (key == "min_maq_sv") param.min_maq_sv = integer(key, value);
    else if (key == "data_tmp_output") dataPath = value;
    else if (key == "mate_tmp_output") matePath = value;
  }
  // Exactly one operand may remain after the options, and it becomes the output path.
  int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  outputPath = argv[optind];
  modeMask |= 1 << kModeSharded;
  // Runs before any output is claimed, so a wrong sample name or a missing input stops the run
  // without touching the evidence files.
  checkSamples();
  // Standalone, the evidence files are the run's only results: they go
  // beside the output, where the user finds them. "-" or /dev/stdout names
  // no file to put them beside.
  if (dataPath.empty() || matePath.empty())
    outputs::check_prefix(outputPath, name + ": cannot open file " + outputPath + ", %s");
  // An output "run.vcf" gives "run.vcf.data.vcf.gz" here and "run.vcf.mat.vcf.gz" below. Because
  // both names are filled in, openSorter will not replace them with temporary ones.
  if (dataPath.empty()) dataPath = outputPath + ".data.vcf.gz";
  if (matePath.empty()) matePath = outputPath + ".mat.vcf.gz";
  claimOutput(dataPath);
  claimIndex(dataPath, vcf_index_path(dataPath));
  claimOutput(matePath);
  claimIndex(matePath, vcf_index_path(matePath));
}

// The embedding caller may leave an evidence path empty; openSorter then picks a temporary file
// and stores its name in the member, where the caller can read it after init.
TNsv::TNsv(DriverContext* context, const std::string& n, const OncoSVAlgoParam& p, const Inputs& in)
    : Algo(context, n.c_str(), 1 << kModeTraversal), param(p) {
  normalSample = in.normalSample;
  tumorSample = in.tumorSample;
  outputPath = in.outputPath;
  dataPath = in.dataPath;
  matePath = in.matePath;
  checkSamples();
}

TNsv::~TNsv() = default;

// Turns the two sample names into the header's sample indexes, which the engines compare with each
// read's group. The tumor sample is required, while the normal may be left unnamed, in which case
// its index may stay -1.
void TNsv::checkSamples() {
  const bool haveReads = context->reads && context->reads->getHeader();
  if (!context->reference)
    throw std::invalid_argument(name + (haveReads ? ": missing reference" : ": missing reference and bam input"));
  if (!haveReads) throw std::invalid_argument(name + ": missing bam input");
  // One sample cannot be both: its reads would all go to one side.
  if (!normalSample.empty() && normalSample == tumorSample)
    throw std::invalid_argument(name + ": tumor and normal sample names must be different.");
  for (const ReadGroup& rg : context->reads->getHeader()->readGroups) {
    // Several read groups of one sample share an index and pass here. The same name under a second
    // index gets past this line and is refused below as a duplicate.
    if (rg.sampleIndex == tumorIndex || rg.sampleIndex == normalIndex) continue;
    // A group without a sample name is compared as an empty string, since comparing a std::string
    // with a null pointer is undefined.
    const char* sm = rg.sample ? rg.sample : "";
    if (tumorSample == sm) {
      if (tumorIndex >= 0) throw std::invalid_argument(name + ": multiple tumor sample id");
      tumorIndex = rg.sampleIndex;
    } else if (normalSample == sm) {
      if (normalIndex >= 0) throw std::invalid_argument(name + ": multiple normal sample id");
      normalIndex = rg.sampleIndex;
    } else {
      // A read group that belongs to neither sample ends the run, so the input may hold reads of
      // the named samples only.
      throw std::invalid_argument(name + ": unmatched sample name");
    }
  }
  if (tumorIndex < 0) throw std::invalid_argument(name + ": tumor sample id not initialized");
  if (!normalSample.empty() && normalIndex < 0) throw std::invalid_argument(name + ": normal sample id not initialized");
  modeMask |= 1 << kModeSharded;
}

namespace {

// The keys of the evidence lines, declared so that VCF readers take the files
// as they are: the lines leave FILTER at "*" and carry their counts in INFO.
const char kEvidenceFilter[] = "##FILTER=<ID=*,Description=\"Evidence line, not filtered\">\n";
// These keys must match the ones extractEvidence prints for clip lines; a key added there needs a
// declaration here.
const char kDataInfo[] =
    "##INFO=<ID=end,Number=1,Type=Integer,Description=\"End of the clip position\">\n"
    "##INFO=<ID=rct,Number=1,Type=Integer,Description=\"Clipped tumor reads supporting the position\">\n"
    "##INFO=<ID=type,Number=1,Type=String,Description=\"Clip side: L or R\">\n"
    "##INFO=<ID=ref,Number=1,Type=String,Description=\"Consensus of the anchored bases\">\n"
    "##INFO=<ID=alt,Number=1,Type=String,Description=\"Consensus of the clipped bases\">\n"
    "##INFO=<ID=tmapq,Number=1,Type=Integer,Description=\"Sum of the supporting reads' mapping qualities\">\n"
    "##INFO=<ID=rd,Number=1,Type=Integer,Description=\"Tumor depth at the position\">\n";
// The keys of the pair lines. CHROM and POS of such a line belong to the mate, so the read's own
// place has to travel in aprrname, aprpos and aprend.
const char kMateInfo[] =
    "##INFO=<ID=AR,Number=1,Type=Integer,Description=\"Pair kind: 0 opposite strands, 1 same strand, 2 mate "
    "unmapped\">\n"
    "##INFO=<ID=TN,Number=1,Type=Integer,Description=\"Sample of the read: 1 tumor, 0 normal\">\n"
    "##INFO=<ID=OR,Number=1,Type=Integer,Description=\"Strand of the read: 1 forward, 0 reverse\">\n"
    "##INFO=<ID=aprrname,Number=1,Type=String,Description=\"Contig of the read\">\n"
    "##INFO=<ID=aprpos,Number=1,Type=Integer,Description=\"Start of the read (0-based)\">\n"
    "##INFO=<ID=aprmapq,Number=1,Type=Integer,Description=\"Mapping quality of the read\">\n"
    "##INFO=<ID=aprend,Number=1,Type=Integer,Description=\"End of the read (0-based, exclusive)\">\n";

}  // namespace

// Takes the path by reference because an empty one is replaced by a temporary name that must reach
// the member: beginShard later derives the part names from it.
void TNsv::openSorter(std::string& path, const char* suffix, const char* infoLines,
                      std::unique_ptr<VcfSorter>& sorter) {
  if (path.empty()) path = Algo::tempfile(context->tmpdir, outputPath + suffix, 7);
  const std::vector<Contig>& contigs = context->reads->getHeader()->contigs;
  sorter = std::make_unique<VcfSorter>(name, contigs, path, 1000000, 256);
  std::string header = "##fileformat=VCFv4.2\n";
  for (const Contig& c : contigs)
    header += qv::format("##contig=<ID=%s,length=%d,assembly=unknown>\n", c.name, int(c.length));
  header += kEvidenceFilter;
  header += infoLines;
  header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  sorter->setHeaderText(header);
  sorter->setPool(context->pool);
  sorter->setTempDir(context->tmpdir);
  // Never left behind half-written when the run fails.
  outputs::enter(path);
  outputs::enter(vcf_index_path(path));
}

void TNsv::init() {
  Algo::init();
  openSorter(dataPath, ".data.vcf.gz", kDataInfo, dataSorter_);
  openSorter(matePath, ".mat.vcf.gz", kMateInfo, mateSorter_);
}

void TNsv::finish() {
  for (auto* s : {&dataSorter_, &mateSorter_}) {
    // A sorter that was never opened is null and is skipped. The reset below makes a second call
    // harmless, but no result can be merged after it.
    if (!*s) continue;
    (*s)->finish();
    s->reset();
  }
}

// Takes ownership of the result at once, so it is freed on each way out, exceptions included. A
// part whose merge fails keeps its path and is then deleted by the result's destructor.
void TNsv::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<TNsv::Result*>(result);
  // A null result, or one of another type, has nothing to merge and is just freed.
  if (!r) return;
  std::pair<std::string*, VcfSorter*> parts[] = {{&r->dataPath, dataSorter_.get()}, {&r->matePath, mateSorter_.get()}};
  for (auto& [path, sorter] : parts) {
    if (path->empty()) continue;
    FILE* f = fopen(path->c_str(), "r");
    if (!f) throwCannotOpen(name, *path);
    try {
      sorter->add(f, *path);
    } catch (...) {
      fclose(f);
      throw;
    }
    fclose(f);
    // The file goes as soon as the sorter has taken its lines. Clearing the path afterwards tells
    // the destructor that nothing is left to remove.
    cleanup::remove(*path);
    path->clear();
  }
}

Algo::Engine* TNsv::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

TNsv::Result::~Result() {
  if (!dataPath.empty()) cleanup::remove(dataPath);
  if (!matePath.empty()) cleanup::remove(matePath);
}

// ---------------------------------------------------------------------------

TNsv::Engine::Engine(WalkerContext* context, TNsv* a) : Algo::Engine(context, a) {}

TNsv::Engine::~Engine() { closeParts(); }

// An open handle marks a part as the engine's own. takeResult nulls the handle when it passes the
// path on, so a part that was handed over is not deleted here.
void TNsv::Engine::closeParts() {
  // Parts still open here belong to a shard whose result was never taken.
  if (dataFile_) {
    fclose(dataFile_);
    dataFile_ = nullptr;
    cleanup::remove(dataPath_);
  }
  if (mateFile_) {
    fclose(mateFile_);
    mateFile_ = nullptr;
    cleanup::remove(matePath_);
  }
}

void TNsv::Engine::beginShard() {
  Algo::Engine::beginShard();
  auto* a = static_cast<TNsv*>(algo);
  const Shard& s = context->shard;
  regionBegin = clampSub(s.start, kMargin);
  // The piece's last region may trail a window past its end: the reads of
  // that window are needed.
  regionEnd = s.end;
  // If no region is found for the piece, the end stays at the shard's end.
  if (auto last = TrailingStretches::ofPiece(*context, kMargin).lastOf(s.start, s.end))
    regionEnd = readWindowEnd(*last, context);
  closeParts();
  auto open = [&](const std::string& base, std::string& path, FILE*& f) {
    path = tempfile(base, 0);
    // A name made of just the base and the shard number would be the same for any run with that
    // base, so a unique one replaces it.
    if (path == base + "_" + std::to_string(s.number)) path = uniqueTempFile("", path);
    f = outputs::open_stream(path, "w");
    if (!f) {
      int e = errno;
      throw std::runtime_error(a->name + ": cannot open file " + outputs::user_name(path) + ", " + strerror(e));
    }
  };
  // If the second open throws, the first part is still open and closeParts removes it later.
  open(a->dataPath, dataPath_, dataFile_);
  open(a->matePath, matePath_, mateFile_);
}

void TNsv::Engine::process(uint32_t begin, uint32_t end) {
  static ProfileCounter* travCounter = get_profile_counter("SVTrav");
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* detCounter = get_profile_counter("SCDet");
  ProfileTimer timer(travCounter);
  auto* a = static_cast<TNsv*>(algo);
  const Shard& s = context->shard;
  // A window ending at 10000 moves this to 9700, and one ending at 200 moves it to 0.
  regionBegin = clampSub(end, 2 * kMargin);
  if (!context->reads) return;
  // The evidence regions are those of an unsharded run's windows, each
  // written by the piece it begins in: clips cluster within one region, so
  // a region cut at a shard border would give other clusters, and one worked
  // on by two pieces would write its lines twice.
  const TrailingStretches regions = TrailingStretches::ofPiece(*context, kMargin);
  for (const TrailingStretches::Stretch& x : regions.atWindow(s.start, s.end, begin, end)) {
    // Two ranges go to extractEvidence: the region itself selects pairs and clips, while this
    // wider fetched range bounds the depth array.
    const uint32_t wb = clampSub(x.begin, kMargin);
    const uint32_t we = readWindowEnd(x, context);
    reads_.clear();
    {
      ProfileTimer t(fetchCounter);
      context->reads->getReads(wb, we, 0x40604, reads_);
    }
    if (reads_.empty()) continue;
    ProfileTimer t(detCounter);
    extractEvidence(s.contig, x.begin, x.end, reads_, a->param, wb, we, a->tumorIndex, dataFile_, mateFile_);
  }
}

Algo::Result* TNsv::Engine::takeResult() {
  auto r = std::make_unique<TNsv::Result>();
  auto close = [&](FILE*& f, std::string& path, std::string& into) {
    if (!f) return;
    // The handle is cleared and the path handed over before closing. fclose gives up the stream
    // even when it fails, so closeParts must not close it again, and the throw below destroys the
    // result, which removes the file.
    FILE* g = f;
    f = nullptr;
    into = path;
    // Closing flushes the buffered lines, so a full disk may show up only here; ignoring it would
    // merge a truncated part.
    if (fclose(g) != 0) {
      int e = errno;
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), algo->name.c_str(),
                                          outputs::user_name(path).c_str(), strerror(e)));
    }
  };
  close(dataFile_, dataPath_, r->dataPath);
  close(mateFile_, matePath_, r->matePath);
  // Ownership passes to the caller as a raw pointer; merge wraps it again.
  return r.release();
}

static TemplateAlgoBuilder<TNsv> g_tnsvBuilder("TNsv", "__INTERNAL__", kTnsvOptions);
