// The device's network report, identity, users, service capabilities, and the scopes and
// discovery mode that clients change: main paths, faults and what later reads see.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/core.h"
#include "support/device.h"
#include "support/serving.h"

namespace vcam {
namespace {

using testing::Answer;
using testing::Device;
using testing::soapRequest;

constexpr const char* kDevicePath = "/onvif/device_service";
const std::string kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
const std::string kLocation = "onvif://www.onvif.org/location/";

std::string request(const std::string& action, const std::string& inner = "") {
  return soapRequest("<" + action + " xmlns=\"" + kDeviceNs + "\">" + inner + "</" + action + ">");
}

Answer call(Device& d, const std::string& action, const std::string& inner = "") {
  auto r = d.post(kDevicePath, request(action, inner));
  return testing::read(r.body);
}

std::string items(const std::string& element, const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) out += "<" + element + ">" + s + "</" + element + ">";
  return out;
}

// The scope items GetScopes lists with the given definition, in order.
std::vector<std::string> scopesOf(const Answer& a, const std::string& definition) {
  std::vector<std::string> out;
  for (const testing::Node& n : a.all("Scopes"))
    if (n.text("ScopeDef") == definition) out.push_back(n.text("ScopeItem"));
  return out;
}

std::vector<std::string> configurable(Device& d) {
  return scopesOf(call(d, "GetScopes"), "Configurable");
}

TEST(Identity, MacAndEndpointReferenceFollowSerialAndPort) {
  const std::regex mac("[0-9a-f]{2}(:[0-9a-f]{2}){5}");
  const std::regex uuid(
      "urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const struct {
    std::string serial;
    std::int64_t port;
  } inputs[] = {{"SN-12345678", 8080}, {"SN-12345678", 8081},
                {"SN-12345679", 8080}, {"", 8080},
                {"SN-1234567", 88080}, {"", 0}};
  std::vector<std::string> macs, references;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.serial + ":" + std::to_string(in.port));
    const std::string m = hardwareAddress(in.serial, in.port);
    const std::string e = endpointReference(in.serial, in.port);
    EXPECT_TRUE(std::regex_match(m, mac)) << m;
    // Locally administered (bit 1 of the first octet set), unicast (bit 0 clear).
    EXPECT_EQ(std::stoi(m.substr(0, 2), nullptr, 16) & 3, 2) << m;
    EXPECT_TRUE(std::regex_match(e, uuid)) << e;
    EXPECT_EQ(hardwareAddress(in.serial, in.port), m);
    EXPECT_EQ(endpointReference(in.serial, in.port), e);
    macs.push_back(m);
    references.push_back(e);
  }
  // Every input apart, including the serial and port that run into the same text when joined.
  for (std::size_t i = 0; i < macs.size(); ++i) {
    for (std::size_t j = i + 1; j < macs.size(); ++j) {
      EXPECT_NE(macs[i], macs[j]) << i << " " << j;
      EXPECT_NE(references[i], references[j]) << i << " " << j;
    }
  }
}

