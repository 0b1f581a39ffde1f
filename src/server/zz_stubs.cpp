// temporary; removed when the services land
#include <condition_variable>
#include <mutex>

#include "server/server.h"

namespace vcam {

// Prints the start-up lines and waits for the stop request, so that the command's start and stop
// can be exercised before the HTTP front exists. It listens on nothing.
Error Server::Start(std::stop_token stop) {
  const Config& c = *config_;
  const std::string addr = c.Host + ":" + std::to_string(c.Port);
  print("🎥 ONVIF Server starting on " + addr + "\n");
  print("📡 Device Service: http://" + addr + c.BasePath + "/device_service\n");
  print("🎬 Media Service: http://" + addr + c.BasePath + "/media_service\n");
  if (c.SupportPTZ) print("🎮 PTZ Service: http://" + addr + c.BasePath + "/ptz_service\n");
  if (c.SupportImaging) {
    print("📷 Imaging Service: http://" + addr + c.BasePath + "/imaging_service\n");
  }
  print("\n🌐 Virtual Camera Profiles:\n");
  for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
    const ProfileConfig& p = c.Profiles[i];
    const auto& v = p.VideoEncoder;
    print("   [" + std::to_string(i + 1) + "] " + p.Name + " - " + streams_.at(p.Token).StreamURI +
          " (" + std::to_string(v.Resolution.Width) + "x" + std::to_string(v.Resolution.Height) +
          " @ " + std::to_string(v.Framerate) + "fps)\n");
  }
  print("\n✅ Server is ready!\n\n");

  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  print("\n🛑 Shutting down server...\n");
  return Error();
}

}  // namespace vcam
