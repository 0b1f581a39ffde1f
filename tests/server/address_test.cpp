// Which host the addresses in answers name: the configured one, or on a wildcard host the local
// address a request arrived on, with loopback keeping "localhost".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/templates.h"
#include "server/core.h"
#include "support/device.h"

namespace vcam {
namespace {

struct HostCase {
  std::string listen;   // Config.Host
  std::string arrival;  // the connection's local address
  std::string written;  // the host the answer names
};

// Listen host x arrival address -> written host.
const HostCase kHostCases[] = {
    {"0.0.0.0", "10.77.0.1", "10.77.0.1"},
    {"0.0.0.0", "127.0.0.1", "localhost"},
    {"0.0.0.0", "127.8.9.10", "localhost"},  // all of 127.0.0.0/8 is loopback
    {"0.0.0.0", "0.0.0.0", "localhost"},     // not known: a request built in-process
    {"", "192.0.2.7", "192.0.2.7"},
    {"", "::ffff:192.0.2.7", "192.0.2.7"},  // an IPv4 client of a dual-stack socket
    {"", "::ffff:127.0.0.1", "localhost"},
    {"", "::", "localhost"},
    {"::", "::1", "localhost"},
    {"::", "2001:db8::5", "[2001:db8::5]"},
    {"::", "fe80::1%1", "[fe80::1]"},  // the zone is this machine's, not the client's
    {"::", "::ffff:10.77.0.1", "10.77.0.1"},
    {"[::]", "2001:db8::5", "[2001:db8::5]"},
    // A configured host is written as configured, whatever the request arrived on.
    {"192.0.2.10", "10.77.0.1", "192.0.2.10"},
    {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
    {"camera.example", "10.77.0.1", "camera.example"},
    {"0.0.0.0 ", "10.77.0.1", "0.0.0.0 "},  // only the exact wildcard texts
    {"::1", "::1", "[::1]"},
    {"2001:db8::9", "2001:db8::5", "[2001:db8::9]"},
    {"[2001:db8::9]", "2001:db8::5", "[2001:db8::9]"},
    // A zone's '%' inside a URI is "%25" (RFC 6874).
    {"fe80::1%eth0", "10.77.0.1", "[fe80::1%25eth0]"},
    {"[fe80::1%eth0]", "fe80::2%1", "[fe80::1%25eth0]"},
    {"fe80::1%2", "fe80::1%2", "[fe80::1%252]"},
};

TEST(AnswerHost, ListenHostAndArrival) {
  for (const HostCase& c : kHostCases) {
    EXPECT_EQ(answerHost(c.listen, boost::asio::ip::make_address(c.arrival)), c.written)
        << "listening on \"" << c.listen << "\", arrived on " << c.arrival;
  }
}

TEST(HostPort, BracketsIpv6Literals) {
  const struct {
    std::string host;
    std::int64_t port;
    std::string text;
  } cases[] = {
      {"0.0.0.0", 8080, "0.0.0.0:8080"},
      {"", 0, ":0"},
      {"::", 8080, "[::]:8080"},
      {"[::1]", 80, "[::1]:80"},
      {"fe80::1%lo", 80, "[fe80::1%lo]:80"},  // a listen address: the zone as configured
      {"[fe80::1%lo]", 80, "[fe80::1%lo]:80"},
      {"camera.example", 8080, "camera.example:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostPort(c.host, c.port), c.text) << c.host;
}

// Every address an answer carries, in one list: a handler that forgets the arrival shows here.
std::vector<std::string> addressesInAnswers(testing::Device& dev) {
  using testing::soapRequest;
  const std::string device = "/onvif/device_service", media = "/onvif/media_service";
  std::vector<std::string> out;
  const auto caps = testing::read(dev.post(device, soapRequest("<GetCapabilities/>")).body);
  for (const char* service : {"Device", "Media", "PTZ", "Imaging", "Events"})
    out.push_back(caps.text(std::string("Capabilities/") + service + "/XAddr"));
  const auto services = testing::read(dev.post(device, soapRequest("<GetServices/>")).body);
  for (const auto& s : services.all("Service")) out.push_back(s.text("XAddr"));
  for (const char* action : {"GetStreamUri", "GetStreamURI", "GetSnapshotUri", "GetSnapshotURI"}) {
    const std::string body =
        std::string("<") + action + "><ProfileToken>profile_0</ProfileToken></" + action + ">";
    out.push_back(testing::read(dev.post(media, soapRequest(body)).body).text("MediaUri/Uri"));
  }
  return out;
}

std::vector<std::string> expectedAddresses(const std::string& host) {
  const std::string base = "http://" + host + ":8080/onvif";
  const std::string snapshot = base + "/snapshot?profile=profile_0";
  const std::string stream = "rtsp://" + host + ":8554/stream0";
  return {base + "/device_service",
          base + "/media_service",
          base + "/ptz_service",
          base + "/imaging_service",
          base + "/events_service",
          base + "/device_service",
          base + "/media_service",
          base + "/ptz_service",
          base + "/imaging_service",
          base + "/events_service",
          stream,
          stream,
          snapshot,
          snapshot};
}

Config withEvents(const std::string& host) {
  cli::ConfigOptions options;
  options.host = host;
  options.events = true;
  return cli::buildConfig(options);
}

TEST(Answers, EveryAddressNamesTheChosenHost) {
  for (const HostCase& c : kHostCases) {
    SCOPED_TRACE("listening on \"" + c.listen + "\", arrived on " + c.arrival);
    testing::Device dev(withEvents(c.listen));
    dev.arriveOn(c.arrival);
    EXPECT_EQ(addressesInAnswers(dev), expectedAddresses(c.written));
  }
}

TEST(Answers, LoopbackArrivalChangesNothing) {
  const struct {
    const char* path;
    const char* body;
  } requests[] = {
      {"/onvif/device_service", "<GetCapabilities/>"},
      {"/onvif/device_service", "<GetServices/>"},
      {"/onvif/media_service",
       "<GetStreamUri><ProfileToken>profile_1</ProfileToken></GetStreamUri>"},
      {"/onvif/media_service",
       "<GetSnapshotUri><ProfileToken>profile_0</ProfileToken></GetSnapshotUri>"},
  };
  for (const char* listen : {"0.0.0.0", "", "::"}) {
    testing::Device unknown(withEvents(listen));
    for (const char* loopback : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
      testing::Device local(withEvents(listen));
      local.arriveOn(loopback);
      for (const auto& r : requests) {
        SCOPED_TRACE(std::string("\"") + listen + "\" " + loopback + " " + r.body);
        const std::string want = unknown.post(r.path, testing::soapRequest(r.body)).body;
        EXPECT_NE(want.find("localhost"), std::string::npos) << want;
        EXPECT_EQ(local.post(r.path, testing::soapRequest(r.body)).body, want);
      }
    }
  }
}

}  // namespace
}  // namespace vcam
