// The device clock a client sets: a manual time seen by every answer that names a time, NTP back
// on the machine's clock, the time zone and daylight flag kept and applied, each refusal leaving
// everything as it was; and the POSIX time zones read on their own.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "soap/time_zone.h"
#include "support/device.h"

namespace vcam {
namespace {

using testing::Answer;
using testing::Device;
using testing::Node;
using testing::soapRequest;
using namespace std::chrono;

constexpr const char* kDevice = "/onvif/device_service";
// The request's own elements are in this namespace, while the TZ, Time and Date elements inside
// them switch to the schema namespace below.
const std::string kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
const std::string kTT = "http://www.onvif.org/ver10/schema";
// The machine's clock in these tests: 2026-12-31T23:59:59Z until a test moves it.
constexpr seconds kMachineStart{1798761599};

// A device whose machine clock the test holds.
struct ClockedDevice {
  // Shared with the clock function, which holds its own reference, and atomic so that the server
  // may read it from another thread while a test moves it.
  std::shared_ptr<std::atomic<int64_t>> machine =
      std::make_shared<std::atomic<int64_t>>(kMachineStart.count());
  Device device;
  explicit ClockedDevice(Config c = DefaultConfig()) : device(std::move(c)) {
    // The function reads the value afresh at each call, so a later advance() is seen without
    // setting the clock again.
    device.server().SetClock(
        [m = machine] { return system_clock::time_point(seconds(m->load())); });
  }
  // Moves the machine's clock only. A manual time on the device has to follow by itself, which is
  // what the tests check.
  void advance(seconds by) { *machine += by.count(); }

