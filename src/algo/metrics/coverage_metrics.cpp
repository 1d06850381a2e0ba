// CoverageMetrics: options, partitions and their groups, the depth bins, the
// shard merge with its interval bookkeeping, and the end of the run.
#include "algo/metrics/coverage_metrics.h"

#include <getopt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/ref/refseq.h"
#include "readdata/reads/read_cache.h"

namespace {

// The constructor compares these names as strings and its chain has no final else, so an entry
// added here without a branch there is accepted and ignored. The entry with the null name ends the
// table.
const OptionSet::Option kCoverageMetricsOptions[] = {
    {"min_map_qual", required_argument, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", required_argument, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", required_argument, 0, "Maximum base quality (default: 127)"},
    {"count_type", required_argument, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", required_argument, 0, "Gene list file", OptionSet::kInputFile},
    {"overlapping_transcript_count_multiple", no_argument, 0, nullptr},
    {"print_base_counts", no_argument, 0, "Print base counts to per-locus output"},
    {"omit_base_output", no_argument, 0, "Skip output at each base"},
    {"omit_locus_stat", no_argument, 0, "Skip statistics per locus"},
    {"omit_interval_stat", no_argument, 0, "Skip statistics per interval"},
    {"omit_sample_stat", no_argument, 0, "Skip statistics per sample"},
    {"include_ref_N", no_argument, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", no_argument, 0, "Ignore sites in deletions"},
    {"include_del", no_argument, 0, "Include deletions. Also add deletion counts"},
    {"partition", required_argument, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center\n(default: sample)"},
    {"cov_thresh", required_argument, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", required_argument, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", required_argument, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", required_argument, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", required_argument, 0, "Histogram bin value scale: log or linear (default: log)"},
    {nullptr, 0, 0, nullptr},
};

// The position in this array is the bit number in a partition mask: sample 1, readgroup 2, library
// 4, platform 8, center 16. kKindKeys and the values array in the constructor must keep the same
// order.
const char* const kKindNames[5] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kKindKeys[5] = {"sm", "rg", "lb", "pl", "cn"};

TemplateAlgoBuilder<CoverageMetrics> g_coverageMetricsBuilder("CoverageMetrics", "Metrics", kCoverageMetricsOptions);

// Parsing stops at the first character that is not part of a number: "12abc" gives 12, while text
// without digits, or a null pointer, gives 0.
int32_t leadingInt(const char* text) { return int32_t(std::strtol(text ? text : "", nullptr, 10)); }

}  // namespace

// ---------------------------------------------------------------------------
// Bins and histograms
// ---------------------------------------------------------------------------

void DepthBins::build() {
  std::vector<int32_t> b;
  if (scale == 1) {
    b.push_back(0);
    // Depth 0 already has a bin of its own on the log scale, so a low of 0 is moved up to 1. This
    // changes the member itself.
    if (low == 0) low = 1;
    b.push_back(low);
    // The offsets from low grow by a constant factor. Low 1, high 1001 and count 3 give step 1, so
    // the loop adds 1 + 1 = 2 and 1 + 10 = 11, and the edges are 0, 1, 2, 11, 1001.
    const double step = std::log10(double(high - low)) / double(count);
    for (int32_t i = 1; i <= count - 1; i++) {
      const int32_t v = low + int32_t(std::trunc(std::pow(10.0, double(i - 1) * step)));
      // Truncation makes small offsets repeat, so each edge is forced at least one above the last.
      // Low 1, high 500 and count 499 end up with an edge at every depth.
      b.push_back(std::max(v, b.back() + 1));
    }
    b.push_back(high);
  } else {
    double step = double(high - low) / double(count);
    // Depths are whole numbers, so a step below 1 is raised to 1 and count is lowered to one bin
    // per depth.
    if (step < 1) {
      count = high - low;
      step = 1;
    }
    // Edges are rounded to the nearest whole depth, halves to the even one in the default rounding
    // mode: low 0, high 10 and count 4 have step 2.5 and give 0, 2, 5, 8, 10.
    for (int32_t i = 0; i <= count; i++) b.push_back(low + int32_t(std::rint(double(i) * step)));
    // Depths below low still need a bin, so one starting at 0 is put in front.
    if (low > 0) b.insert(b.begin(), 0);
  }
  // Every bin must start above the one before and below the last, so each
  // depth lands in exactly one bin.
  bins.assign(1, 0);
  // The first and last candidates are left out because 0 and high are placed explicitly around
  // this loop.
  for (size_t i = 1; i + 1 < b.size(); i++)
    if (b[i] > bins.back() && b[i] < high) bins.push_back(b[i]);
  bins.push_back(high);
  // lookup has one entry for each depth from 0 to high and holds the index of its bin. The entry
  // for high itself, the start of the last bin, is added after the loop.
  lookup.clear();
  for (size_t i = 0; i + 1 < bins.size(); i++)
    for (int32_t d = bins[i]; d < bins[i + 1]; d++) lookup.push_back(int16_t(i));
  lookup.push_back(int16_t(bins.size() - 1));
}

void DepthHistogram::add(const DepthHistogram& other) {
  // An empty histogram simply takes over the other one's size and counts, so callers can add into
  // a default-constructed one without knowing the number of bins.
  if (counts.empty()) {
    counts = other.counts;
    n = other.n;
    return;
  }
  if (counts.size() < other.counts.size()) counts.resize(other.counts.size(), 0);
  for (size_t i = 0; i < other.counts.size(); i++) counts[i] += other.counts[i];
  n += other.n;
}

// Vectors are matched by position, so both sides must use the same group order for a mask, the one
// fixed by the constructor's partitions. Masks and groups absent on this side are created as they
// come.
void CoverageStats::add(const CoverageStats& other) {
  loci += other.loci;
  depthSum += other.depthSum;
  for (const auto& [mask, groups] : other.groupDepths) {
    std::vector<GroupDepth>& mine = groupDepths[mask];
    if (mine.size() < groups.size()) mine.resize(groups.size());
    for (size_t k = 0; k < groups.size(); k++) {
      // The base class add covers only counts and n, so the group's depthSum is added separately.
      mine[k].DepthHistogram::add(groups[k]);
      mine[k].depthSum += groups[k].depthSum;
    }
  }
  for (const auto& [mask, hists] : other.rankDepths) {
    std::vector<DepthHistogram>& mine = rankDepths[mask];
    if (mine.size() < hists.size()) mine.resize(hists.size());
    for (size_t k = 0; k < hists.size(); k++) mine[k].add(hists[k]);
  }
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

CoverageMetrics::CoverageMetrics(DriverContext* context, int argc, char** argv)
    : Algo(context, argv[0], 1 << kModeTraversal) {
  OptionSet set;
  set.addAll(kCoverageMetricsOptions);
  // In help mode the constructor stops before any file is opened; output stays null, and finish()
  // returns at once for that reason.
  if (context->mode == kModeHelp) {
    printUsage(kUsageReadsAndReference, "[algo_options] depth", &set);
    return;
  }
  // A set drops repeated partitions, so no two share output names, and fixes their order by mask
  // value whatever the order on the command line.
  std::set<int32_t> masks;
  int idx = 0, c;
  // getopt keeps its position in a global, which an earlier parse in the same process may have
  // moved.
  optind = 1;
  while ((c = set.parse(argc, argv, &idx)) != -1) {
    if (c != 0) throw std::invalid_argument(name + ": unknown option");
    const std::string opt = set.options()[size_t(idx)].name;
    const char* arg = optarg;
    if (opt == "min_map_qual") {
      minMapQual = leadingInt(arg);
    } else if (opt == "max_map_qual") {
      maxMapQual = leadingInt(arg);
    } else if (opt == "min_base_qual") {
      minBaseQual = leadingInt(arg);
    } else if (opt == "max_base_qual") {
      maxBaseQual = leadingInt(arg);
    } else if (opt == "count_type") {
      countType = leadingInt(arg);
    } else if (opt == "gene_list") {
      // A repeated option replaces the earlier table (freed here).
      auto table = std::make_unique<RefSeqTable>();
      if (!table->load(arg)) throw std::invalid_argument(name + ": failed to load " + arg);
      claimInput(arg);
      genes = std::move(table);
    } else if (opt == "overlapping_transcript_count_multiple") {
      countMultiple = true;
    } else if (opt == "print_base_counts") {
      printBaseCounts = true;
    } else if (opt == "omit_base_output") {
      omitBaseOutput = true;
    } else if (opt == "omit_locus_stat") {
      omitLocusStat = true;
    } else if (opt == "omit_interval_stat") {
      omitIntervalStat = true;
    } else if (opt == "omit_sample_stat") {
      omitSampleStat = true;
    } else if (opt == "include_ref_N") {
      includeRefN = true;
    } else if (opt == "ignore_del_sites") {
      ignoreDelSites = true;
    } else if (opt == "include_del") {
      includeDel = true;
    } else if (opt == "partition") {
      std::vector<std::string> pieces;
      split_string(arg, ",", pieces);
      // Each piece sets one bit, so order and repeats do not matter: "library,sample" gives 4 | 1
      // = 5.
      int32_t mask = 0;
      for (const std::string& p : pieces) {
        int bit = -1;
        for (int k = 0; k < 5; k++)
          if (p == kKindNames[k]) bit = k;
        if (bit < 0) throw std::invalid_argument(name + ": unknown partition " + arg);
        mask |= 1 << bit;
      }
      // Bit 2 is readgroup, which has to stand alone.
      if ((mask & 2) && mask != 2)
        throw std::invalid_argument(name + ": unsupported partition " + arg +
                                    ", readdgroup cannot combine with the others");
      masks.insert(mask);
    } else if (opt == "cov_thresh") {
      thresholds.push_back(leadingInt(arg));
    } else if (opt == "histogram_low") {
      bins.low = leadingInt(arg);
    } else if (opt == "histogram_high") {
      bins.high = leadingInt(arg);
    } else if (opt == "histogram_bin_count") {
      bins.count = leadingInt(arg);
    } else if (opt == "histogram_scale") {
      if (std::strcmp(arg, "linear") == 0)
        bins.scale = 0;
      else if (std::strcmp(arg, "log") == 0)
        bins.scale = 1;
      else
        throw std::invalid_argument(name + ": unknown histogram_scale " + arg);
    }
  }
  // The bins index a 16-bit lookup and must cover every depth: values that
  // would divide by zero, overflow it or leave depths without a bin are
  // refused before anything is built.
  if (bins.low < 0)
    throw std::invalid_argument(qv::format("%s: Invalid histogram_low value %d", name.c_str(), bins.low));
  // Together with the check above this guarantees that high is at least 1.
  if (bins.high <= bins.low)
    throw std::invalid_argument(qv::format("%s: Invalid histogram_high value %d", name.c_str(), bins.high));
  // build() makes at most count + 2 bin starts, for the added 0 and the final high. A count of
  // 32766 thus gives a largest index of 32767, the most an int16_t holds.
  if (bins.count < 1 || bins.count > 32766)
    throw std::invalid_argument(qv::format("%s: Invalid histogram_bin_count value %d", name.c_str(), bins.count));
  // lookup grows with high, at two bytes per depth; the limit of 2097024 keeps it near 4 MB.
  if (bins.high > 32766 * 64)
    throw std::invalid_argument(qv::format("%s: Invalid histogram_high value %d", name.c_str(), bins.high));
  bins.build();

  // optind now points past the options, and exactly one argument, the output path, must remain.
  const int left = argc - optind;
  if (left < 1) throw std::invalid_argument(name + ": missing output file");
  if (left > 1) throw std::invalid_argument(name + ": extra argument after output");
  outputPath = argv[optind];
  if (!context->reference)
    throw std::invalid_argument(name + (context->reads ? ": missing reference" : ": missing reference and bam input"));
  if (!context->reads) throw std::invalid_argument(name + ": missing bam input");
  // The defaults apply only when the option was not given at all; values from the command line
  // replace them rather than add to them.
  if (thresholds.empty()) thresholds.push_back(15);
  if (masks.empty()) masks.insert(1);

  // Kind indexes of every read group, in order of first appearance.
  const MergedHeader* header = context->reads->getHeader();
  readGroups = int32_t(header->readGroups.size());
  std::vector<std::map<std::string, int32_t>> kindIndex(5);
  std::vector<std::vector<std::string>> kindNames(5);
  std::vector<std::array<int32_t, 5>> keys;
  for (const ReadGroup& rg : header->readGroups) {
    const char* values[5] = {rg.sample, rg.id, rg.library, rg.platform, rg.center};
    std::array<int32_t, 5> key;
    for (int k = 0; k < 5; k++) {
      key[size_t(k)] = -1;
      if (!values[k]) continue;
      // kindIndex and kindNames are inverses: a new value gets the next free number and is stored
      // at that position. A value the header lacks keeps -1, which valueOf prints as "null".
      auto [it, fresh] = kindIndex[size_t(k)].try_emplace(values[k], int32_t(kindNames[size_t(k)].size()));
      if (fresh) kindNames[size_t(k)].push_back(values[k]);
      key[size_t(k)] = it->second;
    }
    keys.push_back(key);
  }
  auto valueOf = [&](int kind, int32_t index) {
    return index < 0 ? std::string("null") : kindNames[size_t(kind)][size_t(index)];
  };
  for (int32_t mask : masks) {
    Partition p;
    p.mask = mask;
    // Groups ordered field by field over the mask's kinds.
    std::map<std::vector<int32_t>, int32_t> firstOf;  // group key -> first read group
    std::vector<std::vector<int32_t>> keyOf;
    for (int32_t rg = 0; rg < readGroups; rg++) {
      std::vector<int32_t> k;
      for (int kind = 0; kind < 5; kind++)
        if (mask & (1 << kind)) k.push_back(keys[size_t(rg)][size_t(kind)]);
      // try_emplace keeps the first read group seen for a key, and the group is later named after
      // it.
      firstOf.try_emplace(k, rg);
      keyOf.push_back(k);
    }
    std::map<std::vector<int32_t>, int32_t> groupIndex;
    // The map is walked in key order, and that order becomes the column number of each group in
    // the files and the index into the groupDepths vectors. A missing value, being -1, sorts
    // first.
    for (const auto& [k, first] : firstOf) {
      groupIndex[k] = int32_t(p.names.size());
      // The name starts with the sample of the group's first read group whether or not the mask
      // contains sample. For mask 5, sample S1 and library L1 give "S1_lb_L1".
      std::string n = valueOf(0, keys[size_t(first)][0]);
      for (int kind = 1; kind < 5; kind++)
        if (mask & (1 << kind)) n += std::string("_") + kKindKeys[kind] + "_" + valueOf(kind, keys[size_t(first)][size_t(kind)]);
      p.names.push_back(n);
    }
    // groupOf leads from a read group's index in the header to its group in this partition.
    for (int32_t rg = 0; rg < readGroups; rg++) p.groupOf.push_back(groupIndex[keyOf[size_t(rg)]]);
    partitions.push_back(std::move(p));
  }

  if (genes) {
    // UNKNOWN must come first and the genes must follow in table order, because digestInterval
    // writes to slot id + 1.
    geneStats.emplace_back("UNKNOWN", CoverageStats());
    for (const RefSeqGene* g : genes->genes) geneStats.emplace_back(g->name, CoverageStats());
    // The groups are sized in advance so that genes without coverage also appear in
    // writeGeneSummary.
    for (auto& [gname, st] : geneStats)
      for (const Partition& p : partitions) st.groupDepths[p.mask].resize(p.names.size());
  }

  // A folder that cannot take them fails as opening them would, before any work.
  // The summaries are named after the output: "-" or /dev/stdout names none
  // of them.
  outputs::check_prefix(outputPath, name + ": cannot open file " + outputPath + ", %s",
                        partitions.empty() ? std::string() : outputName(partitions[0].mask, "summary"));
  claimOutput(outputPath, name + ": cannot open file " + outputPath + ", %s");
  // The summaries beside it are outputs too: checked and written under
  // temporary names like it.
  for (const Partition& p : partitions)
    for (const char* suffix : {"summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
                               "interval_summary", "interval_statistics", "gene_summary"})
      claimOutput(outputName(p.mask, suffix), name + ": cannot open file " + outputName(p.mask, suffix) + ", %s");
  output = outputs::open_stream(outputPath, "w");
  if (!output) {
    const int e = errno;
    throw std::invalid_argument(name + ": cannot open file " + outputPath + ", " + std::strerror(e));
  }
  // The header goes out before the first merge appends to this stream. Its order is all average
  // columns, one per partition, and then the groups of each partition; the shard files are copied
  // as they are and must use the same order.
  if (!omitBaseOutput) {
    std::string h = "Locus\tTotal_Depth";
    for (const Partition& p : partitions) h += "\t" + partitionName(p.mask) + "_Average_Depth";
    for (const Partition& p : partitions)
      for (const std::string& n : p.names) {
        h += "\t" + n + "_Depth";
        if (printBaseCounts) h += "\t" + n + "_base_counts";
      }
    h += "\n";
    std::fputs(h.c_str(), output);
  }
}

// Closes only what finish() did not get to, as after an exception; handles already closed are
// null.
CoverageMetrics::~CoverageMetrics() {
  if (output) std::fclose(output);
  for (auto& [mask, f] : intervalOutputs)
    if (f.first) std::fclose(f.first);
}

// Kinds are joined in bit order, not in the order the user typed them: mask 5 gives
// "sample_library".
std::string CoverageMetrics::partitionName(int32_t mask) const {
  std::string s;
  for (int k = 0; k < 5; k++)
    if (mask & (1 << k)) {
      if (!s.empty()) s += "_";
      s += kKindNames[k];
    }
  return s;
}

// Output "out" with mask 1 and suffix "summary" gives "out.sample_summary".
std::string CoverageMetrics::outputName(int32_t mask, const char* suffix) const {
  return outputPath + "." + partitionName(mask) + "_" + suffix;
}

// The returned reference points into partitions, which is not changed after construction. An
// unknown mask means the statistics do not belong to this run's options, hence a logic error.
const CoverageMetrics::Partition& CoverageMetrics::partition(int32_t mask) const {
  for (const Partition& p : partitions)
    if (p.mask == mask) return p;
  throw std::logic_error("CoverageMetrics: unknown partition mask");
}

// ---------------------------------------------------------------------------
// Merge and finish
// ---------------------------------------------------------------------------

namespace {

// Appends a shard's per-locus file to the output. The per-locus file is the
// largest output of the system (tens of bytes per reference base), and this
// copy runs on the merger thread while the walkers wait for it, so the bytes
// are moved inside the kernel where it can; a user-space copy remains for
// outputs it cannot reach that way (pipes, other file systems on old
// kernels). Returns null, or the reason of the failure.
const char* appendShardFile(int in, FILE* out) {
  // The copy below writes to the descriptor and bypasses the stdio buffer, so text still buffered,
  // such as the header, has to go out first to keep its place.
  if (std::fflush(out) != 0) return std::strerror(errno);
  const int fd = fileno(out);
  bool kernelCopy = true;
  for (;;) {
    ssize_t n;
    if (kernelCopy) {
      // Null offsets make the kernel use and advance both files' own positions. A fallback after
      // some chunks therefore continues where the kernel copy stopped. Each call moves at most 1
      // GiB, and the loop goes on until 0 marks the end.
      n = ::copy_file_range(in, nullptr, fd, nullptr, size_t(1) << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF)) {
        // These errors mean the call does not work for this pair of files, not that the data is
        // bad, so the same position is tried again with read and write.
        kernelCopy = false;
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::strerror(errno);
      }
      if (n == 0) return nullptr;
      continue;
    }
    // The 1 MiB buffer is kept per thread, so it is not allocated again for every shard.
    static thread_local std::vector<char> buf(size_t(1) << 20);
    n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "read error on a shard file";
    }
    if (n == 0) return nullptr;
    // write may accept only part of the buffer, so the rest is offered again until all n bytes are
    // out.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf.data() + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::strerror(errno);
      }
      done += w;
    }
  }
}

}  // namespace

