#pragma once
// The command's configuration: its options plus one profile per requested camera, taken from the
// device's table of ten cameras (server/cameras.h).

#include <chrono>
#include <cstdint>
#include <string>

#include "server/config.h"

namespace vcam::cli {

// What the command's options set in a configuration; the initial values are the options'
// defaults, as the usage text shows them, and the library's (server/config.h).
struct ConfigOptions {
  std::string host{defaults::Host};
  int64_t port = defaults::Port;
  std::string username{defaults::Username};
  std::string password{defaults::Password};
  std::string manufacturer{defaults::Manufacturer};
  std::string model{defaults::Model};
  std::string firmware{defaults::FirmwareVersion};
  std::string serial{defaults::SerialNumber};
  int64_t profiles = defaults::ProfileCount;  // must not be negative
  bool ptz = defaults::SupportPTZ;
  bool imaging = defaults::SupportImaging;
  bool events = defaults::SupportEvents;
  // With events: the motion toggle's period; 0, none.
  std::chrono::nanoseconds motion{defaults::MotionPeriod};
  bool discovery = defaults::Discovery;
  bool verbose = defaults::Verbose;
  bool rtsp = defaults::RTSP;
  int64_t rtspPort = defaults::RTSPPort;
};

// Profile i comes from camera i mod 10 but keeps i in every token.
Config buildConfig(const ConfigOptions& options);

}  // namespace vcam::cli