  // The HTTP status is not looked at: a fault is parsed into an Answer like any other reply, and
  // the tests examine it there.
  Answer post(std::string_view path, const std::string& body) {
    return testing::read(device.post(path, soapRequest(body)).body);
  }
  // The default namespace set on the action element also covers the unprefixed elements in inner.
  Answer device_op(const std::string& action, const std::string& inner = "") {
    return post(kDevice,
                "<" + action + " xmlns=\"" + kDeviceNs + "\">" + inner + "</" + action + ">");
  }
};

// Builds the inside of a SetSystemDateAndTime request. An empty tz or utc leaves its element out
// altogether, which is how the tests ask for the zone to be kept or send a manual setting with no
// time.
std::string setRequest(std::string_view type, bool daylight, std::string_view tz,
                       std::string_view utc) {
  std::string inner = "<DateTimeType>" + std::string(type) + "</DateTimeType><DaylightSavings>" +
                      (daylight ? "true" : "false") + "</DaylightSavings>";
  // The zone goes in as it is, so a caller must escape markup: "<+0530>-5:30" is passed with &lt;.
  // A single space is not empty and does send an element, with a blank zone.
  if (!tz.empty())
    inner += "<TimeZone><TZ xmlns=\"" + kTT + "\">" + std::string(tz) + "</TZ></TimeZone>";
  if (!utc.empty()) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // sscanf splits the text without checking ranges, so impossible values reach the device:
    // "2030-13-40T99:00:00" becomes month 13, day 40, hour 99.
    std::sscanf(std::string(utc).c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    // Numbers are written without leading zeros, so minute 0 is sent as "0".
    auto e = [](const char* name, int v) {
      return "<" + std::string(name) + ">" + std::to_string(v) + "</" + name + ">";
    };
    // Time goes before Date, the order in which the ONVIF schema declares them.
    inner += "<UTCDateTime><Time xmlns=\"" + kTT + "\">" + e("Hour", h) + e("Minute", mi) +
             e("Second", s) + "</Time><Date xmlns=\"" + kTT + "\">" + e("Year", y) +
             e("Month", mo) + e("Day", d) + "</Date></UTCDateTime>";
  }
  return inner;
}

// "YYYY-MM-DDThh:mm:ss" from a tt:DateTime.
std::string stamp(const Node& dt) {
  // std::stoi throws on text that is not a number, so an answer lacking one of the fields fails
  // the test instead of reading as zero.
  auto n = [&](const char* path) { return std::stoi(dt.text(path)); };
  char text[32];
  // Padding to fixed widths lets the result be compared as text with the literals in the tests.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", n("Date/Year"), n("Date/Month"),
                n("Date/Day"), n("Time/Hour"), n("Time/Minute"), n("Time/Second"));
  return text;
}

// One SetSystemDateAndTime after another on one device, each followed by what
// GetSystemDateAndTime reports; a refused request leaves the report of the row before.
TEST(SetSystemDateAndTime, SequenceOfSettingsAndRefusals) {
  const char* const kMachine = "2026-12-31T23:59:59";
  // POSIX offsets count west of UTC, so CET-1 is one hour east. M3.5.0 is the last Sunday of
  // March, at 02:00 by default, and M10.5.0/3 the last Sunday of October at 03:00.
  const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  // Daylight time starts in October and ends in April, so here the daylight period contains the
  // turn of the year.
  const char* const kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  // One step of the sequence: the request to send, the refusal expected if any, and the whole
  // report that must follow it.
  struct Row {
    const char* what;
    std::string request;
    const char* subcode;  // the narrow subcode of the refusal, "" for an answer, "-" for none
    const char* type;
    const char* tz;
    bool daylight;
    const char* utc;
    const char* local;  // "" where it is the machine's local time
  };
  // The order of the rows matters, as each starts from what the last accepted one left. The
  // refused rows all repeat the report of "daylight rules in winter". Local times follow from zone
  // and flag: with Berlin's rules 12:00 UTC in June is 14:00 with the flag and 13:00 without.
  // UTC+05:30 lies west, so 02:00 on 29 February 2032 is 20:30 the day before, while <+0530>-5:30
  // turns 20:00 into 01:30 on 1 March. Sydney is 11 hours ahead in January and 10 in June.
  const Row rows[] = {
      {"the machine's clock to begin with", "", "", "NTP", "UTC", false, kMachine, ""},
      {"manual time, fixed zone", setRequest("Manual", false, "CET-1", "2030-06-15T12:00:00"), "",
       "Manual", "CET-1", false, "2030-06-15T12:00:00", "2030-06-15T13:00:00"},
      {"daylight rules in summer", setRequest("Manual", true, kBerlin, "2030-06-15T12:00:00"), "",
       "Manual", kBerlin, true, "2030-06-15T12:00:00", "2030-06-15T14:00:00"},
      {"the same rules ignored", setRequest("Manual", false, "", "2030-06-15T12:00:00"), "",
       "Manual", kBerlin, false, "2030-06-15T12:00:00", "2030-06-15T13:00:00"},
      {"daylight rules in winter", setRequest("Manual", true, "", "2030-01-15T12:00:00"), "",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"month 13", setRequest("Manual", false, "", "2030-13-01T00:00:00"), "ter:InvalidDateTime",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"30 February", setRequest("Manual", false, "", "2030-02-30T00:00:00"), "ter:InvalidDateTime",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"29 February of a common year", setRequest("Manual", false, "", "2031-02-29T08:00:00"),
       "ter:InvalidDateTime", "Manual", kBerlin, true, "2030-01-15T12:00:00",
       "2030-01-15T13:00:00"},
      {"hour 24", setRequest("Manual", false, "", "2030-01-01T24:00:00"), "ter:InvalidDateTime",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"minute 60", setRequest("Manual", false, "", "2030-01-01T10:60:00"), "ter:InvalidDateTime",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"a year the clock does not keep", setRequest("Manual", false, "", "1969-12-31T00:00:00"),
       "ter:InvalidDateTime", "Manual", kBerlin, true, "2030-01-15T12:00:00",
       "2030-01-15T13:00:00"},
      {"manual without a time", setRequest("Manual", false, "CET-1", ""), "ter:InvalidDateTime",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"a zone database name", setRequest("Manual", false, "Europe/Berlin", "2030-01-01T00:00:00"),
       "ter:InvalidTimeZone", "Manual", kBerlin, true, "2030-01-15T12:00:00",
       "2030-01-15T13:00:00"},
      {"a rule for month 13", setRequest("NTP", false, "CET-1CEST,M13.5.0,M10.5.0", ""),
       "ter:InvalidTimeZone", "Manual", kBerlin, true, "2030-01-15T12:00:00",
       "2030-01-15T13:00:00"},
      {"an offset of 25 hours", setRequest("NTP", false, "ABC25", ""), "ter:InvalidTimeZone",
       "Manual", kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"an empty zone", setRequest("NTP", false, " ", ""), "ter:InvalidTimeZone", "Manual", kBerlin,
       true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"a type the schema does not have", setRequest("Sometimes", false, "", ""), "-", "Manual",
       kBerlin, true, "2030-01-15T12:00:00", "2030-01-15T13:00:00"},
      {"29 February of a leap year, west of UTC",
       setRequest("Manual", false, "UTC+05:30", "2032-02-29T02:00:00"), "", "Manual", "UTC+05:30",
       false, "2032-02-29T02:00:00", "2032-02-28T20:30:00"},
      {"a quoted name east of UTC",
       setRequest("Manual", false, "&lt;+0530>-5:30", "2032-02-29T20:00:00"), "", "Manual",
       "<+0530>-5:30", false, "2032-02-29T20:00:00", "2032-03-01T01:30:00"},
      {"daylight time across the turn of the year",
       setRequest("Manual", true, kSydney, "2030-01-15T12:00:00"), "", "Manual", kSydney, true,
       "2030-01-15T12:00:00", "2030-01-15T23:00:00"},
      {"standard time in the southern winter",
       setRequest("Manual", true, "", "2030-06-15T12:00:00"), "", "Manual", kSydney, true,
       "2030-06-15T12:00:00", "2030-06-15T22:00:00"},
      {"NTP: the machine's clock again, the zone kept", setRequest("NTP", true, "", ""), "", "NTP",
       kSydney, true, kMachine, "2027-01-01T10:59:59"},
      {"NTP ignores a time given with it", setRequest("NTP", false, "UTC", "2030-13-40T99:00:00"),
       "", "NTP", "UTC", false, kMachine, kMachine},
  };
  // Made once, outside the loop, because the settings must carry over from row to row.
  ClockedDevice d;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The first row sends nothing and checks the state of a new device.
    if (!row.request.empty()) {
      const Answer set = d.device_op("SetSystemDateAndTime", row.request);
      if (row.subcode[0] == '\0') {
        EXPECT_TRUE(testing::isEmptyResponse(set, "SetSystemDateAndTimeResponse", kDeviceNs))
            << set.flat();
      } else {
        // Each refusal carries ter:InvalidArgVal, and a row may name a narrower code below it:
        // month 13 expects InvalidArgVal then InvalidDateTime, while the unknown type, marked "-",
        // expects the first alone.
        std::vector<std::string> want{"ter:InvalidArgVal"};
        if (row.subcode[0] != '-') want.push_back(row.subcode);
        EXPECT_EQ(set.subcodes(), want) << set.flat();
      }
    }
    // Read after refused requests too, since that is what shows that a refusal changed neither
    // time, type, zone nor flag.
    const Node dt = d.device_op("GetSystemDateAndTime").at("SystemDateAndTime");
    EXPECT_EQ(dt.text("DateTimeType"), row.type);
    // Compared as parsed text, so the escaped &lt; of the request must come back as a plain "<".
    EXPECT_EQ(dt.text("TimeZone/TZ"), row.tz);
    EXPECT_EQ(dt.text("DaylightSavings"), row.daylight ? "true" : "false");
    EXPECT_EQ(stamp(dt.at("UTCDateTime")), row.utc);
    if (row.local[0] != '\0') {
      EXPECT_EQ(stamp(dt.at("LocalDateTime")), row.local);
    }
  }
}

