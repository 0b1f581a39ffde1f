// What clients and attackers send that no sane client would: every case ends in a clear answer
// or a clean close, and the device keeps serving everyone else.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/device.h"
#include "support/eventually.h"
#include "support/serving.h"
#include "xml/reader.h"

namespace vcam {
namespace {

using testing::RawClient;
using testing::Serving;
using testing::soapRequest;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kInfo = post("/onvif/device_service", soapRequest("<GetDeviceInformation/>"));

bool answersNormally(Serving& s) {
  auto r = s.client().roundTrip(kInfo);
  return r && r->status == 200 &&
         r->body.find("<Manufacturer>Corvix</Manufacturer>") != std::string::npos;
}

TEST(Hostile, MalformedDocumentsGetFaults) {
  Serving s(DefaultConfig());
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  std::string many, wide = "<GetStatus";
  for (int i = 0; i < 1000000; ++i) many += "<a/>";
  for (int i = 0; i < 300000; ++i) wide += " a" + std::to_string(i) + "=\"\"";
  wide += "/>";
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
      soapRequest("<GetDeviceInformation>&d;</GetDeviceInformation>").substr(38);
  const struct {
    std::string name, body, reason;
  } cases[] = {
      {"deeply nested", soapRequest(deep), "Invalid SOAP envelope"},
      {"entity expansion", laughs, "Invalid SOAP envelope"},
      {"invalid UTF-8 in a name", soapRequest("<Get\xFF\xFE/>"), "Invalid SOAP envelope"},
      {"invalid UTF-8 in text",
       soapRequest("<GetStatus><ProfileToken>\xC3\x28</ProfileToken></GetStatus>"),
       "Invalid SOAP envelope"},
      {"truncated", soapRequest("<GetStatus>").substr(0, 80), "Invalid SOAP envelope"},
      {"binary", std::string("\0\1\2\3\x80\xFF", 6), "Invalid SOAP envelope"},
      {"a million elements in the request", soapRequest("<GetStatus>" + many + "</GetStatus>"),
       "Invalid SOAP envelope"},
      {"a million elements beside it", soapRequest("<GetStatus/>" + many), "Invalid SOAP envelope"},
      {"a million elements in the Header", soapRequest("<GetStatus/>", many),
       "Invalid SOAP envelope"},
      {"300 000 attributes", soapRequest(wide), "Invalid SOAP envelope"},
      {"text after the envelope", soapRequest("<GetStatus/>") + "junk", "Invalid SOAP envelope"},
      {"a second envelope", soapRequest("<GetStatus/>") + soapRequest("<GetStatus/>").substr(38),
       "Invalid SOAP envelope"},
  };
  for (const auto& c : cases) {
    auto r = s.client().roundTrip(post("/onvif/ptz_service", c.body));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 500) << c.name;
    EXPECT_EQ(testing::faultReason(r->body), c.reason) << c.name;
  }
  EXPECT_TRUE(answersNormally(s));
}

// With credentials set, a readable envelope without a valid token is refused however large its
// Body, and one that does not read is an invalid envelope whatever its token says.
TEST(Hostile, HugeBodiesWithCredentials) {
  Config c = DefaultConfig();
  c.Username = "admin";
  c.Password = "secret";
  Serving s(c);
  const std::string token =
      "<w:Security xmlns:w=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><w:UsernameToken><w:Username>admin"
      "</w:Username><w:Password>wrong</w:Password></w:UsernameToken></w:Security>";
  std::string wide, deep;
  for (std::size_t i = 0; i < xml::kMaxElements - 20; ++i) wide += "<a/>";
  for (int i = 0; i < 200; ++i) deep += "<a x=\"1\">" + std::string(20000, 'x') + "</a>";
  std::string over = wide;
  for (int i = 0; i < 100; ++i) over += "<a/>";
  const struct {
    std::string name, body, reason;
  } cases[] = {
      {"many elements, no token", soapRequest("<GetStatus>" + wide + "</GetStatus>"),
       "Authentication failed"},
      {"many elements, wrong token", soapRequest("<GetStatus>" + wide + "</GetStatus>", token),
       "Authentication failed"},
      {"megabytes of text beside the request", soapRequest("<GetStatus/>" + deep),
       "Authentication failed"},
      {"over the limit, wrong token", soapRequest("<GetStatus>" + over + "</GetStatus>", token),
       "Invalid SOAP envelope"},
      {"malformed after the request, wrong token",
       soapRequest("<GetStatus>" + wide + "</GetStatus><b>", token), "Invalid SOAP envelope"},
      {"malformed deep in the request, no token",
       soapRequest("<GetStatus>" + wide + "<a></b></GetStatus>"), "Invalid SOAP envelope"},
      {"the clock needs no token",
       soapRequest("<GetSystemDateAndTime>" + wide + "</GetSystemDateAndTime>"), ""},
  };
  for (const auto& k : cases) {
    auto r = s.client().roundTrip(post("/onvif/device_service", k.body));
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.reason.empty() ? 200 : 500) << k.name;
    EXPECT_EQ(testing::faultReason(r->body),
              k.reason.empty() ? std::string(testing::kAbsent) : k.reason)
        << k.name;
  }
}

