#include <gtest/gtest.h>

#include <future>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;

// Everything a failed request must leave alone: what GetStatus reports (clock pinned), and the
// unreported flag and stamp.
std::string snapshot(Device& dev) {
  const PTZState s = liveState(dev, "cam");
  return dev.post(kPTZPath, getStatus("cam")).body + "\nMoving=" + (s.Moving ? "1" : "0") +
         " LastUpdate=" + std::to_string(s.LastUpdate.time_since_epoch().count());
}

// A head away from the origin with both axes moving, and no settle left to change it: the
// move's own has fired once its flags are clear.
void moveAway(Device& dev) {
  ASSERT_EQ(dev.post(kPTZPath, absoluteMove("cam", panTilt("10", "20") + zoom("0.5"))).status, 200);
  ASSERT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  ASSERT_EQ(dev.post(kPTZPath, continuousMove("cam", panTilt("0.5", "0") + zoom("0.5"))).status,
            200);
}

struct BadRequest {
  const char* name;
  std::string request;
  std::string detail;
};

std::string parseFloat(std::string_view text) {
  return "invalid request: invalid number \"" + std::string(text) + "\"";
}
std::string parseBool(std::string_view text) {
  return "invalid request: invalid boolean \"" + std::string(text) + "\"";
}

std::string notFinite(std::string_view text) {
  return "invalid request: number \"" + std::string(text) + "\" is not finite";
}

const std::string kSpeed = "<Speed><PanTilt x=\"fast\" y=\"0\"/></Speed>";

TEST(PtzErrors, MalformedRequestsFailAndChangeNothing) {
  const std::vector<BadRequest> cases = {
      BadRequest{"AbsolutePan", absoluteMove("cam", panTilt("abc", "0")), parseFloat("abc")},
      BadRequest{"AbsoluteSpeedIsStillRead",
                 ptzRequest("AbsoluteMove",
                            token("cam") + "<Position>" + zoom("0.9") + "</Position>" + kSpeed),
                 parseFloat("fast")},
      BadRequest{"RelativeTilt", relativeMove("cam", panTilt("1", "1..2")), parseFloat("1..2")},
      BadRequest{"RelativeSpeedIsStillRead",
                 ptzRequest("RelativeMove", token("cam") + "<Translation>" + zoom("0.1") +
                                                "</Translation>" + kSpeed),
                 parseFloat("fast")},
      BadRequest{"ContinuousZoom", continuousMove("cam", zoom("0.5.0")), parseFloat("0.5.0")},
      // Not finite: stored, such a coordinate would never leave the state again.
      BadRequest{"AbsoluteNaN", absoluteMove("cam", panTilt("NaN", "0")), notFinite("NaN")},
      BadRequest{"AbsoluteInf", absoluteMove("cam", zoom("INF")), notFinite("INF")},
      BadRequest{"RelativeNaN", relativeMove("cam", panTilt("0", "nan")), notFinite("nan")},
      BadRequest{"RelativeInfinity", relativeMove("cam", zoom("-Infinity")),
                 notFinite("-Infinity")},
      BadRequest{"ContinuousNaN", continuousMove("cam", panTilt("NaN", "0")), notFinite("NaN")},
      BadRequest{"GotoPresetInfSpeed",
                 ptzRequest("GotoPreset", token("cam") + "<PresetToken>p2</PresetToken>" +
                                              "<Speed>" + zoom("+inf") + "</Speed>"),
                 notFinite("+inf")},
      BadRequest{"StopPanTilt", stop("cam", "yes"), parseBool("yes")},
      BadRequest{"StopZoom", stop("cam", "true", "2"), parseBool("2")},
      BadRequest{"GotoPresetSpeed",
                 ptzRequest("GotoPreset", token("cam") + "<PresetToken>p2</PresetToken>" + kSpeed),
                 parseFloat("fast")},
      BadRequest{"GotoHomeSpeed", ptzRequest("GotoHomePosition", token("cam") + kSpeed),
                 parseFloat("fast")},
      BadRequest{"GotoHomeNaNSpeed",
                 ptzRequest("GotoHomePosition",
                            token("cam") + "<Speed>" + panTilt("0", "NaN") + "</Speed>"),
                 notFinite("NaN")},
      BadRequest{"SetPresetOtherNamespace",
                 soapRequest("<SetPreset xmlns=\"http://www.onvif.org/ver10/ptz/wsdl\">" +
                             token("cam") + "<PresetName>A</PresetName></SetPreset>"),
                 "invalid request: expected element <SetPreset> in name space "
                 "http://www.onvif.org/ver20/ptz/wsdl but have "
                 "http://www.onvif.org/ver10/ptz/wsdl"},
      BadRequest{"GetStatusOtherNamespace",
                 soapRequest("<GetStatus xmlns=\"http://www.onvif.org/ver10/ptz/wsdl\">" +
                             token("cam") + "</GetStatus>"),
                 "invalid request: expected element <GetStatus> in name space "
                 "http://www.onvif.org/ver20/ptz/wsdl but have "
                 "http://www.onvif.org/ver10/ptz/wsdl"},
      BadRequest{"AbsoluteNoNamespace",
                 soapRequest("<AbsoluteMove>" + token("cam") + "<Position>" + zoom("0.9") +
                             "</Position></AbsoluteMove>"),
                 "invalid request: expected element <AbsoluteMove> in name space "
                 "http://www.onvif.org/ver20/ptz/wsdl but have no name space"},
  };
  Device dev(ptzConfig());
  dev.server().SetClock([] { return std::chrono::system_clock::time_point(1h); });
  moveAway(dev);
  const std::string before = snapshot(dev);
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = dev.post(kPTZPath, c.request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(read(r.body).fault(), handlerError(c.detail));
    EXPECT_EQ(snapshot(dev), before);
  }
}

