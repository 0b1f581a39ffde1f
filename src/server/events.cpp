#include "server/events.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "common/text.h"
#include "server/http_auth.h"
#include "server/ptz.h"
#include "soap/datetime.h"
#include "soap/namespaces.h"
#include "soap/subcodes.h"

namespace vcam {
namespace events {
namespace {

using soap::kTT;
constexpr xml::Prefix kWsnt{"wsnt", kNotificationNamespace};
constexpr xml::Prefix kWstop{"wstop", kTopicsNamespace};
constexpr xml::Prefix kWsa{"wsa", kAddressingNamespace};
constexpr xml::Prefix kTns1{"tns1", kOnvifTopicsNamespace};
constexpr std::string_view kResourceNamespace = "http://docs.oasis-open.org/wsrf/r-2";
constexpr std::string_view kBaseFaultsNamespace = "http://docs.oasis-open.org/wsrf/bf-2";

// ---- Requests ----

struct TopicExpressionFilter {
  std::string Dialect;
  std::string Expression;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("Dialect", &TopicExpressionFilter::Dialect),
      xml::text(&TopicExpressionFilter::Expression),
  };
};

struct FilterType {
  std::vector<TopicExpressionFilter> TopicExpression;
  static constexpr auto xmlFields = std::tuple{
      xml::element("TopicExpression", &FilterType::TopicExpression),
  };
};

struct CreatePullPointSubscriptionRequest {
  static constexpr xml::Name xmlName{kEventsNamespace, "CreatePullPointSubscription"};
  std::optional<FilterType> Filter;
  std::optional<std::string> InitialTerminationTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Filter", &CreatePullPointSubscriptionRequest::Filter),
      xml::element("InitialTerminationTime",
                   &CreatePullPointSubscriptionRequest::InitialTerminationTime),
  };
};

struct PullMessagesRequest {
  static constexpr xml::Name xmlName{kEventsNamespace, "PullMessages"};
  std::optional<std::string> Timeout;
  std::optional<int64_t> MessageLimit;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Timeout", &PullMessagesRequest::Timeout),
      xml::element("MessageLimit", &PullMessagesRequest::MessageLimit),
  };
};

struct RenewRequest {
  static constexpr xml::Name xmlName{kNotificationNamespace, "Renew"};
  std::optional<std::string> TerminationTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("TerminationTime", &RenewRequest::TerminationTime),
  };
};

// ---- Answers ----

struct ServiceCapabilities {
  static constexpr xml::Name xmlName{kEventsNamespace, "Capabilities"};
  // Not in the current schema's attribute list, but what clients look for before they pull.
  bool WSPullPointSupport = true;
  bool WSSubscriptionPolicySupport = false;
  bool WSPausableSubscriptionManagerInterfaceSupport = false;
  int64_t MaxNotificationProducers = 0;
  int64_t MaxPullPoints = static_cast<int64_t>(kMaxSubscriptions);
  bool PersistentNotificationStorage = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("WSSubscriptionPolicySupport",
                     &ServiceCapabilities::WSSubscriptionPolicySupport),
      xml::attribute("WSPullPointSupport", &ServiceCapabilities::WSPullPointSupport),
      xml::attribute("WSPausableSubscriptionManagerInterfaceSupport",
                     &ServiceCapabilities::WSPausableSubscriptionManagerInterfaceSupport),
      xml::attribute("MaxNotificationProducers", &ServiceCapabilities::MaxNotificationProducers),
      xml::attribute("MaxPullPoints", &ServiceCapabilities::MaxPullPoints),
      xml::attribute("PersistentNotificationStorage",
                     &ServiceCapabilities::PersistentNotificationStorage),
  };
};

struct GetServiceCapabilitiesResponse {
  static constexpr xml::Name xmlName{kEventsNamespace, "GetServiceCapabilitiesResponse"};
  ServiceCapabilities Capabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Capabilities", &GetServiceCapabilitiesResponse::Capabilities),
  };
};

struct EndpointReference {
  std::string Address;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kWsa, "Address", &EndpointReference::Address),
  };
};

