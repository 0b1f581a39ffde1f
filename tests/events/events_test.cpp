// The event service over HTTP: subscriptions, pulls that wait, the limits, the faults, the
// control endpoint and shutdown with pulls still waiting.

#include <openssl/sha.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/answer.h"
#include "support/device.h"
#include "support/eventually.h"
#include "support/serving.h"

namespace vcam::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTev = "xmlns=\"http://www.onvif.org/ver10/events/wsdl\"";
const std::string kWsnt = "xmlns=\"http://docs.oasis-open.org/wsn/b-2\"";
constexpr std::string_view kEventsPath = "/onvif/events_service";

Config eventsConfig() {
  Config c = DefaultConfig();
  c.SupportEvents = true;
  return c;
}

std::string pullRequest(std::string_view timeout, int limit) {
  return soapRequest("<PullMessages " + kTev + "><Timeout>" + std::string(timeout) +
                     "</Timeout><MessageLimit>" + std::to_string(limit) +
                     "</MessageLimit></PullMessages>");
}

std::string createRequest(std::string_view inner = {}) {
  return soapRequest("<CreatePullPointSubscription " + kTev + ">" + std::string(inner) +
                     "</CreatePullPointSubscription>");
}

std::string filter(std::string_view expression,
                   std::string_view dialect =
                       "http://www.onvif.org/ver10/tev/topicExpression/"
                       "ConcreteSet") {
  return "<Filter><wsnt:TopicExpression xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
         "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" Dialect=\"" +
         std::string(dialect) + "\">" + std::string(expression) +
         "</wsnt:TopicExpression></Filter>";
}

// A notification as the tests compare it: topic, operation, then the items.
struct Note {
  std::string topic, operation, items;
  friend bool operator==(const Note&, const Note&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "{" << n.topic << " " << n.operation << " " << n.items << "}";
  }
};

std::vector<Note> notes(const Answer& a) {
  std::vector<Note> out;
  for (const Node& n : a.all("NotificationMessage")) {
    Note note{n.text("Topic"), n.text("Message/Message@PropertyOperation"), {}};
    for (const char* part : {"Source", "Data"})
      for (const Node& item : n.at("Message/Message").all(std::string(part) + "/SimpleItem"))
        note.items += item.text("@Name") + "=" + item.text("@Value") + " ";
    out.push_back(note);
  }
  return out;
}

Note motionNote(const std::string& source, bool state, const std::string& op) {
  return {"tns1:VideoSource/MotionAlarm", op,
          "VideoSourceToken=" + source + " State=" + (state ? "true " : "false ")};
}
Note cellNote(const std::string& source, bool state, const std::string& op) {
  return {"tns1:RuleEngine/CellMotionDetector/Motion", op,
          "VideoSourceConfigurationToken=" + source + " VideoAnalyticsConfigurationToken=" +
              source + "_analytics Rule=MotionRule IsMotion=" + (state ? "true " : "false ")};
}

// Seconds between two of the answers' instants ("YYYY-MM-DDThh:mm:ssZ", the same day).
// The date counts too: a span that crosses midnight UTC is still its length.
long secondsBetween(const std::string& from, const std::string& to) {
  auto secs = [](const std::string& t) {
    using namespace std::chrono;
    const year_month_day date{year(std::stoi(t.substr(0, 4))),
                              month(static_cast<unsigned>(std::stoi(t.substr(5, 2)))),
                              day(static_cast<unsigned>(std::stoi(t.substr(8, 2))))};
    return static_cast<long>(sys_days(date).time_since_epoch().count()) * 86400 +
           std::stol(t.substr(11, 2)) * 3600 + std::stol(t.substr(14, 2)) * 60 +
           std::stol(t.substr(17, 2));
  };
  return secs(to) - secs(from);
}

class Events {
 public:
  explicit Events(Config c = eventsConfig()) : serving_(std::move(c)) {}

  Serving& serving() { return serving_; }
  EventsService& room() { return serving_.server().impl().events; }

