#pragma once
// The PTZ service: one simulated head per profile with a PTZ configuration, its moves, status,
// presets and home position (ptz.cpp). Moves set flags that a settle timer clears.

#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/core.h"
#include "server/ptz_motion.h"
#include "server/service.h"
#include "soap/namespaces.h"
#include "soap/prepared.h"
#include "xml/bind.h"

namespace vcam {

struct PTZState {
  PTZPosition Position;
  bool Moving = false;
  bool PanMoving = false;
  bool TiltMoving = false;
  bool ZoomMoving = false;
  std::chrono::system_clock::time_point LastUpdate;
  // The configured presets first, then those clients set; SetPreset and RemovePreset change them.
  std::vector<Preset> Presets;
  PTZPosition Home;
  // New preset tokens are this stem and a number, the first one free from NextPreset on.
  std::string PresetStem;
  int64_t NextPreset = 0;
  int64_t MaxPresets = 0;  // SetPreset makes no preset beyond it
};

// The records that the media service's profiles share with the PTZ service.
namespace ptz {

// The spaces of vectors in answers are constants, and those read from a request view it; neither
// is kept beyond its exchange.
struct Vector2D {
  double X = 0;
  double Y = 0;
  std::string_view Space;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("x", &Vector2D::X),
      xml::attribute("y", &Vector2D::Y),
      xml::attribute("space", &Vector2D::Space, xml::omitEmpty),
  };
};

struct Vector1D {
  double X = 0;
  std::string_view Space;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("x", &Vector1D::X),
      xml::attribute("space", &Vector1D::Space, xml::omitEmpty),
  };
};

// A position, translation, velocity or speed (tt:PTZVector and tt:PTZSpeed have one shape).
struct PTZVector {
  std::optional<Vector2D> PanTilt;
  std::optional<Vector1D> Zoom;
  static constexpr auto xmlFields = std::tuple{
      xml::element(soap::kTT, "PanTilt", &PTZVector::PanTilt),
      xml::element(soap::kTT, "Zoom", &PTZVector::Zoom),
  };
};

struct FloatRange {
  double Min = 0;
  double Max = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(soap::kTT, "Min", &FloatRange::Min),
      xml::element(soap::kTT, "Max", &FloatRange::Max),
  };
};

struct Space2DDescription {
  std::string_view URI;
  FloatRange XRange;
  FloatRange YRange;
  static constexpr auto xmlFields = std::tuple{
      xml::element(soap::kTT, "URI", &Space2DDescription::URI),
      xml::element(soap::kTT, "XRange", &Space2DDescription::XRange),
      xml::element(soap::kTT, "YRange", &Space2DDescription::YRange),
  };
};

struct Space1DDescription {
  std::string_view URI;
  FloatRange XRange;
  static constexpr auto xmlFields = std::tuple{
      xml::element(soap::kTT, "URI", &Space1DDescription::URI),
      xml::element(soap::kTT, "XRange", &Space1DDescription::XRange),
  };
};

struct PanTiltLimits {
  Space2DDescription Range;
  static constexpr auto xmlFields = std::tuple{
      xml::element(soap::kTT, "Range", &PanTiltLimits::Range),
  };
};

struct ZoomLimits {
  Space1DDescription Range;
  static constexpr auto xmlFields = std::tuple{
      xml::element(soap::kTT, "Range", &ZoomLimits::Range),
  };
};

// Written only; its texts view the configuration (fixed for the server's life) and constants.
struct PTZConfiguration {
  std::string_view Token;
  xml::Joined Name;
  int64_t UseCount = 0;
  std::string_view NodeToken;
  std::string_view DefaultAbsolutePantTiltPositionSpace;
  std::string_view DefaultAbsoluteZoomPositionSpace;
  std::string_view DefaultRelativePanTiltTranslationSpace;
  std::string_view DefaultRelativeZoomTranslationSpace;
  std::string_view DefaultContinuousPanTiltVelocitySpace;
  std::string_view DefaultContinuousZoomVelocitySpace;
  std::optional<PTZVector> DefaultPTZSpeed;
  std::string_view DefaultPTZTimeout;
  std::optional<ptz::PanTiltLimits> PanTiltLimits;
  std::optional<ptz::ZoomLimits> ZoomLimits;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &PTZConfiguration::Token),
      xml::element(soap::kTT, "Name", &PTZConfiguration::Name),
      xml::element(soap::kTT, "UseCount", &PTZConfiguration::UseCount),
      xml::element(soap::kTT, "NodeToken", &PTZConfiguration::NodeToken),
      xml::element(soap::kTT, "DefaultAbsolutePantTiltPositionSpace",
                   &PTZConfiguration::DefaultAbsolutePantTiltPositionSpace, xml::omitEmpty),
      xml::element(soap::kTT, "DefaultAbsoluteZoomPositionSpace",
                   &PTZConfiguration::DefaultAbsoluteZoomPositionSpace, xml::omitEmpty),
      xml::element(soap::kTT, "DefaultRelativePanTiltTranslationSpace",
                   &PTZConfiguration::DefaultRelativePanTiltTranslationSpace, xml::omitEmpty),
      xml::element(soap::kTT, "DefaultRelativeZoomTranslationSpace",
                   &PTZConfiguration::DefaultRelativeZoomTranslationSpace, xml::omitEmpty),
      xml::element(soap::kTT, "DefaultContinuousPanTiltVelocitySpace",
                   &PTZConfiguration::DefaultContinuousPanTiltVelocitySpace, xml::omitEmpty),
      xml::element(soap::kTT, "DefaultContinuousZoomVelocitySpace",
                   &PTZConfiguration::DefaultContinuousZoomVelocitySpace, xml::omitEmpty),
      xml::element(soap::kTT, "DefaultPTZSpeed", &PTZConfiguration::DefaultPTZSpeed),
      xml::element(soap::kTT, "DefaultPTZTimeout", &PTZConfiguration::DefaultPTZTimeout,
                   xml::omitEmpty),
      xml::element(soap::kTT, "PanTiltLimits", &PTZConfiguration::PanTiltLimits),
      xml::element(soap::kTT, "ZoomLimits", &PTZConfiguration::ZoomLimits),
  };
};

