#pragma once
// The SOAP 1.2 envelope records: what an incoming envelope is read into, and what the device
// writes back (a Body holding either a response record or a Fault, never a Header).

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "soap/namespaces.h"
#include "xml/bind.h"

namespace vcam::soap {

// The token's parts are views into the document the envelope was read from, which the Envelope
// keeps: checking a token copies none of it.
struct Password {
  std::string_view Type;
  std::string_view Password;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("Type", &Password::Type),
      xml::text(&Password::Password),
  };
};

struct Nonce {
  std::string_view Type;
  std::string_view Nonce;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("EncodingType", &Nonce::Type),
      xml::text(&Nonce::Nonce),
  };
};

struct UsernameToken {
  static constexpr xml::Name xmlName{kSecextNamespace, "UsernameToken"};
  std::string_view Username;
  soap::Password Password;
  soap::Nonce Nonce;
  std::string_view Created;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Username", &UsernameToken::Username),
      xml::element("Password", &UsernameToken::Password),
      xml::element("Nonce", &UsernameToken::Nonce),
      xml::element(xml::Name{kUtilityNamespace, "Created"}, &UsernameToken::Created),
  };
};

struct Security {
  static constexpr xml::Name xmlName{kSecextNamespace, "Security"};
  std::string_view MustUnderstand;
  std::optional<soap::UsernameToken> UsernameToken;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute(xml::Name{kEnvelopeNamespace, "mustUnderstand"}, &Security::MustUnderstand,
                     xml::omitEmpty),
      // Taken by local name; the record's own name then demands the namespace.
      xml::element("UsernameToken", &Security::UsernameToken),
  };
};

struct Header {
  std::optional<soap::Security> Security;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Security", &Header::Security),
  };
};

// A subcode's value is a QName with the prefix "ter" that Fault declares.
struct FaultSubcode {
  std::string Value;
  std::vector<FaultSubcode> Subcode;  // the next, narrower level: none or one
  static constexpr auto xmlFields = std::tuple{
      xml::element("Value", &FaultSubcode::Value),
      xml::element("Subcode", &FaultSubcode::Subcode, xml::omitEmpty),
  };
};

struct FaultCode {
  std::string Value;
  std::optional<FaultSubcode> Subcode;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Value", &FaultCode::Value),
      xml::element("Subcode", &FaultCode::Subcode),
  };
};

// SOAP 1.2 requires the language of every reason text.
struct FaultText {
  std::string Lang = "en";
  std::string Text;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute(xml::Name{xml::kXmlNamespace, "lang"}, &FaultText::Lang),
      xml::text(&FaultText::Text),
  };
};

struct FaultReason {
  FaultText Text;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Text", &FaultReason::Text),
  };
};

// A Detail that carries an element of its own (the WS faults' records) instead of text.
struct FaultDetail {
  xml::Content Content;
  static constexpr auto xmlFields = std::tuple{
      xml::any(&FaultDetail::Content),
  };
};

struct Fault {
  static constexpr xml::Name xmlName{kEnvelopeNamespace, "Fault"};
  static constexpr std::array xmlPrefixes{xml::Prefix{"ter", kErrorNamespace}};
  FaultCode Code;
  FaultReason Reason;
  // Detail holds elements only, so its text sits in a Text element of its own.
  std::string Detail;
  std::optional<FaultDetail> DetailElement;  // written instead of Detail's text when set
  static constexpr auto xmlFields = std::tuple{
      xml::element("Code", &Fault::Code),
      xml::element("Reason", &Fault::Reason),
      xml::path("Detail", "Text", &Fault::Detail, xml::omitEmpty),
      xml::element("Detail", &Fault::DetailElement),
  };
};

struct Body {
  xml::Content Content;
  std::optional<soap::Fault> Fault;
  static constexpr auto xmlFields = std::tuple{
      xml::any(&Body::Content),
      xml::element("Fault", &Body::Fault),
  };
};

struct Envelope {
  static constexpr xml::Name xmlName{kEnvelopeNamespace, "Envelope"};
  std::optional<soap::Header> Header;
  soap::Body Body;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kEnvelopeNamespace, "Header"}, &Envelope::Header),
      xml::element(xml::Name{kEnvelopeNamespace, "Body"}, &Envelope::Body),
  };
};

// Asked when the Body's first element starts, with the envelope read so far (its Header whole)
// and that element's local name, the action: false keeps the Body's elements as names only, so
// that a request refused on its token costs no tree of its Body. The document is still read and
// checked whole either way, and fails exactly as a reading without the question would.
using BodyGate = std::function<bool(const Envelope& head, std::string_view action)>;

// Reads an envelope from a document; the error carries the reader's message.
Result<Envelope> readEnvelope(std::string_view document, const BodyGate& gate = {});

}  // namespace vcam::soap