  Answer call(const std::string& path, const std::string& body) {
    return read(serving_.post(path, body).body);
  }
  // The subscription's path on the device.
  std::string subscribe(std::string_view inner = {}) {
    const Answer a = call(std::string(kEventsPath), createRequest(inner));
    const std::string address = a.text("SubscriptionReference/Address");
    const std::string base = "http://127.0.0.1:" + std::to_string(serving_.port());
    EXPECT_EQ(address.rfind(base, 0), 0u) << a.flat();
    return address.size() > base.size() ? address.substr(base.size()) : "";
  }
  Answer pull(const std::string& path, std::string_view timeout = "PT0S", int limit = 100) {
    return call(path, pullRequest(timeout, limit));
  }
  // A pull on its own thread, for tests that act while it waits.
  std::future<Answer> pullLater(const std::string& path, std::string_view timeout, int limit) {
    const std::size_t before = room().waitingPulls();
    auto f = std::async(std::launch::async, [this, path, t = std::string(timeout), limit] {
      return pull(path, t, limit);
    });
    EXPECT_TRUE(eventually([&] { return room().waitingPulls() > before; }));
    return f;
  }
  int control(const std::string& query, const std::string& extraHeaders = {}) {
    RawClient c = serving_.client();
    auto r = c.roundTrip("POST /onvif/control/motion?" + query +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + extraHeaders + "\r\n");
    return r ? r->status : 0;
  }

 private:
  Serving serving_;
};

TEST(Events, SubscribeStartsWithEveryPropertyInitialized) {
  Events e;
  const Answer created = e.call(std::string(kEventsPath), createRequest());
  EXPECT_EQ(secondsBetween(created.text("CurrentTime"), created.text("TerminationTime")), 60);
  const std::string path = e.subscribe();
  EXPECT_EQ(path.rfind("/onvif/events_service/subscription/", 0), 0u);
  // The id is 128 random bits: two subscriptions never share an address.
  EXPECT_EQ(path.size(), std::string("/onvif/events_service/subscription/").size() + 32);
  EXPECT_NE(path, e.subscribe());

  const Answer first = e.pull(path);
  std::vector<Note> expected;
  for (const char* source : {"video_source_0", "video_source_1", "video_source_2"}) {
    expected.push_back(motionNote(source, false, "Initialized"));
    expected.push_back(cellNote(source, false, "Initialized"));
  }
  EXPECT_EQ(notes(first), expected);
  EXPECT_EQ(first.names().front(), "CurrentTime");
  EXPECT_EQ(secondsBetween(first.text("CurrentTime"), first.text("TerminationTime")), 60);
  // Pulled messages are gone from the queue.
  EXPECT_TRUE(notes(e.pull(path)).empty());
}

TEST(Events, MessageLimitTakesTheOldestFirst) {
  Events e;
  const std::string path = e.subscribe();
  const std::vector<Note> two = notes(e.pull(path, "PT0S", 2));
  EXPECT_EQ(two, (std::vector<Note>{motionNote("video_source_0", false, "Initialized"),
                                    cellNote("video_source_0", false, "Initialized")}));
  EXPECT_EQ(notes(e.pull(path, "PT0S", 0)).size(), 0u);
  EXPECT_EQ(notes(e.pull(path, "PT0S", 100)).size(), 4u);
}

TEST(Events, AMotionChangeEndsAWaitingPull) {
  Events e;
  std::mutex mutex;
  std::vector<std::string> heard;
  e.room().addMotionListener([&](const std::string& source, bool moving) {
    std::lock_guard lock(mutex);
    heard.push_back(source + (moving ? " on" : " off"));
  });
  const std::string path = e.subscribe();
  e.pull(path);
  auto waiting = e.pullLater(path, "PT50S", 10);
  EXPECT_EQ(e.control("source=video_source_1&state=true"), 200);
  const Answer a = waiting.get();
  EXPECT_EQ(notes(a), (std::vector<Note>{motionNote("video_source_1", true, "Changed"),
                                         cellNote("video_source_1", true, "Changed")}));
  // Setting the state it already has is no change: nothing is queued, nobody is told.
  EXPECT_EQ(e.control("source=video_source_1&state=true"), 200);
  EXPECT_EQ(e.control("source=video_source_1&state=false"), 200);
  EXPECT_EQ(notes(e.pull(path)).size(), 2u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard, (std::vector<std::string>{"video_source_1 on", "video_source_1 off"}));
  EXPECT_TRUE(e.room().motion("video_source_1") == false);
}

