// driver_test only: the records of regions of an indexed file, read the way
// the algorithms read them, so end-to-end checks can compare them with what
// samtools and tabix give for the same regions.
//
//   driver_test --algo TestRegionDump [--reference ref.fa] FILE REGION...
//   driver_test --algo TestRegionDump --batch LIST
//
// FILE is a BAM or CRAM (through its index, by a clone of the handle and a
// fetch cursor, as a walker thread reads; CRAM needs the reference, given to
// the algorithm so the driver stays out of traversal mode) or a VCF
// (.vcf.gz with .tbi, .vcf with .idx, through the region reader of the VCF
// inputs). REGION is "contig:begin-end", 1-based and inclusive. For each
// region the output holds a line "@region REGION", then one line per record
// overlapping it, in file order: VCF lines as they stand in the file, reads
// as SAM text with their tags in the file's order (integers as "i", floats
// with "%g", arrays as "B:type,v1,v2,...").
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "driver/testalgos/test_algo_builder.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/ref/fasta.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_line.h"

namespace {

struct Region {
  std::string text;
  std::string contig;
  uint32_t begin = 0;  // 0-based
  uint32_t end = 0;    // exclusive
};

Region parseRegion(const std::string& text) {
  Region r;
  r.text = text;
  const size_t colon = text.rfind(':');
  const size_t dash = colon == std::string::npos ? colon : text.find('-', colon);
  char* e1 = nullptr;
  char* e2 = nullptr;
  const unsigned long long b =
      colon == std::string::npos ? 0 : std::strtoull(text.c_str() + colon + 1, &e1, 10);
  const unsigned long long e =
      dash == std::string::npos ? 0 : std::strtoull(text.c_str() + dash + 1, &e2, 10);
  if (dash == std::string::npos || b == 0 || e < b || e > UINT32_MAX || *e1 != '-' || *e2 != 0)
    throw std::invalid_argument("TestRegionDump: bad region " + text + " (contig:begin-end)");
  r.contig = text.substr(0, colon);
  r.begin = uint32_t(b - 1);
  r.end = uint32_t(e);
  return r;
}

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One aux field as SAM text; returns the bytes it takes.
size_t appendTag(std::string& out, const uint8_t* f, const uint8_t* end) {
  const int64_t size = bamAuxValueSize(f + 2, end);
  if (size < 0) throw std::runtime_error("TestRegionDump: malformed aux field");
  char buf[64];
  out += '\t';
  out.append(reinterpret_cast<const char*>(f), 2);
  const char type = char(f[2]);
  const uint8_t* v = f + 3;
  auto number = [&](char t, const uint8_t* p) {
    switch (t) {
      case 'c': std::snprintf(buf, sizeof buf, "%d", int(load<int8_t>(p))); break;
      case 'C': std::snprintf(buf, sizeof buf, "%u", unsigned(load<uint8_t>(p))); break;
      case 's': std::snprintf(buf, sizeof buf, "%d", int(load<int16_t>(p))); break;
      case 'S': std::snprintf(buf, sizeof buf, "%u", unsigned(load<uint16_t>(p))); break;
      case 'i': std::snprintf(buf, sizeof buf, "%" PRId32, load<int32_t>(p)); break;
      case 'I': std::snprintf(buf, sizeof buf, "%" PRIu32, load<uint32_t>(p)); break;
      case 'f': std::snprintf(buf, sizeof buf, "%g", double(load<float>(p))); break;
      default: throw std::runtime_error("TestRegionDump: unknown aux type");
    }
    out += buf;
  };
  switch (type) {
    case 'A':
      out += ":A:";
      out += char(*v);
      break;
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
      out += ":i:";
      number(type, v);
      break;
    case 'f':
      out += ":f:";
      number(type, v);
      break;
    case 'Z': case 'H':
      out += ':';
      out += type;
      out += ':';
      out += reinterpret_cast<const char*>(v);
      break;
    case 'B': {
      const char sub = char(v[0]);
      const uint32_t n = load<uint32_t>(v + 1);
      const size_t width = (sub == 'c' || sub == 'C') ? 1 : (sub == 's' || sub == 'S') ? 2 : 4;
      out += ":B:";
      out += sub;
      for (uint32_t i = 0; i < n; ++i) {
        out += ',';
        number(sub, v + 5 + i * width);
      }
      break;
    }
    default:
      throw std::runtime_error("TestRegionDump: unknown aux type");
  }
  return size_t(3 + size);
}

void dumpReads(const std::string& path, FAHandle* reference, const std::vector<Region>& regions) {
  std::unique_ptr<BAMHandle> h(BAMHandle::open(path, reference, true));
  BamHeader* header = h->getHeader();
  // A clone reads the regions, as a walker thread does.
  std::unique_ptr<BAMHandle> c(h->clone());
  if (reference && c->typeName == "CRAM") c->setReference(reference);
  std::unique_ptr<BAMHandle::FetchState> fs(c->newFetchState());
  std::vector<char> buf;
  std::string line;
  for (const Region& r : regions) {
    std::printf("@region %s\n", r.text.c_str());
    int tid = -1;
    for (int i = 0; i < header->targetCount; ++i)
      if (r.contig == header->targetNames[i]) tid = i;
    if (tid < 0) continue;
    fs->fetch(tid, int32_t(r.begin), int32_t(r.end), -1);
    for (; fs->record; fs->advance()) {
      const BamRecord* rec = fs->record;
      if (buf.size() < rec->dumpSize()) buf.resize(rec->dumpSize());
      const int len = rec->dump(buf.data(), 1, header->targetNames, header->targetCount);
      line.assign(buf.data(), size_t(len));
      const uint8_t* end = rec->data + rec->dataLen;
      for (const uint8_t* f = rec->aux(); f + 3 <= end;) f += appendTag(line, f, end);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  }
}

// A parsed VCF line back to its text: the first nine columns were cut at
// their tabs (CHROM and POS lead, then the columns of `offsets`); a column
// that is absent points at the line's end.
std::string vcfText(const VCFLine& l) {
  std::string out = l.text;
  const char* prev = l.text + std::strlen(l.text) + 1;  // POS
  out += '\t';
  out += prev;
  for (int c = VCFLine::kID; c <= VCFLine::kSamples; ++c) {
    const char* col = l.column(VCFLine::Column(c));
    if (col != prev + std::strlen(prev) + 1) break;
    out += '\t';
    out += col;
    prev = col;
  }
  return out;
}

void dumpVcf(const std::string& path, const std::vector<Region>& regions) {
  VCFCache cache(path.c_str());
  std::vector<VCFLine*> lines;
  for (const Region& r : regions) {
    std::printf("@region %s\n", r.text.c_str());
    cache.setContig(r.contig.c_str());
    cache.fetch(r.begin, r.end);
    lines.clear();
    cache.getRecords(r.begin, r.end, lines);
    for (const VCFLine* l : lines) std::printf("%s\n", vcfText(*l).c_str());
  }
}

bool endsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// One file and its regions.
struct DumpJob {
  std::string path;
  std::string reference;
  std::vector<Region> regions;
};

void dumpFile(const DumpJob& job, FAHandle* reference) {
  if (endsWith(job.path, ".vcf.gz") || endsWith(job.path, ".vcf"))
    dumpVcf(job.path, job.regions);
  else
    dumpReads(job.path, reference, job.regions);
}

// The jobs of a batch file: one line per file, "FILE<TAB>REFERENCE<TAB>REGION..."
// (REFERENCE empty when the file needs none).
std::vector<DumpJob> readBatch(const std::string& list) {
  FILE* f = std::fopen(list.c_str(), "r");
  if (!f) throw std::invalid_argument("TestRegionDump: cannot open " + list);
  std::vector<DumpJob> jobs;
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    std::vector<std::string> cols;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      cols.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    line.clear();
    if (cols.size() < 3) continue;
    DumpJob job{cols[0], cols[1], {}};
    for (size_t i = 2; i < cols.size(); ++i) job.regions.push_back(parseRegion(cols[i]));
    jobs.push_back(std::move(job));
  }
  std::fclose(f);
  return jobs;
}

class TestRegionDump : public Algo {
 public:
  TestRegionDump(DriverContext* ctx, int argc, char** argv) : Algo(ctx, argv[0], 0x4) {
    if (context->mode == kModeHelp) {
      printUsage("", "[--reference ref.fa] FILE REGION... | --batch LIST", nullptr);
      return;
    }
    // A batch: many files in one start of the executable, each introduced
    // by "@file FILE"; a file that cannot be read gives "@error MESSAGE" and
    // the next file follows.
    if (argc == 3 && std::strcmp(argv[1], "--batch") == 0) {
      batch_ = true;
      jobs_ = readBatch(argv[2]);
      return;
    }
    int first = 1;
    DumpJob job;
    if (argc > 2 && std::strcmp(argv[1], "--reference") == 0) {
      job.reference = argv[2];
      first = 3;
    }
    if (argc < first + 2) throw std::invalid_argument("TestRegionDump: FILE REGION... expected");
    job.path = argv[first];
    for (int i = first + 1; i < argc; ++i) job.regions.push_back(parseRegion(argv[i]));
    jobs_.push_back(std::move(job));
    if (!jobs_[0].reference.empty()) reference_ = std::make_unique<FAHandle>(jobs_[0].reference);
  }
  void finish() override {
    if (context->mode == kModeHelp) return;
    if (!batch_) {
      dumpFile(jobs_[0], reference_.get());
      std::fflush(stdout);
      return;
    }
    std::string refPath;
    for (const DumpJob& job : jobs_) {
      std::printf("@file %s\n", job.path.c_str());
      try {
        if (job.reference != refPath) {
          reference_.reset(job.reference.empty() ? nullptr : new FAHandle(job.reference));
          refPath = job.reference;
        }
        dumpFile(job, reference_.get());
      } catch (const std::exception& e) {
        std::string what = e.what();
        for (char& c : what)
          if (c == '\n') c = ' ';
        std::printf("@error %s\n", what.c_str());
      }
    }
    std::fflush(stdout);
  }
  void merge(const Shard&, Result* r) override { delete r; }
  Engine* createEngine(WalkerContext*, int) override { return nullptr; }

 private:
  bool batch_ = false;
  std::vector<DumpJob> jobs_;
  std::unique_ptr<FAHandle> reference_;
};

TestAlgoBuilder<TestRegionDump> regionDumpBuilder("TestRegionDump", "__TEST__");

}  // namespace
