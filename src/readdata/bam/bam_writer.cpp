/*
 * Writes BAM output in two ways: one writer takes records and writes a single file or a part of
 * one, the other joins finished parts behind one header. In the single writer, each record's
 * position goes through a list of index entries to an index helper, and the finished index is
 * either saved or, for a part without a header, left in the writer's data for the merge. The
 * parallel writer copies part files byte for byte through a pool of buffers that a second thread
 * writes out. Output counts as finished only once close succeeds; destroying a writer that is
 * still open removes what it wrote.
 */
#include "readdata/bam/bam_writer.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "output/cleanup_registry.h"
#include "base/error_format.h"
#include "output/index_names.h"
#include "output/output_file.h"
#include "base/parse.h"
#include "base/strfmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/bgzf_handle.h"

namespace {

// Length of the empty BGZF block that ends a BAM file. It is cut from the header file and from
// each part, so that only one stands at the very end of merged output.
constexpr int kEofSize = 28;

// The level of "bam_compression": a deflate level 0-9. Anything else is
// refused here rather than silently turned into level 0.
int32_t compressionFromOptions(const WriterOptions& options) {
  auto it = options.find("bam_compression");
  // Without the option the level is -1, and openBamWithIndex then leaves the digit out of the open
  // mode.
  if (it == options.end()) return -1;
  long long v = 0;
  if (!parse_decimal(it->second.c_str(), 0, 9, &v))
    throw std::invalid_argument(
        qv::format(ERRFMT("Invalid bam_compression value %s, expected 0-9\n"), it->second.c_str()));
  return int32_t(v);
}

// false for "bam", true for "cram" (any case); anything else is an error.
bool checkFormat(const std::string& format, bool cramInstalled) {
  if (strcasecmp(format.c_str(), "bam") == 0) return false;
  if (strcasecmp(format.c_str(), "cram") == 0) {
    if (!cramInstalled) throw std::runtime_error(qv::format(ERRFMT("CRAM output is not supported\n")));
    return true;
  }
  throw std::invalid_argument(qv::format(ERRFMT("Invalid output format %s\n"), format.c_str()));
}

// Both pointers stay null until a factory is set, and a null pointer is what makes checkFormat
// refuse "cram".
std::atomic<ReadWriter::CramFactory> g_cramWriter{nullptr};
std::atomic<ParallelReadWriter::CramFactory> g_parallelCramWriter{nullptr};

void removeQuietly(const std::string& p) { outputs::remove(p); }

}  // namespace

// ---------------------------------------------------------------------------
// Factories and bases

ReadWriter::~ReadWriter() { delete data; }

// The base only keeps the index flag; BamWriter::open does the real work.
void ReadWriter::open(const char* p, BamHeader* header, int32_t wh, int32_t bi) { buildIndex = bi; }

ReadWriter* ReadWriter::create(const std::string& path, FAHandle* reference, const WriterOptions& options,
                               const std::string& format) {
  // Loaded once, so the pointer that is checked for null is the same one that is called, even if
  // another thread sets the factory in between.
  ReadWriter::CramFactory cram = g_cramWriter.load();
  if (checkFormat(format, cram != nullptr)) return cram(path, reference, options);
  // Parsed before the writer is allocated, so a bad option throws without leaking one.
  int32_t level = compressionFromOptions(options);
  auto* w = new BamWriter();
  w->path = path;
  w->compressionLevel = level;
  w->options = options;
  return w;
}

void ReadWriter::setCramFactory(CramFactory fn) { g_cramWriter.store(fn); }

void ParallelReadWriter::setCramFactory(CramFactory fn) { g_parallelCramWriter.store(fn); }

ParallelReadWriter::~ParallelReadWriter() = default;

