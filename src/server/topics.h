#pragma once
// The topics this device raises, the messages raised on them, and the topic-expression language
// a subscription's filter is written in (topics.cpp).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vcam::events {

inline constexpr std::string_view kConcreteSetDialect =
    "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
inline constexpr std::string_view kConcreteDialect =
    "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";

// The topics this device raises; a subscription's filter is a set of them.
enum class Topic : unsigned { MotionAlarm = 0, CellMotion = 1, PresetInvoked = 2 };

constexpr unsigned bit(Topic t) { return 1u << static_cast<unsigned>(t); }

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

}  // namespace vcam::events
