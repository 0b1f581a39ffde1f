/*
 * Computes straight-line travels for the axes of a head and reads positions back from them by
 * interpolation. Each new travel starts from where the old one has the axis at `now`, so a move
 * that interrupts another causes no jump. Nothing is kept here: the caller stores the returned
 * travel and passes it in again.
 */
#include "server/ptz_motion.h"

#include <algorithm>
#include <cmath>

namespace vcam::ptz {
namespace {

// No travel lasts longer than this, so that a crawl never overflows the clock's type.
constexpr double kLongestTravelSeconds = 1e6;

double within(double value, Range limits) { return std::clamp(value, limits.Min, limits.Max); }

MotionTime after(MotionTime now, double seconds) {
  return now + std::chrono::duration_cast<MotionClock::duration>(
                   std::chrono::duration<double>(std::min(seconds, kLongestTravelSeconds)));
}

}  // namespace

// Testing `end` first makes a travel of no length answer `to`, so the division below never sees a
// zero span.
double AxisTravel::at(MotionTime t) const {
  if (t >= end) return to;
  if (t <= start) return from;
  const double done = std::chrono::duration<double>(t - start).count() /
                      std::chrono::duration<double>(end - start).count();
  return from + (to - from) * done;
}

PTZPosition positionAt(const HeadTravel& travel, MotionTime t) {
  return {travel[kPan].at(t), travel[kTilt].at(t), travel[kZoom].at(t)};
}

AxisTravel restAt(const AxisTravel& axis, MotionTime now) {
  const double here = axis.at(now);
  return {here, here, now, now};
}

AxisTravel travelTo(const AxisTravel& axis, double target, double rate, Range limits,
                    MotionTime now) {
  const double here = axis.at(now);
  if (!std::isfinite(target) || !std::isfinite(rate) || rate <= 0) return restAt(axis, now);
  const double there = within(target, limits);
  // From 0.2 to 0.8 at rate 0.5 takes 1.2 seconds; a target already reached gives a travel that
  // ends at `now`.
  return {here, there, now, after(now, std::abs(there - here) / rate)};
}

AxisTravel run(const AxisTravel& axis, double velocity, MotionTime until, Range limits,
               MotionTime now) {
  const double here = axis.at(now);
  if (!std::isfinite(velocity) || velocity == 0 || until <= now) return restAt(axis, now);
  const double seconds = std::chrono::duration<double>(until - now).count();
  const double unbounded = here + velocity * seconds;
  const double there = within(unbounded, limits);
  // Exact comparison works because clamping returns an in-range value unchanged. From 0.5 at 0.25
  // for 4 seconds with a maximum of 1, `unbounded` is 1.5, so the axis stops at 1 after 2 seconds.
  if (there == unbounded) return {here, there, now, until};
  // Meets the limit first: there when it would have reached it, at rest after.
  return {here, there, now, after(now, std::abs(there - here) / std::abs(velocity))};
}

double horizontalFov(double zoom) {
  // A zoom that is not finite counts as 0, the widest view; 0.5 gives 33 degrees.
  const double z = std::isfinite(zoom) ? std::clamp(zoom, 0.0, 1.0) : 0.0;
  return kWideFov + (kTeleFov - kWideFov) * z;
}

double verticalFov(double zoom) { return horizontalFov(zoom) * 9 / 16; }

}  // namespace vcam::ptz
