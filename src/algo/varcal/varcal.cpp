/*
 * Fits one Gaussian mixture to training variants and another to the variants the first scores
 * worst, scores the call set with both, and writes a recal VCF, a tranches file and, on request,
 * plot data. The constructor checks the options and opens the input and resource readers, and
 * init() passes them to the raw-pointer members that engines copy from. Engines collect data
 * window by window and mark them from the resources, merge() joins the shards in data_, and
 * finish() adjusts, trains, scores and writes. From run() on, lists of pointers into data_ carry
 * the work, so data_ must then neither grow nor be reordered. The steps share rng_, so changing
 * their order changes the result for a given seed.
 */
#include "algo/varcal/varcal.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include "algo/varcal/mixture_model.h"
#include "algo/varcal/recal_file.h"
#include "algo/varcal/tranche.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// The constructor matches long options by these names in its if-chain, and a name without a branch
// there is accepted with no effect, so a new entry needs a new branch. The null entry ends the
// table.
const OptionSet::Option kVarcalOptions[] = {
    {"vcf", required_argument, 'v', "VCF file", OptionSet::kIndexedInput},
    {"var_type", required_argument, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"resource", required_argument, 0, "Resource VCF file name", OptionSet::kIndexedInput},
    {"resource_param", required_argument, 0, "Resource params, must be paired with --resource"},
    {"aggregate_data", required_argument, 0, "Aggregate VCF file", OptionSet::kIndexedInput},
    {"annotation", required_argument, 0, "Annotation"},
    {"tranche", required_argument, 0, nullptr},
    {"all_poly", required_argument, 0, nullptr},
    {"ignore_input_filters", required_argument, 0, nullptr},
    {"max_gaussians", required_argument, 0, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)"},
    {"max_neg_gaussians", required_argument, 0, "Maximum of gaussians for the negative model (default: 2)"},
    {"srand", required_argument, 0, "random seed"},
    {"consistent", no_argument, 0, nullptr},
    {"partsize", required_argument, 0, nullptr},
    {"shrinkage", required_argument, 0, nullptr},
    {"dirichlet", required_argument, 0, nullptr},
    {"prior_counts", required_argument, 0, nullptr},
    {"max_mq", required_argument, 0, "Maximum MQ"},
    {"kmeans_iter", required_argument, 0, nullptr},
    {"max_iter", required_argument, 0, "Maximum of VBEM iterations (default: 150)"},
    {"restarts", required_argument, 0, "Training starts per model, averaged (default: 8)"},
    {"min_iter", required_argument, 0, nullptr},
    {"min_training_variants", required_argument, 0, nullptr},
    {"std_thresh", required_argument, 0, nullptr},
    {"prob_tol", required_argument, 0, nullptr},
    {"min_accept_lod", required_argument, 0, nullptr},
    {"bad_lod_thresh", required_argument, 0, nullptr},
    {"tranches_file", required_argument, 0, "Tranches output file"},
    {"plot_sample_size", required_argument, 0, nullptr},
    {"plot_simu_steps", required_argument, 0, nullptr},
    {"plot_file", required_argument, 0, "Plot datat output file"},
    {"target_titv", required_argument, 0, nullptr},
    {"iter_for_marginal", required_argument, 0, nullptr},
    {"iter_for_marginal_mode", required_argument, 0, nullptr},
    {"debug", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Used when --srand is not given, so that runs start from the same random sequence. A seed of 0
// asks for one from /dev/urandom instead.
constexpr int64_t kDefaultSeed = 47382911;

// Option values with the catalogue's messages; `who` is the algorithm name.
struct OptionValues {
  // Held by reference, so the string must outlive this object; the parsing loop builds one object
  // per option.
  const std::string& who;
  const char* opt;
  // This is getopt's optarg, which is null for an option without an argument, so the branch for
  // --consistent must not read it.
  const char* text;

  [[noreturn]] void invalid() const {
    throw std::invalid_argument(qv::format(ERRFMT("%s: Invalid %s value %s\n"), who.c_str(), opt, text));
  }
  [[noreturn]] void outOfRange(const std::string& why) const {
    throw std::invalid_argument(qv::format(ERRFMT("%s: %s val %s is %s\n"), who.c_str(), opt, text, why.c_str()));
  }
  [[noreturn]] void overflow() const {
    throw std::invalid_argument(qv::format(ERRFMT("%s: %s val %s is out of range\n"), who.c_str(), opt, text));
  }
  // The parser's two error codes give different messages: EINVAL for text that is not a number,
  // ERANGE for a number that does not fit.
  int32_t integer() const {
    int v = 0;
    int rc = parse_int(text, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE) overflow();
    return v;
  }
  // A value below `min` and one above INT_MAX both come back as ERANGE and share one message:
  // --restarts 0 is reported as "not an integer >= 1".
  int32_t integerAtLeast(int min) const {
    int v = 0;
    int rc = parse_int_range(text, min, INT_MAX, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE) outOfRange(qv::format("not an integer >= %d", min));
    return v;
  }
  double real() const {
    double v = 0;
    int rc = parse_double(text, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE) overflow();
    return v;
  }
  // Passing DBL_MAX as `max` means there is no upper bound, and the message then names the lower
  // limit alone. With the limits 0 and 100, --tranche 120 is reported as "out of range [0.000000,
  // 100.000000]".
  double realIn(double min, double max) const {
    double v = 0;
    int rc = parse_double_range(text, min, max, &v);
    if (rc == EINVAL) invalid();
    if (rc == ERANGE)
      outOfRange(max == DBL_MAX ? qv::format("not a double >= %f", min) : qv::format("out of range [%f, %f]", min, max));
    return v;
  }
};

// Fisher-Yates shuffle running upwards: element i changes places with one drawn from 0..i. For i =
// 3 a draw of 0.6 gives 0.6 * 4 = 2.4, so j = 2. The modulo keeps j in range even if the product
// rounds up to i + 1. A list of n takes n - 1 draws from rng, so its length affects whatever is
// drawn later.
void shuffle(std::vector<VariantDatum*>& v, LcgRandom& rng) {
  for (size_t i = 1; i < v.size(); ++i) {
    const size_t j = size_t(int64_t(rng.nextDouble() * double(i + 1))) % (i + 1);
    std::swap(v[i], v[j]);
  }
}

// Opens a plain output with the C library, failing as the tranches writer
// does; the file is entered for removal should the run fail.
FILE* openPlainOutput(const std::string& path) {
  FILE* f = outputs::open_stream(path, "w");
  if (!f) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
  return f;
}

void closePlainOutput(FILE* f, const std::string& path, const char* who) {
  // The error flag and errno are read before fclose(), which ends the stream and may change errno.
  // Earlier write errors stay in the flag, so callers need not test each fprintf(). EIO stands in
  // when a write failed but errno is 0.
  const bool bad = std::ferror(f) != 0;
  const int e = errno;
  if (std::fclose(f) != 0 || bad)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), who, path.c_str(),
                                        std::strerror(bad ? (e ? e : EIO) : errno)));
}

