// Read-only handles over "s3://bucket/key" objects, signed with AWS
// Signature Version 4. Objects are reached at the bucket's virtual-hosted
// endpoint (https://BUCKET.s3.amazonaws.com/KEY). QUORVANE_S3_ENDPOINT
// ("http[s]://host[:port]") replaces it with a path-style endpoint
// (ENDPOINT/BUCKET/KEY), e.g. a test server on loopback.
#pragma once

#include "readdata/net/aws_sigv4.h"
#include "readdata/net/http_file.h"

// Checks an "s3://" URL (bucket and key only) and fills the GET request.
bool set_s3_url(const std::string& url, HTTPRequest& request);

class S3File : public HTTPFile {
 public:
  // A prototype for open(); the process credentials are made here (may throw).
  explicit S3File(HTTPClient* client);
  S3File(HTTPClient* client, const HTTPRequest& request, int64_t length);
  S3File(const S3File& other);
  ~S3File() override;

  IOHandle* dup() override;
  IOHandle* open(const char* path, const char* mode) override;

 protected:
  IOHandle* make_opened(const HTTPRequest& request, int64_t length) override;

 private:
  AWSAuth aws_auth_;
};
