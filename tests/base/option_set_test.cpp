/*
 * Exercises an option table in three ways: printed as help text, used to parse argument vectors,
 * and built from a plain getopt_long array. Each table ends with a row whose name is null. Parsing
 * yields one option per call and reports through getopt's process-wide variables, so optarg is
 * read before the next parse call, and opterr, cleared for the deliberate bad option, is set back
 * at the end.
 */
#include "base/option_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string printed(const OptionSet& set, const char* title) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  set.print(f, title);
  // Closing comes before the copy because open_memstream only guarantees buf and len after a flush
  // or close. The buffer then belongs to the caller, hence the free.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST(OptionSet, PrintLayout) {
  static const OptionSet::Option kTable[] = {
      {"reference", required_argument, 'r', "Reference file (FASTA)"},
      {"interval_padding", required_argument, 0, "Amount to pad all intervals"},
      {"hidden", no_argument, 0, nullptr},
      {"abcdefghijklmnop", no_argument, 'x', "Exactly 24"},
      {"multi", no_argument, 0, "Line one\nLine two\nLine three"},
      {nullptr, 0, 0, nullptr},
  };
  OptionSet set;
  set.addAll(kTable);
  const std::string pad24(24, ' ');
  std::string expect = "Options:\n";
  // Help text starts at column 24: "  -r, --reference" takes 17 characters, so 7 spaces follow.
  expect += "  -r, --reference       Reference file (FASTA)\n";
  expect += "      --interval_padding\n" + pad24 + "Amount to pad all intervals\n";
  // "  -x, --abcdefghijklmnop" is 24 characters: still a line break.
  expect += "  -x, --abcdefghijklmnop\n" + pad24 + "Exactly 24\n";
  expect += "      --multi           Line one\n" + pad24 + "Line two\n" + pad24 + "Line three\n";
  EXPECT_EQ(printed(set, "Options:"), expect);
  EXPECT_EQ(printed(OptionSet(), nullptr), "");
}

TEST(OptionSet, ParsesLongShortAndHidden) {
  static const OptionSet::Option kTable[] = {
      {"thread_count", required_argument, 't', "Threads"},
      {"secret", no_argument, 0, nullptr},
      {"level", optional_argument, 'l', "Level"},
      {nullptr, 0, 0, nullptr},
  };
  OptionSet set;
  set.addAll(kTable);
  char a0[] = "prog", a1[] = "-t", a2[] = "4", a3[] = "--secret", a4[] = "--bogus", a5[] = "-l9";
  char* argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
  int idx = -1;
  opterr = 0;
  EXPECT_EQ(set.parse(6, argv, &idx), 't');
  EXPECT_STREQ(optarg, "4");
  // An option without a letter returns 0, so only idx, a position in options(), tells which one
  // matched.
  EXPECT_EQ(set.parse(6, argv, &idx), 0);
  EXPECT_STREQ(set.options()[size_t(idx)].name, "secret");
  EXPECT_EQ(set.parse(6, argv, &idx), '?');
  EXPECT_EQ(set.parse(6, argv, &idx), 'l');
  EXPECT_STREQ(optarg, "9");
  EXPECT_EQ(set.parse(6, argv, &idx), -1);

  // An option added after parsing is known on the next parse.
  set.add({"extra", no_argument, 'e', "Extra"});
  char b1[] = "-e";
  char* argv2[] = {a0, b1, nullptr};
  EXPECT_EQ(set.parse(2, argv2, &idx), 'e');
  EXPECT_EQ(set.parse(2, argv2, &idx), -1);
  opterr = 1;
}

TEST(OptionSet, FromGetoptTable) {
  static const struct option kLong[] = {
      {"alpha", required_argument, nullptr, 'a'},
      {"beta", no_argument, nullptr, 0},
      {nullptr, 0, nullptr, 0},
  };
  OptionSet set(kLong);
  // The null row ends the table and is not counted.
  ASSERT_EQ(set.options().size(), 2u);
  EXPECT_EQ(set.options()[0].letter, 'a');
  EXPECT_EQ(set.options()[1].help, nullptr);
  EXPECT_EQ(printed(set, "T"), "T\n");  // no help text: nothing listed
}

}  // namespace
