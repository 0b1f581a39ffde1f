// The focus lens as clients watch it: GetStatus while a move settles and after, Stop, the move
// options against what Move takes, the service's capabilities, and their faults.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "imaging/requests.h"
#include "support/device.h"
#include "support/serving.h"
#include "xml/reader.h"
#include "xml/writer.h"

namespace vcam {
namespace {

using testing::imaging::call;
using testing::imaging::kNs;
using testing::imaging::kPath;
using testing::imaging::token;

std::string focusMove(const std::string& focus, const std::string& t = "video_source_0") {
  return call("Move", token(t) + focus);
}
std::string absolute(const std::string& position) {
  return "<Focus><Absolute><Position>" + position + "</Position></Absolute></Focus>";
}
std::string relative(const std::string& distance) {
  return "<Focus><Relative><Distance>" + distance + "</Distance></Relative></Focus>";
}
std::string continuous(const std::string& speed) {
  return "<Focus><Continuous><Speed>" + speed + "</Speed></Continuous></Focus>";
}
const std::string kStop = "stop";  // a step that sends Stop instead of a Move

// Holds the device's timer thread in a job of its own until released, so that a settle armed
// meanwhile cannot run: what a test reads in between is the state before any settle, whatever the
// machine's speed. Declared after the Device, so that it lets go before the runtime stops.
class HeldTimers {
 public:
  explicit HeldTimers(Runtime& runtime) : runtime_(runtime) {
    boost::asio::post(runtime_.executor(), [gate = gate_.get_future().share()] { gate.wait(); });
  }
  ~HeldTimers() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
  }

  // Releases, then returns once every settle armed so far has run: a marker timer on the same
  // thread, due after all of them, completes after them.
  void drain() {
    release();
    std::promise<void> done;
    boost::asio::steady_timer marker(runtime_.executor(), std::chrono::milliseconds(600));
    marker.async_wait([&done](const boost::system::error_code&) { done.set_value(); });
    done.get_future().wait();
  }

