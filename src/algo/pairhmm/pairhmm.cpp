#include "algo/pairhmm/pairhmm.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "algo/pairhmm/pairhmm_batch.h"
#include "algo/pairhmm/pairhmm_engine.h"
#include "algo/pairhmm/pairhmm_models.h"
#include "base/error_format.h"
#include "base/strfmt.h"

// ------------------------------------------------------------------ Engine

void PairHMM::Engine::init(int maxReadLen, int maxHapLen, int paramSize) {
  maxReadLen_ = maxReadLen;
  maxHapLen_ = maxHapLen;
  if (param_.size() < size_t(paramSize)) param_.resize(paramSize);
  // A new layout invalidates whatever columns were kept.
  prevBases_ = nullptr;
}

PairHMM::Engine::~Engine() = default;

char* PairHMM::Engine::sizeBlock(size_t bytes) {
  if (block_.size() < bytes) block_.resize(bytes);
  uintptr_t p = reinterpret_cast<uintptr_t>(block_.data());
  return reinterpret_cast<char*>((p + 15) & ~uintptr_t(15));
}

// ------------------------------------------------------------------- Model

bool PairHMM::Model::setParams(const std::map<std::string, double>&) { return true; }
PairHMM::Model::~Model() = default;
int PairHMM::Model::paramSize(int maxReadLen) const { return maxReadLen; }
void PairHMM::Model::finishRead(const ReadInput&, double*, std::span<const Haplotype>, int) const {}

// ----------------------------------------------------------------- PairHMM

PairHMM::PairHMM(std::unique_ptr<Model> model) : model_(std::move(model)) {}
PairHMM::~PairHMM() = default;

std::unique_ptr<PairHMM> PairHMM::makeIndelModel(int gop, int gcp) {
  checkEngineSelection();
  return std::make_unique<PairHMM>(std::make_unique<pairhmm::IndelModel>(gop, gcp));
}

std::unique_ptr<PairHMM> PairHMM::makeHaploModel(int pcrModel) {
  checkEngineSelection();
  return std::make_unique<PairHMM>(std::make_unique<pairhmm::HaploModel>(pcrModel));
}

std::unique_ptr<PairHMM> PairHMM::makeTumorNormalModel(int pcrModel, int normalSample) {
  checkEngineSelection();
  return std::make_unique<PairHMM>(
      std::make_unique<pairhmm::TumorNormalModel>(pcrModel, normalSample));
}

bool PairHMM::setParams(const std::map<std::string, double>& params) {
  return model_->setParams(params);
}

namespace {

enum class Isa { kScalar, kSSE, kAVX };

// Which instruction set a valid engine name needs; false for unknown names.
bool engineIsa(const std::string& name, Isa& isa) {
  static const char* const kBase[] = {"drh", "frh", "dhr", "fhr"};
  for (const char* b : kBase) {
    if (name == b) {
      isa = Isa::kScalar;
      return true;
    }
    if (name == std::string(b) + "sse") {
      isa = Isa::kSSE;
      return true;
    }
    if (name == std::string(b) + "avx") {
      isa = Isa::kAVX;
      return true;
    }
  }
  return false;
}

// The thread's engines serve every later call of the thread and go with the
// thread (a joined pool's threads would otherwise leave theirs behind).
struct ThreadEngines {
  std::unique_ptr<PairHMM::Engine> main;
  std::unique_ptr<PairHMM::Engine> twin;
  // Several reads at once, each as the main engine computes it; none for
  // the double engines.
  std::unique_ptr<pairhmm::PairBatch> batch;
  std::vector<pairhmm::ReadRecorder> recorders;
  bool vector = false;              // kernels run with flush-to-zero
  std::string mainName, twinName;
};
thread_local ThreadEngines tls_engines;

// Holds MXCSR's flush-to-zero bit at the value the thread's engine kind
// computes with for the duration of a chunk, so a chunk's cells do not depend
// on what else ran on the thread before; the previous MXCSR comes back at the end.
class FlushToZeroScope {
 public:
  explicit FlushToZeroScope(bool on) : saved_(_mm_getcsr()) {
    unsigned want = on ? (saved_ | 0x8000u) : (saved_ & ~0x8000u);
    if (want != saved_) _mm_setcsr(want);
  }
  ~FlushToZeroScope() {
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
  }

 private:
  unsigned saved_;
};

}  // namespace

