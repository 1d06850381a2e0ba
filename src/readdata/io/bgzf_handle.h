// BGZF streams: a series of independent gzip members ("blocks") of at most
// 65280 data bytes each, so any position of the uncompressed stream is named by
// a 64-bit virtual offset (block address << 16 | offset in the block) and
// reached by inflating one block. BAM files, tabix indexes and compressed VCF
// are read and written through it.
//
// Reading checks every block: gzip magic, the BC extra field, the deflate
// data, ISIZE and the CRC-32. Any failure sets a bit of error() and makes the
// call return -1; strerror() names the cause ("truncated file", "corrupted or
// invalid header", "zlib error", "CRC mismatch", ...). Callers word their own
// messages with the file name. Failures are sticky: once error() is non-zero,
// later reads, writes and flushes fail too, so no caller goes on with data
// after a damaged block.
//
// Writing can hand block compression to a thread_coop (set_threads); blocks
// still reach the inner stream in the order they were filled, and the output
// is byte-identical whatever the number of threads. Reading can inflate the
// following blocks ahead on the pool the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "readdata/io/iohandle.h"

class thread_coop;
struct libdeflate_compressor;
struct libdeflate_decompressor;

class BGZFHandle : public IOHandle {
 public:
  // Bits of error() (the errorFlags value).
  static constexpr int kZlibError = 1;     // deflate/inflate failed, or ISIZE disagrees
  static constexpr int kHeaderError = 2;   // bad or short block header
  static constexpr int kIOError = 4;       // inner stream failure; cause in the inner error
  static constexpr int kUsageError = 8;    // wrong direction, bad mode, bad whence
  static constexpr int kCRCError = 16;     // data does not match the block's CRC-32
  static constexpr int kOffsetError = 32;  // in-block offset beyond the block's data

  static constexpr int kMaxBlockData = 0xff00;   // data bytes the writer puts in a block
  static constexpr int kMaxBlockSize = 0x10000;  // largest block, compressed or not
  static constexpr int kEOFBlockSize = 28;
  static const uint8_t kEOFBlock[kEOFBlockSize];

  // Reports block `block_number` (0-based, in fill order) landing at file
  // offset `address` of the inner stream. Runs on the writing thread, in order.
  using BlockCallback = void (*)(void* arg, uint64_t block_number, uint64_t address);

  // Unopened; open_file follows.
  BGZFHandle();
  // Takes over an open stream (owned from now on); the direction follows it.
  // A null stream leaves the handle unopened.
  explicit BGZFHandle(IOHandle* inner);
  // Closes like close() ignoring failures, then deletes the inner stream.
  ~BGZFHandle() override;

  // Mode: any 'r'/'R' reads, else any 'w'/'W' writes. Writing: the first
  // decimal number in the mode is the level (outside 0..9: default), a 'u'
  // anywhere means level 0 (stored). "-" is standard input or output. A name
  // ending in ".gz" is opened raw (compressed once). 0 or -1.
  int open_file(const char* path, const char* mode);
  // (Re)starts the codec state and clears positions, counters, cache and
  // callback; sets the inner stream's buffer to 64 KiB. 0 or -1.
  int initStream();

  IOHandle* dup() override;
  IOHandle* open(const char* path, const char* mode) override;
  // Writing: finishes the block, drains the pool pipeline, appends the 28-byte
  // end-of-file block and flushes. Then closes the inner stream. 0 or -1.
  int close() override;
  int set_buffer_size(uint64_t size) override;
  int64_t read(void* buf, int64_t count) override;
  int64_t write(const void* buf, int64_t count) override;
  // seek(0, SEEK_CUR) returns the virtual offset (writing: of the next block to
  // reach the inner stream, which lags in pool mode). Otherwise only SEEK_SET
  // on a reading handle, to a virtual offset; returns 0 or -1.
  int64_t seek(int64_t offset, int whence) override;
  int64_t read_until(void* buf, int64_t count, int delim) override;
  // Finishes the current block (compressed inline or handed to the pool).
  int flush() override;
  // Copies the virtual-offset range [begin, end) of a reading BGZFHandle
  // `src`, moving whole blocks without recompression. `map` receives at most
  // two entries (source virtual offset -> destination virtual offset). Waits
  // for blocks still being compressed first, so order is kept. 0, -1 (bad
  // source), -2 (read failure), -3 (write failure).
  int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;
  int64_t size() override;  // the inner stream's size
  int error() const override;  // the error bits, 0 when healthy
  const char* strerror() const override;

