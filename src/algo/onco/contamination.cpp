// The ContaminationAssessment algorithm: options, the engine that collects
// the reads' bases at the homozygous minor-allele sites of each window, the
// ordered merge of the shard results and the report.
#include "algo/onco/contamination.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/logger.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// The constructor matches these names again as strings, and its chain has no final else, so a row
// added here without a branch there is parsed and then ignored. The defaults quoted in the help
// are plain text and must be changed by hand along with the fields they describe.
const OptionSet::Option kContaminationOptions[] = {
    {"type", required_argument, 0, "estimate type SAMPLE,READGROUP or META (default: META)"},
    {"min_bq", required_argument, 0, "min base qual (default: 20)"},
    {"min_map_qual", required_argument, 0, "min mapping qual (default: 20)"},
    {"trim_frac", required_argument, 0, "most fraction of sites should be trimmed (default: 0.01)"},
    {"beta_thresh", required_argument, 0, nullptr},
    {"trim_thresh", required_argument, 0, "threshold for p(f>=0.5) to trim (default: 0.95)"},
    {"precision", required_argument, 0, "estimation precision on percent (default: 0.1)"},
    {"min_basecount", required_argument, 0, "minimal base count in a lane/sample (default: 500)"},
    {"population", required_argument, 0, "select the population name (default: CEU)"},
    {"trim_interval", required_argument, 0, nullptr},
    {"min_depth", required_argument, 0, nullptr},
    {"min_genotype_depth", required_argument, 0, nullptr},
    {"min_genotype_ratio", required_argument, 0, nullptr},
    {"min_ug_likelihood", required_argument, 0, nullptr},
    {"pop_vcf", required_argument, 0, "population vcf", OptionSet::kIndexedInput},
    {"genotype_vcf", required_argument, 0, "genotype vcf for input samples", OptionSet::kIndexedInput},
    {"base_report", required_argument, 0, "base report file name"},
    {nullptr, 0, 0, nullptr},
};

const Logger& contaminationLog() {
  static const Logger logger("ContaminationAssessment");
  return logger;
}

#define contaminationLogWarn(...) contaminationLog().log(kLogWarn, __VA_ARGS__)

// A byte of a read's bases as A 0, C 1, G 2, T 3, anything else 4.
struct BaseIndex {
  // Sized for every unsigned char value, so callers cast a char to unsigned char before indexing.
  // The value 4 lies outside the four-entry count arrays, which is why computeSiteCurves tests
  // base < 4 before counting.
  uint8_t map[256];
  BaseIndex() {
    std::memset(map, 4, sizeof map);
    map['A'] = map['a'] = 0;
    map['C'] = map['c'] = 1;
    map['G'] = map['g'] = 2;
    map['T'] = map['t'] = 3;
  }
};
const BaseIndex kBaseIndex;
// The largest grid of contamination fractions.
constexpr int kMaxBins = 1000000;
const char kAcgt[] = "ACGT";

// Whole-text numbers only: a stray letter would otherwise turn an option
// into a silent 0, and 0 bins of precision divide by zero.
[[noreturn]] void invalidValue(const std::string& algo, const char* option, const char* text) {
  throw std::invalid_argument(algo + ": Invalid " + option + " value " + text);
}
int64_t intOption(const std::string& algo, const char* option, const char* text) {
  long v = 0;
  if (parse_long(text, &v) != 0) invalidValue(algo, option, text);
  return v;
}
// Infinity and NaN are refused as well as unparsable text, because a NaN threshold would make
// later comparisons quietly false instead of failing here.
double realOption(const std::string& algo, const char* option, const char* text) {
  double v = 0;
  if (parse_double(text, &v) != 0 || !std::isfinite(v)) invalidValue(algo, option, text);
  return v;
}

// Takes the errno as an argument because callers may close a stream before reporting, and that can
// overwrite the global value. It does not return: it ends in a throw.
void writeFailed(const std::string& algo, const std::string& path, int e) {
  throw std::runtime_error(
      qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), algo.c_str(), path.c_str(), std::strerror(e)));
}

