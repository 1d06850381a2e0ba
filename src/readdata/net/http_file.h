// Read-only handles over remote objects: HTTPFile for "http://" and
// "https://" URLs; S3File (s3_file.h) builds on it. Each refill is one ranged
// GET of up to the buffer size (1 MiB by default).
#pragma once

#include <cstdint>
#include <string>

#include "readdata/net/http_client.h"
#include "readdata/io/iohandle.h"

class HTTPFile : public BufferIOHandle {
 public:
  static constexpr uint64_t kBufferSize = 1048576;

  // A prototype for open(): client and signer are not owned.
  HTTPFile(HTTPClient* client, HTTPAuth* auth);
  // An opened handle over `request` (as left by the HEAD) of `length` bytes.
  HTTPFile(HTTPClient* client, HTTPAuth* auth, const HTTPRequest& request, int64_t length);
  // A duplicate: same object, own buffer, position 0.
  HTTPFile(const HTTPFile& other);
  ~HTTPFile() override;

  IOHandle* dup() override;
  IOHandle* open(const char* path, const char* mode) override;
  int close() override;
  int set_buffer_size(uint64_t size) override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override;
  int64_t size() override;
  int fill() override;

  const HTTPRequest& request() const { return request_; }

 protected:
  // HEAD for the size, then a handle made by make_opened. Null with errno.
  IOHandle* open_request(HTTPRequest& request);
  virtual IOHandle* make_opened(const HTTPRequest& request, int64_t length);
  // The object's URL without user information, for messages.
  std::string url() const;

  HTTPClient* client_;
  HTTPAuth* auth_;
  HTTPRequest request_;
  int64_t content_length_ = -1;
};
