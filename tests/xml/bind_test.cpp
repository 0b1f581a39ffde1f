/*
 * Checks the mapping between C++ records and XML in both directions, and the parser beneath it. A
 * record lists its fields in an `xmlFields` tuple; `written` sends a record through
 * `marshalDocument` and compares the text, while the reading tests call `parse` to fill a
 * `Document` and then `unmarshal` to copy from its root into a record. That order matters, because
 * `unmarshal` works on a tree that has already been parsed. An `Error` converts to true on
 * failure, so `ASSERT_FALSE(parse(...))` means success. The later `Reader` tests inspect the
 * parsed tree directly: its text, namespaces, limits, and how it stands up to damaged input.
 */
#include "xml/bind.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/utf8.h"
#include "xml/dump.h"
#include "xml/reader.h"

namespace vcam::xml {
namespace {

// Written as the default namespace of the records that have an `xmlName`, and required when a
// `Listing` is read: `ReadingErrors` expects failure without it or with another one.
constexpr std::string_view kNs = "urn:test";

// Having no `xmlName`, this takes its element name from the field that holds it, such as `Where`
// in `Item`.
struct Vec {
  double X = 0;
  double Y = 0;
  std::string Space;
  static constexpr auto xmlFields = std::tuple{
      attribute("x", &Vec::X),
      attribute("y", &Vec::Y),
      attribute("space", &Vec::Space, omitEmpty),
  };
};

struct Item {
  std::string Token;
  bool Fixed = false;
  std::string Name;
  // When there is no value the element is left out entirely, unlike an empty string field, which
  // still writes `<Name></Name>`.
  std::optional<Vec> Where;
  int64_t Count = 0;
  static constexpr auto xmlFields = std::tuple{
      attribute("token", &Item::Token), attribute("fixed", &Item::Fixed),
      element("Name", &Item::Name),     element("Where", &Item::Where),
      element("Count", &Item::Count),
  };
};

// Vector fields have no wrapper element: each entry becomes a sibling element with the field's
// name, and reading appends one entry for each such sibling.
struct Listing {
  static constexpr Name xmlName{kNs, "Listing"};
  std::vector<Item> Items;
  std::vector<std::string> Modes;
  std::string Note;
  bool Flag = false;
  // `omitEmpty` and `omitFalse` drop the element when the value is an empty string or false.
  // Without them a default value is still written, as `Count` in `Item` shows with
  // `<Count>0</Count>`.
  static constexpr auto xmlFields = std::tuple{
      element("Items", &Listing::Items),
      element("Modes", &Listing::Modes),
      element("Note", &Listing::Note, omitEmpty),
      element("Flag", &Listing::Flag, omitFalse),
  };
};

// Covers a record with no fields, which must still write a start tag with its namespace and an end
// tag on the same line.
struct Empty {
  static constexpr Name xmlName{kNs, "EmptyResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

template <class R>
std::string written(const R& r) {
  std::string out;
  marshalDocument(out, r);
  return out;
}

TEST(Bind, WritesNestedRecordsAttributesListsAndEmptyElements) {
  Listing l;
  // Gives an ampersand in an attribute, an empty `Name` that must still appear, and a full
  // `Where`. The doubles come out in short form: 0.5 as `0.5` and -1 as `-1`, with no trailing
  // zeros.
  l.Items.push_back({"a&b", true, "", Vec{0.5, -1, "urn:space"}, 3});
  // The missing `Where` leaves no line in the output, and the tab in `Name` is written as `&#x9;`,
  // so it survives as a character reference.
  l.Items.push_back({"c", false, "tab\there", std::nullopt, 0});
  l.Modes = {"ON", "OFF"};
  EXPECT_EQ(written(l),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Listing xmlns=\"urn:test\">\n"
            "  <Items token=\"a&amp;b\" fixed=\"true\">\n"
            "    <Name></Name>\n"
            "    <Where x=\"0.5\" y=\"-1\" space=\"urn:space\"></Where>\n"
            "    <Count>3</Count>\n"
            "  </Items>\n"
            "  <Items token=\"c\" fixed=\"false\">\n"
            "    <Name>tab&#x9;here</Name>\n"
            "    <Count>0</Count>\n"
            "  </Items>\n"
            "  <Modes>ON</Modes>\n"
            "  <Modes>OFF</Modes>\n"
            "</Listing>");
  EXPECT_EQ(written(Empty{}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EmptyResponse "
            "xmlns=\"urn:test\"></EmptyResponse>");
}

// Records whose elements lie partly in a prefixed namespace, as ONVIF answers do.
constexpr Prefix kP{"p", "urn:shared"};

// Both elements carry the prefix `kP`. The record itself declares nothing, so whatever encloses it
// must have `p` in scope when it is written.
struct Range {
  double Min = 0;
  double Max = 0;
  static constexpr auto xmlFields = std::tuple{
      element(kP, "Min", &Range::Min),
      element(kP, "Max", &Range::Max),
  };
};

// Mixes an attribute without a prefix and elements with one, so an element from the default
// namespace has children from the shared one.
struct Setting {
  std::string Token;
  std::optional<Range> Limits;
  std::vector<std::string> Modes;
  static constexpr auto xmlFields = std::tuple{
      attribute("token", &Setting::Token),
      element(kP, "Limits", &Setting::Limits),
      element(kP, "Modes", &Setting::Modes),
  };
};

// A record with a name of its own, inside a record that already declares the prefix.
struct Inner {
  // This name wins over the field's name: `Outer` calls the field `Nested`, but the element is
  // written as `<Inner xmlns="urn:test">`.
  static constexpr Name xmlName{kNs, "Inner"};
  Range Span;
  static constexpr auto xmlFields = std::tuple{element(kP, "Span", &Inner::Span)};
};

// None of its own fields has a prefix. The need for `p` comes only from the records nested inside,
// yet the declaration has to land on this outermost element.
struct Outer {
  static constexpr Name xmlName{kNs, "OuterResponse"};
  std::vector<Setting> Settings;
  std::optional<Inner> Nested;
  std::string Note;
  static constexpr auto xmlFields = std::tuple{
      element("Settings", &Outer::Settings),
      element("Nested", &Outer::Nested),
      element("Note", &Outer::Note),
  };
};

TEST(Bind, PrefixedElementsDeclareTheirPrefixOnceOnTheOutermostRecord) {
  Outer o;
  o.Settings.push_back({"a", Range{0, 1.5}, {"ON"}});
  // With no limits and no modes there are no child elements, so the start and end tags stay on one
  // line.
  o.Settings.push_back({"b", std::nullopt, {}});
  // `Inner` repeats the default namespace because it has its own `xmlName`, but it must not repeat
  // `xmlns:p`, which is still in scope from the root.
  o.Nested = Inner{{-1, 1}};
  o.Note = "n";
  EXPECT_EQ(written(o),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<OuterResponse xmlns=\"urn:test\" xmlns:p=\"urn:shared\">\n"
            "  <Settings token=\"a\">\n"
            "    <p:Limits>\n"
            "      <p:Min>0</p:Min>\n"
            "      <p:Max>1.5</p:Max>\n"
            "    </p:Limits>\n"
            "    <p:Modes>ON</p:Modes>\n"
            "  </Settings>\n"
            "  <Settings token=\"b\"></Settings>\n"
            "  <Inner xmlns=\"urn:test\">\n"
            "    <p:Span>\n"
            "      <p:Min>-1</p:Min>\n"
            "      <p:Max>1</p:Max>\n"
            "    </p:Span>\n"
            "  </Inner>\n"
            "  <Note>n</Note>\n"
            "</OuterResponse>");
  // A record that uses no prefix declares none.
  EXPECT_EQ(written(Empty{}).find("xmlns:"), std::string::npos);
}

TEST(Bind, PrefixLeavesScopeWithTheElementThatDeclaredIt) {
  // Written straight through the writer, with no record around them to declare the prefix: each
  // prefixed element declares it for itself, and a sibling does so again.
  std::string out;
  // The writer appends to `out`, which the test reads afterwards without any flush, so the string
  // has to outlive the writer.
  Writer w(out);
  // The number is the nesting level and sets the indentation, two spaces for each level.
  // `openStart` leaves the tag open until `closeStart` ends it.
  w.openStart({kNs, "Root"}, 0);
  w.closeStart();
  for (const char* local : {"A", "B"}) {
    w.openStart({{}, local}, 1, kP);
    w.closeStart();
    // `C` asks for the same prefix as its parent, which has already declared it, so it is written
    // as plain `<p:C>`.
    w.openStart({{}, "C"}, 2, kP);
    w.closeStart();
    // The flag tells whether the element had child elements. False puts the end tag right behind
    // the start tag, as in `<p:C></p:C>`; true puts it on a line of its own, indented to its
    // level.
    w.end("C", 2, false, kP.Name);
    w.end(local, 1, true, kP.Name);
  }
  w.end("Root", 0, true);
  EXPECT_EQ(out,
            "<Root xmlns=\"urn:test\">\n"
            "  <p:A xmlns:p=\"urn:shared\">\n"
            "    <p:C></p:C>\n"
            "  </p:A>\n"
            "  <p:B xmlns:p=\"urn:shared\">\n"
            "    <p:C></p:C>\n"
            "  </p:B>\n"
            "</Root>");

  // The same prefix for another namespace is declared again beneath it, as a reader needs.
  std::string rebound;
  Writer r(rebound);
  r.openStart({{}, "A"}, 0, kP);
  r.closeStart();
  // Same prefix, different namespace. Comparing the prefix name alone would skip the declaration
  // and leave `B` in `urn:shared`, so the namespace must count as well.
  r.openStart({{}, "B"}, 1, Prefix{"p", "urn:other"});
  r.closeStart();
  r.end("B", 1, false, "p");
  r.end("A", 0, true, "p");
  EXPECT_EQ(rebound, "<p:A xmlns:p=\"urn:shared\">\n  <p:B xmlns:p=\"urn:other\"></p:B>\n</p:A>");
}

TEST(Bind, PrefixedFieldsAreReadByLocalNameInAnyNamespace) {
  const std::string text =
      "<OuterResponse xmlns=\"urn:test\" xmlns:p=\"urn:shared\" xmlns:q=\"urn:elsewhere\">"
      "<Settings token=\"x\"><p:Limits><Min>1</Min><q:Max>2</q:Max></p:Limits>"
      "<Modes>OFF</Modes><q:Modes>ON</q:Modes></Settings></OuterResponse>";
  // `Min` has no prefix here and `Max` has a foreign one, though the record declares both under
  // `p`. The two `Modes` elements also differ in namespace but must fill one list in document
  // order.
  Document root;
  ASSERT_FALSE(parse(text, root));
  Outer o;
  ASSERT_FALSE(unmarshal(root.root(), o));
  ASSERT_EQ(o.Settings.size(), 1u);
  const Setting& s = o.Settings[0];
  ASSERT_TRUE(s.Limits);
  EXPECT_EQ(s.Limits->Min, 1);
  EXPECT_EQ(s.Limits->Max, 2);
  EXPECT_EQ(s.Modes, (std::vector<std::string>{"OFF", "ON"}));
}

TEST(Bind, EscapesTextAndReplacesWhatXmlCannotHold) {
  // Malformed UTF-8 is replaced byte by byte, so the three bytes of an encoded surrogate give
  // three U+FFFD and the two of a truncated sequence give two. U+FFFE is well-formed UTF-8 but not
  // allowed in XML, so its three bytes give just one.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"x\x01y", "x\xEF\xBF\xBDy"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // U+FFFD stays
      {"caf\xC3\xA9 \xF0\x9F\x8E\xA5", "caf\xC3\xA9 \xF0\x9F\x8E\xA5"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated sequence
      {"\x7F", "\x7F"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Long plain runs are scanned a word at a time: a character that needs care is found at every
// offset of a word, and the run around it comes out exactly as its pieces escaped alone would.
TEST(Bind, EscapingFindsEveryCharacterInsideLongRuns) {
  // DEL and the two-byte character pass through unchanged; the others are replaced. Both kinds
  // matter, since a scan could stop wrongly as well as run past something.
  const std::string_view specials[] = {"\"",   "'",    "&",    "<",    ">",        "\t",
                                       "\x01", "\x1F", "\x7F", "\xFF", "\xC3\xA9", "\xEF\xBF\xBE"};
  // 24 characters, which is three words of eight bytes, so a special character can fall in a
  // first, a middle or a last word.
  const std::string run = "abcdefghijklmnopqrstuvwx";
  const auto escaped = [](std::string_view in) {
    std::string out;
    appendEscaped(out, in);
    return out;
  };
  for (std::string_view special : specials) {
    // The bound is inclusive: at 0 the special character comes before the whole run, and at 24 it
    // comes after it, with an empty tail.
    for (std::size_t at = 0; at <= run.size(); ++at) {
      const std::string head = run.substr(0, at), tail = run.substr(at);
      EXPECT_EQ(escaped(head + std::string(special) + tail), head + escaped(special) + tail)
          << "at " << at;
    }
  }
  // Space and tilde are the two ends of printable ASCII, so an off-by-one in the range check would
  // show here.
  EXPECT_EQ(escaped(run + " ~"), run + " ~");
}

// Records written from views, joined parts and in-place texts come out byte for byte as the same
// record of strings would: escaping, omitEmpty and attributes alike.
struct Stamp {
  // Only a view is held and `xmlText` hands it on, so the characters must stay alive until the
  // record has been written.
  std::string_view Held;
  std::string_view xmlText() const { return Held; }
};
// The field list is the same whatever the type arguments are, so two instantiations holding the
// same text must produce the same document.
template <class Text, class Token, class Label>
struct Shown {
  static constexpr Name xmlName{kNs, "Shown"};
  Token Id;
  Text Title;
  Text Spare;
  Label When;
  static constexpr auto xmlFields = std::tuple{
      attribute("id", &Shown::Id),
      element("Title", &Shown::Title),
      element("Spare", &Shown::Spare, omitEmpty),
      element("When", &Shown::When),
  };
};

TEST(Bind, ViewsJoinedPartsAndHeldTextsWriteAsStrings) {
  const std::string head = "a&\"b", tail = "<_1>";
  Shown<std::string, std::string, std::string> strings{head + tail, "caf\xC3\xA9 \xFF", "", "t<z"};
  // `Id` is given as two parts that meet inside the value; the result must equal the attribute
  // written from the single string `head + tail`.
  Shown<std::string_view, Joined, Stamp> views{{head, tail}, "caf\xC3\xA9 \xFF", "", {"t<z"}};
  EXPECT_EQ(written(views), written(strings));
  // Guards against both forms being wrong in the same way. `a&"b` followed by `<_1>` must become
  // `a&amp;&#34;b&lt;_1&gt;`.
  EXPECT_NE(written(views).find("id=\"a&amp;&#34;b&lt;_1&gt;\""), std::string::npos);
  EXPECT_EQ(written(views).find("Spare"), std::string::npos);
}

// A parse error is returned before any binding, so `l` is untouched in that case. The `Document`
// ends with this function; the strings in `Listing` own their text, so the caller can go on using
// them.
Error readListing(std::string_view doc, Listing& l) {
  Document root;
  if (Error e = parse(doc, root)) return e;
  return unmarshal(root.root(), l);
}

TEST(Bind, ReadsByLocalNameAndRepeatsAsTheRulesSay) {
  Listing l;
  // Space is kept in string fields but trimmed around a number, so `" 0.5 "` reads as 0.5, and an
  // empty number reads as 0. Unknown elements are skipped with all they contain. A repeated plain
  // field keeps its last value, while a repeated list field grows, an empty `<Modes/>` included.
  ASSERT_FALSE(readListing(
      "<p:Listing xmlns:p=\"urn:test\" xmlns:o=\"urn:other\">"
      "<o:Items token=\"t1\" o:fixed=\"1\"><Name> spaced </Name><Where x=\" 0.5 \" y=\"\"/>"
      "<Unknown><Deep>ignored</Deep></Unknown></o:Items>"
      "<Items><Count>2</Count></Items>"
      "<Modes>A</Modes><Modes/><Note>one</Note><Note>two</Note><Flag>True</Flag>"
      "</p:Listing>",
      l));
  ASSERT_EQ(l.Items.size(), 2u);
  EXPECT_EQ(l.Items[0].Token, "t1");
  EXPECT_TRUE(l.Items[0].Fixed);  // attributes match by local name in any namespace
  EXPECT_EQ(l.Items[0].Name, " spaced ");
  ASSERT_TRUE(l.Items[0].Where);
  EXPECT_EQ(l.Items[0].Where->X, 0.5);
  EXPECT_EQ(l.Items[0].Where->Y, 0);
  EXPECT_EQ(l.Items[1].Count, 2);
  EXPECT_FALSE(l.Items[1].Where);
  EXPECT_EQ(l.Modes, (std::vector<std::string>{"A", ""}));
  EXPECT_EQ(l.Note, "two");
  EXPECT_TRUE(l.Flag);
}

TEST(Bind, RepeatedRecordKeepsEarlierParts) {
  Item item;
  Document root;
  // The second `Where` is read into the value made by the first: `y` goes from 2 to 5, and `x`,
  // which it does not mention, stays 1.
  ASSERT_FALSE(parse("<Item><Where x=\"1\" y=\"2\"/><Where y=\"5\"/></Item>", root));
  ASSERT_FALSE(unmarshal(root.root(), item));
  EXPECT_EQ(item.Where->X, 1);
  EXPECT_EQ(item.Where->Y, 5);
}

TEST(Bind, ReadingErrors) {
  // A number made only of spaces is an error, although a truly empty one reads as 0 in the test
  // above. `1.5` does not fit an integer field, and `yes` is not accepted as a boolean.
  const char* bad[] = {
      "<Listing xmlns=\"urn:test\"><Items><Where x=\"  \"/></Items></Listing>",
      "<Listing xmlns=\"urn:test\"><Items><Count>1.5</Count></Items></Listing>",
      "<Listing xmlns=\"urn:test\"><Flag>yes</Flag></Listing>",
      "<Listing><Items/></Listing>",                    // no namespace
      "<Listing xmlns=\"urn:other\"></Listing>",        // wrong namespace
      "<Other xmlns=\"urn:test\"></Other>",             // wrong name
      "<Listing xmlns=\"urn:test\"><Items></Listing>",  // not well-formed
  };
  for (const char* doc : bad) {
    Listing l;
    EXPECT_TRUE(readListing(doc, l)) << doc;
  }
}

// `any` takes a child element whatever its name. In the test below it holds the first child,
// `m:Req`, and the `x` that follows does not replace it.
struct Holder {
  Content Held;
  static constexpr auto xmlFields = std::tuple{any(&Holder::Held)};
};

// A request element stays in the document it was read into, never copied (it may be most of the
// document); the Content keeps that document for as long as it holds the element.
TEST(Bind, ContentKeepsTheDocumentItsElementIsIn) {
  // Shared ownership lets `keep` take over the document later, once the element has been bound.
  auto document = std::make_shared<Document>();
  ASSERT_FALSE(
      parse("<h><m:Req xmlns:m=\"urn:m\" a=\"1\"><One>1</One><Two/></m:Req><x/></h>", *document));
  const Element inDocument = document->root().children()[0];
  Holder h;
  ASSERT_FALSE(unmarshal(document->root(), h));
  ASSERT_TRUE(h.Held.element());
  EXPECT_EQ(*h.Held.element(), inDocument);  // the same element, not a copy

  // The move leaves `document` null, so from here on the tree is reached only through `h.Held`. If
  // the content did not hold the document, the reads below would touch freed memory.
  h.Held.keep(std::move(document));
  const Element* held = h.Held.element();
  EXPECT_EQ(held->local(), "Req");
  EXPECT_EQ(held->space(), "urn:m");
  EXPECT_EQ(held->attributes()[0].Value, "1");
  ASSERT_EQ(held->children().size(), 2u);
  EXPECT_EQ(held->children()[0].text(), "1");
  std::string out;
  Writer w(out);
  // Writing a held element must reproduce its subtree, not just its own tag.
  detail::writeValue(w, {}, h.Held, 0);
  EXPECT_NE(out.find("<One>1</One>"), std::string::npos) << out;
}

TEST(Reader, PrologAndTrailerRules) {
  // Text, comments and processing instructions may come before the root, and white space, comments
  // and processing instructions after it. The document type case hides `>` inside a comment and a
  // quoted default, where it must not end the declaration.
  const char* good[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>",
      "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><a/>",
      "\xEF\xBB\xBF<a/>",
      "leading text <!-- c --><?pi x?><a/>",
      "<!DOCTYPE a [<!ELEMENT a ANY><!-- > --><!ATTLIST a b CDATA \">\">]><a/>",
      "<a>&lt;&#65;&#x42;</a>",
      "<a/> \r\n\t<!-- c --> <?pi x?>\n",
  };
  for (const char* doc : good) {
    Document e;
    EXPECT_FALSE(parse(doc, e)) << doc;
    EXPECT_EQ(e.root().local(), "a") << doc;
  }
  // Entity declarations are refused, and so are names beyond the predefined ones, such as
  // `&nbsp;`. After the root only literal white space counts as blank: the reference `&#32;`
  // stands for a space but is still an error.
  const char* bad[] = {
      "",
      "   ",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
      "<?xml version=\"1.1\"?><a/>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<!DOCTYPE a [<!ENTITY a \"x\"><!ENTITY b \"&a;&a;\">]><a>&b;</a>",
      "<a>&nbsp;</a>",
      "<a><b></a>",
      "<a",
      "<p:a/>",  // unbound prefix
      "<a>\xFF</a>",
      "<a/>trailing junk <<<",
      "<a/><b>",
      "<a/><a/>",
      "<a/><!-- c -->x",
      "<a/><![CDATA[x]]>",
      "<a/>&#32;",
  };
  for (const char* doc : bad) {
    Document e;
    EXPECT_TRUE(parse(doc, e)) << doc;
  }
}

TEST(Reader, TextIsDirectCharacterDataOnly) {
  Document e;
  ASSERT_FALSE(parse("<a>one<b>inner</b><![CDATA[<two>]]><!-- no --><?p no?> three</a>", e));
  // The pieces around the child are joined in order: `one`, then `<two>` from the CDATA section,
  // then ` three`. The child's own text, the comment and the instruction add nothing.
  EXPECT_EQ(e.root().text(), "one<two> three");
  EXPECT_EQ(e.root().children()[0].text(), "inner");
}

// The table gives back what the document says: siblings after deep subtrees, attributes on every
// level, text around children, namespaces shared and interleaved; also for a document large
// enough to have its rows reserved from a count.
TEST(Reader, TheTableHoldsTheDocument) {
  // In the dump an element is `{namespace}name`, then attributes in square brackets, text in
  // quotes and children in round brackets. So `<a>1<b>2<c>3</c>4</b>5<d/>6</a>` gives `a"156"`,
  // its three pieces of text run together, before the child list.
  const struct {
    std::string doc, dump;
  } cases[] = {
      {"<r xmlns=\"urn:a\" x=\"1\"><p:b xmlns:p=\"urn:b\" p:y=\"2\" z=\"3\"><c><d w=\"4\"/></c>"
       "</p:b><e v=\"5\">t</e><f/></r>",
       "{urn:a}r[x=1;]({urn:b}b[{urn:b}y=2;z=3;]({urn:a}c({urn:a}d[w=4;] ) ) {urn:a}e[v=5;]\"t\" "
       "{urn:a}f )"},
      {"<a>1<b>2<c>3</c>4</b>5<d/>6</a>", "a\"156\"(b\"24\"(c\"3\" ) d )"},
      {"<a xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:x/><q:x/><p:x q:k=\"\"/><x/>"
       "<y xmlns:p=\"urn:other\"><p:x/></y><p:x/></a>",
       "a({urn:p}x {urn:q}x {urn:p}x[{urn:q}k=;] x y({urn:other}x ) {urn:p}x )"},
      {"<a><b/><c>&lt;&#x41;<![CDATA[&]]></c></a>", "a(b c\"<A&\" )"},
  };
  const std::string pad = "<pad>" + std::string(20000, '.') + "</pad>";
  for (const auto& c : cases) {
    Document small, large;
    ASSERT_FALSE(parse(c.doc, small)) << c.doc;
    EXPECT_EQ(dump(small.root()), c.dump);
    // The wrapper declares no namespaces, so the inner document resolves just as it does alone. It
    // is the second child, after the padding, hence `children()[1]`.
    ASSERT_FALSE(parse("<big>" + pad + c.doc + "</big>", large)) << c.doc;
    EXPECT_EQ(dump(large.root().children()[1]), c.dump) << "large";
  }
}

TEST(Reader, DepthIsLimited) {
  std::string deep;
  // Exactly `kMaxDepth` nested elements must still be read; the `deeper` document adds one level
  // around them and must fail.
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "<a>";
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "</a>";
  Document e;
  EXPECT_FALSE(parse(deep, e));
  std::string deeper = "<a>" + deep + "</a>";
  EXPECT_TRUE(parse(deeper, e));
  std::string huge(200000, ' ');
  // The first 100000 bytes hold 33333 open tags and a lone `<`, and the rest is spaces. Nothing is
  // ever closed, so this must come back as an ordinary error.
  for (std::size_t i = 0; i < 100000; ++i) huge[i] = "<a>"[i % 3];
  EXPECT_TRUE(parse(huge, e));
}

TEST(Reader, ElementsAndAttributesAreLimited) {
  // The root is one more element, so `n` children make `n + 1` elements in all. That is why the
  // case at the limit passes `kMaxElements - 1`.
  const auto children = [](std::size_t n, const std::string& child) {
    std::string doc = "<r>";
    for (std::size_t i = 0; i < n; ++i) doc += child;
    return doc + "</r>";
  };
  // Attributes alternate between `a0`, `p:a1`, `a2` and so on. The number keeps each name
  // distinct, as a repeated attribute is not well-formed. The text starts with `<r`, which callers
  // cut off with `substr(2)` to put something else in front.
  const auto attributes = [](std::size_t n) {
    std::string doc = "<r xmlns:p=\"urn:p\"";
    for (std::size_t i = 0; i < n; ++i)
      doc += (i % 2 ? " p:a" : " a") + std::to_string(i) + "=\"\"";
    return doc + "/>";
  };
  // `tag` inside a root, after text long enough to make the document large.
  const auto large = [](const std::string& tag) {
    return "<big><pad>" + std::string(20000, '=') + "</pad>" + tag + "</big>";
  };
  // The start of an <r> tag declaring `n` prefixes besides p.
  const auto declarations = [](std::size_t n) {
    // The tag is left open on purpose, so that attributes and the closing `/>` can be added behind
    // it.
    std::string tag = "<r";
    for (std::size_t i = 0; i < n; ++i)
      tag += " xmlns:d" + std::to_string(i) + "=\"urn:d" + std::to_string(i) + "\"";
    return tag;
  };
  const std::string tooMany = "xml: more than " + std::to_string(kMaxElements) + " elements";
  const std::string tooWide =
      "xml: an element with more than " + std::to_string(kMaxAttributes) + " attributes";
  // An empty `error` means the document must parse. Otherwise the message must match exactly, so a
  // document refused for some other reason does not pass.
  const struct {
    std::string name, doc, error;
  } cases[] = {
      // The root counts among the elements.
      {"elements at the limit", children(kMaxElements - 1, "<a/>"), ""},
      {"one element over", children(kMaxElements, "<a/>"), tooMany},
      {"nested ones count too", children(kMaxElements / 2, "<a><b/></a>"), tooMany},
      {"a million", children(1000000, "<a/>"), tooMany},
      {"attributes at the limit", attributes(kMaxAttributes), ""},
      {"one attribute over", attributes(kMaxAttributes + 1), tooWide},
      {"on an inner element", "<r>" + attributes(kMaxAttributes + 1) + "</r>", tooWide},
      // Namespace declarations are not attributes of the tree.
      {"declarations aside", "<r xmlns=\"urn:d\"" + attributes(kMaxAttributes).substr(2), ""},
      // Large documents are counted before expat builds anything for a tag; declarations, a
      // quoted '=' and '=' in text do not make a tag too wide.
      {"large, one attribute over", large(attributes(kMaxAttributes + 1)), tooWide},
      {"large, a tag of 300000", large(attributes(300000)), tooWide},
      {"large, at the limit beside declarations",
       large(
           declarations(60) +
           attributes(kMaxAttributes - 1).substr(2, std::string::npos).insert(0, " q=\"x=y='z'\"")),
       ""},
  };
  for (const auto& c : cases) {
    Document e;
    const Error err = parse(c.doc, e);
    EXPECT_EQ(err.message(), c.error) << c.name;
    if (c.error.empty()) {
      // Root plus direct children: the limit case has `kMaxElements`, the large one has `big` with
      // its padding and the tag, making 3, and the rest are a lone `r`, making 1.
      const std::size_t expected = c.name == "elements at the limit" ? kMaxElements
                                   : c.name == "large, at the limit beside declarations" ? 3
                                                                                         : 1;
      EXPECT_EQ(e.root().children().size() + 1, expected) << c.name;
    }
  }
}

// What a reader of QNames in text needs: each element's own declarations, as attributes in the
// xmlns namespace, the default one with an empty local name; nothing of them unless asked for.
TEST(Reader, NamespaceDeclarationsKeptOnlyWhenAsked) {
  const std::string doc =
      "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\" a=\"1\"><p:c xmlns:q=\"urn:q\" q:b=\"2\"/><e/></r>";
  // Prints each attribute as `namespace|name=value;`, with declarations shown as `xmlns:`. The
  // default declaration has an empty local name and so appears as `xmlns:=urn:d;`.
  const auto declared = [](Element e) {
    std::string out;
    for (const Attribute a : e.attributes())
      out += (a.Space == kXmlnsNamespace ? "xmlns:"
              : a.Space.empty()          ? std::string()
                                         : std::string(a.Space) + "|") +
             std::string(a.Local) + "=" + std::string(a.Value) + ";";
    return out;
  };
  Document plain, kept;
  ASSERT_FALSE(parse(doc, plain));
  EXPECT_EQ(declared(plain.root()), "a=1;");
  EXPECT_EQ(declared(plain.root().children()[0]), "urn:q|b=2;");
  Shape shape;
  shape.namespaceDeclarations = true;
  ASSERT_FALSE(parse(doc, kept, shape));
  // Declarations come after the element's own attributes even though the document writes them
  // first.
  EXPECT_EQ(declared(kept.root()), "a=1;xmlns:=urn:d;xmlns:p=urn:p;");
  EXPECT_EQ(declared(kept.root().children()[0]), "urn:q|b=2;xmlns:q=urn:q;");
  // `e` inherits both namespaces but declares neither itself, so nothing is listed for it.
  EXPECT_EQ(declared(kept.root().children()[1]), "");
  // Kept declarations are rows like attributes, and count toward the same bound.
  std::string wide = "<r";
  // Makes `kMaxAttributes` declarations, followed by one real attribute. Read plainly that counts
  // as one attribute; with declarations kept it is one over the bound.
  for (std::size_t i = 0; i < kMaxAttributes; ++i)
    wide += " xmlns:d" + std::to_string(i) + "=\"urn:d\"";
  wide += " a=\"1\"/>";
  EXPECT_FALSE(parse(wide, plain));
  EXPECT_TRUE(parse(wide, kept, shape));
}

TEST(Reader, FirstStartTagLocalName) {
  // The XML declaration and the comment are passed over, and the prefix is dropped. Input with no
  // start tag, or with a malformed one such as `<a b=>`, gives an empty name, not an error.
  EXPECT_EQ(firstStartTagLocalName("<?xml version=\"1.0\"?><!-- x --><p:GetStatus xmlns:p=\"u\"/>"),
            "GetStatus");
  EXPECT_EQ(firstStartTagLocalName("text only"), "");
  EXPECT_EQ(firstStartTagLocalName(""), "");
  EXPECT_EQ(firstStartTagLocalName("<a b=>"), "");
}

// Names the parent whose children are to be reduced to bare names. Both the namespace and the
// local name must match. The function answers false whatever it is asked, and with it both
// children of `Body` come back hollow in the test below.
const Shape kBodyNames{Name{"http://www.w3.org/2003/05/soap-envelope", "Body"},
                       [](Element, Name) { return false; }};

TEST(Reader, HollowChildrenAreNamesOnly) {
  const std::string doc =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<s:Header><H a=\"1\"><I>kept</I></H></s:Header>"
      "<s:Body b=\"2\">text<m:Get xmlns:m=\"urn:m\" "
      "a=\"1\">x<In><Deep/></In></m:Get><Two/></s:Body>"
      "<Body><Other>kept</Other></Body></s:Envelope>";
  // The same text is read twice so that the hollow tree can be compared with the full one.
  Document whole, names;
  ASSERT_FALSE(parse(doc, whole));
  ASSERT_FALSE(parse(doc, names, kBodyNames));
  ASSERT_EQ(names.root().children().size(), 3u);
  EXPECT_EQ(names.root().children()[0].children()[0].children()[0].text(), "kept");
  const Element body = names.root().children()[1];
  EXPECT_EQ(body.attributes().size(), 1u);  // the Body itself is kept
  EXPECT_EQ(body.text(), "text");
  ASSERT_EQ(body.children().size(), 2u);
  EXPECT_EQ(body.children()[0].local(), "Get");
  EXPECT_EQ(body.children()[0].space(), "urn:m");
  // A hollow child keeps its local name and namespace, but its attribute, text and children are
  // gone.
  EXPECT_TRUE(body.children()[0].attributes().empty());
  EXPECT_TRUE(body.children()[0].text().empty());
  EXPECT_TRUE(body.children()[0].children().empty());
  EXPECT_EQ(body.children()[1].local(), "Two");
  EXPECT_EQ(names.root().children()[2].children()[0].text(), "kept");  // another namespace: whole
  // The full reading still reaches `Deep`, which shows that the content was there to be dropped.
  EXPECT_EQ(whole.root().children()[1].children()[0].children()[0].children()[0].local(), "Deep");

  // Limits count what is not kept.
  std::string over;
  for (std::size_t i = 0; i < kMaxElements; ++i) over += "<a/>";
  EXPECT_TRUE(parse(doc.substr(0, doc.find("<Two/>")) + over + doc.substr(doc.find("<Two/>")),
                    names, kBodyNames));
}

// What any tree the reader hands out satisfies: resolved names without a prefix, no namespace
// declarations among the attributes, valid UTF-8 everywhere, and no deeper than the limit.
void expectSoundTree(const Element& e, std::size_t depth = 1) {
  // A width of 0 marks an invalid sequence. It must return at once, because removing zero bytes
  // would repeat the loop forever.
  const auto validUtf8 = [](std::string_view s) {
    while (!s.empty()) {
      const std::size_t width = decodeUtf8(s).width;
      if (width == 0) return false;
      s.remove_prefix(width);
    }
    return true;
  };
  // The root is at depth 1, matching the parser's limit, under which `kMaxDepth` nested elements
  // are still accepted.
  EXPECT_LE(depth, kMaxDepth);
  EXPECT_FALSE(e.local().empty());
  EXPECT_EQ(e.local().find(':'), std::string::npos) << e.local();
  EXPECT_TRUE(validUtf8(e.space()) && validUtf8(e.local()) && validUtf8(e.text())) << e.local();
  for (const Attribute a : e.attributes()) {
    EXPECT_FALSE(a.Local.empty());
    EXPECT_EQ(a.Local.find(':'), std::string::npos) << a.Local;
    // A default namespace declaration that slipped into the attributes would appear here as a
    // plain `xmlns`.
    EXPECT_FALSE(a.Space.empty() && a.Local == "xmlns") << e.local();
    EXPECT_TRUE(validUtf8(a.Space) && validUtf8(a.Local) && validUtf8(a.Value)) << a.Local;
  }
  for (const Element c : e.children()) expectSoundTree(c, depth + 1);
}

TEST(Reader, MalformedInputAlwaysComesBackAsAnError) {
  const std::string seed =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<s:Header><w:Security xmlns:w=\"urn:w\"><w:T a=\"1\">x&amp;y</w:T></w:Security></s:Header>"
      "<s:Body><m:GetStatus xmlns:m=\"urn:m\"><m:ProfileToken>p</m:ProfileToken></m:GetStatus>"
      "</s:Body></s:Envelope>";
  Document whole;
  ASSERT_FALSE(parse(seed, whole));
  EXPECT_EQ(whole.root().local(), "Envelope");
  ASSERT_EQ(whole.root().children().size(), 2u);
  EXPECT_EQ(whole.root().children()[0].children()[0].children()[0].text(), "x&y");

  // Every document cut short of the root's end tag is an error with a message.
  for (std::size_t cut = 0; cut < seed.size(); ++cut) {
    Document e;
    const Error err = parse(seed.substr(0, cut), e);
    ASSERT_TRUE(err) << cut;
    EXPECT_FALSE(err.message().empty()) << cut;
  }

  // Random damage: an error with a message, or a sound tree that binds or fails cleanly.
  unsigned seedState = 12345;
  // A fixed start value and unsigned arithmetic, which wraps without undefined behaviour, make
  // each run damage the documents in the same way, so a failure can be repeated.
  auto next = [&] { return seedState = seedState * 1103515245 + 12345; };
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc = seed;
    // One to five edits for each document, depending on the round: round 0 makes one and round 4
    // makes five.
    for (int k = 0; k < 1 + round % 5; ++k) {
      // The remainder is never taken by zero: at most five bytes are erased, and the seed is far
      // longer.
      std::size_t at = next() % doc.size();
      switch (next() % 3) {
        case 0:
          doc[at] = static_cast<char>(next());
          break;
        case 1:
          doc.erase(at, 1);
          break;
        default:
          // The literal has 11 characters, and index 11 is its terminating zero, so a NUL byte can
          // be inserted too.
          doc.insert(at, 1, "<>&;\"'/=:x\xC3"[next() % 12]);
          break;
      }
    }
    // Prints the damaged document with any failed check in this round, which the round alone would
    // not reveal.
    SCOPED_TRACE(doc);
    Document e, names;
    const Error err = parse(doc, e);
    // Hollow reading must end with the same result, error or success, so leaving content out of
    // the tree must not let bad input through.
    EXPECT_EQ(parse(doc, names, kBodyNames), err);
    if (err) {
      EXPECT_FALSE(err.message().empty());
      ++failures;
      continue;
    }
    expectSoundTree(e.root());
    Listing l;
    const Error bound = unmarshal(e.root(), l);
    // Binding may succeed or fail here; what counts is that a message is present exactly when
    // there is an error.
    EXPECT_EQ(bound.message().empty(), !bound);
  }
  // The damage is real: most documents no longer read, yet not all of them.
  EXPECT_GT(failures, 1500) << failures;
  EXPECT_LT(failures, 3000) << failures;
}

}  // namespace
}  // namespace vcam::xml
