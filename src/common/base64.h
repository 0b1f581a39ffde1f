#pragma once
// Standard Base64 with "=" padding: the strict decoder that the UsernameToken nonce and HTTP Basic
// credentials share, and its encoder. Header-only, so that soap and http both use it without
// either depending on the other.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vcam {

namespace base64_detail {

inline constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace base64_detail

// Line breaks are skipped; nothing on any other deviation (a stray character, missing or
// misplaced padding, a length that is not a multiple of four).
inline std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::string chars;
  chars.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') chars.push_back(c);
  if (chars.size() % 4 != 0) return std::nullopt;
  for (std::size_t q = 0; q < chars.size(); q += 4) {
    bool last = q + 4 == chars.size();
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      char c = chars[q + i];
      if (c == '=') {
        // Padding only at the end of the last quantum, never in its first two places.
        if (!last || i < 2) return std::nullopt;
        ++pad;
        v[i] = 0;
      } else {
        if (pad > 0) return std::nullopt;
        v[i] = base64_detail::sextet(c);
        if (v[i] < 0) return std::nullopt;
      }
    }
    unsigned triple =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

inline std::string encodeBase64(std::string_view bytes) {
  using base64_detail::kAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned t = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[t >> 18]);
    out.push_back(kAlphabet[(t >> 12) & 63]);
    out.push_back(kAlphabet[(t >> 6) & 63]);
    out.push_back(kAlphabet[t & 63]);
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned t = b(i) << 16;
    if (rest == 2) t |= b(i + 1) << 8;
    out.push_back(kAlphabet[t >> 18]);
    out.push_back(kAlphabet[(t >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(t >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace vcam
