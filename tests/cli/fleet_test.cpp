// A fleet: many cameras in one process, each its own device on its own port with its own identity
// and state, and the command's checks of the range before anything binds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/process.h"
#include "cmd/fleet_configs.h"
#include "http/client.h"
#include "ptz/ptz_support.h"
#include "runtime/runtime.h"
#include "server/core.h"
#include "server/fleet.h"
#include "support/eventually.h"

namespace vcam::cli {
namespace {

using testing::eventually;

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
int listenOn(std::uint16_t port) {
  // SOCK_CLOEXEC keeps a socket held by a test out of the vcamd processes it starts, so the test's
  // own close is what gives the port back.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any failure counts as taken: if socket() itself gave -1, bind fails on that descriptor and the
  // same branch returns -1. On success the caller owns the socket and must close it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first of `count` consecutive ports that are free now.
std::uint16_t freeRange(int count) {
  // A fresh seed for each call makes it unlikely that test processes running side by side probe
  // the same ports.
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The remainder is 0 to 29999, so base lies in 20000 to 49999 and adding a small count cannot
    // pass 65535.
    const auto base = static_cast<std::uint16_t>(20000 + random() % 30000);
    bool free = true;
    // Stops at the first taken port; the whole range is then dropped and a new base drawn, because
    // the ports must be consecutive.
    for (int i = 0; i < count && free; ++i) {
      const int fd = listenOn(static_cast<std::uint16_t>(base + i));
      free = fd >= 0;
      // The probe is closed at once so that the fleet, or the command under test, can bind the
      // port itself.
      if (fd >= 0) ::close(fd);
    }
    if (free) return base;
  }
  // Zero means that a hundred draws found no free range. Callers assert on it, since port 0 would
  // ask the system for an arbitrary port.
  return 0;
}

// Options for a fleet reachable on loopback only, with base as the port of its first camera and
// the defaults for everything else.
ConfigOptions fleetOptions(std::uint16_t base) {
  ConfigOptions o;
  o.host = "127.0.0.1";
  o.port = base;
  return o;
}

// A fleet served on a runtime of its own until the test ends.
class ServedFleet {
 public:
  explicit ServedFleet(std::vector<std::shared_ptr<const Config>> configs)
      : fleet_(std::move(configs), runtime_) {
    // The promise is a local that the thread uses by reference. That holds because the constructor
    // does not return before the value is set.
    std::promise<void> ready;
    auto serving = ready.get_future();
    thread_ = std::jthread([this, &ready](std::stop_token stop) {
      // The callback's bool is dropped: it only marks the moment to go on. It may run just once,
      // as a second set_value would throw.
      fleet_.Start(std::move(stop), [&ready](bool) { ready.set_value(); });
    });
    // Without this wait a test could post to a camera before the fleet has reported back from its
    // start.
    serving.wait();
  }
  ~ServedFleet() {
    // The order matters: ask Start to stop, join so that it has returned, and only then stop the
    // runtime that the fleet was built on.
    thread_.request_stop();
    thread_.join();
    runtime_->stop();
  }
  // Read from the camera's own configuration rather than worked out from the base, so a request
  // goes to the port that this camera was given.
  std::uint16_t port(std::size_t i) {
    return static_cast<std::uint16_t>(fleet_.camera(i).impl().core.config().Port);
  }
  // The body of a SOAP POST to camera i.
  std::string post(std::size_t i, std::string_view path, const std::string& body) {
    // Each post opens its own connection, so threads can call this at the same time without
    // sharing a client.
    testing::RawClient c(port(i));
    auto r = c.roundTrip("POST " + std::string(path) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    // A failed round trip and any status but 200 both come back as an empty string, which is why
    // the tests compare the result with "".
    return r && r->status == 200 ? r->body : "";
  }
  std::optional<testing::Status> status(std::size_t i) {
    return testing::readStatus(post(i, testing::kPTZPath, testing::getStatus("profile_0")));
  }

 private:
  // Declaration order is part of the design: the runtime must exist before the fleet that takes
  // it, and the thread comes last so that it is destroyed first.
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(2);
  Fleet fleet_;
  std::jthread thread_;
};

const std::string kInfo = testing::soapRequest("<GetDeviceInformation/>");

// Fifty cameras numbered from 7: the first has port 8080 and serial SN-12345678-7, the last port
// 8129 and serial SN-12345678-56.
TEST(FleetIdentity, EveryCameraIsDistinctAndTheSameFromRunToRun) {
  const auto configs = fleetConfigs(fleetOptions(8080), 50, 7);
  ASSERT_EQ(configs.size(), 50u);
  // Sets drop duplicates, so a final size of 50 proves that no two cameras share a value.
  std::set<std::string> serials, macs, references;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const Config& c = *configs[i];
    EXPECT_EQ(c.Port, 8080 + static_cast<int64_t>(i));
    EXPECT_EQ(c.DeviceInfo.SerialNumber, "SN-12345678-" + std::to_string(7 + i));
    serials.insert(c.DeviceInfo.SerialNumber);
    macs.insert(hardwareAddress(c.DeviceInfo.SerialNumber, c.Port));
    references.insert(endpointReference(c.DeviceInfo.SerialNumber, c.Port));
  }
  EXPECT_EQ(serials.size(), 50u);
  EXPECT_EQ(macs.size(), 50u);
  EXPECT_EQ(references.size(), 50u);
  // A second, independent build must give the last camera the same reference, so nothing random
  // may enter it: a client that remembers a device finds it again after a restart.
  const auto again = fleetConfigs(fleetOptions(8080), 50, 7);
  EXPECT_EQ(endpointReference(again[49]->DeviceInfo.SerialNumber, again[49]->Port),
            endpointReference(configs[49]->DeviceInfo.SerialNumber, configs[49]->Port));
}

TEST(FleetServing, EachCameraAnswersAsItselfAndKeepsItsOwnState) {
  const std::uint16_t base = freeRange(3);
  ASSERT_NE(base, 0);
  ServedFleet f(fleetConfigs(fleetOptions(base), 3, 0));
  // The closing "<" makes the match exact, so that number 1 would not be satisfied by 10. Starting
  // at "SerialNumber>" leaves the element's namespace prefix open.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(f.post(i, "/onvif/device_service", kInfo)
                  .find("SerialNumber>SN-12345678-" + std::to_string(i) + "<"),
              std::string::npos)
        << i;

