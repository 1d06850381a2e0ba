/*
 * Turns command-line options and a list of GVCF files into the state the joint genotyping engines
 * work from: open readers, one merged output header, a column-to-sample map per input and a ploidy
 * per merged sample. The constructor parses, claims and probes the files, then calls
 * mergeVCFHeaders, which spreads readInputHeaders over the thread pool and folds the partial
 * headers together in input order. Engines are created from these tables afterwards, so the header
 * merge has to be complete first. Merging of partial outputs takes a separate path that returns
 * before any GVCF is opened.
 */
#include "algo/vcall/joint_caller.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

#include "readdata/index/genome_index.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_fit.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"

namespace {

// Entries with a letter in the third field come back from parse as that letter, the others as 0
// with their table index. The constructor then matches on the long name, so a new entry also needs
// its own branch there.
const OptionSet::Option kJointCallerOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file", OptionSet::kIndexedInput},
    {"vcf", required_argument, 'v', "Input gVCF file", OptionSet::kIndexedInput},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"max_alt_alleles", required_argument, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", no_argument, 0, nullptr},
    {"split_by_sample", required_argument, 0, nullptr, OptionSet::kInputFile},
    {"uniquify_samples", no_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// A plain header line whose text begins with "GVCFBlock".
bool hasBlockLine(const VCFHeader& h) {
  for (const std::string& l : h.lines)
    if (l.compare(0, 9, "GVCFBlock") == 0) return true;
  return false;
}

// Only the presence of the item matters here, so the position findItem reports through pos is
// dropped.
bool hasItem(const VCFHeader& h, const char* key, const char* id) {
  int pos = 0;
  return h.findItem(key, id, pos) != nullptr;
}

}  // namespace

// An empty value gives 1, not 0, which is why callers test the value's length before they ask.
// "./." gives 2 and a lone "." gives 1.
int32_t gtPloidy(const char* value, int32_t length) {
  int32_t n = 1;
  for (int32_t k = 0; k < length; ++k)
    if (value[k] == '/' || value[k] == '|') ++n;
  return n;
}

// May run for several ranges at once. It writes readers and sampleMaps only at indices in [first,
// last), so both must already have their full size, while target and ploidies must belong to the
// calling task alone.
void readInputHeaders(const std::vector<std::string>& paths, size_t first, size_t last,
                      std::vector<std::unique_ptr<VCFCache>>& readers, VCFHeader& target,
                      std::vector<std::vector<int>>& sampleMaps, std::vector<int32_t>& ploidies,
                      const std::vector<Contig>& contigs, const ContigMap& contigMap) {
  std::vector<char> buffer;
  for (size_t i = first; i < last; ++i) {
    const std::string& path = paths[i];
    readers[i] = std::make_unique<VCFCache>(path.c_str());
    VCFHeader local;
    VCFLine* line = readers[i]->readFirstLine(local, buffer);
    if (!readers[i]->matchContigs(local, contigs, contigMap, true))
      throw std::invalid_argument("contigs in vcf " + path + " are not compatible with the reference");
    requireRecordContigsInReference(*readers[i], contigMap);
    // Three marks together make a GVCF here: the NON_REF ALT item, the END INFO item and a
    // GVCFBlock line. One missing mark rejects the file.
    if (!hasItem(local, "ALT", "NON_REF") || !hasItem(local, "INFO", "END") || !hasBlockLine(local))
      throw std::invalid_argument("Input file " + path + " is not a gvcf file");
    std::vector<int>& map = sampleMaps[i];
    map.clear();
    std::string contig;
    // A contig line outside the assembly the file's records use escapes the
    // contig check above; the merge then meets it.
    if (!target.merge(local, map, &contig))
      throw std::invalid_argument(
          "Incompatible input file " + path + "\n" + path + " declares contig " + contig +
          ", which the reference does not have; give the file made against this reference");
    // An input without sample columns has no ploidy to set, and max_element below would return the
    // end iterator of an empty map.
    if (map.empty()) continue;
    const int m = *std::max_element(map.begin(), map.end());
    // Grows the table to reach the highest target index, with 2 for new samples and older entries
    // kept. Two known samples and a map of {2, 3} give four entries.
    if (int(ploidies.size()) < m + 1) ploidies.resize(size_t(m) + 1, 2);
    if (!line) continue;
    // The ploidy of each sample is the allele count of its first GT.
    int32_t gtIndex = -1;
    // The place of GT in the FORMAT column is the same for each sample of the line, so it is
    // looked up once through column 0.
    for (VCFFieldIterator it(*line, 0); it.index != -1; it.next())
      if (it.keyLength == 2 && std::strncmp(it.key, "GT", 2) == 0) gtIndex = it.index;
    if (gtIndex < 0) continue;
    for (size_t j = 0; j < map.size(); ++j) {
      if (map[j] < 0) continue;
      for (VCFFieldIterator it(*line, int32_t(j)); it.index != -1; it.next()) {
        if (it.index != gtIndex) continue;
        // An empty GT leaves the default of 2 in place. The header was merged earlier because the
        // ploidy is stored under the target index, not the input's column.
        if (it.value && it.valueLength > 0) ploidies[size_t(map[j])] = gtPloidy(it.value, it.valueLength);
        break;
      }
    }
  }
}

// Leaves early in three cases: help, merging partial files, and a run without traversal. Only the
// last path reads the input headers, and faults on the way are raised as exceptions rather than
// returned.
VURUzidud::VURUzidud(DriverContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  OptionSet set;
  set.addAll(kJointCallerOptions);
  // Help is answered before parsing, so it needs neither an output name nor a reference.
  if (ctx->mode == kModeHelp) {
    printUsage(kUsageReference,
               "-v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n"
               "  driver -r reference.fasta [driver_options] \\\n"
               "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...",
               &set);
    return;
  }
  setCommandLine(argc, argv);
  // Throws in all cases, so code after a call to it can rely on the tested condition.
  auto fail = [&](const std::string& text) { throw std::invalid_argument(name + ": " + text); };
  std::string splitFile;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 'v') opt = "vcf";
    else if (c == 0) opt = set.options()[size_t(idx)].name;
    else fail("unknown option");
    const char* arg = optarg;
    if (opt == "annotation") {
      splitAnnotationList(arg, annotationItems);
    } else if (opt == "dbsnp") {
      dbsnpPath = arg;
    } else if (opt == "vcf") {
      vcfFiles.emplace_back(arg);
    } else if (opt == "call_conf") {
      callConf = std::strtod(arg, nullptr);
    } else if (opt == "emit_conf") {
      emitConf = std::strtod(arg, nullptr);
    } else if (opt == "emit_mode") {
      if (strcasecmp(arg, "variant") == 0) emitMode = kEmitVariant;
      else if (strcasecmp(arg, "confident") == 0) emitMode = kEmitConfident;
      else if (strcasecmp(arg, "all") == 0) emitMode = kEmitAll;
      else fail(std::string("unknown emit mode ") + arg);
    } else if (opt == "max_alt_alleles") {
      char* end = nullptr;
      const long v = std::strtol(arg, &end, 10);
      // Zero passes and means no limit. A number too large for long is clamped by strtol to
      // LONG_MAX, which this range test also rejects where long has 64 bits.
      if (v < 0 || v > INT32_MAX) fail(std::string("invalid max_alt_alleles ") + arg);
      maxAltAlleles = int32_t(v);
    } else if (opt == "merge") {
      mergeMode_ = true;
    } else if (opt == "split_by_sample") {
      splitFile = arg;
    } else if (opt == "uniquify_samples") {
      uniquify = true;
    }
  }
  if (!splitFile.empty()) loadSplitGroups(splitFile);
  if (optind >= argc) fail("missing output file");
  outputPath = argv[optind];
  // The arguments after the output are partial files here, not GVCFs. The return keeps them out of
  // vcfFiles and skips the reference check and the header merge.
  if (mergeMode_) {
    if (ctx->mode != kModeNonTraversal) fail("--merge must not have input reference or bam files");
    if (argc - optind < 2) fail("no partial files for merge");
    claimOutput(outputPath);
    claimIndex(outputPath, vcf_index_path(outputPath));
    modeMask = 1 << kModeNonTraversal;
    mergePartialFiles(argc - optind - 1, argv + optind + 1);
    return;
  }
  // Files given by option come first and positional ones after them. This order matters because
  // merged samples are numbered in input order.
  for (int i = optind + 1; i < argc; ++i) vcfFiles.emplace_back(argv[i]);
  // Only a "-" in last place stands for standard input; the names read replace it at the end of
  // the list.
  if (!vcfFiles.empty() && vcfFiles.back() == "-") {
    // The input list from standard input: lines of any length, CR and LF
    // stripped, blank lines skipped.
    vcfFiles.pop_back();
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!line.empty()) vcfFiles.push_back(line);
    }
  }
  if (vcfFiles.empty()) fail("missing input vcf files");
  // Repeated paths only bring a warning. Whether repeated sample names are accepted is settled
  // later in mergeVCFHeaders.
  std::map<std::string, int> counts;
  for (const std::string& p : vcfFiles) ++counts[p];
  for (const auto& [p, n] : counts)
    if (n > 1) std::fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), p.c_str());
  if (!ctx->reference) fail("missing reference");
  for (const std::string& p : vcfFiles) claimInput(p, true);
  claimInput(dbsnpPath, true);
  claimOutput(outputPath, qv::format(ERRFMT("%s: Failed to open output file %s\n"), name.c_str(), outputPath.c_str()));
  claimIndex(outputPath, vcf_index_path(outputPath));
  if (ctx->mode == kModeHelp || ctx->mode == kModeNonTraversal) return;
  // Inputs are opened at set-up, and every one that cannot be is named,
  // not only the first one met.
  bool missing = false;
  // The probe handle is closed at the end of each round; the readers open the files again in
  // mergeVCFHeaders.
  for (const std::string& p : vcfFiles) {
    std::unique_ptr<IOHandle> probe(IOHandle::create(p.c_str(), "r"));
    if (probe) continue;
    std::fprintf(stderr, "%s: %s\n", name.c_str(), qv::format(ERRFMT("Failed to open vcf file %s\n"), p.c_str()).c_str());
    missing = true;
  }
  if (missing) throw std::runtime_error(name + ": Failed to open some input vcf files");
  // The inputs' headers (not a GVCF, contigs that are not the reference's,
  // a sample twice) are set-up errors too: read them before any work.
  mergeVCFHeaders();
  openDbsnp();
}

