/*
 * Runs the breakend solver over one indexed VCF and writes its records again, with matched
 * breakend alleles replaced by mate-bracket text. The constructor parses options and claims the
 * files; the traversal collects nothing, and finish does the work by loading, solving and saving.
 * Loading and saving each read the input, and the second pass finds the first one's breakends by
 * key in solver_.breakends. writer_ is created in the constructor, opened when saving starts, and
 * deleted after a successful save or else by the destructor.
 */
#include "algo/sv/svsolver.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/error_format.h"
#include "base/option_set.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// Each name also needs a branch in the constructor's comparison chain; without one the option is
// parsed and then ignored with no error.
const OptionSet::Option kSvsolverOptions[] = {
    {"vcf", required_argument, 'v', "Input VCF file\n", OptionSet::kIndexedInput},
    {"min_support", required_argument, 0, nullptr},
    {"min_match", required_argument, 0, nullptr},
    {"max_insertion", required_argument, 0, nullptr},
    {"max_overlap", required_argument, 0, nullptr},
    {"dump_matches", no_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

constexpr uint32_t kWindow = 1000;

// Walks the records of every indexed contig in windows, each record once
// (a record overlapping several windows belongs to the one holding its POS).
// Past the contig's listed length one last window reaches every remaining
// record, so records beyond a ##contig length (or of a contig without one)
// are never dropped.
template <class OnContig, class OnRecord, class OnEnd>
void WalkRecords(VCFCache& in, OnContig onContig, OnRecord onRecord, OnEnd onEnd) {
  const std::vector<Contig> contigs = in.getContigs();
  std::vector<VCFLine*> lines;
  for (const Contig& c : contigs) {
    in.setContig(c.name);
    onContig(c.name);
    uint32_t w = 0;
    while (true) {
      const bool last = w >= c.length;
      // The sum is taken in 64 bits so it cannot wrap. A contig of length 2500 is read as [0,
      // 1000), [1000, 2000), [2000, 2500) and [2500, UINT32_MAX); one of length 0 goes straight to
      // the last window.
      const uint32_t end = last ? UINT32_MAX : std::min<uint64_t>(uint64_t(w) + kWindow, c.length);
      lines.clear();
      in.fetch(w, end);
      in.getRecords(w, end, lines);
      for (VCFLine* line : lines) {
        // A record starting before w was handed over by an earlier window. The break after this
        // relies on lines being in ascending pos order.
        if (line->pos < w) continue;
        if (line->pos >= end) break;
        onRecord(*line);
      }
      if (last) break;
      w = end;
    }
    onEnd();
  }
}

}  // namespace

// Only satisfies the traversal interface: it moves regionBegin along and returns an empty result.
class SVSolver::Engine : public Algo::Engine {
 public:
  using Algo::Engine::Engine;
  // Needs no reads: nothing is kept for it.
  void process(uint32_t, uint32_t windowEnd) override { regionBegin = windowEnd; }
  Result* takeResult() override { return new Algo::Result(); }
};

SVSolver::SVSolver(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kSvsolverOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference, "[algo_options] output.vcf[.gz]", &set);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    // The vcf option carries the value 'v' and is returned as that letter; the others carry 0 and
    // are told apart by idx.
    if (c == 'v') opt = "vcf";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else throw std::invalid_argument(name + ": unknown option");
    // Decimal and range-checked: an unchecked conversion would read "abc"
    // as 0 and wrap large values.
    auto number = [&](long min, int64_t& out) {
      long v;
      // INT32_MAX is the ceiling because the solver narrows min_support and min_match to int32_t
      // when it compares them.
      if (parse_long_range(optarg, min, long(INT32_MAX), &v) != 0)
        throw std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s"), name.c_str(), opt.c_str(), optarg));
      out = v;
    };
    // A min_support of -1 admits breakends for which no AD value was read, as their support stays
    // at -1. min_match starts at 1 because planSeed rejects an empty seed.
    if (opt == "vcf") vcfPath_ = optarg;
    else if (opt == "min_support") number(-1, solver_.min_support);
    else if (opt == "min_match") number(1, solver_.min_match);
    else if (opt == "max_insertion") number(0, solver_.max_insertion);
    else if (opt == "max_overlap") number(0, solver_.max_overlap);
    else if (opt == "dump_matches") solver_.dump_matches = true;
  }
  if (optind >= argc) throw std::invalid_argument(name + ": missing output file");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcfPath_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  outputPath_ = argv[optind];
  const std::string outIndex = vcf_index_path(outputPath_);
  // The input is read twice, the second time while the output is written:
  // an output over the input or its index would destroy it.
  claimInput(vcfPath_, true);
  claimOutput(outputPath_);
  claimOutput(outIndex);
  // Read only when the run finishes: a missing input or a foreign index is
  // found here, before any work.
  VCFCache probe(vcfPath_.c_str());
  // Created last: a destructor does not run when its own constructor throws, so a failed check
  // above must not leave a writer behind.
  writer_ = new VCFWriter(name, IndexOptions("vcf", false, false));
}