ParallelReadWriter* ParallelReadWriter::create(const std::string& path, FAHandle* reference,
                                               const WriterOptions& options, const std::string& format) {
  ParallelReadWriter::CramFactory cram = g_parallelCramWriter.load();
  if (checkFormat(format, cram != nullptr)) return cram(path, reference, options);
  int32_t level = compressionFromOptions(options);
  auto* w = new ParallelBamWriter();
  w->path = path;
  w->compressionLevel = level;
  w->options = options;
  return w;
}

// Opens a BAM file for writing and, if asked, writes the header and sets up an index. The index
// outputs are set only when there is a header, writeHeader is nonzero and buildIndex is nonzero;
// otherwise they keep the caller's values, so callers start them at null.
void openBamWithIndex(const std::string& path, BamHeader* header, int32_t writeHeader, int32_t level,
                      BAMImpl** handleOut, const std::string& indexPath, BamIndex** indexOut,
                      BamIndexHelper** helperOut, int32_t buildIndex) {
  const bool withHeader = header && writeHeader;
  // Checked before the file exists, so a refused header leaves nothing behind.
  if (withHeader && buildIndex && !checkContigLengths(header))
    throw std::runtime_error(qv::format(ERRFMT("Failed to create bam index, contig length out of range\n")));
  char mode[16] = "w";
  // Level 6 gives the mode "w6"; a negative level keeps plain "w".
  if (level >= 0) snprintf(mode, sizeof mode, "w%d", level);
  auto h = std::make_unique<BAMImpl>(path);
  h->openFile(mode);
  if (withHeader) {
    // The header is only lent to the handle: it is detached after the write on both the normal and
    // the error path, so the handle keeps no pointer to the caller's header.
    h->setHeader(header);
    try {
      h->writeHeader();
    } catch (...) {
      h->setHeader(nullptr);
      throw;
    }
    h->setHeader(nullptr);
    // This has to follow writeHeader, because tell() must give the position just behind the
    // header, where the first record starts.
    if (buildIndex) {
      auto* idx = new BamIndex(indexPath, 0, "0", header->targetCount);
      *indexOut = idx;
      *helperOut = new BamIndexHelper(idx, uint64_t(h->tell()));
    }
  }
  *handleOut = h.release();
}

// ---------------------------------------------------------------------------
// BamWriter

BamWriter::~BamWriter() {
  // A destructor runs while an error unwinds: it must never raise another.
  try {
    discard();
  } catch (...) {
  }
}

// Returns the writer to its unopened state and drops unfinished output. After a successful close
// the handle is null, so the finished file is kept. The destructor and open() both rely on this.
void BamWriter::discard() {
  // Blocks still written while the file is dropped must not feed the index
  // (which may raise on the records of a failed run).
  buildIndex = 0;
  // The helper was built on the index and its destructor still stores a count, so it goes before
  // the index does.
  delete indexHelper;
  indexHelper = nullptr;
  delete index;
  index = nullptr;
  if (handle) {
    // Left open: the run failed. Stop the compression pipeline and drop the file.
    try {
      // Detaching the pool and closing may both raise; this is swallowed so that the handle is
      // still deleted and the file still removed.
      handle->setThreads(nullptr, nullptr, nullptr);
      handle->close();
    } catch (...) {
    }
    delete handle;
    handle = nullptr;
    removeQuietly(outputPath);
  }
  threads = nullptr;
  pendingEntries.clear();
  partIndex.entries.clear();
  delete partIndex.builder;
  partIndex.builder = nullptr;
}

// Can be called again on the same writer: leftovers of an earlier run are discarded first. Because
// discard() clears buildIndex, the new value has to be assigned after it. A null p means the path
// given at creation.
void BamWriter::open(const char* p, BamHeader* h, int32_t wh, int32_t bi) {
  discard();
  lastTid = -1;
  lastPos = -1;
  buildIndex = bi;
  header = h;
  writeHeader = wh;
  outputPath = p ? p : path;
  std::string indexPath = index_names::index_of(outputPath, index_names::Format::kBam);
  // Only a file with its own header gets an index file. A part keeps buildIndex set but just
  // collects entries, which close() hands over in data.
  if (writeHeader && buildIndex) {
    auto it = options.find("output_index_file");
    if (it != options.end())
      indexPath = it->second;
    else if (outputs::is_direct(outputPath))
      buildIndex = 0;  // no index beside /dev/null or a FIFO
    if (buildIndex) outputs::enter(indexPath);
  }
  outputs::enter(outputPath);
  openBamWithIndex(outputPath, header, writeHeader, compressionLevel, &handle, indexPath, &index,
                   &indexHelper, buildIndex);
}

