/*
 * Walks a call set window by window next to a dbSNP file and counts variants and genotypes for the
 * whole set and for each sample. The constructor checks the arguments and opens inputs and
 * outputs; each engine then works on its own copies of the two caches. Within a shard, process
 * matches calls to dbSNP records and count classifies them, writing summary counts directly and
 * most per-sample counts into a flat tally that takeResult folds into the samples. merge adds the
 * shard results together, and finish derives the ratios and writes both tables. Output files still
 * open at destruction are removed as unfinished.
 */
#include "algo/metrics/collect_vc_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "algo/metrics/genotype_class.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {


const OptionSet::Option kCollectVcMetricsOptions[] = {
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"vcf", required_argument, 'v', "input vcf file for analysis", OptionSet::kIndexedInput},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<CollectVCMetrics> g_collectVCMetricsBuilder("CollectVCMetrics", "Metrics", kCollectVcMetricsOptions);

// Shared by the summary and detail tables. The order must stay that of writeColumns, which ends
// each value with a tab just as this header does.
const char kColumns[] =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";

// The local static looks the counter up on the first call only, since this runs once per record.
ProfileCounter* handleReadCounter() {
  static ProfileCounter* c = get_profile_counter("handleRead");
  return c;
}

bool symbolic(const std::string& a) { return a.size() > 2 && a.front() == '<' && a.back() == '>'; }
bool breakend(const std::string& a) {
  return a.find('[') != std::string::npos && a.find(']') != std::string::npos;
}

// Clears the buffer first, so it can be reused across records. Even an empty text gives one
// (empty) item, which is why count may read alts[0] without a check.
void splitAlts(const char* alts, std::vector<std::string>& out) {
  out.clear();
  const char* p = alts;
  while (true) {
    const char* c = std::strchr(p, ',');
    out.emplace_back(p, c ? size_t(c - p) : std::strlen(p));
    if (!c) break;
    p = c + 1;
  }
}

// Joins the kinds of all alternate alleles. "." and an allele equal to the reference add nothing,
// so 0 means no variant. Reference A with alternates G and AT sets both the SNP and the indel bit;
// callers compare with ==, so such a mixed record matches neither kind.
int maskOf(std::string_view ref, const std::vector<std::string>& alts) {
  int mask = 0;
  for (const std::string& a : alts) {
    if (a == "." || a == ref) continue;
    if (symbolic(a) || (a.size() > 2 && a.front() == '.' && a.back() == '.') || breakend(a))
      mask |= kAlleleOther;
    else if (a.size() == ref.size())
      mask |= ref.size() == 1 ? kAlleleSnp : kAlleleMnp;
    else
      mask |= kAlleleIndel;
  }
  return mask;
}

bool transition(const std::string& ref, const std::string& alt) {
  const std::string p = ref + alt;
  return p == "AG" || p == "GA" || p == "CT" || p == "TC";
}

// Position of `key` among the ":"-separated FORMAT keys, or -1.
int formatIndex(const char* format, const char* key) {
  const size_t n = std::strlen(key);
  int i = 0;
  for (const char* p = format; *p; ++i) {
    const char* c = std::strchr(p, ':');
    const size_t len = c ? size_t(c - p) : std::strlen(p);
    if (len == n && std::strncmp(p, key, n) == 0) return i;
    if (!c) break;
    p = c + 1;
  }
  return -1;
}

// One item of an allele depth list, [p, itemEnd): plain digits (nearly every
// item) are read here, anything else as strtoll reads it; an item that is not
// a number counts 0.
int64_t depthItem(const char* p, const char* itemEnd) {
  int64_t v = 0;
  const char* q = p;
  // Eighteen digits stay below 10^18, which an int64_t holds, so this loop cannot overflow. A
  // longer item leaves q short of itemEnd and falls through to strtoll.
  for (; q < itemEnd && q - p < 18 && *q >= '0' && *q <= '9'; ++q) v = v * 10 + (*q - '0');
  if (q == itemEnd && q > p) return v;
  char* e = nullptr;
  const long long w = std::strtoll(p, &e, 10);
  // strtoll does not know where the item ends, so its value is taken only if it stopped exactly
  // there. For "." it stops at the start and the item counts 0.
  return e == itemEnd && itemEnd > p ? w : 0;
}

