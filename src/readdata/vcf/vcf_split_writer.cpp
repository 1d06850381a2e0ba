#include "readdata/vcf/vcf_split_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/error_format.h"
#include "base/strfmt.h"
#include "readdata/index/index_vcf.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

constexpr int kBufferSize = 65536;
// CHROM and POS are checked whole; longer texts cannot be valid anyway.
constexpr size_t kFieldCap = 4096;

int groupOf(int32_t entry) { return entry < 0 ? -1 : entry & ~VCFSplitWriter::kLastOfGroup; }

void put(IOHandle* h, const char* p, size_t n) {
  // Failures are sticky on the handle and reported once after the range.
  if (n) h->write(p, int64_t(n));
}

}  // namespace

// Routes the columns of the appended text, as they arrive in chunks, to the
// main and group outputs. Every separator is written before the column it
// opens, so a column cut by a chunk border is simply written in pieces, and a
// group line ends at the record's newline whatever its last column.
struct VCFSplitWriter::Router {
  Router(VCFSplitWriter& writer, const std::string& contigName) : w(writer), contig(contigName) {
    main = w.output_;
    for (auto& g : w.groupWriters_) groups.push_back(g->output_);
  }

  VCFSplitWriter& w;
  const std::string& contig;
  IOHandle* main;
  std::vector<IOHandle*> groups;
  bool failed = false;

  enum LineKind { kLineStart, kHeaderLine, kRecord };
  LineKind line = kLineStart;
  int col = 0;
  std::string field;  // CHROM or POS so far
  bool fieldTooLong = false;
  int64_t pos = 0;
  int64_t refLength = 0;
  bool infoSeen = false;  // the first INFO byte was routed
  int target = -1;        // group of the current sample column
  char recid[64];
  int recidLength = 0;  // without the trailing ';'

  // The first "END=" entry of INFO, recognised byte by byte so that a chunk
  // border anywhere inside it changes nothing: an entry begins at the start
  // of INFO or after ';', and its value is a decimal number ended by ';',
  // a tab or a newline. Anything else makes the entry unusable.
  enum EndState { kEntryStart, kMatching, kValue, kSkip, kDone };
  EndState endState = kEntryStart;
  int matched = 0;
  int64_t endValue = 0;
  int endDigits = 0;
  int64_t infoEnd = -1;

  void fail() { failed = true; }

  void beginRecord() {
    col = 0;
    field.clear();
    fieldTooLong = false;
    refLength = 0;
    infoSeen = false;
    endState = kEntryStart;
    matched = 0;
    endValue = 0;
    endDigits = 0;
    infoEnd = -1;
    recidLength = std::snprintf(recid, sizeof recid, "RECID=%d;", w.recordCounter_) - 1;
  }

  void toGroups(const char* p, size_t n) {
    for (IOHandle* g : groups) put(g, p, n);
  }

  void beginColumn() {
    if (col >= 2 && col <= 6) {
      put(main, "\t", 1);
      toGroups("\t.", 2);
    } else if (col == 7) {
      // The group lines' INFO waits for the end of the record's INFO (see
      // groupInfo).
      put(main, "\t", 1);
      put(main, recid, size_t(recidLength));
    } else if (col == 8) {
      toGroups("\t", 1);
    } else if (col >= 9) {
      const int j = col - 9;
      if (j >= w.sampleCount_) {
        wrongSamples();
        return;
      }
      target = j < int(w.sampleGroups_.size()) ? groupOf(w.sampleGroups_[size_t(j)]) : -1;
      if (target >= 0) put(groups[size_t(target)], "\t", 1);
    }
  }

  void scanEnd(const char* p, const char* e) {
    while (p < e && endState != kDone) {
      const char c = *p;
      switch (endState) {
        case kEntryStart:
          if (c == 'E') {
            endState = kMatching;
            matched = 1;
          } else if (c != ';') {
            endState = kSkip;
          }
          ++p;
          break;
        case kMatching:
          if (c == "END="[matched]) {
            if (++matched == 4) {
              endState = kValue;
              endValue = 0;
              endDigits = 0;
            }
          } else {
            endState = c == ';' ? kEntryStart : kSkip;
          }
          ++p;
          break;
        case kValue:
          if (c >= '0' && c <= '9' && endDigits < 10) {
            endValue = endValue * 10 + (c - '0');
            ++endDigits;
          } else {
            if (c == ';') finishEnd();
            endState = kDone;
          }
          ++p;
          break;
        case kSkip: {
          const void* semi = std::memchr(p, ';', size_t(e - p));
          if (!semi) return;
          p = static_cast<const char*>(semi) + 1;
          endState = kEntryStart;
          break;
        }
        case kDone:
          return;
      }
    }
  }

  void finishEnd() {
    if (endDigits > 0 && endValue <= INT32_MAX) infoEnd = endValue;
  }

