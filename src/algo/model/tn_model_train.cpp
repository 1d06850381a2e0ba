/*
 * Turns pairs of truth and call VCFs into labelled feature rows and drives the training and
 * writing of one random forest per variant type. The constructor reads the JSON parameter file,
 * opens the caches and binds the features. Engines then work on their own copies of the caches and
 * a clone of the model, and merge() appends the rows of a shard to the main model. finish() trains
 * on the merged rows, closes the optional tuning report and writes the model file last. Clones
 * share the feature expressions and the source list with the main model, so it must outlive them.
 */
#include "algo/model/tn_model_train.h"

#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "algo/model/model_file.h"
#include "algo/model/variant_expression.h"
#include "algo/model/variant_features.h"
#include "output/cleanup_registry.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/strfmt.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// The constructor's parse loop compares the letters in the third column, so a new row needs its
// own branch there or it ends in the unknown option error.
const OptionSet::Option kTnModelTrainOptions[] = {
    {"param", required_argument, 'p', "Model Parameter File", OptionSet::kInputFile},
    {"seed", required_argument, 's', "RandomTrees Seed"},
    {nullptr, 0, 0, nullptr},
};

const std::string kBindHint = ". Please use Quorvane Pelwick tumor/normal vcf as input.";

}  // namespace

// ---------------------------------------------------------------------------
// TNModelTrain

TNModelTrain::TNModelTrain(const std::vector<ModelSource>* sources, const std::vector<std::string>& snpFeatures,
                           const std::vector<std::string>& indelFeatures)
    : sources_(sources), truths_(sources->size() / 2) {
  // addLine() indexes this by type - 1 without growing it, so the slots must exist before the
  // first line arrives.
  result_.types.resize(variantTypeNames.size());
  // The destructor does not run when a constructor throws, so expressions already built for
  // earlier pairs are freed here.
  try {
    for (const ModelSource& s : *sources) {
      // A truth set needs no features, but its null entry keeps the stride at three per pair: with
      // sources ordered truth, call, pair k has null at 3k, SNP at 3k + 1 and INDEL at 3k + 2.
      // addLine() relies on that layout.
      if (s.kind == 1) {
        expressions_.push_back(nullptr);
        continue;
      }
      try {
        expressions_.push_back(new VariantExpression(*s.header, snpFeatures));
        expressions_.push_back(new VariantExpression(*s.header, indelFeatures));
      } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + kBindHint);
      }
    }
  } catch (...) {
    for (VariantExpression* e : expressions_) delete e;
    throw;
  }
}

// A clone borrows the expression pointers and has its own truth records and rows. clone_ keeps its
// destructor from deleting what the main model still uses.
TNModelTrain::TNModelTrain(const std::vector<ModelSource>* sources, const std::vector<VariantExpression*>& expressions)
    : sources_(sources), clone_(true), expressions_(expressions), truths_(sources->size() / 2) {
  result_.types.resize(variantTypeNames.size());
}

TNModelTrain::~TNModelTrain() {
  if (!clone_)
    for (VariantExpression* e : expressions_) delete e;
}

VariantModel* TNModelTrain::clone() { return new TNModelTrain(sources_, expressions_); }

// Only the latest truth record of each pair is remembered, so a call can match only if its truth
// record was the last one added before it. The sort in Engine::process() provides that order.
void TNModelTrain::addLine(int source, const VCFLine& line) {
  const size_t k = size_t(source) / 2;
  const int type = variantTypeOfLine(line);
  const char* ref = line.column(VCFLine::kRef);
  const char* alt = line.column(VCFLine::kAlt);
  Truth& truth = truths_[k];
  if ((*sources_)[size_t(source)].kind == 1) {
    truth.label = 1;
    truth.pos = line.pos;
    truth.end = line.end;
    truth.type = type;
    truth.contig = line.text;
    truth.ref = ref;
    truth.alt = alt;
    return;
  }
  // Types count from 1 here while the result slots count from 0. For source 5 and type 2, the pair
  // is 2, the expression is 3 * 2 + 2 = 8 and the slot is 1.
  Result::TypeData& data = result_.types[size_t(type - 1)];
  std::vector<double> row;
  expressions_[3 * k + size_t(type)]->evaluate(line, row);
  data.rows.push_back(std::move(row));
  // The position test treats both ranges as half-open: truth 100 to 101 overlaps a call at 100 to
  // 101, but not one starting at 101, as 101 < 101 fails. After beginShard() the truth end is 0,
  // which no unsigned position is below, so calls seen before any truth record get label 0.
  const bool same = line.pos < truth.end && truth.pos < line.end && truth.contig == line.text && truth.ref == ref &&
                    truth.alt == alt;
  // Exactly one label is pushed per row, keeping the two deques parallel; training pairs them by
  // index.
  data.labels.push_back(same ? truth.label : 0);
}

