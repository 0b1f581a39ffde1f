#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "soap/datetime.h"
#include "support/device.h"
#include "support/fields.h"

namespace vcam {
namespace {

using testing::Answer;
using testing::Device;
using testing::Fault;
using testing::Reply;
using testing::soapRequest;

constexpr const char* kDevice = "/onvif/device_service";
constexpr const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";

Reply post(Device& d, const std::string& action, const std::string& content = "") {
  auto r = d.post(kDevice, soapRequest("<d:" + action + " xmlns:d=\"" + kDeviceNs + "\">" +
                                       content + "</d:" + action + ">"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/soap+xml; charset=utf-8");
  return r;
}

// The answer to `action`, checked to be its response element in the device namespace.
Answer call(Device& d, const std::string& action, const std::string& content = "") {
  return testing::response(post(d, action, content).body, action + "Response", kDeviceNs);
}

TEST(DeviceService, DeviceInformation) {
  Device d;
  testing::expectFields(call(d, "GetDeviceInformation"), {{"Manufacturer", "Corvix"},
                                                          {"Model", "Virtual Multi-Lens Camera"},
                                                          {"FirmwareVersion", "1.0.0"},
                                                          {"SerialNumber", "SN-12345678"},
                                                          {"HardwareId", "HW-87654321"}});
  Config c = DefaultConfig();
  c.DeviceInfo.Model = "";
  c.DeviceInfo.SerialNumber = "<&>";
  Device e(c);
  Answer a = call(e, "GetDeviceInformation", "<anything><at>all</at></anything>");
  testing::expectFields(a, {{"Model", ""}, {"SerialNumber", "<&>"}});
}

// Every capability of the default camera, field by field: what it offers, not how it is laid out.
TEST(DeviceService, CapabilitiesGolden) {
  Device d;
  EXPECT_EQ(testing::fields(post(d, "GetCapabilities", "<d:Category>All</d:Category>").body),
            testing::goldenFields("device_capabilities_default.xml"));
}

TEST(DeviceService, CapabilitiesFollowTheSwitches) {
  Device d;
  const Answer all = call(d, "GetCapabilities", "<d:Category>All</d:Category>");
  EXPECT_EQ(all.names("Capabilities"),
            (std::vector<std::string>{"Device", "Imaging", "Media", "PTZ"}));
  testing::expectFields(all.at("Capabilities"),
                        {{"Imaging/XAddr", "http://localhost:8080/onvif/imaging_service"},
                         {"PTZ/XAddr", "http://localhost:8080/onvif/ptz_service"}});
  EXPECT_EQ(call(d, "GetCapabilities").flat(), all.flat());

  Config c = DefaultConfig();
  c.SupportPTZ = c.SupportImaging = false;
  Device bare(c);
  const Answer two = call(bare, "GetCapabilities");
  EXPECT_EQ(two.names("Capabilities"), (std::vector<std::string>{"Device", "Media"}));

  c.SupportEvents = true;
  Device events(c);
  const Answer three = call(events, "GetCapabilities");
  EXPECT_EQ(three.names("Capabilities"), (std::vector<std::string>{"Device", "Events", "Media"}));
  testing::expectFields(three.at("Capabilities/Events"),
                        {{"XAddr", "http://localhost:8080/onvif/events_service"},
                         {"WSSubscriptionPolicySupport", "false"},
                         {"WSPullPointSupport", "true"},
                         {"WSPausableSubscriptionManagerInterfaceSupport", "false"}});
  // Flags are child elements after the address, in the schema's order; none is an attribute.
  EXPECT_EQ(three.names("Capabilities/Events"),
            (std::vector<std::string>{"XAddr", "WSSubscriptionPolicySupport", "WSPullPointSupport",
                                      "WSPausableSubscriptionManagerInterfaceSupport"}));
  // The switches leave the device and media parts as the full set has them.
  for (const Answer* a : {&two, &three}) {
    EXPECT_EQ(a->at("Capabilities/Device").flat(), all.at("Capabilities/Device").flat());
    EXPECT_EQ(a->at("Capabilities/Media").flat(), all.at("Capabilities/Media").flat());
  }
  // The advertised events address is served (tests/events).
  EXPECT_EQ(events.post("/onvif/events_service", soapRequest("<GetEventProperties/>")).status, 200);
}

// Where the device answers leave the service namespace for the shared ONVIF types: elements the
// WSDL declares stay in the device namespace, everything typed by the shared schema is in tt.
TEST(DeviceService, ElementsAreInTheNamespaceTheSchemaGivesThem) {
  constexpr const char* kTT = "http://www.onvif.org/ver10/schema";
  struct Row {
    const char* action;
    const char* path;
    const char* space;
  };
  const Row rows[] = {
      {"GetDeviceInformation", "Manufacturer", kDeviceNs},
      {"GetDeviceInformation", "HardwareId", kDeviceNs},
      {"GetServices", "Service", kDeviceNs},
      {"GetServices", "Service/Namespace", kDeviceNs},
      {"GetServices", "Service/XAddr", kDeviceNs},
      {"GetServices", "Service/Version", kDeviceNs},
      {"GetServices", "Service/Version/Major", kTT},
      {"GetServices", "Service/Version/Minor", kTT},
      {"GetCapabilities", "Capabilities", kDeviceNs},
      {"GetCapabilities", "Capabilities/Device", kTT},
      {"GetCapabilities", "Capabilities/Device/System/SupportedVersions/Major", kTT},
      {"GetCapabilities", "Capabilities/Media/StreamingCapabilities/RTP_TCP", kTT},
      {"GetSystemDateAndTime", "SystemDateAndTime", kDeviceNs},
      {"GetSystemDateAndTime", "SystemDateAndTime/UTCDateTime/Time/Hour", kTT},
      {"SystemReboot", "Message", kDeviceNs},
  };
  Device d;
  for (const Row& row : rows) {
    const Answer a = call(d, row.action);
    EXPECT_EQ(a.at(row.path).space(), row.space) << row.action << " " << row.path;
  }
  // The prefix is declared on the response element, and only where an element uses it.
  EXPECT_NE(post(d, "GetServices")
                .body.find("<GetServicesResponse xmlns=\"" + std::string(kDeviceNs) +
                           "\" xmlns:tt=\"" + kTT + "\">"),
            std::string::npos);
  EXPECT_EQ(post(d, "GetDeviceInformation").body.find("xmlns:tt"), std::string::npos);
}

// Every service entry with its namespace, address and version, in order.
void expectServices(const Answer& a, const std::vector<std::pair<std::string, std::string>>& want) {
  const std::vector<testing::Node> services = a.all("Service");
  EXPECT_EQ(a.names(), std::vector<std::string>(want.size(), "Service"));
  ASSERT_EQ(services.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].second);
    testing::expectFields(services[i], {{"Namespace", want[i].first},
                                        {"XAddr", "http://localhost:8080/onvif/" + want[i].second},
                                        {"Version/Major", "2"},
                                        {"Version/Minor", "5"}});
  }
}

TEST(DeviceService, ServiceList) {
  Device d;
  expectServices(call(d, "GetServices", "<d:IncludeCapability>true</d:IncludeCapability>"),
                 {{"http://www.onvif.org/ver10/device/wsdl", "device_service"},
                  {"http://www.onvif.org/ver10/media/wsdl", "media_service"},
                  {"http://www.onvif.org/ver20/ptz/wsdl", "ptz_service"},
                  {"http://www.onvif.org/ver20/imaging/wsdl", "imaging_service"}});
  Config c = DefaultConfig();
  c.SupportPTZ = c.SupportImaging = false;
  c.SupportEvents = true;
  Device two(c);
  // The event service is listed last, with its own capabilities when asked for.
  expectServices(call(two, "GetServices"),
                 {{"http://www.onvif.org/ver10/device/wsdl", "device_service"},
                  {"http://www.onvif.org/ver10/media/wsdl", "media_service"},
                  {"http://www.onvif.org/ver10/events/wsdl", "events_service"}});
  EXPECT_EQ(call(two, "GetServices", "<d:IncludeCapability>true</d:IncludeCapability>")
                .all("Service")[2]
                .text("Capabilities/Capabilities@WSPullPointSupport"),
            "true");
}

TEST(DeviceService, AddressesUseTheAdvertisedHost) {
  const struct {
    std::string host, basePath, expected;
  } cases[] = {
      {"0.0.0.0", "/onvif", "http://localhost:8080/onvif/device_service"},
      {"", "/onvif", "http://localhost:8080/onvif/device_service"},
      {"192.0.2.10", "/onvif", "http://192.0.2.10:8080/onvif/device_service"},
      {"::", "/onvif", "http://localhost:8080/onvif/device_service"},
      {"::1", "/onvif", "http://[::1]:8080/onvif/device_service"},
      {" Camera.LOCAL ", "/onvif", "http:// Camera.LOCAL :8080/onvif/device_service"},
      {"h", "x", "http://h:8080x/device_service"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.Host = c.host;
    cfg.BasePath = c.basePath;
    Device d(cfg);
    auto r = d.post(cfg.BasePath + "/device_service", soapRequest("<GetCapabilities/>"));
    EXPECT_EQ(testing::response(r.body, "GetCapabilitiesResponse", kDeviceNs)
                  .text("Capabilities/Device/XAddr"),
              c.expected)
        << c.host;
  }
}

TEST(DeviceService, RebootChangesNothing) {
  Device d;
  const std::string before = post(d, "GetServices").body;
  EXPECT_EQ(call(d, "SystemReboot").text("Message"), "Device rebooting");
  EXPECT_EQ(post(d, "GetServices").body, before);
}

TEST(DeviceService, SystemDateAndTimeFromOneReading) {
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no daylight saving
  tzset();
  Device d;
  // 31 December 2026, 23:59:59.999 UTC
  d.server().SetClock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1798761599999));
  });
  testing::expectFields(call(d, "GetSystemDateAndTime").at("SystemDateAndTime"),
                        {{"DateTimeType", "NTP"},
                         {"DaylightSavings", "false"},
                         {"TimeZone/TZ", "UTC"},
                         {"UTCDateTime/Time/Hour", "23"},
                         {"UTCDateTime/Time/Minute", "59"},
                         {"UTCDateTime/Time/Second", "59"},
                         {"UTCDateTime/Date/Year", "2026"},
                         {"UTCDateTime/Date/Month", "12"},
                         {"UTCDateTime/Date/Day", "31"},
                         {"LocalDateTime/Time/Hour", "8"},
                         {"LocalDateTime/Time/Minute", "59"},
                         {"LocalDateTime/Time/Second", "59"},
                         {"LocalDateTime/Date/Year", "2027"},
                         {"LocalDateTime/Date/Month", "1"},
                         {"LocalDateTime/Date/Day", "1"}});
  unsetenv("TZ");
  tzset();
}

