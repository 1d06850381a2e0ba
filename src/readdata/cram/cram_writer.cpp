#include "readdata/cram/cram_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_handle.h"
#include "readdata/cram/cram_open.h"

namespace {

int32_t levelFromOptions(const WriterOptions& options) {
  auto it = options.find("bam_compression");
  if (it == options.end()) return -1;
  long long v = 0;
  if (!parse_decimal(it->second.c_str(), 0, 9, &v))
    throw std::invalid_argument(
        qv::format(ERRFMT("Invalid bam_compression value %s, expected 0-9\n"), it->second.c_str()));
  return int32_t(v);
}

// Takes "output_index_file" out of the options.
void takeIndexName(WriterOptions& options, std::string& name, bool& has) {
  auto it = options.find("output_index_file");
  has = it != options.end();
  if (has) {
    name = it->second;
    options.erase(it);
  }
}

ReadWriter* makeCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& opts) {
  auto w = std::make_unique<CramWriter>();
  w->path = path;
  w->options = opts;
  w->compressionLevel = levelFromOptions(opts);
  w->reference = reference;
  auto it = w->options.find("bases_per_container");
  if (it != w->options.end()) {
    long long v = 0;
    if (!parse_decimal(it->second.c_str(), 1, INT64_MAX, &v))
      throw std::invalid_argument(
          qv::format(ERRFMT("%s: Invalid %s value %s\n"), "cram_write_options", "bases_per_container", it->second.c_str()));
    w->baseLimit = v;
    w->options.erase(it);
  }
  takeIndexName(w->options, w->indexName, w->hasIndexName);
  return w.release();
}

ParallelReadWriter* makeParallelCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& opts) {
  auto w = std::make_unique<ParallelCramWriter>();
  w->path = path;
  w->options = opts;
  w->compressionLevel = levelFromOptions(opts);
  w->reference = reference;
  // Container sizes are the part writers' business.
  w->options.erase("bases_per_container");
  takeIndexName(w->options, w->indexName, w->hasIndexName);
  return w.release();
}

const bool g_cramWriterInstalled = [] {
  ReadWriter::setCramFactory(&makeCramWriter);
  ParallelReadWriter::setCramFactory(&makeParallelCramWriter);
  return true;
}();

[[noreturn]] void needReference() {
  throw std::invalid_argument(qv::format(ERRFMT("CramWriter: cram output requires reference\n")));
}

// A refusal of memory, seen by errno `e` or by the library's own mark on
// the file, ends the run as one (cramRefusedIfNoMemory).
void refusedMemory(const std::string& path, cram_fd* fd, int e) {
  if (fd && (cramlib_error(fd) & kCramErrMemory)) e = ENOMEM;
  cramRefusedIfNoMemory(e, "writing", outputs::user_name(path));
}

[[noreturn]] void writeFailed(const std::string& path, cram_fd* fd) {
  refusedMemory(path, fd, fd ? fd->write_errno : 0);
  throw std::runtime_error(
      qv::format(ERRFMT("Failed to write to cram file %s: %s\n"), outputs::user_name(path).c_str(), cramlib_strerror(fd)));
}

// Encoding fails for want of memory (errno ENOMEM from the allocation, or
// the library's own mark) or, short of a fault of ours, for nothing else:
// the first is the system's refusal and said as such.
[[noreturn]] void encodeFailed(const std::string& path, cram_fd* fd, int e) {
  refusedMemory(path, fd, e);
  throw std::runtime_error(qv::format(ERRFMT("CramWriter: %s\n"), "Failed to encode container"));
}

// Closes a handle that must not become a complete file: the write is
// marked failed so no end-of-file container is added.
void dropHandle(CRAMImpl* h) {
  if (!h) return;
  if (h->fd) {
    if (cram_container* c = cramlib_current_container(h->fd)) {
      cramlib_clear_container(h->fd);
      cramlib_container_free(c);
    }
    h->fd->err |= kCramErrUsage;
  }
  try {
    h->close();
  } catch (...) {
  }
  delete h;
}

