/*
 * Derives the base and gap qualities that feed the PairHMM engine and adjusts the finished
 * likelihood rows. A model is configured first, then used read by read: its prepare step makes one
 * setReadPosition call per base, and the haplotype models later run finish on that read's row. The
 * parameter helpers clear a shared ok flag and never set it, so within one parameter set the valid
 * entries take effect even when another is rejected. Preparing and finishing are const and keep no
 * per-read state in the model.
 */
#include "algo/pairhmm/pairhmm_models.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pairhmm {

namespace {

constexpr double kPcrFactor[4] = {0.0, 1.0, 2.0, 3.0};

// An index outside 0 to 3 yields 0.0, as index 0 does, and a zero factor leaves the PCR table
// empty.
double pcrFactor(int index) { return index >= 0 && index < 4 ? kPcrFactor[index] : 0.0; }

// Default insertion/deletion quality of a read without BI/BD tags.
constexpr int kDefaultGapQual = 45;

// Validates an integer parameter; prints the rejection line and returns
// false when the value is not an integer in [lo, hi].
bool intParam(const std::string& name, double v, long long lo, long long hi, long long& out) {
  double n = std::round(v);
  // The negated test also rejects NaN, including the NaN that infinity minus infinity gives.
  if (!(std::fabs(n - v) <= 1e-9)) {
    fprintf(stderr, "PairHMM param %s value %f is not an integer\n", name.c_str(), v);
    return false;
  }
  if (n < double(lo) || n > double(hi)) {
    fprintf(stderr, "PairHMM param %s value %f is out of range\n", name.c_str(), n);
    return false;
  }
  out = static_cast<long long>(n);
  return true;
}

bool realParam(const std::string& name, double v, double& out) {
  if (v < -DBL_MAX || v > DBL_MAX) {
    fprintf(stderr, "PairHMM param %s value %f is out of range\n", name.c_str(), v);
    return false;
  }
  out = v;
  return true;
}

// Looks `name` up and validates it as a byte parameter.
bool byteField(const std::map<std::string, double>& m, const char* name, uint8_t& field,
               bool& ok) {
  auto it = m.find(name);
  // A missing name returns false without clearing ok, so the field keeps its value and the caller
  // sees no error.
  if (it == m.end()) return false;
  long long n;
  if (intParam(name, it->second, 0, 255, n)) {
    field = uint8_t(n);
    return true;
  }
  ok = false;
  return false;
}

bool realField(const std::map<std::string, double>& m, const char* name, double& field,
               bool& ok) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  if (realParam(name, it->second, field)) return true;
  ok = false;
  return false;
}

void printReadLine(const PairHMM::ReadInput& read, const int* bq, const int* iq, const int* dq) {
  const int L = read.length;
  // Only the start is shifted by one: refStart 99 with refEnd 150 prints as 100-150.
  fprintf(stderr, "%s\t%u-%u\t", read.name ? read.name : "", read.refStart + 1, read.refEnd);
  if (L > 0) fwrite(read.bases, 1, L, stderr);
  fputc('\t', stderr);
  for (int i = 0; i < L; ++i) fputc(char(bq[i] + 33), stderr);
  fputc('\t', stderr);
  for (int i = 0; i < L; ++i) fputc(char(iq[i] + 33), stderr);
  fputc('\t', stderr);
  for (int i = 0; i < L; ++i) fputc(char(dq[i] + 33), stderr);
  fputc('\n', stderr);
}

}  // namespace

// ---------------------------------------------------------------- tables

std::vector<uint8_t> pcrGapTable(double factor) {
  std::vector<uint8_t> t(21);
  for (int i = 0; i < 21; ++i) {
    // With factor 1, count 0 gives 41 - 1 = 40, count 10 gives 41 - 24.1, rounded to 17, and count
    // 20 falls far below zero. The floor of 10 then applies and keeps the cast to uint8_t in
    // range.
    double v = std::round(1.0 + (40.0 - std::exp(double(i) / (M_PI * factor))));
    t[i] = uint8_t(std::max(10.0, v));
  }
  return t;
}

// Takes the shortest unit of up to 8 bases that starts at i + 1 and repeats at once, then adds the
// whole copies that end at i. In ACACACG at i = 1, AC follows twice and precedes once, giving 3.
// Since b[i + 1] is read, i must be below L - 1.
int repeatCount(const char* b, int L, int i) {
  const int U = std::min(8, L - 1 - i);
  int unit = 1, forward = 1;
  for (int u = 1; u <= U; ++u) {
    if (i + 2 * u > L - 1) continue;
    const char* rep = b + i + 1;
    int F = 0;
    for (int start = i + 1 + u; start + u - 1 <= L - 1; start += u) {
      if (memcmp(b + start, rep, u) != 0) break;
      ++F;
    }
    if (F >= 1) {
      unit = u;
      forward = F + 1;
      break;
    }
  }
  // Without a forward repeat the unit is still 1, so this counts the run of b[i + 1] that ends at
  // i.
  const char* rep = b + i + 1;
  int B = 0;
  for (int start = i - unit + 1; start >= 0; start -= unit) {
    if (memcmp(b + start, rep, unit) != 0) break;
    ++B;
  }
  return forward + B;
}

