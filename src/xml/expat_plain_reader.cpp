// expat's reading without namespaces: the names come raw, and the builder resolves them
// against the scopes, refusing whatever a namespace-aware reader refuses.

#include <expat.h>

#include <string_view>
#include <vector>

#include "xml/builder.h"
#include "xml/expat_reading.h"
#include "xml/reading.h"

namespace vcam::xml {
namespace {

void onPlainStart(void* data, const XML_Char* name, const XML_Char** atts) {
  std::vector<RawAttribute>& raw = threadScratch().raw;
  raw.clear();
  for (const XML_Char** a = atts; *a; a += 2) raw.push_back({a[0], a[1]});
  static_cast<DocumentBuilder*>(data)->startPlain(name, raw.data(), raw.size());
}
void onInstruction(void* data, const XML_Char* target, const XML_Char*) {
  static_cast<DocumentBuilder*>(data)->instruction(target);
}

}  // namespace

Error readPlain(std::string_view body, const Counts& counts, Document& out, const Shape& shape) {
  XML_Parser parser = readyParser(true);
  if (!parser) return Error("xml: out of memory");
  DocumentBuilder b(parser, out, shape, hashSalt(), true);
  if (counts.tags) b.reserve(counts.tags, counts.equals, body.size());
  XML_SetStartElementHandler(parser, &onPlainStart);
  XML_SetProcessingInstructionHandler(parser, &onInstruction);
  return readWithExpat(parser, body, b);
}

}  // namespace vcam::xml