TEST(PtzErrors, PresetNotFoundChangesNothing) {
  Device dev(ptzConfig());
  dev.server().SetClock([] { return std::chrono::system_clock::time_point(1h); });
  moveAway(dev);
  const std::string before = snapshot(dev);
  for (const char* preset : {"p3", "P1", "", "same"}) {
    Reply r = dev.post(kPTZPath, gotoPreset("cam", preset));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(read(r.body).fault(), handlerError("preset not found: " + std::string(preset)));
  }
  EXPECT_EQ(snapshot(dev), before);
}

// Requests that fail in decoding, and preset requests for a profile without a head, never wait
// for the PTZ lock: they answer while another holder keeps it. The preset list itself lives under
// the lock, so a listing or a preset move on a head waits for it (the concurrency tests show it).
TEST(PtzLocking, AnswersWithoutTheLock) {
  Device dev(ptzConfig());
  const std::vector<std::pair<std::string, int>> cases = {
      {absoluteMove("cam", panTilt("x", "0")), 500},
      {relativeMove("cam", zoom("x")), 500},
      {continuousMove("cam", zoom("x")), 500},
      {stop("cam", "maybe"), 500},
      {soapRequest("<GetStatus>" + token("cam") + "</GetStatus>"), 500},
      {soapRequest("<GetPresets>" + token("cam") + "</GetPresets>"), 500},
      {ptzRequest("GotoPreset", token("cam") + kSpeed), 500},
      {ptzRequest("GotoHomePosition", token("cam") + kSpeed), 500},
      {soapRequest("<RemovePreset>" + token("cam") + "</RemovePreset>"), 500},
      {setPreset("cam", ""), 500},
      {getPresets("bare"), 500},
      {getPresets("nobody"), 500},
      {gotoPreset("bare", "p1"), 500},
  };
  auto held = dev.server().impl().ptz.holdChanges();
  for (const auto& [request, code] : cases) {
    auto answer = std::async(std::launch::async, [&dev, &request = request] {
      return dev.post(kPTZPath, request).status;
    });
    // Generous: only a handler blocked on the lock takes anywhere near this long.
    const bool answered = answer.wait_for(30s) == std::future_status::ready;
    if (!answered) held.unlock();  // lets the blocked handler finish before the future goes
    ASSERT_TRUE(answered) << request;
    EXPECT_EQ(answer.get(), code) << request;
  }
}

}  // namespace
}  // namespace vcam::testing