  // A move on camera 0 is not seen on camera 1.
  ASSERT_NE(f.post(0, testing::kPTZPath,
                   testing::absoluteMove("profile_0", testing::panTilt("0.5", "0.25"))),
            "");
  // Polled, because the answer to a move may come before the head has arrived; both the idle state
  // and the target position must be seen.
  ASSERT_TRUE(eventually([&] {
    auto s = f.status(0);
    return s && s->panTilt == "IDLE" && s->pan == "0.5";
  }));
  auto other = f.status(1);
  ASSERT_TRUE(other);
  // Camera 1 still stands at the origin after camera 0 has gone to 0.5, 0.25.
  EXPECT_EQ(other->pan + " " + other->tilt, "0 0");

  // Nor a preset.
  ASSERT_NE(f.post(1, testing::kPTZPath, testing::setPreset("profile_0", "only-on-one")), "");
  EXPECT_NE(f.post(1, testing::kPTZPath, testing::getPresets("profile_0")).find("only-on-one"),
            std::string::npos);
  EXPECT_EQ(f.post(2, testing::kPTZPath, testing::getPresets("profile_0")).find("only-on-one"),
            std::string::npos);
}

// Eight clients on four cameras, so clients t and t + 4 contend for the same camera while the
// others run beside them.
TEST(FleetServing, ConcurrentTrafficToSeveralCameras) {
  const std::uint16_t base = freeRange(4);
  ASSERT_NE(base, 0);
  ServedFleet f(fleetConfigs(fleetOptions(base), 4, 0));
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    clients.emplace_back([&, t] {
      const auto camera = static_cast<std::size_t>(t % 4);
      for (int i = 0; i < 20; ++i) {
        // t * 20 is a multiple of ten, so only i counts: for t = 1 and i = 3, 23 % 10 gives "30"
        // and the move is 0.30. The steps run from 0.00 to 0.90.
        const std::string x = std::to_string((t * 20 + i) % 10) + "0";
        // A round counts only if the move was answered with a body and the status that follows
        // could be read.
        if (!f.post(camera, testing::kPTZPath,
                    testing::relativeMove("profile_0", testing::panTilt("0." + x, "0")))
                 .empty() &&
            f.status(camera))
          ++answered;
      }
    });
  }
  // The threads use f and answered by reference, so they must all end before the count is read and
  // the fleet goes away.
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 8 * 20);
}