// Takes ownership of result. Per-locus bytes and interval rows are written in call order, so
// shards must be merged in the order wanted in the files.
void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
  static ProfileCounter* counter = get_profile_counter("CoverageMetrics::merge");
  ProfileTimer timer(counter);
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  // A result of another type cannot be used here but is still owned, so it is freed.
  if (!r) {
    delete result;
    return;
  }
  if (!r->tmpPath.empty()) {
    const int in = ::open(r->tmpPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      const int e = errno;
      throw std::invalid_argument(name + ": cannot open file " + r->tmpPath + ", " + std::strerror(e));
    }
    const char* failure = appendShardFile(in, output);
    ::close(in);
    if (failure)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                          outputPath.c_str(), failure));
    // The file is deleted before its path is dropped from the cleanup registry, so there is no
    // moment when it exists unregistered.
    std::remove(r->tmpPath.c_str());
    cleanup::drop_path(r->tmpPath);
  }
  // The intervals the engine finished come before this piece's own.
  if (!r->digest.empty()) {
    // The pending interval started in an earlier piece, so its row has to be written before those
    // of the digest.
    finishCurrent();
    applyDigest(r->digest);
  }
  const TraversalItem* item = shard.source;
  if (!item || !r->own) return;
  Item it;
  it.valid = true;
  // A null contig and an empty contig name both give an empty string; this flag keeps them apart.
  it.hasContig = item->contig != nullptr;
  it.contig = item->contig ? item->contig : "";
  it.begin = item->begin;
  it.end = item->end;
  // The first piece only sets the item and then falls into the match below, which adds its
  // statistics.
  if (!currentItem.valid) {
    currentItem = it;
    current = CoverageStats();
  }
  // Pieces of an interval split across shards carry the same source item. Two shards from 0-1000
  // add up in current, and a following one from 2000-3000 closes that interval and starts its own.
  // Only consecutive pieces are joined.
  if (it.begin == currentItem.begin && it.end == currentItem.end && it.hasContig == currentItem.hasContig &&
      it.contig == currentItem.contig) {
    current.add(r->stats);
    return;
  }
  finishCurrent();
  current = std::move(r->stats);
  currentItem = it;
}