 private:
  Runtime& runtime_;
  std::promise<void> gate_;
  bool released_ = false;
};

struct Status {
  std::string position;
  std::string moveStatus;
};

Status status(testing::Device& dev, const std::string& source = "video_source_0") {
  const testing::Reply r = dev.post(kPath, call("GetStatus", token(source)));
  EXPECT_EQ(r.status, 200) << r.body;
  const testing::Answer a = testing::response(r.body, "GetStatusResponse", kNs);
  EXPECT_EQ(a.names(), std::vector<std::string>{"Status"});
  EXPECT_EQ(a.names("Status"), std::vector<std::string>{"FocusStatus20"});
  EXPECT_EQ(a.names("Status/FocusStatus20"), (std::vector<std::string>{"Position", "MoveStatus"}));
  return {a.text("Status/FocusStatus20/Position"), a.text("Status/FocusStatus20/MoveStatus")};
}

TEST(ImagingStatus, FreshSourcesAreIdleAtTheMiddle) {
  testing::Device dev;
  for (const char* source : {"video_source_0", "video_source_1", "video_source_2"}) {
    SCOPED_TRACE(source);
    const Status s = status(dev, source);
    EXPECT_EQ(s.position, "0.5");
    EXPECT_EQ(s.moveStatus, "IDLE");
  }
}

struct StatusCase {
  const char* name;
  std::vector<std::string> steps;  // Focus parts of successive moves, or kStop
  const char* position;
  const char* whileSettling;  // before any settle can run
  const char* afterSettles;   // once every settle has run
};

TEST(ImagingStatus, MovingUntilTheSettleOrAStop) {
  const std::vector<StatusCase> cases = {
      {"absolute", {absolute("0.25")}, "0.25", "MOVING", "IDLE"},
      {"absolute out of the lens range", {absolute("3")}, "3", "MOVING", "IDLE"},
      {"relative, clamped", {relative("0.7")}, "1", "MOVING", "IDLE"},
      {"relative of nothing still moves", {relative("0")}, "0.5", "MOVING", "IDLE"},
      // A continuous move has no settle: it goes on until a Stop.
      {"continuous", {continuous("-0.5")}, "0.5", "MOVING", "MOVING"},
      {"continuous then stop", {continuous("0.5"), kStop}, "0.5", "IDLE", "IDLE"},
      {"continuous at speed 0 stops", {continuous("0.5"), continuous("0")}, "0.5", "IDLE", "IDLE"},
      {"absolute then stop keeps the position", {absolute("0.25"), kStop}, "0.25", "IDLE", "IDLE"},
      // The earlier move's settle must not end the continuous move that replaced it.
      {"absolute then continuous", {absolute("0.25"), continuous("1")}, "0.25", "MOVING", "MOVING"},
      {"continuous then absolute settles",
       {continuous("1"), absolute("0.1")},
       "0.1",
       "MOVING",
       "IDLE"},
      {"stop then move", {kStop, relative("-0.2")}, "0.3", "MOVING", "IDLE"},
      {"stop when idle", {kStop}, "0.5", "IDLE", "IDLE"},
      {"empty focus", {"<Focus/>"}, "0.5", "IDLE", "IDLE"},
      {"no focus", {""}, "0.5", "IDLE", "IDLE"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Device dev;
    HeldTimers held(*dev.server().impl().runtime);
    for (const std::string& step : c.steps) {
      const testing::Reply r =
          dev.post(kPath, step == kStop ? call("Stop", token("video_source_0")) : focusMove(step));
      EXPECT_EQ(r.status, 200) << r.body;
      const char* answer = step == kStop ? "StopResponse" : "MoveResponse";
      EXPECT_TRUE(testing::isEmptyResponse(testing::read(r.body), answer, kNs)) << r.body;
    }
    Status s = status(dev);
    EXPECT_EQ(s.position, c.position);
    EXPECT_EQ(s.moveStatus, c.whileSettling);
    held.drain();
    s = status(dev);
    EXPECT_EQ(s.position, c.position);
    EXPECT_EQ(s.moveStatus, c.afterSettles);
    // Only the moved source moves.
    EXPECT_EQ(status(dev, "video_source_1").moveStatus, "IDLE");
    EXPECT_EQ(status(dev, "video_source_1").position, "0.5");
  }
}

TEST(ImagingStatus, StopEndsAContinuousMoveForGood) {
  testing::Device dev;
  ASSERT_EQ(dev.post(kPath, focusMove(continuous("1"))).status, 200);
  EXPECT_EQ(status(dev).moveStatus, "MOVING");
  ASSERT_EQ(dev.post(kPath, call("Stop", token("video_source_0"))).status, 200);
  EXPECT_EQ(status(dev).moveStatus, "IDLE");
  EXPECT_EQ(dev.server().impl().imaging.sources().at("video_source_0").Focus.Moving, false);
}

// Every advertised bound is a move that Move carries out, and a value past the bounds (which no
// xs:float can hold) is refused with nothing changed.
TEST(ImagingMoveOptions, BoundsAreWhatMoveTakes) {
  testing::Device dev;
  const testing::Reply r = dev.post(kPath, call("GetMoveOptions", token("video_source_0")));
  ASSERT_EQ(r.status, 200) << r.body;
  const testing::Answer a = testing::response(r.body, "GetMoveOptionsResponse", kNs);
  const testing::Node options = a.at("MoveOptions");
  EXPECT_EQ(options.names(), (std::vector<std::string>{"Absolute", "Relative", "Continuous"}));
  // Speeds of absolute and relative moves are ignored, so no range is claimed for them.
  EXPECT_EQ(options.names("Absolute"), std::vector<std::string>{"Position"});
  EXPECT_EQ(options.names("Relative"), std::vector<std::string>{"Distance"});
  EXPECT_EQ(options.names("Continuous"), std::vector<std::string>{"Speed"});

  const struct {
    const char* range;
    std::string (*focus)(const std::string&);
    const char* atMin;  // the position after a move at the range's Min, from 0.5
    const char* atMax;
  } kinds[] = {
      {"Absolute/Position", absolute, "-3.4028234663852886e+38", "3.4028234663852886e+38"},
      {"Relative/Distance", relative, "0", "1"},
      {"Continuous/Speed", continuous, "0.5", "0.5"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.range);
    const std::string min = options.text(std::string(k.range) + "/Min");
    const std::string max = options.text(std::string(k.range) + "/Max");
    EXPECT_EQ(min, "-3.4028234663852886e+38");
    EXPECT_EQ(max, "3.4028234663852886e+38");
    for (const auto& [bound, position] : {std::pair{min, k.atMin}, std::pair{max, k.atMax}}) {
      testing::Device fresh;
      const testing::Reply moved = fresh.post(kPath, focusMove(k.focus(bound)));
      EXPECT_EQ(moved.status, 200) << moved.body;
      EXPECT_EQ(status(fresh).position, position);
    }
  }

  const struct {
    std::string focus, detail;
  } beyond[] = {
      {absolute("3.5e38"), "out of range: Absolute Position"},
      {absolute("-1e39"), "out of range: Absolute Position"},
      {"<Focus><Absolute><Position>0.1</Position><Speed>1e300</Speed></Absolute></Focus>",
       "out of range: Absolute Speed"},
      {relative("-3.5e38"), "out of range: Relative Distance"},
      {"<Focus><Relative><Distance>0.1</Distance><Speed>-4e38</Speed></Relative></Focus>",
       "out of range: Relative Speed"},
      {continuous("1e39"), "out of range: Continuous Speed"},
      // Refused as a whole, also when the part that would apply is in range.
      {"<Focus><Absolute><Position>0.1</Position></Absolute><Relative><Distance>1e39</Distance>"
       "</Relative></Focus>",
       "out of range: Relative Distance"},
  };
  for (const auto& b : beyond) {
    SCOPED_TRACE(b.focus);
    const testing::Reply refused = dev.post(kPath, focusMove(b.focus));
    EXPECT_EQ(refused.status, 500);
    const testing::Answer f = testing::read(refused.body);
    EXPECT_EQ(f.fault(), testing::handlerError(b.detail));
    EXPECT_EQ(f.subcodes(), (std::vector<std::string>{"ter:InvalidArgVal", "ter:SettingsInvalid"}));
  }
  const Status s = status(dev);
  EXPECT_EQ(s.position, "0.5");
  EXPECT_EQ(s.moveStatus, "IDLE");
}

TEST(ImagingCapabilities, NoStabilisationAndNoPresets) {
  testing::Device dev;
  const testing::Reply r = dev.post(kPath, call("GetServiceCapabilities", ""));
  ASSERT_EQ(r.status, 200) << r.body;
  const testing::Answer a = testing::response(r.body, "GetServiceCapabilitiesResponse", kNs);
  EXPECT_EQ(a.names(), std::vector<std::string>{"Capabilities"});
  EXPECT_EQ(a.flat(),
            "Capabilities@ImageStabilization=false\nCapabilities@Presets=false\n"
            "Capabilities@AdaptablePreset=false\nCapabilities=\n");

  // The same attributes on an element of its own in the imaging namespace, for GetServices.
  const xml::AnyRecord named = imagingCapabilities();
  std::string out;
  xml::Writer w(out);
  named.write(w, 0);
  auto doc = std::make_shared<xml::Document>();
  ASSERT_FALSE(xml::parse(out, *doc)) << out;
  EXPECT_EQ(doc->root().local(), "Capabilities");
  EXPECT_EQ(doc->root().space(), kNs);
  EXPECT_EQ(testing::Node(doc, doc->root()).flat(), a.at("Capabilities").flat());
}

// Each new operation refuses a token that names no video source (profile tokens included) and a
// request it cannot read, and changes nothing on the way.
TEST(ImagingStatus, FaultsChangeNothing) {
  const std::vector<std::string> tokens = {"profile_0", "VIDEO_SOURCE_0", "video_source_0 ", ""};
  testing::Device dev;
  ASSERT_EQ(dev.post(kPath, focusMove(continuous("1"))).status, 200);
  for (const char* action : {"GetStatus", "GetMoveOptions", "Stop"}) {
    SCOPED_TRACE(action);
    for (const std::string& t : tokens) {
      SCOPED_TRACE(t);
      const testing::Reply r = dev.post(kPath, call(action, token(t)));
      EXPECT_EQ(r.status, 500);
      const testing::Answer f = testing::read(r.body);
      EXPECT_EQ(f.fault(), testing::handlerError("video source not found: " + t));
      EXPECT_EQ(f.subcodes(), (std::vector<std::string>{"ter:InvalidArgVal", "ter:NoSource"}));
    }
    const testing::Reply foreign = dev.post(
        kPath, testing::soapRequest("<" + std::string(action) + " xmlns=\"urn:elsewhere\">" +
                                    token("video_source_0") + "</" + action + ">"));
    EXPECT_EQ(foreign.status, 500);
    EXPECT_EQ(testing::read(foreign.body).fault().detail.rfind("invalid request: ", 0), 0u);
  }
  // The continuous move goes on: no refused Stop ended it.
  const Status s = status(dev);
  EXPECT_EQ(s.position, "0.5");
  EXPECT_EQ(s.moveStatus, "MOVING");
}

// The same over a real socket: a move, its status while it settles, a Stop, the status after.
TEST(ImagingStatus, OverHttp) {
  testing::Serving serving(DefaultConfig());
  HeldTimers held(*serving.server().impl().runtime);
  auto statusOf = [&serving] {
    const auto r = serving.post(kPath, call("GetStatus", token("video_source_2")));
    EXPECT_EQ(r.status, 200) << r.body;
    const testing::Answer a = testing::response(r.body, "GetStatusResponse", kNs);
    return a.text("Status/FocusStatus20/Position") + " " +
           a.text("Status/FocusStatus20/MoveStatus");
  };
  EXPECT_EQ(statusOf(), "0.5 IDLE");
  EXPECT_EQ(serving.post(kPath, focusMove(absolute("0.75"), "video_source_2")).status, 200);
  EXPECT_EQ(statusOf(), "0.75 MOVING");
  EXPECT_EQ(serving.post(kPath, call("Stop", token("video_source_2"))).status, 200);
  EXPECT_EQ(statusOf(), "0.75 IDLE");
  EXPECT_EQ(serving.post(kPath, focusMove(relative("-0.25"), "video_source_2")).status, 200);
  EXPECT_EQ(statusOf(), "0.5 MOVING");
  held.drain();
  EXPECT_EQ(statusOf(), "0.5 IDLE");

  const auto options = serving.post(kPath, call("GetMoveOptions", token("video_source_2")));
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(testing::response(options.body, "GetMoveOptionsResponse", kNs)
                .text("MoveOptions/Absolute/Position/Max"),
            "3.4028234663852886e+38");
  const auto caps = serving.post(kPath, call("GetServiceCapabilities", ""));
  EXPECT_EQ(caps.status, 200);
  EXPECT_EQ(testing::response(caps.body, "GetServiceCapabilitiesResponse", kNs)
                .text("Capabilities@Presets"),
            "false");
  const auto refused = serving.post(kPath, call("Stop", token("nope")));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(testing::faultDetail(refused.body), "video source not found: nope");
}

}  // namespace
}  // namespace vcam
