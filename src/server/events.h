#pragma once
// The event service: pull-point subscriptions with their queues and expiry, the simulated motion
// of every video source, and the PTZ preset topic (events.cpp). A PullMessages with nothing to
// give waits as a deferred HTTP answer and a timer, never as a blocked thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "http/types.h"
#include "server/core.h"
#include "server/service.h"
#include "server/timers.h"
#include "xml/bind.h"

namespace vcam {

namespace events {

inline constexpr std::string_view kEventsNamespace = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr std::string_view kNotificationNamespace = "http://docs.oasis-open.org/wsn/b-2";
inline constexpr std::string_view kTopicsNamespace = "http://docs.oasis-open.org/wsn/t-1";
inline constexpr std::string_view kAddressingNamespace = "http://www.w3.org/2005/08/addressing";
inline constexpr std::string_view kOnvifTopicsNamespace = "http://www.onvif.org/ver10/topics";
inline constexpr std::string_view kConcreteSetDialect =
    "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
inline constexpr std::string_view kConcreteDialect =
    "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";

// At most this many live subscriptions; the next CreatePullPointSubscription is refused.
inline constexpr std::size_t kMaxSubscriptions = 16;
// Messages a subscription keeps unpulled; past it the oldest go first.
inline constexpr std::size_t kQueueLimit = 100;
inline constexpr auto kDefaultTermination = std::chrono::seconds(60);
inline constexpr auto kMaxTermination = std::chrono::hours(1);
inline constexpr auto kMaxPullTimeout = std::chrono::seconds(60);
inline constexpr int64_t kMaxMessageLimit = 1000;

// The topics this device raises; a subscription's filter is a set of them.
enum class Topic : unsigned { MotionAlarm = 0, CellMotion = 1, PresetInvoked = 2 };

struct SimpleItem {
  std::string Name;
  std::string Value;
};

// One notification as a subscription queues it, written out when pulled.
struct Message {
  Topic topic = Topic::MotionAlarm;
  std::chrono::system_clock::time_point utcTime;
  std::string propertyOperation;  // "Initialized", "Changed"; empty for plain events
  std::vector<SimpleItem> source;
  std::vector<SimpleItem> data;
};

// The event service's capabilities (tev:Capabilities): GetServiceCapabilities answers with it, and
// the device service's GetServices carries it.
xml::AnyRecord capabilities();

// "tns1:VideoSource/MotionAlarm" and the rest: the topic as the messages name it.
std::string_view topicExpression(Topic topic);

// The topics a topic expression of the Concrete or ConcreteSet dialect selects, as a bit set over
// `topics`; an error value names the refusal (unknown dialect, bad syntax, no topic of ours).
struct TopicSelection {
  unsigned topics = 0;
  std::string_view fault;  // the fault's narrow subcode; empty: accepted
  std::string reason;
};
TopicSelection selectTopics(std::string_view dialect, std::string_view expression,
                            unsigned offered);

}  // namespace events

class EventsService {
 public:
  using MotionListener = std::function<void(const std::string& videoSourceToken, bool moving)>;

  // The motion simulation, subscription expiry and pull time-outs run on `timers`, which the
  // owner stops before this service goes.
  EventsService(const Core& core, Timers& timers);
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

  // The control endpoint: POST ?source=<token>&state=true|false.
  void serveControl(const http::Request& r, http::Response& w);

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
  struct Subscription {
    std::string id;
    unsigned topics = 0;
    std::chrono::steady_clock::time_point expires;
    std::deque<events::Message> queue;
    std::uint64_t dropped = 0;  // messages lost to the queue's bound since the last pull
    // The pull waiting for messages, if any, and its wait's number so that a stale time-out
    // leaves a later pull alone.
    std::shared_ptr<http::Completion> waiter;
    int64_t waitLimit = 0;
    std::uint64_t waitNumber = 0;
  };
  struct VideoSource {
    std::string token;
    bool moving = false;
  };

  // All under mutex_.
  void removeExpired(std::chrono::steady_clock::time_point now);
  Subscription* find(std::string_view id, std::chrono::steady_clock::time_point now);
  // Queues `message` on every subscription to its topic; wakeWaiters then answers the pulls that
  // now have something, once all of a change's messages are queued.
  void publish(const events::Message& message);
  void wakeWaiters(std::vector<std::function<void()>>& after);
  std::vector<events::Message> initialMessages(unsigned topics) const;
  void enqueue(Subscription& s, const events::Message& message);
  // Answers `s`'s waiting pull with up to its limit of messages; the completion runs in `after`.
  void answerWaiter(Subscription& s, std::vector<std::function<void()>>& after);
  // Takes up to `limit` messages off `s`'s queue into a PullMessages answer.
  soap::Outcome pullAnswer(Subscription& s, int64_t limit);
  unsigned offered() const;  // the topics this device raises, as a bit set
  void armExpiry(const std::string& id, std::chrono::steady_clock::duration delay);
  void motionTick();
  static void run(std::vector<std::function<void()>>& after);

  const Core& core_;
  Timers& timers_;
  std::mutex notifyMutex_;  // taken before mutex_: keeps listeners' calls in order
  mutable std::mutex mutex_;
  std::map<std::string, Subscription> subscriptions_;
  std::vector<VideoSource> sources_;                  // in profile order, each token once
  std::map<std::string, std::string> presetSources_;  // profile token -> PTZ configuration token
  std::vector<MotionListener> listeners_;
  bool closed_ = true;
  std::uint64_t waits_ = 0;
  std::uint64_t motionRun_ = 0;  // the -motion toggle's generation; a stale tick stops
};

}  // namespace vcam
