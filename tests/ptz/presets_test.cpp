#include <gtest/gtest.h>

#include "ptz/ptz_support.h"

namespace vcam::testing {
namespace {

const std::string kCamPresets = responseEnvelope(
    "    <GetPresetsResponse xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">\n"
    "      <Preset token=\"p1\">\n"
    "        <Name>Home</Name>\n"
    "        <PTZPosition>\n"
    "          <PanTilt x=\"0\" y=\"0\"></PanTilt>\n"
    "          <Zoom x=\"0\"></Zoom>\n"
    "        </PTZPosition>\n"
    "      </Preset>\n"
    "      <Preset token=\"p2\">\n"
    "        <Name>Beyond</Name>\n"
    "        <PTZPosition>\n"
    "          <PanTilt x=\"200\" y=\"-100.5\"></PanTilt>\n"
    "          <Zoom x=\"2\"></Zoom>\n"
    "        </PTZPosition>\n"
    "      </Preset>\n"
    "    </GetPresetsResponse>");

TEST(PtzPresets, ListsConfiguredPresetsByteForByte) {
  Device dev(ptzConfig());
  Reply r = dev.post(kPTZPath, getPresets("cam"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/soap+xml; charset=utf-8");
  EXPECT_EQ(r.body, kCamPresets);
}

TEST(PtzPresets, HeadWithoutPresets) {
  Device dev(ptzConfig());
  EXPECT_EQ(
      dev.post(kPTZPath, getPresets("empty")).body,
      responseEnvelope("    <GetPresetsResponse "
                       "xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"></GetPresetsResponse>"));
}

// The list reports the configuration, never where the head is now.
TEST(PtzPresets, ListUnchangedByMoves) {
  Device dev(ptzConfig());
  for (const std::string& move :
       {gotoPreset("cam", "p2"), absoluteMove("cam", panTilt("5", "5") + zoom("0.5")),
        relativeMove("cam", panTilt("1", "1"))})
    ASSERT_EQ(dev.post(kPTZPath, move).status, 200);
  EXPECT_EQ(dev.post(kPTZPath, getPresets("cam")).body, kCamPresets);
}

TEST(PtzPresets, DuplicateTokensListedBothFirstOneUsed) {
  Device dev(ptzConfig());
  const std::string list = dev.post(kPTZPath, getPresets("dup")).body;
  EXPECT_NE(list.find("<Preset token=\"same\">\n        <Name>First</Name>"), std::string::npos);
  EXPECT_NE(list.find("<Preset token=\"same\">\n        <Name>Second</Name>"), std::string::npos);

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
