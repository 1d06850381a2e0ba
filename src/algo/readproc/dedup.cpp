// The Dedup algorithm: options, set-up, the per-shard merge and the finish.
#include "algo/readproc/dedup.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/option_set.h"
#include "base/parse.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/ref/fasta.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_name_filter.h"
#include "readdata/reads/string_set.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

const OptionSet::Option kDedupOptions[] = {
    {"bam_compression", required_argument, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", required_argument, 0, "Output file format: BAM or CRAM (default: BAM)"},
    {"cram_write_options", required_argument, 0, "CRAM output options"},
    {"clip", required_argument, 0, nullptr},
    {"fun", required_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {"metrics", required_argument, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", required_argument, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", required_argument, 0, nullptr},
    {"readahead", required_argument, 0, nullptr},
    {"readbehind", required_argument, 0, nullptr},
    {"optical_dup_histogram", no_argument, 0, nullptr},
    {"rmdup", no_argument, 0, "Remove duplicates"},
    {"fixmate", no_argument, 0, nullptr},
    {"fixisize", no_argument, 0, nullptr},
    {"score_info", required_argument, 0, "Input score info file, output from algo LocusCollector", OptionSet::kIndexedInput},
    {"output_dup_read_name", no_argument, 0, "Output duplicated read name in output"},
    {"dup_read_name", required_argument, 0, "Input file for duplicated read name", OptionSet::kInputFile},
    {nullptr, 0, 0, nullptr},
};

// Base-10 integer without range checks; text that is not a number is an
// error rather than a silent 0.

}  // namespace

// Parses the options, settles which function runs and opens the inputs and the name output, so a
// bad combination fails before a read is handled. It returns early for help, for a run without
// reads and for name filtering; the score readers, shared parameters and per-library totals are
// set up only on the path that runs to the end.
Dedup::Dedup(DriverContext* context, int argc, char** argv) : ReadWriterAlgo(context, argv[0]) {
  modeMask |= (1 << kModeSharded) | (1 << kModeNonTraversal);
  // Taken before the scan, since getopt can reorder argv while it looks for options.
  commandLine = pgCommandLine(context, argc, argv);
  OptionSet set;
  set.addAll(kDedupOptions);
  if (context->mode == kModeHelp) {
    printUsage(kUsageReads, "--score_info score.txt[.gz] [algo_options] output.bam", &set);
    return;
  }
  std::vector<std::string> scoreInfoPaths;
  int idx = 0, c;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    // A mistyped option silently ignored would change what is marked.
    if (c != 0) throw std::invalid_argument(name + ": unknown option " + OptionSet::rejectedWord(argc, argv));
    const std::string opt = set.options()[size_t(idx)].name;
    if (opt == "bam_compression")
      writerOptions["bam_compression"] = optarg;
    else if (opt == "output_format")
      outputFormat = optarg;
    else if (opt == "cram_write_options")
      split_map(optarg, ",", "=", writerOptions);
    else if (opt == "clip")
      param.clip = OptionSet::intValue(name, "clip", optarg);
    else if (opt == "fun") {
      if (strcmp(optarg, "dedup") == 0)
        funMode = 0;
      else if (strcmp(optarg, "fixmate") == 0)
        funMode = 1;
      else
        throw std::invalid_argument(name + ": unknown function " + optarg);
    } else if (opt == "merge")
      mergeMode = true;
    else if (opt == "metrics")
      metricsPath = optarg;
    else if (opt == "optical_dup_pix_dist")
      opticalPixDist = OptionSet::intValue(name, "optical_dup_pix_dist", optarg);
    else if (opt == "pair_start_dist_thr")
      param.pairStartDistThr = OptionSet::intValue(name, "pair_start_dist_thr", optarg);
    else if (opt == "readahead")
      param.readahead = OptionSet::intValue(name, "readahead", optarg);
    else if (opt == "readbehind")
      param.readbehind = OptionSet::intValue(name, "readbehind", optarg);
    else if (opt == "optical_dup_histogram")
      opticalHistogram = 1;
    else if (opt == "rmdup")
      rmdup = 1;
    else if (opt == "fixmate")
      fixmate = 1;
    else if (opt == "fixisize")
      fixisize = 1;
    else if (opt == "score_info")
      scoreInfoPaths.emplace_back(optarg);
    else if (opt == "output_dup_read_name") {
      // Sets two things at once: the positional output becomes a name list further down, and the
      // tie-break by name is switched on in the parameters the engines use.
      outputDupNames = true;
      param.nameTieBreak = 1;
    } else if (opt == "dup_read_name")
      readNameFiles.emplace_back(optarg);
  }
  // The order of these two lines matters: "--fun fixmate" together with a name file ends in
  // funMode 2 but keeps fixmate set.
  if (funMode == 1) fixmate = 1;
  if (!readNameFiles.empty()) funMode = 2;

  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1 && !mergeMode) throw std::invalid_argument(name + ": extra argument after output");
  outputPath = argv[optind];
  // The one positional argument now names the list of duplicate names, and outputPath is emptied
  // so that the two don't share a file.
  if (outputDupNames) {
    dupNamePath = outputPath;
    outputPath.clear();
  }

  if (context->mode == kModeNonTraversal) {
    // No reads come in: nothing to write but, with "metrics", the header.
    if (!mergeMode) {
      outputPath.clear();
      dupNamePath.clear();
      return;
    }
    // In a merge the first positional argument is the metrics file and replaces a --metrics value.
    // "--merge m.txt p1 p2" has left = 3 and passes p1 and p2 on; finish then writes the totals to
    // m.txt.
    metricsPath = argv[optind];
    outputPath.clear();
    dupNamePath.clear();
    if (left < 2) throw std::invalid_argument("Dedup: no partial files for merge");
    mergePartialMetrics(left - 1, argv + optind + 1);
    return;
  }
  if (mergeMode) throw std::invalid_argument("Dedup: --merge must not have input reference or bam files");
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  for (const std::string& p : scoreInfoPaths) claimInput(p, true);
  claimReadsOutput();
  claimWriterThread();
  claimOutput(dupNamePath);
  claimOutput(metricsPath);

  // Libraries in read-group order; read groups without LB share the library
  // of the empty name.
  MergedHeader* header = context->reads->getHeader();
  if (header) {
    // Entries start at 0, so a group whose index lies outside the vector is skipped below without
    // disturbing the others.
    rgToLibrary.resize(header->readGroups.size(), 0);
    for (const ReadGroup& rg : header->readGroups) {
      std::string lb = rg.library ? rg.library : "";
      auto it = libraryIndex.find(lb);
      if (it == libraryIndex.end()) {
        // The new index is the size before the name is appended, which keeps libraryIndex and
        // libraryNames in step. Groups with libraries A, B, A and none give the names A, B and "",
        // and rgToLibrary holds 0, 1, 0, 2.
        it = libraryIndex.emplace(lb, int32_t(libraryNames.size())).first;
        libraryNames.push_back(lb);
      }
      if (rg.index >= 0 && size_t(rg.index) < rgToLibrary.size()) rgToLibrary[size_t(rg.index)] = it->second;
    }
  }
  // Reads without a read group need a library too: the one without a name.
  if (libraryIndex.find("") == libraryIndex.end() && libraryNames.empty()) {
    libraryIndex.emplace("", 0);
    libraryNames.emplace_back();
  }

  // Filtering by name needs neither score files nor metrics, so this branch returns before they
  // are set up. Several files become one option value: a.txt and b.txt give
  // "read_name_file=a.txt|b.txt,exclude=true".
  if (funMode == 2) {
    if (!scoreInfoPaths.empty())
      throw std::invalid_argument(name + ": --score_info and --dup_read_name are exclusive\n");
    std::string joined;
    for (size_t i = 0; i < readNameFiles.size(); i++) {
      if (i) joined += '|';
      joined += readNameFiles[i];
    }
    auto filter = std::make_unique<ReadNameFilter>();
    const std::string options = "read_name_file=" + joined + ",exclude=true";
    if (!filter->parseOptions(options.c_str())) throw std::invalid_argument(name + ": Cannot open files " + joined);
    readNameFilters.push_back(std::move(filter));
    return;
  }

  if (scoreInfoPaths.empty()) throw std::invalid_argument("Dedup: missing score_info file");
  // readahead has to be settled first because readbehind is derived from it. With neither given
  // they become 600 and 1200; with readahead 1000 alone, readbehind becomes 2000.
  if (param.readahead < 1) param.readahead = 600;
  if (param.readbehind < 1) param.readbehind = 2 * param.readahead;
  for (const auto& p : scoreInfoPaths) {
    std::unique_ptr<VCFCache> cache;
    try {
      cache = std::make_unique<VCFCache>(p.c_str());
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + name + ": cannot use the --score_info file " + p +
                               "; give the score file that --algo LocusCollector wrote");
    }
    // A score file made from other inputs places mates on other contigs or
    // lengths: marking with it would be silently wrong.
    if (header && !cache->checkContigs(header->contigs, header->contigIndex, true)) {
      std::string inputs;
      for (const BAMHandle* h : header->inputs) inputs += (inputs.empty() ? "" : ", ") + h->path;
      std::string msg = name + ": Contigs in score info file " + p + " are not compatible with input " + inputs;
      if (context->reference) msg += " and reference " + context->reference->path();
      throw std::invalid_argument(msg);
    }
    // Every engine reads its shards of the score file from end to end.
    cache->setThreads(context->pool);
    scoreInfo.push_back(std::move(cache));
  }
  // A const copy made after the defaults are filled in; a later change to param would not reach
  // the holders of this one.
  sharedParam = std::make_shared<const Param>(param);
  // Without a metrics file the distance is overwritten with -1, even if --optical_dup_pix_dist was
  // given.
  if (metricsPath.empty()) opticalPixDist = -1;
  // Totals and histograms are indexed like libraryNames, one entry per library, and merge and
  // finish rely on that.
  totals.assign(libraryNames.size(), {});
  histograms.assign(libraryNames.size(), Histogram(1, 1, 2147483647));

  if (!dupNamePath.empty()) {
    const std::string db = ".db";
    // The ending picks the form: "dups.db" opens a database, "dups.txt" a text file with one name
    // per line. The size is tested first because the unsigned subtraction would wrap for a shorter
    // name.
    if (dupNamePath.size() >= db.size() && dupNamePath.compare(dupNamePath.size() - db.size(), db.size(), db) == 0) {
      dupNameDb = std::make_unique<StringMdbSet>(dupNamePath, "w", 10485760);
      dupNameDb->open();
    } else {
      dupNameText = IOHandle::create(dupNamePath.c_str(), "w");
      if (!dupNameText)
        throw std::invalid_argument("Dedup: cannot open file " + dupNamePath + ", " + strerror(errno));
    }
  }
}

