// The two file forms of a count table: the text recalibration table (with its
// quality quantization) and the binary partial table of sharded runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/qcal/qcal_table.h"
#include "output/cleanup_registry.h"
#include "output/output_file.h"
#include "base/error_format.h"
#include "base/le_bytes.h"
#include "base/strfmt.h"

using namespace qcal_detail;

namespace {

// Saves a count table in one of two forms and reads the binary one back. writeTable opens the
// output and passes it to writeBinary for partial tables or to writeText for the report; both walk
// `cells`, one array of geo.rowCells per row, null where a row has no data. readPartialTable
// mirrors writeBinary field by field through BinReader, holds later files to the arguments,
// geometry and key lists of the first, and leaves the cells with its caller. The text form is
// computed while it is written: a first pass fills the qualities, histogram and estimates that the
// later tables print.
void putI32(std::string& s, int32_t v) {
  uint8_t b[4];
  le::wr32(b, uint32_t(v));
  s.append(reinterpret_cast<char*>(b), 4);
}
void putU8(std::string& s, uint8_t v) { s.push_back(char(v)); }
void putStr(std::string& s, const std::string& v) {
  // The length goes first, so a string may be empty or hold any byte. BinReader::str refuses
  // lengths above 1 << 20.
  putI32(s, int32_t(v.size()));
  s += v;
}
void putF64(std::string& s, double v) {
  uint8_t b[8];
  // The bit pattern is stored, not a decimal form, so the double read back is exactly the one
  // written.
  le::wr64(b, std::bit_cast<uint64_t>(v));
  s.append(reinterpret_cast<char*>(b), 8);
}

// The loader takes the word "null" as "keep the default", so an empty string must not be printed
// as an empty column. The pointer may point into `s` and is valid only as long as that string.
const char* orNull(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

}  // namespace

// The fields carry no names or tags: their order and widths are the format. A field added, removed
// or moved here needs the same change in readPartialTable, or each value after it is read from the
// wrong bytes.
void AlignQualBase::writeArguments(std::string& out) const {
  const QCalArguments& a = args;
  putI32(out, a.max_quality_score);
  putStr(out, a.binary_tag_name);
  // The count lets the reader know how many strings follow; it accepts 0 to 64.
  putI32(out, int32_t(a.covariate.size()));
  for (const std::string& c : a.covariate) putStr(out, c);
  putStr(out, a.default_platform);
  // Signed qualities travel as one raw byte and are cast back to int8_t on reading, so -1 is
  // stored as 255 and comes back as -1.
  putU8(out, uint8_t(a.deletions_default_quality));
  putStr(out, a.force_platform);
  putI32(out, a.indels_context_size);
  putU8(out, uint8_t(a.insertions_default_quality));
  putU8(out, uint8_t(a.low_quality_tail));
  putI32(out, a.maximum_cycle_value);
  putI32(out, a.mismatches_context_size);
  putU8(out, uint8_t(a.mismatches_default_quality));
  putU8(out, a.no_standard_covs ? 1 : 0);
  putI32(out, a.quantizing_levels);
  putF64(out, a.prior);
  putU8(out, a.run_without_dbsnp ? 1 : 0);
  putI32(out, a.min_qual);
  putI32(out, a.keep_table_quantization);
  putU8(out, a.context_tail_quality);
}

// Debugging aid: finds the largest error sum in any cell and prints how many bits its whole part
// takes. The stored sums are scaled by kErrorScale, so they are divided first; a whole part of 5
// gives 3 bits, and 0 gives 0 because the leading-zero count is not used then.
void AlignQualBase::printMaxError(FILE* out) const {
  uint64_t maxErr = 0;
  for (QCalDataUnit* row : cells) {
    if (!row) continue;
    for (int32_t i = 0; i < geo.rowCells; i++) maxErr = std::max(maxErr, row[i].errors);
  }
  const uint64_t m = uint64_t(double(maxErr) / QCalDataUnit::kErrorScale);
  const int bits = m ? 64 - std::countl_zero(m) : 0;
  std::fprintf(out, "maxError = %ld, %d bits\n", long(m), bits);
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

void AlignQualBase::writeTable(const std::string& path, bool partial) {
  // An empty path means that no table was asked for, which is not an error.
  if (path.empty()) return;
  if (std::getenv("QualCal_print_max_error")) printMaxError(stderr);
  // Staged like every output, or streamed into a device or pipe: a failed
  // run never leaves a table that looks whole.
  FILE* out = nullptr;
  const int fd = outputs::open(path);
  if (fd >= 0) {
    out = fdopen(fd, partial ? "wb" : "w");
    // A failed fdopen does not take over the descriptor, so it is closed here; after a successful
    // one, fclose closes it.
    if (!out) close(fd);
  }
  if (!out) {
    // errno is copied before outputs::remove runs, since the calls in between may overwrite it and
    // the message would name the wrong cause.
    const int e = errno;
    outputs::remove(path);
    const std::string msg = qv::format(ERRFMT("Failed to open file %s: %s\n"), path.c_str(), std::strerror(e));
    // Callers can tell the two forms apart by the exception: a partial table that can't be opened
    // is a runtime error, a report that can't be opened counts as a bad argument.
    if (partial) throw std::runtime_error(msg);
    throw std::invalid_argument(msg);
  }
  if (partial)
    writeBinary(out);
  else
    writeText(out);
  // The writers ignore the results of their fwrite and fprintf calls. That works because the
  // stream's error flag stays set until this check, and the flush brings out errors of data still
  // in the buffer.
  const bool bad = std::fflush(out) != 0 || std::ferror(out);
  const int e = errno;
  // fclose runs even after a failed flush, so the stream is released on both paths. It can also
  // fail by itself, and then errno is read afresh below.
  const bool closeFailed = std::fclose(out) != 0;
  if (bad || closeFailed) {
    const int err = bad ? e : errno;
    outputs::remove(path);
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s: %s\n"), path.c_str(), std::strerror(err)));
  }
}

// Layout: arguments, geometry, row count, then for each row a cell count, key and cells, and at
// the end the read group lists. The cycle, row and cell totals that follow from the arguments are
// not stored; the reader derives them again.
void AlignQualBase::writeBinary(FILE* out) const {
  std::string head;
  writeArguments(head);
  putI32(head, geo.qualities);
  for (int e = 0; e < kQCalEvents; e++) putI32(head, geo.blockCells[e]);
  putI32(head, min_count_quality);
  putI32(head, geo.mmContextCells);
  putI32(head, geo.indelContextCells);
  putI32(head, cycleMin);
  putI32(head, cycleMax);
  putI32(head, int32_t(cells.size()));
  std::fwrite(head.data(), 1, head.size(), out);
  for (size_t r = 0; r < cells.size(); r++) {
    std::string rh;
    // A row without data still takes its slot as a bare count of 0, with no key after it. Leaving
    // it out would shift the later rows, which are matched by position.
    if (!cells[r]) {
      putI32(rh, 0);
      std::fwrite(rh.data(), 1, rh.size(), out);
      continue;
    }
    putI32(rh, geo.rowCells);
    putStr(rh, r < rows.size() ? rows[r].key : std::string());
    std::fwrite(rh.data(), 1, rh.size(), out);
    // The cells as they lie in memory (little-endian hosts only).
    std::fwrite(cells[r], sizeof(QCalDataUnit), size_t(geo.rowCells), out);
  }
  // The lists come last, each as key, number of ids and ids, and let the reader check that two
  // files mean the same groups by the same rows.
  std::string tail;
  putI32(tail, int32_t(keyIds.size()));
  for (const auto& [key, ids] : keyIds) {
    putStr(tail, key);
    putI32(tail, int32_t(ids.size()));
    for (const std::string& id : ids) putStr(tail, id);
  }
  std::fwrite(tail.data(), 1, tail.size(), out);
}

namespace {

// Greedy merging of neighbouring quality intervals down to `levels`
// intervals; returns the quantized quality of every quality.
std::vector<int32_t> quantize(const std::vector<int64_t>& H, int levels, int maxQ, int minCountQ) {
  struct Interval {
    int32_t lo, hi;
    int64_t obs, errs;
    double rate;  // log10 error rate
    bool merged;
  };
  const int N = int(H.size());
  std::vector<Interval> iv;
  // Each quality starts as its own interval with the error rate its score stands for: quality 20
  // has a log10 rate of -20 / 10 = -2.
  for (int i = 0; i < N; i++)
    iv.push_back({i, i, H[size_t(i)], int64_t(double(H[size_t(i)]) * phredError(i)), -i / 10.0, false});
  // Cost of giving one rate to a whole interval: the observations of each quality times the
  // distance between its own log10 rate and the merged one. Qualities up to minCountQ cost
  // nothing, and neither does an interval without observations, so such neighbours merge first.
  auto penaltyOf = [&](const Interval& m) {
    if (m.obs == 0) return 0.0;
    double p = 0;
    for (int k = m.lo; k <= m.hi; k++)
      if (k > minCountQ) p += double(H[size_t(k)]) * std::fabs(-k / 10.0 - m.rate);
    return p;
  };
  // Each round tries every pair of neighbours and merges the cheapest. On a tie the leftmost pair
  // wins, as only a strictly smaller penalty replaces it, which keeps the result deterministic.
  // The second condition stops at one interval even if `levels` is 0 or less.
  while (int(iv.size()) > levels && iv.size() > 1) {
    size_t best = 0;
    double bestPenalty = 0;
    Interval bestMerge{};
    for (size_t j = 0; j + 1 < iv.size(); j++) {
      Interval m{iv[j].lo, iv[j + 1].hi, iv[j].obs + iv[j + 1].obs, iv[j].errs + iv[j + 1].errs, 0, true};
      // Adding one to both counts keeps the logarithm finite when there are no errors. 999
      // observations with 9 errors give log10(10 / 1000) = -2.
      m.rate = m.obs == 0 ? 0.0 : std::log10(double(m.errs + 1) / double(m.obs + 1));
      const double p = penaltyOf(m);
      if (j == 0 || p < bestPenalty) {
        best = j;
        bestPenalty = p;
        bestMerge = m;
      }
    }
    // The merged interval takes the left one's place and the right one is erased, so the intervals
    // stay sorted and cover each quality exactly once.
    iv[best] = bestMerge;
    iv.erase(iv.begin() + long(best) + 1);
  }
  std::vector<int32_t> q(size_t(N), 0);
  for (const Interval& m : iv) {
    int32_t v;
    // An untouched interval keeps its own quality. A merged one without observations has no rate
    // to go by and gets the top quality; the others get their rate as a score, -2 giving 20, held
    // between 1 and maxQ.
    if (!m.merged)
      v = m.lo;
    else if (m.obs == 0)
      v = std::max(maxQ, 1);
    else
      v = std::max(1, std::min(maxQ, int32_t(std::round(-10.0 * m.rate))));
    for (int k = m.lo; k <= m.hi; k++) q[size_t(k)] = v;
  }
  return q;
}

}  // namespace

void AlignQualBase::writeText(FILE* out) {
  const QCalArguments& a = args;
  // The last number is the count of tables below. The loader reads that many and expects them in
  // this order.
  std::fputs("#:QUORVANE_QCAL_TABLE.V1:5\n", out);
  // Two columns and 17 rows. The 17 is fixed text and must equal the number of argument lines
  // printed below, because the loader reads exactly that many before it expects the blank line.
  std::fputs("#:QUORVANE_QCAL_TABLE:2:17;\n", out);
  std::fputs("#:QUORVANE_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n", out);
  std::fputs("Argument\tValue\n", out);
  std::fprintf(out, "binary_tag_name\t%s\n", orNull(a.binary_tag_name));
  std::fputs("covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n", out);
  std::fprintf(out, "default_platform\t%s\n", orNull(a.default_platform));
  std::fprintf(out, "deletions_default_quality\t%d\n", int(a.deletions_default_quality));
  std::fprintf(out, "force_platform\t%s\n", orNull(a.force_platform));
  std::fprintf(out, "indels_context_size\t%d\n", a.indels_context_size);
  std::fprintf(out, "insertions_default_quality\t%d\n", int(a.insertions_default_quality));
  std::fprintf(out, "low_quality_tail\t%d\n", int(a.low_quality_tail));
  std::fprintf(out, "maximum_cycle_value\t%d\n", a.maximum_cycle_value);
  std::fprintf(out, "mismatches_context_size\t%d\n", a.mismatches_context_size);
  std::fprintf(out, "mismatches_default_quality\t%d\n", int(a.mismatches_default_quality));
  std::fprintf(out, "no_standard_covs\t%s\n", a.no_standard_covs ? "true" : "false");
  std::fprintf(out, "quantizing_levels\t%d\n", a.quantizing_levels);
  std::fputs("recalibration_report\tnull\n", out);
  std::fprintf(out, "run_without_dbsnp\t%s\n", a.run_without_dbsnp ? "true" : "false");
  std::fputs("solid_nocall_strategy\tTHROW_EXCEPTION\n", out);
  std::fputs("solid_recal_mode\tSET_Q_ZERO\n", out);
  std::fputs("\n", out);

  const int maxQ = a.max_quality_score;
  const int32_t Q = geo.qualities;
  const size_t nRows = cells.size();
  // A row can stand for several read group ids, and each of its lines is then printed once per id.
  // Without a list the key itself is the id, so the result is never empty.
  auto idsOf = [&](size_t r) {
    std::vector<std::string> ids;
    const std::string key = r < rows.size() ? rows[r].key : std::string();
    auto it = keyIds.find(key);
    if (it != keyIds.end() && !it->second.empty())
      ids = it->second;
    else
      ids.push_back(key);
    return ids;
  };
  // Events 1 and 2 keep their qualities 33 slots higher than event 0. Slot 78 is printed as 45 for
  // them, while slot 45 is printed as 45 for event 0.
  auto offsetOf = [](int e) { return e == 0 ? 0 : 33; };

  // Reported-quality statistics: empirical quality of every quality cell,
  // the histogram of the quantization, the estimated reported qualities.
  std::vector<int64_t> H(size_t(std::max(maxQ + 1, 1)), 0);
  // NaN marks "no estimate" and makes RecalTable0 leave out the line, both when counting and when
  // printing.
  std::vector<double> estimated(nRows * kQCalEvents, std::nan(""));
  for (size_t r = 0; r < nRows; r++) {
    QCalDataUnit* row = cells[r];
    if (!row) continue;
    for (int e = 0; e < kQCalEvents; e++) {
      const int o = offsetOf(e);
      QCalDataUnit* qc = row + blockOffset(e) + qualityOffset();
      double n = 0, s = 0;
      for (int q = 0; q < Q; q++) {
        QCalDataUnit& c = qc[q];
        if (c.observations == 0) continue;
        // The result stays in the cell. RecalTable1 prints empiricalQuality without computing it
        // again, so this pass has to come first.
        c.computeEmpiricalQuality(maxQ, double(q - o));
        const long h = std::lround(c.empiricalQuality);
        if (h >= 0 && size_t(h) < H.size()) H[size_t(h)] += c.observations;
        n += double(c.observations);
        // Sums the errors that the reported qualities predict. With 100 observations at error rate
        // 0.01 and 100 at 0.001, s / n is 1.1 / 200 = 0.0055, an estimated quality of about 22.6.
        s += double(c.observations) * phredError(q - o);
      }
      // No quality cell (every base above the last slot): 0/0 has no
      // estimate, and its total line is left out.
      if (n > 0) estimated[r * kQCalEvents + size_t(e)] = -10.0 * std::log10(s / n);
    }
  }

  const std::vector<int32_t> quant = quantize(H, a.quantizing_levels, maxQ, min_count_quality);
  std::fprintf(out, "#:QUORVANE_QCAL_TABLE:3:%zu\n", H.size());
  std::fputs("#:QUORVANE_QCAL_TABLE:Quantized:Quality quantization map\n", out);
  std::fputs("QualityScore\tCount\tQuantizedScore\n", out);
  for (size_t q = 0; q < H.size(); q++)
    std::fprintf(out, "%zu\t%lld\t%d\n", q, static_cast<long long>(H[q]), quant[q]);
  std::fputs("\n", out);

  char line[256];
  // Ids are printed apart from the formatted rest, so that their length is not bound by the size
  // of `line`.
  auto emit = [&](const std::vector<std::string>& ids, const char* rest) {
    for (const std::string& id : ids) {
      std::fputs(id.c_str(), out);
      std::fputs(rest, out);
    }
  };

  // RecalTable0: one line per read group and event.
  {
    // The header needs the number of lines before the first is printed, so the table is walked
    // twice. The tests here must stay the same as those of the printing loop: the loader reads
    // exactly this many rows. Two events with data and three ids make 6.
    size_t count = 0;
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const size_t ids = idsOf(r).size();
      for (int e = 0; e < kQCalEvents; e++)
        if (cells[r][blockOffset(e)].observations && !std::isnan(estimated[r * kQCalEvents + size_t(e)]))
          count += ids;
    }
    std::fprintf(out, "#:QUORVANE_QCAL_TABLE:6:%zu\n", count);
    std::fputs("#:QUORVANE_QCAL_TABLE:RecalTable0:\n", out);
    std::fputs("ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n", out);
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const std::vector<std::string> ids = idsOf(r);
      for (int e = 0; e < kQCalEvents; e++) {
        QCalDataUnit& c = cells[r][blockOffset(e)];
        const double est = estimated[r * kQCalEvents + size_t(e)];
        if (!c.observations || std::isnan(est)) continue;
        // The group total is rated against the estimate from the first pass, as it mixes many
        // reported qualities and has no single one of its own.
        c.computeEmpiricalQuality(maxQ, est);
        std::snprintf(line, sizeof line, "\t%c\t%.4f\t%.4f\t%lld\t%.2f\n", kEventLetter[e], c.empiricalQuality, est,
                      static_cast<long long>(c.observations), c.errorCount());
        emit(ids, line);
      }
    }
    std::fputs("\n", out);
  }

