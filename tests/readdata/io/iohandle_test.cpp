#include "readdata/io/iohandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "readdata/io/bgzf_handle.h"
#include "test_tmp.h"

namespace {

class IOHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    dir_ = scratch_.path();
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string writeFile(const std::string& name, const std::string& data) const {
    std::string p = path(name);
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    return p;
  }
  static std::string readFile(const std::string& p) {
    std::string out;
    FILE* f = fopen(p.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  static std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return s;
  }

  qv_test::ScopedTempDir scratch_;
  std::string dir_;
};

TEST_F(IOHandleTest, ReadBasicsAndDirection) {
  std::string data = pattern(40000);
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("a.txt", data).c_str(), "r"));
  ASSERT_TRUE(h);
  char buf[50000];
  EXPECT_EQ(h->read(buf, 0), 0);
  EXPECT_EQ(h->seek(0, SEEK_CUR), 0);  // a zero read moves nothing
  EXPECT_EQ(h->read(buf, 50000), 40000);
  EXPECT_EQ(std::string(buf, 40000), data);
  EXPECT_EQ(h->read(buf, 10), 0);
  EXPECT_EQ(h->size(), 40000);
  EXPECT_EQ(h->write("x", 1), -1);
  EXPECT_EQ(h->error(), EBADF);
  EXPECT_EQ(h->flush(), -1);
  // The code is sticky: close reports it.
  EXPECT_EQ(h->close(), -1);
  EXPECT_EQ(h->read(buf, 1), -1);
}

TEST_F(IOHandleTest, ReadUntil) {
  std::string data = "line one\nline two\n\nno newline at end";
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("l.txt", data).c_str(), "r"));
  char buf[100];
  EXPECT_EQ(h->read_until(buf, 100, '\n'), 9);
  EXPECT_EQ(std::string(buf, 9), "line one\n");
  EXPECT_EQ(h->read_until(buf, 4, '\n'), 4);  // no delimiter within count
  EXPECT_EQ(std::string(buf, 4), "line");
  EXPECT_EQ(h->read_until(buf, 100, '\n'), 5);
  EXPECT_EQ(h->read_until(buf, 100, '\n'), 1);  // delimiter first
  EXPECT_EQ(h->read_until(buf, 100, '\n'), 17);  // the rest at the end
  EXPECT_EQ(h->read_until(buf, 100, '\n'), 0);
}

TEST_F(IOHandleTest, ReadUntilAcrossBufferRefills) {
  std::string data = pattern(100000);
  data[70000] = '\n';
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("r.txt", data).c_str(), "r"));
  std::string buf(100000, '\0');
  EXPECT_EQ(h->read_until(buf.data(), 100000, '\n'), 70001);
  EXPECT_EQ(buf.substr(0, 70001), data.substr(0, 70001));
}

TEST_F(IOHandleTest, SeekContract) {
  std::string data = pattern(50000);
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("s.txt", data).c_str(), "r"));
  char buf[100];
  EXPECT_EQ(h->seek(50000, SEEK_SET), 50000);  // exactly the size
  EXPECT_EQ(h->read(buf, 10), 0);
  EXPECT_EQ(h->seek(50001, SEEK_SET), -1);
  EXPECT_EQ(h->error(), EINVAL);
  EXPECT_EQ(h->seek(0, SEEK_CUR), 50000);  // position unchanged
  EXPECT_EQ(h->seek(-10, SEEK_END), 49990);
  EXPECT_EQ(h->read(buf, 100), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(49990));
  EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
}