// finish clears the pointer when it takes over the handle, so there is something to delete here
// only if that step was not reached.
Dedup::~Dedup() { delete dupNameText; }

// Maps a read to its library through its group's index. A read without a usable group goes to the
// library with the empty name, or to library 0 if the inputs define no such library: with just A
// and B it counts under A.
int Dedup::libraryOf(const Read* r) const {
  if (r->readGroup && r->readGroup->index >= 0 && size_t(r->readGroup->index) < rgToLibrary.size())
    return rgToLibrary[size_t(r->readGroup->index)];
  auto it = libraryIndex.find("");
  return it == libraryIndex.end() ? 0 : it->second;
}

// Null means the read is dropped. The first filter that refuses it decides, and with no filters
// the read passes unchanged.
Read* Dedup::filterRead(Read* read) {
  for (auto& f : readNameFilters)
    if (!f->apply(read)) return nullptr;
  return read;
}

Algo::Engine* Dedup::createEngine(WalkerContext* context, int algoIndex) { return new Engine(context, this); }

// The files are read one after another into the same totals and libraryNames, which finish then
// writes out as one metrics file.
void Dedup::mergePartialMetrics(int count, char** paths) {
  for (int i = 0; i < count; i++) readPartialMetrics(paths[i], totals, libraryNames);
}

