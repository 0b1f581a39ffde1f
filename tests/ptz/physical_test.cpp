/*
 * Checks physical motion, in which the head travels to its target at a set speed and a status
 * reports where it is at that moment. The table drives a motion clock by hand, so a sequence jumps
 * to an instant, may send a request there, and compares the position with exact text, without
 * waiting. Other tests cover the coordinate spaces a request may name, in both motion modes, and
 * timeouts that cannot be read. The preset announcement is tested on the real clock, since it
 * comes from a timer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCam = "cam";
// A valid space, but for pan/tilt positions; the tests put it into a relative zoom vector to show
// that a space is refused outside its own kind of vector.
constexpr std::string_view kPositionSpaces =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr std::string_view kFov =
    "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov";

// The PTZ test camera with physical motion; "cam" moves pan and tilt at 90 units a second (0.25
// of 360 and 0.5 of 180) and zoom at 0.5 a second unless a move names its speed.
Config physicalConfig() {
  Config c = ptzConfig();
  // The first profile must be "cam" and must have a PTZ section, which the next line dereferences.
  c.PTZMotion = PTZMotionMode::Physical;
  // Speeds are fractions of an axis's full range per second. These values make the positions at
  // quarter seconds come out exactly, such as 90 * 0.25 = 22.5, which the text comparisons rely
  // on.
  c.Profiles[0].PTZ->DefaultSpeed = {0.25, 0.5, 0.5};
  return c;
}

// A motion clock the test moves by hand, from an arbitrary start.
struct HandClock {
  // Atomic because the test sets it while the server may read it from another thread through the
  // installed clock.
  std::atomic<int64_t> ms{0};
  // The base is far from zero, so a head that used the clock's value instead of the time elapsed
  // since its move began would be visibly wrong. With ms at 250 this gives 1000 hours and 250 ms.
  ptz::MotionTime at() const {
    return ptz::MotionTime(std::chrono::hours(1000)) + std::chrono::milliseconds(ms.load());
  }
};

// A device whose head runs on the hand clock. The installed callback keeps a pointer to this
// object, so it has to stay where it was built; the atomic in the clock already rules out copying
// and moving.
struct PhysicalDevice {
  explicit PhysicalDevice(Config c = physicalConfig()) : dev(std::move(c)) {
    // Installed in the constructor, before a request can start a move, so that no travel begins on
    // the real clock and continues on this one.
    dev.server().impl().ptz.setMotionClock([this] { return clock.at(); });
  }
  // Declared before the device so that it is built first and destroyed last: the device holds a
  // callback that reads it.
  HandClock clock;
  Device dev;
};

// The field is the element that wraps the vector, Position for an absolute move and Translation
// for a relative one. The vector and the speed are inserted as finished markup.
std::string withSpeed(std::string_view action, std::string_view field, std::string_view vector,
                      std::string_view speed) {
  return ptzRequest(action, token(kCam) + "<" + std::string(field) + ">" + std::string(vector) +
                                "</" + std::string(field) + "><Speed>" + std::string(speed) +
                                "</Speed>");
}
// The timeout goes in as given, which lets a test send one that cannot be read.
std::string continuousFor(std::string_view velocity, std::string_view timeout) {
  return ptzRequest("ContinuousMove", token(kCam) + "<Velocity>" + std::string(velocity) +
                                          "</Velocity><Timeout>" + std::string(timeout) +
                                          "</Timeout>");
}
// The numbers are fractions of the whole picture, not degrees: at zoom 0, x = 0.5 means half of 60
// degrees, so pan moves by 30.
std::string fovMove(std::string_view x, std::string_view y) {
  return relativeMove(kCam, "<PanTilt x=\"" + std::string(x) + "\" y=\"" + std::string(y) +
                                "\" space=\"" + std::string(kFov) + "\"/>");
}

// Joins the five fields in the order the expected texts use, so that one comparison covers them
// all and a failure shows the whole state.
std::string line(const Status& s) {
  return s.pan + " " + s.tilt + " " + s.zoom + " " + s.panTilt + " " + s.zoomStatus;
}

// At `ms` on the motion clock, `request` (none: only a look), then the status as
// "pan tilt zoom pan/tilt-status zoom-status".
struct Step {
  // Counted from the start of the sequence, not from the step before. Two steps may share an
  // instant, as when a position is checked and a new move is sent at 1000.
  int64_t ms;
  std::string request;
  std::string status;
};

// The steps share one device, so each one continues from the travel its predecessors started; they
// are listed in time order.
struct Sequence {
  const char* name;
  std::vector<Step> steps;
  friend void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }
};

class PhysicalMotion : public ::testing::TestWithParam<Sequence> {};

// The clock is set before the request is posted, so a move starts from where the head is at that
// instant, and it stands still while the status is read. That is why a new move's first status
// shows the starting position.
TEST_P(PhysicalMotion, Sequence) {
  PhysicalDevice p;
  for (const Step& step : GetParam().steps) {
    // Names the step in a failure message, since all steps fail on the same source line.
    SCOPED_TRACE(std::to_string(step.ms) + " ms: " + step.request);
    p.clock.ms = step.ms;
    if (!step.request.empty()) {
      Reply r = p.dev.post(kPTZPath, step.request);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(line(status(p.dev, kCam)), step.status);
  }
}

// Pan and tilt share one status, which is MOVING until both have arrived: in
// AbsoluteAtTheDefaultSpeed tilt reaches 45 at 500 ms while pan needs until 1000. A requested
// speed of 1 and 0.5 means 360 and 90 a second, hence 90 and -22.5 after 250 ms. Without a
// timeout, a continuous move ends after 5 s: 0.125 * 5 = 0.625. Unlike instant motion, targets are
// clamped before the travel, so p2 at 200, -100.5, 2 ends at 180, -90, 1, and a relative move
// starts from the current position: 45 - 9 = 36.
INSTANTIATE_TEST_SUITE_P(
    Ptz, PhysicalMotion,
    ::testing::Values(
        Sequence{"AbsoluteAtTheDefaultSpeed",
                 {{0, absoluteMove(kCam, panTilt("90", "45") + zoom("0.5")), "0 0 0 MOVING MOVING"},
                  {250, "", "22.5 22.5 0.125 MOVING MOVING"},
                  {500, "", "45 45 0.25 MOVING MOVING"},
                  {1000, "", "90 45 0.5 IDLE IDLE"},
                  {5000, "", "90 45 0.5 IDLE IDLE"}}},
        Sequence{
            "AbsoluteAtTheRequestedSpeed",
            {{0, withSpeed("AbsoluteMove", "Position", panTilt("180", "-90"), panTilt("1", "0.5")),
              "0 0 0 MOVING IDLE"},
             {250, "", "90 -22.5 0 MOVING IDLE"},
             {500, "", "180 -45 0 MOVING IDLE"},
             {1000, "", "180 -90 0 IDLE IDLE"}}},
        Sequence{
            "AbsoluteStopsAtTheLimits",
            {{0, absoluteMove(kCam, panTilt("500", "-200") + zoom("3")), "0 0 0 MOVING MOVING"},
             {3000, "", "180 -90 1 IDLE IDLE"}}},
        Sequence{"Relative",
                 {{0, relativeMove(kCam, panTilt("45", "-45")), "0 0 0 MOVING IDLE"},
                  {250, "", "22.5 -22.5 0 MOVING IDLE"},
                  {500, "", "45 -45 0 IDLE IDLE"}}},
        Sequence{"RelativeFromWhereTheHeadIsMidTravel",
                 {{0, absoluteMove(kCam, panTilt("90", "0")), "0 0 0 MOVING IDLE"},
                  {500, relativeMove(kCam, panTilt("-9", "0")), "45 0 0 MOVING IDLE"},
                  {1000, "", "36 0 0 IDLE IDLE"}}},
        Sequence{"RelativeClampsAtTheEdge",
                 {{0, relativeMove(kCam, zoom("-0.5")), "0 0 0 IDLE IDLE"},
                  {0, relativeMove(kCam, panTilt("-400", "0")), "0 0 0 MOVING IDLE"},
                  {2000, "", "-180 0 0 IDLE IDLE"}}},
        Sequence{"ContinuousUntilItsTimeout",
                 {{0, continuousFor(panTilt("0.25", "-0.25"), "PT1S"), "0 0 0 MOVING IDLE"},
                  {500, "", "45 -22.5 0 MOVING IDLE"},
                  {1000, "", "90 -45 0 IDLE IDLE"},
                  {4000, "", "90 -45 0 IDLE IDLE"}}},
        Sequence{"ContinuousUntilTheDefaultTimeout",
                 {{0, continuousMove(kCam, zoom("0.125")), "0 0 0 IDLE MOVING"},
                  {2000, "", "0 0 0.25 IDLE MOVING"},
                  {4000, "", "0 0 0.5 IDLE MOVING"},
                  {5000, "", "0 0 0.625 IDLE IDLE"},
                  {9000, "", "0 0 0.625 IDLE IDLE"}}},
        Sequence{"ContinuousStopsAtTheLimit",
                 {{0, continuousFor(panTilt("-1", "0"), "PT5S"), "0 0 0 MOVING IDLE"},
                  {250, "", "-90 0 0 MOVING IDLE"},
                  {500, "", "-180 0 0 IDLE IDLE"},
                  {3000, "", "-180 0 0 IDLE IDLE"}}},
        Sequence{"ContinuousZeroVelocityHoldsTheAxis",
                 {{0, continuousFor(panTilt("0.25", "0") + zoom("0.25"), "PT10S"),
                   "0 0 0 MOVING MOVING"},
                  {1000, continuousMove(kCam, zoom("0")), "90 0 0.25 MOVING IDLE"},
                  {2000, "", "180 0 0.25 IDLE IDLE"}}},
        Sequence{"StopMidTravelLeavesTheHeadThere",
                 {{0, absoluteMove(kCam, panTilt("90", "0") + zoom("1")), "0 0 0 MOVING MOVING"},
                  {500, stop(kCam), "45 0 0.25 IDLE IDLE"},
                  {3000, "", "45 0 0.25 IDLE IDLE"}}},
        Sequence{"StopOfZoomOnly",
                 {{0, absoluteMove(kCam, panTilt("90", "0") + zoom("1")), "0 0 0 MOVING MOVING"},
                  {500, stop(kCam, "false", "true"), "45 0 0.25 MOVING IDLE"},
                  {1000, "", "90 0 0.25 IDLE IDLE"}}},
        Sequence{"StopOfAContinuousMove",
                 {{0, continuousFor(panTilt("0", "0.5"), "PT60S"), "0 0 0 MOVING IDLE"},
                  {250, stop(kCam, "true"), "0 22.5 0 IDLE IDLE"},
                  {1000, "", "0 22.5 0 IDLE IDLE"}}},
        Sequence{"AMoveReplacesTheOneInProgressOnItsAxes",
                 {{0, absoluteMove(kCam, panTilt("90", "0") + zoom("1")), "0 0 0 MOVING MOVING"},
                  {500, absoluteMove(kCam, zoom("0")), "45 0 0.25 MOVING MOVING"},
                  {1000, "", "90 0 0 IDLE IDLE"}}},
        Sequence{"AnAbsoluteMoveEndsAContinuousOne",
                 {{0, continuousFor(panTilt("0.25", "0"), "PT10S"), "0 0 0 MOVING IDLE"},
                  {1000, absoluteMove(kCam, panTilt("0", "0")), "90 0 0 MOVING IDLE"},
                  {1500, "", "45 0 0 MOVING IDLE"},
                  {2000, "", "0 0 0 IDLE IDLE"},
                  {12000, "", "0 0 0 IDLE IDLE"}}},
        // The field of view is 60 degrees wide (33.75 high) at zoom 0 and 6 (3.375) at zoom 1.
        Sequence{"FieldOfViewMoveWide",
                 {{0, fovMove("0.5", "-0.5"), "0 0 0 MOVING IDLE"},
                  {1000, "", "30 -16.875 0 IDLE IDLE"}}},
        Sequence{"FieldOfViewMoveTele",
                 {{0, absoluteMove(kCam, zoom("1")), "0 0 0 IDLE MOVING"},
                  {2000, fovMove("0.5", "1"), "0 0 1 MOVING IDLE"},
                  {3000, "", "3 3.375 1 IDLE IDLE"}}},
        Sequence{"GotoPresetTravels",
                 {{0, gotoPreset(kCam, "p2"), "0 0 0 MOVING MOVING"},
                  {1000, "", "90 -90 0.5 MOVING MOVING"},
                  {2000, "", "180 -90 1 IDLE IDLE"}}},
        // Only the axes that have a way to go are MOVING.
        Sequence{"GotoHomeTravels",
                 {{0, absoluteMove(kCam, panTilt("90", "0")), "0 0 0 MOVING IDLE"},
                  {1000, gotoHome(kCam), "90 0 0 MOVING IDLE"},
                  {1500, "", "45 0 0 MOVING IDLE"},
                  {2000, "", "0 0 0 IDLE IDLE"}}},
        Sequence{"SetPresetStoresWhereTheHeadIsNow",
                 {{0, absoluteMove(kCam, panTilt("90", "0")), "0 0 0 MOVING IDLE"},
                  {500, setPreset(kCam, "Midway"), "45 0 0 MOVING IDLE"},
                  {1000, "", "90 0 0 IDLE IDLE"},
                  {1000, gotoPreset(kCam, "preset_0_2"), "90 0 0 MOVING IDLE"},
                  {1500, "", "45 0 0 IDLE IDLE"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A move that names a space the head does not offer is refused and changes nothing, in either
// mode; the field-of-view space is offered with physical motion only.
TEST(PtzSpaces, SpaceNotSupportedChangesNothing) {
  const std::string other = "urn:other";
  // Builds one vector that names a space. Only the pan/tilt element gets a y, as zoom has a single
  // axis.
  const auto spaced = [](std::string_view element, std::string_view space) {
    return "<" + std::string(element) + " x=\"0.5\"" + (element == "PanTilt" ? " y=\"0.5\"" : "") +
           " space=\"" + std::string(space) + "\"/>";
  };
  const struct {
    const char* name;
    std::string request;
    // The space the fault must name. In the speed cases it belongs to the speed vector, while the
    // position or translation itself is acceptable.
    std::string space;
    // Set for the one case that is refused under instant motion but accepted under physical
    // motion.
    bool instantOnly;
  } cases[] = {
      {"AbsolutePanTilt", absoluteMove(kCam, spaced("PanTilt", other)), other, false},
      {"AbsoluteZoom", absoluteMove(kCam, spaced("Zoom", other)), other, false},
      {"AbsoluteInATranslationSpace",
       absoluteMove(kCam, spaced("PanTilt",
                                 "http://www.onvif.org/ver10/tptz/PanTiltSpaces/"
                                 "TranslationGenericSpace")),
       "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace", false},
      {"AbsoluteSpeed",
       withSpeed("AbsoluteMove", "Position", panTilt("1", "1"), spaced("PanTilt", other)), other,
       false},
      {"RelativePanTilt", relativeMove(kCam, spaced("PanTilt", other)), other, false},
      {"RelativeZoom", relativeMove(kCam, spaced("Zoom", std::string(kPositionSpaces))),
       std::string(kPositionSpaces), false},
      {"RelativeFovWithInstantMotion", relativeMove(kCam, spaced("PanTilt", kFov)),
       std::string(kFov), true},
      {"RelativeFovZoom", relativeMove(kCam, spaced("Zoom", kFov)), std::string(kFov), false},
      {"RelativeSpeed",
       withSpeed("RelativeMove", "Translation", panTilt("1", "1"), spaced("Zoom", other)), other,
       false},
      {"ContinuousPanTilt", continuousMove(kCam, spaced("PanTilt", other)), other, false},
      {"ContinuousZoom", continuousMove(kCam, spaced("Zoom", other)), other, false},
      {"GotoPresetSpeed",
       ptzRequest("GotoPreset", token(kCam) + "<PresetToken>p2</PresetToken><Speed>" +
                                    spaced("PanTilt", other) + "</Speed>"),
       other, false},
      {"GotoHomeSpeed",
       ptzRequest("GotoHomePosition", token(kCam) + "<Speed>" + spaced("Zoom", other) + "</Speed>"),
       other, false},
  };
  for (const bool physical : {false, true}) {
    Config c = physical ? physicalConfig() : ptzConfig();
    PhysicalDevice p(std::move(c));
    // Freezes the time written into the status answers, so that whole bodies can be compared byte
    // for byte before and after a refused request.
    p.dev.server().SetClock([] { return std::chrono::system_clock::time_point(1h); });
    ASSERT_EQ(p.dev.post(kPTZPath, absoluteMove(kCam, panTilt("10", "20"))).status, 200);
    // Catches the physical head in mid-travel. At 90 a second pan reaches 10 after about 111 ms,
    // but tilt needs about 222 ms for 20 and stands at 18 here, so a refused request that stopped
    // or restarted the move would show in the next status.
    p.clock.ms = 200;
    const std::string before = p.dev.post(kPTZPath, getStatus(kCam)).body;
    for (const auto& c : cases) {
      if (c.instantOnly && physical) continue;
      SCOPED_TRACE(std::string(c.name) + (physical ? " physical" : " instant"));
      Reply r = p.dev.post(kPTZPath, c.request);
      EXPECT_EQ(r.status, 500);
      const Answer a = read(r.body);
      // The detail repeats the refused space as the request gave it, so the check also proves
      // which of its vectors was refused.
      EXPECT_EQ(a.fault(),
                (Fault{"Sender", "Space not supported", "space not supported: " + c.space}));
      // The general code comes first and the specific one after it, and the comparison depends on
      // that order.
      EXPECT_EQ(a.subcodes(),
                (std::vector<std::string>{"ter:InvalidArgVal", "ter:SpaceNotSupported"}));
      EXPECT_EQ(p.dev.post(kPTZPath, getStatus(kCam)).body, before);
    }
  }
}

// The default spaces, named or left out, are accepted alike.
TEST(PtzSpaces, TheOfferedSpacesAreAccepted) {
  PhysicalDevice p;
  // A pan/tilt vector in `panTilt` and a zoom vector in `zoom`, both under the generic stem.
  const auto both = [](std::string_view panTilt, std::string_view zoom) {
    std::string v = "<PanTilt x=\"0\" y=\"0\" space=\"http://www.onvif.org/ver10/tptz/";
    v += panTilt;
    v += "\"/><Zoom x=\"0\" space=\"http://www.onvif.org/ver10/tptz/";
    v += zoom;
    v += "\"/>";
    return v;
  };
  // The requests run one after another on the same head with its clock at 0. Only their acceptance
  // is checked, so it does not matter that one move replaces another.
  for (const std::string& request : {
           absoluteMove(
               kCam, both("PanTiltSpaces/PositionGenericSpace", "ZoomSpaces/PositionGenericSpace")),
           relativeMove(kCam, both("PanTiltSpaces/TranslationGenericSpace",
                                   "ZoomSpaces/TranslationGenericSpace")),
           fovMove("0.1", "0.1"),
           continuousMove(
               kCam, both("PanTiltSpaces/VelocityGenericSpace", "ZoomSpaces/VelocityGenericSpace")),
           withSpeed("AbsoluteMove", "Position", panTilt("1", "1"),
                     both("PanTiltSpaces/GenericSpeedSpace", "ZoomSpaces/ZoomGenericSpeedSpace")),
       }) {
    EXPECT_EQ(p.dev.post(kPTZPath, request).status, 200) << request;
  }
}

TEST(PtzPhysical, UnreadableTimeoutIsRefused) {
  PhysicalDevice p;
  Reply r = p.dev.post(kPTZPath, continuousFor(panTilt("1", "0"), "soon"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(read(r.body).fault(), handlerError("invalid timeout: soon"));
  // The timeout has to be refused before the head starts: at velocity 1 an accepted move would
  // report pan and tilt as MOVING.
  EXPECT_EQ(line(status(p.dev, kCam)), "0 0 0 IDLE IDLE");
}

// A preset move is announced once it has arrived, by the head's timer on the real clock; one
// that a later move overtakes never is.
TEST(PtzPhysical, PresetInvokedFollowsArrival) {
  // A plain device, not one on the hand clock: with a motion clock that stands still the head
  // would never arrive, and the wait below would fail.
  Device dev(physicalConfig());
  std::mutex mutex;
  std::vector<std::string> invoked;
  // The callback can run on the timer's thread while the test reads the list, so both sides take
  // the mutex.
  dev.server().impl().ptz.onPresetInvoked(
      [&](const std::string& profile, const std::string& preset) {
        std::lock_guard lock(mutex);
        invoked.push_back(profile + "/" + preset);
      });
  // Returns a copy made under the lock, which lets the comparisons run after the lock is released.
  const auto announced = [&] {
    std::lock_guard lock(mutex);
    return invoked;
  };
  // Full speed on all axes keeps the real waiting short: 180 of pan and 90 of tilt take half a
  // second each and the whole zoom range one second, so the trip to p2 lasts about a second.
  const std::string fast = "<Speed>" + panTilt("1", "1") + zoom("1") + "</Speed>";
  ASSERT_EQ(dev.post(kPTZPath,
                     ptzRequest("GotoPreset", token(kCam) + "<PresetToken>p2</PresetToken>" + fast))
                .status,
            200);
  // Has to follow the request directly, while the head still has most of that second to travel.
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(status(dev, kCam).panTilt, "MOVING");
  EXPECT_TRUE(eventually([&] { return !announced().empty(); }));
  EXPECT_EQ(announced(), (std::vector<std::string>{"cam/p2"}));
  EXPECT_EQ(line(status(dev, kCam)), "180 -90 1 IDLE IDLE");
  EXPECT_FALSE(liveState(dev, "cam").Moving);

  // Already there: announced at once.
  ASSERT_EQ(dev.post(kPTZPath, setPreset(kCam, "Here")).status, 200);
  // The token is the one given to the preset stored a line above, at the head's current position.
  // With no way to go there is no arrival to wait for, so the next check does not poll.
  ASSERT_EQ(dev.post(kPTZPath, gotoPreset(kCam, "preset_0_2")).status, 200);
  EXPECT_EQ(announced(), (std::vector<std::string>{"cam/p2", "cam/preset_0_2"}));

  // Overtaken by a Stop, then moved home and arrived there: p1 is never announced.
  ASSERT_EQ(dev.post(kPTZPath, gotoPreset(kCam, "p1")).status, 200);
  ASSERT_EQ(dev.post(kPTZPath, stop(kCam)).status, 200);
  ASSERT_EQ(dev.post(kPTZPath, ptzRequest("GotoHomePosition", token(kCam) + fast)).status, 200);
  // Waits out the whole trip home, which gives a late announcement of p1 time to appear before the
  // list is checked for the last time.
  EXPECT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  EXPECT_EQ(line(status(dev, kCam)), "0 0 0 IDLE IDLE");
  EXPECT_EQ(announced(), (std::vector<std::string>{"cam/p2", "cam/preset_0_2"}));
}

// Instant motion offers only the generic spaces; physical adds the field-of-view translation.
TEST(PtzPhysical, FieldOfViewSpaceOfferedWithPhysicalMotionOnly) {
  const std::string getNodes = ptzRequest("GetNodes", "");
  const std::string options =
      ptzRequest("GetConfigurationOptions",
                 "<ConfigurationToken>" + std::string("ptz_node_0") + "</ConfigurationToken>");
  for (const bool physical : {false, true}) {
    Config c = DefaultConfig();
    if (physical) c.PTZMotion = PTZMotionMode::Physical;
    Device dev(c);
    // Both answers describe what the head offers, so they are held to the same rule and cannot
    // disagree about the field-of-view space.
    for (const std::string& request : {getNodes, options}) {
      Reply r = dev.post(kPTZPath, request);
      ASSERT_EQ(r.status, 200) << r.body;
      // Compares two truth values, so the test fails when the space is missing under physical
      // motion and also when it appears under instant motion.
      EXPECT_EQ(r.body.find(kFov) != std::string::npos, physical) << r.body;
    }
  }
}

}  // namespace
}  // namespace vcam::testing