// Appends one record. When indexing, the input must be sorted by tid and pos with records without
// coordinates last, and the index entry is made before the record is written so that it holds the
// record's start.
int32_t BamWriter::write(BamRecord* rec) {
  if (!handle) throw std::logic_error("BamWriter::write without an open file");
  if (buildIndex) {
    // The index would refuse the record later, without its name: refuse it
    // here, naming the read and the file.
    if (rec->tid >= 0 && (lastTid < -1 || rec->tid < lastTid))
      throw std::runtime_error(qv::format(ERRFMT("Read %s is not sorted: refID %d > refID %d in %s\n"), rec->qname(),
                                          lastTid < -1 ? -1 : lastTid, rec->tid, outputs::user_name(outputPath).c_str()));
    // Equal positions are accepted. After tid 2 at pos 500, another record at 500 passes, one at
    // 499 on tid 2 is refused, and tid 3 may start again at 0.
    if (rec->tid >= 0 && rec->tid == lastTid && rec->pos < lastPos)
      throw std::runtime_error(qv::format(ERRFMT("Read %s is not sorted: %u > %u on refID %d in %s\n"), rec->qname(),
                                          uint32_t(lastPos), uint32_t(rec->pos), rec->tid, outputs::user_name(outputPath).c_str()));
    if (rec->tid >= 0) {
      lastTid = rec->tid;
      lastPos = rec->pos;
    } else {
      // Any value below -1 tells the check above that the tail has begun: a later record with tid
      // 0 is then refused, although 0 is greater than -2. The initial -1 lets the first record
      // have any tid.
      lastTid = -2;  // records without coordinates come last
    }
    int32_t end = rec->cigarCount ? rec->calcEnd(rec->cigar()) : rec->pos + 1;
    // A CIGAR that covers no reference base would give an empty range, so each entry spans at
    // least one base: pos 100 gives the range 100 to 101.
    if (end <= rec->pos) end = rec->pos + 1;
    // Make room first so the position taken is where the record really
    // starts, never the end of the block before it.
    if (handle->bgzf->ensure_space(int64_t(rec->dataLen) + 36) < 0)
      throw std::runtime_error(qv::format(ERRFMT("Failed to write to %s: %s\n"), outputs::user_name(outputPath).c_str(),
                                          handle->bgzf->strerror()));
    // The 36 bytes reserved above are the 4-byte length field and the 32-byte core that precede
    // the data block in the file. With 200 data bytes, 236 must fit.
    addIndexEntry(rec->tid, rec->pos, end, rec->flag);
  }
  return handle->writeRecord(rec);
}

// Call after open(), since without a handle this does nothing. A non-null pool also switches
// addIndexEntry to holding entries back until their block's address is known.
void BamWriter::setThreads(thread_coop* pool) {
  if (!handle) return;
  handle->setThreads(pool, &BamWriter::blockWrittenCallback, this);
  threads = pool;
}

void BamWriter::blockWrittenCallback(void* w, uint64_t blockNumber, uint64_t address) {
  auto* writer = static_cast<BamWriter*>(w);
  // discard() clears buildIndex before it shuts the handle down, so blocks flushed at that point
  // stop here.
  if (!writer->buildIndex) return;
  writer->pendingEntries.blockWritten(blockNumber, address,
                                      [writer](const BamIndexEntry& e) { writer->takeIndexEntry(e); });
}

