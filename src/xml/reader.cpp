#include "xml/reader.h"

#include <expat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "xml/numbers.h"

namespace vcam::xml {
namespace {

// Separates namespace and local name in expat's resolved names; a character XML never holds.
constexpr char kSeparator = '\x01';

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value of a pseudo-attribute of an XML declaration's body, or none.
bool pseudoAttribute(std::string_view body, std::string_view name, std::string_view& value) {
  std::size_t at = 0;
  while ((at = body.find(name, at)) != std::string_view::npos) {
    bool startsWord = at == 0 || isSpace(body[at - 1]);
    std::size_t i = at + name.size();
    at = i;
    if (!startsWord) continue;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || body[i] != '=') continue;
    ++i;
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || (body[i] != '"' && body[i] != '\'')) return false;
    char quote = body[i++];
    std::size_t close = body.find(quote, i);
    if (close == std::string_view::npos) return false;
    value = body.substr(i, close - i);
    return true;
  }
  return false;
}

Error checkDeclaration(std::string_view body) {
  std::string_view version, encoding;
  if (pseudoAttribute(body, "version", version) && version != "1.0")
    return Error("xml: unsupported version \"" + std::string(version) +
                 "\"; only version 1.0 is supported");
  if (pseudoAttribute(body, "encoding", encoding) && !equalFoldAscii(encoding, "utf-8"))
    return Error("xml: encoding \"" + std::string(encoding) +
                 "\" declared but only UTF-8 is supported");
  return {};
}

// Entity references in passed-over text must still be ones we know.
Error checkReferences(std::string_view text) {
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    std::size_t semi = text.find(';', at);
    if (semi == std::string_view::npos)
      return Error("xml: invalid character entity (no semicolon)");
    std::string_view ref = text.substr(at + 1, semi - at - 1);
    if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") continue;
    bool numeric = ref.size() > 1 && ref[0] == '#';
    if (numeric) {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool ok = !digits.empty();
      for (char c : digits)
        ok &= (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      if (ok) continue;
    }
    return Error("xml: invalid character entity &" + std::string(ref) + ";");
  }
  return {};
}

Error tooManyAttributes() {
  return Error("xml: an element with more than " + std::to_string(kMaxAttributes) + " attributes");
}

// Expat builds its tables for all of a tag's attributes before our handler may refuse the tag, so
// one tag with a few hundred thousand of them costs tens of MiB first. Large documents are
// therefore counted before expat sees them: in a well-formed start tag, every '=' outside a quoted
// value follows an attribute name. Namespace declarations count here as well, so the bound is
// twice the limit; the tree's own count then applies the limit itself. Small documents cannot
// hold enough attributes to matter.
constexpr std::size_t kCountAttributesFrom = 16 * 1024;

Error checkAttributeCounts(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  for (std::size_t i = s.find('<'); i != npos; i = s.find('<', i)) {
    if (s.compare(i, 4, "<!--") == 0) {
      i = s.find("-->", i + 4);
      if (i == npos) break;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      i = s.find("]]>", i + 9);
      if (i == npos) break;
      continue;
    }
    ++i;
    if (i < s.size() && (s[i] == '/' || s[i] == '?' || s[i] == '!')) continue;
    std::size_t attributes = 0;
    char quote = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++attributes > 2 * kMaxAttributes) return tooManyAttributes();
      } else if (c == '>') {
        break;
      }
    }
  }
  return {};
}