// A CRAM handle in write mode over `path` with the reference, the options
// and the header attached; the definition and header written when asked.
CRAMImpl* openOutput(const std::string& path, FAHandle* reference, const WriterOptions& options, BamHeader* header,
                     bool withHeader) {
  auto h = std::make_unique<CRAMImpl>(path);
  try {
    h->openFile("w");
    h->setReference(reference);
    h->setOptions(options);
    h->setHeader(header);
    // The file keeps its own parsed header; the caller's stays the caller's.
    h->setHeader(nullptr);
    if (withHeader && (h->writeHeader() != 0 || fflush(h->fd->fp) != 0)) {
      const int e = errno;
      refusedMemory(path, h->fd, e);
      throw std::runtime_error(qv::format(ERRFMT("Failed to write to cram file %s: %s\n"),
                                          outputs::user_name(path).c_str(),
                                          cramlib_error(h->fd) ? cramlib_strerror(h->fd) : strerror(e ? e : EIO)));
    }
  } catch (...) {
    // The failure is the one reported: the half-made file is dropped
    // without a second complaint from its close.
    dropHandle(h.release());
    throw;
  }
  return h.release();
}

}  // namespace

const char* cramIndexName(const std::string& path, bool hasName, const std::string& name) {
  if (hasName && !name.empty()) return name.c_str();
  // No index beside a direct output ("-", /dev/null, a FIFO).
  if (path == "-" || outputs::is_direct(path)) return "";
  return hasName ? name.c_str() : nullptr;
}

CramData::~CramData() {
  for (cram_container* c : containers) cramlib_container_free(c);
}

// ---------------------------------------------------------------------------
// CramWriter

CramWriter::~CramWriter() {
  (void)g_cramWriterInstalled;
  discard();
  cram_free_spare_list(spare);
}

void CramWriter::discard() {
  // Jobs still running use the containers and the file: wait for them.
  if (queue) {
    for (Block* b : queue->pending) {
      try {
        queue->pool->run_tasks(0);
        b->done.wait();
      } catch (...) {
      }
      cramlib_container_free(b->container);
      b->container = nullptr;
    }
    queue.reset();
  }
  const bool wasOpen = handle != nullptr;
  dropHandle(handle);
  handle = nullptr;
  if (index) {
    std::string crai = index->craiPath, bai = index->baiPath;
    // The helper completes its files when destroyed: they go right after.
    delete index;
    index = nullptr;
    if (!crai.empty()) outputs::remove(crai);
    if (!bai.empty()) outputs::remove(bai);
  }
  for (cram_container* c : kept.containers) cramlib_container_free(c);
  kept.containers.clear();
  kept.entries.clear();
  if (wasOpen) outputs::remove(outputPath);
}

void CramWriter::open(const char* p, BamHeader* h, int32_t wh, int32_t bi) {
  discard();
  if (!reference) needReference();
  buildIndex = bi;
  header = h;
  writeHeader = wh;
  outputPath = p ? p : path;
  baseCount = 0;
  currentRef = -2;
  // The index helper makes the .crai at once: it, the output and their
  // entries come into being together for the signal path.
  cleanup::Creating hold;
  if (writeHeader && buildIndex) {
    index = new CramIndexHelper(outputPath.c_str(), h ? h->targetCount : 0,
                                cramIndexName(outputPath, hasIndexName, indexName));
    if (!index->craiPath.empty()) outputs::enter(index->craiPath);
    if (!index->baiPath.empty()) outputs::enter(index->baiPath);
  }
  outputs::enter(outputPath);
  try {
    handle = openOutput(outputPath, reference, options, header, writeHeader != 0);
    cram_give_spare_records(handle->fd, spare);
    spare = nullptr;
  } catch (...) {
    outputs::remove(outputPath);
    discard();
    throw;
  }
}

int32_t CramWriter::write(BamRecord* rec) {
  if (!handle) throw std::logic_error("CramWriter::write without an open file");
  // Containers never mix references, so each slice has one index line.
  if (rec->tid != currentRef) {
    flush();
    currentRef = rec->tid;
  }
  errno = 0;
  int32_t rc = handle->writeRecord(rec);
  if (rc < 0) {
    const int e = errno;
    if (rc == -2) encodeFailed(outputPath, handle->fd, e);
    refusedMemory(outputPath, handle->fd, e);
  }
  baseCount += rec->seqLen;
  if (rc == 0 && (baseCount >= baseLimit || cramlib_container_full(handle->fd))) rc = flush();
  if (rc < 0) writeFailed(outputPath, handle->fd);
  return rc;
}

