// How the density of read starts depends on the GC content of the reference:
// every 100-base window of the traversed reference is binned by its GC
// percentage, and each read is counted in the bin of the window where it
// starts. The windows are counted for every traversed position whether or
// not reads are present, so this algorithm brings its own engine.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/read_metrics.h"
#include "base/error_format.h"
#include "base/option_set.h"
#include "output/output_file.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "readdata/bam/merged_header.h"
#include "readdata/reads/cigar_blocks.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/ref/fasta.h"

namespace {

// Each engine slides an array of window values along its shard and adds first the shard's windows,
// then its reads, to a GCBiasMetric. That metric keeps one set of counts per entry of the level
// list, which GCBias builds from the options and the read groups in the header. Counts of two
// metrics merge by entry index, and finalize derives rows, dropouts and range averages from the
// sums. GCBias::finish writes the summary from these before it runs the base class's finish. The
// level list must be complete before a metric is created and keep its size afterwards, since
// metrics point to it and size their arrays by it.
constexpr int32_t kWindow = 100;
// Window array values besides the GC percentages 0..100.
constexpr int32_t kTooManyN = -1;
constexpr int32_t kUncomputed = -2;  // past the last window of the contig

// The values index kLevelNames, kLevelLabels and the per-read arrays in addRead, so the order here
// and in both tables must stay the same.
enum Level { kAllReads = 0, kSample = 1, kLibrary = 2, kReadGroup = 3 };
// Spellings matched against the accum_level option; the labels below are what the output lines
// print.
const char* const kLevelNames[4] = {"ALL_READS", "SAMPLE", "LIBRARY", "READ_GROUP"};
const char* const kLevelLabels[4] = {"All Reads", "Sample", "Library", "Read Group"};

// One output entry. A unique entry skips reads flagged as duplicates; value is the sample, library
// or read-group name that a read must match, and is not compared for all-reads entries.
struct GCBiasLevel {
  Level level;
  bool unique;
  std::string value;
};

struct GCBiasParams {
  // Only reported in the summary; the counting itself uses kWindow.
  int32_t windowSize = kWindow;
  bool alsoIgnoreDuplicates = false;
  std::set<std::string> accumulationLevels{"ALL_READS"};
  // Not owned: points to the list inside GCBias, which has to outlive the metrics.
  const std::vector<GCBiasLevel>* levels = nullptr;
};

// The value of a read group at a level; "unknown" where the attribute is missing.
std::string levelValue(const ReadGroup* rg, Level level) {
  const char* v = nullptr;
  if (rg) {
    if (level == kSample) v = rg->sample;
    if (level == kLibrary) v = rg->library;
    // The platform unit comes first, so read groups that share one fall into a single entry; the
    // id serves only where there is no platform unit.
    if (level == kReadGroup) v = rg->platformUnit ? rg->platformUnit : rg->id;
  }
  return v ? v : "unknown";
}

struct GCBiasRow {
  int32_t gc;
  int64_t windows, readStarts;
  int32_t meanBaseQuality;
  double normalizedCoverage, errorBarWidth;
};

// The arrays are indexed by GC percentage, 0 to 100 inclusive. They and the two totals are summed
// by merge; rows, dropouts and nc are derived from them in finalize. The readStarts of an entry
// can add up to less than alignedReads, because an aligned read without a usable window is still
// counted as aligned.
struct GCBiasLevelData {
  int64_t windows[101] = {}, readStarts[101] = {}, bases[101] = {}, errors[101] = {};
  int64_t totalClusters = 0, alignedReads = 0;
  std::vector<GCBiasRow> rows;
  double atDropout = 0, gcDropout = 0;
  double nc[5] = {};
};

// ASCII upper case by table: the C library's toupper is a call per base
// through the locale, and the bases and reference are ASCII letters.
struct UpperTable {
  unsigned char of[256];
  UpperTable() {
    for (int c = 0; c < 256; c++) of[c] = (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : (unsigned char)c;
  }
};
const UpperTable kUpper;

// Differences of the read against the reference over its aligned part:
// mismatching aligned bases (N included), inserted and deleted bases.
int countMismatchesWithInsDel(Read* read, const std::string& ref, uint32_t refStart) {
  // Clamped to the fetched reference so the comparison cannot index past it; the sum is made in 64
  // bits so that it cannot wrap. The caller must pass a reference that starts at or before
  // read->pos, since positions are taken relative to refStart without a check.
  const uint32_t end = std::min<uint64_t>(read->end, uint64_t(refStart) + ref.size());
  if (end <= read->pos) return 0;
  const char* bases = read->getBases();
  int n = 0;
  CigarBlock b;
  read->initBlocks(b, read->pos, end, CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
  while (read->nextBlock(b)) {
    // Indels count by length, not by event: CIGAR 50M2I48M1D10M with three mismatching bases gives
    // 2 + 1 + 3 = 6.
    if (b.kind == CIGAR_KIND_INS) {
      n += b.readEnd - b.readBegin;
    } else if (b.kind == CIGAR_KIND_DEL) {
      n += b.refEnd - b.refBegin;
    } else {
      for (int32_t k = 0; k < b.refEnd - b.refBegin; k++) {
        // Unsigned, because a negative char would index before the table.
        const unsigned char r = ref[size_t(uint32_t(b.refBegin + k) - refStart)];
        const unsigned char q = bases[b.readBegin + k];
        n += kUpper.of[r] != kUpper.of[q];
      }
    }
  }
  return n;
}

class GCBiasMetric : public ReadMetrics {
 public:
  explicit GCBiasMetric(const GCBiasParams* params)
      : params(params), data(params->levels->size()), output(params->levels->size(), 0) {}

  // Reads enter through addRead, which also needs the window values and the reference that this
  // signature does not carry.
  void handleRead(Read*, const char*, uint32_t) override {
    throw std::runtime_error("Not support handleRead in GCBiasMetric");
  }
  void merge(const ReadMetrics& other) override {
    // Both metrics must come from the same level list, as entries are paired by index alone.
    // Derived fields are not merged, so merging has to precede finalize.
    const auto& o = dynamic_cast<const GCBiasMetric&>(other);
    for (size_t e = 0; e < data.size(); e++) {
      GCBiasLevelData& d = data[e];
      const GCBiasLevelData& od = o.data[e];
      d.totalClusters += od.totalClusters;
      d.alignedReads += od.alignedReads;
      for (int g = 0; g <= 100; g++) {
        d.windows[g] += od.windows[g];
        d.readStarts[g] += od.readStarts[g];
        d.bases[g] += od.bases[g];
        d.errors[g] += od.errors[g];
      }
    }
  }
  void reset() override {}
  void finalize() override;
  int nType() const override { return 1; }
  int64_t readsUsed() const override { return 0; }
  void titles(std::vector<std::string>& out) const override {
    out.assign(1,
               "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
               "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t");
  }
  void lines(std::vector<std::vector<std::string>>& out) const override;
  void summaryTitle(std::string& out) const {
    out =
        "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
        "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP\t";
  }
  void summaryLines(std::vector<std::string>& out) const;

  // Adds one window of the given GC percentage to every entry.
  void addWindow(int32_t gc) {
    // gc must lie in 0..100; the caller filters out kTooManyN, which would index before the array.
    // Every entry gets the window because windows belong to the reference, not to a sample or
    // library.
    for (GCBiasLevelData& d : data) d.windows[gc]++;
  }
  // Accounts one read in every entry it belongs to; `gcArray` holds the
  // window values from reference position `arrayStart` on.
  void addRead(Read* read, const std::vector<int32_t>& gcArray, uint32_t arrayStart, const std::string& ref,
               uint32_t refStart);

 private:
  // The sample, library and read-group columns of an entry.
  void columns(const GCBiasLevel& l, const char*& sample, const char*& library, const char*& group) const {
    // At most one column is filled, and for all-reads entries none. The pointers refer to the
    // entry's own string and are valid only as long as the entry is.
    sample = l.level == kSample ? l.value.c_str() : "";
    library = l.level == kLibrary ? l.value.c_str() : "";
    group = l.level == kReadGroup ? l.value.c_str() : "";
  }

  const GCBiasParams* params;
  std::vector<GCBiasLevelData> data;
  // One flag per entry, set by finalize once the entry has a binned read; lines and summaryLines
  // leave out entries whose flag is still 0.
  std::vector<int32_t> output;
};

// One output line, cut to what a 2048-byte line buffer holds.
std::string cut(std::string s) {
  if (s.size() > 2047) s.resize(2047);
  return s;
}

void GCBiasMetric::addRead(Read* read, const std::vector<int32_t>& gcArray, uint32_t arrayStart,
                           const std::string& ref, uint32_t refStart) {
  const std::vector<GCBiasLevel>& levels = *params->levels;
  const uint16_t flag = read->flag;
  if (read->len == 0) return;
  // Each level's value is looked up at most once per read, however many entries the level has.
  std::string values[4];
  bool haveValue[4] = {};
  for (size_t e = 0; e < levels.size(); e++) {
    const GCBiasLevel& l = levels[e];
    // 0x400 is the SAM duplicate flag. Skipping here keeps duplicates out of all counts of the
    // unique entry, clusters included.
    if (l.unique && (flag & 0x400)) continue;
    if (l.level != kAllReads) {
      if (!haveValue[l.level]) {
        values[l.level] = levelValue(read->readGroup, l.level);
        haveValue[l.level] = true;
      }
      if (values[l.level] != l.value) continue;
    }
    GCBiasLevelData& d = data[e];
    // A cluster is an unpaired read or the first read of a pair, so a pair counts once. This comes
    // before the unmapped test below: unmapped reads add to the clusters but not to the aligned
    // reads.
    if (!(flag & 0x1) || (flag & 0x40)) d.totalClusters++;
    if (flag & 0x4) continue;
    // A forward read takes the window that begins one base after its position, a reverse read the
    // window that finishes at its end. With pos 1000 and end 1150, the forward read uses window
    // 1001 and the reverse read window 1050, which covers 1050 to 1149.
    const int64_t windowPos = (flag & 0x10) ? int64_t(read->end) - kWindow : int64_t(read->pos) + 1;
    d.alignedReads++;
    // Window 0 is refused to match handleReads, which never counts it as a window. The other two
    // tests keep the index below inside gcArray.
    if (windowPos < 1 || windowPos < int64_t(arrayStart) || windowPos >= int64_t(arrayStart) + int64_t(gcArray.size()))
      continue;
    const int32_t g = gcArray[size_t(windowPos - arrayStart)];
    // A window too rich in N, or one never computed because it would reach
    // past the contig's end, has no GC percentage to count the read under.
    if (g < 0) continue;
    d.readStarts[g]++;
    // bases and errors grow together, under the same bin, so that finalize can divide one by the
    // other.
    d.bases[g] += read->len;
    d.errors[g] += countMismatchesWithInsDel(read, ref, refStart);
  }
}

void GCBiasMetric::finalize() {
  for (size_t e = 0; e < data.size(); e++) {
    GCBiasLevelData& d = data[e];
    // An entry that already has rows is left alone, so calling finalize again does not add the
    // dropouts a second time.
    if (!d.rows.empty()) continue;
    int64_t tw = 0, tr = 0;
    for (int g = 0; g <= 100; g++) {
      tw += d.windows[g];
      tr += d.readStarts[g];
    }
    // Without a binned read the mean would be zero and could not be divided by; the entry stays
    // without output.
    if (tr == 0) continue;
    // Average read starts per window over all bins; it is the scale on which a normalized coverage
    // of 1 means average.
    const double mean = double(tr) / double(tw);
    for (int g = 0; g <= 100; g++) {
      if (d.windows[g] <= 0) continue;
      GCBiasRow row;
      row.gc = g;
      row.windows = d.windows[g];
      row.readStarts = d.readStarts[g];
      // Phred scale of the observed error rate, not of the reported base qualities: 150 errors in
      // 15000 bases are a rate of 0.01 and give 20. Without errors the logarithm has no finite
      // value, and 0 is reported.
      row.meanBaseQuality =
          d.errors[g] > 0
              ? int32_t(std::round(-10.0 * std::log10(std::max(double(d.errors[g]) / double(d.bases[g]), 1e-20))))
              : 0;
      row.normalizedCoverage = (double(row.readStarts) / double(row.windows)) / mean;
      // The square root of the count is the usual Poisson error, scaled like the coverage. For 100
      // starts in 50 windows and a mean of 2, coverage is 1.0 and the error bar 10 / 50 / 2 = 0.1.
      row.errorBarWidth = std::sqrt(double(row.readStarts)) / double(row.windows) / mean;
      d.rows.push_back(row);
      // Percentage points by which the bin's share of reads falls short of its share of windows:
      // 5% of the windows but 3% of the reads gives 2. Surpluses are not offset against
      // shortfalls, and bin 50 counts towards both dropouts.
      const double x = (double(row.windows) / double(tw) - double(row.readStarts) / double(tr)) * 100;
      if (x > 0) {
        if (g <= 50) d.atDropout += x;
        if (g >= 50) d.gcDropout += x;
      }
    }
    static const int kRanges[5][2] = {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 100}};
    for (int r = 0; r < 5; r++) {
      // Counts are pooled before dividing, so bins weigh by their windows. With 1000 windows, 1500
      // starts and a mean of 3, the range value is 1500 / (1000 * 3) = 0.5.
      int64_t w = 0, s = 0;
      for (int g = kRanges[r][0]; g <= kRanges[r][1]; g++)
        if (d.windows[g] > 0) {
          w += d.windows[g];
          s += d.readStarts[g];
        }
      d.nc[r] = w == 0 ? 0 : double(s) / (double(w) * mean);
    }
    output[e] = 1;
  }
}

void GCBiasMetric::lines(std::vector<std::vector<std::string>>& out) const {
  out.resize(1);
  const std::vector<GCBiasLevel>& levels = *params->levels;
  for (size_t e = 0; e < data.size(); e++) {
    if (!output[e]) continue;
    const GCBiasLevel& l = levels[e];
    const char *sample, *library, *group;
    columns(l, sample, library, group);
    for (const GCBiasRow& r : data[e].rows)
      out[0].push_back(cut(qv::format("%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s\t", kLevelLabels[l.level],
                                      l.unique ? "UNIQUE" : "ALL", r.gc, long(r.windows), long(r.readStarts),
                                      r.meanBaseQuality, r.normalizedCoverage, r.errorBarWidth, sample, library,
                                      group)));
  }
}

void GCBiasMetric::summaryLines(std::vector<std::string>& out) const {
  out.clear();
  const std::vector<GCBiasLevel>& levels = *params->levels;
  for (size_t e = 0; e < data.size(); e++) {
    if (!output[e]) continue;
    const GCBiasLevel& l = levels[e];
    const GCBiasLevelData& d = data[e];
    const char *sample, *library, *group;
    columns(l, sample, library, group);
    out.push_back(cut(qv::format("%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s\t",
                                 kLevelLabels[l.level], l.unique ? "UNIQUE" : "ALL", params->windowSize,
                                 long(d.totalClusters), long(d.alignedReads), d.atDropout, d.gcDropout, d.nc[0],
                                 d.nc[1], d.nc[2], d.nc[3], d.nc[4], sample, library, group)));
  }
}

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
 public:
  // Hands out the address of this factory's params, so the factory must outlive the metrics it
  // creates.
  ReadMetrics* create() const override { return new GCBiasMetric(&params); }
  GCBiasParams params;
};

const OptionSet::Option kGCBiasOptions[] = {
    {"summary", required_argument, 0, "GCBias summary metrics file"},
    {"accum_level", required_argument, 0,
     "accumulation levels, possible values\n{ALL_READS, SAMPLE, LIBRARY, READ_GROUP}"},
    {"also_ignore_duplicates", no_argument, 0, "output metrics when only unique reads are used"},
    {nullptr, 0, 0, nullptr},
};

class GCBias : public ReadMetricsAlgo {
 public:
  class Engine : public ReadMetricsAlgo::Engine {
   public:
    Engine(WalkerContext* context, GCBias* algo) : ReadMetricsAlgo::Engine(context, algo) {}
    void beginShard() override;
    void handleReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t windowEnd,
                     uint32_t refEnd) override;

