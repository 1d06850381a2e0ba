/*
 * Implements buffered byte streams over file descriptors and decides which kind of stream a name
 * opens. A name goes through create and create_unwrapped to a registered remote opener or a
 * POSIXIOHandle, with a BGZF layer on top for gz names. BufferIOHandle copies between the caller
 * and one buffer, while the subclass's fill and flush move that buffer from and to the source.
 * Both halves share cursor_, available_ and offset_, whose meaning depends on the direction, so a
 * change to one must keep the others in step.
 */
#include "readdata/io/iohandle.h"
#include "output/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/io/bgzf_handle.h"

// ---------------------------------------------------------------- IOHandle

int IOHandle::set_buffer_size(uint64_t) { return 0; }

int IOHandle::copy(IOHandle* src, int64_t begin, int64_t end, BlockMap*) {
  uint8_t buf[1024];
  src->seek(begin, SEEK_SET);
  while (begin < end) {
    // A range of 2500 bytes goes in pieces of 1024, 1024 and 452, so nothing past end is
    // requested.
    int64_t want = end - begin < static_cast<int64_t>(sizeof buf) ? end - begin : sizeof buf;
    int64_t got = src->read(buf, want);
    if (got < 0) return -2;
    if (got == 0) return 0;
    if (write(buf, got) < 0) return -3;
    begin += got;
  }
  return 0;
}

// Works through seek alone: notes the position, jumps to the end, then returns, so the caller's
// position is kept on kinds that can seek.
int64_t IOHandle::size() {
  int64_t here = seek(0, SEEK_CUR);
  int64_t end = seek(0, SEEK_END);
  seek(here, SEEK_SET);
  return end;
}

int IOHandle::error() const { return error_; }

const char* IOHandle::strerror() const { return ::strerror(error_); }

int IOHandle::vprintf(const char* fmt, va_list ap) {
  char local[1024];
  va_list again;
  // The first vsnprintf consumes ap, so a second formatting pass needs its own copy.
  va_copy(again, ap);
  int n = vsnprintf(local, sizeof local, fmt, ap);
  if (n < 0) {
    va_end(again);
    error_ = EINVAL;
    return -1;
  }
  int64_t r;
  // n excludes the terminating zero: 1023 characters still fit in local, 1024 need the heap
  // buffer.
  if (n < static_cast<int>(sizeof local)) {
    r = write(local, n);
  } else {
    std::unique_ptr<char[]> big(new char[static_cast<size_t>(n) + 1]);
    vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, again);
    r = write(big.get(), n);
  }
  va_end(again);
  return static_cast<int>(r);
}

int IOHandle::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vprintf(fmt, ap);
  va_end(ap);
  return r;
}

int IOHandle::puts(const char* s) { return static_cast<int>(write(s, static_cast<int64_t>(strlen(s)))); }

namespace {

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// The last extension of the last path component is exactly "gz".
bool names_gzip(const char* name) {
  // Cutting at the last slash first keeps a directory such as x.gz/data from matching; a.vcf.gz
  // matches, a.gz.tbi does not.
  const char* base = strrchr(name, '/');
  base = base ? base + 1 : name;
  const char* dot = strrchr(base, '.');
  return dot && strcmp(dot + 1, "gz") == 0;
}

}  // namespace

namespace {

// Openers stay in registration order and lookup takes the first prefix that matches, so of two
// overlapping prefixes the earlier one wins. The mutex guards both registration and lookup.
struct SchemeTable {
  std::mutex mutex;
  std::vector<std::pair<std::string, IOHandle::SchemeOpener>> openers;
};

// Function-local so registrations from any static initialiser find it built.
SchemeTable& scheme_table() {
  static SchemeTable table;
  return table;
}

}  // namespace

void IOHandle::register_scheme(const char* prefix, SchemeOpener opener) {
  SchemeTable& t = scheme_table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& e : t.openers) {
    if (e.first == prefix) {
      e.second = opener;
      return;
    }
  }
  t.openers.emplace_back(prefix, opener);
}

IOHandle* IOHandle::create_unwrapped(const char* name, const char* mode) {
  SchemeOpener remote = nullptr;
  {
    SchemeTable& t = scheme_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const auto& e : t.openers) {
      if (starts_with(name, e.first.c_str())) {
        remote = e.second;
        break;
      }
    }
  }
  // The opener was copied out so that it runs with the table unlocked; a slow open then blocks no
  // other thread.
  if (remote) return remote(name, mode);
  const bool creates = strchr(mode, 'w') && strcmp(name, "-") != 0;
  // What this run has written so far for one of its outputs is read back
  // from the output's temporary (output_file.h).
  if (!creates) return POSIXIOHandle().open(outputs::for_reading(name).c_str(), mode);
  // Created through the output type: an output of the run under its
  // temporary, any other local file entered in the cleanup registry before a
  // stop signal's cleanup can look.
  const int fd = outputs::open(name, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return nullptr;
  return new POSIXIOHandle(fd, true);
}