struct CreatePullPointSubscriptionResponse {
  static constexpr xml::Name xmlName{kEventsNamespace, "CreatePullPointSubscriptionResponse"};
  EndpointReference SubscriptionReference;
  std::string CurrentTime;
  std::string TerminationTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("SubscriptionReference",
                   &CreatePullPointSubscriptionResponse::SubscriptionReference),
      xml::element(kWsnt, "CurrentTime", &CreatePullPointSubscriptionResponse::CurrentTime),
      xml::element(kWsnt, "TerminationTime", &CreatePullPointSubscriptionResponse::TerminationTime),
  };
};

struct ItemRecord {
  std::string Name;
  std::string Value;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("Name", &ItemRecord::Name),
      xml::attribute("Value", &ItemRecord::Value),
  };
};

struct ItemList {
  std::vector<ItemRecord> SimpleItem;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "SimpleItem", &ItemList::SimpleItem),
  };
};

struct EventMessage {
  std::string UtcTime;
  std::string PropertyOperation;
  std::optional<ItemList> Source;
  std::optional<ItemList> Data;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("UtcTime", &EventMessage::UtcTime),
      xml::attribute("PropertyOperation", &EventMessage::PropertyOperation, xml::omitEmpty),
      xml::element(kTT, "Source", &EventMessage::Source),
      xml::element(kTT, "Data", &EventMessage::Data),
  };
};

struct MessageHolder {
  EventMessage Message;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Message", &MessageHolder::Message),
  };
};

struct TopicText {
  std::string Dialect{kConcreteSetDialect};
  std::string Topic;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("Dialect", &TopicText::Dialect),
      xml::text(&TopicText::Topic),
  };
};

struct NotificationMessage {
  TopicText Topic;
  MessageHolder Message;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kWsnt, "Topic", &NotificationMessage::Topic),
      xml::element(kWsnt, "Message", &NotificationMessage::Message),
  };
};

struct PullMessagesResponse {
  static constexpr xml::Name xmlName{kEventsNamespace, "PullMessagesResponse"};
  // The topics in the messages' text are QNames of this prefix.
  static constexpr std::array xmlPrefixes{kTns1};
  std::string CurrentTime;
  std::string TerminationTime;
  std::vector<NotificationMessage> Messages;
  static constexpr auto xmlFields = std::tuple{
      xml::element("CurrentTime", &PullMessagesResponse::CurrentTime),
      xml::element("TerminationTime", &PullMessagesResponse::TerminationTime),
      xml::element(kWsnt, "NotificationMessage", &PullMessagesResponse::Messages),
  };
};

struct RenewResponse {
  static constexpr xml::Name xmlName{kNotificationNamespace, "RenewResponse"};
  std::string TerminationTime;
  std::string CurrentTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("TerminationTime", &RenewResponse::TerminationTime),
      xml::element("CurrentTime", &RenewResponse::CurrentTime),
  };
};

struct UnsubscribeResponse {
  static constexpr xml::Name xmlName{kNotificationNamespace, "UnsubscribeResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct SetSynchronizationPointResponse {
  static constexpr xml::Name xmlName{kEventsNamespace, "SetSynchronizationPointResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

// The WS-ResourceUnknown fault's detail.
struct ResourceUnknownFault {
  static constexpr xml::Name xmlName{kResourceNamespace, "ResourceUnknownFault"};
  std::string Timestamp;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kBaseFaultsNamespace, "Timestamp"}, &ResourceUnknownFault::Timestamp),
  };
};

// The detail WS-BaseNotification gives a subscription that cannot be made (the cap).
struct SubscribeCreationFailedFault {
  static constexpr xml::Name xmlName{kNotificationNamespace, "SubscribeCreationFailedFault"};
  std::string Timestamp;
  static constexpr auto xmlFields = std::tuple{
      xml::element(xml::Name{kBaseFaultsNamespace, "Timestamp"},
                   &SubscribeCreationFailedFault::Timestamp),
  };
};

// ---- The topic set of GetEventProperties ----

struct ItemDescription {
  std::string Name;
  std::string Type;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("Name", &ItemDescription::Name),
      xml::attribute("Type", &ItemDescription::Type),
  };
};

struct ItemDescriptions {
  std::vector<ItemDescription> SimpleItemDescription;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "SimpleItemDescription", &ItemDescriptions::SimpleItemDescription),
  };
};

