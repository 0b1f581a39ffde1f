/*
 * Checks the arithmetic of a moving axis and of the lens without waiting on a clock. travelTo, run
 * and restAt each make a travel as of a given instant, and at, movingAt and end are then compared
 * for chosen instants around kStart. This pins the clamping, the arrival time and the change from
 * one travel to another midway.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/ptz_motion.h"

namespace vcam::ptz {
namespace {

using namespace std::chrono_literals;

constexpr Range kLimits{-180, 180};
const MotionTime kStart = MotionTime(1000h);

AxisTravel restingAt(double position) { return {position, position, kStart, kStart}; }

// One travel made at kStart, read at a few instants after it.
struct TravelCase {
  const char* name;
  AxisTravel travel;
  std::vector<std::pair<std::chrono::milliseconds, double>> positions;
  std::chrono::milliseconds arrives;  // when it stops moving, from kStart
};

TEST(AxisTravel, PositionsAndArrival) {
  // A NaN target, a zero rate or an infinite velocity must leave the axis at rest where it was,
  // with an arrival of 0 ms.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The limits shorten a travel: a target of 1000 becomes 180, reached at 360 per second after 500
  // ms, and a run from 170 at 20 per second ends there after 500 ms, not 5 s.
  const TravelCase cases[] = {
      {"TravelToATarget",
       travelTo(restingAt(0), 90, 90, kLimits, kStart),
       {{0ms, 0}, {500ms, 45}, {1000ms, 90}, {3000ms, 90}},
       1000ms},
      {"TravelBackwards",
       travelTo(restingAt(10), -80, 45, kLimits, kStart),
       {{1000ms, -35}, {2000ms, -80}},
       2000ms},
      {"TargetBeyondTheLimit",
       travelTo(restingAt(0), 1000, 360, kLimits, kStart),
       {{250ms, 90}, {500ms, 180}, {900ms, 180}},
       500ms},
      {"AlreadyThere", travelTo(restingAt(30), 30, 90, kLimits, kStart), {{0ms, 30}}, 0ms},
      {"TargetNotANumber", travelTo(restingAt(30), nan, 90, kLimits, kStart), {{10ms, 30}}, 0ms},
      {"RateNotUsable", travelTo(restingAt(30), 60, 0, kLimits, kStart), {{10ms, 30}}, 0ms},
      {"RunUntilItsEnd",
       run(restingAt(0), 36, kStart + 1s, kLimits, kStart),
       {{500ms, 18}, {1000ms, 36}, {5000ms, 36}},
       1000ms},
      {"RunIntoTheLimit",
       run(restingAt(170), 20, kStart + 5s, kLimits, kStart),
       {{250ms, 175}, {500ms, 180}, {5000ms, 180}},
       500ms},
      {"RunAtTheLimit", run(restingAt(-180), -20, kStart + 5s, kLimits, kStart), {{1s, -180}}, 0ms},
      {"RunAtZeroVelocity", run(restingAt(5), 0, kStart + 5s, kLimits, kStart), {{1s, 5}}, 0ms},
      {"RunAtAnInfiniteVelocity",
       run(restingAt(5), inf, kStart + 5s, kLimits, kStart),
       {{1s, 5}},
       0ms},
  };
  for (const TravelCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [after, position] : c.positions)
      EXPECT_EQ(c.travel.at(kStart + after), position) << after.count() << " ms";
    EXPECT_EQ(c.travel.end, kStart + c.arrives);
    // With an arrival of 0 ms, a millisecond earlier would lie before kStart.
    if (c.arrives > 0ms) {
      EXPECT_TRUE(c.travel.movingAt(kStart + c.arrives - 1ms));
    }
    EXPECT_FALSE(c.travel.movingAt(kStart + c.arrives));
  }
}

// Stopping mid-travel, and a new travel from mid-travel, start from where the axis is then.
TEST(AxisTravel, FromWhereTheAxisIs) {
  const AxisTravel going = travelTo(restingAt(0), 90, 90, kLimits, kStart);
  const AxisTravel stopped = restAt(going, kStart + 500ms);
  EXPECT_EQ(stopped.at(kStart + 10s), 45);
  EXPECT_FALSE(stopped.movingAt(kStart + 500ms));
  // After 250 ms at 90 per second the axis is at 22.5, and the way back takes another 250 ms.
  const AxisTravel back = travelTo(going, 0, 90, kLimits, kStart + 250ms);
  EXPECT_EQ(back.at(kStart + 250ms), 22.5);
  EXPECT_EQ(back.end, kStart + 500ms);
}

TEST(Lens, FieldOfViewNarrowsWithZoom) {
  // The width falls linearly from 60 to 6, so zoom 0.5 gives 60 - 27 = 33, and the height is 9/16
  // of it. Zooms outside 0 to 1 give the value of the nearer end.
  const std::tuple<double, double, double> cases[] = {
      {0, 60, 33.75}, {0.5, 33, 18.5625}, {1, 6, 3.375}, {-1, 60, 33.75}, {2, 6, 3.375}};
  for (const auto& [zoom, wide, high] : cases) {
    EXPECT_DOUBLE_EQ(horizontalFov(zoom), wide) << zoom;
    EXPECT_DOUBLE_EQ(verticalFov(zoom), high) << zoom;
  }
}

}  // namespace
}  // namespace vcam::ptz
