#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace vcam::cli {
namespace {

TEST(Quote, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain 8080", R"("plain 8080")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x95\x94 \xf0\x9f\x8e\xa5",
       "\"caf\xc3\xa9 \xe2\x95\x94 \xf0\x9f\x8e\xa5\""},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                          // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // an encoded replacement character is printable
      {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(ParseInt, Forms) {
  const std::pair<std::string, int64_t> ok[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17620", 8080},
      {"0O17620", 8080},
      {"017620", 8080},
      {"0b1111110010000", 8080},
      {"0", 0},
      {"-0", 0},
      {"8_080", 8080},
      {"0x_1F90", 8080},
      {"0_17620", 8080},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-0x8000000000000000", INT64_MIN},
  };
  for (const auto& [in, want] : ok) {
    const Result<int64_t> r = parseInt(in);
    ASSERT_TRUE(r) << in << ": " << r.error().message();
    EXPECT_EQ(*r, want) << in;
  }
  constexpr std::pair<Errc, const char*> kSyntax{Errc::Syntax, "parse error"};
  constexpr std::pair<Errc, const char*> kRange{Errc::Range, "value out of range"};
  const std::pair<std::string, std::pair<Errc, const char*>> bad[] = {
      {"", kSyntax},
      {"+", kSyntax},
      {"abc", kSyntax},
      {"80 80", kSyntax},
      {" 8080", kSyntax},
      {"0x", kSyntax},
      {"08", kSyntax},
      {"0b2", kSyntax},
      {"0o8", kSyntax},
      {"0xg", kSyntax},
      {"1.5", kSyntax},
      {"--1", kSyntax},
      {"_8080", kSyntax},
      {"8080_", kSyntax},
      {"80__80", kSyntax},
      {"0x1_", kSyntax},
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"0xFFFFFFFFFFFFFFFFF", kRange},
      {"0x8000000000000000", kRange},
      {"18446744073709551616", kRange},  // one past the largest magnitude
      // Overflow is noticed before the bad digit that follows it.
      {"99999999999999999999x", kRange},
      {"99999999999999999999_", kRange},
      {"x99999999999999999999", kSyntax},
  };
  for (const auto& [in, want] : bad) {
    const Result<int64_t> r = parseInt(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().is(want.first)) << in;
    EXPECT_EQ(r.error().message(), want.second) << in;
  }
}

TEST(ParseDuration, Forms) {
  using std::chrono::nanoseconds;
  const std::pair<std::string, int64_t> good[] = {
      {"0", 0},
      {"-0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"250ms", 250'000'000},
      {"7us", 7'000},
      {"7\xc2\xb5s", 7'000},
      {"3ns", 3},
      {"+2m", 120'000'000'000},
      {"-1s", -1'000'000'000},
      {".5s", 500'000'000},
      {"1h2m3s4ms", 3'723'004'000'000},
  };
  for (const auto& [in, ns] : good) {
    const Result<nanoseconds> r = parseDuration(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->count(), ns) << in;
  }
  // A bare number other than 0 has no unit; units are case-sensitive; days are not a unit.
  for (const char* in : {"", "30", "s", "1d", "1S", "1.s.", "1 s", "--1s", "1s-", "9999999999h"})
    EXPECT_FALSE(parseDuration(in)) << in;
}

TEST(ParseBool, AcceptedWordsOnly) {
  for (const auto& [words, want] :
       {std::pair{std::array{"1", "t", "T", "true", "TRUE", "True"}, true},
        std::pair{std::array{"0", "f", "F", "false", "FALSE", "False"}, false}}) {
    for (const char* w : words) {
      const Result<bool> r = parseBool(w);
      ASSERT_TRUE(r) << w;
      EXPECT_EQ(*r, want) << w;
    }
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    const Result<bool> r = parseBool(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(Errc::Syntax)) << bad;
    EXPECT_EQ(r.error().message(), "parse error") << bad;
  }
}

struct Parsed {
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::chrono::nanoseconds period{0};
  FlagSet::Parsed result;
};

// One option of each kind, with `p` holding their values.
void define(FlagSet& flags, Parsed& p) {
  flags.String("text", &p.text, "dflt", "t");
  flags.Int("number", &p.number, 7, "n");
  flags.Bool("flag", &p.flag, false, "f");
  flags.Duration("period", &p.period, std::chrono::seconds(2), "p");
}

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags;
  define(flags, p);
  p.result = flags.Parse(args);
  return p;
}

TEST(FlagSet, ValuesAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    int64_t number;
    bool flag;
  };
  const Case cases[] = {
      {{}, "dflt", 7, false},
      {{"-text", "a", "--number=3", "-flag"}, "a", 3, true},
      {{"-text=-x", "-number", "-5"}, "-x", -5, false},  // the next argument even with a dash
      {{"-text", "--number"}, "--number", 7, false},
      {{"-text=a=b"}, "a=b", 7, false},
      {{"-text="}, "", 7, false},
      {{"-number=1", "-number=2", "--number", "3"}, "dflt", 3, false},  // last wins
      {{"-flag", "false", "-number", "9"}, "dflt", 7, true},            // stops at "false"
      {{"-flag=false"}, "dflt", 7, false},
      {{"-flag=true", "-flag=0"}, "dflt", 7, false},
      {{"-number", "1", "-", "-number", "2"}, "dflt", 1, false},
      {{"-number", "1", "--", "-number", "2"}, "dflt", 1, false},
      {{"-number", "1", "x", "-bogus"}, "dflt", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed p = parse(c.args);
    EXPECT_EQ(p.result.status, FlagSet::Status::Ok) << p.result.message;
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.flag, c.flag);
  }
  EXPECT_EQ(parse({}).period, std::chrono::seconds(2));
  EXPECT_EQ(parse({"-period", "1m"}).period, std::chrono::minutes(1));
  EXPECT_EQ(parse({"--period=0"}).period, std::chrono::nanoseconds(0));
}

TEST(FlagSet, Help) {
  for (const char* h : {"-h", "-help", "--help", "--h", "-help=1", "-h=x"}) {
    EXPECT_EQ(parse({"-number", "1", h}).result.status, FlagSet::Status::Help) << h;
  }
}

TEST(FlagSet, Errors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Number"}, "flag provided but not defined: -Number"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-number"}, "flag needs an argument: -number"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-number", "x1"}, "invalid value \"x1\" for flag -number: parse error"},
      {{"-number="}, "invalid value \"\" for flag -number: parse error"},
      {{"-number=1e3"}, "invalid value \"1e3\" for flag -number: parse error"},
      {{"-number", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -number: value out of range"},
      {{"-number=\t"}, "invalid value \"\\t\" for flag -number: parse error"},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
      {{"-flag="}, "invalid boolean value \"\" for -flag: parse error"},
      {{"-period", "30"}, "invalid value \"30\" for flag -period: parse error"},
      {{"-period"}, "flag needs an argument: -period"},
  };
  for (const auto& [args, message] : cases) {
    const Parsed p = parse(args);
    EXPECT_EQ(p.result.status, FlagSet::Status::Error) << message;
    EXPECT_EQ(p.result.message, message);
  }
}

// Set(name, value) does what "-name=value" does on the command line: the same value or message.
TEST(FlagSet, SetIsOneOption) {
  const std::pair<std::string, std::string> cases[] = {
      {"text", "a=b"},     {"text", ""},     {"number", "0x10"},
      {"number", "x1"},    {"number", ""},   {"number", "9223372036854775808"},
      {"flag", "false"},   {"flag", "T"},    {"flag", "yes"},
      {"period", "1m30s"}, {"period", "30"}, {"nope", "1"},
      {"Number", "1"},     {"help", "1"},
  };
  for (const auto& [name, value] : cases) {
    std::string arg = "-";
    arg.append(name).append("=").append(value);
    SCOPED_TRACE(arg);
    const Parsed want = parse({arg});
    Parsed got;
    FlagSet flags;
    define(flags, got);
    const Error error = flags.Set(name, value);
    if (want.result.status == FlagSet::Status::Error) {
      EXPECT_EQ(error.message(), want.result.message);
      continue;
    }
    if (want.result.status == FlagSet::Status::Help) {  // only the command line asks for help
      EXPECT_EQ(error.message(), "flag provided but not defined: -" + name);
      continue;
    }
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.number, want.number);
    EXPECT_EQ(got.flag, want.flag);
    EXPECT_EQ(got.period, want.period);
  }
}

TEST(FlagSet, Kind) {
  Parsed p;
  FlagSet flags;
  define(flags, p);
  EXPECT_EQ(flags.Kind("text"), FlagKind::String);
  EXPECT_EQ(flags.Kind("number"), FlagKind::Int);
  EXPECT_EQ(flags.Kind("flag"), FlagKind::Bool);
  EXPECT_EQ(flags.Kind("period"), FlagKind::Duration);
  EXPECT_EQ(flags.Kind("nope"), std::nullopt);
  EXPECT_EQ(flags.Kind("-text"), std::nullopt);
}

TEST(FlagSet, Defaults) {
  int64_t zero = 0, seven = 0;
  bool off = true, on = false;
  std::string empty, quoted, digit;
  FlagSet flags;
  flags.Int("b-zero", &zero, 0, "Zero");
  flags.Int("a-seven", &seven, -7, "Seven");
  flags.Bool("c-off", &off, false, "Off");
  flags.Bool("d-on", &on, true, "On");
  flags.String("e-empty", &empty, "", "Empty");
  flags.String("f-quoted", &quoted, "say \"hi\"\n", "Quoted");
  flags.String("g-digit", &digit, "0", "Digit");
  std::chrono::nanoseconds none{1}, some{0};
  flags.Duration("h-none", &none, std::chrono::nanoseconds(0), "None");
  flags.Duration("i-some", &some, std::chrono::milliseconds(90'500), "Some");
  EXPECT_EQ(flags.Defaults(),
            "  -a-seven int\n    \tSeven (default -7)\n"
            "  -b-zero int\n    \tZero\n"
            "  -c-off\n    \tOff\n"
            "  -d-on\n    \tOn (default true)\n"
            "  -e-empty string\n    \tEmpty\n"
            "  -f-quoted string\n    \tQuoted (default \"say \\\"hi\\\"\\n\")\n"
            "  -g-digit string\n    \tDigit (default \"0\")\n"
            "  -h-none duration\n    \tNone\n"
            "  -i-some duration\n    \tSome (default 1m30.5s)\n");
  EXPECT_EQ(seven, -7);  // targets start at their defaults
  EXPECT_TRUE(on);
  EXPECT_FALSE(off);
}

}  // namespace
}  // namespace vcam::cli