// The first two depths at FORMAT position `index` of a sample column [p,
// end): false when the field holds fewer than two items.
bool firstTwoDepths(const char* p, const char* end, int index, int64_t depths[2]) {
  // An index of -1 means the record has no such FORMAT key. A column starting with "./." is turned
  // away before its fields are looked at.
  if (index < 0 || (end - p >= 3 && std::strncmp(p, "./.", 3) == 0)) return false;
  for (int i = 0; i < index; ++i) {
    while (p < end && *p != ':') ++p;
    // A column may have fewer fields than FORMAT names, since VCF lets trailing ones be dropped.
    if (p == end) return false;
    ++p;
  }
  const char* stop = p;
  while (stop < end && *stop != ':') ++stop;
  if (stop == p) return false;
  const char* comma = p;
  while (comma < stop && *comma != ',') ++comma;
  // In "0/1:12,9:21" with index 1 this reads 12 and then 9; further depths are ignored. depths[0]
  // is already written when a missing second item makes the result false, so the caller must use
  // neither value then.
  depths[0] = depthItem(p, comma);
  if (comma == stop) return false;
  p = comma + 1;
  comma = p;
  while (comma < stop && *comma != ',') ++comma;
  depths[1] = depthItem(p, comma);
  return true;
}

// The genotype class of the sample column at `p` into `cls`; returns the end
// of the column (its tab or the line's NUL). The plain one-digit "a/b" or
// "a|b" is classed here, as genotypeClass would: that call and a string
// search per column were most of a run over a many-sample file.
const char* scanColumn(const char* p, int& cls) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The test of p[3] sends two-digit alleles such as "0/12" to genotypeClass. Evaluation stops at
  // the first failure, so a short column is not read past its NUL.
  if (digit(p[0]) && (p[1] == '/' || p[1] == '|') && digit(p[2]) && !digit(p[3])) {
    // "0/1" and "1/2" are het, "0/0" is kHomRef and "1/1" is kHomRef + 1. This needs kHomVar to be
    // the value right after kHomRef.
    cls = p[0] != p[2] ? int(kHet) : kHomRef + int(p[0] != '0');
    p += 3;
  } else {
    cls = genotypeClass(p);
  }
  while (*p && *p != '\t') ++p;
  return p;
}

template <class T>
void put(std::ostringstream& os, T v) {
  os << v << '\t';
}

}  // namespace

int alleleTypeMask(const char* ref, const char* alts) {
  std::vector<std::string> a;
  splitAlts(alts, a);
  return maskOf(ref, a);
}

// Adds raw counts only. The novel totals, fractions and ratios cannot be summed across shards;
// derive computes them once the merging is over.
void VariantCallingMetric::add(const VariantCallingMetric& o) {
  totalSnps += o.totalSnps;
  numInDbSnp += o.numInDbSnp;
  filteredSnps += o.filteredSnps;
  totalIndels += o.totalIndels;
  filteredIndels += o.filteredIndels;
  numInDbSnpIndels += o.numInDbSnpIndels;
  totalMultiallelicSnps += o.totalMultiallelicSnps;
  numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
  totalComplexIndels += o.totalComplexIndels;
  numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
  numSingletons += o.numSingletons;
  refReadsHetSnp += o.refReadsHetSnp;
  altReadsHetSnp += o.altReadsHetSnp;
  novelDeletions += o.novelDeletions;
  novelInsertions += o.novelInsertions;
  novelTransitions += o.novelTransitions;
  novelTransversions += o.novelTransversions;
  dbSnpDeletions += o.dbSnpDeletions;
  dbSnpInsertions += o.dbSnpInsertions;
  dbSnpTransitions += o.dbSnpTransitions;
  dbSnpTransversions += o.dbSnpTransversions;
  hetCount += o.hetCount;
  homVarCount += o.homVarCount;
}