// Flushes and closes, checking both; the errno of the first failure or 0.
int closeChecked(FILE* f) {
  // Buffered output may fail as late as the flush, and ferror also catches earlier fputs calls
  // whose results were not checked. errno is zeroed first so that a failure which leaves it unset
  // is reported as EIO rather than as success. fclose runs even after a failed flush, so the
  // stream is released either way, and its error counts only if none came before.
  errno = 0;
  int e = 0;
  if (std::fflush(f) != 0 || std::ferror(f)) e = errno ? errno : EIO;
  if (std::fclose(f) != 0 && !e) e = errno ? errno : EIO;
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and set-up

ContaminationAssessment::ContaminationAssessment(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kContaminationOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] output.txt", &set);
    return;
  }
  int idx = 0, c;
  // getopt keeps its position in the global optind, so parsing restarts at 1 here; otherwise it
  // would go on from where an earlier parse in the same process stopped.
  optind = 1;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c != 0) throw std::invalid_argument(name + ": unknown option " + OptionSet::rejectedWord(argc, argv));
    const std::string opt = set.options()[size_t(idx)].name;
    const char* v = optarg;
    if (opt == "type") {
      if (std::strcmp(v, "SAMPLE") == 0)
        type = 0;
      else if (std::strcmp(v, "READGROUP") == 0)
        type = 1;
      else if (std::strcmp(v, "META") == 0)
        type = 2;
      else
        throw std::invalid_argument(name + ": invalid type (must be SAMPLE, READGROUP or META) " + v);
    } else if (opt == "min_bq") {
      minBq = int(intOption(name, "min_bq", v));
    } else if (opt == "min_map_qual") {
      minMapQual = int(intOption(name, "min_map_qual", v));
    } else if (opt == "trim_frac") {
      trimFrac = realOption(name, "trim_frac", v);
    } else if (opt == "beta_thresh" || opt == "trim_thresh") {
      // Both spellings set the same field, so the later one on the command line wins. The error
      // names the spelling that was used.
      trimThresh = realOption(name, opt.c_str(), v);
    } else if (opt == "precision") {
      precision = realOption(name, "precision", v);
      // 0 divides by zero and a tiny value asks for an unbounded grid.
      if (!(precision > 0 && precision <= 100)) invalidValue(name, "precision", v);
      // Every bin is computed at every site: more than a million would run
      // out of memory (or past an int) long before it gave a finer answer.
      if (std::ceil(100.0 / precision) + 1 > double(kMaxBins))
        throw std::invalid_argument(qv::format("%s: precision %s asks for a grid of more than %d bins "
                                               "(100 / precision + 1)",
                                               name.c_str(), v, kMaxBins));
    } else if (opt == "min_basecount") {
      minBasecount = intOption(name, "min_basecount", v);
    } else if (opt == "population") {
      population = v;
    } else if (opt == "trim_interval") {
      trimInterval = int(intOption(name, "trim_interval", v));
    } else if (opt == "min_depth") {
      minDepth = int(intOption(name, "min_depth", v));
    } else if (opt == "min_genotype_depth") {
      minGenotypeDepth = int(intOption(name, "min_genotype_depth", v));
    } else if (opt == "min_genotype_ratio") {
      minGenotypeRatio = realOption(name, "min_genotype_ratio", v);
    } else if (opt == "min_ug_likelihood") {
      minUgLikelihood = realOption(name, "min_ug_likelihood", v);
    } else if (opt == "pop_vcf") {
      popVcf = v;
    } else if (opt == "genotype_vcf") {
      genotypeVcf = v;
    } else if (opt == "base_report") {
      baseReport = v;
    }
  }
  // What getopt leaves after the options must be exactly one word, the report's path.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference)
    throw std::invalid_argument(name + (context->reads ? ": missing reference" : ": missing reference and bam input"));
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  output = argv[optind];
  if (output.empty()) throw std::invalid_argument(name + ": must provide valid output file name");
  if (popVcf.empty()) throw std::invalid_argument(name + ": must provide population vcf name");
  if (genotypeVcf.empty()) throw std::invalid_argument(name + ": must provide genotype vcf name");
  genotypeSample = 0;
  bins = contamination::binCount(precision);
  claimInput(popVcf, true);
  claimInput(genotypeVcf, true);
  claimOutput(output);
  // Opened here so that a missing or misnamed file ends the run before any
  // work; the run reads these readers.
  popReader_ = openFittingVcf(context->reference, popVcf, name);
  genoReader_ = openFittingVcf(context->reference, genotypeVcf, name);
  if (!baseReport.empty()) claimOutput(baseReport);
}

