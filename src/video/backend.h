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

// clang-format off
VCAM_VIDEO_DECLARED(kBackendText,
class Backend {
 public:
  virtual ~Backend() = default;  // stops
  virtual Error start() = 0;
  virtual void stop() = 0;
  // Serves a connection the front accepted: a connected stream socket, now the backend's, and
  // the client's address.
  virtual void adopt(int fd, const std::string& ip, std::uint16_t port) = 0;
  virtual void setMotion(const std::string& videoSourceToken, bool moving) = 0;
  virtual bool moving(const std::string& videoSourceToken) const = 0;
  virtual bool reconfigure(const StreamSettings& settings) = 0;
  virtual bool snapshot(std::string_view path, SnapshotDone done) = 0;
  virtual int snapshotsInFlight() const = 0;
  virtual int viewers(std::string_view path) const = 0;
  virtual int viewers() const = 0;
  virtual int loops() const = 0;
};

// The entry point's type: a new backend for `settings`, owned by the caller; null when it
// cannot be made.
using MakeBackend = Backend* (*)(const Settings& settings) noexcept;
)
// clang-format on

// The module and the library are built from one tree with one compiler, so C++ crosses between
// them; the entry point's name carries the version of this interface, so that a module of
// another build (one installed earlier, say) is refused by name instead of called wrongly.
//
// The compiler holds the version to the interface: what crosses (the Settings and SnapshotDone of
// video.h, and the declarations above) is declared with its text kept, and the hash of that text
// is recorded beside the version. Any change to it that leaves the record alone fails to compile;
// the failure names the new hash, to be recorded with the version raised by one. The text is
// the declarations' tokens, so a comment or spacing changes nothing. Error and Result, which the
// interface names, are the tree's common vocabulary: raise the version by hand if they change.
#define VCAM_VIDEO_ENTRY vcam_video_backend_8
inline constexpr std::uint64_t kInterfaceHash = 17183226483120240197ull;

// FNV-1a, 64 bits, over the declarations in order.
constexpr std::uint64_t interfaceHash() {
  std::uint64_t hash = 14695981039346656037ull;
  for (std::string_view text : {kSettingsText, kBackendText})
    for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}
// Checked in a template instantiated with the hash found, so that a failure names it.
template <std::uint64_t Found>
struct RecordedHash {
  static_assert(Found == kInterfaceHash,
                "the video module's interface changed: raise the version in VCAM_VIDEO_ENTRY and "
                "record as kInterfaceHash the hash this instantiation names");
  static constexpr bool checked = true;
};
static_assert(RecordedHash<interfaceHash()>::checked);

#define VCAM_VIDEO_QUOTE(name) #name
#define VCAM_VIDEO_NAME(name) VCAM_VIDEO_QUOTE(name)
inline constexpr const char* kEntryName = VCAM_VIDEO_NAME(VCAM_VIDEO_ENTRY);

}  // namespace vcam::video

extern "C" vcam::video::Backend* VCAM_VIDEO_ENTRY(const vcam::video::Settings& settings) noexcept;