  // RecalTable1: by reported quality.
  {
    size_t count = 0;
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const size_t ids = idsOf(r).size();
      for (int e = 0; e < kQCalEvents; e++)
        for (int q = 0; q < Q; q++)
          if (cells[r][blockOffset(e) + qualityOffset() + q].observations) count += ids;
    }
    std::fprintf(out, "#:QUORVANE_QCAL_TABLE:6:%zu\n", count);
    std::fputs("#:QUORVANE_QCAL_TABLE:RecalTable1:\n", out);
    std::fputs("ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n", out);
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const std::vector<std::string> ids = idsOf(r);
      for (int e = 0; e < kQCalEvents; e++)
        for (int q = 0; q < Q; q++) {
          const QCalDataUnit& c = cells[r][blockOffset(e) + qualityOffset() + q];
          if (!c.observations) continue;
          std::snprintf(line, sizeof line, "\t%d\t%c\t%.2f\t%lld\t%.2f\n", q - offsetOf(e), kEventLetter[e],
                        c.empiricalQuality, static_cast<long long>(c.observations), c.errorCount());
          emit(ids, line);
        }
    }
    std::fputs("\n", out);
  }

  // RecalTable2: every context line, then every cycle line.
  {
    const int32_t C = args.maximum_cycle_value;
    size_t count = 0;
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const size_t ids = idsOf(r).size();
      for (int e = 0; e < kQCalEvents; e++) {
        const int32_t slots = contextSlots(e);
        const QCalDataUnit* ctx = cells[r] + blockOffset(e) + contextOffset();
        // Each quality has `slots` consecutive cells. The last is not a context that can be
        // spelled in letters, so it is left out here and below.
        for (int q = 0; q < Q; q++)
          for (int32_t k = 0; k < slots - 1; k++)
            if (ctx[q * slots + k].observations) count += ids;
        const QCalDataUnit* cyc = cells[r] + blockOffset(e) + cycleOffset(e);
        for (int q = 0; q < Q; q++)
          for (int32_t y = -C; y <= C; y++)
            if (cyc[int64_t(q) * cycleSlots() + y + C].observations) count += ids;
      }
    }
    std::fprintf(out, "#:QUORVANE_QCAL_TABLE:8:%zu\n", count);
    std::fputs("#:QUORVANE_QCAL_TABLE:RecalTable2:\n", out);
    std::fputs("ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n",
               out);
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const std::vector<std::string> ids = idsOf(r);
      for (int e = 0; e < kQCalEvents; e++) {
        const int k = contextLength(e);
        const int32_t slots = contextSlots(e);
        QCalDataUnit* ctx = cells[r] + blockOffset(e) + contextOffset();
        for (int q = 0; q < Q; q++)
          for (int32_t key = 0; key < slots - 1; key++) {
            QCalDataUnit& c = ctx[q * slots + key];
            if (!c.observations) continue;
            c.computeEmpiricalQuality(maxQ, double(q - offsetOf(e)));
            char context[kQCalMaxContext + 1];
            // A context key packs two bits per base, the first letter in the lowest bits. For k =
            // 2, key 6 (binary 0110) gives kBaseLetter[2] and then kBaseLetter[1].
            for (int j = 0; j < k; j++) context[j] = kBaseLetter[(key >> (2 * j)) & 3];
            context[k] = 0;
            std::snprintf(line, sizeof line, "\t%d\t%s\tContext\t%c\t%.2f\t%lld\t%.2f\n", q - offsetOf(e), context,
                          kEventLetter[e], c.empiricalQuality, static_cast<long long>(c.observations), c.errorCount());
            emit(ids, line);
          }
      }
    }
    // Cycles need a second walk over the rows, because the context lines of every group come
    // before the first cycle line.
    for (size_t r = 0; r < nRows; r++) {
      if (!cells[r]) continue;
      const std::vector<std::string> ids = idsOf(r);
      for (int e = 0; e < kQCalEvents; e++) {
        QCalDataUnit* cyc = cells[r] + blockOffset(e) + cycleOffset(e);
        for (int q = 0; q < Q; q++)
          for (int32_t y = -C; y <= C; y++) {
            QCalDataUnit& c = cyc[int64_t(q) * cycleSlots() + y + C];
            if (!c.observations) continue;
            c.computeEmpiricalQuality(maxQ, double(q - offsetOf(e)));
            std::snprintf(line, sizeof line, "\t%d\t%d\tCycle\t%c\t%.2f\t%lld\t%.2f\n", q - offsetOf(e), y,
                          kEventLetter[e], c.empiricalQuality, static_cast<long long>(c.observations), c.errorCount());
            emit(ids, line);
          }
      }
    }
    std::fputs("\n", out);
  }
}

