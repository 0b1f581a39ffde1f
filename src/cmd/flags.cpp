/*
 * Turns option text into typed values and stores them through pointers the caller registered.
 * Registering an option writes its default to the target at once and keeps that default as text
 * for the option list. Parse walks the command line and Set takes a single name and value; both
 * hand the text to assign, which picks a value parser by the pointer type the option holds. The
 * value parsers return a Result carrying either a value or an error, and assign wraps such an
 * error in a message naming the option and quoting its text.
 */
#include "cmd/flags.h"

#include "common/text.h"
#include "common/utf8.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vcam::cli {
namespace {

// Both ends belong to the range.
struct CodeRange {
  char32_t lo, hi;
};
// The binary search in isPrintable needs these ranges in ascending order and without overlap.
constexpr CodeRange kPrintable[] = {
#include "cmd/printable.inc"
};

// Finds the first range that starts above r, so the one before it is the only range that can hold
// r. With ranges 10-20 and 30-40, 25 lands on the second, and the step back to 10-20 fails because
// 25 is above 20. A value below the first range has nothing to step back to.
bool isPrintable(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const CodeRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

const char* namedEscape(char32_t r) {
  static constexpr std::pair<char32_t, const char*> kNamed[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (const auto& [c, escape] : kNamed) {
    if (c == r) return escape;
  }
  return nullptr;
}

// Writes the highest digit first and pads with zeros: 0xA with two digits shifts by 4, then 0, and
// gives "0a". Bits above the requested digits are dropped, so the caller picks a width that holds
// the value.
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

Error syntaxError() { return Error("parse error", Errc::Syntax); }
Error rangeError() { return Error("value out of range", Errc::Range); }

// The magnitude; a range error is reported as soon as it happens, before any later bad digit.
Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return syntaxError();
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" is treated as octal, where the "x"
    // left over is no digit and makes it a syntax error.
    const char prefix = s.size() >= 3 ? asciiLower(s[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading 0 alone means octal
      s.remove_prefix(1);
    }
  }
  const DigitRun run = scanDigits(s, base, true);
  if (run.overflow) return rangeError();
  if (run.length != s.size()) return syntaxError();
  // The whole text still has the base prefix that s has lost, so for "0x_1f" the check sees what
  // stands before the underscore.
  if (run.underscores && !underscoreOK(whole)) return syntaxError();
  return run.value;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string_view s = text;
  std::string out = "\"";
  while (!s.empty()) {
    const auto [r, width] = decodeUtf8(s);
    // An undecodable byte is escaped alone and decoding resumes at the next byte, so the loop
    // moves forward on malformed input too. A stray 0xFF becomes \xff.
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    // Tested before printability, since a bare quote or backslash would make the quoted text
    // ambiguous.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += bytes;
    } else if (isPrintable(r)) {
      out += bytes;
    } else if (const char* named = namedEscape(r)) {
      out += named;
    } else if (r < ' ' || r == 0x7F) {
      // Reached only by control characters without a named escape: a line feed has already become
      // \n, while 0x01 becomes \x01.
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

Result<int64_t> parseInt(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return syntaxError();
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const Result<uint64_t> magnitude = parseUint(s);
  if (!magnitude) return magnitude.error();
  // The magnitude is unsigned because 9223372036854775808 fits an int64_t only with a minus sign;
  // without one it ends as a range error.
  if (const std::optional<int64_t> value = signedValue(*magnitude, negative)) return *value;
  return rangeError();
}

Result<bool> parseBool(std::string_view text) {
  std::string_view s = text;
  if (const std::optional<bool> b = boolWord(s)) return *b;
  return syntaxError();
}

// Adds up number and unit pairs in nanoseconds: "1m30s" is 60e9 + 30e9. Units may come in any
// order and may repeat, each adding to the total.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const Error syntax("parse error", Errc::Syntax);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit. The sign is already gone, so "-0" passes too, but
  // "0.0" does not.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return syntax;
  long double total = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    long double value = 0, scale = 1;
    bool dot = false, digit = false;
    for (; n < s.size(); ++n) {
      const char c = s[n];
      if (c >= '0' && c <= '9') {
        digit = true;
        if (dot) {
          // For "1.25" the scale goes to 0.1 and then 0.01, adding 0.2 and 0.05 to the 1.
          scale /= 10;
          value += (c - '0') * scale;
        } else {
          value = value * 10 + (c - '0');
        }
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
    }
    // Accepts "1.s" and ".5s", but not a dot or a unit with no digit before it.
    if (!digit) return syntax;
    s.remove_prefix(n);
    // Microseconds have two UTF-8 spellings besides "us": the micro sign and the Greek letter mu.
    static constexpr std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
    };
    long double unit = 0;
    for (const auto& [name, size] : kUnits) {
      // "ms" before "m": the table lists the longer units first where they share a letter.
      if (s.starts_with(name)) {
        unit = size;
        s.remove_prefix(name.size());
        break;
      }
    }
    if (unit == 0) return syntax;
    total += value * unit;
    // Checked after each addition to keep the later cast within int64_t, whose maximum is about
    // 9.22e18. So 2555555h passes and 2555556h is a syntax error.
    if (total > 9.2e18L) return syntax;
  }
  // The cast drops any fraction of a nanosecond: "1.5ns" becomes 1.
  const auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return negative ? -ns : ns;
}

// Go's form of a duration: "0s", "30s", "1m30s", "1.5s", "250ms".
std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1'000'000'000) {
    const char* unit = ns < 1000 ? "ns" : ns < 1'000'000 ? "\xc2\xb5s" : "ms";
    const int64_t scale = ns < 1000 ? 1 : ns < 1'000'000 ? 1000 : 1'000'000;
    std::string out = std::to_string(ns / scale);
    if (int64_t rest = ns % scale) {
      // Adding the scale and cutting the leading 1 keeps the zeros after the point: 1050 ns leaves
      // a rest of 50, then "1050", "050" and finally "1.05µs". The rest is not zero here, so the
      // trimming loop stops at a digit.
      std::string frac = std::to_string(rest + scale).substr(1);
      while (frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return sign + out + unit;
  }
  const int64_t h = ns / 3'600'000'000'000, m = ns / 60'000'000'000 % 60;
  const int64_t sec = ns / 1'000'000'000 % 60, frac = ns % 1'000'000'000;
  std::string out;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even as zero: one hour is "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  out += std::to_string(sec);
  if (frac) {
    std::string f = std::to_string(frac + 1'000'000'000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return sign + out + "s";
}

void FlagSet::String(std::string name, std::string* target, std::string value, std::string help) {
  *target = value;
  // The target must get its copy first, because the value is moved away here. Registering a name
  // again replaces the earlier entry.
  flags_[std::move(name)] = Flag{target, std::move(value), std::move(help)};
}

void FlagSet::Int(std::string name, int64_t* target, int64_t value, std::string help) {
  *target = value;
  flags_[std::move(name)] = Flag{target, std::to_string(value), std::move(help)};
}

void FlagSet::Bool(std::string name, bool* target, bool value, std::string help) {
  *target = value;
  flags_[std::move(name)] = Flag{target, value ? "true" : "false", std::move(help)};
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target,
                       std::chrono::nanoseconds value, std::string help) {
  *target = value;
  flags_[std::move(name)] = Flag{target, formatDuration(value), std::move(help)};
}

// Options take effect as they are read, so those before a failing one keep their new values.
// Arguments after the stopping point are not reported to the caller.
FlagSet::Parsed FlagSet::Parse(std::span<const std::string> args) {
  const auto fail = [](std::string message) { return Parsed{Status::Error, std::move(message)}; };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++next;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-model=a=b" gives the value "a=b". "-model=" gives an empty
    // value and does not take the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Consulted only after the lookup fails, so a registered option named "help" or "h" would
      // take precedence.
      if (name == "help" || name == "h") return Parsed{Status::Help, {}};
      return fail("flag provided but not defined: -" + name);
    }
    auto& target = it->second.target;
    if (bool** b = std::get_if<bool*>(&target); b && !hasValue) {
      // A boolean never takes the next argument: "-ptz false" sets true and stops at "false".
      **b = true;
      continue;
    }
    if (!hasValue) {
      if (next == args.size()) return fail("flag needs an argument: -" + name);
      value = args[next++];  // taken even when it begins with a dash
    }
    if (Error error = assign(it->second, name, value)) return fail(error.message());
  }
  return Parsed{};
}

std::optional<FlagKind> FlagSet::Kind(std::string_view name) const {
  auto it = flags_.find(name);
  if (it == flags_.end()) return std::nullopt;
  const auto& target = it->second.target;
  if (std::holds_alternative<std::string*>(target)) return FlagKind::String;
  if (std::holds_alternative<int64_t*>(target)) return FlagKind::Int;
  if (std::holds_alternative<bool*>(target)) return FlagKind::Bool;
  // Stands for the one pointer type left; a type added to the variant needs its own test above.
  return FlagKind::Duration;
}

Error FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    return Error("flag provided but not defined: -" + std::string(name), Errc::Syntax);
  }
  return assign(it->second, name, value);
}