// Reads only raw counts, so it belongs after the last add. The "pct" fields are fractions: 30
// known of 40 SNPs gives 0.75.
void VariantCallingMetric::derive(bool perSample) {
  // A ratio whose denominator is not positive stays 0.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  novelSnps = totalSnps - numInDbSnp;
  if (totalSnps > 0) pctDbSnp = float(numInDbSnp) / float(totalSnps);
  dbSnpTiTv = ratio(double(dbSnpTransitions), double(dbSnpTransversions));
  novelTiTv = ratio(double(novelTransitions), double(novelTransversions));
  novelIndels = totalIndels - numInDbSnpIndels;
  if (totalIndels > 0) pctDbSnpIndels = float(double(numInDbSnpIndels) / double(totalIndels));
  dbSnpInsDelRatio = ratio(double(dbSnpInsertions), double(dbSnpDeletions));
  novelInsDelRatio = ratio(double(novelInsertions), double(novelDeletions));
  // Share of reference reads at het SNPs: 60 reference and 40 alternate reads give 0.6.
  snpReferenceBias = ratio(double(refReadsHetSnp), double(refReadsHetSnp + altReadsHetSnp));
  if (perSample) hetHomVarRatio = ratio(double(hetCount), double(homVarCount));
}

// Appends to row, which lets finish put the sample name and the het/hom ratio in front.
void VariantCallingMetric::writeColumns(std::string& row) const {
  std::ostringstream os;
  put(os, totalSnps);
  put(os, numInDbSnp);
  put(os, novelSnps);
  put(os, filteredSnps);
  put(os, pctDbSnp);
  put(os, dbSnpTiTv);
  put(os, novelTiTv);
  put(os, totalIndels);
  put(os, novelIndels);
  put(os, filteredIndels);
  put(os, pctDbSnpIndels);
  put(os, numInDbSnpIndels);
  put(os, dbSnpInsDelRatio);
  put(os, novelInsDelRatio);
  put(os, totalMultiallelicSnps);
  put(os, numInDbSnpMultiallelic);
  put(os, totalComplexIndels);
  put(os, numInDbSnpComplexIndels);
  put(os, snpReferenceBias);
  put(os, numSingletons);
  row += os.str();
}

CollectVCMetrics::CollectVCMetrics(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kCollectVcMetricsOptions);
  // Help returns before any file is touched, leaving the output streams unset; finish tests for
  // that.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference, "[algo_options] --vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix",
               &set);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string* target = c == 'd' ? &dbsnpPath_ : c == 'v' ? &vcfPath_ : nullptr;
    if (!target) throw std::invalid_argument(name + ": unknown option");
    *target = optarg;
    if (checkVcfContigs(context->reference, optarg, false) == 0)
      throw std::invalid_argument(name + ": Contigs in vcf " + *target + " are not compatible with reference");
  }
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  prefix_ = argv[optind];
  if (dbsnpPath_.empty()) throw std::invalid_argument(name + ": no reference dbSNP file");
  if (vcfPath_.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
  // Only whole-genome counts make these metrics: a sharded run would write
  // one piece's numbers as if they were the call set's, so it is refused
  // before anything is opened.
  Algo::init();

  // A file sharing no contig with the reference would count nothing and
  // report zeros as if they were the call set's.
  auto calls = std::make_unique<VCFCache>(vcfPath_.c_str());
  // The caches stay in unique_ptr while the contig checks below may throw, because a constructor
  // that throws does not run the class's destructor.
  auto dbsnp = std::make_unique<VCFCache>(dbsnpPath_.c_str());
  requireContigInReference(context->reference, *calls, name);
  requireContigInReference(context->reference, *dbsnp, name);
  calls_ = calls.release();
  dbsnp_ = dbsnp.release();
  // Both files are read along their whole length, shard after shard.
  calls_->setThreads(context->pool);
  dbsnp_->setThreads(context->pool);
  // The header's sample order fixes the index used everywhere else: column s of a record belongs
  // to sampleNames_[s] and samples_[s].
  VCFHeader header;
  calls_->readHeader(header);
  sampleNames_ = header.samples;

  outputs::check_prefix(prefix_, name + ": cannot open file " + prefix_ + ", %s");
  summaryPath_ = prefix_ + ".variant_calling_summary_metrics";
  detailPath_ = prefix_ + ".variant_calling_detail_metrics";
  claimInput(vcfPath_, true);
  claimInput(dbsnpPath_, true);
  summaryOutput_ = claimOutput(summaryPath_, name + ": cannot open file " + summaryPath_ + ", %s");
  detailOutput_ = claimOutput(detailPath_, name + ": cannot open file " + detailPath_ + ", %s");
  summaryFile_ = openOutput(summaryOutput_);
  detailFile_ = openOutput(detailOutput_);
}

