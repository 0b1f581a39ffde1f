#include "xml/writer.h"

#include <array>

#include "xml/numbers.h"

namespace vcam::xml {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the front of s, or 0 when the first byte starts none
// (overlong forms and encoded surrogates are invalid).
std::size_t utf8Length(std::string_view s, uint32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Bytes that are written as they are: printable ASCII other than the five markup characters.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\'', '&', '<', '>'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (i < text.size() && kPlain[static_cast<unsigned char>(text[i])]) ++i;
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
    uint32_t cp = 0;
    std::size_t n = c < 0x20 ? 0 : utf8Length(text.substr(i), cp);
    if (n == 0 || cp == 0xFFFE || cp == 0xFFFF) {
      out.append(kReplacement);
      i += n == 0 ? 1 : n;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
}

void Writer::integer(int64_t v) { appendInt(out_, v); }
void Writer::number(double v) { appendDouble(out_, v); }

void Writer::element(const Element& e, int depth) {
  openStart({e.Space, e.Local}, depth);
  int prefixes = 0;
  for (const auto& a : e.Attributes) {
    // Attributes in a namespace keep it through a prefix of their own.
    if (!a.Space.empty()) {
      std::string prefix = "a" + std::to_string(prefixes++);
      out_.append(" xmlns:" + prefix + "=\"");
      appendEscaped(out_, a.Space);
      out_.push_back('"');
      openAttribute(prefix + ":" + a.Local);
    } else {
      openAttribute(a.Local);
    }
    appendEscaped(out_, a.Value);
    closeAttribute();
  }
  closeStart();
  appendEscaped(out_, e.Text);
  for (const auto& c : e.Children) element(c, depth + 1);
  end(e.Local, depth, !e.Children.empty());
}

}  // namespace vcam::xml
