// Connection openers: direct, through an HTTP proxy (CONNECT tunnel with
// Basic proxy authentication) or through a SOCKS5 proxy (user/password), with
// TLS for "https". A connection is an OpenSSL BIO chain with a buffering
// filter on top; freeing the top closes the socket.
//
// TLS verifies the server against the system trust store, checks the host
// name (or IP address) and sends SNI. QUORVANE_CA_FILE names a PEM file of
// trusted CAs used instead of the system store (tests with a private CA).
// Every socket has a connect timeout and read/write timeouts (default 30 s
// and 120 s; QUORVANE_NET_TIMEOUT sets both, in seconds).
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/net/http_client.h"
#include "readdata/net/http_message.h"

// Basic authorisation; proxy: "Proxy-Authorization" instead of
// "Authorization". Adds the header only when the request has none.
class BasicAuth : public HTTPAuth {
 public:
  explicit BasicAuth(bool proxy) : proxy_(proxy) {}
  void sign(HTTPRequest& request) override;

 private:
  bool proxy_;
};

struct AuthChallenge {
  std::string scheme;                         // lower-cased
  std::map<std::string, std::string> params;  // lower-cased names; first value kept
};

// Parses a "proxy-authenticate" value; false when it is malformed or empty.
bool parse_auth_challenges(const std::string& text, std::vector<AuthChallenge>& out);

class HTTPOpener {
 public:
  explicit HTTPOpener(HTTPClient& client);
  virtual ~HTTPOpener();
  HTTPOpener(const HTTPOpener&) = delete;
  HTTPOpener& operator=(const HTTPOpener&) = delete;

  // A buffered connection to the request's server, or null with the failure
  // text in the response (or nothing, leaving the TLS error queue).
  virtual BIO* open(const HTTPRequest& request, HTTPResponse& response);
  virtual std::string describe() const;

  bool initTLS(const std::string& ca_cert, const std::string& client_cert,
               const std::string& client_key);
  // TLS over conn for `host` (SNI and name check); frees conn on failure.
  BIO* startTLS(BIO* conn, const std::string& host);
  SSL_CTX* tls_context() const { return ctx_; }

 protected:
  // The direct steps: TCP, TLS for https, the buffering filter.
  BIO* open_direct(const HTTPRequest& request, HTTPResponse& response);
  // Runs TLS inside an established buffered tunnel and re-buffers it.
  BIO* tls_over_tunnel(BIO* buffered, const std::string& host);

 private:
  SSL_CTX* ctx_ = nullptr;
};

class HTTPProxyOpener : public HTTPOpener {
 public:
  HTTPProxyOpener(HTTPClient& client, const std::string& host, const std::string& port,
                  const std::string& user, const std::string& password);
  ~HTTPProxyOpener() override;
  BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
  std::string describe() const override;

 private:
  // Never changed after construction: every open works on its own copy.
  const HTTPRequest connect_template_;
  // Published once, by the first open that meets a Basic challenge.
  std::atomic<HTTPAuth*> auth_{nullptr};
};

class SOCKS5Opener : public HTTPOpener {
 public:
  SOCKS5Opener(HTTPClient& client, const std::string& host, const std::string& port,
               const std::string& user, const std::string& password);
  BIO* open(const HTTPRequest& request, HTTPResponse& response) override;
  std::string describe() const override;

 private:
  std::string host_, port_, user_, password_;
};

// The opener for a client from http_proxy / HTTP_PROXY.
std::unique_ptr<HTTPOpener> make_opener_from_environment(HTTPClient& client);

// TCP connection (with keep-alive and timeouts) wrapped in a socket BIO.
BIO* tcp_connect(const std::string& host, const std::string& service, HTTPResponse& response);
// Pushes the buffering filter; frees conn on failure.
BIO* buffer_connection(BIO* conn);

std::vector<std::string> split_list(const std::string& text, char separator);
// The host is listed in no_proxy / NO_PROXY (read once per process).
bool bypass_proxy(const std::string& host);
bool bypass_proxy(const std::string& host, const std::vector<std::string>& no_proxy);