CollectVCMetrics::~CollectVCMetrics() {
  // Files still open here belong to a run that never finished.
  discardOutputs();
  // finish has set both pointers to null after a complete run, so these deletes then do nothing.
  delete calls_;
  delete dbsnp_;
}

FILE* CollectVCMetrics::openOutput(const outputs::Output& output) {
  // A failed run removes what it made (a device given as the prefix stays).
  FILE* f = output.open_stream("w");
  if (!f) {
    // errno is saved first, since closing and removing the other output may overwrite it before
    // the message is built.
    const int e = errno;
    discardOutputs();
    throw std::invalid_argument(name + ": cannot open file " + output.path() + ", " + std::strerror(e));
  }
  return f;
}

// The pairs hold addresses, so the members themselves are set to null. A null stream is skipped,
// which makes repeated calls harmless and leaves outputs that were closed properly in place.
void CollectVCMetrics::discardOutputs() {
  for (auto [f, output] : {std::pair{&summaryFile_, &summaryOutput_}, std::pair{&detailFile_, &detailOutput_}}) {
    if (!*f) continue;
    std::fclose(*f);
    *f = nullptr;
    output->remove();
  }
}

void CollectVCMetrics::closeOutput(FILE*& f, const outputs::Output& output) {
  // A failed write must not pass as a report: the stream state and the flush
  // are checked before the close.
  errno = 0;
  // Keeps the first error seen; EIO stands in where the stream reports a failure without setting
  // errno.
  int e = 0;
  if (std::fflush(f) != 0 || std::ferror(f)) e = errno ? errno : EIO;
  // The member is cleared before fclose because the stream is gone even when the close fails.
  // discardOutputs below would otherwise close it a second time.
  FILE* g = f;
  f = nullptr;
  if (std::fclose(g) != 0 && !e) e = errno ? errno : EIO;
  if (e) {
    // discardOutputs handles the other output if it is still open. This one's stream is already
    // null and would be skipped, so it is removed by name.
    discardOutputs();
    output.remove();
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                        output.path().c_str(), std::strerror(e)));
  }
}

void CollectVCMetrics::init() {
  Algo::init();
  samples_.assign(sampleNames_.size(), VariantCallingMetric());
}

// Takes ownership of the result and deletes it; a null result adds nothing. The static cast relies
// on the result coming from this class's own engine.
void CollectVCMetrics::merge(const Shard&, Algo::Result* result) {
  auto* r = static_cast<Result*>(result);
  if (r) {
    summary_.add(r->summary);
    for (size_t i = 0; i < samples_.size() && i < r->samples.size(); ++i) samples_[i].add(r->samples[i]);
  }
  delete result;
}

void CollectVCMetrics::finish() {
  // The stream is null in help mode and again after a finished run, so there is nothing to write.
  if (!summaryFile_) return;
  // The summary has no het/hom ratio: count raises those two counters per sample only.
  summary_.derive(false);
  for (VariantCallingMetric& m : samples_) m.derive(true);
  std::string row;
  summary_.writeColumns(row);
  std::fprintf(summaryFile_, "%s\n%s\n\n", kColumns, row.c_str());
  std::fprintf(detailFile_, "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t%s\n", kColumns);
  for (size_t i = 0; i < samples_.size(); ++i) {
    std::ostringstream os;
    os << sampleNames_[i] << '\t' << samples_[i].hetHomVarRatio << '\t';
    row = os.str();
    samples_[i].writeColumns(row);
    std::fprintf(detailFile_, "%s\n", row.c_str());
  }
  std::fputc('\n', detailFile_);
  closeOutput(summaryFile_, summaryOutput_);
  closeOutput(detailFile_, detailOutput_);
  delete calls_;
  delete dbsnp_;
  // Cleared so that the destructor does not delete the caches again.
  calls_ = dbsnp_ = nullptr;
}