// In the first case ten cameras from 65530 end at 65530 + 10 - 1 = 65539, past the last port,
// although the first port is valid by itself.
TEST(FleetCommand, TheRangeIsCheckedBeforeAnythingBinds) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"-cameras", "10", "-port", "65530"},
       "Camera ports 65530 to 65539 must be between 1 and 65535"},
      {{"-cameras", "0"}, "Number of cameras must be between 1 and 10000"},
      {{"-cameras", "10001"}, "Number of cameras must be between 1 and 10000"},
      {{"-cameras", "2", "-first-camera", "-1"}, "First camera number must not be negative"},
  };
  for (const Case& c : cases) {
    auto r = testing::runVcamd(c.args);
    EXPECT_EQ(testing::exitCode(r.status), 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // Standard output stays empty on a refusal; the message belongs on standard error alone.
    EXPECT_EQ(r.out, "");
  }
}

TEST(FleetCommand, ATakenPortInTheRangeLeavesNothingListening) {
  const std::uint16_t base = freeRange(3);
  ASSERT_NE(base, 0);
  // The middle port is held, so the first camera's port is free and the failure comes partway
  // through the range.
  const int taken = listenOn(static_cast<std::uint16_t>(base + 1));
  ASSERT_GE(taken, 0);
  auto r =
      testing::runVcamd({"-cameras", "3", "-host", "127.0.0.1", "-port", std::to_string(base)});
  ::close(taken);
  EXPECT_EQ(testing::exitCode(r.status), 1);
  EXPECT_EQ(r.out, "");
  // One line feed means one line of error for the whole fleet, not one for each camera.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("Server error: listen tcp 127.0.0.1:" + std::to_string(base + 1)),
            std::string::npos)
      << r.err;
  // Binding the first port again shows that nothing listens there once the command has exited.
  const int again = listenOn(base);
  EXPECT_GE(again, 0) << "the first camera's port was let go";
  if (again >= 0) ::close(again);
}

// The camera number and the port count up separately: number 100 goes with port 9000, 101 with
// 9001. The command must also exit by itself here, as runVcamd waits for its end.
TEST(FleetCommand, InfoListsEveryCamera) {
  auto r = testing::runVcamd({"-cameras", "3", "-first-camera", "100", "-port", "9000", "-info"});
  EXPECT_EQ(testing::exitCode(r.status), 0);
  EXPECT_EQ(r.out,
            "Fleet of 3 cameras on 0.0.0.0, ports 9000 to 9002\n"
            "  camera 100: port 9000, serial SN-12345678-100, 3 profiles, PTZ, imaging\n"
            "  camera 101: port 9001, serial SN-12345678-101, 3 profiles, PTZ, imaging\n"
            "  camera 102: port 9002, serial SN-12345678-102, 3 profiles, PTZ, imaging\n");
}

// A fleet file through the command: its groups in order on consecutive ports, each group's
// options over the command line's, and every refusal one line naming the file, line and key.
TEST(FleetCommand, TheFleetFile) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/vcamd-fleet-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto file = [&](const std::string& name, const std::string& text) {
    const std::string path = std::string(dir) + "/" + name;
    // The temporary stream is destroyed at the end of the statement, so the text is on file before
    // vcamd opens it. A repeated name is overwritten.
    std::ofstream(path) << text;
    return path;
  };
  const std::string good = file("good.toml",
                                "[[group]]\ncount = 2\nprofiles = 1\n\n"
                                "[[group]]\ncount = 1\nptz = false\nserial = \"DOME\"\n");
  // Numbers and ports run on across the groups. The second group shows three profiles again, so
  // the first group's profiles = 1 does not carry over.
  auto info = testing::runVcamd({"-fleet", good, "-port", "9100", "-first-camera", "5", "-info"});
  EXPECT_EQ(testing::exitCode(info.status), 0) << info.err;
  EXPECT_EQ(info.out,
            "Fleet of 3 cameras on 0.0.0.0, ports 9100 to 9102\n"
            "  camera 5: port 9100, serial SN-12345678-5, 1 profile, PTZ, imaging\n"
            "  camera 6: port 9101, serial SN-12345678-6, 1 profile, PTZ, imaging\n"
            "  camera 7: port 9102, serial DOME-7, 3 profiles, imaging\n");

  struct Case {
    std::string text;
    int status;
    std::string error;  // after the path
  };
  // Status 2 goes with a file that cannot be taken as written, such as an unknown key or a wrong
  // type; status 1 with a value that reads well but is out of range. The fault is on the third
  // line of each text, hence ":3:".
  const std::vector<Case> cases = {
      {"[[group]]\ncount = 2\ncolour = 1\n", 2, ":3: unknown key \"colour\""},
      {"[[group]]\ncount = 2\nptz = 1\n", 2, ":3: key \"ptz\" must be a boolean"},
      {"[[group]]\ncount = 2\nmotion = \"45x\"\n", 2,
       ":3: key \"motion\": invalid value \"45x\" for flag -motion: parse error"},
      {"[[group]]\ncount = 2\nprofiles = 11\n", 1,
       ":3: key \"profiles\": Number of profiles must be between 1 and 10"},
      {"[[group]]\ncount = 2\nptz-motion = \"jerky\"\n", 1,
       ":3: key \"ptz-motion\": PTZ motion must be instant or physical"},
      {"[[group]]\ncount = 2\nport = 9000\n", 2,
       ":3: key \"port\" is set for the whole fleet, not a group"},
  };
  for (const Case& c : cases) {
    const std::string path = file("bad.toml", c.text);
    auto r = testing::runVcamd({"-fleet", path});
    EXPECT_EQ(testing::exitCode(r.status), c.status) << c.text;
    // Compared whole, so neither a time stamp nor a usage text may surround the line.
    EXPECT_EQ(r.err, path + c.error + "\n");
    EXPECT_EQ(r.out, "");
  }
  auto both = testing::runVcamd({"-fleet", good, "-cameras", "3"});
  EXPECT_EQ(testing::exitCode(both.status), 2);
  EXPECT_EQ(both.err, "-fleet and -cameras are not given together: the file counts the cameras\n");
  std::filesystem::remove_all(dir);
}

