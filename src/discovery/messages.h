/*
 * Defines the wire form of discovery traffic as plain structs whose xmlFields tuples bind members
 * to XML names. Requests are read into Envelope first; its Body keeps the inner element generic
 * until the responder knows whether it holds a Probe or a Resolve and reads that record from it.
 * Answers go the other way: a Hello, Bye, ProbeMatches or ResolveMatches record is wrapped in
 * Body, and Envelope is written with a filled Header. Hello, ProbeMatch and ResolveMatch share one
 * base and one field tuple, so a change there alters all three messages.
 */
#pragma once
// The WS-Discovery (April 2005) messages as records: one SOAP 1.2 envelope with a WS-Addressing
// (August 2004) header, read from probes and resolves and written for every answer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "soap/namespaces.h"
#include "xml/bind.h"

namespace vcam::discovery {

inline constexpr std::string_view kDiscoveryNamespace =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kAddressingNamespace =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kNetworkNamespace = "http://www.onvif.org/ver10/network/wsdl";

// Used in both directions: it is the To of every probe or resolve answer, and the one ReplyTo
// address accepted without further checks.
inline constexpr std::string_view kAnonymous =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
// Where Hello and Bye are addressed: the multicast group as a URI.
inline constexpr std::string_view kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";

// The action has to agree with the record placed in Body; nothing in these types ties the two
// together, so the code building a message picks both.
inline constexpr std::string_view kHelloAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello";
inline constexpr std::string_view kByeAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye";
inline constexpr std::string_view kProbeMatchesAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches";
inline constexpr std::string_view kResolveMatchesAction =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/ResolveMatches";

// The two scope rules the responder implements. A probe naming another rule matches nothing, and
// one naming none is treated as if it named this first one.
inline constexpr std::string_view kRuleRfc3986 =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
inline constexpr std::string_view kRuleStrcmp0 =
    "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";

// These prefixes are spelled out again inside Types::List, so renaming one here means renaming it
// there too.
inline constexpr xml::Prefix kDN{"dn", kNetworkNamespace};
inline constexpr xml::Prefix kTDS{"tds", soap::kDeviceNamespace};

// Carries its namespace in xmlName, and the fields that hold it are listed by bare local name.
struct EndpointReference {
  static constexpr xml::Name xmlName{kAddressingNamespace, "EndpointReference"};
  std::string Address;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kAddressingNamespace, "Address"}, &EndpointReference::Address),
  };
};

// An address only, for ReplyTo: the one header field of a request read besides the ids.
struct ReplyAddress {
  // Compared with kAnonymous first; another value is examined for a host address, but is never
  // used as a destination.
  std::string Address;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kAddressingNamespace, "Address"}, &ReplyAddress::Address),
  };
};

// Lets receivers order messages: InstanceId stays fixed for one run and MessageNumber goes up by
// one with each message built, starting at 1.
struct AppSequence {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "AppSequence"};
  std::int64_t InstanceId = 0;
  std::int64_t MessageNumber = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("InstanceId", &AppSequence::InstanceId),
      xml::attribute("MessageNumber", &AppSequence::MessageNumber),
  };
};

// The responder fills this by position, so member order is part of its contract. Action, MessageID
// and To are all strings, and swapping two of them would still compile while sending wrong
// headers.
struct Header {
  std::string Action;
  std::string MessageID;
  // Holds the request's MessageID in an answer; Hello and Bye answer nothing and leave it unset.
  std::optional<std::string> RelatesTo;
  std::string To;
  std::optional<ReplyAddress> ReplyTo;  // read only
  std::optional<discovery::AppSequence> AppSequence;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kAddressingNamespace, "Action"}, &Header::Action),
      xml::element(xml::Name{kAddressingNamespace, "MessageID"}, &Header::MessageID),
      xml::element(xml::Name{kAddressingNamespace, "RelatesTo"}, &Header::RelatesTo),
      xml::element(xml::Name{kAddressingNamespace, "To"}, &Header::To, xml::omitEmpty),
      xml::element(xml::Name{kAddressingNamespace, "ReplyTo"}, &Header::ReplyTo),
      xml::element("AppSequence", &Header::AppSequence),
  };
};

// Content serves both ways: when reading it exposes the child element, which may be absent, and
// when writing it holds a type-erased record.
struct Body {
  xml::Content Content;
  static constexpr auto xmlFields = std::tuple{
      xml::any(&Body::Content),
  };
};