  void piece(const char* p, const char* e) {
    const size_t n = size_t(e - p);
    switch (col) {
      case 0:
      case 1:
        if (field.size() + n > kFieldCap) fieldTooLong = true;
        else field.append(p, n);
        return;
      case 3:
        refLength += int64_t(n);
        put(main, p, n);
        return;
      case 7:
        scanEnd(p, e);
        if (!infoSeen && n > 0) {
          infoSeen = true;
          // INFO "." becomes the RECID alone; anything else follows it.
          if (*p == '.') ++p;
          else put(main, ";", 1);
        }
        put(main, p, size_t(e - p));
        return;
      case 8:
        toGroups(p, n);
        return;
      default:
        if (col < 7) put(main, p, n);
        else if (target >= 0) put(groups[size_t(target)], p, n);
        return;
    }
  }

  // The column ends at separator sep ('\t' or '\n').
  void endColumn(char sep) {
    if (col == 0) {
      if (sep == '\n') {
        std::fprintf(stderr, "%s: corrupted temp file, no POS column at record %d\n", w.name_.c_str(),
                     w.recordCounter_);
        return fail();
      }
      if (fieldTooLong || field != contig) {
        std::fprintf(stderr, "%s: corrupted temp file, unexpected contig at record %d\n", w.name_.c_str(),
                     w.recordCounter_);
        return fail();
      }
      put(main, field.data(), field.size());
      toGroups(field.data(), field.size());
      field.clear();
    } else if (col == 1) {
      bool ok = sep == '\t' && !fieldTooLong && !field.empty() && field.size() <= 10;
      int64_t v = 0;
      for (size_t k = 0; ok && k < field.size(); ++k) {
        if (field[k] < '0' || field[k] > '9') ok = false;
        else v = v * 10 + (field[k] - '0');
      }
      if (!ok || v > INT32_MAX) {
        std::fprintf(stderr, "%s: corrupted temp file, invalid POS column at record %d\n", w.name_.c_str(),
                     w.recordCounter_);
        return fail();
      }
      pos = v;
      put(main, "\t", 1);
      put(main, field.data(), field.size());
      for (IOHandle* g : groups) {
        put(g, "\t", 1);
        put(g, field.data(), field.size());
      }
    } else if (col == 7) {
      if (endState == kValue) finishEnd();
      endState = kDone;
      put(main, "\n", 1);
      groupInfo();
    }
    if (sep == '\n') {
      endRecord();
      line = kLineStart;
      return;
    }
    ++col;
    beginColumn();
  }

  // A group line's REF is "." (one base): a record reaching further carries
  // its real end as END, or readers that judge overlap from the line's text
  // (tabix among them) would miss it in a region query although the index
  // files it under its whole extent.
  void groupInfo() {
    char info[96];
    int n = std::snprintf(info, sizeof info, "\t%.*s", recidLength, recid);
    const VcfExtent x = vcf_record_extent(pos, refLength, infoEnd);
    if (x.end > x.begin + 1) n += std::snprintf(info + n, sizeof info - size_t(n), ";END=%lld", (long long)x.end);
    toGroups(info, size_t(n));
  }

  void wrongSamples() {
    std::fprintf(stderr, "%s: corrupted temp file, wrong number of sample columns at record %d\n",
                 w.name_.c_str(), w.recordCounter_);
    fail();
  }

  void endRecord() {
    const int columns = col + 1;
    if (columns < 8 || (columns == 8 ? w.sampleCount_ != 0 : columns - 9 != w.sampleCount_)) return wrongSamples();
    toGroups("\n", 1);
    const VcfExtent x = vcf_record_extent(pos, refLength, infoEnd);
    const uint32_t b = uint32_t(x.begin), e = uint32_t(std::min<int64_t>(x.end, UINT32_MAX));
    w.indexRecord(b, e);
    for (auto& g : w.groupWriters_) g->indexRecord(b, e);
    ++w.recordCounter_;
  }

  void feed(const char* p, const char* q) {
    while (p < q && !failed) {
      if (line == kLineStart) {
        if (*p == '#') {
          line = kHeaderLine;
        } else {
          line = kRecord;
          beginRecord();
        }
      }
      if (line == kHeaderLine) {
        // Comment lines between records stay in the site output only.
        const void* nl = std::memchr(p, '\n', size_t(q - p));
        const char* e = nl ? static_cast<const char*>(nl) + 1 : q;
        put(main, p, size_t(e - p));
        p = e;
        if (nl) line = kLineStart;
        continue;
      }
      const char* e = p;
      while (e < q && *e != '\t' && *e != '\n') ++e;
      piece(p, e);
      if (e == q || failed) return;
      endColumn(*e);
      p = e + 1;
    }
  }
};

VCFSplitWriter::VCFSplitWriter(const std::string& name) : GVCFWriter(name) {}

VCFSplitWriter::VCFSplitWriter(const std::string& name, const IndexOptions& options) : GVCFWriter(name, options) {}

// Group writers still open here (a failed run) remove their outputs as they go.
VCFSplitWriter::~VCFSplitWriter() = default;