struct MessageDescription {
  bool IsProperty = false;
  ItemDescriptions Source;
  ItemDescriptions Data;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("IsProperty", &MessageDescription::IsProperty),
      xml::element(kTT, "Source", &MessageDescription::Source),
      xml::element(kTT, "Data", &MessageDescription::Data),
  };
};

// A leaf of the topic tree: marked as a topic, with its message's description.
struct TopicLeaf {
  bool IsTopic = true;
  MessageDescription Description;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("wstop:topic", &TopicLeaf::IsTopic),
      xml::element(kTT, "MessageDescription", &TopicLeaf::Description),
  };
};

struct VideoSourceTopics {
  TopicLeaf MotionAlarm;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTns1, "MotionAlarm", &VideoSourceTopics::MotionAlarm),
  };
};

struct CellMotionTopics {
  TopicLeaf Motion;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTns1, "Motion", &CellMotionTopics::Motion),
  };
};

struct RuleEngineTopics {
  CellMotionTopics CellMotionDetector;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTns1, "CellMotionDetector", &RuleEngineTopics::CellMotionDetector),
  };
};

struct PTZPresetTopics {
  TopicLeaf Invoked;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTns1, "Invoked", &PTZPresetTopics::Invoked),
  };
};

struct PTZControllerTopics {
  PTZPresetTopics PTZPresets;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTns1, "PTZPresets", &PTZControllerTopics::PTZPresets),
  };
};

struct TopicSet {
  VideoSourceTopics VideoSource;
  RuleEngineTopics RuleEngine;
  std::optional<PTZControllerTopics> PTZController;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTns1, "VideoSource", &TopicSet::VideoSource),
      xml::element(kTns1, "RuleEngine", &TopicSet::RuleEngine),
      xml::element(kTns1, "PTZController", &TopicSet::PTZController),
  };
};

struct GetEventPropertiesResponse {
  static constexpr xml::Name xmlName{kEventsNamespace, "GetEventPropertiesResponse"};
  // The type names in the descriptions are QNames of these prefixes.
  static constexpr std::array xmlPrefixes{xml::Prefix{"xs", "http://www.w3.org/2001/XMLSchema"}};
  std::string TopicNamespaceLocation = "http://www.onvif.org/onvif/ver10/topics/topicns.xml";
  bool FixedTopicSet = true;
  events::TopicSet TopicSet;
  std::vector<std::string> TopicExpressionDialect{std::string(kConcreteDialect),
                                                  std::string(kConcreteSetDialect)};
  // No content filter is offered: one empty address says so.
  std::string MessageContentFilterDialect;
  std::string MessageContentSchemaLocation = "http://www.onvif.org/onvif/ver10/schema/onvif.xsd";
  static constexpr auto xmlFields = std::tuple{
      xml::element("TopicNamespaceLocation", &GetEventPropertiesResponse::TopicNamespaceLocation),
      // In their namespace as the default one: the answer's prefixes are all taken.
      xml::element(xml::Name{kNotificationNamespace, "FixedTopicSet"},
                   &GetEventPropertiesResponse::FixedTopicSet),
      xml::element(kWstop, "TopicSet", &GetEventPropertiesResponse::TopicSet),
      xml::element(xml::Name{kNotificationNamespace, "TopicExpressionDialect"},
                   &GetEventPropertiesResponse::TopicExpressionDialect),
      xml::element("MessageContentFilterDialect",
                   &GetEventPropertiesResponse::MessageContentFilterDialect),
      xml::element("MessageContentSchemaLocation",
                   &GetEventPropertiesResponse::MessageContentSchemaLocation),
  };
};

TopicLeaf leaf(bool property, std::vector<ItemDescription> source,
               std::vector<ItemDescription> data) {
  return TopicLeaf{true, MessageDescription{property, {std::move(source)}, {std::move(data)}}};
}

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

std::string randomId() {
  std::random_device device;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = device();
    for (int k = 0; k < 4; ++k, v >>= 8) appendHex(id, static_cast<unsigned char>(v));
  }
  return id;
}

NotificationMessage notification(const Message& m) {
  NotificationMessage n;
  n.Topic.Topic = std::string(topicExpression(m.topic));
  EventMessage& e = n.Message.Message;
  e.UtcTime = soap::utcTimestamp(m.utcTime);
  e.PropertyOperation = m.propertyOperation;
  auto items = [](const std::vector<SimpleItem>& list) {
    ItemList out;
    for (const SimpleItem& i : list) out.SimpleItem.push_back({i.Name, i.Value});
    return out;
  };
  if (!m.source.empty()) e.Source = items(m.source);
  if (!m.data.empty()) e.Data = items(m.data);
  return n;
}

