#include "readdata/net/http_message.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include "readdata/net/http_client.h"
#include "readdata/net/net_opener.h"

namespace {

// Parses `text` as a response read from a buffered connection.
bool parse(const std::string& text, HTTPResponse& r, bool head = false, int64_t max = INT32_MAX) {
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* conn = buffer_connection(mem);
  bool ok = read_response(conn, r, head, max);
  BIO_free_all(conn);
  return ok;
}

std::string written(const HTTPRequest& req) {
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* conn = buffer_connection(mem);
  EXPECT_TRUE(write_request(conn, req));
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free_all(conn);
  return out;
}

}  // namespace

TEST(HttpMessage, ParseUrl) {
  struct Case {
    const char *url, *scheme, *host, *port, *user, *password, *path, *query;
  } cases[] = {
      {"https://u:p@h.example:8443/a/b?x=1&y", "https", "h.example", "8443", "u", "p", "/a/b", "x=1&y"},
      {"hostonly", "", "hostonly", "", "", "", "", ""},
      {"http://h:81", "http", "h", "81", "", "", "", ""},
      {"s3://bucket/k/e/y", "s3", "bucket", "", "", "", "/k/e/y", ""},
      {"http://user@h/p", "http", "h", "", "user", "", "/p", ""},
  };
  for (const Case& c : cases) {
    HTTPRequest r;
    ASSERT_TRUE(r.setURL(c.url));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.scheme, c.scheme) << c.url;
    EXPECT_EQ(r.host, c.host) << c.url;
    EXPECT_EQ(r.port, c.port) << c.url;
    EXPECT_EQ(r.user, c.user) << c.url;
    EXPECT_EQ(r.password, c.password) << c.url;
    EXPECT_EQ(r.path, c.path) << c.url;
    EXPECT_EQ(r.query, c.query) << c.url;
  }
  HTTPRequest r;
  r.setURL("https://u:p@h:1/x?q");
  EXPECT_EQ(r.getURL(), "https://u:p@h:1/x?q");
}

TEST(HttpMessage, RequestText) {
  HTTPRequest r;
  r.setURL("http://h/p?a=b");
  r.headers["Host"] = "h";
  r.headers["Connection"] = "close";
  r.body = "xyz";
  EXPECT_EQ(written(r), "GET /p?a=b HTTP/1.1\r\nConnection: close\r\nHost: h\r\n\r\nxyz");
}

TEST(HttpMessage, StatusLines) {
  struct Case {
    const char* line;
    bool ok;
    int version, status;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, 11, 200, "OK"},
      {"HTTP/1.0 404 \r\n\r\n", true, 10, 404, ""},
      {"HTTP/0.9 500 Internal Error\r\n\r\n", true, 9, 500, "Internal Error"},
      {"HTTP/2 200 OK\r\n\r\n", false, 0, 0, ""},
      {"HTTP/1.1 200\r\n\r\n", false, 0, 0, ""},
      {"FTP/1.1 200 OK\r\n\r\n", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    HTTPResponse r;
    EXPECT_EQ(parse(c.line, r), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(r.version, c.version);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.reason, c.reason);
    }
  }
}

TEST(HttpMessage, HeadersAndBodies) {
  HTTPResponse r;
  ASSERT_TRUE(parse("HTTP/1.1 200 OK\r\nX-Mixed-Case:  a \r\nx-mixed-case: b\r\n\tcont\r\n"
                    "Content-Length: 5\r\n\r\nhelloEXTRA",
                    r));
  EXPECT_EQ(r.headers["x-mixed-case"], "a ,b\tcont");
  EXPECT_EQ(r.content, "hello");

  HTTPResponse head;
  ASSERT_TRUE(parse("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", head, true));
  EXPECT_EQ(head.content, "");

  HTTPResponse chunked;
  ASSERT_TRUE(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
                    chunked));
  EXPECT_EQ(chunked.content, "helloabc");
  HTTPResponse ended;
  ASSERT_TRUE(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", ended));
  EXPECT_EQ(ended.content, "hello");

  // Failures: short body, continuation first, line without colon, hostile lengths.
  for (const char* bad : {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
                          "HTTP/1.1 200 OK\r\n cont\r\n\r\n", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"}) {
    HTTPResponse b;
    EXPECT_FALSE(parse(bad, b)) << bad;
  }
  // A body longer than the caller's limit fails before it is stored.
  HTTPResponse limited;
  EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", limited, false, 9));
  HTTPResponse limitedChunks;
  EXPECT_FALSE(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nhello\r\n0\r\n\r\n",
                     limitedChunks, false, 9));
}

