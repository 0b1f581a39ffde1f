#pragma once
// Reads the first element of an XML document whole into a Document.
//
// Whatever precedes the first start tag (declaration, comments, processing instructions, a
// document type declaration, character data) is passed over; reading ends at that element's end
// tag and nothing after it is examined. Only the predefined entities and character references
// are recognised: a document type declaration never defines entities for us, so nothing expands.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "xml/element.h"

namespace vcam::xml {

// Deeper than any ONVIF message; beyond it reading fails instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 256;
// Far beyond any ONVIF request (the largest we know, a full SetVideoEncoderConfiguration, holds
// under a hundred elements, and no element carries more than a dozen attributes), yet low enough
// that a document's table stays small whatever its shape: ten thousand elements take 240 KB of
// rows, where a million empty ones in a 4 MiB body would take 24 MB.
inline constexpr std::size_t kMaxElements = 10000;
inline constexpr std::size_t kMaxAttributes = 64;  // on any one element

// What a reading keeps of the document.
struct Shape {
  // Among the root's children, those of this name have their children kept only when
  // `keepChildren` says so; otherwise as names only (no attributes, text or children). The whole
  // document is still read and checked either way, so it fails as it would whole.
  std::optional<Name> gated;
  // Asked once, when the first child of a gated element starts, with the document read so far
  // (the root and its children before the gated one whole, the gated one empty) and that child's
  // name; the answer holds for every gated element.
  std::function<bool(Element readSoFar, Name firstChild)> keepChildren;
  // Keeps each element's namespace declarations as attributes in kXmlnsNamespace, the prefix as
  // local name (empty for a default namespace), so that QNames in text can be resolved.
  bool namespaceDeclarations = false;
};

inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";
// Fills `out` anew; on an error its contents are not to be used.
Error parse(std::string_view document, Document& out, const Shape& shape = {});

namespace detail {
// The readings parse() is made of, for tests: namespaces resolved by expat, whose errors
// parse() reports; by us on expat's plain reading, which must refuse what the first does; and
// the direct reading without expat, tried first, which leaves to the others (with an error of
// its own) every document it does not take whole, and must read alike what it takes.
Error parseNamespaced(std::string_view document, Document& out, const Shape& shape = {});
Error parsePlain(std::string_view document, Document& out, const Shape& shape = {});
Error parseDirect(std::string_view document, Document& out, const Shape& shape = {});
}  // namespace detail

// The local name of the document's first start tag, or empty when there is none before the text
// ends or stops being well-formed.
std::string firstStartTagLocalName(std::string_view document);

}  // namespace vcam::xml