soap::Outcome resourceUnknown(std::chrono::system_clock::time_point now) {
  return soap::Outcome::Fault(soap::FaultAnswer{
      .code = "Sender",
      .reason = "Unknown subscription",
      .detail = {},
      .detailElement = ResourceUnknownFault{soap::utcTimestamp(now)},
      .subcodes = {soap::ter::kInvalidArgVal, "ter:ResourceUnknown"},
  });
}

soap::Outcome filterFault(const TopicSelection& s) {
  return soap::Outcome::Fault(soap::FaultAnswer{
      .code = "Sender",
      .reason = "Invalid filter",
      .detail = s.reason,
      .detailElement = {},
      .subcodes = {soap::ter::kInvalidArgVal, s.fault},
  });
}

std::string_view lastSegment(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

xml::AnyRecord capabilities() { return ServiceCapabilities{}; }

std::string_view topicExpression(Topic topic) {
  switch (topic) {
    case Topic::MotionAlarm:
      return "tns1:VideoSource/MotionAlarm";
    case Topic::CellMotion:
      return "tns1:RuleEngine/CellMotionDetector/Motion";
    case Topic::PresetInvoked:
      return "tns1:PTZController/PTZPresets/Invoked";
  }
  return {};
}

TopicSelection selectTopics(std::string_view dialect, std::string_view expression,
                            unsigned offered) {
  // Wildcards, steps and sets have no place inside one name.
  static constexpr std::string_view kNotInNames = " \t\r\n*.:|[]()@";
  TopicSelection out;
  const std::string_view d = xml::trimSpace(dialect);
  if (d != kConcreteSetDialect && d != kConcreteDialect) {
    out.fault = "ter:TopicExpressionDialectUnknownFault";
    out.reason = "unknown topic expression dialect: " + std::string(d);
    return out;
  }
  const bool set = d == kConcreteSetDialect;
  std::string_view rest = xml::trimSpace(expression);
  while (true) {
    const std::size_t bar = set ? rest.find('|') : std::string_view::npos;
    std::string_view part = xml::trimSpace(rest.substr(0, bar));
    // "a/b//." selects the topic a/b and everything below it.
    bool subtree = false;
    if (part.ends_with("//.")) {
      subtree = true;
      part.remove_suffix(3);
    }
    // Each step may carry a prefix; the topics are ours whatever prefix names their namespace.
    std::string path;
    bool valid = !part.empty();
    std::string_view steps = part;
    while (valid && !steps.empty()) {
      const std::size_t slash = steps.find('/');
      std::string_view step = steps.substr(0, slash);
      if (const std::size_t colon = step.find(':'); colon != std::string_view::npos) {
        valid =
            colon > 0 && step.substr(0, colon).find_first_of(kNotInNames) == std::string_view::npos;
        step.remove_prefix(colon + 1);
      }
      valid = valid && !step.empty() && step.find_first_of(kNotInNames) == std::string_view::npos;
      if (!path.empty()) path.push_back('/');
      path.append(step);
      if (slash == std::string_view::npos) break;
      steps.remove_prefix(slash + 1);
      valid = valid && !steps.empty();
    }
    if (!valid) {
      out = {};
      out.fault = "ter:InvalidTopicExpressionFault";
      out.reason = "invalid topic expression: " + std::string(xml::trimSpace(expression));
      return out;
    }
    unsigned matched = 0;
    for (unsigned t = 0; t < 3; ++t) {
      if (!(offered & (1u << t))) continue;
      std::string_view topic = topicExpression(static_cast<Topic>(t));
      topic.remove_prefix(5);  // "tns1:"
      if (topic == path || (subtree && topic.starts_with(path) && topic.size() > path.size() &&
                            topic[path.size()] == '/'))
        matched |= 1u << t;
    }
    if (!matched) {
      out = {};
      out.fault = "ter:TopicNotSupportedFault";
      out.reason = "no such topic: " + std::string(part);
      return out;
    }
    out.topics |= matched;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace events

using events::Message;
using events::Topic;
using Steady = std::chrono::steady_clock;

namespace {

unsigned bit(Topic t) { return 1u << static_cast<unsigned>(t); }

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
        return soap::Outcome::Fault(
            {"Sender",
             "Unacceptable initial termination time",
             *req->InitialTerminationTime,
             {},
             {soap::ter::kInvalidArgVal, "ter:UnacceptableInitialTerminationTimeFault"}});
      life = std::min<std::chrono::milliseconds>(*delay, events::kMaxTermination);
    }

    std::string id = events::randomId();
    {
      std::lock_guard lock(s.mutex_);
      const auto steadyNow = Steady::now();
      s.removeExpired(steadyNow);
      if (s.subscriptions_.size() >= events::kMaxSubscriptions)
        return soap::Outcome::Fault(soap::FaultAnswer{
            .code = "Receiver",
            .reason = "Too many subscriptions",
            .detail = "at most " + std::to_string(events::kMaxSubscriptions) +
                      " subscriptions are live at once",
            .detailElement = events::SubscribeCreationFailedFault{soap::utcTimestamp(now)},
            .subcodes = {"ter:Action", "ter:TooManySubscriptions"},
        });
      Subscription& sub = s.subscriptions_[id];
      sub.id = id;
      sub.topics = topics;
      sub.expires = steadyNow + life;
      for (const Message& m : s.initialMessages(topics)) s.enqueue(sub, m);
      s.armExpiry(id, life);
    }
    events::CreatePullPointSubscriptionResponse r;
    r.SubscriptionReference.Address =
        s.core_.serviceBaseURL(context.arrival) + "/events_service/subscription/" + id;
    r.CurrentTime = soap::utcTimestamp(now);
    r.TerminationTime = soap::utcTimestamp(now + life);
    return r;
  }

  static std::string_view idOf(const soap::Context& context) {
    return context.request ? events::lastSegment(context.request->path) : std::string_view();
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

    std::vector<std::function<void()>> after;
    soap::Outcome outcome;
    {
      std::lock_guard lock(s.mutex_);
      Subscription* sub = s.find(idOf(context), Steady::now());
      if (!sub) return events::resourceUnknown(s.core_.now());
      // A newer pull replaces one still waiting, which gets what there is (nothing).
      if (sub->waiter) {
        sub->waitLimit = 0;
        s.answerWaiter(*sub, after);
      }
      std::shared_ptr<http::Completion> completion;
      if (sub->queue.empty() && wait.count() > 0 && limit > 0 && !s.closed_ && context.response)
        completion = context.response->defer();
      if (!completion) {
        outcome = s.pullAnswer(*sub, limit);
      } else {
        sub->waiter = std::move(completion);
        sub->waitLimit = limit;
        const std::uint64_t number = sub->waitNumber = ++s.waits_;
        s.timers_.after(wait, [&s, id = sub->id, number] {
          std::vector<std::function<void()>> later;
          {
            std::lock_guard inner(s.mutex_);
            auto it = s.subscriptions_.find(id);
            if (it == s.subscriptions_.end() || !it->second.waiter ||
                it->second.waitNumber != number)
              return;
            s.answerWaiter(it->second, later);
          }
          run(later);
        });
        outcome = soap::Outcome::Deferred();
      }
    }
    run(after);
    return outcome;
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
        return soap::Outcome::Fault(
            {"Sender",
             "Unacceptable termination time",
             *req->TerminationTime,
             {},
             {soap::ter::kInvalidArgVal, "ter:UnacceptableTerminationTimeFault"}});
      life = std::min<std::chrono::milliseconds>(*delay, events::kMaxTermination);
    }
    {
      std::lock_guard lock(s.mutex_);
      Subscription* sub = s.find(idOf(context), Steady::now());
      if (!sub) return events::resourceUnknown(now);
      sub->expires = Steady::now() + life;
    }
    return events::RenewResponse{soap::utcTimestamp(now + life), soap::utcTimestamp(now)};
  }

  static soap::Outcome HandleUnsubscribe(EventsService& s, const xml::Element&,
                                         const soap::Context& context) {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(s.mutex_);
      Subscription* sub = s.find(idOf(context), Steady::now());
      if (!sub) return events::resourceUnknown(s.core_.now());
      if (sub->waiter) {
        sub->waitLimit = 0;
        s.answerWaiter(*sub, after);
      }
      s.subscriptions_.erase(sub->id);
    }
    run(after);
    return events::UnsubscribeResponse{};
  }

  static soap::Outcome HandleSetSynchronizationPoint(EventsService& s, const xml::Element&,
                                                     const soap::Context& context) {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(s.mutex_);
      Subscription* sub = s.find(idOf(context), Steady::now());
      if (!sub) return events::resourceUnknown(s.core_.now());
      for (const Message& m : s.initialMessages(sub->topics)) s.enqueue(*sub, m);
      if (sub->waiter) s.answerWaiter(*sub, after);
    }
    run(after);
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