// Without a pool, tell() already gives the final offset. With one, the block's compressed address
// is unknown until it is written, so the entry waits with offset 0 until blockWrittenCallback or
// finishPending settles it.
void BamWriter::addIndexEntry(int32_t tid, int32_t beg, int32_t end, uint32_t flag) {
  if (threads) {
    pendingEntries.hold(*handle->bgzf, {tid, beg, end, flag, 0});
    return;
  }
  takeIndexEntry({tid, beg, end, flag, handle->tell()});
}

void BamWriter::takeIndexEntry(const BamIndexEntry& entry) {
  partIndex.entries.push_back(entry);
  // The 1024th entry triggers a flush that indexes 1023 and keeps the last, so memory stays
  // bounded however long the file is.
  if (partIndex.entries.size() > 1023) flushIndex(-1);
}

// Feeds collected entries to the index. A negative e means the end is not yet known and one entry
// is held back; otherwise all are fed and the part's builder is finished. Only the sign of e
// matters, as the end position is read again after the flush.
void BamWriter::flushIndex(int64_t e) {
  if (!buildIndex) return;
  auto& q = partIndex.entries;
  if (!q.empty()) {
    // The offsets are exact (room is made before a record's position is
    // taken), so no entry needs moving to the next block; the last entry
    // still waits while the end is unknown so a part's final chunk closes at
    // a known offset.
    size_t n = q.size();
    size_t c = e < 0 ? n - 1 : n;
    // A file with a header feeds its own index helper; a part has none and uses a separate
    // builder.
    BamIndexHelper* b = indexHelper ? indexHelper : partIndex.builder;
    if (!b && c > 0) {
      const BamIndexEntry& f = q.front();
      // The builder starts at the first entry's tid and position, which is possible because
      // entries arrive sorted. A position of -1, as on records without coordinates, is raised to
      // 0.
      b = partIndex.builder = new BamIndexHelper(f.tid, 1, f.beg < 0 ? 0 : f.beg);
    }
    for (size_t i = 0; i < c; i++) {
      const BamIndexEntry& en = q[i];
      if (b->bi_add(en.tid, en.beg, en.end, en.flag, uint64_t(en.offset), nullptr) == -2)
        throw std::runtime_error(qv::format(ERRFMT("Failed to add read to bam index\n")));
    }
    // Entries are dropped once indexed, so the held-back one becomes the first of the next batch.
    q.erase(q.begin(), q.begin() + long(c));
  }
  if (e >= 0 && handle) {
    // The flush must come before tell(), so that the builder is closed at the position where all
    // records have been written out.
    handle->flush();
    if (partIndex.builder && !indexHelper) partIndex.builder->finish(handle->tell(), 1);
  }
}

void BamWriter::finishPending() {
  if (threads) {
    // The pool is detached first, so that tell() below no longer depends on blocks still being
    // compressed.
    handle->setThreads(nullptr, nullptr, nullptr);
    threads = nullptr;
    // Records of the block never handed to the pool land where that block will.
    if (buildIndex)
      pendingEntries.settle(uint64_t(handle->tell()) >> 16, [this](const BamIndexEntry& e) { takeIndexEntry(e); });
  }
  // Settled entries must be in the list by now, as this is the last flush and feeds everything
  // that is left.
  flushIndex(handle->tell());
}

