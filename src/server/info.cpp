#include <string>

#include "server/impl.h"

namespace vcam {

std::string Server::ServerInfo() const {
  const Config& c = impl_->core.config();
  const auto& streams = impl_->core.streams();
  std::string out;
  out += "ONVIF Server Configuration\n";
  out += "==========================\n";
  out += "Device: " + c.DeviceInfo.Manufacturer + " " + c.DeviceInfo.Model + "\n";
  out += "Firmware: " + c.DeviceInfo.FirmwareVersion + "\n";
  out += "Serial: " + c.DeviceInfo.SerialNumber + "\n";
  // The configured host, not the advertised one: this is where the server listens.
  out += "\nServer Address: " + hostPort(c.Host, c.Port) + "\n";
  out += "Base Path: " + c.BasePath + "\n";
  out += "\nProfiles (" + std::to_string(c.Profiles.size()) + "):\n";
  for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
    const ProfileConfig& p = c.Profiles[i];
    const VideoEncoderConfig& v = p.VideoEncoder;
    out += "  [" + std::to_string(i + 1) + "] " + p.Name + " (" + p.Token + ")\n";
    out += "      Video: " + std::to_string(v.Resolution.Width) + "x" +
           std::to_string(v.Resolution.Height) + " @ " + std::to_string(v.Framerate) + "fps (" +
           v.Encoding + ")\n";
    if (auto it = streams.find(p.Token); it != streams.end()) {
      out += "      RTSP: " + it->second.StreamURI + "\n";
    }
    if (p.PTZ) out += "      PTZ: Enabled\n";
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  out += "\nCapabilities:\n";
  out += std::string("  PTZ: ") + flag(c.SupportPTZ) + "\n";
  out += std::string("  Imaging: ") + flag(c.SupportImaging) + "\n";
  out += std::string("  Events: ") + flag(c.SupportEvents) + "\n";
  return out;
}

}  // namespace vcam