SVSolver::~SVSolver() {
  // Still here after a failure: the writer removes its output and index.
  delete writer_;
}

void SVSolver::init() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  Algo::init();
}

Algo::Engine* SVSolver::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

void SVSolver::finish() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  // The order is fixed: solving needs the filled map, and saving reads the accepted mates from it.
  load();
  solver_.solve(context->pool);
  save();
}

void SVSolver::load() {
  static ProfileCounter* pc = get_profile_counter("svsolver_load");
  ProfileTimer timer(pc);
  // This cache is gone when load returns; Breakend holds its text in its own strings, so the map
  // does not depend on it.
  VCFCache in(vcfPath_.c_str());
  in.setThreads(context->pool);
  VCFHeader header;
  in.readHeader(header);
  const int32_t nSamples = int32_t(header.samples.size());
  WalkRecords(
      in, [](const char*) {}, [&](const VCFLine& line) { solver_.addRecord(line, nSamples); }, [] {});
}

void SVSolver::save() {
  static ProfileCounter* pc = get_profile_counter("svsolver_save");
  ProfileTimer timer(pc);
  VCFCache in(vcfPath_.c_str());
  in.setThreads(context->pool);
  VCFHeader header;
  in.readHeader(header);
  writer_->setThreads(context->pool);
  writer_->open(outputPath_);
  writer_->index()->setContigs(in.getContigs());
  writer_->writeHeader(header);
  IOHandle* out = writer_->output();
  std::string text;
  // Reused for every allele. hap, cigar and support stay unset because operator< does not read
  // them.
  BreakendSolver::Breakend key;
  WalkRecords(
      in, [&](const char* contig) { writer_->beginContig(contig); },
      [&](const VCFLine& line) {
        text.assign(line.text);
        text += '\t';
        // pos is 0-based and VCF text is 1-based; widening first keeps the + 1 from wrapping.
        text += std::to_string(uint64_t(line.pos) + 1);
        text += '\t';
        text += line.column(VCFLine::kID);
        text += '\t';
        text += line.column(VCFLine::kRef);
        text += '\t';
        const std::string_view alts = line.column(VCFLine::kAlt);
        if (alts != ".") {
          size_t start = 0;
          while (true) {
            const size_t comma = alts.find(',', start);
            const std::string_view piece = alts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            // start is 0 only for the first allele. Allele order and count are preserved, so the
            // per-allele values copied below still line up.
            if (start) text += ',';
            bool replaced = false;
            if (BreakendSolver::isBreakendAllele(piece)) {
              // Must be filled from the same sources as in addRecord, or the lookup misses.
              key.chrom = line.text;
              key.pos = line.pos;
              key.end = line.end;
              key.alt = piece;
              auto it = solver_.breakends.find(key);
              // An absent key was filtered out while loading; a null mate means no pair was
              // accepted for it. Either way the allele is copied unchanged.
              if (it != solver_.breakends.end() && it->second) {
                // Pass the map's own key rather than the local one, since makeAlt identifies the
                // breakend by address.
                text += solver_.makeAlt(*it->second, it->first);
                replaced = true;
              }
            }
            if (!replaced) text += piece;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
          }
        } else {
          text += alts;
        }
        // The remaining columns as read; a line without FORMAT and sample
        // columns keeps the columns it has.
        for (VCFLine::Column col : {VCFLine::kQual, VCFLine::kFilter, VCFLine::kInfo}) {
          text += '\t';
          text += line.column(col);
        }
        const char* format = line.column(VCFLine::kFormat);
        const char* samples = line.column(VCFLine::kSamples);
        if (*format || *samples) {
          text += '\t';
          text += format;
          text += '\t';
          text += samples;
        }
        text += '\n';
        // Uses pos and end as read, which rewriting ALT does not change. It is declared before the
        // write and lives until the lambda returns.
        VCFWriter::IndexEntry entry(writer_, line.pos, line.end);
        if (out->write(text.data(), int64_t(text.size())) < 0)
          throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                              outputPath_.c_str(), out->strerror()));
      },
      [&] { writer_->fileContig(); });
  writer_->close();
  // Until here an exception leaves writer_ to the destructor; setting it to null after the delete
  // prevents a second one.
  delete writer_;
  writer_ = nullptr;
}

// Given the same table the constructor parses, so an option's name and help text are kept in one
// place.
static TemplateAlgoBuilder<SVSolver> g_svSolverBuilder("SVSolver", "SVSolver", kSvsolverOptions);