// ---------------------------------------------------------------------------
// Reading a partial table
// ---------------------------------------------------------------------------

namespace {

// Bounded reads from an untrusted file: every length is checked against
// what the file still holds before anything is allocated.
struct BinReader {
  // Borrowed: the reader does not close it.
  FILE* f;
  int64_t left;
  bool ok = true;

  bool bytes(void* p, size_t n) {
    // The first failure clears `ok` for good, and later reads then fail without touching the file.
    // Callers can read a run of fields and test `ok` once at its end.
    if (!ok || int64_t(n) > left || std::fread(p, 1, n, f) != n) return ok = false;
    left -= int64_t(n);
    return true;
  }
  int32_t i32() {
    // Zeroed so that a failed read yields 0 and not leftover memory; the same holds for u8 and
    // f64.
    uint8_t b[4] = {};
    bytes(b, 4);
    return int32_t(le::rd32(b));
  }
  uint8_t u8() {
    uint8_t b = 0;
    bytes(&b, 1);
    return b;
  }
  double f64() {
    uint8_t b[8] = {};
    bytes(b, 8);
    return std::bit_cast<double>(le::rd64(b));
  }
  std::string str() {
    // Read as unsigned, a negative length becomes a huge one and is turned away by the limits
    // below.
    const uint32_t n = uint32_t(i32());
    if (!ok || int64_t(n) > left || n > (1u << 20)) {
      ok = false;
      return {};
    }
    std::string s(n, '\0');
    bytes(s.data(), n);
    return s;
  }
};

}  // namespace