   private:
    // The GC percentage of the window [i, i + 100), sliding one base on from
    // the previous window unless the counter is fresh.
    int32_t windowValue(const char* ref, uint32_t offset);

    // Window values for the reference positions from arrayStart on, carried over between the calls
    // of a shard.
    std::vector<int32_t> gcArray;
    uint32_t arrayStart = 0;
    // Counts of N and of G or C in the window evaluated last. Together with firstBase, the base
    // that leaves at the next step, they let the counter slide on even after the reference buffer
    // has been replaced.
    int32_t nCount = 0, gcCount = 0;
    char firstBase = 0;
    bool fresh = true;
    // Tells handleReads that gcArray holds nothing of this shard yet; fresh says the same of the
    // sliding counts.
    bool resetPending = true;
    ProfileCounter* gcStage = get_profile_counter("gc_handle");
  };

  GCBias(DriverContext* context, int argc, char** argv);
  ~GCBias() override;
  void finish() override;
  Algo::Engine* createEngine(WalkerContext* context, int) override { return new Engine(context, this); }

 protected:
  void checkOptions() override {
    if (summaryPath.empty()) throw std::invalid_argument(name + ": missing option --summary");
  }

 private:
  void buildLevels(const std::set<std::string>& accum, bool alsoUnique);
  void discardSummary();

