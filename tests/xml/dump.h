#pragma once
// A read element as one line, for comparing readings and for expected tables.

#include <string>
#include <string_view>

#include "xml/element.h"

namespace vcam::xml {

// {namespace}name, [attributes], "text", (children).
inline std::string dump(Element e) {
  const auto name = [](std::string_view space, std::string_view local) {
    return (space.empty() ? std::string() : "{" + std::string(space) + "}") + std::string(local);
  };
  std::string out = name(e.space(), e.local());
  if (!e.attributes().empty()) {
    out += "[";
    for (const Attribute a : e.attributes())
      out += name(a.Space, a.Local) + "=" + std::string(a.Value) + ";";
    out += "]";
  }
  if (!e.text().empty()) out += "\"" + std::string(e.text()) + "\"";
  if (!e.children().empty()) {
    out += "(";
    for (const Element c : e.children()) out += dump(c) + " ";
    out += ")";
  }
  return out;
}

}  // namespace vcam::xml