void VCFSplitWriter::open(const std::string& path, const Groups& groups) {
  VCFWriter::open(path);
  for (const auto& [groupPath, samples] : groups) {
    const int32_t number = int32_t(groupWriters_.size());
    auto gw = std::make_unique<VCFWriter>(name_);
    gw->setThreads(threads());
    gw->open(groupPath);
    groupWriters_.push_back(std::move(gw));
    int highest = -1;
    for (int s : samples) {
      if (s < 0) throw std::logic_error(name_ + ": negative sample index in split group " + groupPath);
      if (size_t(s) >= sampleGroups_.size()) sampleGroups_.resize(size_t(s) + 1, -1);
      if (sampleGroups_[size_t(s)] != -1)
        throw std::logic_error(name_ + ": sample " + std::to_string(s) + " in two split groups");
      sampleGroups_[size_t(s)] = number;
      highest = std::max(highest, s);
    }
    if (highest >= 0) sampleGroups_[size_t(highest)] |= kLastOfGroup;
    groupPaths_.push_back(groupPath);
  }
  recordCounter_ = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader& header) {
  sampleCount_ = int(header.samples.size());
  if (sampleGroups_.size() > header.samples.size())
    throw std::logic_error(name_ + ": split group sample beyond the header's samples");
  VCFHeader h = header;
  h.samples.clear();
  VCFWriter::writeHeader(h);
  for (size_t i = 0; i < groupWriters_.size(); ++i) {
    h.samples.clear();
    for (size_t j = 0; j < sampleGroups_.size(); ++j)
      if (groupOf(sampleGroups_[j]) == int(i)) h.samples.push_back(header.samples[j]);
    if (!h.getInfo("END", nullptr, nullptr, nullptr))
      h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    groupWriters_[i]->writeHeader(h);
  }
}

void VCFSplitWriter::splitFailed() const {
  throw std::runtime_error(qv::format(ERRFMT("%s: Error splitting output\n"), name_.c_str()));
}

void VCFSplitWriter::writeBlock(GQBlock& block, int mode) {
  // An empty block writes nothing and only moves on.
  if (mode == 0 && block.begin >= block.end) return GVCFWriter::writeBlock(block, mode);
  // Unsplit, the block and its sample column would land in the sites-only
  // output.
  std::fprintf(stderr, "%s: cannot split GVCF reference blocks\n", name_.c_str());
  splitFailed();
}

void VCFSplitWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* c) {
  if (!current_ || current_->name != c->name)
    throw std::logic_error(name_ + ": split range of contig " + c->name + " outside its contig");
  for (auto& g : groupWriters_) {
    if (g->current_ && g->current_->name == c->name) continue;
    g->finishContig();
    g->startContig(c->name.c_str());
  }

  Router router(*this, c->name);
  bool failed = false;
  auto readFailed = [&](const char* reason) {
    std::fprintf(stderr, ERRFMT("%s: Failed to read from temp file, %s\n"), name_.c_str(), reason);
    failed = true;
  };
  const bool bgzf = dynamic_cast<BGZFHandle*>(src) != nullptr;
  const int64_t end = c->currentOffset;
  if (src->seek(c->beginOffset, SEEK_SET) < 0) {
    readFailed(src->strerror());
  } else {
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    const int64_t chunk = std::clamp<int64_t>(chunkSize_, 1, kBufferSize - 1);
    while (!router.failed) {
      const int64_t at = src->seek(0, SEEK_CUR);
      if (at >= end) break;
      // BGZF positions are virtual: only within the range's last block is
      // the distance to its end a byte count.
      int64_t left = chunk;
      if (!bgzf) left = end - at;
      else if ((at >> 16) == (end >> 16)) left = (end & 0xffff) - (at & 0xffff);
      const int64_t n = src->read_until(buffer.get(), std::min(left, chunk), '\n');
      if (n <= 0) {
        readFailed(n < 0 || src->error() ? src->strerror() : "truncated");
        break;
      }
      router.feed(buffer.get(), buffer.get() + n);
    }
    if (!failed && !router.failed && router.line != Router::kLineStart) readFailed("truncated");
  }
  failed = failed || router.failed;
  for (size_t i = 0; i < groupWriters_.size(); ++i) {
    IOHandle* h = groupWriters_[i]->output_;
    if (h->error() != 0) {
      std::fprintf(stderr, ERRFMT("%s: Failed to write to file %s, %s\n"), name_.c_str(), groupPaths_[i].c_str(),
                   h->strerror());
      failed = true;
    }
  }
  if (output_->error() != 0) {
    std::fprintf(stderr, ERRFMT("%s: Failed to write to file %s, %s\n"), name_.c_str(), path_.c_str(),
                 output_->strerror());
    failed = true;
  }
  if (failed) splitFailed();
}

void VCFSplitWriter::setThreads(thread_coop* pool) {
  GVCFWriter::setThreads(pool);
  for (auto& g : groupWriters_) g->setThreads(pool);
}

void VCFSplitWriter::close() {
  GVCFWriter::close();
  for (auto& g : groupWriters_) {
    g->finishContig();
    g->close();
  }
  groupWriters_.clear();
  groupPaths_.clear();
  sampleGroups_.clear();
}
