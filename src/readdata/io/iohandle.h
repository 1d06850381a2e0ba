// Byte streams: every file the system reads or writes goes through IOHandle.
//
// Contract shared by every kind (local files, standard streams, remote
// objects, BGZF layered over any of these):
// - A handle moves data in one direction only, fixed when it is made
//   (rw_mode() true: writes).
// - Failures return -1 (null for dup/open) and keep an errno-style code in
//   error(); the code is sticky: no later operation clears it, and close()
//   reports -1 while it is set. strerror() gives its text for messages such
//   as "Failed to open file %s: %s\n".
// - Using a handle in the wrong direction, or after close, fails with EBADF.
// - A handle is used by one thread at a time. Threads reading one file in
//   parallel each take their own handle with dup().
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>

// Source-to-destination offsets recorded by IOHandle::copy: the BGZF form
// inserts (source virtual offset -> destination virtual offset) for the
// places where the copied range starts and where raw block copying starts, so
// index builders can translate positions of copied data. Insertion never
// replaces an existing key.
using BlockMap = std::map<int64_t, int64_t>;

class IOHandle {
 public:
  // Bits of the mode byte.
  static constexpr uint8_t kWriteMode = 1;   // set: the handle writes
  static constexpr uint8_t kPositional = 2;  // set: positioned I/O, shared descriptor untouched

  IOHandle() = default;
  virtual ~IOHandle() = default;
  IOHandle(const IOHandle&) = delete;
  IOHandle& operator=(const IOHandle&) = delete;

  // A second, independent reading handle over the same source, with its own
  // position (starting at 0) and buffer. Null with EBADF for writing handles or
  // handles without a source. Caller owns the result.
  virtual IOHandle* dup() = 0;
  // Called on a prototype of a kind: opens `path` as a new handle of the same
  // kind; the prototype is unchanged. Mode "r" read, "w" write (create or
  // truncate), "q" read without blocking. Null on failure (errno is set).
  virtual IOHandle* open(const char* path, const char* mode) = 0;
  // Flushes pending output and releases the source. 0, or -1 when error() is
  // set (now or earlier).
  virtual int close() = 0;
  // Replaces the transfer buffer (size 0 keeps it), dropping unread buffered
  // bytes: call right after opening. Writing handles flush first. 0 or -1.
  virtual int set_buffer_size(uint64_t size);
  // Up to count bytes; fewer only at the end of the data; 0 at the end or for
  // count 0; -1 on failure.
  virtual int64_t read(void* buf, int64_t count) = 0;
  // All count bytes (returns count) or -1.
  virtual int64_t write(const void* buf, int64_t count) = 0;
  // whence: SEEK_SET, SEEK_CUR, SEEK_END. Returns the new position or -1
  // (EINVAL for a target outside [0, size], EBADF where the kind cannot seek).
  // seek(0, SEEK_CUR) is "tell" and works on every open handle.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  // Like read, but stops right after the first `delim`, which is copied. No
  // terminating zero is added.
  virtual int64_t read_until(void* buf, int64_t count, int delim) = 0;
  // Hands pending output to the source. 0 or -1.
  virtual int flush() = 0;
  // Appends the source's bytes [begin, end) to this handle. 0; -2 on a read
  // failure; -3 on a write failure; a source that ends early stops the copy
  // with 0. Only the BGZF form fills `map` (may be null).
  virtual int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map);
  // Total size of the source in bytes, -1 when unknown.
  virtual int64_t size();
  // The errno-style code of the first failure, 0 when healthy.
  virtual int error() const;
  // Text for error().
  virtual const char* strerror() const;

  // Formats and writes; returns the result of the final write (-1 on failure).
  int vprintf(const char* fmt, va_list ap);
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes the characters of s (no newline added); returns write's result.
  int puts(const char* s);

  bool rw_mode() const { return (mode_ & kWriteMode) != 0; }
  bool positional() const { return (mode_ & kPositional) != 0; }

  // Opens a path or URL by its scheme: "s3://" and "http://"/"https://" name
  // remote objects, anything else (upper-case scheme spellings included) a
  // local file. A name whose last component's
  // last extension is exactly "gz" is wrapped in a BGZFHandle that owns the
  // opened stream. Null when the name cannot be opened (errno set). Caller
  // owns the result.
  static IOHandle* create(const char* name, const char* mode);
  // The same dispatch without the BGZF layer: the raw bytes of the name.
  static IOHandle* create_unwrapped(const char* name, const char* mode);
  // Size of a name in bytes (for ".gz" names the compressed size), -1 when it
  // cannot be opened.
  static int64_t file_size(const char* name);

  // Opener of one remote scheme: returns a new handle or null (errno set).
  using SchemeOpener = IOHandle* (*)(const char* name, const char* mode);
  // Makes names starting with `prefix` (for example "s3://") open through
  // `opener`. Called from static initialisers of the libraries that implement
  // remote access, so this layer needs no knowledge of them; a later
  // registration of the same prefix replaces the earlier.
  static void register_scheme(const char* prefix, SchemeOpener opener);

 protected:
  uint8_t mode_ = 0;
  int32_t error_ = 0;
};

// A handle that transfers through one owned buffer; the base of the local and
// remote kinds. Subclasses supply fill() (read side) and flush() (write side).
class BufferIOHandle : public IOHandle {
 public:
  BufferIOHandle(bool write, uint64_t buffer_size);
  ~BufferIOHandle() override;

  int set_buffer_size(uint64_t size) override;
  int64_t read(void* buf, int64_t count) override;
  int64_t write(const void* buf, int64_t count) override;
  int64_t read_until(void* buf, int64_t count, int delim) override;

  // Refills the read buffer from the source at `offset_`; 0 (available may
  // stay 0 at the end of the data) or -1.
  virtual int fill() = 0;

  // Current position: offset - available (reading), offset + pending (writing).
  int64_t tell() const;
  // For kinds with their own seek: moves inside the buffered window without
  // I/O, otherwise drops the buffer so the next fill() starts at target.
  void seek_buffer(int64_t target);

 protected:
  uint8_t* buffer_ = nullptr;
  uint8_t* cursor_ = nullptr;
  uint64_t buffer_size_ = 0;
  // Reading: buffered bytes not yet handed out. Writing: free space left.
  int64_t available_ = 0;
  // Reading: file offset just past the last buffered byte. Writing: file
  // offset of the buffer's first byte.
  int64_t offset_ = 0;

 private:
  int64_t copy_out(void* buf, int64_t count, int delim);
};

// A handle over a file descriptor (local files, standard input and output).
// Buffer 16 KiB. The size is measured once when the handle is made.
class POSIXIOHandle : public BufferIOHandle {
 public:
  static constexpr uint64_t kBufferSize = 16384;

  // Takes the descriptor over (closed by close() unless positional); -1 makes
  // a prototype for open().
  explicit POSIXIOHandle(int fd = -1, bool write = false);
  ~POSIXIOHandle() override;  // flushes and closes like close()

  IOHandle* dup() override;
  IOHandle* open(const char* path, const char* mode) override;
  int close() override;
  int64_t read(void* buf, int64_t count) override;
  int64_t write(const void* buf, int64_t count) override;
  int64_t seek(int64_t offset, int whence) override;
  int64_t read_until(void* buf, int64_t count, int delim) override;
  int flush() override;
  int64_t size() override;
  int fill() override;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int64_t file_size_ = -1;
};