// Defined here because the header only forward-declares VCFCache, and destroying the unique_ptr
// members needs the complete type.
VURUzidud::~VURUzidud() = default;

// Works in three steps: read the headers in parallel or in one go, bring sample indices and
// ploidies onto the merged header, then drop the block-related header items and rebuild the
// annotation sets.
void VURUzidud::mergeVCFHeaders() {
  std::vector<Contig> contigs;
  ContigMap contigMap;
  context->reference->getContigs(contigs, contigMap);
  const size_t n = vcfFiles.size();
  // Both tables get their final size before tasks start. The tasks fill their own elements without
  // a lock, and a later resize would move elements under them.
  sampleMaps.assign(n, {});
  readers.clear();
  readers.resize(n);
  auto failed = [&](const std::exception& e) {
    // An input that opened but does not fit (not a GVCF, contigs the
    // reference lacks) is no failure to open: its own message says it all.
    if (dynamic_cast<const std::invalid_argument*>(&e)) throw std::invalid_argument(name + ": " + e.what());
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    throw std::runtime_error(name + ": Failed to open some input vcf files");
  };
  thread_coop* pool = context->pool;
  if (pool) {
    if (n > 100) std::fprintf(stderr, "Preparing input files\n");
    const size_t t = size_t(std::max(1, pool->thread_count()));
    const size_t y = (n + t - 1) / t;
    struct Task {
      size_t first = 0, last = 0;
      VCFHeader header;
      std::vector<int32_t> ploidies;
    };
    std::vector<Task> tasks(t);
    std::vector<std::future<void>> futures;
    size_t next = 0;
    for (size_t j = 0; j < t; ++j) {
      // Splits n inputs into consecutive ranges that differ by at most one. With n = 10 and t = 4,
      // y is 3 and the bound is 10 + 4 - 12 = 2, so the tasks take 3, 3, 2 and 2 inputs.
      const size_t take = j < n + t - t * y ? y : y - 1;
      tasks[j].first = next;
      tasks[j].last = std::min(n, next + take);
      next = tasks[j].last;
      tasks[j].header = header;
    }
    for (Task& task : tasks)
      futures.push_back(pool->submit([&, tp = &task]() {
        // Readers and sampleMaps are shared but split by index range; the header and ploidies
        // written here are the task's own. Sample indices stored now count within the task's
        // header.
        readInputHeaders(vcfFiles, tp->first, tp->last, readers, tp->header, sampleMaps, tp->ploidies, contigs,
                         contigMap);
      }));
    // Every task is waited for before the first failure is reported: the
    // tasks refer to this frame.
    std::exception_ptr firstError;
    for (std::future<void>& f : futures) {
      pool->run_tasks(0);
      try {
        f.get();
      } catch (...) {
        // Futures are visited in task order and each task stops at its first fault, so the error
        // kept belongs to the earliest failing input of the list, whichever thread failed first.
        if (!firstError) firstError = std::current_exception();
      }
    }
    if (firstError) {
      try {
        std::rethrow_exception(firstError);
      } catch (const std::exception& e) {
        failed(e);
      }
    }
    if (n > 100) std::fprintf(stderr, "Merging input headers\n");
    // Folding in task order gives the samples the same numbering as the single-threaded branch.
    for (Task& task : tasks) {
      if (task.first == task.last) continue;
      std::vector<int> map;
      if (!header.merge(task.header, map))
        throw std::invalid_argument(name + ": Incompatible input file " + vcfFiles[task.first]);
      if (map.empty()) continue;
      // Moves the maps from task numbering to merged numbering. If the first task brought two
      // samples, the second task's samples 0 and 1 become 2 and 3, so a stored {0} turns into {2}.
      for (size_t i = task.first; i < task.last; ++i)
        for (int& s : sampleMaps[i])
          if (s >= 0) s = map[size_t(s)];
      const int m = *std::max_element(map.begin(), map.end());
      if (int(ploidies.size()) < m + 1) ploidies.resize(size_t(m) + 1, 2);
      // The ploidies were found under task indices as well, and go through the same map.
      for (size_t k = 0; k < map.size() && k < task.ploidies.size(); ++k) ploidies[size_t(map[k])] = task.ploidies[k];
    }
  } else {
    try {
      readInputHeaders(vcfFiles, 0, n, readers, header, sampleMaps, ploidies, contigs, contigMap);
    } catch (const std::exception& e) {
      failed(e);
    }
  }
  // Every engine reads each input along its shards. Read-ahead holds two
  // 64 KiB buffers per block: at most 256 blocks per engine over all inputs,
  // none for an input that would get fewer than two.
  const size_t ahead = std::min<size_t>(VCFCache::kDefaultAhead, 256 / std::max<size_t>(1, n));
  if (ahead >= 2)
    for (auto& r : readers) r->setThreads(pool, ahead);
  // The engine sizes its per-sample arrays from this table and indexes them by merged sample, so
  // each header sample needs an entry, even one from a file without data lines.
  ploidies.resize(header.samples.size(), 2);
  std::map<std::string, int> nameCount;
  for (const std::string& s : header.samples) ++nameCount[s];
  // Fewer distinct names than samples means a repeat. All offending files are printed before the
  // exception, so one run shows the whole list.
  if (nameCount.size() < header.samples.size()) {
    if (!uniquify) {
      for (size_t i = 0; i < n; ++i)
        for (int s : sampleMaps[i])
          if (s >= 0 && nameCount[header.samples[size_t(s)]] > 1)
            std::fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(),
                         header.samples[size_t(s)].c_str(), vcfFiles[i].c_str());
      throw std::invalid_argument(name + ": Duplicate sample names");
    }
    header.uniquifySamples();
  }
  // The reference blocks are gone from the output: so are their lines.
  std::vector<std::string> blockKeys;
  // The keys are gathered first because removeLine changes the list this loop walks. A key is the
  // text before the first "=".
  for (const std::string& l : header.lines)
    if (l.compare(0, 9, "GVCFBlock") == 0 && l.find('=') != std::string::npos) blockKeys.push_back(l.substr(0, l.find('=')));
  for (const std::string& k : blockKeys) header.removeLine(k.c_str());
  header.removeItem("ALT", "NON_REF");
  header.removeItem("FILTER", "LowQual");
  header.removeInfo("END");
  // The annotations the inputs carried carry on, where they are known ones.
  for (const std::string& s : std::vector<std::string>(infoNames.begin(), infoNames.end())) removeInfoAnnotation(s);
  for (const char* s : {"AC", "AF", "AN"}) addInfoAnnotation(s);
  {
    // Reads the INFO items after END was removed above, so END does not return as an annotation.
    // The items are copied because adding annotations may alter the header.
    auto it = header.items.find("INFO");
    if (it != header.items.end())
      for (const VCFHeaderItem& item : std::vector<VCFHeaderItem>(it->second)) addInfoAnnotation(item.id);
  }
  for (const std::string& s : std::vector<std::string>(formatNames.begin(), formatNames.end()))
    removeFormatAnnotation(s);
  {
    auto it = header.items.find("FORMAT");
    if (it != header.items.end())
      for (const VCFHeaderItem& item : std::vector<VCFHeaderItem>(it->second)) addFormatAnnotation(item.id);
  }
  // The user's list is applied last, so that it acts on the set taken over from the inputs.
  if (!annotationItems.empty()) parseAnnotations(annotationItems);
}

void VURUzidud::init() {
  VariantCallAlgo::init();
}

VariantCallAlgo::Engine* VURUzidud::createEngine(WalkerContext* ctx, int) { return createJointEngine(ctx, this); }

// In merge mode vcfFiles does not hold the GVCFs behind the partial files, so mergedInputs is left
// as it stands.
void VURUzidud::report(RunStatistics& stats) {
  if (!mergeMode_) mergedInputs = vcfFiles;
  VariantCallAlgo::report(stats);
}

namespace {
// Registers the algorithm when the program's static objects are built, with the same option table
// that the constructor parses.
TemplateAlgoBuilder<VURUzidud> g_vURUzidudBuilder("VURUzidud", "Zizudavovu", kJointCallerOptions);
}  // namespace
