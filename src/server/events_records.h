/*
 * Binds the event service's XML to plain structs: each record's xmlFields tuple pairs its
 * attributes, elements or text with members, so a handler works on members and not on markup.
 * Records with an xmlName can stand as an element of their own, such as a body or a fault detail;
 * the others take their name from the field that holds them. Queued messages go through
 * notification() into the list of a PullMessages answer, and leaf() builds the ends of the topic
 * tree that GetEventPropertiesResponse carries. Nothing here is shared or locked, and times and
 * durations stay text, neither parsed nor checked.
 */
#pragma once
// The event service's records as they travel: requests, answers, fault details and the topic set
// GetEventProperties describes, with the few helpers that fill them.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "server/events.h"
#include "server/topics.h"
#include "soap/datetime.h"
#include "soap/handler.h"
#include "soap/namespaces.h"
#include "soap/subcodes.h"
#include "xml/bind.h"

namespace vcam::events {

using soap::kTT;
// These prefixes are given to fields whose element belongs to another schema than the record
// around it. A wrong one changes the element's qualified name, and clients that match on
// namespaces no longer find it.
inline constexpr xml::Prefix kWsnt{"wsnt", kNotificationNamespace};
inline constexpr xml::Prefix kWstop{"wstop", kTopicsNamespace};
inline constexpr xml::Prefix kWsa{"wsa", kAddressingNamespace};
// Used both for the elements of the topic tree and for the topic names inside message text. The
// text form resolves only while PullMessagesResponse declares this prefix.
inline constexpr xml::Prefix kTns1{"tns1", kOnvifTopicsNamespace};
inline constexpr std::string_view kResourceNamespace = "http://docs.oasis-open.org/wsrf/r-2";
inline constexpr std::string_view kBaseFaultsNamespace = "http://docs.oasis-open.org/wsrf/bf-2";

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
  // A filter may repeat the element, so every expression is kept, in a list that is empty when the
  // filter holds none.
  std::vector<TopicExpressionFilter> TopicExpression;
  static constexpr auto xmlFields = std::tuple{
      xml::element("TopicExpression", &FilterType::TopicExpression),
  };
};

struct CreatePullPointSubscriptionRequest {
  static constexpr xml::Name xmlName{kEventsNamespace, "CreatePullPointSubscription"};
  // Optional, so that a request without a filter can be told from one whose filter is empty.
  std::optional<FilterType> Filter;
  // Kept as text because the standard allows either a duration such as PT60S or an absolute date
  // and time; whoever reads it has to tell the two apart.
  std::optional<std::string> InitialTerminationTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Filter", &CreatePullPointSubscriptionRequest::Filter),
      xml::element("InitialTerminationTime",
                   &CreatePullPointSubscriptionRequest::InitialTerminationTime),
  };
};

// Both members are optional, so leaving one out is not the same as sending zero. The bounds
// kMaxPullTimeout and kMaxMessageLimit are not applied by this record.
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
  // Text for the same reason as InitialTerminationTime: a duration or an absolute time may arrive.
  std::optional<std::string> TerminationTime;
  static constexpr auto xmlFields = std::tuple{
      xml::element("TerminationTime", &RenewRequest::TerminationTime),
  };
};

// ---- Answers ----

struct ServiceCapabilities {
  // The defaults below are the whole answer: a default-constructed record is ready to send, so
  // changing a default changes what the device advertises.
  static constexpr xml::Name xmlName{kEventsNamespace, "Capabilities"};
  // Not in the current schema's attribute list, but what clients look for before they pull.
  bool WSPullPointSupport = true;
  bool WSSubscriptionPolicySupport = false;
  bool WSPausableSubscriptionManagerInterfaceSupport = false;
  int64_t MaxNotificationProducers = 0;
  // Derived from the subscription cap, so the advertised number follows when the cap is changed.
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

// The address element lies in the WS-Addressing namespace although the element around it belongs
// to the event service, hence the explicit prefix.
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
  // Both times are in the WS-BaseNotification namespace here, while PullMessagesResponse binds
  // elements of the same names without that prefix. The two records cannot share one binding.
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
  // An empty string leaves the attribute out altogether, so a message that is not about a property
  // carries no operation instead of a blank one.
  std::string PropertyOperation;
  // Optional, so that a message without source or data items has no such element at all;
  // notification() fills each only from a list that is not empty.
  std::optional<ItemList> Source;
  std::optional<ItemList> Data;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("UtcTime", &EventMessage::UtcTime),
      xml::attribute("PropertyOperation", &EventMessage::PropertyOperation, xml::omitEmpty),
      xml::element(kTT, "Source", &EventMessage::Source),
      xml::element(kTT, "Data", &EventMessage::Data),
  };
};