struct Envelope {
  static constexpr xml::Name xmlName{soap::kEnvelopeNamespace, "Envelope"};
  // Optional so that an envelope without a header can be told from one with empty fields; the
  // responder drops the former.
  std::optional<discovery::Header> Header;
  discovery::Body Body;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{soap::kEnvelopeNamespace, "Header"}, &Envelope::Header),
      xml::element(xml::Name{soap::kEnvelopeNamespace, "Body"}, &Envelope::Body),
  };
};

// The device's types, always the same two QNames, with their prefixes declared on the element.
struct Types {
  // List is ordinary text to the XML writer, so the prefixes it uses must be listed here to be
  // declared on the element.
  static constexpr std::array xmlPrefixes{kDN, kTDS};
  // typesMatch() in the responder tests for the same two names separately; a type added here must
  // be added there to be found by probes.
  std::string List = "dn:NetworkVideoTransmitter tds:Device";
  static constexpr auto xmlFields = std::tuple{
      xml::text(&Types::List),
  };
};

// What Hello, ProbeMatch and ResolveMatch all say of the device, in the order they say it.
struct Announcement {
  // The type is written with its namespace because the member of the same name hides it inside the
  // struct.
  discovery::EndpointReference EndpointReference;
  discovery::Types Types;
  std::string Scopes;  // space-separated
  std::string XAddrs;  // space-separated
  std::int64_t MetadataVersion = 0;
};

// Pointers to members of the base also work on derived records, which is what lets one tuple serve
// three types. Tuple order is element order.
inline constexpr auto kAnnouncementFields = std::tuple{
    xml::element("EndpointReference", &Announcement::EndpointReference),
    xml::element(xml::Name{kDiscoveryNamespace, "Types"}, &Announcement::Types),
    xml::element(xml::Name{kDiscoveryNamespace, "Scopes"}, &Announcement::Scopes, xml::omitEmpty),
    xml::element(xml::Name{kDiscoveryNamespace, "XAddrs"}, &Announcement::XAddrs),
    xml::element(xml::Name{kDiscoveryNamespace, "MetadataVersion"}, &Announcement::MetadataVersion),
};

// Stands directly in Body and so needs its own xmlName, unlike ProbeMatch and ResolveMatch, which
// are named by the list that holds them.
struct Hello : Announcement {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "Hello"};
  static constexpr auto xmlFields = kAnnouncementFields;
};

struct ProbeMatch : Announcement {
  static constexpr auto xmlFields = kAnnouncementFields;
};

// The format allows several matches, but the responder puts in exactly one, for its single device.
struct ProbeMatches {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "ProbeMatches"};
  std::vector<discovery::ProbeMatch> ProbeMatch;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kDiscoveryNamespace, "ProbeMatch"}, &ProbeMatches::ProbeMatch),
  };
};

struct ResolveMatch : Announcement {
  static constexpr auto xmlFields = kAnnouncementFields;
};

struct ResolveMatches {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "ResolveMatches"};
  std::vector<discovery::ResolveMatch> ResolveMatch;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kDiscoveryNamespace, "ResolveMatch"}, &ResolveMatches::ResolveMatch),
  };
};

// Says only who is leaving: no types, scopes or addresses. It is also filled by position, endpoint
// first.
struct Bye {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "Bye"};
  discovery::EndpointReference EndpointReference;
  std::int64_t MetadataVersion = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element("EndpointReference", &Bye::EndpointReference),
      xml::element(xml::Name{kDiscoveryNamespace, "MetadataVersion"}, &Bye::MetadataVersion),
  };
};

// The requests, as far as matching needs them. Types are QNames whose prefixes only the element
// tree can resolve, so the responder reads them from the tree itself.
struct ScopesMatch {
  // Empty when the attribute is absent, which selects the RFC 3986 rule.
  std::string MatchBy;
  std::string List;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("MatchBy", &ScopesMatch::MatchBy),
      xml::text(&ScopesMatch::List),
  };
};

struct Probe {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "Probe"};
  // Unset means the probe puts no condition on scopes.
  std::optional<ScopesMatch> Scopes;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kDiscoveryNamespace, "Scopes"}, &Probe::Scopes),
  };
};

// Asks for one device by its endpoint address, so no types or scopes take part in the match.
struct Resolve {
  static constexpr xml::Name xmlName{kDiscoveryNamespace, "Resolve"};
  discovery::EndpointReference EndpointReference;
  static constexpr auto xmlFields = std::tuple{
      xml::element("EndpointReference", &Resolve::EndpointReference),
  };
};

}  // namespace vcam::discovery