ContaminationAssessment::~ContaminationAssessment() {
  // Still open here means the run never finished: what was written is no report.
  if (base_) {
    std::fclose(base_);
    base_ = nullptr;
  }
  if (report_) {
    std::fclose(report_);
    report_ = nullptr;
  }
}

void ContaminationAssessment::init() {
  Algo::init();
  // A bit mask: bit 1 prints the pileups and curves of each site to stderr, bit 2 is handed to the
  // estimator and echoes the report lines, so 3 gives both. Text that is not a number reads as 0.
  if (const char* d = std::getenv("dbglevel")) debug = int(std::strtol(d, nullptr, 10));
  // The position in this list is the category number used everywhere else: categoryOf returns a
  // sample index, a read group index or 0, and Result::sites is indexed the same way. The order
  // here must therefore stay that of the merged header.
  categories.clear();
  const MergedHeader* header = context->reads->getHeader();
  if (type == 0) {
    for (const char* s : header->samples) categories.emplace_back(s);
  } else if (type == 1) {
    for (const ReadGroup& g : header->readGroups) categories.emplace_back(g.id);
  } else {
    categories.emplace_back("META");
  }
  // The run's total, which merge adds each shard's result to. It is sized after the categories are
  // known, since it holds one site list per category.
  acc_ = std::make_unique<Result>(categories.size());
  acc_->binCount = bins;
  if (!baseReport.empty()) {
    base_ = outputs::open_stream(baseReport, "w", &baseId_);
    if (!base_) {
      const int e = errno;
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to open file %s: %s\n"), name.c_str(),
                                          baseReport.c_str(), std::strerror(e)));
    }
    // The column names must stay in step with the snprintf in computeSiteCurves, which writes the
    // rows. The header goes out here, before any merge appends a shard's rows to the same stream.
    std::fputs(
        "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\t"
        "major_allele_counts\tminor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n",
        base_);
  }
}

// In META mode a read without a read group still counts, as category 0. In the other modes it gets
// -1, which equals no category number, so computeSiteCurves leaves it out of every category.
int ContaminationAssessment::categoryOf(const Read& r) const {
  if (type == 2) return 0;
  // A read without a read group has neither a sample nor a lane.
  if (!r.readGroup) return -1;
  return type == 0 ? r.readGroup->sampleIndex : r.readGroup->index;
}

Algo::Engine* ContaminationAssessment::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// ---------------------------------------------------------------------------
// Results

ContaminationAssessment::Result::~Result() {
  // The lists own their sites through plain pointers. Code that moves sites to another Result must
  // clear the source list, or they are deleted twice.
  for (auto& list : sites)
    for (ContaminationSite* s : list) delete s;
}

int64_t ContaminationAssessment::Result::memoryUsage() const {
  int64_t n = 0;
  for (const auto& list : sites) n += int64_t(list.size());
  // Eight bytes per bin stand for the doubles of a site's curve. With 1001 bins, each site adds
  // 8008 bytes to its own size, so the curves usually outweigh the rest.
  return 1024 + n * (int64_t(sizeof(ContaminationSite)) + int64_t(binCount) * 8);
}