TEST(ToDateTime, PinnedInstants) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(milliseconds(1798761599999));  // 2026-12-31 23:59:59.999Z
  const struct {
    soap::Zone zone;
    int64_t year, month, day, hour, minute, second;
  } cases[] = {
      {soap::Zone::UTC(), 2026, 12, 31, 23, 59, 59},
      {soap::Zone::Fixed(hours(9)), 2027, 1, 1, 8, 59, 59},
      {soap::Zone::Fixed(-hours(5) - minutes(30)), 2026, 12, 31, 18, 29, 59},
  };
  for (const auto& c : cases) {
    soap::DateTime dt = soap::ToDateTime(t, c.zone);
    EXPECT_EQ(dt.Date.Year, c.year);
    EXPECT_EQ(dt.Date.Month, c.month);
    EXPECT_EQ(dt.Date.Day, c.day);
    EXPECT_EQ(dt.Time.Hour, c.hour);
    EXPECT_EQ(dt.Time.Minute, c.minute);
    EXPECT_EQ(dt.Time.Second, c.second);
  }
  // West of UTC, an early-morning UTC instant is still the previous day.
  soap::DateTime west = soap::ToDateTime(system_clock::time_point(seconds(1798761600 + 3600)),
                                         soap::Zone::Fixed(-hours(8)));
  EXPECT_EQ(west.Date.Day, 31);
  EXPECT_EQ(west.Time.Hour, 17);
}

