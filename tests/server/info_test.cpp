#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/server.h"
#include "support/golden.h"

namespace vcam {
namespace {

using testing::golden;

TEST(ServerInfo, DefaultConfig) { EXPECT_EQ(New()->ServerInfo(), golden("info_default.txt")); }

TEST(ServerInfo, NoProfiles) {
  auto c = std::make_shared<Config>(DefaultConfig());
  c->Profiles.clear();
  c->Host = "";
  c->Port = 0;
  c->BasePath = "";
  c->SupportPTZ = false;
  c->SupportEvents = true;
  EXPECT_EQ(New(c)->ServerInfo(),
            "ONVIF Server Configuration\n"
            "==========================\n"
            "Device: Corvix Virtual Multi-Lens Camera\n"
            "Firmware: 1.0.0\n"
            "Serial: SN-12345678\n"
            "\n"
            "Server Address: :0\n"
            "Base Path: \n"
            "\n"
            "Profiles (0):\n"
            "\n"
            "Capabilities:\n"
            "  PTZ: false\n"
            "  Imaging: true\n"
            "  Events: true\n");
}

TEST(ServerInfo, DuplicateTokensShowTheLaterStream) {
  Config c;
  c.Host = "192.0.2.10";
  c.Port = 80;
  c.BasePath = "/x";
  c.DeviceInfo = {"M", "X", "f", "s", "h"};
  ProfileConfig a;
  a.Token = "dup";
  a.Name = "First";
  a.VideoEncoder = {"JPEG", {640, 480}, 1, 5, 1, 1};
  a.PTZ = PTZConfig{};
  ProfileConfig b = a;
  b.Name = "Second";
  b.PTZ.reset();
  c.Profiles = {a, b};
  EXPECT_EQ(New(std::make_shared<const Config>(c))->ServerInfo(),
            "ONVIF Server Configuration\n"
            "==========================\n"
            "Device: M X\n"
            "Firmware: f\n"
            "Serial: s\n"
            "\n"
            "Server Address: 192.0.2.10:80\n"
            "Base Path: /x\n"
            "\n"
            "Profiles (2):\n"
            "  [1] First (dup)\n"
            "      Video: 640x480 @ 5fps (JPEG)\n"
            "      RTSP: rtsp://192.0.2.10:8554/stream1\n"
            "      PTZ: Enabled\n"
            "  [2] Second (dup)\n"
            "      Video: 640x480 @ 5fps (JPEG)\n"
            "      RTSP: rtsp://192.0.2.10:8554/stream1\n"
            "\n"
            "Capabilities:\n"
            "  PTZ: false\n"
            "  Imaging: false\n"
            "  Events: false\n");
}

TEST(ServerInfo, Ipv6HostsInBrackets) {
  const struct {
    std::string host, address, rtsp;
  } cases[] = {
      {"::", "[::]:8080", "rtsp://localhost:8554/stream0"},  // a wildcard, as 0.0.0.0
      {"::1", "[::1]:8080", "rtsp://[::1]:8554/stream0"},
      {"[::1]", "[::1]:8080", "rtsp://[::1]:8554/stream0"},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<Config>(DefaultConfig());
    config->Host = c.host;
    const std::string info = New(config)->ServerInfo();
    EXPECT_NE(info.find("\nServer Address: " + c.address + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("      RTSP: " + c.rtsp + "\n"), std::string::npos) << info;
  }
}

}  // namespace
}  // namespace vcam
