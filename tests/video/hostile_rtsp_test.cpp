// RTSP against hostile and careless clients, with GStreamer behind the front: what a connection
// may send is bounded before GStreamer reads it, silent and stalled connections end, connections
// are capped, and a viewer's slot goes with its session. Each case is followed by a well-behaved
// client being answered.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/descriptors.h"
#include "support/descriptor_limit.h"
#include "support/device.h"
#include "support/eventually.h"
#include "support/serving.h"
#include "video/rtsp_client.h"
#include "video/rtsp_front.h"
#include "video/video.h"

namespace vcam {
namespace {

using testing::eventually;
using testing::freePort;
using testing::RtspConnection;

video::Settings hostileSettings() {
  video::Settings v;
  v.Host = "127.0.0.1";
  v.Port = freePort();
  v.ServerName = "Corvix Virtual Multi-Lens Camera";
  v.ReadTimeout = 1;
  v.SessionTimeout = 1;
  v.MaxViewersPerStream = 1;
  v.Streams.push_back({"/s0", "Lens 0", "source_0", 320, 240, 10, 256, 10, 80, "", "", ""});
  return v;
}

// A raw connection: what it sends and, once the server is done with it, all it was sent.
class Raw {
 public:
  explicit Raw(std::uint16_t port) : c_(port) {}
  bool send(std::string_view bytes) {
    return ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes (or the client's ten-second guard passes).
  std::string untilClosed() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  RtspConnection& connection() { return c_; }

 private:
  int fd() { return c_.fd(); }
  RtspConnection c_;
};

class HostileRtsp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(video.start()); }
  bool healthy() {
    RtspConnection other(video.port());
    return RtspConnection::status(other.request("OPTIONS", "/s0")) == 200;
  }
  video::Video video{hostileSettings()};
};

TEST_F(HostileRtsp, ABodyOverTheBoundIsRefusedBeforeItIsHeld) {
  Raw c(video.port());
  ASSERT_TRUE(
      c.send("SET_PARAMETER rtsp://127.0.0.1/s0 RTSP/1.0\r\nCSeq: 1\r\n"
             "Content-Length: 400000000\r\n\r\n"));
  c.send(std::string(64 * 1024, 'x'));  // may fail: the close can come first
  const std::string answer = c.untilClosed();
  EXPECT_EQ(answer.rfind("RTSP/1.0 413 Request Entity Too Large\r\nCSeq: 1\r\n", 0), 0) << answer;
  EXPECT_NE(answer.find("Server: Corvix Virtual Multi-Lens Camera\r\n"), std::string::npos);
  EXPECT_TRUE(healthy());
}

TEST_F(HostileRtsp, AnEndlessLineIsCutAndStallsNobody) {
  Raw c(video.port());
  ASSERT_TRUE(c.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-Long: "));
  // The sender keeps going while another client is answered, until the server closes on it.
  std::thread flood([&] {
    const std::string chunk(16 * 1024, 'a');
    for (int i = 0; i < 4096 && c.send(chunk); ++i) {
    }
  });
  EXPECT_TRUE(healthy());
  flood.join();
  EXPECT_EQ(c.untilClosed().rfind("RTSP/1.0 400 Bad Request\r\nCSeq: 1\r\n", 0), 0);
}

TEST_F(HostileRtsp, SilentAndStalledConnectionsEndAtTheDeadlineAndIdleOnesStay) {
  Raw silent(video.port()), stalled(video.port()), idle(video.port());
  ASSERT_TRUE(stalled.send("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n"));
  EXPECT_EQ(RtspConnection::status(idle.connection().request("OPTIONS", "/s0")), 200);
  EXPECT_EQ(silent.untilClosed(), "");
  EXPECT_EQ(stalled.untilClosed(), "");
  // A connection between requests has no deadline: well past it, it is still served.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(RtspConnection::status(idle.connection().request("OPTIONS", "/s0")), 200);
}

TEST_F(HostileRtsp, ConnectionsAreCappedAndANewcomerBeyondIsClosedAtOnce) {
  std::vector<std::unique_ptr<RtspConnection>> open;
  for (int i = 0; i < video::Settings{}.MaxConnections; ++i) {
    open.push_back(std::make_unique<RtspConnection>(video.port()));
    ASSERT_EQ(RtspConnection::status(open.back()->request("OPTIONS", "/s0")), 200) << i;
  }
  RtspConnection beyond(video.port());
  EXPECT_EQ(beyond.request("OPTIONS", "/s0"), "");
  EXPECT_TRUE(beyond.closedByServer());
  open.front()->close();
  EXPECT_TRUE(eventually([&] { return healthy(); }));
}

TEST_F(HostileRtsp, AViewersSlotGoesWithItsSessionEvenWhileItsConnectionStays) {
  RtspConnection first(video.port()), second(video.port());
  EXPECT_EQ(first.setup("/s0"), 200);
  EXPECT_EQ(second.setup("/s0"), 453) << "one viewer per stream here";
  // The first never plays and never speaks again: its session lapses, and its slot with it.
  ASSERT_TRUE(eventually([&] { return video.viewers("/s0") == 0; }));
  EXPECT_EQ(second.setup("/s0"), 200);
}

// With a descriptor limit of 256, RTSP's share is 56 descriptors: 18 connections of three each.
// A flood of RTSP connections takes no more, each one beyond is closed at once, and HTTP is
// answered throughout from its own share.
TEST(RtspDescriptors, AFloodOfConnectionsTakesOnlyRtspsShare) {
  constexpr rlim_t kLimit = 256;
  const std::size_t held = DescriptorBudget(kLimit).share(Surface::Rtsp) / 3;
  Config c = DefaultConfig();
  c.RTSP = true;
  c.RTSPPort = freePort();
  bool lowered = false;
  auto serving = testing::underDescriptorLimit(
      kLimit, lowered, [&] { return std::make_unique<testing::Serving>(c); });
  ASSERT_TRUE(lowered);
  const auto port = static_cast<std::uint16_t>(serving->server().impl().core.config().RTSPPort);

  std::vector<std::unique_ptr<RtspConnection>> flood;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < 4 * held; ++i) {
    flood.push_back(std::make_unique<RtspConnection>(port));
    if (RtspConnection::status(flood.back()->request("OPTIONS", "/stream0")) == 200) ++answered;
  }
  EXPECT_EQ(answered, held);
  const std::string info = "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                           std::to_string(testing::soapRequest("<GetDeviceInformation/>").size()) +
                           "\r\n\r\n" + testing::soapRequest("<GetDeviceInformation/>");
  auto r = serving->client().roundTrip(info);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // One that leaves makes room for the next.
  flood.front()->close();
  EXPECT_TRUE(eventually([&] {
    RtspConnection next(port);
    return RtspConnection::status(next.request("OPTIONS", "/stream0")) == 200;
  }));
}

TEST(RtspNames, TheServerAndTheRealmNameTheDevice) {
  video::Settings settings = hostileSettings();
  settings.Streams[0].Username = "admin";
  settings.Streams[0].Password = "secret";
  video::Video v(settings);
  ASSERT_FALSE(v.start());
  RtspConnection c(v.port());
  const std::string options = c.request("OPTIONS", "/s0");
  EXPECT_NE(options.find("\r\nServer: Corvix Virtual Multi-Lens Camera\r\n"), std::string::npos)
      << options;
  EXPECT_EQ(options.find("GStreamer"), std::string::npos) << options;
  const std::string describe = c.request("DESCRIBE", "/s0");
  EXPECT_EQ(RtspConnection::status(describe), 401);
  EXPECT_NE(describe.find("realm=\"Corvix Virtual Multi-Lens Camera\""), std::string::npos)
      << describe;
}

}  // namespace
}  // namespace vcam
