#pragma once
// The command's configuration: its options plus one profile per requested camera, taken from a
// fixed table of ten camera templates.

#include <chrono>
#include <cstdint>
#include <string>

#include "server/config.h"

namespace vcam::cli {

// What the command's options set in a configuration; the initial values are the options'
// defaults, as the usage text shows them.
struct ConfigOptions {
  std::string host = "0.0.0.0";
  int64_t port = 8080;
  std::string username = "admin";
  std::string password;
  std::string manufacturer = "Corvix";
  std::string model = "Virtual Multi-Lens Camera";
  std::string firmware = "1.0.0";
  std::string serial = "SN-12345678";
  int64_t profiles = 3;  // must not be negative
  bool ptz = true;
  bool imaging = true;
  bool events = false;
  std::chrono::nanoseconds motion{0};  // with events: the motion toggle's period; 0, none
  bool discovery = false;
  bool verbose = false;
  bool rtsp = false;
  int64_t rtspPort = 8554;
};

// Profile i comes from template row i mod 10 but keeps i in every token.
Config buildConfig(const ConfigOptions& options);

}  // namespace vcam::cli
