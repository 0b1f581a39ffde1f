// The direct reading: the common shape of a request read without expat.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xml/builder.h"
#include "xml/reading.h"

namespace vcam::xml {
namespace {

// What the direct reading does with each byte of text: kept as it is, or looked at.
enum class TextByte : std::uint8_t { Plain, Special, Refused };

constexpr auto kTextBytes = [] {
  std::array<TextByte, 256> bytes{};
  for (auto& b : bytes) b = TextByte::Refused;  // controls, DEL and all of non-ASCII
  for (int c = 0x20; c < 0x7F; ++c) bytes[c] = TextByte::Plain;
  bytes['\t'] = bytes['\n'] = TextByte::Plain;
  for (char c : {'<', '&', ']', '\r'}) bytes[static_cast<unsigned char>(c)] = TextByte::Special;
  return bytes;
}();

// Bytes an attribute value holds as they are: not its quotes, and nothing to decode or refuse.
constexpr auto kValueBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
  for (char c : {'"', '\'', '&', '<'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

constexpr auto kPlainText = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = kTextBytes[c] == TextByte::Plain;
  return plain;
}();

constexpr auto kSpaceBytes = [] {
  std::array<bool, 256> space{};
  for (char c : {' ', '\t', '\n', '\r'}) space[static_cast<unsigned char>(c)] = true;
  return space;
}();

constexpr auto kNameStart = [] {
  std::array<bool, 256> start{};
  for (int c = 'a'; c <= 'z'; ++c) start[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) start[c] = true;
  start['_'] = start[':'] = true;
  return start;
}();

constexpr auto kNameByte = [] {
  std::array<bool, 256> name = kNameStart;
  for (int c = '0'; c <= '9'; ++c) name[c] = true;
  name['.'] = name['-'] = true;
  return name;
}();

bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The open elements' names and the decoded attribute values of a tag, kept per thread.
struct DirectScratch {
  std::vector<std::string_view> open;
  std::vector<RawAttribute> attributes;
  struct Decoded {
    std::uint32_t attribute, from, to;  // the attribute's index, its value's place in values
  };
  std::vector<Decoded> decoded;
  std::string values;
  std::string text;
};

// Reads the common shape of a request without expat: ASCII markup, elements, attributes,
// comments, the predefined entities and character references. Whatever else it meets (CDATA,
// a processing instruction, a non-ASCII byte, anything not well-formed) it leaves, and the
// document is read again by expat, which also words every error. What it accepts, expat accepts
// alike: the fuzzer holds the two to that.
class DirectReader {
 public:
  DirectReader(std::string_view doc, DocumentBuilder& builder)
      : doc_(doc), b_(builder), scratch_(scratch()) {
    scratch_.open.clear();
  }

  // True when the root element was read to its end tag, the builder took all of it and only an
  // epilogue of white space and comments follows.
  bool run() {
    while (at_ < doc_.size()) {
      if (doc_[at_] != '<') {
        if (!text()) return false;
        continue;
      }
      const char next = at_ + 1 < doc_.size() ? doc_[at_ + 1] : '\0';
      bool ok;
      if (next == '/') {
        ok = endTag();
      } else if (next == '!') {
        ok = comment();
      } else {
        ok = startTag();
      }
      if (!ok || b_.failure()) return false;
      if (b_.done()) return epilogue();
    }
    return false;
  }

 private:
  static DirectScratch& scratch() {
    thread_local DirectScratch s;
    return s;
  }

  // The first place from `i` on whose byte is not in `set`. The position is kept in a local:
  // a member would be stored back on every byte, since the bytes read may alias it.
  std::size_t skipWhile(const std::array<bool, 256>& set, std::size_t i) const {
    const char* const data = doc_.data();
    const std::size_t size = doc_.size();
    while (i < size && set[static_cast<unsigned char>(data[i])]) ++i;
    return i;
  }
  void skipSpace() { at_ = skipWhile(kSpaceBytes, at_); }
  char peek() const { return at_ < doc_.size() ? doc_[at_] : '\0'; }

  std::string_view name() {
    const std::size_t from = at_;
    if (at_ >= doc_.size() || !kNameStart[static_cast<unsigned char>(doc_[at_])]) return {};
    at_ = skipWhile(kNameByte, at_ + 1);
    // A non-ASCII byte may continue the name: left to expat.
    if (at_ < doc_.size() && static_cast<unsigned char>(doc_[at_]) >= 0x80) return {};
    return doc_.substr(from, at_ - from);
  }

  // A reference at `at_` ('&'), appended to out as the character it stands for.
  bool reference(std::string& out) {
    const std::size_t semi = doc_.find(';', at_ + 1);
    if (semi == std::string_view::npos || semi - at_ > 12) return false;
    const std::string_view ref = doc_.substr(at_ + 1, semi - at_ - 1);
    at_ = semi + 1;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      std::uint32_t c = 0;
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        } else {
          return false;
        }
        c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        if (c > 0x10FFFF) return false;
      }
      if (!isXmlChar(c)) return false;
      appendUtf8(out, c);
      return true;
    }
    char c;
    if (ref == "lt") {
      c = '<';
    } else if (ref == "gt") {
      c = '>';
    } else if (ref == "amp") {
      c = '&';
    } else if (ref == "apos") {
      c = '\'';
    } else if (ref == "quot") {
      c = '"';
    } else {
      return false;
    }
    out.push_back(c);
    return true;
  }

