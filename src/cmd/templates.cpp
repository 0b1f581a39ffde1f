#include "cmd/templates.h"

#include "server/cameras.h"

namespace vcam::cli {

Config buildConfig(const ConfigOptions& o) {
  Config c;
  c.Host = o.host;
  c.Port = o.port;
  // No option changes these: the library's defaults.
  c.BasePath = defaults::kBasePath;
  c.Timeout = defaults::kTimeout;
  c.DeviceInfo = {o.manufacturer, o.model, o.firmware, o.serial,
                  std::string(defaults::kHardwareID)};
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
  c.PTZMotion = o.ptzMotion == kPhysicalMotion ? PTZMotionMode::Physical : PTZMotionMode::Instant;
  for (int64_t i = 0; i < o.profiles; ++i) c.Profiles.push_back(cameraProfile(i, o.ptz));
  return c;
}

}  // namespace vcam::cli