// Vectors of derived and base pointers are unrelated types, hence the copy. The pointers still
// refer to the same data, so scores set through the result show up in data_.
std::vector<Datum*> asData(const std::vector<VariantDatum*>& v) { return std::vector<Datum*>(v.begin(), v.end()); }

}  // namespace

VarCal::VarCal(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  commandLine_ = algoCommandLine(context, argc, argv);
  OptionSet set;
  set.addAll(kVarcalOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference,
               "--vcf input.vcf --var_type SNP \\\n"
               "         --resource resource.vcf --resource_param resource_params \\\n"
               "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
               "         --tranches_file tranches_file [algo_options] recal.vcf",
               &set);
    // Help mode needs neither files nor a seed; init() and finish() return early in that mode too.
    return;
  }
  // Marks the value as not given. The default depends on --var_type, which may come later on the
  // command line, so it is settled after the loop.
  params_.max_gaussians = -1;
  int64_t seed = kDefaultSeed;
  std::string pendingResource;
  std::unique_ptr<VCFCache> pendingReader;
  // True between a --resource and the --resource_param that completes it. A second --resource, a
  // parameter without a resource and a resource left over at the end are all refused.
  bool pending = false;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'v')
      opt = "vcf";
    else if (c == 0)
      opt = set.options()[size_t(idx)].name;
    else
      throw std::invalid_argument(name + ": unknown option");
    const OptionValues v{name, opt.c_str(), optarg};
    if (opt == "vcf") {
      vcfPath_ = optarg;
      // Each input is opened once, here, and read by the run; without a
      // reference the set-up below refuses the run before any file is read.
      if (context->reference) {
        inputReader_ = std::make_unique<VCFCache>(vcfPath_.c_str());
        requireContigLinesFit(context->reference, *inputReader_, name, true);
      }
    } else if (opt == "var_type") {
      varType_ = parseModelType(optarg);
      // parseModelType() answers 0 for text it does not know; the other values serve as a bit mask
      // in selects().
      if (varType_ == 0) v.invalid();
      varTypeText_ = optarg;
    } else if (opt == "resource") {
      if (pending) throw std::invalid_argument(name + ": --resource_param need follow --resource");
      pendingResource = optarg;
      pending = true;
      if (context->reference)
        pendingReader = openFittingVcf(context->reference, pendingResource, name, ContigLines::kLoose);
    } else if (opt == "resource_param") {
      if (!pending) throw std::invalid_argument(name + ": --resource_param need follow --resource");
      // Both lists grow together, so that index i in init() pairs a reader with its parameters.
      // Without a reference the reader is null, and the check below then ends the run.
      resourceParams_.emplace_back(pendingResource, optarg);
      resourceReaders_.push_back(std::move(pendingReader));
      pending = false;
    } else if (opt == "aggregate_data") {
      aggregatePaths_.push_back(optarg);
    } else if (opt == "annotation") {
      if (std::find(annotations_.begin(), annotations_.end(), optarg) != annotations_.end())
        throw std::invalid_argument(name + ": --annotation " + optarg + " duplicated");
      annotations_.push_back(optarg);
    } else if (opt == "tranche") {
      tranches_.push_back(v.realIn(0.0, 100.0));
    } else if (opt == "all_poly") {
      if (parse_bool(optarg, &allPoly_) != 0) v.invalid();
    } else if (opt == "ignore_input_filters") {
      std::vector<std::string> pieces;
      split_string(optarg, ",", pieces);
      // A lone "." in the FILTER column of a VCF means no value, so it is not taken as the name of
      // a filter.
      for (const std::string& p : pieces)
        if (p != ".") ignoredFilters_.insert(p);
    } else if (opt == "max_gaussians") {
      params_.max_gaussians = v.integerAtLeast(1);
    } else if (opt == "max_neg_gaussians") {
      params_.max_neg_gaussians = v.integerAtLeast(1);
    } else if (opt == "srand") {
      long s = 0;
      int rc = parse_long(optarg, &s);
      if (rc == EINVAL) v.invalid();
      if (rc == ERANGE) v.overflow();
      seed = s;
    } else if (opt == "consistent") {
      params_.consistent = 1;
    } else if (opt == "partsize") {
      params_.partsize = v.integerAtLeast(1);
    } else if (opt == "shrinkage") {
      params_.shrinkage = v.real();
    } else if (opt == "dirichlet") {
      params_.dirichlet = v.real();
    } else if (opt == "prior_counts") {
      params_.prior_counts = v.real();
    } else if (opt == "max_mq") {
      params_.max_mq = v.realIn(0.0, DBL_MAX);
    } else if (opt == "kmeans_iter") {
      params_.kmeans_iter = v.integerAtLeast(1);
    } else if (opt == "max_iter") {
      params_.max_iter = v.integerAtLeast(1);
    } else if (opt == "restarts") {
      params_.restarts = v.integerAtLeast(1);
    } else if (opt == "min_iter") {
      params_.min_iter = v.integer();
    } else if (opt == "min_training_variants") {
      params_.min_training_variants = v.integer();
    } else if (opt == "std_thresh") {
      params_.std_thresh = v.realIn(0.0, DBL_MAX);
    } else if (opt == "prob_tol") {
      params_.prob_tol = v.realIn(0.0, DBL_MAX);
    } else if (opt == "min_accept_lod") {
      params_.min_accept_lod = v.real();
    } else if (opt == "bad_lod_thresh") {
      params_.bad_lod_thresh = v.real();
    } else if (opt == "tranches_file") {
      tranchesPath_ = optarg;
    } else if (opt == "plot_sample_size") {
      plotSampleSize_ = v.integerAtLeast(0);
    } else if (opt == "plot_simu_steps") {
      plotSimuSteps_ = v.integerAtLeast(1);
    } else if (opt == "plot_file") {
      plotPath_ = optarg;
    } else if (opt == "target_titv") {
      targetTitv_ = v.realIn(0.0, DBL_MAX);
    } else if (opt == "iter_for_marginal") {
      params_.iter_for_marginal = v.integerAtLeast(1);
    } else if (opt == "iter_for_marginal_mode") {
      params_.iter_for_marginal_mode = v.integer();
    } else if (opt == "debug") {
      params_.debug = v.integer();
    }
  }
  if (pending) throw std::invalid_argument(name + ": --resource_param need follow --resource");
  // Model type 2 (INDEL) gets 4 Gaussians; SNP and BOTH get 8.
  if (params_.max_gaussians < 0) params_.max_gaussians = varType_ == 2 ? 4 : 8;
  std::fprintf(stderr, "maxGaussians = %d\n", params_.max_gaussians);
  // After parsing, optind is the index of the first argument that is not an option. Exactly one
  // may remain, the recal file.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (vcfPath_.empty()) throw std::invalid_argument(name + ": missing input vcf file");
  if (resourceParams_.empty()) throw std::invalid_argument(name + ": missing options --resource and --resource_param");
  if (tranchesPath_.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
  if (annotations_.empty()) throw std::invalid_argument(name + ": missing option --annotation");
  recalPath_ = argv[optind];
  claimInput(vcfPath_, true);
  for (const auto& resource : resourceParams_) claimInput(resource.first, true);
  for (const std::string& p : aggregatePaths_) claimInput(p, true);
  claimOutput(recalPath_);
  // The index is written beside the recal file under a derived name, so it is claimed as an output
  // of its own.
  claimOutput(vcf_index_path(recalPath_));
  claimOutput(tranchesPath_);
  if (!plotPath_.empty()) claimOutput(plotPath_);
  // The data carry an index into contigs_, which writeRecalFile() turns back into a name, so the
  // list and the map must come from the same call.
  context->reference->getContigs(contigs_, contigMap_);
  if (seed == 0) {
    int32_t s = 0;
    int err = 0;
    if (!readSeed("/dev/urandom", &s, &err))
      throw std::invalid_argument(std::string("/dev/urandom: ") + std::strerror(err));
    seed = s;
  }
  rng_ = LcgRandom(seed);
  // Moves the generator on from its seeded state before first use. Another count would shift every
  // later draw and so change the output for a given seed.
  for (int i = 0; i < 801; ++i) rng_.next(32);
}

