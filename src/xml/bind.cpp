#include "xml/bind.h"

namespace vcam::xml::detail {

std::string mismatch(const Element& e, Name expected) {
  if (e.local() != expected.Local)
    return "expected element type <" + std::string(expected.Local) + "> but have <" +
           std::string(e.local()) + ">";
  return "expected element <" + std::string(expected.Local) + "> in name space " +
         std::string(expected.Space) + " but have " +
         (e.space().empty() ? std::string("no name space") : std::string(e.space()));
}

}  // namespace vcam::xml::detail
