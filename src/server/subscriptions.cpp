#include "server/subscriptions.h"

#include <algorithm>
#include <random>

#include "common/text.h"
#include "server/events_records.h"

namespace vcam::events {
namespace {

std::string randomId() {
  std::random_device device;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = device();
    for (int k = 0; k < 4; ++k, v >>= 8) appendHex(id, static_cast<unsigned char>(v));
  }
  return id;
}

}  // namespace

Subscriptions::Subscriptions(const Core& core, boost::asio::any_io_executor timerExecutor)
    : core_(core), timerExecutor_(std::move(timerExecutor)) {}

// Each subscription's timers cancel their waits as they go; a handler that still runs sees
// operation_aborted and touches nothing.
Subscriptions::~Subscriptions() = default;

std::string Subscriptions::create(unsigned topics, std::chrono::milliseconds life,
                                  std::span<const Message> initial) {
  std::string id = randomId();
  std::lock_guard lock(mutex_);
  const auto now = Steady::now();
  removeExpired(now);
  if (subscriptions_.size() >= kMaxSubscriptions) return {};
  Subscription& sub = subscriptions_.try_emplace(id, topics, timerExecutor_).first->second;
  for (const Message& m : initial)
    if (topics & bit(m.topic)) enqueue(sub, m);
  armExpiry(sub, life);
  return id;
}

soap::Outcome Subscriptions::pull(std::string_view id, std::chrono::milliseconds wait,
                                  int64_t limit, const soap::Context& context) {
  After after;
  soap::Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    Subscription* sub = find(id, Steady::now());
    if (!sub) return resourceUnknown(core_.now());
    // A newer pull replaces one still waiting, which gets what there is (nothing).
    if (sub->waiter) {
      sub->waitLimit = 0;
      answerWaiter(*sub, after);
    }
    soap::DeferredAnswer later;
    if (sub->queue.empty() && wait.count() > 0 && limit > 0 && !closed_) later = context.defer();
    if (!later) {
      outcome = pullAnswer(*sub, limit);
    } else {
      sub->waiter = std::move(later);
      sub->waitLimit = limit;
      sub->pullTimeout.expires_after(wait);
      sub->pullTimeout.async_wait([this, waiting = sub](boost::system::error_code ec) {
        if (ec) return;  // answered sooner, or the subscription is gone
        timeOut(waiting);
      });
      outcome = soap::Outcome::Deferred();
    }
  }
  run(after);
  return outcome;
}

bool Subscriptions::renew(std::string_view id, std::chrono::milliseconds life) {
  std::lock_guard lock(mutex_);
  Subscription* sub = find(id, Steady::now());
  if (!sub) return false;
  armExpiry(*sub, life);
  return true;
}

bool Subscriptions::unsubscribe(std::string_view id) {
  After after;
  {
    std::lock_guard lock(mutex_);
    Subscription* sub = find(id, Steady::now());
    if (!sub) return false;
    if (sub->waiter) {
      sub->waitLimit = 0;
      answerWaiter(*sub, after);
    }
    subscriptions_.erase(locate(sub));
  }
  run(after);
  return true;
}

bool Subscriptions::synchronize(std::string_view id, std::span<const Message> messages) {
  After after;
  {
    std::lock_guard lock(mutex_);
    Subscription* sub = find(id, Steady::now());
    if (!sub) return false;
    for (const Message& m : messages)
      if (sub->topics & bit(m.topic)) enqueue(*sub, m);
    if (sub->waiter) answerWaiter(*sub, after);
  }
  run(after);
  return true;
}

void Subscriptions::publish(std::span<const Message> messages) {
  After after;
  {
    std::lock_guard lock(mutex_);
    const auto now = Steady::now();
    for (const Message& m : messages)
      for (auto& [id, sub] : subscriptions_)
        if (sub.expiry.expiry() > now && (sub.topics & bit(m.topic))) enqueue(sub, m);
    // Once all of a change's messages are queued, so that a pull gets them together.
    for (auto& [id, sub] : subscriptions_)
      if (sub.waiter && !sub.queue.empty()) answerWaiter(sub, after);
  }
  run(after);
}

