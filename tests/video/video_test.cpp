// The RTSP streams and snapshots as players see them: ffprobe and ffmpeg (Debian's ffmpeg) and a
// bare RTSP client against a server on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "cli/process.h"
#include "cmd/fleet_configs.h"
#include "runtime/runtime.h"
#include "server/fleet.h"
#include "server/impl.h"
#include "support/device.h"
#include "support/eventually.h"
#include "support/serving.h"
#include "video/rtsp_client.h"
#include "video/video.h"

namespace vcam {
namespace {

using testing::eventually;
using testing::freePort;
using testing::Player;
using testing::probe;
using testing::RtspConnection;
using testing::Serving;
using testing::shell;

// Host and Port keep their defaults here, so a test that calls New itself sets them, as
// ListenFailureLeavesNothingBound does. An empty password, the default, gives the server that the
// tests without credentials play from.
Config rtspConfig(const std::string& password = "") {
  Config c = DefaultConfig();
  c.RTSP = true;
  c.RTSPPort = freePort();
  c.Password = password;
  return c;
}

// `user` is put in front of the host as it stands, so it must bring its own separator:
// "admin:secret@", not "admin:secret". The port is read back from the running server's
// configuration, so the caller need not keep the Config it started with.
std::string url(Serving& s, int stream, const std::string& user = "") {
  return "rtsp://" + user +
         "127.0.0.1:" + std::to_string(s.server().impl().core.config().RTSPPort) + "/stream" +
         std::to_string(stream);
}

// One server serves the whole suite, since starting one per test would cost time. Tests of this
// fixture must therefore leave it as they found it; those that need a password, motion or a stop
// build a Serving of their own.
class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { serving_ = new Serving(rtspConfig()); }
  static void TearDownTestSuite() {
    delete serving_;
    serving_ = nullptr;
  }
  static Serving* serving_;
};
Serving* Streams::serving_ = nullptr;

TEST_F(Streams, EveryProfileOverTcpAndUdpIsH264AtItsSizeAndRate) {
  struct Case {
    int stream;
    const char* transport;
    const char* expected;
  };
  // ffprobe prints the rate as a fraction, so 30 frames a second reads "30/1". Stream 2 has the
  // size of stream 0 but another rate, so a mix-up of the two would show.
  const Case cases[] = {
      {0, "tcp", "codec_name=h264|width=1920|height=1080|r_frame_rate=30/1"},
      {0, "udp", "codec_name=h264|width=1920|height=1080|r_frame_rate=30/1"},
      {1, "tcp", "codec_name=h264|width=1280|height=720|r_frame_rate=30/1"},
      {1, "udp", "codec_name=h264|width=1280|height=720|r_frame_rate=30/1"},
      {2, "tcp", "codec_name=h264|width=1920|height=1080|r_frame_rate=25/1"},
      {2, "udp", "codec_name=h264|width=1920|height=1080|r_frame_rate=25/1"},
  };
  // All at once: six viewers are within the limits, and the file stays quick.
  std::vector<std::future<std::string>> found;
  // launch::async is needed for the probes to overlap: the default policy may put each one off
  // until its get(). The lambda holds a reference to an element of `cases`, which outlives the
  // futures.
  for (const Case& c : cases)
    found.push_back(std::async(std::launch::async,
                               [&] { return probe(url(*serving_, c.stream), c.transport); }));
  // get() blocks until its own probe has ended, so results are compared in table order whichever
  // finishes first.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(found[i].get(), cases[i].expected)
        << "stream" << cases[i].stream << " over " << cases[i].transport;
}

TEST_F(Streams, AFrameDecodes) {
  // The small probesize and zero analyzeduration keep ffmpeg from reading ahead to analyse the
  // stream. Grey raw video is one byte a pixel, so one decoded frame is 1280 * 720 = 921600 bytes,
  // which wc counts.
  const std::string frame =
      shell("timeout 20 ffmpeg -v error -probesize 32 -analyzeduration 0 -rtsp_transport tcp -i '" +
            url(*serving_, 1) + "' -frames:v 1 -f rawvideo -pix_fmt gray - | wc -c");
  EXPECT_EQ(std::atol(frame.c_str()), 1280L * 720L) << frame;
}

TEST_F(Streams, StreamAddressesNameTheRtspPort) {
  const std::string output = serving_->output();
  EXPECT_NE(output.find(url(*serving_, 0) + " (1920x1080 @ 30fps)"), std::string::npos) << output;
  // An address built from a fixed 8554 instead of the configured port would be caught here.
  EXPECT_EQ(output.find(":8554/"), std::string::npos) << output;
}

TEST_F(Streams, SnapshotIsAJpegOfTheProfilesSize) {
  struct Case {
    const char* profile;
    const char* size;
  };
  for (const Case& c : {Case{"profile_0", "1920x1080"}, Case{"profile_1", "1280x720"}}) {
    auto r = serving_->client().roundTrip("GET /onvif/snapshot?profile=" + std::string(c.profile) +
                                          " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << c.profile;
    EXPECT_EQ(r->status, 200);
    ASSERT_NE(r->header("Content-Type"), nullptr);
    EXPECT_EQ(*r->header("Content-Type"), "image/jpeg");
    ASSERT_GT(r->body.size(), 2u);
    EXPECT_EQ(r->body.substr(0, 2), "\xFF\xD8");
    // Named by the process: suites of several builds may run at once on one machine.
    const std::string file =
        ::testing::TempDir() + "vcam_snapshot_" + std::to_string(::getpid()) + ".jpg";
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(r->body.data(), 1, r->body.size(), f);
    std::fclose(f);
    EXPECT_EQ(shell("ffprobe -v error -show_entries stream=codec_name,width,height -of "
                    "csv=p=0:s=x '" +
                    file + "'"),
              std::string("mjpeg") + "x" + c.size + "\n")
        << c.profile;
    std::remove(file.c_str());
  }
}

TEST_F(Streams, SnapshotOfAnUnknownProfileStillGets404) {
  auto r =
      serving_->client().roundTrip("GET /onvif/snapshot?profile=nope HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(RtspAuthentication, WithCredentialsSetRtspWantsThemAndPlaysWithThem) {
  Serving s(rtspConfig("secret"));
  // A failed probe is recognised by the status in the text it returns, so that text has to carry
  // ffprobe's complaint as well as its normal output.
  EXPECT_NE(probe(url(s, 1), "tcp").find("401"), std::string::npos);
  EXPECT_NE(probe(url(s, 1, "admin:wrong@"), "tcp").find("401"), std::string::npos);
  EXPECT_EQ(probe(url(s, 1, "admin:secret@"), "tcp"),
            "codec_name=h264|width=1280|height=720|r_frame_rate=30/1");
  // The challenge is a digest one: the password never crosses the wire in the clear.
  RtspConnection c(static_cast<std::uint16_t>(s.server().impl().core.config().RTSPPort));
  const std::string head = c.request("DESCRIBE", "/stream1", "Accept: application/sdp\r\n");
  EXPECT_EQ(RtspConnection::status(head), 401) << head;
  EXPECT_NE(head.find("WWW-Authenticate: Digest "), std::string::npos) << head;
  // Basic must not be offered even beside Digest, as a client could then choose it and send the
  // password readable.
  EXPECT_EQ(head.find("Basic"), std::string::npos) << head;
  // Refused SETUPs take no viewer's place, even from connections that stay open.
  const auto port = static_cast<std::uint16_t>(s.server().impl().core.config().RTSPPort);
  std::vector<std::unique_ptr<RtspConnection>> strangers;
  // Eight is the number of viewers that fills a stream in TheNinthViewerOfAStreamGets453. If
  // refused SETUPs were counted, these eight would use up /stream1 and the UDP probe at the end
  // would get 453 instead of the picture.
  for (int i = 0; i < 8; ++i) {
    strangers.push_back(std::make_unique<RtspConnection>(port));
    EXPECT_EQ(strangers.back()->setup("/stream1"), 401);
  }
  EXPECT_EQ(s.server().impl().video->viewers(), 0);
  EXPECT_EQ(probe(url(s, 1, "admin:secret@"), "udp"),
            "codec_name=h264|width=1280|height=720|r_frame_rate=30/1");
}

TEST(SnapshotAuthentication, WithCredentialsSetTheSnapshotWantsThem) {
  Serving s(rtspConfig("secret"));
  const std::string target = "/onvif/snapshot?profile=profile_1";
  auto bare = s.client().roundTrip("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  ASSERT_NE(bare->header("WWW-Authenticate"), nullptr);
  // Nothing is told of the profiles before the credentials.
  auto unknown =
      s.client().roundTrip("GET /onvif/snapshot?profile=nope HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without a password the same request gets 404, as SnapshotOfAnUnknownProfileStillGets404 shows.
  // Here the credentials are checked before the profile is looked up, so the answer is 401.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);
  // "admin:secret" in Basic.
  auto basic = s.client().roundTrip("GET " + target +
                                    " HTTP/1.1\r\nHost: x\r\nAuthorization: Basic "
                                    "YWRtaW46c2VjcmV0\r\n\r\n");
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->status, 200);
  EXPECT_EQ(basic->body.substr(0, 2), "\xFF\xD8");
  // Digest as a real client does it, challenge and answer.
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port()) + target;
  // With --digest curl first asks without credentials, then answers the challenge in a second
  // request. The status it prints is that of the last response, so 200 means the digest was
  // accepted and 401 that it was refused.
  EXPECT_EQ(
      shell("curl -s -o /dev/null -w '%{http_code} %{content_type}' --digest -u admin:secret '" +
            base + "'"),
      "200 image/jpeg");
  EXPECT_EQ(shell("curl -s -o /dev/null -w '%{http_code}' --digest -u admin:wrong '" + base + "'"),
            "401");
}

TEST(ViewerLimit, TheNinthViewerOfAStreamGets453) {
  Serving s(rtspConfig());
  const auto port = static_cast<std::uint16_t>(s.server().impl().core.config().RTSPPort);
  // The vector keeps each connection open; a viewer holds its place only while connected, so
  // letting one go out of scope in the loop would free its place and the ninth would get in.
  std::vector<std::unique_ptr<RtspConnection>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<RtspConnection>(port));
    EXPECT_EQ(viewers.back()->setup("/stream0"), 200) << "viewer " << i + 1;
  }
  RtspConnection ninth(port);
  EXPECT_EQ(ninth.setup("/stream0"), 453);
  // Other streams have room of their own.
  RtspConnection other(port);
  EXPECT_EQ(other.setup("/stream1"), 200);
  // A viewer who leaves makes room.
  viewers.front()->close();
  // The server notices a closed connection in its own time. Without waiting for the count to fall
  // from 8 to 7, the next SETUP could still meet a full stream.
  ASSERT_TRUE(eventually([&] { return s.server().impl().video->viewers("/stream0") == 7; }));
  RtspConnection later(port);
  EXPECT_EQ(later.setup("/stream0"), 200);
}

video::Settings smallSettings() {
  video::Settings v;
  v.Host = "127.0.0.1";
  v.Port = freePort();
  for (int i = 0; i < 2; ++i)
    v.Streams.push_back({"/s" + std::to_string(i), "Lens " + std::to_string(i),
                         "source_" + std::to_string(i), 320, 240, 10, 256, 10, 80, "", "", ""});
  return v;
}

// Two viewers fill /s0, so a3 is refused although only two are connected in all. b1 brings the
// total to three, so b2 is refused although /s1 has just one of its two. When a2 tears down, the
// total falls to two and b2 gets in.
TEST(ViewerLimit, PerStreamAndInAll) {
  video::Settings settings = smallSettings();
  settings.MaxViewersPerStream = 2;
  settings.MaxViewers = 3;
  video::Video v(settings);
  ASSERT_FALSE(v.start());
  const auto port = v.port();
  RtspConnection a1(port), a2(port), a3(port), b1(port), b2(port);
  EXPECT_EQ(a1.setup("/s0"), 200);
  EXPECT_EQ(a1.setup("/s0"), 200) << "a second SETUP of one viewer is still one viewer";
  EXPECT_EQ(a2.setup("/s0"), 200);
  EXPECT_EQ(a3.setup("/s0"), 453) << "over the stream's limit";
  EXPECT_EQ(b1.setup("/s1"), 200);
  EXPECT_EQ(b2.setup("/s1"), 453) << "over the limit in all";
  EXPECT_EQ(v.viewers("/s0"), 2);
  EXPECT_EQ(v.viewers(), 3);
  EXPECT_EQ(RtspConnection::status(a2.request("TEARDOWN", "/s0")), 200);
  // The TEARDOWN may be answered before the viewer is taken off the count, so the count is awaited
  // before the next SETUP.
  ASSERT_TRUE(eventually([&] { return v.viewers() == 2; }));
  EXPECT_EQ(b2.setup("/s1"), 200);
}

// The mean absolute difference of two grey frames `apart` frames apart, read from `url`.
double frameChange(const std::string& url, int apart, int width, int height) {
  const std::string frames =
      shell("timeout 20 ffmpeg -v error -probesize 32 -analyzeduration 0 -rtsp_transport tcp -i '" +
            url + "' -vf 'select=eq(n\\,0)+eq(n\\," + std::to_string(apart) +
            ")' -vsync 0 -frames:v 2 -f rawvideo -pix_fmt gray -");
  const std::size_t size = static_cast<std::size_t>(width) * height;
  if (frames.size() != 2 * size) return -1;
  double sum = 0;
  // The bytes go through unsigned char because plain char may be signed: a grey of 200 would then
  // count as -56, and its difference from 100 as 156 instead of 100.
  for (std::size_t i = 0; i < size; ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(frames[i])) -
                    static_cast<unsigned char>(frames[size + i]));
  return sum / static_cast<double>(size);
}

