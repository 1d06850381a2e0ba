// The HTTP client of remote inputs: one fresh connection per exchange, the
// request signed before every attempt, redirects followed and 429 answers
// retried. Connections come from the client's opener (net_opener.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/net/http_message.h"

class HTTPOpener;

// Request signer, called just before every attempt. The base signs nothing.
class HTTPAuth {
 public:
  virtual ~HTTPAuth() = default;
  virtual void sign(HTTPRequest& request);
};

class HTTPClient {
 public:
  // DER-encoded certificates and key; empty for none. The opener is chosen
  // from http_proxy / HTTP_PROXY when the client is built.
  HTTPClient(std::string ca_cert = std::string(), std::string client_cert = std::string(),
             std::string client_key = std::string());
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // One exchange on a new connection. A body longer than max_body fails.
  bool send(HTTPRequest& request, HTTPResponse& response, int64_t max_body = INT32_MAX);
  // Sets "Host" and "Connection: close", then up to 5 signed attempts,
  // following 301/302/303/307 (rewriting the request in place) and waiting
  // after 429. False only when an exchange failed.
  bool request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth,
               int64_t max_body = INT32_MAX);
  // HEAD through request(), up to 3 times until status 200; the method is
  // restored afterwards, redirect changes stay.
  bool head(HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response);

  HTTPOpener& opener() { return *opener_; }

  const std::string ca_cert;
  const std::string client_cert;
  const std::string client_key;

 private:
  std::unique_ptr<HTTPOpener> opener_;
};

// The client of remote files and the client of the instance-metadata
// service; both made on first use and kept until exit.
HTTPClient& process_http_client();
HTTPClient& metadata_http_client();
// The shared signer that signs nothing (plain HTTP(S) inputs).
HTTPAuth& default_http_auth();

// Moves a request to a redirect target (absolute URL or bare path). The
// "Host" header follows the new host so virtual hosts see the right name.
void apply_redirect(HTTPRequest& request, const std::string& target);
// The back-off before retrying a 429 answer: (pid % 100) * 10 ms.
void backoff_after_429();
