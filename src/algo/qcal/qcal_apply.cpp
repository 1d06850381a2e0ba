// Preparing a loaded recalibration table into lookup arrays (one per read
// group and event, indexed by quality, context and cycle slot) and rewriting
// the qualities of reads from them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <stdexcept>

#include "algo/qcal/read_qual_cal.h"
#include "base/profile.h"
#include "base/strfmt.h"
#include "base/thread_coop.h"
#include "readdata/reads/read.h"

using namespace qcal_detail;

namespace {

// A table of the default layout needs a few MB per read group; a file whose
// numbers would ask for more than this is refused rather than allowed to
// exhaust memory.
constexpr uint64_t kMaxTableBytes = uint64_t(4) << 30;

// Byte 0 is the fallback quality; after it come rows of 4^k contexts plus one invalid context,
// each with `slots` cycle entries. An empty range (hi below lo) needs the fallback byte alone.
uint64_t arrayBytes(int32_t lo, int32_t hi, int32_t k, int32_t slots) {
  return hi >= lo ? uint64_t(hi - lo + 2) * ((uint64_t(1) << (2 * k)) + 1) * uint64_t(slots) + 1 : 1;
}

// The extra slot is the invalid one: cycles -3 to 3 give 8 slots, seven cycles and slot 7. With no
// cycles the single slot 0 serves every base.
int32_t slotCount(int32_t low, int32_t high) { return high >= low ? high - low + 2 : 1; }

// Reads of one thread reuse these; they only grow.
struct ApplyScratch {
  // The four vectors are resized together, so the size of subSlots stands for all of them.
  std::vector<int32_t> subSlots, indelSlots, ctx, indelCtx;
};
thread_local ApplyScratch t_scratch;

}  // namespace

// pending_ is cleared only after prepare() returns, so a table it refuses by throwing stays
// pending. The pool is stored even when there is nothing to prepare.
void ReadQualCal::delayed_init(thread_coop* pool) {
  static ProfileCounter* counter = get_profile_counter("ReadQualCal::delayed_init");
  ProfileTimer timer(counter);
  pool_ = pool;
  if (raw || !pending_) return;
  prepare(pool);
  pending_ = false;
}

// Composes the static levels onto quantMap_, so it must run after the map is filled and before any
// array is built through it. A single level replaces every mapped value above 5; several levels go
// through the table T.
void ReadQualCal::applyStaticQuantization() {
  if (staticLevels_.empty()) return;
  // Levels above the highest quality act as the highest, so the table below
  // is never written past its end.
  const int32_t top = args.max_quality_score;
  std::vector<int32_t> levels;
  for (int32_t p : staticLevels_) levels.push_back(std::min(std::max(p, 0), top));
  if (levels.size() == 1) {
    for (uint8_t& m : quantMap_)
      if (m > 5) m = uint8_t(levels[0]);
    return;
  }
  std::sort(levels.begin(), levels.end());
  uint8_t T[254];
  for (int v = 0; v < 254; v++) T[v] = uint8_t(v);
  // Closeness is measured on the probability that a base is right, not on the score. Between
  // levels 10 and 20 (0.9 and 0.99), 12 is about 0.937 and goes to 10, while 13 is about 0.950 and
  // goes to 20; with rounding_down both go to 10.
  auto a = [](int x) { return 1.0 - std::pow(10.0, -x / 10.0); };
  // Starting at 6 leaves lower values as they are, unless a level itself lies below 6.
  int b = 6;
  for (int32_t p : levels) {
    for (int v = b; v < p; v++) T[v] = uint8_t(rounding_down ? b : ((a(v) - a(b)) > (a(p) - a(v)) ? p : b));
    b = p;
  }
  for (int v = levels.back(); v < 254; v++) T[v] = uint8_t(levels.back());
  for (uint8_t& m : quantMap_) m = T[m];
}

// Sums what the arrays of clearEPSVecOne() will take, without allocating. It reads `groups`, so it
// works only until prepare() clears them.
uint64_t ReadQualCal::plannedBytes() const {
  const int32_t S = slotCount(cycleLow, cycleHigh);
  uint64_t total = 0;
  for (const auto& [id, number] : numbers_) {
    const GroupLines& g = groups.at(id);
    for (int e = 0; e < kQCalEvents; e++)
      if (g.hasTotal[e])
        total += arrayBytes(g.lo[e], g.hi[e], e == 0 ? args.mismatches_context_size : args.indels_context_size, S);
  }
  return total;
}

