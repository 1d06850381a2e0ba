/*
 * Holds the count cells of the recalibration table and the arithmetic around them. Registering a
 * read group assigns it a row number; its cell array is allocated later, when ensureRow is first
 * called for it. The arguments fix the geometry, which sets the length of the row arrays, so
 * tables can be merged cell by cell only if their geometry and row order agree. The key functions
 * turn a read's bases into the cycle and context slots inside such a row. The estimate combines a
 * cell's counts with a prior quality, using log tables that are built once and shared.
 */
#include "algo/qcal/qcal_table.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/log10_math.h"
#include "base/quality_tables.h"
#include "base/strfmt.h"

namespace qcal_detail {

const char kEventLetter[3] = {'M', 'I', 'D'};
// The order matches the codes 0 to 3 in baseCode.
const char kBaseLetter[4] = {'A', 'C', 'G', 'T'};

const Constants& constants() {
  static const Constants c = [] {
    Constants t;
    // Indexed by distance from the prior quality: distance 0 scores about -0.05, distance 1 about
    // -0.91. From distance 20 on the exponential underflows to zero and its logarithm is infinite,
    // so the lowest finite double stands in.
    for (int d = 0; d <= 40; d++) {
      double v = std::log10(0.9 * std::exp(-2.0 * d * d));
      t.prior[d] = std::isfinite(v) ? v : -DBL_MAX;
    }
    t.prior[0] = std::log10(0.9);
    // At q = 0 the complement is log10(0), minus infinity; empiricalQuality replaces the resulting
    // likelihood.
    for (int q = 0; q <= 60; q++) {
      t.log10Err[q] = -q / 10.0;
      t.log10Comp[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
    }
    // Bytes other than the eight base letters complement to themselves, so an N still has code 4
    // on the reverse strand.
    for (int i = 0; i < 256; i++) {
      t.baseCode[i] = 4;
      t.complement[i] = uint8_t(i);
    }
    const char* up = "ACGT";
    const char* lo = "acgt";
    const char* cu = "TGCA";
    for (int i = 0; i < 4; i++) {
      t.baseCode[uint8_t(up[i])] = uint8_t(i);
      t.baseCode[uint8_t(lo[i])] = uint8_t(i);
      t.complement[uint8_t(up[i])] = uint8_t(cu[i]);
      t.complement[uint8_t(lo[i])] = uint8_t(cu[i]);
    }
    return t;
  }();
  return c;
}

// The range test keeps negative or large qualities from indexing outside the table.
double phredError(int q) {
  if (q >= 0 && q < 128) return phredErrorTable[q];
  return std::pow(10.0, -q / 10.0);
}

}  // namespace qcal_detail

using namespace qcal_detail;

// ---------------------------------------------------------------------------
// Cells and the estimate
// ---------------------------------------------------------------------------

double empiricalQuality(int64_t n, double x, double prior, int cap) {
  // Adds one error and one correct base to the counts, so an empty cell still has a defined
  // estimate. With n = 98, x = 0.4 and prior 30, N is 100 and K is 1: the counts alone favour Q20,
  // but the prior keeps the result at 30.
  const Constants& c = constants();
  double N = double(n) + 2.0;
  double K = std::floor(x + 0.5) + 1.0;
  // The binomial takes ints, so larger counts are scaled down with K in proportion, which keeps
  // the error rate.
  if (N > 2147483646.0) {
    K = std::trunc(2147483646.0 / N * K + 0.5);
    N = 2147483646.0;
  }
  // Counts from a hostile table may claim more errors than observations;
  // keep them in range of the binomial (the estimate is then meaningless,
  // but finite).
  if (K > 2147483646.0) K = 2147483646.0;
  const int Ni = int(N), Ki = int(K);
  // Does not depend on q, so it is computed once outside the loop.
  const double B = log10_binomial(Ni, Ki);
  int best = 0;
  double bestSum = 0;
  for (int q = 0; q <= 60; q++) {
    double lik = K * c.log10Err[q] + B + (N - K) * c.log10Comp[q];
    // Catches q = 0, where the complement's logarithm is infinite and the product may be infinite
    // or NaN.
    if (!std::isfinite(lik)) lik = -DBL_MAX;
    // Truncation goes toward zero: with prior 30.4 both 30 and 31 have distance 0, and the
    // likelihood decides between them.
    double d = std::fabs(std::trunc(double(q) - prior));
    // Written as a negation so that a NaN prior also ends up at 40 and the table index stays in
    // range.
    if (!(d <= 40)) d = 40;
    const double sum = lik + c.prior[int(d)];
    // The first pass seeds the best score. The strict comparison gives ties to the lower quality.
    if (q == 0 || sum > bestSum) {
      best = q;
      bestSum = sum;
    }
  }
  // The cap applies after the search, so a cap above 60 has no effect.
  return double(std::min(best, cap));
}

void QCalDataUnit::computeEmpiricalQuality(int cap, double prior) {
  // The leading :: is needed because the field of the same name hides the function.
  empiricalQuality = ::empiricalQuality(observations, errorCount(), prior, cap);
}

QCalDataUnit QCalDataUnit::fromText(const char* reported, const char* obs, const char* err) {
  QCalDataUnit u;
  u.estimatedQReported = std::strtod(reported, nullptr);
  u.observations = std::strtoll(obs, nullptr, 10);
  // Converts to fixed point: "1.5" becomes 25165824.
  u.errors = uint64_t(std::llround(std::strtod(err, nullptr) * kErrorScale));
  u.empiricalQuality = -1.0;
  return u;
}

double expectedErrors(const QCalDataUnit& cell, int q) { return double(cell.observations) * phredError(q); }

int parseEventLetter(const char* text) {
  if (std::strcmp(text, "M") == 0) return 0;
  if (std::strcmp(text, "I") == 0) return 1;
  if (std::strcmp(text, "D") == 0) return 2;
  std::fprintf(stderr, "Error: invalid operation %s\n", text);
  // One past the last event, so callers must check for it before using the result as an index.
  return 3;
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

AlignQualBase::AlignQualBase() {
  for (int q = 0; q < 94; q++) {
    // Qualities below minBaseQual are raised to it: with the default of 4, q = 0 to 4 share an
    // error of about 0.398.
    const double e = std::pow(10.0, -std::max(q, int(baq.minBaseQual)) / 10.0);
    baq.emission[q][0] = 1.0 - e;
    baq.emission[q][1] = e * 0.33333333333;
  }
  // Must be set before derive(), which copies both limits into the geometry.
  cycleMin = -args.maximum_cycle_value;
  cycleMax = args.maximum_cycle_value;
  derive();
  buildCycleTables();
}

AlignQualBase::~AlignQualBase() { freeCells(); }

// Keeps the emptied slots, so the list stays parallel to rows.
void AlignQualBase::freeCells() {
  for (QCalDataUnit*& p : cells) {
    delete[] p;
    p = nullptr;
  }
}

// With the default arguments the substitution block has 1598 + 94 + 1 + 94188 = 95881 cells, each
// indel block 100393, and a row 296667.
void AlignQualBase::derive() {
  const int32_t Q = geo.qualities = 94;
  // The extra slot per quality receives the invalid context key 4^k.
  geo.mmContextCells = Q * ((1 << (2 * args.mismatches_context_size)) + 1);
  geo.indelContextCells = Q * ((1 << (2 * args.indels_context_size)) + 1);
  // Keys 0 to 2C stand for cycles -C to C, and 2C + 1 is the invalid key.
  geo.cycleCells = Q * (2 * args.maximum_cycle_value + 2);
  geo.blockCells[0] = geo.mmContextCells + Q + 1 + geo.cycleCells;
  geo.blockCells[1] = geo.blockCells[2] = geo.indelContextCells + Q + 1 + geo.cycleCells;
  geo.rowCells = geo.blockCells[0] + geo.blockCells[1] + geo.blockCells[2];
  geo.minCycle = cycleMin;
  geo.maxCycle = cycleMax;
}

void AlignQualBase::buildCycleTables() {
  const int32_t C = args.maximum_cycle_value;
  cycleTables.assign(size_t(4) * size_t(C), 0);
  int32_t* t = cycleTables.data();
  // The four tables are forward, reverse, forward second and reverse second. A key is the cycle
  // plus C; second reads count in negative cycles. With C = 500, the first forward base gets 501,
  // or 499 in a second read.
  for (int32_t j = 0; j < C; j++) {
    t[j] = (j + 1) + C;
    t[C + j] = (C - j) + C;
    t[2 * C + j] = -(j + 1) + C;
    t[3 * C + j] = -(C - j) + C;
  }
}

// Does not resize existing cell arrays, so call it only while no row is allocated.
void AlignQualBase::setMaxCycle(int32_t cycles) {
  if (cycles == args.maximum_cycle_value) return;
  args.maximum_cycle_value = cycles;
  cycleMin = -cycles;
  cycleMax = cycles;
  buildCycleTables();
  // The context blocks keep their sizes.
  const int32_t Q = geo.qualities;
  geo.cycleCells = Q * (2 * cycles + 2);
  geo.blockCells[0] = geo.mmContextCells + Q + 1 + geo.cycleCells;
  geo.blockCells[1] = geo.blockCells[2] = geo.indelContextCells + Q + 1 + geo.cycleCells;
  geo.rowCells = geo.blockCells[0] + geo.blockCells[1] + geo.blockCells[2];
  geo.minCycle = cycleMin;
  geo.maxCycle = cycleMax;
}

// Frees the cells before the geometry changes. The key-to-row and platform name maps are not
// copied, so look up row numbers in the source.
void AlignQualBase::copyLayoutFrom(const AlignQualBase& source) {
  freeCells();
  setMaxCycle(source.args.maximum_cycle_value);
  rows = source.rows;
  keyIds = source.keyIds;
  cells.assign(rows.size(), nullptr);
}

QCalDataUnit* AlignQualBase::ensureRow(int row) {
  QCalDataUnit*& p = cells[size_t(row)];
  // Allocated on first use because a row is large, about 9.5 MB with default arguments. The table
  // keeps ownership.
  if (!p) p = new QCalDataUnit[size_t(geo.rowCells)];
  return p;
}

// ---------------------------------------------------------------------------
// Platforms and read groups
// ---------------------------------------------------------------------------

namespace {
// In ascending byte order of the key: the first key found wins.
const struct {
  const char* key;
  // Selects the cycle rule in cycleKeys: 0 to 3 count positions, 5 to 9 count flows.
  int index;
} kPlatforms[] = {
    {"454", 5},     {"CAPILLARY", 8}, {"COMPLETE", 3}, {"COMPLETE_GENOMICS", 3},
    {"HELICOS", 9}, {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5},
    {"PACBIO", 2},  {"SLX", 0},       {"SOLEXA", 0},   {"SOLID", 1},
};
}  // namespace

// Matches any name that contains a key, ignoring case, so "Illumina HiSeq" gives 0.
int AlignQualBase::platformIndex(const char* name) {
  if (!name) return -1;
  std::string up(name);
  for (char& ch : up) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& p : kPlatforms)
    if (up.find(p.key) != std::string::npos) return p.index;
  return -1;
}

std::string AlignQualBase::readGroupKey(const char* id, const char* pu, int platform) {
  // Tested first, so a platform unit is ignored for this platform.
  if (platform == 2) return id;
  return pu ? std::string("PU") + pu : std::string("RG") + id;
}

void AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) {
  assert(id && "RGName");
  int platform = -1;
  if (pl) {
    platform = platformIndex(pl);
    // Index 1 is a known platform but is refused here like an unknown one; its row is still
    // created, with platform -1.
    if (platform < 0 || platform == 1) {
      std::fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", pl);
      platform = -1;
    } else {
      // Stored under the exact spelling, which is how the const lookup searches for it.
      platformNames[pl] = platform;
    }
  }
  const std::string key = readGroupKey(id, pu, platform);
  // A read group found in several inputs (the pieces of one sample, say) is
  // one read group: its ID is listed once, or the table would print its rows
  // once per input.
  if (platform != 2) {
    std::vector<std::string>& ids = keyIds[key];
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // The first registration of a key fixes the row and its platform; later ones can only add an ID.
  if (keyToRow.count(key)) return;
  // The row number is the size before the push. rows and cells must grow together.
  keyToRow[key] = int32_t(rows.size());
  rows.push_back(Row{platform, key});
  cells.push_back(nullptr);
}

int AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) const {
  assert(id && "RGName");
  int platform = -1;
  if (pl) {
    auto it = platformNames.find(pl);
    if (it != platformNames.end()) platform = it->second;
  }
  // Only platform 2 changes how a key is formed, so every other value can be passed as -1.
  auto it = keyToRow.find(readGroupKey(id, pu, platform == 2 ? 2 : -1));
  return it == keyToRow.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// Merging
// ---------------------------------------------------------------------------

namespace {
// Sums the counts only; the target's reported and empirical qualities stay as they were.
void addRow(QCalDataUnit* to, const QCalDataUnit* from, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    to[i].observations += from[i].observations;
    to[i].errors += from[i].errors;
  }
}
}  // namespace

