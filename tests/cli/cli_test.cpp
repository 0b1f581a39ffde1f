// Runs the built vcamd and checks what it writes where, and how it exits.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cli/process.h"
#include "http/client.h"
#include "support/golden.h"

namespace vcam::testing {
namespace {

const std::string kLogPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Cli, HelpPrintsUsageAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    const Result r = runVcamd({"-port", "1", h, "-nope"});
    EXPECT_EQ(exitCode(r.status), 0) << h;
    EXPECT_EQ(r.out, "") << h;
    EXPECT_EQ(r.err, golden("usage.txt")) << h;
  }
}

TEST(Cli, UsageNamesTheInvocation) {
  const Result r = runVcamd({"-h"}, "/opt/bin/cam");
  EXPECT_THAT(r.err, ::testing::HasSubstr("Usage: /opt/bin/cam [options]\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("\n  /opt/bin/cam -info\n\n"));
  // Without an invocation name the usage still reads naturally.
  EXPECT_EQ(runVcamd({"-h"}, "").err, golden("usage.txt"));
}

TEST(Cli, OptionErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-info", "--quiet=1"}, "flag provided but not defined: -quiet"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-info", "-host"}, "flag needs an argument: -host"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-profiles=3.0"}, "invalid value \"3.0\" for flag -profiles: parse error"},
      {{"-port", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port=\x01\xff"}, "invalid value \"\\x01\\xff\" for flag -port: parse error"},
      {{"-ptz=no"}, "invalid boolean value \"no\" for -ptz: parse error"},
      {{"-events="}, "invalid boolean value \"\" for -events: parse error"},
  };
  const std::string usage = golden("usage.txt");
  for (const auto& [args, message] : cases) {
    const Result r = runVcamd(args);
    EXPECT_EQ(exitCode(r.status), 2) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, message + "\n" + usage);
  }
}

// The report shows the port, so it is where the parsed integer can be seen.
TEST(Cli, IntegerForms) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-port", "0x1F90"}, "0.0.0.0:8080"}, {{"-port=0o17620"}, "0.0.0.0:8080"},
      {{"-port", "017620"}, "0.0.0.0:8080"}, {{"-port", "+8080"}, "0.0.0.0:8080"},
      {{"--port", "9000"}, "0.0.0.0:9000"},  {{"-port=1", "--port=2", "-port", "3"}, "0.0.0.0:3"},
      {{"-port", "-5"}, "0.0.0.0:-5"},  // used unchanged, not validated
      {{"-host", "-x"}, "-x:8080"},     // the next argument, even with a dash
  };
  for (const auto& [args, address] : cases) {
    std::vector<std::string> all = args;
    all.push_back("-info");
    const Result r = runVcamd(all);
    EXPECT_EQ(exitCode(r.status), 0) << address;
    EXPECT_THAT(r.out, ::testing::HasSubstr("\nServer Address: " + address + "\n")) << address;
  }
}

TEST(Cli, ParsingStops) {
  struct Case {
    std::vector<std::string> args;
    std::string ptzLine;
  };
  const Case cases[] = {
      {{"-info", "-ptz", "false", "-ptz=false"}, "  PTZ: true\n"},  // stops at "false"
      {{"-info", "-ptz=false"}, "  PTZ: false\n"},
      {{"-info", "--", "-ptz=false"}, "  PTZ: true\n"},
      {{"-info", "-", "-ptz=false"}, "  PTZ: true\n"},
      {{"-info", "extra", "-nope"}, "  PTZ: true\n"},
  };
  for (const Case& c : cases) {
    const Result r = runVcamd(c.args);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_THAT(r.out, ::testing::HasSubstr("\nCapabilities:\n" + c.ptzLine));
  }
}