EventsService::EventsService(const Core& core, Timers& timers) : core_(core), timers_(timers) {
  for (const ProfileConfig& p : core.config().Profiles) {
    const std::string& token = p.VideoSource.Token;
    if (std::none_of(sources_.begin(), sources_.end(),
                     [&](const VideoSource& v) { return v.token == token; }))
      sources_.push_back({token, false});
    if (p.PTZ && core.config().SupportPTZ)
      presetSources_.try_emplace(p.Token, ptzConfiguration(p).Token);
  }
}

EventsService::~EventsService() = default;

unsigned EventsService::offered() const {
  unsigned t = bit(Topic::MotionAlarm) | bit(Topic::CellMotion);
  if (!presetSources_.empty()) t |= bit(Topic::PresetInvoked);
  return t;
}

std::string EventsService::subscriptionPath() const {
  return core_.config().BasePath + "/events_service/subscription/";
}

void EventsService::addMotionListener(MotionListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

bool EventsService::setMotion(const std::string& videoSourceToken, bool moving) {
  // Changes are told to listeners in the order they happen.
  std::lock_guard order(notifyMutex_);
  std::vector<std::function<void()>> after;
  std::vector<MotionListener> listeners;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(sources_.begin(), sources_.end(),
                           [&](const VideoSource& v) { return v.token == videoSourceToken; });
    if (it == sources_.end()) return false;
    if (it->moving == moving) return true;
    it->moving = moving;
    const auto now = core_.now();
    publish(motionAlarm(it->token, moving, now, "Changed"));
    publish(cellMotion(it->token, moving, now, "Changed"));
    wakeWaiters(after);
    listeners = listeners_;
  }
  run(after);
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
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mutex_);
    auto it = presetSources_.find(profileToken);
    if (it == presetSources_.end()) return;
    publish(Message{Topic::PresetInvoked,
                    core_.now(),
                    "",
                    {{"PTZConfigurationToken", it->second}},
                    {{"PresetToken", presetToken}}});
    wakeWaiters(after);
  }
  run(after);
}

