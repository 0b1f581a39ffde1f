#include <dlfcn.h>
#include <gtest/gtest.h>

#include "server/impl.h"
#include "support/serving.h"

namespace vcam {
namespace {

ProfileConfig profile(std::string token, std::string source, bool head) {
  ProfileConfig p;
  p.Token = std::move(token);
  p.VideoSource.Token = std::move(source);
  if (head) p.PTZ = PTZConfig{};
  return p;
}

std::shared_ptr<const Config> withProfiles(std::vector<ProfileConfig> profiles,
                                           std::string host = "0.0.0.0") {
  auto c = std::make_shared<Config>(DefaultConfig());
  c->Host = std::move(host);
  c->Profiles = std::move(profiles);
  return c;
}

TEST(New, WithoutConfigUsesDefaults) {
  const auto before = std::chrono::system_clock::now();
  const auto s = New();
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(s->impl().core.config().Profiles.size(), 3u);
  ASSERT_EQ(s->impl().core.streams().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const StreamConfig& st = s->impl().core.streams().at("profile_" + std::to_string(i));
    EXPECT_EQ(st.ProfileToken, "profile_" + std::to_string(i));
    EXPECT_EQ(st.RTSPPath, "/stream" + std::to_string(i));
    EXPECT_EQ(st.StreamURI, "rtsp://localhost:8554/stream" + std::to_string(i));
  }
  ASSERT_EQ(s->impl().ptz.heads().size(), 2u);
  for (const char* token : {"profile_0", "profile_2"}) {
    const PTZState p = s->impl().ptz.heads().at(token);
    EXPECT_EQ(p.Position.Pan, 0);
    EXPECT_EQ(p.Position.Tilt, 0);
    EXPECT_EQ(p.Position.Zoom, 0);
    EXPECT_FALSE(p.Moving || p.PanMoving || p.TiltMoving || p.ZoomMoving);
    EXPECT_GE(p.LastUpdate, before);
    EXPECT_LE(p.LastUpdate, after);
  }
  EXPECT_EQ(s->impl().imaging.sources().size(), 3u);
  for (const char* token : {"video_source_0", "video_source_1", "video_source_2"}) {
    const ImagingState st = s->impl().imaging.sources().at(token);
    EXPECT_EQ(st.Brightness, 50);
    EXPECT_EQ(st.IrCutFilter, "AUTO");
    EXPECT_EQ(st.Focus.CurrentPos, 0.5);
  }
}

TEST(New, SharesTheCallersConfig) {
  const auto config = withProfiles({});
  EXPECT_EQ(&New(config)->impl().core.config(), config.get());
}

TEST(New, AdvertisedHostInStreamAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "localhost"},
      {"", "localhost"},
      {"192.0.2.10", "192.0.2.10"},
      {"127.0.0.1", "127.0.0.1"},
      {"camera.example", "camera.example"},
      {"0.0.0.0 ", "0.0.0.0 "},  // only the exact text is replaced
  };
  for (const auto& [host, advertised] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(advertisedHost(host), advertised);
    const auto s = New(withProfiles({profile("a", "v", false)}, host));
    EXPECT_EQ(s->impl().core.streams().at("a").StreamURI, "rtsp://" + advertised + ":8554/stream0");
  }
}

TEST(New, StreamPathsFollowPositionNotToken) {
  const auto s = New(withProfiles({profile("profile_7", "v", false), profile("x", "v", false)}));
  EXPECT_EQ(s->impl().core.streams().at("profile_7").RTSPPath, "/stream0");
  EXPECT_EQ(s->impl().core.streams().at("x").RTSPPath, "/stream1");
}

TEST(New, PTZStateOnlyForHeadsWhateverSupportPTZ) {
  auto config = std::make_shared<Config>(*withProfiles(
      {profile("a", "v0", true), profile("b", "v1", false), profile("c", "v2", true)}));
  config->SupportPTZ = false;
  const auto s = New(config);
  EXPECT_EQ(s->impl().ptz.heads().size(), 2u);
  EXPECT_TRUE(s->impl().ptz.heads().contains("a"));
  EXPECT_FALSE(s->impl().ptz.heads().contains("b"));
  EXPECT_TRUE(s->impl().ptz.heads().contains("c"));
}

TEST(New, SharedVideoSourceHasOneImagingState) {
  const auto s = New(withProfiles(
      {profile("a", "shared", false), profile("b", "shared", true), profile("c", "own", false)}));
  EXPECT_EQ(s->impl().imaging.sources().size(), 2u);
  EXPECT_TRUE(s->impl().imaging.sources().contains("shared"));
  EXPECT_TRUE(s->impl().imaging.sources().contains("own"));
}

TEST(New, DuplicateTokensKeepTheLaterProfile) {
  // The later profile wins the stream record; a later profile without a head leaves the earlier
  // head's state in place.
  const auto s = New(withProfiles(
      {profile("dup", "v0", true), profile("other", "v1", false), profile("dup", "v2", false)}));
  ASSERT_EQ(s->impl().core.streams().size(), 2u);
  EXPECT_EQ(s->impl().core.streams().at("dup").RTSPPath, "/stream2");
  EXPECT_EQ(s->impl().core.streams().at("dup").StreamURI, "rtsp://localhost:8554/stream2");
  EXPECT_EQ(s->impl().ptz.heads().size(), 1u);
  EXPECT_TRUE(s->impl().ptz.heads().contains("dup"));
  EXPECT_EQ(s->impl().imaging.sources().size(), 3u);
}

TEST(New, WithoutRtspNothingOfGStreamerStarts) {
  Config c = DefaultConfig();
  c.RTSPPort = 9554;
  testing::Serving serving(c);
  EXPECT_EQ(serving.server().impl().video, nullptr);
  EXPECT_NE(serving.output().find("rtsp://127.0.0.1:9554/stream0"), std::string::npos);
  // The video module is not even loaded, so nothing of GStreamer or GLib is mapped.
  EXPECT_EQ(dlopen("libgstreamer-1.0.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen("libglib-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(New, EmptyProfileList) {
  const auto s = New(withProfiles({}));
  EXPECT_TRUE(s->impl().core.streams().empty());
  EXPECT_TRUE(s->impl().ptz.heads().empty());
  EXPECT_TRUE(s->impl().imaging.sources().empty());
}

}  // namespace
}  // namespace vcam
