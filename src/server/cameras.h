#pragma once
// The device's table of ten cameras: the vcamd command builds one profile per requested camera
// from it, and DefaultConfig its three.

#include <cstdint>

#include "server/config.h"

namespace vcam {

// One of the ten cameras, in the order profiles take them (in cameras.cpp).
struct CameraTemplate {
  const char* Name;  // the profile's name and its video source's
  int64_t Width;
  int64_t Height;
  int64_t Framerate;
  int64_t Bitrate;  // kilobits per second
  double Quality;
  bool HasPTZ;
  double ZoomMax;  // the head's upper zoom limit; 0 without a head
};

// Profile number `index` from camera `index` mod 10, keeping `index` in every token:
// "profile_<index>" and "video_source_<index>", the camera's picture at full size, one H264
// encoder with a key frame a second, a snapshot five points above the encoder's quality, no
// audio. With `ptz` and a camera that has a head, head "ptz_node_<index>": pan -180..180, tilt
// -90..90, zoom 0..ZoomMax, every kind of move at speed 0.5, and presets "preset_<index>_0"
// ("Home", 0 0 0) and "preset_<index>_1" ("Entrance", -45 -10 and half the zoom range).
ProfileConfig cameraProfile(int64_t index, bool ptz);

}  // namespace vcam