void EventsService::serveControl(const http::Request& r, http::Response& w) {
  if (!requireHttpAuth(core_, r, w)) return;
  if (r.method != "POST") {
    http::plainError(w, "Method not allowed", 405);
    return;
  }
  const std::optional<std::string> source = http::queryValue(r.query, "source");
  const std::optional<std::string> state = http::queryValue(r.query, "state");
  if (!source || source->empty()) {
    http::plainError(w, "Missing source parameter", 400);
    return;
  }
  if (!state || (*state != "true" && *state != "false")) {
    http::plainError(w, "state must be true or false", 400);
    return;
  }
  if (!setMotion(*source, *state == "true")) {
    http::plainError(w, "Video source not found", 404);
    return;
  }
  w.status = 200;
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.body = "motion " + *source + " " + *state + "\n";
}

void EventsService::open() {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
    run = ++motionRun_;
  }
  const auto period = core_.config().MotionPeriod;
  if (period.count() <= 0 || !core_.config().SupportEvents) return;
  timers_.after(period, [this, run] {
    {
      std::lock_guard lock(mutex_);
      if (run != motionRun_) return;
    }
    motionTick();
  });
}

void EventsService::motionTick() {
  std::vector<std::pair<std::string, bool>> flips;
  std::uint64_t run = 0;
  {
    std::lock_guard lock(mutex_);
    run = motionRun_;
    for (const VideoSource& v : sources_) flips.emplace_back(v.token, !v.moving);
  }
  for (const auto& [token, moving] : flips) setMotion(token, moving);
  timers_.after(core_.config().MotionPeriod, [this, run] {
    {
      std::lock_guard lock(mutex_);
      if (run != motionRun_) return;
    }
    motionTick();
  });
}