TEST(Cli, VersionComesFirst) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"-profiles", "0", "-version"}, {"-version", "-info"}, {"--version=t"}}) {
    const Result r = runVcamd(args);
    EXPECT_EQ(exitCode(r.status), 0);
    EXPECT_EQ(r.out, "vcamd version 1.0.0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, ProfileCountOutOfRange) {
  const std::regex logged(kLogPrefix + "Number of profiles must be between 1 and 10\n");
  for (const auto& args : std::vector<std::vector<std::string>>{{"-profiles", "0"},
                                                                {"-profiles", "11"},
                                                                {"-profiles", "-1"},
                                                                {"-info", "-profiles=11"}}) {
    const Result r = runVcamd(args);
    EXPECT_EQ(exitCode(r.status), 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_TRUE(std::regex_match(r.err, logged)) << r.err;
  }
}

TEST(Cli, PTZMotionOutOfRange) {
  const std::regex logged(kLogPrefix + "PTZ motion must be instant or physical\n");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-ptz-motion", "fast"}, {"-ptz-motion="}, {"-ptz-motion", "Physical"}}) {
    const Result r = runVcamd(args);
    EXPECT_EQ(exitCode(r.status), 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(std::regex_match(r.err, logged)) << r.err;
  }
}

TEST(Cli, InfoReports) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-info"}, "info_default.txt"},
      {{"-info", "-profiles", "10"}, "info_profiles10.txt"},
  };
  for (const auto& [args, file] : cases) {
    const Result r = runVcamd(args);
    EXPECT_EQ(exitCode(r.status), 0) << file;
    EXPECT_EQ(r.out, golden(file) + "\n") << file;
    EXPECT_EQ(r.err, "") << file;
  }
}

TEST(Cli, InfoWithOneProfile) {
  const Result r = runVcamd({"-info", "-profiles", "1", "-manufacturer", "Acme", "-model", "Z"});
  EXPECT_EQ(exitCode(r.status), 0);
  EXPECT_THAT(r.out, ::testing::HasSubstr("Device: Acme Z\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("\nProfiles (1):\n  [1] Main Camera - High Quality "
                                          "(profile_0)\n"));
}

// What a serving run writes from its start until the ready line, on 127.0.0.1 with any free port.
std::string servingOutput(bool ptz = true, bool imaging = true, const std::string& port = "0") {
  const std::string addr = "127.0.0.1:" + port;
  return golden("banner.txt") + "🎥 ONVIF Server starting on " + addr + "\n" +
         "📡 Device Service: http://" + addr + "/onvif/device_service\n" +
         "🎬 Media Service: http://" + addr + "/onvif/media_service\n" +
         (ptz ? "🎮 PTZ Service: http://" + addr + "/onvif/ptz_service\n" : "") +
         (imaging ? "📷 Imaging Service: http://" + addr + "/onvif/imaging_service\n" : "") +
         "\n🌐 Virtual Camera Profiles:\n"
         "   [1] Main Camera - High Quality - rtsp://127.0.0.1:8554/stream0 (1920x1080 @ 30fps)\n"
         "   [2] Wide Angle Camera - rtsp://127.0.0.1:8554/stream1 (1280x720 @ 30fps)\n"
         "   [3] Telephoto Camera - rtsp://127.0.0.1:8554/stream2 (1920x1080 @ 25fps)\n"
         "\n✅ Server is ready!\n\n";
}

const std::string kStopLines =
    "\n🛑 Received interrupt signal, shutting down...\n"
    "\n🛑 Shutting down server...\n"
    "✅ Server stopped\n";

TEST(Cli, BannerBytes) {
  Process p({"-host", "127.0.0.1", "-port", "0"});
  // Signals are only taken over once serving starts, so wait for that before stopping it.
  ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
  EXPECT_EQ(p.out.substr(0, golden("banner.txt").size()), golden("banner.txt"));
  p.signal(SIGTERM);
  EXPECT_EQ(exitCode(p.wait()), 0);
}

TEST(Cli, StopsOnSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Process p({"-host", "127.0.0.1", "-port", "0"});
    ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
    EXPECT_EQ(p.out, servingOutput());
    p.signal(sig);
    EXPECT_EQ(exitCode(p.wait()), 0);
    EXPECT_EQ(p.out, servingOutput() + kStopLines);
    EXPECT_EQ(p.err, "");
  }
}

// Started with a soft descriptor limit below the hard one, vcamd serves under the hard one.
TEST(Cli, RaisesTheDescriptorLimit) {
  const rlimit nofile{256, 4096};
  Process p({"-host", "127.0.0.1", "-port", "0"}, "vcamd", &nofile);
  ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +4096 +4096 +files *"));
  p.signal(SIGTERM);
  EXPECT_EQ(exitCode(p.wait()), 0);
}

