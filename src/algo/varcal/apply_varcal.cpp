/*
 * Joins each variant record of the input VCF to the recalibration line with the same start and
 * end, then rewrites its INFO and FILTER from the joined score. The constructor parses and checks
 * the options, init loads the models and writes the header, and each engine then works on its own
 * writer, reader and model copies, one temporary file per shard. takeResult hands over the file's
 * path and the miss counts, merge adds them to the shared writer and totals, and finish closes the
 * output. Engines must be created after init, since their copies take over the kept tranches and
 * the settled cutoff. The order of models_ is shared by the engines and indexes the miss counts.
 */
#include "algo/varcal/apply_varcal.h"

#include <getopt.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "algo/varcal/variant_data.h"
#include "output/cleanup_registry.h"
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

namespace {

// The constructor handles vcf, vqsr_model and ignore_input_filters itself and passes any other
// name on to RecalModel::parseParams, which rejects keys it doesn't know. A new model option
// therefore needs an entry here and a branch there.
const OptionSet::Option kApplyVarcalOptions[] = {
    {"vcf", required_argument, 'v', "VCF file", OptionSet::kIndexedInput},
    {"var_type", required_argument, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", required_argument, 0, "Recalibration file, output from algo VarCal ", OptionSet::kIndexedInput},
    {"vqsr_model", required_argument, 0, nullptr},
    {"ignore_input_filters", required_argument, 0, nullptr},
    {"tranches_file", required_argument, 0, "Tranches file, output from algo VarCal", OptionSet::kInputFile},
    {"sensitivity", required_argument, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Named in the message about mixing --vqsr_model with the single-model options, which indexes
// exactly five entries. The names have to stay the keys parseParams accepts.
const char* const kModelKeys[] = {"var_type", "recal", "tranches_file", "sensitivity", "vqslod_cutoff"};

// One header line of any length (newline kept): its length, 0 at the end,
// -1 on a read failure.
int64_t readLine(IOHandle* in, std::string& line) {
  // The buffer is reused from line to line, so it must start empty.
  line.clear();
  char buf[4096];
  while (true) {
    // A line longer than the buffer arrives in pieces: 10000 bytes come as 4095, 4095 and 1810,
    // and only the piece that ends in a newline stops the loop. A last line without a newline ends
    // at the next read of 0 and is still returned with its length.
    const int64_t n = in->read_until(buf, 4095, '\n');
    if (n < 0) return -1;
    if (n == 0) break;
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') break;
  }
  return int64_t(line.size());
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

// Works on the text after "=<" and cuts it at commas outside quotes. For "##FILTER=<ID=LowQ>" the
// body is "ID=LowQ", the end of the body at 7 closes the only field, and the 4 characters from 3
// on give "LowQ". The ID need not be the first field.
std::string headerId(const std::string& line) {
  const size_t open = line.find("=<");
  if (open == std::string::npos) return "";
  std::string body = line.substr(open + 2);
  // The newline goes first, because the closing bracket is only the last character once it is
  // gone.
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (!body.empty() && body.back() == '>') body.pop_back();
  bool quoted = false;
  size_t start = 0;
  // Runs one step past the last character so that the final field, which no comma ends, is
  // examined too.
  for (size_t i = 0; i <= body.size(); ++i) {
    // A quote after a backslash is part of the text and doesn't open or close a quoted stretch.
    if (i < body.size() && body[i] == '"' && (i == 0 || body[i - 1] != '\\')) quoted = !quoted;
    if (i == body.size() || (body[i] == ',' && !quoted)) {
      if (body.compare(start, 3, "ID=") == 0) return body.substr(start + 3, i - start - 3);
      start = i + 1;
    }
  }
  return "";
}

// ---------------------------------------------------------------------------
// RecordView

void RecordView::load(const VCFLine& l) {
  // Only the pointer is kept, so the parsed line must outlive the view: apply and text read its
  // position and columns later.
  line = &l;
  typeMask = variantTypeBits(l.column(VCFLine::kRef), l.column(VCFLine::kAlt));
  // One view is reused for many records; without clearing, filters and INFO keys of the previous
  // record would leak into this one.
  filters.clear();
  split_string(l.column(VCFLine::kFilter), ";", filters);
  info.clear();
  const char* in = l.column(VCFLine::kInfo);
  // "." is no key: a record without INFO gains only what the recal file adds.
  if (strcmp(in, ".") != 0) split_map(in, ";", "=", info);
}

void RecordView::addFilter(const std::string& value) {
  if (filters.empty()) {
    filters.push_back(value);
    return;
  }
  const std::string& first = filters[0];
  // Only the first entry decides whether the list counts as passing. Replacing the list instead of
  // appending avoids a contradictory value such as "PASS;LOW_VQSLOD".
  if (first.empty() || first == "." || strcasecmp(first.c_str(), "PASS") == 0) {
    filters.clear();
    filters.push_back(value);
    return;
  }
  if (std::find(filters.begin(), filters.end(), value) == filters.end()) filters.push_back(value);
}

std::string RecordView::text(bool raw) const {
  // Positions are held 0-based and VCF text is 1-based, hence the added 1.
  std::string s = qv::format("%s\t%u", line->text, line->pos + 1);
  int last = VCFLine::kID - 1;
  // Finds the last column that holds text, so that a short record gets no trailing tabs. Empty
  // columns before it are still written, which keeps the later ones in place.
  for (int c = VCFLine::kID; c <= VCFLine::kSamples; ++c)
    if (*line->column(VCFLine::Column(c)) != '\0') last = c;
  // A record whose INFO was absent still shows what the recal file added.
  if (!raw && !info.empty()) last = std::max(last, int(VCFLine::kInfo));
  for (int c = VCFLine::kID; c <= last; ++c) {
    s += '\t';
    if (!raw && c == VCFLine::kFilter) {
      if (filters.empty()) {
        s += "PASS";
      } else {
        for (size_t i = 0; i < filters.size(); ++i) {
          if (i) s += ';';
          s += filters[i];
        }
      }
    } else if (!raw && c == VCFLine::kInfo) {
      if (info.empty()) s += '.';
      bool first = true;
      for (const auto& [k, v] : info) {
        if (!first) s += ';';
        first = false;
        s += k;
        // A flag is stored with an empty value and goes out as the bare key, "DB" and not "DB=".
        if (!v.empty()) {
          s += '=';
          s += v;
        }
      }
    } else {
      s += line->column(VCFLine::Column(c));
    }
  }
  s += '\n';
  return s;
}

// ---------------------------------------------------------------------------
// RecalModel

RecalModel::~RecalModel() { delete reader; }

// Runs after load, so the copy receives tranches already cut to the sensitivity and a cutoff
// already settled, and never needs load itself. The contig and the fetched lines aren't copied:
// the copy starts with an empty contig, which makes its first fetchWindow position its reader. The
// caller owns the result.
RecalModel* RecalModel::copy() const {
  auto* m = new RecalModel();
  m->name = name;
  m->parameters = parameters;
  m->varType = varType;
  m->recalPath = recalPath;
  m->tranchesPath = tranchesPath;
  m->tranches = tranches;
  m->sensitivity = sensitivity;
  m->cutoff = cutoff;
  if (reader) m->reader = new VCFCache(*reader);
  return m;
}

bool RecalModel::parseParams(const std::map<std::string, std::string>& map) {
  parameters = map;
  bool ok = true;
  const char* who = name.c_str();
  // Errors only clear the flag and the loop goes on, so one run reports all the bad keys and
  // values together.
  for (const auto& [key, value] : map) {
    const char* k = key.c_str();
    const char* v = value.c_str();
    if (key == "var_type") {
      varType = parseModelType(v);
      if (varType == 0) {
        std::fprintf(stderr, ERRFMT("%s: Invalid %s value %s\n"), who, k, v);
        ok = false;
      }
    } else if (key == "recal") {
      recalPath = value;
    } else if (key == "tranches_file") {
      tranchesPath = value;
    } else if (key == "sensitivity") {
      const int rc = parse_double_range(v, 0.0, 100.0, &sensitivity);
      // EINVAL is text that is no number; any other failure is reported as a number outside 0 to
      // 100. That range is also what lets a negative sensitivity mean "not given".
      if (rc == EINVAL) {
        std::fprintf(stderr, ERRFMT("%s: Invalid %s value %s\n"), who, k, v);
        ok = false;
      } else if (rc != 0) {
        std::fprintf(stderr, ERRFMT("%s: %s val %s is out of range [%s, %s]\n"), who, k, v,
                     qv::format("%f", 0.0).c_str(), qv::format("%f", 100.0).c_str());
        ok = false;
      }
    } else if (key == "vqslod_cutoff") {
      if (parse_double(v, &cutoff) != 0) {
        std::fprintf(stderr, ERRFMT("%s: Invalid %s value %s\n"), who, k, v);
        ok = false;
      }
    } else {
      std::fprintf(stderr, ERRFMT("%s: Unknown param %s\n"), who, k);
      ok = false;
    }
  }
  // Checked on the map and not on the members, since varType has a usable default that would hide
  // a missing var_type. The constructor relies on this when it reads the key back.
  for (const char* required : {"recal", "var_type", "tranches_file"})
    if (map.find(required) == map.end()) {
      std::fprintf(stderr, ERRFMT("%s: Missing param %s\n"), who, required);
      ok = false;
    }
  return ok;
}

bool RecalModel::load() {
  bool ok = true;
  if (sensitivity >= 0 && cutoff != kUnset) {
    std::fprintf(stderr, ERRFMT("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), name.c_str());
    ok = false;
  }
  // With neither option given the model works by cutoff at 0, so records with a negative VQSLOD
  // get LOW_VQSLOD.
  if (sensitivity < 0 && cutoff == kUnset) cutoff = 0.0;
  tranches = readTranchesFile(tranchesPath);
  if (!tranches.empty()) {
    std::vector<Tranche> kept;
    // Sensitivity 99 keeps targets such as 100, 99.9 and 99 and drops 90. The order is kept, so
    // the last tranche left is the one closest to the chosen sensitivity, and filterFor takes it
    // as the passing one.
    for (const Tranche& t : tranches)
      if (sensitivity < 0 || t.targetTruthSensitivity >= sensitivity) kept.push_back(t);
    tranches.swap(kept);
  }
  if (tranches.empty()) {
    std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
    // A sensitivity that no tranche reaches would pass every finite VQSLOD.
    if (sensitivity >= 0) ok = false;
  }
  if (!recalPath.empty()) reader = new VCFCache(recalPath.c_str());
  return ok;
}

// Tranches run from the highest target to the lowest, so minVQSLod is expected to rise with the
// index. With minimums -5, 0 and 3, a score of 4 passes, 1 gets the name of tranche 1, -2 that of
// tranche 0, and -7 that of tranche 0 with "+" appended.
std::string RecalModel::filterFor(double x) const {
  std::string f;
  if (trancheMode()) {
    const size_t n = tranches.size();
    if (x >= tranches[n - 1].minVQSLod) {
      f = "PASS";
    } else {
      // Starts at n - 2 because the last tranche was just tested, and walks towards lower
      // minimums, so the first hit is the strictest tranche the score reaches. With a single
      // tranche the body never runs.
      for (size_t i = n - 1; i-- > 0;)
        if (x >= tranches[i].minVQSLod) {
          f = tranches[i].name;
          break;
        }
      if (f.empty()) f = tranches[0].name + "+";
    }
  } else {
    // The comparison is strict: a score equal to the cutoff passes.
    f = x < cutoff ? "LOW_VQSLOD" : "PASS";
  }
  return f.empty() ? "PASS" : f;
}

// Has to name every value filterFor can return, or records would carry a FILTER the header doesn't
// declare. The ranges and the "+" suffix are therefore built from the same tranches in the same
// order.
std::vector<std::pair<std::string, std::string>> RecalModel::filterLines() const {
  std::vector<std::pair<std::string, std::string>> out;
  char buf[4096];
  if (sensitivity >= 0) {
    const size_t n = tranches.size();
    // Stops before the last tranche, whose records are PASS and need no line of their own. Three
    // tranches give two range lines, and the "+" line follows below.
    for (size_t i = 0; i + 1 < n; ++i) {
      std::snprintf(buf, sizeof buf,
                    "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x < "
                    "%f\">\n",
                    tranches[i].name.c_str(), variantTypeName(tranches[i].model), tranches[i].minVQSLod,
                    tranches[i + 1].minVQSLod);
      out.emplace_back(tranches[i].name, buf);
    }
    if (n >= 1) {
      std::snprintf(buf, sizeof buf,
                    "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                    tranches[0].name.c_str(), variantTypeName(tranches[0].model), tranches[0].minVQSLod);
      out.emplace_back(tranches[0].name + "+", buf);
    }
  } else {
    std::snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", cutoff);
    out.emplace_back("LOW_VQSLOD", buf);
  }
  out.emplace_back("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
  return out;
}

// Must run for a window before apply is called on its records, as apply only looks into the lines
// gathered here. Each call drops those of the window before; without a reader both containers stay
// empty and nothing matches.
void RecalModel::fetchWindow(const char* contig, uint32_t begin, uint32_t end) {
  lines_.clear();
  byPosition_.clear();
  if (!reader) return;
  // The reader is moved only when the contig changes, so consecutive windows of one contig don't
  // reset it.
  if (contig_ != contig) {
    reader->setContig(contig);
    contig_ = contig;
  }
  reader->fetch(begin, end);
  reader->getRecords(begin, end, lines_);
  // Keys are 0-based starts and values are indexes into lines_, so the two containers must be
  // refilled together.
  for (size_t i = 0; i < lines_.size(); ++i) byPosition_.emplace(int32_t(lines_[i]->pos), int32_t(i));
}

bool RecalModel::apply(RecordView& record) const {
  bool matched = false;
  // Several recal lines can share a start, for instance an SNP and a deletion, so the end has to
  // tell them apart.
  auto range = byPosition_.equal_range(int32_t(record.line->pos));
  for (auto it = range.first; it != range.second; ++it) {
    const VCFLine* recal = lines_[size_t(it->second)];
    std::map<std::string, std::string> pairs;
    split_map(recal->column(VCFLine::kInfo), ";", "=", pairs);
    auto end = pairs.find("END");
    // A line without END or VQSLOD can't be matched or scored; the search goes on with the next
    // line at the position.
    if (end == pairs.end() || pairs.find("VQSLOD") == pairs.end()) continue;
    // END in the text is 1-based and inclusive, which is the same number as a 0-based exclusive
    // end, so no adjustment is needed. Three reference bases from position 100 cover 0-based [99,
    // 102) and carry END=102.
    if (std::strtol(end->second.c_str(), nullptr, 10) != long(record.line->end)) continue;
    for (const auto& kv : pairs) record.info.insert(kv);
    record.info.erase("END");
    matched = true;
    break;
  }
  auto lod = record.info.find("VQSLOD");
  if (lod != record.info.end()) record.addFilter(filterFor(std::strtod(lod->second.c_str(), nullptr)));
  return matched;
}

// ---------------------------------------------------------------------------
// ApplyVarCal

ApplyVarCal::ApplyVarCal(DriverContext* context, int argc, char** argv) : Algo(context, argv[0], 1 << kModeTraversal) {
  commandLine_ = algoCommandLine(context, argc, argv);
  OptionSet set;
  set.addAll(kApplyVarcalOptions);
  // Help returns before any option is parsed or a writer made, which leaves the pointers null and
  // outputPath_ empty; report tests the latter.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReference,
               "--vcf input.vcf --var_type SNP \\\n"
               "         --recal recal.vcf --sensitivity 99 \\\n"
               "         --tranches_file tranches_file [algo_options] output.recal.vcf",
               &set);
    return;
  }
  std::map<std::string, std::string> single;
  // A constructor that throws doesn't get its destructor run, so the models collected so far are
  // freed here before the exception leaves.
  auto fail = [&](const std::string& message) {
    for (RecalModel* m : models_) delete m;
    models_.clear();
    throw std::invalid_argument(message);
  };
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'v')
      opt = "vcf";
    else if (c == 0)
      opt = set.options()[size_t(idx)].name;
    else
      fail(name + ": unknown option");
    if (opt == "vcf") {
      vcfPath_ = optarg;
      if (!checkVcfContigs(context->reference, optarg, true))
        fail(name + ": Contigs in vcf " + vcfPath_ + " are not compatible with reference");
    } else if (opt == "vqsr_model") {
      auto model = std::make_unique<RecalModel>();
      std::map<std::string, std::string> map;
      split_map(optarg, ",", "=", map);
      if (!model->parseParams(map))
        fail(qv::format(ERRFMT("%s: Failed to parse recal model \"%s\"\n"), name.c_str(), optarg));
      const std::string typeText = map["var_type"];
      model->name = "vqsl_model_" + typeText;
      // Variant classes are bits, and no two models may share one. That guarantees that at most
      // one model applies to a record, so its FILTER doesn't depend on the order of the options.
      for (RecalModel* m : models_) {
        const std::string other = m->parameters.at("var_type");
        if (m->varType == model->varType)
          fail(qv::format(ERRFMT("%s: Duplicated vqsr model for var_type %s\n"), name.c_str(), typeText.c_str()));
        if (m->varType & model->varType)
          fail(qv::format(ERRFMT("%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n"),
                          name.c_str(), typeText.c_str(), other.c_str()));
      }
      models_.push_back(model.release());
    } else if (opt == "ignore_input_filters") {
      std::vector<std::string> pieces;
      split_string(optarg, ",", pieces);
      for (const std::string& p : pieces)
        if (p != ".") ignoredFilters_.insert(p);
    } else {
      single[opt] = optarg;
    }
  }
  // After parsing, optind points at the first word that is no option; exactly one, the output
  // path, may remain.
  const int left = argc - optind;
  if (left < 1) fail(name + ": missing output file");
  if (left > 1) fail(name + ": extra argument after output");
  if (!context->reference) fail(name + ": missing reference");
  if (vcfPath_.empty()) fail(name + ": missing input vcf file");
  if (models_.empty()) {
    auto model = std::make_unique<RecalModel>();
    model->name = name;
    // The SNP default holds only for the single-model options. A --vqsr_model string must name its
    // var_type, or parseParams refuses it.
    if (single.find("var_type") == single.end()) single["var_type"] = "SNP";
    if (!model->parseParams(single)) fail(qv::format(ERRFMT("%s: Failed to parse recal model\n"), name.c_str()));
    models_.push_back(model.release());
  } else if (!single.empty()) {
    fail(qv::format(ERRFMT("%s: --vqsr_model and other options in [%s, %s, %s, %s, %s] are exclusive\n"), name.c_str(),
                    kModelKeys[0], kModelKeys[1], kModelKeys[2], kModelKeys[3], kModelKeys[4]));
  }
  outputPath_ = argv[optind];
  claimInput(vcfPath_, true);
  for (const RecalModel* m : models_) {
    claimInput(m->recalPath, true);
    claimInput(m->tranchesPath);
  }
  // The model files are read in the first task; one that is missing or
  // unreadable is a set-up error, found here before any work.
  for (const RecalModel* m : models_) {
    // The tranches are read only to see that they can be, and load reads them again. The exception
    // is turned into invalid_argument, the type the other option errors use, with the algorithm's
    // name in front.
    try {
      if (!m->tranchesPath.empty()) readTranchesFile(m->tranchesPath);
    } catch (const std::exception& e) {
      throw std::invalid_argument(name + ": " + e.what());
    }
    if (!m->recalPath.empty()) VCFCache probe(m->recalPath.c_str());
  }
  claimOutput(outputPath_);
  claimOutput(vcf_index_path(outputPath_));
  context->reference->getContigs(contigs_, contigMap_);
  writer_ = new VCFWriter(name, IndexOptions("vcf", context->mode == kModeSharded, false));
}

// After a completed finish these pointers are null and the list is empty, so nothing is deleted
// twice.
ApplyVarCal::~ApplyVarCal() {
  for (RecalModel* m : models_) delete m;
  delete input_;
  // Still here: the run failed, and the writer drops its output.
  delete writer_;
}

void ApplyVarCal::init() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  Algo::init();
  input_ = new VCFCache(vcfPath_.c_str());
  input_->setThreads(context->pool);
  writer_->setThreads(context->pool);
  // Each model is loaded before writeHeader runs, because filterLines needs the final tranches and
  // cutoff. load also creates the reader that the thread pool is given to.
  for (RecalModel* m : models_) {
    if (!m->load()) throw std::runtime_error(qv::format(ERRFMT("%s: Failed to load vqsr model\n"), m->name.c_str()));
    // The recalibration file runs alongside the input.
    if (m->reader) m->reader->setThreads(context->pool);
  }
  writeHeader();
}

void ApplyVarCal::writeHeader() {
  writer_->open(outputPath_);
  writer_->index()->setContigs(contigs_);
  IOHandle* out = writer_->output();
  // Both maps are keyed by ID and filled with emplace, which keeps the first line for an ID. The
  // models' lines go in before the input's, so theirs win and no ID is declared twice; the output
  // comes in byte order of the IDs.
  std::map<std::string, std::string> filterLines, infoLines;
  std::vector<std::string> commandLines;
  std::string line;
  // Feeds a file's lines one at a time to the callback until it returns false or the file ends.
  // All calls share one line buffer, so a callback must copy what it wants to keep.
  auto readHeaderOf = [&](const std::string& path, auto&& onLine) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) throw std::runtime_error(name + ": Failed to open file " + path + ", " + std::strerror(errno));
    while (true) {
      const int64_t n = readLine(in.get(), line);
      if (n < 0) throw std::runtime_error(name + ": Failed to read from file " + path + ", " + in->strerror());
      if (n == 0) break;
      if (!onLine(line)) break;
    }
    if (in->error()) throw std::runtime_error(name + ": " + in->strerror());
  };
  for (RecalModel* m : models_) {
    if (!m->recalPath.empty())
      readHeaderOf(m->recalPath, [&](const std::string& l) {
        if (startsWith(l, "#CHROM")) return false;
        if (startsWith(l, "##INFO")) infoLines.emplace(headerId(l), l);
        if (startsWith(l, "##QuorvaneCommandLine")) commandLines.push_back(l);
        return true;
      });
    for (auto& [id, text] : m->filterLines()) filterLines.emplace(id, text);
  }
  const std::string ownLine = commandLineHeaderLine(name, commandLine_);
  bool inBlock = false, written = false;
  auto put = [&](const std::string& s) {
    if (out->puts(s.c_str()) < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write vcf header to file %s, %s\n"), name.c_str(),
                                          outputPath_.c_str(), out->strerror()));
  };
  // Writes the command lines found in the recal files, then this run's own, so that the header
  // lists the steps in the order they ran.
  auto putCommandLines = [&] {
    for (const std::string& l : commandLines) put(l);
    put(ownLine);
    written = true;
  };
  readHeaderOf(vcfPath_, [&](const std::string& l) {
    if (startsWith(l, "#CHROM")) {
      // INFO and FILTER lines are held back until here, since only now are those of the input
      // merged with those of the models. They have to be written before the column line, which
      // ends the header.
      for (const auto& kv : filterLines) put(kv.second);
      for (const auto& kv : infoLines) put(kv.second);
      if (!written) putCommandLines();
      put(l.back() == '\n' ? l : l + "\n");
      return false;
    }
    // The new command lines go right after the input's first block of them, at the first other
    // line that follows. If there is no such block, or it runs up to the column line, they are
    // written just before that line instead.
    const bool isCommandLine = l.find("CommandLine.") != std::string::npos;
    if (isCommandLine) {
      inBlock = true;
    } else if (inBlock && !written) {
      putCommandLines();
    }
    if (startsWith(l, "##INFO"))
      infoLines.emplace(headerId(l), l);
    else if (startsWith(l, "##FILTER"))
      filterLines.emplace(headerId(l), l);
    else
      put(l);
    return true;
  });
}

void ApplyVarCal::finish() {
  if (modeMask & int32_t(1u << kModeHelp)) return;
  // A call set that is not the one the model scored passes unfiltered
  // records silently otherwise.
  for (size_t i = 0; i < unmatched_.size() && i < models_.size(); ++i)
    if (unmatched_[i] > 0 && !models_[i]->recalPath.empty())
      std::fprintf(stderr, "Warning: %lu %s record%s had no recal record in %s; FILTER left as it was\n",
                   (unsigned long)unmatched_[i], variantTypeName(models_[i]->varType), unmatched_[i] == 1 ? "" : "s",
                   models_[i]->recalPath.c_str());
  delete input_;
  input_ = nullptr;
  for (RecalModel* m : models_) delete m;
  models_.clear();
  writer_->close();
  delete writer_;
  // Cleared because the destructor deletes whatever writer is left and treats it as the sign of a
  // failed run.
  writer_ = nullptr;
}

void ApplyVarCal::merge(const Shard&, Algo::Result* result) {
  // Takes ownership of the result. When the cast fails the smart pointer is empty, so the original
  // pointer has to be deleted by hand.
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) {
    delete result;
    return;
  }
  writer_->addTempFile(r.get(), r->path);
  // The temporary file may go only after the writer has been given it in the line above.
  cleanup::remove(r->path);
  // The totals start out empty and take their size, one count per model, from the first shard
  // merged.
  if (unmatched_.size() < r->unmatched.size()) unmatched_.resize(r->unmatched.size(), 0);
  for (size_t i = 0; i < r->unmatched.size(); ++i) unmatched_[i] += r->unmatched[i];
}

