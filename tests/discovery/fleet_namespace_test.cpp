// One discovery service answering for 50 cameras over real multicast: each announces itself,
// answers one probe in a message of its own and says goodbye. The test runs itself again inside
// a user and network namespace it makes (unshare -rn), whose loopback is the only interface, so
// no datagram leaves it; where such namespaces are not allowed it is skipped.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/service.h"
#include "xml/reader.h"

namespace vcam::discovery {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

// Sets the port range too: camera i advertises port 9000 + i, so 50 cameras take 9000 to 9049.
constexpr std::size_t kCameras = 50;
// Name of the environment variable that marks the inner run; only its presence is tested, not its
// value.
constexpr const char* kInside = "VCAM_DISCOVERY_NAMESPACE";

// Pads the index with zeros to the 12 digits of a UUID's last group: 7 gives 000000000007, 49
// gives 000000000049. An index of more than 12 digits would wrap the unsigned subtraction.
std::string epr(std::size_t i) {
  const std::string n = std::to_string(i);
  return "urn:uuid:0a1b2c3d-0000-5000-8000-" + std::string(12 - n.size(), '0') + n;
}

// All cameras share one scope, are discoverable and report metadata version 1, so only endpoint
// and port tell one from another.
std::vector<Target> cameras() {
  std::vector<Target> out;
  for (std::size_t i = 0; i < kCameras; ++i)
    out.push_back(Target{epr(i),
                         [] { return std::vector<std::string>{"onvif://www.onvif.org/type/ptz"}; },
                         [i](const ip::address& local) {
                           return "http://" + local.to_string() + ":" + std::to_string(9000 + i) +
                                  "/onvif/device_service";
                         },
                         [] { return true; }, [] { return std::int64_t{1}; }});
  return out;
}

// The text of the first element named `local` under `e`, depth first.
std::optional<std::string> findText(xml::Element e, std::string_view local) {
  // The element itself is tested before its children, and the text is copied, so the result
  // outlives the parsed document.
  if (e.local() == local) return std::string(e.text());
  for (xml::Element c : e.children())
    if (auto found = findText(c, local)) return found;
  return std::nullopt;
}

struct Message {
  std::string kind, relatesTo, epr, xaddrs;
};

// The messages `socket` gets until `want` of kind `kind` came, or it waited 10 s for one.
std::vector<Message> receive(ip::udp::socket& socket, const std::string& kind, std::size_t want) {
  // The timeout applies to each recv, not to the whole collection: any datagram that arrives, even
  // one skipped below, starts a new wait of 10 s.
  const timeval patience{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::vector<Message> got;
  std::vector<char> buffer(kMaxDatagram);
  while (got.size() < want) {
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
    // A timeout returns -1 and ends the loop with fewer messages than wanted; the callers notice
    // by counting.
    if (n <= 0) break;
    xml::Document doc;
    // parse returns a true value on failure, so an unreadable datagram is skipped and not counted.
    if (xml::parse(std::string_view(buffer.data(), static_cast<std::size_t>(n)), doc)) continue;
    const xml::Element root = doc.root();
    Message m;
    for (xml::Element part : root.children())
      if (part.local() == "Body" && !part.children().empty()) m.kind = part.children()[0].local();
    if (m.kind != kind) continue;  // the probe itself, seen on the group
    // A missing element is stored as an empty string; the message still counts towards `want`.
    m.relatesTo = findText(root, "RelatesTo").value_or("");
    m.epr = findText(root, "Address").value_or("");
    m.xaddrs = findText(root, "XAddrs").value_or("");
    got.push_back(std::move(m));
  }
  return got;
}

// Duplicates collapse in the set. With receive stopping at kCameras messages, a set of that size
// means no two carried the same endpoint.
std::set<std::string> eprs(const std::vector<Message>& messages) {
  std::set<std::string> out;
  for (const Message& m : messages) out.insert(m.epr);
  return out;
}

// Order matters here: the listener joins the group before the service starts, or the Hellos would
// be lost. It returns void because the ASSERT macros leave by a plain return.
void inside() {
  // A new network namespace starts with its loopback down and without routes, so multicast has no
  // way out until both commands have run.
  ASSERT_EQ(std::system("ip link set lo up multicast on && "
                        "ip route add 224.0.0.0/4 dev lo src 127.0.0.1"),
            0);
  asio::io_context context;
  // Keeps run() from returning while no work is queued yet, before the service has opened.
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  // Stopped and joined however the test leaves.
  const std::shared_ptr<void> joined(nullptr, [&](void*) {
    // The deleter runs even though the pointer is null. Without the join, an early ASSERT return
    // would destroy a joinable thread and terminate the process.
    work.reset();
    context.stop();
    runner.join();
  });
  const ip::address_v4 group = ip::make_address_v4(std::string(kGroup));

  // A listener on the group, for Hello and Bye.
  ip::udp::socket listener(context, ip::udp::v4());
  // Has to be set before bind, since the service is about to open the same port.
  listener.set_option(asio::socket_base::reuse_address(true));
  listener.bind({group, kPort});
  listener.set_option(ip::multicast::join_group(group, ip::address_v4::loopback()));

  auto opened = Service::open(context.get_executor(), cameras(), {"0.0.0.0", kPort});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Service> service = *opened;
  service->start();
  const auto hellos = receive(listener, "Hello", kCameras);
  EXPECT_EQ(eprs(hellos).size(), kCameras);

  ip::udp::socket client(context, ip::udp::v4());
  client.bind({ip::address_v4::loopback(), 0});
  const std::string id = "urn:uuid:fleet-probe-1";
  // The Probe names no types or scopes, so every camera matches it.
  const std::string probe =
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
      " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
      " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Header>"
      "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>"
      "<a:MessageID>" +
      id +
      "</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header>"
      "<s:Body><d:Probe/></s:Body></s:Envelope>";
  client.send_to(asio::buffer(probe), ip::udp::endpoint(group, kPort));
  const auto matches = receive(client, "ProbeMatches", kCameras);
  EXPECT_EQ(matches.size(), kCameras);
  std::set<std::string> xaddrs;
  for (const Message& m : matches) {
    EXPECT_EQ(m.relatesTo, id);
    xaddrs.insert(m.xaddrs);
  }
  EXPECT_EQ(eprs(matches).size(), kCameras);
  // Looks for each camera by name, so that a failure prints the index of the one missing.
  for (std::size_t i = 0; i < kCameras; ++i) {
    EXPECT_TRUE(eprs(matches).contains(epr(i))) << i;
    EXPECT_TRUE(
        xaddrs.contains("http://127.0.0.1:" + std::to_string(9000 + i) + "/onvif/device_service"))
        << i;
  }

  service->stop();
  const auto byes = receive(listener, "Bye", kCameras);
  EXPECT_EQ(eprs(byes).size(), kCameras);
}

TEST(DiscoveryFleetNamespace, FiftyCamerasAnnounceAnswerAndLeave) {
  // Has to come first: the inner run finds the variable and does the real work, where otherwise it
  // would start yet another copy of itself.
  if (std::getenv(kInside)) return inside();
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unprivileged user and network namespaces are not available";
  if (std::system("command -v ip >/dev/null") != 0) GTEST_SKIP() << "ip (iproute2) is missing";
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer, read one byte short, supplies it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The shell puts the variable in the environment of unshare, which hands it on to the test
  // binary. The filter keeps the inner run to this suite.
  const std::string command = std::string(kInside) + "=1 unshare -rn '" + self +
                              "' --gtest_filter=DiscoveryFleetNamespace.*";
  // The inner run exits with a nonzero status when an expectation in it failed, which is how its
  // result gets back here.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace vcam::discovery
