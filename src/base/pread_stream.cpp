/*
 * Gives a caller a separate read-only stream over an open descriptor. open_pread_stream checks the
 * file, allocates a cookie and a buffer and hands the cookie to fopencookie; stdio then calls the
 * cookie functions, which keep the position in the cookie. The descriptor belongs to the original
 * stream, which must stay open while the new one is read.
 */
#include "base/pread_stream.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

struct PreadCookie {
  int fd;         // shared with the original stream, never closed here
  int bufsize;
  char* buffer;   // owned
  int64_t offset;
  int64_t size;   // file size when the stream was opened
};

ssize_t cookie_read(void* c, char* buf, size_t n) {
  auto* p = static_cast<PreadCookie*>(c);
  ssize_t got = pread(p->fd, buf, n, p->offset);
  if (got > 0) p->offset += got;
  return got;
}

int cookie_seek(void* c, off64_t* pos, int whence) {
  auto* p = static_cast<PreadCookie*>(c);
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = *pos; break;
    case SEEK_CUR: target = p->offset + *pos; break;
    case SEEK_END: target = p->size + *pos; break;
    default: target = p->offset; break;
  }
  // The end itself is a valid target: with size 100, 100 is accepted and 101 fails, leaving the
  // offset as it was.
  if (target < 0 || target > p->size) {
    errno = EINVAL;
    return -1;
  }
  p->offset = target;
  *pos = target;
  return 0;
}

int cookie_close(void* c) {
  auto* p = static_cast<PreadCookie*>(c);
  std::free(p->buffer);
  delete p;
  return 0;
}

}  // namespace

FILE* open_pread_stream(FILE* file, int bufsize) {
  const int fd = fileno(file);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = ESPIPE;
    return nullptr;
  }
  if (bufsize <= 0) bufsize = 65536;
  auto* cookie = new (std::nothrow) PreadCookie{fd, bufsize, nullptr, 0, int64_t(st.st_size)};
  if (!cookie) {
    errno = ENOMEM;
    return nullptr;
  }
  cookie->buffer = static_cast<char*>(std::malloc(size_t(bufsize)));
  if (!cookie->buffer) {
    delete cookie;
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t io = {cookie_read, nullptr, cookie_seek, cookie_close};
  FILE* f = fopencookie(cookie, "r", io);
  // Without a stream the close hook never runs, so both allocations are freed by hand.
  if (!f) {
    std::free(cookie->buffer);
    delete cookie;
    return nullptr;
  }
  // setvbuf must come before the first read; cookie_close frees this buffer.
  setvbuf(f, cookie->buffer, _IOFBF, size_t(bufsize));
  return f;
}
