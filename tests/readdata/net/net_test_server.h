// A loopback HTTP server for unit tests: one thread accepts connections on
// 127.0.0.1 (free port), reads one request head, and answers with the text
// the handler returns, then closes. Stops in the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Lets a test talk to real sockets: a constructor binds, listens and starts a worker thread, and
// port() or base() then tells the client where to connect. TestServer parses a request into a
// TestRequest, records a copy under mutex_ and only then runs the handler, so requests() already
// shows a request once its reply has arrived. RawServer starts and stops the same way but leaves
// the bytes of the exchange to its callback. Both run callbacks on the worker thread, one
// connection at a time, so state shared with the test thread needs its own synchronisation.
struct TestRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-cased names
};

class TestServer {
 public:
  using Handler = std::function<std::string(const TestRequest&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    // sin_port was left at zero, so the kernel picked the port during bind; the number has to be
    // read back and turned from network to host order.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    // Join before close, because the loop uses fd_ until it sees stop_; an idle loop notices
    // within one 50 ms poll.
    thread_.join();
    close(fd_);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<TestRequest> requests() {
    std::lock_guard<std::mutex> l(mutex_);
    return seen_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mutex_);
    seen_.clear();
  }

  // With length false the client gets no Content-Length and must take the closing of the
  // connection as the end of the body.
  static std::string reply(int status, const std::string& body,
                           const std::map<std::string, std::string>& headers = {},
                           bool length = true) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
    if (length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "Connection: close\r\n\r\n" + body;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[4096];
      // The head may arrive in pieces, so the whole buffer is searched after each one. If the peer
      // closes early, what has arrived is still parsed.
      while (data.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      TestRequest req;
      size_t eol = data.find("\r\n");
      std::string line = data.substr(0, eol);
      // The target lies between the first and last space: "GET /a HTTP/1.1" gives s1 = 3, s2 = 6
      // and two characters from index 4. With fewer than two spaces, method and target stay empty.
      size_t s1 = line.find(' '), s2 = line.rfind(' ');
      if (s1 != std::string::npos && s2 > s1) {
        req.method = line.substr(0, s1);
        req.target = line.substr(s1 + 1, s2 - s1 - 1);
      }
      size_t pos = eol == std::string::npos ? data.size() : eol + 2;
      while (pos < data.size()) {
        size_t e = data.find("\r\n", pos);
        if (e == std::string::npos || e == pos) break;
        std::string h = data.substr(pos, e - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string name = h.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
          // A value of spaces alone gives npos, which substr would reject with an exception, so it
          // becomes empty. A repeated header keeps its last value.
          size_t v = h.find_first_not_of(' ', colon + 1);
          req.headers[name] = v == std::string::npos ? "" : h.substr(v);
        }
        pos = e + 2;
      }
      {
        std::lock_guard<std::mutex> l(mutex_);
        seen_.push_back(req);
      }
      std::string out = handler_(req);
      size_t off = 0;
      while (off < out.size()) {
        // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<TestRequest> seen_;
};

// A loopback server that hands each accepted connection to `session` (one at
// a time) for scripted byte-level exchanges.
class RawServer {
 public:
  using Session = std::function<void(int fd)>;
  explicit RawServer(Session session) : session_(std::move(session)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{5, 0};
        // A session waiting for bytes that never come gets a recv error after five seconds, so the
        // read helpers return short.
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        session_(c);
        close(c);
        ++sessions_;
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int sessions() const { return sessions_; }

  static std::string read_n(int fd, size_t n) {
    std::string s;
    char buf[512];
    while (s.size() < n) {
      ssize_t got = recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
      if (got <= 0) break;
      s.append(buf, static_cast<size_t>(got));
    }
    return s;
  }
  // Takes one byte at a time so that nothing past the blank line is consumed and a following
  // read_n starts at the body.
  static std::string read_head(int fd) {
    std::string s;
    char c;
    while (s.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) s += c;
    return s;
  }
  static void write_all(int fd, const std::string& s) {
    send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  }

 private:
  Session session_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::thread thread_;
};
