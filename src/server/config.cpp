#include "server/config.h"

#include "server/cameras.h"

namespace vcam {

Config DefaultConfig() {
  Config c;
  c.Host = defaults::kHost;
  c.Port = defaults::kPort;
  c.BasePath = defaults::kBasePath;
  c.Timeout = defaults::kTimeout;
  c.DeviceInfo = {std::string(defaults::kManufacturer), std::string(defaults::kModel),
                  std::string(defaults::kFirmwareVersion), std::string(defaults::kSerialNumber),
                  std::string(defaults::kHardwareID)};
  c.Username = defaults::kUsername;
  c.Password = defaults::kPassword;
  c.SupportPTZ = defaults::kSupportPTZ;
  c.SupportImaging = defaults::kSupportImaging;
  c.SupportEvents = defaults::kSupportEvents;
  c.MotionPeriod = defaults::kMotionPeriod;
  c.Verbose = defaults::kVerbose;
  c.RTSP = defaults::kRTSP;
  c.RTSPPort = defaults::kRTSPPort;
  c.Discovery = defaults::kDiscovery;
  // Built per call, heads and presets included, so that no two configurations share a record.
  for (int64_t i = 0; i < defaults::kProfileCount; ++i)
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
