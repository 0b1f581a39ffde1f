#pragma once
// The pull-point subscriptions: each one's topics, queue, waiting pull and expiry
// (subscriptions.cpp). A PullMessages with nothing to give waits as a deferred answer and a timer,
// never as a blocked thread. Each subscription owns its two timers, the expiry and the waiting
// pull's time-out: Renew moves the one, an answer cancels the other, and both go with it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/static_vector.hpp>

#include "server/core.h"
#include "server/topics.h"
#include "soap/handler.h"

namespace vcam::events {

// At most this many live subscriptions; the next CreatePullPointSubscription is refused.
inline constexpr std::size_t kMaxSubscriptions = 16;
// Messages a subscription keeps unpulled; past it the oldest go first.
inline constexpr std::size_t kQueueLimit = 100;

class Subscriptions {
 public:
  // The timers run their handlers on `timerExecutor`, whose threads the owner stops before this
  // goes.
  Subscriptions(const Core& core, boost::asio::any_io_executor timerExecutor);
  ~Subscriptions();
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

  // A subscription to `topics` that lives `life`, with those of `initial` it selects queued; its
  // id, or empty when kMaxSubscriptions are live.
  std::string create(unsigned topics, std::chrono::milliseconds life,
                     std::span<const Message> initial);
  // PullMessages at subscription `id`: up to `limit` messages now, or, with none queued, a wait of
  // up to `wait` for the first.
  soap::Outcome pull(std::string_view id, std::chrono::milliseconds wait, int64_t limit,
                     const soap::Context& context);
  // The operations on one subscription; false when no live subscription has that id.
  bool renew(std::string_view id, std::chrono::milliseconds life);
  bool unsubscribe(std::string_view id);
  // Queues those of `messages` the subscription selects (SetSynchronizationPoint).
  bool synchronize(std::string_view id, std::span<const Message> messages);

  // Queues each of `messages` on every subscription to its topic, then answers the pulls that now
  // have something.
  void publish(std::span<const Message> messages);

  // Serving begins: pulls may wait.
  void open();
  // Serving ends: every waiting pull is answered now with what it has, and later ones at once.
  void close();

  std::size_t count() const;
  std::size_t waitingPulls() const;

 private:
  using Steady = std::chrono::steady_clock;
  struct Subscription {
    Subscription(unsigned topics, const boost::asio::any_io_executor& executor)
        : topics(topics), expiry(executor), pullTimeout(executor) {}
    unsigned topics = 0;
    boost::asio::steady_timer expiry;  // its expiry() is the termination time
    std::deque<Message> queue;
    std::uint64_t dropped = 0;  // messages lost to the queue's bound since the last pull
    // The pull waiting for messages, if any, and when it is answered with what there is.
    soap::DeferredAnswer waiter;
    int64_t waitLimit = 0;
    boost::asio::steady_timer pullTimeout;
  };
  using Entries = std::map<std::string, Subscription, std::less<>>;  // by id
  // Pulls answered under the lock and sent once it is let go: at most one per subscription.
  struct Answer {
    soap::DeferredAnswer to;
    soap::Outcome outcome;
  };
  using After = boost::container::static_vector<Answer, kMaxSubscriptions>;

  // All under mutex_.
  void removeExpired(Steady::time_point now);
  Subscription* find(std::string_view id, Steady::time_point now);
  void enqueue(Subscription& s, const Message& message);
  // Answers `s`'s waiting pull with up to its limit of messages; it is sent from `after`.
  void answerWaiter(Subscription& s, After& after);
  // Takes up to `limit` messages off `s`'s queue into a PullMessages answer.
  soap::Outcome pullAnswer(Subscription& s, int64_t limit);
  void armExpiry(Subscription& s, Steady::duration life);
  // The timers' handlers: `s` may be gone by then, or waited on anew.
  void expire(const Subscription* s);
  void timeOut(const Subscription* s);
  Entries::iterator locate(const Subscription* s);
  static void run(After& after);

  const Core& core_;
  boost::asio::any_io_executor timerExecutor_;
  mutable std::mutex mutex_;
  Entries subscriptions_;
  bool closed_ = true;
};

}  // namespace vcam::events
