// Makes IOHandle::create open "s3://", "http://" and "https://" names through
// the remote handles. Registered at start-up so the byte-stream layer below
// needs no knowledge of the network code.
#include "readdata/io/iohandle.h"
#include "readdata/net/http_client.h"
#include "readdata/net/http_file.h"
#include "readdata/net/s3_file.h"

namespace {

IOHandle* open_s3(const char* name, const char* mode) {
  S3File prototype(&process_http_client());
  return prototype.open(name, mode);
}

IOHandle* open_http(const char* name, const char* mode) {
  HTTPFile prototype(&process_http_client(), &default_http_auth());
  return prototype.open(name, mode);
}

const bool registered = [] {
  IOHandle::register_scheme("s3://", open_s3);
  IOHandle::register_scheme("http://", open_http);
  IOHandle::register_scheme("https://", open_http);
  return true;
}();

}  // namespace
