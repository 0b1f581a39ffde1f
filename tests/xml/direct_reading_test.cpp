/*
 * Checks that three ways of reading a document agree: the direct reading, expat's namespaced
 * reading and parse(). Each document goes through the readings into separate Document objects, and
 * the results are compared as strings, errors through errorOf() and element trees through dump().
 * Expat's namespaced reading serves as the reference. One test walks a table of small documents,
 * the other builds documents that go one past the builder's limits.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml/dump.h"
#include "xml/reader.h"

namespace vcam::xml {
namespace {

std::string errorOf(const Error& e) { return e ? std::string(e.message()) : "ok"; }

// The direct reading takes the shapes requests come in, and leaves the rest to expat; either
// way parse() gives what expat's namespaced reading gives, table or error text.
TEST(DirectReading, TakesTheCommonShapesAndLeavesTheRestToExpat) {
  const std::string env =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<s:Body><GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
      "<ProfileToken>%s</ProfileToken></GetStatus></s:Body></s:Envelope>";
  // Works on a copy, so env keeps its placeholder for the next call. The 2 is the length of "%s";
  // without that marker in env, find() would give npos and replace() would throw.
  const auto in = [&env](const std::string& token) {
    std::string doc = env;
    return doc.replace(doc.find("%s"), 2, token);
  };
  // False in taken means only that parseDirect() returns an error, not that the document is
  // malformed: the CDATA and UTF-8 rows are well-formed XML.
  const struct {
    std::string doc;
    bool taken;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + in("Profile_1"), true},
      {"<a x='1' y = \"2\"\t z=\"\"/>", true},
      {"<a x=\"&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;&#x1F600;\">&#233;&amp;b</a>", true},
      {"<a x=\"a\tb\nc\r\nd\re\" y=\"&#9;&#10;&#13;\">l1\r\nl2\rl3\n</a>", true},
      {"<a>x<!-- a - comment -->y<!---->z<b/>after<!-- -->end</a>", true},
      {"<a>]x]]y] > </a >", true},
      {"<r xmlns=\"urn:d\" xmlns:p=\"urn:p\"><p:a p:x=\"1\" x=\"2\"><b xmlns=\"\"/></p:a></r>",
       true},
      {"<a><b>1</b>mid<c>2</c>tail</a>\r\n <!-- after --> \t<!---->\n", true},
      {"<a/>trailing <garbage", false},
      {"<a/><a/>", false},
      {"<a/><!-- c -->x", false},
      {"<a/><!-- c", false},
      {"<a/><?pi x?>", false},
      {"<a/><?p:i x?>", false},
      {in("<![CDATA[Profile_1]]>"), false},
      {"<a><?pi x?></a>", false},
      {"<a>caf\xC3\xA9</a>", false},
      {"<caf\xC3\xA9/>", false},
      {"<a>x]]>y</a>", false},
      {"<a>&nbsp;</a>", false},
      {"<a>&#0;</a>", false},
      {"<a>&#xD800;</a>", false},
      {"<a>&#X41;</a>", false},
      {"<a>&#1114112;</a>", false},
      {"<a>&#x;</a>", false},
      {"<a x=\"1\" x=\"2\"/>", false},
      {"<a x=\"1\"y=\"2\"/>", false},
      {"<a x/>", false},
      {"<a x=1/>", false},
      {"<a x=\"<\"/>", false},
      {"<a x=\"&bogus;\"/>", false},
      {"<a>\x01</a>", false},
      {"<a>\x7F</a>", false},
      {"<a><b></a></b>", false},
      {"<a><b>", false},
      {"<a></a", false},
      {"<a><!DOCTYPE a></a>", false},
      {"<a><!-- x -- y --></a>", false},
      {"<a><!-- x ---></a>", false},
      {"<p:a/>", false},  // unbound: the namespace-aware check refuses it
      {"<1a/>", false},
      {"<a/ >", false},
  };
  for (const auto& c : cases) {
    Document direct, expected, answer;
    const Error left = detail::parseDirect(c.doc, direct);
    const Error want = detail::parseNamespaced(c.doc, expected);
    const Error got = parse(c.doc, answer);
    EXPECT_EQ(!left, c.taken) << c.doc << ": " << errorOf(left);
    EXPECT_EQ(errorOf(got), errorOf(want)) << c.doc;
    // Where the reference refuses the document there is no table to compare, so matching error
    // text settles the case.
    if (want) continue;
    EXPECT_EQ(dump(answer.root()), dump(expected.root())) << c.doc;
    if (!left) {
      EXPECT_EQ(dump(direct.root()), dump(expected.root())) << c.doc;
    }
  }
}

// The limits are the builder's, whichever reading feeds it: the words are the same.
TEST(DirectReading, LimitsAnswerAsExpatsReadingDoes) {
  std::string deep;
  // The <= makes it one more than the limit: were kMaxDepth 3, four elements would be opened.
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep += "<a>";
  std::string wide = "<a";
  // Numbering the names x0, x1 and so on keeps them distinct, so a duplicate attribute can't be
  // the error reported.
  for (std::size_t i = 0; i <= kMaxAttributes; ++i) wide += " x" + std::to_string(i) + "=\"\"";
  wide += "/>";
  for (const std::string& doc : {deep, wide}) {
    Document a, b;
    const Error got = parse(doc, a);
    // Without this, two successful readings would compare equal as "ok" and the test would pass
    // with no limit reached.
    ASSERT_TRUE(got);
    EXPECT_EQ(errorOf(got), errorOf(detail::parseNamespaced(doc, b)));
  }
}

}  // namespace
}  // namespace vcam::xml