TEST(Events, AWaitingPullEndsEmptyAtItsTimeout) {
  Events e;
  const std::string path = e.subscribe();
  e.pull(path);
  auto waiting = e.pullLater(path, "PT0.2S", 10);
  const Answer a = waiting.get();
  EXPECT_TRUE(a.isFault() == false) << a.flat();
  EXPECT_TRUE(notes(a).empty());
  EXPECT_EQ(e.room().waitingPulls(), 0u);
}

TEST(Events, TheSimulatedMotionTogglesOnItsPeriod) {
  Config c = eventsConfig();
  c.MotionPeriod = 20ms;
  Events e(c);
  const std::string path = e.subscribe(filter("tns1:VideoSource/MotionAlarm"));
  const std::vector<Note> initial = notes(e.pull(path, "PT0S", 3));
  ASSERT_EQ(initial.size(), 3u);
  // The toggle may already have run once before the subscription (a slow machine): the state the
  // first source starts in says which way the next toggle turns it.
  const bool moving = initial[0] == motionNote("video_source_0", true, "Initialized");
  if (!moving) {
    EXPECT_EQ(initial[0], motionNote("video_source_0", false, "Initialized"));
  }
  // No request changes anything: the toggle alone flips the first source.
  const std::vector<Note> changed = notes(e.pull(path, "PT10S", 1));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], motionNote("video_source_0", !moving, "Changed"));
}

// A fleet's cameras toggle spread over the period: the first toggle comes after the phase.
TEST(Events, TheFirstToggleComesAfterThePhase) {
  Config c = eventsConfig();
  c.MotionPeriod = 1h;
  c.MotionPhase = 20ms;
  Events e(c);
  const std::string path = e.subscribe(filter("tns1:VideoSource/MotionAlarm"));
  ASSERT_EQ(notes(e.pull(path, "PT0S", 3)).size(), 3u);
  const std::vector<Note> changed = notes(e.pull(path, "PT10S", 1));
  ASSERT_EQ(changed.size(), 1u) << "toggled long before the hour";
  EXPECT_EQ(changed[0], motionNote("video_source_0", true, "Changed"));
}

TEST(Events, SetSynchronizationPointQueuesTheCurrentState) {
  Events e;
  const std::string path = e.subscribe();
  e.pull(path);
  EXPECT_EQ(e.control("source=video_source_2&state=true"), 200);
  e.pull(path);
  const Answer sync = e.call(path, soapRequest("<SetSynchronizationPoint " + kTev + "/>"));
  EXPECT_EQ(sync.name(), "SetSynchronizationPointResponse");
  const std::vector<Note> again = notes(e.pull(path));
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[4], motionNote("video_source_2", true, "Initialized"));
  EXPECT_EQ(again[5], cellNote("video_source_2", true, "Initialized"));
}

TEST(Events, FiltersSelectTopics) {
  const std::string motion = "tns1:VideoSource/MotionAlarm";
  const std::string cell = "tns1:RuleEngine/CellMotionDetector/Motion";
  const std::string preset = "tns1:PTZController/PTZPresets/Invoked";
  struct Case {
    std::string expression;
    std::set<std::string> topics;  // empty: refused with `fault`
    std::string fault = {};
    std::string dialect = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
  };
  const Case cases[] = {
      {motion, {motion}},
      {"tns1:RuleEngine//.", {cell}},
      {"tns1:VideoSource/MotionAlarm|tns1:RuleEngine/CellMotionDetector/Motion", {motion, cell}},
      // Any prefix will do for the topic namespace, and none.
      {"x:VideoSource/x:MotionAlarm", {motion}},
      {"VideoSource//.", {motion}},
      {preset, {preset}},
      {motion, {motion}, {}, "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"},
      {"tns1:VideoSource", {}, "ter:TopicNotSupportedFault"},
      {"tns1:Device/Trigger", {}, "ter:TopicNotSupportedFault"},
      {"tns1:VideoSource/*", {}, "ter:InvalidTopicExpressionFault"},
      {"tns1:VideoSource//", {}, "ter:InvalidTopicExpressionFault"},
      {"", {}, "ter:InvalidTopicExpressionFault"},
      {motion, {}, "ter:TopicExpressionDialectUnknownFault", "http://example.com/dialect"},
      // A set of topics is the ConcreteSet dialect's alone.
      {motion + "|" + cell,
       {},
       "ter:InvalidTopicExpressionFault",
       "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"},
  };
  Events e;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression + " " + c.dialect);
    const Answer a =
        e.call(std::string(kEventsPath), createRequest(filter(c.expression, c.dialect)));
    if (c.topics.empty()) {
      EXPECT_EQ(a.text("Code/Value"), "Sender");
      EXPECT_EQ(a.text("Code/Subcode/Subcode/Value"), c.fault);
      continue;
    }
    const std::string path =
        a.text("SubscriptionReference/Address")
            .substr(("http://127.0.0.1:" + std::to_string(e.serving().port())).size());
    e.room().setMotion("video_source_0", true);
    e.serving().post("/onvif/ptz_service",
                     soapRequest("<GotoPreset xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
                                 "<ProfileToken>profile_0</ProfileToken><PresetToken>preset_1"
                                 "</PresetToken></GotoPreset>"));
    e.room().setMotion("video_source_0", false);
    std::set<std::string> seen;
    for (const Note& n : notes(e.pull(path))) seen.insert(n.topic);
    EXPECT_EQ(seen, c.topics);
    e.call(path, soapRequest("<Unsubscribe " + kWsnt + "/>"));
  }
}