// ------------------------------------------------------------ IndelModel

IndelModel::IndelModel(int gop, int gcp) : indelGOP_(uint8_t(gop)), indelGCP_(uint8_t(gcp)) {
  buildTable();
}

void IndelModel::buildTable() {
  gopTable_.assign(20, 0);
  for (int i = 0; i < 20; ++i) {
    // For a penalty of 45, runs up to 3 keep 45, a run of 4 gets 44 and runs of 18 or more get 30.
    int v = i < 4 ? indelGOP_ : std::max(30, int(indelGOP_) - (i - 3));
    gopTable_[i] = uint8_t(v);
  }
}

bool IndelModel::setParams(const std::map<std::string, double>& params) {
  bool ok = true;
  // The table depends on indelGOP_ alone, so only an accepted value for it causes a rebuild.
  if (byteField(params, "indelGOP", indelGOP_, ok)) buildTable();
  byteField(params, "indelGCP", indelGCP_, ok);
  return ok;
}

void IndelModel::prepareRead(const PairHMM::ReadInput& read, PairHMM::Engine& engine,
                             bool debug) const {
  const int L = read.length;
  const char* ins = read.insQuals;
  const char* del = read.delQuals;
  if (!ins || !del) {
    // Without both tags the gap-open penalty follows the homopolymer run.
    char* buf = reinterpret_cast<char*>(engine.paramBuffer());
    for (int i = 0; i < L;) {
      int j = i + 1;
      while (j < L && read.bases[j] == read.bases[i]) ++j;
      // Runs longer than 19 share the last entry. Adding 33 gives the same text encoding as the
      // tags, so the loop below decodes both alike.
      char ch = char(33 + gopTable_[std::min(j - i, 19)]);
      for (int p = i; p < j; ++p) buf[p] = ch;
      i = j;
    }
    ins = del = buf;
  }
  std::vector<int> bqs, iqs, dqs;
  if (debug) bqs.resize(L), iqs.resize(L), dqs.resize(L);
  const int gcp = indelGCP_ & 0x7F;
  for (int i = 0; i < L; ++i) {
    int bq = read.quals[i] & 0x7F;
    // The mask keeps the result in 0 to 127 even for a byte below 33: 32 gives -1, which becomes
    // 127.
    int iq = (ins[i] - 33) & 0x7F;
    int dq = (del[i] - 33) & 0x7F;
    engine.setReadPosition(L, i, bq, iq, dq, gcp);
    if (debug) bqs[i] = bq, iqs[i] = iq, dqs[i] = dq;
  }
  if (debug) printReadLine(read, bqs.data(), iqs.data(), dqs.data());
}

// ----------------------------------------------------------- HaploParams

HaploParams::HaploParams(int pcrModelIndex)
    : pcrModel(pcrModelIndex), pcrErrorRate(pcrFactor(pcrModelIndex)) {
  if (pcrErrorRate > 0) pcrTable = pcrGapTable(pcrErrorRate);
}

bool HaploParams::set(const std::map<std::string, double>& m) {
  bool ok = true;
  byteField(m, "constantGCP", constantGCP, ok);
  byteField(m, "mapQualCap", mapQualCap, ok);
  byteField(m, "baseQualThresh", baseQualThresh, ok);
  realField(m, "log10MismapRate", log10MismapRate, ok);
  realField(m, "maxErrorRatePerBase", maxErrorRatePerBase, ok);
  realField(m, "maxErrorsForRead", maxErrorsForRead, ok);
  realField(m, "log10QualPerBase", log10QualPerBase, ok);
  double rate = pcrErrorRate;
  // The new rate is read into a local so that it can be compared with the old one. A rate of zero
  // or less empties the table, which turns off the PCR cap in prepare.
  if (realField(m, "pcrErrorRate", rate, ok) && rate != pcrErrorRate) {
    pcrErrorRate = rate;
    if (rate > 0)
      pcrTable = pcrGapTable(rate);
    else
      pcrTable.clear();
  }
  auto it = m.find("filterPoorlyModeledRead");
  if (it != m.end()) {
    long long n;
    if (intParam(it->first, it->second, INT_MIN, INT_MAX, n))
      filterPoorlyModeledRead = int32_t(n);
    else
      ok = false;
  }
  return ok;
}