// Writes to the target only after parsing succeeds, so a bad value leaves the old one in place.
// The variant holds pointers, hence the double dereference.
Error FlagSet::assign(Flag& flag, std::string_view name, std::string_view value) {
  const auto invalid = [&](const Error& why) {
    return Error(
        "invalid value " + quote(value) + " for flag -" + std::string(name) + ": " + why.message(),
        why.code());
  };
  if (bool** b = std::get_if<bool*>(&flag.target)) {
    const Result<bool> parsed = parseBool(value);
    if (!parsed) {
      return Error("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": " +
                       parsed.error().message(),
                   parsed.error().code());
    }
    **b = *parsed;
  } else if (std::string** s = std::get_if<std::string*>(&flag.target)) {
    **s = value;
  } else if (auto** d = std::get_if<std::chrono::nanoseconds*>(&flag.target)) {
    const Result<std::chrono::nanoseconds> parsed = parseDuration(value);
    if (!parsed) return invalid(parsed.error());
    **d = *parsed;
  } else {
    // Only the integer pointer remains here. Another type in the variant without a branch of its
    // own would make std::get throw.
    const Result<int64_t> parsed = parseInt(value);
    if (!parsed) return invalid(parsed.error());
    *std::get<int64_t*>(flag.target) = *parsed;
  }
  return {};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    const bool isString = std::holds_alternative<std::string*>(flag.target);
    if (isString) out += " string";
    if (std::holds_alternative<int64_t*>(flag.target)) out += " int";
    if (std::holds_alternative<std::chrono::nanoseconds*>(flag.target)) out += " duration";
    out += "\n    \t" + flag.help;
    // Zero defaults are left out of the list. Strings are judged by emptiness alone, so a string
    // default of "0" or "false" is still shown.
    const bool zero = isString ? flag.defaultText.empty()
                               : flag.defaultText == "0" || flag.defaultText == "false" ||
                                     flag.defaultText == "0s";
    if (!zero) out += " (default " + (isString ? quote(flag.defaultText) : flag.defaultText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vcam::cli
