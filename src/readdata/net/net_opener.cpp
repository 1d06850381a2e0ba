#include "readdata/net/net_opener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/signal_table.h"

namespace {

constexpr int kConnectTimeout = 30;
constexpr int kIOTimeout = 120;

int timeout_seconds(int fallback) {
  const char* v = getenv("QUORVANE_NET_TIMEOUT");
  if (v && *v) {
    int t = atoi(v);
    if (t > 0) return t;
  }
  return fallback;
}

std::vector<std::string>& no_proxy_list() {
  static std::vector<std::string> list = [] {
    const char* v = getenv("no_proxy");
    if (!v) v = getenv("NO_PROXY");
    return v ? split_list(v, ',') : std::vector<std::string>();
  }();
  return list;
}

void process_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL 3 initialises itself and locks internally; only SIGPIPE needs
    // handling so a write to a closed peer fails instead of ending the run.
    // The driver ignores it from start-up already; a library user that
    // opens a connection without the driver gets the same here.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sigtable::set_handler(SIGPIPE, SIG_IGN, 0, nullptr);
    no_proxy_list();
  });
}

void fail_open(HTTPResponse& response, const std::string& content) {
  response.status = 400;
  response.reason = "Failed to open connection";
  response.content = content;
}

// The target's port number, or -1 with the failure text set.
int target_port(const HTTPRequest& request, HTTPResponse& response) {
  const std::string& text = request.port.empty() ? request.scheme : request.port;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    long p = strtol(text.c_str(), nullptr, 10);
    if (p <= 65535) return static_cast<int>(p);
  } else if (!text.empty()) {
    struct servent result, *found = nullptr;
    char buf[1024];
    if (getservbyname_r(text.c_str(), nullptr, &result, buf, sizeof buf, &found) == 0 && found)
      return ntohs(static_cast<uint16_t>(found->s_port));
  }
  fail_open(response, "Unknown port " + text + "\n");
  return -1;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Non-blocking connect bounded by the connect timeout.
int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  int rc = connect(fd, addr, len);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, timeout_seconds(kConnectTimeout) * 1000);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (n < 0) return -1;
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
    rc = 0;
  }
  if (rc < 0) return -1;
  return fcntl(fd, F_SETFL, flags);
}

bool read_n(BIO* conn, unsigned char* buf, int n) {
  while (n > 0) {
    int got = BIO_read(conn, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= got;
  }
  return true;
}

bool write_n(BIO* conn, const unsigned char* buf, int n) {
  return BIO_write(conn, buf, n) == n && BIO_flush(conn) > 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::vector<std::string> split_list(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t next = text.find(separator, start);
    if (next == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, next - start));
    start = next + 1;
  }
  return pieces;
}

bool bypass_proxy(const std::string& host, const std::vector<std::string>& no_proxy) {
  std::string lhost = to_lower(host);
  for (const std::string& entry : no_proxy) {
    if (entry == "*") return true;
    if (entry.size() <= host.size() &&
        lhost.compare(lhost.size() - entry.size(), entry.size(), to_lower(entry)) == 0)
      return true;
  }
  return false;
}

bool bypass_proxy(const std::string& host) { return bypass_proxy(host, no_proxy_list()); }

void BasicAuth::sign(HTTPRequest& request) {
  const char* name = proxy_ ? "Proxy-Authorization" : "Authorization";
  if (request.headers.count(name)) return;
  std::string creds = request.user + ":" + request.password;
  request.headers[name] = "Basic " + base64_encode(creds.data(), creds.size(), true);
}

// ---------------------------------------------------------------- challenges

namespace {

bool is_separator(char c) { return c == 0 || strchr("\"(),/:;<=>?@[\\]{} \t", c) != nullptr; }

struct ChallengeParser {
  const std::string& s;
  size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  bool skip_blanks() {
    size_t start = i;
    while (!at_end() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i > start;
  }
  bool token(std::string& out) {
    size_t start = i;
    while (!at_end() && !is_separator(s[i]) && i - start < 1023) ++i;
    if (i == start) return false;
    out = s.substr(start, i - start);
    return true;
  }
  bool quoted(std::string& out) {
    if (at_end() || s[i] != '"') return false;
    ++i;
    out.clear();
    while (!at_end()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        c = s[i++];
      }
      if (out.size() >= 1023) return false;
      out += c;
    }
    return false;
  }
};

}  // namespace