void HaploParams::prepare(const PairHMM::ReadInput& read, PairHMM::Engine& engine,
                          bool debug) const {
  const int L = read.length;
  const uint8_t* quals = read.clipQuals ? read.clipQuals : read.quals;
  const int cap = mapQualCap ? mapQualCap : read.mapQual;
  const int gcp = constantGCP & 0x7F;
  std::vector<int> bqs, iqs, dqs;
  if (debug) bqs.resize(L), iqs.resize(L), dqs.resize(L);
  for (int i = 0; i < L; ++i) {
    int bq = std::min(cap, quals[i] & 0x7F);
    // With the default settings, a base of quality 30 in a read of mapping quality 10 is capped to
    // 10, falls below 18 and becomes 6.
    if (bq < baseQualThresh) bq = 6;
    // Reads without BI/BD get the default quality at every position, however
    // long they are.
    int iq = read.insQuals ? (read.insQuals[i] - 33) & 0x7F : kDefaultGapQual;
    int dq = read.delQuals ? (read.delQuals[i] - 33) & 0x7F : kDefaultGapQual;
    // The last base has no successor for repeatCount to read, so it gets no PCR cap.
    if (!pcrTable.empty() && i < L - 1) {
      int v = pcrTable[std::min(repeatCount(read.bases, L, i), 20)];
      iq = std::min(iq, v);
      dq = std::min(dq, v);
    }
    iq = std::max(iq, 6);
    dq = std::max(dq, 6);
    engine.setReadPosition(L, i, bq, iq, dq, gcp);
    if (debug) bqs[i] = bq, iqs[i] = iq, dqs[i] = dq;
  }
  if (debug) printReadLine(read, bqs.data(), iqs.data(), dqs.data());
}

void HaploParams::finish(const PairHMM::ReadInput& read, double* row,
                         std::span<const PairHMM::Haplotype> haps, int refIndex) const {
  const int nHap = int(haps.size());
  // With the defaults a 40-base read is allowed ceil(0.8) = 1 error, a limit of -4. A cell of -5.5
  // for a 100-base haplotype counts as -5.5 + 2 = -3.5 and stays above it.
  const double t =
      std::min(std::ceil(read.length * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
  // The limit counts errors: each cell carries the engine's start term
  // log10(1/H) of its own haplotype, which is no error and would cost a short
  // clip its whole budget, so it is added back before the comparison. The
  // cells are taken as the engine returned them, before the mismapping floor.
  double best = -INFINITY, bestErrors = -INFINITY;
  for (int h = 0; h < nHap; ++h) {
    // The reference column does not raise best, so the floor follows the best other haplotype. If
    // there is none, best stays -INFINITY and no cell is lifted.
    if (h != refIndex && row[h] > best) best = row[h];
    if (haps[h].length > 0) {
      const double errors = row[h] + std::log10(double(haps[h].length));
      if (errors > bestErrors) bestErrors = errors;
    }
  }
  const double floorValue = best + log10MismapRate;
  for (int h = 0; h < nHap; ++h)
    if (row[h] < floorValue) row[h] = floorValue;
  if (t > bestErrors && filterPoorlyModeledRead != 0) row[0] = NAN;
}

// ------------------------------------------------------- TumorNormalModel

TumorNormalModel::TumorNormalModel(int pcrModel, int normalSample)
    : normalSample_(normalSample), tumor_(pcrModel), normal_(pcrModel) {
  // Caps normal reads at 60 in place of their own mapping quality; tumor_ keeps 0 and so uses each
  // read's mapQual.
  normal_.set({{"mapQualCap", 60.0}});
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
  std::map<std::string, double> tumorMap, normalMap;
  for (const auto& [key, value] : params) {
    // The prefix is cut off before the lookup, so normal:mapQualCap reaches only the normal set,
    // as mapQualCap. A name without a prefix goes to both.
    if (key.compare(0, 7, "normal:") == 0) {
      normalMap[key.substr(7)] = value;
    } else if (key.compare(0, 6, "tumor:") == 0) {
      tumorMap[key.substr(6)] = value;
    } else {
      tumorMap[key] = value;
      normalMap[key] = value;
    }
  }
  // A rejected tumor value returns before the normal set is changed.
  if (!tumor_.set(tumorMap)) return false;
  return normal_.set(normalMap);
}

// Preparing and finishing both choose through setFor, so a read meets the same parameter set in
// both steps.
void TumorNormalModel::prepareRead(const PairHMM::ReadInput& read, PairHMM::Engine& engine,
                                   bool debug) const {
  setFor(read).prepare(read, engine, debug);
}

void TumorNormalModel::finishRead(const PairHMM::ReadInput& read, double* row,
                                  std::span<const PairHMM::Haplotype> haps, int refIndex) const {
  setFor(read).finish(read, row, haps, refIndex);
}

}  // namespace pairhmm
