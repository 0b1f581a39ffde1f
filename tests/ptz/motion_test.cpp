#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>

#include "ptz/ptz_support.h"
#include "support/golden.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::string_view kCam = "cam";

// A fixed instant: 2026-03-04 05:06:07.890 UTC.
system_clock::time_point pinnedTime() {
  return system_clock::time_point(
             std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 4)) +
         5h + 6min + 7s + 890ms;
}

void post200(Device& dev, const std::string& request) {
  Reply r = dev.post(kPTZPath, request);
  ASSERT_EQ(r.status, 200) << request << "\n" << r.body;
}

struct RowCase {
  const char* name;
  std::vector<std::string> setup;
  std::string request;
  std::string pan, tilt, zoom, panTilt, zoomStatus;
  bool moving;
  int settleTimers;  // started by the request itself: its flags clear once it fires
  friend void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }
};

class StateTable : public ::testing::TestWithParam<RowCase> {};

// Each row: the position and both move statuses right after the operation, the flag no answer
// reports, the LastUpdate stamp, and for a row that starts a settle, every flag clear once it has
// fired, the position unchanged.
TEST_P(StateTable, Row) {
  const RowCase& c = GetParam();
  Device dev(ptzConfig());
  for (const std::string& s : c.setup) post200(dev, s);
  const auto stamped = system_clock::time_point(
      std::chrono::sys_days(std::chrono::year(2030) / std::chrono::January / 1));
  const auto lastBefore = liveState(dev, "cam").LastUpdate;
  dev.server().SetClock([stamped] { return stamped; });

  Reply r = dev.post(kPTZPath, c.request);
  ASSERT_EQ(r.status, 200) << r.body;

  const PTZState live = liveState(dev, "cam");
  EXPECT_EQ(live.Moving, c.moving);
  const bool isStatus = c.request.find("<GetStatus ") != std::string::npos;
  EXPECT_EQ(live.LastUpdate, isStatus ? lastBefore : stamped);

  const Status s = status(dev, kCam);
  EXPECT_EQ(s.pan, c.pan);
  EXPECT_EQ(s.tilt, c.tilt);
  EXPECT_EQ(s.zoom, c.zoom);
  EXPECT_EQ(s.panTilt, c.panTilt);
  EXPECT_EQ(s.zoomStatus, c.zoomStatus);

  if (c.settleTimers == 0) return;
  EXPECT_TRUE(eventually([&] {
    const Status now = status(dev, kCam);
    return now.panTilt == "IDLE" && now.zoomStatus == "IDLE" && !liveState(dev, "cam").Moving;
  }));
  const Status settled = status(dev, kCam);
  EXPECT_EQ(settled.pan + " " + settled.tilt + " " + settled.zoom,
            c.pan + " " + c.tilt + " " + c.zoom);
}

// Setup that leaves a position and no flags: a move, then a Stop of every axis.
std::vector<std::string> settledAt(std::string_view x, std::string_view y, std::string_view z) {
  return {absoluteMove(kCam, panTilt(x, y) + zoom(z)), stop(kCam)};
}

const std::vector<std::string> kPanTiltRunning = {continuousMove(kCam, panTilt("0.5", "0"))};
const std::vector<std::string> kBothRunning = {
    continuousMove(kCam, panTilt("0.5", "0") + zoom("0.5"))};

