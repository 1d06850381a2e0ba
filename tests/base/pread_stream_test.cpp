/*
 * Checks a read-only stream that reads through another stream's descriptor while keeping its own
 * offset. Data written through the first stream must be flushed before reading, as the second sees
 * the file and not the first one's buffer. The descriptor still belongs to the first stream, so
 * closing a reader leaves it usable.
 */
#include "base/pread_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PreadStream, OwnOffsetAndBoundedSeeks) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::string data;
  for (int i = 0; i < 10000; ++i) data += char('a' + i % 26);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  std::fflush(f);
  const long before = std::ftell(f);

  FILE* p = open_pread_stream(f, 100);  // small buffer: many refills
  ASSERT_NE(p, nullptr);
  std::string got(data.size(), '\0');
  EXPECT_EQ(std::fread(got.data(), 1, got.size(), p), data.size());
  EXPECT_EQ(got, data);
  EXPECT_EQ(std::ftell(f), before);  // the first stream's offset is untouched

  ASSERT_EQ(std::fseek(p, 26, SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(p), 'a');
  ASSERT_EQ(std::fseek(p, -1, SEEK_END), 0);
  EXPECT_EQ(std::fgetc(p), data.back());

  ASSERT_EQ(std::fseek(p, long(data.size()), SEEK_SET), 0);  // seek to the size: ok
  EXPECT_EQ(std::fgetc(p), EOF);
  // Cleared so that EINVAL can only come from the seek below. Valid positions run from 0 to the
  // size inclusive.
  errno = 0;
  EXPECT_NE(std::fseek(p, long(data.size()) + 1, SEEK_SET), 0);  // one byte further
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_NE(std::fseek(p, -1, SEEK_SET), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(std::fputc('x', p), EOF);  // read-only
  EXPECT_EQ(std::fclose(p), 0);

  // The descriptor stays open for the first stream.
  std::rewind(f);
  EXPECT_EQ(std::fgetc(f), 'a');
  std::fclose(f);
}

TEST(PreadStream, ConcurrentReadersOfOneDescriptor) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::vector<unsigned char> data(1 << 20);
  // i * 7 alone repeats every 256 bytes; the shifted term changes the pattern every 512, so a
  // block read from a wrong offset shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 9));
  std::fwrite(data.data(), 1, data.size(), f);
  std::fflush(f);
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector<bool> packs its elements into shared words, and these
  // writes would race.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      FILE* p = open_pread_stream(f, 0);
      if (!p) return;
      std::vector<unsigned char> got(data.size());
      size_t n = std::fread(got.data(), 1, got.size(), p);
      ok[t] = n == data.size() && got == data;
      std::fclose(p);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
  std::fclose(f);
}

TEST(PreadStream, PipeIsRefused) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE* r = fdopen(fds[0], "r");
  errno = 0;
  // A pipe has no offset to read at, so opening fails, and r stays with the test to close.
  EXPECT_EQ(open_pread_stream(r, 0), nullptr);
  EXPECT_EQ(errno, ESPIPE);
  std::fclose(r);
  close(fds[1]);
}

}  // namespace
