#include "server/events.h"

#include <algorithm>

#include "server/events_records.h"
#include "server/ptz.h"
#include "soap/datetime.h"
#include "xml/numbers.h"

namespace vcam {
namespace events {
namespace {

// A termination time as WS-BaseNotification gives it: a duration from now or an instant.
std::optional<std::chrono::milliseconds> terminationDelay(
    std::string_view text, std::chrono::system_clock::time_point now) {
  const std::string_view t = xml::trimSpace(text);
  if (!t.empty() && (t[0] == 'P' || t[0] == '-')) return soap::parseDuration(t);
  auto at = soap::parseDateTime(t);
  if (!at) return std::nullopt;
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return std::chrono::milliseconds(*at - nowMs);
}

soap::Outcome filterFault(const TopicSelection& s) {
  return soap::senderFault("Invalid filter", s.reason, s.fault);
}

}  // namespace

xml::AnyRecord capabilities() { return ServiceCapabilities{}; }

}  // namespace events

using events::bit;
using events::Message;
using events::Topic;
using Steady = std::chrono::steady_clock;

namespace {

// Under the base path, the folder of every subscription's address.
constexpr std::string_view kSubscriptionDir = "/events_service/subscription/";

Message motionAlarm(const std::string& source, bool moving, std::chrono::system_clock::time_point t,
                    const char* operation) {
  return Message{Topic::MotionAlarm,
                 t,
                 operation,
                 {{"VideoSourceToken", source}},
                 {{"State", moving ? "true" : "false"}}};
}

Message cellMotion(const std::string& source, bool moving, std::chrono::system_clock::time_point t,
                   const char* operation) {
  return Message{Topic::CellMotion,
                 t,
                 operation,
                 {{"VideoSourceConfigurationToken", source},
                  {"VideoAnalyticsConfigurationToken", source + "_analytics"},
                  {"Rule", "MotionRule"}},
                 {{"IsMotion", moving ? "true" : "false"}}};
}

}  // namespace

struct EventsService::Operations {
  static soap::Outcome HandleGetServiceCapabilities(EventsService&, const xml::Element&) {
    return events::GetServiceCapabilitiesResponse{};
  }

  static soap::Outcome HandleGetEventProperties(EventsService& s, const xml::Element&) {
    using events::ItemDescription;
    events::GetEventPropertiesResponse r;
    r.TopicSet.VideoSource.MotionAlarm =
        events::leaf(true, {{"VideoSourceToken", "tt:ReferenceToken"}}, {{"State", "xs:boolean"}});
    r.TopicSet.RuleEngine.CellMotionDetector.Motion =
        events::leaf(true,
                     {{"VideoSourceConfigurationToken", "tt:ReferenceToken"},
                      {"VideoAnalyticsConfigurationToken", "tt:ReferenceToken"},
                      {"Rule", "xs:string"}},
                     {{"IsMotion", "xs:boolean"}});
    if (s.offered() & bit(Topic::PresetInvoked)) {
      r.TopicSet.PTZController.emplace().PTZPresets.Invoked =
          events::leaf(false, {{"PTZConfigurationToken", "tt:ReferenceToken"}},
                       {{"PresetToken", "tt:ReferenceToken"}});
    }
    return r;
  }

  static soap::Outcome HandleCreatePullPointSubscription(EventsService& s,
                                                         const xml::Element& request,
                                                         const soap::Context& context) {
    auto req = soap::unmarshalBody<events::CreatePullPointSubscriptionRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const auto now = s.core_.now();
    unsigned topics = s.offered();
    if (req->Filter && !req->Filter->TopicExpression.empty()) {
      topics = 0;
      for (const auto& f : req->Filter->TopicExpression) {
        events::TopicSelection sel = events::selectTopics(f.Dialect, f.Expression, s.offered());
        if (!sel.fault.empty()) return events::filterFault(sel);
        topics |= sel.topics;
      }
    }
    std::chrono::milliseconds life = events::kDefaultTermination;
    if (req->InitialTerminationTime && !xml::trimSpace(*req->InitialTerminationTime).empty()) {
      auto delay = events::terminationDelay(*req->InitialTerminationTime, now);
      if (!delay || delay->count() <= 0)
        return soap::senderFault("Unacceptable initial termination time",
                                 *req->InitialTerminationTime,
                                 "ter:UnacceptableInitialTerminationTimeFault");
      life = std::min<std::chrono::milliseconds>(*delay, events::kMaxTermination);
    }

    std::string id;
    {
      std::lock_guard lock(s.mutex_);
      id = s.subscriptions_.create(topics, life, s.initialMessages());
    }
    if (id.empty())
      return soap::Outcome::Fault(soap::FaultAnswer{
          .code = "Receiver",
          .reason = "Too many subscriptions",
          .detail = "at most " + std::to_string(events::kMaxSubscriptions) +
                    " subscriptions are live at once",
          .detailElement = events::SubscribeCreationFailedFault{soap::utcTimestamp(now)},
          .subcodes = {"ter:Action", "ter:TooManySubscriptions"},
      });
    events::CreatePullPointSubscriptionResponse r;
    r.SubscriptionReference.Address =
        s.core_.serviceBaseURL(context.arrival) + std::string(kSubscriptionDir) + id;
    r.CurrentTime = soap::utcTimestamp(now);
    r.TerminationTime = soap::utcTimestamp(now + life);
    return r;
  }