// Finishes the file, then saves its index or packs the part's index data. The handle is cleared
// only after its close returns, so if that raises, a later discard() still finds it and removes
// the output.
void BamWriter::close() {
  if (!handle) return;
  finishPending();
  // Read before the handle goes away, since the index needs it below.
  int64_t t = handle->tell();
  handle->close();
  delete handle;
  handle = nullptr;
  if (!buildIndex) return;
  if (writeHeader) {
    if (indexHelper) {
      indexHelper->addPartData(&partIndex, 0);
      // A BGZF position holds the block address above the low 16 bits and the offset inside the
      // block in them. The mask drops the offset and the sum steps over the end-of-file block:
      // block address 5000 becomes 5028 << 16.
      indexHelper->finish((t & ~int64_t(0xffff)) + (int64_t(kEofSize) << 16), 0);
      delete indexHelper;  // stores the count of records without coordinates
      indexHelper = nullptr;
    }
    if (index) {
      std::unique_ptr<BamIndex> idx(index);
      index = nullptr;
      try {
        idx->save(idx->path);
      } catch (...) {
        // A partly written index must not stay beside good output, so it is removed before the
        // error goes on.
        removeQuietly(idx->path);
        throw;
      }
    }
  } else {
    // A part's index data is packed as BamIndexData, the type ParallelBamWriter::merge looks for
    // in a result. The builder changes owner here, and clearing the old pointer keeps discard()
    // from deleting it too.
    auto* d = new BamIndexData();
    d->entries.swap(partIndex.entries);
    d->builder = partIndex.builder;
    partIndex.builder = nullptr;
    delete data;
    data = d;
  }
}

// ---------------------------------------------------------------------------
// AsyncWriteHelper

void AsyncWriteHelper::BufferQueue::push(WriteBuffer* b) {
  // A null buffer closes the queue for good and wakes all waiters. Later pushes are dropped, which
  // leaks nothing because the buffers list keeps ownership. A full queue makes the caller wait,
  // which limits how far the producer can run ahead.
  std::unique_lock<std::mutex> lock(mutex);
  if (closed) return;
  if (!b) {
    closed = true;
    notEmpty.notify_all();
    notFull.notify_all();
    return;
  }
  notFull.wait(lock, [&] { return closed || int64_t(queue.size()) < bound; });
  if (closed) return;
  queue.push_back(b);
  notEmpty.notify_one();
}

AsyncWriteHelper::WriteBuffer* AsyncWriteHelper::BufferQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex);
  notEmpty.wait(lock, [&] { return closed || !queue.empty(); });
  // Closing does not discard queued buffers: they are still handed out one by one, and null comes
  // only when the queue is both closed and empty.
  if (queue.empty()) return nullptr;
  WriteBuffer* b = queue.front();
  queue.pop_front();
  notFull.notify_one();
  return b;
}

AsyncWriteHelper::AsyncWriteHelper(FILE* o, const std::string& n) : out(o), name(n) {
  try {
    for (int i = 0; i < kBuffers; i++) {
      buffers.emplace_back();
      WriteBuffer& b = buffers.back();
      b.bytes = new uint8_t[kBufferSize];
      // Nothing takes buffers out yet, so the free queue needs room for all kBuffers at once, or
      // this push would wait forever.
      freeBuffers.push(&b);
    }
    thread = reserved_thread([this] { writerLoop(); });
  } catch (...) {
    // No destructor runs for a constructor that throws.
    for (WriteBuffer& b : buffers) delete[] b.bytes;
    throw;
  }
}

AsyncWriteHelper::~AsyncWriteHelper() {
  stop();
  for (WriteBuffer& b : buffers) delete[] b.bytes;
}

// Runs on the second thread. The outcome of a write travels back in the buffer itself, where
// written differing from length marks a failure. The loop goes on after an error, so the producer
// never waits forever for a free buffer.
void AsyncWriteHelper::writerLoop() {
  for (;;) {
    WriteBuffer* b = filledBuffers.pop();
    if (!b) return;
    errno = 0;
    size_t w = fwrite(b->bytes, 1, size_t(b->length), out);
    b->written = int32_t(w);
    // A short write may leave errno at 0, hence the reset before fwrite and the fallback to EIO.
    if (b->written != b->length) b->error = errno ? errno : EIO;
    freeBuffers.push(b);
  }
}