// A manual time runs on with the machine's clock, and every time the device names reads it: the
// PTZ status, a subscription's times and the events pulled from it.
TEST(SetSystemDateAndTime, EveryReportedTimeFollowsTheManualTime) {
  Config c = DefaultConfig();
  // The subscription part of this test needs the event service.
  c.SupportEvents = true;
  ClockedDevice d(c);
  d.device_op("SetSystemDateAndTime", setRequest("Manual", false, "", "2030-06-15T12:00:00"));
  // Ninety seconds after the time was set, 12:00:00 must have become 12:01:30; a device that
  // merely stored the time would still say 12:00:00.
  d.advance(seconds(90));
  const std::string now = "2030-06-15T12:01:30Z";
  // stamp() gives no zone letter, so the Z is added to compare with the xs:dateTime texts used by
  // the other services.
  EXPECT_EQ(stamp(d.device_op("GetSystemDateAndTime").at("SystemDateAndTime/UTCDateTime")) + "Z",
            now);
  const Answer status =
      d.post("/onvif/ptz_service",
             "<GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>profile_0"
             "</ProfileToken></GetStatus>");
  EXPECT_EQ(status.text("PTZStatus/UtcTime"), now) << status.flat();

  const std::string tev = "xmlns=\"http://www.onvif.org/ver10/events/wsdl\"";
  // No termination time is asked for, so the answer shows the default of one minute: 12:01:30
  // becomes 12:02:30.
  const Answer created =
      d.post("/onvif/events_service", "<CreatePullPointSubscription " + tev + "/>");
  EXPECT_EQ(created.text("CurrentTime"), now) << created.flat();
  EXPECT_EQ(created.text("TerminationTime"), "2030-06-15T12:02:30Z");
  // An absolute termination time is read on the device clock too.
  const Answer until = d.post("/onvif/events_service",
                              "<CreatePullPointSubscription " + tev +
                                  "><InitialTerminationTime>2030-06-15T12:11:30Z"
                                  "</InitialTerminationTime></CreatePullPointSubscription>");
  // Ten minutes ahead on the device clock, but more than three years ahead on the machine's, and
  // it must come back unchanged.
  EXPECT_EQ(until.text("TerminationTime"), "2030-06-15T12:11:30Z") << until.flat();
  const std::string address = created.text("SubscriptionReference/Address");
  // The address is a full URL. Only the part from "/onvif/" on is kept, as the post goes to the
  // same device by path.
  const std::string path = address.substr(address.find("/onvif/"));
  // A timeout of PT0S asks for what is queued already, so the pull does not wait for a new event.
  const Answer pulled = d.post(path, "<PullMessages " + tev +
                                         "><Timeout>PT0S</Timeout><MessageLimit>9</MessageLimit>"
                                         "</PullMessages>");
  EXPECT_EQ(pulled.text("CurrentTime"), now) << pulled.flat();
  const auto messages = pulled.all("NotificationMessage");
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(messages.empty()) << pulled.flat();
  for (const Node& m : messages) EXPECT_EQ(m.text("Message/Message@UtcTime"), now);

  // Back on NTP, the same answers read the machine's clock.
  d.device_op("SetSystemDateAndTime", setRequest("NTP", false, "", ""));
  // The machine's clock took the same 90 seconds: 23:59:59 on 31 December becomes 00:01:29 on 1
  // January. Setting a manual time must not have shifted it.
  EXPECT_EQ(d.post("/onvif/ptz_service",
                   "<GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\"><ProfileToken>"
                   "profile_0</ProfileToken></GetStatus>")
                .text("PTZStatus/UtcTime"),
            "2027-01-01T00:01:29Z");
}

