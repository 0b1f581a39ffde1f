#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/running_server.h"
#include "soap/handler.h"
#include "soap/prepared.h"
#include "support/answer.h"

namespace vcam::soap {
namespace {

constexpr const char* kEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kSec =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kUtil =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

struct Ack {
  static constexpr xml::Name xmlName{kPTZNamespace, "PingResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct PingRequest {
  static constexpr xml::Name xmlName{kPTZNamespace, "Ping"};
  std::string ProfileToken;
  static constexpr auto xmlFields =
      std::tuple{xml::element("ProfileToken", &PingRequest::ProfileToken)};
};

std::shared_ptr<Handler> endpoint(const std::string& user, const std::string& pass) {
  auto h = NewHandler(user, pass);
  h->RegisterHandler("Ping", [](const xml::Element& body) -> Outcome {
    auto req = unmarshalBody<PingRequest>(body);
    if (!req) return invalidRequest(req.error());
    if (req->ProfileToken != "p0")
      return Outcome::Failure("profile not found: " + req->ProfileToken, "ter:NoProfile");
    return Ack{};
  });
  h->RegisterHandler("GetStreamURI", [](const xml::Element&) -> Outcome { return Ack{}; });
  h->RegisterHandler("Nothing", [](const xml::Element&) { return Outcome{}; });
  h->RegisterHandler(
      "Open", [](const xml::Element&) -> Outcome { return Ack{}; }, Authentication::Exempt);
  return h;
}

std::string envelope(const std::string& header, const std::string& body) {
  return std::string("<s:Envelope xmlns:s=\"") + kEnv + "\">" + header + "<s:Body>" + body +
         "</s:Body></s:Envelope>";
}

const std::string kPing =
    "<p:Ping "
    "xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\"><p:ProfileToken>p0</p:ProfileToken></p:Ping>";

struct Answer {
  int status;
  std::string reason;  // the fault's reason, or "" for a response envelope
  std::string detail;
  std::vector<std::string> subcodes;
  std::string body;
  std::string contentType;
};

// Every request goes over real HTTP on loopback to the endpoint mounted at "/ep".
class Mounted {
 public:
  explicit Mounted(std::shared_ptr<Handler> h) : server_(routes(std::move(h))) {}
  testing::RunningServer& server() { return server_; }

