#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/device.h"
#include "support/serving.h"

namespace vcam::testing {
namespace {

const std::string kPtz = "xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"";
const std::string kSec =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const std::string kUtil =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

std::string getStatus(const std::string& profile) {
  return soapRequest("<GetStatus " + kPtz + "><ProfileToken>" + profile +
                     "</ProfileToken></GetStatus>");
}

// The request-log lines of a capture: those that begin with the date stamp.
std::vector<std::string> logLines(const std::string& output) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, stamp)) lines.push_back(line);
  return lines;
}

// One log line after the stamp, split into its fields: peer, method, path, action, status, reason,
// bytes, "B", microseconds, "us" and anything after.
struct Fields {
  std::string peer, method, path, action, status, reason, bytes, tail;
};

Fields split(const std::string& line) {
  static const std::regex layout(
      R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (127\.0\.0\.1:\d+) (\S+) (\S+) (\S+) (\d{3}) (-|"[^"]*") (\d+) B \d+ us(.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, layout)) {
    ADD_FAILURE() << "not in the log layout: " << line;
    return {};
  }
  return {m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
}

// The stamp is local time by the device clock, and the line reaches the log sink, not the
// console's, in one call.
TEST(RequestLog, StampFromTheDeviceClockInOneCallToTheLog) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "<+14>-14", 1);
  tzset();
  Core core(nullptr);
  // 2026-01-01T10:20:30Z, fourteen hours east: the next day.
  core.setClock([] { return std::chrono::system_clock::from_time_t(1767262830); });
  std::vector<std::string> calls;
  std::string console;
  core.setLog([&](std::string_view text) { calls.emplace_back(text); });
  core.setOutput([&](std::string_view text) { console += text; });
  core.log("127.0.0.1:1 GET / - 404 - 1 B 1 us");
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "2026/01/02 00:20:30 127.0.0.1:1 GET / - 404 - 1 B 1 us\n");
  EXPECT_EQ(console, "");
}

// Each kind of exchange gives one line with its fields; the byte count is what the client got.
TEST(RequestLog, OneLinePerAnswerWithItsFields) {
  Config config = DefaultConfig();
  config.Verbose = true;
  Serving s(config);
  const std::string ptz = "/onvif/ptz_service";
  const struct {
    std::string request;  // sent whole on a fresh connection
    std::string method, path, action, status, reason;
  } cases[] = {
      {"", "POST", ptz, "GetStatus", "200", "-"},  // the request is filled in below
      {"", "POST", ptz, "GetStatus", "500", "\"Handler error\""},
      {"", "POST", ptz, "-", "500", "\"Invalid SOAP envelope\""},
      {"GET /onvif/snapshot?profile=profile_0 HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
       "/onvif/snapshot", "-", "200", "-"},
      {"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/nowhere", "-", "404", "-"},
      {"GET /onvif/ptz_service HTTP/1.1\r\nHost: x\r\n\r\n", "GET", ptz, "-", "405", "-"},
      {"GET /onvif/snapshot HTTP/1.1\r\n\r\n", "GET", "/onvif/snapshot", "-", "400", "-"},
  };
  auto post = [&](const std::string& body) {
    return "POST " + ptz +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  requests[0] = post(getStatus("profile_0"));
  requests[1] = post(getStatus("profile_1"));  // a profile without a PTZ head
  requests[2] = post("<not-soap/>");
  // Lines arrive in the order answers finish writing, which a client may see after the next
  // answer; each is found by its peer, the client's own address.
  std::vector<std::string> peers;
  std::vector<std::size_t> sizes;
  for (const std::string& r : requests) {
    RawClient c = s.client();
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    peers.push_back("127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    auto answer = c.roundTrip(r);
    ASSERT_TRUE(answer) << r;
    sizes.push_back(answer->raw.size());
  }
  ASSERT_FALSE(s.stop());  // every answer's line is written before Start returns

  EXPECT_TRUE(logLines(s.output()).empty()) << s.output();
  const std::vector<std::string> lines = logLines(s.log());
  ASSERT_EQ(lines.size(), std::size(cases)) << s.log();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    std::vector<Fields> mine;
    for (const std::string& line : lines)
      if (Fields f = split(line); f.peer == peers[i]) mine.push_back(f);
    ASSERT_EQ(mine.size(), 1u) << peers[i] << "\n" << s.log();
    const Fields& f = mine[0];
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(f.method, c.method);
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.action, c.action);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.bytes, std::to_string(sizes[i]));
    EXPECT_EQ(f.tail, "");
  }
}