Algo::Engine* ApplyVarCal::createEngine(WalkerContext* context, int) { return new Engine(context, this); }

void ApplyVarCal::report(RunStatistics& stats) {
  if (outputPath_.empty()) return;
  stats.add("output file size", qv::format("%ld", long(Algo::outputSize(outputPath_))));
}

// ---------------------------------------------------------------------------
// Engine

ApplyVarCal::Engine::Engine(WalkerContext* context, ApplyVarCal* a) : Algo::Engine(context, a) {
  // The engine owns all of these and shares no reader or writer with other engines. The models
  // keep the order of the algorithm's list, so count i here and total i in merge belong to the
  // same model.
  writer_ = a->writer_->clone();
  if (a->input_) input_ = new VCFCache(*a->input_);
  for (const RecalModel* m : a->models_) models_.push_back(m->copy());
  unmatched_.assign(models_.size(), 0);
}

ApplyVarCal::Engine::~Engine() {
  for (RecalModel* m : models_) delete m;
  delete input_;
  delete writer_;
}

void ApplyVarCal::Engine::beginShard() {
  Algo::Engine::beginShard();
  auto* a = static_cast<ApplyVarCal*>(algo);
  // Each shard gets a new file, whose path goes to merge through takeResult. Only the input reader
  // is set to the contig here; the models do it themselves in fetchWindow.
  tempPath_ = tempfile(a->outputPath_, 0);
  writer_->open(tempPath_);
  writer_->beginContig(context->shard.contig);
  input_->setContig(context->shard.contig);
}