 private:
  static http::Router routes(std::shared_ptr<Handler> h) {
    http::Router r;
    r.handle("/ep", [h = std::move(h)](const http::Request& req, http::Response& w) {
      h->ServeHTTP(req, w);
    });
    return r;
  }
  testing::RunningServer server_;
};

Answer serve(const std::shared_ptr<Handler>& h, const std::string& body,
             const std::string& method = "POST", std::size_t declaredLength = 0) {
  Mounted m(h);
  testing::RawClient c(m.server().port());
  std::size_t length = declaredLength ? declaredLength : body.size();
  auto reply =
      c.roundTrip(method + " /ep HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
                  "\r\n\r\n" + body);
  if (!reply) return Answer{0, "", "", {}, "", ""};
  Answer a{reply->status, "", "", {}, reply->body, ""};
  if (const testing::Answer read = testing::read(reply->body); read.isFault()) {
    a.reason = read.fault().reason;
    a.detail = read.fault().detail;
    a.subcodes = read.subcodes();
  }
  const std::string* type = reply->header("Content-Type");
  a.contentType = type ? *type : "";
  return a;
}

TEST(Endpoint, FailureTable) {
  auto h = endpoint("", "");
  const struct {
    std::string name, method, body;
    std::size_t declaredLength;  // over the body limit: the body is never read
    int status;
    std::string reason, detail;
    std::vector<std::string> subcodes;
  } cases[] = {
      {"get", "GET", envelope("", kPing), 0, 405, "", "", {}},
      {"lower-case post", "post", envelope("", kPing), 0, 405, "", "", {}},
      {"body over the limit",
       "POST",
       "<x/>",
       http::kMaxBodySize + 1,
       500,
       "Failed to read request body",
       "*",
       {"ter:OutofMemory"}},
      {"empty body", "POST", "", 0, 500, "Invalid SOAP envelope", "*", {"ter:WellFormed"}},
      {"SOAP 1.1",
       "POST",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + kPing +
           "</s:Body></s:Envelope>",
       {},
       500,
       "Invalid SOAP envelope",
       "*",
       {"ter:WellFormed"}},
      {"empty Body",
       "POST",
       envelope("", ""),
       {},
       500,
       "Unknown action",
       "Could not determine request action",
       {"ter:UnknownAction"}},
      {"Body in another namespace",
       "POST",
       std::string("<s:Envelope xmlns:s=\"") + kEnv + "\"><b:Body xmlns:b=\"urn:x\">" + kPing +
           "</b:Body></s:Envelope>",
       {},
       500,
       "Unknown action",
       "Could not determine request action",
       {"ter:UnknownAction"}},
      {"case variant",
       "POST",
       envelope("", "<GetStreamUri/>"),
       {},
       500,
       "Action not supported",
       "No handler for action: GetStreamUri",
       {"ter:ActionNotSupported"}},
      {"operation error",
       "POST",
       envelope("",
                "<p:Ping "
                "xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\"><p:ProfileToken>zz</"
                "p:ProfileToken></p:Ping>"),
       {},
       500,
       "Handler error",
       "profile not found: zz",
       {"ter:InvalidArgVal", "ter:NoProfile"}},
      {"wrong namespace reaches the operation",
       "POST",
       envelope("", "<Ping xmlns=\"urn:other\"/>"),
       {},
       500,
       "Handler error",
       "invalid request: *",
       {"ter:InvalidArgVal"}},
      {"served", "POST", envelope("", kPing), 0, 200, "", "", {}},
  };
  for (const auto& c : cases) {
    Answer a = serve(h, c.body, c.method, c.declaredLength);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.contentType,
              a.status == 405 ? "text/plain; charset=utf-8" : "application/soap+xml; charset=utf-8")
        << c.name;
    if (a.status != 405) {
      EXPECT_TRUE(a.body.starts_with(std::string(xml::kDeclaration))) << c.name;
    }
    EXPECT_EQ(a.reason, c.reason) << c.name;
    EXPECT_EQ(a.subcodes, c.subcodes) << c.name;
    if (c.detail.ends_with("*")) {
      EXPECT_TRUE(a.detail.starts_with(c.detail.substr(0, c.detail.size() - 1)))
          << c.name << a.detail;
      EXPECT_FALSE(a.detail.empty()) << c.name;
    } else {
      EXPECT_EQ(a.detail, c.detail) << c.name;
    }
  }
}

TEST(Endpoint, ContextCarriesTheArrivalAddress) {
  auto h = endpoint("", "");
  // The error text is the one place an operation's own words come back verbatim.
  h->RegisterHandler("Where", [](const xml::Element&, const Context& c) {
    return Outcome::Failure("arrived on " + c.arrival.to_string());
  });
  const std::string where = "<Where xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"/>";
  EXPECT_EQ(serve(h, envelope("", where)).detail, "arrived on 127.0.0.1");
  EXPECT_EQ(serve(h, envelope("", kPing)).status, 200);  // beside operations without a Context
}

// An operation that answers later: its handles, in arrival order, for the test to complete.
class Later {
 public:
  void add(DeferredAnswer answer) {
    std::lock_guard lock(mutex_);
    handles_.push_back(std::move(answer));
    arrived_.notify_all();
  }
  DeferredAnswer take(std::size_t n) {  // the n-th, counting from 1, once it has arrived
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return handles_.size() >= n; });
    return std::move(handles_[n - 1]);
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<DeferredAnswer> handles_;
};

TEST(Endpoint, ADeferredAnswerIsWrittenAsAnyOther) {
  auto h = endpoint("", "");
  Later later;
  h->RegisterHandler("Wait", [&later](const xml::Element&, const Context& c) {
    later.add(c.defer());
    return Outcome::Deferred();
  });
  Mounted m(h);
  const std::string wait = "<Wait xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"/>";
  const std::string request = "POST /ep HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(envelope("", wait).size()) + "\r\n\r\n" +
                              envelope("", wait);
  testing::RawClient first(m.server().port()), second(m.server().port());
  // One at a time: the two connections may be served on different threads, so the second is
  // sent once the first has reached the operation.
  ASSERT_TRUE(first.send(request));
  DeferredAnswer record = later.take(1);
  ASSERT_TRUE(second.send(request));
  DeferredAnswer failure = later.take(2);
  ASSERT_TRUE(record && failure);
  // From threads of their own, as a timer or another request completes them; the second call on
  // a handle is ignored.
  std::thread([&] {
    failure.complete(Outcome::Failure("gone", "ter:NoProfile"));
    record.complete(Ack{});
    record.complete(Outcome::Failure("twice"));
  }).join();
  auto ok = first.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(testing::read(ok->body).name(), "PingResponse");
  EXPECT_EQ(*ok->header("Content-Type"), "application/soap+xml; charset=utf-8");
  auto fault = second.read();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  EXPECT_EQ(testing::read(fault->body).subcodes(),
            (std::vector<std::string>{"ter:InvalidArgVal", "ter:NoProfile"}));
  // Both connections go on.
  auto again = first.roundTrip("POST /ep HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(envelope("", kPing).size()) + "\r\n\r\n" +
                               envelope("", kPing));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // Called directly, with no connection behind it, an operation gets no handle.
  EXPECT_FALSE(Context().defer());
}

TEST(Endpoint, PlainTextAndEmptyAnswers) {
  auto h = endpoint("", "");
  http::Request r;
  r.method = "GET";
  http::Response w;
  w.set("Content-Length", "99");
  h->ServeHTTP(r, w);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "Method not allowed\n");
  EXPECT_EQ(*w.find("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*w.find("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.find("Content-Length"), nullptr);

  Answer empty = serve(h, envelope("", "<Nothing/>"));
  EXPECT_EQ(empty.status, 200);
  const testing::Answer read = testing::read(empty.body);
  EXPECT_EQ(read.problem, "") << empty.body;
  EXPECT_FALSE(read.present()) << empty.body;
}

// Computed with OpenSSL's own Base64, apart from the code under test.
std::string digest(const std::string& nonce, const std::string& created, const std::string& pass) {
  std::string in = nonce + created + pass;
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), hash);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, hash, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

