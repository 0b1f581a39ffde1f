#pragma once
// The device's pictures: an RTSP server with one H.264 test-pattern mount per stream, and JPEG
// snapshots of the same pattern. Built on GStreamer, which this face keeps out of sight: it lives
// in a module, vcamd-video.so, loaded when the first Video is made, and nothing of it is
// initialised until start().
//
// Each stream's picture is a loop of one GOP, encoded once on its first viewer's demand and
// replayed to every viewer with fresh timestamps; a second loop with a moving block is encoded the
// first time its source is in motion and played, from a GOP boundary on, while it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vcam {
class Runtime;
}

namespace vcam::video {

// Declares what follows and keeps its text (comments and spacing left out) as `name`. What
// crosses into the video module is declared so; backend.h holds the interface's version to it.
#define VCAM_VIDEO_DECLARED(name, ...) \
  __VA_ARGS__ inline constexpr std::string_view name = #__VA_ARGS__;

// clang-format off
VCAM_VIDEO_DECLARED(kSettingsText,
struct StreamSettings {
  std::string Path;         // the mount, "/stream0"
  std::string Name;         // burnt into the picture
  std::string SourceToken;  // the key setMotion takes
  int Width = 0;
  int Height = 0;
  int Framerate = 0;
  int BitrateKbps = 0;
  int GopLength = 0;
  int SnapshotQuality = 85;  // JPEG quality, 0..100
  // Both non-empty: viewers of this stream must give them (digest); otherwise anyone may watch.
  // A fleet's cameras may each have their own.
  std::string Username;
  std::string Password;
  std::string Camera;  // the camera it belongs to, of a fleet's; viewers are counted per camera
  // The H.264 profile its encoder configuration names: "Baseline" (sent as Constrained Baseline),
  // "Main" or "High".
  std::string H264Profile = "Main";
};

struct Settings {
  std::string Host;  // the address the RTSP server binds; a wildcard for every address
  int Port = 8554;
  std::string ServerName;  // the RTSP answers' Server field and the digest realm
  std::vector<StreamSettings> Streams;
  int MaxViewersPerStream = 8;
  int MaxViewers = 32;  // per camera
  // RTSP connections open at once; beyond, a new one is closed at once. Each also takes three
  // descriptors of the runtime's RTSP share, which bounds them too.
  int MaxConnections = 256;
  int SessionTimeout = 60;  // seconds a session lives without a request or RTCP from its viewer
  // Seconds within which a request must be read in full once begun, and a connection's first
  // request once connected. Between requests a connection may idle: players keep it open for the
  // length of a session.
  int ReadTimeout = 10;
};

// A snapshot's end: the JPEG, or why there is none.
using SnapshotDone = std::function<void(Result<std::string> jpeg)>;
)
// clang-format on

// Snapshots waiting or being made at once, per Video. They are made one at a time off the
// callers' threads, so each one waiting adds a picture's time to the wait of those behind it:
// four keeps the last one's wait near a tenth of a second for the largest pictures (about 22 ms
// each at 3840x2160), while a few clients fetching at once still all get pictures.
inline constexpr int kMaxSnapshotsInFlight = 4;

class Backend;    // backend.h
class RtspFront;  // rtsp_front.h

class Video {
 public:
  // The front that accepts RTSP connections runs on `runtime`; without one, on a small runtime of
  // its own.
  explicit Video(const Settings& settings, std::shared_ptr<Runtime> runtime = nullptr);
  ~Video();  // stops
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  // Initialises GStreamer, checks the elements the pictures need, runs the server on a thread of
  // its own and binds the RTSP port, whose connections the front accepts and relays to it. Returns
  // one error line when any of that fails, or when the module could not be loaded, and then holds
  // nothing running.
  Error start();
  // Drops every viewer and ends the server thread; idempotent.
  void stop();
  // The bound RTSP port from start until stop, else 0.
  std::uint16_t port() const;

  // Whether the pictures of the streams of `videoSourceToken` show motion; takes effect at each
  // viewer's next GOP boundary. Unknown tokens are ignored.
  void setMotion(const std::string& videoSourceToken, bool moving);
  bool moving(const std::string& videoSourceToken) const;

  // Gives the stream mounted at `settings.Path` the picture and encoding `settings` name (its
  // size, frame rate, bit rate, GOP and H.264 profile; the mount's name, source, credentials and
  // camera stay). Viewers from then on get the new encoding; a viewer already watching keeps the
  // one it has until it ends its session, and gets the new one on its next. False for an unknown
  // mount.
  bool reconfigure(const StreamSettings& settings);

  // Begins a JPEG of the picture of the stream mounted at `path`, at its size, made on the
  // module's own thread, which then calls `done` with it (quickly: the next snapshot waits for
  // it). Returns false, and never calls `done`, when kMaxSnapshotsInFlight are in flight already.
  // An unknown path, a server not started or a picture that cannot be made end in an error; one
  // that cannot begin is told to `done` at once, on the caller's thread. stop() ends the
  // snapshots still waiting with an error and waits for the one being made.
  [[nodiscard]] bool snapshot(std::string_view path, SnapshotDone done);
  // Snapshots waiting or being made now.
  int snapshotsInFlight() const;

  // Viewers admitted (SETUP answered) now, on one stream and in all.
  int viewers(std::string_view path) const;
  int viewers() const;
  // Loops encoded so far, over all streams: streams that show the same picture share theirs.
  int loops() const;

 private:
  std::shared_ptr<Runtime> runtime_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<RtspFront> front_;
  std::string host_;
  int port_ = 0;
  Error unloaded_;  // why there is no backend: the module could not be loaded
};

}  // namespace vcam::video