  std::string summaryPath;
  FILE* summary = nullptr;
  outputs::Output summaryOutput;
  std::vector<GCBiasLevel> levels;
};

GCBias::GCBias(DriverContext* context, int argc, char** argv) : ReadMetricsAlgo(context, argv[0]) {
  const char* usage = "--summary gc_summary.txt gc_metrics.txt";
  OptionSet options;
  options.addAll(kGCBiasOptions);
  std::set<std::string> accum{"ALL_READS"};
  bool alsoUnique = false;
  if (!setUp(argc, argv, usage, &options, [&](const char* opt, const char* arg) {
        if (strcmp(opt, "summary") == 0) {
          summaryPath = arg ? arg : "";
        } else if (strcmp(opt, "accum_level") == 0) {
          // Giving the option replaces the default and any earlier occurrence. "SAMPLE,LIBRARY"
          // yields two names; buildLevels adds the all-reads entry whether or not it is named.
          accum.clear();
          const char* p = arg ? arg : "";
          for (;;) {
            const char* c = strchr(p, ',');
            accum.emplace(p, c ? size_t(c - p) : strlen(p));
            if (!c) break;
            p = c + 1;
          }
        } else if (strcmp(opt, "also_ignore_duplicates") == 0) {
          alsoUnique = true;
        }
      }))
    return;
  summaryOutput = claimOutput(summaryPath, "cannot open file " + summaryPath + ", %s");
  summary = summaryOutput.open_stream("w");
  if (!summary) {
    // Saved first, because building the message may change errno.
    const int e = errno;
    throw std::invalid_argument("cannot open file " + summaryPath + ", " + strerror(e));
  }
  // Must run before the factory is added: a metric fixes its number of entries when it is
  // constructed.
  buildLevels(accum, alsoUnique);
  auto* builder = new GCBiasMetricMetricBuilder();
  builder->params.alsoIgnoreDuplicates = alsoUnique;
  builder->params.accumulationLevels = accum;
  builder->params.levels = &levels;
  addFactory(builder);
}