void TNModelTrain::beginShard() {
  for (auto& t : result_.types) {
    t.rows.clear();
    t.labels.clear();
  }
  for (Truth& t : truths_) t = Truth();
}

// Swapping with the empty deques of the new result hands the rows over without copying and leaves
// this model empty. The caller owns the returned object.
VariantModel::Result* TNModelTrain::takeResult() {
  auto* r = new Result();
  r->types.resize(result_.types.size());
  for (size_t t = 0; t < result_.types.size(); ++t) {
    r->types[t].rows.swap(result_.types[t].rows);
    r->types[t].labels.swap(result_.types[t].labels);
  }
  return r;
}

// Rows are moved out of the shard's result, whose object stays with the caller. They are appended
// in the order merge() is called, so that order decides the row order training sees.
void TNModelTrain::merge(const Shard&, VariantModel::Result* result) {
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  for (size_t t = 0; t < result_.types.size() && t < r->types.size(); ++t) {
    auto& d = result_.types[t];
    for (auto& row : r->types[t].rows) d.rows.push_back(std::move(row));
    d.labels.insert(d.labels.end(), r->types[t].labels.begin(), r->types[t].labels.end());
  }
}

// ---------------------------------------------------------------------------
// TNModelTrainAlgo

TNModelTrainAlgo::TNModelTrainAlgo(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal), forests_(variantTypeNames.size()) {
  OptionSet set;
  set.addAll(kTnModelTrainOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference, "[algo_options]  \\\n        --param/-p modelParam.json ", &set, kModelUsageForm);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c == 'p') {
      param_.paramPath = optarg;
    } else if (c == 's') {
      // A seed that is no number would silently become 0.
      long v;
      // The value must fit 32 bits because it is narrowed to int32_t below; 2147483648 is refused
      // instead of wrapping to a negative seed.
      if (parse_long(optarg, &v) != 0 || v < INT32_MIN || v > INT32_MAX)
        throw std::invalid_argument(name + ": Invalid seed value " + optarg);
      seed_ = int32_t(v);
    } else {
      throw std::invalid_argument(name + ": unkown option");
    }
  }
  if (optind < argc) throw std::invalid_argument(name + ": extra argument");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  if (param_.paramPath.empty()) throw std::invalid_argument(name + ": no param file available");
  try {
    readParams();
  } catch (...) {
    // A constructor that throws runs no destructor: release what was opened.
    release();
    throw;
  }
  // glibc reads the state record before it fills it: it must start zeroed.
  std::memset(&shuffleState_, 0, sizeof shuffleState_);
  std::memset(shuffleBuffer_, 0, sizeof shuffleBuffer_);
  // The seed is the constant 1024, so the shuffles do not vary with --seed. The state record keeps
  // pointers into shuffleBuffer_, so this object must not be copied or moved once this has run.
  initstate_r(1024, reinterpret_cast<char*>(shuffleBuffer_), sizeof shuffleBuffer_, &shuffleState_);
  // The cast through int64_t extends the sign: a seed of -1 becomes 18446744073709551615, not
  // 4294967295. Changing the casts would change the forests for negative seeds.
  cv::RNG rng{static_cast<uint64_t>(static_cast<int64_t>(seed_))};
  // Runs after readParams(), which may replace the tree count. The default of 100 trees gives 200
  // seeds, all drawn here in one sequence so that they do not depend on how later tasks are
  // scheduled.
  for (int32_t i = 0; i < param_.ntrees * 2; ++i) seeds_.push_back(rng.next());
}