Algo::Engine* CollectVCMetrics::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// process moves the caches to its own windows, so each engine gets copies, which its destructor
// deletes.
CollectVCMetrics::Engine::Engine(WalkerContext* context, CollectVCMetrics* algo)
    : Algo::Engine(context, algo),
      owner_(algo),
      calls_(new VCFCache(*algo->calls_)),
      dbsnp_(new VCFCache(*algo->dbsnp_)) {}

CollectVCMetrics::Engine::~Engine() {
  delete result_;
  delete calls_;
  delete dbsnp_;
}

void CollectVCMetrics::Engine::beginShard() {
  Algo::Engine::beginShard();
  calls_->setContig(context->shard.contig);
  dbsnp_->setContig(context->shard.contig);
  // Drops a result that was never taken from an earlier shard.
  delete result_;
  result_ = new Result;
  result_->samples.assign(owner_->sampleNames_.size(), VariantCallingMetric());
  // One row of kKinds counters per sample; the counter of sample s for a kind is at s * kKinds +
  // kind.
  tally_.assign(result_->samples.size() * kKinds, 0);
}

void CollectVCMetrics::Engine::process(uint32_t begin, uint32_t end) {
  lines_.clear();
  known_.clear();
  calls_->fetch(begin, end);
  calls_->getRecords(begin, end, lines_);
  // A window without calls skips the dbSNP fetch altogether.
  if (lines_.empty()) return;
  dbsnp_->fetch(begin, end);
  dbsnp_->getRecords(begin, end, known_);
  // Each known record is classified once per window here, not again for every call compared with
  // it.
  std::vector<int>& masks = masks_;
  masks.resize(known_.size());
  for (size_t i = 0; i < known_.size(); ++i) {
    splitAlts(known_[i]->column(VCFLine::kAlt), alts_);
    masks[i] = maskOf(known_[i]->column(VCFLine::kRef), alts_);
  }
  for (const VCFLine* line : lines_) {
    // A line that starts in an earlier window was counted there.
    if (line->pos < begin) continue;
    bool snp = false, indel = false;
    for (size_t i = 0; i < known_.size(); ++i) {
      const VCFLine* d = known_[i];
      // Stopping here relies on the known records being in ascending position order.
      if (d->pos > line->pos) break;
      // A SNP is known when a pure SNP record starts at the same position; the alleles are not
      // compared.
      if (masks[i] == kAlleleSnp && d->pos == line->pos) snp = true;
      // An indel also matches a known one that starts earlier and reaches past it: a record at 100
      // with end 105 covers a call at 103.
      if (masks[i] == kAlleleIndel && (d->pos == line->pos || d->end > line->pos)) indel = true;
    }
    // Once per record: the clock only, within the walker's measurement of
    // the shard.
    ProfileScope t(handleReadCounter());
    count(*line, snp, indel);
  }
}