IOHandle* IOHandle::create(const char* name, const char* mode) {
  IOHandle* h = create_unwrapped(name, mode);
  if (!h) return nullptr;
  if (names_gzip(name)) return new BGZFHandle(h);
  return h;
}

int64_t IOHandle::file_size(const char* name) {
  // Mode q opens without blocking, so asking the size of a named pipe does not wait for a writer.
  std::unique_ptr<IOHandle> h(create(name, "q"));
  if (!h) return -1;
  return h->size();
}

// ---------------------------------------------------------------- BufferIOHandle

BufferIOHandle::BufferIOHandle(bool write, uint64_t buffer_size) {
  mode_ = write ? kWriteMode : 0;
  buffer_ = new uint8_t[buffer_size];
  buffer_size_ = buffer_size;
  cursor_ = buffer_;
  // A writer starts with the whole buffer free; a reader starts with nothing buffered, which makes
  // its first read call fill().
  available_ = write ? static_cast<int64_t>(buffer_size) : 0;
}

BufferIOHandle::~BufferIOHandle() { delete[] buffer_; }

// Writing with offset_ 16384 and 16000 of 16384 bytes free gives 16768; reading with offset_ 16384
// and 84 bytes left gives 16300.
int64_t BufferIOHandle::tell() const {
  return rw_mode() ? offset_ + static_cast<int64_t>(buffer_size_) - available_ : offset_ - available_;
}

void BufferIOHandle::seek_buffer(int64_t target) {
  // The buffered window runs from here up to offset_. With offset_ 16384, 100 bytes consumed and
  // 16284 left it starts at 0, so a seek to 50 only moves the cursor and leaves 16334 available.
  int64_t window_start = offset_ - (cursor_ - buffer_) - available_;
  if (!rw_mode() && target >= window_start && target < offset_) {
    cursor_ = buffer_ + (target - window_start);
    available_ = offset_ - target;
    return;
  }
  cursor_ = buffer_;
  available_ = 0;
  offset_ = target;
}

int BufferIOHandle::set_buffer_size(uint64_t size) {
  if (rw_mode() && flush() != 0) return -1;
  if (size != 0) {
    // Allocated before the old buffer is deleted, so a throwing new leaves the handle intact.
    uint8_t* fresh = new uint8_t[size];
    delete[] buffer_;
    buffer_ = fresh;
    buffer_size_ = size;
  }
  cursor_ = buffer_;
  // For a reader offset_ stays past the dropped bytes, so the next fill() continues after them.
  available_ = rw_mode() ? static_cast<int64_t>(buffer_size_) : 0;
  return 0;
}

// Copies out of the buffer, refilling as needed, until `count` bytes or, when
// delim >= 0, up to and including the first delim byte.
int64_t BufferIOHandle::copy_out(void* buf, int64_t count, int delim) {
  if (rw_mode()) {
    error_ = EBADF;
    return -1;
  }
  if (count <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buf);
  int64_t total = 0;
  while (true) {
    if (available_ == 0) {
      // A failed refill returns -1 even when earlier rounds already copied bytes into buf.
      if (fill() < 0) return -1;
      // Still empty after a successful fill means the end of the data: the short count is
      // returned, 0 if nothing was copied.
      if (available_ == 0) return total;
    }
    int64_t n = count - total < available_ ? count - total : available_;
    bool found = false;
    if (delim >= 0) {
      const void* hit = memchr(cursor_, delim, static_cast<size_t>(n));
      found = hit != nullptr;
      // The added 1 takes the delimiter along: a newline found at index 2 gives n = 3.
      if (found) n = static_cast<const uint8_t*>(hit) - cursor_ + 1;
    }
    memcpy(out + total, cursor_, static_cast<size_t>(n));
    cursor_ += n;
    available_ -= n;
    total += n;
    if (found || total == count) return total;
  }
}

int64_t BufferIOHandle::read(void* buf, int64_t count) { return copy_out(buf, count, -1); }

int64_t BufferIOHandle::read_until(void* buf, int64_t count, int delim) {
  // The mask keeps a negative char from being taken for the -1 that means no delimiter; -1 becomes
  // byte 255.
  return copy_out(buf, count, delim & 0xff);
}

