#include <gtest/gtest.h>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

using Names = std::vector<std::string>;

// The presets of "cam" as configured, in order, each position without a space.
void expectCamPresets(const std::string& body) {
  const Answer a = response(body, "GetPresetsResponse", kPTZNs);
  EXPECT_EQ(a.names(), Names(2, "Preset"));
  const std::vector<Node> presets = a.all("Preset");
  ASSERT_EQ(presets.size(), 2u);
  for (const Node& p : presets) {
    EXPECT_EQ(p.names(), (Names{"Name", "PTZPosition"}));
    EXPECT_EQ(p.names("PTZPosition"), (Names{"PanTilt", "Zoom"}));
    EXPECT_FALSE(p.has("PTZPosition/PanTilt@space"));
    EXPECT_FALSE(p.has("PTZPosition/Zoom@space"));
  }
  expectFields(presets[0], {{"@token", "p1"},
                            {"Name", "Home"},
                            {"PTZPosition/PanTilt@x", "0"},
                            {"PTZPosition/PanTilt@y", "0"},
                            {"PTZPosition/Zoom@x", "0"}});
  expectFields(presets[1], {{"@token", "p2"},
                            {"Name", "Beyond"},
                            {"PTZPosition/PanTilt@x", "200"},
                            {"PTZPosition/PanTilt@y", "-100.5"},
                            {"PTZPosition/Zoom@x", "2"}});
}

TEST(PtzPresets, ListsConfiguredPresets) {
  Device dev(ptzConfig());
  Reply r = dev.post(kPTZPath, getPresets("cam"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/soap+xml; charset=utf-8");
  expectCamPresets(r.body);
}

TEST(PtzPresets, HeadWithoutPresets) {
  Device dev(ptzConfig());
  EXPECT_TRUE(isEmptyAnswer(dev.post(kPTZPath, getPresets("empty")).body, "GetPresetsResponse"));
}

// The list reports the configuration, never where the head is now.
TEST(PtzPresets, ListUnchangedByMoves) {
  Device dev(ptzConfig());
  for (const std::string& move :
       {gotoPreset("cam", "p2"), absoluteMove("cam", panTilt("5", "5") + zoom("0.5")),
        relativeMove("cam", panTilt("1", "1"))})
    ASSERT_EQ(dev.post(kPTZPath, move).status, 200);
  expectCamPresets(dev.post(kPTZPath, getPresets("cam")).body);
}

TEST(PtzPresets, DuplicateTokensListedBothFirstOneUsed) {
  Device dev(ptzConfig());
  const Answer list =
      response(dev.post(kPTZPath, getPresets("dup")).body, "GetPresetsResponse", kPTZNs);
  const std::vector<Node> presets = list.all("Preset");
  ASSERT_EQ(presets.size(), 2u);
  expectFields(presets[0], {{"@token", "same"}, {"Name", "First"}});
  expectFields(presets[1], {{"@token", "same"}, {"Name", "Second"}});

  ASSERT_EQ(dev.post(kPTZPath, gotoPreset("dup", "same")).status, 200);
  const Status s = status(dev, "dup");
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom, "10 20 0.5");
  EXPECT_EQ(s.panTilt, "MOVING");
  EXPECT_EQ(s.zoomStatus, "MOVING");
}

TEST(PtzPresets, PresetBeyondRangesThenClampedByRelative) {
  Device dev(ptzConfig());
  ASSERT_EQ(dev.post(kPTZPath, gotoPreset("cam", "p2")).status, 200);
  Status s = status(dev, "cam");
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom, "200 -100.5 2");
  ASSERT_EQ(dev.post(kPTZPath, relativeMove("cam", "")).status, 200);
  s = status(dev, "cam");
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom, "180 -90 1");
}

// Other heads are not touched by a move of one.
TEST(PtzPresets, MovesOnlyItsOwnHead) {
  Device dev(ptzConfig());
  ASSERT_EQ(dev.post(kPTZPath, gotoPreset("dup", "same")).status, 200);
  const Status s = status(dev, "cam");
  EXPECT_EQ(s.pan + " " + s.tilt + " " + s.zoom + " " + s.panTilt + " " + s.zoomStatus,
            "0 0 0 IDLE IDLE");
}

}  // namespace
}  // namespace vcam::testing