// Works in three steps: classify every sample column, sort the record into one kind while updating
// the summary, then credit the carriers. Singletons and allele depths come last and are taken from
// passing records only.
void CollectVCMetrics::Engine::count(const VCFLine& line, bool snpKnown, bool indelKnown) {
  const std::string ref = line.column(VCFLine::kRef);
  std::vector<std::string>& alts = alts_;
  splitAlts(line.column(VCFLine::kAlt), alts);
  const int mask = maskOf(ref, alts);
  const char* columns = line.column(VCFLine::kSamples);
  if (mask == 0 || !*columns) return;

  // One pass over the sample columns for their genotype classes and starts,
  // in buffers kept across records: with many samples a record's
  // allocations cost more than its counting.
  std::vector<uint8_t>& classes = classes_;
  std::vector<const char*>& starts = starts_;  // each column's start, then the end of the last + 1
  size_t n = 0;
  int nonRef = 0;
  size_t lastHet = 0;
  for (const char* p = columns;; ++n) {
    // The buffers grow from 0 to 8 to 24 entries and so on. starts keeps one slot more than
    // classes, for the end mark written after the last column.
    if (n == classes.size()) {
      classes.resize(2 * n + 8);
      starts.resize(2 * n + 9);
    }
    int cls;
    const char* stop = scanColumn(p, cls);
    classes[n] = uint8_t(cls);
    starts[n] = p;
    // Genotypes follow no pattern: branches here would mostly be mispredicted.
    nonRef += int(cls == kHet) + 2 * int(cls == kHomVar);
    lastHet = cls == kHet ? n : lastHet;
    if (!*stop) {
      // One past the closing NUL, so that starts[s + 1] - 1 is the end of column s for the last
      // column as well as for those ended by a tab.
      starts[++n] = stop + 1;
      break;
    }
    p = stop + 1;
  }
  // One column of any other class is enough to keep the record.
  bool allHomRef = true;
  for (size_t s = 0; s < n && allHomRef; ++s) allHomRef = classes[s] == kHomRef;
  if (allHomRef) return;

  // What the record adds to the summary and to each sample that carries it;
  // the samples' part is tallied by kind and added up when the shard ends.
  VariantCallingMetric& sum = result_->summary;
  const std::string filter = line.column(VCFLine::kFilter);
  const bool passed = filter == "PASS" || filter == ".";
  // Stays -1 for records outside the kinds below, such as MNPs and mixed types. They get no kind
  // counter, but their genotypes still count if the record passed.
  int kind = -1;
  if (!passed) {
    if (mask == kAlleleSnp) {
      sum.filteredSnps += 1;
      kind = kFilteredSnp;
    } else if (mask == kAlleleIndel) {
      sum.filteredIndels += 1;
      kind = kFilteredIndel;
    }
  } else if (mask == kAlleleSnp && alts.size() == 1) {
    const bool ti = transition(ref, alts[0]);
    sum.totalSnps += 1;
    if (snpKnown) {
      sum.numInDbSnp += 1;
      (ti ? sum.dbSnpTransitions : sum.dbSnpTransversions) += 1;
      kind = ti ? kSnpKnownTi : kSnpKnownTv;
    } else {
      (ti ? sum.novelTransitions : sum.novelTransversions) += 1;
      kind = ti ? kSnpNovelTi : kSnpNovelTv;
    }
  } else if (mask == kAlleleSnp) {
    // SNPs with several alternates are counted apart and enter neither totalSnps nor the
    // transition and transversion counts.
    sum.totalMultiallelicSnps += 1.0;
    if (snpKnown) sum.numInDbSnpMultiallelic += 1.0;
    kind = snpKnown ? kMultiKnown : kMultiNovel;
  } else if (mask == kAlleleIndel) {
    const std::string& alt = alts[0];
    // Simple means one alternate that shares its first base with the reference, one of the two
    // being a single base. A to AT and AT to A qualify; ATG to AC is complex.
    const bool simple = alts.size() == 1 && alt != "." && ref != "." && !symbolic(alt) && !breakend(alt) &&
                        !alt.empty() && !ref.empty() && alt[0] == ref[0] && (alt.size() == 1 || ref.size() == 1);
    if (simple) {
      // An indel mask means the lengths differ, so exactly one side is a single base; if that is
      // the reference, bases were inserted.
      const bool insertion = ref.size() == 1;
      sum.totalIndels += 1;
      if (indelKnown) {
        sum.numInDbSnpIndels += 1;
        (insertion ? sum.dbSnpInsertions : sum.dbSnpDeletions) += 1;
        kind = insertion ? kIndelKnownIns : kIndelKnownDel;
      } else {
        (insertion ? sum.novelInsertions : sum.novelDeletions) += 1;
        kind = insertion ? kIndelNovelIns : kIndelNovelDel;
      }
    } else {
      sum.totalComplexIndels += 1.0;
      if (indelKnown) sum.numInDbSnpComplexIndels += 1.0;
      kind = indelKnown ? kComplexKnown : kComplexNovel;
    }
  }

  const size_t nSamples = result_->samples.size();
  // A line may have more or fewer columns than the header has samples; the smaller number keeps
  // the tally index in range.
  const size_t counted = std::min(n, nSamples);
  int64_t* tally = tally_.data();
  if (kind >= 0) {
    // Adds 0 or 1 without a branch; het and hom-var samples count as carriers.
    for (size_t s = 0; s < counted; ++s) tally[s * kKinds + size_t(kind)] += int(classes[s] == kHet || classes[s] == kHomVar);
  }
  if (passed) {
    for (size_t s = 0; s < counted; ++s) {
      int64_t* t = tally + s * kKinds;
      t[kHetCalls] += int(classes[s] == kHet);
      t[kHomVarCalls] += int(classes[s] == kHomVar);
    }
  }
  if (!passed) return;
  // A het adds 1 to nonRef and a hom-var 2, so a sum of 1 means exactly one het and no hom-var
  // sample, and lastHet is that sample.
  if (nonRef == 1) {
    sum.numSingletons += 1;
    if (lastHet < nSamples) result_->samples[lastHet].numSingletons += 1;
  }
  if (mask == kAlleleSnp && alts.size() == 1) {
    // Allele depths are read only where they count (het SNPs).
    const int adIndex = formatIndex(line.column(VCFLine::kFormat), "AD");
    int64_t depths[2];
    // Runs over all columns, not just the counted ones: the summary takes every het column's
    // depths, while the per-sample part is guarded below.
    for (size_t s = 0; s < n; ++s) {
      if (classes[s] != kHet || !firstTwoDepths(starts[s], starts[s + 1] - 1, adIndex, depths)) continue;
      sum.refReadsHetSnp += depths[0];
      sum.altReadsHetSnp += depths[1];
      if (s < nSamples) {
        result_->samples[s].refReadsHetSnp += depths[0];
        result_->samples[s].altReadsHetSnp += depths[1];
      }
    }
  }
}

