#pragma once
// An XML element held whole, with every name resolved to namespace and local name.

#include <string>
#include <string_view>
#include <vector>

namespace vcam::xml {

// A resolved name as records declare it; an empty Space means "no namespace" in a record's own
// name and "any namespace" in a field's name.
struct Name {
  std::string_view Space;
  std::string_view Local;
};

struct Attribute {
  std::string Space;
  std::string Local;
  std::string Value;
};

struct Element {
  std::string Space;
  std::string Local;
  std::vector<Attribute> Attributes;
  std::string Text;  // character data directly inside, in document order
  std::vector<Element> Children;
};

}  // namespace vcam::xml
