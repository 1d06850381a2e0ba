#include "readdata/net/s3_file.h"

#include <cerrno>
#include <cstdlib>

#include "readdata/net/aws_credentials.h"

bool set_s3_url(const std::string& url, HTTPRequest& request) {
  std::string scheme, host, port, user, password, path, query;
  parse_url(url, scheme, host, port, user, password, path, query);
  // Rejection happens before the first write, so on false the request is untouched.
  if (scheme != "s3" || host.empty() || !port.empty() || !user.empty() || !password.empty() ||
      !query.empty() || path.empty() || path == "/")
    return false;
  request.method = "GET";
  const char* endpoint = getenv("QUORVANE_S3_ENDPOINT");
  if (endpoint && *endpoint) {
    std::string es, eh, ep, eu, epw, epath, eq;
    parse_url(endpoint, es, eh, ep, eu, epw, epath, eq);
    request.scheme = es.empty() ? "https" : es;
    request.host = eh;
    request.port = ep;
    request.path = "/" + host + path;
  } else {
    request.scheme = "https";
    request.host = host + ".s3.amazonaws.com";
    request.port.clear();
    request.path = path;
  }
  request.headers["Connection"] = "close";
  return true;
}

S3File::S3File(HTTPClient* client)
    : HTTPFile(client, nullptr), aws_auth_(getAWSCredentials(), "s3") {
  // Set in the body because the base is constructed before aws_auth_ exists.
  auth_ = &aws_auth_;
}

S3File::S3File(HTTPClient* client, const HTTPRequest& request, int64_t length)
    : HTTPFile(client, nullptr, request, length), aws_auth_(getAWSCredentials(), "s3") {
  auth_ = &aws_auth_;
}

S3File::S3File(const S3File& other) : HTTPFile(other), aws_auth_(getAWSCredentials(), "s3") {
  auth_ = &aws_auth_;
}

S3File::~S3File() = default;

IOHandle* S3File::dup() { return new S3File(*this); }

IOHandle* S3File::make_opened(const HTTPRequest& request, int64_t length) {
  return new S3File(client_, request, length);
}

IOHandle* S3File::open(const char* path, const char* mode) {
  // A null mode counts as reading.
  if (mode && mode[0] == 'w') return nullptr;
  HTTPRequest request;
  if (!set_s3_url(path, request)) {
    errno = EINVAL;
    return nullptr;
  }
  return open_request(request);
}
