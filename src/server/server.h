#pragma once
// The emulated device: New builds it from a Config, Start serves it until told to stop, and
// ServerInfo describes its configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "server/config.h"
#include "server/state.h"
#include "server/timer.h"

namespace vcam::xml {
struct Element;
}
namespace vcam::soap {
class Outcome;
class Handler;
}  // namespace vcam::soap
namespace vcam::http {
class Router;
class Server;
struct Request;
struct Response;
}  // namespace vcam::http

namespace vcam {

class Server {
 public:
  explicit Server(std::shared_ptr<const Config> config);  // use New

  // Serves until `stop` is requested or serving fails; see start.cpp for the lifecycle.
  Error Start(std::stop_token stop);

  // A multi-line description of the configuration, ending with a line feed.
  std::string ServerInfo() const;

  // Where console lines go (standard output by default); each call carries whole lines, and
  // calls never overlap.
  using Output = std::function<void(std::string_view)>;
  void SetOutput(Output output) {
    std::lock_guard lock(outputMutex_);
    output_ = std::move(output);
  }

  // The wall clock the device reports; replaceable so that tests can pin it.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  // The port the HTTP server is bound to while serving, else 0.
  std::uint16_t BoundPort() const;

  // Device service.
  soap::Outcome HandleGetDeviceInformation(const xml::Element& request);
  soap::Outcome HandleGetCapabilities(const xml::Element& request);
  soap::Outcome HandleGetSystemDateAndTime(const xml::Element& request);
  soap::Outcome HandleGetServices(const xml::Element& request);
  soap::Outcome HandleSystemReboot(const xml::Element& request);

  // Media service.
  soap::Outcome HandleGetProfiles(const xml::Element& request);
  soap::Outcome HandleGetStreamURI(const xml::Element& request);
  soap::Outcome HandleGetSnapshotURI(const xml::Element& request);
  soap::Outcome HandleGetVideoSources(const xml::Element& request);

  // PTZ service.
  soap::Outcome HandleContinuousMove(const xml::Element& request);
  soap::Outcome HandleAbsoluteMove(const xml::Element& request);
  soap::Outcome HandleRelativeMove(const xml::Element& request);
  soap::Outcome HandleStop(const xml::Element& request);
  soap::Outcome HandleGetStatus(const xml::Element& request);
  soap::Outcome HandleGetPresets(const xml::Element& request);
  soap::Outcome HandleGotoPreset(const xml::Element& request);

  // Imaging service.
  soap::Outcome HandleGetImagingSettings(const xml::Element& request);
  soap::Outcome HandleSetImagingSettings(const xml::Element& request);
  soap::Outcome HandleGetOptions(const xml::Element& request);
  soap::Outcome HandleMove(const xml::Element& request);

  // The routing table Start serves: the SOAP endpoints of the offered services and the snapshot.
  http::Router buildRoutes();

  // Read-only views for tests.
  const Config& config() const { return *config_; }
  const std::unordered_map<std::string, StreamConfig>& streams() const { return streams_; }
  const std::unordered_map<std::string, PTZState>& ptzStates() const { return ptzState_; }
  const std::unordered_map<std::string, ImagingState>& imagingStates() const {
    return imagingState_;
  }
  // Settle timers not yet fired.
  std::size_t pendingTimers() const { return timers_.pending(); }

 private:
  void registerDeviceService(http::Router& mux);
  void registerMediaService(http::Router& mux);
  void registerPTZService(http::Router& mux);
  void registerImagingService(http::Router& mux);
  // Mounts a service's endpoint at the base path followed by `suffix`.
  void mountEndpoint(http::Router& mux, std::string_view suffix,
                     std::shared_ptr<soap::Handler> endpoint) const;
  std::shared_ptr<soap::Handler> newEndpoint() const;  // with the configured credentials
  void handleSnapshot(const http::Request& r, http::Response& w) const;
  // The first profile whose token equals `token` byte for byte, or null.
  const ProfileConfig* findProfile(std::string_view token) const;
  void print(std::string_view text) const;  // through the output sink
  std::string serviceBaseURL() const;       // "http://<advertised host>:<port><base path>"
  // The media address operations behind both spellings of their actions ("URI", "Uri");
  // `Response` is the response record of the spelling asked for. Defined in media.cpp.
  template <class Response>
  soap::Outcome streamUri(const xml::Element& request) const;
  template <class Response>
  soap::Outcome snapshotUri(const xml::Element& request) const;

  std::shared_ptr<const Config> config_;
  std::unordered_map<std::string, StreamConfig> streams_;       // by profile token
  std::unordered_map<std::string, PTZState> ptzState_;          // by profile token, heads only
  std::unordered_map<std::string, ImagingState> imagingState_;  // by video source token

  Output output_;
  mutable std::mutex outputMutex_;  // the serve task and Start both print
  Clock clock_;
  TimerService timers_;  // settle tasks; dropped with the server
  mutable std::mutex servingMutex_;
  std::shared_ptr<http::Server> httpServer_;  // while Start runs
};

// Builds a server; an absent config means DefaultConfig(). Construction cannot fail.
std::shared_ptr<Server> New(std::shared_ptr<const Config> config = nullptr);

// The host put into addresses handed to clients: "0.0.0.0" and "" become "localhost".
std::string advertisedHost(const std::string& host);

}  // namespace vcam
