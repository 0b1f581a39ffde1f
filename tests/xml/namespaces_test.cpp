#include <gtest/gtest.h>

#include <string>

#include "xml/dump.h"
#include "xml/reader.h"

namespace vcam::xml {
namespace {

std::string errorOf(const Error& e) { return e ? std::string(e.message()) : ""; }

constexpr std::string_view kXml = "http://www.w3.org/XML/1998/namespace";

// The readings of one document: the plain and the direct ones refuse whatever expat's namespaced
// one refuses and give the same table for what they accept, and parse() answers as the
// namespaced one does, error text included.
void expectSameReading(const std::string& doc, const std::string& error, bool doubt,
                       const Shape& shape = {}) {
  Document namespaced, plain, both, direct;
  const Error expected = detail::parseNamespaced(doc, namespaced, shape);
  const Error own = detail::parsePlain(doc, plain, shape);
  const Error answer = parse(doc, both, shape);
  const Error taken = detail::parseDirect(doc, direct, shape);
  EXPECT_EQ(errorOf(expected), error) << doc;
  EXPECT_EQ(errorOf(answer), error) << doc;
  if (expected) {
    EXPECT_TRUE(own) << doc;
    EXPECT_TRUE(taken) << doc;
    return;
  }
  if (!taken) {
    EXPECT_EQ(dump(direct.root()), dump(namespaced.root())) << doc;
  }
  EXPECT_EQ(dump(both.root()), dump(namespaced.root())) << doc;
  if (doubt) return;
  ASSERT_FALSE(own) << doc << ": " << own.message();
  EXPECT_EQ(dump(plain.root()), dump(namespaced.root())) << doc;
}

TEST(Namespaces, ThePlainReadingRefusesWhatExpatRefuses) {
  const std::string unbound = "XML syntax error on line 1: unbound prefix";
  const std::string token = "XML syntax error on line 1: not well-formed (invalid token)";
  const std::string reservedUri =
      "XML syntax error on line 1: prefix must not be bound to one of "
      "the reserved namespace names";
  const struct {
    std::string doc, error;
    bool doubt = false;  // refused by the plain reading alone, accepted in the end
  } cases[] = {
      {"<p:a/>", unbound},
      {"<a p:x=\"1\"/>", unbound},
      {"<xmlns:a/>", unbound},
      {"<r><a xmlns:p=\"urn:p\"/><p:b/></r>", unbound},  // a declaration ends with its element
      {"<r xmlns:p=\"urn:p\"><a xmlns:q=\"urn:q\"><p:b q:c=\"\"/></a><p:d/></r>", ""},
      {"<a xmlns:p=\"urn:p\"><p:b/></a><p:c/>",
       "XML syntax error on line 1: junk after document element"},
      {"<r>\n<a xmlns:p=\"urn:p\"><p:b xmlns:p=\"\"/></a></r>",
       "XML syntax error on line 2: must not undeclare prefix"},
      {"<a xmlns=\"urn:d\"><b xmlns=\"\"><c/></b><d/></a>", ""},
      {"<a xmlns:xmlns=\"urn:x\"/>",
       "XML syntax error on line 1: reserved prefix (xmlns) must not be declared or undeclared"},
      {"<a xmlns:xml=\"urn:x\"/>",
       "XML syntax error on line 1: reserved prefix (xml) must not "
       "be undeclared or bound to another namespace name"},
      {"<a xmlns:xml=\"" + std::string(kXml) + "\" xml:lang=\"en\"><xml:b/></a>", ""},
      {"<a xml:lang=\"en\"/>", ""},
      {"<a xmlns:p=\"" + std::string(kXml) + "\"/>", reservedUri},
      {"<a xmlns=\"" + std::string(kXml) + "\"/>", reservedUri},
      {"<a xmlns:p=\"http://www.w3.org/2000/xmlns/\"/>", reservedUri},
      {"<a xmlns=\"http://www.w3.org/2000/xmlns/\"/>", reservedUri},
      {"<a xmlns:p=\"urn:u\" xmlns:q=\"urn:u\" p:x=\"1\" q:x=\"2\"/>",
       "XML syntax error on line 1: duplicate attribute"},
      {"<a xmlns=\"urn:u\" xmlns:p=\"urn:u\" p:x=\"1\" x=\"2\"/>", ""},
      {"<a xmlfoo=\"1\" xmlnsfoo=\"2\" xmlnsfoo:b=\"3\" xmlns:xmlnsfoo=\"urn:f\"/>", ""},
      {"<a:b:c/>", token},
      {"<:a/>", token},
      {"<a:/>", token},
      {"<a:1b xmlns:a=\"urn:a\"/>", token},
      {"<a xmlns:a=\"urn:a\" a:b:c=\"1\"/>", token},
      {"<a xmlns:a:b=\"urn:a\"/>", token},
      {"<a xmlns:=\"urn:a\"/>", token},
      {"<a><?p:q x?></a>", token},
      {"<a><?pq x?></a>", ""},
      {"<a/><?p:q x?>", token},
      {"<a/>\n<?pq x?>", ""},
      {"<a>&a:b;</a>", token},
      {"<a xmlns:\xC3\xA9=\"urn:e\"><\xC3\xA9:b/></a>", "", true},
      {"<a xmlns:p=\"urn:p\"><p:\xC3\xA9/></a>", "", true},
      {"<a xmlns:p=\"urn:p\"><p:\xCC\x80/></a>", token},  // a combining mark starts no name
      // Refused by both, for a reason of their own that comes first.
      {"<r><a xmlns:p=\"urn:p\"><p:b x=\"1\" x=\"2\"/></a></r>",
       "XML syntax error on line 1: duplicate attribute"},
      {"<a>\n<b xmlns:p=\"urn:p\"></b>\n<p:c/></a>", "XML syntax error on line 3: unbound prefix"},
  };
  for (const auto& c : cases) expectSameReading(c.doc, c.error, c.doubt);
}

// Past a few bindings the scopes are looked up in a table: prefixes declared again, hidden and
// given back as elements end, read the same as expat reads them.
TEST(Namespaces, ManyBindingsResolveAsDeclared) {
  std::string doc = "<r xmlns:p=\"urn:p0\">";
  const int depth = 40;
  for (int i = 1; i <= depth; ++i) {
    const std::string n = std::to_string(i);
    doc += "<p:e" + n + " xmlns:q" + n + "=\"urn:q" + n + "\"";
    if (i % 3 == 0) doc += " xmlns:p=\"urn:p" + n + "\"";
    if (i % 5 == 0) doc += " xmlns=\"urn:d" + n + "\"";
    doc += " q" + n + ":at=\"" + n + "\" p:at=\"" + n + "\">";
    doc += "<p:x/><y q1:at=\"\"/>";
  }
  for (int i = depth; i >= 1; --i) doc += "<p:after/></p:e" + std::to_string(i) + ">";
  doc += "<p:last/></r>";
  expectSameReading(doc, "", false);

  Shape declarations;
  declarations.namespaceDeclarations = true;
  expectSameReading(doc, "", false, declarations);
  expectSameReading(doc + "", "", false, declarations);

  std::string unbound = doc;
  unbound.insert(unbound.rfind("<p:last/>"), "<q7:gone/>");
  expectSameReading(unbound, "XML syntax error on line 1: unbound prefix", false);
}

// The limit on an element's attributes counts declarations only where they are kept.
TEST(Namespaces, DeclarationsCountTowardsTheLimitWhereKept) {
  std::string doc = "<a";
  for (std::size_t i = 0; i < kMaxAttributes; ++i) doc += " x" + std::to_string(i) + "=\"\"";
  doc += " xmlns:p=\"urn:p\" xmlns=\"urn:d\"/>";
  expectSameReading(doc, "", false);
  Shape declarations;
  declarations.namespaceDeclarations = true;
  Document namespaced, plain;
  const Error expected = detail::parseNamespaced(doc, namespaced, declarations);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(detail::parsePlain(doc, plain, declarations));
  EXPECT_EQ(errorOf(parse(doc, plain, declarations)), errorOf(expected));
}

}  // namespace
}  // namespace vcam::xml