VarCal::~VarCal() { releaseReaders(); }

// Runs at the end of finish() and again in the destructor. Clearing the lists and nulling input_
// makes the second call do nothing, and the destructor's call covers a run that ended in an
// exception.
void VarCal::releaseReaders() {
  for (VCFCache* r : aggregateReaders_) delete r;
  aggregateReaders_.clear();
  for (TrainingResource& r : resources_) delete r.reader;
  resources_.clear();
  delete input_;
  input_ = nullptr;
}

// Model types are bits: SNP 1, INDEL 2, BOTH 3. One indel bit is enough to class a record as an
// indel, whatever other bits it has. With --var_type SNP an indel gives 1 & 2 = 0 and is rejected;
// with BOTH it gives 3 & 2 = 2 and is accepted. Type bits of 0 are rejected for each model type.
bool VarCal::selects(int typeBits) const {
  if (typeBits == 0) return false;
  const int cls = (typeBits & kTypeIndel) ? 2 : 1;
  return (varType_ & cls) != 0;
}

// Reads text such as "hapmap,known=false,training=true,truth=true,prior=15.0": the name up to the
// first comma, then key=value pairs. A text without a comma is refused. Keys other than the five
// flags and prior are passed over, as rc stays 0 for them.
void VarCal::parseResourceParam(std::unique_ptr<VCFCache> reader, const std::string& text) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos)
    throw std::invalid_argument(
        qv::format(ERRFMT("%s: Failed to parse training data source %s\n"), "ValCal", text.c_str()));
  TrainingResource r;
  r.name = text.substr(0, comma);
  std::map<std::string, std::string> kv;
  split_map(text.c_str() + comma + 1, ",", "=", kv);
  for (const auto& [key, value] : kv) {
    bool* flag = key == "known"       ? &r.known
                 : key == "training"  ? &r.training
                 : key == "truth"     ? &r.truth
                 : key == "bad"       ? &r.bad
                 : key == "consensus" ? &r.consensus
                                      : nullptr;
    int rc = 0;
    if (flag)
      rc = parse_bool(value.c_str(), flag);
    else if (key == "prior")
      rc = parse_double(value.c_str(), &r.prior);
    if (rc != 0)
      throw std::invalid_argument(
          qv::format(ERRFMT("%s: Invalid %s value %s\n"), "resource_param", key.c_str(), value.c_str()));
  }
  // Ownership passes to resources_ only once the text has parsed; if a value is refused above, the
  // unique_ptr still frees the reader.
  r.reader = reader.release();
  resources_.push_back(r);
}