  // Character data up to the next '<', handed over in runs; line ends read as one line feed.
  bool text() {
    std::size_t run = at_;
    while (true) {
      at_ = skipWhile(kPlainText, at_);
      if (at_ >= doc_.size()) return false;
      const char c = doc_[at_];
      if (kTextBytes[static_cast<unsigned char>(c)] == TextByte::Refused) return false;
      if (c == ']') {
        if (doc_.substr(at_, 3) == "]]>") return false;
        ++at_;
        continue;
      }
      if (at_ > run) b_.text(doc_.substr(run, at_ - run));
      if (b_.failure()) return false;
      if (c == '<') return true;
      std::string& decoded = scratch_.text;
      decoded.clear();
      if (c == '\r') {
        decoded.push_back('\n');
        at_ += doc_.substr(at_, 2) == "\r\n" ? 2 : 1;
      } else if (!reference(decoded)) {
        return false;
      }
      b_.text(decoded);
      run = at_;
    }
  }

  // An attribute's value between its quotes: a view of the document, or, when it holds
  // references or white space other than spaces, decoded at the end of values.
  bool value(std::uint32_t index) {
    const char quote = peek();
    if (quote != '"' && quote != '\'') return false;
    const std::size_t from = ++at_;
    bool decoded = false;
    std::string& values = scratch_.values;
    const std::size_t start = values.size();
    std::size_t run = from;
    while (true) {
      at_ = skipWhile(kValueBytes, at_);
      if (at_ >= doc_.size()) return false;
      const char c = doc_[at_];
      if (c == quote) break;
      if (c == '"' || c == '\'') {
        ++at_;
        continue;
      }
      if (c == '<' || kTextBytes[static_cast<unsigned char>(c)] == TextByte::Refused) return false;
      decoded = true;
      values.append(doc_.data() + run, at_ - run);
      if (c == '&') {
        if (!reference(values)) return false;
      } else {
        // Attribute-value normalisation: each white space character, a CR LF pair as one.
        values.push_back(' ');
        at_ += doc_.substr(at_, 2) == "\r\n" ? 2 : 1;
      }
      run = at_;
    }
    if (decoded) {
      values.append(doc_.data() + run, at_ - run);
      scratch_.decoded.push_back(
          {index, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(values.size())});
    } else {
      scratch_.attributes[index].value = doc_.substr(from, at_ - from);
    }
    ++at_;
    return true;
  }

  bool startTag() {
    ++at_;
    const std::string_view element = name();
    if (element.empty()) return false;
    std::vector<RawAttribute>& attributes = scratch_.attributes;
    attributes.clear();
    scratch_.values.clear();
    scratch_.decoded.clear();
    bool empty = false;
    while (true) {
      const char c = peek();
      if (c == '>') {
        ++at_;
        break;
      }
      if (c == '/') {
        if (at_ + 1 >= doc_.size() || doc_[at_ + 1] != '>') return false;
        at_ += 2;
        empty = true;
        break;
      }
      if (!isSpace(c)) return false;
      skipSpace();
      if (peek() == '>' || peek() == '/') continue;
      RawAttribute& attribute = attributes.emplace_back();
      attribute.name = name();
      if (attribute.name.empty()) return false;
      // Duplicates are expat's to word; a tag with this many is expat's to refuse.
      if (attributes.size() > kMaxAttributes) return false;
      for (std::size_t i = 0; i + 1 < attributes.size(); ++i)
        if (attributes[i].name == attribute.name) return false;
      skipSpace();
      if (peek() != '=') return false;
      ++at_;
      skipSpace();
      if (!value(static_cast<std::uint32_t>(attributes.size() - 1))) return false;
    }
    // Views of the decoded values are made once the buffer no longer grows.
    for (const DirectScratch::Decoded& d : scratch_.decoded)
      attributes[d.attribute].value =
          std::string_view(scratch_.values).substr(d.from, d.to - d.from);
    b_.startPlain(element, attributes.data(), attributes.size());
    if (b_.failure()) return false;
    if (empty) {
      b_.end();
    } else {
      scratch_.open.push_back(element);
    }
    return true;
  }

  bool endTag() {
    at_ += 2;
    const std::string_view element = name();
    if (element.empty() || scratch_.open.empty() || scratch_.open.back() != element) return false;
    skipSpace();
    if (peek() != '>') return false;
    ++at_;
    scratch_.open.pop_back();
    b_.end();
    return true;
  }

  bool comment() {
    if (doc_.substr(at_, 4) != "<!--") return false;  // CDATA, a declaration: expat's
    const std::size_t from = at_ + 4;
    const std::size_t dashes = doc_.find("--", from);
    if (dashes == std::string_view::npos || dashes + 2 >= doc_.size() || doc_[dashes + 2] != '>')
      return false;
    for (std::size_t i = from; i < dashes; ++i) {
      const auto c = static_cast<unsigned char>(doc_[i]);
      if (c >= 0x7F || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
    }
    at_ = dashes + 3;
    return true;
  }

  // After the root only white space and comments are read here; a processing instruction, or
  // anything expat refuses, is left to expat.
  bool epilogue() {
    while (true) {
      skipSpace();
      if (at_ == doc_.size()) return true;
      if (doc_.substr(at_, 4) != "<!--" || !comment()) return false;
    }
  }

  std::string_view doc_;
  DocumentBuilder& b_;
  DirectScratch& scratch_;
  std::size_t at_ = 0;
};

}  // namespace

// Read without expat when the direct reading takes the whole document.
bool readDirect(std::string_view body, const Counts& counts, Document& out, const Shape& shape) {
  DocumentBuilder b(nullptr, out, shape, hashSalt(), true);
  if (counts.tags) b.reserve(counts.tags, counts.equals, body.size());
  return DirectReader(body, b).run();
}

}  // namespace vcam::xml