int32_t CramWriter::writeContainer(cram_container* c) {
  if (buildIndex) handle->collectIndexEntries(c, kept.entries);
  if (cramlib_write_container(handle->fd, c, writeHeader) != 0) {
    cramlib_container_free(c);
    return -1;
  }
  if (!writeHeader) {
    kept.containers.push_back(c);
    return 0;
  }
  cramlib_container_free(c);
  if (index) {
    for (const CraiEntry& e : kept.entries) index->add(e);
    kept.entries.clear();
  }
  return 0;
}

int32_t CramWriter::flush() {
  if (!handle) return 0;
  cram_fd* fd = handle->fd;
  cram_container* c = cramlib_current_container(fd);
  if (!c) return 0;
  cramlib_clear_container(fd);
  errno = 0;
  if (cramlib_finish_slice(fd, c) < 0) {
    const int e = errno;
    cramlib_container_free(c);
    encodeFailed(outputPath, fd, e);
  }
  baseCount = 0;
  // With no pool thread looking for work, a queued container would only
  // wait for one while this writer fills the next with a second set of
  // record copies: the writer encodes it itself, after the queued ones so
  // the write order stays the fill order.
  const bool inPlace = !queue || queue->pool->spare_threads() <= 0;
  if (inPlace && queue) {
    try {
      finishPending();
    } catch (...) {
      cramlib_container_free(c);
      throw;
    }
  }
  if (inPlace) {
    errno = 0;
    if (cramlib_encode_container(fd, c) < 0) {
      const int e = errno;
      cramlib_container_free(c);
      encodeFailed(outputPath, fd, e);
    }
    return writeContainer(c);
  }
  Block* b;
  if (!queue->free.empty()) {
    b = queue->free.front();
    queue->free.pop_front();
  } else {
    b = queue->pending.front();
    queue->pending.pop_front();
    try {
      finishBlock(b);
    } catch (...) {
      cramlib_container_free(c);
      throw;
    }
  }
  b->result = 0;
  b->container = c;
  // Queued before the job exists, so a failure to queue still frees it.
  queue->pending.push_back(b);
  b->done = queue->pool->submit([b, fd, c] {
    errno = 0;
    b->result = cramlib_encode_container(fd, c);
    b->error = b->result < 0 ? errno : 0;
  });
  return 0;
}

void CramWriter::finishBlock(Block* b) {
  queue->pool->run_tasks(0);
  cram_container* c = b->container;
  try {
    b->done.get();
  } catch (...) {
    b->container = nullptr;
    cramlib_container_free(c);
    throw;
  }
  b->container = nullptr;
  const int32_t r = b->result;
  b->result = 0;
  if (r < 0) {
    cramlib_container_free(c);
    encodeFailed(outputPath, handle->fd, b->error);
  }
  if (writeContainer(c) < 0) writeFailed(outputPath, handle->fd);
}

void CramWriter::finishPending() {
  while (!queue->pending.empty()) {
    Block* b = queue->pending.front();
    queue->pending.pop_front();
    queue->free.push_back(b);
    finishBlock(b);
  }
}

void CramWriter::finishQueue() {
  if (!queue) return;
  finishPending();
  queue.reset();
}

void CramWriter::setThreads(thread_coop* pool) {
  finishQueue();
  // Without workers a queued job could wait for ever: encode in place.
  if (!pool || !handle || pool->thread_count() <= 0) return;
  queue = std::make_unique<BlockQueue>();
  queue->pool = pool;
  // Each container in flight holds its records and blocks (tens of MB), and
  // every walker of a run has a writer of its own: one per writer lets the
  // pool encode it while the walker fills the next, and keeps the run's
  // memory to two containers per walker whatever the thread count.
  static_assert(kMaxQueuedContainers == 1, "a file's containers are encoded one after another");
  const int depth = std::min(pool->thread_count(), kMaxQueuedContainers);
  for (int i = 0; i < depth; ++i) {
    queue->blocks.push_back(std::make_unique<Block>());
    queue->free.push_back(queue->blocks.back().get());
  }
}