// Two nested elements are both called Message: the outer one is the notification's and holds this
// record, the inner one is the ONVIF message bound here. Merging the levels would lose one of
// them.
struct MessageHolder {
  EventMessage Message;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Message", &MessageHolder::Message),
  };
};

struct TopicText {
  // notification() sets only the topic, so this default is the dialect every message it builds is
  // sent with.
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
  // The member is called Messages but each entry is written as a NotificationMessage element. The
  // list may be empty, as when a pull ends with nothing queued.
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
  // The termination time is listed before the current time, the reverse of the pull answers, as
  // WS-BaseNotification orders this response.
  static constexpr auto xmlFields = std::tuple{
      xml::element("TerminationTime", &RenewResponse::TerminationTime),
      xml::element("CurrentTime", &RenewResponse::CurrentTime),
  };
};

// No fields: the element's name alone tells the client that the request succeeded.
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
  // The timestamp belongs to the base faults namespace and not to the fault's own, so its name is
  // spelled out in full; no prefix constant exists for it here.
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
  // A qualified name held as plain text, such as xs:boolean. Its prefix has to be among those
  // GetEventPropertiesResponse declares, since the binding does not look inside the text.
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

// Describes what a topic's messages look like, not a message itself: the items have a name and a
// type here, where ItemRecord has a name and a value.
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
  // The prefix is part of the attribute's literal name, so it depends on wstop being bound by an
  // enclosing element. The TopicSet element, written with kWstop, has that prefix.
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

// The nesting of these records spells the topic paths: VideoSource/MotionAlarm,
// RuleEngine/CellMotionDetector/Motion and PTZController/PTZPresets/Invoked. A new topic needs a
// leaf here as well as its expression in the messages, or clients could receive a topic that was
// never described.
struct TopicSet {
  VideoSourceTopics VideoSource;
  RuleEngineTopics RuleEngine;
  // Left empty, the whole branch disappears from the answer, so that a device without the preset
  // topic does not advertise it.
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
  // The namespace qualifier is needed because the member has the same name as its type; without it
  // the name would change its meaning inside the class.
  events::TopicSet TopicSet;
  // These are the dialects a client is told it may use in a filter. The second is also the one
  // TopicText puts on outgoing messages.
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

// Each inner pair of braces wraps a list into an ItemDescriptions, whose one member it
// initialises. The lists are taken by value and moved on, so a caller passing temporaries pays for
// no copy.
inline TopicLeaf leaf(bool property, std::vector<ItemDescription> source,
                      std::vector<ItemDescription> data) {
  return TopicLeaf{true, MessageDescription{property, {std::move(source)}, {std::move(data)}}};
}

// A queued message as a PullMessages answer carries it.
inline NotificationMessage notification(const Message& m) {
  NotificationMessage n;
  n.Topic.Topic = std::string(topicExpression(m.topic));
  // A reference to the innermost record, past the holder level, so the assignments below write
  // straight into the result.
  EventMessage& e = n.Message.Message;
  e.UtcTime = soap::utcTimestamp(m.utcTime);
  e.PropertyOperation = m.propertyOperation;
  auto items = [](const std::vector<SimpleItem>& list) {
    ItemList out;
    for (const SimpleItem& i : list) out.SimpleItem.push_back({i.Name, i.Value});
    return out;
  };
  // The test keeps an empty list from becoming an empty element: with one source item and no data,
  // Source is written with one SimpleItem and Data is absent.
  if (!m.source.empty()) e.Source = items(m.source);
  if (!m.data.empty()) e.Data = items(m.data);
  return n;
}

// Builds the fault for an address whose subscription is not known, for instance because it has
// expired. The caller passes the time, which becomes the detail's timestamp. The subcodes run from
// general to specific, so a client that knows only InvalidArgVal still understands the fault.
inline soap::Outcome resourceUnknown(std::chrono::system_clock::time_point now) {
  return soap::Outcome::Fault(soap::FaultAnswer{
      .code = "Sender",
      .reason = "Unknown subscription",
      .detail = {},
      .detailElement = ResourceUnknownFault{soap::utcTimestamp(now)},
      .subcodes = {soap::ter::kInvalidArgVal, "ter:ResourceUnknown"},
  });
}

}  // namespace vcam::events