// Spreads each kind over the fields it stands for: one kSnpKnownTi adds to totalSnps, numInDbSnp
// and dbSnpTransitions. A new kind needs its lines here. Singletons and read depths are absent
// because count writes them to the samples directly.
void CollectVCMetrics::Engine::foldTally() {
  for (size_t s = 0; s < result_->samples.size(); ++s) {
    int64_t* t = tally_.data() + s * kKinds;
    VariantCallingMetric& m = result_->samples[s];
    m.filteredSnps += t[kFilteredSnp];
    m.filteredIndels += t[kFilteredIndel];
    m.totalSnps += t[kSnpKnownTi] + t[kSnpKnownTv] + t[kSnpNovelTi] + t[kSnpNovelTv];
    m.numInDbSnp += t[kSnpKnownTi] + t[kSnpKnownTv];
    m.dbSnpTransitions += t[kSnpKnownTi];
    m.dbSnpTransversions += t[kSnpKnownTv];
    m.novelTransitions += t[kSnpNovelTi];
    m.novelTransversions += t[kSnpNovelTv];
    m.totalMultiallelicSnps += double(t[kMultiKnown] + t[kMultiNovel]);
    m.numInDbSnpMultiallelic += double(t[kMultiKnown]);
    m.totalIndels += t[kIndelKnownIns] + t[kIndelKnownDel] + t[kIndelNovelIns] + t[kIndelNovelDel];
    m.numInDbSnpIndels += t[kIndelKnownIns] + t[kIndelKnownDel];
    m.dbSnpInsertions += t[kIndelKnownIns];
    m.dbSnpDeletions += t[kIndelKnownDel];
    m.novelInsertions += t[kIndelNovelIns];
    m.novelDeletions += t[kIndelNovelDel];
    m.totalComplexIndels += double(t[kComplexKnown] + t[kComplexNovel]);
    m.numInDbSnpComplexIndels += double(t[kComplexKnown]);
    m.hetCount += t[kHetCalls];
    m.homVarCount += t[kHomVarCalls];
    // Zeroed after use, so folding again would add nothing twice.
    std::fill(t, t + kKinds, int64_t(0));
  }
}

// Folds first, because the per-sample counts are incomplete until then. The caller receives
// ownership, and clearing the pointer keeps beginShard and the destructor from deleting the
// result.
Algo::Result* CollectVCMetrics::Engine::takeResult() {
  if (result_) foldTally();
  Result* r = result_;
  result_ = nullptr;
  return r;
}
