#include "readdata/net/http_file.h"

#include <atomic>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <regex>

#include "readdata/net/net_opener.h"
#include "readdata/net/net_test_server.h"
#include "readdata/net/s3_file.h"

namespace {

// The process clients choose their opener on first use: keep any proxy of
// the environment out of these loopback tests.
const bool kNoProxy = [] {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
  return true;
}();

std::string object_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Serves `object` at any path with HEAD and byte ranges.
std::string serve_ranges(const std::string& object, const TestRequest& r) {
  if (r.method == "HEAD")
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
           "\r\nConnection: close\r\n\r\n";
  auto it = r.headers.find("range");
  std::smatch m;
  if (it == r.headers.end() || !std::regex_match(it->second, m, std::regex("bytes=(\\d+)-(\\d+)")))
    return TestServer::reply(200, object);
  size_t a = std::stoul(m[1]), b = std::min<size_t>(std::stoul(m[2]), object.size() - 1);
  return TestServer::reply(206, object.substr(a, b - a + 1),
                           {{"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) +
                                                  "/" + std::to_string(object.size())}});
}

IOHandle* open_url(const std::string& url) { return IOHandle::create(url.c_str(), "r"); }

}  // namespace

TEST(HttpFile, RangesOfOneMebibyte) {
  const std::string object = object_of(1048577);
  TestServer server([&](const TestRequest& r) { return serve_ranges(object, r); });
  std::unique_ptr<IOHandle> h(open_url(server.base() + "/obj.bin"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 1048577);
  std::string got(1048577 + 10, '\0');
  EXPECT_EQ(h->read(got.data(), static_cast<int64_t>(got.size())), 1048577);
  got.resize(1048577);
  EXPECT_EQ(got, object);
  EXPECT_EQ(h->read(got.data(), 1), 0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].headers["range"], "bytes=0-1048575");
  EXPECT_EQ(reqs[2].headers["range"], "bytes=1048576-1048576");
  EXPECT_EQ(reqs[1].headers["host"], "127.0.0.1");
  EXPECT_EQ(reqs[1].headers["connection"], "close");

  // Seeks: inside the window cost nothing; to the end reads nothing; past it fails.
  server.clear();
  std::unique_ptr<IOHandle> d(h->dup());
  char buf[10];
  EXPECT_EQ(d->read(buf, 10), 10);
  EXPECT_EQ(d->seek(0, SEEK_SET), 0);
  EXPECT_EQ(d->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), object.substr(0, 10));
  EXPECT_EQ(server.requests().size(), 1u);  // dup makes no HEAD
  EXPECT_EQ(d->seek(-1, SEEK_END), 1048576);
  EXPECT_EQ(d->read(buf, 10), 1);
  EXPECT_EQ(buf[0], object.back());
  EXPECT_EQ(d->seek(0, SEEK_END), 1048577);
  EXPECT_EQ(d->read(buf, 1), 0);
  EXPECT_EQ(d->seek(1048578, SEEK_SET), -1);
  EXPECT_EQ(d->error(), EINVAL);

  // Writing is refused; small buffers are raised to 1 MiB, larger ones kept.
  std::unique_ptr<IOHandle> w(open_url(server.base() + "/obj.bin"));
  EXPECT_EQ(w->write("x", 1), -1);
  EXPECT_EQ(w->error(), EBADF);
  std::unique_ptr<IOHandle> big(open_url(server.base() + "/obj.bin"));
  server.clear();
  EXPECT_EQ(big->set_buffer_size(4096), 0);
  EXPECT_EQ(big->read(buf, 1), 1);
  EXPECT_EQ(server.requests().back().headers["range"], "bytes=0-1048575");
  EXPECT_EQ(big->set_buffer_size(4194304), 0);
  EXPECT_EQ(big->seek(0, SEEK_SET), 0);
  EXPECT_EQ(big->read(buf, 1), 1);
  EXPECT_EQ(server.requests().back().headers["range"], "bytes=0-1048576");
  EXPECT_EQ(IOHandle::create((server.base() + "/obj.bin").c_str(), "w"), nullptr);
}

