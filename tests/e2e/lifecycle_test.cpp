#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/device.h"
#include "support/serving.h"

namespace vcam {
namespace {

using testing::Serving;
using testing::soapRequest;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(Lifecycle, StartUpLinesThenShutdownLine) {
  Serving s(DefaultConfig());
  const std::string addr = "127.0.0.1:" + std::to_string(s.port());
  EXPECT_FALSE(s.stop());
  EXPECT_EQ(
      s.output(),
      "🎥 ONVIF Server starting on " + addr +
          "\n"
          "📡 Device Service: http://" +
          addr +
          "/onvif/device_service\n"
          "🎬 Media Service: http://" +
          addr +
          "/onvif/media_service\n"
          "🎮 PTZ Service: http://" +
          addr +
          "/onvif/ptz_service\n"
          "📷 Imaging Service: http://" +
          addr +
          "/onvif/imaging_service\n"
          "\n🌐 Virtual Camera Profiles:\n"
          "   [1] Main Camera - High Quality - rtsp://127.0.0.1:8554/stream0 (1920x1080 @ 30fps)\n"
          "   [2] Wide Angle Camera - rtsp://127.0.0.1:8554/stream1 (1280x720 @ 30fps)\n"
          "   [3] Telephoto Camera - rtsp://127.0.0.1:8554/stream2 (1920x1080 @ 25fps)\n"
          "\n✅ Server is ready!\n\n"
          "\n🛑 Shutting down server...\n");
}

TEST(Lifecycle, OptionalServicesLeaveTheirLinesOut) {
  Config c = DefaultConfig();
  c.SupportPTZ = c.SupportImaging = false;
  c.Profiles.clear();
  Serving s(c);
  EXPECT_EQ(s.post("/onvif/ptz_service", soapRequest("<GetStatus/>")).status, 404);
  EXPECT_FALSE(s.stop());
  const std::string out = s.output();
  EXPECT_EQ(out.find("PTZ Service"), std::string::npos);
  EXPECT_EQ(out.find("Imaging Service"), std::string::npos);
  EXPECT_NE(out.find("/media_service\n\n🌐 Virtual Camera Profiles:\n\n✅ Server is ready!"),
            std::string::npos);
}

// Start returns a listen failure itself, without a stop request and before a single line.
TEST(Lifecycle, ListenFailureReturnsAtOnceWithoutALine) {
  Serving first(DefaultConfig());
  struct Case {
    std::string host;
    std::int64_t port;
    std::string error;
  };
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  const Case cases[] = {
      {"127.0.0.1", first.port(), "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", 65536, "listen tcp: address 65536: invalid port"},
      {"127.0.0.1", -1, "listen tcp: address -1: invalid port"},
      {"192.0.2.1", 0, "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& tc : cases) {
    Config c = DefaultConfig();
    c.Host = tc.host;
    c.Port = tc.port;
    auto server = New(std::make_shared<const Config>(c));
    std::string out;
    server->SetOutput([&](std::string_view s) { out += s; });
    std::stop_source never;
    EXPECT_EQ(server->Start(never.get_token()).message(), tc.error) << tc.port;
    EXPECT_EQ(out, "") << tc.port;
    EXPECT_EQ(server->BoundPort(), 0) << tc.port;
    // Listen reports the same, and a failed Listen leaves nothing half-open behind.
    EXPECT_EQ(server->Listen().message(), tc.error) << tc.port;
    EXPECT_EQ(server->Listen().message(), tc.error) << tc.port;
  }
}

// Listen binds before anything is printed; Start then serves on that listener.
TEST(Lifecycle, ListenThenStartServesTheBoundPort) {
  Config c = DefaultConfig();
  c.Host = "127.0.0.1";
  c.Port = 0;
  auto server = New(std::make_shared<const Config>(c));
  std::mutex mutex;
  std::string out;
  server->SetOutput([&](std::string_view s) {
    std::lock_guard lock(mutex);
    out += s;
  });
  ASSERT_FALSE(server->Listen());
  const std::uint16_t port = server->BoundPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server->Listen().message(), "http: server already listening");
  EXPECT_EQ(server->BoundPort(), port);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(out, "");
  }
  // Connections made before Start wait in the backlog and are answered once it serves.
  testing::RawClient early(port);
  const std::string body = soapRequest("<GetDeviceInformation/>");
  ASSERT_TRUE(early.send(post("/onvif/device_service", body)));

  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] { return server->Start(stop.get_token()); });
  auto r = early.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(server->BoundPort(), port);
  stop.request_stop();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(server->BoundPort(), 0);
  std::lock_guard lock(mutex);
  EXPECT_NE(out.find("🎥 ONVIF Server starting on 127.0.0.1:0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n✅ Server is ready!\n\n\n🛑 Shutting down server...\n"),
            std::string::npos)
      << out;
}

