#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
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

  ASSERT_EQ(dev.post(kPTZPath, stop("cam")).status, 200);
  Status s = status(dev, "cam");
  EXPECT_EQ(s.panTilt, "IDLE");
  EXPECT_EQ(s.zoomStatus, "IDLE");
  EXPECT_FALSE(liveState(dev, "cam").Moving);

  // The head's timer came through the storm: a new move still settles.
  ASSERT_EQ(dev.post(kPTZPath, absoluteMove("cam", panTilt("1", "2"))).status, 200);
  EXPECT_TRUE(eventually([&] { return !liveState(dev, "cam").Moving; }));
  s = status(dev, "cam");
  EXPECT_EQ(s.panTilt, "IDLE");
  EXPECT_EQ(s.pan + " " + s.tilt, "1 2");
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

// Writers set and remove presets of their own, movers go to a configured preset, readers list:
// every listing is one whole set (each entry complete, no token or name twice, the configured
// preset always there, at most one preset per writer), and no writer loses its preset to another.
TEST(PtzConcurrency, PresetListsAreNeverTorn) {
  Device dev(ptzConfig());
  constexpr int kWriters = 4, kRounds = 40;
  std::atomic<int> writersDone{0}, bad{0}, listings{0};
  std::mutex problemsMutex;
  std::vector<std::string> problems;
  auto problem = [&](std::string what) {
    ++bad;
    std::lock_guard lock(problemsMutex);
    if (problems.size() < 5) problems.push_back(std::move(what));
  };
  auto checkListing = [&](const std::string& body) {
    const Answer a = read(body);
    if (!a.problem.empty() || a.name() != "GetPresetsResponse") return problem("no list: " + body);
    std::set<std::string> tokens, names;
    std::map<char, int> perWriter;
    bool home = false;
    for (const Node& p : a.all("Preset")) {
      const std::string line = presetLine(p);
      if (line.find(kAbsent) != std::string::npos) problem("incomplete: " + line);
      if (!tokens.insert(p.text("@token")).second || !names.insert(p.text("Name")).second)
        problem("twice: " + line);
      const std::string name = p.text("Name");
      if (name.size() == 2 && name[0] == 'W') ++perWriter[name[1]];
      home = home || line == "p1|Home|0 0 0";
    }
    if (!home) problem("configured preset missing: " + body);
    for (const auto& [writer, count] : perWriter)
      if (count > 1) problem(std::string("two of writer ") + writer);
    ++listings;
  };

  std::vector<std::thread> clients;
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      const std::string name = "W" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        Reply set = dev.post(kPTZPath, setPreset("cam", name.c_str()));
        const std::string token = presetToken(set.body);
        if (set.status != 200 || token.empty()) {
          problem("set: " + set.body);
          continue;
        }
        Reply gone = dev.post(kPTZPath, removePreset("cam", token));
        if (gone.status != 200 || !isEmptyAnswer(gone.body, "RemovePresetResponse"))
          problem("remove " + token + ": " + gone.body);
      }
      ++writersDone;
    });
  }
  for (int m = 0; m < 2; ++m) {
    clients.emplace_back([&] {
      while (writersDone.load() < kWriters) {
        Reply r = dev.post(kPTZPath, gotoPreset("cam", "p1"));
        if (r.status != 200 || !isEmptyAnswer(r.body, "GotoPresetResponse"))
          problem("goto: " + r.body);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    clients.emplace_back([&] {
      // At least one listing each, even should the writers be done first.
      do {
        checkListing(dev.post(kPTZPath, getPresets("cam")).body);
      } while (writersDone.load() < kWriters);
    });
  }
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0) << ::testing::PrintToString(problems);
  EXPECT_GE(listings.load(), 3);
  // Every writer removed all it set: the configured presets are left, as configured.
  EXPECT_EQ(presets(dev, "cam"),
            (std::vector<std::string>{"p1|Home|0 0 0", "p2|Beyond|200 -100.5 2"}));
}

}  // namespace
}  // namespace vcam::testing
