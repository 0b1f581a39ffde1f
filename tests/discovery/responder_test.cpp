// The discovery responder on datagram bytes: which probes and resolves it answers, what the
// answer says, and what it refuses (malformed, oversize, repeated, aimed at a group). No socket.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "discovery/messages.h"
#include "discovery/responder.h"
#include "xml/reader.h"

namespace vcam::discovery {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

const std::string kEpr = "urn:uuid:0a1b2c3d-0000-5000-8000-000000000001";
// The space in the camera's name is written %20 because scopes travel as one list separated by
// spaces.
const std::vector<std::string> kScopes = {
    "onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/type/ptz",
    "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/name/Virtual%20Camera",
    "onvif://www.onvif.org/location/"};

// One responder with a single target whose callbacks read this object's members. They capture
// `this`, so a Fixture must stay where it was built: a copy's callbacks would still use the
// original. The 7 comes back as MetadataVersion and the 42 as InstanceId.
struct Fixture {
  bool discoverable = true;
  ip::address lastLocal;
  Responder responder{Target{kEpr, [] { return kScopes; },
                             [this](const ip::address& local) {
                               // Keeps the local address the responder passed in, so that a test
                               // can check which one reached the target.
                               lastLocal = local;
                               return "http://" + local.to_string() + ":8080/onvif/device_service";
                             },
                             [this] { return discoverable; }, [] { return std::int64_t{7}; }},
                      42};
  // A clock moved by hand. Time stands still unless a test adds to it, so the budget and repeat
  // tests give the same counts however slowly they run.
  Clock::time_point now = Clock::now();
  int ids = 0;

