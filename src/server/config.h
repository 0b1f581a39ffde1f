#pragma once
// The configuration of an emulated device: identity, listen address, credentials, services and the
// ordered list of media profiles. Built once, before the server, and only read afterwards.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcam {

// The values a configuration starts from: DefaultConfig takes them, and so do the vcamd command's
// option defaults, so that the library's device and the command's agree.
namespace defaults {
inline constexpr std::string_view kHost = "0.0.0.0";
inline constexpr int64_t kPort = 8080;
inline constexpr std::string_view kBasePath = "/onvif";
inline constexpr std::chrono::seconds kTimeout{30};
inline constexpr std::string_view kManufacturer = "Corvix";
inline constexpr std::string_view kModel = "Virtual Multi-Lens Camera";
inline constexpr std::string_view kFirmwareVersion = "1.0.0";
inline constexpr std::string_view kSerialNumber = "SN-12345678";
inline constexpr std::string_view kHardwareID = "HW-87654321";
// A user name but no password: authentication stays off until a password is set.
inline constexpr std::string_view kUsername = "admin";
inline constexpr std::string_view kPassword{};
inline constexpr int64_t kProfileCount = 3;
inline constexpr bool kSupportPTZ = true;
inline constexpr bool kSupportImaging = true;
inline constexpr bool kSupportEvents = false;
inline constexpr std::chrono::seconds kMotionPeriod{0};
inline constexpr bool kVerbose = false;
inline constexpr bool kRTSP = false;
inline constexpr int64_t kRTSPPort = 8554;
inline constexpr bool kDiscovery = false;
}  // namespace defaults

struct Resolution {
  int64_t Width = 0;
  int64_t Height = 0;
};

struct Bounds {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

struct Range {
  double Min = 0;
  double Max = 0;
};

struct PTZSpeed {
  double Pan = 0;
  double Tilt = 0;
  double Zoom = 0;
};

struct PTZPosition {
  double Pan = 0;
  double Tilt = 0;
  double Zoom = 0;
};

struct Preset {
  std::string Token;
  std::string Name;
  PTZPosition Position;
};

struct PTZConfig {
  std::string NodeToken;
  Range PanRange;
  Range TiltRange;
  Range ZoomRange;
  PTZSpeed DefaultSpeed;
  bool SupportsContinuous = false;
  bool SupportsAbsolute = false;
  bool SupportsRelative = false;
  std::vector<Preset> Presets;
};

struct VideoSourceConfig {
  std::string Token;
  std::string Name;
  vcam::Resolution Resolution;
  int64_t Framerate = 0;
  vcam::Bounds Bounds;
};

struct AudioSourceConfig {
  std::string Token;
  std::string Name;
  int64_t SampleRate = 0;
  int64_t Bitrate = 0;
};

struct VideoEncoderConfig {
  std::string Encoding;
  vcam::Resolution Resolution;
  double Quality = 0;
  int64_t Framerate = 0;
  int64_t Bitrate = 0;
  int64_t GovLength = 0;
};

struct AudioEncoderConfig {
  std::string Encoding;
  int64_t Bitrate = 0;
  int64_t SampleRate = 0;
};

struct SnapshotConfig {
  bool Enabled = false;
  vcam::Resolution Resolution;
  double Quality = 0;
};

struct ProfileConfig {
  std::string Token;
  std::string Name;
  VideoSourceConfig VideoSource;
  std::optional<AudioSourceConfig> AudioSource;
  VideoEncoderConfig VideoEncoder;
  std::optional<AudioEncoderConfig> AudioEncoder;
  std::optional<PTZConfig> PTZ;
  SnapshotConfig Snapshot;
};

// How a PTZ head moves: at once, its flags cleared by a settle timer, or like a motor, travelling
// at a speed through every position between.
enum class PTZMotionMode { Instant, Physical };

struct DeviceInfo {
  std::string Manufacturer;
  std::string Model;
  std::string FirmwareVersion;
  std::string SerialNumber;
  std::string HardwareID;
};

struct Config {
  std::string Host;
  int64_t Port = 0;
  std::string BasePath;
  std::chrono::nanoseconds Timeout{0};
  vcam::DeviceInfo DeviceInfo;
  std::string Username;
  std::string Password;
  std::vector<ProfileConfig> Profiles;
  bool SupportPTZ = false;
  bool SupportImaging = false;
  bool SupportEvents = false;
  // With events: every video source's motion toggles on this period; zero, it never does.
  std::chrono::nanoseconds MotionPeriod{0};
  // The first toggle comes after this instead of a whole period (zero: a whole period), so that a
  // fleet's cameras toggle spread over the period rather than all at once.
  std::chrono::nanoseconds MotionPhase{0};
  // One line per HTTP request through the log sink (Core::log); off, nothing of it runs.
  bool Verbose = false;
  // Serve the streams and real snapshots (src/video); off, nothing of GStreamer is touched.
  bool RTSP = false;
  // The port of the stream addresses, and the one the RTSP server binds with RTSP.
  int64_t RTSPPort = defaults::kRTSPPort;
  // Put before each stream's path ("/cam7" gives "/cam7/stream0"), so that a fleet's cameras have
  // paths of their own on the one RTSP server; empty for a camera alone.
  std::string StreamPathPrefix;
  // A WS-Discovery target service on UDP port 3702 beside HTTP; off, no socket is opened.
  bool Discovery = false;
  PTZMotionMode PTZMotion = PTZMotionMode::Instant;
};

// A fresh default configuration (three profiles) on every call; the caller may change it freely.
Config DefaultConfig();

}  // namespace vcam
