#include "readdata/vcf/vcf_writer.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/strfmt.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// Text reads go in pieces of at most 1023 bytes, so the rest of a long line
// is picked up by the next read.
constexpr int kLinePiece = 1024;

// Reads one whole line (any length) into `line`, newline included. Returns
// its length, 0 at the end of the data, -1 on a read failure.
int64_t readLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[kLinePiece];
  while (true) {
    int64_t n = in->read_until(buf, kLinePiece - 1, '\n');
    if (n < 0) return -1;
    if (n == 0) break;
    line.append(buf, size_t(n));
    if (buf[n - 1] == '\n') break;
  }
  return int64_t(line.size());
}

void clearLists(GQBlock& b) {
  b.minPL.clear();
  b.gq.clear();
  b.dp.clear();
  b.bases.clear();
}

void makeEmpty(GQBlock& b, uint32_t at) {
  b.gqLow = b.gqHigh = -1;
  b.begin = b.end = at;
  clearLists(b);
}

void resizeLists(GQBlock& b, uint32_t n) {
  b.gq.resize(n);
  b.dp.resize(n);
  b.bases.resize(n);
}

void dropFrontEntries(GQBlock& b, uint32_t n) {
  b.gq.eraseFront(n);
  b.dp.eraseFront(n);
  b.bases.eraseFront(n);
}

// b2 becomes empty at x (end kept), then the two are exchanged.
void handOver(GQBlock& b1, GQBlock& b2, uint32_t x) {
  b2.gqLow = b2.gqHigh = -1;
  b2.begin = x;
  clearLists(b2);
  std::swap(b1, b2);
}

bool isProper(const GQBlock& b) { return b.begin <= b.end; }

}  // namespace

// ------------------------------------------------------------------ GQ blocks

void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
  const uint32_t B1b = b1.begin, B1e = b1.end, B2b = b2.begin, B2e = b2.end;
  if (isProper(b1) && isProper(b2)) {
    if (B2e <= B1b) {
      handOver(b1, b2, B2e);
    } else if (B2e <= B1e) {
      resizeLists(b1, B2e - B1b);
      b1.end = B2e;
      handOver(b1, b2, B2e);
    } else if (B2b > B1e) {
      // A gap: b1 is final, b2 stays open.
    } else if (b1.gqLow == b2.gqLow) {
      if (!b1.minPL.empty() && !b2.minPL.empty() && b1.minPL.size() != b2.minPL.size())
        throw std::runtime_error(qv::format(
            ERRFMT("Cannot join reference blocks with %d and %d genotypes at position %u\n"),
            int(b1.minPL.size()), int(b2.minPL.size()), B1e + 1));
      const size_t skip = B1e - B2b;
      b1.gq.append(b2.gq, skip);
      b1.dp.append(b2.dp, skip);
      b1.bases.append(b2.bases, skip);
      if (b1.minPL.empty()) {
        b1.minPL = b2.minPL;
      } else {
        for (size_t j = 0; j < b2.minPL.size(); ++j) b1.minPL[j] = std::min(b1.minPL[j], b2.minPL[j]);
      }
      if (b1.gqLow < 0) b1.gqHigh = b2.gqHigh;
      b1.end = B2e;
      handOver(b1, b2, B2e);
    } else {
      dropFrontEntries(b2, B1e - B2b);
      b2.begin = B1e;
    }
  } else if (!isProper(b1) && isProper(b2)) {
    if (B2e <= B1b) {
      handOver(b1, b2, B2e);
    } else if (B2b > B1b) {
      // b2 starts beyond the record: nothing to do.
    } else {
      dropFrontEntries(b2, B1b - B2b);
      b2.begin = B1b;
    }
  } else if (isProper(b1)) {  // b2 inverted: a record at [B2e, B2b)
    if (B2e < B1b) {
      handOver(b1, b2, B2e);
    } else if (B2e > B1e) {
      // The record lies beyond b1.
    } else {
      resizeLists(b1, B2e - B1b);
      b1.end = B2e;
    }
  } else {
    if (B2e <= B1e) {
      handOver(b1, b2, B2e);
    } else if (B2b > B1b) {
      // Nothing.
    } else {
      handOver(b1, b2, B2e);
    }
  }
}

