#include "cmd/templates.h"

#include <gtest/gtest.h>

namespace vcam::cli {
namespace {

Config build(int64_t profiles, bool ptz = true) {
  return buildConfig("h", 1, "u", "p", "m", "mo", "fw", "sn", profiles, ptz, false, true);
}

TEST(BuildConfig, TopLevelFieldsFromOptions) {
  const Config c =
      buildConfig("192.0.2.1", 9000, "", "", "Maker", "Model", "2.0", "SN", 1, false, true, false);
  EXPECT_EQ(c.Host, "192.0.2.1");
  EXPECT_EQ(c.Port, 9000);
  EXPECT_EQ(c.BasePath, "/onvif");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.DeviceInfo.Manufacturer, "Maker");
  EXPECT_EQ(c.DeviceInfo.Model, "Model");
  EXPECT_EQ(c.DeviceInfo.FirmwareVersion, "2.0");
  EXPECT_EQ(c.DeviceInfo.SerialNumber, "SN");
  EXPECT_EQ(c.DeviceInfo.HardwareID, "HW-87654321");
  EXPECT_EQ(c.Username, "");  // stored as given: no default substituted
  EXPECT_EQ(c.Password, "");
  EXPECT_FALSE(c.SupportPTZ);
  EXPECT_TRUE(c.SupportImaging);
  EXPECT_FALSE(c.SupportEvents);
}

TEST(BuildConfig, TenProfilesUseEveryRow) {
  struct Row {
    const char* name;
    int64_t w, h, fps, bitrate;
    double quality;
    bool ptz;
    double entranceZoom;
  };
  const Row rows[] = {
      {"Main Camera - High Quality", 1920, 1080, 30, 4096, 80, true, 0.5},
      {"Wide Angle Camera", 1280, 720, 30, 2048, 75, false, 0},
      {"Telephoto Camera", 1920, 1080, 25, 6144, 85, true, 1.5},
      {"Low Light Camera", 1920, 1080, 30, 4096, 80, false, 0},
      {"Ultra HD Camera", 3840, 2160, 30, 16384, 90, true, 1},
      {"Compact Camera", 640, 480, 30, 512, 70, false, 0},
      {"PTZ Dome Camera", 1920, 1080, 30, 4096, 80, true, 1},
      {"Fisheye Camera", 1920, 1080, 30, 4096, 80, false, 0},
      {"Thermal Camera", 640, 480, 30, 1024, 75, true, 0.5},
      {"License Plate Camera", 1920, 1080, 60, 8192, 90, true, 2.5},
  };
  const Config c = build(10);
  ASSERT_EQ(c.Profiles.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const Row& r = rows[i];
    const ProfileConfig& p = c.Profiles[i];
    const std::string n = std::to_string(i);
    EXPECT_EQ(p.Token, "profile_" + n);
    EXPECT_EQ(p.Name, r.name);
    EXPECT_EQ(p.VideoSource.Token, "video_source_" + n);
    EXPECT_EQ(p.VideoSource.Name, r.name);
    EXPECT_EQ(p.VideoSource.Resolution.Width, r.w);
    EXPECT_EQ(p.VideoSource.Resolution.Height, r.h);
    EXPECT_EQ(p.VideoSource.Framerate, r.fps);
    EXPECT_EQ(p.VideoSource.Bounds.X, 0);
    EXPECT_EQ(p.VideoSource.Bounds.Y, 0);
    EXPECT_EQ(p.VideoSource.Bounds.Width, r.w);
    EXPECT_EQ(p.VideoSource.Bounds.Height, r.h);
    EXPECT_FALSE(p.AudioSource);
    EXPECT_FALSE(p.AudioEncoder);
    EXPECT_EQ(p.VideoEncoder.Encoding, "H264");
    EXPECT_EQ(p.VideoEncoder.Resolution.Width, r.w);
    EXPECT_EQ(p.VideoEncoder.Resolution.Height, r.h);
    EXPECT_EQ(p.VideoEncoder.Quality, r.quality);
    EXPECT_EQ(p.VideoEncoder.Framerate, r.fps);
    EXPECT_EQ(p.VideoEncoder.Bitrate, r.bitrate);
    EXPECT_EQ(p.VideoEncoder.GovLength, r.fps);
    EXPECT_TRUE(p.Snapshot.Enabled);
    EXPECT_EQ(p.Snapshot.Resolution.Width, r.w);
    EXPECT_EQ(p.Snapshot.Resolution.Height, r.h);
    EXPECT_EQ(p.Snapshot.Quality, r.quality + 5);
    ASSERT_EQ(p.PTZ.has_value(), r.ptz);
    if (!r.ptz) continue;
    const PTZConfig& h = *p.PTZ;
    EXPECT_EQ(h.NodeToken, "ptz_node_" + n);
    EXPECT_EQ(h.PanRange.Min, -180);
    EXPECT_EQ(h.PanRange.Max, 180);
    EXPECT_EQ(h.TiltRange.Min, -90);
    EXPECT_EQ(h.TiltRange.Max, 90);
    EXPECT_EQ(h.ZoomRange.Min, 0);
    EXPECT_EQ(h.ZoomRange.Max, r.entranceZoom * 2);
    EXPECT_EQ(h.DefaultSpeed.Pan, 0.5);
    EXPECT_EQ(h.DefaultSpeed.Tilt, 0.5);
    EXPECT_EQ(h.DefaultSpeed.Zoom, 0.5);
    EXPECT_TRUE(h.SupportsContinuous && h.SupportsAbsolute && h.SupportsRelative);
    ASSERT_EQ(h.Presets.size(), 2u);
    EXPECT_EQ(h.Presets[0].Token, "preset_" + n + "_0");
    EXPECT_EQ(h.Presets[0].Name, "Home");
    EXPECT_EQ(h.Presets[0].Position.Pan, 0);
    EXPECT_EQ(h.Presets[0].Position.Tilt, 0);
    EXPECT_EQ(h.Presets[0].Position.Zoom, 0);
    EXPECT_EQ(h.Presets[1].Token, "preset_" + n + "_1");
    EXPECT_EQ(h.Presets[1].Name, "Entrance");
    EXPECT_EQ(h.Presets[1].Position.Pan, -45);
    EXPECT_EQ(h.Presets[1].Position.Tilt, -10);
    EXPECT_EQ(h.Presets[1].Position.Zoom, r.entranceZoom);
  }
}

TEST(BuildConfig, ProfileCounts) {
  EXPECT_TRUE(build(0).Profiles.empty());

  const Config one = build(1);
  ASSERT_EQ(one.Profiles.size(), 1u);
  EXPECT_EQ(one.Profiles[0].Token, "profile_0");
  EXPECT_EQ(one.Profiles[0].Name, "Main Camera - High Quality");
  EXPECT_TRUE(one.Profiles[0].PTZ);

  // Past the table the rows repeat, but tokens keep the profile's own index.
  const Config twelve = build(12);
  ASSERT_EQ(twelve.Profiles.size(), 12u);
  const ProfileConfig& p10 = twelve.Profiles[10];
  const ProfileConfig& p11 = twelve.Profiles[11];
  EXPECT_EQ(p10.Token, "profile_10");
  EXPECT_EQ(p10.Name, "Main Camera - High Quality");
  EXPECT_EQ(p10.VideoSource.Token, "video_source_10");
  ASSERT_TRUE(p10.PTZ);
  EXPECT_EQ(p10.PTZ->NodeToken, "ptz_node_10");
  EXPECT_EQ(p10.PTZ->Presets[1].Token, "preset_10_1");
  EXPECT_EQ(p11.Token, "profile_11");
  EXPECT_EQ(p11.Name, "Wide Angle Camera");
  EXPECT_FALSE(p11.PTZ);
}

TEST(BuildConfig, PTZOffMeansNoHeads) {
  for (const ProfileConfig& p : build(10, false).Profiles) EXPECT_FALSE(p.PTZ) << p.Token;
}

}  // namespace
}  // namespace vcam::cli
