#pragma once
// Small text rules shared by the option parser and the XML number reader: letter case, digits,
// the integer core and the boolean words. Each front keeps its own forms and messages around them.
// Also the lower-case hex and UUID forms the device's identities and discovery write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vcam {

constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// The value of a hexadecimal digit in either case, or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = asciiLower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Two lower-case hex digits of `byte`, appended.
inline void appendHex(std::string& out, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 0xf]);
}

// "urn:uuid:" and the RFC 4122 text of the 16 bytes at `bytes` (version and variant already set).
inline std::string uuidUrn(const unsigned char* bytes) {
  std::string out = "urn:uuid:";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    appendHex(out, bytes[i]);
  }
  return out;
}

// Underscores in a numeric literal may only separate digits; a base prefix counts as a digit.
constexpr bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (hex ? hexValue(c) >= 0 : (c >= '0' && c <= '9')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The digits at the front of a text, as an unsigned magnitude.
struct DigitRun {
  uint64_t value = 0;      // UINT64_MAX once it overflowed
  std::size_t length = 0;  // characters taken, underscores included
  bool overflow = false;
  bool underscores = false;
};

// Takes digits of `base` (2 to 16), and underscores when `allowUnderscores`, up to the first
// other character. Reading goes on past an overflow, so a caller can still tell a long number
// from one with a stray character, and decide which of the two it reports.
constexpr DigitRun scanDigits(std::string_view s, unsigned base, bool allowUnderscores) {
  DigitRun run;
  for (; run.length < s.size(); ++run.length) {
    const char c = s[run.length];
    if (c == '_' && allowUnderscores) {
      run.underscores = true;
      continue;
    }
    const int d = hexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    if (run.overflow) continue;
    const auto digit = static_cast<uint64_t>(d);
    if (run.value > (UINT64_MAX - digit) / base) {
      run.overflow = true;
      run.value = UINT64_MAX;
      continue;
    }
    run.value = run.value * base + digit;
  }
  return run;
}

// The signed value of a sign and a magnitude, or nothing outside int64_t's range.
constexpr std::optional<int64_t> signedValue(uint64_t magnitude, bool negative) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return std::nullopt;
  // Two's complement negation, well defined for the magnitude of INT64_MIN too.
  return static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
}

// 1 t T true TRUE True, 0 f F false FALSE False; any other text is no boolean.
constexpr std::optional<bool> boolWord(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace vcam