TEST_F(IOHandleTest, SeekBackInsideBufferRereadsSameBytes) {
  std::string data = pattern(30000);
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("b.txt", data).c_str(), "r"));
  char buf[200];
  ASSERT_EQ(h->read(buf, 200), 200);
  ASSERT_EQ(h->seek(50, SEEK_SET), 50);
  // The window is served without the descriptor: moving it would show.
  auto* p = dynamic_cast<POSIXIOHandle*>(h.get());
  ASSERT_TRUE(p);
  off_t before = lseek(p->fd(), 0, SEEK_CUR);
  ASSERT_EQ(h->read(buf, 100), 100);
  EXPECT_EQ(lseek(p->fd(), 0, SEEK_CUR), before);
  EXPECT_EQ(std::string(buf, 100), data.substr(50, 100));
  EXPECT_EQ(h->seek(-20, SEEK_CUR), 130);
  ASSERT_EQ(h->read(buf, 20), 20);
  EXPECT_EQ(std::string(buf, 20), data.substr(130, 20));
}

TEST_F(IOHandleTest, PipeSeekFailsButTellWorks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "hello", 5), 5);
  ::close(fds[1]);
  POSIXIOHandle h(fds[0], false);
  EXPECT_EQ(h.size(), -1);
  char buf[8];
  EXPECT_EQ(h.read(buf, 2), 2);
  EXPECT_EQ(h.seek(0, SEEK_CUR), 2);
  EXPECT_EQ(h.seek(0, SEEK_SET), -1);
  EXPECT_EQ(h.error(), EBADF);
  EXPECT_EQ(h.read(buf, 8), 3);
}

TEST_F(IOHandleTest, WritingHandleTellsButDoesNotSeek) {
  std::string p = path("w.txt");
  std::unique_ptr<IOHandle> h(IOHandle::create(p.c_str(), "w"));
  ASSERT_TRUE(h);
  std::string data = pattern(20000);  // more than the 16 KiB buffer
  EXPECT_EQ(h->write(data.data(), 20000), 20000);
  EXPECT_EQ(h->seek(0, SEEK_CUR), 20000);
  EXPECT_EQ(h->seek(0, SEEK_SET), -1);
  EXPECT_EQ(h->error(), EBADF);
  char c;
  EXPECT_EQ(h->read(&c, 1), -1);
  EXPECT_EQ(h->dup(), nullptr);
  EXPECT_EQ(h->close(), -1);  // the failed seek is remembered
  EXPECT_EQ(readFile(p), data);
}

TEST_F(IOHandleTest, CloseAfterFailedFlush) {
  std::unique_ptr<IOHandle> h(IOHandle::create("/dev/full", "w"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->write("abc", 3), 3);
  EXPECT_EQ(h->flush(), -1);
  EXPECT_EQ(h->error(), ENOSPC);
  EXPECT_EQ(h->close(), -1);
  EXPECT_EQ(h->close(), -1);
  EXPECT_EQ(h->write("abc", 3), -1);
}

TEST_F(IOHandleTest, DupReadsIndependently) {
  std::string data = pattern(40000);
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("d.txt", data).c_str(), "r"));
  char buf[100];
  ASSERT_EQ(h->read(buf, 100), 100);
  std::unique_ptr<IOHandle> d(h->dup());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->positional());
  EXPECT_EQ(d->size(), 40000);
  ASSERT_EQ(d->read(buf, 50), 50);
  EXPECT_EQ(std::string(buf, 50), data.substr(0, 50));
  EXPECT_EQ(d->seek(30000, SEEK_SET), 30000);
  ASSERT_EQ(d->read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(30000, 10));
  EXPECT_EQ(d->close(), 0);
  d.reset();
  std::string rest(40000, '\0');
  EXPECT_EQ(h->read(rest.data(), 40000), 39900);
  EXPECT_EQ(rest.substr(0, 39900), data.substr(100));
}

TEST_F(IOHandleTest, PrintfAcrossTheStackBufferBoundary) {
  for (int len : {0, 1, 1023, 1024, 5000}) {
    std::string p = path("p" + std::to_string(len));
    std::unique_ptr<IOHandle> h(IOHandle::create(p.c_str(), "w"));
    std::string text = pattern(static_cast<size_t>(len));
    EXPECT_EQ(h->printf("%s", text.c_str()), len);
    EXPECT_EQ(h->puts("|end"), 4);
    EXPECT_EQ(h->printf("%d-%s", 42, "x"), 4);
    EXPECT_EQ(h->close(), 0);
    EXPECT_EQ(readFile(p), text + "|end42-x") << len;
  }
}

