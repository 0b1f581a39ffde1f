#pragma once
// Reads the first element of an XML document whole into an element tree.
//
// Whatever precedes the first start tag (declaration, comments, processing instructions, a
// document type declaration, character data) is passed over; reading ends at that element's end
// tag and nothing after it is examined. Only the predefined entities and character references
// are recognised: a document type declaration never defines entities for us, so nothing expands.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "xml/element.h"

namespace vcam::xml {

// Deeper than any ONVIF message; beyond it reading fails instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 256;

Error parse(std::string_view document, Element& root);

// The local name of the document's first start tag, or empty when there is none before the text
// ends or stops being well-formed.
std::string firstStartTagLocalName(std::string_view document);

}  // namespace vcam::xml
