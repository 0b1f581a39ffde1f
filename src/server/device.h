#pragma once
// The device service: identity, capabilities, service list, clock and reboot (device.cpp).

#include <span>

#include "server/core.h"
#include "server/service.h"

namespace vcam {

class DeviceService {
 public:
  explicit DeviceService(const Core& core) : core_(core) {}
  static std::span<const Row<DeviceService>> rows();

 private:
  struct Operations;  // the handlers, beside their rows in device.cpp
  const Core& core_;
};

}  // namespace vcam