bool parse_auth_challenges(const std::string& text, std::vector<AuthChallenge>& out) {
  ChallengeParser p{text};
  std::string pending;  // a token already read that starts the next challenge
  bool pending_blanks = false;  // blanks after it were already skipped
  while (true) {
    if (pending.empty()) {
      p.skip_blanks();
      if (p.at_end()) return !out.empty();
      if (!p.token(pending)) return false;
    }
    AuthChallenge ch;
    ch.scheme = to_lower(pending);
    pending.clear();
    bool blanks = p.skip_blanks() || pending_blanks;
    pending_blanks = false;
    if (p.at_end()) {
      out.push_back(ch);
      return true;
    }
    if (!blanks) {
      if (text[p.i] != ',') return false;
      ++p.i;
      out.push_back(ch);
      continue;
    }
    // Parameters.
    bool done = false;
    while (true) {
      std::string name;
      if (!p.token(name)) return false;
      bool after = p.skip_blanks();
      if (p.at_end()) return false;
      if (text[p.i] != '=') {
        pending = name;  // the scheme of the next challenge
        pending_blanks = after;
        break;
      }
      ++p.i;
      p.skip_blanks();
      std::string value;
      if (!p.at_end() && text[p.i] == '"') {
        if (!p.quoted(value)) return false;
      } else if (!p.token(value)) {
        return false;
      }
      p.skip_blanks();
      ch.params.emplace(to_lower(name), value);
      if (p.at_end()) {
        done = true;
        break;
      }
      if (text[p.i] != ',') return false;
      ++p.i;
      p.skip_blanks();
      if (p.at_end()) {
        done = true;
        break;
      }
    }
    out.push_back(ch);
    if (done) return true;
  }
}

// ---------------------------------------------------------------- TCP and TLS

BIO* tcp_connect(const std::string& host, const std::string& service, HTTPResponse& response) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    fail_open(response, "Failed to resolve hostname " + host + ": " + gai_strerror(rc) + "\n");
    return nullptr;
  }
  int fd = -1;
  const char* step = "connect";
  for (addrinfo* a = list; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      step = "create socket";
      continue;
    }
    if (connect_with_timeout(fd, a->ai_addr, a->ai_addrlen) < 0) {
      step = "connect";
      int e = errno;
      close(fd);
      errno = e;
      fd = -1;
      continue;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0) {
      step = "turn on keepalive";
      int e = errno;
      close(fd);
      errno = e;
      fd = -1;
      continue;
    }
    int idle = 600, intvl = 75, cnt = 8;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
    // A silent server must not hang a reader for ever.
    timeval tv{timeout_seconds(kIOTimeout), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    break;
  }
  int saved = errno;
  freeaddrinfo(list);
  if (fd < 0) {
    fail_open(response, std::string("Failed to ") + step + ": " + strerror(saved) + "\n");
    return nullptr;
  }
  BIO* conn = BIO_new_socket(fd, BIO_CLOSE);
  if (!conn) close(fd);
  return conn;
}

BIO* buffer_connection(BIO* conn) {
  BIO* buf = BIO_new(BIO_f_buffer());
  if (!buf) {
    BIO_free_all(conn);
    return nullptr;
  }
  return BIO_push(buf, conn);
}

HTTPOpener::HTTPOpener(HTTPClient& client) {
  process_setup();
  initTLS(client.ca_cert, client.client_cert, client.client_key);
}

HTTPOpener::~HTTPOpener() { SSL_CTX_free(ctx_); }

