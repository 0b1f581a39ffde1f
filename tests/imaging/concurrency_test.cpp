#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/device.h"

namespace vcam {
namespace {

constexpr const char* kPath = "/onvif/imaging_service";

std::string call(const std::string& action, const std::string& inner) {
  return testing::soapRequest("<" + action + " xmlns=\"http://www.onvif.org/ver20/imaging/wsdl\">" +
                              "<VideoSourceToken>video_source_0</VideoSourceToken>" + inner + "</" +
                              action + ">");
}

// Writers set Brightness, Contrast and the white balance's CbGain together, alternately all to 11
// and all to 22; a reader that ever sees them differ has seen an update half applied. Brightness
// is the first value an update stores and CbGain the last, which widens the window a missing lock
// would leave. Focus moves run alongside so that every writing operation competes for the lock.
TEST(ImagingConcurrency, ReadersNeverSeeHalfAppliedUpdates) {
  testing::Device dev;
  const std::string setA =
      call("SetImagingSettings",
           "<ImagingSettings><Brightness>11</Brightness><Contrast>11</Contrast>"
           "<WhiteBalance><Mode>AUTO</Mode><CbGain>11</CbGain></WhiteBalance></ImagingSettings>");
  const std::string setB =
      call("SetImagingSettings",
           "<ImagingSettings><Brightness>22</Brightness><Contrast>22</Contrast>"
           "<WhiteBalance><Mode>AUTO</Mode><CbGain>22</CbGain></WhiteBalance></ImagingSettings>");
  const std::string moveIn =
      call("Move", "<Focus><Relative><Distance>0.1</Distance></Relative></Focus>");
  const std::string moveOut =
      call("Move", "<Focus><Relative><Distance>-0.1</Distance></Relative></Focus>");
  const std::string get = call("GetImagingSettings", "");
  constexpr int kWriters = 2, kReaders = 3, kRounds = 150;

  ASSERT_EQ(dev.post(kPath, setA).status, 200);  // fresh CbGain differs from fresh Brightness

  std::atomic<int> failures{0};
  std::atomic<int> mixed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (dev.post(kPath, (i + w) % 2 ? setA : setB).status != 200) ++failures;
        if (dev.post(kPath, i % 2 ? moveIn : moveOut).status != 200) ++failures;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto reply = dev.post(kPath, get);
        const testing::Answer a = testing::read(reply.body);
        if (reply.status != 200 || a.name() != "GetImagingSettingsResponse") ++failures;
        const testing::Node settings = a.at("ImagingSettings");
        const std::string brightness = settings.text("Brightness");
        if (settings.text("Contrast") != brightness ||
            settings.text("WhiteBalance/CbGain") != brightness)
          ++mixed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mixed.load(), 0);

  const auto state = dev.server().impl().imaging.sources().at("video_source_0");
  EXPECT_EQ(state.Brightness, state.Contrast);
  EXPECT_EQ(state.Brightness, state.WhiteBalance.CbGain);
  EXPECT_GE(state.Focus.CurrentPos, 0);
  EXPECT_LE(state.Focus.CurrentPos, 1);
}

// Moves, Stops and settles against status readers: every status is a whole one, a position some
// move set and a move status of the schema's words; once the moves are stopped and the settles
// have run, the lens is idle.
TEST(ImagingConcurrency, StatusAlwaysWholeWhileMovesStopsAndSettlesRace) {
  testing::Device dev;
  const std::vector<std::string> writes = {
      call("Move", "<Focus><Absolute><Position>0.25</Position></Absolute></Focus>"),
      call("Move", "<Focus><Continuous><Speed>1</Speed></Continuous></Focus>"),
      call("Move", "<Focus><Absolute><Position>0.75</Position></Absolute></Focus>"),
      call("Stop", ""),
  };
  const std::string get = call("GetStatus", "");
  constexpr int kWriters = 2, kReaders = 3, kRounds = 150;

  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i)
        if (dev.post(kPath, writes[(i + w) % writes.size()]).status != 200) ++failures;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto reply = dev.post(kPath, get);
        const testing::Answer a = testing::read(reply.body);
        if (reply.status != 200 || a.name() != "GetStatusResponse") ++failures;
        const std::string pos = a.text("Status/FocusStatus20/Position");
        const std::string moving = a.text("Status/FocusStatus20/MoveStatus");
        if ((pos != "0.5" && pos != "0.25" && pos != "0.75") ||
            (moving != "IDLE" && moving != "MOVING"))
          ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);

  ASSERT_EQ(dev.post(kPath, call("Stop", "")).status, 200);
  EXPECT_FALSE(dev.server().impl().imaging.sources().at("video_source_0").Focus.Moving);
}

}  // namespace
}  // namespace vcam
