/*
 * Copies a sorted VCF to a new output one line at a time while building that output's feature
 * index. Header lines are passed through and their contig lines kept. The first data line then
 * picks which group of them becomes the index's contig list. Each data line is reduced to a
 * genomic extent and added to the index of its contig, using the output position after the line
 * was written. A change of contig closes the current contig index and hands it over. The index is
 * saved last, after the output is closed, and an exception along the way removes the output.
 */
#include "readdata/index/index_vcf.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/index/genome_index.h"
#include "readdata/io/iohandle.h"

namespace {

// Parses a decimal number of [p, end); false when there is no digit or the
// value does not fit.
bool parse_decimal(const char* p, const char* end, int64_t* out) {
  // The limit is tested after each digit, so v is at most 2^40 before the next multiplication by
  // ten and cannot overflow 64 bits. Parsing stops at the first character that is not a digit and
  // still succeeds, so "12;X" gives 12. A caller that needs the whole text to be numeric must
  // check that itself.
  int64_t v = 0;
  const char* start = p;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    if (v > (int64_t(1) << 40)) return false;
    ++p;
  }
  if (p == start) return false;
  *out = v;
  return true;
}

struct HeaderContig {
  std::string name;
  uint32_t length = 0;
};

// Splits "##contig=<ID=x,length=n,...>" into its key/value pairs; values may
// be quoted (commas inside quotes belong to the value).
std::map<std::string, std::string> contig_fields(const std::string& line) {
  // A line without a "<...>" part gives an empty map. Since emplace keeps an existing entry, the
  // first of two equal keys wins. Inside quotes a backslash makes the next character literal, so
  // an escaped quote does not end the quoted part.
  std::map<std::string, std::string> fields;
  size_t lt = line.find('<');
  size_t gt = line.rfind('>');
  if (lt == std::string::npos || gt == std::string::npos || gt < lt) return fields;
  std::string body = line.substr(lt + 1, gt - lt - 1);
  size_t i = 0;
  while (i < body.size()) {
    size_t eq = body.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = body.substr(i, eq - i);
    std::string value;
    size_t j = eq + 1;
    bool quoted = false;
    for (; j < body.size(); ++j) {
      char c = body[j];
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      if (c == '\\' && quoted && j + 1 < body.size()) {
        value.push_back(body[++j]);
        continue;
      }
      if (c == ',' && !quoted) break;
      value.push_back(c);
    }
    fields.emplace(key, value);
    i = j + 1;
  }
  return fields;
}

// The contig list of the first assembly group (in assembly order) that holds
// `chrom`, from the "##contig" lines of the header.
std::vector<HeaderContig> header_contigs_for(const std::vector<std::string>& contigLines,
                                             const std::string& chrom) {
  // Lines without an assembly share the empty key, which sorts before every other, so that group
  // is tried first. When no group holds chrom the result is empty, the caller sets no contig list,
  // and names enter the index as their contig indexes are handed over.
  std::map<std::string, std::vector<HeaderContig>> groups;
  for (const std::string& line : contigLines) {
    auto f = contig_fields(line);
    auto id = f.find("ID");
    if (id == f.end()) continue;
    HeaderContig c;
    c.name = id->second;
    auto len = f.find("length");
    if (len != f.end()) c.length = static_cast<uint32_t>(std::strtoul(len->second.c_str(), nullptr, 10));
    auto as = f.find("assembly");
    groups[as == f.end() ? std::string() : as->second].push_back(std::move(c));
  }
  for (auto& kv : groups)
    for (const HeaderContig& c : kv.second)
      if (c.name == chrom) return kv.second;
  return {};
}

}  // namespace