TEST(Events, APresetMovePublishesItsTopic) {
  Events e;
  const std::string path = e.subscribe(filter("tns1:PTZController//."));
  auto waiting = e.pullLater(path, "PT50S", 10);
  e.serving().post("/onvif/ptz_service",
                   soapRequest("<GotoPreset xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
                               "<ProfileToken>profile_2</ProfileToken><PresetToken>preset_2_1"
                               "</PresetToken></GotoPreset>"));
  const std::vector<Note> got = notes(waiting.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].topic, "tns1:PTZController/PTZPresets/Invoked");
  EXPECT_EQ(got[0].operation, std::string(kAbsent));
  EXPECT_NE(got[0].items.find("PresetToken=preset_2_1"), std::string::npos) << got[0].items;
}

TEST(Events, RenewMovesTheTerminationTimeWithinAnHour) {
  Events e;
  const std::string path = e.subscribe("<InitialTerminationTime>PT10S</InitialTerminationTime>");
  struct Case {
    std::string asked;
    long seconds;
  };
  for (const Case& c :
       {Case{"PT2M", 120}, Case{"PT5H", 3600}, Case{"P1D", 3600}, Case{"PT90.5S", 90}}) {
    SCOPED_TRACE(c.asked);
    const Answer a = e.call(path, soapRequest("<Renew " + kWsnt + "><TerminationTime>" + c.asked +
                                              "</TerminationTime></Renew>"));
    EXPECT_EQ(a.name(), "RenewResponse") << a.flat();
    EXPECT_NEAR(secondsBetween(a.text("CurrentTime"), a.text("TerminationTime")), c.seconds, 1);
    const Answer pulled = e.pull(path);
    EXPECT_NEAR(secondsBetween(pulled.text("CurrentTime"), pulled.text("TerminationTime")),
                c.seconds, 1);
  }
  // An instant works as well as a duration.
  const Answer at = e.call(path, soapRequest("<Renew " + kWsnt +
                                             "><TerminationTime>2999-01-01T00:00:00Z"
                                             "</TerminationTime></Renew>"));
  EXPECT_EQ(at.name(), "RenewResponse");
  const Answer past = e.call(path, soapRequest("<Renew " + kWsnt +
                                               "><TerminationTime>2001-01-01T00:00:00Z"
                                               "</TerminationTime></Renew>"));
  EXPECT_EQ(past.text("Code/Subcode/Subcode/Value"), "ter:UnacceptableTerminationTimeFault");
}

