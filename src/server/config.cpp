#include "server/config.h"

#include <iterator>
#include <utility>

namespace vcam {
namespace {

constexpr ProfileRow kDefaultProfiles[] = {
    {"Main Camera - High Quality", "Main Camera", 1920, 1080, 30, 4096, 80},
    {"Wide Angle Camera", nullptr, 1280, 720, 30, 2048, 75},
    {"Telephoto Camera", nullptr, 1920, 1080, 25, 6144, 85},
};

}  // namespace

ProfileConfig buildProfile(const ProfileRow& row, int64_t index) {
  const std::string n = std::to_string(index);
  const Resolution size{row.Width, row.Height};
  ProfileConfig p;
  p.Token = "profile_" + n;
  p.Name = row.Name;
  p.VideoSource.Token = "video_source_" + n;
  p.VideoSource.Name = row.SourceName ? row.SourceName : row.Name;
  p.VideoSource.Resolution = size;
  p.VideoSource.Framerate = row.Framerate;
  p.VideoSource.Bounds = {0, 0, row.Width, row.Height};
  p.VideoEncoder.Encoding = "H264";
  p.VideoEncoder.Resolution = size;
  p.VideoEncoder.Quality = row.Quality;
  p.VideoEncoder.Framerate = row.Framerate;
  p.VideoEncoder.Bitrate = row.Bitrate;
  p.VideoEncoder.GovLength = row.Framerate;
  p.Snapshot.Enabled = true;
  p.Snapshot.Resolution = size;
  p.Snapshot.Quality = row.Quality + 5;
  return p;
}

PTZConfig buildHead(int64_t index, double zoomMax, double speed, std::vector<Preset> presets) {
  PTZConfig head;
  head.NodeToken = "ptz_node_" + std::to_string(index);
  head.PanRange = {-180, 180};
  head.TiltRange = {-90, 90};
  head.ZoomRange = {0, zoomMax};
  head.DefaultSpeed = {speed, speed, speed};
  head.SupportsContinuous = true;
  head.SupportsAbsolute = true;
  head.SupportsRelative = true;
  head.Presets = std::move(presets);
  return head;
}

Config DefaultConfig() {
  Config c;
  c.Host = "0.0.0.0";
  c.Port = 8080;
  c.BasePath = "/onvif";
  c.Timeout = std::chrono::seconds(30);
  c.DeviceInfo = {"Corvix", "Virtual Multi-Lens Camera", "1.0.0", "SN-12345678", "HW-87654321"};
  c.Username = "admin";
  c.SupportPTZ = true;
  c.SupportImaging = true;
  c.SupportEvents = false;
  for (int64_t i = 0; i < static_cast<int64_t>(std::size(kDefaultProfiles)); ++i)
    c.Profiles.push_back(buildProfile(kDefaultProfiles[i], i));
  // Heads are made per call so that no two configurations share one. The first head's preset
  // tokens carry no profile number; configurations built by the command number them everywhere.
  c.Profiles[0].PTZ = buildHead(
      0, 1, 0.5, {{"preset_0", "Home", {0, 0, 0}}, {"preset_1", "Entrance", {-45, -10, 0.5}}});
  c.Profiles[2].PTZ = buildHead(
      2, 3, 0.3, {{"preset_2_0", "Home", {0, 0, 0}}, {"preset_2_1", "Zoom In", {0, 0, 2}}});
  return c;
}

}  // namespace vcam