// A summary still open here means finish did not get as far as closing it, so the incomplete file
// is removed.
GCBias::~GCBias() { discardSummary(); }

void GCBias::discardSummary() {
  if (!summary) return;
  fclose(summary);
  summary = nullptr;
  summaryOutput.remove();
}

void GCBias::buildLevels(const std::set<std::string>& accum, bool alsoUnique) {
  levels.push_back({kAllReads, false, "All Reads"});
  if (alsoUnique) levels.push_back({kAllReads, true, "All Reads"});
  // Without a header only the all-reads entries exist.
  MergedHeader* header = context->reads ? context->reads->getHeader() : nullptr;
  for (Level level : {kSample, kLibrary, kReadGroup}) {
    if (!accum.count(kLevelNames[level]) || !header) continue;
    std::set<std::string> seen;
    for (const ReadGroup& rg : header->readGroups) {
      std::string v = levelValue(&rg, level);
      // One entry per distinct value: two read groups of sample S1 and one without a sample give
      // "S1" and "unknown", each doubled when unique entries are wanted. Reads without a read
      // group are counted at a level only if it has an "unknown" entry.
      if (!seen.insert(v).second) continue;
      levels.push_back({level, false, v});
      if (alsoUnique) levels.push_back({level, true, v});
    }
  }
}