void ContaminationAssessment::merge(const Shard&, Algo::Result* result) {
  // merge takes ownership of the result. If it is of another type the cast gives null and the
  // original pointer is deleted instead; a null result ends there too, as deleting null does
  // nothing.
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) {
    delete result;
    return;
  }
  if (!r->tempPath.empty()) {
    // Shard rows reach the base report here and not from the engines, so the rows follow the order
    // of the merge calls whatever order the engines finish in.
    if (base_) {
      FILE* in = std::fopen(r->tempPath.c_str(), "r");
      if (!in) {
        std::perror(r->tempPath.c_str());
        throw std::runtime_error(name + ": failed to open temp file");
      }
      char buf[16384];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, base_) != n) {
          // Saved before the fclose below, which may change errno.
          const int e = errno;
          std::fclose(in);
          writeFailed(name, baseReport, e);
        }
      }
      // fread returns 0 both at the end of the file and on a read error, so the loop alone cannot
      // tell a complete copy from a cut one. The flag has to be read before the stream is closed.
      const bool bad = std::ferror(in);
      std::fclose(in);
      if (bad) writeFailed(name, outputs::user_name(r->tempPath), EIO);
    }
    cleanup::remove(r->tempPath);
  }
  acc_->windowBases += r->windowBases;
  acc_->populationSites += r->populationSites;
  acc_->genotypeSites += r->genotypeSites;
  acc_->depthSites += r->depthSites;
  acc_->siteRecords += r->siteRecords;
  // Bounded by both sizes, so a result with fewer categories cannot be indexed past its end.
  for (size_t c = 0; c < acc_->sites.size() && c < r->sites.size(); ++c) {
    auto& to = acc_->sites[c];
    to.insert(to.end(), r->sites[c].begin(), r->sites[c].end());
    // The pointers now belong to acc_. Without this clear, r's destructor would delete the sites
    // just handed over.
    r->sites[c].clear();
  }
}

// ---------------------------------------------------------------------------
// Finishing

void ContaminationAssessment::closeBaseReport() {
  if (!base_) return;
  FILE* f = base_;
  // Cleared before the close, so that if the close fails and throws, the destructor does not close
  // the same stream a second time. finish and takeResult do the same with their streams.
  base_ = nullptr;
  if (const int e = closeChecked(f))
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                        baseReport.c_str(), std::strerror(e)));
}

void ContaminationAssessment::estimateCategory(size_t c) {
  std::vector<ContaminationSite*>& sites = acc_->sites[c];
  const char* cname = categories[c].c_str();
  if (sites.empty()) {
    contaminationLogWarn("no valid sites for category %s", cname);
    return;
  }
  int64_t bases = 0;
  // Only major and minor allele bases count towards the minimum; bases of the other two letters
  // are left out. With a minimum of 500, 480 minor and 19 major bases give 499 and a warning,
  // while one more is enough.
  for (const ContaminationSite* s : sites) bases += s->basesMatching + s->basesMismatching;
  if (bases < minBasecount) {
    contaminationLogWarn("cnt of total valid bases (%lld) is smaller than %lld for category %s", (long long)bases,
                         (long long)minBasecount, cname);
  } else {
    const contamination::Estimate est = contamination::estimate(sites, bins, trimFrac, trimThresh, debug & 2);
    char line[1024];
    std::snprintf(line, sizeof line, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", cname, population.c_str(),
                  "n/a", est.contamination, est.width, est.low, est.high, est.sites);
    std::fputs(line, report_);
    if (debug & 2) std::fputs(line, stderr);
    // finish reads this count: if it is still 0 after the last category, the status becomes 4.
    ++lines_;
  }
  // Frees a category's curves before the next is estimated, also when it had too few bases. The
  // clear keeps acc_'s destructor from deleting them again.
  for (ContaminationSite* s : sites) delete s;
  sites.clear();
}

