// Any bytes through the XML reader and the envelope binding: an error value or a record, never a
// crash, a hang or a leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "soap/envelope.h"
#include "xml/reader.h"

namespace {

// Touches every name, value and text the document's table points at, and checks that walking
// the children visits each row once.
unsigned sum(std::string_view s) {
  unsigned total = 0;
  for (char c : s) total += static_cast<unsigned char>(c);
  return total;
}

std::size_t walk(vcam::xml::Element e, unsigned& bytes) {
  std::size_t seen = 1;
  bytes += sum(e.space()) + sum(e.local()) + sum(e.text());
  for (const vcam::xml::Attribute a : e.attributes())
    bytes += sum(a.Space) + sum(a.Local) + sum(a.Value);
  for (const vcam::xml::Element c : e.children()) seen += walk(c, bytes);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  vcam::xml::Document read;
  unsigned bytes = 0;
  if (!vcam::xml::parse(doc, read) && walk(read.root(), bytes) != read.elements()) __builtin_trap();
  volatile unsigned sink = bytes;
  (void)sink;
  (void)vcam::soap::readEnvelope(doc);
  (void)vcam::xml::firstStartTagLocalName(doc);
  return 0;
}
