#include "readdata/io/bgzf_handle.h"
#include "base/le_bytes.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include "base/crc32.h"
#include "base/thread_coop.h"
#include "readdata/io/deflate_codec.h"

const uint8_t BGZFHandle::kEOFBlock[BGZFHandle::kEOFBlockSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

constexpr int kHeaderSize = 18;
constexpr int kTrailerSize = 8;
// Room for the deflate data of one block: the whole block may not exceed
// 64 KiB, so that BSIZE fits its 16 bits.
constexpr int kDeflateRoom = BGZFHandle::kMaxBlockSize - kHeaderSize - kTrailerSize;

// The fixed part of every block header as written; BSIZE follows at 16.
constexpr uint8_t kHeaderTemplate[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0,
                                         0,    0xff, 6,    0,    'B', 'C', 2, 0};


// The checks made on every header read: gzip magic, deflate, FEXTRA, and a
// single 'BC' subfield of length 2 holding BSIZE. Returns BSIZE + 1, or 0
// when the header is not a BGZF block header.
int header_block_size(const uint8_t* h) {
  if (h[0] != 31 || h[1] != 139 || h[2] != 8 || !(h[3] & 4)) return 0;
  if (le::rd16(h + 10) != 6 || h[12] != 'B' || h[13] != 'C' || le::rd16(h + 14) != 2) return 0;
  int size = le::rd16(h + 16) + 1;
  // A block must hold its header, some deflate data and the trailer.
  return size >= kHeaderSize + kTrailerSize + 1 ? size : 0;
}

// Pool threads, when the pool can tell; one per processor otherwise.
template <class Pool>
size_t pool_thread_count(Pool* pool) {
  if constexpr (requires { pool->thread_count(); })
    return static_cast<size_t>(pool->thread_count());
  else if constexpr (requires { pool->num_threads(); })
    return static_cast<size_t>(pool->num_threads());
  else if constexpr (requires { pool->size(); })
    return static_cast<size_t>(pool->size());
  else
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Outside the anonymous namespace: the handle's slot types, which have
// linkage, hold one.
namespace bgzf_tasks {
// A block task runs on whichever thread claims it first: a pool thread, or
// the handle's thread once it needs the result. So the handle never waits for
// a pool thread to wake up or to get a processor, never drains the pool's
// whole queue serially to get at one block, and works with a pool whose
// threads are busy elsewhere or that has none.
struct TaskClaim {
  std::atomic<bool> taken{false};
};
}  // namespace bgzf_tasks

namespace {

using bgzf_tasks::TaskClaim;

// The handle's thread needs the result: does the work here unless a pool
// thread already started it, in which case it waits for that.
// Returns true when the work ran here.
template <class Work>
bool finish_task(const std::shared_ptr<TaskClaim>& claim, std::future<void>& done, Work&& work) {
  if (!claim->taken.exchange(true, std::memory_order_acq_rel)) {
    work();
    done = std::future<void>();  // the queued task finds the claim and does nothing
    return true;
  }
  done.get();
  return false;
}

// The slot is about to be reused or freed: no task may still touch it.
void settle_task(const std::shared_ptr<TaskClaim>& claim, std::future<void>& done) {
  if (claim && !claim->taken.exchange(true, std::memory_order_acq_rel)) {
    done = std::future<void>();
    return;
  }
  if (done.valid()) done.wait();
  done = std::future<void>();
}

// When the handle's thread keeps doing every block itself, nobody runs the
// pool's queue (a pool without threads): run it now and then so the spent
// tasks do not pile up.
void note_inline(bool ran_here, size_t& streak, size_t limit, thread_coop* pool) {
  if (!ran_here) {
    streak = 0;
  } else if (++streak >= limit) {
    streak = 0;
    pool->run_tasks(0);
  }
}

}  // namespace

// One compression slot of the pipeline: owns its buffers and compressor, so a
// task touches nothing but its own block.
struct BGZFHandle::Block {
  std::future<void> done;
  std::shared_ptr<TaskClaim> claim;
  uint8_t* in = nullptr;
  uint8_t* out = nullptr;
  int32_t inLength = 0;
  int32_t outLength = 0;  // -1: compression failed
  DeflateCompressorPtr compressor;
  ~Block() {
    delete[] in;
    delete[] out;
  }
};

// One block read ahead: raw bytes read by the handle's thread, inflated by a
// pool task into `out`. size 0 marks the end of the data, -1 a read failure
// (reported only when the reader gets there).
struct BGZFHandle::AheadSlot {
  std::future<void> done;
  std::shared_ptr<TaskClaim> claim;
  uint8_t* raw = nullptr;
  uint8_t* out = nullptr;
  DeflateDecompressorPtr decompressor;
  int64_t address = 0, next = 0;
  int size = 0;
  int flags = 0, code = 0;
  int32_t length = 0;
  ~AheadSlot() {
    delete[] raw;
    delete[] out;
  }
};

struct BGZFHandle::ReadAhead {
  thread_coop* pool = nullptr;
  std::vector<std::unique_ptr<AheadSlot>> slots;
  std::deque<AheadSlot*> queue;  // in stream order, starting at nextAddress_
  std::deque<AheadSlot*> free;
  size_t inlineStreak = 0;
  int64_t pos = 0;       // where the inner stream stands: the next block to read ahead
  bool stopped = false;  // the end of the data or a failure is queued
};

struct BGZFHandle::Pipeline {
  thread_coop* pool = nullptr;
  std::vector<std::unique_ptr<Block>> blocks;
  std::deque<Block*> pending;  // handed to the pool, in hand-over order
  std::deque<Block*> free;
  size_t inlineStreak = 0;
};

// ---------------------------------------------------------------- construction

BGZFHandle::BGZFHandle() {
  blockBuffer_ = new uint8_t[kMaxBlockSize];
  compressedBuffer_ = new uint8_t[kMaxBlockSize];
  cachedBuffer_ = new uint8_t[kMaxBlockSize];
}

BGZFHandle::BGZFHandle(IOHandle* inner) : BGZFHandle() {
  if (!inner) return;
  inner_ = inner;
  mode_ = inner->rw_mode() ? kWriteMode : 0;
  if (inner->positional()) mode_ |= kPositional;
  error_ = inner->error();
  initStream();
}

BGZFHandle::~BGZFHandle() {
  if (inner_ && !closed_) close();
  cancelReadAhead(false);
  releasePipeline();
  endCodec();
  delete inner_;
  delete[] blockBuffer_;
  delete[] compressedBuffer_;
  delete[] cachedBuffer_;
}

void BGZFHandle::endCodec() {
  if (compressor_) libdeflate_free_compressor(compressor_);
  if (decompressor_) libdeflate_free_decompressor(decompressor_);
  compressor_ = nullptr;
  decompressor_ = nullptr;
}

bool BGZFHandle::startCodec() {
  endCodec();
  if (rw_mode()) {
    // Stored blocks are written by hand; no compressor needed for level 0.
    if (level_ != 0) compressor_ = libdeflate_alloc_compressor(deflate_codec_level(level_));
    return level_ == 0 || compressor_ != nullptr;
  }
  decompressor_ = libdeflate_alloc_decompressor();
  return decompressor_ != nullptr;
}

void BGZFHandle::resetCodec() {
  blockLength_ = blockOffset_ = 0;
  blockAddress_ = nextAddress_ = 0;
  cachedLength_ = 0;
  cachedAddress_ = cachedNext_ = 0;
}

int BGZFHandle::initStream() {
  // The codec's state is all it allocates: without it the system has no
  // memory to give, which is no fault of the stream.
  if (!startCodec()) throw std::bad_alloc();
  errorFlags_ = 0;
  closed_ = false;
  resetCodec();
  if (rw_mode()) {
    blocksHandedOut_ = blocksWritten_ = 0;
    blockCallback_ = nullptr;
    callbackArg_ = nullptr;
  }
  if (inner_->set_buffer_size(kMaxBlockSize) != 0) {
    errorFlags_ |= kIOError;
    error_ = inner_->error();
    return -1;
  }
  return 0;
}

int BGZFHandle::open_file(const char* path, const char* mode) {
  bool write;
  if (strpbrk(mode, "rR"))
    write = false;
  else if (strpbrk(mode, "wW"))
    write = true;
  else {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (inner_) {
    if (!closed_) close();
    releasePipeline();
    delete inner_;
    inner_ = nullptr;
  }
  IOHandle* h;
  if (strcmp(path, "-") == 0) {
    h = new POSIXIOHandle(write ? 1 : 0, write);
  } else {
    // Unwrapped: a ".gz" name must not get a second BGZF layer under this one.
    h = IOHandle::create_unwrapped(path, write ? "w" : "r");
    if (!h) {
      errorFlags_ |= kIOError;
      error_ = errno;
      return -1;
    }
  }
  inner_ = h;
  mode_ = write ? kWriteMode : 0;
  if (h->positional()) mode_ |= kPositional;
  if (write) {
    int level = -1;
    const char* digit = strpbrk(mode, "0123456789");
    if (digit) level = static_cast<int>(strtol(digit, nullptr, 10));
    if (strchr(mode, 'u')) level = 0;
    level_ = level >= 0 && level <= 9 ? level : -1;
  }
  return initStream();
}

IOHandle* BGZFHandle::dup() {
  if (rw_mode() || !inner_) {
    errorFlags_ |= kUsageError;
    return nullptr;
  }
  IOHandle* copy = inner_->dup();
  if (!copy) {
    errorFlags_ |= kIOError;
    error_ = inner_->error();
    return nullptr;
  }
  auto* h = new BGZFHandle();
  h->level_ = level_;
  h->inner_ = copy;
  h->mode_ = kPositional;
  h->initStream();
  return h;
}

IOHandle* BGZFHandle::open(const char* path, const char* mode) {
  IOHandle* h = inner_ ? inner_->open(path, mode) : IOHandle::create_unwrapped(path, mode);
  if (!h) return nullptr;
  auto* b = new BGZFHandle();
  b->level_ = level_;
  b->inner_ = h;
  b->mode_ = mode[0] == 'w' ? kWriteMode : 0;
  if (h->positional()) b->mode_ |= kPositional;
  b->initStream();
  return b;
}

int BGZFHandle::set_buffer_size(uint64_t size) {
  if (!inner_) return 0;
  if (rw_mode() && flush() != 0) return -1;
  return inner_->set_buffer_size(size);
}

int64_t BGZFHandle::size() { return inner_ ? inner_->size() : -1; }

int BGZFHandle::error() const { return errorFlags_; }

const char* BGZFHandle::strerror() const {
  auto inner_text = [this]() -> const char* {
    return inner_ && inner_->error() != 0 ? inner_->strerror() : ::strerror(error_);
  };
  if (errorFlags_ & kIOError) return error_ == 0 ? "truncated file" : inner_text();
  if (errorFlags_ & kHeaderError) return "corrupted or invalid header";
  if (errorFlags_ & kZlibError) return "zlib error";
  if (errorFlags_ & kCRCError) return "CRC mismatch";
  if (errorFlags_ & kOffsetError) return "virtual offset beyond the end of its block";
  if (errorFlags_ & kUsageError) return "usage error";
  return inner_text();
}

// ---------------------------------------------------------------- reading

int BGZFHandle::seekInner(int64_t address) {
  if (inner_->seek(address, SEEK_SET) < 0) {
    errorFlags_ |= kIOError;
    error_ = inner_->error();
    return -1;
  }
  return 0;
}

namespace {

// Reads one whole block from `in` into buf. Returns its size, 0 at the end of
// the data, or -1 with the error bits in *flags and the inner code in *code.
int read_raw_block(IOHandle* in, uint8_t* buf, int* flags, int* code) {
  int64_t n = in->read(buf, kHeaderSize);
  if (n == 0) return 0;
  if (n < 0) {
    *flags = BGZFHandle::kIOError;
    *code = in->error();
    return -1;
  }
  int size = n == kHeaderSize ? header_block_size(buf) : 0;
  if (size == 0) {
    *flags = BGZFHandle::kHeaderError;
    return -1;
  }
  int64_t rest = size - kHeaderSize;
  if (in->read(buf + kHeaderSize, rest) != rest) {
    *flags = BGZFHandle::kIOError;
    *code = in->error();  // 0 at a plain end of file: "truncated file"
    return -1;
  }
  return size;
}

// Inflates the block raw[0..size) into out (room kMaxBlockSize) and checks it
// against the trailer. Returns 0 with *length set, or the error bits.
int inflate_block(libdeflate_decompressor* d, const uint8_t* raw, int size, uint8_t* out,
                  int32_t* length) {
  uint32_t crc = le::rd32(raw + size - 8);
  uint32_t isize = le::rd32(raw + size - 4);
  size_t produced = 0;
  // The output room is one block: a hostile ISIZE or deflate stream can never
  // write past it.
  libdeflate_result r = libdeflate_deflate_decompress(
      d, raw + kHeaderSize, static_cast<size_t>(size - kHeaderSize - kTrailerSize), out,
      BGZFHandle::kMaxBlockSize, &produced);
  if (r != LIBDEFLATE_SUCCESS || produced != isize) return BGZFHandle::kZlibError;
  if (fast_crc32(0, out, produced) != crc) return BGZFHandle::kCRCError;
  *length = static_cast<int32_t>(produced);
  return 0;
}

}  // namespace

int BGZFHandle::readRawBlock(uint8_t* buf) {
  int flags = 0, code = 0;
  int size = read_raw_block(inner_, buf, &flags, &code);
  if (size < 0) {
    errorFlags_ |= flags;
    if (flags & kIOError) error_ = code;
  }
  return size;
}

int BGZFHandle::inflateBlock(const uint8_t* raw, int size) {
  int32_t length = 0;
  int flags = inflate_block(decompressor_, raw, size, blockBuffer_, &length);
  if (flags) {
    errorFlags_ |= flags;
    return -1;
  }
  blockLength_ = length;
  return 0;
}

void BGZFHandle::cacheCurrent() {
  std::swap(blockBuffer_, cachedBuffer_);
  cachedLength_ = blockLength_;
  cachedAddress_ = blockAddress_;
  cachedNext_ = nextAddress_;
  blockLength_ = 0;
}

void BGZFHandle::swapWithCache() {
  std::swap(blockBuffer_, cachedBuffer_);
  std::swap(blockLength_, cachedLength_);
  std::swap(blockAddress_, cachedAddress_);
  std::swap(nextAddress_, cachedNext_);
}

void BGZFHandle::leaveExhaustedBlock() {
  if (cachedAddress_ < blockAddress_ && blockOffset_ > 0) cacheCurrent();
  blockAddress_ = nextAddress_;
  blockLength_ = 0;
  blockOffset_ = 0;
}

int BGZFHandle::readBlock() {
  if (errorFlags_) return -1;
  cancelReadAhead(true);
  if (errorFlags_) return -1;
  if (blockLength_ > 0) blockOffset_ = 0;
  if (nextAddress_ == cachedAddress_ && cachedLength_ > 0) {
    swapWithCache();
    if (seekInner(nextAddress_) < 0) return -1;
  } else {
    if (cachedAddress_ < blockAddress_ && blockLength_ > 0) cacheCurrent();
    blockAddress_ = nextAddress_;
    blockLength_ = 0;
    int size = readRawBlock(compressedBuffer_);
    if (size < 0) return -1;
    if (size == 0) {
      // The end of the data; an offset into a block that does not exist is
      // as wrong as one past a block's end.
      if (blockOffset_ > 0) {
        errorFlags_ |= kOffsetError;
        return -1;
      }
      return 0;
    }
    nextAddress_ += size;
    if (inflateBlock(compressedBuffer_, size) < 0) return -1;
  }
  if (blockOffset_ > blockLength_) {
    errorFlags_ |= kOffsetError;
    return -1;
  }
  return 1;
}

template <bool kUntil>
int64_t BGZFHandle::readImpl(void* buf, int64_t count, int delim) {
  if (rw_mode() || !inner_ || closed_) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (errorFlags_) return -1;
  if (count <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  int64_t total = 0;
  while (total < count) {
    if (blockOffset_ >= blockLength_) {
      int r = loadNext();
      if (r < 0) return -1;
      if (r == 0) break;
      if (blockOffset_ == blockLength_) {
        // An empty block (such as an end-of-file marker between concatenated
        // files) or a position at the very end of a block: move on.
        leaveExhaustedBlock();
        continue;
      }
    }
    int64_t n = std::min<int64_t>(count - total, blockLength_ - blockOffset_);
    bool found = false;
    if constexpr (kUntil) {
      const void* hit = memchr(blockBuffer_ + blockOffset_, delim, static_cast<size_t>(n));
      if (hit) {
        n = static_cast<const uint8_t*>(hit) - (blockBuffer_ + blockOffset_) + 1;
        found = true;
      }
    }
    memcpy(out + total, blockBuffer_ + blockOffset_, static_cast<size_t>(n));
    blockOffset_ += static_cast<int32_t>(n);
    total += n;
    if (blockOffset_ == blockLength_) leaveExhaustedBlock();
    if (found) break;
  }
  return total;
}

int64_t BGZFHandle::read(void* buf, int64_t count) { return readImpl<false>(buf, count, 0); }

int64_t BGZFHandle::read_until(void* buf, int64_t count, int delim) {
  return readImpl<true>(buf, count, delim);
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
  if (whence == SEEK_CUR && offset == 0) return blockAddress_ << 16 | blockOffset_;
  if (whence != SEEK_SET || rw_mode() || !inner_ || closed_ || offset < 0) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  int64_t address = offset >> 16;
  int32_t in_block = static_cast<int32_t>(offset & 0xffff);
  if (address == blockAddress_) {
    if (blockLength_ > 0 && in_block > blockLength_) {
      errorFlags_ |= kOffsetError;
      return -1;
    }
    blockOffset_ = in_block;
    return 0;
  }
  // Blocks read ahead follow the current one; any other target drops them.
  cancelReadAhead(false);
  if (address == cachedAddress_ && cachedLength_ > 0) {
    swapWithCache();
    if (in_block > blockLength_) {
      errorFlags_ |= kOffsetError;
      return -1;
    }
    blockOffset_ = in_block;
    return seekInner(nextAddress_);
  }
  if (blockAddress_ > cachedAddress_ && blockLength_ > 0) cacheCurrent();
  nextAddress_ = blockAddress_ = address;
  blockOffset_ = in_block;
  blockLength_ = 0;
  return seekInner(address);
}

void BGZFHandle::fillAhead() {
  ReadAhead& ra = *readAhead_;
  if (ra.queue.empty()) {
    ra.pos = nextAddress_;
    ra.stopped = false;
  }
  while (!ra.stopped && !ra.free.empty()) {
    AheadSlot* slot = ra.free.front();
    ra.free.pop_front();
    slot->address = ra.pos;
    slot->flags = slot->code = 0;
    slot->claim.reset();
    slot->size = read_raw_block(inner_, slot->raw, &slot->flags, &slot->code);
    if (slot->size <= 0) {
      ra.stopped = true;
    } else {
      slot->next = ra.pos + slot->size;
      ra.pos = slot->next;
      auto claim = std::make_shared<TaskClaim>();
      slot->claim = claim;
      // With no pool thread free (every one reading a stream of its own, as
      // the walkers of a traversal do), the task would only sit in the queue
      // until this thread inflates the block itself: leave it unqueued.
      if (ra.pool->spare_threads() > 0)
        slot->done = ra.pool->submit([slot, claim] {
          if (claim->taken.exchange(true, std::memory_order_acq_rel)) return;
          slot->flags = inflate_block(slot->decompressor.get(), slot->raw, slot->size, slot->out, &slot->length);
        });
      else
        slot->done = std::future<void>();
    }
    ra.queue.push_back(slot);
  }
}

void BGZFHandle::cancelReadAhead(bool reposition) {
  if (!readAhead_ || readAhead_->queue.empty()) return;
  ReadAhead& ra = *readAhead_;
  for (AheadSlot* slot : ra.queue) {
    // The task writes into the slot: it must be over before the slot is reused.
    settle_task(slot->claim, slot->done);
    ra.free.push_back(slot);
  }
  ra.queue.clear();
  ra.stopped = false;
  if (reposition) seekInner(nextAddress_);
}

int BGZFHandle::loadNext() {
  if (!readAhead_) return readBlock();
  if (errorFlags_) return -1;
  if (blockLength_ > 0) blockOffset_ = 0;
  if (nextAddress_ == cachedAddress_ && cachedLength_ > 0) return readBlock();
  ReadAhead& ra = *readAhead_;
  if (!ra.queue.empty() && ra.queue.front()->address != nextAddress_) {
    cancelReadAhead(true);
    if (errorFlags_) return -1;
  }
  if (ra.queue.empty()) fillAhead();
  AheadSlot* slot = ra.queue.front();
  ra.queue.pop_front();
  ra.free.push_back(slot);
  if (slot->size > 0) {
    bool here = finish_task(slot->claim, slot->done, [slot] {
      slot->flags = inflate_block(slot->decompressor.get(), slot->raw, slot->size, slot->out, &slot->length);
    });
    note_inline(here, ra.inlineStreak, ra.slots.size(), ra.pool);
  }
  if (slot->size < 0 || slot->flags) {
    errorFlags_ |= slot->flags;
    if (slot->flags & kIOError) error_ = slot->code;
    return -1;
  }
  if (cachedAddress_ < blockAddress_ && blockLength_ > 0) cacheCurrent();
  blockAddress_ = nextAddress_;
  blockLength_ = 0;
  if (slot->size == 0) {
    if (blockOffset_ > 0) {
      errorFlags_ |= kOffsetError;
      return -1;
    }
    return 0;
  }
  std::swap(blockBuffer_, slot->out);
  blockLength_ = slot->length;
  nextAddress_ = slot->next;
  fillAhead();
  if (blockOffset_ > blockLength_) {
    errorFlags_ |= kOffsetError;
    return -1;
  }
  return 1;
}

int BGZFHandle::check_eof() {
  if (!inner_ || rw_mode() || closed_) return 0;
  int64_t size = inner_->size();
  if (size < kEOFBlockSize) return 0;
  int64_t here = inner_->seek(0, SEEK_CUR);
  if (here < 0 || inner_->seek(size - kEOFBlockSize, SEEK_SET) < 0) return 0;
  uint8_t tail[kEOFBlockSize];
  int64_t n = inner_->read(tail, kEOFBlockSize);
  inner_->seek(here, SEEK_SET);
  return n == kEOFBlockSize && memcmp(tail, kEOFBlock, kEOFBlockSize) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- writing

int BGZFHandle::compressBlock(libdeflate_compressor* c, int level, const uint8_t* data, int len,
                              uint8_t* out) {
  memcpy(out, kHeaderTemplate, sizeof kHeaderTemplate);
  uint8_t* body = out + kHeaderSize;
  size_t produced = 0;
  if (level != 0 && c) produced = libdeflate_deflate_compress(c, data, static_cast<size_t>(len), body, kDeflateRoom);
  if (produced == 0) {
    // Level 0, or data that would not shrink into the block: one final stored
    // deflate block (BFINAL, type 00, LEN, NLEN, the bytes).
    if (len > 0xffff || len + 5 > kDeflateRoom) return -1;
    body[0] = 1;
    le::wr16(body + 1, static_cast<uint32_t>(len));
    le::wr16(body + 3, static_cast<uint32_t>(~len & 0xffff));
    memcpy(body + 5, data, static_cast<size_t>(len));
    produced = static_cast<size_t>(len) + 5;
  }
  uint8_t* trailer = body + produced;
  le::wr32(trailer, static_cast<uint32_t>(fast_crc32(0, data, static_cast<size_t>(len))));
  le::wr32(trailer + 4, static_cast<uint32_t>(len));
  int total = static_cast<int>(produced) + kHeaderSize + kTrailerSize;
  le::wr16(out + 16, static_cast<uint32_t>(total - 1));
  return total;
}

int BGZFHandle::writeRaw(const uint8_t* data, int64_t len) {
  if (inner_->write(data, len) != len) {
    errorFlags_ |= kIOError;
    error_ = inner_->error();
    return -1;
  }
  return 0;
}

int64_t BGZFHandle::write(const void* buf, int64_t count) {
  if (!rw_mode() || !inner_ || closed_) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (errorFlags_) return -1;
  if (count <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  int64_t left = count;
  while (left > 0) {
    int n = static_cast<int>(std::min<int64_t>(left, kMaxBlockData - blockOffset_));
    memcpy(blockBuffer_ + blockOffset_, in, static_cast<size_t>(n));
    blockOffset_ += n;
    in += n;
    left -= n;
    if (blockOffset_ == kMaxBlockData && flush() < 0) return -1;
  }
  return count;
}

int BGZFHandle::ensure_space(int64_t n) {
  if (n + blockOffset_ > kMaxBlockData) return flush();
  return 0;
}

int BGZFHandle::flushInline() {
  int size = compressBlock(compressor_, level_, blockBuffer_, blockOffset_, compressedBuffer_);
  if (size < 0) {
    errorFlags_ |= kZlibError;
    return -1;
  }
  if (writeRaw(compressedBuffer_, size) < 0) return -1;
  // A pool without usable threads compresses inline, but whoever asked for
  // the pool still needs every block's address.
  if (blockCallback_) blockCallback_(callbackArg_, blocksWritten_, static_cast<uint64_t>(blockAddress_));
  blockAddress_ += size;
  blocksWritten_++;
  blocksHandedOut_++;
  blockOffset_ = 0;
  return 0;
}

int BGZFHandle::writeOutBlock(Block* b) {
  int level = level_;
  bool here = finish_task(b->claim, b->done, [b, level] {
    b->outLength = compressBlock(b->compressor.get(), level, b->in, b->inLength, b->out);
  });
  note_inline(here, pipeline_->inlineStreak, pipeline_->blocks.size(), pipeline_->pool);
  if (b->outLength < 0) {
    errorFlags_ |= kZlibError;
    return -1;
  }
  if (writeRaw(b->out, b->outLength) < 0) return -1;
  if (blockCallback_) blockCallback_(callbackArg_, blocksWritten_, static_cast<uint64_t>(blockAddress_));
  blockAddress_ += b->outLength;
  blocksWritten_++;
  b->outLength = 0;
  return 0;
}

int BGZFHandle::flush() {
  if (!rw_mode() || !inner_ || closed_) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (errorFlags_) return -1;
  if (blockOffset_ == 0) return 0;
  if (!pipeline_ || pipeline_->blocks.empty()) return flushInline();

  Pipeline& p = *pipeline_;
  Block* b;
  if (!p.free.empty()) {
    b = p.free.front();
    p.free.pop_front();
  } else {
    b = p.pending.front();
    assert(b);
    p.pending.pop_front();
    p.free.push_back(b);  // owned by the pipeline whatever happens below
    if (writeOutBlock(b) < 0) return -1;
    p.free.pop_back();
  }
  std::swap(blockBuffer_, b->in);
  b->inLength = blockOffset_;
  int level = level_;
  auto claim = std::make_shared<TaskClaim>();
  b->claim = claim;
  b->done = p.pool->submit([b, level, claim] {
    if (claim->taken.exchange(true, std::memory_order_acq_rel)) return;
    b->outLength = compressBlock(b->compressor.get(), level, b->in, b->inLength, b->out);
  });
  p.pending.push_back(b);
  blockOffset_ = 0;
  blocksHandedOut_++;
  return 0;
}

int BGZFHandle::drainPipeline() {
  if (!pipeline_) return 0;
  Pipeline& p = *pipeline_;
  while (!p.pending.empty()) {
    Block* b = p.pending.front();
    p.pending.pop_front();
    p.free.push_back(b);
    if (writeOutBlock(b) < 0) return -1;
  }
  return 0;
}

void BGZFHandle::releasePipeline() {
  if (!pipeline_) return;
  // Tasks still in flight own pointers into their blocks: let them finish.
  for (Block* b : pipeline_->pending) settle_task(b->claim, b->done);
  pipeline_.reset();
}

int BGZFHandle::flushAll() {
  if (drainPipeline() < 0) return -1;
  if (blockOffset_ > 0 && flushInline() < 0) return -1;
  return 0;
}

int BGZFHandle::set_threads(thread_coop* pool, BlockCallback callback, void* arg, size_t ahead) {
  if (!rw_mode()) {
    if (!inner_ || closed_) return 0;
    cancelReadAhead(true);
    readAhead_.reset();
    if (!pool || errorFlags_) return errorFlags_ ? -1 : 0;
    auto ra = std::make_unique<ReadAhead>();
    ra->pool = pool;
    // Two blocks per thread: a thread that finishes one finds the next queued.
    size_t n = ahead ? ahead : std::max<size_t>(2, 2 * pool_thread_count(pool));
    for (size_t i = 0; i < n; i++) {
      auto slot = std::make_unique<AheadSlot>();
      slot->decompressor.reset(libdeflate_alloc_decompressor());
      if (!slot->decompressor) continue;
      slot->raw = new uint8_t[kMaxBlockSize];
      slot->out = new uint8_t[kMaxBlockSize];
      ra->free.push_back(slot.get());
      ra->slots.push_back(std::move(slot));
    }
    if (!ra->slots.empty()) readAhead_ = std::move(ra);
    return 0;
  }
  int r = 0;
  if (pipeline_) {
    r = drainPipeline();
    releasePipeline();
    blockCallback_ = nullptr;
    callbackArg_ = nullptr;
  }
  if (r < 0) return -1;
  if (!pool) return 0;
  auto p = std::make_unique<Pipeline>();
  p->pool = pool;
  // Two blocks per thread: a thread that finishes one finds the next queued
  // while the writer is busy handing over or writing out.
  size_t n = 2 * pool_thread_count(pool);
  if (ahead && ahead < n) n = ahead;
  for (size_t i = 0; i < n; i++) {
    auto b = std::make_unique<Block>();
    if (level_ != 0) {
      b->compressor.reset(libdeflate_alloc_compressor(deflate_codec_level(level_)));
      if (!b->compressor) continue;
    }
    b->in = new uint8_t[kMaxBlockSize];
    b->out = new uint8_t[kMaxBlockSize];
    p->free.push_back(b.get());
    p->blocks.push_back(std::move(b));
  }
  pipeline_ = std::move(p);
  blockCallback_ = callback;
  callbackArg_ = arg;
  return 0;
}

int BGZFHandle::drain() {
  if (!rw_mode() || !inner_ || closed_) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (errorFlags_) return -1;
  return drainPipeline();
}

int64_t BGZFHandle::tell_pending() const {
  return -static_cast<int64_t>((blocksHandedOut_ << 16) + static_cast<uint64_t>(blockOffset_));
}

int BGZFHandle::close() {
  if (!inner_ || closed_) return 0;
  int r = 0;
  if (rw_mode()) {
    if (flush() < 0) r = -1;
    if (pipeline_) {
      if (r == 0 && drainPipeline() < 0) r = -1;
      releasePipeline();
      blockCallback_ = nullptr;
      callbackArg_ = nullptr;
    }
    // A stream that failed gets no end-of-file marker: it must not look
    // complete.
    if (r == 0 && writeRaw(kEOFBlock, kEOFBlockSize) < 0) r = -1;
    if (r == 0 && inner_->flush() != 0) {
      errorFlags_ |= kIOError;
      error_ = inner_->error();
      r = -1;
    }
  }
  cancelReadAhead(false);
  readAhead_.reset();
  endCodec();
  resetCodec();
  closed_ = true;
  if (inner_->close() != 0) {
    if (r == 0) {
      errorFlags_ |= kIOError;
      error_ = inner_->error();
    }
    r = -1;
  }
  return r;
}

// ---------------------------------------------------------------- raw copies

int BGZFHandle::copy(IOHandle* src_handle, int64_t begin, int64_t end, BlockMap* map) {
  auto* src = dynamic_cast<BGZFHandle*>(src_handle);
  if (!src || src->rw_mode()) {
    error_ = EINVAL;
    return -1;
  }
  if (!rw_mode() || !inner_ || closed_) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (end <= begin) return 0;
  src->cancelReadAhead(true);
  // Raw blocks go straight to the inner stream: everything still being
  // compressed must land first.
  if (drainPipeline() < 0) return -3;
  if (src->seek(begin, SEEK_SET) < 0) return -2;
  const int64_t end_address = end >> 16;
  const int32_t end_offset = static_cast<int32_t>(end & 0xffff);
  const int32_t begin_offset = static_cast<int32_t>(begin & 0xffff);

  if (begin_offset > 0) {
    if (src->blockLength_ == 0 && src->readBlock() <= 0) {
      if (!src->errorFlags_) src->errorFlags_ |= kOffsetError;
      return -2;
    }
    bool same_block = end_address == src->blockAddress_;
    int32_t stop = same_block ? end_offset : src->blockLength_;
    if (stop > src->blockLength_ || stop < begin_offset) {
      src->errorFlags_ |= kOffsetError;
      return -2;
    }
    int32_t n = stop - begin_offset;
    if (blockOffset_ + n > kMaxBlockData && flushAll() < 0) return -3;
    if (map) map->emplace(begin, blockAddress_ << 16 | blockOffset_);
    if (write(src->blockBuffer_ + begin_offset, n) < 0) return -3;
    if (same_block) {
      src->blockOffset_ += n;
      if (src->blockOffset_ == src->blockLength_) src->leaveExhaustedBlock();
      return 0;
    }
    src->blockOffset_ = src->blockLength_;
    src->leaveExhaustedBlock();
  }

  if (flushAll() < 0) return -3;
  if (map) map->emplace(src->blockAddress_ << 16, blockAddress_ << 16);
  if (src->seekInner(src->blockAddress_) < 0) return -2;
  src->blockLength_ = 0;
  src->blockOffset_ = end_offset;
  src->nextAddress_ = end_address;
  while (src->blockAddress_ < end_address) {
    int size = src->readRawBlock(compressedBuffer_);
    if (size == 0) src->errorFlags_ |= kIOError;  // ended before `end`
    if (size <= 0) return -2;
    src->blockAddress_ += size;
    if (writeRaw(compressedBuffer_, size) < 0) return -3;
    blockAddress_ += size;
  }
  if (src->blockAddress_ != end_address) {
    // `end` does not name a block boundary of this stream.
    src->errorFlags_ |= kOffsetError;
    return -2;
  }
  if (end_offset > 0) {
    if (src->readBlock() <= 0) {
      if (!src->errorFlags_) src->errorFlags_ |= kOffsetError;
      return -2;
    }
    if (write(src->blockBuffer_, end_offset) < 0) return -3;
  }
  return 0;
}

int BGZFHandle::appendRest(BGZFHandle* dest) {
  if (rw_mode() || !inner_ || closed_ || !dest || !dest->rw_mode()) {
    errorFlags_ |= kUsageError;
    return -1;
  }
  if (errorFlags_) return -1;
  cancelReadAhead(true);
  if (errorFlags_) return -1;
  if (dest->drainPipeline() < 0) return -1;
  if (blockLength_ == 0 && blockOffset_ > 0 && readBlock() < 0) return -1;
  if (blockLength_ > blockOffset_) {
    if (dest->write(blockBuffer_ + blockOffset_, blockLength_ - blockOffset_) < 0) return -1;
    blockOffset_ = blockLength_;
  }
  if (blockLength_ > 0) leaveExhaustedBlock();
  if (dest->flushAll() < 0) return -1;
  while (true) {
    int size = readRawBlock(dest->compressedBuffer_);
    if (size < 0) return -1;
    if (size == 0) break;
    blockAddress_ += size;
    nextAddress_ = blockAddress_;
    if (dest->writeRaw(dest->compressedBuffer_, size) < 0) return -1;
    dest->blockAddress_ += size;
  }
  return 0;
}

// ---------------------------------------------------------------- probing

int is_bgzf_file(const char* path) {
  // Raw bytes: a ".gz" name would otherwise be read through a BGZF layer.
  std::unique_ptr<IOHandle> h(IOHandle::create_unwrapped(path, "r"));
  if (!h) return 0;
  uint8_t head[kHeaderSize];
  if (h->read(head, kHeaderSize) != kHeaderSize) return 0;
  return memcmp(head, kHeaderTemplate, sizeof kHeaderTemplate) == 0 ? 1 : 0;
}