void ContaminationAssessment::finish() {
  // The report is opened only now, so a run that fails earlier leaves this file unopened. The
  // column header is written before the counters are looked at, so a run without data still gives
  // a report with its header line.
  report_ = outputs::open_stream(output, "w", &reportId_);
  if (!report_) {
    const int e = errno;
    throw std::runtime_error(
        qv::format(ERRFMT("%s: Failed to open file %s: %s\n"), name.c_str(), output.c_str(), std::strerror(e)));
  }
  std::fputs(
      "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
      "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n",
      report_);
  // The outcome statuses tell a pipeline "no data" from "clean"; the report
  // keeps its header and the other algorithms of the run still finish.
  if (acc_->populationSites == 0) {
    contaminationLogWarn("no valid site having variant for population %s", population.c_str());
    status_ = 1;
  } else if (acc_->genotypeSites == 0) {
    contaminationLogWarn("no valid hom variant site from genotype vcf");
    status_ = 2;
  } else if (acc_->depthSites == 0) {
    contaminationLogWarn("no valid site with enough read coverage");
    status_ = 3;
  } else {
    for (size_t c = 0; c < categories.size(); ++c) estimateCategory(c);
    if (lines_ == 0) status_ = 4;
  }
  FILE* f = report_;
  report_ = nullptr;
  if (const int e = closeChecked(f))
    throw std::runtime_error(
        qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(), output.c_str(), std::strerror(e)));
  closeBaseReport();
  acc_.reset();
  popReader_.reset();
  genoReader_.reset();
}

// ---------------------------------------------------------------------------
// Engine

ContaminationAssessment::Engine::Engine(WalkerContext* context, ContaminationAssessment* algo)
    : Algo::Engine(context, algo), ca_(algo) {
  // In help mode the algorithm's constructor returns before it opens the VCF readers, so there is
  // nothing here to build the caches from.
  if (context->mode == kModeHelp) return;
  // Each engine has its own caches, since setContig and fetch move them to the engine's current
  // shard and window.
  pop_ = std::make_unique<VCFCache>(*algo->popReader_);
  geno_ = std::make_unique<VCFCache>(*algo->genoReader_);
}

ContaminationAssessment::Engine::~Engine() {
  if (temp_) std::fclose(temp_);
}

void ContaminationAssessment::Engine::beginShard() {
  Algo::Engine::beginShard();
  pop_->setContig(context->shard.contig);
  geno_->setContig(context->shard.contig);
  // takeResult normally closes this stream and sets it to null. It is still open here only if the
  // previous shard's result was not taken.
  if (temp_) {
    std::fclose(temp_);
    temp_ = nullptr;
  }
  tempPath_.clear();
  if (!ca_->baseReport.empty()) {
    // Each shard writes its rows to a temporary file of its own, so engines never share a stream;
    // merge later copies the rows into the base report.
    const int fd = tempfile(ca_->baseReport, 0, &tempPath_);
    temp_ = fdopen(fd, "w");
    if (!temp_) {
      std::perror(tempPath_.c_str());
      // fdopen failed, so no stream owns the descriptor and it must be closed directly.
      close(fd);
      throw std::runtime_error(ca_->name + ": failed to open temp file");
    }
  }
  result_ = std::make_unique<Result>(ca_->categories.size());
  result_->binCount = ca_->bins;
  // The path travels with the result, which is how merge finds the rows and removes the file
  // afterwards.
  result_->tempPath = tempPath_;
}

Algo::Result* ContaminationAssessment::Engine::takeResult() {
  if (temp_) {
    // The file has to be closed before the result is handed on: merge reopens it by path and would
    // miss rows still in the buffer.
    FILE* f = temp_;
    temp_ = nullptr;
    if (const int e = closeChecked(f))
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), ca_->name.c_str(),
                                          ca_->baseReport.c_str(), std::strerror(e)));
  }
  return result_.release();
}

