#pragma once
// How a physical head moves: each axis travels in a straight line at a constant rate from where it
// was to where it stops, so its position at any instant follows from the travel alone. Pure: the
// PTZ service keeps one travel per axis of each head and reads it at the instant its clock gives.

#include <array>
#include <chrono>
#include <cstddef>

#include "server/config.h"

namespace vcam::ptz {

using MotionClock = std::chrono::steady_clock;
using MotionTime = MotionClock::time_point;

// The axes of a head, as indices into its travels.
inline constexpr std::size_t kPan = 0;
inline constexpr std::size_t kTilt = 1;
inline constexpr std::size_t kZoom = 2;

// One axis: at `from` until `start`, at `to` from `end` on, in a straight line between.
struct AxisTravel {
  double from = 0;
  double to = 0;
  MotionTime start{};
  MotionTime end{};

  double at(MotionTime t) const;
  bool movingAt(MotionTime t) const { return t < end; }
};

using HeadTravel = std::array<AxisTravel, 3>;
PTZPosition positionAt(const HeadTravel& travel, MotionTime t);

// Resting where `axis` is at `now`.
AxisTravel restAt(const AxisTravel& axis, MotionTime now);
// From where `axis` is at `now` to `target` (brought within `limits`) at `rate` units per second;
// a target or rate that is no finite number leaves the axis resting where it is.
AxisTravel travelTo(const AxisTravel& axis, double target, double rate, Range limits,
                    MotionTime now);
// From where `axis` is at `now` at `velocity` units per second until `until`, or until it meets
// a limit first.
AxisTravel run(const AxisTravel& axis, double velocity, MotionTime until, Range limits,
               MotionTime now);

// The lens: the horizontal field of view narrows linearly with generic zoom from kWideFov at 0 to
// kTeleFov at 1; the picture is 16:9, so the vertical field is 9/16 of it. Degrees.
inline constexpr double kWideFov = 60;
inline constexpr double kTeleFov = 6;
double horizontalFov(double zoom);
double verticalFov(double zoom);

}  // namespace vcam::ptz