void GCBias::finish() {
  if (!summary || metrics.empty()) return;
  auto* m = dynamic_cast<GCBiasMetric*>(metrics[0]);
  int e = 0;
  try {
    // Needed before summaryLines, which prints only entries that finalize has marked.
    m->finalize();
    std::string title;
    std::vector<std::string> lines;
    m->summaryTitle(title);
    m->summaryLines(lines);
    std::fprintf(summary, "%s\n", title.c_str());
    for (const std::string& l : lines) std::fprintf(summary, "%s\n", l.c_str());
    std::fputc('\n', summary);
    // Cleared so that an older error is not reported for this file; EIO stands in where the
    // failing call sets none.
    errno = 0;
    if (std::fflush(summary) != 0 || std::ferror(summary)) e = errno ? errno : EIO;
  } catch (...) {
    discardSummary();
    throw;
  }
  // Cleared before closing, so the destructor cannot close the stream again or remove a finished
  // file.
  FILE* f = summary;
  summary = nullptr;
  // Closing can still fail on buffered data. An error from the flush is kept, as it came first.
  if (std::fclose(f) != 0 && !e) e = errno ? errno : EIO;
  if (e) {
    summaryOutput.remove();
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                        summaryPath.c_str(), strerror(e)));
  }
  ReadMetricsAlgo::finish();
}