// Finds the first start tag, passing over the prolog; checks any XML declaration on the way.
Error skipProlog(std::string_view doc, std::size_t& root) {
  std::size_t i = 0;
  if (doc.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  while (true) {
    std::size_t lt = doc.find('<', i);
    if (Error e = checkReferences(
            doc.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i)))
      return e;
    if (lt == std::string_view::npos) return Error("EOF");
    std::string_view rest = doc.substr(lt);
    if (rest.substr(0, 4) == "<!--") {
      std::size_t close = doc.find("-->", lt + 4);
      if (close == std::string_view::npos)
        return Error("XML syntax error: unexpected EOF in comment");
      i = close + 3;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      std::size_t close = doc.find("]]>", lt + 9);
      if (close == std::string_view::npos)
        return Error("XML syntax error: unexpected EOF in CDATA section");
      i = close + 3;
    } else if (rest.substr(0, 2) == "<?") {
      std::size_t close = doc.find("?>", lt + 2);
      if (close == std::string_view::npos)
        return Error("XML syntax error: unexpected EOF in processing instruction");
      std::string_view pi = doc.substr(lt + 2, close - lt - 2);
      std::size_t nameEnd = 0;
      while (nameEnd < pi.size() && !isSpace(pi[nameEnd])) ++nameEnd;
      if (pi.substr(0, nameEnd) == "xml")
        if (Error e = checkDeclaration(pi.substr(nameEnd))) return e;
      i = close + 2;
    } else if (rest.substr(0, 2) == "<!") {
      // A document type declaration or other directive: up to the '>' that balances it, past
      // quoted strings, nested markup declarations and comments.
      std::size_t j = lt + 2;
      int depth = 1;
      char quote = 0;
      while (j < doc.size() && depth > 0) {
        char c = doc[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (doc.substr(j, 4) == "<!--") {
          std::size_t close = doc.find("-->", j + 4);
          if (close == std::string_view::npos) break;
          j = close + 2;
        } else if (c == '<') {
          ++depth;
        } else if (c == '>') {
          --depth;
        }
        ++j;
      }
      if (depth > 0) return Error("XML syntax error: unexpected EOF in directive");
      i = j;
    } else {
      root = lt;
      return {};
    }
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  Element* root = nullptr;
  const Shape* shape = nullptr;
  // The open elements, null for those not kept; and the open one whose children are names only.
  std::vector<Element*> open;
  Element* hollowed = nullptr;
  std::size_t elements = 0;
  bool done = false;
  Error failure;  // a limit passed

  static void split(const XML_Char* name, std::string& space, std::string& local) {
    std::string_view n(name);
    std::size_t sep = n.rfind(kSeparator);
    if (sep == std::string_view::npos) {
      space.clear();
      local.assign(n);
    } else {
      space.assign(n.substr(0, sep));
      local.assign(n.substr(sep + 1));
    }
  }

  static void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(data);
    std::size_t attributes = 0;
    while (atts[2 * attributes]) ++attributes;
    if (b->open.size() >= kMaxDepth)
      b->failure = Error("xml: elements nested deeper than " + std::to_string(kMaxDepth));
    else if (++b->elements > kMaxElements)
      b->failure = Error("xml: more than " + std::to_string(kMaxElements) + " elements");
    else if (attributes > kMaxAttributes)
      b->failure = tooManyAttributes();
    if (b->failure) {
      XML_StopParser(b->parser, XML_FALSE);
      return;
    }
    Element* e;
    if (b->open.empty()) {
      e = b->root;
    } else if (Element* parent = b->open.back(); !parent) {
      b->open.push_back(nullptr);
      return;
    } else if (parent == b->hollowed) {
      Element& shell = parent->Children.emplace_back();
      split(name, shell.Space, shell.Local);
      b->open.push_back(nullptr);
      return;
    } else {
      e = &parent->Children.emplace_back();
    }
    split(name, e->Space, e->Local);
    if (b->open.size() == 1 && b->shape->hollow && e->Space == b->shape->hollow->Space &&
        e->Local == b->shape->hollow->Local)
      b->hollowed = e;
    e->Attributes.reserve(attributes);
    for (const XML_Char** a = atts; *a; a += 2) {
      auto& attr = e->Attributes.emplace_back();
      split(a[0], attr.Space, attr.Local);
      attr.Value.assign(a[1]);
    }
    b->open.push_back(e);
  }

  static void onEnd(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    // expat ends an empty element even when its start stopped the parser.
    if (b->failure) return;
    if (b->open.back() == b->hollowed) b->hollowed = nullptr;
    b->open.pop_back();
    if (b->open.empty()) {
      // The first element is complete: nothing after it is examined.
      b->done = true;
      XML_StopParser(b->parser, XML_FALSE);
    }
  }

  static void onText(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (!b->open.empty() && b->open.back())
      b->open.back()->Text.append(s, static_cast<std::size_t>(len));
  }
};

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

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

// Each thread keeps one parser and resets it between documents: creating a parser costs more
// than parsing a typical request.
std::unique_ptr<XML_ParserStruct, ParserDeleter>& threadParser() {
  thread_local std::unique_ptr<XML_ParserStruct, ParserDeleter> parser;
  return parser;
}

// A reset keeps the parser's tables and pools at their largest, so after a large document the
// parser goes: its memory would otherwise stay with the thread.
constexpr std::size_t kLargeDocument = 256 * 1024;

struct ReleaseIfLarge {
  std::size_t size;
  ~ReleaseIfLarge() {
    if (size > kLargeDocument) threadParser().reset();
  }
};

// A parser made ready for a new document.
XML_Parser readyParser() {
  auto& parser = threadParser();
  if (!parser || !XML_ParserReset(parser.get(), "UTF-8"))
    parser.reset(XML_ParserCreateNS("UTF-8", kSeparator));
  if (parser) XML_SetHashSalt(parser.get(), hashSalt());
  return parser.get();
}

}  // namespace