// Adds one shard's counters, histograms and duplicate names to the run's, then hands the result to
// the base class. That call comes last because the result is given up with it and r must not be
// used afterwards.
void Dedup::merge(const Shard& shard, Algo::Result* result) {
  if (auto* r = dynamic_cast<Dedup::Result*>(result)) {
    // A shard may bring more libraries than totals has so far, so totals grows to fit. Histograms
    // beyond the known libraries are left out instead.
    if (totals.size() < r->counters.size()) totals.resize(r->counters.size());
    for (size_t i = 0; i < r->counters.size(); i++)
      for (const auto& kv : r->counters[i]) totals[i][kv.first] += kv.second;
    for (size_t i = 0; i < r->histograms.size() && i < histograms.size(); i++) histograms[i] += r->histograms[i];
    if (dupNameText)
      for (const auto& n : r->dupNames) dupNameText->printf("%s\n", n.c_str());
    // A name store that silently lost names would later mark too few reads.
    if (dupNameDb && !r->dupNames.empty() &&
        !dupNameDb->insertRange(std::vector<std::string>(r->dupNames.begin(), r->dupNames.end()))) {
      // The throw skips the base call that would have taken the result over, so it is freed here.
      delete result;
      throw std::runtime_error("Dedup: Failed to write to file " + dupNamePath);
    }
  }
  ReadWriterAlgo::merge(shard, result);
}

