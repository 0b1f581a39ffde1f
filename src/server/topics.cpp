/*
 * Maps the device's three topics to their names and turns a subscription's filter text into a bit
 * set of those topics. selectTopics first settles the dialect, then takes the expression one
 * alternative at a time: it strips namespace prefixes, checks the syntax and compares the
 * resulting path with the names topicExpression gives. Bits gather across alternatives, and the
 * first refusal ends the reading with a fault and no topics.
 */
#include "server/topics.h"

#include "xml/numbers.h"

namespace vcam::events {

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
    // Only the set dialect splits on a bar; in the Concrete dialect the bar stays in the part and
    // is refused there as a character no name may hold.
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
      // A slash must lead to another step, so "a/" is refused.
      valid = valid && !steps.empty();
    }
    if (!valid) {
      // Drops the topics gathered from earlier alternatives, so a refusal carries no partial
      // selection.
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
      // The slash after the path keeps a subtree to whole steps: "RuleEngine//." takes in
      // RuleEngine/CellMotionDetector/Motion, "RuleEngine/Cell//." does not.
      if (topic == path || (subtree && topic.starts_with(path) && topic.size() > path.size() &&
                            topic[path.size()] == '/'))
        matched |= 1u << t;
    }
    // One alternative without an offered topic refuses the whole expression, even when others
    // matched.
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

}  // namespace vcam::events
