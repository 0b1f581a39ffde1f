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

// Whether two readings hold the same table, row by row.
bool same(vcam::xml::Element a, vcam::xml::Element b) {
  if (a.space() != b.space() || a.local() != b.local() || a.text() != b.text()) return false;
  auto aa = a.attributes(), ba = b.attributes();
  auto ai = aa.begin(), bi = ba.begin();
  for (; ai != aa.end() && bi != ba.end(); ++ai, ++bi) {
    const vcam::xml::Attribute x = *ai, y = *bi;
    if (x.Space != y.Space || x.Local != y.Local || x.Value != y.Value) return false;
  }
  if ((ai == aa.end()) != (bi == ba.end())) return false;
  auto ac = a.children(), bc = b.children();
  auto ci = ac.begin(), di = bc.begin();
  for (; ci != ac.end() && di != bc.end(); ++ci, ++di)
    if (!same(*ci, *di)) return false;
  return (ci == ac.end()) == (di == bc.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  vcam::xml::Document read;
  unsigned bytes = 0;
  if (!vcam::xml::parse(doc, read) && walk(read.root(), bytes) != read.elements()) __builtin_trap();
  volatile unsigned sink = bytes;
  (void)sink;
  // The plain reading resolves namespaces itself: it must refuse what expat's namespaced reading
  // refuses, and read alike what it accepts; so must the direct one.
  vcam::xml::Document plain, namespaced;
  const bool plainRead = !vcam::xml::detail::parsePlain(doc, plain);
  const bool namespacedRead = !vcam::xml::detail::parseNamespaced(doc, namespaced);
  if (plainRead && (!namespacedRead || !same(plain.root(), namespaced.root()))) __builtin_trap();
  // The direct reading leaves what it does not take whole; what it takes, expat reads alike.
  vcam::xml::Document direct;
  if (!vcam::xml::detail::parseDirect(doc, direct) &&
      (!namespacedRead || !same(direct.root(), namespaced.root())))
    __builtin_trap();
  (void)vcam::soap::readEnvelope(doc);
  (void)vcam::xml::firstStartTagLocalName(doc);
  return 0;
}