TEST(DeviceNetwork, InterfaceGatewayAndDNSFollowTheAddressClientsReach) {
  const struct {
    std::string host, arrival, address, gateway;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", "127.0.0.1", "127.0.0.254"},
      {"0.0.0.0", "192.0.2.7", "192.0.2.7", "192.0.2.1"},
      {"", "::ffff:198.51.100.1", "198.51.100.1", "198.51.100.254"},
      {"192.0.2.10", "10.0.0.5", "192.0.2.10", "192.0.2.1"},
      {"camera.local", "0.0.0.0", "127.0.0.1", "127.0.0.254"},
      {"::", "2001:db8::5", "127.0.0.1", "127.0.0.254"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.arrival);
    Config cfg = DefaultConfig();
    cfg.Host = c.host;
    Device d(cfg);
    d.arriveOn(c.arrival);
    const Answer a = call(d, "GetNetworkInterfaces");
    ASSERT_EQ(a.all("NetworkInterfaces").size(), 1u);
    testing::expectFields(a.at("NetworkInterfaces"), {{"@token", "eth0"},
                                                      {"Enabled", "true"},
                                                      {"Info/Name", "eth0"},
                                                      {"Info/MTU", "1500"},
                                                      {"IPv4/Enabled", "true"},
                                                      {"IPv4/Config/Manual/Address", c.address},
                                                      {"IPv4/Config/Manual/PrefixLength", "24"},
                                                      {"IPv4/Config/DHCP", "false"}});
    EXPECT_EQ(a.text("NetworkInterfaces/Info/HwAddress"),
              hardwareAddress(cfg.DeviceInfo.SerialNumber, cfg.Port));
    // The schema's order, which strict clients read by position.
    EXPECT_EQ(a.names("NetworkInterfaces"),
              (std::vector<std::string>{"Enabled", "Info", "Link", "IPv4"}));
    EXPECT_EQ(call(d, "GetNetworkDefaultGateway").texts("NetworkGateway/IPv4Address"),
              std::vector<std::string>{c.gateway});
    testing::expectFields(
        call(d, "GetDNS").at("DNSInformation"),
        {{"FromDHCP", "false"}, {"DNSManual/Type", "IPv4"}, {"DNSManual/IPv4Address", c.gateway}});
  }
}

TEST(DeviceNetwork, FixedReports) {
  Config cfg = DefaultConfig();
  cfg.Port = 8099;
  Device d(cfg);
  testing::expectFields(call(d, "GetHostname"), {{"HostnameInformation/FromDHCP", "false"},
                                                 {"HostnameInformation/Name", "vcam-sn-12345678"}});
  testing::expectFields(call(d, "GetNTP"), {{"NTPInformation/FromDHCP", "false"},
                                            {"NTPInformation/NTPManual/Type", "DNS"},
                                            {"NTPInformation/NTPManual/DNSname", "pool.ntp.org"}});
  std::vector<std::string> protocols;
  for (const testing::Node& p : call(d, "GetNetworkProtocols").all("NetworkProtocols"))
    protocols.push_back(p.text("Name") + " " + p.text("Enabled") + " " + p.text("Port"));
  EXPECT_EQ(protocols, (std::vector<std::string>{"HTTP true 8099", "RTSP true 8554"}));
  // The RTSP port is the one the stream addresses name.
  cfg.RTSPPort = 9554;
  Device moved(cfg);
  EXPECT_EQ(call(moved, "GetNetworkProtocols").all("NetworkProtocols").at(1).text("Port"), "9554");
  EXPECT_EQ(call(d, "GetWsdlUrl").text("WsdlUrl"),
            "http://www.onvif.org/ver10/device/wsdl/devicemgmt.wsdl");
  EXPECT_EQ(call(d, "GetEndpointReference").text("GUID"), endpointReference("SN-12345678", 8099));

  // Host names keep to letters, digits and single hyphens whatever the serial number holds.
  const struct {
    std::string serial, hostname;
  } names[] = {{"", "vcam"}, {"--A b__C--", "vcam-a-b-c"}, {"é9", "vcam-9"}};
  for (const auto& n : names) {
    Config c = DefaultConfig();
    c.DeviceInfo.SerialNumber = n.serial;
    Device e(c);
    EXPECT_EQ(call(e, "GetHostname").text("HostnameInformation/Name"), n.hostname) << n.serial;
  }
}

// No relays; link-local addressing off on the one interface the device reports.
TEST(DeviceNetwork, NoRelaysAndZeroConfigurationOff) {
  Device d;
  const Answer relays = call(d, "GetRelayOutputs");
  EXPECT_TRUE(testing::isEmptyResponse(relays, "GetRelayOutputsResponse", kDeviceNs))
      << relays.flat();
  const std::string interface = call(d, "GetNetworkInterfaces").text("NetworkInterfaces@token");
  EXPECT_EQ(interface, "eth0");
  testing::expectFields(
      call(d, "GetZeroConfiguration"),
      {{"ZeroConfiguration/InterfaceToken", interface}, {"ZeroConfiguration/Enabled", "false"}});
}