  std::optional<Reply> send(const std::string& datagram,
                            const ip::udp::endpoint& from = {ip::make_address("127.0.0.1"), 40000},
                            const ip::address& local = ip::make_address("10.1.2.3")) {
    return responder.handle(datagram, from, local, now);
  }
};

// Pastes its arguments in unescaped, so a test can build broken or odd XML. extraNs lands inside
// the start tag and needs a leading space. The Action says Probe even around a Resolve or a Hello,
// so the answers below depend on the body's element, not on this header.
std::string envelope(const std::string& body, const std::string& messageId,
                     const std::string& extraNs = "", const std::string& extraHeader = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"" +
         extraNs +
         "><s:Header><a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
         "<a:MessageID>" +
         messageId + "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To>" +
         extraHeader + "</s:Header><s:Body>" + body + "</s:Body></s:Envelope>";
}

std::string probe(const std::string& inner, const std::string& id, const std::string& ns = "") {
  return envelope("<d:Probe>" + inner + "</d:Probe>", id, ns);
}

// The answer read back: names resolved, so that the test checks meaning, not prefixes.
struct Read {
  // The caller owns the Read and read() fills it, so the document stays alive beside the elements
  // taken from it.
  xml::Document doc;
  xml::Element header, body;
  // Looks at direct children only: an Address has to be asked of its EndpointReference, not of the
  // match. The marker for a missing element can't be confused with one that is present but empty.
  std::string child(xml::Element parent, std::string_view local) const {
    for (xml::Element c : parent.children())
      if (c.local() == local) return std::string(c.text());
    return "<absent>";
  }
};

// A failed ASSERT in here leaves only this function; the calling test goes on with whatever was
// filled in.
void read(const std::string& bytes, Read& r) {
  ASSERT_FALSE(xml::parse(bytes, r.doc));
  for (xml::Element c : r.doc.root().children()) {
    if (c.local() == "Header") r.header = c;
    // Takes the first element inside Body, the message itself, so later checks start at
    // ProbeMatches or Hello rather than at Body.
    if (c.local() == "Body") r.body = c.children()[0];
  }
  ASSERT_TRUE(r.header);
  ASSERT_TRUE(r.body);
}

TEST(DiscoveryProbe, TypesMatchByResolvedNameWhateverThePrefix) {
  const std::string dn = " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"";
  const std::string tds = " xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"";
  struct Row {
    const char* name;
    std::string types;  // the Probe's content
    std::string ns;     // declarations on the envelope
    bool answered;
  };
  // A listed type counts by its namespace and local name together, and all listed types must be
  // ones the device has. So dn:NetworkVideoTransmitter fails once dn is bound to the device
  // namespace, and one unknown dn:Printer spoils a list whose other name is right.
  const std::vector<Row> rows = {
      {"no Types at all", "", "", true},
      {"empty Types", "<d:Types></d:Types>", "", true},
      {"dn prefix", "<d:Types>dn:NetworkVideoTransmitter</d:Types>", dn, true},
      {"tds prefix", "<d:Types>tds:Device</d:Types>", tds, true},
      {"both, odd spacing", "<d:Types>\n dn:NetworkVideoTransmitter\ttds:Device </d:Types>",
       dn + tds, true},
      {"another prefix for the same namespace",
       "<d:Types xmlns:x=\"http://www.onvif.org/ver10/network/wsdl\">x:NetworkVideoTransmitter"
       "</d:Types>",
       "", true},
      {"default namespace, declared on Types",
       "<d:Types xmlns=\"http://www.onvif.org/ver10/device/wsdl\">Device</d:Types>", "", true},
      {"default namespace of the envelope", "<d:Types>NetworkVideoTransmitter</d:Types>",
       " xmlns=\"http://www.onvif.org/ver10/network/wsdl\"", true},
      {"unbound prefix", "<d:Types>dn:NetworkVideoTransmitter</d:Types>", "", false},
      {"no namespace at all", "<d:Types>NetworkVideoTransmitter</d:Types>", "", false},
      {"right local name, wrong namespace",
       "<d:Types xmlns:dn=\"http://www.onvif.org/ver10/device/wsdl\">dn:NetworkVideoTransmitter"
       "</d:Types>",
       "", false},
      {"a type the device is not", "<d:Types>dn:NetworkVideoTransmitter dn:Printer</d:Types>", dn,
       false},
  };
  int n = 0;
  for (const Row& row : rows) {
    // A new responder for each row, so no row is affected by message ids or budgets an earlier one
    // used up.
    Fixture f;
    auto reply = f.send(probe(row.types, "urn:uuid:types-" + std::to_string(n++), row.ns));
    EXPECT_EQ(reply.has_value(), row.answered) << row.name;
  }
}

TEST(DiscoveryProbe, ScopesMatchByRule) {
  // Begins with a space because it is pasted straight after the element name in the start tag.
  const std::string rfc = " MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986\"";
  const std::string strcmp = " MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0\"";
  struct Row {
    const char* name;
    std::string attribute;
    std::string scopes;
    bool answered;
  };
  // The default rule compares whole path segments: .../type matches .../type/ptz, but
  // .../name/Virtual does not match .../name/Virtual%20Camera, although it is a prefix in
  // characters. Scheme and host ignore case, the path does not. Several scopes in one probe must
  // all match.
  const std::vector<Row> rows = {
      {"empty list", "", "", true},
      {"default rule, a path prefix", "", "onvif://www.onvif.org/type", true},
      {"default rule, whole scope", "", "onvif://www.onvif.org/type/ptz", true},
      {"default rule, trailing slash", "", "onvif://www.onvif.org/type/", true},
      {"default rule, scheme and host in other case", "", "ONVIF://WWW.onvif.ORG/type/ptz", true},
      {"default rule, every one must match", "",
       "onvif://www.onvif.org/type/ptz onvif://www.onvif.org/Profile/Streaming", true},
      {"default rule, one of two misses", "",
       "onvif://www.onvif.org/type/ptz onvif://www.onvif.org/type/audio", false},
      {"default rule, a segment is not a character prefix", "",
       "onvif://www.onvif.org/name/Virtual", false},
      {"default rule, path compared with case", "", "onvif://www.onvif.org/TYPE/ptz", false},
      {"default rule, other host", "", "onvif://example.org/type", false},
      {"rfc3986 named", rfc, "onvif://www.onvif.org/Profile", true},
      {"strcmp0, exact", strcmp, "onvif://www.onvif.org/type/ptz", true},
      {"strcmp0, a prefix is not enough", strcmp, "onvif://www.onvif.org/type", false},
      {"strcmp0, case counts", strcmp, "ONVIF://www.onvif.org/type/ptz", false},
      {"unknown rule", " MatchBy=\"http://example.org/any\"", "onvif://www.onvif.org/type/ptz",
       false},
      {"unknown rule, even with an empty list", " MatchBy=\"http://example.org/any\"", "", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    Fixture f;
    // The rows without an attribute send no MatchBy, which is how the default rule gets exercised.
    auto reply = f.send(probe("<d:Scopes" + row.attribute + ">" + row.scopes + "</d:Scopes>",
                              "urn:uuid:scopes-" + std::to_string(n++)));
    EXPECT_EQ(reply.has_value(), row.answered) << row.name;
  }
}

TEST(DiscoveryProbe, MatchSaysWhoAndWhereAndRelatesToTheProbe) {
  Fixture f;
  const ip::udp::endpoint from(ip::make_address("192.0.2.7"), 51234);
  auto reply = f.send(probe("", "urn:uuid:probe-1"), from, ip::make_address("192.0.2.1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->to, from);  // unicast, to the sender's address and port
  // The local address handed to handle must reach the target's callback unchanged, because the
  // XAddrs checked below are built from it.
  EXPECT_EQ(f.lastLocal, ip::make_address("192.0.2.1"));
  Read r;
  read(reply->bytes, r);
  EXPECT_EQ(r.child(r.header, "Action"),
            "http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches");
  EXPECT_EQ(r.child(r.header, "RelatesTo"), "urn:uuid:probe-1");
  EXPECT_EQ(r.child(r.header, "To"),
            "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
  const std::string id = r.child(r.header, "MessageID");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(id.rfind("urn:uuid:", 0), 0u);
  EXPECT_NE(id, "urn:uuid:probe-1");
  EXPECT_EQ(r.body.local(), "ProbeMatches");
  EXPECT_EQ(r.body.space(), kDiscoveryNamespace);
  const xml::Element match = r.body.children()[0];
  // The first child of a match is its EndpointReference, and the Address sits one level below
  // that.
  EXPECT_EQ(r.child(match.children()[0], "Address"), kEpr);
  // This compares the raw text, prefixes included, so it holds only together with the declarations
  // of dn and tds looked for further down.
  EXPECT_EQ(r.child(match, "Types"), "dn:NetworkVideoTransmitter tds:Device");
  EXPECT_EQ(r.child(match, "XAddrs"), "http://192.0.2.1:8080/onvif/device_service");
  EXPECT_EQ(r.child(match, "MetadataVersion"), "7");
  std::string scopes;
  // Joins the scopes with single spaces and in the target's own order; an answer that reordered
  // them would fail.
  for (const std::string& s : kScopes) scopes += (scopes.empty() ? "" : " ") + s;
  EXPECT_EQ(r.child(match, "Scopes"), scopes);
  // The prefixes of the Types QNames are declared where they are used.
  EXPECT_NE(reply->bytes.find("xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\""),
            std::string::npos);
  EXPECT_NE(reply->bytes.find("xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\""),
            std::string::npos);

  // Every answer gets a fresh MessageID and the next message number.
  auto second = f.send(probe("", "urn:uuid:probe-2"), from);
  ASSERT_TRUE(second);
  Read r2;
  read(second->bytes, r2);
  EXPECT_NE(r2.child(r2.header, "MessageID"), id);
  // The number counts messages sent, not datagrams received: the first answer carried 1, this one
  // carries 2, under the same InstanceId.
  EXPECT_NE(second->bytes.find("MessageNumber=\"2\""), std::string::npos);
  EXPECT_NE(reply->bytes.find("InstanceId=\"42\" MessageNumber=\"1\""), std::string::npos);
}

// Uses the common envelope, so the answer has to come from the Resolve element in the body.
std::string resolve(const std::string& address, const std::string& id) {
  return envelope("<d:Resolve><a:EndpointReference><a:Address>" + address +
                      "</a:Address></a:EndpointReference></d:Resolve>",
                  id);
}

TEST(DiscoveryResolve, OwnEndpointOnly) {
  Fixture f;
  auto reply = f.send(resolve(kEpr, "urn:uuid:r1"));
  ASSERT_TRUE(reply);
  Read r;
  read(reply->bytes, r);
  EXPECT_EQ(r.child(r.header, "Action"),
            "http://schemas.xmlsoap.org/ws/2005/04/discovery/ResolveMatches");
  EXPECT_EQ(r.child(r.header, "RelatesTo"), "urn:uuid:r1");
  EXPECT_EQ(r.body.local(), "ResolveMatches");
  EXPECT_EQ(r.child(r.body.children()[0], "XAddrs"), "http://10.1.2.3:8080/onvif/device_service");
  // This endpoint differs from the target's own in its last digit only. The message id is new, so
  // the silence can't be put down to a repeat.
  EXPECT_FALSE(f.send(resolve("urn:uuid:0a1b2c3d-0000-5000-8000-000000000002", "urn:uuid:r2")));
  EXPECT_FALSE(f.send(resolve("", "urn:uuid:r3")));
}

TEST(DiscoveryMode, NonDiscoverableSaysNothingUntilSetBack) {
  Fixture f;
  // Shows that Hello works before the switch, so the silence afterwards comes from the flag alone.
  ASSERT_TRUE(f.responder.hello(ip::make_address("127.0.0.1")));
  // The responder asks through the callback, so changing the member takes effect at the next call
  // without building a new responder.
  f.discoverable = false;
  EXPECT_FALSE(f.send(probe("", "urn:uuid:m1")));
  EXPECT_FALSE(f.send(resolve(kEpr, "urn:uuid:m2")));
  EXPECT_FALSE(f.responder.hello(ip::make_address("127.0.0.1")));
  EXPECT_FALSE(f.responder.bye());
  f.discoverable = true;
  // New message ids again, so the test does not depend on whether a probe met with silence was
  // remembered.
  EXPECT_TRUE(f.send(probe("", "urn:uuid:m3")));
  EXPECT_TRUE(f.send(resolve(kEpr, "urn:uuid:m4")));
}

TEST(DiscoveryAnnouncements, HelloAndByeCarryEndpointAndMetadataVersion) {
  Fixture f;
  auto hello = f.responder.hello(ip::make_address("127.0.0.1"));
  ASSERT_TRUE(hello);
  Read h;
  read(*hello, h);
  EXPECT_EQ(h.child(h.header, "Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Hello");
  EXPECT_EQ(h.child(h.header, "To"), "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_EQ(h.body.local(), "Hello");
  // As in a match, the EndpointReference comes first in the body and holds the Address.
  EXPECT_EQ(h.child(h.body.children()[0], "Address"), kEpr);
  EXPECT_EQ(h.child(h.body, "XAddrs"), "http://127.0.0.1:8080/onvif/device_service");
  EXPECT_EQ(h.child(h.body, "MetadataVersion"), "7");
  auto bye = f.responder.bye();
  ASSERT_TRUE(bye);
  Read b;
  read(*bye, b);
  EXPECT_EQ(b.child(b.header, "Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Bye");
  EXPECT_EQ(b.body.local(), "Bye");
  EXPECT_EQ(b.child(b.body.children()[0], "Address"), kEpr);
  EXPECT_EQ(b.child(b.body, "MetadataVersion"), "7");
}

TEST(DiscoveryRobustness, RefusedDatagramsGetNoAnswer) {
  // The base for several rows below, each of which changes one thing about it, so a refusal can be
  // traced to that change.
  const std::string good = probe("", "urn:uuid:fine");
  struct Row {
    const char* name;
    std::string datagram;
  };
  std::string oversize = good;
  // Pads the body with kMaxDatagram spaces. The XML stays well formed and the probe valid, so size
  // is the only reason left to refuse it.
  oversize.insert(oversize.find("</s:Body>"), std::string(kMaxDatagram, ' '));
  // A datagram must be exactly one SOAP 1.2 envelope: text or a second envelope after it refuses
  // the whole, even though the first part alone would be answered. The long id has 309 characters,
  // nine for the urn:uuid: prefix and 300 more.
  const std::vector<Row> rows = {
      {"empty", ""},
      {"not XML", "hello camera"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not an envelope", "<d:Probe xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"/>"},
      {"SOAP 1.1 envelope",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
       "<d:Probe xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"/></s:Body>"
       "</s:Envelope>"},
      {"no MessageID", envelope("<d:Probe/>", "")},
      {"a MessageID too long to keep", probe("", "urn:uuid:" + std::string(300, 'a'))},
      {"Probe in another namespace",
       envelope("<p:Probe xmlns:p=\"http://example.org/\"/>", "urn:uuid:other")},
      {"a Hello is not a question",
       envelope("<d:Hello><a:EndpointReference><a:Address>urn:uuid:x</a:Address>"
                "</a:EndpointReference><d:MetadataVersion>1</d:MetadataVersion></d:Hello>",
                "urn:uuid:hello")},
      {"over 64 KiB", oversize},
      {"text after the envelope", good + "junk"},
      {"a second envelope", good + probe("", "urn:uuid:second")},
      {"an entity the reader does not expand",
       "<!DOCTYPE s [<!ENTITY x \"y\">]>" + probe("<d:Scopes>&x;</d:Scopes>", "urn:uuid:ent")},
  };
  for (const Row& row : rows) {
    Fixture f;
    EXPECT_FALSE(f.send(row.datagram)) << row.name;
  }
  Fixture f;
  EXPECT_TRUE(f.send(good)) << "the well-formed probe those rows break";
}

TEST(DiscoveryRobustness, NoReplyToAGroupOrBroadcast) {
  Fixture f;
  f.responder.setBroadcasts({ip::make_address_v4("192.0.2.255")});
  // Covers multicast groups, the limited broadcast, the broadcast set above, the unspecified
  // address, and port 0, to which no datagram can be sent.
  const std::vector<ip::udp::endpoint> refused = {
      {ip::make_address("239.255.255.250"), 3702}, {ip::make_address("224.0.0.1"), 9},
      {ip::make_address("255.255.255.255"), 3702}, {ip::make_address("192.0.2.255"), 3702},
      {ip::make_address("0.0.0.0"), 3702},         {ip::make_address("127.0.0.1"), 0},
  };
  int n = 0;
  for (const auto& from : refused)
    EXPECT_FALSE(f.send(probe("", "urn:uuid:group-" + std::to_string(n++)), from)) << from;
  // A ReplyTo naming a group is refused too; the anonymous one is the sender itself.
  auto replyTo = [](const std::string& address) {
    return "<a:ReplyTo><a:Address>" + address + "</a:Address></a:ReplyTo>";
  };
  // The sender is the default loopback client, which is otherwise answered, so only the ReplyTo
  // address can cause this refusal.
  EXPECT_FALSE(f.send(
      envelope("<d:Probe/>", "urn:uuid:rt1", "", replyTo("soap.udp://239.255.255.250:3702"))));
  EXPECT_TRUE(
      f.send(envelope("<d:Probe/>", "urn:uuid:rt2", "",
                      replyTo("http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"))));
}

TEST(DiscoveryRobustness, RepeatedMessageIdAnsweredOncePerMinute) {
  Fixture f;
  EXPECT_TRUE(f.send(probe("", "urn:uuid:again")));
  // Clients repeat each probe a few times in quick succession.
  EXPECT_FALSE(f.send(probe("", "urn:uuid:again")));
  // 30 s after the answer the id is still remembered, while a different id at the same moment gets
  // its reply.
  f.now += std::chrono::seconds(30);
  EXPECT_FALSE(f.send(probe("", "urn:uuid:again")));
  EXPECT_TRUE(f.send(probe("", "urn:uuid:other")));
  // Now 61 s after the answer but only 31 s after the last repeat. The reply shows that a repeat
  // does not extend the time an id is held.
  f.now += std::chrono::seconds(31);
  EXPECT_TRUE(f.send(probe("", "urn:uuid:again")));
}

TEST(DiscoveryRobustness, RecentIdsStayBounded) {
  RecentIds ids;
  // One fixed time for all calls, so ids can leave the table only by being pushed out, never by
  // age.
  const auto t = Clock::now();
  for (std::size_t i = 0; i < RecentIds::kCapacity; ++i)
    EXPECT_FALSE(ids.seen("id-" + std::to_string(i), t));
  // With the table exactly full the first id is still known. Asking again does not make it newer:
  // it is the one dropped next.
  EXPECT_TRUE(ids.seen("id-0", t));
  // One more pushes the oldest out; the table never grows past its capacity.
  EXPECT_FALSE(ids.seen("id-new", t));
  EXPECT_TRUE(ids.seen("id-new", t));
  EXPECT_TRUE(ids.seen("id-2", t));
  // Checked last on purpose: seen() also stores an id it did not know, so this call pushes out
  // another entry.
  EXPECT_FALSE(ids.seen("id-0", t));
}

// The n-th of many senders, each on an address of its own.
ip::udp::endpoint sender(int n) {
  return {ip::address_v4(0x0a000000U + static_cast<std::uint32_t>(n)), 40000};
}

TEST(DiscoveryRobustness, FloodIsRateLimitedAndRecovers) {
  // From many addresses, so that only the overall bucket holds it back.
  Fixture f;
  // The clock does not move during the loop, so nothing refills and the count comes out at exactly
  // the burst. The 1000 probes must stay above the burst for the limit to show.
  int answered = 0;
  for (int i = 0; i < 1000; ++i)
    if (f.send(probe("", "urn:uuid:flood-" + std::to_string(i)), sender(i))) ++answered;
  EXPECT_EQ(answered, static_cast<int>(Responder::kAnswerBurst));
  // The bucket is empty at this point, so one second adds just the per-second rate, and the second
  // count must equal it. The ids are new, or the probes would be dropped as repeats.
  f.now += std::chrono::seconds(1);
  answered = 0;
  for (int i = 0; i < 1000; ++i)
    if (f.send(probe("", "urn:uuid:later-" + std::to_string(i)), sender(i))) ++answered;
  EXPECT_EQ(answered, static_cast<int>(Responder::kAnswersPerSecond));
}

TEST(DiscoveryRobustness, OneFloodingSenderDoesNotStarveAnother) {
  Fixture f;
  const ip::udp::endpoint flooder = sender(1), other = sender(2);
  // Probes it is answered: only its own burst, whatever port it sends from.
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    // The port runs from 1024 to 2023. If budgets went by endpoint, each of these probes would
    // find a full one and the count would far exceed one sender's burst.
    const ip::udp::endpoint from(flooder.address(), static_cast<unsigned short>(1024 + i));
    if (f.send(probe("", "urn:uuid:flood-" + std::to_string(i)), from)) ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(Responder::kSenderAnswerBurst));
  // Needs the burst of one sender to be smaller than the overall one; otherwise the flooder would
  // have emptied the shared bucket too.
  EXPECT_TRUE(f.send(probe("", "urn:uuid:other-1"), other));
  // Datagrams it is not even read for: probes for someone else, past its read burst.
  for (int i = 0; i < 1000; ++i)
    f.send(probe("<d:Scopes>onvif://www.onvif.org/type/audio</d:Scopes>",
                 "urn:uuid:miss-" + std::to_string(i)),
           flooder);
  EXPECT_TRUE(f.send(probe("", "urn:uuid:other-2"), other));
  // A matching probe with a new id, refused only because its sender has used up its budget.
  EXPECT_FALSE(f.send(probe("", "urn:uuid:flooder-again"), flooder));
  // A second later it has its refill, as anyone would.
  f.now += std::chrono::seconds(1);
  EXPECT_TRUE(f.send(probe("", "urn:uuid:flooder-later"), flooder));
}

TEST(DiscoveryRobustness, SenderTableStaysBounded) {
  // A rate of 0 means a bucket fills only when its entry is created, so a successful take proves
  // that the entry is new.
  SenderBudgets table({1, 0}, {1, 0});  // one read each, never refilled
  const auto t = Clock::now();
  const auto first = sender(0).address();
  EXPECT_TRUE(table.of(first).reads.take(t));
  // of() returns the same bucket for the same address, so the single read was already gone.
  EXPECT_FALSE(table.of(first).reads.take(t));
  // Enough others push the first out; it comes back with a full bucket.
  for (int i = 1; i <= static_cast<int>(SenderBudgets::kCapacity); ++i)
    EXPECT_TRUE(table.of(sender(i).address()).reads.take(t));
  // With kCapacity others added, the first address is one too many and was dropped. Its return
  // creates a new entry and pushes out another, which is why the check after it uses the sender
  // added last.
  EXPECT_TRUE(table.of(first).reads.take(t));
  // The most recent ones were kept.
  EXPECT_FALSE(
      table.of(sender(static_cast<int>(SenderBudgets::kCapacity)).address()).reads.take(t));
}

TEST(DiscoveryRobustness, ProbesForOthersDoNotUseUpTheAnswers) {
  Fixture f;
  // All 200 come from one address with the clock standing still, so a sender's read budget must
  // allow at least 201 datagrams at once. Lowering it below that fails this test.
  for (int i = 0; i < 200; ++i)
    EXPECT_FALSE(f.send(probe("<d:Scopes>onvif://www.onvif.org/type/audio</d:Scopes>",
                              "urn:uuid:miss-" + std::to_string(i))));
  EXPECT_TRUE(f.send(probe("", "urn:uuid:hit")));
}

TEST(DiscoveryScopes, RuleTable) {
  struct Row {
    std::string_view rule, probe, scope;
    bool match;
  };
  // Calls the matcher directly, without XML around it. A query is left out of the comparison, so
  // type?q still matches type/ptz. A probe longer than the scope fails, and a URN matches only
  // when equal: urn:a is not a prefix of urn:ab.
  const std::vector<Row> rows = {
      {kRuleRfc3986, "onvif://www.onvif.org/type", "onvif://www.onvif.org/type/ptz", true},
      {kRuleRfc3986, "onvif://www.onvif.org", "onvif://www.onvif.org/type/ptz", true},
      {kRuleRfc3986, "onvif://www.onvif.org/type/ptz/more", "onvif://www.onvif.org/type/ptz",
       false},
      {kRuleRfc3986, "onvif://www.onvif.org/type?q", "onvif://www.onvif.org/type/ptz", true},
      {kRuleRfc3986, "not a uri", "onvif://www.onvif.org/type/ptz", false},
      {kRuleRfc3986, "urn:a", "urn:a", true},
      {kRuleRfc3986, "urn:a", "urn:ab", false},
      {kRuleStrcmp0, "", "", true},
      {"", "onvif://www.onvif.org/type", "onvif://www.onvif.org/type", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(scopeMatches(r.rule, r.probe, r.scope), r.match) << r.probe << " / " << r.scope;
}

// Three cameras behind one responder: two in room a, one in room b, each on its own port.
struct Fleet {
  // Appends one digit to make the last group 12 long, so it works for indexes 0 to 9. The results
  // end in 100 to 102 and differ from kEpr.
  static std::string epr(std::size_t i) {
    return "urn:uuid:0a1b2c3d-0000-5000-8000-00000000010" + std::to_string(i);
  }
  static std::vector<Target> targets() {
    std::vector<Target> out;
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<std::string> scopes = kScopes;
      // Indexes 0 and 1 get room-a and index 2 gets room-b, on top of the common scopes, so a
      // probe can pick out all, two or one of them.
      scopes.push_back(std::string("onvif://www.onvif.org/location/room-") + (i < 2 ? "a" : "b"));
      // Captured by value: the local list is gone at the end of each pass, while the callback
      // lives on in the target.
      out.push_back(Target{epr(i), [scopes] { return scopes; },
                           [i](const ip::address& local) {
                             // Ports 8081, 8082 and 8083 for the three targets, so XAddrs show
                             // which one answered.
                             return "http://" + local.to_string() + ":" + std::to_string(8081 + i) +
                                    "/onvif/device_service";
                           },
                           [] { return true; }, [] { return std::int64_t{1}; }});
    }
    return out;
  }
  Responder responder{targets(), 42};
  Clock::time_point now = Clock::now();

  // Uses the overload of handle that collects replies in a vector, since one datagram can bring
  // several here; empty means no answer.
  std::vector<Reply> send(const std::string& datagram,
                          const ip::udp::endpoint& from = {ip::make_address("127.0.0.1"), 40000}) {
    std::vector<Reply> out;
    responder.handle(datagram, from, ip::make_address("10.1.2.3"), now, out);
    return out;
  }
};

TEST(DiscoveryFleet, EachMatchingTargetAnswersInItsOwnMessage) {
  struct Row {
    const char* name;
    std::string scopes;
    std::vector<std::size_t> answering;
  };
  const std::vector<Row> rows = {
      {"no scopes: all", "", {0, 1, 2}},
      {"room a", "onvif://www.onvif.org/location/room-a", {0, 1}},
      {"room b", "onvif://www.onvif.org/location/room-b", {2}},
      {"nobody", "onvif://www.onvif.org/type/audio", {}},
  };
  const ip::udp::endpoint from(ip::make_address("192.0.2.7"), 51234);
  int n = 0;
  for (const Row& row : rows) {
    // A new fleet for each row, which is also why the first message number is expected every time.
    Fleet f;
    const std::string id = "urn:uuid:fleet-" + std::to_string(n++);
    const auto replies = f.send(probe("<d:Scopes>" + row.scopes + "</d:Scopes>", id), from);
    // An ASSERT rather than an EXPECT, because the loop below uses the same index for both lists.
    ASSERT_EQ(replies.size(), row.answering.size()) << row.name;
    std::set<std::string> messageIds;
    for (std::size_t k = 0; k < replies.size(); ++k) {
      // Replies are expected in the order of the targets, so the k-th reply belongs to the k-th
      // entry of the row.
      const std::size_t target = row.answering[k];
      EXPECT_EQ(replies[k].to, from) << row.name;
      Read r;
      read(replies[k].bytes, r);
      EXPECT_EQ(r.child(r.header, "RelatesTo"), id) << row.name;
      messageIds.insert(r.child(r.header, "MessageID"));
      // Each target is a target service of its own: its first message is number 1.
      EXPECT_NE(replies[k].bytes.find("InstanceId=\"42\" MessageNumber=\"1\""), std::string::npos);
      ASSERT_EQ(r.body.local(), "ProbeMatches");
      ASSERT_EQ(r.body.children().size(), 1u) << "one match per message";
      const xml::Element match = r.body.children()[0];
      EXPECT_EQ(r.child(match.children()[0], "Address"), Fleet::epr(target)) << row.name;
      EXPECT_EQ(r.child(match, "XAddrs"),
                "http://10.1.2.3:" + std::to_string(8081 + target) + "/onvif/device_service");
    }
    // A set drops duplicates, so equal sizes mean that no two replies shared a MessageID.
    EXPECT_EQ(messageIds.size(), replies.size()) << row.name << ": MessageIDs distinct";
  }
}

TEST(DiscoveryFleet, ResolveFindsTheOneTargetNamed) {
  Fleet f;
  const auto replies = f.send(resolve(Fleet::epr(1), "urn:uuid:fr1"));
  ASSERT_EQ(replies.size(), 1u);
  Read r;
  read(replies[0].bytes, r);
  EXPECT_EQ(r.body.local(), "ResolveMatches");
  EXPECT_EQ(r.child(r.body.children()[0].children()[0], "Address"), Fleet::epr(1));
  // Target 1 is on 8081 + 1 = 8082.
  EXPECT_EQ(r.child(r.body.children()[0], "XAddrs"), "http://10.1.2.3:8082/onvif/device_service");
  // kEpr is the endpoint of the single-target fixture and belongs to nobody in this fleet.
  EXPECT_TRUE(f.send(resolve(kEpr, "urn:uuid:fr2")).empty());
  // Hello and Bye speak for the target named, numbered in its own sequence.
  auto bye = f.responder.bye(1);
  ASSERT_TRUE(bye);
  EXPECT_NE(bye->find(Fleet::epr(1)), std::string::npos);
  // The Resolve answer was target 1's first message, so its Bye is number 2.
  EXPECT_NE(bye->find("MessageNumber=\"2\""), std::string::npos);
}

TEST(DiscoveryFleet, ProbesManyTargetsMatchAreBoundOverall) {
  // From many addresses, so that only the fleet's bucket holds them back.
  Fleet f;
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    const auto replies = f.send(probe("", "urn:uuid:ff-" + std::to_string(i)), sender(i));
    // Counts probes, not messages: one that all three targets answer adds 1. The fleet limit is
    // therefore spent once per probe, which fits with a probe being answered whole or not at all.
    if (!replies.empty()) ++answered;
    EXPECT_TRUE(replies.empty() || replies.size() == 3) << "answered whole or not at all";
  }
  EXPECT_EQ(answered, static_cast<int>(Responder::kFleetAnswerBurst));
  // One only one target matches is no amplification: today's buckets alone.
  EXPECT_EQ(
      f.send(probe("<d:Scopes>onvif://www.onvif.org/location/room-b</d:Scopes>", "urn:uuid:ff-one"),
             sender(200))
          .size(),
      1u);
  // The fleet bucket was emptied above, so after one second only the per-second amount is
  // available; 100 probes must stay more than that.
  f.now += std::chrono::seconds(1);
  answered = 0;
  for (int i = 0; i < 100; ++i)
    if (!f.send(probe("", "urn:uuid:ff-later-" + std::to_string(i)), sender(i)).empty()) ++answered;
  EXPECT_EQ(answered, static_cast<int>(Responder::kFleetAnswersPerSecond));
}

}  // namespace
}  // namespace vcam::discovery