TEST(Lifecycle, StopBeforeStartTakesTheShutdownPath) {
  auto server = New();
  std::string out;
  server->SetOutput([&](std::string_view s) { out += s; });
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(server->Start(stop.get_token()));
  EXPECT_NE(out.find("🛑 Shutting down server..."), std::string::npos);
}

TEST(Lifecycle, RequestInFlightCompletesBeforeStartReturns) {
  Serving s(DefaultConfig());
  auto c = s.client();
  const std::string body = soapRequest("<GetDeviceInformation/>");
  // The interim answer proves the server holds the request before the stop comes.
  ASSERT_TRUE(
      c.send("POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  ASSERT_EQ(interim->status, 100);
  auto idle = s.client();
  ASSERT_TRUE(idle.roundTrip(post("/onvif/device_service", body)));  // now idle between requests
  auto stopped = std::async(std::launch::async, [&] { return s.stop(); });
  EXPECT_TRUE(idle.closedByPeer());
  ASSERT_TRUE(c.send(body));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<Manufacturer>Corvix</Manufacturer>"), std::string::npos);
  EXPECT_FALSE(stopped.get());
}

// The answers over HTTP are the endpoint's bytes, with the HTTP framing around them.
TEST(OverHttp, AnswersFaultsAndCredentials) {
  Config c = DefaultConfig();
  c.Username = "admin";
  c.Password = "secret";
  Serving s(c);
  auto dt = s.post("/onvif/device_service", soapRequest("<GetSystemDateAndTime/>"));
  EXPECT_EQ(dt.status, 200);
  ASSERT_TRUE(dt.header("Content-Type"));
  EXPECT_EQ(*dt.header("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_TRUE(dt.header("Date"));
  EXPECT_TRUE(dt.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Envelope"));
  EXPECT_TRUE(dt.body.ends_with("</Envelope>"));

  auto denied = s.post("/onvif/device_service", soapRequest("<GetDeviceInformation/>"));
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(testing::faultReason(denied.body), "Authentication failed");

  auto c2 = s.client();
  auto get = c2.roundTrip("GET /onvif/device_service HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "Method not allowed\n");
  EXPECT_EQ(*get->header("X-Content-Type-Options"), "nosniff");

  // Over the body limit: answered with the fault before the client finishes sending.
  auto big = s.client();
  ASSERT_TRUE(big.send("POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(5 * 1024 * 1024) + "\r\n\r\n<Envelope"));
  auto tooBig = big.read();
  ASSERT_TRUE(tooBig);
  EXPECT_EQ(testing::faultReason(tooBig->body), "Failed to read request body");
  EXPECT_TRUE(big.closedByPeer());

  auto snap = s.client().roundTrip(
      "HEAD /onvif/snapshot?profile=profile%5F0 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, 200);
  EXPECT_EQ(*snap->header("Content-Type"), "image/jpeg");
  EXPECT_EQ(*snap->header("Content-Length"), "0");
}

TEST(OverHttp, ManyClientsOnKeepAliveConnections) {
  Serving s(DefaultConfig());
  const std::string body = soapRequest("<GetDeviceInformation/>");
  const std::string request = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::future<int>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      auto c = s.client();
      int ok = 0;
      for (int k = 0; k < 100; ++k) {
        auto r = c.roundTrip(request);
        if (r && r->status == 200 &&
            r->body.find("<Model>Virtual Multi-Lens Camera</Model>") != std::string::npos)
          ++ok;
      }
      return ok;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 100);
}

}  // namespace
}  // namespace vcam