void ContaminationAssessment::Engine::process(uint32_t b, uint32_t e) {
  static ProfileCounter* execCounter = get_profile_counter("Engine_exec");
  static ProfileCounter* refCounter = get_profile_counter("fetch_ref");
  static ProfileCounter* fetchCounter = get_profile_counter("fetch");
  static ProfileCounter* estCounter = get_profile_counter("calcReadEst");
  ProfileTimer execTimer(execCounter);
  regionBegin = e;
  if (e <= b) return;
  begin_ = b;
  end_ = e;
  const size_t len = size_t(e - b);
  result_->windowBases += int64_t(len);
  // One mark byte and one slot per base of the window, indexed by position minus b: in a window
  // from 1000 to 2000, position 1500 is index 500. Mark bit 1 means a usable population record,
  // bit 2 a homozygous variant genotype on top of it.
  marks_.assign(len, 0);
  slots_.assign(len, SiteSlot());
  const char* contig = context->shard.contig;
  {
    ProfileTimer t(refCounter);
    ref_.assign(len, 'N');
    if (context->reference->fetch(contig, b, e, ref_.data()) < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to fetch the reference of contig %s from %s\n"),
                                          ca_->name.c_str(), contig, context->reference->path().c_str()));
    for (size_t i = 0; i < len; ++i) slots_[i].ref = ref_[i];
  }
  reads_.clear();
  {
    ProfileTimer t(fetchCounter);
    context->reads->getReads(b, e, 0x704, reads_);
  }
  // A window without reads ends here, before either VCF is read. The population and genotype
  // counters therefore cover only windows that have reads, while windowBases covers them all.
  if (reads_.empty()) return;

  std::vector<VCFLine*> lines;
  pop_->fetch(b, e);
  pop_->getRecords(b, e, lines);
  for (const VCFLine* l : lines) {
    // A record may overlap the window but start outside it. Its position would index past the
    // arrays, so it is left to the window that contains its start.
    if (l->pos < b || l->pos >= e) continue;
    if (std::strlen(l->column(VCFLine::kRef)) != 1 || std::strlen(l->column(VCFLine::kAlt)) != 1) continue;
    PopulationAlleles a;
    if (!parsePopulationAlleles(l->column(VCFLine::kInfo), ca_->population.c_str(), a)) continue;
    const size_t i = l->pos - b;
    // Several records at one position count as one site, but the last usable one supplies the
    // alleles. The genotype loop below does the opposite and keeps the first match.
    if (!(marks_[i] & 1)) ++result_->populationSites;
    marks_[i] |= 1;
    slots_[i].alleles = a;
  }
  lines.clear();
  geno_->fetch(b, e);
  geno_->getRecords(b, e, lines);
  std::vector<uint32_t> sites;
  for (const VCFLine* l : lines) {
    if (l->pos < b || l->pos >= e) continue;
    const size_t i = l->pos - b;
    // Needs the population loop to have run first: a genotype counts only where bit 1 is set.
    // Refusing bit 2 keeps positions in sites distinct, so one site cannot get two pileups.
    if (!(marks_[i] & 1) || (marks_[i] & 2)) continue;
    const char* alt = l->column(VCFLine::kAlt);
    if (std::strlen(l->column(VCFLine::kRef)) != 1 || std::strlen(alt) != 1) continue;
    if (!isHomVarGenotype(l->column(VCFLine::kFormat), l->column(VCFLine::kSamples), ca_->genotypeSample)) continue;
    marks_[i] |= 2;
    ++result_->genotypeSites;
    slots_[i].alt = alt[0];
    sites.push_back(l->pos);
  }
  std::sort(sites.begin(), sites.end());
  const SparseEvents events(b, e, sites);
  // obs_ only grows, so the pileups keep their memory between windows. It may be longer than
  // sites; the entries beyond hold old data, and users must stop at the number of sites.
  if (obs_.size() < sites.size()) obs_.resize(sites.size());
  for (size_t i = 0; i < sites.size(); ++i) {
    obs_[i].clear();
    obs_[i].reserve(1000);
  }
  ProfileTimer t(estCounter);
  collectSitePileups(reads_, events);
  computeSiteCurves(events);
}