// ---------------------------------------------------------------------------
// Engine

void GCBias::Engine::beginShard() {
  if (context->mode != kModeHelp) ReadMetricsAlgo::Engine::beginShard();
  // Nothing may carry over from the previous shard: its values belong to other positions, and the
  // sliding counts are right only for consecutive windows.
  gcArray.clear();
  arrayStart = 0;
  fresh = true;
  nCount = gcCount = 0;
  resetPending = true;
}

int32_t GCBias::Engine::windowValue(const char* ref, uint32_t offset) {
  auto isGC = [](char c) { return c == 'C' || c == 'G'; };
  // Sliding assumes that this window starts exactly one base after the previous one, so the caller
  // must evaluate every position in turn, even those it does not count. If a C leaves and an A
  // enters, gcCount drops by one.
  if (fresh) {
    nCount = gcCount = 0;
    for (int32_t k = 0; k < kWindow; k++) {
      const char c = ref[offset + uint32_t(k)];
      gcCount += isGC(c);
      nCount += c == 'N';
    }
    fresh = false;
  } else {
    const char in = ref[offset + kWindow - 1];
    gcCount += isGC(in) - isGC(firstBase);
    nCount += (in == 'N') - (firstBase == 'N');
  }
  firstBase = ref[offset];
  // Up to four N are tolerated and count as bases that are not GC: 40 GC and 4 N give 40, while 5
  // N reject the window.
  if (nCount > 4) return kTooManyN;
  return std::min(100, (100 * gcCount) / kWindow);
}