void ApplyVarCal::Engine::process(uint32_t windowBegin, uint32_t windowEnd) {
  static ProfileCounter* counter = get_profile_counter("fetch_db");
  ProfileTimer timer(counter);
  regionBegin = windowEnd;
  for (RecalModel* m : models_) m->fetchWindow(context->shard.contig, windowBegin, windowEnd);
  lines_.clear();
  input_->fetch(windowBegin, windowEnd);
  input_->getRecords(windowBegin, windowEnd, lines_);
  IOHandle* out = writer_->output();
  RecordView record;
  for (const VCFLine* line : lines_) {
    // A record belongs to the window that holds its start. A deletion over [995, 1005) also
    // overlaps the window [1000, 2000) but is skipped there; otherwise it would be written twice.
    if (line->pos < windowBegin || line->pos >= windowEnd) continue;
    record.load(*line);
    if (record.typeMask != 0) {
      // A record with both SNP and indel alleles counts as an indel, so it is scored by one model
      // only. A miss is counted for that model alone.
      const int cls = (record.typeMask & kTypeIndel) ? 2 : 1;
      for (size_t i = 0; i < models_.size(); ++i)
        if ((models_[i]->varType & cls) && !models_[i]->apply(record)) ++unmatched_[i];
    }
    // Records without a variant type met no model, so their FILTER and INFO are copied as read and
    // not rebuilt from the view.
    const std::string text = record.text(record.typeMask == 0);
    // Lives until the end of the loop body and so spans the write below; it has to be constructed
    // before the record's bytes go out.
    VCFWriter::IndexEntry entry(writer_, line->pos, line->end);
    if (out->write(text.data(), int64_t(text.size())) < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), algo->name.c_str(),
                                          tempPath_.c_str(), out->strerror()));
  }
}

Algo::Result* ApplyVarCal::Engine::takeResult() {
  auto* r = new ApplyVarCal::Result();
  r->path = tempPath_;
  r->unmatched = unmatched_;
  // Counts are handed over per shard and summed in merge, so they restart at zero; otherwise an
  // engine's next shard would count the earlier misses again.
  unmatched_.assign(models_.size(), 0);
  writer_->endContig(r);
  writer_->close();
  return r;
}

static TemplateAlgoBuilder<ApplyVarCal> g_applyVarCalBuilder("ApplyVarCal", "VarCal", kApplyVarcalOptions);
