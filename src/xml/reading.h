#pragma once
// What the readings behind xml/reader.h share: the limits' wording, what the count of a large
// body's tags found, and the readings themselves, each given the body from its first start tag.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "xml/element.h"
#include "xml/reader.h"

namespace vcam::xml {

// Separates namespace and local name in expat's resolved names; a character XML never holds.
inline constexpr char kSeparator = '\x01';

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline Error tooManyAttributes() {
  return Error("xml: an element with more than " + std::to_string(kMaxAttributes) + " attributes");
}

// What the pass counts: start tags, and '=' outside values in them (attributes and namespace
// declarations).
struct Counts {
  std::size_t tags = 0;
  std::size_t equals = 0;
};

// A salted FNV-1a: namespaces come from the request, so their table must not be floodable.
inline std::uint64_t hashSpace(std::string_view s, std::uint64_t salt) {
  std::uint64_t h = 14695981039346656037ull ^ salt;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// One random hash salt for the process.
unsigned long hashSalt();

// Finds the first start tag, passing over the prolog; checks any XML declaration on the way.
Error skipProlog(std::string_view doc, std::size_t& root);

// The readings. Each fills `out` anew; the direct one says only whether it took the document.
Error readNamespaced(std::string_view body, const Counts& counts, Document& out,
                     const Shape& shape);
Error readPlain(std::string_view body, const Counts& counts, Document& out, const Shape& shape);
bool readDirect(std::string_view body, const Counts& counts, Document& out, const Shape& shape);

// Lets go of the thread's parsers and stacks after a reading of a large body.
struct ReleaseIfLarge {
  std::size_t size;
  ~ReleaseIfLarge();
};

}  // namespace vcam::xml
