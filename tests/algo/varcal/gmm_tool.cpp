// driver_test only: "--algo TestGmmTrain" trains one recalibration mixture
// model on a CSV of annotation vectors and prints the model and one "%a"
// score per row on stdout, so developers and end-to-end tests can look at
// training outside a recalibration run.
//
//   driver_test --algo TestGmmTrain --csv data.csv [--gaussians K]
//       [--srand SEED] [--partsize P] [--threads N] [--consistent] [--debug]
//
// A blank cell is a missing value: it is flagged missing and starts as
// 0.1 x a normal draw, as normalisation imputes it (annotation by annotation,
// row by row). --threads N runs the work on a pool of N threads of its own
// (the driver starts none in this mode); 0 runs every chunk in order.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/varcal/mixture_model.h"
#include "base/lcg_random.h"
#include "base/option_set.h"
#include "base/parse.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "driver/testalgos/test_algo_builder.h"

namespace {

class TestGmmTrain : public Algo {
 public:
  TestGmmTrain(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x4) {
    static const OptionSet::Option kGmmToolOptions[] = {
        {"csv", required_argument, 0, "Annotation vectors, one row per datum"},
        {"gaussians", required_argument, 0, "Number of components (default: 4)"},
        {"srand", required_argument, 0, "Seed of the generator (default: 47382911)"},
        {"partsize", required_argument, 0, "Data per chunk (default: 131072)"},
        {"threads", required_argument, 0, "Threads of the pool; 0: no pool (default: 0)"},
        {"consistent", no_argument, 0, "Score serially with the model's generator"},
        {"debug", no_argument, 0, "Print training progress"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet set;
    set.addAll(kGmmToolOptions);
    if (ctx->mode == kModeHelp) {
      printUsage(kUsageReads, "--csv data.csv", &set);
      return;
    }
    int idx = 0, c;
    while ((c = set.parse(argc, argv, &idx)) != -1) {
      if (c != 0) throw std::invalid_argument(name + ": unknown option");
      const std::string opt = set.options()[size_t(idx)].name;
      if (opt == "csv") csv_ = optarg;
      else if (opt == "gaussians") intOption(opt, 1, &gaussians_);
      else if (opt == "srand") {
        long v;
        if (parse_long(optarg, &v) != 0) bad(opt);
        seed_ = v;
      } else if (opt == "partsize") intOption(opt, 1, &params_.partsize);
      else if (opt == "threads") intOption(opt, 0, &threads_);
      else if (opt == "consistent") params_.consistent = 1;
      else if (opt == "debug") params_.debug = 1;
    }
    if (optind < argc) throw std::invalid_argument(name + ": extra argument " + argv[optind]);
    if (csv_.empty()) throw std::invalid_argument(name + ": missing option --csv");
  }

  void init() override {
    Algo::init();
    readCsv();
  }

  void finish() override {
    auto pool = std::make_unique<thread_coop>();
    for (int i = 0; i < threads_; ++i) pool->add_thread([] {});
    // Joined on every way out: a pool destroyed with live threads ends the
    // process.
    struct Joiner {
      thread_coop* p;
      ~Joiner() { p->join(); }
    } joiner{pool.get()};
    std::vector<Datum*> data;
    for (auto& d : rows_) data.push_back(d.get());
    LcgRandom rng(seed_);
    const size_t dim = data[0]->annotations.size();
    // Imputation in the order normalisation draws.
    for (size_t j = 0; j < dim; ++j)
      for (Datum* d : data)
        if (d->missing[j]) d->annotations[j] = 0.1 * rng.nextGaussian();
    GaussianMixtureModel model(gaussians_, int(dim), params_, &rng);
    model.pool = threads_ ? pool.get() : nullptr;
    auto work = [&] {
      model.train(data);
      model.evaluateData(data, false);
    };
    // The work runs as a pool task, as the recalibration's finishing task
    // does, so exactly `threads` threads compute.
    if (threads_)
      pool->submit(work).get();
    else
      work();
    if (!model.isUsable()) throw std::runtime_error(name + ": model is not usable");
    model.printModel(stdout);
    for (const Datum* d : data) std::printf("%a\n", d->lod);
    if (std::fflush(stdout) != 0) throw std::runtime_error(name + ": failed to write the output");
  }

  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  [[noreturn]] void bad(const std::string& opt) {
    throw std::invalid_argument(qv::format("%s: Invalid %s value %s", name.c_str(), opt.c_str(), optarg));
  }
  void intOption(const std::string& opt, int min, int32_t* out) {
    int v;
    if (parse_int_range(optarg, min, 0x7fffffff, &v) != 0) bad(opt);
    *out = v;
  }

  void readCsv() {
    std::ifstream in(csv_);
    if (!in) throw std::runtime_error(qv::format("Failed to open file %s: %s", csv_.c_str(), std::strerror(errno)));
    std::string text;
    long lineNo = 0;
    size_t columns = 0;
    while (std::getline(in, text)) {
      ++lineNo;
      while (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.empty()) continue;
      auto d = std::make_unique<Datum>();
      size_t start = 0;
      for (;;) {
        const size_t comma = text.find(',', start);
        std::string cell = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t b = cell.find_first_not_of(" \t"), e = cell.find_last_not_of(" \t");
        cell = b == std::string::npos ? std::string() : cell.substr(b, e - b + 1);
        if (cell.empty()) {
          d->annotations.push_back(NAN);
          d->missing.push_back(true);
        } else {
          char* end;
          errno = 0;
          const double v = std::strtod(cell.c_str(), &end);
          if (*end != 0 || errno == ERANGE || !std::isfinite(v))
            throw std::runtime_error(qv::format("%s: %s line %ld: bad number '%s'", name.c_str(), csv_.c_str(),
                                                lineNo, cell.c_str()));
          d->annotations.push_back(v);
          d->missing.push_back(false);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (columns == 0) columns = d->annotations.size();
      if (d->annotations.size() != columns)
        throw std::runtime_error(qv::format("%s: %s line %ld: %zu values, expected %zu", name.c_str(),
                                            csv_.c_str(), lineNo, d->annotations.size(), columns));
      rows_.push_back(std::move(d));
    }
    if (in.bad())
      throw std::runtime_error(qv::format("Failed to read file %s: %s", csv_.c_str(), std::strerror(errno)));
    if (rows_.empty()) throw std::runtime_error(qv::format("%s: %s holds no data", name.c_str(), csv_.c_str()));
  }

  std::string csv_;
  int32_t gaussians_ = 4;
  int64_t seed_ = 47382911;
  int32_t threads_ = 0;
  TrainingParams params_;
  std::vector<std::unique_ptr<Datum>> rows_;
};

TestAlgoBuilder<TestGmmTrain> gmmBuilder("TestGmmTrain", "__TEST__");

}  // namespace