// Finishes the base class first, then reports each library to stderr, writes the metrics and
// closes the name output. Name filtering has no totals and skips the report and the metrics.
void Dedup::finish() {
  ReadWriterAlgo::finish();
  if (funMode != 2) {
    for (size_t i = 0; i < totals.size(); i++) {
      fprintf(stderr, "library %s:\n", i < libraryNames.size() ? libraryNames[i].c_str() : "");
      for (const auto& kv : totals[i]) fprintf(stderr, "%s %ld\n", kv.first.c_str(), long(kv.second));
      if (i < histograms.size()) {
        const Histogram& h = histograms[i];
        long long clusters = 0;
        for (int32_t v : h.counts) clusters += v;
        // Looking up "optical_dup" with [] adds a zero entry if the library has none; the counter
        // lines above are already printed by then, but writeDedupMetrics below receives it.
        fprintf(stderr, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", clusters,
                long(h.counts.size()), long(totals[i]["optical_dup"]));
        if (opticalHistogram) {
          fprintf(stderr, "optical duplicates histogram:\n");
          // The first column is the value at which a bin starts: with min 1 and binsize 1, the
          // third count is printed beside 3.
          for (size_t j = 0; j < h.counts.size(); j++)
            fprintf(stderr, "%f %d\n", double(j) * h.binsize + h.min, h.counts[j]);
        }
      }
    }
    if (!metricsPath.empty()) writeDedupMetrics(totals, libraryNames, metricsPath, context->mode);
  }
  scoreInfo.clear();
  if (dupNameText) {
    IOHandle* h = dupNameText;
    // The member is cleared and the handle moved to a local owner before the checks, so a throw
    // frees it once and the destructor finds nothing left to delete.
    dupNameText = nullptr;
    std::unique_ptr<IOHandle> own(h);
    // Buffered names may reach the disk only now, so a full disk can first show up in the flush or
    // in the close below. Both are checked, because a shortened list would otherwise look
    // complete.
    if (h->flush() != 0 || h->error())
      throw std::runtime_error("Dedup: Failed to write to file " + dupNamePath + ", " + h->strerror());
    if (h->close() != 0)
      throw std::runtime_error("Dedup: Failed to write to file " + dupNamePath + ", " + h->strerror());
  }
  dupNameDb.reset();
  sharedParam.reset();
}

static TemplateAlgoBuilder<Dedup> g_dedupBuilder("Dedup", "Dedup", kDedupOptions);
