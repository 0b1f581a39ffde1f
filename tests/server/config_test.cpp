#include <gtest/gtest.h>

#include "server/config.h"
#include "support/golden.h"
#include "support/profiles.h"

namespace vcam {
namespace {

TEST(DefaultConfig, CallsShareNothing) {
  Config a = DefaultConfig();
  a.Profiles[0].PTZ->Presets[1].Position.Pan = 99;
  a.Profiles[2].PTZ->NodeToken = "changed";
  a.Profiles[1].Name = "changed";
  a.Profiles.pop_back();

  const Config b = DefaultConfig();
  ASSERT_EQ(b.Profiles.size(), 3u);
  EXPECT_EQ(b.Profiles[0].PTZ->Presets[1].Position.Pan, -45);
  EXPECT_EQ(b.Profiles[2].PTZ->NodeToken, "ptz_node_2");
  EXPECT_EQ(b.Profiles[1].Name, "Wide Angle Camera");
}

TEST(DefaultConfig, TopLevelFields) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.Host, "0.0.0.0");
  EXPECT_EQ(c.Port, 8080);
  EXPECT_EQ(c.BasePath, "/onvif");
  EXPECT_EQ(c.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.DeviceInfo.Manufacturer, "Corvix");
  EXPECT_EQ(c.DeviceInfo.Model, "Virtual Multi-Lens Camera");
  EXPECT_EQ(c.DeviceInfo.FirmwareVersion, "1.0.0");
  EXPECT_EQ(c.DeviceInfo.SerialNumber, "SN-12345678");
  EXPECT_EQ(c.DeviceInfo.HardwareID, "HW-87654321");
  EXPECT_EQ(c.Username, "admin");
  EXPECT_EQ(c.Password, "");  // authentication stays off until a password is set
  EXPECT_TRUE(c.SupportPTZ);
  EXPECT_TRUE(c.SupportImaging);
  EXPECT_FALSE(c.SupportEvents);
}

TEST(DefaultConfig, Guarantees) {
  const Config c = DefaultConfig();
  ASSERT_EQ(c.Profiles.size(), 3u);
  testing::expectProfileGuarantees(c);
  // The wide-angle lens has no head; the other two do.
  EXPECT_TRUE(c.Profiles[0].PTZ);
  EXPECT_FALSE(c.Profiles[1].PTZ);
  EXPECT_TRUE(c.Profiles[2].PTZ);
}

// The head speeds reach no answer, so they are checked here; the rest of the table is pinned by
// what clients see of it and by the -info golden.
TEST(DefaultConfig, Answers) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.Profiles[0].PTZ->DefaultSpeed.Pan, 0.5);
  EXPECT_EQ(c.Profiles[2].PTZ->DefaultSpeed.Zoom, 0.3);
  EXPECT_EQ(c.Profiles[0].PTZ->ZoomRange.Max, 1);
  EXPECT_EQ(c.Profiles[2].PTZ->ZoomRange.Max, 3);
  EXPECT_EQ(testing::profileAnswers(c), testing::golden("answers_default_config.txt"));
}

}  // namespace
}  // namespace vcam
