#include <gtest/gtest.h>

#include "server/config.h"

namespace vcam {
namespace {

TEST(DefaultConfig, CallsShareNothing) {
  Config a = DefaultConfig();
  a.Profiles[0].PTZ->Presets[1].Position.Pan = 99;
  a.Profiles[2].PTZ->NodeToken = "changed";
  a.Profiles[1].Name = "changed";
  a.Profiles.pop_back();

  const Config b = DefaultConfig();
  ASSERT_EQ(b.Profiles.size(), 3u);
  EXPECT_EQ(b.Profiles[0].PTZ->Presets[1].Position.Pan, -45);
  EXPECT_EQ(b.Profiles[2].PTZ->NodeToken, "ptz_node_2");
  EXPECT_EQ(b.Profiles[1].Name, "Wide Angle Camera");
}

TEST(DefaultConfig, TopLevelFields) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.BasePath, "/onvif");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.DeviceInfo.Manufacturer, "Corvix");
  EXPECT_EQ(c.DeviceInfo.Model, "Virtual Multi-Lens Camera");
  EXPECT_EQ(c.DeviceInfo.FirmwareVersion, "1.0.0");
  EXPECT_EQ(c.DeviceInfo.SerialNumber, "SN-12345678");
  EXPECT_EQ(c.DeviceInfo.HardwareID, "HW-87654321");
  EXPECT_EQ(c.Username, "admin");
  EXPECT_EQ(c.Password, "");  // authentication stays off until a password is set
  EXPECT_TRUE(c.SupportPTZ);
  EXPECT_TRUE(c.SupportImaging);
  EXPECT_FALSE(c.SupportEvents);
}

TEST(DefaultConfig, Profiles) {
  struct Row {
    const char *token, *name, *source, *sourceName;
    int64_t w, h, fps;
    double quality;
    int64_t bitrate;
    double snapshotQuality;
    bool ptz;
  };
  const Row rows[] = {
      {"profile_0", "Main Camera - High Quality", "video_source_0", "Main Camera", 1920, 1080, 30,
       80, 4096, 85, true},
      {"profile_1", "Wide Angle Camera", "video_source_1", "Wide Angle Camera", 1280, 720, 30, 75,
       2048, 80, false},
      {"profile_2", "Telephoto Camera", "video_source_2", "Telephoto Camera", 1920, 1080, 25, 85,
       6144, 90, true},
  };
  const Config c = DefaultConfig();
  ASSERT_EQ(c.Profiles.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    const Row& r = rows[i];
    const ProfileConfig& p = c.Profiles[i];
    EXPECT_EQ(p.Token, r.token);
    EXPECT_EQ(p.Name, r.name);
    EXPECT_EQ(p.VideoSource.Token, r.source);
    EXPECT_EQ(p.VideoSource.Name, r.sourceName);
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
    EXPECT_EQ(p.Snapshot.Quality, r.snapshotQuality);
    EXPECT_EQ(p.PTZ.has_value(), r.ptz);
  }
}

TEST(DefaultConfig, Heads) {
  struct Expected {
    const char* node;
    double zoomMax, speed;
    std::vector<std::tuple<std::string, std::string, double, double, double>> presets;
  };
  const std::pair<std::size_t, Expected> heads[] = {
      {0,
       {"ptz_node_0",
        1,
        0.5,
        {{"preset_0", "Home", 0, 0, 0}, {"preset_1", "Entrance", -45, -10, 0.5}}}},
      {2,
       {"ptz_node_2",
        3,
        0.3,
        {{"preset_2_0", "Home", 0, 0, 0}, {"preset_2_1", "Zoom In", 0, 0, 2}}}},
  };
  const Config c = DefaultConfig();
  for (const auto& [index, e] : heads) {
    SCOPED_TRACE(index);
    const PTZConfig& h = *c.Profiles[index].PTZ;
    EXPECT_EQ(h.NodeToken, e.node);
    EXPECT_EQ(h.PanRange.Min, -180);
    EXPECT_EQ(h.PanRange.Max, 180);
    EXPECT_EQ(h.TiltRange.Min, -90);
    EXPECT_EQ(h.TiltRange.Max, 90);
    EXPECT_EQ(h.ZoomRange.Min, 0);
    EXPECT_EQ(h.ZoomRange.Max, e.zoomMax);
    EXPECT_EQ(h.DefaultSpeed.Pan, e.speed);
    EXPECT_EQ(h.DefaultSpeed.Tilt, e.speed);
    EXPECT_EQ(h.DefaultSpeed.Zoom, e.speed);
    EXPECT_TRUE(h.SupportsContinuous && h.SupportsAbsolute && h.SupportsRelative);
    ASSERT_EQ(h.Presets.size(), e.presets.size());
    for (std::size_t i = 0; i < e.presets.size(); ++i) {
      const auto& [token, name, pan, tilt, zoom] = e.presets[i];
      EXPECT_EQ(h.Presets[i].Token, token);
      EXPECT_EQ(h.Presets[i].Name, name);
      EXPECT_EQ(h.Presets[i].Position.Pan, pan);
      EXPECT_EQ(h.Presets[i].Position.Tilt, tilt);
      EXPECT_EQ(h.Presets[i].Position.Zoom, zoom);
    }
  }
}

}  // namespace
}  // namespace vcam
