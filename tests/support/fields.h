#pragma once
// Field goldens: a golden answer compared by what it says, not by how it is laid out. Where the
// writer's layout is not what a test is about, indentation, prefixes and the places namespaces
// are declared stay out of the comparison; the byte-exact goldens pin those.

#include <string>
#include <string_view>

#include "support/golden.h"
#include "xml/element.h"
#include "xml/reader.h"

namespace vcam::testing {

// Every element in document order, one line each: its path of local names, its namespace where
// that differs from its parent's, "=" and its text when it has any that is not white space
// between children; then a line per attribute, "path@name=value".
inline void appendFields(xml::Element e, const std::string& parentPath,
                         std::string_view parentSpace, std::string& out) {
  const std::string path =
      parentPath.empty() ? std::string(e.local()) : parentPath + "/" + std::string(e.local());
  out += path;
  if (e.space() != parentSpace) out += " {" + std::string(e.space()) + "}";
  const std::string_view text = e.text();
  const bool spaceOnly = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (!text.empty() && (e.children().empty() || !spaceOnly)) out += "=" + std::string(text);
  out += "\n";
  for (const xml::Attribute a : e.attributes()) {
    out += path + "@";
    if (!a.Space.empty()) out += "{" + std::string(a.Space) + "}";
    out += std::string(a.Local) + "=" + std::string(a.Value) + "\n";
  }
  for (const xml::Element child : e.children()) appendFields(child, path, e.space(), out);
}

// The fields of a document, or why it could not be read.
inline std::string fields(std::string_view document) {
  xml::Document read;
  if (const Error e = xml::parse(document, read)) return "not read: " + e.message();
  std::string out;
  appendFields(read.root(), {}, {}, out);
  return out;
}

// The fields of a golden answer in tests/data.
inline std::string goldenFields(const std::string& name) { return fields(golden(name)); }

}  // namespace vcam::testing
