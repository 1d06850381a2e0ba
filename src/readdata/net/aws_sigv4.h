// AWS Signature Version 4 request signing.
#pragma once

#include <ctime>
#include <string>

#include "readdata/net/http_client.h"

class AWSCredentials;

// One signature with fixed keys; built for each request and discarded.
class SigV4Auth : public HTTPAuth {
 public:
  SigV4Auth(std::string service, std::string region, std::string access_key_id,
            std::string secret_access_key, std::string session_token);
  // Signs with the current time.
  void sign(HTTPRequest& request) override;
  // Signs as of `now` (seconds since the epoch, UTC).
  void sign_at(HTTPRequest& request, time_t now);

 private:
  std::string service_;
  std::string region_;
  std::string access_key_id_;
  std::string secret_access_key_;
  std::string session_token_;
};

// Signs with the process credentials, refreshed before every signature.
class AWSAuth : public HTTPAuth {
 public:
  AWSAuth(AWSCredentials* credentials, std::string service);
  void sign(HTTPRequest& request) override;

 private:
  AWSCredentials* credentials_;
  std::string service_;
};
