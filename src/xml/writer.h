#pragma once
// The low-level XML writer: our layout to the byte, straight into one string.
//
// Layout: the root start tag at the start of its line, every other start tag on a new line
// indented two spaces per level, text right after its start tag, an element without children
// closed on its own line, one with children closed on a new line at its own indentation, never
// self-closing, `xmlns` on every element whose name has a namespace. An element may instead be
// written with a prefix; its `xmlns:prefix` declaration is written once, on the outermost element
// that asks for it (or on the prefixed element itself when no enclosing element did).

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "xml/element.h"

namespace vcam::xml {

inline constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Bound to the prefix "xml" in every document, so it is never declared.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Escapes text and attribute values alike; invalid UTF-8 and characters outside the XML range
// become U+FFFD.
void appendEscaped(std::string& out, std::string_view text);

// A namespace written through a prefix: `Name:Local` for its elements, `xmlns:Name="Space"`.
struct Prefix {
  std::string_view Name;
  std::string_view Space;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // "<Local" (on a new, indented line unless it is the document's first element) and its xmlns;
  // with a prefix, "<prefix:Local" and no default xmlns.
  void openStart(Name name, int depth, Prefix prefix = {}) {
    const std::size_t lead = leadOf(depth);
    if (!prefix.Name.empty()) {
      char* p = room(lead + 2 + prefix.Name.size() + name.Local.size());
      p = putLead(p, lead);
      *p++ = '<';
      p = put(p, prefix.Name);
      *p++ = ':';
      put(p, name.Local);
      declare(prefix, depth);
      return;
    }
    char* p = room(lead + 1 + name.Local.size());
    p = putLead(p, lead);
    *p++ = '<';
    put(p, name.Local);
    if (!name.Space.empty()) {
      out_.append(" xmlns=\"");
      appendEscaped(out_, name.Space);
      out_.push_back('"');
    }
  }
  // openStart and closeStart at once, for an element without attributes: a prefixed element whose
  // prefix is in scope, the usual case, is one piece.
  void startTag(Name name, int depth, Prefix prefix = {}) {
    if (prefix.Name.empty() || !inScope(prefix)) {
      openStart(name, depth, prefix);
      closeStart();
      return;
    }
    const std::size_t lead = leadOf(depth);
    char* p = room(lead + 3 + prefix.Name.size() + name.Local.size());
    p = putLead(p, lead);
    *p++ = '<';
    p = put(p, prefix.Name);
    *p++ = ':';
    p = put(p, name.Local);
    *p = '>';
  }
  // Declares `prefix` on the start tag being written at `depth`, unless it is already in scope
  // there. Call before the tag's attributes.
  void declare(Prefix prefix, int depth) {
    if (!inScope(prefix)) declareAnew(prefix, depth);
  }
  // ` name="` ... `"` around a value written with the append* calls below.
  void openAttribute(std::string_view name) {
    char* p = room(name.size() + 3);
    *p++ = ' ';
    p = put(p, name);
    *p++ = '=';
    *p = '"';
  }
  // As above; an attribute in the XML namespace is written with its prefix, as xml:lang.
  void openAttribute(Name name) {
    if (name.Space == kXmlNamespace) {
      out_.append(" xml:");
      out_.append(name.Local);
      out_.append("=\"");
    } else {
      openAttribute(name.Local);
    }
  }
  void closeAttribute() { out_.push_back('"'); }
  void closeStart() { out_.push_back('>'); }

  // The end tag: straight after the content, or on a new line when the element had children.
  void end(std::string_view local, int depth, bool hadChildren, std::string_view prefix = {}) {
    const std::size_t lead = hadChildren ? breakOf(depth) : 0;
    const std::size_t named = prefix.empty() ? local.size() : prefix.size() + 1 + local.size();
    char* p = room(lead + 3 + named);
    p = putLead(p, lead);
    *p++ = '<';
    *p++ = '/';
    if (!prefix.empty()) {
      p = put(p, prefix);
      *p++ = ':';
    }
    p = put(p, local);
    *p = '>';
    while (scopes_.size > 0 && scopes_.items[scopes_.size - 1].depth >= depth) --scopes_.size;
  }

  void text(std::string_view s) { appendEscaped(out_, s); }
  void boolean(bool b) { out_.append(b ? std::string_view("true") : std::string_view("false")); }
  void integer(int64_t v);
  void number(double v);

  // A whole element tree, names and namespaces kept.
  void element(const Element& e, int depth);

  std::string& out() { return out_; }

 private:
  // The prefixes in scope, innermost last, with the depth of the element that declared each.
  // A prefix is declared at most once on any path from the root, so a few entries suffice.
  struct Scope {
    Prefix prefix;
    int depth = 0;
  };
  struct Scopes {
    std::array<Scope, 4> items{};
    std::size_t size = 0;
  };

  // Prefixes come from the records' constants, so the same text is nearly always the same
  // pointer; the bytes are compared only when it is not.
  static bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.data() == b.data() || a == b);
  }
  // The innermost declaration of the name decides, as it does for a reader.
  bool inScope(Prefix prefix) const {
    for (std::size_t i = scopes_.size; i-- > 0;) {
      const Prefix& p = scopes_.items[i].prefix;
      if (same(p.Name, prefix.Name)) return same(p.Space, prefix.Space);
    }
    return false;
  }
  void declareAnew(Prefix prefix, int depth);

  // A line break and the indentation of `depth`: what precedes every tag but the first.
  static std::size_t breakOf(int depth) { return 1 + static_cast<std::size_t>(depth) * 2; }
  std::size_t leadOf(int depth) {
    const bool first = !started_;
    started_ = true;
    return first ? 0 : breakOf(depth);
  }
  // Grows the text by `n` bytes and returns where they start, for the caller to fill them all:
  // one growth per tag rather than one per piece.
  char* room(std::size_t n) {
    const std::size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }
  // Names and short values are copied with fixed-size moves that the compiler inlines (two that
  // overlap cover any length between their size and twice it); only long runs call memcpy.
  static char* put(char* p, std::string_view s) {
    const char* from = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
      if (n > 32) {
        std::memcpy(p, from, n);
      } else if (n > 16) {
        move<16>(p, from);
        move<16>(p + n - 16, from + n - 16);
      } else {
        move<8>(p, from);
        move<8>(p + n - 8, from + n - 8);
      }
    } else if (n >= 4) {
      move<4>(p, from);
      move<4>(p + n - 4, from + n - 4);
    } else if (n > 0) {
      p[0] = from[0];
      p[n / 2] = from[n / 2];
      p[n - 1] = from[n - 1];
    }
    return p + n;
  }
  template <std::size_t N>
  static void move(char* to, const char* from) {
    char chunk[N];
    std::memcpy(chunk, from, N);
    std::memcpy(to, chunk, N);
  }
  static char* putLead(char* p, std::size_t lead) {
    if (lead <= kLeadRun.size()) {
      std::memcpy(p, kLeadRun.data(), lead);
      return p + lead;
    }
    *p = '\n';
    std::memset(p + 1, ' ', lead - 1);
    return p + lead;
  }
  // The line break and the indentation of the deepest answers, copied in one piece.
  static constexpr std::array<char, 1 + 2 * 24> kLeadRun = [] {
    std::array<char, 1 + 2 * 24> lead{};
    lead.fill(' ');
    lead[0] = '\n';
    return lead;
  }();

  std::string& out_;
  bool started_ = false;
  Scopes scopes_;
};

}  // namespace vcam::xml