// ------------------------------------------------------------------ VCFWriter

VCFWriter::IndexEntry::~IndexEntry() noexcept(false) {
  if (!writer_ || !writer_->current_ || !writer_->output_) return;
  try {
    writer_->indexRecord(begin_, end_);
  } catch (...) {
    // An out-of-order record while another exception passes must not end
    // the process; the printing engine reports the first failure.
    if (!std::uncaught_exceptions()) throw;
  }
}

VCFWriter::VCFWriter(const std::string& name) : VCFWriter(name, IndexOptions("vcf", false, false)) {}

VCFWriter::VCFWriter(const std::string& name, const IndexOptions& options)
    : name_(name), options_(options) {}

VCFWriter::~VCFWriter() {
  // Still open here means the run failed before close(): nothing that looks
  // like a finished output may stay behind.
  heldMarks_.clear();
  if (output_) {
    output_->close();
    delete output_;
    output_ = nullptr;
    discardOutput();
  }
  delete current_;
  if (!clone_) delete index_;
}

void VCFWriter::track(bool on) {
  if (path_.empty() || path_ == "-") return;
  if (!on) {
    for (int64_t& id : cleanupIds_) {
      cleanup::drop(id);
      id = 0;
    }
    return;
  }
  // Entered in the run's registry of files to remove on failure; a finished
  // output stays there until the whole run has succeeded. Only the index this
  // writer makes: another name beside the output is someone else's.
  cleanupIds_[0] = outputs::enter(path_);
  if (!clone_) cleanupIds_[1] = outputs::enter(vcf_index_path(path_));
}

void VCFWriter::discardOutput() {
  track(false);
  if (path_.empty() || path_ == "-") return;
  outputs::remove(path_);
  if (!clone_) outputs::remove(vcf_index_path(path_));
}

int64_t VCFWriter::tell() {
  settle();
  return output_ ? output_->seek(0, SEEK_CUR) : 0;
}

void VCFWriter::setThreads(thread_coop* pool) {
  if (pooled_) {
    settle();
    BGZFHandle* b = pooled_;
    pooled_ = nullptr;
    if (b->set_threads(nullptr) < 0) writeFailed();
  }
  pool_ = pool;
  attachPool();
}

void VCFWriter::attachPool() {
  auto* b = dynamic_cast<BGZFHandle*>(output_);
  if (!b || !pool_) return;
  // A part is one shard of one engine among many: a few blocks in flight
  // keep the pool's spare threads busy without holding much memory.
  if (b->set_threads(pool_, &VCFWriter::blockWritten, this, clone_ ? 4 : 0) < 0) writeFailed();
  pooled_ = b;
}

void VCFWriter::blockWritten(void* writer, uint64_t block, uint64_t address) {
  auto* w = static_cast<VCFWriter*>(writer);
  w->heldMarks_.blockWritten(block, address, [w](const Mark& m) { w->fileMark(m); });
}

void VCFWriter::fileMark(const Mark& m) {
  // Runs inside the output's block callback, which must not unwind: a
  // record out of order is raised by the writer's next index call.
  if (markFailure_) return;
  try {
    if (m.start)
      m.index->begin(m.offset);
    else
      m.index->add(m.begin, m.end, m.offset);
  } catch (...) {
    markFailure_ = std::current_exception();
  }
}

void VCFWriter::mark(uint32_t begin, uint32_t end, bool start) {
  if (pooled_) {
    heldMarks_.hold(*pooled_, Mark{current_, begin, end, start, 0});
  } else {
    fileMark(Mark{current_, begin, end, start, output_ ? output_->seek(0, SEEK_CUR) : 0});
  }
  if (markFailure_) std::rethrow_exception(std::exchange(markFailure_, nullptr));
}

void VCFWriter::indexRecord(uint32_t begin, uint32_t end) {
  if (current_ && output_) mark(begin, end, false);
}

