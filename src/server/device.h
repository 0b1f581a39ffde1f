#pragma once
// The device service: identity, capabilities, service list, clock, reboot, the network it reports,
// its users, and the scopes, discovery mode and clock settings that clients may change
// (device.cpp).

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "server/core.h"
#include "server/service.h"
#include "soap/time_zone.h"

namespace vcam {

class DeviceService {
 public:
  // Bounds on the configurable scopes: how many the device holds, and the bytes of each.
  static constexpr std::size_t kMaxScopes = 32;
  static constexpr std::size_t kMaxScopeLength = 256;

  explicit DeviceService(Core& core);
  static std::span<const Row<DeviceService>> rows();

  // Every scope, the fixed ones first, as GetScopes lists them; what discovery announces.
  std::vector<std::string> scopes() const;
  // False once a client has set the discovery mode to NonDiscoverable.
  bool discoverable() const;

 private:
  struct Operations;  // the handlers, beside their rows in device.cpp
  // A time zone a client set: its text as given, and what it says.
  struct ClientZone {
    std::string text;
    soap::PosixTimeZone rules;
  };
  Core& core_;                                  // whose clock offset SetSystemDateAndTime sets
  const std::vector<std::string> fixedScopes_;  // from the configuration

  // Guards what follows; this service's own, since no PTZ or imaging state is touched with it.
  mutable std::shared_mutex stateMutex_;
  std::vector<std::string> configurableScopes_;
  bool discoverable_ = true;
  // The clock settings GetSystemDateAndTime reports; the time itself is the core's offset, set
  // under this lock too, so that an answer reads settings and time of one request.
  bool manualTime_ = false;
  bool daylightSavings_ = false;
  std::optional<ClientZone> zone_;
};

}  // namespace vcam