TEST_F(IOHandleTest, DefaultCopyStopsWhereTheSourceEnds) {
  std::string data = pattern(5000);
  std::unique_ptr<IOHandle> src(IOHandle::create(writeFile("c.txt", data).c_str(), "r"));
  std::string p = path("c.out");
  std::unique_ptr<IOHandle> dst(IOHandle::create(p.c_str(), "w"));
  BlockMap map;
  EXPECT_EQ(dst->copy(src.get(), 100, 3000, &map), 0);
  EXPECT_EQ(dst->copy(src.get(), 4000, 9000, &map), 0);  // ends early
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(dst->close(), 0);
  EXPECT_EQ(readFile(p), data.substr(100, 2900) + data.substr(4000));
}

TEST_F(IOHandleTest, SetBufferSize) {
  std::string data = pattern(3000);
  std::unique_ptr<IOHandle> h(IOHandle::create(writeFile("z.txt", data).c_str(), "r"));
  EXPECT_EQ(h->set_buffer_size(7), 0);
  std::string buf(3000, '\0');
  EXPECT_EQ(h->read(buf.data(), 3000), 3000);
  EXPECT_EQ(buf, data);
  std::string p = path("z.out");
  std::unique_ptr<IOHandle> w(IOHandle::create(p.c_str(), "w"));
  EXPECT_EQ(w->write("abc", 3), 3);
  EXPECT_EQ(w->set_buffer_size(5), 0);  // flushes the pending bytes first
  EXPECT_EQ(w->write(data.data(), 3000), 3000);
  EXPECT_EQ(w->close(), 0);
  EXPECT_EQ(readFile(p), "abc" + data);
}

TEST_F(IOHandleTest, CreateWrapsOnlyExactGzExtension) {
  struct Case {
    const char* name;
    bool bgzf;
  } cases[] = {
      {"a.gz", true},       {"a.vcf.gz", true}, {"a.GZ", false},  {"a.gzip", false},
      {"gz", false},        {"a.gz.txt", false}, {"d.gz/file", false}, {"d.gz/f.gz", true},
  };
  ASSERT_EQ(mkdir(path("d.gz").c_str(), 0777), 0);
  for (const Case& c : cases) {
    std::string p = path(c.name);
    std::unique_ptr<IOHandle> w(IOHandle::create(p.c_str(), "w"));
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(w.get()) != nullptr, c.bgzf) << c.name;
    EXPECT_EQ(w->puts("data"), 4);
    EXPECT_EQ(w->close(), 0);
    std::unique_ptr<IOHandle> r(IOHandle::create(p.c_str(), "r"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(dynamic_cast<BGZFHandle*>(r.get()) != nullptr, c.bgzf) << c.name;
    char buf[10];
    EXPECT_EQ(r->read(buf, 10), 4);
    EXPECT_EQ(std::string(buf, 4), "data");
    EXPECT_EQ(is_bgzf_file(p.c_str()), c.bgzf ? 1 : 0) << c.name;
  }
}

TEST_F(IOHandleTest, SchemesAndSizes) {
  // A URL is never taken for a local path: an unreachable one fails.
  EXPECT_EQ(IOHandle::create("http://127.0.0.1:1/x", "r"), nullptr);
  // Upper-case schemes are local names.
  errno = 0;
  EXPECT_EQ(IOHandle::create("HTTP://localhost/x", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(IOHandle::file_size(path("missing").c_str()), -1);
  EXPECT_EQ(IOHandle::file_size(writeFile("empty", "").c_str()), 0);
  EXPECT_EQ(IOHandle::file_size(writeFile("five", "12345").c_str()), 5);
  errno = 0;
  EXPECT_EQ(IOHandle::create(path("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