void CramWriter::close() {
  if (!handle) return;
  try {
    if (flush() < 0) writeFailed(outputPath, handle->fd);
    finishQueue();
    CRAMImpl* h = handle;
    handle = nullptr;
    std::unique_ptr<CRAMImpl> owner(h);
    // Nothing uses the record copies any more: the next part reuses them.
    if (h->fd) cram_free_spare_list(std::exchange(spare, cram_take_spare_records(h->fd)));
    h->close();  // the end-of-file container
    if (index) {
      index->close();
      delete index;
      index = nullptr;
    }
  } catch (...) {
    // The handle, when already closed, left a complete-looking file.
    if (!handle) outputs::remove(outputPath);
    discard();
    throw;
  }
  if (!writeHeader) {
    auto* d = new CramData();
    d->entries.swap(kept.entries);
    d->containers.swap(kept.containers);
    delete data;
    data = d;
  }
}

// ---------------------------------------------------------------------------
// ParallelCramWriter

ParallelCramWriter::~ParallelCramWriter() {
  if (!closed) abandon();
}

void ParallelCramWriter::abandon() {
  closed = true;
  dropHandle(handle);
  handle = nullptr;
  delete index;
  index = nullptr;
  if (!opened) return;
  outputs::remove(path);
  if (!craiPath.empty()) outputs::remove(craiPath);
  if (!baiPath.empty()) outputs::remove(baiPath);
}

void ParallelCramWriter::open(BamHeader* header) {
  if (opened) throw std::logic_error("ParallelCramWriter::open called twice");
  (void)g_cramWriterInstalled;
  if (!reference) needReference();
  // The index name is checked before anything is created; the .crai, the
  // output and their entries come into being together for the signal path.
  cleanup::Creating hold;
  auto idx = std::make_unique<CramIndexHelper>(path.c_str(), header ? header->targetCount : 0,
                                               cramIndexName(path, hasIndexName, indexName));
  opened = true;
  craiPath = idx->craiPath;
  baiPath = idx->baiPath;
  index = idx.release();
  if (!craiPath.empty()) outputs::enter(craiPath);
  if (!baiPath.empty()) outputs::enter(baiPath);
  outputs::enter(path);
  try {
    handle = openOutput(path, reference, options, header, true);
  } catch (...) {
    abandon();
    throw;
  }
}

void ParallelCramWriter::merge(Result* part) {
  std::unique_ptr<Result> owner(part);
  if (!part) return;
  if (!handle || closed) throw std::logic_error("ParallelCramWriter::merge on a writer that is not open");
  const char* pp = part->path.c_str();
  FILE* f = fopen(pp, "rb");
  if (!f) {
    const int e = errno;
    throw std::invalid_argument(qv::format(ERRFMT("Failed to open file %s, %s\n"), pp, strerror(e)));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> fOwner(f, fclose);
  if (auto* d = dynamic_cast<CramData*>(part->data)) {
    // The entries of one container share its offset in the part (a slice
    // may have several, one per reference run).
    size_t k = 0;
    for (cram_container* c : d->containers) {
      const int64_t offset = k < d->entries.size() ? d->entries[k].container : -1;
      while (k < d->entries.size() && d->entries[k].container == offset) ++k;
      errno = 0;
      if (handle->copyContainer(c, offset, f, index) != 0) {
        const int e = errno;
        // The part stays for inspection until the run's cleanup.
        throw std::invalid_argument(qv::format(ERRFMT("Failed to merge tmp file %s, %s\n"), outputs::user_name(pp).c_str(),
                                               ferror(f) || feof(f) ? (e ? strerror(e) : "truncated part file")
                                               : cramlib_strerror(handle->fd)));
      }
    }
  }
  fOwner.reset();
  cleanup::remove(part->path);
}

void ParallelCramWriter::close() {
  if (!opened || closed) return;
  try {
    CRAMImpl* h = handle;
    handle = nullptr;
    std::unique_ptr<CRAMImpl> owner(h);
    if (h) h->close();
    if (index) index->close();
    delete index;
    index = nullptr;
    closed = true;
  } catch (...) {
    abandon();
    throw;
  }
}