void Subscriptions::open() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

void Subscriptions::close() {
  After after;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, sub] : subscriptions_)
      if (sub.waiter) answerWaiter(sub, after);
  }
  run(after);
}

std::size_t Subscriptions::count() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

std::size_t Subscriptions::waitingPulls() const {
  std::lock_guard lock(mutex_);
  return std::count_if(subscriptions_.begin(), subscriptions_.end(),
                       [](const auto& e) { return static_cast<bool>(e.second.waiter); });
}

void Subscriptions::removeExpired(Steady::time_point now) {
  std::erase_if(subscriptions_, [now](const auto& e) {
    // A subscription with a pull in flight goes when that pull is answered.
    return e.second.expiry.expiry() <= now && !e.second.waiter;
  });
}

Subscriptions::Subscription* Subscriptions::find(std::string_view id, Steady::time_point now) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end() || it->second.expiry.expiry() <= now) return nullptr;
  return &it->second;
}

void Subscriptions::enqueue(Subscription& s, const Message& message) {
  if (s.queue.size() >= kQueueLimit) {
    s.queue.pop_front();
    ++s.dropped;
  }
  s.queue.push_back(message);
}

soap::Outcome Subscriptions::pullAnswer(Subscription& s, int64_t limit) {
  PullMessagesResponse r;
  const auto now = core_.now();
  // Whole seconds, as the life was given: the time spent since then would otherwise show a
  // second less whenever it carries the clock past a second's boundary.
  const auto left = std::chrono::round<std::chrono::seconds>(
      std::max(Steady::duration::zero(), s.expiry.expiry() - Steady::now()));
  r.CurrentTime = soap::utcTimestamp(now);
  r.TerminationTime = soap::utcTimestamp(now + left);
  while (limit-- > 0 && !s.queue.empty()) {
    r.Messages.push_back(notification(s.queue.front()));
    s.queue.pop_front();
  }
  s.dropped = 0;
  return r;
}

void Subscriptions::answerWaiter(Subscription& s, After& after) {
  after.push_back({std::move(s.waiter), pullAnswer(s, s.waitLimit)});
  s.waiter = {};
  s.waitLimit = 0;
  s.pullTimeout.cancel();
}

void Subscriptions::armExpiry(Subscription& s, Steady::duration life) {
  s.expiry.expires_after(life);  // a wait for the former time ends as aborted
  s.expiry.async_wait([this, sub = &s](boost::system::error_code ec) {
    if (ec) return;  // renewed, unsubscribed or torn down
    expire(sub);
  });
}

Subscriptions::Entries::iterator Subscriptions::locate(const Subscription* s) {
  return std::find_if(subscriptions_.begin(), subscriptions_.end(),
                      [s](const auto& e) { return &e.second == s; });
}

void Subscriptions::expire(const Subscription* s) {
  After after;
  {
    std::lock_guard lock(mutex_);
    auto it = locate(s);
    // A wait that ended just as a Renew moved the time leaves the subscription to the new one.
    if (it == subscriptions_.end() || it->second.expiry.expiry() > Steady::now()) return;
    if (it->second.waiter) {
      it->second.waitLimit = 0;
      answerWaiter(it->second, after);
    }
    subscriptions_.erase(it);
  }
  run(after);
}

void Subscriptions::timeOut(const Subscription* s) {
  After after;
  {
    std::lock_guard lock(mutex_);
    auto it = locate(s);
    // A wait that ended just as its pull was answered, or as a later pull set a time of its own,
    // leaves that alone.
    if (it == subscriptions_.end() || !it->second.waiter ||
        it->second.pullTimeout.expiry() > Steady::now())
      return;
    answerWaiter(it->second, after);
  }
  run(after);
}

void Subscriptions::run(After& after) {
  for (Answer& a : after) a.to.complete(std::move(a.outcome));
  after.clear();
}

}  // namespace vcam::events
