#pragma once
// The low-level XML writer: our layout to the byte, straight into one string.
//
// Layout: the root start tag at the start of its line, every other start tag on a new line
// indented two spaces per level, text right after its start tag, an element without children
// closed on its own line, one with children closed on a new line at its own indentation, never
// self-closing, `xmlns` on every element whose name has a namespace.

#include <cstdint>
#include <string>
#include <string_view>

#include "xml/element.h"

namespace vcam::xml {

inline constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Bound to the prefix "xml" in every document, so it is never declared.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// A prefix an element declares beside its xmlns, for QNames in the text below it.
struct PrefixDeclaration {
  std::string_view prefix;
  std::string_view space;
};

// Escapes text and attribute values alike; invalid UTF-8 and characters outside the XML range
// become U+FFFD.
void appendEscaped(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // "<Local" (on a new, indented line unless it is the document's first element) and its xmlns.
  void openStart(Name name, int depth) {
    if (started_) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    started_ = true;
    out_.push_back('<');
    out_.append(name.Local);
    if (!name.Space.empty()) {
      out_.append(" xmlns=\"");
      appendEscaped(out_, name.Space);
      out_.push_back('"');
    }
  }
  // ` xmlns:prefix="space"`, after openStart and before the attributes.
  void declare(PrefixDeclaration d) {
    out_.append(" xmlns:");
    out_.append(d.prefix);
    out_.append("=\"");
    appendEscaped(out_, d.space);
    out_.push_back('"');
  }
  // ` name="` ... `"` around a value written with the append* calls below.
  void openAttribute(std::string_view name) {
    out_.push_back(' ');
    out_.append(name);
    out_.append("=\"");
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
  void end(std::string_view local, int depth, bool hadChildren) {
    if (hadChildren) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    out_.append("</");
    out_.append(local);
    out_.push_back('>');
  }

  void text(std::string_view s) { appendEscaped(out_, s); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void integer(int64_t v);
  void number(double v);

  // A whole element tree, names and namespaces kept.
  void element(const Element& e, int depth);

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool started_ = false;
};

}  // namespace vcam::xml
