// Our side of two benchmark pairs of bench/run.sh (not a Google Benchmark:
// each run is one process timed from outside, like its peer).
//
//   bench_vcf_tool walk DATA WINDOW
//       Walks an indexed VCF contig by contig in windows of WINDOW bases
//       through the indexed reader, as the algorithms do, and prints the
//       number of records met (each counted in the window where it begins).
//   bench_vcf_tool print DATA OUT
//       Reads every line of DATA, builds the output record of each and prints
//       it to OUT (plain text), header first.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line.h"
#include "readdata/vcf/vcf_record.h"

namespace {

int64_t walk(const char* path, uint32_t window) {
  VCFCache cache(path);
  std::vector<Contig> contigs = cache.getContigs();
  std::vector<VCFLine*> lines;
  int64_t n = 0;
  for (const Contig& c : contigs) {
    cache.setContig(c.name);
    const uint32_t length = c.length && c.length != 0xffffffffu ? c.length : 0x7fffffffu;
    for (uint32_t b = 0; b < length; b += window) {
      const uint32_t e = length - b < window ? length : b + window;
      cache.fetch(b, e);
      lines.clear();
      cache.getRecords(b, e, lines);
      for (const VCFLine* l : lines) n += l->pos >= b || b == 0;
    }
  }
  return n;
}

void splitInto(const char* text, char sep, std::vector<std::string>& out) {
  out.clear();
  if (!*text || std::strcmp(text, ".") == 0) return;
  for (const char* p = text;;) {
    const char* q = std::strchr(p, sep);
    out.emplace_back(p, q ? size_t(q - p) : std::strlen(p));
    if (!q) break;
    p = q + 1;
  }
}

int64_t print(const char* path, const char* outPath) {
  std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
  std::unique_ptr<IOHandle> out(IOHandle::create(outPath, "w"));
  if (!in || !out) throw std::runtime_error("cannot open input or output");
  VCFHeader header;
  if (header.read(in.get()) <= 0) throw std::runtime_error("no header");
  header.write(out.get());
  std::string line;
  std::vector<char> text;
  std::vector<std::string> alts, filters;
  char buf[65536];
  VCFRecord rec;
  int64_t n = 0;
  for (;;) {
    line.clear();
    int64_t k;
    while ((k = in->read_until(buf, sizeof buf, '\n')) > 0) {
      line.append(buf, size_t(k));
      if (buf[k - 1] == '\n') break;
    }
    if (line.empty()) break;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    text.assign(line.begin(), line.end());
    text.push_back(0);
    VCFLine v;
    if (v.parse(text.data()) != 0) throw std::runtime_error("bad line: " + line);
    rec.clear();
    rec.chrom = v.text;
    rec.pos = v.pos;
    rec.id = v.column(VCFLine::kID);
    rec.ref = {v.column(VCFLine::kRef), int32_t(std::strlen(v.column(VCFLine::kRef))), 0};
    splitInto(v.column(VCFLine::kAlt), ',', alts);
    for (const std::string& a : alts) rec.alts.push_back({a.data(), int32_t(a.size()), 0});
    const char* q = v.column(VCFLine::kQual);
    rec.qual = std::strcmp(q, ".") == 0 ? std::nan("") : std::strtod(q, nullptr);
    splitInto(v.column(VCFLine::kFilter), ';', filters);
    for (const std::string& f : filters) rec.addFilter(f.c_str());
    std::string key;
    for (VCFFieldIterator it(v, -1); it.index != -1; it.next()) {
      key.assign(it.key, size_t(it.keyLength));
      if (key == ".") continue;
      if (!it.value) rec.setInfoFlag(key.c_str(), true);
      else rec.addInfo(key.c_str(), "%.*s", it.valueLength, it.value);
    }
    for (size_t s = 0; s < header.samples.size(); ++s)
      for (VCFFieldIterator it(v, int32_t(s)); it.index != -1; it.next()) {
        key.assign(it.key, size_t(it.keyLength));
        rec.addFormat(header.samples[s].c_str(), key.c_str(), "%.*s", it.value ? it.valueLength : 1,
                      it.value ? it.value : ".");
      }
    rec.print(out.get(), header.samples);
    ++n;
  }
  if (out->close() != 0) throw std::runtime_error("write failed");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::strcmp(argv[1], "walk") == 0) {
      std::printf("%lld\n", static_cast<long long>(walk(argv[2], uint32_t(std::atol(argv[3])))));
      return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "print") == 0) {
      std::printf("%lld\n", static_cast<long long>(print(argv[2], argv[3])));
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_vcf_tool: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_vcf_tool walk DATA WINDOW | print DATA OUT\n");
  return 2;
}
