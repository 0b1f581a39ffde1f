#pragma once
// What the video module (vcamd-video.so, the only part of vcamd that links GStreamer) gives the
// Video face: one backend per Video. The module is loaded the first time a Video is made, so a
// device without -rtsp maps nothing of GStreamer or GLib. Internal to src/video.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "video/video.h"

namespace vcam::video {

// The module and the library are built from one tree with one compiler, so C++ crosses between
// them; the entry point's name carries the version of this interface, so a module of another
// build is refused by name instead of called wrongly. Change it with any change to this file or
// to Settings.
#define VCAM_VIDEO_ENTRY vcam_video_backend_1
#define VCAM_VIDEO_QUOTE(name) #name
#define VCAM_VIDEO_NAME(name) VCAM_VIDEO_QUOTE(name)

class Backend {
 public:
  virtual ~Backend() = default;  // stops
  virtual Error start() = 0;
  virtual void stop() = 0;
  virtual std::uint16_t port() const = 0;
  virtual void setMotion(const std::string& videoSourceToken, bool moving) = 0;
  virtual bool moving(const std::string& videoSourceToken) const = 0;
  virtual Result<std::string> snapshot(std::string_view path) = 0;
  virtual int viewers(std::string_view path) const = 0;
  virtual int viewers() const = 0;
};

// The entry point's type and name: a new backend for `settings`, owned by the caller.
using MakeBackend = Backend* (*)(const Settings& settings);
inline constexpr const char* kEntryName = VCAM_VIDEO_NAME(VCAM_VIDEO_ENTRY);

}  // namespace vcam::video

extern "C" vcam::video::Backend* VCAM_VIDEO_ENTRY(const vcam::video::Settings& settings);