// Has to run before the first engine is created, because engines copy the readers set up here.
void VarCal::init() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  Algo::init();
  for (const std::string& p : aggregatePaths_) aggregateReaders_.push_back(new VCFCache(p.c_str()));
  for (size_t i = 0; i < resourceParams_.size(); ++i)
    parseResourceParam(std::move(resourceReaders_[i]), resourceParams_[i].second);
  // From here on the raw pointer owns the reader, and releaseReaders() deletes it.
  input_ = inputReader_.release();
  // The input and the resources are read along their whole length.
  input_->setThreads(context->pool);
  for (VCFCache* r : aggregateReaders_) r->setThreads(context->pool);
  for (TrainingResource& r : resources_) r.reader->setThreads(context->pool);
}

Algo::Engine* VarCal::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// Takes ownership of `result`, which is freed even when it is of another type. Data stay in the
// order of the merge calls, and writeRecalFile() opens a new contig section whenever the contig
// index changes, so shards must be merged in reference order.
void VarCal::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  if (data_.empty()) {
    // The first shard with data hands over its whole vector without moving single elements.
    data_ = std::move(r->data);
  } else {
    // Geometric growth: an exact reserve per shard would move the whole
    // list at every merge.
    data_.insert(data_.end(), std::make_move_iterator(r->data.begin()), std::make_move_iterator(r->data.end()));
  }
}

void VarCal::finish() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  std::fprintf(stderr, "data size = %lu\n", (unsigned long)data_.size());
  // Must come before adjustData(), which would otherwise take the infinity marks for real
  // annotation values.
  reportNonFinite();
  adjustData(data_, annotations_, params_.max_mq, rng_);
  {
    static ProfileCounter* counter = get_profile_counter("vqsr::recalibrate");
    ProfileTimer timer(counter);
    run();
  }
  releaseReaders();
}

// The collection marks an INFO value that is present but not a finite number
// (inf, nan, 1e400) with +infinity; here it joins the absent values.
void VarCal::reportNonFinite() {
  for (size_t j = 0; j < annotations_.size(); ++j) {
    unsigned long count = 0;
    for (VariantDatum& d : data_)
      if (std::isinf(d.annotations[j])) {
        // NaN is the mark for an absent value, which run() turns into the `missing` flags.
        d.annotations[j] = std::numeric_limits<double>::quiet_NaN();
        ++count;
      }
    if (count)
      std::fprintf(stderr, "Warning: annotation %s is not a finite number in %lu record%s; treated as missing\n",
                   annotations_[j].c_str(), count, count == 1 ? "" : "s");
  }
}