// `vcamd | tee` with tee gone: the shutdown lines fail to write, and the stop still completes.
TEST(Cli, StopsWhenStandardOutputHasNoReader) {
  Process p({"-host", "127.0.0.1", "-port", "0"});
  ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
  p.closeStdout();
  p.signal(SIGTERM);
  const int status = p.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(exitCode(status), 0);
  EXPECT_EQ(p.err, "");
}

TEST(Cli, SecondSignalDuringThePauseChangesNothing) {
  Process p({"-host", "127.0.0.1", "-port", "0", "-ptz=false", "-imaging=false"});
  ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
  EXPECT_EQ(p.out, servingOutput(false, false));
  p.signal(SIGINT);
  if (!p.readStdoutUntil("shutting down...\n")) {
    const int status = p.wait();
    FAIL() << "ended before the interrupt line, wait status " << status << "\n" << p.out << p.err;
  }
  p.signal(SIGINT);
  p.signal(SIGTERM);
  EXPECT_EQ(exitCode(p.wait()), 0);
  EXPECT_EQ(p.out, servingOutput(false, false) + kStopLines);
}

// A listening socket on 127.0.0.1, to collide with.
struct PortHolder {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::string port;
  PortHolder() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 1) != 0) {
      ADD_FAILURE() << "could not hold a port on 127.0.0.1";
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
  }
  ~PortHolder() { close(fd); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
};

// No banner, no start-up line, no "ready": the one error line and status 1, without a signal.
// Were the process to wait for one, wait() would never return.
TEST(Cli, ListenFailureIsOneLineAndStatusOne) {
  PortHolder held;
  ASSERT_FALSE(held.port.empty());
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the listen error's text after "Server error: "
  };
  const Case cases[] = {
      {{"-host", "127.0.0.1", "-port", held.port},
       "listen tcp 127.0.0.1:" + held.port + ": bind: address already in use"},
      {{"-host", "127.0.0.1", "-port", "65536"}, "listen tcp: address 65536: invalid port"},
      {{"-host", "127.0.0.1", "-port", "-1"}, "listen tcp: address -1: invalid port"},
      {{"-host", "127.0.0.1", "-port", "0x7fffffffffffffff"},
       "listen tcp: address 9223372036854775807: invalid port"},
      {{"-host", "192.0.2.1", "-port", "0"},
       "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& tc : cases) {
    const std::string what = tc.args[1] + " " + tc.args[3];
    Process p(tc.args);
    const int status = p.wait();
    EXPECT_TRUE(WIFEXITED(status)) << what << ": wait status " << status;
    EXPECT_EQ(exitCode(status), 1) << what;
    EXPECT_EQ(p.out, "") << what;
    constexpr std::size_t kStampSize = sizeof "2006/01/02 15:04:05 " - 1;
    ASSERT_GE(p.err.size(), kStampSize) << what << ": " << p.err;
    EXPECT_TRUE(std::regex_match(p.err.substr(0, kStampSize), std::regex(kLogPrefix))) << p.err;
    EXPECT_EQ(p.err.substr(kStampSize), "Server error: " + tc.error + "\n") << what;
  }
}

// -verbose reaches the log: the answer's line on standard error with the log's stamp, where every
// logged line goes, and nothing of it on standard output.
TEST(Cli, VerboseLogsEachRequestOnStandardError) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  close(probe);
  const std::uint16_t port = ntohs(addr.sin_port);

  Process p({"-host", "127.0.0.1", "-port", std::to_string(port), "-verbose"});
  ASSERT_TRUE(p.readStdoutUntil("\n✅ Server is ready!\n\n")) << p.out << p.err;
  EXPECT_EQ(p.err, "");
  RawClient c(port);
  auto r = c.roundTrip("GET /onvif/snapshot?profile=profile_0 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  ASSERT_TRUE(p.readStderrUntil(" us\n")) << p.out << p.err;
  const std::string line = p.err;
  EXPECT_TRUE(std::regex_match(
      line, std::regex(kLogPrefix + "127\\.0\\.0\\.1:\\d+ GET /onvif/snapshot - 200 - " +
                       std::to_string(r->raw.size()) + " B \\d+ us\n")))
      << line;
  p.signal(SIGINT);
  EXPECT_EQ(exitCode(p.wait()), 0);
  EXPECT_EQ(p.err, line);
  EXPECT_EQ(p.out.find("/onvif/snapshot -"), std::string::npos) << p.out;
}

}  // namespace
}  // namespace vcam::testing
