#include "xml/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vcam::xml {
namespace {

std::string formatted(double v) {
  std::string s;
  appendDouble(s, v);
  return s;
}

TEST(Numbers, DoubleForms) {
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
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatted(c.value), c.text) << c.text;
}

TEST(Numbers, ParseDouble) {
  const struct {
    const char* text;
    double value;
  } ok[] = {
      {"", 0},
      {"0.5", 0.5},
      {" 0.5 ", 0.5},
      {"\t\n1e3\r", 1000},
      {"+2", 2},
      {"-.5", -0.5},
      {"5.", 5},
      {"1_000.5", 1000.5},
      {"0x1.8p1", 3},
      {"0X10P-1", 8},
      {"0x_1p0", 1},
      {"1e1_0", 1e10},
      {"1e-400", 0},
      {"Inf", INFINITY},
      {"-infinity", -INFINITY},
      {"+INF", INFINITY},
  };
  for (const auto& c : ok) {
    double v = -7;
    EXPECT_FALSE(parseDouble(c.text, v)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  double nan = 0;
  EXPECT_FALSE(parseDouble("nAn", nan));
  EXPECT_TRUE(std::isnan(nan));

  for (const char* bad : {" ", "abc", "1.2.3", "1e", "0x1.8", "1__0", "_1", "1_", "1._5", "+nan",
                          "infin", "1e400", "-1e400", "0x1p2000", "--1", "1 2", ".", "e5"}) {
    double v = 0;
    EXPECT_TRUE(parseDouble(bad, v)) << bad;
  }
}

TEST(Numbers, ParseIntAndBool) {
  int64_t i = -1;
  EXPECT_FALSE(parseInt("", i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(parseInt(" +42 ", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(parseInt("-9223372036854775808", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::min());
  EXPECT_FALSE(parseInt("9223372036854775807", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  for (const char* bad :
       {"9223372036854775808", "-9223372036854775809", "1_000", "0x10", "1.0", " ", "+", "12a"})
    EXPECT_TRUE(parseInt(bad, i)) << bad;

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True", " true "}) {
    bool b = false;
    EXPECT_FALSE(parseBool(t, b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_FALSE(parseBool(f, b)) << f;
    EXPECT_FALSE(b) << f;
  }
  for (const char* bad : {"yes", "tRUE", "2", " ", "on"}) {
    bool b;
    EXPECT_TRUE(parseBool(bad, b)) << bad;
  }
}

TEST(Numbers, TrimsUnicodeSpace) {
  EXPECT_EQ(trimSpace("\xC2\xA0 1.5\xE3\x80\x80"), "1.5");
  EXPECT_EQ(trimSpace("\xC2"), "\xC2");
}

}  // namespace
}  // namespace vcam::xml
