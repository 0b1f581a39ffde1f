#include <gtest/gtest.h>

#include "soap/envelope.h"
#include "soap/handler.h"
#include "support/answer.h"

namespace vcam::soap {
namespace {

// A gate that keeps the Body's elements as names only.
const BodyGate kNamesOnly = [](const Envelope&, std::string_view) { return false; };

struct Vector2D {
  double X = 0;
  double Y = 0;
  std::string Space;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("x", &Vector2D::X),
      xml::attribute("y", &Vector2D::Y),
      xml::attribute("space", &Vector2D::Space, xml::omitEmpty),
  };
};

struct Status {
  std::optional<Vector2D> PanTilt;
  std::vector<std::string> Modes;
  std::string Empty;
  static constexpr auto xmlFields = std::tuple{
      xml::element("PanTilt", &Status::PanTilt),
      xml::element("Mode", &Status::Modes),
      xml::element("Empty", &Status::Empty),
  };
};

struct TestResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "GetStatusResponse"};
  std::string Token;
  Status PTZStatus;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &TestResponse::Token),
      xml::element("PTZStatus", &TestResponse::PTZStatus),
  };
};

struct StopResponse {
  static constexpr xml::Name xmlName{kPTZNamespace, "StopResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

TEST(Envelope, ResponseEnvelopeCarriesTheRecord) {
  http::Response w;
  TestResponse r{"p0", Status{Vector2D{1e6, -0.5, "urn:s"}, {"A", "B"}, ""}};
  sendResponse(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(*w.find("Content-Type"), "application/soap+xml; charset=utf-8");
  const testing::Answer a = testing::response(w.body, "GetStatusResponse", kPTZNamespace);
  EXPECT_EQ(a.names("PTZStatus"), (std::vector<std::string>{"PanTilt", "Mode", "Mode", "Empty"}));
  testing::expectFields(a, {{"@token", "p0"},
                            {"PTZStatus/PanTilt@x", "1e+06"},
                            {"PTZStatus/PanTilt@y", "-0.5"},
                            {"PTZStatus/PanTilt@space", "urn:s"},
                            {"PTZStatus/PanTilt", ""},
                            {"PTZStatus/Empty", ""}});
  EXPECT_EQ(a.texts("PTZStatus/Mode"), (std::vector<std::string>{"A", "B"}));
}

TEST(Envelope, EmptyResponseRecordAndNoRecord) {
  http::Response w;
  sendResponse(w, StopResponse{});
  EXPECT_TRUE(testing::isEmptyResponse(testing::read(w.body), "StopResponse", kPTZNamespace))
      << w.body;
  http::Response none;
  sendResponse(none, xml::AnyRecord{});
  const testing::Answer a = testing::read(none.body);
  EXPECT_EQ(a.problem, "") << none.body;
  EXPECT_FALSE(a.present()) << none.body;
}

// The one full layout of a fault.
TEST(Envelope, FaultEnvelopeGolden) {
  http::Response w;
  sendFault(w, "Receiver", "Handler error", "profile not found: x<y",
            {"ter:InvalidArgVal", "ter:NoProfile"});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(*w.find("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_EQ(w.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\n"
            "  <Body xmlns=\"http://www.w3.org/2003/05/soap-envelope\">\n"
            "    <Fault xmlns=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:ter=\"http://www.onvif.org/ver10/error\">\n"
            "      <Code>\n"
            "        <Value>Receiver</Value>\n"
            "        <Subcode>\n"
            "          <Value>ter:InvalidArgVal</Value>\n"
            "          <Subcode>\n"
            "            <Value>ter:NoProfile</Value>\n"
            "          </Subcode>\n"
            "        </Subcode>\n"
            "      </Code>\n"
            "      <Reason>\n"
            "        <Text xml:lang=\"en\">Handler error</Text>\n"
            "      </Reason>\n"
            "      <Detail>\n"
            "        <Text>profile not found: x&lt;y</Text>\n"
            "      </Detail>\n"
            "    </Fault>\n"
            "  </Body>\n"
            "</Envelope>");
  http::Response noDetail;
  sendFault(noDetail, "Sender", "Unknown action", "", {"ter:UnknownAction"});
  const testing::Answer a = testing::read(noDetail.body);
  EXPECT_EQ(a.fault(), (testing::Fault{"Sender", "Unknown action", std::string(testing::kAbsent)}));
  EXPECT_EQ(a.subcodes(), (std::vector<std::string>{"ter:UnknownAction"}));
  EXPECT_EQ(a.names(), (std::vector<std::string>{"Code", "Reason"}));
}

constexpr const char* kEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kSec =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kUtil =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

std::string envelope(const std::string& header, const std::string& body,
                     const std::string& envNs = kEnv) {
  return "<s:Envelope xmlns:s=\"" + envNs + "\">" + header + "<s:Body>" + body +
         "</s:Body></s:Envelope>";
}

TEST(Envelope, ReadingRules) {
  std::string token =
      "<w:Security xmlns:w=\"" + std::string(kSec) +
      "\" s:mustUnderstand=\"1\"><w:UsernameToken><w:Username> u </w:Username>"
      "<w:Password Type=\"t\">pw</w:Password><Nonce EncodingType=\"e\">bm9uY2U=</Nonce>"
      "<u:Created xmlns:u=\"" +
      std::string(kUtil) + "\">2026-01-01T00:00:00Z</u:Created></w:UsernameToken></w:Security>";
  Result<Envelope> read = readEnvelope(
      "junk before <!-- c -->" +
      envelope("<s:Header>" + token + "<Other/></s:Header>",
               "<m:GetStatus xmlns:m=\"urn:m\" a=\"1\"><m:T>x</m:T></m:GetStatus><Second/>") +
      "\n<!-- after -->\n");
  ASSERT_TRUE(read) << read.error().message();
  const Envelope& e = *read;
  ASSERT_TRUE(e.Header && e.Header->Security && e.Header->Security->UsernameToken);
  const auto& t = *e.Header->Security->UsernameToken;
  EXPECT_EQ(e.Header->Security->MustUnderstand, "1");
  EXPECT_EQ(t.Username, " u ");
  EXPECT_EQ(t.Password.Type, "t");
  EXPECT_EQ(t.Password.Password, "pw");
  EXPECT_EQ(t.Nonce.Type, "e");
  EXPECT_EQ(t.Nonce.Nonce, "bm9uY2U=");
  EXPECT_EQ(t.Created, "2026-01-01T00:00:00Z");
  const xml::Element* request = e.Body.Content.element();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->local(), "GetStatus");
  EXPECT_EQ(request->space(), "urn:m");
  EXPECT_EQ(request->children()[0].text(), "x");

  // Read for its names, the Body holds the request element's name alone; the Header is whole.
  Result<Envelope> names =
      readEnvelope(envelope("<s:Header>" + token + "</s:Header>",
                            "<m:GetStatus xmlns:m=\"urn:m\" a=\"1\"><m:T>x</m:T></m:GetStatus>"),
                   kNamesOnly);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->Header->Security->UsernameToken->Password.Password, "pw");
  const xml::Element* shell = names->Body.Content.element();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->local(), "GetStatus");
  EXPECT_EQ(shell->space(), "urn:m");
  EXPECT_TRUE(shell->children().empty() && shell->attributes().empty());

  // Created in another namespace is passed over; a Header in another namespace is no header.
  Result<Envelope> other = readEnvelope(envelope(
      "<s:Header><w:Security xmlns:w=\"" + std::string(kSec) +
          "\"><w:UsernameToken><Created>c</Created></w:UsernameToken></w:Security></s:Header>",
      ""));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Header->Security->UsernameToken->Created, "");
  EXPECT_FALSE(other->Body.Content.present());
  Result<Envelope> foreignHeader =
      readEnvelope(envelope("<h:Header xmlns:h=\"urn:x\">" + token + "</h:Header>", "<A/>"));
  ASSERT_TRUE(foreignHeader);
  EXPECT_FALSE(foreignHeader->Header);

