#include "cmd/flags.h"

#include "common/text.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vcam::cli {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
constexpr CodeRange kPrintable[] = {
#include "cmd/printable.inc"
};

bool isPrintable(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const CodeRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence; width 0 means the first byte does not start a valid sequence.
// Overlong forms, surrogates and values above U+10FFFF are invalid.
std::size_t decodeRune(std::string_view s, char32_t& r) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  r = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  return n;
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

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

char lower(char c) { return static_cast<char>(c | 0x20); }

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// The magnitude; a range error is reported as soon as it happens, before any later bad digit.
struct UintResult {
  uint64_t value = 0;
  const char* error = nullptr;
};
UintResult parseUint(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return {0, kParseError};
    }
    if (d >= base) return {0, kParseError};
    if (n >= cutoff) return {UINT64_MAX, kRangeError};
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return {UINT64_MAX, kRangeError};
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return {0, kParseError};
  return {n, nullptr};
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    char32_t r;
    std::size_t width = decodeRune(s, r);
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += bytes;
    } else if (isPrintable(r)) {
      out += bytes;
    } else if (const char* named = namedEscape(r)) {
      out += named;
    } else if (r < ' ' || r == 0x7F) {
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

IntResult parseInt(std::string_view s) {
  if (s.empty()) return {0, kParseError};
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const UintResult u = parseUint(s);
  if (u.error == kParseError) return {0, kParseError};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!negative && u.value >= kCutoff) return {INT64_MAX, kRangeError};
  if (negative && u.value > kCutoff) return {INT64_MIN, kRangeError};
  // Two's complement negation, well defined for the magnitude of INT64_MIN too.
  const uint64_t bits = negative ? ~u.value + 1 : u.value;
  return {static_cast<int64_t>(bits), nullptr};
}

BoolResult parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return {true, nullptr};
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return {false, nullptr};
  }
  return {false, kParseError};
}

void FlagSet::String(std::string name, std::string* target, std::string value, std::string help) {
  *target = value;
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

FlagSet::Result FlagSet::Parse(std::span<const std::string> args) {
  const auto fail = [](std::string message) { return Result{Status::kError, std::move(message)}; };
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
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Result{Status::kHelp, {}};
      return fail("flag provided but not defined: -" + name);
    }
    auto& target = it->second.target;
    if (bool** b = std::get_if<bool*>(&target)) {
      // A boolean never takes the next argument: "-ptz false" sets true and stops at "false".
      if (!hasValue) {
        **b = true;
        continue;
      }
      const BoolResult parsed = parseBool(value);
      if (parsed.error) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " +
                    parsed.error);
      }
      **b = parsed.value;
      continue;
    }
    if (!hasValue) {
      if (next == args.size()) return fail("flag needs an argument: -" + name);
      value = args[next++];  // taken even when it begins with a dash
    }
    if (std::string** s = std::get_if<std::string*>(&target)) {
      **s = value;
    } else {
      const IntResult parsed = parseInt(value);
      if (parsed.error) {
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + parsed.error);
      }
      *std::get<int64_t*>(target) = parsed.value;
    }
  }
  return Result{};
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    const bool isString = std::holds_alternative<std::string*>(flag.target);
    if (isString) out += " string";
    if (std::holds_alternative<int64_t*>(flag.target)) out += " int";
    out += "\n    \t" + flag.help;
    const bool zero = isString ? flag.defaultText.empty()
                               : flag.defaultText == "0" || flag.defaultText == "false";
    if (!zero) out += " (default " + (isString ? quote(flag.defaultText) : flag.defaultText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace vcam::cli