// Throws the reason why a model cannot be trained on `set` data.
void VarCal::checkTrainingSize(const char* set, size_t n, int dim) const {
  // An empty string means that the set is large enough to train on.
  const std::string problem = trainingSizeProblem(set, n, dim);
  if (!problem.empty()) throw std::runtime_error(name + ": " + problem);
}

// Free parameters of a mixture of k full-covariance Gaussians in d
// dimensions: the least number of negative training data that can pin the
// negative model down.
static size_t negativeMinimum(int k, int d) { return size_t(k) * componentParameters(d) + size_t(k) - 1; }

// A call set that is mostly true leaves a handful of data, or none, below
// the threshold: too few to train the negative model, whose score would
// then rest on a few points and change with every seed. The set is filled
// up with the next worst-scoring data (lowest positive score first, data
// order among equals) to `minimum`; the list stays in data order.
void VarCal::topUpNegative(const std::vector<VariantDatum*>& all, std::vector<VariantDatum*>& negative,
                           size_t minimum) const {
  if (negative.size() >= minimum) return;
  std::vector<VariantDatum*> more;
  // The same conditions as for the negative set in run(), with the threshold test reversed, so a
  // datum already in the list is not picked again. Outliers and data without a finite score stay
  // out.
  for (VariantDatum* d : all)
    if (!d->outlier && std::isfinite(d->lod) && !(d->lod < params_.bad_lod_thresh)) more.push_back(d);
  std::stable_sort(more.begin(), more.end(),
                   [](const VariantDatum* a, const VariantDatum* b) { return a->lod < b->lod; });
  const size_t below = negative.size();
  // With a minimum of 50 and 12 data below the threshold, up to 38 are added. If there are fewer
  // candidates the list stays short, and run() checks its size again afterwards.
  more.resize(std::min(more.size(), minimum - below));
  if (more.empty()) return;
  for (VariantDatum* d : more) {
    // Gives added data the same mark as those below the threshold, so the plot too shows them as
    // negative training data.
    d->bad = true;
    negative.push_back(d);
  }
  // Data order is address order: the data live in one vector.
  std::sort(negative.begin(), negative.end());
  std::fprintf(stderr,
               "Warning: added %lu variant%s to the negative training set, the next worst-scoring: %lu scored below "
               "--bad_lod_thresh, fewer than the %lu the negative model needs\n",
               (unsigned long)more.size(), more.size() == 1 ? "" : "s", (unsigned long)below,
               (unsigned long)minimum);
}

void VarCal::run() {
  // Creating the plot file up front makes a path that cannot be written fail before the long
  // training. It also leaves an empty file when there are no data; writePlotData() opens it
  // afresh.
  if (!plotPath_.empty()) closePlainOutput(openPlainOutput(plotPath_), plotPath_, name.c_str());
  if (data_.empty()) {
    // An empty call set is not an error: the recal file gets its header and no records, and the
    // tranches file is written from an empty list.
    writeRecalFile({});
    writeTranchesFile({}, tranchesPath_, name.c_str());
    std::fputs("could not find training data. Skip the recalibration.\n", stderr);
    return;
  }
  const size_t n = annotations_.size();
  for (VariantDatum& d : data_) {
    // The flags are taken from the NaN marks before normalizeData() works on the values.
    d.missing.assign(n, false);
    for (size_t j = 0; j < n; ++j) d.missing[j] = std::isnan(d.annotations[j]);
  }
  // Training on nothing would give a degenerate model whose scores look valid.
  const bool anyTraining = std::any_of(data_.begin(), data_.end(), [](const VariantDatum& d) { return d.training; });
  if (!anyTraining) throw std::runtime_error(name + ": no positive training data");
  // The means and deviations found here are kept, because writePlotData() needs them to turn
  // values back into their original units.
  normalizeData(data_, annotations_, means_, deviations_, params_.std_thresh, params_.debug, varTypeText_, rng_);

  std::vector<VariantDatum*> all, positive, negative, evaluation;
  all.reserve(data_.size());
  for (VariantDatum& d : data_) {
    all.push_back(&d);
    // Outliers do not train the model but stay in `all`, so they are still scored and, unless they
    // are aggregate data, written.
    if (d.training && !d.outlier) positive.push_back(&d);
  }
  if (positive.empty()) throw std::runtime_error(name + ": no positive training data");
  std::fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
               long(positive.size()) < long(params_.min_training_variants)
                   ? " (Warning: too few training variant sites!)"
                   : "");
  const int dim = int(data_[0].annotations.size());
  checkTrainingSize("positive", positive.size(), dim);
  std::unique_ptr<GaussianMixtureModel> good(new GaussianMixtureModel(params_.max_gaussians, dim, params_, &rng_));
  good->pool = context->pool;
  good->setName = "positive";
  // Held-out scores only matter for truth sites the model trains on.
  good->crossFit = std::any_of(positive.begin(), positive.end(), [](const VariantDatum* d) { return d->truth; });
  std::vector<Datum*> allData = asData(all);
  {
    static ProfileCounter* counter = get_profile_counter("vqsr::trainGoodModel");
    ProfileTimer timer(counter);
    std::vector<Datum*> train = asData(positive);
    good->train(train);
    // Leaves the positive model's score in `lod`. The loop below picks the negative set by that
    // score, so this must come before the negative model's pass, which has `true` as its second
    // argument.
    good->evaluateData(allData, false);
  }
  // Checked before a score is used, since the negative set is built from this model's output.
  if (!good->isUsable()) throw std::runtime_error("VarCal failed: positive model: " + good->failure);
  for (VariantDatum* d : all) {
    // The finiteness test matters for minus infinity, which would otherwise pass as the worst
    // score; NaN fails the comparison anyway.
    if (!d->outlier && std::isfinite(d->lod) && d->lod < params_.bad_lod_thresh) {
      d->bad = true;
      negative.push_back(d);
    }
    // Aggregate data help to train both models but appear in neither the recal file nor the
    // tranches.
    if (!d->aggregate) evaluation.push_back(d);
  }
  // The negative model gets no more components than the positive one may have: --max_gaussians 1
  // with a negative limit of 2 gives 1.
  const int negComponents = std::min(params_.max_neg_gaussians, params_.max_gaussians);
  // For two components the minimum is twice componentParameters(dim) plus 1: the two weights sum
  // to one, which leaves one of them free.
  topUpNegative(all, negative, negativeMinimum(negComponents, dim));
  std::fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
  // The list can be empty here only if topUpNegative() found no candidate either, that is, no
  // datum outside the outliers has a finite score.
  if (negative.empty())
    throw std::runtime_error(name + ": no negative training data (no variant scored below --bad_lod_thresh)");
  checkTrainingSize("negative", negative.size(), dim);
  std::unique_ptr<GaussianMixtureModel> bad(new GaussianMixtureModel(negComponents, dim, params_, &rng_));
  bad->pool = context->pool;
  bad->setName = "negative";
  std::vector<Datum*> evalData = asData(evaluation);
  {
    static ProfileCounter* counter = get_profile_counter("vqsr::trainBadModel");
    ProfileTimer timer(counter);
    std::vector<Datum*> train = asData(negative);
    bad->train(train);
    bad->evaluateData(evalData, true);
  }
  if (!bad->isUsable()) throw std::runtime_error("VarCal failed: negative model: " + bad->failure);
  // Compares the two models for each datum, so it needs both trained, and it must precede
  // writeRecalFile(), which prints the finished data.
  findCulprit(evalData, good.get(), bad.get());
  writeRecalFile(evaluation);
  createTranches(evaluation);
  std::vector<VariantDatum*> sample = drawPlotSample(positive, negative);
  if (!plotPath_.empty()) writePlotData(sample, good.get(), bad.get());
}

