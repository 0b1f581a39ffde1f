#include "xml/writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/utf8.h"
#include "xml/numbers.h"

namespace vcam::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// Bytes that are written as they are: printable ASCII other than the five markup characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\'', '&', '<', '>'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

namespace {

// Whether any of the eight bytes of `x` is other than plain: below 0x20, from 0x80 on, or one of
// the five markup characters. Each test is exact for "any byte", which is all that is asked.
bool anyNotPlain(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const auto anyZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  return ((x & highs) | ((x - ones * 0x20) & ~x & highs) | anyZero(x ^ (ones * '"')) |
          anyZero(x ^ (ones * '\'')) | anyZero(x ^ (ones * '&')) | anyZero(x ^ (ones * '<')) |
          anyZero(x ^ (ones * '>'))) != 0;
}

// The end of the plain run from `i`: sixteen or eight bytes at a time while all are plain, then
// byte by byte.
std::size_t plainUntil(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
  // A signed comparison with 0x20 catches the control characters and every byte from 0x80 on.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i special = _mm_cmplt_epi8(x, space);
    for (char c : {'"', '\'', '&', '<', '>'})
      special = _mm_or_si128(special, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)));
    if (const int found = _mm_movemask_epi8(special))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if (anyNotPlain(x)) break;
  }
  while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

}  // namespace

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t plain = i;
    i = plainUntil(text, i);
    out.append(text.data() + plain, i - plain);
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "&#34;";
        break;
      case '\'':
        esc = "&#39;";
        break;
      case '&':
        esc = "&amp;";
        break;
      case '<':
        esc = "&lt;";
        break;
      case '>':
        esc = "&gt;";
        break;
      case '\t':
        esc = "&#x9;";
        break;
      case '\n':
        esc = "&#xA;";
        break;
      case '\r':
        esc = "&#xD;";
        break;
      default:
        break;
    }
    if (esc) {
      out.append(esc);
      ++i;
      continue;
    }
    const Utf8Rune r = c < 0x20 ? Utf8Rune{} : decodeUtf8(text.substr(i));
    const std::size_t n = r.width;
    if (n == 0 || r.value == 0xFFFE || r.value == 0xFFFF) {
      out.append(kReplacement);
      i += n == 0 ? 1 : n;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

void Writer::declareAnew(Prefix prefix, int depth) {
  if (scopes_.size == scopes_.items.size())
    throw std::logic_error("xml::Writer: too many prefixes in scope");
  scopes_.items[scopes_.size++] = {prefix, depth};
  out_.append(" xmlns:");
  out_.append(prefix.Name);
  out_.append("=\"");
  appendEscaped(out_, prefix.Space);
  out_.push_back('"');
}

void Writer::integer(int64_t v) { appendInt(out_, v); }
void Writer::number(double v) { appendDouble(out_, v); }

void Writer::element(const Element& e, int depth) {
  openStart({e.space(), e.local()}, depth);
  int prefixes = 0;
  for (const Attribute a : e.attributes()) {
    // Attributes in a namespace keep it through a prefix of their own.
    if (!a.Space.empty()) {
      char name[24] = {'a'};
      const auto made = std::to_chars(name + 1, name + sizeof name, prefixes++);
      const std::string_view prefix(name, static_cast<std::size_t>(made.ptr - name));
      out_.append(" xmlns:").append(prefix).append("=\"");
      appendEscaped(out_, a.Space);
      out_.append("\" ").append(prefix).append(":").append(a.Local).append("=\"");
    } else {
      openAttribute(a.Local);
    }
    appendEscaped(out_, a.Value);
    closeAttribute();
  }
  closeStart();
  appendEscaped(out_, e.text());
  const Children children = e.children();
  for (const Element c : children) element(c, depth + 1);
  end(e.local(), depth, !children.empty());
}

}  // namespace vcam::xml
