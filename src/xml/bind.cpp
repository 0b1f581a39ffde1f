#include "xml/bind.h"

namespace vcam::xml::detail {

std::string mismatch(const Element& e, Name expected) {
  if (e.Local != expected.Local)
    return "expected element type <" + std::string(expected.Local) + "> but have <" + e.Local + ">";
  return "expected element <" + std::string(expected.Local) + "> in name space " +
         std::string(expected.Space) + " but have " + (e.Space.empty() ? "no name space" : e.Space);
}

}  // namespace vcam::xml::detail
