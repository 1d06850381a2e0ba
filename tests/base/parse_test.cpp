/*
 * Pins down what the text parsers return and store, and how the splitters cut strings. The number
 * parsers, parse_decimal apart, return 0, ERANGE or EINVAL and hand the value back through a
 * pointer. ERANGE still stores a value, usually the nearest limit, while the value left after
 * EINVAL depends on the type. The splitters come in copying forms and in forms that cut the
 * caller's buffer, and they differ in how they treat empty and repeated pieces.
 */
#include "base/parse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>

namespace {

// The prefix picks the base, and parsing stops quietly at the first character that does not fit.
// So "08" is octal 0 with the 8 ignored, giving 0 and no error.
TEST(ParseInt, BasesTrailingTextAndClamping) {
  struct Case {
    const char* text;
    int rc;
    int value;
  } cases[] = {
      {"0x1F", 0, 31},          {"010", 0, 8},          {"-0x10", 0, -16},
      {"08", 0, 0},             {"12abc", 0, 12},       {"  +7", 0, 7},
      {"3000000000", ERANGE, INT_MAX}, {"-3000000000", ERANGE, INT_MIN},
      {"99999999999999999999", ERANGE, INT_MAX},
  };
  for (const auto& c : cases) {
    // No row expects 12345, so a row passes only if a value was stored, on ERANGE too.
    int v = 12345;
    EXPECT_EQ(parse_int(c.text, &v), c.rc) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  int v = 77;
  // Without a number the int keeps its old value, unlike parse_long, which stores 0.
  EXPECT_EQ(parse_int("abc", &v), EINVAL);
  EXPECT_EQ(v, 77);
  EXPECT_EQ(parse_int("", &v), EINVAL);
  EXPECT_EQ(v, 77);
}

TEST(ParseInt, RangeBounds) {
  int v = 0;
  EXPECT_EQ(parse_int_range("15", 0, 10, &v), ERANGE);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(parse_int_range("-1", 0, 10, &v), ERANGE);
  EXPECT_EQ(v, 0);
  // Text too long for any integer type still ends at the range's own bound, 10, not at INT_MAX.
  EXPECT_EQ(parse_int_range("99999999999999999999", 0, 10, &v), ERANGE);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(parse_int_range("7", 0, 10, &v), 0);
  EXPECT_EQ(v, 7);
}

TEST(ParseUnsigned, NegativeTextsAreHuge) {
  unsigned u = 0;
  EXPECT_EQ(parse_uint("-1", &u), ERANGE);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(parse_uint("-5", &u), ERANGE);
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(parse_uint("4294967295", &u), 0);
  EXPECT_EQ(u, 4294967295u);
  // A negative text counts as too large, not too small, so -5 gives the upper bound 100 rather
  // than 1.
  EXPECT_EQ(parse_uint_range("-5", 1u, 100u, &u), ERANGE);
  EXPECT_EQ(u, 100u);
  u = 9;
  EXPECT_EQ(parse_uint("x", &u), EINVAL);
  EXPECT_EQ(u, 9u);
}

TEST(ParseLong, OverflowKeepsLimitAndNoNumberStoresZero) {
  long l = 5;
  EXPECT_EQ(parse_long("99999999999999999999", &l), ERANGE);
  EXPECT_EQ(l, LONG_MAX);
  EXPECT_EQ(parse_long("-99999999999999999999", &l), ERANGE);
  EXPECT_EQ(l, LONG_MIN);
  EXPECT_EQ(parse_long("junk", &l), EINVAL);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(parse_long_range("50", -10L, 10L, &l), ERANGE);
  EXPECT_EQ(l, 10);
}

TEST(ParseUlong, NegativeAndOverflow) {
  unsigned long u = 1;
  // "-1" is accepted as a spelling of ULONG_MAX, while "-2" is out of range and stores 0.
  EXPECT_EQ(parse_ulong("-1", &u), 0);
  EXPECT_EQ(u, ULONG_MAX);
  EXPECT_EQ(parse_ulong("-2", &u), ERANGE);
  EXPECT_EQ(u, 0ul);
  EXPECT_EQ(parse_ulong("99999999999999999999999", &u), ERANGE);
  EXPECT_EQ(u, ULONG_MAX);
  EXPECT_EQ(parse_ulong("123", &u), 0);
  EXPECT_EQ(u, 123ul);
  // The same split shows with bounds 3 to 9: "-2" ends at the lower bound 3, "-1" at the upper
  // bound 9.
  EXPECT_EQ(parse_ulong_range("-2", 3ul, 9ul, &u), ERANGE);
  EXPECT_EQ(u, 3ul);
  EXPECT_EQ(parse_ulong_range("99999999999999999999999", 3ul, 9ul, &u), ERANGE);
  EXPECT_EQ(u, 9ul);
  EXPECT_EQ(parse_ulong_range("-1", 3ul, 9ul, &u), ERANGE);
  EXPECT_EQ(u, 9ul);
}

TEST(ParseDouble, ClampsAndUnderflow) {
  double d = 1;
  EXPECT_EQ(parse_double("1e400", &d), ERANGE);
  EXPECT_EQ(d, DBL_MAX);
  EXPECT_EQ(parse_double("-1e400", &d), ERANGE);
  EXPECT_EQ(d, -DBL_MAX);
  // A spelled-out infinity is clamped like an overflow, so the caller gets a finite value.
  EXPECT_EQ(parse_double("inf", &d), ERANGE);
  EXPECT_EQ(d, DBL_MAX);
  EXPECT_EQ(parse_double("1e-400", &d), ERANGE);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(parse_double("4e-320", &d), 0);  // subnormal, not zero
  EXPECT_GT(d, 0.0);
  EXPECT_EQ(parse_double("nan", &d), 0);
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(parse_double("0x1p4", &d), 0);
  EXPECT_EQ(d, 16.0);
  EXPECT_EQ(parse_double("none", &d), EINVAL);
  EXPECT_EQ(d, 0.0);

  EXPECT_EQ(parse_double_range("5", 0.0, 1.0, &d), ERANGE);
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(parse_double_range("-5", 0.0, 1.0, &d), ERANGE);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(parse_double_range("1e400", 0.0, 1.0, &d), ERANGE);
  EXPECT_EQ(d, 1.0);
  // Zero lies inside -1 to 1, so ERANGE here reports the underflow itself, not a crossed bound.
  EXPECT_EQ(parse_double_range("1e-400", -1.0, 1.0, &d), ERANGE);
  EXPECT_EQ(d, 0.0);
  // NaN passes with 0, so a 0 return does not prove that the value lies between the bounds.
  EXPECT_EQ(parse_double_range("nan", 0.0, 1.0, &d), 0);
  EXPECT_EQ(parse_double_range("x", 0.0, 1.0, &d), EINVAL);
}

TEST(ParseBool, OnlyTheTwoWords) {
  bool b = false;
  EXPECT_EQ(parse_bool("TRUE", &b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(parse_bool("False", &b), 0);
  EXPECT_FALSE(b);
  // Starting from true shows that refused texts leave the flag alone. Case is ignored, but
  // surrounding spaces are not.
  b = true;
  for (const char* t : {"1", "yes", " true", "true ", ""}) {
    EXPECT_EQ(parse_bool(t, &b), EINVAL) << t;
    EXPECT_TRUE(b);
  }
}

TEST(ParseDecimal, StrictDriverIntegers) {
  long long v = 0;
  EXPECT_TRUE(parse_decimal("42", 1, 100, &v));
  EXPECT_EQ(v, 42);
  // Prefixes, leading spaces and trailing text, which parse_int accepts, are refused here; 0 and
  // 101 sit just outside the bounds.
  for (const char* t : {"", "-", "0x10", "12abc", " 3", "0", "101", "-4", "99999999999999999999"}) {
    EXPECT_FALSE(parse_decimal(t, 1, 100, &v)) << t;
  }
  EXPECT_TRUE(parse_decimal("-4", -10, 10, &v));
  EXPECT_EQ(v, -4);
}

TEST(Split, Pieces) {
  std::vector<std::string> out{"keep"};
  // Pieces are appended after what the vector holds. An empty piece in the middle is kept, but one
  // after a final separator is dropped, so "a," gives one piece.
  split_string("a,,b", ",", out);
  EXPECT_EQ(out, (std::vector<std::string>{"keep", "a", "", "b"}));
  out.clear();
  split_string("a,", ",", out);
  EXPECT_EQ(out, (std::vector<std::string>{"a"}));
  out.clear();
  split_string("", ",", out);
  EXPECT_TRUE(out.empty());
  split_string("x::y::", "::", out);
  EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));

  // The pointers lead into this array, which must be writable and outlive them: "q" starts at text
  // + 2.
  char text[] = "p;q;;r";
  std::vector<char*> ptrs;
  split_inplace(text, ";", ptrs);
  ASSERT_EQ(ptrs.size(), 4u);
  EXPECT_STREQ(ptrs[0], "p");
  EXPECT_STREQ(ptrs[2], "");
  EXPECT_STREQ(ptrs[3], "r");
  EXPECT_EQ(ptrs[1], text + 2);
}

TEST(Split, FirstAndMap) {
  std::string h, t;
  split_first("k=v=w", "=", h, t);
  EXPECT_EQ(h, "k");
  EXPECT_EQ(t, "v=w");
  split_first("plain", "=", h, t);
  EXPECT_EQ(h, "plain");
  EXPECT_EQ(t, "");

  char text[] = "name--rest";
  char *head, *tail;
  EXPECT_EQ(split_first_inplace(text, "--", &head, &tail), 2);
  EXPECT_STREQ(head, "name");
  EXPECT_STREQ(tail, "rest");
  char none[] = "abc";
  // With no separator the head is the whole text and the tail is null, where the string form gives
  // an empty tail.
  EXPECT_EQ(split_first_inplace(none, "--", &head, &tail), 0);
  EXPECT_EQ(tail, nullptr);
  EXPECT_EQ(head, none);

  std::map<std::string, std::string> m{{"z", "old"}};
  // Each item splits at its first "=", so c maps to "x=y", and b, having none, maps to an empty
  // string. The later a wins, and the existing z stays.
  split_map("a=1,b,c=x=y,a=2", ",", "=", m);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "x=y"}, {"z", "old"}}));

  std::vector<std::pair<std::string, std::string>> pairs;
  // Unlike the map form, the pairs keep repeated keys, in order.
  split_pairs("a=1,a=2", ",", "=", pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].second, "2");
}

}  // namespace