TEST(Hostile, BodyJustOverTheLimit) {
  Serving s(DefaultConfig());
  std::string body = soapRequest("<GetDeviceInformation/>");
  body.resize(4 * 1024 * 1024 + 1, ' ');
  auto c = s.client();
  c.send(post("/onvif/device_service", body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::faultReason(r->body), "Failed to read request body");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(answersNormally(s));
}

TEST(Hostile, SlowClientIsCutOffWhileOthersAreServed) {
  Config cfg = DefaultConfig();
  cfg.Timeout = std::chrono::seconds(1);
  Serving s(cfg);
  auto slow = s.client();
  auto drip = std::async(std::launch::async, [&] {
    // One byte of the request line every 100 ms: the read time-out ends it long before the end.
    for (char ch : kInfo) {
      if (!slow.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answersNormally(s));
  EXPECT_TRUE(slow.closedByPeer());
  drip.wait();  // its next sends fail on the closed connection
}

TEST(Hostile, ClientsThatDisappear) {
  Serving s(DefaultConfig());
  for (int i = 0; i < 20; ++i) {
    auto midRequest = s.client();
    midRequest.send(kInfo.substr(0, kInfo.size() / 2));
    midRequest.close();
    auto midResponse = s.client();
    const std::string profiles = post("/onvif/media_service", soapRequest("<GetProfiles/>"));
    for (int k = 0; k < 20; ++k) midResponse.send(profiles);  // never reads the answers
    midResponse.close();
  }
  EXPECT_TRUE(answersNormally(s));
}

// A body framed by chunks, holding the GetDeviceInformation request.
std::string chunked(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

TEST(Hostile, FramingThatCouldSmuggleARequest) {
  Serving s(DefaultConfig());
  const std::string envelope = soapRequest("<GetDeviceInformation/>");
  const std::string head = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\n";
  enum Outcome { Refused, Answered, AnsweredThenClosed };
  const struct {
    std::string name, fields;
    Outcome outcome;
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", Refused},
      {"identity", "Transfer-Encoding: identity\r\n", Refused},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", Refused},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", Refused},
      {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n", Refused},
      {"chunked then gzip in two fields",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", Refused},
      {"with a parameter", "Transfer-Encoding: chunked;x=1\r\n", Refused},
      {"empty", "Transfer-Encoding: \r\n", Refused},
      {"chunked", "Transfer-Encoding: chunked\r\n", Answered},
      {"letter case", "Transfer-Encoding: ChUnKeD\r\n", Answered},
      {"empty list elements", "Transfer-Encoding: ,\t, chunked\r\n", Answered},
      {"length before chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       AnsweredThenClosed},
      {"length after chunked", "transfer-encoding: chunked\r\ncontent-length: 5\r\n",
       AnsweredThenClosed},
  };
  for (const auto& c : cases) {
    auto conn = s.client();
    // The next request rides behind the body: only chunked framing says where the body ends.
    ASSERT_TRUE(conn.send(head + c.fields + "\r\n" + chunked(envelope) + kInfo)) << c.name;
    auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    const std::string* connection = r->header("Connection");
    if (c.outcome == Refused) {
      EXPECT_EQ(r->status, 400) << c.name;
    } else {
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_NE(r->body.find("<Manufacturer>Corvix</Manufacturer>"), std::string::npos) << c.name;
    }
    if (c.outcome == Answered) {
      EXPECT_EQ(connection, nullptr) << c.name;
      auto next = conn.read();
      ASSERT_TRUE(next) << c.name;
      EXPECT_EQ(next->status, 200) << c.name;
    } else {
      ASSERT_NE(connection, nullptr) << c.name;
      EXPECT_EQ(*connection, "close") << c.name;
      EXPECT_TRUE(conn.closedByPeer()) << c.name << ": " << conn.pending();
    }
  }
  EXPECT_TRUE(answersNormally(s));
}

TEST(Hostile, BodyOfAnUnknownCodingIsNotTheNextRequest) {
  Serving s(DefaultConfig());
  auto c = s.client();
  ASSERT_TRUE(c.send(
      "POST /onvif/media_service HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + kInfo));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.pending(), "");  // one answer, and the close
}

TEST(Hostile, BodiesHeldTogetherAreBounded) {
  Serving s(DefaultConfig());
  // Bodies one byte short of complete, as many as the bound holds at the largest size: together
  // they leave less room than any request needs.
  std::string body = soapRequest("<GetDeviceInformation/>");
  body.resize(http::kMaxBodySize - 1, ' ');
  const std::string whole = post("/onvif/device_service", body);
  std::vector<RawClient> holders;
  for (std::size_t i = 0; i < http::kMaxHeldBodyBytes / http::kMaxBodySize; ++i) {
    holders.push_back(s.client());
    ASSERT_TRUE(holders.back().send(std::string_view(whole).substr(0, whole.size() - 1)));
  }
  // Sent is not yet read. A client that asks first takes nothing of the budget, so asking is how
  // to learn, without racing the holders' last bytes, that the server holds them all: then a body
  // one byte over the room they leave is not invited, and is told so at once.
  const std::size_t room = http::kMaxHeldBodyBytes - holders.size() * (body.size() - 1);
  auto ask = [&](std::size_t length) {
    return s.client().roundTrip(
        "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(length) + "\r\n\r\n");
  };
  ASSERT_TRUE(testing::eventually([&] {
    auto r = ask(room + 1);
    return r && r->status == 503;
  }));
  auto fits = ask(room);  // the count is exact: what is left is still invited
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 100);
  // A newcomer's body has no room: it is refused, with the close and a time to come back.
  auto newcomer = s.client();
  auto refused = newcomer.roundTrip(kInfo);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(newcomer.closedByPeer());
  const std::string* retry = refused->header("Retry-After");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(*retry, "1");
  // Bytes framed by chunks are counted as they come, the same.
  auto c = s.client();
  auto r = c.roundTrip(
      "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      chunked(soapRequest("<GetDeviceInformation/>")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  // Every body already read is answered, and its bytes then make room again.
  for (auto& c : holders) {
    ASSERT_TRUE(c.send(" "));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(answersNormally(s));
}

TEST(Hostile, HeadLimits) {
  Serving s(DefaultConfig());
  const std::string body = soapRequest("<GetDeviceInformation/>");
  const std::string start = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n";
  // A head of `fields` fields (Host and Content-Length among them), padded to `bytes` bytes.
  auto head = [&](std::size_t fields, std::size_t bytes) {
    std::string h = start;
    for (std::size_t i = 2; i < fields; ++i) h += "X-F" + std::to_string(i) + ": 1\r\n";
    const std::string pad = "X-Pad: ";
    if (bytes > h.size() + pad.size() + 4) {
      h += pad + std::string(bytes - h.size() - pad.size() - 4, 'p') + "\r\n";
    }
    return h + "\r\n";
  };
  ASSERT_EQ(head(3, http::kMaxHeaderBytes).size(), http::kMaxHeaderBytes);
  const struct {
    std::string name, head;
    int status;
  } cases[] = {
      {"fields at the limit", head(http::kMaxHeaderFields, 0), 200},
      {"one field over", head(http::kMaxHeaderFields + 1, 0), 431},
      {"bytes at the limit", head(3, http::kMaxHeaderBytes), 200},
      {"one byte over", head(3, http::kMaxHeaderBytes + 1), 431},
      {"a megabyte of tiny fields", head(100000, 0), 431},
      {"target over the limit",
       "POST /onvif/device_service?" + std::string(http::kMaxHeaderBytes, 'q') + " HTTP/1.1\r\n",
       414},
      {"target at the limit, fields over",
       "POST /onvif/device_service?" + std::string(http::kMaxHeaderBytes - 40, 'q') +
           " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    auto conn = s.client();
    // The refusal may come before the whole request is sent.
    std::thread writer([&] { conn.send(c.head + body); });
    auto r = conn.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(conn.closedByPeer()) << c.name;
    }
    ::shutdown(conn.fd(), SHUT_RDWR);
    writer.join();
  }
  EXPECT_TRUE(answersNormally(s));
}

TEST(Hostile, PipelinedRequestsAnsweredInOrder) {
  Serving s(DefaultConfig());
  auto c = s.client();
  const std::string status = post(
      "/onvif/ptz_service",
      soapRequest("<GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_0"
                  "</ProfileToken></GetStatus>"));
  ASSERT_TRUE(c.send(kInfo + status + kInfo));
  for (const char* expected : {"<Manufacturer>", "<PTZStatus>", "<Manufacturer>"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find(expected), std::string::npos) << expected;
  }
}

TEST(Hostile, ShutdownUnderLoad) {
  auto s = std::make_unique<Serving>(DefaultConfig());
  std::atomic<bool> running{true};
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      auto c = s->client();
      while (running) {
        if (!c.send(kInfo)) return true;
        auto r = c.read();
        if (!r) return true;  // closed cleanly between answers
        if (r->status != 200 || !r->body.ends_with("</Envelope>")) return false;
      }
      return true;
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(s->stop());
  running = false;
  for (auto& f : clients) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace vcam
