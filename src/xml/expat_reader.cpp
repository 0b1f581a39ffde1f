// The expat readings' parsers, and expat's own reading with namespaces, whose errors are the
// ones parse() reports.

#include <expat.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "xml/builder.h"
#include "xml/expat_reading.h"
#include "xml/reading.h"

namespace vcam::xml {
namespace {

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

// Each thread keeps its parsers and resets them between documents: creating a parser costs more
// than parsing a typical request. The plain one reads what the direct reading leaves; the
// namespaced one only words the error of one refused, and names the first element.
std::unique_ptr<XML_ParserStruct, ParserDeleter>& threadParser(bool plain) {
  thread_local std::unique_ptr<XML_ParserStruct, ParserDeleter> parsers[2];
  return parsers[plain ? 1 : 0];
}

// A reset keeps the parser's tables and pools at their largest, so after a large document the
// parser goes: its memory would otherwise stay with the thread.
constexpr std::size_t kLargeDocument = 256 * 1024;

void onEnd(void* data, const XML_Char*) { static_cast<DocumentBuilder*>(data)->end(); }
void onText(void* data, const XML_Char* s, int len) {
  static_cast<DocumentBuilder*>(data)->text(std::string_view(s, static_cast<std::size_t>(len)));
}

void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  static_cast<DocumentBuilder*>(data)->startNamespaced(name, atts);
}
void onNamespace(void* data, const XML_Char* prefix, const XML_Char* uri) {
  static_cast<DocumentBuilder*>(data)->declare(prefix, uri);
}

}  // namespace

// One random hash salt for the process: the parser's guard against hash flooding stays, without
// a call for fresh randomness on every request.
unsigned long hashSalt() {
  static const unsigned long salt = [] {
    std::random_device device;
    unsigned long s = (static_cast<unsigned long>(device()) << 32) ^ device();
    return s ? s : 1;
  }();
  return salt;
}

ReleaseIfLarge::~ReleaseIfLarge() {
  if (size > kLargeDocument) {
    threadParser(true).reset();
    threadParser(false).reset();
    threadScratch() = Scratch{};
  }
}

// A parser made ready for a new document.
XML_Parser readyParser(bool plain) {
  auto& parser = threadParser(plain);
  if (!parser || !XML_ParserReset(parser.get(), "UTF-8"))
    parser.reset(plain ? XML_ParserCreate("UTF-8") : XML_ParserCreateNS("UTF-8", kSeparator));
  if (parser) XML_SetHashSalt(parser.get(), hashSalt());
  return parser.get();
}

Error readWithExpat(XML_Parser parser, std::string_view body, DocumentBuilder& b) {
  XML_SetUserData(parser, &b);
  XML_SetEndElementHandler(parser, &onEnd);
  XML_SetCharacterDataHandler(parser, &onText);

  // Fed in slices: expat copies what it is given into a buffer of its own, which then holds a
  // slice (or the longest token) instead of the whole document.
  constexpr std::size_t kSlice = 64 * 1024;
  XML_Status status = XML_STATUS_OK;
  for (std::size_t at = 0; status == XML_STATUS_OK;) {
    std::size_t n = std::min(kSlice, body.size() - at);
    bool last = at + n == body.size();
    status = XML_Parse(parser, body.data() + at, static_cast<int>(n), last);
    at += n;
    if (last) break;
  }
  if (b.failure()) return b.failure();
  if (status == XML_STATUS_OK && b.done()) return {};
  XML_Error code = XML_GetErrorCode(parser);
  if (status == XML_STATUS_OK || code == XML_ERROR_NONE)
    return Error("XML syntax error: unexpected EOF");
  return Error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
               ": " + XML_ErrorString(code));
}

Error readNamespaced(std::string_view body, const Counts& counts, Document& out,
                     const Shape& shape) {
  XML_Parser parser = readyParser(false);
  if (!parser) return Error("xml: out of memory");
  DocumentBuilder b(parser, out, shape, hashSalt(), false);
  if (counts.tags) b.reserve(counts.tags, counts.equals, body.size());
  XML_SetStartElementHandler(parser, &onStart);
  if (shape.namespaceDeclarations) XML_SetStartNamespaceDeclHandler(parser, &onNamespace);
  return readWithExpat(parser, body, b);
}

std::string firstStartTagLocalName(std::string_view document) {
  std::size_t start = 0;
  if (skipProlog(document, start)) return {};
  ReleaseIfLarge release{document.size() - start};
  XML_Parser parser = readyParser(false);
  if (!parser) return {};
  struct State {
    XML_Parser parser;
    std::string local;
  } state{parser, {}};
  XML_SetUserData(parser, &state);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* st = static_cast<State*>(data);
    std::string_view n(name);
    st->local.assign(n.substr(n.rfind(kSeparator) + 1));
    XML_StopParser(st->parser, XML_FALSE);
  });
  std::string_view body = document.substr(start);
  std::size_t n = std::min<std::size_t>(body.size(), 1 << 30);
  XML_Parse(parser, body.data(), static_cast<int>(n), n == body.size());
  return state.local;
}

}  // namespace vcam::xml