TEST(DeviceUsers, TheConfiguredUserIsTheAdministrator) {
  const struct {
    std::string username, password;
    std::vector<std::string> users;
  } cases[] = {{"admin", "", {"admin"}}, {"operator", "", {"operator"}}, {"", "", {}}};
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.Username = c.username;
    cfg.Password = c.password;
    Device d(cfg);
    const Answer a = call(d, "GetUsers");
    EXPECT_EQ(a.texts("User/Username"), c.users) << c.username;
    EXPECT_EQ(a.texts("User/UserLevel"), std::vector<std::string>(c.users.size(), "Administrator"));
    // No password is ever handed out.
    EXPECT_FALSE(a.has("User/Password"));
  }
}

TEST(DeviceCapabilities, ServiceCapabilitiesAreAttributesConsistentWithGetCapabilities) {
  Device d;
  const Answer a = call(d, "GetServiceCapabilities");
  EXPECT_EQ(a.at("Capabilities").space(), kDeviceNs);
  EXPECT_EQ(a.names("Capabilities"), (std::vector<std::string>{"Network", "Security", "System"}));
  for (const char* part : {"Network", "Security", "System"})
    EXPECT_TRUE(a.names(std::string("Capabilities/") + part).empty()) << part;
  testing::expectFields(a.at("Capabilities"), {{"Network@IPFilter", "false"},
                                               {"Network@IPVersion6", "false"},
                                               {"Network@NTP", "1"},
                                               {"Security@TLS1.2", "false"},
                                               {"Security@UsernameToken", "true"},
                                               {"Security@X.509Token", "false"},
                                               {"Security@MaxUsers", "1"},
                                               {"System@SystemBackup", "false"},
                                               {"System@HttpFirmwareUpgrade", "false"}});
  // Where GetCapabilities names the same flag, both say the same.
  const Answer legacy = call(d, "GetCapabilities");
  for (const char* flag : {"DiscoveryResolve", "DiscoveryBye", "RemoteDiscovery", "SystemLogging"})
    EXPECT_EQ(a.text(std::string("Capabilities/System@") + flag),
              legacy.text(std::string("Capabilities/Device/System/") + flag))
        << flag;
  for (const char* flag : {"IPFilter", "ZeroConfiguration", "DynDNS"})
    EXPECT_EQ(a.text(std::string("Capabilities/Network@") + flag),
              legacy.text(std::string("Capabilities/Device/Network/") + flag))
        << flag;
}

