#include "cmd/fleet_configs.h"

#include <string>

namespace vcam::cli {

std::vector<std::shared_ptr<const Config>> fleetConfigs(const ConfigOptions& options,
                                                        int64_t cameras, int64_t firstCamera) {
  std::vector<std::shared_ptr<const Config>> configs;
  configs.reserve(static_cast<std::size_t>(cameras));
  for (int64_t i = 0; i < cameras; ++i) {
    ConfigOptions camera = options;
    camera.port = options.port + i;
    camera.serial = options.serial + "-" + std::to_string(firstCamera + i);
    Config c = buildConfig(camera);
    // The toggles spread over the period, so that a fleet's events do not all come at once.
    c.MotionPhase = c.MotionPeriod * (i + 1) / cameras;
    // The one RTSP server serves each camera's streams under its number.
    c.StreamPathPrefix = "/cam" + std::to_string(firstCamera + i);
    configs.push_back(std::make_shared<const Config>(std::move(c)));
  }
  return configs;
}

}  // namespace vcam::cli