TEST(Events, UnsubscribeAndExpiryRemoveTheSubscription) {
  Events e;
  const std::string kept = e.subscribe();
  const std::string held = e.subscribe();
  e.pull(held);
  auto pending = e.pullLater(held, "PT50S", 10);
  EXPECT_EQ(e.call(held, soapRequest("<Unsubscribe " + kWsnt + "/>")).name(),
            "UnsubscribeResponse");
  EXPECT_TRUE(notes(pending.get()).empty());
  EXPECT_EQ(e.pull(held).text("Detail/ResourceUnknownFault/Timestamp").size(), 20u);

  const std::string brief = e.subscribe("<InitialTerminationTime>PT0.1S</InitialTerminationTime>");
  EXPECT_TRUE(eventually([&] { return e.room().subscriptionCount() == 1; }));
  EXPECT_TRUE(e.pull(brief).isFault());
  EXPECT_FALSE(e.pull(kept).isFault());
}

TEST(Events, ARenewOutlastsTheFirstTerminationTime) {
  Events e;
  const std::string path = e.subscribe("<InitialTerminationTime>PT0.2S</InitialTerminationTime>");
  e.pull(path);
  EXPECT_EQ(e.call(path, soapRequest("<Renew " + kWsnt +
                                     "><TerminationTime>PT1M</TerminationTime></Renew>"))
                .name(),
            "RenewResponse");
  // The device holds this pull for half a second, past the first termination time: it ends at its
  // own time-out, and the subscription is still there after it.
  const Answer waited = e.pull(path, "PT0.5S", 10);
  EXPECT_EQ(waited.name(), "PullMessagesResponse") << waited.flat();
  const Answer after = e.pull(path);
  EXPECT_EQ(after.name(), "PullMessagesResponse") << after.flat();
}

TEST(Events, APullAnsweredEarlyLeavesTheNextPullToItsOwnTimeout) {
  Events e;
  const std::string path = e.subscribe(filter("tns1:VideoSource/MotionAlarm"));
  const std::string other = e.subscribe(filter("tns1:VideoSource/MotionAlarm"));
  e.pull(path);
  e.pull(other);
  auto early = e.pullLater(path, "PT0.3S", 10);
  EXPECT_EQ(e.control("source=video_source_0&state=true"), 200);
  EXPECT_EQ(notes(early.get()).size(), 1u);
  auto next = e.pullLater(path, "PT30S", 10);
  // Half a second held by the device on another subscription: the first pull's time-out has come
  // and gone meanwhile.
  e.pull(other);
  EXPECT_TRUE(notes(e.pull(other, "PT0.5S", 10)).empty());
  EXPECT_EQ(e.control("source=video_source_0&state=false"), 200);
  EXPECT_EQ(notes(next.get()), (std::vector<Note>{motionNote("video_source_0", false, "Changed")}));
}

TEST(Events, AtMostSixteenSubscriptions) {
  Events e;
  std::vector<std::string> paths;
  paths.reserve(16);
  for (int i = 0; i < 16; ++i) paths.push_back(e.subscribe());
  const Answer refused = e.call(std::string(kEventsPath), createRequest());
  EXPECT_EQ(refused.text("Code/Value"), "Receiver");
  EXPECT_EQ(refused.text("Code/Subcode/Value"), "ter:Action");
  EXPECT_EQ(refused.text("Code/Subcode/Subcode/Value"), "ter:TooManySubscriptions");
  EXPECT_EQ(refused.text("Detail/SubscribeCreationFailedFault/Timestamp").size(), 20u);
  e.call(paths[3], soapRequest("<Unsubscribe " + kWsnt + "/>"));
  EXPECT_FALSE(e.subscribe().empty());
  EXPECT_EQ(e.room().subscriptionCount(), 16u);
}

TEST(Events, TheQueueDropsItsOldestMessages) {
  Events e;
  const std::string path = e.subscribe(filter("tns1:VideoSource/MotionAlarm"));
  for (int i = 1; i <= 120; ++i) e.room().setMotion("video_source_0", i % 2 == 1);
  const std::vector<Note> kept = notes(e.pull(path, "PT0S", 1000));
  ASSERT_EQ(kept.size(), 100u);
  // Three Initialized and 120 changes were queued: the first 23 went, change 21 is the oldest.
  EXPECT_EQ(kept.front(), motionNote("video_source_0", true, "Changed"));
  EXPECT_EQ(kept.back(), motionNote("video_source_0", false, "Changed"));
}

