#include "server/config.h"

namespace vcam {
namespace {

// Everything a default profile needs but its PTZ head; the head is added per call so that no two
// configurations share one.
struct ProfileTemplate {
  const char* token;
  const char* name;
  const char* sourceToken;
  const char* sourceName;
  int64_t width;
  int64_t height;
  int64_t framerate;
  double quality;
  int64_t bitrate;
  double snapshotQuality;
};

constexpr ProfileTemplate kDefaultProfiles[] = {
    {"profile_0", "Main Camera - High Quality", "video_source_0", "Main Camera", 1920, 1080, 30, 80,
     4096, 85},
    {"profile_1", "Wide Angle Camera", "video_source_1", "Wide Angle Camera", 1280, 720, 30, 75,
     2048, 80},
    {"profile_2", "Telephoto Camera", "video_source_2", "Telephoto Camera", 1920, 1080, 25, 85,
     6144, 90},
};

ProfileConfig makeProfile(const ProfileTemplate& t) {
  ProfileConfig p;
  p.Token = t.token;
  p.Name = t.name;
  p.VideoSource.Token = t.sourceToken;
  p.VideoSource.Name = t.sourceName;
  p.VideoSource.Resolution = {t.width, t.height};
  p.VideoSource.Framerate = t.framerate;
  p.VideoSource.Bounds = {0, 0, t.width, t.height};
  p.VideoEncoder.Encoding = "H264";
  p.VideoEncoder.Resolution = {t.width, t.height};
  p.VideoEncoder.Quality = t.quality;
  p.VideoEncoder.Framerate = t.framerate;
  p.VideoEncoder.Bitrate = t.bitrate;
  p.VideoEncoder.GovLength = t.framerate;
  p.Snapshot.Enabled = true;
  p.Snapshot.Resolution = {t.width, t.height};
  p.Snapshot.Quality = t.snapshotQuality;
  return p;
}

PTZConfig makeHead(const char* nodeToken, double zoomMax, double speed,
                   std::vector<Preset> presets) {
  PTZConfig head;
  head.NodeToken = nodeToken;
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

}  // namespace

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
  for (const auto& t : kDefaultProfiles) c.Profiles.push_back(makeProfile(t));
  // The first head's preset tokens carry no profile number; configurations built by the command
  // use the numbered form everywhere.
  c.Profiles[0].PTZ =
      makeHead("ptz_node_0", 1, 0.5,
               {{"preset_0", "Home", {0, 0, 0}}, {"preset_1", "Entrance", {-45, -10, 0.5}}});
  c.Profiles[2].PTZ =
      makeHead("ptz_node_2", 3, 0.3,
               {{"preset_2_0", "Home", {0, 0, 0}}, {"preset_2_1", "Zoom In", {0, 0, 2}}});
  return c;
}

}  // namespace vcam