  // Finishes the current block when n more bytes would not fit into it, so a
  // record of n bytes starts a new block rather than straddling two.
  int ensure_space(int64_t n);
  // Writing: compress blocks on `pool` (null: inline from now on), reporting
  // each written block to `callback`, at most `ahead` blocks in flight (0: two
  // per pool thread). Any previous pipeline is drained first.
  // Reading: inflate the blocks that follow the current one ahead of time on
  // `pool` (null: stop), at most `ahead` blocks (0: two per pool thread);
  // seeks and raw copies discard what was read ahead. 0 or -1.
  int set_threads(thread_coop* pool, BlockCallback callback = nullptr, void* arg = nullptr, size_t ahead = 0);
  // Provisional position of the next byte in pool mode: -((block number << 16)
  // + offset). The callback later gives the block's address.
  int64_t tell_pending() const;
  // Writing: writes every block handed to the pool and keeps the one being
  // filled, so seek(0, SEEK_CUR) is exact again and the pool stays. 0 or -1.
  int drain();
  // 1 when the inner stream ends with the end-of-file block, else 0.
  int check_eof();
  // Copies everything from this reading handle's position to its end into
  // `dest` (the rest of the current block through dest's write, the following
  // blocks raw). 0 or -1.
  int appendRest(BGZFHandle* dest);
  // Makes the block at the next address current. 1 loaded, 0 end of data, -1.
  int readBlock();

  IOHandle* inner() const { return inner_; }
  int level() const { return level_; }

 private:
  struct Block;
  struct Pipeline;
  struct AheadSlot;
  struct ReadAhead;

  void resetCodec();
  bool startCodec();
  void endCodec();
  // Compresses `len` bytes of `data` into `out` (room kMaxBlockSize); returns
  // the block size or -1.
  static int compressBlock(libdeflate_compressor* c, int level, const uint8_t* data, int len,
                           uint8_t* out);
  int writeRaw(const uint8_t* data, int64_t len);
  int writeOutBlock(Block* b);
  int drainPipeline();
  void releasePipeline();
  int flushInline();
  // Writes every pending and the current block to the inner stream, so raw
  // blocks appended next land after them.
  int flushAll();
  // Reads the block at the inner stream's position into `buf`; returns its
  // size, 0 at the end of the data, or -1 (error bits set on this handle).
  int readRawBlock(uint8_t* buf);
  int inflateBlock(const uint8_t* raw, int size);
  void cacheCurrent();
  void swapWithCache();
  void leaveExhaustedBlock();
  int seekInner(int64_t address);
  // readBlock through the read-ahead queue when there is one.
  int loadNext();
  void fillAhead();
  // Waits for read-ahead tasks and empties the queue; with `reposition` the
  // inner stream goes back to nextAddress_.
  void cancelReadAhead(bool reposition);
  template <bool kUntil>
  int64_t readImpl(void* buf, int64_t count, int delim);

  IOHandle* inner_ = nullptr;
  int errorFlags_ = 0;
  int level_ = -1;
  libdeflate_compressor* compressor_ = nullptr;
  libdeflate_decompressor* decompressor_ = nullptr;
  uint8_t* blockBuffer_ = nullptr;
  uint8_t* compressedBuffer_ = nullptr;
  int32_t blockLength_ = 0;
  int32_t blockOffset_ = 0;
  int64_t blockAddress_ = 0;
  int64_t nextAddress_ = 0;
  uint8_t* cachedBuffer_ = nullptr;
  int32_t cachedLength_ = 0;
  int64_t cachedAddress_ = 0;
  int64_t cachedNext_ = 0;
  uint64_t blocksHandedOut_ = 0;
  uint64_t blocksWritten_ = 0;
  BlockCallback blockCallback_ = nullptr;
  void* callbackArg_ = nullptr;
  std::unique_ptr<Pipeline> pipeline_;
  std::unique_ptr<ReadAhead> readAhead_;
  bool closed_ = false;
};

// 1 when `path` opens and its first 16 bytes are a BGZF block header as this
// system and the standard tools write it (mtime 0, xfl 0, OS 255), else 0.
int is_bgzf_file(const char* path);