// Waits for a free buffer and checks how its previous write went, so a failed write shows up only
// when that buffer comes round again, or in finish().
AsyncWriteHelper::WriteBuffer* AsyncWriteHelper::getBuffer() {
  WriteBuffer* b = freeBuffers.pop();
  if (!b) throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), name.c_str(), "writer stopped"));
  if (b->written != b->length) {
    int e = b->error;
    // Equal counts clear the failure, and the buffer goes back so that the pool keeps its size
    // after the throw.
    b->written = b->length = 0;
    freeBuffers.push(b);
    throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), name.c_str(), strerror(e)));
  }
  return b;
}

// The order matters: closing the filled queue lets the thread write what is left, join waits for
// that, and only then is the free queue closed. Closing it sooner would drop returned buffers
// together with their errors. A second call does nothing.
void AsyncWriteHelper::stop() {
  if (finished) return;
  finished = true;
  filledBuffers.push(nullptr);
  if (thread.joinable()) thread.join();
  freeBuffers.push(nullptr);
}

void AsyncWriteHelper::finish() {
  stop();
  int err = 0;
  // With the free queue closed, pop() ends in null instead of waiting, so this visits each
  // returned buffer and keeps the first error found.
  while (WriteBuffer* b = freeBuffers.pop())
    if (b->written != b->length && !err) err = b->error ? b->error : EIO;
  if (err) throw std::runtime_error(qv::format(ERRFMT("Failed to write to file %s, %s\n"), name.c_str(), strerror(err)));
}

// ---------------------------------------------------------------------------
// ParallelBamWriter

ParallelBamWriter::~ParallelBamWriter() {
  // Covers a writer that was opened but never closed. After abandon() the pointers below are null
  // and the deletes do nothing; they matter when abandon() did not run.
  if (opened && !closed) {
    try {
      abandon();
    } catch (...) {
    }
  }
  delete asyncWriter;
  delete indexHelper;
  delete index;
}

// A failed run: nothing that looks like a finished output may remain.
void ParallelBamWriter::abandon() {
  // Set first, so the destructor does not abandon a second time.
  closed = true;
  if (asyncWriter) {
    // The thread writes to out, so it has to be stopped before the stream is closed below.
    delete asyncWriter;  // stops the thread, ignoring write errors
    asyncWriter = nullptr;
  }
  if (out) {
    if (out == stdout)
      fflush(out);
    else
      fclose(out);
    out = nullptr;
  }
  delete indexHelper;
  indexHelper = nullptr;
  delete index;
  index = nullptr;
  removeQuietly(path);
  removeQuietly(indexPath);
}

