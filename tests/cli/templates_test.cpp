#include "cmd/templates.h"

#include <gtest/gtest.h>

#include "server/server.h"
#include "support/golden.h"
#include "support/profiles.h"

namespace vcam::cli {
namespace {

// Two profiles describe the same camera: name, picture, encoder, snapshot and zoom range.
void expectSameCamera(const ProfileConfig& a, const ProfileConfig& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.VideoSource.Resolution.Width, b.VideoSource.Resolution.Width);
  EXPECT_EQ(a.VideoSource.Resolution.Height, b.VideoSource.Resolution.Height);
  EXPECT_EQ(a.VideoSource.Framerate, b.VideoSource.Framerate);
  EXPECT_EQ(a.VideoEncoder.Bitrate, b.VideoEncoder.Bitrate);
  EXPECT_EQ(a.VideoEncoder.Quality, b.VideoEncoder.Quality);
  EXPECT_EQ(a.Snapshot.Quality, b.Snapshot.Quality);
  ASSERT_EQ(a.PTZ.has_value(), b.PTZ.has_value());
  if (a.PTZ) {
    EXPECT_EQ(a.PTZ->ZoomRange.Max, b.PTZ->ZoomRange.Max);
  }
}

Config build(int64_t profiles, bool ptz = true) {
  ConfigOptions o;
  o.profiles = profiles;
  o.ptz = ptz;
  return buildConfig(o);
}

TEST(BuildConfig, TopLevelFieldsFromOptions) {
  ConfigOptions o;
  o.host = "192.0.2.1";
  o.port = 9000;
  o.username = "";
  o.password = "secret";
  o.manufacturer = "Maker";
  o.model = "Model";
  o.firmware = "2.0";
  o.serial = "SN";
  o.profiles = 1;
  o.ptz = false;
  o.imaging = false;
  o.events = true;
  o.verbose = true;
  const Config c = buildConfig(o);
  EXPECT_EQ(c.Host, "192.0.2.1");
  EXPECT_EQ(c.Port, 9000);
  EXPECT_EQ(c.BasePath, "/onvif");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.DeviceInfo.Manufacturer, "Maker");
  EXPECT_EQ(c.DeviceInfo.Model, "Model");
  EXPECT_EQ(c.DeviceInfo.FirmwareVersion, "2.0");
  EXPECT_EQ(c.DeviceInfo.SerialNumber, "SN");
  EXPECT_EQ(c.DeviceInfo.HardwareID, "HW-87654321");
  EXPECT_EQ(c.Username, "");  // stored as given: no default substituted
  EXPECT_EQ(c.Password, "secret");
  EXPECT_FALSE(c.SupportPTZ);
  EXPECT_FALSE(c.SupportImaging);
  EXPECT_TRUE(c.SupportEvents);
  EXPECT_TRUE(c.Verbose);
  EXPECT_EQ(c.Profiles.size(), 1u);
}

// Past the table's ten rows too, and with no profile at all.
TEST(BuildConfig, GuaranteesForEveryCount) {
  for (int64_t n : {0, 1, 3, 10, 11, 25}) {
    SCOPED_TRACE(n);
    const Config c = build(n);
    EXPECT_EQ(c.Profiles.size(), static_cast<std::size_t>(n));
    testing::expectProfileGuarantees(c);
    for (const ProfileConfig& p : c.Profiles) {
      EXPECT_EQ(p.VideoSource.Name, p.Name);
      if (!p.PTZ) continue;
      // The command numbers every preset token with its profile.
      const std::string n = p.Token.substr(std::string("profile_").size());
      for (std::size_t k = 0; k < p.PTZ->Presets.size(); ++k)
        EXPECT_EQ(p.PTZ->Presets[k].Token, "preset_" + n + "_" + std::to_string(k));
    }
  }
}