INSTANTIATE_TEST_SUITE_P(
    Ptz, StateTable,
    ::testing::Values(
        // ContinuousMove: position kept, no timer; zero velocity only sets Moving.
        RowCase{"ContinuousZeroVelocity",
                {},
                continuousMove(kCam, panTilt("0", "0")),
                "0",
                "0",
                "0",
                "IDLE",
                "IDLE",
                true,
                0},
        RowCase{"ContinuousNegativeZeroIsZero",
                {},
                continuousMove(kCam, panTilt("-0", "0") + zoom("-0.0")),
                "0",
                "0",
                "0",
                "IDLE",
                "IDLE",
                true,
                0},
        RowCase{"ContinuousPan", settledAt("10", "20", "0.5"),
                continuousMove(kCam, panTilt("0.5", "0")), "10", "20", "0.5", "MOVING", "IDLE",
                true, 0},
        RowCase{"ContinuousTiltOnly",
                {},
                continuousMove(kCam, panTilt("0", "-1")),
                "0",
                "0",
                "0",
                "MOVING",
                "IDLE",
                true,
                0},
        RowCase{"ContinuousZoomKeepsPanTilt", kPanTiltRunning, continuousMove(kCam, zoom("0.3")),
                "0", "0", "0", "MOVING", "MOVING", true, 0},
        RowCase{"ContinuousZeroZoomStopsZoomOnly", kBothRunning, continuousMove(kCam, zoom("0")),
                "0", "0", "0", "MOVING", "IDLE", true, 0},
        RowCase{"ContinuousEmptyVelocityKeepsFlags", kBothRunning, continuousMove(kCam, ""), "0",
                "0", "0", "MOVING", "MOVING", true, 0},
        RowCase{"ContinuousTimeoutIgnored",
                {},
                ptzRequest("ContinuousMove", token(kCam) + "<Velocity>" + zoom("1") +
                                                 "</Velocity><Timeout>PT1S</Timeout>"),
                "0",
                "0",
                "0",
                "IDLE",
                "MOVING",
                true,
                0},

        // AbsoluteMove: given axes stored unclamped, flags say which axes were given.
        RowCase{"AbsoluteOutOfRangeStored",
                {},
                absoluteMove(kCam, panTilt("500", "-200")),
                "500",
                "-200",
                "0",
                "MOVING",
                "IDLE",
                true,
                1},
        RowCase{"AbsoluteZoomOnlyClearsPanTilt", kPanTiltRunning, absoluteMove(kCam, zoom("0.4")),
                "0", "0", "0.4", "IDLE", "MOVING", true, 1},
        RowCase{"AbsoluteNothingGiven", kBothRunning, absoluteMove(kCam, ""), "0", "0", "0", "IDLE",
                "IDLE", true, 1},
        // The spaces named are the ones offered (another is refused: PtzSpaces below).
        RowCase{"AbsoluteSpaceAndSpeedIgnored",
                {},
                ptzRequest("AbsoluteMove",
                           token(kCam) +
                               "<Position><PanTilt x=\"12.5\" y=\"-7.25\" "
                               "space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/"
                               "PositionGenericSpace\"/>"
                               "<Zoom x=\"0.75\" space=\"http://www.onvif.org/ver10/tptz/"
                               "ZoomSpaces/PositionGenericSpace\"/></Position>"
                               "<Speed><PanTilt x=\"0.1\" y=\"0.1\"/><Zoom x=\"0.1\"/></Speed>"),
                "12.5",
                "-7.25",
                "0.75",
                "MOVING",
                "MOVING",
                true,
                1},

        // RelativeMove: added, then all three axes clamped; axis flags untouched.
        RowCase{"RelativeClampsAtTheEdges", settledAt("170", "10", "0.2"),
                relativeMove(kCam, panTilt("30", "0") + zoom("-0.5")), "180", "10", "0", "IDLE",
                "IDLE", true, 1},
        RowCase{"RelativeClampsUntranslatedAxes", settledAt("500", "-200", "2"),
                relativeMove(kCam, zoom("0")), "180", "-90", "1", "IDLE", "IDLE", true, 1},
        RowCase{"RelativeKeepsAxisFlags", kPanTiltRunning,
                relativeMove(kCam, panTilt("-400", "100")), "-180", "90", "0", "MOVING", "IDLE",
                true, 1},
        RowCase{"RelativeWithinRange", settledAt("-10", "5", "0.5"),
                relativeMove(kCam, panTilt("2.5", "-1") + zoom("0.25")), "-7.5", "4", "0.75",
                "IDLE", "IDLE", true, 1},

        // Stop: the named axes, or all of them when none is named; Moving recomputed.
        RowCase{"StopNeitherNamed", kBothRunning, stop(kCam), "0", "0", "0", "IDLE", "IDLE", false,
                0},
        RowCase{"StopBothFalse", kBothRunning, stop(kCam, "false", "false"), "0", "0", "0", "IDLE",
                "IDLE", false, 0},
        RowCase{"StopPanTiltWhileZoomMoves", kBothRunning, stop(kCam, "true"), "0", "0", "0",
                "IDLE", "MOVING", true, 0},
        RowCase{"StopZoomOnly", kBothRunning, stop(kCam, "", "true"), "0", "0", "0", "MOVING",
                "IDLE", true, 0},
        RowCase{"StopBoth", kBothRunning, stop(kCam, "true", "true"), "0", "0", "0", "IDLE", "IDLE",
                false, 0},
        RowCase{"StopEndsAZeroVelocityMove",
                {continuousMove(kCam, panTilt("0", "0"))},
                stop(kCam, "true"),
                "0",
                "0",
                "0",
                "IDLE",
                "IDLE",
                false,
                0},
        RowCase{"StopKeepsPosition", settledAt("1", "2", "0.3"), stop(kCam), "1", "2", "0.3",
                "IDLE", "IDLE", false, 0},

        // GotoPreset: the preset's position unclamped, every axis moving, a longer timer.
        RowCase{"GotoPresetBeyondRanges", kPanTiltRunning, gotoPreset(kCam, "p2"), "200", "-100.5",
                "2", "MOVING", "MOVING", true, 1},

        // GetStatus changes nothing, LastUpdate included.
        RowCase{"GetStatus", kPanTiltRunning, getStatus(kCam), "0", "0", "0", "MOVING", "IDLE",
                true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The one full layout of a PTZ answer: a moving head's status at a pinned instant.
TEST(PtzStatus, GoldenAtAPinnedInstant) {
  // Calendar fields come from UTC whatever the local zone is.
  const char* savedTZ = std::getenv("TZ");
  const std::string saved = savedTZ ? savedTZ : "";
  setenv("TZ", "XYZ-14", 1);
  tzset();

  Device dev(ptzConfig());
  dev.server().SetClock(pinnedTime);
  Reply idle = dev.post(kPTZPath, getStatus(kCam));
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.contentType, "application/soap+xml; charset=utf-8");
  const std::optional<Status> s = readStatus(idle.body);
  ASSERT_TRUE(s) << idle.body;
  EXPECT_EQ(s->pan + " " + s->tilt + " " + s->zoom + " " + s->panTilt + " " + s->zoomStatus,
            "0 0 0 IDLE IDLE");
  EXPECT_EQ(s->utc, "2026-03-04T05:06:07Z");

  post200(dev, absoluteMove(kCam, panTilt("-12.5", "45") + zoom("0.75")));
  EXPECT_EQ(dev.post(kPTZPath, getStatus(kCam)).body, goldenDocument("ptz_status_moving.xml"));

  if (savedTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(PtzResponses, EmptyResponseElements) {
  const std::pair<std::string, const char*> cases[] = {
      {continuousMove(kCam, ""), "ContinuousMoveResponse"},
      {absoluteMove(kCam, ""), "AbsoluteMoveResponse"},
      {relativeMove(kCam, ""), "RelativeMoveResponse"},
      {stop(kCam), "StopResponse"},
      {gotoPreset(kCam, "p1"), "GotoPresetResponse"},
  };
  Device dev(ptzConfig());
  for (const auto& [request, element] : cases) {
    Reply r = dev.post(kPTZPath, request);
    EXPECT_EQ(r.status, 200) << element;
    EXPECT_TRUE(isEmptyAnswer(r.body, element)) << r.body;
  }
}

TEST(PtzSettle, AbsoluteAndRelativeMovesSettle) {
  Device dev(ptzConfig());
  post200(dev, absoluteMove(kCam, panTilt("30", "-20")));
  Status s = status(dev, kCam);
  EXPECT_EQ(s.panTilt, "MOVING");
  EXPECT_EQ(s.zoomStatus, "IDLE");
  EXPECT_EQ(s.pan, "30");
  EXPECT_EQ(s.tilt, "-20");
  EXPECT_TRUE(eventually([&] { return status(dev, kCam).panTilt == "IDLE"; }));
  EXPECT_FALSE(liveState(dev, "cam").Moving);
  EXPECT_EQ(status(dev, kCam).pan, "30");

  // A relative move sets only Moving, which its timer clears again.
  post200(dev, relativeMove(kCam, panTilt("1", "1")));
  EXPECT_TRUE(liveState(dev, "cam").Moving);
  EXPECT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  s = status(dev, kCam);
  EXPECT_EQ(s.pan, "31");
  EXPECT_EQ(s.panTilt, "IDLE");
}

TEST(PtzSettle, PresetMoveSettles) {
  Device dev(ptzConfig());
  post200(dev, gotoPreset(kCam, "p2"));
  Status s = status(dev, kCam);
  EXPECT_EQ(s.panTilt, "MOVING");
  EXPECT_EQ(s.zoomStatus, "MOVING");
  EXPECT_TRUE(eventually([&] {
    Status now = status(dev, kCam);
    return now.panTilt == "IDLE" && now.zoomStatus == "IDLE";
  }));
  EXPECT_FALSE(liveState(dev, "cam").Moving);
  s = status(dev, kCam);
  EXPECT_EQ(s.pan, "200");
  EXPECT_EQ(s.tilt, "-100.5");
  EXPECT_EQ(s.zoom, "2");
}

// A settle timer is not tied to its move: it also ends a continuous move begun after it, which
// would otherwise run until a Stop.
TEST(PtzSettle, ClearsTheFlagsOfALaterContinuousMove) {
  Device dev(ptzConfig());
  post200(dev, absoluteMove(kCam, zoom("0.5")));
  post200(dev, continuousMove(kCam, panTilt("0.5", "0.5") + zoom("0.5")));
  EXPECT_TRUE(eventually([&] {
    Status now = status(dev, kCam);
    return now.panTilt == "IDLE" && now.zoomStatus == "IDLE";
  }));
  EXPECT_FALSE(liveState(dev, "cam").Moving);
}

TEST(PtzMoves, OutOfRangeAbsoluteThenClampedByRelative) {
  Device dev(ptzConfig());
  post200(dev, absoluteMove(kCam, panTilt("500", "-200") + zoom("3")));
  Status s = status(dev, kCam);
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom, "500 -200 3");
  post200(dev, relativeMove(kCam, zoom("-2.5")));
  s = status(dev, kCam);
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom, "180 -90 0.5");
}

// A profile without a head and a token that names no profile fail alike, in every action;
// tokens are compared byte for byte.
TEST(PtzErrors, NotSupportedForEveryAction) {
  Device dev(ptzConfig());
  for (const char* profile : {"bare", "nosuch", "CAM", "cam ", ""}) {
    for (const std::string& request :
         {continuousMove(profile, panTilt("1", "1")), absoluteMove(profile, panTilt("1", "1")),
          relativeMove(profile, panTilt("1", "1")), stop(profile), getStatus(profile),
          getPresets(profile), gotoPreset(profile, "p1"), setPreset(profile, "A"),
          setPreset(profile, "A", "p1"), removePreset(profile, "p1"), setHome(profile),
          gotoHome(profile)}) {
      Reply r = dev.post(kPTZPath, request);
      EXPECT_EQ(r.status, 500) << request;
      EXPECT_EQ(read(r.body).fault(),
                handlerError("PTZ not supported for profile: " + std::string(profile)))
          << request;
    }
  }
  EXPECT_FALSE(liveState(dev, "cam").Moving);
}

}  // namespace
}  // namespace vcam::testing