TEST(DeviceServices, IncludeCapabilityAddsEachServicesCapabilities) {
  const std::string media = "http://www.onvif.org/ver10/media/wsdl";
  const std::string ptz = "http://www.onvif.org/ver20/ptz/wsdl";
  const std::string imaging = "http://www.onvif.org/ver20/imaging/wsdl";
  Device d;
  const Answer with = call(d, "GetServices", "<IncludeCapability>true</IncludeCapability>");
  const std::vector<testing::Node> services = with.all("Service");
  ASSERT_EQ(services.size(), 4u);
  const std::string spaces[] = {kDeviceNs, media, ptz, imaging};
  for (std::size_t i = 0; i < services.size(); ++i) {
    SCOPED_TRACE(spaces[i]);
    EXPECT_EQ(services[i].names(),
              (std::vector<std::string>{"Namespace", "XAddr", "Capabilities", "Version"}));
    EXPECT_EQ(services[i].at("Capabilities").space(), kDeviceNs);
    EXPECT_EQ(services[i].names("Capabilities"), std::vector<std::string>{"Capabilities"});
    EXPECT_EQ(services[i].at("Capabilities/Capabilities").space(), spaces[i]);
  }
  // The device entry carries what GetServiceCapabilities answers.
  EXPECT_EQ(services[0].at("Capabilities/Capabilities").flat(),
            call(d, "GetServiceCapabilities").at("Capabilities").flat());
  testing::expectFields(services[1].at("Capabilities/Capabilities"),
                        {{"@SnapshotUri", "true"},
                         {"@Rotation", "false"},
                         {"ProfileCapabilities@MaximumNumberOfProfiles", "3"},
                         {"StreamingCapabilities@RTPMulticast", "false"},
                         {"StreamingCapabilities@RTP_TCP", "true"},
                         {"StreamingCapabilities@RTP_RTSP_TCP", "true"}});
  testing::expectFields(services[2].at("Capabilities/Capabilities"),
                        {{"@MoveStatus", "true"}, {"@StatusPosition", "true"}});
  testing::expectFields(services[3].at("Capabilities/Capabilities"),
                        {{"@ImageStabilization", "false"}, {"@Presets", "false"}});

  // Without the flag, or with it false, no entry has capabilities; a value that is no boolean is
  // refused.
  for (const char* inner : {"", "<IncludeCapability>false</IncludeCapability>",
                            "<IncludeCapability> 0 </IncludeCapability>"}) {
    const Answer without = call(d, "GetServices", inner);
    ASSERT_EQ(without.all("Service").size(), 4u) << inner;
    for (const testing::Node& s : without.all("Service"))
      EXPECT_FALSE(s.at("Capabilities").present()) << inner;
  }
  const Answer bad = call(d, "GetServices", "<IncludeCapability>maybe</IncludeCapability>");
  EXPECT_EQ(bad.fault().reason, "Handler error");
  EXPECT_EQ(bad.subcodes(), std::vector<std::string>{"ter:InvalidArgVal"});

  // The profile count follows the configuration.
  Config ten = DefaultConfig();
  ten.Profiles.resize(1);
  Device one(ten);
  EXPECT_EQ(call(one, "GetServices", "<IncludeCapability>true</IncludeCapability>")
                .all("Service")[1]
                .text("Capabilities/Capabilities/ProfileCapabilities@MaximumNumberOfProfiles"),
            "1");
}

TEST(DeviceScopes, FixedScopesFollowTheConfiguration) {
  Device d;
  const Answer a = call(d, "GetScopes");
  EXPECT_EQ(scopesOf(a, "Fixed"),
            (std::vector<std::string>{
                "onvif://www.onvif.org/type/video_encoder",
                "onvif://www.onvif.org/Profile/Streaming", "onvif://www.onvif.org/type/ptz",
                "onvif://www.onvif.org/name/Virtual%20Multi-Lens%20Camera",
                "onvif://www.onvif.org/hardware/Virtual%20Multi-Lens%20Camera"}));
  EXPECT_EQ(scopesOf(a, "Configurable"), std::vector<std::string>{kLocation});
  EXPECT_EQ(a.at("Scopes/ScopeItem").space(), "http://www.onvif.org/ver10/schema");

  Config c = DefaultConfig();
  c.SupportPTZ = false;
  c.DeviceInfo.Model = "A/B 100%~é";
  Device e(c);
  EXPECT_EQ(scopesOf(call(e, "GetScopes"), "Fixed"),
            (std::vector<std::string>{"onvif://www.onvif.org/type/video_encoder",
                                      "onvif://www.onvif.org/Profile/Streaming",
                                      "onvif://www.onvif.org/name/A%2FB%20100%25~%C3%A9",
                                      "onvif://www.onvif.org/hardware/A%2FB%20100%25~%C3%A9"}));
  EXPECT_EQ(e.server().impl().device.scopes().size(), 5u);
}