void VarCal::writeRecalFile(const std::vector<VariantDatum*>& data) {
  VCFWriter writer(name);
  writer.setThreads(context->pool);
  writer.open(recalPath_);
  writer.index()->setContigs(contigs_);
  VCFHeader header;
  addRecalHeaderInfo(header);
  const char* assembly = assemblyName(context->reference->path());
  for (const Contig& c : contigs_) {
    const std::string length = std::to_string(c.length);
    header.addItem("contig", c.name, "length", length.c_str(), "assembly", assembly, nullptr);
  }
  header.addLine("reference", ("file://" + context->reference->path()).c_str());
  addCommandLineHeader(header, name, commandLine_);
  writer.writeHeader(header);
  IOHandle* out = writer.output();
  // No datum has contig index -1, so the first one opens a contig section.
  int32_t contig = -1;
  for (const VariantDatum* d : data) {
    if (d->contigIndex != contig) {
      // Closes the section of the previous contig before the next begins; the call after the loop
      // does the same for the last one.
      writer.fileContig();
      contig = d->contigIndex;
      writer.beginContig(contigs_[size_t(contig)].name);
    }
    const std::string info = recalInfoText(*d, annotations_);
    // The entry lives until the end of the iteration and so spans the printing of its record. Its
    // range is zero-based and half-open, while POS in the file is one-based: position 99 with a
    // reference length of 3 is indexed as 99 to 102 and printed as 100.
    VCFWriter::IndexEntry entry(&writer, uint32_t(d->position), uint32_t(d->position + d->refLength));
    if (out->printf("%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s\n", contigs_[size_t(contig)].name, d->position + 1,
                    info.c_str()) < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                          recalPath_.c_str(), out->strerror()));
  }
  writer.fileContig();
  writer.close();
}

void VarCal::createTranches(const std::vector<VariantDatum*>& data) {
  static ProfileCounter* counter = get_profile_counter("vqsr::createTranches");
  ProfileTimer timer(counter);
  // Targets are percentages of truth sites, used when no --tranche was given. Their order here is
  // free, as computeTranches() returns its result in ascending order.
  if (tranches_.empty()) tranches_ = {100.0, 99.9, 99.0, 90.0};
  writeTranchesFile(computeTranches(data, tranches_, varType_), tranchesPath_, name.c_str());
}

