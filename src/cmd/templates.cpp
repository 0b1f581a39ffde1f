/*
 * Builds the server configuration from the parsed options. Options are copied across next to a few
 * fixed values, then one profile per requested camera is made from a constant table, starting over
 * when the table runs out. A movable head is added only where both the option and the table row
 * allow it.
 */
#include "cmd/templates.h"

#include <iterator>

namespace vcam::cli {
namespace {

struct CameraTemplate {
  ProfileRow row;
  bool hasPTZ;
  // Read only when hasPTZ is true; the other rows hold 0.
  double zoomMax;
};

constexpr CameraTemplate kTemplates[] = {
    {{"Main Camera - High Quality", nullptr, 1920, 1080, 30, 4096, 80}, true, 1},
    {{"Wide Angle Camera", nullptr, 1280, 720, 30, 2048, 75}, false, 0},
    {{"Telephoto Camera", nullptr, 1920, 1080, 25, 6144, 85}, true, 3},
    {{"Low Light Camera", nullptr, 1920, 1080, 30, 4096, 80}, false, 0},
    {{"Ultra HD Camera", nullptr, 3840, 2160, 30, 16384, 90}, true, 2},
    {{"Compact Camera", nullptr, 640, 480, 30, 512, 70}, false, 0},
    {{"PTZ Dome Camera", nullptr, 1920, 1080, 30, 4096, 80}, true, 2},
    {{"Fisheye Camera", nullptr, 1920, 1080, 30, 4096, 80}, false, 0},
    {{"Thermal Camera", nullptr, 640, 480, 30, 1024, 75}, true, 1},
    {{"License Plate Camera", nullptr, 1920, 1080, 60, 8192, 90}, true, 5},
};
// Signed like the loop index, so the remainder below mixes no signedness.
constexpr auto kTemplateCount = static_cast<int64_t>(std::size(kTemplates));

}  // namespace

Config buildConfig(const ConfigOptions& o) {
  Config c;
  c.Host = o.host;
  c.Port = o.port;
  c.BasePath = "/onvif";
  c.Timeout = std::chrono::seconds(30);
  c.DeviceInfo = {o.manufacturer, o.model, o.firmware, o.serial, "HW-87654321"};
  c.Username = o.username;
  c.Password = o.password;
  c.SupportPTZ = o.ptz;
  c.SupportImaging = o.imaging;
  c.SupportEvents = o.events;
  c.MotionPeriod = o.motion;
  c.Verbose = o.verbose;
  c.RTSP = o.rtsp;
  c.RTSPPort = o.rtspPort;
  c.Discovery = o.discovery;
  for (int64_t i = 0; i < o.profiles; ++i) {
    // Index 12 uses row 2 again, but 12 is still what goes into the profile and preset names,
    // keeping repeated rows distinct.
    const CameraTemplate& t = kTemplates[i % kTemplateCount];
    ProfileConfig p = buildProfile(t.row, i);
    if (o.ptz && t.hasPTZ) {
      const std::string n = std::to_string(i);
      // The second preset's last coordinate is half the row's zoomMax: profile 2 has 3, so
      // "preset_2_1" gets 1.5.
      p.PTZ = buildHead(i, t.zoomMax, 0.5,
                        {{"preset_" + n + "_0", "Home", {0, 0, 0}},
                         {"preset_" + n + "_1", "Entrance", {-45, -10, t.zoomMax * 0.5}}});
    }
    c.Profiles.push_back(std::move(p));
  }
  return c;
}

}  // namespace vcam::cli