void VCFWriter::settle() {
  if (pooled_) {
    if (pooled_->drain() < 0) writeFailed();
    heldMarks_.settle(uint64_t(pooled_->seek(0, SEEK_CUR)) >> 16, [this](const Mark& m) { fileMark(m); });
  }
  if (markFailure_) std::rethrow_exception(std::exchange(markFailure_, nullptr));
}

void VCFWriter::writeFailed() const {
  throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write to file %s, %s\n"), name_.c_str(),
                                      outputs::user_name(path_).c_str(), output_ ? output_->strerror() : "not open"));
}

void VCFWriter::initClone(VCFWriter* w) const {
  w->options_ = options_;
  w->parent_ = output_;
  w->index_ = index_;
  w->clone_ = true;
  w->pool_ = pool_;
}

VCFWriter* VCFWriter::clone() {
  auto* w = new VCFWriter(name_, options_);
  initClone(w);
  return w;
}

void VCFWriter::open(const std::string& path) {
  if (output_) throw std::logic_error(name_ + ": writer already open");
  IOHandle* h = nullptr;
  if (clone_) {
    if (parent_) h = parent_->open(path.c_str(), "w");
  } else {
    h = IOHandle::create(path.c_str(), "w");
  }
  if (!h) {
    const int e = errno;
    throw std::runtime_error(with_explanation(
        qv::format(ERRFMT("%s: Failed to open output file %s\n"), name_.c_str(), outputs::user_name(path).c_str()),
        outputs::user_name(path) + ": " + std::strerror(e ? e : EIO)));
  }
  output_ = h;
  path_ = path;
  track(true);
  if (!clone_) {
    // An earlier run's index goes when this output is put in place.
    delete index_;
    index_ = GenomeIndex::createForOutput(path.c_str(), options_);
  }
  attachPool();
}

void VCFWriter::writeHeader(VCFHeader& header) {
  if (!output_) throw std::logic_error(name_ + ": header written before open");
  header.write(output_);
  if (output_->error() != 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to write vcf header to file %s, %s\n"), name_.c_str(),
                                        outputs::user_name(path_).c_str(), output_->strerror()));
}

void VCFWriter::startContig(const char* contig) {
  if (!index_) throw std::logic_error(name_ + ": contig begun without an index");
  current_ = index_->newContigIndex(contig);
  mark(0, 0, true);
}

void VCFWriter::beginContig(const char* contig) {
  settle();
  delete current_;
  current_ = nullptr;
  startContig(contig);
}

void VCFWriter::endContig(Result* r) {
  if (!current_) return;
  settle();
  current_->end();
  if (r) {
    delete r->contigIndex;
    r->contigIndex = current_;
  } else {
    delete current_;
  }
  current_ = nullptr;
}

void VCFWriter::fileContig() {
  if (!current_) return;
  settle();
  GenomeIndex::ContigIndex* c = current_;
  current_ = nullptr;
  c->end();
  index_->addContigIndex(c);
}

void VCFWriter::finishContig() {
  if (!current_) return;
  settle();
  GenomeIndex::ContigIndex* c = current_;
  current_ = nullptr;
  if (c->featureCount > 0 || options_.sharded) {
    c->end();
    index_->addContigIndex(c);
  } else {
    delete c;
  }
}

void VCFWriter::addResult(Result* r, IOHandle* src) {
  if (!r || !r->contigIndex) {
    finishContig();
    return;
  }
  GenomeIndex::ContigIndex* c = r->contigIndex;
  if (current_ && current_->name == c->name) {
    if (c->featureCount > 0) copy(src, c);
    return;
  }
  finishContig();
  startContig(c->name.c_str());
  if (c->featureCount > 0) copy(src, c);
}

void VCFWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* c) {
  settle();
  BlockMap map;
  int rc = output_->copy(src, c->beginOffset, c->currentOffset, &map);
  if (rc == -1) throw std::runtime_error(qv::format(ERRFMT("%s: Incompatible temp file format\n"), name_.c_str()));
  if (rc == -2)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from temp file, %s\n"), name_.c_str(), src->strerror()));
  if (rc < 0) writeFailed();
  current_->add(*c, map);
}