// Runs once: the size check comes before any allocation, then the quantization map, the cycle
// slots and the arrays, each needed by the next. The parsed lines are dropped at the end, so the
// arrays cannot be rebuilt from them.
void ReadQualCal::prepare(thread_coop* pool) {
  if (prepared_) return;
  if (plannedBytes() > kMaxTableBytes)
    throw std::invalid_argument("Error: the quality table " + path + " asks for more memory than allowed");
  const int32_t maxQ = args.max_quality_score;
  // The file's own quantization is kept only if asked for and if it has one entry per quality 0 to
  // maxQ; otherwise each quality maps to itself.
  if (args.keep_table_quantization == 0 || quantMap_.size() != size_t(maxQ) + 1) {
    quantMap_.resize(size_t(maxQ) + 1);
    for (int32_t q = 0; q <= maxQ; q++) quantMap_[size_t(q)] = uint8_t(q);
    quantCount_.assign(quantMap_.size(), 0);
  }
  if (staticQuant_) applyStaticQuantization();

  // Cycle slots: one per cycle seen in the file, plus the invalid slot; a
  // file without cycles has one slot for everything.
  const int32_t C = args.maximum_cycle_value;
  const bool cycles = cycleHigh >= cycleLow;
  slots_ = slotCount(cycleLow, cycleHigh);
  keys_.setMaxCycle(C);
  // Indexed by cycle + C, and every key starts at the invalid slot. With C = 500 and cycles from
  // -3, key 497 gets slot 0.
  slotOfKey_.assign(size_t(2 * C + 2), slots_ - 1);
  if (cycles)
    for (int32_t y = cycleLow; y <= cycleHigh; y++) slotOfKey_[size_t(y + C)] = y - cycleLow;

  const size_t n = numbers_.size();
  arrays_.assign(n * kQCalEvents, {});
  // 255 and 0 make an empty range, so an event that is never filled matches no quality.
  lo_.assign(n * kQCalEvents, 255);
  hi_.assign(n * kQCalEvents, 0);
  if (pool) {
    // Each task writes only its own group's elements of vectors sized above, so the tasks need no
    // lock. They hold references into `groups`, so the wait must come before the clear.
    std::vector<std::future<void>> tasks;
    for (const auto& [id, number] : numbers_) {
      GroupLines& lines = groups[id];
      const std::string* key = &id;
      const int32_t r = number;
      tasks.push_back(pool->submit([this, key, &lines, r] { clearEPSVecOne(*key, lines, r); }));
    }
    pool->wait(tasks.begin(), tasks.end());
  } else {
    for (const auto& [id, number] : numbers_) clearEPSVecOne(id, groups[id], number);
  }
  groups.clear();
  prepared_ = true;
}