void TNModelTrainAlgo::readParams() {
  std::ifstream in(param_.paramPath);
  nlohmann::json doc = nlohmann::json::parse(in);
  if (!doc.is_object() || !doc.contains("TruthVCF") || !doc.contains("InputVCF"))
    throw std::invalid_argument("Missing required inputs in Model Parameters File.");
  // Both entries are comma-separated lists matched by position: the first truth file belongs to
  // the first call file, and so on.
  param_.truthPaths = splitAtComma(doc["TruthVCF"].get<std::string>());
  param_.callPaths = splitAtComma(doc["InputVCF"].get<std::string>());
  if (param_.truthPaths.size() != param_.callPaths.size())
    throw std::invalid_argument(name + ": Number of thruth VCF files do not match number of training VCF files.");
  claimInput(param_.paramPath);
  for (size_t i = 0; i < param_.truthPaths.size(); ++i) {
    for (const std::string* path : {&param_.truthPaths[i], &param_.callPaths[i]}) claimInput(*path, true);
    for (const std::string* path : {&param_.truthPaths[i], &param_.callPaths[i]})
      if (!checkVcfContigs(context->reference, path->c_str(), true))
        throw std::invalid_argument(name + ": Contigs in vcf " + *path + " are not compatible with reference");
    // Counting down puts the truth set first, at index 2i of sources_, and the call set at 2i + 1.
    // The model finds the pair by source / 2, so reversing this loop would break the expression
    // layout and the labels.
    for (int kind = 1; kind >= 0; --kind) {
      const std::string& path = kind ? param_.truthPaths[i] : param_.callPaths[i];
      // The cache and the header below are each stored in a member list as soon as they exist, so
      // that release() can free them if a later step throws.
      auto* cache = new VCFCache(path.c_str());
      (kind ? truthCaches_ : callCaches_).push_back(cache);
      cache->setThreads(context->pool);
      auto* header = new VCFHeader();
      headers_.push_back(header);
      cache->readHeader(*header);
      sources_.push_back({cache, header, uint32_t(kind), 0});
    }
  }
  if (!doc.contains("Model_Params_File"))
    throw std::invalid_argument(name + ": Please provide a path to output model file by adding Model_Params_File.");
  param_.modelPath = doc["Model_Params_File"].get<std::string>();
  if (doc.contains("Tuning_Info")) {
    param_.tuningPath = doc["Tuning_Info"].get<std::string>();
    param_.tuning = true;
  }
  // A common Features list wins over the separate ones; without it both FeaturesSNP and
  // FeaturesINDEL must be present, as one alone is refused.
  if (doc.contains("Features")) {
    param_.snpFeatures = splitAtComma(doc["Features"].get<std::string>());
    param_.indelFeatures = param_.snpFeatures;
  } else if (doc.contains("FeaturesINDEL") && doc.contains("FeaturesSNP")) {
    param_.snpFeatures = splitAtComma(doc["FeaturesSNP"].get<std::string>());
    param_.indelFeatures = splitAtComma(doc["FeaturesINDEL"].get<std::string>());
  } else {
    throw std::invalid_argument(name + ": Features should be specified in Model Parameters File.");
  }
  if (doc.contains("Preset_Params") && doc["Preset_Params"].is_object()) {
    const nlohmann::json& p = doc["Preset_Params"];
    // A key that is absent leaves the default from Param in place, and the JSON value is converted
    // to the type of the field it fills.
    auto take = [&](const char* key, auto& field) {
      if (p.contains(key)) field = p[key].get<std::remove_reference_t<decltype(field)>>();
    };
    take("max_depth", param_.maxDepth);
    take("min_sample_count", param_.minSampleCount);
    take("regression_accuracy", param_.regressionAccuracy);
    take("use_surrogates", param_.useSurrogates);
    take("max_categories", param_.maxCategories);
    take("cal_var_importance", param_.calVarImportance);
    take("nactive_vars", param_.nactiveVars);
    take("max_num_of_tree_in_the_forest", param_.ntrees);
    take("forest_accuracy", param_.forestAccuracy);
    take("Training_Percentage", param_.trainingPercentage);
    // The value is a fraction, not a percentage: 0.7 is kept, while 70 lies outside the range and
    // becomes 1, as do zero and negative values.
    if (param_.trainingPercentage <= 0 || param_.trainingPercentage > 1) param_.trainingPercentage = 1;
  }
  // Binding needs the headers read above. It also comes before the outputs are claimed, so a
  // feature that does not bind fails before the report file is truncated. The model keeps the
  // address of sources_, which must not change from here on.
  model_ = new TNModelTrain(&sources_, param_.snpFeatures, param_.indelFeatures);
  claimOutput(param_.modelPath);
  if (param_.tuning) {
    // In a driver run the report is written under its temporary name and put
    // in place with the other outputs; written directly it is entered in the
    // cleanup registry (tuningCleanup_) until the model is written.
    const int fd = claimOutput(param_.tuningPath).open(O_WRONLY | O_CREAT | O_TRUNC, &tuningCleanup_);
    if (fd < 0)
      throw std::runtime_error(name + ": Failed to open file " + param_.tuningPath + ": " + std::strerror(errno));
    tuningBuf_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    // The stream was constructed without a buffer and so starts in a failed state; rdbuf() also
    // clears that state, without which no write would get through.
    tuning_.rdbuf(tuningBuf_.get());
  }
}

TNModelTrainAlgo::~TNModelTrainAlgo() { release(); }

// Serves both the destructor and the constructor's error path. Pointers are nulled and lists
// cleared so that a second call has nothing left to delete.
void TNModelTrainAlgo::release() {
  delete model_;
  model_ = nullptr;
  for (VCFCache* c : truthCaches_) delete c;
  for (VCFCache* c : callCaches_) delete c;
  for (VCFHeader* h : headers_) delete h;
  truthCaches_.clear();
  callCaches_.clear();
  headers_.clear();
}

