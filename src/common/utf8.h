#pragma once
// The one UTF-8 decoder: the XML writer, the XML number reader and the option parser's quoting
// all decide "valid or not" by the same strict rules.

#include <cstddef>
#include <string_view>

namespace vcam {

struct Utf8Rune {
  char32_t value = 0;
  std::size_t width = 0;  // bytes taken; 0 when they form no valid sequence
};

// The code point at the front of `s`. Truncated sequences, overlong forms, encoded surrogates and
// values above U+10FFFF have width 0, as has empty text.
constexpr Utf8Rune decodeUtf8(std::string_view s) {
  if (s.empty()) return {};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  // The second byte's bounds exclude the overlong forms, the surrogates and what is past U+10FFFF.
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
    return {};
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return {};
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return {};
  char32_t r = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (b(i) & 0x3F);
  return {r, n};
}

// The code point that ends `s`, by the same rules; width 0 when the last bytes are no whole valid
// sequence.
constexpr Utf8Rune decodeLastUtf8(std::string_view s) {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const std::size_t at = s.size() - n;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) continue;
    const Utf8Rune r = decodeUtf8(s.substr(at));
    return r.width == n ? r : Utf8Rune{};
  }
  return {};
}

}  // namespace vcam