// Writes the header to the output and leaves everything ready for merge(). Opening twice is an
// error, even after a close.
void ParallelBamWriter::open(BamHeader* header) {
  if (opened) throw std::logic_error("ParallelBamWriter::open called twice");
  indexPath = index_names::index_of(path, index_names::Format::kBam);
  auto oi = options.find("output_index_file");
  if (oi != options.end()) indexPath = oi->second;

  // The header is compressed through a unique temporary file (never a
  // predictable name beside the output), copied and removed at once.
  // Nothing is made beside /dev/null or a FIFO.
  const std::string stem = outputs::temp_stem("", path);
  // Splits the stem into directory and name: "/data/x" gives "/data" and "x", and "/x" gives "/".
  // Without a slash, npos + 1 wraps to 0 and the whole stem is the name.
  const size_t slash = stem.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : stem.substr(0, slash == 0 ? 1 : slash);
  std::string headerFile = outputs::temp_template(dir, stem.substr(slash + 1) + ".header.", "");
  int fd = cleanup::make_temp(headerFile);
  if (fd < 0) {
    int e = errno;
    // The temporary name means nothing to the user: name the output.
    throw std::invalid_argument(qv::format(ERRFMT("Failed to open file %s, %s\n"), path.c_str(), strerror(e)));
  }
  ::close(fd);
  outputs::note_part(headerFile, path);
  // Removes the temporary file on every way out of this method. It is declared before the owners
  // below, so they release their handles first.
  struct RemoveHeader {
    std::string& p;
    ~RemoveHeader() { cleanup::remove(p); }
  } removeHeader{headerFile};

  BAMImpl* tmp = nullptr;
  BamIndex* idx = nullptr;
  BamIndexHelper* helper = nullptr;
  // The index helper records the position behind the header in the temporary file. The same bytes
  // open the final output, so that position holds there too.
  openBamWithIndex(headerFile, header, 1, compressionLevel, &tmp, indexPath, &idx, &helper, 1);
  std::unique_ptr<BAMImpl> tmpOwner(tmp);
  std::unique_ptr<BamIndex> idxOwner(idx);
  std::unique_ptr<BamIndexHelper> helperOwner(helper);
  tmp->close();

  FILE* hf = fopen(headerFile.c_str(), "rb");
  if (!hf) {
    int e = errno;
    throw std::invalid_argument(
        qv::format(ERRFMT("Failed to open file %s, %s\n"), headerFile.c_str(), strerror(e)));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> hfOwner(hf, fclose);
  // The position 28 bytes before the end is the length of the header without its end-of-file
  // block: a file of 1028 bytes gives an outputLength of 1000. The block itself is read into
  // eofBlock, to be written by close().
  if (fseek(hf, -kEofSize, SEEK_END) != 0) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to seek in file %s: %s\n"), headerFile.c_str(), strerror(e)));
  }
  outputLength = ftell(hf);
  if (fread(eofBlock, 1, kEofSize, hf) != size_t(kEofSize))
    throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s, corrupted/truncated file at offset %ld\n"),
                                        headerFile.c_str(), long(ftell(hf))));
  if (fseek(hf, 0, SEEK_SET) != 0) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to seek in file %s: %s\n"), headerFile.c_str(), strerror(e)));
  }

  // No index beside a direct output (/dev/null, a FIFO); an
  // earlier run's index goes when this output is put in place.
  noIndex = oi == options.end() && outputs::is_direct(path);
  if (!noIndex) outputs::enter(indexPath);
  outputs::enter(path);
  if (path == "-") {
    out = stdout;
  } else {
    out = outputs::open_stream(path, "wb");
    if (!out) {
      int e = errno;
      throw std::invalid_argument(qv::format(ERRFMT("Failed to open file %s, %s\n"), path.c_str(), strerror(e)));
    }
  }
  // From here on a failure makes the destructor abandon the output; before this, it removes
  // nothing.
  opened = true;
  char buf[16384];
  int64_t left = outputLength;
  while (left > 0) {
    size_t want = size_t(std::min<int64_t>(left, int64_t(sizeof buf)));
    size_t got = fread(buf, 1, want, hf);
    if (got != want)
      throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s, corrupted/truncated file at offset %ld\n"),
                                          headerFile.c_str(), long(ftell(hf))));
    if (fwrite(buf, 1, got, out) != got) {
      int e = errno;
      throw std::invalid_argument(qv::format(ERRFMT("Failed to write to file %s, %s\n"), path.c_str(), strerror(e)));
    }
    left -= int64_t(got);
  }
  index = idxOwner.release();
  indexHelper = helperOwner.release();
  // Started last: the header must be in the stream before the thread begins to write to it.
  asyncWriter = new AsyncWriteHelper(out, path);
}