  // All of the path after subscriptionPath(), which the route matched: an extra segment makes an
  // id no subscription has, so no other path aliases a subscription's address.
  static std::string_view idOf(const EventsService& s, const soap::Context& context) {
    return context.path.substr(
        std::min(context.path.size(), s.core_.config().BasePath.size() + kSubscriptionDir.size()));
  }

  static soap::Outcome HandlePullMessages(EventsService& s, const xml::Element& request,
                                          const soap::Context& context) {
    auto req = soap::unmarshalBody<events::PullMessagesRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    std::optional<std::chrono::milliseconds> timeout;
    if (req->Timeout) timeout = soap::parseDuration(*req->Timeout);
    if (!timeout || timeout->count() < 0 || !req->MessageLimit || *req->MessageLimit < 0)
      return soap::Outcome::Failure("PullMessages needs a Timeout duration and a MessageLimit");
    const auto wait = std::min<std::chrono::milliseconds>(*timeout, events::kMaxPullTimeout);
    const int64_t limit = std::min(*req->MessageLimit, events::kMaxMessageLimit);
    return s.subscriptions_.pull(idOf(s, context), wait, limit, context);
  }

  static soap::Outcome HandleRenew(EventsService& s, const xml::Element& request,
                                   const soap::Context& context) {
    auto req = soap::unmarshalBody<events::RenewRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const auto now = s.core_.now();
    std::chrono::milliseconds life = events::kDefaultTermination;
    if (req->TerminationTime && !xml::trimSpace(*req->TerminationTime).empty()) {
      auto delay = events::terminationDelay(*req->TerminationTime, now);
      if (!delay || delay->count() <= 0)
        return soap::senderFault("Unacceptable termination time", *req->TerminationTime,
                                 "ter:UnacceptableTerminationTimeFault");
      life = std::min<std::chrono::milliseconds>(*delay, events::kMaxTermination);
    }
    if (!s.subscriptions_.renew(idOf(s, context), life)) return events::resourceUnknown(now);
    return events::RenewResponse{soap::utcTimestamp(now + life), soap::utcTimestamp(now)};
  }

  static soap::Outcome HandleUnsubscribe(EventsService& s, const xml::Element&,
                                         const soap::Context& context) {
    if (!s.subscriptions_.unsubscribe(idOf(s, context)))
      return events::resourceUnknown(s.core_.now());
    return events::UnsubscribeResponse{};
  }

  static soap::Outcome HandleSetSynchronizationPoint(EventsService& s, const xml::Element&,
                                                     const soap::Context& context) {
    bool found = false;
    {
      std::lock_guard lock(s.mutex_);
      found = s.subscriptions_.synchronize(idOf(s, context), s.initialMessages());
    }
    if (!found) return events::resourceUnknown(s.core_.now());
    return events::SetSynchronizationPointResponse{};
  }