TEST(Motion, ThePictureMovesExactlyWhileItsSourceIsInMotion) {
  video::Video v(smallSettings());
  ASSERT_FALSE(v.start());
  const std::string s0 = "rtsp://127.0.0.1:" + std::to_string(v.port()) + "/s0";
  const double calm = frameChange(s0, 3, 320, 240);
  // Rules out the -1 of a failed read, which would otherwise make the bounds built on `calm`
  // meaningless.
  ASSERT_GE(calm, 0);

  v.setMotion("source_0", true);
  // A source that no stream shows must be accepted without disturbing the others.
  v.setMotion("no_such_source", true);
  EXPECT_TRUE(v.moving("source_0"));
  EXPECT_FALSE(v.moving("source_1"));
  const double moving = frameChange(s0, 3, 320, 240);
  // The bound grows with the calm picture's own change and has a fixed part for when that is near
  // zero: with calm at 0.5, moving must exceed 4.
  EXPECT_GT(moving, 4 * calm + 2) << "calm " << calm << ", moving " << moving;
  // The other lens is not in motion.
  EXPECT_LT(frameChange("rtsp://127.0.0.1:" + std::to_string(v.port()) + "/s1", 3, 320, 240),
            calm + 2);

  v.setMotion("source_0", false);
  EXPECT_FALSE(v.moving("source_0"));
  EXPECT_LT(frameChange(s0, 3, 320, 240), calm + 2);
}