std::string header(const std::string& user, const std::string& password, const std::string& nonce,
                   const std::string& created, const std::string& createdNs = kUtil,
                   const std::string& passwordType = "PasswordDigest",
                   const std::string& secNs = kSec) {
  return "<s:Header><w:Security xmlns:w=\"" + secNs + "\"><w:UsernameToken><w:Username>" + user +
         "</w:Username><w:Password Type=\"" + passwordType + "\">" + password +
         "</w:Password><w:Nonce EncodingType=\"whatever\">" + nonce +
         "</w:Nonce><u:Created xmlns:u=\"" + createdNs + "\">" + created +
         "</u:Created></w:UsernameToken></w:Security></s:Header>";
}

TEST(Endpoint, DigestAuthentication) {
  auto h = endpoint("admin", "secret");
  const std::string created = "2026-12-21T10:00:00Z";
  const std::string nonceB64 = "bm9uY2UxMjM0NQ==";  // "nonce12345"
  const std::string good = digest("nonce12345", created, "secret");
  const struct {
    std::string name, head;
    bool accepted;
  } cases[] = {
      {"correct", header("admin", good, nonceB64, created), true},
      {"plain-text type with a digest",
       header("admin", good, nonceB64, created, kUtil, "PasswordText"), true},
      {"nonce over lines", header("admin", good, "bm9uY2Ux\r\nMjM0NQ==", created), true},
      {"empty nonce", header("admin", digest("", created, "secret"), "", created), true},
      {"Created elsewhere, digest with it", header("admin", good, nonceB64, created, "urn:x"),
       false},
      {"Created elsewhere, digest without it",
       header("admin", digest("nonce12345", "", "secret"), nonceB64, created, "urn:x"), true},
      {"no header", "", false},
      {"no Security", "<s:Header><Other/></s:Header>", false},
      {"no UsernameToken",
       std::string("<s:Header><w:Security xmlns:w=\"") + kSec + "\"/></s:Header>", false},
      {"username case", header("Admin", good, nonceB64, created), false},
      {"username blanks", header(" admin", good, nonceB64, created), false},
      {"password blanks", header("admin", " " + good, nonceB64, created), false},
      {"wrong password", header("admin", digest("nonce12345", created, "other"), nonceB64, created),
       false},
      {"plain password", header("admin", "secret", nonceB64, created), false},
      {"nonce with a blank", header("admin", good, "bm9uY2Ux MjM0NQ==", created), false},
      {"nonce without padding", header("admin", good, "bm9uY2UxMjM0NQ", created), false},
  };
  for (const auto& c : cases) {
    Answer a = serve(h, envelope(c.head, kPing));
    if (c.accepted) {
      EXPECT_EQ(a.status, 200) << c.name << " " << a.reason;
    } else {
      EXPECT_EQ(a.reason, "Authentication failed") << c.name;
      EXPECT_EQ(a.subcodes, std::vector<std::string>{"ter:NotAuthorized"}) << c.name;
      EXPECT_EQ(a.detail, "Invalid username or password") << c.name;
      EXPECT_EQ(a.status, 500) << c.name;
    }
  }
  // Security in another namespace is an invalid envelope, with or without credentials.
  for (const auto& ep : {h, endpoint("", "")}) {
    Answer a =
        serve(ep, envelope(header("admin", good, nonceB64, created, kUtil, "", "urn:x"), kPing));
    EXPECT_EQ(a.reason, "Invalid SOAP envelope");
  }
  // The check comes before the action is looked at; only marked actions skip it.
  EXPECT_EQ(serve(h, envelope("", "")).reason, "Authentication failed");
  EXPECT_EQ(serve(h, envelope("", "<Unknown/>")).reason, "Authentication failed");
  EXPECT_EQ(serve(h, envelope("", "<Open/>")).status, 200);
}