void TNModelTrainAlgo::init() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  // The base refuses sharded and non-traversal runs, which would train on
  // part of the data.
  Algo::init();
  model_->beginShard();
}

void TNModelTrainAlgo::finish() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  for (size_t t = 0; t < variantTypeNames.size(); ++t) {
    std::fprintf(stderr, "Start building %s Model.\n", variantTypeNames[t].c_str());
    trainModel(int(t));
  }
  if (param_.tuning) {
    tuning_.flush();
    // Buffered data may reach the disk only at the flush or the close, so a full disk can show up
    // this late. Both the stream state and the close result are checked before the model is
    // written.
    const bool closed = tuningBuf_->close() != nullptr;
    if (tuning_.fail() || !closed)
      throw std::runtime_error(qv::format("%s: Failed to write tuning report %s", name.c_str(),
                                          param_.tuningPath.c_str()));
  }
  writeModel();
  // Dropped only after writeModel() returns: if that throws, the report is still entered in the
  // registry.
  cleanup::drop(tuningCleanup_);
}

void TNModelTrainAlgo::writeModel() {
  std::vector<ModelDocumentEntry> entries;
  // Index 0 is the SNP forest and takes the SNP features; the other takes the INDEL list. The
  // entries borrow the forest pointers, which forests_ keeps alive during the write.
  for (size_t t = 0; t < forests_.size(); ++t)
    entries.push_back({forests_[t].forest.get(), t == 0 ? param_.snpFeatures : param_.indelFeatures,
                       forests_[t].cutoff, forests_[t].modelType});
  try {
    writeModelFile(param_.modelPath, buildModelDocument(entries));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

void TNModelTrainAlgo::merge(const Shard& shard, Algo::Result* result) {
  // Takes ownership at once, so the result and the model rows inside it are freed on every way
  // out, even if the cast fails or the merge throws.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (r) model_->merge(shard, r->model);
}

Algo::Engine* TNModelTrainAlgo::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// Each draw advances state that has no lock, so calls must not overlap. An added or reordered call
// changes every later shuffle.
int shuffleDraw(TNModelTrainAlgo* algo) {
  int32_t v;
  random_r(&algo->shuffleState_, &v);
  return v;
}

// ---------------------------------------------------------------------------
// Engine

TNModelTrainAlgo::Engine::Engine(WalkerContext* context, TNModelTrainAlgo* a) : Algo::Engine(context, a) {
  // Each engine gets its own copies because it sets the contig and fetches windows on them
  // independently of the other engines.
  for (size_t i = 0; i < a->truthCaches_.size(); ++i) {
    truths_.push_back(new VCFCache(*a->truthCaches_[i]));
    calls_.push_back(new VCFCache(*a->callCaches_[i]));
  }
  model_ = a->model_->clone();
}

TNModelTrainAlgo::Engine::~Engine() {
  delete model_;
  for (VCFCache* c : calls_) delete c;
  for (VCFCache* c : truths_) delete c;
}

void TNModelTrainAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  for (VCFCache* c : calls_) c->setContig(context->shard.contig);
  for (VCFCache* c : truths_) c->setContig(context->shard.contig);
  model_->beginShard();
}

void TNModelTrainAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  for (size_t i = 0; i < calls_.size(); ++i) {
    work_.clear();
    // Here 0 means truth and 1 means call, the reverse of ModelSource::kind, because the number is
    // added to 2i to form the source index.
    for (int kind = 0; kind < 2; ++kind) {
      VCFCache* cache = kind == 0 ? truths_[i] : calls_[i];
      lines_.clear();
      cache->fetch(windowBegin, windowEnd);
      cache->getRecords(windowBegin, windowEnd, lines_);
      // Each record once, in the window where it starts: a record crossing a
      // window border must not become two rows.
      for (VCFLine* l : lines_)
        if (l->pos >= windowBegin) work_.emplace_back(l, int(2 * i) + kind);
    }
    // Truth has the even source index, so at equal position and end it comes before its call. With
    // both at 100 to 101, the truth record is stored first and the call can match it; in the other
    // order the call would get label 0.
    std::stable_sort(work_.begin(), work_.end(), [](const auto& a, const auto& b) {
      if (a.first->pos != b.first->pos) return a.first->pos < b.first->pos;
      if (a.first->end != b.first->end) return a.first->end < b.first->end;
      return a.second < b.second;
    });
    for (const auto& [line, source] : work_) model_->addLine(source, *line);
  }
}

Algo::Result* TNModelTrainAlgo::Engine::takeResult() {
  auto* r = new TNModelTrainAlgo::Result();
  r->model = model_->takeResult();
  return r;
}

static TemplateAlgoBuilder<TNModelTrainAlgo> g_tnModelTrainBuilder("TNModelTrain", "TNModelTrain", kTnModelTrainOptions);