int64_t BufferIOHandle::write(const void* buf, int64_t count) {
  if (!rw_mode()) {
    error_ = EBADF;
    return -1;
  }
  if (count <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  int64_t taken = 0;
  while (true) {
    // A full buffer is flushed only when more bytes arrive. Writing 40000 bytes into an empty
    // 16384-byte buffer flushes twice and leaves 7232 pending until a later flush or close.
    if (available_ == 0 && flush() < 0) return -1;
    int64_t n = count - taken < available_ ? count - taken : available_;
    memcpy(cursor_, in + taken, static_cast<size_t>(n));
    cursor_ += n;
    available_ -= n;
    taken += n;
    if (taken == count) return count;
  }
}

// ---------------------------------------------------------------- POSIXIOHandle

namespace {

// Gives -1 for descriptors that cannot seek, such as pipes. Otherwise the descriptor ends up at 0,
// matching the initial offset_ of a new handle.
int64_t measure_size(int fd) {
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  if (lseek(fd, 0, SEEK_SET) < 0) return -1;
  return end;
}

}  // namespace

POSIXIOHandle::POSIXIOHandle(int fd, bool write) : BufferIOHandle(write, kBufferSize), fd_(fd) {
  if (fd >= 0) file_size_ = measure_size(fd);
}

// The flush has to happen here, since the base destructor frees the buffer and has no descriptor.
// After an explicit close() this does nothing more.
POSIXIOHandle::~POSIXIOHandle() { close(); }

IOHandle* POSIXIOHandle::dup() {
  if (fd_ < 0 || rw_mode()) {
    error_ = EBADF;
    return nullptr;
  }
  // Built with -1 so the constructor does not measure, which would move the descriptor shared with
  // the original. The copy borrows that descriptor, so the original must stay open while the copy
  // is in use.
  auto* copy = new POSIXIOHandle(-1, false);
  copy->fd_ = fd_;
  copy->mode_ |= kPositional;
  // A status query leaves the shared descriptor's position alone.
  struct stat st;
  copy->file_size_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  return copy;
}

IOHandle* POSIXIOHandle::open(const char* path, const char* mode) {
  int flags;
  bool write = mode[0] == 'w';
  if (write)
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  else if (mode[0] == 'q')
    flags = O_RDONLY | O_NONBLOCK;
  else
    flags = O_RDONLY;
  // Written through outputs::open_file: "-" and /dev/stdout keep the
  // process's own descriptor.
  int fd = write ? outputs::open_file(path, flags) : ::open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return new POSIXIOHandle(fd, write);
}

int POSIXIOHandle::close() {
  if (fd_ >= 0) {
    if (rw_mode()) flush();
    // A positional copy leaves the descriptor to its owner. An error already recorded, for example
    // by the flush, is kept over the one from closing.
    if (!positional() && ::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  return error_ ? -1 : 0;
}

int64_t POSIXIOHandle::read(void* buf, int64_t count) {
  // Without this check a closed handle could still serve bytes left in its buffer.
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  return BufferIOHandle::read(buf, count);
}

int64_t POSIXIOHandle::read_until(void* buf, int64_t count, int delim) {
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  return BufferIOHandle::read_until(buf, count, delim);
}

int64_t POSIXIOHandle::write(const void* buf, int64_t count) {
  // Without this check a write after close would land in the buffer and report success.
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  return BufferIOHandle::write(buf, count);
}

int POSIXIOHandle::fill() {
  assert(!rw_mode());
  ssize_t n;
  do {
    // A positional handle names its offset in each call; the other relies on the descriptor's own
    // position, which therefore has to equal offset_ whenever fill() runs.
    n = positional() ? ::pread(fd_, buffer_, buffer_size_, offset_) : ::read(fd_, buffer_, buffer_size_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    return -1;
  }
  offset_ += n;
  available_ = n;
  cursor_ = buffer_;
  return 0;
}

int POSIXIOHandle::flush() {
  if (!rw_mode() || fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  int64_t pending = static_cast<int64_t>(buffer_size_) - available_;
  const uint8_t* p = buffer_;
  // The system may accept only part: with 1000 bytes pending and 600 taken, the next round sends
  // the other 400. With nothing pending no call is made.
  while (pending > 0) {
    ssize_t n = positional() ? ::pwrite(fd_, p, static_cast<size_t>(pending), offset_)
                             : ::write(fd_, p, static_cast<size_t>(pending));
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return -1;
    }
    p += n;
    pending -= n;
    offset_ += n;
  }
  cursor_ = buffer_;
  available_ = static_cast<int64_t>(buffer_size_);
  return 0;
}

int64_t POSIXIOHandle::seek(int64_t offset, int whence) {
  if (fd_ < 0) {
    error_ = EBADF;
    return -1;
  }
  // Answered before the checks below so that tell also works on writers and on pipes, whose size
  // is -1.
  if (whence == SEEK_CUR && offset == 0) return tell();
  if (rw_mode() || file_size_ < 0) {
    error_ = EBADF;
    return -1;
  }
  int64_t target = whence == SEEK_CUR ? offset + tell() : whence == SEEK_END ? offset + file_size_ : offset;
  // A target equal to the size is allowed; the next read then returns 0.
  if (target < 0 || target > file_size_) {
    error_ = EINVAL;
    return -1;
  }
  int64_t old_offset = offset_;
  seek_buffer(target);
  // Inside the window target is below offset_, so equality means the buffer was dropped and the
  // descriptor must follow. It is already in place when target equals the old offset_, and a
  // positional handle passes its offset to pread.
  if (offset_ == target && !positional() && target != old_offset) {
    if (lseek(fd_, target, SEEK_SET) < 0) {
      error_ = errno;
      return -1;
    }
  }
  return target;
}

int64_t POSIXIOHandle::size() { return file_size_; }