// Draws up to plotSampleSize_ data from each of three groups: unmarked, positive and negative.
// With a size of 1000 and groups of 5000, 800 and 60 that makes 1860 before duplicates go. The
// inputs are copied because shuffling would spoil the caller's data order.
std::vector<VariantDatum*> VarCal::drawPlotSample(const std::vector<VariantDatum*>& positiveIn,
                                                  const std::vector<VariantDatum*>& negativeIn) {
  std::vector<VariantDatum*> plain, positive(positiveIn), negative(negativeIn);
  for (VariantDatum& d : data_)
    if (!d.training && !d.bad && !d.outlier) plain.push_back(&d);
  shuffle(plain, rng_);
  shuffle(positive, rng_);
  shuffle(negative, rng_);
  std::vector<VariantDatum*> sample;
  for (const auto* list : {&plain, &positive, &negative}) {
    const size_t k = std::min(size_t(plotSampleSize_), list->size());
    sample.insert(sample.end(), list->begin(), list->begin() + long(k));
  }
  // Data order is address order: the data live in one vector.
  std::sort(sample.begin(), sample.end());
  // A training datum that scored badly is in both the positive and the negative list and may have
  // been drawn twice. unique() removes neighbours only, hence the sort before it.
  sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
  shuffle(sample, rng_);
  return sample;
}

// Writes two tables for each pair of annotations: the sampled data, and a grid of simulated points
// with their scores. The sample's annotations are turned back to original units in place, so
// nothing that needs normalized values may follow this call.
void VarCal::writePlotData(std::vector<VariantDatum*>& sample, GaussianMixtureModel* positive,
                           GaussianMixtureModel* negative) {
  const size_t n = annotations_.size();
  std::vector<std::string> columns(annotations_);
  // With a positive max_mq the MQ column holds transformed values, and the heading says so.
  if (params_.max_mq > 0)
    for (std::string& c : columns)
      if (strcasecmp(c.c_str(), "MQ") == 0) c = "logit_MQ";
  // The ranges are taken while the sample is still normalized, because the grid points made from
  // them are scored by models trained on normalized values. An empty sample leaves both limits at
  // 0.
  std::vector<double> lo(n, 0.0), hi(n, 0.0);
  for (size_t j = 0; j < n; ++j)
    for (size_t s = 0; s < sample.size(); ++s) {
      const double v = sample[s]->annotations[j];
      if (s == 0 || v < lo[j]) lo[j] = v;
      if (s == 0 || v > hi[j]) hi[j] = v;
    }
  denormalize(sample, means_, deviations_);
  const int steps = plotSimuSteps_;
  // N steps need N + 1 points to include both ends: 100 steps give 101 * 101 = 10201 grid points.
  const size_t side = size_t(steps) + 1;
  std::vector<VariantDatum> grid(side * side);
  for (VariantDatum& g : grid) g.resize(n);
  std::vector<VariantDatum*> gridPtrs;
  for (VariantDatum& g : grid) gridPtrs.push_back(&g);
  std::vector<Datum*> gridData = asData(gridPtrs);
  FILE* f = openPlainOutput(plotPath_);
  try {
    for (size_t c = 0; c < n; ++c)
      for (size_t i = c + 1; i < n; ++i) {
        for (size_t k = 0; k <= size_t(steps); ++k)
          for (size_t m = 0; m <= size_t(steps); ++m) {
            VariantDatum& g = grid[k * side + m];
            // Each point is reset for every pair, as the previous round left values in original
            // units in the grid.
            g.prior = 0.0;
            for (size_t j = 0; j < n; ++j) {
              g.annotations[j] = 0.0;
              // Annotations outside the pair are flagged as missing, so that the zeros stored for
              // them do not count as measured values.
              g.missing[j] = j != c && j != i;
            }
            // Spreads the points evenly from lo to hi: with lo = -2, hi = 2 and 4 steps, k = 3
            // gives 3 * 4 / 4 - 2 = 1.
            g.annotations[c] = double(k) * (hi[c] - lo[c]) / steps + lo[c];
            g.annotations[i] = double(m) * (hi[i] - lo[i]) / steps + lo[i];
          }
        // The same order and flags as in run(): the positive model first, then the negative one.
        // Only after both may the grid go back to original units.
        positive->evaluateData(gridData, false);
        negative->evaluateData(gridData, true);
        denormalize(gridPtrs, means_, deviations_);
        std::fprintf(f, "#%s_vqsr_data_%d_%d\n", varTypeText_.c_str(), int(c), int(i));
        std::fprintf(f, "%s,%s,outcome,traning,known\n", columns[c].c_str(), columns[i].c_str());
        for (const VariantDatum* d : sample) {
          // Unmarked data are not printed; they take part in the sample through the ranges
          // computed above.
          if (!d->training && !d->bad) continue;
          std::fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d->annotations[c], d->annotations[i],
                       d->lod < params_.bad_lod_thresh ? -1 : 1, d->bad ? -1 : 1, d->known ? 1 : -1);
        }
        std::fprintf(f, "#%s_vqsr_simu_%d_%d\n", varTypeText_.c_str(), int(c), int(i));
        std::fprintf(f, "%s,%s,lod\n", columns[c].c_str(), columns[i].c_str());
        for (const VariantDatum& g : grid) {
          // Limits the printed score to -4..4, so 6.2 becomes 4 and -9 becomes -4. NaN fails both
          // comparisons and is printed as it is.
          const double lod = g.lod < -4 ? -4.0 : (g.lod >= 4 ? 4.0 : g.lod);
          std::fprintf(f, "%.4f,%.4f,%.4f\n", g.annotations[c], g.annotations[i], lod);
        }
      }
  } catch (...) {
    // A FILE* has no owner to close it during unwinding. The plain fclose() keeps the original
    // exception as the one reported.
    std::fclose(f);
    throw;
  }
  closePlainOutput(f, plotPath_, name.c_str());
}

