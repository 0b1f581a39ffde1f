#include "server/cameras.h"

#include <iterator>
#include <string>

namespace vcam {
namespace {

constexpr CameraTemplate kCameras[] = {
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
constexpr auto kCameraCount = static_cast<int64_t>(std::size(kCameras));

}  // namespace

ProfileConfig cameraProfile(int64_t index, bool ptz) {
  const CameraTemplate& t = kCameras[index % kCameraCount];
  const std::string n = std::to_string(index);
  const Resolution size{t.Width, t.Height};
  ProfileConfig p;
  p.Token = "profile_" + n;
  p.Name = t.Name;
  p.VideoSource.Token = "video_source_" + n;
  p.VideoSource.Name = t.Name;
  p.VideoSource.Resolution = size;
  p.VideoSource.Framerate = t.Framerate;
  p.VideoSource.Bounds = {0, 0, t.Width, t.Height};
  p.VideoEncoder.Encoding = "H264";
  p.VideoEncoder.Resolution = size;
  p.VideoEncoder.Quality = t.Quality;
  p.VideoEncoder.Framerate = t.Framerate;
  p.VideoEncoder.Bitrate = t.Bitrate;
  p.VideoEncoder.GovLength = t.Framerate;
  p.Snapshot.Enabled = true;
  p.Snapshot.Resolution = size;
  p.Snapshot.Quality = t.Quality + 5;
  if (ptz && t.HasPTZ) {
    PTZConfig& head = p.PTZ.emplace();
    head.NodeToken = "ptz_node_" + n;
    head.PanRange = {-180, 180};
    head.TiltRange = {-90, 90};
    head.ZoomRange = {0, t.ZoomMax};
    head.DefaultSpeed = {0.5, 0.5, 0.5};
    head.SupportsContinuous = true;
    head.SupportsAbsolute = true;
    head.SupportsRelative = true;
    head.Presets = {{"preset_" + n + "_0", "Home", {0, 0, 0}},
                    {"preset_" + n + "_1", "Entrance", {-45, -10, t.ZoomMax * 0.5}}};
  }
  return p;
}

}  // namespace vcam
