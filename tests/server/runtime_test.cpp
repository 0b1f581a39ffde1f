// Cameras sharing one runtime: each settles on the shared timer thread, and neither's state or
// locks are the other's.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "imaging/requests.h"
#include "ptz/ptz_support.h"
#include "runtime/runtime.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;

std::string brightness(const std::string& value) {
  return imaging::call("SetImagingSettings", imaging::token("video_source_0") +
                                                 "<ImagingSettings><Brightness>" + value +
                                                 "</Brightness></ImagingSettings>");
}

// What the other camera answers while this one's changes are held: it must not wait for them.
int answeredMeanwhile(Device& other, std::string_view path, const std::string& request) {
  auto answer = std::async(std::launch::async, [&] { return other.post(path, request).status; });
  // A backstop only: with a lock in common the answer would never come while it is held.
  if (answer.wait_for(20s) != std::future_status::ready) return 0;
  return answer.get();
}

TEST(SharedRuntime, CamerasSettleAndLockApart) {
  auto runtime = std::make_shared<Runtime>(1);
  Device a(ptzConfig(), runtime);
  Device b(ptzConfig(), runtime);

  ASSERT_EQ(a.post(kPTZPath, absoluteMove("cam", panTilt("10", "20"))).status, 200);
  ASSERT_EQ(b.post(kPTZPath, gotoPreset("cam", "p2")).status, 200);
  EXPECT_TRUE(
      eventually([&] { return !liveState(a, "cam").Moving && !liveState(b, "cam").Moving; }));
  const Status atA = status(a, "cam");
  const Status atB = status(b, "cam");
  EXPECT_EQ(atA.pan + " " + atA.tilt + " " + atA.panTilt, "10 20 IDLE");
  EXPECT_EQ(atB.pan + " " + atB.tilt + " " + atB.panTilt, "200 -100.5 IDLE");

  {
    auto heldPtz = a.server().impl().ptz.holdChanges();
    auto heldImaging = a.server().impl().imaging.holdChanges();
    EXPECT_EQ(answeredMeanwhile(b, kPTZPath, relativeMove("cam", panTilt("-30", "0"))), 200);
    EXPECT_EQ(answeredMeanwhile(b, imaging::kPath, brightness("7")), 200);
  }
  EXPECT_EQ(status(a, "cam").pan, "10");
  EXPECT_EQ(status(b, "cam").pan, "170");
  EXPECT_EQ(a.server().impl().imaging.sources().at("video_source_0").Brightness, 50);
  EXPECT_EQ(b.server().impl().imaging.sources().at("video_source_0").Brightness, 7);

  // The runtime stops before the cameras on it go.
  runtime->stop();
  runtime->stop();
}

}  // namespace
}  // namespace vcam::testing