TEST(HttpFile, EmptyObjectMakesNoGet) {
  TestServer server([](const TestRequest& r) { return serve_ranges("", r); });
  std::unique_ptr<IOHandle> h(open_url(server.base() + "/empty"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 0);
  char c;
  EXPECT_EQ(h->read(&c, 1), 0);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(IOHandle::file_size((server.base() + "/empty").c_str()), 0);
}

TEST(HttpFile, OpenFailuresSetErrno) {
  int status = 404;
  TestServer server([&](const TestRequest&) { return TestServer::reply(status, "x"); });
  struct Case {
    int status, err;
    size_t heads;
  } cases[] = {{404, ENOENT, 3}, {403, EACCES, 3}, {500, EIO, 3}};
  for (const Case& c : cases) {
    status = c.status;
    server.clear();
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_url(server.base() + "/x"), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(errno, c.err) << c.status;
    EXPECT_EQ(server.requests().size(), c.heads);
  }
  // Nothing listening: a local failure, EIO.
  int closed_port;
  {
    TestServer gone([](const TestRequest&) { return std::string(); });
    closed_port = gone.port();
  }
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(open_url("http://127.0.0.1:" + std::to_string(closed_port) + "/x"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(err.find("Failed to connect"), std::string::npos) << err;
}

TEST(HttpFile, HeadWithoutLengthIsAnError) {
  TestServer server([](const TestRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
  });
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(open_url(server.base() + "/x"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errno, EIO);
  EXPECT_NE(err.find("content-length"), std::string::npos);
}

TEST(HttpFile, RefusedRangesFailAfterThreeTries) {
  const std::string object = object_of(3000);
  // 416 for ranges; a server ignoring Range; a 206 for the wrong bytes.
  for (int variant = 0; variant < 3; ++variant) {
    TestServer server([&](const TestRequest& r) {
      if (r.method == "HEAD") return serve_ranges(object, r);
      if (variant == 0) return TestServer::reply(416, "");
      if (variant == 1) return TestServer::reply(200, object);
      return TestServer::reply(206, object.substr(0, 100), {{"Content-Range", "bytes 0-99/3000"}});
    });
    std::unique_ptr<IOHandle> h(open_url(server.base() + "/x"));
    ASSERT_TRUE(h);
    char buf[100];
    // Variant 1 and 2 only misbehave away from offset 0.
    ASSERT_EQ(h->seek(1000, SEEK_SET), 1000);
    server.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->read(buf, 100), -1) << variant;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h->error(), EIO);
    EXPECT_EQ(h->close(), -1);
    EXPECT_EQ(server.requests().size(), 3u) << variant;
    EXPECT_NE(err.find("Ranged read bytes=1000-2999"), std::string::npos) << err;
  }
}

TEST(HttpFile, WholeObjectFromOffsetZeroIsAccepted) {
  const std::string object = object_of(5000);
  TestServer server([&](const TestRequest& r) {
    if (r.method == "HEAD") return serve_ranges(object, r);
    return TestServer::reply(200, object);
  });
  std::unique_ptr<IOHandle> h(open_url(server.base() + "/x"));
  ASSERT_TRUE(h);
  std::string got(5000, '\0');
  EXPECT_EQ(h->read(got.data(), 5000), 5000);
  EXPECT_EQ(got, object);
}

TEST(HttpClient, RedirectMovesHostAndRetries429) {
  const std::string object = object_of(100);
  int count = 0;
  std::unique_ptr<TestServer> target;
  target = std::make_unique<TestServer>([&](const TestRequest& r) {
    // Every other answer is 429: each exchange needs two attempts.
    if (++count % 2 == 1) return TestServer::reply(429, "");
    return serve_ranges(object, r);
  });
  std::string location = "http://localhost:" + std::to_string(target->port()) + "/moved";
  TestServer origin([&](const TestRequest&) {
    return TestServer::reply(302, "", {{"Location", location}});
  });
  std::unique_ptr<IOHandle> h(open_url(origin.base() + "/start"));
  ASSERT_TRUE(h);
  std::string got(100, '\0');
  EXPECT_EQ(h->read(got.data(), 100), 100);
  EXPECT_EQ(got, object);
  auto reqs = target->requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target, "/moved");
    EXPECT_EQ(r.headers.at("host"), "localhost");
  }
  EXPECT_EQ(origin.requests().size(), 1u);  // the GETs go to the new place

  // Five 429 answers: request() gives up with true and status 429.
  TestServer busy([](const TestRequest&) { return TestServer::reply(429, "slow"); });
  HTTPRequest req;
  req.setURL(busy.base() + "/x");
  HTTPResponse resp;
  EXPECT_TRUE(process_http_client().request(req, resp, default_http_auth()));
  EXPECT_EQ(resp.status, 429);
  EXPECT_TRUE(resp.content.empty());
  EXPECT_EQ(busy.requests().size(), 5u);
}

TEST(HttpClient, UnknownSchemeAndPort) {
  HTTPRequest req;
  req.setURL("ftp://127.0.0.1/x");
  HTTPResponse resp;
  EXPECT_FALSE(process_http_client().send(req, resp));
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.reason, "Unknown scheme ftp");
}

TEST(HttpClient, ReadTimeout) {
  setenv("QUORVANE_NET_TIMEOUT", "1", 1);
  // The server holds its answer until the client has given up (or 20 s), so
  // the check does not depend on how loaded the machine is.
  std::atomic<bool> given_up{false};
  TestServer stall([&given_up](const TestRequest&) {
    for (int i = 0; i < 2000 && !given_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TestServer::reply(200, "late");
  });
  HTTPRequest req;
  req.setURL(stall.base() + "/x");
  HTTPResponse resp;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(process_http_client().request(req, resp, default_http_auth()));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  given_up = true;
  EXPECT_LT(secs, 10.0);  // 1 s timeout (and its retries), far below the 20 s stall
  unsetenv("QUORVANE_NET_TIMEOUT");
}

TEST(S3Url, Checks) {
  unsetenv("QUORVANE_S3_ENDPOINT");
  HTTPRequest r;
  for (const char* bad : {"s3://bucket", "s3://bucket/", "s3://bucket/k?x=1", "s3://u@bucket/k",
                          "s3://bucket:99/k", "http://bucket/k", "s3:///k"})
    EXPECT_FALSE(set_s3_url(bad, r)) << bad;
  ASSERT_TRUE(set_s3_url("s3://bkt/dir/sub/a.bam", r));
  EXPECT_EQ(r.scheme, "https");
  EXPECT_EQ(r.host, "bkt.s3.amazonaws.com");
  EXPECT_EQ(r.port, "");
  EXPECT_EQ(r.path, "/dir/sub/a.bam");
  EXPECT_EQ(r.headers["Connection"], "close");
  setenv("QUORVANE_S3_ENDPOINT", "http://127.0.0.1:9", 1);
  ASSERT_TRUE(set_s3_url("s3://bkt/dir/a.bam", r));
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.port, "9");
  EXPECT_EQ(r.path, "/bkt/dir/a.bam");
  unsetenv("QUORVANE_S3_ENDPOINT");
}