void AlignQualBase::addCounts(AlignQualBase& other) {
  addLoadedCounts(other.cells);
  other.cells.assign(other.cells.size(), nullptr);
}

// The position in the list is the row number, so both sides must have registered their rows in the
// same order.
void AlignQualBase::addLoadedCounts(std::vector<QCalDataUnit*>& arrays) {
  for (size_t r = 0; r < arrays.size(); r++) {
    QCalDataUnit*& src = arrays[r];
    if (!src) continue;
    if (r >= cells.size()) {
      // Not ours to merge: rows must be registered first.
      delete[] src;
      src = nullptr;
      continue;
    }
    // With no array of its own for this row, the table adopts the incoming one instead of copying
    // it.
    if (!cells[r]) {
      cells[r] = src;
    } else {
      // Reads rowCells cells from both arrays, so both must have been allocated with this
      // geometry.
      addRow(cells[r], src, geo.rowCells);
      delete[] src;
    }
    src = nullptr;
  }
  arrays.clear();
}

// ---------------------------------------------------------------------------
// Covariate keys
// ---------------------------------------------------------------------------

void AlignQualBase::cycleKeys(const char* bases, int len, int platform, bool second, bool reverse,
                              int32_t* subKeys, int32_t* indelKeys) const {
  const int32_t C = args.maximum_cycle_value;
  const int32_t invalid = 2 * C + 1;
  if (platform >= 0 && platform <= 3) {
    if (len > C)
      throw std::invalid_argument(qv::format(
          "Error: cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to "
          "increase the maximum allowed value, which will increase the memory consumption",
          len, C));
    const int32_t* t = cycleTables.data() + size_t(int(reverse) + 2 * int(second)) * size_t(C);
    // Lines up the end of a reverse read with the end of the table, so its last stored base is
    // cycle 1. For length 100 and C = 500 the offset is 400, and the first stored base gets cycle
    // 100.
    const int32_t off = reverse ? C - len : 0;
    for (int i = 0; i < len; i++) {
      subKeys[i] = t[off + i];
      // Indels within four bases of either end are not assigned a cycle, so a read of eight bases
      // or fewer has no valid indel key.
      indelKeys[i] = (i < 4 || i >= len - 4) ? invalid : subKeys[i];
    }
    return;
  }
  if (platform >= 5 && platform <= 9) {
    const Constants& c = constants();
    const int step = second ? -1 : 1;
    int cycle = step;
    // Flow cycles beyond the maximum become invalid keys, whereas the branch above throws.
    auto keyOf = [&](int y) { return (y < -C || y > C) ? invalid : y + C; };
    int n = 0;  // positions done, in sequencing order
    auto posOf = [&](int k) { return reverse ? len - 1 - k : k; };
    auto baseAt = [&](int k) -> char { return bases[posOf(k)]; };
    const char flow[4] = {'T', 'A', 'C', 'G'};
    while (n < len) {
      // One pass over the four flows is one cycle, and a run of equal bases shares it. TTACGT puts
      // TTACG in cycle 1 and the last T in cycle 2.
      for (char f : flow)
        while (n < len && std::toupper(static_cast<unsigned char>(baseAt(n))) == f) {
          subKeys[posOf(n)] = indelKeys[posOf(n)] = keyOf(cycle);
          n++;
        }
      if (n < len) {
        cycle += step;
        // Such a base matches no flow, so without this step the loop would never advance.
        if (c.baseCode[uint8_t(baseAt(n))] == 4) {
          subKeys[posOf(n)] = indelKeys[posOf(n)] = keyOf(cycle);
          n++;
        }
      }
    }
    return;
  }
  throw std::invalid_argument(qv::format("Error: the specified platform index %d is not supported", platform));
}