TEST(Events, Faults) {
  Events e;
  const std::string path = e.subscribe();
  const std::string dir = "/onvif/events_service/subscription/";
  const std::string aliased = dir + "x/" + path.substr(dir.size());
  struct Case {
    std::string path, body, code, subcode;
  };
  const Case cases[] = {
      {"/onvif/events_service/subscription/0123456789abcdef0123456789abcdef",
       pullRequest("PT0S", 1), "Sender", "ter:ResourceUnknown"},
      {path,
       soapRequest("<PullMessages " + kTev + "><MessageLimit>1</MessageLimit></PullMessages>"),
       "Receiver", "(absent)"},
      {path, pullRequest("ten seconds", 1), "Receiver", "(absent)"},
      {path, pullRequest("PT1S", -1), "Receiver", "(absent)"},
      {std::string(kEventsPath),
       createRequest("<InitialTerminationTime>soon</InitialTerminationTime>"), "Sender",
       "ter:UnacceptableInitialTerminationTimeFault"},
      {std::string(kEventsPath),
       createRequest("<InitialTerminationTime>-PT1M</InitialTerminationTime>"), "Sender",
       "ter:UnacceptableInitialTerminationTimeFault"},
      // Subscription operations exist at subscription addresses only, and the reverse.
      {std::string(kEventsPath), pullRequest("PT0S", 1), "Receiver", "(absent)"},
      {path, createRequest(), "Receiver", "(absent)"},
      // A real subscription's id under any other path is no subscription.
      {aliased, pullRequest("PT0S", 1), "Sender", "ter:ResourceUnknown"},
      {aliased, soapRequest("<Unsubscribe " + kWsnt + "/>"), "Sender", "ter:ResourceUnknown"},
      {path + "/", pullRequest("PT0S", 1), "Sender", "ter:ResourceUnknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const Answer a = e.call(c.path, c.body);
    ASSERT_TRUE(a.isFault()) << a.flat();
    EXPECT_EQ(a.text("Code/Value"), c.code);
    EXPECT_EQ(a.text("Code/Subcode/Subcode/Value"), c.subcode);
  }
  EXPECT_FALSE(e.pull(path).isFault()) << "the aliased Unsubscribe left the subscription alone";
}

// Base64 of SHA-1(nonce + created + password), as the UsernameToken digest is.
std::string tokenHeader(const std::string& user, const std::string& password) {
  const std::string nonce = "0123456789abcdef", created = "2026-01-01T00:00:00Z";
  const std::string input = nonce + created + password;
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
  const std::string digest =
      soap::encodeBase64(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
  return "<w:Security xmlns:w=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:u=\"http://docs.oasis-open.org/wss/"
         "2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\"><w:UsernameToken><w:Username>" +
         user + "</w:Username><w:Password>" + digest + "</w:Password><w:Nonce>" +
         soap::encodeBase64(nonce) + "</w:Nonce><u:Created>" + created +
         "</u:Created></w:UsernameToken></w:Security>";
}

TEST(Events, CredentialsGuardEveryOperationAndTheControlEndpoint) {
  Config c = eventsConfig();
  c.Username = "admin";
  c.Password = "secret";
  Events e(c);
  const std::string token = tokenHeader("admin", "secret");
  const std::string create = "<CreatePullPointSubscription " + kTev + "/>";
  EXPECT_EQ(e.call(std::string(kEventsPath), soapRequest(create)).text("Code/Subcode/Value"),
            "ter:NotAuthorized");
  const Answer created = e.call(std::string(kEventsPath), soapRequest(create, token));
  const std::string base = "http://127.0.0.1:" + std::to_string(e.serving().port());
  const std::string path = created.text("SubscriptionReference/Address").substr(base.size());
  const std::string pull = "<PullMessages " + kTev +
                           "><Timeout>PT0S</Timeout><MessageLimit>9</MessageLimit></PullMessages>";
  EXPECT_EQ(e.call(path, soapRequest(pull)).text("Code/Subcode/Value"), "ter:NotAuthorized");
  EXPECT_EQ(notes(e.call(path, soapRequest(pull, token))).size(), 6u);

  RawClient client = e.serving().client();
  auto refused = client.roundTrip(
      "POST /onvif/control/motion?source=video_source_0&state=true HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  int digest = 0, basic = 0;
  for (const auto& [name, value] : refused->headers) {
    if (strcasecmp(name.c_str(), "WWW-Authenticate") != 0) continue;
    digest += value.rfind("Digest ", 0) == 0;
    basic += value.rfind("Basic ", 0) == 0;
  }
  EXPECT_GE(digest, 1);
  EXPECT_EQ(basic, 1);
  EXPECT_EQ(e.control("source=video_source_0&state=true",
                      "Authorization: Basic " + soap::encodeBase64("admin:wrong") + "\r\n"),
            401);
  EXPECT_EQ(e.control("source=video_source_0&state=true",
                      "Authorization: Basic " + soap::encodeBase64("admin:secret") + "\r\n"),
            200);
  EXPECT_TRUE(e.room().motion("video_source_0"));
}

TEST(Events, ControlEndpointAnswers) {
  Events e;
  struct Case {
    std::string method, query;
    int status;
  };
  const Case cases[] = {
      {"POST", "source=video_source_0&state=true", 200},
      {"POST", "source=video_source_0&state=false", 200},
      {"POST", "state=true&source=video_source_2", 200},
      {"POST", "source=profile_0&state=true", 404},  // a profile token names no video source
      {"POST", "source=video_source_0&state=yes", 400},
      {"POST", "source=video_source_0&state=TRUE", 400},
      {"POST", "source=video_source_0", 400},
      {"POST", "state=true", 400},
      {"GET", "source=video_source_0&state=true", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    RawClient client = e.serving().client();
    auto r = client.roundTrip(c.method + " /onvif/control/motion?" + c.query +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  EXPECT_TRUE(e.room().motion("video_source_2"));

  Serving off(DefaultConfig());
  EXPECT_EQ(off.post("/onvif/control/motion?source=video_source_0&state=true", "").status, 404);
  EXPECT_EQ(off.post("/onvif/events_service", createRequest()).status, 404);
}

TEST(Events, ShutdownAnswersWaitingPullsAtOnce) {
  Events e;
  const std::string path = e.subscribe();
  e.pull(path);
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 3; ++i) {
    const std::string p = e.subscribe();
    e.pull(p);
    waiting.push_back(e.pullLater(p, "PT60S", 10));
  }
  ASSERT_EQ(e.room().waitingPulls(), 3u);
  // Start returns although every pull had a minute left to wait.
  EXPECT_FALSE(e.serving().stop());
  for (auto& f : waiting) {
    const Answer a = f.get();
    EXPECT_EQ(a.name(), "PullMessagesResponse") << a.flat();
    EXPECT_TRUE(notes(a).empty());
  }
}

TEST(Events, ServiceCapabilitiesAndEventProperties) {
  Events e;
  EXPECT_NE(
      e.serving().output().find("🔔 Event Service: http://127.0.0.1:" +
                                std::to_string(e.serving().port()) + "/onvif/events_service\n"),
      std::string::npos);
  const Answer caps =
      e.call(std::string(kEventsPath), soapRequest("<GetServiceCapabilities " + kTev + "/>"));
  expectFields(caps.at("Capabilities"), {{"@WSPullPointSupport", "true"},
                                         {"@WSSubscriptionPolicySupport", "false"},
                                         {"@MaxPullPoints", "16"}});
  const Answer props =
      e.call(std::string(kEventsPath), soapRequest("<GetEventProperties " + kTev + "/>"));
  EXPECT_EQ(props.names("TopicSet"),
            (std::vector<std::string>{"VideoSource", "RuleEngine", "PTZController"}));
  EXPECT_EQ(props.text("TopicSet/VideoSource/MotionAlarm/MessageDescription@IsProperty"), "true");
  EXPECT_EQ(props.text("TopicSet/VideoSource/MotionAlarm/MessageDescription/Data/"
                       "SimpleItemDescription@Name"),
            "State");
  EXPECT_EQ(props.texts("TopicExpressionDialect").size(), 2u);

  Config noPtz = eventsConfig();
  noPtz.SupportPTZ = false;
  Events bare(noPtz);
  EXPECT_EQ(bare.call(std::string(kEventsPath), soapRequest("<GetEventProperties " + kTev + "/>"))
                .names("TopicSet"),
            (std::vector<std::string>{"VideoSource", "RuleEngine"}));
}

}  // namespace
}  // namespace vcam::testing