void GCBias::Engine::handleReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t windowEnd,
                                 uint32_t refEnd) {
  const uint32_t e = std::max(windowEnd, refEnd);
  // Reaches one window back because a reverse read starting near refStart may use a window that
  // begins up to 100 bases before it.
  const uint32_t s = refStart >= uint32_t(kWindow) ? refStart - kWindow : 0;
  // One window is added at the far end so that the window starting at e - 1 has all its bases.
  reference.assign(size_t(e) + kWindow - s, '\0');
  const char* contig = context->shard.contig;
  if (context->reference && contig && strcmp(contig, "NO_COOR") != 0) {
    ProfileScope t(refStage);
    const int32_t n = context->reference->fetch(contig, s, e + kWindow, reference.data());
    if (n < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to fetch the reference of contig %s from %s\n"),
                                          algo->name.c_str(), contig, context->reference->path().c_str()));
    // At the contig's end fewer bases arrive. The buffer is shortened to them, which bounds both
    // the windows computed below and the mismatch comparison.
    if (size_t(n) < reference.size()) reference.resize(size_t(n));
  }
  uint32_t next;
  if (resetPending) {
    gcArray.assign(e - s, kUncomputed);
    next = s;
    resetPending = false;
  } else {
    const uint32_t oldStart = arrayStart;
    const uint32_t oldEnd = oldStart + uint32_t(gcArray.size());
    // Keeps the values already computed from s on. After a call covering 900 to 1999, one with s =
    // 1900 and e = 3000 copies 1900 to 1999 and resumes at 2000. Calls within a shard must
    // therefore leave no gap: s may not exceed the old end, as i - s below is unsigned.
    std::vector<int32_t> fresher(std::max(e, oldEnd) - s, kUncomputed);
    for (uint32_t p = std::max(s, oldStart); p < oldEnd; p++) fresher[p - s] = gcArray[p - oldStart];
    gcArray.swap(fresher);
    next = oldEnd;
  }
  arrayStart = s;

  auto* metric = static_cast<GCBiasMetric*>(metrics[0]);
  const size_t len = reference.size();
  if (len >= size_t(kWindow)) {
    const uint32_t stop = uint32_t(std::min<uint64_t>(e, uint64_t(s) + len - kWindow));
    const Shard& shard = context->shard;
    for (uint32_t i = next; i < stop; i++) {
      const int32_t v = windowValue(reference.data(), i - s);
      gcArray[i - s] = v;
      // Windows outside the shard are computed for the reads but not counted, so adjoining shards
      // do not count a window twice.
      if (v != kTooManyN && i >= shard.start && i < shard.end && i != 0) metric->addWindow(v);
    }
  }

  ProfileScope t(gcStage);
  // Has to follow the loop above, since addRead looks its window up in gcArray. Reads whose window
  // is still kUncomputed get no bin.
  for (Read* r : reads) metric->addRead(r, gcArray, arrayStart, reference, s);
}

TemplateAlgoBuilder<GCBias> g_gcBiasBuilder("GCBias", "Metrics", kGCBiasOptions);

}  // namespace