// Appends one finished part and takes ownership of it, also when it throws. Parts land in the
// order of the calls, and outputLength is updated without a lock, so calls must come one at a
// time. The part file is removed on every path past the open check.
void ParallelBamWriter::merge(Result* part) {
  std::unique_ptr<Result> owner(part);
  if (!part) return;
  if (!opened || closed) throw std::logic_error("ParallelBamWriter::merge on a writer that is not open");
  struct RemovePart {
    const std::string& p;
    ~RemovePart() { cleanup::remove(p); }
  } removePart{part->path};
  auto* d = dynamic_cast<BamIndexData*>(part->data);

  const char* pp = part->path.c_str();
  FILE* f = fopen(pp, "rb");
  if (!f) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to open file %s: %s\n"), pp, strerror(e)));
  }
  std::unique_ptr<FILE, int (*)(FILE*)> fOwner(f, fclose);
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    int e = errno;
    throw std::runtime_error(qv::format(ERRFMT("Failed to get stat for file %s: %s\n"), pp, strerror(e)));
  }
  // Also keeps the seek to the tail below from going before the start of the file.
  if (st.st_size < kEofSize) throw std::runtime_error(qv::format(ERRFMT("Corrupted file %s\n"), pp));
  // The dropped tail must really be the end-of-file block: anything else
  // means the part was not finished and its records would be lost.
  uint8_t tail[kEofSize];
  if (fseek(f, st.st_size - kEofSize, SEEK_SET) != 0 || fread(tail, 1, kEofSize, f) != size_t(kEofSize) ||
      memcmp(tail, BGZFHandle::kEOFBlock, kEofSize) != 0 || fseek(f, 0, SEEK_SET) != 0)
    throw std::runtime_error(qv::format(ERRFMT("Corrupted file %s\n"), pp));

  // Positions in the part count from its own start, so the helper is given the place where the
  // part will begin: 1000 bytes so far give 1000 << 16. This must happen before outputLength
  // grows.
  if (indexHelper) indexHelper->addPartData(d, outputLength << 16);
  // BGZF blocks can be joined as they are, so the part is copied without decompressing; only its
  // end-of-file block is left out.
  int64_t n = st.st_size - kEofSize;
  int64_t done = 0;
  while (done < n) {
    AsyncWriteHelper::WriteBuffer* b = asyncWriter->getBuffer();
    size_t want = size_t(std::min<int64_t>(n - done, b->capacity));
    size_t got = fread(b->bytes, 1, want, f);
    b->length = int32_t(got);
    b->error = 0;
    b->written = 0;
    // A short read still has to return the buffer, or the pool would be one smaller for good.
    if (got != want) {
      b->length = b->written = 0;  // hand the buffer back empty
      asyncWriter->queue(b);
      throw std::runtime_error(qv::format(ERRFMT("Failed to read file %s, corrupted/truncated file at offset %ld\n"),
                                          pp, long(done + int64_t(got))));
    }
    asyncWriter->queue(b);
    done += int64_t(got);
  }
  // Counts bytes queued, not bytes already on disk; write errors surface in a later getBuffer() or
  // in finish().
  outputLength += n;
}

// Completes the output and saves the index. Any failure on the way abandons the whole output and
// is passed on; repeated calls do nothing.
void ParallelBamWriter::close() {
  if (!opened || closed) return;
  try {
    if (asyncWriter) {
      // All queued parts must be written before the end-of-file block below goes straight to the
      // same stream.
      asyncWriter->finish();
      delete asyncWriter;
      asyncWriter = nullptr;
    }
    if (out) {
      if (indexHelper) indexHelper->finish(outputLength << 16, 0);
      if (fwrite(eofBlock, 1, kEofSize, out) != size_t(kEofSize)) {
        int e = errno;
        throw std::invalid_argument(qv::format(ERRFMT("Failed to write to file %s, %s\n"), path.c_str(), strerror(e)));
      }
      FILE* o = out;
      // Cleared before the close, because a stream whose fclose fails must not be closed again by
      // abandon().
      out = nullptr;
      int r = o == stdout ? fflush(o) : fclose(o);
      if (r != 0) {
        int e = errno;
        throw std::runtime_error(qv::format(ERRFMT("Failed to close file %s: %s\n"), path.c_str(), strerror(e)));
      }
    }
    // Has to come before the save, so that the count is in the index when it is written.
    delete indexHelper;  // stores the count of records without coordinates
    indexHelper = nullptr;
    if (index && !noIndex) {
      index->save(indexPath);
      delete index;
      index = nullptr;
    }
    // Set only after everything succeeded.
    closed = true;
  } catch (...) {
    abandon();
    throw;
  }
}