// Profile i + 10 is profile i again in everything but the number in its tokens.
TEST(BuildConfig, RowsRepeatEveryTen) {
  const Config c = build(25);
  for (std::size_t i = 10; i < c.Profiles.size(); ++i) {
    SCOPED_TRACE(i);
    const ProfileConfig& p = c.Profiles[i];
    const ProfileConfig& row = c.Profiles[i % 10];
    expectSameCamera(p, row);
    if (!p.PTZ) continue;
    EXPECT_EQ(p.PTZ->DefaultSpeed.Pan, row.PTZ->DefaultSpeed.Pan);
    ASSERT_EQ(p.PTZ->Presets.size(), row.PTZ->Presets.size());
    for (std::size_t k = 0; k < p.PTZ->Presets.size(); ++k) {
      EXPECT_EQ(p.PTZ->Presets[k].Name, row.PTZ->Presets[k].Name);
      EXPECT_EQ(p.PTZ->Presets[k].Position.Zoom, row.PTZ->Presets[k].Position.Zoom);
    }
  }
}

TEST(BuildConfig, PTZOffMeansNoHeads) {
  const Config on = build(10);
  std::size_t heads = 0;
  for (const ProfileConfig& p : on.Profiles) heads += p.PTZ ? 1 : 0;
  EXPECT_EQ(heads, 6u);  // as the -info report of ten profiles shows
  for (const ProfileConfig& p : build(10, false).Profiles) EXPECT_FALSE(p.PTZ) << p.Token;
}

// Stream paths are numbered by the profile's place, and the tokens by the same number.
TEST(BuildConfig, StreamPathsFollowTheProfileIndex) {
  const std::string info = New(std::make_shared<const Config>(build(12)))->ServerInfo();
  std::size_t at = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    at = info.find("(profile_" + n + ")\n", at);
    ASSERT_NE(at, std::string::npos) << n;
    const std::size_t next = info.find("  [", at);
    EXPECT_NE(info.substr(at, next - at).find("RTSP: rtsp://localhost:8554/stream" + n + "\n"),
              std::string::npos)
        << n;
  }
}

// What clients see of the ten rows: every value of the table that reaches an answer. The -info
// goldens pin the rest of the visible result.
TEST(BuildConfig, AnswersOfTenProfiles) {
  EXPECT_EQ(testing::profileAnswers(build(10)), testing::golden("answers_command_profiles10.txt"));
}

// The library's default camera is the command's default one, but for the first source's name
// and the heads' speeds and presets.
TEST(BuildConfig, DefaultsAgreeWithTheLibrary) {
  const Config command = buildConfig({});
  const Config library = DefaultConfig();
  ASSERT_EQ(command.Profiles.size(), library.Profiles.size());
  for (std::size_t i = 0; i < command.Profiles.size(); ++i) {
    SCOPED_TRACE(i);
    const ProfileConfig& a = command.Profiles[i];
    const ProfileConfig& b = library.Profiles[i];
    EXPECT_EQ(a.Token, b.Token);
    expectSameCamera(a, b);
  }
  EXPECT_EQ(command.Host, library.Host);
  EXPECT_EQ(command.Port, library.Port);
  EXPECT_EQ(command.Username, library.Username);
  EXPECT_EQ(command.Password, library.Password);
  EXPECT_EQ(command.DeviceInfo.Manufacturer, library.DeviceInfo.Manufacturer);
  EXPECT_EQ(command.DeviceInfo.Model, library.DeviceInfo.Model);
  EXPECT_EQ(command.DeviceInfo.FirmwareVersion, library.DeviceInfo.FirmwareVersion);
  EXPECT_EQ(command.DeviceInfo.SerialNumber, library.DeviceInfo.SerialNumber);
  EXPECT_EQ(command.DeviceInfo.HardwareID, library.DeviceInfo.HardwareID);
  EXPECT_EQ(command.SupportPTZ, library.SupportPTZ);
  EXPECT_EQ(command.SupportImaging, library.SupportImaging);
  EXPECT_EQ(command.SupportEvents, library.SupportEvents);
  EXPECT_EQ(command.Verbose, library.Verbose);
  EXPECT_EQ(command.PTZMotion, library.PTZMotion);
}

TEST(BuildConfig, PTZMotionFromItsOption) {
  for (const auto& [text, mode] : {std::pair{"instant", PTZMotionMode::Instant},
                                   std::pair{"physical", PTZMotionMode::Physical}}) {
    ConfigOptions o;
    o.ptzMotion = text;
    EXPECT_EQ(buildConfig(o).PTZMotion, mode) << text;
  }
}

}  // namespace
}  // namespace vcam::cli
