/*
 * Reads a remote object through ranged GETs behind the buffered handle interface. open() sends a
 * HEAD to learn the length and passes the request, as redirects left it, to a new handle. seek()
 * checks positions against that length, and fill() fetches the next buffer at offset_, accepting
 * an answer when status, range and body size agree. A failed fill, a refused seek or a flush sets
 * error_, which makes close() return -1.
 */
#include "readdata/net/http_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_format.h"

HTTPFile::HTTPFile(HTTPClient* client, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), client_(client), auth_(auth) {}

HTTPFile::HTTPFile(HTTPClient* client, HTTPAuth* auth, const HTTPRequest& request, int64_t length)
    : BufferIOHandle(false, kBufferSize),
      client_(client),
      auth_(auth),
      request_(request),
      content_length_(length) {
  // Whatever method the request came with, fill() needs an answer with a body.
  request_.method = "GET";
}

// Takes over the known length, so a duplicate needs no HEAD of its own; the buffered bytes and the
// position are not copied.
HTTPFile::HTTPFile(const HTTPFile& other)
    : BufferIOHandle(false, kBufferSize),
      client_(other.client_),
      auth_(other.auth_),
      request_(other.request_),
      content_length_(other.content_length_) {
  mode_ |= kPositional;
}

HTTPFile::~HTTPFile() = default;

IOHandle* HTTPFile::dup() { return new HTTPFile(*this); }

std::string HTTPFile::url() const {
  std::string u = request_.scheme + "://" + request_.host;
  if (!request_.port.empty()) u += ":" + request_.port;
  return u + request_.path;
}

IOHandle* HTTPFile::make_opened(const HTTPRequest& request, int64_t length) {
  return new HTTPFile(client_, auth_, request, length);
}

IOHandle* HTTPFile::open_request(HTTPRequest& request) {
  HTTPResponse response;
  if (!client_->head(*auth_, request, response)) {
    if (response.status == 404) {
      errno = ENOENT;
    } else if (response.status == 403) {
      errno = EACCES;
    } else {
      // The reason (TLS verification, proxy refusal, server failure) is
      // only visible in the exchange.
      request.dump(response);
      fputc('\n', stderr);
      errno = EIO;
    }
    return nullptr;
  }
  // Without a length the size is unknown: reading it as an empty object
  // would silently lose the data.
  auto cl = response.headers.find("content-length");
  // strtoll would accept a sign or leading blanks, so anything but digits is refused first.
  if (cl == response.headers.end() || cl->second.empty() ||
      cl->second.find_first_not_of("0123456789") != std::string::npos) {
    fprintf(stderr, ERRFMT("HEAD request for %s gave no valid content-length\n"),
            request.getURL().c_str());
    errno = EIO;
    return nullptr;
  }
  // strtoll reports overflow through errno, which must be zero beforehand for the test after it to
  // mean anything.
  errno = 0;
  long long length = strtoll(cl->second.c_str(), nullptr, 10);
  if (errno != 0) {
    errno = EIO;
    return nullptr;
  }
  return make_opened(request, length);
}

IOHandle* HTTPFile::open(const char* path, const char* mode) {
  if (mode && mode[0] == 'w') return nullptr;
  HTTPRequest request;
  request.setURL(path);
  return open_request(request);
}

int HTTPFile::close() { return error_ != 0 ? -1 : 0; }

int HTTPFile::set_buffer_size(uint64_t size) {
  // Sizes from 1 to 1048575 are raised to 1 MiB, since each refill costs a new connection; 0 is
  // passed on unchanged.
  if (size >= 1 && size < kBufferSize) size = kBufferSize;
  return BufferIOHandle::set_buffer_size(size);
}

int64_t HTTPFile::seek(int64_t offset, int whence) {
  // A plain position query leaves the buffer as it is.
  if (whence == SEEK_CUR && offset == 0) return tell();
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = offset + tell(); break;
    case SEEK_END: target = offset + content_length_; break;
    default:
      error_ = EINVAL;
      return -1;
  }
  // The end itself is a valid target: for length 100, position 100 is accepted and 101 refused.
  if (target < 0 || target > content_length_) {
    error_ = EINVAL;
    return -1;
  }
  seek_buffer(target);
  return target;
}

int HTTPFile::flush() {
  error_ = EBADF;
  return -1;
}

int64_t HTTPFile::size() { return content_length_; }

namespace {

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
bool parse_content_range(const std::string& text, int64_t& first, int64_t& last) {
  long long a, b;
  int used = 0;
  // %n does not add to the count sscanf returns, so 2 means both numbers were read; `used` is then
  // the index where the slash must stand.
  if (sscanf(text.c_str(), "bytes %lld-%lld%n", &a, &b, &used) != 2 || used <= 0) return false;
  if (text[static_cast<size_t>(used)] != '/') return false;
  first = a;
  last = b;
  return true;
}

}  // namespace

int HTTPFile::fill() {
  cursor_ = buffer_;
  available_ = 0;
  int64_t first = offset_;
  // Example with length 1500000 and a 1048576-byte buffer: the first fill asks for 0-1048575, the
  // second for 1048576-1499999.
  int64_t end = first + static_cast<int64_t>(buffer_size_);
  if (end > content_length_) end = content_length_;
  // At the end of the object, or for an empty one, this returns 0 with nothing available and no
  // error set.
  if (first >= end) return 0;
  int64_t want = end - first;
  char range[64];
  snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, first, end - 1);
  request_.headers["Range"] = range;

  HTTPResponse response;
  const char* problem = "";
  for (int attempt = 0; attempt < 3; ++attempt) {
    response.headers.clear();
    response.content.clear();
    // A server that ignores the range and sends more than asked fails the
    // read instead of filling memory with the whole object.
    if (!client_->request(request_, response, *auth_, want)) {
      problem = "the exchange failed or the answer was longer than the range";
      continue;
    }
    if (response.status < 200 || response.status > 299) {
      problem = "the server refused the range";
      continue;
    }
    const std::string& body = response.content;
    int64_t got = static_cast<int64_t>(body.size());
    bool valid = false;
    if (response.status == 206) {
      auto cr = response.headers.find("content-range");
      int64_t a, b;
      // A shorter answer is accepted if it starts at `first` and its body matches its header: when
      // 0-99 was asked, a reply of 0-49 with 50 bytes passes.
      valid = cr != response.headers.end() && parse_content_range(cr->second, a, b) &&
              a == first && b >= a && b <= end - 1 && b - a + 1 == got;
    } else if (response.status == 200) {
      // The whole object from the start: its first bytes are the range.
      valid = first == 0 && got == want && content_length_ == want;
    }
    if (!valid || got == 0) {
      problem = "the answer does not hold the requested range";
      continue;
    }
    memcpy(buffer_, body.data(), static_cast<size_t>(got));
    cursor_ = buffer_;
    available_ = got;
    // Advances by what arrived, not by what was asked, so the next fill continues right after a
    // short answer.
    offset_ += got;
    return 0;
  }
  // The response dumped is that of the last attempt. available_ is still 0 here, so no stale bytes
  // are left to read.
  request_.dump(response);
  fputc('\n', stderr);
  fprintf(stderr, ERRFMT("Ranged read %s of %s failed: %s\n"), range, url().c_str(), problem);
  error_ = EIO;
  return -1;
}