void VCFWriter::addTempFile(Result* r, const std::string& tempPath, bool last) {
  if (!output_) throw std::logic_error(name_ + ": temp file added to a closed writer");
  // Raw block copies need BGZF on both sides; a plain part would be read
  // through the BGZF layer as garbage.
  if (dynamic_cast<BGZFHandle*>(output_) && r && r->contigIndex && r->contigIndex->featureCount > 0 &&
      !is_bgzf_file(tempPath.c_str()) && IOHandle::file_size(tempPath.c_str()) > 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Incompatible temp file format\n"), name_.c_str()));
  std::unique_ptr<IOHandle> src(output_->open(tempPath.c_str(), "r"));
  if (!src)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to open temp file %s, %s\n"), name_.c_str(),
                                        tempPath.c_str(), std::strerror(errno)));
  addResult(r, src.get());
  // Appended: the part is the caller's to remove now.
  if (last) cleanup::drop_path(tempPath);
}

void VCFWriter::close() {
  if (output_) {
    if (!clone_) addResult(nullptr, nullptr);
    settle();
    pooled_ = nullptr;
    int rc = output_->close();
    if (rc < 0) {
      std::string reason = output_->strerror();
      delete output_;
      output_ = nullptr;
      discardOutput();
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to close output file %s, %s\n"), name_.c_str(),
                                          outputs::user_name(path_).c_str(), reason.c_str()));
    }
    delete output_;
    output_ = nullptr;
  }
  if (!clone_ && index_) {
    // A direct output (a FIFO, /dev/stdout) has no index beside it.
    bool ok = outputs::is_direct(path_) || index_->save(path_.c_str());
    delete index_;
    index_ = nullptr;
    if (!ok) {
      discardOutput();
      throw std::runtime_error(
          qv::format(ERRFMT("%s: failed to save index for file %s\n"), name_.c_str(), outputs::user_name(path_).c_str()));
    }
  }
  // The output (or a clone's part, until the owner has appended it) stays in
  // the registry: a run that fails later must not leave it behind.
}

int64_t VCFWriter::passHeader(IOHandle* src, bool copyOut, bool skipFGQB, const std::string& srcPath) {
  std::string line;
  int64_t here = src->seek(0, SEEK_CUR);
  while (true) {
    int64_t n = readLine(src, line);
    if (n < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from file %s, %s\n"), name_.c_str(),
                                          srcPath.c_str(), src->strerror()));
    if (n == 0 || line[0] != '#') break;
    if (skipFGQB && line.compare(0, 6, "#FGQB\t") == 0) break;
    if (copyOut && output_->write(line.data(), n) < 0) writeFailed();
    here = src->seek(0, SEEK_CUR);
  }
  if (src->seek(here, SEEK_SET) < 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from file %s, %s\n"), name_.c_str(),
                                        srcPath.c_str(), src->strerror()));
  return here;
}

void checkPartExists(const std::string& name, const std::string& path) {
  struct stat st;
  if (path.find("://") != std::string::npos || ::stat(path.c_str(), &st) == 0) return;
  const int e = errno;
  std::string text =
      with_explanation(qv::format(ERRFMT("%s: Failed to load index for file %s\n"), name.c_str(), path.c_str()),
                       qv::format("the part %s itself cannot be read: %s", path.c_str(), std::strerror(e)));
  text.pop_back();
  throw std::runtime_error(text);
}

void VCFWriter::merge(const std::string& path) {
  checkPartExists(name_, path);
  std::unique_ptr<GenomeIndex> loaded(GenomeIndex::create(path.c_str(), options_));
  if (!loaded->load(path.c_str()))
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to load index for file %s\n"), name_.c_str(), path.c_str()));
  if (loaded->totalCount() == 0) return;
  // No contig known yet (none listed, registered or in progress): take on
  // the first input's index settings. Replacing a used index would lose its
  // contig order (the contig in progress would land after the next one).
  if (!index_ || (index_->contigs().empty() && !current_)) {
    delete index_;
    index_ = loaded->clone();
  }
  std::unique_ptr<IOHandle> src(output_->open(path.c_str(), "r"));
  if (!src) throw std::runtime_error(qv::format(ERRFMT("%s: Failed to open file %s\n"), name_.c_str(), path.c_str()));
  passHeader(src.get(), tell() == 0, false, path);
  Result tmp;
  try {
    for (const Contig& ct : loaded->contigs()) {
      const GenomeIndex::ContigIndex* t = loaded->contigIndex(ct.name);
      if (!t || t->featureCount <= 0) continue;
      tmp.contigIndex = const_cast<GenomeIndex::ContigIndex*>(t);
      addResult(&tmp, src.get());
    }
  } catch (...) {
    tmp.contigIndex = nullptr;
    throw;
  }
  tmp.contigIndex = nullptr;
}