// A 1-based inclusive END equals a 0-based exclusive end, so infoEnd needs no conversion. POS 100
// with a REF of 3 bases gives [99, 102), and END=200 stretches it to [99, 200). An infoEnd of -1
// always loses in the max.
VcfExtent vcf_record_extent(int64_t pos, int64_t refLength, int64_t infoEnd) {
  VcfExtent x;
  x.begin = pos > 0 ? pos - 1 : 0;
  x.end = std::max<int64_t>(x.begin + std::max<int64_t>(refLength, 0), infoEnd);
  if (x.end <= x.begin) x.end = x.begin + 1;
  return x;
}

// The test for the preceding ';' keeps a key such as CIEND= from matching. The first END= decides:
// if no usable number follows it, the result is -1 and later keys are not tried.
int64_t vcf_info_end(const char* info, const char* infoEnd) {
  for (const char* q = info; q + 4 <= infoEnd; ++q) {
    if ((q == info || q[-1] == ';') && std::memcmp(q, "END=", 4) == 0) {
      int64_t e;
      return parse_decimal(q + 4, infoEnd, &e) ? e : -1;
    }
  }
  return -1;
}

bool vcf_line_extent(const char* line, size_t length, const char** chrom, size_t* chromLength,
                     int64_t* begin, int64_t* end) {
  const char* p = line;
  const char* stop = line + length;
  while (stop > p && (stop[-1] == '\n' || stop[-1] == '\r')) --stop;
  // Column starts of the first eight columns.
  const char* col[8] = {};
  const char* colEnd[8] = {};
  int n = 0;
  col[0] = p;
  for (const char* q = p; q <= stop && n < 8; ++q) {
    if (q == stop || *q == '\t') {
      colEnd[n++] = q;
      if (q == stop) break;
      if (n < 8) col[n] = q + 1;
    }
  }
  // Four columns are enough because REF is the fourth. INFO, the eighth, is looked at only when
  // the line reaches it.
  if (n < 4) return false;
  int64_t pos;
  if (!parse_decimal(col[1], colEnd[1], &pos) || pos > INT32_MAX) return false;
  // parse_decimal accepts trailing text, so this loop is what rejects a POS such as "12a".
  for (const char* q = col[1]; q < colEnd[1]; ++q)
    if (*q < '0' || *q > '9') return false;
  *chrom = col[0];
  *chromLength = static_cast<size_t>(colEnd[0] - col[0]);
  VcfExtent x = vcf_record_extent(pos, colEnd[3] - col[3], n >= 8 ? vcf_info_end(col[7], colEnd[7]) : -1);
  *begin = x.begin;
  *end = x.end;
  return true;
}

