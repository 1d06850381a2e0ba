// The skeleton shared by the read quality-control algorithms: every input
// read, mapped or not, reaches a set of accumulators exactly once (in the
// window holding its start, with its mate when both are in that window);
// each walker fills fresh accumulators per shard, the merger adds them into
// the algorithm-wide ones in traversal order, and the end of the run writes
// one tab-separated file of tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "output/output_file.h"
#include "base/profile.h"

class OptionSet;
class Read;

// One accumulator of one metric kind. `merge` only adds counts, so the
// merged totals never depend on how the run was cut into shards.
class ReadMetrics {
 public:
  virtual ~ReadMetrics() = default;
  // Accounts one read. `ref` holds the reference bases from position
  // `refStart` on (NUL past the contig end and for unmapped reads).
  virtual void handleRead(Read* read, const char* ref, uint32_t refStart) = 0;
  // The entry the engine calls; `mate` is null unless the mate came back in
  // the same window.
  virtual void handleReadWithMate(Read* read, Read* mate, const char* ref, uint32_t refStart) {
    handleRead(read, ref, refStart);
  }
  // True for an accumulator that looks at the mate handed to
  // handleReadWithMate. The engine pairs a window's reads only when one of
  // its accumulators does: the pairing hashes every read name, a cost the
  // accumulators that ignore the mate need not pay.
  virtual bool usesMate() const { return false; }
  // Adds another accumulator of the same class (std::bad_cast otherwise).
  virtual void merge(const ReadMetrics& other) = 0;
  virtual void reset() = 0;
  // Computes the derived values from the counts, once, before the output.
  virtual void finalize() = 0;
  // Number of output tables.
  virtual int nType() const = 0;
  // Resizes to nType() and sets each table's header line.
  virtual void titles(std::vector<std::string>& out) const = 0;
  // Resizes to nType() and appends each table's data lines.
  virtual void lines(std::vector<std::vector<std::string>>& out) const = 0;
  virtual int64_t readsUsed() const = 0;
};

// Makes accumulators that share the factory's read-only parameters; a
// factory lives until the algorithm's finish.
class ReadMetricsFactory {
 public:
  virtual ~ReadMetricsFactory() = default;
  virtual ReadMetrics* create() const = 0;
};

class ReadMetricsAlgo : public Algo {
 public:
  // The accumulators of one engine for one shard.
  class Result : public Algo::Result {
   public:
    ~Result() override;
    std::vector<ReadMetrics*> metrics;
  };

  class Engine : public Algo::Engine {
   public:
    Engine(WalkerContext* context, ReadMetricsAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void process(uint32_t windowBegin, uint32_t windowEnd) override;
    void processNoCoor() override;
    Algo::Result* takeResult() override;
    // The accumulators sum what every item of a shard gives them: one set
    // per shard. Set for this class's own engines only (a subclass's engine
    // may keep state per traversal item).
    bool continuesItems() const override { return wholeShard; }
    bool wholeShard = false;
    // Hands every read to every accumulator with the reference bases of
    // [refStart, refEnd) of the shard's contig.
    virtual void handleReads(const std::vector<Read*>& reads, uint32_t refStart, uint32_t windowEnd,
                             uint32_t refEnd);

   protected:
    // Fetches the reference bases of [refStart, refEnd) of the shard's
    // contig into `reference` (NUL where there is none).
    void fetchReference(uint32_t refStart, uint32_t refEnd);

    std::vector<ReadMetrics*> metrics;
    std::map<Read*, Read*> mateOf;
    bool pairMates = false;  // some accumulator of this shard looks at mates
    const std::vector<ReadMetricsFactory*>* factories;
    // Scratch reused across windows.
    std::vector<Read*> fetched, copy, pairs;
    std::string reference;
    // Stages of a window, each a ProfileScope (the clock only) inside the
    // walker's measurement of the shard.
    ProfileCounter* fetchStage = get_profile_counter("fetch_reads");
    ProfileCounter* refStage = get_profile_counter("fetch_ref");
    ProfileCounter* updateStage = get_profile_counter("update");
  };

  ReadMetricsAlgo(DriverContext* context, const char* name);
  ~ReadMetricsAlgo() override;

  void finish() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* createEngine(WalkerContext* context, int algoIndex) override;
  bool skipNoCoor() const override { return false; }
  virtual void mergeResult(Algo::Result* result);

 protected:
  // The steps every metric algorithm's constructor shares: help mode (prints
  // the usage with `usage` as the words after "--algo NAME", then the option
  // table when there is one, and returns false), option parsing (each recognised long option
  // goes to onOption; without an option table every word is positional), the
  // one output path, the reference and input checks, and opening the file.
  // Errors are std::invalid_argument.
  template <class F>
  bool setUp(int argc, char** argv, const char* usage, const OptionSet* options, F onOption);
  // Takes the factory over and makes its algorithm-wide accumulator.
  void addFactory(ReadMetricsFactory* factory);
  // Checks the parsed options once the reference and input checks passed,
  // before the output exists, so a refused run leaves no file behind.
  virtual void checkOptions() {}