// Each camera of a process keeps its own clock.
TEST(SetSystemDateAndTime, TwoCamerasKeepTheirOwnTime) {
  // Each device has a machine clock of its own, both starting at the same instant, so a difference
  // afterwards can come only from the manual setting.
  ClockedDevice first;
  ClockedDevice second;
  first.device_op("SetSystemDateAndTime", setRequest("Manual", false, "", "2030-06-15T12:00:00"));
  EXPECT_EQ(stamp(first.device_op("GetSystemDateAndTime").at("SystemDateAndTime/UTCDateTime")),
            "2030-06-15T12:00:00");
  // Still the starting time, to the second, because the test's clocks move only through advance().
  EXPECT_EQ(stamp(second.device_op("GetSystemDateAndTime").at("SystemDateAndTime/UTCDateTime")),
            "2026-12-31T23:59:59");
}

// The requests built here carry no credentials, so the setting has to be refused once the device
// has a user name and password.
TEST(SetSystemDateAndTime, NeedsCredentialsWhenTheDeviceHasThem) {
  Config c = DefaultConfig();
  c.Username = "admin";
  c.Password = "secret";
  ClockedDevice d(c);
  const Answer set =
      d.device_op("SetSystemDateAndTime", setRequest("Manual", false, "", "2030-06-15T12:00:00"));
  EXPECT_EQ(set.fault().reason, "Authentication failed");
  // This read has no credentials either and must still be answered: a client needs the device's
  // time before it can make a valid digest. The time shown proves that the refused setting had no
  // effect.
  EXPECT_EQ(stamp(d.device_op("GetSystemDateAndTime").at("SystemDateAndTime/UTCDateTime")),
            "2026-12-31T23:59:59");
}