// ---------------------------------------------------------------------------
// Engine

VarCal::Engine::Engine(WalkerContext* context, VarCal* a) : Algo::Engine(context, a) {
  // Each engine works on its own copies, because setContig() and fetch() change a reader's state.
  for (VCFCache* r : a->aggregateReaders_) aggregates_.push_back(new VCFCache(*r));
  for (const TrainingResource& r : a->resources_) {
    resources_.push_back(r);
    // The copied struct still points to the algorithm's reader. It is replaced by a copy that this
    // engine owns; sharing it would have both destructors delete the same object.
    resources_.back().reader = new VCFCache(*r.reader);
  }
  if (a->input_) input_ = new VCFCache(*a->input_);
}

VarCal::Engine::~Engine() {
  for (VCFCache* r : aggregates_) delete r;
  for (TrainingResource& r : resources_) delete r.reader;
  delete input_;
}

void VarCal::Engine::beginShard() {
  Algo::Engine::beginShard();
  const char* contig = context->shard.contig;
  // Readers must be set to the shard's contig before process() fetches by position, since the
  // windows carry no contig.
  if (input_) input_->setContig(contig);
  for (VCFCache* r : aggregates_) r->setContig(contig);
  for (TrainingResource& r : resources_) r.reader->setContig(contig);
}

void VarCal::Engine::collect(uint32_t begin, uint32_t end, std::vector<VCFLine*>& lines, bool aggregate) {
  auto* a = static_cast<VarCal*>(algo);
  for (const VCFLine* line : lines) {
    // A record is returned for each window it overlaps, but is kept only where it starts. One that
    // starts at 998 and reaches 1003 belongs to window 0..1000 and is skipped in 1000..2000, so it
    // is not counted twice.
    if (line->pos < begin || line->pos >= end) continue;
    VariantDatum d(aggregate);
    d.typeBits = int16_t(variantTypeBits(line->column(VCFLine::kRef), line->column(VCFLine::kAlt), &d.altCount));
    if (!a->selects(d.typeBits)) continue;
    // A false result drops the record before it reaches data_.
    if (!fillDatum(*line, d, a->annotations_, a->contigMap_, a->ignoredFilters_)) continue;
    data_.push_back(std::move(d));
  }
}

void VarCal::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static ProfileCounter* counter = get_profile_counter("fetch_db");
  ProfileTimer timer(counter);
  regionBegin = windowEnd;
  if (!input_) return;
  // Data from this index on belong to the current window.
  const size_t first = data_.size();
  lines_.clear();
  input_->fetch(windowBegin, windowEnd);
  input_->getRecords(windowBegin, windowEnd, lines_);
  collect(windowBegin, windowEnd, lines_, false);
  for (VCFCache* r : aggregates_) {
    lines_.clear();
    r->fetch(windowBegin, windowEnd);
    r->getRecords(windowBegin, windowEnd, lines_);
    collect(windowBegin, windowEnd, lines_, true);
  }
  // Data of earlier windows met every resource record at their position
  // there already (a record is returned for each window it overlaps), so
  // this window's data are all a record can still change.
  std::multimap<int32_t, size_t> byPosition;
  // Maps positions to indices. Several data may share a position, for example one from the input
  // and one from an aggregate file, hence the multimap. data_ does not grow below, so the indices
  // stay valid.
  for (size_t i = first; i < data_.size(); ++i) byPosition.emplace(data_[i].position, i);
  if (byPosition.empty()) return;
  for (TrainingResource& r : resources_) {
    lines_.clear();
    r.reader->fetch(windowBegin, windowEnd);
    r.reader->getRecords(windowBegin, windowEnd, lines_);
    for (const VCFLine* line : lines_) {
      // A resource record is matched by its start position alone here; applyResource() gets both
      // the record and the datum to work out the rest.
      auto range = byPosition.equal_range(int32_t(line->pos));
      for (auto it = range.first; it != range.second; ++it) applyResource(r, *line, data_[it->second]);
    }
  }
}

// The caller owns the returned object; merge() frees it.
Algo::Result* VarCal::Engine::takeResult() {
  auto* r = new VarCal::Result();
  // The conversion waits until here because applyResource() may still work on the prior while
  // windows are processed. It must happen once per datum, which moving the data out and clearing
  // the list ensures.
  for (VariantDatum& d : data_) d.prior = priorLogOdds(d.prior);
  r->data = std::move(data_);
  data_.clear();
  return r;
}

static TemplateAlgoBuilder<VarCal> g_varCalBuilder("VarCal", "VarCal", kVarcalOptions);