 public:
  std::string outputPath;
  FILE* output = nullptr;
  std::vector<ReadMetrics*> metrics;
  std::vector<ReadMetricsFactory*> factories;

 private:
  bool setUpCommon(int argc, char** argv, const char* usage, const OptionSet* options,
                   void (*call)(void*, const char*, const char*), void* target);
  void release();
  // Closes and removes an output that was not completed.
  void discardOutput();
  void removeOutput();
  outputs::Output outputHandle;
};

template <class F>
bool ReadMetricsAlgo::setUp(int argc, char** argv, const char* usage, const OptionSet* options, F onOption) {
  return setUpCommon(
      argc, argv, usage, options,
      [](void* t, const char* opt, const char* arg) { (*static_cast<F*>(t))(opt, arg); }, &onOption);
}

// Splits one metric by read category: each read is counted in UNPAIRED, or
// in FIRST_OF_PAIR or SECOND_OF_PAIR and in PAIR. A paired read without
// either mate flag counts as a second read. Metric::merge only adds counts,
// so PAIR, the sum of the first and second reads, is added up from those two
// when the counts are final instead of once per read, and each read is
// counted straight into its category rather than through a scratch
// accumulator merged twice.
template <class Metric, class Builder>
class MultiCategoryReadMetric : public ReadMetrics {
 public:
  enum { kUnpaired = 0, kFirst = 1, kSecond = 2, kPair = 3 };

  explicit MultiCategoryReadMetric(const Builder& builder) {
    for (auto& m : categories) m = builder.createMetric();
  }
  ~MultiCategoryReadMetric() override {
    for (auto* m : categories) delete m;
  }
  MultiCategoryReadMetric(const MultiCategoryReadMetric&) = delete;
  MultiCategoryReadMetric& operator=(const MultiCategoryReadMetric&) = delete;

  void handleRead(Read* read, const char* ref, uint32_t refStart) override;
  void merge(const ReadMetrics& other) override {
    const auto& o = dynamic_cast<const MultiCategoryReadMetric&>(other);
    for (int i = 0; i < 4; i++)
      if (i != kPair) categories[i]->merge(*o.categories[i]);
  }
  void reset() override {
    for (auto* m : categories) m->reset();
  }
  void finalize() override {
    categories[kPair]->reset();
    categories[kPair]->merge(*categories[kFirst]);
    categories[kPair]->merge(*categories[kSecond]);
    for (auto* m : categories) m->finalize();
  }
  int nType() const override { return categories[kUnpaired]->nType(); }
  // PAIR's reads are the first and second reads.
  int64_t readsUsed() const override {
    return categories[kUnpaired]->readsUsed() + categories[kFirst]->readsUsed() +
           categories[kSecond]->readsUsed();
  }
  void titles(std::vector<std::string>& out) const override;
  void lines(std::vector<std::vector<std::string>>& out) const override;

  // PAIR holds its counts once finalize has run.
  Metric* category(int i) const { return categories[i]; }

 private:
  Metric* categories[4] = {};
};

namespace readmetrics_detail {
extern const char* const kCategoryNames[4];
void checkCount(size_t got, int want, const char* what);
uint16_t readFlag(const Read* read);
}  // namespace readmetrics_detail

template <class Metric, class Builder>
void MultiCategoryReadMetric<Metric, Builder>::handleRead(Read* read, const char* ref, uint32_t refStart) {
  const uint16_t flag = readmetrics_detail::readFlag(read);
  const int category = !(flag & 0x1) ? kUnpaired : (flag & 0x40) ? kFirst : kSecond;
  categories[category]->handleRead(read, ref, refStart);
}

template <class Metric, class Builder>
void MultiCategoryReadMetric<Metric, Builder>::titles(std::vector<std::string>& out) const {
  std::vector<std::string> in;
  categories[kUnpaired]->titles(in);
  const int n = nType();
  readmetrics_detail::checkCount(in.size(), n, "inTitles.size() != nType");
  out.resize(size_t(n));
  for (int k = 0; k < n; k++) out[size_t(k)] = "CATEGORY\t" + in[size_t(k)];
}

template <class Metric, class Builder>
void MultiCategoryReadMetric<Metric, Builder>::lines(std::vector<std::vector<std::string>>& out) const {
  const int n = nType();
  std::vector<std::vector<std::string>> in[4];
  for (int i = 0; i < 4; i++) {
    categories[i]->lines(in[i]);
    readmetrics_detail::checkCount(in[i].size(), n, "inTextOutput[i].size() != nType");
  }
  out.resize(size_t(n));
  auto append = [&](int cat) {
    for (int k = 0; k < n; k++)
      for (const std::string& l : in[cat][size_t(k)])
        out[size_t(k)].push_back(std::string(readmetrics_detail::kCategoryNames[cat]) + "\t" + l);
  };
  const int64_t first = categories[kFirst]->readsUsed();
  if (first > 0) {
    append(kFirst);
    append(kSecond);
    append(kPair);
  }
  if (categories[kUnpaired]->readsUsed() >= 1 || first == 0) append(kUnpaired);
}