// Reads one partial table and returns false with a message if it can't be used. `arrays` must come
// in empty: it gets one entry per row, null for a row without data, and the caller owns the arrays
// on success. On failure they are freed here. The members of the table change only after the whole
// file has passed its checks. With firstFile the file sets arguments and geometry; later ones must
// match them.
bool AlignQualBase::readPartialTable(const std::string& path, bool firstFile, std::vector<QCalDataUnit*>& arrays,
                                     std::string* error) {
  auto fail = [&](const std::string& msg) {
    for (QCalDataUnit*& p : arrays) delete[] p;
    arrays.clear();
    if (error)
      *error = msg;
    else
      std::fprintf(stderr, "%s\n", msg.c_str());
    return false;
  };
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    const int e = errno;
    // The shared message text ends in a newline, which is cut off because `fail` adds its own when
    // it prints.
    std::string msg = qv::format(ERRFMT("Failed to open file %s: %s\n"), path.c_str(), std::strerror(e));
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return fail(msg);
  }
  // Closes the file on each of the many returns below.
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  struct stat st;
  // Only a regular file has a known size. For a pipe or device the limit is open, and a short
  // fread reports the early end.
  const int64_t size = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : INT64_MAX;
  BinReader in{f, size};
  const std::string truncated = "File " + path + " terminated unexpectedly";
  const std::string mismatch = "QualCal: partial table " + path + " does not match the other partial tables";

  QCalArguments a;
  a.max_quality_score = in.i32();
  a.binary_tag_name = in.str();
  const int32_t ncov = in.i32();
  if (in.ok && (ncov < 0 || ncov > 64)) return fail(mismatch);
  for (int32_t i = 0; in.ok && i < ncov; i++) a.covariate.push_back(in.str());
  a.default_platform = in.str();
  a.deletions_default_quality = int8_t(in.u8());
  a.force_platform = in.str();
  a.indels_context_size = in.i32();
  a.insertions_default_quality = int8_t(in.u8());
  a.low_quality_tail = int8_t(in.u8());
  a.maximum_cycle_value = in.i32();
  a.mismatches_context_size = in.i32();
  a.mismatches_default_quality = int8_t(in.u8());
  a.no_standard_covs = in.u8() != 0;
  a.quantizing_levels = in.i32();
  a.prior = in.f64();
  a.run_without_dbsnp = in.u8() != 0;
  a.min_qual = in.i32();
  a.keep_table_quantization = in.i32();
  a.context_tail_quality = in.u8();
  QCalGeometry g;
  g.qualities = in.i32();
  for (int e = 0; e < kQCalEvents; e++) g.blockCells[e] = in.i32();
  const int32_t minCount = in.i32();
  g.mmContextCells = in.i32();
  g.indelContextCells = in.i32();
  g.minCycle = in.i32();
  g.maxCycle = in.i32();
  const int32_t nRows = in.i32();
  // One test covers the fields read since the covariate count, as a failed read leaves `ok` false.
  if (!in.ok) return fail(truncated);

  // The geometry must be the one the arguments give, within the limits a
  // run can make, before any row is sized from it.
  auto inRange = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; };
  // These limits come before the shifts and products below, which an arbitrary context size or
  // cycle value could overflow.
  if (!inRange(a.max_quality_score, 0, 93) || !inRange(a.mismatches_context_size, 1, kQCalMaxContext) ||
      !inRange(a.indels_context_size, 1, kQCalMaxContext) || !inRange(a.maximum_cycle_value, 1, kQCalMaxCycleLimit) ||
      a.quantizing_levels < 1)
    return fail(mismatch);
  {
    QCalGeometry want;
    // With context sizes 2 and 3 and a cycle limit of 500, the context cells are 94 * 17 = 1598
    // and 94 * 65 = 6110, the cycle cells 94 * 1002 = 94188. The blocks then hold 95881, 100393
    // and 100393 cells, a row 296667.
    const int32_t Q = want.qualities = 94;
    want.mmContextCells = Q * ((1 << (2 * a.mismatches_context_size)) + 1);
    want.indelContextCells = Q * ((1 << (2 * a.indels_context_size)) + 1);
    want.cycleCells = Q * (2 * a.maximum_cycle_value + 2);
    want.blockCells[0] = want.mmContextCells + Q + 1 + want.cycleCells;
    want.blockCells[1] = want.blockCells[2] = want.indelContextCells + Q + 1 + want.cycleCells;
    want.rowCells = want.blockCells[0] + want.blockCells[1] + want.blockCells[2];
    want.minCycle = -a.maximum_cycle_value;
    want.maxCycle = a.maximum_cycle_value;
    // These two are not in the file, so they are filled in from the derived geometry; the
    // comparison then tests only the values that were read.
    g.cycleCells = want.cycleCells;
    g.rowCells = want.rowCells;
    if (!(g == want)) return fail(mismatch);
  }
  if (!firstFile && (!(a == args) || !(g == geo) || minCount != min_count_quality || size_t(nRows) != rows.size()))
    return fail(mismatch);
  // Every row slot takes at least its 4-byte count.
  if (nRows < 0 || int64_t(nRows) * 4 > in.left) return fail(firstFile ? mismatch : truncated);

  std::vector<std::string> keys;
  keys.resize(size_t(nRows));
  for (int32_t r = 0; r < nRows; r++) {
    const int32_t n = in.i32();
    if (!in.ok) return fail(truncated);
    if (n == 0) {
      // The null entry keeps `arrays` in step with the row numbers.
      arrays.push_back(nullptr);
      continue;
    }
    if (n != g.rowCells) return fail(mismatch);
    keys[size_t(r)] = in.str();
    if (!in.ok) return fail(truncated);
    // A row that no earlier file filled has an empty key here and accepts the key of this one.
    if (!firstFile && !rows[size_t(r)].key.empty() && rows[size_t(r)].key != keys[size_t(r)]) return fail(mismatch);
    const int64_t bytes = int64_t(n) * int64_t(sizeof(QCalDataUnit));
    if (bytes > in.left) return fail(truncated);
    QCalDataUnit* cellsRead = new QCalDataUnit[size_t(n)];
    // Handed to `arrays` before it is filled, so that `fail` frees it if the read breaks off.
    arrays.push_back(cellsRead);
    if (!in.bytes(cellsRead, size_t(bytes))) return fail(truncated);
  }
  std::map<std::string, std::vector<std::string>> lists;
  const int32_t nLists = in.i32();
  if (!in.ok) return fail(truncated);
  // Each list takes at least 8 bytes: the length of its key and its number of ids.
  if (nLists < 0 || int64_t(nLists) * 8 > in.left) return fail(mismatch);
  for (int32_t i = 0; i < nLists; i++) {
    std::string key = in.str();
    const int32_t n = in.i32();
    if (!in.ok) return fail(truncated);
    if (n < 0 || int64_t(n) * 4 > in.left) return fail(mismatch);
    std::vector<std::string>& ids = lists[key];
    // If a key comes twice, the later list replaces the earlier one.
    ids.clear();
    for (int32_t j = 0; j < n; j++) ids.push_back(in.str());
    if (!in.ok) return fail(truncated);
  }
  // Tables of other read groups would be summed row by row into the wrong
  // groups: their key lists must be the same.
  if (!firstFile && lists != keyIds) return fail(mismatch);

  // From here on nothing can be rejected, so the table is never left half changed by a bad file.
  args = a;
  geo = g;
  cycleMin = g.minCycle;
  cycleMax = g.maxCycle;
  min_count_quality = minCount;
  buildCycleTables();
  // The rows only grow. The new cell slots stay null, since the data read is still in `arrays`.
  if (rows.size() < size_t(nRows)) {
    rows.resize(size_t(nRows));
    cells.resize(size_t(nRows), nullptr);
  }
  for (int32_t r = 0; r < nRows; r++)
    if (arrays[size_t(r)]) rows[size_t(r)] = Row{-1, keys[size_t(r)]};
  for (auto& [key, ids] : lists) keyIds[key] = ids;
  return true;
}
