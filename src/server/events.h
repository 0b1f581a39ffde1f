#pragma once
// The event service: its operations, the simulated motion of every video source and the PTZ
// preset topic (events.cpp); the subscriptions themselves are subscriptions.h's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/core.h"
#include "server/service.h"
#include "server/subscriptions.h"
#include "xml/bind.h"

namespace vcam {

namespace events {

inline constexpr std::string_view kEventsNamespace = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kNotificationNamespace = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr std::string_view kTopicsNamespace = "http://docs.oasis-open.org/wsn/t-1";
inline constexpr std::string_view kAddressingNamespace = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kOnvifTopicsNamespace = "http://www.onvif.org/ver10/topics";
inline constexpr auto kDefaultTermination = std::chrono::seconds(60);
inline constexpr auto kMaxTermination = std::chrono::hours(1);
inline constexpr auto kMaxPullTimeout = std::chrono::seconds(60);
inline constexpr int64_t kMaxMessageLimit = 1000;

// The event service's capabilities (tev:Capabilities): GetServiceCapabilities answers with it, and
// the device service's GetServices carries it.
xml::AnyRecord capabilities();

}  // namespace events

class EventsService {
 public:
  using MotionListener = std::function<void(const std::string& videoSourceToken, bool moving)>;

  // The motion simulation, subscription expiry and pull time-outs are timers whose handlers run
  // on `timerExecutor`; the owner stops its threads before this service goes.
  EventsService(const Core& core, boost::asio::any_io_executor timerExecutor);
  ~EventsService();
  EventsService(const EventsService&) = delete;
  EventsService& operator=(const EventsService&) = delete;

  // The events service's own address, and the address of every subscription under
  // subscriptionPath().
  static std::span<const Row<EventsService>> rows();
  static std::span<const Row<EventsService>> subscriptionRows();
  // "<base path>/events_service/subscription/"; a subscription's address is this and its id.
  std::string subscriptionPath() const;

  // Called with every change of a source's motion, in order, from any thread; add listeners before
  // serving. A listener must not set motion itself.
  void addMotionListener(MotionListener listener);

  // Sets the motion of a video source at once; false when no source has that token.
  bool setMotion(const std::string& videoSourceToken, bool moving);
  bool motion(const std::string& videoSourceToken) const;

  // A PTZ preset was gone to on the head of `profileToken`.
  void presetInvoked(const std::string& profileToken, const std::string& presetToken);

  // Serving begins: the -motion toggle starts and pulls may wait.
  void open();
  // Serving ends: every waiting pull is answered now with what it has, and later ones at once, so
  // that a graceful shutdown never waits for them.
  void close();

  // Live subscriptions and waiting pulls; for tests.
  std::size_t subscriptionCount() const;
  std::size_t waitingPulls() const;

 private:
  struct Operations;  // the handlers, beside their rows in events.cpp
  struct VideoSource {
    std::string token;
    bool moving = false;
  };

  // Under mutex_: the Initialized messages of every source's state, on every topic.
  std::vector<events::Message> initialMessages() const;
  unsigned offered() const;                        // the topics this device raises, as a bit set
  void armMotion(std::chrono::nanoseconds after);  // under mutex_
  void motionTick();

  const Core& core_;
  std::mutex notifyMutex_;  // taken before mutex_: keeps listeners' calls in order
  // Taken before the subscriptions' own lock: a new subscription's initial state and a change
  // published meanwhile never cross.
  mutable std::mutex mutex_;
  std::vector<VideoSource> sources_;                  // in profile order, each token once
  std::map<std::string, std::string> presetSources_;  // profile token -> PTZ configuration token
  std::vector<MotionListener> listeners_;
  boost::asio::steady_timer motionTimer_;  // the -motion toggle's next flip
  bool toggling_ = false;                  // from open() to close()
  events::Subscriptions subscriptions_;
};

}  // namespace vcam
