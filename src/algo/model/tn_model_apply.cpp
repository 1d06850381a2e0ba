/*
 * Scores the records of a VCF with a trained model and writes them all back, with a filter and a
 * probability declared in the header. The constructor parses the options and loads the model, and
 * init opens the final writer. Each engine then works shard by shard through beginShard, process
 * and takeResult, writing to a temporary file. The algorithm's merge adds that file to the final
 * writer and sums the shard's counts, and finish closes the output and prints the summary. Engines
 * have their own counters but share one loaded model.
 */
#include "algo/model/tn_model_apply.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// The short letters are the values the constructor's parse loop compares; an option added here
// without a branch there throws. The null entry ends the table.
const OptionSet::Option kTnModelApplyOptions[] = {
    {"model", required_argument, 'm', "Model File", OptionSet::kInputFile},
    {"vcf", required_argument, 'v', "input vcf file for model prediction", OptionSet::kIndexedInput},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// ---------------------------------------------------------------------------
// TNModelApply

TNModelApply::TNModelApply(const ModelSources* sources, const std::string& modelPath)
    : sources_(sources), model_(new TNModel(sources)) {
  // When load throws, this object's destructor does not run, so the model is freed here before the
  // exception goes on.
  try {
    model_->load(modelPath);
  } catch (...) {
    delete model_;
    throw;
  }
}

// A clone holds the pointer of the instance it came from, so only the instance that loaded the
// model deletes it. That instance must outlive its clones.
TNModelApply::~TNModelApply() {
  if (!clone_) delete model_;
}

VariantModel* TNModelApply::clone() { return new TNModelApply(sources_, model_); }

// Returns true for a rejected record; positives counts the ones that pass.
bool TNModelApply::scoreRecord(const VCFLine& line, VCFRecord& record) {
  model_->predict(line, record);
  const bool rejected = record.hasFilter("MLrejected");
  if (!rejected) ++counts_.positives;
  ++counts_.total;
  return rejected;
}

void TNModelApply::scoreRecords(const VCFLine* const* lines, size_t count, VCFRecord* records) {
  model_->predict(lines, count, records);
  for (size_t i = 0; i < count; ++i)
    if (!records[i].hasFilter("MLrejected")) ++counts_.positives;
  counts_.total += int32_t(count);
}

// Zeroed for each shard, so that takeResult hands over that shard's counts alone and merge adds
// nothing twice.
void TNModelApply::beginShard() { counts_ = Result(); }

VariantModel::Result* TNModelApply::takeResult() {
  auto* r = new Result();
  r->positives = counts_.positives;
  r->total = counts_.total;
  r->rate = counts_.rate;
  return r;
}

void TNModelApply::merge(const Shard&, VariantModel::Result* result) {
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  counts_.positives += r->positives;
  counts_.total += r->total;
  // The rate comes from the summed counts, not from the shards' rates: 30 of 40 and 10 of 60 give
  // 40/100 = 0.4, while averaging 0.75 and 0.17 would give 0.46.
  counts_.rate = float(double(counts_.positives) / double(counts_.total));
}

std::string TNModelApply::summary() {
  return qv::format("Total predicted positive cases: %d, out of total %d records. The rate is %f", counts_.positives,
                    counts_.total, double(counts_.rate));
}

// ---------------------------------------------------------------------------
// TNModelApplyAlgo

TNModelApplyAlgo::TNModelApplyAlgo(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kTnModelApplyOptions);
  // Help returns before any argument is required or any file opened; init and finish return early
  // in that mode too.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference, "[algo_options] --vcf/v input.vcf \\\n        --model/-m model.file output.vcf ", &set,
               kModelUsageForm);
    return;
  }
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c == 'm') {
      modelPath_ = optarg;
    } else if (c == 'v') {
      inputPath_ = optarg;
      if (!checkVcfContigs(context->reference, optarg, false))
        throw std::invalid_argument(name + ": Contigs in vcf " + inputPath_ + " are not compatible with reference");
    } else {
      throw std::invalid_argument(name + ": unkown option");
    }
  }
  // After the options exactly one argument must remain, the output path.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ":missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  if (!context->reference) throw std::invalid_argument(name + ": missing reference");
  outputPath_ = argv[optind];
  if (inputPath_.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
  if (modelPath_.empty()) throw std::invalid_argument(name + ": no model file is provided");
  claimInput(inputPath_, true);
  claimInput(modelPath_);
  claimOutput(outputPath_);
  claimOutput(vcf_index_path(outputPath_));
  // A constructor that throws runs no destructor: the reader goes with it.
  std::unique_ptr<VCFCache> cache(new VCFCache(inputPath_.c_str()));
  cache->readHeader(inputHeader_);
  cache->setThreads(context->pool);
  // The header is passed by address, so it has to be a member that lives as long as the model.
  sources_.scoring.push_back(&inputHeader_);
  model_ = new TNModelApply(&sources_, modelPath_);
  // Ownership moves to the member only once nothing further can throw.
  cache_ = cache.release();
}

TNModelApplyAlgo::~TNModelApplyAlgo() {
  delete model_;
  delete cache_;
  // Still here: the run failed, and the writer drops its output.
  delete writer_;
}

