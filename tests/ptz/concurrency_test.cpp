#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;

// Many clients moving one head and reading its status while settle timers fire: every answer is
// well-formed.
TEST(PtzConcurrency, MovesStatusAndTimersOnOneHead) {
  Device dev(ptzConfig());
  const std::vector<std::string> moves = {
      absoluteMove("cam", panTilt("10", "-10") + zoom("0.5")),
      relativeMove("cam", panTilt("5", "5") + zoom("0.1")),
      continuousMove("cam", panTilt("0.5", "0")),
      stop("cam", "true"),
      gotoPreset("cam", "p1"),
      absoluteMove("cam", zoom("0.25")),
      relativeMove("cam", panTilt("-7", "3")),
      stop("cam"),
  };
  const std::vector<std::string_view> answers = {
      "AbsoluteMoveResponse", "RelativeMoveResponse", "ContinuousMoveResponse", "StopResponse",
      "GotoPresetResponse",   "AbsoluteMoveResponse", "RelativeMoveResponse",   "StopResponse",
  };
  std::atomic<int> bad{0}, statuses{0};
  // Long enough for many 500 ms and 1 s timers to fire among the requests.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (std::size_t i = t; std::chrono::steady_clock::now() < until; ++i) {
        if (t % 2 == 0) {
          const std::size_t k = i % moves.size();
          Reply r = dev.post(kPTZPath, moves[k]);
          if (r.status != 200 || !isEmptyAnswer(r.body, answers[k])) ++bad;
        } else {
          Reply r = dev.post(kPTZPath, getStatus("cam"));
          if (r.status != 200 || !readStatus(r.body)) ++bad;
          ++statuses;
        }
        std::this_thread::sleep_for(200us);
      }
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(statuses.load(), 0);

  EXPECT_TRUE(eventually([&] { return dev.server().impl().timers.pending() == 0; }));
  ASSERT_EQ(dev.post(kPTZPath, stop("cam")).status, 200);
  const Status s = status(dev, "cam");
  EXPECT_EQ(s.panTilt, "IDLE");
  EXPECT_EQ(s.zoomStatus, "IDLE");
  EXPECT_FALSE(liveState(dev, "cam").Moving);
}

// Each relative move's add-then-clamp is one step: concurrent moves lose none of their steps.
TEST(PtzConcurrency, RelativeMovesAddUp) {
  Device dev(ptzConfig());
  constexpr int kThreads = 8, kMoves = 20;
  std::vector<std::thread> clients;
  std::atomic<int> bad{0};
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kMoves; ++i)
        if (dev.post(kPTZPath, relativeMove("cam", panTilt("1", "-0.5") + zoom("0.25"))).status !=
            200)
          ++bad;
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
  const Status s = status(dev, "cam");
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom, "160 -80 1");
}

}  // namespace
}  // namespace vcam::testing
