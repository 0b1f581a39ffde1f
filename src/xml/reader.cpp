// The entry point: the prolog passed over, a large body's tags counted, and the choice among the
// readings.

#include "xml/reader.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "xml/reading.h"

namespace vcam::xml {
namespace {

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

// Expat builds its tables for all of a tag's attributes before our handler may refuse the tag, so
// one tag with a few hundred thousand of them costs tens of MiB first. Large documents are
// therefore counted before expat sees them: in a well-formed start tag, every '=' outside a quoted
// value follows an attribute name. Namespace declarations count here as well, so the bound is
// twice the limit; the tree's own count then applies the limit itself. Small documents cannot
// hold enough attributes to matter.
constexpr std::size_t kCountAttributesFrom = 16 * 1024;

Error countTags(std::string_view s, Counts& counts) {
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
    ++counts.tags;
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
        ++counts.equals;
      } else if (c == '>') {
        break;
      }
    }
  }
  return {};
}

}  // namespace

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

namespace {

enum class Reading { Direct, Plain, Namespaced, Any };

// What the direct reading leaves: read by expat plainly and, when refused, read again the way
// expat resolves namespaces itself, for its exact error (which the plain reading, stopping at the
// first doubt, may not have reached in the same words).
Error readLeftByDirect(std::string_view body, const Counts& counts, Document& out,
                       const Shape& shape) {
  Error plain = readPlain(body, counts, out, shape);
  if (!plain) return plain;
  return readNamespaced(body, counts, out, shape);
}

Error readAs(std::string_view document, Document& out, const Shape& shape, Reading reading) {
  std::size_t start = 0;
  if (Error e = skipProlog(document, start)) return e;
  const std::string_view body = document.substr(start);
  // Offsets in the document's table are 32 bits wide.
  if (body.size() > UINT32_MAX / 2) return Error("xml: document too large");
  Counts counts;
  if (body.size() >= kCountAttributesFrom)
    if (Error e = countTags(body, counts)) return e;
  ReleaseIfLarge release{body.size()};
  if (reading == Reading::Namespaced) return readNamespaced(body, counts, out, shape);
  if (reading == Reading::Plain) return readPlain(body, counts, out, shape);
  if (readDirect(body, counts, out, shape)) return {};
  if (reading == Reading::Direct) return Error("xml: left to expat");
  return readLeftByDirect(body, counts, out, shape);
}

}  // namespace

Error parse(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Any);
}

Error detail::parseNamespaced(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Namespaced);
}

Error detail::parsePlain(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Plain);
}

Error detail::parseDirect(std::string_view document, Document& out, const Shape& shape) {
  return readAs(document, out, shape, Reading::Direct);
}

}  // namespace vcam::xml