// The token is checked as the Body's first element starts, in the one reading: a request that
// passes reaches its operation whole, whatever its size; one that fails is still read to the end,
// so an envelope that breaks later is an invalid envelope first. An envelope of several Bodies is
// decided on the action it ends with.
TEST(Endpoint, TheTokenIsCheckedWhereTheBodyStarts) {
  auto h = endpoint("admin", "secret");
  const std::string created = "2026-12-21T10:00:00Z";
  const std::string good = header("admin", digest("n", created, "secret"), "bg==", created);
  const std::string bad = header("admin", digest("n", created, "other"), "bg==", created);
  const std::string ping1 =
      "<p:Ping xmlns:p=\"http://www.onvif.org/ver20/ptz/wsdl\"><p:ProfileToken>p1</p:ProfileToken>"
      "</p:Ping>";
  const std::string padding = "<Pad>" + std::string(40000, 'x') + "</Pad>";
  const std::string twoBodies = std::string("<s:Envelope xmlns:s=\"") + kEnv + "\"><s:Body>";
  const struct {
    std::string name, document, reason, detail;
  } cases[] = {
      {"passed: the operation reads its request", envelope(good, ping1), "Handler error",
       "profile not found: p1"},
      {"passed, large", envelope(good, ping1 + padding), "Handler error", "profile not found: p1"},
      {"refused", envelope(bad, ping1), "Authentication failed", "Invalid username or password"},
      {"refused, large", envelope(bad, ping1 + padding), "Authentication failed",
       "Invalid username or password"},
      {"refused, broken after the request",
       envelope(bad, ping1 + "<Unclosed>").substr(0, envelope(bad, ping1).size()),
       "Invalid SOAP envelope", ""},
      {"an exempt first Body, then one that is not",
       twoBodies + "<Open/></s:Body><s:Body>" + kPing + "</s:Body></s:Envelope>",
       "Authentication failed", "Invalid username or password"},
      {"a checked first Body, then an exempt one",
       twoBodies + kPing + "</s:Body><s:Body><Open/></s:Body></s:Envelope>", "", ""},
  };
  for (const auto& c : cases) {
    Answer a = serve(h, c.document);
    EXPECT_EQ(a.reason, c.reason) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(a.detail, c.detail) << c.name;
    }
  }
}

TEST(Endpoint, OneCredentialAloneChecksNothing) {
  for (const auto& h : {endpoint("admin", ""), endpoint("", "secret")})
    EXPECT_EQ(serve(h, envelope("", kPing)).status, 200);
}

TEST(Endpoint, ExtractAction) {
  EXPECT_EQ(extractAction(
                "<?xml version=\"1.0\"?><!-- x --><a:GetStatus xmlns:a=\"u\"><b/></a:GetStatus>"),
            "GetStatus");
  EXPECT_EQ(extractAction(""), "");
  EXPECT_EQ(extractAction("just text"), "");
}

// Requests on several threads write, keep and drop one document at once (run under
// ThreadSanitizer by `make tsan`); each sends a whole document, the first kept once a drop stops.
TEST(Prepared, ConcurrentFirstRequestsAndDropsShareOneDocument) {
  PreparedAnswer answer;
  std::shared_mutex guard;
  std::atomic<int> writes = 0;
  auto write = [&] {
    ++writes;
    return xml::AnyRecord(Ack{});
  };
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (++ready; ready < 4;) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        auto document = t % 2 ? answer.get(write) : answer.get(guard, write);
        ASSERT_NE(document, nullptr);
        ASSERT_NE(document->find("PingResponse"), std::string::npos);
        if (t == 0 && i % 10 == 0) {
          std::unique_lock lock(guard);
          answer.drop();
        }
      }
    });
  for (auto& t : threads) t.join();
  auto settled = answer.get(write);
  int before = writes;
  EXPECT_EQ(answer.get(guard, write), settled);
  EXPECT_EQ(writes, before);
}

}  // namespace
}  // namespace vcam::soap