// Sends the collected interval through the same digest path as those the engine finished, so both
// kinds are counted and printed alike. Resetting the item makes a second call do nothing.
void CoverageMetrics::finishCurrent() {
  if (!currentItem.valid) return;
  IntervalDigest d;
  digestInterval(currentItem.hasContig ? currentItem.contig.c_str() : nullptr, currentItem.begin, currentItem.end,
                 current, d);
  applyDigest(d);
  current = CoverageStats();
  currentItem = Item();
}

void CoverageMetrics::finish() {
  // output is null in help mode and after a completed run, so nothing is written twice.
  if (!output) return;
  // The last interval is still pending, since merge closes one only when another follows. It has
  // to enter the totals before any of the writers below read them.
  finishCurrent();
  if (!omitSampleStat) {
    writeSampleSummary();
    writeSampleStatistics();
  }
  if (!omitLocusStat) writeCumulativeCoverage();
  for (auto& [mask, f] : intervalOutputs) closeSummary(f.first, f.second);
  if (!omitIntervalStat) writeIntervalStatistics();
  if (genes) writeGeneSummary();
  const bool bad = std::fflush(output) != 0 || std::ferror(output);
  // As in closeSummary, the flush error is saved before fclose can replace it, and output is
  // nulled before the throw so the destructor does not close it again.
  const int e = errno;
  const bool closeFailed = std::fclose(output) != 0;
  output = nullptr;
  if (bad || closeFailed)
    throw std::runtime_error(
        qv::format(ERRFMT("Failed to close file %s: %s\n"), outputPath.c_str(), std::strerror(bad ? e : errno)));
}