  static constexpr Row<EventsService> rows[] = {
      {"GetServiceCapabilities", HandleGetServiceCapabilities},
      {"GetEventProperties", HandleGetEventProperties},
      {"CreatePullPointSubscription", HandleCreatePullPointSubscription},
  };
  static constexpr Row<EventsService> subscriptionRows[] = {
      {"PullMessages", HandlePullMessages},
      {"Renew", HandleRenew},
      {"Unsubscribe", HandleUnsubscribe},
      {"SetSynchronizationPoint", HandleSetSynchronizationPoint},
  };
};

std::span<const Row<EventsService>> EventsService::rows() { return Operations::rows; }
std::span<const Row<EventsService>> EventsService::subscriptionRows() {
  return Operations::subscriptionRows;
}

EventsService::EventsService(const Core& core, boost::asio::any_io_executor timerExecutor)
    : core_(core), motionTimer_(timerExecutor), subscriptions_(core, std::move(timerExecutor)) {
  for (const ProfileConfig& p : core.config().Profiles) {
    const std::string& token = p.VideoSource.Token;
    if (std::none_of(sources_.begin(), sources_.end(),
                     [&](const VideoSource& v) { return v.token == token; }))
      sources_.push_back({token, false});
    if (p.PTZ && core.config().SupportPTZ)
      presetSources_.try_emplace(p.Token, ptzConfiguration(p).Token);
  }
}

// The timers cancel their waits as they go, and the owner has stopped the threads that would
// see them end.
EventsService::~EventsService() = default;

unsigned EventsService::offered() const {
  unsigned t = bit(Topic::MotionAlarm) | bit(Topic::CellMotion);
  if (!presetSources_.empty()) t |= bit(Topic::PresetInvoked);
  return t;
}

std::string EventsService::subscriptionPath() const {
  return core_.config().BasePath + std::string(kSubscriptionDir);
}

void EventsService::addMotionListener(MotionListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

bool EventsService::setMotion(const std::string& videoSourceToken, bool moving) {
  // Changes are told to listeners in the order they happen.
  std::lock_guard order(notifyMutex_);
  std::vector<MotionListener> listeners;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sources_.begin(), sources_.end(),
                           [&](const VideoSource& v) { return v.token == videoSourceToken; });
    if (it == sources_.end()) return false;
    if (it->moving == moving) return true;
    it->moving = moving;
    const auto now = core_.now();
    const Message change[] = {motionAlarm(it->token, moving, now, "Changed"),
                              cellMotion(it->token, moving, now, "Changed")};
    subscriptions_.publish(change);
    listeners = listeners_;
  }
  for (const MotionListener& l : listeners) l(videoSourceToken, moving);
  return true;
}

bool EventsService::motion(const std::string& videoSourceToken) const {
  std::lock_guard lock(mutex_);
  for (const VideoSource& v : sources_)
    if (v.token == videoSourceToken) return v.moving;
  return false;
}

void EventsService::presetInvoked(const std::string& profileToken, const std::string& presetToken) {
  std::lock_guard lock(mutex_);
  auto it = presetSources_.find(profileToken);
  if (it == presetSources_.end()) return;
  const Message invoked{Topic::PresetInvoked,
                        core_.now(),
                        "",
                        {{"PTZConfigurationToken", it->second}},
                        {{"PresetToken", presetToken}}};
  subscriptions_.publish({&invoked, 1});
}

std::vector<Message> EventsService::initialMessages() const {
  std::vector<Message> out;
  const auto now = core_.now();
  for (const VideoSource& v : sources_) {
    out.push_back(motionAlarm(v.token, v.moving, now, "Initialized"));
    out.push_back(cellMotion(v.token, v.moving, now, "Initialized"));
  }
  return out;
}

void EventsService::open() {
  subscriptions_.open();
  if (core_.config().MotionPeriod.count() <= 0 || !core_.config().SupportEvents) return;
  std::lock_guard lock(mutex_);
  toggling_ = true;
  const auto phase = core_.config().MotionPhase;
  armMotion(phase.count() > 0 ? phase : core_.config().MotionPeriod);
}

void EventsService::armMotion(std::chrono::nanoseconds after) {
  motionTimer_.expires_after(after);
  motionTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;  // closed or torn down
    motionTick();
  });
}

void EventsService::motionTick() {
  // A flip that was due just as close() came, or as open() set the toggle going anew, is
  // skipped: the toggle then runs from that open() alone.
  auto stale = [this] { return !toggling_ || motionTimer_.expiry() > Steady::now(); };
  std::vector<std::pair<std::string, bool>> flips;
  {
    std::lock_guard lock(mutex_);
    if (stale()) return;
    for (const VideoSource& v : sources_) flips.emplace_back(v.token, !v.moving);
  }
  for (const auto& [token, moving] : flips) setMotion(token, moving);
  std::lock_guard lock(mutex_);
  if (!stale()) armMotion(core_.config().MotionPeriod);
}

void EventsService::close() {
  {
    std::lock_guard lock(mutex_);
    toggling_ = false;
    motionTimer_.cancel();
  }
  subscriptions_.close();
}

std::size_t EventsService::subscriptionCount() const { return subscriptions_.count(); }

std::size_t EventsService::waitingPulls() const { return subscriptions_.waitingPulls(); }

}  // namespace vcam