Error parse(std::string_view document, Element& root) { return parse(document, root, Shape{}); }

Error parse(std::string_view document, Element& root, const Shape& shape) {
  root = Element{};
  std::size_t start = 0;
  if (Error e = skipProlog(document, start)) return e;
  std::string_view body = document.substr(start);
  if (body.size() >= kCountAttributesFrom)
    if (Error e = checkAttributeCounts(body)) return e;

  ReleaseIfLarge release{body.size()};
  XML_Parser parser = readyParser();
  if (!parser) return Error("xml: out of memory");
  Builder b;
  b.parser = parser;
  b.root = &root;
  b.shape = &shape;
  XML_SetUserData(parser, &b);
  XML_SetElementHandler(parser, &Builder::onStart, &Builder::onEnd);
  XML_SetCharacterDataHandler(parser, &Builder::onText);

  // Fed in slices: expat takes an int length.
  constexpr std::size_t kSlice = 1 << 30;
  XML_Status status = XML_STATUS_OK;
  for (std::size_t at = 0; status == XML_STATUS_OK;) {
    std::size_t n = std::min(kSlice, body.size() - at);
    bool last = at + n == body.size();
    status = XML_Parse(parser, body.data() + at, static_cast<int>(n), last);
    at += n;
    if (last) break;
  }
  if (b.done) return {};
  if (b.failure) return b.failure;
  XML_Error code = XML_GetErrorCode(parser);
  if (status == XML_STATUS_OK || code == XML_ERROR_NONE)
    return Error("XML syntax error: unexpected EOF");
  return Error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
               ": " + XML_ErrorString(code));
}

std::string firstStartTagLocalName(std::string_view document) {
  std::size_t start = 0;
  if (skipProlog(document, start)) return {};
  ReleaseIfLarge release{document.size() - start};
  XML_Parser parser = readyParser();
  if (!parser) return {};
  struct State {
    XML_Parser parser;
    std::string local;
  } state{parser, {}};
  XML_SetUserData(parser, &state);
  XML_SetStartElementHandler(parser, [](void* data, const XML_Char* name, const XML_Char**) {
    auto* st = static_cast<State*>(data);
    std::string space;
    Builder::split(name, space, st->local);
    XML_StopParser(st->parser, XML_FALSE);
  });
  std::string_view body = document.substr(start);
  std::size_t n = std::min<std::size_t>(body.size(), 1 << 30);
  XML_Parse(parser, body.data(), static_cast<int>(n), n == body.size());
  return state.local;
}

}  // namespace vcam::xml