// The offsets east of UTC that zones give at instants either side of their daylight changes.
TEST(PosixTimeZone, OffsetsAroundTheChanges) {
  // Builds a UTC instant to the minute, fine enough to stand directly on either side of a change.
  const auto at = [](int y, unsigned m, unsigned d, int h, int mi) {
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi);
  };
  struct Case {
    const char* tz;
    bool daylight;
    sys_time<minutes> utc;
    // Counted east of UTC, the opposite sign to the zone text: EST5 is expected as -5 hours.
    minutes east;
  };
  // Changes are given in the local time in force just before them. For EST5EDT, 02:00 is 07:00 UTC
  // in spring, when the offset is still -5, but 06:00 UTC in autumn, when it is -4; the pairs
  // probe the minute before and the minute itself. Day 59 counts from zero, so in 2032 it is 31
  // days of January plus 28 of February, the 29th. With the daylight flag off, EST5EDT stays at -5
  // in July, and a zone without a daylight name ignores the flag.
  const Case cases[] = {
      {"UTC", true, at(2030, 6, 1, 0, 0), minutes(0)},
      {"GMT0", false, at(2030, 6, 1, 0, 0), minutes(0)},
      {"EST5EDT", false, at(2030, 7, 1, 0, 0), -hours(5)},
      // Without rules, the United States' since 2007: second Sunday of March, first of November.
      {"EST5EDT", true, at(2030, 3, 10, 6, 59), -hours(5)},
      {"EST5EDT", true, at(2030, 3, 10, 7, 0), -hours(4)},
      {"EST5EDT", true, at(2030, 11, 3, 5, 59), -hours(4)},
      {"EST5EDT", true, at(2030, 11, 3, 6, 0), -hours(5)},
      // Europe: last Sunday of March at 01:00 UTC, last Sunday of October at 01:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, at(2030, 3, 31, 0, 59), hours(1)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, at(2030, 3, 31, 1, 0), hours(2)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, at(2030, 10, 27, 0, 59), hours(2)},
      {"CET-1CEST,M3.5.0,M10.5.0/3", true, at(2030, 10, 27, 1, 0), hours(1)},
      // Day numbers: J60 is 1 March in every year; 59 counts 29 February (2032 is leap).
      {"AAA0BBB,J60,J300", true, at(2032, 2, 29, 23, 0), minutes(0)},
      {"AAA0BBB,J60,J300", true, at(2032, 3, 1, 3, 0), hours(1)},
      {"AAA0BBB,59/0,300", true, at(2032, 2, 28, 23, 59), minutes(0)},
      {"AAA0BBB,59/0,300", true, at(2032, 2, 29, 0, 0), hours(1)},
      {"<-03>3", false, at(2030, 1, 1, 0, 0), -hours(3)},
      {"NST3:30NDT,M3.2.0,M11.1.0", true, at(2030, 7, 1, 0, 0), -hours(2) - minutes(30)},
      {"IST-5:30", true, at(2030, 7, 1, 0, 0), hours(5) + minutes(30)},
  };
  for (const Case& c : cases) {
    const auto zone = soap::parsePosixTimeZone(c.tz);
    // Stops the test here on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(zone) << c.tz;
    EXPECT_EQ(soap::offsetAt(*zone, c.utc, c.daylight), c.east) << c.tz;
  }
  // Each text breaks one part of the grammar: names under three letters, an absent offset, minutes
  // of 60 or hours of 25, one rule where two are needed, week 6, weekday 7, J0 although J days
  // start at 1, day 366 although plain days end at 365, a change at hour 168 where 167 is the
  // most, an unclosed quote, or characters left over at the end. The parser must take the whole
  // text or nothing.
  for (const char* bad : {"",
                          "UT",
                          "Europe/Berlin",
                          ":Europe/Berlin",
                          "CET",
                          "CET-",
                          "CET-1:",
                          "CET-1:60",
                          "CET-25",
                          "CET-1CEST,",
                          "CET-1CEST,M3.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0",
                          "CET-1CEST,M3.5.7,M10.5.0",
                          "CET-1CEST,J0,J10",
                          "CET-1CEST,366,10",
                          "<+05>",
                          "<+0530-5",
                          "CET-1 ",
                          "CET-1CEST,M3.5.0,M10.5.0/168",
                          "EST5EDT4x",
                          "CET-0001"})
    EXPECT_FALSE(soap::parsePosixTimeZone(bad)) << bad;
}

}  // namespace
}  // namespace vcam
