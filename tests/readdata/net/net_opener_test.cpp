#include "readdata/net/net_opener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "readdata/net/http_client.h"
#include "readdata/net/net_test_server.h"

namespace {

void clear_proxy_env() {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
}

std::unique_ptr<HTTPClient> client_with(const char* var, const std::string& value) {
  clear_proxy_env();
  setenv(var, value.c_str(), 1);
  auto c = std::make_unique<HTTPClient>();
  clear_proxy_env();
  return c;
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

// A SOCKS5 proxy session: replies with `greeting` to the method offer, then
// (when the method is 2) checks the credentials, answers the request with
// `reply` and, on success, plays the HTTP server itself.
RawServer::Session socks_session(std::string greeting, std::string reply, std::string* request_seen) {
  return [=](int fd) {
    std::string offer = RawServer::read_n(fd, 2);
    if (offer.size() < 2) return;
    RawServer::read_n(fd, static_cast<unsigned char>(offer[1]));
    RawServer::write_all(fd, greeting);
    if (greeting.size() < 2 || greeting[0] != 5) return;
    if (greeting[1] == 2) {
      std::string h = RawServer::read_n(fd, 2);
      std::string user = RawServer::read_n(fd, static_cast<unsigned char>(h[1]));
      std::string plen = RawServer::read_n(fd, 1);
      std::string pass = RawServer::read_n(fd, static_cast<unsigned char>(plen[0]));
      RawServer::write_all(fd, user == "u" && pass == "p" ? std::string("\x01\x00", 2) : "\x01\x01");
    } else if (greeting[1] != 0) {
      return;
    }
    std::string req = RawServer::read_n(fd, 4);
    if (req.size() < 4) return;
    std::string rest;
    if (req[3] == 1) rest = RawServer::read_n(fd, 6);
    else if (req[3] == 4) rest = RawServer::read_n(fd, 18);
    else {
      std::string len = RawServer::read_n(fd, 1);
      rest = len + RawServer::read_n(fd, static_cast<unsigned char>(len[0]) + 2u);
    }
    if (request_seen) *request_seen = req + rest;
    RawServer::write_all(fd, reply);
    if (reply.size() > 1 && reply[1] == 0) {
      RawServer::read_head(fd);
      RawServer::write_all(fd, kOk);
    }
  };
}

const std::string kSocksOk("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

}  // namespace

TEST(ProxyChoice, FromEnvironment) {
  struct Case {
    const char* var;
    const char* value;
    const char* described;
  } cases[] = {
      {"HTTP_PROXY", "socks5://u:p@proxy.invalid:1080", "socks5://u:p@proxy.invalid:1080"},
      {"http_proxy", "https://proxy.invalid:3128", "DIRECT"},
      {"http_proxy", "proxy.invalid", "http://proxy.invalid:http"},
      {"http_proxy", "http://u:p@proxy.invalid:8080/ignored/path", "http://u:p@proxy.invalid:8080"},
      {"http_proxy", "socks://proxy.invalid:9", "socks5://proxy.invalid:9"},
  };
  for (const Case& c : cases) EXPECT_EQ(client_with(c.var, c.value)->opener().describe(), c.described);
  clear_proxy_env();
  EXPECT_EQ(HTTPClient().opener().describe(), "DIRECT");
}

TEST(Socks5, MethodZeroSkipsSubNegotiation) {
  std::string seen;
  RawServer proxy(socks_session(std::string("\x05\x00", 2), kSocksOk, &seen));
  auto client = client_with("http_proxy", "socks5://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  HTTPRequest req;
  req.setURL("http://localhost:8081/x");
  HTTPResponse resp;
  ASSERT_TRUE(client->request(req, resp, default_http_auth())) << resp.content;
  EXPECT_EQ(resp.content, "hello");
  // CONNECT by domain name: type 3, length, name, port 8081.
  EXPECT_EQ(seen, std::string("\x05\x01\x00\x03\x09localhost\x1f\x91", 16));
}

TEST(Socks5, FailureTexts) {
  struct Case {
    std::string greeting, reply, user, content;
  } cases[] = {
      {std::string("\x05\x02", 2), std::string("\x05\x05\x00\x01", 4), "u:p", "Connection refused\n"},
      {std::string("\x05\x02", 2), std::string("\x05\x09\x00\x01", 4), "u:p", "SOCKS protocol error\n"},
      {std::string("\x05\x02", 2), std::string("\x05\x00\x01\x01", 4), "u:p", "SOCKS protocol error\n"},
      {std::string("\x05\x02", 2), std::string("\x05\x01\x00\x01", 4), "u:bad", "Basic auth failed\n"},
      {std::string("\x04\x00", 2), "", "u:p", "Unknown SOCKS version 4\n"},
      {std::string("\x05\xff", 2), "", "u:p", "Auth methods not supported\n"},
  };
  for (const Case& c : cases) {
    RawServer proxy(socks_session(c.greeting, c.reply, nullptr));
    auto client =
        client_with("http_proxy", "socks5://" + c.user + "@127.0.0.1:" + std::to_string(proxy.port()));
    HTTPRequest req;
    req.setURL("http://127.0.0.1:80/x");
    HTTPResponse resp;
    EXPECT_FALSE(client->request(req, resp, default_http_auth()));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Failed to open connection");
    EXPECT_EQ(resp.content, c.content);
  }
}

TEST(Socks5, OversizedFieldsAreRefused) {
  RawServer proxy(socks_session(std::string("\x05\x00", 2), kSocksOk, nullptr));
  std::string port = std::to_string(proxy.port());
  auto client = client_with("http_proxy", "socks5://" + std::string(256, 'u') + ":p@127.0.0.1:" + port);
  HTTPRequest req;
  req.setURL("http://localhost:80/x");
  HTTPResponse resp;
  EXPECT_FALSE(client->request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.content, "SOCKS5 user name or password longer than 255 bytes\n");
  auto plain = client_with("http_proxy", "socks5://127.0.0.1:" + port);
  req.setURL("http://" + std::string(256, 'h') + ":80/x");
  EXPECT_FALSE(plain->request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.content.rfind("SOCKS5 host name longer than 255 bytes", 0), 0u);
  EXPECT_EQ(proxy.sessions(), 0);  // nothing was sent
}

TEST(HttpProxy, BasicChallengeThenTunnel) {
  std::vector<std::string> heads;
  std::mutex m;
  RawServer proxy([&](int fd) {
    std::string head = RawServer::read_head(fd);
    {
      std::lock_guard<std::mutex> l(m);
      heads.push_back(head);
    }
    if (head.find("Proxy-Authorization: Basic dTpw\r\n") == std::string::npos) {
      RawServer::write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Digest realm=\"d\", Basic realm=\"b\"\r\n"
                               "Content-Length: 0\r\n\r\n");
      return;
    }
    RawServer::write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    RawServer::read_head(fd);
    RawServer::write_all(fd, kOk);
  });
  auto client = client_with("http_proxy", "http://u:p@127.0.0.1:" + std::to_string(proxy.port()));
  for (int round = 0; round < 2; ++round) {
    HTTPRequest req;
    req.setURL("http://example.invalid:8080/x");
    HTTPResponse resp;
    ASSERT_TRUE(client->request(req, resp, default_http_auth())) << resp.content;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.content, "hello");
  }
  ASSERT_EQ(heads.size(), 3u);  // challenge, credentials, credentials from the start
  EXPECT_EQ(heads[0].rfind("CONNECT example.invalid:8080 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(heads[0].find("Host: example.invalid\r\n"), std::string::npos);
  EXPECT_NE(heads[2].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
}

TEST(HttpProxy, RefusalsAndUnsupportedSchemes) {
  std::string challenge = "Basic realm=\"b\"";
  std::atomic<int> connects{0};
  RawServer proxy([&](int fd) {
    RawServer::read_head(fd);
    ++connects;
    RawServer::write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " +
                                 challenge + "\r\nContent-Length: 0\r\n\r\n");
  });
  std::string url = "http://u:wrong@127.0.0.1:" + std::to_string(proxy.port());
  auto client = client_with("http_proxy", url);
  HTTPRequest req;
  req.setURL("http://example.invalid/x");
  HTTPResponse resp;
  // The first open retries once with credentials and ends with the proxy's 407.
  EXPECT_FALSE(client->request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.status, 407);
  EXPECT_EQ(resp.content, "");
  EXPECT_EQ(connects.load(), 2);
  // A later open already sent credentials: authentication failed.
  EXPECT_FALSE(client->request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.status, 407);
  EXPECT_EQ(resp.content, "Proxy authentiation failed\n");

  challenge = "Digest realm=\"d\", Negotiate x=1";
  auto other = client_with("http_proxy", url);
  EXPECT_FALSE(other->request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.content, "Unsupported authentication scheme: digestUnsupported authentication scheme: negotiate");
  challenge = "Basic realm=x, bare";
  auto broken = client_with("http_proxy", url);
  EXPECT_FALSE(broken->request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.content, "Failed to parse authentiation challenge: Basic realm=x, bare\n");
}

TEST(HttpProxy, ConcurrentOpensKeepTheirOwnConnect) {
  RawServer proxy([&](int fd) {
    std::string head = RawServer::read_head(fd);
    // Echo the CONNECT target as the body: each open must see its own.
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    RawServer::read_head(fd);
    RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) +
                                 "\r\n\r\n" + target);
  });
  auto client = client_with("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HTTPRequest req;
        std::string host = "h" + std::to_string(t) + ".invalid";
        req.setURL("http://" + host + ":" + std::to_string(1000 + i) + "/x");
        HTTPResponse resp;
        if (client->request(req, resp, default_http_auth()) &&
            resp.content == host + ":" + std::to_string(1000 + i))
          ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}