void TNModelApplyAlgo::init() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  Algo::init();
  VCFHeader header;
  // Read again into a local header, so the two added declarations go to the output and leave
  // inputHeader_ as the input had it.
  cache_->readHeader(header);
  header.addItem("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
  header.addInfo("ML_PROB", "1", "Float", "\"Machine learning probability\"");
  writer_ = new VCFWriter(name, IndexOptions("vcf", context->mode != kModeTraversal, false));
  writer_->setThreads(context->pool);
  writer_->open(outputPath_);
  std::vector<Contig> contigs;
  ContigMap contigMap;
  context->reference->getContigs(contigs, contigMap);
  writer_->index()->setContigs(contigs);
  writer_->writeHeader(header);
  model_->beginShard();
}

void TNModelApplyAlgo::finish() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  writer_->close();
  delete writer_;
  // Cleared so that the destructor does not take the finished output for a failed run.
  writer_ = nullptr;
  FILE* info = outputs::info_stream();
  std::fprintf(info, "Output File %s is produced\n", outputPath_.c_str());
  std::fprintf(info, "%s\n", model_->summary().c_str());
  std::fflush(info);
}

// Takes ownership of the result, also when the cast fails and it is deleted unused.
void TNModelApplyAlgo::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) {
    delete result;
    return;
  }
  writer_->addTempFile(r->writerResult, r->path);
  // The temporary file can go only after the writer has taken it in.
  cleanup::remove(r->path);
  model_->merge(shard, r->modelResult);
}

Algo::Engine* TNModelApplyAlgo::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

// ---------------------------------------------------------------------------
// Engine

TNModelApplyAlgo::Engine::Engine(WalkerContext* context, TNModelApplyAlgo* a)
    : Algo::Engine(context, a), header_(&a->inputHeader_), outputPath_(a->outputPath_) {
  // Each engine gets its own reader, writer and counters. The writer exists only after init, so
  // engines that write must be created later than that.
  cache_ = new VCFCache(*a->cache_);
  if (a->writer_) writer_ = a->writer_->clone();
  model_ = a->model_->clone();
}

TNModelApplyAlgo::Engine::~Engine() {
  delete model_;
  delete writer_;
  delete cache_;
}

void TNModelApplyAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  cache_->setContig(context->shard.contig);
  tempPath_ = tempfile(outputPath_, 0);
  writer_->open(tempPath_);
  writer_->beginContig(context->shard.contig);
  model_->beginShard();
  // Nothing is scored yet, so the shard's first window starts a span.
  scoredEnd_ = context->shard.start;
}

void TNModelApplyAlgo::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  // Lines are scored in batches (the forests walk a batch's rows together),
  // then written in their order. A window holds a few dozen records, and a
  // batch that small would pull every tree of the forests through the cache
  // for them: the lines of a span of windows, within the shard, are read and
  // scored at once, and the windows it covers find nothing left to do.
  constexpr size_t kBatch = 1024;
  constexpr uint32_t kSpan = 1 << 17;
  if (windowEnd <= scoredEnd_) return;
  const uint32_t begin = std::max(windowBegin, scoredEnd_);
  // With a shard of 0 to 1,000,000, window 0-1000 scores up to 131072; later windows ending by
  // then return at once, and window 131000-132000 resumes at 131072. The sum is 64-bit so that it
  // cannot wrap near the top of the range, and the outer max keeps the whole window covered.
  const uint32_t end = std::max(windowEnd, uint32_t(std::min<uint64_t>(context->shard.end, uint64_t(begin) + kSpan)));
  scoredEnd_ = end;
  lines_.clear();
  cache_->fetch(begin, end);
  cache_->getRecords(begin, end, lines_);
  // A record reaching into the span from an earlier one was written there.
  std::erase_if(lines_, [&](const VCFLine* line) { return line->pos < begin; });
  // Kept between calls and reused; only the first n entries belong to the current batch. 2500
  // lines make batches of 1024, 1024 and 452.
  if (records_.size() < kBatch) records_.resize(kBatch);
  IOHandle* out = writer_->output();
  for (size_t at = 0; at < lines_.size(); at += kBatch) {
    const size_t n = std::min(kBatch, lines_.size() - at);
    model_->scoreRecords(lines_.data() + at, n, records_.data());
    for (size_t i = 0; i < n; ++i) {
      const VCFRecord& record = records_[i];
      // The entry lives to the end of the loop body, so its lifetime encloses the printing of its
      // record.
      VCFWriter::IndexEntry entry(writer_, record.pos, record.end);
      record.print(out, header_->samples);
    }
  }
  if (out->error())
    throw std::runtime_error(qv::format("%s: Failed to write to file %s: %s\n", algo->name.c_str(),
                                        tempPath_.c_str(), out->strerror()));
}

Algo::Result* TNModelApplyAlgo::Engine::takeResult() {
  auto* r = new TNModelApplyAlgo::Result();
  r->path = tempPath_;
  r->writerResult = new VCFWriter::Result();
  // The contig is ended, filling writerResult, before the writer closes.
  writer_->endContig(r->writerResult);
  writer_->close();
  r->modelResult = model_->takeResult();
  return r;
}

// Constructing this static object registers the algorithm under its name, with no call from
// elsewhere in the file.
static TemplateAlgoBuilder<TNModelApplyAlgo> g_tnModelApplyBuilder("TNModelApply", "Pelwick", kTnModelApplyOptions);