TEST(HttpMessage, Base64) {
  EXPECT_EQ(base64_encode("abc", 3, true), "YWJj");
  EXPECT_EQ(base64_encode("abc", 3, false), "YWJj\n");
  EXPECT_EQ(base64_encode("", 0, false), "");
  std::string b48(48, 'x'), b49(49, 'x');
  std::string e48 = base64_encode(b48.data(), 48, false);
  EXPECT_EQ(e48.size(), 65u);
  EXPECT_EQ(e48.back(), '\n');
  std::string e49 = base64_encode(b49.data(), 49, false);
  EXPECT_EQ(e49.size(), 64u + 1 + 4 + 1);
  std::vector<uint8_t> out;
  EXPECT_EQ(base64_decode("YWJj", out), 3);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "abc");
  EXPECT_EQ(base64_decode(e49, out), 49);
}

TEST(HttpMessage, Helpers) {
  EXPECT_EQ(trim_blanks(" \t a b \t"), "a b");
  EXPECT_EQ(trim_blanks(" \t"), "");
  EXPECT_EQ(to_upper("get"), "GET");
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(url_decode("a%2Fb%2fc%zz%4"), "a/b/c%zz%4");
  std::multimap<std::string, std::string> m;
  parse_header_lines(" a : 1 # note\nb:2\nnoise\na:3", m);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.count("a"), 2u);
  EXPECT_TRUE(is_secret_header("Authorization"));
  EXPECT_TRUE(is_secret_header("X-Amz-Security-Token"));
  EXPECT_FALSE(is_secret_header("Range"));
}

TEST(HttpMessage, DumpRedactsCredentials) {
  HTTPRequest r;
  r.setURL("https://h/p");
  r.headers["Authorization"] = "AWS4-HMAC-SHA256 secret-signature";
  r.headers["X-Amz-Security-Token"] = "sessiontoken";
  r.headers["Proxy-Authorization"] = "Basic dTpw";
  r.headers["Range"] = "bytes=0-9";
  HTTPResponse resp;
  resp.status = 403;
  resp.reason = "Forbidden";
  testing::internal::CaptureStderr();
  r.dump(resp);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("secret-signature"), std::string::npos);
  EXPECT_EQ(out.find("sessiontoken"), std::string::npos);
  EXPECT_EQ(out.find("dTpw"), std::string::npos);
  EXPECT_NE(out.find("Range: bytes=0-9"), std::string::npos);
  EXPECT_NE(out.find("Response 403 Forbidden"), std::string::npos);
}

TEST(HttpMessage, Redirects) {
  HTTPRequest r;
  r.setURL("http://a:80/old?q=1");
  r.headers["Host"] = "a";
  apply_redirect(r, "https://b.example/new/path?x");
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "b.example");
  EXPECT_EQ(r.port, "");
  EXPECT_EQ(r.path, "/new/path?x");
  EXPECT_EQ(r.query, "q=1");
  EXPECT_EQ(r.headers["Host"], "b.example");
  apply_redirect(r, "/bare");
  EXPECT_EQ(r.host, "b.example");
  EXPECT_EQ(r.path, "/bare");
}

TEST(NetOpener, Challenges) {
  std::vector<AuthChallenge> c;
  ASSERT_TRUE(parse_auth_challenges("Basic realm=\"proxy\"", c));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].scheme, "basic");
  EXPECT_EQ(c[0].params["realm"], "proxy");
  c.clear();
  ASSERT_TRUE(parse_auth_challenges("Basic realm=\"p\", Digest realm=\"d\", nonce=\"x\\\"y\"", c));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].scheme, "digest");
  EXPECT_EQ(c[1].params["nonce"], "x\"y");
  c.clear();
  ASSERT_TRUE(parse_auth_challenges("Negotiate,NTLM", c));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(c[0].params.empty() && c[1].params.empty());
  c.clear();
  EXPECT_FALSE(parse_auth_challenges("Basic realm=x, token", c));
  c.clear();
  EXPECT_FALSE(parse_auth_challenges("", c));
  c.clear();
  EXPECT_FALSE(parse_auth_challenges("Basic realm=\"open", c));
}

TEST(NetOpener, ListsAndBypass) {
  EXPECT_EQ(split_list("", ','), std::vector<std::string>{});
  EXPECT_EQ(split_list("a,,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_list(",a", ','), (std::vector<std::string>{"", "a"}));
  EXPECT_TRUE(bypass_proxy("anything", {"*"}));
  EXPECT_TRUE(bypass_proxy("Data.Example.ORG", {"example.org"}));
  EXPECT_TRUE(bypass_proxy("host", split_list(",x", ',')));  // empty entry matches all
  EXPECT_FALSE(bypass_proxy("b.org", split_list("a.org, b.org", ',')));
  EXPECT_FALSE(bypass_proxy("org", {"a.org"}));
}

TEST(NetOpener, BasicAuthHeader) {
  HTTPRequest r;
  r.user = "u";
  r.password = "p";
  BasicAuth(true).sign(r);
  EXPECT_EQ(r.headers["Proxy-Authorization"], "Basic dTpw");
  r.password = "other";
  BasicAuth(true).sign(r);  // an existing header stays
  EXPECT_EQ(r.headers["Proxy-Authorization"], "Basic dTpw");
}
