// Request/response exchanges over real connections: routing, headers, HEAD, keep-alive,
// pipelining, HTTP/1.0, 100-continue, malformed requests and the body size limit.

#include <ctime>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/running_server.h"
#include "http/server.h"

namespace vcam::http {
namespace {

using ::testing::HasSubstr;
using testing::RawClient;
using testing::RawResponse;
using testing::request;

Router testRoutes() {
  Router r;
  r.handle("/hello", [](const Request&, Response& res) {
    res.set("Content-Type", "text/plain");
    res.body = "hello world";
  });
  // Echoes what the handler saw, so the tests can check the parsed request.
  r.handle("/echo", [](const Request& req, Response& res) {
    res.body = req.method + "|" + req.target + "|" + req.path + "|" + req.query + "|" + req.body;
  });
  r.handle("/header", [](const Request& req, Response& res) {
    const std::string* v = req.header("x-probe");
    res.body = v ? std::to_string(v->size()) + ":" + v->substr(0, 8) : "none";
  });
  r.handle("/local",
           [](const Request& req, Response& res) { res.body = req.localAddress.to_string(); });
  r.handle("/a b", [](const Request&, Response& res) { res.body = "decoded"; });
  r.handle("/declared", [](const Request&, Response& res) {
    res.set("content-length", "42");  // what a GET would send; the HEAD answer must keep it
  });
  // Every field the handler saw, and an answer field named by the query: what a session reusing
  // one Request and one Response must not carry from one exchange into the next.
  r.handle("/fields", [](const Request& req, Response& res) {
    for (const auto& [name, value] : req.headers) res.body += name + "=" + value + ";";
    res.body += "|" + req.path + "|" + req.query + "|" + req.body;
    if (!req.query.empty()) res.set(req.query, std::string_view("set"));
  });
  // An answer far larger than a socket's send buffer, so that it cannot all go at once.
  r.handle("/large", [](const Request& req, Response& res) {
    const std::size_t size = std::stoul(req.query);
    res.body.resize(size);
    for (std::size_t i = 0; i < size; ++i) res.body[i] = static_cast<char>('a' + i * 7 % 26);
  });
  r.handle("/throw", [](const Request&, Response&) { throw std::runtime_error("handler bug"); });
  r.handle("/upload", [](const Request& req, Response& res) {
    if (req.bodyError) {
      plainError(res, req.bodyError.message(), 413);
    } else {
      res.body = "got " + std::to_string(req.body.size());
    }
  });
  return r;
}

class Protocol : public ::testing::Test {
 protected:
  testing::RunningServer server{testRoutes()};
  RawClient connect() { return RawClient(server.port()); }
};

// The Date value is the one thing that changes between runs.
std::string withoutDate(const std::string& raw) {
  return std::regex_replace(raw, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

TEST_F(Protocol, RoutesOnTheDecodedPath) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/echo", 200, "GET|/echo|/echo||"},
      {"/echo?q=1&r", 200, "GET|/echo?q=1&r|/echo|q=1&r|"},
      {"/%65cho?x=%41", 200, "GET|/%65cho?x=%41|/echo|x=%41|"},
      {"http://camera.local/echo?q", 200, "GET|http://camera.local/echo?q|/echo|q|"},
      {"/a%20b", 200, "decoded"},
      {"/a+b", 404, "404 page not found\n"},  // '+' is not a space in a path
      {"/echo/", 404, "404 page not found\n"},
      {"/ECHO", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n"},
  };
  RawClient c = connect();
  for (const auto& tc : cases) {
    auto r = c.roundTrip(request("GET", tc.target));
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    EXPECT_EQ(r->body, tc.body) << tc.target;
  }
}

TEST_F(Protocol, NotFoundReplyBytes) {
  RawClient c = connect();
  auto r = c.roundTrip(request("GET", "/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(withoutDate(r->raw),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Date: *\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "404 page not found\n");
}

TEST_F(Protocol, MethodAndBodyReachTheHandler) {
  RawClient c = connect();
  auto r = c.roundTrip(request("post", "/echo", {}, "a=1&b=2"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "post|/echo|/echo||a=1&b=2");  // method letter case kept

  // A chunked body arrives whole as well.
  r = c.roundTrip(
      "PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT|/echo|/echo||abcde");
}

TEST_F(Protocol, HandlerSeesTheAddressTheClientReached) {
  RawClient c = connect();
  for (int i = 0; i < 2; ++i) {  // and every request on a kept connection
    auto r = c.roundTrip(request("GET", "/local"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "127.0.0.1");
  }
}

TEST_F(Protocol, DateHeaderIsCurrentImfFixdate) {
  RawClient c = connect();
  auto r = c.roundTrip(request("GET", "/hello"));
  ASSERT_TRUE(r);
  const std::string* date = r->header("Date");
  ASSERT_NE(date, nullptr);
  EXPECT_TRUE(std::regex_match(
      *date, std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                        "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
      << *date;
  std::tm tm{};
  ASSERT_NE(strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  // The right clock and time zone: within a day of now (loose on purpose).
  EXPECT_LT(std::abs(std::difftime(timegm(&tm), std::time(nullptr))), 86400.0);
}

TEST_F(Protocol, HandlerFailureIsAnInternalError) {
  RawClient c = connect();
  auto r = c.roundTrip(request("GET", "/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "500 Internal Server Error\n");
  EXPECT_TRUE(c.closedByPeer());
  // The server itself carries on.
  RawClient next = connect();
  auto ok = next.roundTrip(request("GET", "/hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(Protocol, HeadSendsTheLengthButNoBody) {
  RawClient c = connect();
  auto r = c.roundTrip(request("HEAD", "/hello"), /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_NE(r->header("Content-Length"), nullptr);
  EXPECT_EQ(*r->header("Content-Length"), "11");
  EXPECT_EQ(*r->header("Content-Type"), "text/plain");

  r = c.roundTrip(request("HEAD", "/declared"), /*head=*/true);
  ASSERT_TRUE(r);
  ASSERT_NE(r->header("Content-Length"), nullptr);
  EXPECT_EQ(*r->header("Content-Length"), "42");

  // Had any body bytes been sent, they would now be read as the start of this answer.
  r = c.roundTrip(request("GET", "/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
}

TEST_F(Protocol, KeepAliveServesManyRequests) {
  RawClient c = connect();
  for (int i = 0; i < 5; ++i) {
    auto r = c.roundTrip(request("POST", "/echo", {}, "n" + std::to_string(i)));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "POST|/echo|/echo||n" + std::to_string(i));
    EXPECT_EQ(r->header("Connection"), nullptr);
  }
}

TEST_F(Protocol, KeepAliveExchangesShareNothingVisible) {
  const std::string longValue(300, 'v');  // longer than the field storage a session keeps
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    std::string seen;
  };
  const Case cases[] = {
      {"/fields?X-First",
       {"X-A: 1", "X-B: " + longValue, "X-C: three"},
       "abc",
       "Host=127.0.0.1;X-A=1;X-B=" + longValue +
           ";X-C=three;Content-Length=3;|/fields|X-First|abc"},
      {"/fields", {"X-B: 2"}, "", "Host=127.0.0.1;X-B=2;|/fields||"},
      {"/fiel%64s?X-Third",
       {"X-A: a", "X-D: d"},
       "z",
       "Host=127.0.0.1;X-A=a;X-D=d;Content-Length=1;|/fields|X-Third|z"},
      {"/fields", {}, "", "Host=127.0.0.1;|/fields||"},
  };
  RawClient c = connect();
  for (const auto& tc : cases) {
    auto r = c.roundTrip(request("POST", tc.target, tc.headers, tc.body));
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->body, tc.seen) << tc.target;
    for (const char* name : {"X-First", "X-Third"}) {
      const bool asked = tc.target.ends_with(name);
      EXPECT_EQ(r->header(name) != nullptr, asked) << tc.target << " " << name;
    }
  }
}

TEST_F(Protocol, AnswersLargerThanTheSendBufferArriveWhole) {
  RawClient c = connect();
  for (std::size_t size : {std::size_t{16} << 20, std::size_t{100}, std::size_t{1} << 20}) {
    auto r = c.roundTrip(request("GET", "/large?" + std::to_string(size)));
    ASSERT_TRUE(r) << size;
    ASSERT_EQ(r->body.size(), size);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; ++i)
      wrong += r->body[i] != static_cast<char>('a' + i * 7 % 26);
    EXPECT_EQ(wrong, 0u) << size;
  }
}

TEST_F(Protocol, PipelinedRequestsAnsweredInOrder) {
  RawClient c = connect();
  ASSERT_TRUE(c.send(request("GET", "/echo?1") + request("POST", "/echo?2", {}, "body") +
                     request("GET", "/missing") + request("GET", "/echo?4")));
  auto r1 = c.read();
  auto r2 = c.read();
  auto r3 = c.read();
  auto r4 = c.read();
  ASSERT_TRUE(r1 && r2 && r3 && r4);
  EXPECT_EQ(r1->body, "GET|/echo?1|/echo|1|");
  EXPECT_EQ(r2->body, "POST|/echo?2|/echo|2|body");
  EXPECT_EQ(r3->status, 404);
  EXPECT_EQ(r4->body, "GET|/echo?4|/echo|4|");
}

TEST_F(Protocol, ConnectionPersistence) {
  struct Case {
    std::string name, version, connection;
    bool staysOpen;
    const char* connectionReply;  // expected Connection header, or none
  };
  const Case cases[] = {
      {"1.1 default", "HTTP/1.1", "", true, nullptr},
      {"1.1 close", "HTTP/1.1", "close", false, "close"},
      {"1.0 default", "HTTP/1.0", "", false, nullptr},
      {"1.0 keep-alive", "HTTP/1.0", "keep-alive", true, "keep-alive"},
  };
  for (const auto& tc : cases) {
    RawClient c = connect();
    std::string req = "GET /hello " + tc.version + "\r\nHost: x\r\n";
    if (!tc.connection.empty()) req += "Connection: " + tc.connection + "\r\n";
    req += "\r\n";
    auto r = c.roundTrip(req);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->version, "HTTP/1.1") << tc.name;
    EXPECT_EQ(r->body, "hello world") << tc.name;
    const std::string* conn = r->header("Connection");
    if (tc.connectionReply) {
      ASSERT_NE(conn, nullptr) << tc.name;
      EXPECT_EQ(*conn, tc.connectionReply) << tc.name;
    } else {
      EXPECT_EQ(conn, nullptr) << tc.name;
    }
    if (tc.staysOpen) {
      auto again = c.roundTrip(req);
      ASSERT_TRUE(again) << tc.name;
      EXPECT_EQ(again->body, "hello world") << tc.name;
    } else {
      EXPECT_TRUE(c.closedByPeer()) << tc.name;
    }
  }
}

TEST_F(Protocol, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  RawClient c = connect();
  ASSERT_TRUE(c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST|/echo|/echo||hello");
}

TEST_F(Protocol, MalformedRequestGets400AndClose) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /hello HTTP/9\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& raw : cases) {
    RawClient c = connect();
    auto r = c.roundTrip(raw);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->raw,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n400 Bad Request")
        << raw;
    EXPECT_TRUE(c.closedByPeer()) << raw;
  }
}

TEST_F(Protocol, Http11NeedsExactlyOneHost) {
  struct Case {
    std::string request;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\n\r\n", "missing required Host header"},
      {"GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
      {"GET /hello HTTP/1.1\r\nhOST: a\r\n\r\n", ""},
      {"GET /hello HTTP/1.0\r\n\r\n", ""},  // older clients need not name the host
  };
  for (const auto& tc : cases) {
    RawClient c = connect();
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r) << tc.request;
    if (tc.why.empty()) {
      EXPECT_EQ(r->status, 200) << tc.request;
      continue;
    }
    EXPECT_EQ(r->raw, "HTTP/1.1 400 Bad Request: " + tc.why +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                          "400 Bad Request: " +
                          tc.why)
        << tc.request;
    EXPECT_TRUE(c.closedByPeer()) << tc.request;
  }
}

TEST_F(Protocol, LargeHeadersAcceptedUpToTheLimit) {
  RawClient c = connect();
  // Well past Beast's own 8 KiB default, within the head limit.
  std::string big(60 * 1024, 'x');
  auto r = c.roundTrip(request("GET", "/header", {"X-Big: 1", "X-Probe: " + big}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "61440:xxxxxxxx");

  RawClient over = connect();
  std::string huge(1100 * 1024, 'x');
  // The answer comes before the request is sent whole, so the sending goes on aside.
  std::thread writer([&] { over.send(request("GET", "/hello", {"X-Huge: " + huge})); });
  r = over.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_TRUE(over.closedByPeer());
  ::shutdown(over.fd(), SHUT_RDWR);
  writer.join();
}

TEST_F(Protocol, BodyAtTheLimitIsReadWhole) {
  RawClient c = connect();
  std::string body(kMaxBodySize, 'b');
  // A separate writer: the server answers only once it has read everything.
  std::thread writer([&] { c.send(request("POST", "/upload", {}, body)); });
  auto r = c.read();
  writer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "got " + std::to_string(kMaxBodySize));
}

TEST_F(Protocol, BodyOverTheLimitIsRefusedAndConnectionClosed) {
  struct Case {
    std::string name;
    std::string head;     // request head
    std::string payload;  // what the client goes on sending, ignoring failures
  };
  std::string chunk = std::string("100000\r\n") + std::string(0x100000, 'c') + "\r\n";
  std::string chunks;
  for (int i = 0; i < 5; ++i) chunks += chunk;  // 5 MiB
  const Case cases[] = {
      {"declared length",
       "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBodySize + 1) +
           "\r\n\r\n",
       std::string(64 * 1024, 'x')},
      {"chunked", "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunks + "0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    RawClient c = connect();
    std::thread writer([&] { c.send(tc.head + tc.payload); });
    auto r = c.read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 413) << tc.name;
    EXPECT_EQ(r->body, "http: request body too large\n") << tc.name;
    ASSERT_NE(r->header("Connection"), nullptr) << tc.name;
    EXPECT_EQ(*r->header("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.closedByPeer()) << tc.name;
    ::shutdown(c.fd(), SHUT_RDWR);  // unblocks the writer if the server stopped reading
    writer.join();
  }
}

}  // namespace
}  // namespace vcam::http