// Each step runs on the state the steps before it left; a refused step changes nothing.
TEST(DeviceScopes, ChangesAndTheirFaults) {
  const std::string fixed = "onvif://www.onvif.org/type/ptz";
  const std::string a = "onvif://www.onvif.org/location/city/Porto";
  const std::string b = "onvif://www.onvif.org/name/Porch";
  const std::string c = "onvif://www.onvif.org/location/floor/2";
  const std::string longest = "onvif://www.onvif.org/" + std::string(256 - 22, 'x');
  std::vector<std::string> many;  // 32 in all with c
  for (int i = 0; i < 31; ++i) many.push_back(kLocation + std::to_string(i));
  std::vector<std::string> full{c};
  full.insert(full.end(), many.begin(), many.end());
  std::vector<std::string> tooMany = full;
  tooMany.push_back(a);

  const struct {
    std::string action;
    std::string inner;
    std::vector<std::string> subcodes;  // empty: answered
    std::vector<std::string> after;
  } steps[] = {
      {"AddScopes", items("ScopeItem", {a}), {}, {kLocation, a}},
      // Already held, fixed or configurable, repeated or padded: nothing more.
      {"AddScopes", items("ScopeItem", {a, fixed, " " + a + "\n", kLocation}), {}, {kLocation, a}},
      {"SetScopes", items("Scopes", {b, a, b}), {}, {b, a}},
      {"SetScopes",
       items("Scopes", {c, fixed}),
       {"ter:InvalidArgVal", "ter:ScopeOverwrite"},
       {b, a}},
      {"RemoveScopes", items("ScopeItem", {b, c}), {"ter:InvalidArgVal", "ter:NoScope"}, {b, a}},
      {"RemoveScopes",
       items("ScopeItem", {b, fixed}),
       {"ter:InvalidArgVal", "ter:FixedScope"},
       {b, a}},
      {"RemoveScopes", items("ScopeItem", {b}), {}, {a}},
      {"RemoveScopes", items("ScopeItem", {a}), {}, {}},
      {"AddScopes", items("ScopeItem", {c}), {}, {c}},
      {"AddScopes", items("ScopeItem", many), {}, full},
      {"AddScopes", items("ScopeItem", {a}), {"ter:InvalidArgVal", "ter:TooManyScopes"}, full},
      {"SetScopes", items("Scopes", tooMany), {"ter:InvalidArgVal", "ter:TooManyScopes"}, full},
      {"SetScopes", items("Scopes", {longest}), {}, {longest}},
      {"SetScopes", items("Scopes", {longest + "x"}), {"ter:InvalidArgVal"}, {longest}},
      {"AddScopes", items("ScopeItem", {a, longest + "x"}), {"ter:InvalidArgVal"}, {longest}},
      {"SetScopes", "", {"ter:InvalidArgVal"}, {longest}},
      {"AddScopes", items("ScopeItem", {" "}), {"ter:InvalidArgVal"}, {longest}},
      {"RemoveScopes", "", {"ter:InvalidArgVal"}, {longest}},
  };
  Device d;
  const std::vector<std::string> fixedBefore = scopesOf(call(d, "GetScopes"), "Fixed");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action + " " + step.inner.substr(0, 120));
    const Answer r = call(d, step.action, step.inner);
    if (step.subcodes.empty()) {
      EXPECT_EQ(r.name(), step.action + "Response");
      EXPECT_EQ(r.space(), kDeviceNs);
    } else {
      EXPECT_EQ(r.fault().reason, "Handler error");
      EXPECT_EQ(r.subcodes(), step.subcodes);
    }
    EXPECT_EQ(configurable(d), step.after);
    EXPECT_EQ(scopesOf(call(d, "GetScopes"), "Fixed"), fixedBefore);
  }
}

TEST(DeviceScopes, RemoveScopesAnswersWhatItRemoved) {
  const std::string a = "onvif://www.onvif.org/location/a";
  Device d;
  call(d, "AddScopes", items("ScopeItem", {a}));
  const Answer r = call(d, "RemoveScopes", items("ScopeItem", {a, kLocation, a}));
  EXPECT_EQ(r.texts("ScopeItem"), (std::vector<std::string>{a, kLocation}));
  EXPECT_TRUE(configurable(d).empty());
  // With no configurable scope left, the fixed ones are still listed.
  EXPECT_EQ(call(d, "GetScopes").all("Scopes").size(), 5u);
}