TEST(FleetCommand, RequestLinesCarryTheCameraNumber) {
  const std::uint16_t base = freeRange(2);
  ASSERT_NE(base, 0);
  testing::Process p({"-cameras", "2", "-first-camera", "40", "-host", "127.0.0.1", "-port",
                      std::to_string(base), "-verbose"});
  // Waiting for the ready line keeps the client below from connecting before the ports listen.
  ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
  EXPECT_NE(p.out.find("🎥 ONVIF fleet of 2 cameras on 127.0.0.1, ports " + std::to_string(base) +
                       " to " + std::to_string(base + 1) + "\n"),
            std::string::npos)
      << p.out;
  // The second port belongs to camera 40 + 1 = 41, the number expected in the log line.
  testing::RawClient c(static_cast<std::uint16_t>(base + 1));
  ASSERT_TRUE(c.roundTrip("POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          std::to_string(kInfo.size()) + "\r\n\r\n" + kInfo));
  // The log line comes through a pipe and may arrive after the HTTP answer, so it has to be waited
  // for.
  ASSERT_TRUE(p.readStderrUntil("GetDeviceInformation 200")) << p.err;
  // The leading ^ ties the match to the very start of standard error, so nothing may be logged
  // before this request. The client's port is picked by the system and left open.
  EXPECT_THAT(p.err, ::testing::ContainsRegex(
                         "^[0-9/]{10} [0-9:]{8} camera 41: 127\\.0\\.0\\.1:[0-9]+ POST "
                         "/onvif/device_service GetDeviceInformation 200"));
  p.signal(SIGTERM);
  // Exit code 0 means that SIGTERM was handled; a process killed by the signal would give -1 here.
  EXPECT_EQ(testing::exitCode(p.wait()), 0);
}

TEST(FleetCommand, TooFewDescriptorsForTheListenersIsOneLine) {
  // Soft and hard limit are equal, so an unprivileged child cannot raise its own. An eighth of 256
  // is 32, short of the 132 needed, and 132 * 8 = 1056 is the limit the message asks for.
  const rlimit nofile{256, 256};
  testing::Process p({"-cameras", "100", "-host", "127.0.0.1", "-port", "30000"}, "vcamd", &nofile);
  // wait() also drains both pipes, so it has to come before the checks of out and err.
  EXPECT_EQ(testing::exitCode(p.wait()), 1);
  EXPECT_EQ(p.out, "");
  EXPECT_THAT(p.err, ::testing::MatchesRegex(
                         "[0-9/]{10} [0-9:]{8} Server error: too few descriptors for 100 cameras: "
                         "their listeners need 132 of the eighth of the limit kept for the process "
                         "\\(256\\); raise the limit \\(ulimit -n\\) to at least 1056\n"));
}

}  // namespace
}  // namespace vcam::cli