// The calendar arithmetic around the leap rules, before the epoch (whole seconds round down) and
// at both ends of what the clock holds; both forms of the text agree.
TEST(UtcTimestamp, PinnedInstants) {
  using namespace std::chrono;
  using Point = system_clock::time_point;
  const struct {
    Point t;
    std::string_view text;
  } cases[] = {
      {Point(seconds(0)), "1970-01-01T00:00:00Z"},
      {Point(milliseconds(-1)), "1969-12-31T23:59:59Z"},
      {Point(seconds(951827696)), "2000-02-29T12:34:56Z"},
      {Point(seconds(4107542400)), "2100-03-01T00:00:00Z"},
      {Point(seconds(-2203891201)), "1900-02-28T23:59:59Z"},
      {Point(milliseconds(1798761599999)), "2026-12-31T23:59:59Z"},
      {Point::max(), "2262-04-11T23:47:16Z"},
      {Point::min(), "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(soap::UtcTimestamp(c.t).xmlText(), c.text);
    EXPECT_EQ(soap::utcTimestamp(c.t), c.text);
  }
}

TEST(DeviceService, CredentialsAndTheClock) {
  Config c = DefaultConfig();
  c.Username = "admin";
  c.Password = "secret";
  Device d(c);
  auto clock = d.post(kDevice, soapRequest("<GetSystemDateAndTime/>"));
  EXPECT_EQ(clock.status, 200);
  EXPECT_TRUE(testing::response(clock.body, "GetSystemDateAndTimeResponse", kDeviceNs)
                  .has("SystemDateAndTime/UTCDateTime"));
  for (const char* body : {"<GetDeviceInformation/>", "", "<getsystemdateandtime/>"}) {
    auto r = d.post(kDevice, soapRequest(body));
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(testing::read(r.body).fault(),
              (Fault{"Sender", "Authentication failed", "Invalid username or password"}))
        << body;
  }
}

TEST(Routing, PathsSnapshotAndSwitches) {
  Config c = DefaultConfig();
  c.SupportPTZ = c.SupportImaging = false;
  c.Profiles[1].Snapshot.Enabled = false;
  Device d(c);
  EXPECT_EQ(d.post("/onvif/ptz_service", soapRequest("<GetStatus/>")).status, 404);
  EXPECT_EQ(d.post("/onvif/imaging_service", soapRequest("<GetOptions/>")).status, 404);
  auto nf = d.post("/onvif/device_service/", soapRequest("<GetServices/>"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  // The same action at another endpoint is unknown there.
  auto other = d.post("/onvif/media_service", soapRequest("<GetDeviceInformation/>"));
  EXPECT_EQ(
      testing::read(other.body).fault(),
      (Fault{"Receiver", "Action not supported", "No handler for action: GetDeviceInformation"}));

  const struct {
    std::string method, target;
    int status;
    std::string body;
  } snaps[] = {
      {"GET", "/onvif/snapshot", 400, "Missing profile parameter\n"},
      {"GET", "/onvif/snapshot?profile=", 400, "Missing profile parameter\n"},
      {"GET", "/onvif/snapshot?profile=nope", 404, "Profile not found\n"},
      {"GET", "/onvif/snapshot?profile=profile_1", 501, "Snapshot not supported\n"},
      {"GET", "/onvif/snapshot?x=1&profile=profile%5F0", 200, ""},
      {"HEAD", "/onvif/snapshot?profile=profile_0", 200, ""},
      {"POST", "/onvif/snapshot?profile=profile_0", 200, ""},
  };
  for (const auto& s : snaps) {
    auto r = d.request(s.method, s.target, "ignored");
    EXPECT_EQ(r.status, s.status) << s.target;
    EXPECT_EQ(r.body, s.body) << s.target;
    if (s.status == 200) {
      EXPECT_EQ(r.contentType, "image/jpeg");
      EXPECT_EQ(*r.raw.find("Content-Length"), "0");
    } else {
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    }
  }

  Config empty = DefaultConfig();
  empty.BasePath = "";
  Device root(empty);
  EXPECT_EQ(root.post("/device_service", soapRequest("<GetServices/>")).status, 200);
  EXPECT_EQ(root.request("GET", "/snapshot?profile=profile_0").status, 200);
}

}  // namespace
}  // namespace vcam
