#pragma once
// The PTZ service: one simulated head per profile with a PTZ configuration, its moves, status and
// presets (ptz.cpp). Moves set flags that a settle timer clears.

#include <chrono>
#include <map>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "server/core.h"
#include "server/service.h"
#include "server/timers.h"
#include "soap/namespaces.h"
#include "xml/bind.h"

namespace vcam {

namespace ptz {

// The PTZ service's capabilities element, as its GetServiceCapabilities and the device's
// GetServices write it: GetStatus reports both the move status and the position.
struct ServiceCapabilities {
  static constexpr xml::Name xmlName{soap::kPTZNamespace, "Capabilities"};
  bool EFlip = false;
  bool Reverse = false;
  bool GetCompatibleConfigurations = false;
  bool MoveStatus = true;
  bool StatusPosition = true;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("EFlip", &ServiceCapabilities::EFlip),
      xml::attribute("Reverse", &ServiceCapabilities::Reverse),
      xml::attribute("GetCompatibleConfigurations",
                     &ServiceCapabilities::GetCompatibleConfigurations),
      xml::attribute("MoveStatus", &ServiceCapabilities::MoveStatus),
      xml::attribute("StatusPosition", &ServiceCapabilities::StatusPosition),
  };
};

inline ServiceCapabilities serviceCapabilities(const Config&) { return {}; }

}  // namespace ptz

struct PTZState {
  PTZPosition Position;
  bool Moving = false;
  bool PanMoving = false;
  bool TiltMoving = false;
  bool ZoomMoving = false;
  std::chrono::system_clock::time_point LastUpdate;
};

// Guards every PTZ record; shared by every Server in the process. No operation holds it together
// with the imaging lock.
extern std::shared_mutex ptzMutex;

class PTZService {
 public:
  // One head per profile with a PTZ configuration; settle timers run on `timers`, which the owner
  // stops before this service goes.
  PTZService(const Core& core, Timers& timers);
  static std::span<const Row<PTZService>> rows();

  // A copy of every head, taken under the lock as any reader must; for tests.
  std::map<std::string, PTZState> heads() const;
  // Holds every PTZ operation off while it lives, as a long change would; for tests.
  std::unique_lock<std::shared_mutex> holdChanges() const { return std::unique_lock(ptzMutex); }

 private:
  struct Operations;  // the handlers, beside their rows in ptz.cpp
  const Core& core_;
  Timers& timers_;
  std::unordered_map<std::string, PTZState> heads_;  // by profile token; keys fixed at start
};

}  // namespace vcam