void indexVcfFile(const char* inputPath, const char* outputPath) {
  std::unique_ptr<IOHandle> out(IOHandle::create(outputPath, "w"));
  if (!out) throw std::runtime_error(qv::format(ERRFMT("Failed to create file %s, %s\n"), outputPath, std::strerror(errno)));
  // From here on a failure leaves no output behind that could pass for a
  // complete one.
  bool done = false;
  // Declared after out, so it is destroyed first. It drops the handle itself before removing the
  // path, and so also covers an input that cannot be opened.
  struct Cleanup {
    std::unique_ptr<IOHandle>& out;
    const char* path;
    bool& done;
    ~Cleanup() {
      if (done) return;
      out.reset();
      outputs::remove(path);
    }
  } cleanup{out, outputPath, done};

  std::unique_ptr<IOHandle> in(IOHandle::create(inputPath, "r"));
  if (!in) throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s, %s\n"), inputPath, std::strerror(errno)));
  std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(outputPath, IndexOptions("vcf", false, false)));

  std::vector<std::string> contigLines;
  std::unique_ptr<GenomeIndex::ContigIndex> ci;
  std::set<std::string> finished;  // contigs whose index was handed over
  bool sawRecord = false;
  int64_t previousBegin = -1;
  std::string line;
  char buf[1024];
  int lineNumber = 0;

  auto write_out = [&](const char* data, int64_t n) {
    if (out->write(data, n) != n)
      throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), outputPath, out->strerror()));
  };
  auto finish_contig = [&]() {
    // The name is recorded before release(), because afterwards the index owns the object.
    if (!ci) return;
    ci->end();
    finished.insert(ci->name);
    index->addContigIndex(ci.release());
  };

  for (;;) {
    // One line, read in reads of up to 1023 bytes.
    line.clear();
    bool complete = false;
    for (;;) {
      int64_t n = in->read_until(buf, 1023, '\n');
      if (n < 0)
        throw std::runtime_error(qv::format(ERRFMT("Failed to read from file %s, %s\n"), inputPath, in->strerror()));
      if (n == 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (buf[n - 1] == '\n') {
        complete = true;
        break;
      }
    }
    // Only the end of the input leaves the line empty, as a blank line still holds its newline.
    if (line.empty()) break;
    if (!complete) throw std::runtime_error(qv::format(ERRFMT("Truncated file %s\n"), inputPath));
    ++lineNumber;

    // The position before the write is where this line starts. It is needed as the begin of a
    // contig's data when the line is the contig's first.
    int64_t offsetBefore = out->seek(0, SEEK_CUR);
    write_out(line.data(), static_cast<int64_t>(line.size()));
    if (line[0] == '#') {
      if (line.compare(0, 9, "##contig=") == 0) contigLines.push_back(line);
      continue;
    }
    const char* chromText;
    size_t chromLength;
    int64_t begin, end;
    if (!vcf_line_extent(line.data(), line.size(), &chromText, &chromLength, &begin, &end)) {
      // Count the columns to tell a short line from a bad position.
      size_t tabs = 0;
      for (char c : line) tabs += c == '\t';
      if (tabs < 3) throw std::runtime_error(qv::format(ERRFMT("Too few fields at line %d\n"), lineNumber));
      throw std::runtime_error(qv::format(ERRFMT("Invalid position at line %d of file %s\n"), lineNumber, inputPath));
    }
    std::string chrom(chromText, chromLength);
    int64_t offsetAfter = out->seek(0, SEEK_CUR);

    if (!sawRecord) {
      sawRecord = true;
      std::vector<HeaderContig> list = header_contigs_for(contigLines, chrom);
      std::vector<Contig> contigs;
      // These entries point into the strings of list, which must stay alive until setContigs has
      // copied them.
      for (const HeaderContig& c : list) contigs.push_back(Contig{c.name.c_str(), 0, c.length});
      if (!contigs.empty()) index->setContigs(contigs);
    }
    if (!ci || ci->name != chrom) {
      // A contig that comes back after another one breaks the sort order as
      // surely as a position that goes backwards.
      if (finished.count(chrom))
        throw std::runtime_error(qv::format(ERRFMT("Input file %s is not sorted at line %d (%s:%d)\n"), inputPath,
                                            lineNumber, chrom.c_str(), static_cast<int>(begin + 1)));
      finish_contig();
      ci.reset(index->newContigIndex(chrom.c_str()));
      ci->begin(offsetBefore);
      previousBegin = -1;
    }
    if (begin < previousBegin)
      throw std::runtime_error(qv::format(ERRFMT("Input file %s is not sorted at line %d (%s:%d)\n"), inputPath,
                                          lineNumber, chrom.c_str(), static_cast<int>(begin + 1)));
    previousBegin = begin;
    // POS is limited to 31 bits but END may be as large as 2^40, so the end is clamped to the 32
    // bits the index takes.
    if (end <= begin || begin > UINT32_MAX) continue;
    ci->add(static_cast<uint32_t>(begin), static_cast<uint32_t>(std::min<int64_t>(end, UINT32_MAX)), offsetAfter);
  }
  finish_contig();
  // The output must be closed before save, because an ".idx" header records the size and time of
  // the finished data file.
  if (out->close() != 0)
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), outputPath, out->strerror()));
  if (!index->save(outputPath)) throw std::runtime_error(qv::format("%s", ERRFMT("Failed to save index")));
  done = true;
}