void AlignQualBase::contextKeys(const char* bases, int len, int k, int spanBegin, int spanLen, bool reverse,
                                int32_t* keys) {
  const Constants& c = constants();
  const int32_t invalid = 1 << (2 * k);
  // Positions outside the span, or without a full window of known bases, keep this value.
  for (int i = 0; i < len; i++) keys[i] = invalid;
  const int s = spanBegin, e = spanBegin + spanLen - 1;
  if (spanLen <= 0 || k <= 0) {
    // With context length 0 there is one context, key 0, and 1 is the invalid key.
    for (int i = s; i <= e && k <= 0; i++) keys[i] = 0;
    return;
  }
  // Rolling keys: each base enters at the top two bits and the oldest leaves
  // at the bottom, so a position costs one lookup whatever k is. A base that
  // is not A/C/G/T restarts the window.
  const int shift = 2 * (k - 1);
  int32_t key = 0;
  int run = 0;
  if (!reverse) {
    for (int i = s; i <= e; i++) {
      const uint8_t code = c.baseCode[uint8_t(bases[i])];
      if (code == 4) {
        run = 0;
        key = 0;
        continue;
      }
      // With k = 2, the bases C then G give 1 + 4 * 2 = 9: the newest base holds the high bits.
      key = (key >> 2) | (int32_t(code) << shift);
      // The first k - 1 bases after a start or restart have no full context and stay invalid.
      if (++run >= k) keys[i] = key;
    }
  } else {
    // Read as sequenced: complemented, from the right end.
    for (int i = e; i >= s; i--) {
      // Stored AC is sequenced as GT, so with k = 2 the key 2 + 4 * 3 = 14 lands on the A.
      const uint8_t code = c.baseCode[c.complement[uint8_t(bases[i])]];
      if (code == 4) {
        run = 0;
        key = 0;
        continue;
      }
      key = (key >> 2) | (int32_t(code) << shift);
      if (++run >= k) keys[i] = key;
    }
  }
}