// Fills one group's arrays from coarse to fine: group total, reported quality, context, then
// cycle. Each level is the prior of the next and overwrites the bytes it refines, so the order
// matters.
void ReadQualCal::clearEPSVecOne(const std::string&, GroupLines& lines, int32_t number) {
  static ProfileCounter* counter = get_profile_counter("ReadQualCal::clearEPSVecOne");
  ProfileTimer timer(counter);
  const int32_t maxQ = args.max_quality_score;
  const int32_t S = slots_;
  // Rounds, clamps to 1..maxQ and quantizes. The negated test also sends NaN to 1.
  auto Q = [&](double x) {
    const double r = std::round(x);
    const int v = !(r >= 1) ? 1 : r > maxQ ? maxQ : int(r);
    return quantMap_[size_t(v)];
  };
  // Stores the estimate in the cell as well, which priorOf() reads back later.
  auto E = [&](QCalDataUnit& cell, double prior) {
    cell.computeEmpiricalQuality(maxQ, prior);
    return cell.empiricalQuality;
  };
  for (int e = 0; e < kQCalEvents; e++) {
    if (!lines.hasTotal[e]) continue;
    QCalDataUnit& total = lines.total[e];
    // A "nan" from another producer has no estimate to build on: the event's
    // qualities are kept.
    if (!std::isfinite(total.estimatedQReported)) continue;
    const size_t slot = size_t(number) * kQCalEvents + size_t(e);
    // Insertion and deletion arrays hold the quality plus 33, so 45 is stored as 78; event 0
    // stores it plain.
    const uint8_t o = e == 0 ? 0 : 33;
    const int32_t k = e == 0 ? args.mismatches_context_size : args.indels_context_size;
    const int32_t C4 = 1 << (2 * k);
    const int32_t lo = lines.lo[e], hi = lines.hi[e];
    const uint64_t bytes = arrayBytes(lo, hi, k, S);
    std::vector<uint8_t>& A = arrays_[slot];
    lo_[slot] = uint8_t(lo);
    hi_[slot] = uint8_t(hi);

    const double eps = (args.prior > 0 && e == 0) ? args.prior : total.estimatedQReported;
    const double g = eps + (E(total, eps) - eps);
    // Every entry starts as the group's quality, which remains wherever no finer line exists. Byte
    // 0 keeps it for qualities outside lo..hi.
    A.assign(size_t(bytes), uint8_t(Q(g) + o));
    if (hi < lo) continue;

    const size_t block = size_t(C4 + 1) * size_t(S);
    // Cycle varies fastest, then context, then quality; recalibrate() repeats this formula. With
    // lo = 2, k = 1 and S = 3, q = 3, c = 2, y = 1 is byte 1 + (1 * 5 + 2) * 3 + 1 = 23.
    auto at = [&](int q, int32_t c, int32_t y) -> uint8_t& {
      return A[1 + (size_t(q - lo) * size_t(C4 + 1) + size_t(c)) * size_t(S) + size_t(y)];
    };
    for (auto& [q, cell] : lines.quality[e]) {
      const uint8_t v = uint8_t(Q(E(cell, g)) + o);
      std::fill_n(A.begin() + 1 + long(size_t(q - lo) * block), block, v);
    }
    auto priorOf = [&](uint8_t q) {
      auto it = lines.quality[e].find(q);
      return it != lines.quality[e].end() ? it->second.empiricalQuality : g;
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    // Context shifts are kept unrounded so a cycle's shift can be added before rounding; NaN marks
    // a context the file lacks.
    std::vector<double> delta;
    if (!lines.context[e].empty()) delta.assign(size_t(hi - lo + 1) * size_t(C4 + 1), none);
    for (auto& [q, texts] : lines.context[e]) {
      const double p = priorOf(q);
      for (auto& [text, cell] : texts) {
        // A letter other than A, C, G, T never comes from the writer; such a
        // context reads as the invalid one.
        int32_t c = 0;
        // Two bits per letter, the first lowest: codes 1 then 2 give 1 + 2 * 4 = 9.
        for (size_t j = 0; j < text.size(); j++) {
          const uint8_t code = constants().baseCode[uint8_t(text[j])];
          if (code == 4) {
            c = C4;
            break;
          }
          c += int32_t(code) << (2 * j);
        }
        const double d = E(cell, p) - p;
        delta[size_t(q - lo) * size_t(C4 + 1) + size_t(c)] = d;
        std::fill_n(&at(q, c, 0), S, uint8_t(Q(p + d) + o));
      }
    }
    for (auto& [q, texts] : lines.cycle[e]) {
      const double p = priorOf(q);
      for (auto& [text, cell] : texts) {
        const long y = std::strtol(text.c_str(), nullptr, 10);
        const int32_t s = (y >= cycleLow && y <= cycleHigh) ? int32_t(y - cycleLow) : S - 1;
        const double dy = E(cell, p) - p;
        // Both shifts add to the quality's estimate: p = 30, context -2 and cycle +1 give 29. A
        // context without a line takes the cycle's shift alone.
        for (int32_t c = 0; c <= C4; c++) {
          const double dc = delta.empty() ? none : delta[size_t(q - lo) * size_t(C4 + 1) + size_t(c)];
          at(q, c, s) = uint8_t(Q(std::isnan(dc) ? p + dy : p + dc + dy) + o);
        }
      }
    }
  }
}

// Without a platform this is a plain lookup. With a known one it also records the group's
// platform, and until that is done recalibrate() leaves the group's reads alone and returns 0.
int32_t ReadQualCal::getReadGroupIndex(const char* id, const char* platform) {
  auto it = id ? numbers_.find(id) : numbers_.end();
  if (!platform) return it == numbers_.end() ? -1 : it->second;
  if (platforms_.empty()) platforms_.assign(numbers_.size(), -1);
  if (it == numbers_.end()) return -1;
  const int p = AlignQualBase::platformIndex(platform);
  if (p < 0) return -1;
  platforms_[size_t(it->second)] = p;
  return it->second;
}

// Rewrites the given arrays in place, skipping null ones, and returns 1, or 0 when the read is
// left untouched. Cycles and contexts are worked out once from the read, then each base is a
// single array lookup.
int ReadQualCal::recalibrate(Read& read, uint8_t* quals, uint8_t* insertionQuals, uint8_t* deletionQuals,
                             int32_t number) const {
  if (!prepared_) throw std::logic_error("ReadQualCal: table " + path + " used before it was prepared");
  if (!read.readGroup || number < 0 || size_t(number) >= platforms_.size()) return 0;
  const int platform = platforms_[size_t(number)];
  if (platform < 0) return 0;
  const int len = read.len;
  // A read stored without qualities has none to correct: rewriting its
  // placeholder bytes would invent them.
  if (len <= 0 || read.quals[0] == 0xFF) return 0;

  ApplyScratch& s = t_scratch;
  if (s.subSlots.size() < size_t(len)) {
    s.subSlots.resize(size_t(len));
    s.indelSlots.resize(size_t(len));
    s.ctx.resize(size_t(len));
    s.indelCtx.resize(size_t(len));
  }
  const bool reverse = read.flag & 0x10;
  // The second-in-pair flag counts only on a paired read.
  const bool second = (read.flag & 0x1) && (read.flag & 0x80);
  const char* bases = read.getBases();
  keys_.cycleKeys(bases, len, platform, second, reverse, s.subSlots.data(), s.indelSlots.data());
  for (int i = 0; i < len; i++) {
    s.subSlots[size_t(i)] = slotOfKey_[size_t(s.subSlots[size_t(i)])];
    s.indelSlots[size_t(i)] = slotOfKey_[size_t(s.indelSlots[size_t(i)])];
  }
  // Contexts are read only between the low-quality tails, judged on the
  // qualities as they came in.
  int spanBegin = 0, spanEnd = -1;
  {
    const uint8_t* q = read.quals;
    const uint8_t tail = args.context_tail_quality;
    while (spanBegin < len && q[spanBegin] <= tail) spanBegin++;
    spanEnd = len - 1;
    while (spanEnd >= spanBegin && q[spanEnd] <= tail) spanEnd--;
  }
  // With a tail quality of 2, qualities 2 2 30 35 2 give a span from 2 of length 2; a read that is
  // all tail gives length 0.
  const int spanLen = spanEnd >= spanBegin ? spanEnd - spanBegin + 1 : 0;

  uint8_t* targets[kQCalEvents] = {quals, insertionQuals, deletionQuals};
  bool indelContexts = false;
  const int32_t minQual = args.min_qual;
  for (int e = 0; e < kQCalEvents; e++) {
    uint8_t* b = targets[e];
    const std::vector<uint8_t>& A = array(number, e);
    // An array is empty when the event had no usable total, and its qualities then stay as they
    // came.
    if (!b || A.empty()) continue;
    const int32_t k = e == 0 ? args.mismatches_context_size : args.indels_context_size;
    const int32_t* ctx;
    if (e == 0) {
      AlignQualBase::contextKeys(bases, len, k, spanBegin, spanLen, reverse, s.ctx.data());
      ctx = s.ctx.data();
    } else {
      // Insertions and deletions share one context size, so the keys are computed for whichever
      // comes first and reused.
      if (!indelContexts)
        AlignQualBase::contextKeys(bases, len, k, spanBegin, spanLen, reverse, s.indelCtx.data());
      indelContexts = true;
      ctx = s.indelCtx.data();
    }
    const int32_t* cyc = e == 0 ? s.subSlots.data() : s.indelSlots.data();
    const size_t slot = size_t(number) * kQCalEvents + size_t(e);
    const int lo = lo_[slot], hi = hi_[slot];
    const size_t C1 = (size_t(1) << (2 * k)) + 1;
    const size_t S = size_t(slots_);
    const uint8_t* a = A.data();
    for (int i = 0; i < len; i++) {
      const int v = b[i];
      // Qualities below min_qual are kept, even where the table has an entry for them.
      if (v < minQual) continue;
      if (v >= lo && v <= hi)
        b[i] = a[1 + (size_t(v - lo) * C1 + size_t(ctx[i])) * S + size_t(cyc[i])];
      else
        b[i] = a[0];
    }
  }
  return 1;
}