std::unique_ptr<PairHMM::Engine> PairHMM::createEngine(const std::string& name) {
  using namespace pairhmm;
  if (name == "drh") return std::make_unique<EngineRH<double>>();
  if (name == "frh") return std::make_unique<EngineRH<float>>();
  if (name == "dhr") return std::make_unique<EngineHR<double>>();
  if (name == "fhr") return std::make_unique<EngineHR<float>>();
  if (name == "drhsse") return std::make_unique<EngineRHSSE<double>>();
  if (name == "frhsse") return std::make_unique<EngineRHSSE<float>>();
  if (name == "dhrsse") return std::make_unique<EngineHRSSE<double>>();
  if (name == "fhrsse") return std::make_unique<EngineHRSSE<float>>();
  if (name == "drhavx") return std::make_unique<EngineRHAVX<double>>();
  if (name == "frhavx") return std::make_unique<EngineRHAVX<float>>();
  if (name == "dhravx") return std::make_unique<EngineHRAVX<double>>();
  if (name == "fhravx") return std::make_unique<EngineHRAVX<float>>();
  return nullptr;
}

std::string PairHMM::selectEngineName() {
  if (const char* env = getenv("phmm")) return env;
  if (pairhmm::cpuHasAVX()) return "fhravx";
  if (pairhmm::cpuHasSSE41()) return "frhsse";
  return "frh";
}

void PairHMM::checkEngineSelection() {
  std::string name = selectEngineName();
  Isa isa;
  if (!engineIsa(name, isa)) {
    throw std::runtime_error(qv::format(
        ERRFMT("Unknown PairHMM engine %s in environment variable phmm; valid engines are drh, "
               "frh, dhr, fhr, each optionally followed by sse or avx\n"),
        name.c_str()));
  }
  if (isa == Isa::kSSE && !pairhmm::cpuHasSSE41())
    throw std::runtime_error("SSE4.1 instructions are not supported");
  if (isa == Isa::kAVX && !pairhmm::cpuHasAVX())
    throw std::runtime_error("AVX instructions are not supported");
}

void PairHMM::initThreadEngines() {
  ThreadEngines& te = tls_engines;
  if (te.main) return;
  std::string name = selectEngineName();
  Isa isa;
  // An unknown name must not leave the thread without an engine and go on:
  // it fails the task the same way the start-up check fails the run.
  if (!engineIsa(name, isa)) checkEngineSelection();
  std::unique_ptr<Engine> mainEngine = createEngine(name);
  std::unique_ptr<Engine> twin;
  std::string twinName;
  if (name[0] != 'd') {
    twinName = "d" + name.substr(1);
    twin = createEngine(twinName);
  }
  std::unique_ptr<pairhmm::PairBatch> batch = pairhmm::makePairBatch(name);
  te.main = std::move(mainEngine);
  te.twin = std::move(twin);
  if (batch) te.recorders.resize(size_t(batch->lanes()));
  te.batch = std::move(batch);
  te.vector = isa != Isa::kScalar;
  te.mainName = name;
  te.twinName = twinName;
}

std::string PairHMM::threadEngineName() { return tls_engines.mainName; }
std::string PairHMM::threadTwinName() { return tls_engines.twinName; }

// ------------------------------------------------------------------ chunks

