/*
 * Checks that error format strings gain an "Error: " prefix, are held in one buffer per thread,
 * are cut at a fixed length and are listed in a report. Returned pointers lead into that buffer,
 * so text needed after a later lookup on the same thread must be copied first.
 */
#include "base/error_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

TEST(ErrorFormat, LookupPrefixesError) {
  EXPECT_STREQ(lookup_error_format("Failed to open file %s: %s\n"),
               "Error: Failed to open file %s: %s\n");
  EXPECT_STREQ(ERRFMT("Failed to open file %s: %s\n"), "Error: Failed to open file %s: %s\n");
}

TEST(ErrorFormat, BufferIsPerThread) {
  const char* a = lookup_error_format("first");
  std::string other;
  // The text is copied into a string inside the thread, because that thread's buffer may not
  // outlive it.
  std::thread t([&] { other = lookup_error_format("second"); });
  t.join();
  EXPECT_STREQ(a, "Error: first");
  EXPECT_EQ(other, "Error: second");
  const char* b = lookup_error_format("third");
  EXPECT_EQ(a, b);  // same thread, same buffer: the first text is overwritten
  EXPECT_STREQ(a, "Error: third");
}

TEST(ErrorFormat, LongFormatIsCut) {
  std::string big(5000, 'x');
  // The limit includes the prefix: 7 characters of "Error: " leave room for 4088 of the 5000 x's.
  EXPECT_EQ(std::string(lookup_error_format(big.c_str())).size(), 4095u);
}

TEST(ErrorFormat, ReportListsRegisteredFormats) {
  (void)ERRFMT("zz test-only format %d\n");
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  print_error_formats(f);
  // Closing the memory stream flushes it and settles buf and len, so both are read only
  // afterwards.
  std::fclose(f);
  std::string report(buf, len);
  free(buf);
  EXPECT_NE(report.find("-1\tzz test-only format %d\n"), std::string::npos);
  EXPECT_NE(report.find("-1\tFork failed\n"), std::string::npos);
}

TEST(ErrorFormat, ExplanationFollowsTheKnownTextOnItsOwnLine) {
  struct Case {
    const char* message;
    const char* explanation;
    const char* expected;
  };
  const Case cases[] = {
      {"Failed to open Panel of Normals input file.", "pon.txt: No such file or directory",
       "Failed to open Panel of Normals input file.\npon.txt: No such file or directory\n"},
      {"Error: Corrupted index\n", "k.vcf.gz.tbi: recreate it with: tabix -f -p vcf k.vcf.gz\n",
       "Error: Corrupted index\nk.vcf.gz.tbi: recreate it with: tabix -f -p vcf k.vcf.gz\n"},
      {"message only", "", "message only\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_explanation(c.message, c.explanation), c.expected) << c.message;
}
