#include "server/config.h"

#include "server/cameras.h"

namespace vcam {

Config DefaultConfig() {
  Config c;
  c.Host = defaults::Host;
  c.Port = defaults::Port;
  c.BasePath = defaults::BasePath;
  c.Timeout = defaults::Timeout;
  c.DeviceInfo = {std::string(defaults::Manufacturer), std::string(defaults::Model),
                  std::string(defaults::FirmwareVersion), std::string(defaults::SerialNumber),
                  std::string(defaults::HardwareID)};
  c.Username = defaults::Username;
  c.Password = defaults::Password;
  c.SupportPTZ = defaults::SupportPTZ;
  c.SupportImaging = defaults::SupportImaging;
  c.SupportEvents = defaults::SupportEvents;
  c.MotionPeriod = defaults::MotionPeriod;
  c.Verbose = defaults::Verbose;
  c.RTSP = defaults::RTSP;
  c.RTSPPort = defaults::RTSPPort;
  c.Discovery = defaults::Discovery;
  // Built per call, heads and presets included, so that no two configurations share a record.
  for (int64_t i = 0; i < defaults::ProfileCount; ++i)
    c.Profiles.push_back(cameraProfile(i, /*ptz=*/true));

  // The library's default camera is the command's default one but for these, which its users
  // already see in every answer: the first video source has a shorter name,
  c.Profiles[0].VideoSource.Name = "Main Camera";
  // the first head's preset tokens carry no profile number,
  PTZConfig& main = *c.Profiles[0].PTZ;
  main.Presets[0].Token = "preset_0";
  main.Presets[1].Token = "preset_1";
  // and the telephoto head moves slower, its second preset zooming in where the command's faces
  // the entrance.
  PTZConfig& telephoto = *c.Profiles[2].PTZ;
  telephoto.DefaultSpeed = {0.3, 0.3, 0.3};
  telephoto.Presets[1] = {"preset_2_1", "Zoom In", {0, 0, 2}};
  return c;
}

}  // namespace vcam