void pairhmmReadChunk(const PairHMM& hmm, std::span<const PairHMM::ReadInput> reads,
                      std::span<const PairHMM::Haplotype> haps, double* matrix, unsigned first,
                      unsigned last, int debug) {
  const int nHap = int(haps.size());
  int maxReadLen = 0;
  for (unsigned r = first; r < last; ++r) maxReadLen = std::max(maxReadLen, reads[r].length);
  int maxHapLen = 0;
  int refIndex = -1;
  for (int h = 0; h < nHap; ++h) {
    maxHapLen = std::max(maxHapLen, int(haps[h].length));
    if (haps[h].extra != 0) refIndex = h;
  }

  // Byte order brings haplotypes with shared prefixes and suffixes next to
  // each other, which the engines' column reuse exploits. Ties keep the
  // column order so identical haplotypes get one well-defined sequence.
  std::vector<int> order(nHap);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const PairHMM::Haplotype& x = haps[a];
    const PairHMM::Haplotype& y = haps[b];
    int n = std::min(x.length, y.length);
    int c = n > 0 ? memcmp(x.bases, y.bases, n) : 0;
    if (c != 0) return c < 0;
    return x.length < y.length;
  });

  PairHMM::initThreadEngines();
  ThreadEngines& te = tls_engines;
  FlushToZeroScope ftz(te.vector);
  const PairHMM::Model& model = hmm.model();
  PairHMM::Engine& engine = *te.main;
  const int paramSize = model.paramSize(maxReadLen);
  engine.init(maxReadLen, maxHapLen, paramSize);

  // One pair's value as the main engine gives it, recomputed by the double
  // twin when it falls below the float range.
  auto finishPair = [&](const PairHMM::ReadInput& read, const PairHMM::Haplotype& hap, double v,
                        bool readDebug) {
    if (v < -64.12 && te.twin) {
      te.twin->init(maxReadLen, maxHapLen, paramSize);
      model.prepareRead(read, *te.twin, readDebug);
      v = te.twin->compute(read.length, read.bases, hap.length, hap.bases, readDebug);
    }
    return v;
  };

  // Rows for the batch: every taking part, non-empty read that is not being
  // debugged, by length so that a batch's reads are of similar lengths.
  std::vector<unsigned> batched;
  if (te.batch && nHap > 0) {
    for (unsigned r = first; r < last; ++r) {
      const double* row = matrix + size_t(r) * nHap;
      const bool readDebug = debug < 0 || (debug > 0 && r == unsigned(debug - 1) / unsigned(nHap));
      if (!std::isnan(row[0]) && !readDebug && reads[r].length > 0) batched.push_back(r);
    }
    std::stable_sort(batched.begin(), batched.end(),
                     [&](unsigned a, unsigned b) { return reads[a].length < reads[b].length; });
  }
  if (!batched.empty()) {
    pairhmm::PairBatch& batch = *te.batch;
    const int lanes = batch.lanes();
    batch.init(maxReadLen, maxHapLen);
    std::vector<double> vals(static_cast<size_t>(lanes));
    for (size_t g0 = 0; g0 < batched.size(); g0 += size_t(lanes)) {
      const int n = int(std::min(batched.size() - g0, size_t(lanes)));
      for (int p = 0; p < n; ++p) {
        const PairHMM::ReadInput& read = reads[batched[g0 + size_t(p)]];
        pairhmm::ReadRecorder& rec = te.recorders[size_t(p)];
        rec.init(maxReadLen, maxHapLen, paramSize);
        model.prepareRead(read, rec, false);
        batch.setRead(p, read.length, read.bases, rec.values().data());
      }
      batch.beginGroup(n);
      for (int h : order) {
        const PairHMM::Haplotype& hap = haps[h];
        if (hap.length <= 0) {
          for (int p = 0; p < n; ++p) matrix[size_t(batched[g0 + size_t(p)]) * nHap + h] = -INFINITY;
          continue;
        }
        batch.compute(hap.length, hap.bases, vals.data());
        for (int p = 0; p < n; ++p) {
          const unsigned r = batched[g0 + size_t(p)];
          matrix[size_t(r) * nHap + h] = finishPair(reads[r], hap, vals[size_t(p)], false);
        }
      }
      for (int p = 0; p < n; ++p) {
        const unsigned r = batched[g0 + size_t(p)];
        model.finishRead(reads[r], matrix + size_t(r) * nHap, haps, refIndex);
      }
    }
  }

  size_t next = 0;  // rows of the batch are done
  std::vector<unsigned> done(batched);
  std::sort(done.begin(), done.end());
  for (unsigned r = first; r < last; ++r) {
    if (next < done.size() && done[next] == r) {
      ++next;
      continue;
    }
    double* row = matrix + size_t(r) * nHap;
    if (nHap == 0 || std::isnan(row[0])) continue;
    const PairHMM::ReadInput& read = reads[r];
    const bool readDebug = debug < 0 || (debug > 0 && r == unsigned(debug - 1) / unsigned(nHap));
    model.prepareRead(read, engine, readDebug);
    const int readLen = read.length;
    for (int h : order) {
      const PairHMM::Haplotype& hap = haps[h];
      if (debug < 0 || (debug > 0 && size_t(r) * nHap + h == size_t(debug - 1))) {
        fprintf(stderr, "%s\t", hap.extra ? "REF" : "HAP");
        fwrite(hap.bases, 1, hap.length, stderr);
        fputc('\n', stderr);
      }
      double v;
      if (readLen <= 0 || hap.length <= 0) {
        // Nothing to align: no alignment has positive probability.
        v = -INFINITY;
      } else {
        v = finishPair(read, hap, engine.compute(readLen, read.bases, hap.length, hap.bases,
                                                 readDebug),
                       readDebug);
      }
      row[h] = v;
    }
    model.finishRead(read, row, haps, refIndex);
  }
}