void ContaminationAssessment::Engine::collectSitePileups(const std::vector<Read*>& reads, const SparseEvents& events) {
  const std::vector<uint32_t>& sites = events.positions();
  if (sites.empty()) return;
  for (Read* r : reads) {
    // The read is cut to the window. If as many sites lie before its start as before its end, it
    // covers none and is skipped cheaply: with sites at 100 and 250, a read over 120 to 220 has
    // one before both ends.
    uint32_t sb = std::max(r->pos, begin_), se = std::min(r->end, end_);
    if (se <= sb || events.getEventCntBefore(sb) == events.getEventCntBefore(se)) continue;
    // Past a short fragment's end a read shows adapter, not genome.
    clipToFragment(*r, sb, se);
    if (se <= sb) continue;
    const char* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    const bool mapOk = int(r->mapq) >= ca_->minMapQual;
    CigarBlock blk;
    r->initBlocks(blk, sb, se, CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    while (r->nextBlock(blk)) {
      if (blk.kind != int32_t(CIGAR_KIND_MATCH) || blk.refEnd <= blk.refBegin) continue;
      // The two counts are indexes into the sorted sites and bound those inside the block, so the
      // inner loop visits sites rather than bases.
      const int64_t from = events.getEventCntBefore(uint32_t(blk.refBegin));
      const int64_t to = events.getEventCntBefore(uint32_t(blk.refEnd));
      for (int64_t s = from; s < to; ++s) {
        const uint32_t pos = sites[size_t(s)];
        // Within a match block read and reference advance together. For a block at reference 1000
        // and read offset 5, site 1012 is read base 5 + 12 = 17.
        const int32_t off = blk.readBegin + int32_t(pos - uint32_t(blk.refBegin));
        ContaminationObservation o;
        o.read = r;
        o.base = kBaseIndex.map[static_cast<unsigned char>(bases[off])];
        o.qual = quals[off];
        // Bit 1 means that both the base and mapping quality reach their minimums. Failing bases
        // are stored as well, so the unfiltered debug pileup can show them.
        o.flags = (int(o.qual) >= ca_->minBq && mapOk) ? 1 : 0;
        obs_[size_t(s)].push_back(o);
      }
    }
  }
}

void ContaminationAssessment::Engine::computeSiteCurves(const SparseEvents& events) {
  const std::vector<uint32_t>& sites = events.positions();
  const int dbg = ca_->debug;
  const size_t ncat = ca_->categories.size();
  const int n = ca_->bins;
  const char* contig = context->shard.contig;
  // Every term of a curve depends only on the base's quality and allele, so
  // equal observations are counted and each distinct term is taken once.
  int64_t counts[2][256];
  for (size_t s = 0; s < sites.size(); ++s) {
    std::vector<ContaminationObservation>& obs = obs_[s];
    if (obs.empty()) continue;
    const uint32_t pos = sites[s];
    const SiteSlot& slot = slots_[pos - begin_];
    const PopulationAlleles& al = slot.alleles;
    if (dbg & 1) {
      std::fprintf(stderr, "Locus: %d\n", int(pos + 1));
      std::fputs("org pileup:\n", stderr);
      printContaminationPileup(stderr, obs, ~0);
    }
    const int majorIdx = kBaseIndex.map[static_cast<unsigned char>(al.major)];
    const int minorIdx = kBaseIndex.map[static_cast<unsigned char>(al.minor)];
    for (size_t c = 0; c < ncat; ++c) {
      int64_t acgt[4] = {0, 0, 0, 0};
      int64_t total = 0;
      for (ContaminationObservation& o : obs) {
        // Bit 2 marks the bases counted for the current category. It must be cleared on each pass,
        // or bases of the previous category would enter this one's curve.
        o.flags &= uint8_t(~2);
        if ((o.flags & 1) && o.base < 4 && ca_->categoryOf(*o.read) == int(c)) {
          o.flags |= 2;
          ++acgt[o.base];
          ++total;
        }
      }
      if (dbg & 1) {
        std::fprintf(stderr, "Category: %s\n", ca_->categories[c].c_str());
        std::fputs("filtered pileup:\n", stderr);
        printContaminationPileup(stderr, obs, 2);
      }
      if (total < ca_->minDepth) continue;
      // Counted per site and category, and before the allele check below, so depthSites can exceed
      // siteRecords.
      ++result_->depthSites;
      const int64_t u = majorIdx < 4 ? acgt[majorIdx] : 0;
      const int64_t v = minorIdx < 4 ? acgt[minorIdx] : 0;
      // The sample must be homozygous for the same allele that is the population's minor one; only
      // then do major allele bases point to another person's DNA. Other sites get neither a curve
      // nor a base report row.
      if (al.minor != slot.alt) continue;
      if (temp_ || (dbg & 1)) {
        char line[1024];
        // Positions are 0-based inside and written 1-based. The two tabs after the position leave
        // the rs_id column empty, and the genotype is the minor allele twice because the site is
        // homozygous.
        std::snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\n",
                      ca_->categories[c].c_str(), contig, int(pos + 1), slot.ref, al.major, al.minor, al.minor,
                      al.minor, al.minorFreq, (long long)u, (long long)v, (long long)acgt[0], (long long)acgt[1],
                      (long long)acgt[2], (long long)acgt[3]);
        if (temp_ && std::fputs(line, temp_) == EOF) writeFailed(ca_->name, outputs::user_name(tempPath_), errno);
        if (dbg & 1) std::fputs(line, stderr);
      }
      // Owned by nothing until it is pushed into result_ below; from there merge moves it to acc_.
      auto* site = new ContaminationSite;
      site->contig = contig;
      site->position = int32_t(pos);
      site->bins.assign(size_t(n), 0.0);
      std::memset(counts, 0, sizeof counts);
      for (const ContaminationObservation& o : obs) {
        if (!(o.flags & 2)) continue;
        if (o.base == minorIdx)
          ++counts[1][o.qual];
        else if (o.base == majorIdx)
          ++counts[0][o.qual];
      }
      const double f = al.minorFreq;
      for (int m = 0; m < 2; ++m) {
        for (int q = 0; q < 256; ++q) {
          if (!counts[m][q]) continue;
          contamination::addObservations(site->bins, m == 1, q, f, counts[m][q]);
          // The Phred scale turned into an error probability: quality 20 gives 0.01, quality 30
          // gives 0.001.
          const double e = std::pow(10.0, q / -10.0);
          site->populationFit += double(counts[m][q]) * n * std::log(m == 1 ? e : f + e);
        }
      }
      // Matching means agreeing with the sample's own genotype, the minor allele. With 30 counted
      // bases, of which 27 are minor and 2 major, matching is 27, mismatching 2 and other 1.
      site->basesMatching = v;
      site->basesMismatching = u;
      site->otherBases = total - u - v;
      site->p = contamination::mismatchProbability(u, v);
      if (dbg & 1) {
        std::fprintf(stderr, "pop fit: %1.4f\n", site->populationFit);
        for (double x : site->bins) std::fprintf(stderr, "%1.4f,", x);
        std::fputc('\n', stderr);
      }
      result_->sites[c].push_back(site);
      ++result_->siteRecords;
    }
  }
}

// A static object, constructed at program start. It stands after kContaminationOptions because
// objects in one file are initialised in the order they are defined.
static TemplateAlgoBuilder<ContaminationAssessment> g_contaminationBuilder("ContaminationAssessment",
                                                                           "ContaminationAssessment", kContaminationOptions);
