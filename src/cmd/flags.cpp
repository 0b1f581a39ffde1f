#include "cmd/flags.h"

#include "common/text.h"
#include "common/utf8.h"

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

Error syntaxError() { return Error("parse error", Errc::Syntax); }
Error rangeError() { return Error("value out of range", Errc::Range); }

// The magnitude; a range error is reported as soon as it happens, before any later bad digit.
Result<uint64_t> parseUint(std::string_view s) {
  if (s.empty()) return syntaxError();
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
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
  if (run.underscores && !underscoreOK(whole)) return syntaxError();
  return run.value;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string_view s = text;
  std::string out = "\"";
  while (!s.empty()) {
    const auto [r, width] = decodeUtf8(s);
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
  if (const std::optional<int64_t> value = signedValue(*magnitude, negative)) return *value;
  return rangeError();
}

Result<bool> parseBool(std::string_view text) {
  std::string_view s = text;
  if (const std::optional<bool> b = boolWord(s)) return *b;
  return syntaxError();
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
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Parsed{Status::Help, {}};
      return fail("flag provided but not defined: -" + name);
    }
    auto& target = it->second.target;
    if (bool** b = std::get_if<bool*>(&target)) {
      // A boolean never takes the next argument: "-ptz false" sets true and stops at "false".
      if (!hasValue) {
        **b = true;
        continue;
      }
      const Result<bool> parsed = parseBool(value);
      if (!parsed) {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": " +
                    parsed.error().message());
      }
      **b = *parsed;
      continue;
    }
    if (!hasValue) {
      if (next == args.size()) return fail("flag needs an argument: -" + name);
      value = args[next++];  // taken even when it begins with a dash
    }
    if (std::string** s = std::get_if<std::string*>(&target)) {
      **s = value;
    } else {
      const Result<int64_t> parsed = parseInt(value);
      if (!parsed) {
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " +
                    parsed.error().message());
      }
      *std::get<int64_t*>(target) = *parsed;
    }
  }
  return Parsed{};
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
