#pragma once
// The cameras of a fleet from the command's options: camera i listens on -port + i and is numbered
// k = -first-camera + i, its serial number "<-serial>-<k>"; the hardware address, endpoint
// reference and name scope follow from the serial number and port as for one camera, and its
// streams are "/cam<k>/stream<n>" on the one RTSP server.

#include <cstdint>
#include <memory>
#include <vector>

#include "cmd/templates.h"
#include "server/config.h"

namespace vcam::cli {

// `cameras` configurations; the caller has checked the count and the port range.
std::vector<std::shared_ptr<const Config>> fleetConfigs(const ConfigOptions& options,
                                                        int64_t cameras, int64_t firstCamera);

}  // namespace vcam::cli