// The PTZ service's capabilities (tptz:Capabilities): GetServiceCapabilities answers with it, and
// the device service's GetServices may carry it as the PTZ service's capabilities element.
struct Capabilities {
  static constexpr xml::Name xmlName{soap::kPTZNamespace, "Capabilities"};
  bool EFlip = false;
  bool Reverse = false;
  bool GetCompatibleConfigurations = false;
  bool MoveStatus = false;
  bool StatusPosition = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("EFlip", &Capabilities::EFlip),
      xml::attribute("Reverse", &Capabilities::Reverse),
      xml::attribute("GetCompatibleConfigurations", &Capabilities::GetCompatibleConfigurations),
      xml::attribute("MoveStatus", &Capabilities::MoveStatus),
      xml::attribute("StatusPosition", &Capabilities::StatusPosition),
  };
};

}  // namespace ptz

// What this device's PTZ service can do: status with moves and positions, no flip or reverse.
ptz::Capabilities ptzCapabilities();

// The PTZ configuration of `profile`, which has a head: the same record in GetProfiles and in the
// PTZ service's GetConfigurations, with the spaces, speed and limits the moves really use.
ptz::PTZConfiguration ptzConfiguration(const ProfileConfig& profile);

// At most this many presets per head, or the configured count when a configuration brings more.
inline constexpr int64_t kMaxPresets = 32;

// One head: its state, and the settles its moves started that have yet to fire. Every settle
// fires, whatever moves come after it, and clears all four flags, those of later moves too: a
// move never cancels an earlier move's settle, and neither does Stop; only the service's end
// does. So the deadlines wait, one queue per settle delay (each in the order of its moves), and
// one timer is armed for the earliest: a flood of moves costs a queue entry each.
// With physical motion the head travels instead, and `timer` waits for its next arrival only.
struct PTZHead {
  explicit PTZHead(const boost::asio::any_io_executor& executor) : timer(executor) {}
  PTZState state;
  std::array<std::deque<std::chrono::steady_clock::time_point>, 2> settles;
  boost::asio::steady_timer timer;
  bool waiting = false;  // a wait is pending on `timer`, or its handler is about to run
  // Physical motion: where each axis is going, and the preset to announce once every axis is
  // there (empty when none; any later move or Stop forgets it).
  ptz::HeadTravel travel;
  std::string arrivingPreset;
  std::string profileToken;  // the head's key, for the announcement of an arrival
  PTZSpeed defaultSpeed;     // of a move that names none
};

class PTZService {
 public:
  // One head per profile with a PTZ configuration; settle timers run on `timerExecutor`, whose
  // runtime is stopped before this service goes.
  PTZService(const Core& core, const boost::asio::any_io_executor& timerExecutor);
  static std::span<const Row<PTZService>> rows();

  // Told of every GotoPreset that moves a head; set before serving.
  using PresetListener =
      std::function<void(const std::string& profileToken, const std::string& presetToken)>;
  void onPresetInvoked(PresetListener listener) { presetInvoked_ = std::move(listener); }

  // A copy of every head, taken under the lock as any reader must; for tests.
  std::map<std::string, PTZState> heads() const;
  // Holds every PTZ operation of this service off while it lives, as a long change would; for
  // tests.
  std::unique_lock<std::shared_mutex> holdChanges() const { return std::unique_lock(mutex_); }
  // Settles started and not yet fired, over every head; for benchmarks.
  std::size_t pendingSettles() const;
  // The clock physical motion reads; the steady clock unless a test drives its own.
  using MotionNow = std::function<ptz::MotionTime()>;
  void setMotionClock(MotionNow now) {
    std::unique_lock lock(mutex_);
    motionNow_ = std::move(now);
  }

 private:
  struct Operations;  // the handlers, beside their rows in ptz.cpp
  // With the exclusive lock held.
  void startSettle(PTZHead& head, std::size_t delay);
  void armSettle(PTZHead& head);
  void settle(PTZHead& head, const boost::system::error_code& ec);
  // Physical motion, with the exclusive lock held: the state's position and flags as the travel
  // has them at `now`. Gives the preset whose move has arrived, to announce once the lock is let
  // go, or empty.
  std::string observe(PTZHead& head, ptz::MotionTime now);
  // With the lock held, once the travel is settled: the timer armed for the next arrival (none
  // while idle).
  void armArrival(PTZHead& head, ptz::MotionTime now);
  void arrive(PTZHead& head, const boost::system::error_code& ec);
  void announce(const std::string& profileToken, const std::string& presetToken) const;
  // Where the head is now, by its motion; with the lock held.
  PTZPosition positionNow(const PTZHead& head) const;

  const Core& core_;
  // The node and configuration listings, which never change while serving, written on their
  // first request.
  soap::PreparedAnswer nodesAnswer_;
  soap::PreparedAnswer configurationsAnswer_;
  std::unordered_map<std::string, PTZHead> heads_;  // by profile token; keys fixed at start
  PresetListener presetInvoked_;
  MotionNow motionNow_ = [] { return ptz::MotionClock::now(); };
  // Guards every field of every head: readers copy under the shared side, changes hold the
  // exclusive side until they return. This server's alone, and never held with the imaging lock.
  mutable std::shared_mutex mutex_;
};

}  // namespace vcam