// ------------------------------------------------------------------ GVCFWriter

GVCFWriter::GVCFWriter(const std::string& name) : VCFWriter(name) {}

GVCFWriter::GVCFWriter(const std::string& name, const IndexOptions& options) : VCFWriter(name, options) {}

GVCFWriter::~GVCFWriter() = default;

VCFWriter* GVCFWriter::clone() {
  auto* w = new GVCFWriter(name_, options_);
  initClone(w);
  w->resetPending();
  w->leading_ = false;
  return w;
}

void GVCFWriter::resetPending() { makeEmpty(pending_, 0); }

void GVCFWriter::writeBlock(GQBlock& block, int mode) {
  const char* contig = current_ ? current_->name.c_str() : "";
  if (mode == 0) {
    if (block.begin < block.end) {
      VCFRecord rec(block, contig, "samples");
      static const std::vector<std::string> kSamples{"samples"};
      rec.print(output_, kSamples);
      if (output_->error() != 0) writeFailed();
      uint32_t b, e;
      rec.indexExtent(&b, &e);
      indexRecord(b, e);
    }
  } else {
    if (!block.write(output_, contig)) writeFailed();
    if (mode == -1 && current_) mark(0, 0, true);
  }
  makeEmpty(block, block.end);
}

void GVCFWriter::trimShardHead(Result* r, IOHandle* src) {
  GenomeIndex::ContigIndex* c = r->contigIndex;
  GQBlock& P = pending_;
  GQBlock& F = r->first;
  if (src->seek(c->beginOffset, SEEK_SET) < 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from temp file, %s\n"), name_.c_str(), src->strerror()));
  int dropped = 0;
  int64_t keep = c->beginOffset;
  std::string line;
  while (true) {
    int64_t lineStart = src->seek(0, SEEK_CUR);
    int64_t n = readLine(src, line);
    if (n < 0)
      throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from temp file, %s\n"), name_.c_str(), src->strerror()));
    if (n == 0) break;
    keep = lineStart;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Up to 8 tab-separated fields.
    const char* f[8];
    size_t flen[8];
    int nf = 0;
    size_t pos = 0;
    while (nf < 8) {
      size_t tab = nf < 7 ? line.find('\t', pos) : std::string::npos;
      f[nf] = line.data() + pos;
      flen[nf] = (tab == std::string::npos ? line.size() : tab) - pos;
      ++nf;
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (nf < 4) continue;
    if (std::string(f[0], flen[0]) != c->name) break;
    const uint32_t s = uint32_t(std::strtoul(std::string(f[1], flen[1]).c_str(), nullptr, 10) - 1);
    uint32_t recEnd = s + uint32_t(flen[3]);
    bool hasEnd = false;
    if (nf == 8) {
      std::string info(f[7], flen[7]);
      for (size_t k = 0; (k = info.find("END=", k)) != std::string::npos; k += 4) {
        if (k == 0 || info[k - 1] == ';') {
          recEnd = uint32_t(std::strtoul(info.c_str() + k + 4, nullptr, 10));
          hasEnd = true;
          break;
        }
      }
    }
    F.end = s;
    if (s >= P.begin) {
      if (s < P.end) {
        resizeLists(P, s - P.begin);
        P.end = s;
      }
      break;
    }
    if (s <= P.end || (hasEnd && recEnd <= P.begin)) {
      ++dropped;
      keep = src->seek(0, SEEK_CUR);
      continue;
    }
    P.begin = s;
    break;
  }
  if (src->seek(keep, SEEK_SET) < 0)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from temp file, %s\n"), name_.c_str(), src->strerror()));
  if (dropped > 0) c->dropFront(dropped, keep);
  makeEmpty(F, F.end);
}

void GVCFWriter::dropBeforeBound(Result* r, IOHandle* src) {
  GenomeIndex::ContigIndex* c = r->contigIndex;
  if (bound_ == 0 || c->featureCount == 0 || boundContig_ != c->name) return;
  auto failed = [&]() {
    return std::runtime_error(qv::format(ERRFMT("%s: Failed to read from temp file, %s\n"), name_.c_str(), src->strerror()));
  };
  if (src->seek(c->beginOffset, SEEK_SET) < 0) throw failed();
  int dropped = 0;
  int64_t keep = c->beginOffset;
  std::string line;
  while (true) {
    const int64_t n = readLine(src, line);
    if (n < 0) throw failed();
    if (n == 0) break;
    // CHROM, POS, ID, REF, ALT: a reference block (ALT "<NON_REF>" alone)
    // ends the head; its borders are the pending block's business.
    size_t f[6] = {0, 0, 0, 0, 0, 0};
    int nf = 1;
    for (size_t k = 0; k < line.size() && nf < 6; ++k)
      if (line[k] == '\t') f[nf++] = k + 1;
    if (nf < 6) break;
    if (line.compare(0, f[1] - 1, c->name) != 0 || f[1] - 1 != c->name.size()) break;
    const uint32_t s = uint32_t(std::strtoul(line.c_str() + f[1], nullptr, 10) - 1);
    std::string alt = line.substr(f[4], f[5] - 1 - f[4]);
    if (s >= bound_ || alt == "<NON_REF>") break;
    ++dropped;
    keep = src->seek(0, SEEK_CUR);
  }
  if (dropped > 0) c->dropFront(dropped, keep);
  if (src->seek(c->beginOffset, SEEK_SET) < 0) throw failed();
}

void GVCFWriter::addResult(VCFWriter::Result* base, IOHandle* src) {
  auto* r = dynamic_cast<Result*>(base);
  if (!r || !r->contigIndex) {
    if (!options_.sharded) {
      writeBlock(pending_, 0);
      finishContig();
    } else if (current_) {
      // The pending block follows the last indexed region as an "#FGQB"
      // line of its contig.
      std::string contig = current_->name;
      finishContig();
      // The bound travels to the merge of the partial files.
      pending_.bound = boundContig_ == contig ? bound_ : 0;
      if (!pending_.write(output_, contig.c_str())) writeFailed();
    }
    resetPending();
    return;
  }
  GenomeIndex::ContigIndex* c = r->contigIndex;
  GQBlock& P = pending_;
  if (!current_ || current_->name != c->name) {
    writeBlock(P, 0);
    finishContig();
    startContig(c->name.c_str());
    resetPending();
    leading_ = options_.sharded;
  }
  dropBeforeBound(r, src);
  if (c->featureCount > 0 && (r->first.end <= P.begin || r->first.end <= P.end)) trimShardHead(r, src);
  if (r->bound > 0) {
    if (boundContig_ != c->name) bound_ = 0;
    boundContig_ = c->name;
    bound_ = std::max(bound_, r->bound);
  }

  auto writeJoined = [&]() {
    if (P.begin < P.end) {
      writeBlock(P, leading_ ? -1 : 0);
      leading_ = false;
    }
  };
  mergeGQBlock(P, r->first);
  writeJoined();
  std::swap(P, r->first);
  mergeGQBlock(P, r->last);
  writeJoined();
  if (c->featureCount > 0) {
    if (leading_) {
      writeBlock(P, -1);
      leading_ = false;
    }
    copy(src, c);
  }
  std::swap(P, r->last);
}

void GVCFWriter::merge(const std::string& path) {
  const bool empty = tell() == 0;
  checkPartExists(name_, path);
  std::unique_ptr<GenomeIndex> loaded(GenomeIndex::create(path.c_str(), options_));
  if (!loaded->load(path.c_str()))
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to load index for file %s\n"), name_.c_str(), path.c_str()));
  // A partial file without records may still carry the reference blocks of
  // its shards in "#FGQB" lines: only a file without contigs adds nothing.
  if (loaded->contigs().empty() && !empty) return;
  // No contig known yet (none listed, registered or in progress): take on
  // the first input's index settings. Replacing a used index would lose its
  // contig order (the contig in progress would land after the next one).
  if (!index_ || (index_->contigs().empty() && !current_)) {
    delete index_;
    index_ = loaded->clone();
  }
  std::unique_ptr<IOHandle> src(output_->open(path.c_str(), "r"));
  if (!src)
    throw std::runtime_error(qv::format(ERRFMT("%s: Failed to open file %s, %s\n"), name_.c_str(), path.c_str(),
                                        std::strerror(errno)));
  int64_t readPos = passHeader(src.get(), empty, true, path);
  auto invalid = [&]() {
    return std::runtime_error(qv::format(ERRFMT("%s: Invalid FGQB line format in file %s\n"), name_.c_str(), path.c_str()));
  };
  GQBlock held;
  char heldName[4096];
  if (!held.read(src.get(), heldName, sizeof heldName)) throw invalid();
  // Just after the last "#FGQB" line read: where the lines of a contig
  // without records continue.
  int64_t fgqbPos = src->seek(0, SEEK_CUR);
  auto readTrailing = [&](GQBlock& into, char* name, size_t size) {
    if (!into.read(src.get(), name, size)) throw invalid();
    fgqbPos = src->seek(0, SEEK_CUR);
  };

  Result tmp;
  makeEmpty(tmp.first, 0);
  makeEmpty(tmp.last, 0);
  struct Release {
    Result& r;
    ~Release() { r.contigIndex = nullptr; }
  } release{tmp};
  for (const Contig& ct : loaded->contigs()) {
    const GenomeIndex::ContigIndex* t = loaded->contigIndex(ct.name);
    if (!t) continue;
    tmp.contigIndex = const_cast<GenomeIndex::ContigIndex*>(t);
    if (heldName[0] && t->name == heldName) {
      tmp.first = held;
      heldName[0] = 0;
    } else if (heldName[0]) {
      if (t->featureCount == 0) continue;
      throw std::runtime_error(qv::format(
          ERRFMT("%s: Missing leading FGQB line of contig %s in file %s\n"), name_.c_str(), t->name.c_str(),
          path.c_str()));
    } else {
      makeEmpty(tmp.first, 0);
    }
    if (t->featureCount == 0) {
      // No records: the contig's leading block line, if any, is followed at
      // once by its trailing one (or by the next contig's leading line).
      char name[4096];
      if (src->seek(fgqbPos, SEEK_SET) < 0)
        throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from file %s, %s\n"), name_.c_str(),
                                            path.c_str(), src->strerror()));
      readTrailing(tmp.last, name, sizeof name);
      if (!name[0] || t->name != name) {
        if (name[0]) {
          held = tmp.last;
          std::memcpy(heldName, name, sizeof heldName);
        }
        tmp.last = tmp.first;
        makeEmpty(tmp.first, 0);
      }
    } else if (t->currentOffset < t->beginOffset || t->currentOffset <= readPos) {
      throw invalid();
    } else {
      if (src->seek(t->currentOffset, SEEK_SET) < 0)
        throw std::runtime_error(qv::format(ERRFMT("%s: Failed to read from file %s, %s\n"), name_.c_str(),
                                            path.c_str(), src->strerror()));
      char name[4096];
      readTrailing(tmp.last, name, sizeof name);
      readPos = t->currentOffset;
      if (!name[0]) {
        makeEmpty(tmp.last, 4294967295u);
      } else if (t->name != name) {
        held = tmp.last;
        std::memcpy(heldName, name, sizeof heldName);
        makeEmpty(tmp.last, 4294967295u);
      }
    }
    tmp.bound = tmp.last.bound;
    addResult(&tmp, src.get());
  }
}
