#include "xml/numbers.h"

#include "common/text.h"
#include "common/utf8.h"

#include <locale.h>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vcam::xml {
namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the space code point at the front (or the end) of s, or 0; invalid bytes are not space.
std::size_t leadingSpace(std::string_view s) {
  const Utf8Rune r = decodeUtf8(s);
  return r.width != 0 && isUnicodeSpace(r.value) ? r.width : 0;
}

std::size_t trailingSpace(std::string_view s) {
  const Utf8Rune r = decodeLastUtf8(s);
  return r.width != 0 && isUnicodeSpace(r.value) ? r.width : 0;
}

// "invalid integer \"12a\"": what was expected and the trimmed text as received.
Error syntaxError(const char* kind, std::string_view text) {
  return Error(std::string("invalid ") + kind + " \"" + std::string(text) + "\"", Errc::Syntax);
}

Error rangeError(const char* kind, std::string_view text) {
  return Error(std::string(kind) + " \"" + std::string(text) + "\" out of range", Errc::Range);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return hexValue(c) >= 0; }

// Checks the whole text against the floating-point literal grammar (decimal, or hexadecimal with
// a mandatory p exponent), underscores allowed as digit separators.
bool validFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && asciiLower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  auto digit = [&](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') continue;
    if (digit(c)) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < s.size() && ((!hex && asciiLower(s[i]) == 'e') || (hex && asciiLower(s[i]) == 'p'))) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) expDigits |= s[i] != '_';
    if (!expDigits) return false;
  } else if (hex) {
    return false;
  }
  return i == s.size();
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

Result<int64_t> parseInt(std::string_view text) {
  if (text.empty()) return int64_t{0};
  std::string_view s = trimSpace(text);
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A stray character outweighs an overflow before it: "99999999999999999999x" is no integer.
  const DigitRun run = scanDigits(digits, 10, false);
  if (digits.empty() || run.length != digits.size()) return syntaxError("integer", s);
  const std::optional<int64_t> value = signedValue(run.value, negative);
  if (run.overflow || !value) return rangeError("integer", s);
  return *value;
}

Result<double> parseDouble(std::string_view text) {
  if (text.empty()) return 0.0;
  std::string_view s = trimSpace(text);
  // The words Inf and Infinity (with an optional sign) and NaN, in any letter case, are numbers
  // but no position, speed or level: once stored they would never leave the state again.
  {
    std::string_view word = s;
    if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.remove_prefix(1);
    if (equalFoldAscii(word, "inf") || equalFoldAscii(word, "infinity") ||
        (word.size() == s.size() && equalFoldAscii(word, "nan")))
      return Error("number \"" + std::string(s) + "\" is not finite", Errc::Range);
  }
  if (!validFloatSyntax(s) || !underscoreOK(s)) return syntaxError("number", s);
  std::string plain;
  plain.reserve(s.size());
  for (char c : s)
    if (c != '_') plain.push_back(c);
  errno = 0;
  char* end = nullptr;
  double value = strtod_l(plain.c_str(), &end, cLocale());
  if (end != plain.c_str() + plain.size()) return syntaxError("number", s);
  // Underflow rounds towards zero and is fine; only a magnitude beyond the range is an error.
  if (errno == ERANGE && std::isinf(value)) return rangeError("number", s);
  return value;
}

Result<bool> parseBool(std::string_view text) {
  if (text.empty()) return false;
  std::string_view s = trimSpace(text);
  if (const std::optional<bool> b = boolWord(s)) return *b;
  return syntaxError("boolean", s);
}

void appendInt(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void appendDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "INF" : "-INF";  // the xs:double forms
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.234567e+06", then our layout.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  char digits[24];
  std::size_t nd = 0;
  for (std::size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits[nd++] = sci[i];
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    appendInt(out, a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
  if (nd <= intDigits) {
    out.append(digits, nd);
    out.append(intDigits - nd, '0');
  } else {
    out.append(digits, intDigits);
    out.push_back('.');
    out.append(digits + intDigits, nd - intDigits);
  }
}

}  // namespace vcam::xml