TEST(DeviceDiscovery, ModeIsSetAndRead) {
  const struct {
    std::string value;
    bool accepted;
    std::string after;
  } steps[] = {
      {"NonDiscoverable", true, "NonDiscoverable"},
      {"nondiscoverable", false, "NonDiscoverable"},
      {"", false, "NonDiscoverable"},
      {"Discoverable", true, "Discoverable"},
      {"Hidden", false, "Discoverable"},
      {"NonDiscoverable", true, "NonDiscoverable"},
  };
  Device d;
  EXPECT_EQ(call(d, "GetDiscoveryMode").text("DiscoveryMode"), "Discoverable");
  EXPECT_TRUE(d.server().impl().device.discoverable());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.value);
    const Answer r =
        call(d, "SetDiscoveryMode", "<DiscoveryMode>" + step.value + "</DiscoveryMode>");
    EXPECT_EQ(r.isFault(), !step.accepted);
    EXPECT_EQ(r.subcodes(), step.accepted ? std::vector<std::string>{}
                                          : std::vector<std::string>{"ter:InvalidArgVal"});
    EXPECT_EQ(call(d, "GetDiscoveryMode").text("DiscoveryMode"), step.after);
    EXPECT_EQ(d.server().impl().device.discoverable(), step.after == "Discoverable");
  }
  EXPECT_TRUE(call(d, "SetDiscoveryMode").isFault());
}

// Over a real socket: what one request changes, the next one on another connection reads; and
// two cameras on one machine tell themselves apart.
TEST(DeviceOverHTTP, ScopesChangeAndIdentityDiffersByPort) {
  testing::Serving one(DefaultConfig());
  testing::Serving two(DefaultConfig());
  const std::string a = "onvif://www.onvif.org/location/city/Porto";
  ASSERT_EQ(one.post(kDevicePath, request("SetScopes", items("Scopes", {a}))).status, 200);
  const Answer listed = testing::read(one.post(kDevicePath, request("GetScopes")).body);
  EXPECT_EQ(scopesOf(listed, "Configurable"), std::vector<std::string>{a});
  EXPECT_EQ(
      scopesOf(testing::read(two.post(kDevicePath, request("GetScopes")).body), "Configurable"),
      std::vector<std::string>{kLocation});
  const auto removed =
      one.post(kDevicePath, request("RemoveScopes", items("ScopeItem", {kLocation})));
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(testing::read(removed.body).subcodes(),
            (std::vector<std::string>{"ter:InvalidArgVal", "ter:NoScope"}));

  auto identity = [](testing::Serving& s) {
    const Answer i = testing::read(s.post(kDevicePath, request("GetNetworkInterfaces")).body);
    const Answer e = testing::read(s.post(kDevicePath, request("GetEndpointReference")).body);
    EXPECT_EQ(i.text("NetworkInterfaces/IPv4/Config/Manual/Address"), "127.0.0.1");
    return std::pair{i.text("NetworkInterfaces/Info/HwAddress"), e.text("GUID")};
  };
  const auto first = identity(one);
  const auto second = identity(two);
  EXPECT_EQ(first.first, hardwareAddress("SN-12345678", one.port()));
  EXPECT_EQ(first.second, endpointReference("SN-12345678", one.port()));
  EXPECT_NE(first.first, second.first);
  EXPECT_NE(first.second, second.second);
}

// Writers add and remove their own scope while readers list: every list a reader sees is the
// location scope followed by some of the writers' scopes, each once, never a half-made list.
TEST(DeviceScopes, ConcurrentChangesNeverTearTheList) {
  Device d;
  constexpr int kWriters = 4;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&d, w] {
      const std::string mine = kLocation + "writer" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_FALSE(call(d, "AddScopes", items("ScopeItem", {mine})).isFault());
        EXPECT_FALSE(call(d, "RemoveScopes", items("ScopeItem", {mine})).isFault());
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&d] {
      for (int i = 0; i < kRounds; ++i) {
        const std::vector<std::string> seen = configurable(d);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), kLocation);
        for (std::size_t j = 1; j < seen.size(); ++j) {
          EXPECT_EQ(seen[j].rfind(kLocation + "writer", 0), 0u) << seen[j];
          for (std::size_t k = j + 1; k < seen.size(); ++k) EXPECT_NE(seen[j], seen[k]);
        }
        EXPECT_LE(seen.size(), 1u + kWriters);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(configurable(d), std::vector<std::string>{kLocation});
}

}  // namespace
}  // namespace vcam
