/*
 * Runs HTTP exchanges over connections from an opener. send() performs one exchange; request()
 * wraps it with signing, redirects and waits after 429; head() wraps request() with further tries.
 * Redirects rewrite the caller's request, so it ends up naming the final target. A true result
 * from request() speaks for the exchange, not the status, which callers must check.
 */
#include "readdata/net/http_client.h"

#include <openssl/err.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "readdata/net/net_opener.h"

void HTTPAuth::sign(HTTPRequest&) {}

HTTPClient::HTTPClient(std::string ca, std::string cert, std::string key)
    : ca_cert(std::move(ca)), client_cert(std::move(cert)), client_key(std::move(key)) {
  // The opener takes this client, so it is built after the certificate fields are set.
  opener_ = make_opener_from_environment(*this);
}

HTTPClient::~HTTPClient() = default;

namespace {

std::string pending_tls_errors() {
  std::string text;
  unsigned long code;
  char buf[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buf, sizeof buf);
    text += buf;
    text += '\n';
  }
  return text;
}

}  // namespace

bool HTTPClient::send(HTTPRequest& request, HTTPResponse& response, int64_t max_body) {
  if (request.scheme != "http" && request.scheme != "https") {
    response.status = 400;
    response.reason = "Unknown scheme " + request.scheme;
    return false;
  }
  // Zero lets the code below tell an opener that filled in its own answer from one that did not.
  response.status = 0;
  response.headers.clear();
  response.content.clear();
  // Errors left on this thread's OpenSSL queue by earlier work would otherwise show up in this
  // exchange's message.
  ERR_clear_error();
  BIO* conn = opener_->open(request, response);
  if (!conn) {
    if (response.status == 0) {
      response.status = 400;
      response.reason = "Failed to open connection";
      response.content = pending_tls_errors();
    }
    return false;
  }
  bool ok = write_request(conn, request) &&
            read_response(conn, response, request.method == "HEAD", max_body);
  BIO_free_all(conn);
  return ok;
}

void apply_redirect(HTTPRequest& request, const std::string& target) {
  size_t sep = target.find("://");
  if (sep == std::string::npos) {
    request.path = target;
    return;
  }
  request.scheme = target.substr(0, sep);
  std::string rest = target.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  request.path = slash == std::string::npos ? std::string() : rest.substr(slash);
  size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    request.host = authority;
    // The old port must not carry over to the new host.
    request.port.clear();
  } else {
    request.host = authority.substr(0, colon);
    request.port = authority.substr(colon + 1);
  }
  // The old Host header would send the new server another site's name.
  auto host = request.headers.find("Host");
  if (host != request.headers.end()) host->second = request.host;
}

void backoff_after_429() {
  // The process id spreads the waits of parallel processes: pid 1234 sleeps 340 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds((getpid() % 100) * 10));
}

bool HTTPClient::request(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth,
                         int64_t max_body) {
  request.headers["Host"] = request.host;
  request.headers["Connection"] = "close";
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Signed inside the loop because a redirect changes the host and path that a signature may
    // cover.
    auth.sign(request);
    if (!send(request, response, max_body)) return false;
    int s = response.status;
    if (s == 301 || s == 302 || s == 303 || s == 307) {
      auto loc = response.headers.find("location");
      apply_redirect(request, loc == response.headers.end() ? std::string() : loc->second);
    } else if (s == 429) {
      backoff_after_429();
    } else {
      return true;
    }
    response.headers.clear();
    response.content.clear();
  }
  // Five redirects or 429 answers end here: status keeps the last code, while headers and content
  // are empty.
  return true;
}

bool HTTPClient::head(HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response) {
  std::string method = request.method;
  request.method = "HEAD";
  bool ok = false;
  // Each try may itself make five exchanges, so one call can make up to 15.
  for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
    response.headers.clear();
    response.content.clear();
    ok = this->request(request, response, auth) && response.status == 200;
  }
  request.method = method;
  return ok;
}

HTTPClient& process_http_client() {
  static HTTPClient client;
  return client;
}

HTTPClient& metadata_http_client() {
  static HTTPClient client;
  return client;
}

HTTPAuth& default_http_auth() {
  static HTTPAuth auth;
  return auth;
}
