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

// Decodes into `out` (emptied first), so that a caller may keep its buffer. Line breaks are
// skipped; false on any other deviation (a stray character, missing or misplaced padding, a
// length that is not a multiple of four).
inline bool decodeBase64Into(std::string_view text, std::string& out) {
  out.clear();
  int v[4];
  int filled = 0;
  int pad = 0;
  bool ended = false;  // a quantum with padding was completed: nothing may follow
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (ended) return false;
    if (c == '=') {
      // Padding only at the end of the last quantum, never in its first two places.
      if (filled < 2) return false;
      ++pad;
      v[filled++] = 0;
    } else {
      if (pad > 0) return false;
      v[filled] = base64_detail::sextet(c);
      if (v[filled++] < 0) return false;
    }
    if (filled < 4) continue;
    unsigned triple =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
    ended = pad > 0;
    filled = 0;
  }
  return filled == 0;
}

// The same, into a new string; nothing on any deviation.
inline std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  if (!decodeBase64Into(text, out)) return std::nullopt;
  return out;
}

// The encoded length of `size` bytes.
constexpr std::size_t encodedBase64Size(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes encodedBase64Size(bytes.size()) characters at `out`, so that a caller may encode into
// a buffer of its own (a digest on the stack) without allocating.
inline void encodeBase64Into(std::string_view bytes, char* out) {
  using base64_detail::kAlphabet;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned t = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    *out++ = kAlphabet[t >> 18];
    *out++ = kAlphabet[(t >> 12) & 63];
    *out++ = kAlphabet[(t >> 6) & 63];
    *out++ = kAlphabet[t & 63];
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned t = b(i) << 16;
    if (rest == 2) t |= b(i + 1) << 8;
    *out++ = kAlphabet[t >> 18];
    *out++ = kAlphabet[(t >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(t >> 6) & 63] : '=';
    *out = '=';
  }
}

inline std::string encodeBase64(std::string_view bytes) {
  std::string out(encodedBase64Size(bytes.size()), '\0');
  encodeBase64Into(bytes, out.data());
  return out;
}

}  // namespace vcam