TEST(Motion, TheEventsMotionStateDrivesThePicture) {
  Config c = rtspConfig();
  c.SupportEvents = true;
  Serving s(c);
  const std::string source = s.server().impl().core.config().Profiles[0].VideoSource.Token;
  // Gives 0 when no answer came, so the assertions on 200 fail instead of reading an empty result.
  auto post = [&](const std::string& state) {
    auto r =
        s.client().roundTrip("POST /onvif/control/motion?source=" + source + "&state=" + state +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    return r ? r->status : 0;
  };
  ASSERT_EQ(post("true"), 200);
  // There is no waiting here: once the POST is answered, the video must already have the new
  // state.
  EXPECT_TRUE(s.server().impl().video->moving(source));
  ASSERT_EQ(post("false"), 200);
  EXPECT_FALSE(s.server().impl().video->moving(source));
}

TEST(Motion, AViewerChangesLoopAtAGopBoundary) {
  video::Video v(smallSettings());
  ASSERT_FALSE(v.start());
  // One viewer throughout: calm for its first GOPs, then moving once the source is in motion.
  // Frames 0 and 3, then 40 and 43 (four seconds at 10 fps): the first pair calm, the second not.
  const std::string s0 = "rtsp://127.0.0.1:" + std::to_string(v.port()) + "/s0";
  const std::size_t size = 320 * 240;
  Player player(s0, 44, size);
  std::vector<std::string> frames;
  for (int n = 0; n < 44; ++n) {
    std::string frame = player.next();
    ASSERT_EQ(frame.size(), size) << "frame " << n;
    if (n == 0 || n == 3 || n == 40 || n == 43) frames.push_back(std::move(frame));
    // The player has its first pair: only now is the source in motion.
    if (n == 3) v.setMotion("source_0", true);
  }
  auto change = [&](std::size_t a, std::size_t b) {
    double sum = 0;
    for (std::size_t i = 0; i < size; ++i)
      sum += std::abs(static_cast<int>(static_cast<unsigned char>(frames[a][i])) -
                      static_cast<unsigned char>(frames[b][i]));
    return sum / static_cast<double>(size);
  };
  EXPECT_GT(change(2, 3), 4 * change(0, 1) + 2);
}

// Holds the snapshot thread in a callback until opened: a picture that takes long to make, as
// far as those behind it can tell. Opened when it goes, at the latest; declared after the Video,
// it goes first, so that the Video's stop never waits for it.
class Gate {
 public:
  Gate() = default;
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->opened.notify_all();
  }
  // A callback that tells `then` and waits at the gate; it holds what it waits on.
  video::SnapshotDone holding(video::SnapshotDone then = nullptr) {
    return [state = state_, then = std::move(then)](Result<std::string> jpeg) {
      if (then) then(std::move(jpeg));
      std::unique_lock lock(state->mutex);
      state->opened.wait(lock, [&] { return state->open; });
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Snapshot results as they come, from any thread. Declared before the Video, which may still
// tell it of the snapshots it ends.
class Results {
 public:
  video::SnapshotDone collect() {
    return [this](Result<std::string> jpeg) {
      std::lock_guard lock(mutex_);
      got_.push_back(std::move(jpeg));
      arrived_.notify_all();
    };
  }
  // The first `n` results once they are in; fewer only when a fault keeps them away (the wait
  // is bounded so that the test fails rather than hangs; it is not measured).
  std::vector<Result<std::string>> first(std::size_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return got_.size() >= n; });
    return {got_.begin(), got_.begin() + static_cast<std::ptrdiff_t>(std::min(n, got_.size()))};
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Result<std::string>> got_;
};

bool isJpeg(const Result<std::string>& r) { return r && r->starts_with("\xFF\xD8"); }

TEST(Snapshots, BeyondTheBoundOneIsRefusedAtOnceAndTheHeldOnesAllArrive) {
  Results results, unknown, after;
  video::Video v(smallSettings());
  ASSERT_FALSE(v.start());
  Gate gate;
  ASSERT_TRUE(v.snapshot("/s0", gate.holding(results.collect())));
  for (int i = 1; i < video::kMaxSnapshotsInFlight; ++i)
    ASSERT_TRUE(v.snapshot(i % 2 ? "/s1" : "/s0", results.collect())) << i;
  EXPECT_EQ(v.snapshotsInFlight(), video::kMaxSnapshotsInFlight);
  EXPECT_FALSE(v.snapshot("/s1", [](const Result<std::string>&) { ADD_FAILURE() << "called"; }));
  // An unknown mount is told at once, whatever is in flight.
  ASSERT_TRUE(v.snapshot("/nope", unknown.collect()));
  ASSERT_EQ(unknown.first(1).size(), 1u);
  EXPECT_FALSE(unknown.first(1)[0]);

  gate.open();
  const auto made = results.first(video::kMaxSnapshotsInFlight);
  ASSERT_EQ(made.size(), static_cast<std::size_t>(video::kMaxSnapshotsInFlight));
  for (const auto& r : made) EXPECT_TRUE(isJpeg(r));
  ASSERT_TRUE(v.snapshot("/s1", after.collect())) << "room again";
  ASSERT_EQ(after.first(1).size(), 1u);
  EXPECT_TRUE(isJpeg(after.first(1)[0]));
}

TEST(Snapshots, StopEndsTheWaitingOnesWithAnErrorAndFinishesTheOneBeingMade) {
  Results made, waiting, late;
  video::Video v(smallSettings());
  ASSERT_FALSE(v.start());
  Gate gate;
  ASSERT_TRUE(v.snapshot("/s0", gate.holding(made.collect())));
  ASSERT_EQ(made.first(1).size(), 1u);  // being made: the thread is in its callback
  for (int i = 1; i < video::kMaxSnapshotsInFlight; ++i)
    ASSERT_TRUE(v.snapshot("/s1", waiting.collect()));
  auto stopped = std::async(std::launch::async, [&] { v.stop(); });
  // The waiting ones end before stop waits for the one in its callback.
  const auto ended = waiting.first(video::kMaxSnapshotsInFlight - 1);
  EXPECT_EQ(ended.size(), static_cast<std::size_t>(video::kMaxSnapshotsInFlight - 1));
  for (const auto& r : ended) EXPECT_FALSE(r);
  gate.open();
  stopped.get();
  EXPECT_TRUE(isJpeg(made.first(1)[0]));
  EXPECT_EQ(v.snapshotsInFlight(), 0);
  ASSERT_TRUE(v.snapshot("/s0", late.collect()));
  ASSERT_EQ(late.first(1).size(), 1u);
  EXPECT_FALSE(late.first(1)[0]) << "stopped: told at once";
}

std::string deviceInformation() {
  const std::string body =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
      "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>"
      "</s:Body></s:Envelope>";
  return "POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/soap+xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kSnapshot = "GET /onvif/snapshot?profile=profile_1 HTTP/1.1\r\nHost: x\r\n\r\n";

// The snapshot thread held in a callback, and `count` snapshots asked for over HTTP behind it,
// each on its own connection, until all of them are in flight. Declared after the Serving.
struct HeldSnapshots {
  HeldSnapshots(Serving& s, int count) {
    video::Video& video = *s.server().impl().video;
    EXPECT_TRUE(video.snapshot("/stream1", gate.holding()));
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<testing::RawClient>(s.port()));
      EXPECT_TRUE(clients.back()->send(kSnapshot));
    }
    EXPECT_TRUE(eventually([&] { return video.snapshotsInFlight() == count + 1; }));
  }

  std::vector<std::unique_ptr<testing::RawClient>> clients;
  Gate gate;
};

TEST(SnapshotRoute, HeldSnapshotsStallNoOtherRequestAndOneBeyondTheBoundGets503) {
  Serving s(rtspConfig());
  HeldSnapshots held(s, video::kMaxSnapshotsInFlight - 1);
  auto info = s.client().roundTrip(deviceInformation());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_NE(info->body.find("<Manufacturer>Corvix</Manufacturer>"), std::string::npos)
      << info->body;

  auto busy = s.client().roundTrip(kSnapshot);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  ASSERT_NE(busy->header("Retry-After"), nullptr);
  EXPECT_EQ(*busy->header("Retry-After"), "1");
  ASSERT_NE(busy->header("Content-Type"), nullptr);
  EXPECT_EQ(*busy->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(busy->body, "Too many snapshots in progress\n");

  held.gate.open();
  for (auto& c : held.clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(isJpeg(r->body));
    ASSERT_NE(r->header("Content-Length"), nullptr);
    EXPECT_EQ(*r->header("Content-Length"), std::to_string(r->body.size()));
  }
  // The HEAD of a snapshot is still its GET without the body.
  auto head = s.client().roundTrip(
      "HEAD /onvif/snapshot?profile=profile_1 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  ASSERT_NE(head->header("Content-Type"), nullptr);
  EXPECT_EQ(*head->header("Content-Type"), "image/jpeg");
}

TEST(SnapshotRoute, ShutdownAnswersTheWaitingSnapshotsAndEnds) {
  Serving s(rtspConfig());
  HeldSnapshots held(s, video::kMaxSnapshotsInFlight - 1);
  auto stopped = std::async(std::launch::async, [&] { return s.stop(); });
  for (auto& c : held.clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Snapshot failed\n");
  }
  held.gate.open();
  EXPECT_FALSE(stopped.get());
}

TEST(Stop, WithViewersPlayingEndsAndClosesThem) {
  Serving s(rtspConfig());
  const auto port = static_cast<std::uint16_t>(s.server().impl().core.config().RTSPPort);
  std::vector<std::unique_ptr<RtspConnection>> viewers;
  for (int i = 0; i < 3; ++i) {
    viewers.push_back(std::make_unique<RtspConnection>(port));
    const std::string mount = "/stream" + std::to_string(i);
    ASSERT_EQ(viewers.back()->setup(mount), 200);
    ASSERT_EQ(RtspConnection::status(viewers.back()->request("PLAY", mount)), 200);
    // Reading 20000 bytes proves that media is being sent, so the stop below meets three viewers
    // in mid-stream, one on each stream, and not merely three idle connections.
    EXPECT_GE(viewers.back()->drain(20000), 20000u) << "the stream flows";
  }
  EXPECT_FALSE(s.stop());
  for (auto& v : viewers) EXPECT_TRUE(v->closedByServer());
}

TEST(Start, ARtspPortThatIsTakenIsOneErrorLineAndStatusOne) {
  video::Video holder(smallSettings());
  ASSERT_FALSE(holder.start());
  const std::string taken = std::to_string(holder.port());
  auto r = testing::runVcamd(
      {"-rtsp", "-host", "127.0.0.1", "-port", std::to_string(freePort()), "-rtsp-port", taken});
  EXPECT_EQ(testing::exitCode(r.status), 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("Server error: rtsp: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

TEST(Start, ListenFailureLeavesNothingBound) {
  video::Video holder(smallSettings());
  ASSERT_FALSE(holder.start());
  Config c = rtspConfig();
  c.Host = "127.0.0.1";
  c.Port = freePort();
  c.RTSPPort = holder.port();
  auto server = New(std::make_shared<const Config>(c));
  // Listen gives an error that tests true on failure. BoundPort must be 0 afterwards, so a caller
  // does not take the HTTP side for listening when RTSP could not start.
  EXPECT_TRUE(server->Listen());
  EXPECT_EQ(server->BoundPort(), 0);
}

TEST(Options, RtspPortDrivesTheAddressesAndIsChecked) {
  auto info = testing::runVcamd({"-info", "-rtsp-port", "9554"});
  EXPECT_EQ(testing::exitCode(info.status), 0);
  EXPECT_NE(info.out.find("rtsp://localhost:9554/stream0"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("8554"), std::string::npos) << info.out;
  // 0 and 65536 lie just outside the accepted range at either end, and -1 checks that a negative
  // number is refused rather than wrapped into range.
  for (const char* bad : {"0", "65536", "-1"}) {
    auto r = testing::runVcamd({"-rtsp-port", bad});
    EXPECT_EQ(testing::exitCode(r.status), 1) << bad;
    EXPECT_NE(r.err.find("RTSP port must be between 1 and 65535"), std::string::npos) << r.err;
  }
}

// A fleet's cameras on the one RTSP server: each camera's streams under its own number, and
// cameras of one template sharing the loops (the picture names the profile, not the camera).
// A changed encoder is what a new viewer then gets: its size, its frame rate and a key frame every
// GOP.
TEST(EncoderChange, ANewViewerSeesTheNewRateGopAndProfile) {
  Serving s(rtspConfig());
  const std::string tt = "http://www.onvif.org/ver10/schema";
  const std::string change =
      "<SetVideoEncoderConfiguration xmlns=\"http://www.onvif.org/ver10/media/wsdl\">"
      "<Configuration token=\"profile_0_encoder\"><Resolution xmlns=\"" +
      tt + "\"><Width>640</Width><Height>360</Height></Resolution><RateControl xmlns=\"" + tt +
      "\"><FrameRateLimit>15</FrameRateLimit></RateControl><H264 xmlns=\"" + tt +
      "\"><GovLength>10</GovLength><H264Profile>Baseline</H264Profile></H264></Configuration>"
      "</SetVideoEncoderConfiguration>";
  ASSERT_EQ(s.post("/onvif/media_service", testing::soapRequest(change)).status, 200);
  EXPECT_EQ(probe(url(s, 0), "tcp"), "codec_name=h264|width=640|height=360|r_frame_rate=15/1");
  // The key frames among the first 25 packets.
  const std::string flags = shell(
      "timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -read_intervals "
      "%+#25 -show_entries packet=flags -of csv=p=0 '" +
      url(s, 0) + "'");
  std::vector<int> keys;
  int packet = 0;
  std::istringstream lines(flags);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] == 'K') keys.push_back(packet);
    ++packet;
  }
  EXPECT_EQ(keys, (std::vector<int>{0, 10, 20})) << flags;
  EXPECT_EQ(shell("timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
                  "-show_entries stream=profile -of csv=p=0 '" +
                  url(s, 0) + "'"),
            "Constrained Baseline\n");
  // The other streams are as they were.
  EXPECT_EQ(probe(url(s, 1), "tcp"), "codec_name=h264|width=1280|height=720|r_frame_rate=30/1");
}

TEST(FleetStreams, TwoCamerasStreamsPlayAndShareOneLoop) {
  cli::ConfigOptions o;
  o.host = "127.0.0.1";
  o.port = freePort();
  o.rtsp = true;
  o.rtspPort = freePort();
  o.profiles = 1;
  // Two cameras on two ports of their own: the second port is whatever is free next to none.
  auto configs = cli::fleetConfigs(o, 2, 0);
  auto second = std::make_shared<Config>(*configs[1]);
  second->Port = freePort();
  configs[1] = second;
  auto runtime = std::make_shared<Runtime>(2);
  {
    Fleet fleet(configs, runtime);
    ASSERT_FALSE(fleet.Listen());
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(o.rtspPort);
    EXPECT_EQ(probe(base + "/cam0/stream0", "tcp"),
              "codec_name=h264|width=1920|height=1080|r_frame_rate=30/1");
    EXPECT_EQ(probe(base + "/cam1/stream0", "tcp"),
              "codec_name=h264|width=1920|height=1080|r_frame_rate=30/1");
    EXPECT_EQ(fleet.camera(0).impl().video->loops(), 1) << "one loop for both cameras";
    EXPECT_NE(probe(base + "/stream0", "tcp").find("404"), std::string::npos)
        << "a fleet's streams are under their cameras";
    // Each camera hands out its own address.
    EXPECT_EQ(fleet.camera(1).impl().core.streams().at("profile_0").StreamURI,
              base + "/cam1/stream0");
  }
  runtime->stop();
}

}  // namespace
}  // namespace vcam