bool HTTPOpener::initTLS(const std::string& ca_cert, const std::string& client_cert,
                         const std::string& client_key) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return false;
  SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  const char* ca_file = getenv("QUORVANE_CA_FILE");
  if (ca_file && *ca_file) {
    if (SSL_CTX_load_verify_locations(ctx_, ca_file, nullptr) != 1) return false;
  } else if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return false;
  }
  if (!ca_cert.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ca_cert.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(ca_cert.size()));
    if (!x) return false;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), x);
    SSL_CTX_add_client_CA(ctx_, x);
    X509_free(x);
  }
  if (!client_cert.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(client_cert.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(client_cert.size()));
    if (!x) return false;
    SSL_CTX_use_certificate(ctx_, x);
    X509_free(x);
  }
  if (!client_key.empty()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(client_key.data());
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(client_key.size()));
    if (!k) return false;
    SSL_CTX_use_PrivateKey(ctx_, k);
    EVP_PKEY_free(k);
  }
  return true;
}

BIO* HTTPOpener::startTLS(BIO* conn, const std::string& host) {
  if (!ctx_) {
    BIO_free_all(conn);
    return nullptr;
  }
  BIO* tls = BIO_new_ssl(ctx_, 1);
  if (!tls) {
    BIO_free_all(conn);
    return nullptr;
  }
  SSL* ssl = nullptr;
  BIO_get_ssl(tls, &ssl);
  bool ok = ssl != nullptr;
  if (ok && is_ip_literal(host)) {
    // SNI carries names only; an address is checked against the IP entries.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else if (ok) {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  BIO_push(tls, conn);
  if (!ok || BIO_do_handshake(tls) <= 0) {
    BIO_free_all(tls);
    return nullptr;
  }
  return tls;
}

BIO* HTTPOpener::open_direct(const HTTPRequest& request, HTTPResponse& response) {
  const std::string& service = request.port.empty() ? request.scheme : request.port;
  BIO* conn = tcp_connect(request.host, service, response);
  if (!conn) return nullptr;
  if (request.scheme == "https") {
    conn = startTLS(conn, request.host);
    if (!conn) return nullptr;
  }
  return buffer_connection(conn);
}

BIO* HTTPOpener::open(const HTTPRequest& request, HTTPResponse& response) {
  return open_direct(request, response);
}

BIO* HTTPOpener::tls_over_tunnel(BIO* buffered, const std::string& host) {
  (void)BIO_flush(buffered);
  BIO* tunnel = BIO_pop(buffered);
  BIO_free(buffered);
  BIO* tls = startTLS(tunnel, host);
  if (!tls) return nullptr;
  return buffer_connection(tls);
}

std::string HTTPOpener::describe() const { return "DIRECT"; }

// ---------------------------------------------------------------- HTTP proxy

namespace {

HTTPRequest make_connect_template(const std::string& host, const std::string& port,
                                  const std::string& user, const std::string& password) {
  HTTPRequest r;
  r.method = "CONNECT";
  r.scheme = "http";
  r.host = host;
  r.port = port;
  r.user = user;
  r.password = password;
  return r;
}

std::string describe_proxy(const char* scheme, const std::string& host, const std::string& port,
                           const std::string& user, const std::string& password) {
  std::string d = scheme;
  if (!user.empty() || !password.empty()) d += user + ":" + password + "@";
  d += host;
  if (!port.empty()) d += ":" + port;
  return d;
}

}  // namespace

HTTPProxyOpener::HTTPProxyOpener(HTTPClient& client, const std::string& host,
                                 const std::string& port, const std::string& user,
                                 const std::string& password)
    : HTTPOpener(client), connect_template_(make_connect_template(host, port, user, password)) {}

HTTPProxyOpener::~HTTPProxyOpener() { delete auth_.load(); }

std::string HTTPProxyOpener::describe() const {
  return describe_proxy("http://", connect_template_.host, connect_template_.port,
                        connect_template_.user, connect_template_.password);
}

BIO* HTTPProxyOpener::open(const HTTPRequest& request, HTTPResponse& response) {
  if (bypass_proxy(request.host)) return open_direct(request, response);
  int port = target_port(request, response);
  if (port < 0) return nullptr;
  // Each open has its own CONNECT request: concurrent opens never share it.
  HTTPRequest connect = connect_template_;
  connect.path = request.host + ":" + std::to_string(port);
  connect.headers["Host"] = request.host;

  HTTPAuth* auth = auth_.load(std::memory_order_acquire);
  bool had_auth = auth != nullptr;
  auto exchange = [&](HTTPAuth* signer) -> BIO* {
    BIO* conn = open_direct(connect, response);
    if (!conn) return nullptr;
    if (signer) signer->sign(connect);
    if (!write_request(conn, connect) || !read_response(conn, response, false, 1 << 20)) {
      BIO_free_all(conn);
      return nullptr;
    }
    return conn;
  };
  BIO* conn = exchange(auth);
  if (!conn) return nullptr;

  if (response.status == 407) {
    BIO_free_all(conn);
    auto pa = response.headers.find("proxy-authenticate");
    if (pa == response.headers.end()) return nullptr;
    std::vector<AuthChallenge> challenges;
    if (!parse_auth_challenges(pa->second, challenges)) {
      response.content = "Failed to parse authentiation challenge: " + pa->second + "\n";
      return nullptr;
    }
    if (had_auth) {
      response.content = "Proxy authentiation failed\n";
      return nullptr;
    }
    response.content.clear();
    bool basic = false;
    for (const AuthChallenge& c : challenges) {
      if (c.scheme == "basic") {
        basic = true;
        break;
      }
      response.content += "Unsupported authentication scheme: " + c.scheme;
    }
    if (!basic) return nullptr;
    // Publish one complete authenticator; a thread that loses the race uses
    // the winner's (both are equivalent).
    HTTPAuth* fresh = new BasicAuth(true);
    HTTPAuth* expected = nullptr;
    if (auth_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      auth = fresh;
    } else {
      delete fresh;
      auth = expected;
    }
    response.headers.clear();
    response.content.clear();
    conn = exchange(auth);
    if (!conn) return nullptr;
  }
  if (response.status != 200) {
    BIO_free_all(conn);
    return nullptr;
  }
  response.headers.clear();
  response.content.clear();
  if (request.scheme != "https") return conn;
  return tls_over_tunnel(conn, request.host);
}

// ---------------------------------------------------------------- SOCKS5

SOCKS5Opener::SOCKS5Opener(HTTPClient& client, const std::string& host, const std::string& port,
                           const std::string& user, const std::string& password)
    : HTTPOpener(client), host_(host), port_(port), user_(user), password_(password) {}

std::string SOCKS5Opener::describe() const {
  return describe_proxy("socks5://", host_, port_, user_, password_);
}

BIO* SOCKS5Opener::open(const HTTPRequest& request, HTTPResponse& response) {
  if (bypass_proxy(request.host)) return open_direct(request, response);
  int port = target_port(request, response);
  if (port < 0) return nullptr;
  // The protocol's length bytes cannot describe longer fields; refuse them
  // rather than send a truncated or overflowing message.
  if (user_.size() > 255 || password_.size() > 255) {
    fail_open(response, "SOCKS5 user name or password longer than 255 bytes\n");
    return nullptr;
  }
  unsigned char addr[16];
  int atype;
  if (inet_pton(AF_INET, request.host.c_str(), addr) == 1) {
    atype = 1;
  } else if (inet_pton(AF_INET6, request.host.c_str(), addr) == 1) {
    atype = 4;
  } else if (request.host.size() > 255) {
    fail_open(response, "SOCKS5 host name longer than 255 bytes: " + request.host + "\n");
    return nullptr;
  } else {
    atype = 3;
  }

  BIO* conn = tcp_connect(host_, port_, response);
  if (!conn) return nullptr;
  conn = buffer_connection(conn);
  if (!conn) return nullptr;
  auto fail = [&](const std::string& text) -> BIO* {
    if (!text.empty()) fail_open(response, text);
    BIO_free_all(conn);
    return nullptr;
  };
  char text[64];
  unsigned char msg[600];
  int n = 0;
  msg[n++] = 5;
  msg[n++] = user_.empty() ? 1 : 2;
  msg[n++] = 0;
  if (!user_.empty()) msg[n++] = 2;
  if (!write_n(conn, msg, n) || !read_n(conn, msg, 2)) return fail("");
  if (msg[0] != 5) {
    snprintf(text, sizeof text, "Unknown SOCKS version %d\n", static_cast<signed char>(msg[0]));
    return fail(text);
  }
  if (msg[1] == 2) {
    n = 0;
    msg[n++] = 1;
    msg[n++] = static_cast<unsigned char>(user_.size());
    memcpy(msg + n, user_.data(), user_.size());
    n += static_cast<int>(user_.size());
    msg[n++] = static_cast<unsigned char>(password_.size());
    memcpy(msg + n, password_.data(), password_.size());
    n += static_cast<int>(password_.size());
    if (!write_n(conn, msg, n) || !read_n(conn, msg, 2)) return fail("");
    if (msg[0] != 1) {
      snprintf(text, sizeof text, "Unknown basic auth version %d\n", static_cast<signed char>(msg[0]));
      return fail(text);
    }
    if (msg[1] != 0) return fail("Basic auth failed\n");
  } else if (msg[1] != 0) {
    return fail("Auth methods not supported\n");
  }

  n = 0;
  msg[n++] = 5;
  msg[n++] = 1;
  msg[n++] = 0;
  msg[n++] = static_cast<unsigned char>(atype);
  if (atype == 1) {
    memcpy(msg + n, addr, 4);
    n += 4;
  } else if (atype == 4) {
    memcpy(msg + n, addr, 16);
    n += 16;
  } else {
    msg[n++] = static_cast<unsigned char>(request.host.size());
    memcpy(msg + n, request.host.data(), request.host.size());
    n += static_cast<int>(request.host.size());
  }
  msg[n++] = static_cast<unsigned char>(port >> 8);
  msg[n++] = static_cast<unsigned char>(port & 255);
  if (!write_n(conn, msg, n) || !read_n(conn, msg, 4)) return fail("");
  if (msg[0] != 5) {
    snprintf(text, sizeof text, "Unknown SOCKS version %d\n", static_cast<signed char>(msg[0]));
    return fail(text);
  }
  static const char* const kReplies[] = {"Succeeded",
                                         "General SOCKS server failure",
                                         "Connection not allowed by ruleset",
                                         "Network unreachable",
                                         "Host unreachable",
                                         "Connection refused",
                                         "TTL expired",
                                         "Command not supported",
                                         "Address type not supported"};
  if (msg[1] >= 1 && msg[1] <= 8) return fail(std::string(kReplies[msg[1]]) + "\n");
  if (msg[1] != 0 || msg[2] != 0) return fail("SOCKS protocol error\n");
  int skip = 0;
  if (msg[3] == 1) {
    skip = 6;
  } else if (msg[3] == 4) {
    skip = 18;
  } else if (msg[3] == 3) {
    if (!read_n(conn, msg, 1)) return fail("");
    skip = msg[0] + 2;
  }
  if (skip && !read_n(conn, msg, skip)) return fail("");
  if (request.scheme != "https") return conn;
  return tls_over_tunnel(conn, request.host);
}

// ---------------------------------------------------------------- proxy choice

std::unique_ptr<HTTPOpener> make_opener_from_environment(HTTPClient& client) {
  const char* value = getenv("http_proxy");
  if (!value) value = getenv("HTTP_PROXY");
  if (!value) return std::make_unique<HTTPOpener>(client);
  std::string v = value, scheme = "http", rest = v;
  size_t sep = v.find("://");
  if (sep != std::string::npos) {
    scheme = v.substr(0, sep);
    rest = v.substr(sep + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) rest.resize(slash);
  std::string user, password, host, port;
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    user = userinfo.substr(0, colon);
    if (colon != std::string::npos) password = userinfo.substr(colon + 1);
  }
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    host = rest;
    port = scheme;
  }
  if (scheme == "http") return std::make_unique<HTTPProxyOpener>(client, host, port, user, password);
  if (scheme == "socks" || scheme == "socks5")
    return std::make_unique<SOCKS5Opener>(client, host, port, user, password);
  return std::make_unique<HTTPOpener>(client);
}