  const std::string invalid[] = {
      "",
      envelope("", "<A/>", "http://schemas.xmlsoap.org/soap/envelope/"),
      envelope("<s:Header><Security xmlns=\"urn:x\"/></s:Header>", "<A/>"),
      envelope("<s:Header><w:Security xmlns:w=\"" + std::string(kSec) +
                   "\"><UsernameToken/></w:Security></s:Header>",
               "<A/>"),
      envelope("", "<f:Fault xmlns:f=\"urn:x\"/>"),
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + envelope("", "<A/>"),
      envelope("", "<A>&undefined;</A>"),
      "<s:Envelope xmlns:s=\"" + std::string(kEnv) + "\"><s:Body>",
  };
  for (const auto& doc : invalid) {
    Result<Envelope> bad = readEnvelope(doc);
    EXPECT_FALSE(bad) << doc;
    if (!bad) {
      EXPECT_FALSE(bad.error().message().empty()) << doc;
      EXPECT_EQ(readEnvelope(doc, kNamesOnly).error(), bad.error()) << doc;
    }
  }
  // A Body in another namespace is passed over: no request element.
  Result<Envelope> foreignBody =
      readEnvelope("<s:Envelope xmlns:s=\"" + std::string(kEnv) +
                   "\"><b:Body xmlns:b=\"urn:x\"><A/></b:Body></s:Envelope>");
  ASSERT_TRUE(foreignBody);
  EXPECT_FALSE(foreignBody->Body.Content.present());
}