void EventsService::close() {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++motionRun_;
    for (auto& [id, sub] : subscriptions_)
      if (sub.waiter) answerWaiter(sub, after);
  }
  run(after);
}

std::size_t EventsService::subscriptionCount() const {
  std::lock_guard lock(mutex_);
  return subscriptions_.size();
}

std::size_t EventsService::waitingPulls() const {
  std::lock_guard lock(mutex_);
  return std::count_if(subscriptions_.begin(), subscriptions_.end(),
                       [](const auto& e) { return e.second.waiter != nullptr; });
}

void EventsService::removeExpired(Steady::time_point now) {
  std::erase_if(subscriptions_, [now](const auto& e) {
    // A subscription with a pull in flight goes when that pull is answered.
    return e.second.expires <= now && !e.second.waiter;
  });
}

EventsService::Subscription* EventsService::find(std::string_view id, Steady::time_point now) {
  auto it = subscriptions_.find(std::string(id));
  if (it == subscriptions_.end() || it->second.expires <= now) return nullptr;
  return &it->second;
}

std::vector<Message> EventsService::initialMessages(unsigned topics) const {
  std::vector<Message> out;
  const auto now = core_.now();
  for (const VideoSource& v : sources_) {
    if (topics & bit(Topic::MotionAlarm))
      out.push_back(motionAlarm(v.token, v.moving, now, "Initialized"));
    if (topics & bit(Topic::CellMotion))
      out.push_back(cellMotion(v.token, v.moving, now, "Initialized"));
  }
  return out;
}

void EventsService::enqueue(Subscription& s, const Message& message) {
  if (s.queue.size() >= events::kQueueLimit) {
    s.queue.pop_front();
    ++s.dropped;
  }
  s.queue.push_back(message);
}

void EventsService::publish(const Message& message) {
  const auto now = Steady::now();
  for (auto& [id, sub] : subscriptions_)
    if (sub.expires > now && (sub.topics & bit(message.topic))) enqueue(sub, message);
}

void EventsService::wakeWaiters(std::vector<std::function<void()>>& after) {
  for (auto& [id, sub] : subscriptions_)
    if (sub.waiter && !sub.queue.empty()) answerWaiter(sub, after);
}

soap::Outcome EventsService::pullAnswer(Subscription& s, int64_t limit) {
  events::PullMessagesResponse r;
  const auto now = core_.now();
  // Whole seconds, as the life was given: the time spent since then would otherwise show a
  // second less whenever it carries the clock past a second's boundary.
  const auto left = std::chrono::round<std::chrono::seconds>(
      std::max(Steady::duration::zero(), s.expires - Steady::now()));
  r.CurrentTime = soap::utcTimestamp(now);
  r.TerminationTime = soap::utcTimestamp(now + left);
  while (limit-- > 0 && !s.queue.empty()) {
    r.Messages.push_back(events::notification(s.queue.front()));
    s.queue.pop_front();
  }
  s.dropped = 0;
  return r;
}

void EventsService::answerWaiter(Subscription& s, std::vector<std::function<void()>>& after) {
  auto response = std::make_shared<http::Response>();
  soap::sendResponse(*response, pullAnswer(s, s.waitLimit).takeResponse());
  after.push_back(
      [completion = std::move(s.waiter), response] { completion->complete(std::move(*response)); });
  s.waiter.reset();
  s.waitLimit = 0;
}

void EventsService::armExpiry(const std::string& id, Steady::duration delay) {
  timers_.after(delay, [this, id] {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(mutex_);
      auto it = subscriptions_.find(id);
      if (it == subscriptions_.end()) return;
      const auto now = Steady::now();
      if (it->second.expires > now) {
        // Renewed meanwhile: look again at the new termination time.
        armExpiry(id, it->second.expires - now);
        return;
      }
      if (it->second.waiter) {
        it->second.waitLimit = 0;
        answerWaiter(it->second, after);
      }
      subscriptions_.erase(it);
    }
    run(after);
  });
}

void EventsService::run(std::vector<std::function<void()>>& after) {
  for (auto& f : after) f();
  after.clear();
}

}  // namespace vcam
