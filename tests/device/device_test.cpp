#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "soap/datetime.h"
#include "support/device.h"

namespace vcam {
namespace {

using testing::Device;
using testing::responseEnvelope;
using testing::soapRequest;

constexpr const char* kDevice = "/onvif/device_service";

std::string call(Device& d, const std::string& action, const std::string& content = "") {
  auto r = d.post(
      kDevice, soapRequest("<d:" + action + " xmlns:d=\"http://www.onvif.org/ver10/device/wsdl\">" +
                           content + "</d:" + action + ">"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.contentType, "application/soap+xml; charset=utf-8");
  return r.body;
}

TEST(DeviceService, DeviceInformation) {
  Device d;
  EXPECT_EQ(
      call(d, "GetDeviceInformation"),
      responseEnvelope(
          "    <GetDeviceInformationResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\n"
          "      <Manufacturer>Corvix</Manufacturer>\n"
          "      <Model>Virtual Multi-Lens Camera</Model>\n"
          "      <FirmwareVersion>1.0.0</FirmwareVersion>\n"
          "      <SerialNumber>SN-12345678</SerialNumber>\n"
          "      <HardwareId>HW-87654321</HardwareId>\n"
          "    </GetDeviceInformationResponse>"));
  Config c = DefaultConfig();
  c.DeviceInfo.Model = "";
  c.DeviceInfo.SerialNumber = "<&>";
  Device e(c);
  std::string body = call(e, "GetDeviceInformation", "<anything><at>all</at></anything>");
  EXPECT_NE(body.find("      <Model></Model>\n"), std::string::npos);
  EXPECT_NE(body.find("      <SerialNumber>&lt;&amp;&gt;</SerialNumber>\n"), std::string::npos);
}

const std::string kDeviceCaps =
    "        <Device>\n"
    "          <XAddr>http://localhost:8080/onvif/device_service</XAddr>\n"
    "          <Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"false\" "
    "DynDNS=\"false\"></Network>\n"
    "          <System DiscoveryResolve=\"true\" DiscoveryBye=\"true\" RemoteDiscovery=\"true\" "
    "SystemBackup=\"false\" SystemLogging=\"false\" FirmwareUpgrade=\"false\"></System>\n"
    "          <IO InputConnectors=\"0\" RelayOutputs=\"0\"></IO>\n"
    "          <Security TLS1.1=\"false\" TLS1.2=\"false\" OnboardKeyGeneration=\"false\" "
    "AccessPolicyConfig=\"false\" X.509Token=\"false\" SAMLToken=\"false\" "
    "KerberosToken=\"false\" RELToken=\"false\"></Security>\n"
    "        </Device>\n";
const std::string kMediaCaps =
    "        <Media>\n"
    "          <XAddr>http://localhost:8080/onvif/media_service</XAddr>\n"
    "          <StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"true\" "
    "RTP_RTSP_TCP=\"true\"></StreamingCapabilities>\n"
    "        </Media>\n";

std::string capabilities(const std::string& parts) {
  return responseEnvelope(
      "    <GetCapabilitiesResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\n"
      "      <Capabilities>\n" +
      parts +
      "      </Capabilities>\n"
      "    </GetCapabilitiesResponse>");
}

TEST(DeviceService, CapabilitiesFollowTheSwitches) {
  Device d;
  EXPECT_EQ(call(d, "GetCapabilities", "<d:Category>All</d:Category>"),
            capabilities(kDeviceCaps +
                         "        <Imaging>\n"
                         "          <XAddr>http://localhost:8080/onvif/imaging_service</XAddr>\n"
                         "        </Imaging>\n" +
                         kMediaCaps +
                         "        <PTZ>\n"
                         "          <XAddr>http://localhost:8080/onvif/ptz_service</XAddr>\n"
                         "        </PTZ>\n"));

  Config c = DefaultConfig();
  c.SupportPTZ = c.SupportImaging = false;
  Device bare(c);
  EXPECT_EQ(call(bare, "GetCapabilities"), capabilities(kDeviceCaps + kMediaCaps));

  c.SupportEvents = true;
  Device events(c);
  EXPECT_EQ(call(events, "GetCapabilities"),
            capabilities(kDeviceCaps +
                         "        <Events WSSubscriptionPolicySupport=\"false\" "
                         "WSPullPointSupport=\"false\" "
                         "WSPausableSubscriptionManagerInterfaceSupport=\"false\">\n"
                         "          <XAddr>http://localhost:8080/onvif/events_service</XAddr>\n"
                         "        </Events>\n" +
                         kMediaCaps));
  // Advertised only: nothing answers at the events address.
  EXPECT_EQ(events.post("/onvif/events_service", soapRequest("<GetEventProperties/>")).status, 404);
}

std::string service(const std::string& ns, const std::string& path) {
  return "      <Service>\n"
         "        <Namespace>" +
         ns +
         "</Namespace>\n"
         "        <XAddr>http://localhost:8080/onvif/" +
         path +
         "</XAddr>\n"
         "        <Version>\n"
         "          <Major>2</Major>\n"
         "          <Minor>5</Minor>\n"
         "        </Version>\n"
         "      </Service>\n";
}

TEST(DeviceService, ServiceList) {
  Device d;
  EXPECT_EQ(call(d, "GetServices", "<d:IncludeCapability>true</d:IncludeCapability>"),
            responseEnvelope(
                "    <GetServicesResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\n" +
                service("http://www.onvif.org/ver10/device/wsdl", "device_service") +
                service("http://www.onvif.org/ver10/media/wsdl", "media_service") +
                service("http://www.onvif.org/ver20/ptz/wsdl", "ptz_service") +
                service("http://www.onvif.org/ver20/imaging/wsdl", "imaging_service") +
                "    </GetServicesResponse>"));
  Config c = DefaultConfig();
  c.SupportPTZ = c.SupportImaging = false;
  c.SupportEvents = true;
  Device two(c);
  EXPECT_EQ(call(two, "GetServices"),
            responseEnvelope(
                "    <GetServicesResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\n" +
                service("http://www.onvif.org/ver10/device/wsdl", "device_service") +
                service("http://www.onvif.org/ver10/media/wsdl", "media_service") +
                "    </GetServicesResponse>"));
}

TEST(DeviceService, AddressesUseTheAdvertisedHost) {
  const struct {
    std::string host, basePath, expected;
  } cases[] = {
      {"0.0.0.0", "/onvif", "http://localhost:8080/onvif/device_service"},
      {"", "/onvif", "http://localhost:8080/onvif/device_service"},
      {"192.0.2.10", "/onvif", "http://192.0.2.10:8080/onvif/device_service"},
      {"::", "/onvif", "http://:::8080/onvif/device_service"},
      {" Camera.LOCAL ", "/onvif", "http:// Camera.LOCAL :8080/onvif/device_service"},
      {"h", "x", "http://h:8080x/device_service"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.Host = c.host;
    cfg.BasePath = c.basePath;
    Device d(cfg);
    auto r = d.post(cfg.BasePath + "/device_service", soapRequest("<GetCapabilities/>"));
    EXPECT_NE(r.body.find("<XAddr>" + c.expected + "</XAddr>"), std::string::npos) << c.host;
  }
}

TEST(DeviceService, RebootChangesNothing) {
  Device d;
  std::string before = call(d, "GetServices");
  EXPECT_EQ(call(d, "SystemReboot"),
            responseEnvelope(
                "    <SystemRebootResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\n"
                "      <Message>Device rebooting</Message>\n"
                "    </SystemRebootResponse>"));
  EXPECT_EQ(call(d, "GetServices"), before);
}

TEST(DeviceService, SystemDateAndTimeFromOneReading) {
  setenv("TZ", "Asia/Tokyo", 1);  // UTC+9, no daylight saving
  tzset();
  Device d;
  // 31 December 2026, 23:59:59.999 UTC
  d.server().SetClock([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1798761599999));
  });
  EXPECT_EQ(
      call(d, "GetSystemDateAndTime"),
      responseEnvelope(
          "    <GetSystemDateAndTimeResponse xmlns=\"http://www.onvif.org/ver10/device/wsdl\">\n"
          "      <SystemDateAndTime>\n"
          "        <DateTimeType>NTP</DateTimeType>\n"
          "        <DaylightSavings>false</DaylightSavings>\n"
          "        <TimeZone>\n"
          "          <TZ>UTC</TZ>\n"
          "        </TimeZone>\n"
          "        <UTCDateTime>\n"
          "          <Time>\n"
          "            <Hour>23</Hour>\n"
          "            <Minute>59</Minute>\n"
          "            <Second>59</Second>\n"
          "          </Time>\n"
          "          <Date>\n"
          "            <Year>2026</Year>\n"
          "            <Month>12</Month>\n"
          "            <Day>31</Day>\n"
          "          </Date>\n"
          "        </UTCDateTime>\n"
          "        <LocalDateTime>\n"
          "          <Time>\n"
          "            <Hour>8</Hour>\n"
          "            <Minute>59</Minute>\n"
          "            <Second>59</Second>\n"
          "          </Time>\n"
          "          <Date>\n"
          "            <Year>2027</Year>\n"
          "            <Month>1</Month>\n"
          "            <Day>1</Day>\n"
          "          </Date>\n"
          "        </LocalDateTime>\n"
          "      </SystemDateAndTime>\n"
          "    </GetSystemDateAndTimeResponse>"));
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

TEST(DeviceService, CredentialsAndTheClock) {
  Config c = DefaultConfig();
  c.Username = "admin";
  c.Password = "secret";
  Device d(c);
  auto clock = d.post(kDevice, soapRequest("<GetSystemDateAndTime/>"));
  EXPECT_EQ(clock.status, 200);
  EXPECT_NE(clock.body.find("<UTCDateTime>"), std::string::npos);
  for (const char* body : {"<GetDeviceInformation/>", "", "<getsystemdateandtime/>"}) {
    auto r = d.post(kDevice, soapRequest(body));
    EXPECT_EQ(testing::faultReason(r.body), "Authentication failed") << body;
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
  EXPECT_EQ(testing::faultReason(other.body), "Action not supported");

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
