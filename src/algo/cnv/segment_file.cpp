// The segment result file: one row per segment with its coordinates, number
// of targets, linear level and call; read back over the same targets.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "algo/cnv/coverage_files.h"
#include "algo/cnv/segments.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"

// The column order is shared by writeRows, which prints it, and readSegmentResult, which picks
// fields by position.
const char kSegmentHeader[] = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";

// Rows come out contig by contig in contigOrder, and a contig missing from that list is not
// written. readSegmentResult walks its targets from the front, so a file reads back only if this
// order agrees with the order of the targets.
void Segments::writeRows(FILE* f, const std::string& sample, const std::vector<std::string>& contigOrder) const {
  // First position of each contig's first run of segments.
  std::map<std::string, size_t> firstOf;
  for (size_t i = 0; i < segments.size(); ++i) {
    const char* c = targets[size_t(segments[i]->start)]->contig;
    if (i > 0 && std::strcmp(targets[size_t(segments[i - 1]->start)]->contig, c) == 0) continue;
    // emplace leaves an existing entry alone, so a contig that turns up again later keeps the
    // index of its first run.
    firstOf.emplace(c, i);
  }
  for (const std::string& contig : contigOrder) {
    auto it = firstOf.find(contig);
    if (it == firstOf.end()) continue;
    for (size_t i = it->second; i < segments.size(); ++i) {
      const Segment& g = *segments[i];
      const TargetInterval* first = targets[size_t(g.start)];
      if (contig != first->contig) break;
      // A segment's end is exclusive, so its last target sits at end - 1.
      const TargetInterval* last = targets[size_t(g.end) - 1];
      // Only the start is shifted: a segment covering begin 99 to end 200 is printed as 100 and
      // 200. The mean is rounded to six decimals here.
      std::fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), first->contig, int(first->begin + 1),
                   int(last->end), g.count, g.mean, g.call > 0 ? "+" : (g.call < 0 ? "-" : "0"));
    }
  }
}

void Segments::writeResult(const std::string& path, const std::string& sample,
                           const std::vector<std::string>& contigOrder) const {
  FILE* f = outputs::open_stream(path, "w");
  if (!f) {
    const int e = errno;
    throw std::runtime_error(
        qv::format(ERRFMT("%s: Failed to open file %s: %s\n"), "CNV", path.c_str(), std::strerror(e)));
  }
  std::fputs(kSegmentHeader, f);
  writeRows(f, sample, contigOrder);
  // The error flag has to be read before fclose, after which the stream may no longer be used.
  // errno is saved right away for the same reason.
  const bool writeFailed = std::ferror(f) != 0;
  int e = errno;
  if (std::fclose(f) != 0 || writeFailed) {
    // When the writes went through, the failure came from fclose, so its errno is the one to
    // report.
    if (!writeFailed) e = errno;
    throw std::runtime_error(
        qv::format(ERRFMT("%s: Failed to close file %s: %s\n"), name.c_str(), path.c_str(), std::strerror(e)));
  }
}

namespace {

[[noreturn]] void illFormed() { throw std::runtime_error("CNV result file  is ill-formed."); }

// A decimal integer of digits only; anything else makes the row ill-formed.
long long decimalField(const std::string& s) {
  // Eighteen digits fit in a long long, so the accumulation below cannot overflow.
  if (s.empty() || s.size() > 18) illFormed();
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') illFormed();
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Rebuilds the segments by walking the targets with a cursor: each row claims the next `probes`
// targets, and its contig, start and end must agree with the first and last of them. Rows must
// therefore follow target order without gaps.
std::unique_ptr<Segments> readSegmentResult(const std::string& sample, const std::string& path,
                                            const std::vector<const TargetInterval*>& targets,
                                            const double* values) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("Failed to open file segment file.");
  auto result = std::make_unique<Segments>(targets, values);
  const int64_t total = int64_t(targets.size());
  int64_t index = 0;
  std::string line;
  const char* blanks = " \t\r\n\f\v";
  auto mismatch = [] {
    throw std::runtime_error("Interval list contig/start/end locus does not match those in the CNV result file.");
  };
  long lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (!line.empty() && line[0] == '#') continue;
    if (line.compare(0, 6, "Sample") == 0) continue;
    const size_t b = line.find_first_not_of(blanks);
    const size_t e = line.find_last_not_of(blanks);
    // Trimming also removes the carriage return of a CRLF line. A blank line becomes one empty
    // field and is rejected by the count below.
    line = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() != 7) illFormed();
    if (fields[0] != sample) throw std::runtime_error("Sample name of the CNV result file does not match.");
    // Back to the zero-based start the targets use: 100 in the file becomes 99.
    const long long start = decimalField(fields[2]) - 1;
    const long long end = decimalField(fields[3]);
    char* stop = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long probes = std::strtol(fields[4].c_str(), &stop, 10);
    if (fields[4].empty() || *stop != 0 || errno == ERANGE) illFormed();
    double parsed = 0;
    if (!parseDecimalNumber(fields[5], parsed))
      throw std::runtime_error(qv::format("CNV result file  is ill-formed.\n%s line %ld column 6: \"%s\" is not a number",
                                          path.c_str(), lineNo, fields[5].c_str()));
    // The detour through float leaves the mean at single precision.
    const double mean = double(float(parsed));
    const int32_t call = fields[6] == "+" ? 1 : (fields[6] == "-" ? -1 : 0);
    // Must precede the lookups below, which index targets by these numbers. With 10 targets and
    // the cursor at 5, a row of 6 probes is refused.
    if (probes < 1 || index + probes > total) mismatch();
    const TargetInterval* first = targets[size_t(index)];
    const TargetInterval* last = targets[size_t(index + probes - 1)];
    if (fields[1] != first->contig || start != (long long)first->begin || end != (long long)last->end) mismatch();
    auto seg = std::make_unique<Segment>(fields[1], result.get(), int32_t(index), int32_t(index + probes));
    seg->mean = mean;
    seg->call = call;
    result->segments.push_back(std::move(seg));
    index += probes;
  }
  return result;
}