// A thread hands its table from one reading to the next: an envelope still held keeps its own,
// and a reading after a larger one shows nothing of it.
TEST(Envelope, ReadingsDoNotShareWhatIsHeld) {
  const std::string token = "<s:Header><w:Security xmlns:w=\"" + std::string(kSec) +
                            "\"><w:UsernameToken><w:Username>first</w:Username>"
                            "</w:UsernameToken></w:Security></s:Header>";
  Result<Envelope> held =
      readEnvelope(envelope(token, "<m:A xmlns:m=\"urn:a\"><m:T>one</m:T><m:U/></m:A>"));
  ASSERT_TRUE(held);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(readEnvelope(envelope(token, "<C a=\"1\"><D>three</D><D>four</D></C>")));
    Result<Envelope> later = readEnvelope(envelope("", "<B xmlns=\"urn:b\">two</B>"));
    ASSERT_TRUE(later);
    const xml::Element* b = later->Body.Content.element();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->local(), "B");
    EXPECT_EQ(b->space(), "urn:b");
    EXPECT_EQ(b->text(), "two");
    EXPECT_TRUE(b->children().empty());
    EXPECT_FALSE(later->Header);
  }
  const xml::Element* a = held->Body.Content.element();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->local(), "A");
  EXPECT_EQ(a->space(), "urn:a");
  ASSERT_EQ(a->children().size(), 2u);
  EXPECT_EQ(a->children()[0].text(), "one");
  EXPECT_EQ(held->Header->Security->UsernameToken->Username, "first");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decodeBase64(""), "");
  EXPECT_EQ(decodeBase64("bm9u\r\nY2U=\n"), "nonce");
  EXPECT_EQ(decodeBase64("YR=="), "a");  // unused low bits set
  for (const char* bad :
       {"bm9uY2U", "bm9u Y2U=", "YQ==YQ==", "Y===", "====", "YQ=x", "YQ==\t", "Y-==", "YQ"})
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  EXPECT_EQ(encodeBase64("nonce"), "bm9uY2U=");
  EXPECT_EQ(encodeBase64("ab"), "YWI=");
  EXPECT_EQ(encodeBase64(""), "");
}

}  // namespace
}  // namespace vcam::soap
