/*
 * Tables of inputs pin down how doubles are written and how doubles, integers and booleans are
 * read from XML text. Failures go through one helper that checks both the error code and part of
 * the message, keeping bad syntax apart from values out of range. The last test covers the Unicode
 * trimming that the parsing tests also exercise through padded input.
 */
#include "xml/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vcam::xml {
namespace {

// Matches only a part of the message, because the full text also quotes the input. The assertion
// comes first since error() is read afterwards; on failure it leaves this helper, not the calling
// test.
template <class T>
void expectError(const Result<T>& r, Errc code, std::string_view words) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(code)) << r.error().message();
  EXPECT_NE(r.error().message().find(words), std::string::npos) << r.error().message();
}

// appendDouble adds to the string it is given, so each value starts from an empty one.
std::string formatted(double v) {
  std::string s;
  appendDouble(s, v);
  return s;
}

TEST(Numbers, DoubleForms) {
  // The rows on either side of a switch in notation matter most: 999999 stays plain but 1e6
  // becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. The exponent has at least two
  // digits, and negative zero keeps its sign.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {0.5, "0.5"},
      {-1, "-1"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.0, "-0"},
      {180, "180"},
      {-45.5, "-45.5"},
      {123456.5, "123456.5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted(c.value), c.text) << c.text;
}

TEST(Numbers, ParseDouble) {
  // Hexadecimal input carries a binary exponent: 0x1.8p1 is 1.5 times 2, giving 3, and 0X10P-1 is
  // 16 halved, giving 8. Too small a number, such as 1e-400, reads as 0 and is no error.
  const struct {
    const char* text;
    double value;
  } ok[] = {
      {"", 0},       {"0.5", 0.5},    {" 0.5 ", 0.5},      {"\t\n1e3\r", 1000}, {"+2", 2},
      {"-.5", -0.5}, {"5.", 5},       {"1_000.5", 1000.5}, {"0x1.8p1", 3},      {"0X10P-1", 8},
      {"0x_1p0", 1}, {"1e1_0", 1e10}, {"1e-400", 0},
  };
  for (const auto& c : ok) {
    const Result<double> r = parseDouble(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // Numbers, but never a position, speed or level.
  for (const char* word : {"NaN", "nAn", " nan ", "Inf", "-infinity", "+INF", "INF", "-INF"})
    expectError(parseDouble(word), Errc::Range, "is not finite");

  // A lone space is an error although empty text reads as 0. 0x1.8 fails for want of a p exponent,
  // and +nan is bad syntax while +INF above is a range error.
  for (const char* bad : {" ", "abc", "1.2.3", "1e", "0x1.8", "1__0", "_1", "1_", "1._5", "+nan",
                          "infin", "--1", "1 2", ".", "e5", "0xg1p0"})
    expectError(parseDouble(bad), Errc::Syntax, "invalid number");
  for (const char* big : {"1e400", "-1e400", "0x1p2000"})
    expectError(parseDouble(big), Errc::Range, "out of range");
}

TEST(Numbers, ParseInt) {
  // Both ends of the range must be read exactly; the lowest value has a magnitude one greater than
  // the highest.
  const std::pair<const char*, int64_t> ok[] = {
      {"", 0},
      {" +42 ", 42},
      {"\xC2\xA0-7\xE3\x80\x80", -7},
      {"007", 7},  // leading zeros are decimal here
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [text, want] : ok) {
    const Result<int64_t> r = parseInt(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
  // None of the option parser's forms: no base prefixes, no underscores; and a stray character
  // outweighs an overflow before it.
  for (const char* bad :
       {"1_000", "0x10", "0b1", "1.0", " ", "+", "-", "12a", "1 2", "99999999999999999999x"})
    expectError(parseInt(bad), Errc::Syntax, "invalid integer");
  // The first two lie one past either end. The third is 2 to the power 64, which would wrap to 0
  // in an unsigned 64-bit sum.
  for (const char* big : {"9223372036854775808", "-9223372036854775809", "18446744073709551616"})
    expectError(parseInt(big), Errc::Range, "out of range");
  // The message quotes the text as trimmed.
  EXPECT_EQ(parseInt(" 12a\n").error().message(), "invalid integer \"12a\"");
  EXPECT_EQ(parseInt("9223372036854775808").error().message(),
            "integer \"9223372036854775808\" out of range");
}

TEST(Numbers, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    const Result<bool> r = parseBool(t);
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(*r) << t;
  }
  // Empty text is false, in line with the 0 that the number parsers give for it.
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    const Result<bool> r = parseBool(f);
    ASSERT_TRUE(r) << f;
    EXPECT_FALSE(*r) << f;
  }
  // Case is not simply ignored: True and TRUE are read, tRUE is not.
  for (const char* bad : {"yes", "tRUE", "2", " ", "on"})
    expectError(parseBool(bad), Errc::Syntax, "invalid boolean");
  EXPECT_EQ(parseBool(" yes ").error().message(), "invalid boolean \"yes\"");
}

TEST(Numbers, TrimsUnicodeSpace) {
  // Spaces are recognised as whole UTF-8 sequences, from either end. Some literals are split after
  // a hex escape because the digit 1 would otherwise be taken as part of it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xC2\xA0 1.5\xE3\x80\x80", "1.5"},
      {"\xE2\x80\x8A\xC2\x85\t1\xE1\x9A\x80\xE2\x80\xA8", "1"},
      {"\xC2", "\xC2"},  // a truncated sequence is not space
      {"\xA0"
       "1\xA0",
       "\xA0"
       "1\xA0"},  // nor is a lone continuation byte
      {"1\xE3\x80", "1\xE3\x80"},
      {"\xE2\x80\x8B"
       "1",
       "\xE2\x80\x8B"
       "1"},  // zero-width space is not white space
      {"1\xF0\x9F\x8E\xA5", "1\xF0\x9F\x8E\xA5"},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

}  // namespace
}  // namespace vcam::xml