// A refused token names the user tried and nothing of its secrets, nor the device's password.
TEST(RequestLog, FailedLoginNamesTheUserAndNoSecret) {
  Config config = DefaultConfig();
  config.Verbose = true;
  config.Username = "admin";
  config.Password = "device-password-42";
  Serving s(config);
  const std::string nonce = "bm9uY2Utc2VjcmV0LTEyMw==";  // "nonce-secret-123"
  const std::string digest = "ZGlnZXN0LXNlY3JldC12YWx1ZQ==";
  const std::string token = "<w:Security xmlns:w=\"" + kSec +
                            "\"><w:UsernameToken><w:Username>intruder</w:Username>"
                            "<w:Password Type=\"PasswordDigest\">" +
                            digest + "</w:Password><w:Nonce>" + nonce +
                            "</w:Nonce><u:Created xmlns:u=\"" + kUtil +
                            "\">2026-01-01T00:00:00Z</u:Created></w:UsernameToken></w:Security>";
  const std::string body = soapRequest(
      "<GetStatus " + kPtz + "><ProfileToken>profile_0</ProfileToken></GetStatus>", token);
  EXPECT_EQ(s.post("/onvif/ptz_service", body).status, 500);
  EXPECT_EQ(s.post("/onvif/ptz_service", getStatus("profile_0")).status, 500);
  ASSERT_FALSE(s.stop());

  const std::vector<std::string> lines = logLines(s.log());
  ASSERT_EQ(lines.size(), 2u) << s.log();
  // In the order the answers finished, which need not be the order they were asked in.
  std::vector<std::string> tails;
  for (const std::string& line : lines) {
    const Fields f = split(line);
    EXPECT_EQ(f.action, "GetStatus") << line;
    EXPECT_EQ(f.reason, "\"Authentication failed\"") << line;
    tails.push_back(f.tail);
  }
  std::sort(tails.begin(), tails.end());
  EXPECT_EQ(tails, (std::vector<std::string>{" user=\"intruder\"", " user=-"}));
  for (const std::string& secret :
       {nonce, std::string("nonce-secret-123"), digest, config.Password}) {
    EXPECT_EQ(s.log().find(secret), std::string::npos) << secret;
    EXPECT_EQ(s.output().find(secret), std::string::npos) << secret;
  }
}

// Without -verbose the console carries the start-up and shutdown lines only, whatever is asked,
// and nothing is logged.
TEST(RequestLog, NothingWrittenWhenOff) {
  Config config = DefaultConfig();
  Serving quiet(config);
  const std::string before = quiet.output();
  EXPECT_EQ(quiet.post("/onvif/ptz_service", getStatus("profile_0")).status, 200);
  EXPECT_EQ(quiet.post("/onvif/ptz_service", getStatus("profile_1")).status, 500);
  EXPECT_EQ(quiet.post("/nowhere", "").status, 404);
  ASSERT_FALSE(quiet.stop());
  EXPECT_EQ(quiet.output(), before + "\n🛑 Shutting down server...\n");
  EXPECT_EQ(quiet.log(), "");
}

// Many clients at once: the log sink is called with one whole line at a time, never two calls at
// once, and every request has its line.
TEST(RequestLog, ConcurrentRequestsGiveWholeLines) {
  Config config = DefaultConfig();
  config.Verbose = true;
  Serving s(config);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<std::string> calls;
  s.server().SetLog([&](std::string_view text) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(text);
    }
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      RawClient c = s.client();
      const std::string body = getStatus("profile_0");
      const std::string request =
          "POST /onvif/ptz_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      for (int i = 0; i < kPerThread; ++i) {
        auto r = c.roundTrip(request);
        if (r && r->status == 200) ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_FALSE(s.stop());
  EXPECT_EQ(answered.load(), kThreads * kPerThread);
  EXPECT_FALSE(overlapped.load());
  std::size_t requestLines = 0;
  for (const std::string& call : calls) {
    EXPECT_EQ(call.find('\n'), call.size() - 1) << call;
    const Fields f = split(call.substr(0, call.size() - 1));
    EXPECT_EQ(f.action, "GetStatus") << call;
    EXPECT_EQ(f.status, "200") << call;
    EXPECT_EQ(f.tail, "") << call;
    ++requestLines;
  }
  EXPECT_EQ(requestLines, static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace vcam::testing
