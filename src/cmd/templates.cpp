#include "cmd/templates.h"

namespace vcam::cli {
namespace {

struct cameraTemplate {
  const char* name;
  int64_t width;
  int64_t height;
  int64_t framerate;
  int64_t bitrate;
  double quality;
  bool hasPTZ;
  double ptzZoomMax;
};

constexpr cameraTemplate templates[] = {
    {"Main Camera - High Quality", 1920, 1080, 30, 4096, 80, true, 1},
    {"Wide Angle Camera", 1280, 720, 30, 2048, 75, false, 0},
    {"Telephoto Camera", 1920, 1080, 25, 6144, 85, true, 3},
    {"Low Light Camera", 1920, 1080, 30, 4096, 80, false, 0},
    {"Ultra HD Camera", 3840, 2160, 30, 16384, 90, true, 2},
    {"Compact Camera", 640, 480, 30, 512, 70, false, 0},
    {"PTZ Dome Camera", 1920, 1080, 30, 4096, 80, true, 2},
    {"Fisheye Camera", 1920, 1080, 30, 4096, 80, false, 0},
    {"Thermal Camera", 640, 480, 30, 1024, 75, true, 1},
    {"License Plate Camera", 1920, 1080, 60, 8192, 90, true, 5},
};
constexpr int64_t kTemplateCount = sizeof(templates) / sizeof(templates[0]);

PTZConfig makeHead(int64_t i, double zoomMax) {
  const std::string n = std::to_string(i);
  PTZConfig head;
  head.NodeToken = "ptz_node_" + n;
  head.PanRange = {-180, 180};
  head.TiltRange = {-90, 90};
  head.ZoomRange = {0, zoomMax};
  head.DefaultSpeed = {0.5, 0.5, 0.5};
  head.SupportsContinuous = true;
  head.SupportsAbsolute = true;
  head.SupportsRelative = true;
  head.Presets = {{"preset_" + n + "_0", "Home", {0, 0, 0}},
                  {"preset_" + n + "_1", "Entrance", {-45, -10, zoomMax * 0.5}}};
  return head;
}

}  // namespace

Config buildConfig(const std::string& host, int64_t port, const std::string& username,
                   const std::string& password, const std::string& manufacturer,
                   const std::string& model, const std::string& firmware, const std::string& serial,
                   int64_t numProfiles, bool ptz, bool imaging, bool events) {
  Config c;
  c.Host = host;
  c.Port = port;
  c.BasePath = "/onvif";
  c.Timeout = std::chrono::seconds(30);
  c.DeviceInfo = {manufacturer, model, firmware, serial, "HW-87654321"};
  c.Username = username;
  c.Password = password;
  c.SupportPTZ = ptz;
  c.SupportImaging = imaging;
  c.SupportEvents = events;
  for (int64_t i = 0; i < numProfiles; ++i) {
    const cameraTemplate& t = templates[i % kTemplateCount];
    const std::string n = std::to_string(i);
    ProfileConfig p;
    p.Token = "profile_" + n;
    p.Name = t.name;
    p.VideoSource.Token = "video_source_" + n;
    p.VideoSource.Name = t.name;
    p.VideoSource.Resolution = {t.width, t.height};
    p.VideoSource.Framerate = t.framerate;
    p.VideoSource.Bounds = {0, 0, t.width, t.height};
    p.VideoEncoder.Encoding = "H264";
    p.VideoEncoder.Resolution = {t.width, t.height};
    p.VideoEncoder.Quality = t.quality;
    p.VideoEncoder.Framerate = t.framerate;
    p.VideoEncoder.Bitrate = t.bitrate;
    p.VideoEncoder.GovLength = t.framerate;  // one key frame per second
    if (ptz && t.hasPTZ) p.PTZ = makeHead(i, t.ptzZoomMax);
    p.Snapshot.Enabled = true;
    p.Snapshot.Resolution = {t.width, t.height};
    p.Snapshot.Quality = t.quality + 5;
    c.Profiles.push_back(std::move(p));
  }
  return c;
}

}  // namespace vcam::cli
