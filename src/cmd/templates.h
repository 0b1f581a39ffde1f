#pragma once
// The command's configuration: its options plus one profile per requested camera, taken from the
// device's table of ten cameras (server/cameras.h).

#include <chrono>
#include <cstdint>
#include <string>

#include "server/config.h"

namespace vcam::cli {

// The values of -ptz-motion.
inline constexpr std::string_view kInstantMotion = "instant";
inline constexpr std::string_view kPhysicalMotion = "physical";
inline bool validPTZMotion(std::string_view mode) {
  return mode == kInstantMotion || mode == kPhysicalMotion;
}

// What the command's options set in a configuration; the initial values are the options'
// defaults, as the usage text shows them, and the library's (server/config.h).
struct ConfigOptions {
  std::string host{defaults::kHost};
  int64_t port = defaults::kPort;
  std::string username{defaults::kUsername};
  std::string password{defaults::kPassword};
  std::string manufacturer{defaults::kManufacturer};
  std::string model{defaults::kModel};
  std::string firmware{defaults::kFirmwareVersion};
  std::string serial{defaults::kSerialNumber};
  int64_t profiles = defaults::kProfileCount;  // must not be negative
  bool ptz = defaults::kSupportPTZ;
  bool imaging = defaults::kSupportImaging;
  bool events = defaults::kSupportEvents;
  // With events: the motion toggle's period; 0, none.
  std::chrono::nanoseconds motion{defaults::kMotionPeriod};
  bool discovery = defaults::kDiscovery;
  bool verbose = defaults::kVerbose;
  bool rtsp = defaults::kRTSP;
  int64_t rtspPort = defaults::kRTSPPort;
  // "instant" or "physical" (validPTZMotion); how each PTZ head moves.
  std::string ptzMotion{kInstantMotion};
};

// Profile i comes from camera i mod 10 but keeps i in every token.
Config buildConfig(const ConfigOptions& options);

}  // namespace vcam::cli
