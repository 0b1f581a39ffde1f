// The media operations that describe the device's configurations: capabilities, one profile, the
// source and encoder configurations, the encoder options, the audio lists and the guaranteed
// number of encoders. Each must say what GetProfiles says of the same thing.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cmd/templates.h"
#include "server/media.h"
#include "support/device.h"
#include "xml/bind.h"
#include "xml/reader.h"

namespace vcam {
namespace {

using testing::Answer;
using testing::Device;
using testing::Node;
using testing::Reply;
using testing::soapRequest;

constexpr const char* kMediaPath = "/onvif/media_service";
const std::string kMedia = "http://www.onvif.org/ver10/media/wsdl";
using Names = std::vector<std::string>;

Config commandDefaults(int64_t profiles = 3) {
  cli::ConfigOptions options;
  options.host = "127.0.0.1";
  options.profiles = profiles;
  return cli::buildConfig(options);
}

std::string mediaRequest(const std::string& action, const std::string& inner = {}) {
  return soapRequest("<" + action + " xmlns=\"" + kMedia + "\">" + inner + "</" + action + ">");
}

std::string element(const std::string& name, const std::string& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

Answer ask(Device& dev, const std::string& action, const std::string& inner = {}) {
  Reply reply = dev.post(kMediaPath, mediaRequest(action, inner));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return testing::response(reply.body, action + "Response", kMedia);
}

// Each entry as its flat text, so that two lists compare entry by entry.
std::vector<std::string> flat(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const Node& n : nodes) out.push_back(n.flat());
  return out;
}

// The text at `path` in each element named `list` under `n`.
Names each(const Node& n, std::string_view list, std::string_view path) {
  Names out;
  for (const Node& e : n.all(list)) out.push_back(e.text(path));
  return out;
}

std::vector<std::string> profilesPart(Device& dev, const std::string& part) {
  std::vector<std::string> out;
  for (const Node& p : ask(dev, "GetProfiles").all("Profiles")) out.push_back(p.at(part).flat());
  return out;
}

VideoEncoderConfig encoder(const char* encoding, int64_t width, int64_t height, double quality,
                           int64_t fps, int64_t gov) {
  return {encoding, {width, height}, quality, fps, 2048, gov};
}

ProfileConfig profile(const std::string& token, const std::string& source, VideoEncoderConfig enc) {
  ProfileConfig p;
  p.Token = token;
  p.Name = "Lens " + token;
  p.VideoSource = {source, "Source " + source, {1920, 1080}, 30, {0, 0, 1920, 1080}};
  p.VideoEncoder = enc;
  p.Snapshot.Enabled = true;
  return p;
}

// Four profiles: two H264 encoders on one source, a JPEG one and one the device has no options
// for, each on a source of its own.
Config mixedEncoders() {
  Config c = commandDefaults();
  c.Profiles = {
      profile("front", "cam_a", encoder("H264", 1920, 1080, 80, 30, 30)),
      profile("side", "cam_a", encoder("H264", 1280, 720, 62.5, 15, 60)),
      profile("still", "cam_b", encoder("JPEG", 640, 480, 50, 10, 1)),
      profile("next", "cam_c", encoder("H265", 3840, 2160, 90, 25, 25)),
  };
  return c;
}

// ---- GetServiceCapabilities ----

TEST(GetServiceCapabilities, FollowsTheProfiles) {
  Config noSnapshots = commandDefaults(2);
  for (ProfileConfig& p : noSnapshots.Profiles) p.Snapshot.Enabled = false;
  Config oneSnapshot = noSnapshots;
  oneSnapshot.Profiles[1].Snapshot.Enabled = true;
  Config none = commandDefaults();
  none.Profiles.clear();
  const struct {
    const char* what;
    Config config;
    const char* snapshot;
    const char* profiles;
  } cases[] = {
      {"defaults", commandDefaults(), "true", "3"},
      {"ten profiles", commandDefaults(10), "true", "10"},
      {"no snapshots", noSnapshots, "false", "2"},
      {"one snapshot", oneSnapshot, "true", "2"},
      {"no profiles", none, "false", "0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Device dev(tc.config);
    const Answer a = ask(dev, "GetServiceCapabilities");
    EXPECT_EQ(a.names(), Names{"Capabilities"});
    EXPECT_EQ(a.names("Capabilities"), (Names{"ProfileCapabilities", "StreamingCapabilities"}));
    EXPECT_EQ(a.at("Capabilities/ProfileCapabilities").space(), kMedia);
    EXPECT_EQ(a.at("Capabilities/StreamingCapabilities").space(), kMedia);
    testing::expectFields(
        a, {{"Capabilities@SnapshotUri", tc.snapshot},
            {"Capabilities@Rotation", "false"},
            {"Capabilities@VideoSourceMode", "false"},
            {"Capabilities@OSD", "false"},
            {"Capabilities@TemporaryOSDText", "false"},
            {"Capabilities@EXICompression", "false"},
            {"Capabilities/ProfileCapabilities@MaximumNumberOfProfiles", tc.profiles},
            {"Capabilities/StreamingCapabilities@RTPMulticast", "false"},
            {"Capabilities/StreamingCapabilities@RTP_TCP", "true"},
            {"Capabilities/StreamingCapabilities@RTP_RTSP_TCP", "true"},
            {"Capabilities/StreamingCapabilities@NonAggregateControl", "false"},
            {"Capabilities/StreamingCapabilities@NoRTSPStreaming", "false"}});
  }
}

// What the device service's GetServices carries: the same content, as an element in the media
// namespace that its children inherit.
TEST(GetServiceCapabilities, CapabilitiesElementStandsAlone) {
  const Config c = commandDefaults();
  std::string doc;
  xml::marshalDocument(doc, media::capabilities(c));
  auto tree = std::make_shared<xml::Document>();
  ASSERT_FALSE(xml::parse(doc, *tree)) << doc;
  const xml::Element root = tree->root();
  EXPECT_EQ(root.local(), "Capabilities");
  EXPECT_EQ(root.space(), kMedia);
  ASSERT_EQ(root.children().size(), 2u);
  for (const xml::Element child : root.children()) EXPECT_EQ(child.space(), kMedia);

  Device dev(c);
  const Answer a = ask(dev, "GetServiceCapabilities");
  EXPECT_EQ(Node(tree, root).flat(), a.at("Capabilities").flat());
}

// ---- GetProfile ----

// Each profile by its token is the entry GetProfiles gives for it, to the last attribute.
TEST(GetProfile, SameAsTheProfilesEntry) {
  for (Config c : {commandDefaults(10), mixedEncoders()}) {
    Device dev(c);
    const std::vector<Node> profiles = ask(dev, "GetProfiles").all("Profiles");
    ASSERT_EQ(profiles.size(), c.Profiles.size());
    for (std::size_t i = 0; i < profiles.size(); ++i) {
      const Answer a = ask(dev, "GetProfile", element("ProfileToken", c.Profiles[i].Token));
      EXPECT_EQ(a.names(), Names{"Profile"});
      EXPECT_EQ(a.at("Profile").flat(), profiles[i].flat()) << c.Profiles[i].Token;
    }
  }
}

// ---- Faults ----

TEST(MediaFaults, UnknownTokensNameWhatIsMissing) {
  const std::string noProfile = "ter:NoProfile";
  const std::string noConfig = "ter:NoConfig";
  const struct {
    std::string action;
    std::string inner;
    std::string subcode;
    std::string detail;
  } cases[] = {
      {"GetProfile", element("ProfileToken", "profile_9"), noProfile,
       "profile not found: profile_9"},
      {"GetProfile", element("ProfileToken", "Profile_0"), noProfile,
       "profile not found: Profile_0"},
      {"GetProfile", "", noProfile, "profile not found: "},
      {"GetCompatibleVideoSourceConfigurations", element("ProfileToken", "video_source_0"),
       noProfile, "profile not found: video_source_0"},
      {"GetCompatibleVideoEncoderConfigurations", element("ProfileToken", "profile_0_encoder"),
       noProfile, "profile not found: profile_0_encoder"},
      {"GetCompatibleVideoEncoderConfigurations", "", noProfile, "profile not found: "},
      {"GetVideoSourceConfiguration", element("ConfigurationToken", "profile_0"), noConfig,
       "configuration not found: profile_0"},
      {"GetVideoSourceConfiguration", "", noConfig, "configuration not found: "},
      {"GetVideoEncoderConfiguration", element("ConfigurationToken", "video_source_0"), noConfig,
       "configuration not found: video_source_0"},
      {"GetVideoEncoderConfiguration", element("ConfigurationToken", "_encoder"), noConfig,
       "configuration not found: _encoder"},
      {"GetVideoEncoderConfiguration", element("ConfigurationToken", "profile_0"), noConfig,
       "configuration not found: profile_0"},
      {"GetVideoEncoderConfiguration", element("ConfigurationToken", "profile_3_encoder"), noConfig,
       "configuration not found: profile_3_encoder"},
      {"GetVideoEncoderConfigurationOptions", element("ConfigurationToken", "nowhere"), noConfig,
       "configuration not found: nowhere"},
      {"GetVideoEncoderConfigurationOptions", element("ConfigurationToken", ""), noConfig,
       "configuration not found: "},
      {"GetVideoEncoderConfigurationOptions", element("ProfileToken", "profile_7"), noProfile,
       "profile not found: profile_7"},
      // A good configuration does not excuse a bad profile, nor the other way round.
      {"GetVideoEncoderConfigurationOptions",
       element("ConfigurationToken", "profile_0_encoder") + element("ProfileToken", "x"), noProfile,
       "profile not found: x"},
      {"GetVideoEncoderConfigurationOptions",
       element("ConfigurationToken", "x") + element("ProfileToken", "profile_0"), noConfig,
       "configuration not found: x"},
      {"GetGuaranteedNumberOfVideoEncoderInstances",
       element("ConfigurationToken", "profile_0_encoder"), noConfig,
       "configuration not found: profile_0_encoder"},
      {"GetGuaranteedNumberOfVideoEncoderInstances", "", noConfig, "configuration not found: "},
      {"GetOSDOptions", element("ConfigurationToken", "profile_0"), noConfig,
       "configuration not found: profile_0"},
      {"GetOSDOptions", "", noConfig, "configuration not found: "},
      {"GetOSDs", element("ConfigurationToken", "video_source_9"), noConfig,
       "configuration not found: video_source_9"},
  };
  Device dev(commandDefaults());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.action + " " + tc.inner);
    Reply reply = dev.post(kMediaPath, mediaRequest(tc.action, tc.inner));
    EXPECT_EQ(reply.status, 500);
    const Answer a = testing::read(reply.body);
    EXPECT_EQ(a.fault(), testing::handlerError(tc.detail));
    EXPECT_EQ(a.subcodes(), (Names{"ter:InvalidArgVal", tc.subcode}));
  }
}

// ---- OSDs and metadata ----

// No OSD on any source, and options that say none can be made.
TEST(OSDs, NoneOnAnySource) {
  Device dev(commandDefaults());
  EXPECT_TRUE(testing::isEmptyResponse(ask(dev, "GetOSDs"), "GetOSDsResponse", kMedia));
  for (const std::string source : {"video_source_0", "video_source_2"}) {
    SCOPED_TRACE(source);
    const std::string token = element("ConfigurationToken", source);
    EXPECT_TRUE(testing::isEmptyResponse(ask(dev, "GetOSDs", token), "GetOSDsResponse", kMedia));
    testing::expectFields(ask(dev, "GetOSDOptions", token).at("OSDOptions"),
                          {{"MaximumNumberOfOSDs@Total", "0"}});
  }
}

// One metadata configuration per video source, for the events it raises (the motion alarm and
// the cell motion rule's analytics); none without events, and no profile holds one.
TEST(MetadataConfigurations, OnePerSourceThatRaisesEvents) {
  Config withEvents = commandDefaults();
  withEvents.SupportEvents = true;
  withEvents.Profiles.push_back(withEvents.Profiles.front());
  withEvents.Profiles.back().Token = "profile_shared";
  Device dev(withEvents);
  const Answer a = ask(dev, "GetMetadataConfigurations");
  EXPECT_EQ(
      each(a, "Configurations", "@token"),
      (Names{"video_source_0_metadata", "video_source_1_metadata", "video_source_2_metadata"}));
  for (const Node& c : a.all("Configurations")) {
    SCOPED_TRACE(c.text("@token"));
    testing::expectFields(c, {{"Name", c.text("@token")},
                              {"UseCount", "0"},
                              {"Events", ""},
                              {"Analytics", "true"},
                              {"Multicast/Port", "0"},
                              {"SessionTimeout", "PT60S"}});
    EXPECT_FALSE(c.has("Events/Filter"));
  }
  for (const Node& p : ask(dev, "GetProfiles").all("Profiles"))
    EXPECT_FALSE(p.has("MetadataConfiguration")) << p.text("@token");

  Device quiet(commandDefaults());
  EXPECT_TRUE(testing::isEmptyResponse(ask(quiet, "GetMetadataConfigurations"),
                                       "GetMetadataConfigurationsResponse", kMedia));
}

// ---- Source and encoder configurations ----

// The lists hold what the profiles hold: every encoder in profile order, every source once.
TEST(Configurations, ListsAreTheProfilesParts) {
  for (Config c : {commandDefaults(), commandDefaults(10), mixedEncoders()}) {
    Device dev(c);
    const std::vector<std::string> encoders = profilesPart(dev, "VideoEncoderConfiguration");
    EXPECT_EQ(flat(ask(dev, "GetVideoEncoderConfigurations").all("Configurations")), encoders);

    std::vector<std::string> sources;
    std::vector<std::string> seen;
    const std::vector<std::string> inProfiles = profilesPart(dev, "VideoSourceConfiguration");
    for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
      const std::string& token = c.Profiles[i].VideoSource.Token;
      if (std::find(seen.begin(), seen.end(), token) != seen.end()) continue;
      seen.push_back(token);
      sources.push_back(inProfiles[i]);
    }
    EXPECT_EQ(flat(ask(dev, "GetVideoSourceConfigurations").all("Configurations")), sources);
  }
}

TEST(Configurations, EachByItsToken) {
  const Config c = mixedEncoders();
  Device dev(c);
  const std::vector<std::string> encoders = profilesPart(dev, "VideoEncoderConfiguration");
  const std::vector<std::string> sources = profilesPart(dev, "VideoSourceConfiguration");
  for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
    const ProfileConfig& p = c.Profiles[i];
    SCOPED_TRACE(p.Token);
    const Answer e = ask(dev, "GetVideoEncoderConfiguration",
                         element("ConfigurationToken", p.Token + "_encoder"));
    EXPECT_EQ(e.names(), Names{"Configuration"});
    EXPECT_EQ(e.at("Configuration").flat(), encoders[i]);
    const Answer s =
        ask(dev, "GetVideoSourceConfiguration", element("ConfigurationToken", p.VideoSource.Token));
    // A shared source is described by the first profile that names it.
    const std::size_t first = p.VideoSource.Token == "cam_a" ? 0 : i;
    EXPECT_EQ(s.at("Configuration").flat(), sources[first]);
  }
}

// Two profiles on one source: its configuration is used twice, everywhere it is reported; each
// profile is compatible with both encoders on it and with its own source only.
TEST(Configurations, SharedSource) {
  Device dev(mixedEncoders());
  const std::vector<Node> profiles = ask(dev, "GetProfiles").all("Profiles");
  EXPECT_EQ(profiles[0].text("VideoSourceConfiguration/UseCount"), "2");
  EXPECT_EQ(profiles[1].text("VideoSourceConfiguration/UseCount"), "2");
  EXPECT_EQ(profiles[2].text("VideoSourceConfiguration/UseCount"), "1");
  EXPECT_EQ(each(ask(dev, "GetVideoSourceConfigurations"), "Configurations", "UseCount"),
            (Names{"2", "1", "1"}));

  const struct {
    const char* profile;
    Names encoders;
    const char* source;
  } cases[] = {
      {"front", {"front_encoder", "side_encoder"}, "cam_a"},
      {"side", {"front_encoder", "side_encoder"}, "cam_a"},
      {"still", {"still_encoder"}, "cam_b"},
      {"next", {"next_encoder"}, "cam_c"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.profile);
    const std::string token = element("ProfileToken", tc.profile);
    EXPECT_EQ(each(ask(dev, "GetCompatibleVideoEncoderConfigurations", token), "Configurations",
                   "@token"),
              tc.encoders);
    const Answer s = ask(dev, "GetCompatibleVideoSourceConfigurations", token);
    EXPECT_EQ(each(s, "Configurations", "@token"), Names{tc.source});
    EXPECT_EQ(s.at("Configurations").flat(),
              ask(dev, "GetVideoSourceConfiguration", element("ConfigurationToken", tc.source))
                  .at("Configuration")
                  .flat());
  }
}

TEST(Configurations, NoProfilesGiveEmptyLists) {
  Config c = commandDefaults();
  c.Profiles.clear();
  Device dev(c);
  for (const char* action : {"GetVideoSourceConfigurations", "GetVideoEncoderConfigurations",
                             "GetAudioSources", "GetAudioEncoderConfigurations"}) {
    Reply reply = dev.post(kMediaPath, mediaRequest(action));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(testing::isEmptyResponse(testing::read(reply.body),
                                         std::string(action) + "Response", kMedia))
        << reply.body;
  }
}

// ---- GetVideoEncoderConfigurationOptions ----

// A JPEG or H264 block as one line: resolutions, then each range as min-max.
std::string h264Line(const Node& n) {
  if (!n.present()) return "none";
  std::string out;
  for (const Node& r : n.all("ResolutionsAvailable"))
    out += r.text("Width") + "x" + r.text("Height") + " ";
  out += "gov " + n.text("GovLengthRange/Min") + "-" + n.text("GovLengthRange/Max");
  out += " fps " + n.text("FrameRateRange/Min") + "-" + n.text("FrameRateRange/Max");
  out += " interval " + n.text("EncodingIntervalRange/Min") + "-" +
         n.text("EncodingIntervalRange/Max");
  for (const std::string& p : n.texts("H264ProfilesSupported")) out += " " + p;
  return out;
}

std::string jpegLine(const Node& n) {
  if (!n.present()) return "none";
  std::string out;
  for (const Node& r : n.all("ResolutionsAvailable"))
    out += r.text("Width") + "x" + r.text("Height") + " ";
  out += "fps " + n.text("FrameRateRange/Min") + "-" + n.text("FrameRateRange/Max");
  out += " interval " + n.text("EncodingIntervalRange/Min") + "-" +
         n.text("EncodingIntervalRange/Max");
  return out;
}

// Ranges from the configured encoders: any quality, the encoder's own size then the standard ones
// no larger, one frame a second up to the fastest configured, GOPs up to 300.
TEST(GetVideoEncoderConfigurationOptions, RangesFromTheConfiguredEncoders) {
  const char* kFront =
      "1920x1080 1280x720 640x480 640x360 320x240 gov 1-300 fps 1-30 interval 1-1 Main Baseline";
  const char* kSide =
      "1280x720 640x480 640x360 320x240 gov 1-300 fps 1-15 interval 1-1 Main Baseline";
  const struct {
    std::string inner;
    const char* h264;
    const char* jpeg;
  } cases[] = {
      {"", kFront, "640x480 640x360 320x240 fps 1-10 interval 1-1"},
      {element("ProfileToken", "front"), kFront, "none"},
      {element("ProfileToken", "side"), kSide, "none"},
      {element("ConfigurationToken", "side_encoder"), kSide, "none"},
      {element("ConfigurationToken", "still_encoder"), "none",
       "640x480 640x360 320x240 fps 1-10 interval 1-1"},
      // The configuration decides; the profile only has to exist.
      {element("ConfigurationToken", "front_encoder") + element("ProfileToken", "still"), kFront,
       "none"},
      {element("ProfileToken", "next"), "none", "none"},
  };
  Device dev(mixedEncoders());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.inner);
    const Answer a = ask(dev, "GetVideoEncoderConfigurationOptions", tc.inner);
    EXPECT_EQ(a.names(), Names{"Options"});
    const Node o = a.at("Options");
    EXPECT_EQ(o.text("QualityRange/Min") + "-" + o.text("QualityRange/Max"), "0-100");
    EXPECT_EQ(h264Line(o.at("H264")), tc.h264);
    EXPECT_EQ(jpegLine(o.at("JPEG")), tc.jpeg);
  }
}

// Each encoder's configuration is one of its own options: its size first, its frame rate the
// fastest offered, its GOP and H.264 profile among those offered.
TEST(GetVideoEncoderConfigurationOptions, OfferEachDefaultEncoderItsOwnSettings) {
  const Config c = commandDefaults(10);
  Device dev(c);
  for (const ProfileConfig& p : c.Profiles) {
    SCOPED_TRACE(p.Token);
    const Node enc = ask(dev, "GetVideoEncoderConfiguration",
                         element("ConfigurationToken", p.Token + "_encoder"))
                         .at("Configuration");
    const Node o = ask(dev, "GetVideoEncoderConfigurationOptions", element("ProfileToken", p.Token))
                       .at("Options");
    EXPECT_EQ(o.names(), (Names{"QualityRange", "H264"}));
    EXPECT_EQ(o.texts("H264/ResolutionsAvailable/Width").at(0), enc.text("Resolution/Width"));
    EXPECT_EQ(o.texts("H264/ResolutionsAvailable/Height").at(0), enc.text("Resolution/Height"));
    EXPECT_EQ(o.text("H264/FrameRateRange/Max"), enc.text("RateControl/FrameRateLimit"));
    EXPECT_LE(std::stoi(enc.text("H264/GovLength")), std::stoi(o.text("H264/GovLengthRange/Max")));
    const Names profiles = o.texts("H264/H264ProfilesSupported");
    EXPECT_NE(std::find(profiles.begin(), profiles.end(), enc.text("H264/H264Profile")),
              profiles.end());
  }
}

// ---- GetGuaranteedNumberOfVideoEncoderInstances ----

TEST(GetGuaranteedNumberOfVideoEncoderInstances, OnePerProfileOnTheSource) {
  const struct {
    const char* source;
    Names names;
    const char* total;
    const char* jpeg;
    const char* h264;
  } cases[] = {
      {"cam_a", {"TotalNumber", "H264"}, "2", "(absent)", "2"},
      {"cam_b", {"TotalNumber", "JPEG"}, "1", "1", "(absent)"},
      {"cam_c", {"TotalNumber"}, "1", "(absent)", "(absent)"},
  };
  Device dev(mixedEncoders());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.source);
    const Answer a = ask(dev, "GetGuaranteedNumberOfVideoEncoderInstances",
                         element("ConfigurationToken", tc.source));
    EXPECT_EQ(a.names(), tc.names);
    testing::expectFields(a, {{"TotalNumber", tc.total}, {"JPEG", tc.jpeg}, {"H264", tc.h264}});
  }
}

// ---- Audio ----

TEST(Audio, CommandCamerasHaveNone) {
  Device dev(commandDefaults(10));
  for (const char* action : {"GetAudioSources", "GetAudioEncoderConfigurations"}) {
    Reply reply = dev.post(kMediaPath, mediaRequest(action));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(testing::isEmptyResponse(testing::read(reply.body),
                                         std::string(action) + "Response", kMedia))
        << reply.body;
  }
}

// Audio a library configuration gives is listed as the profiles report it.
TEST(Audio, ConfiguredAudioIsListed) {
  Config c = mixedEncoders();
  c.Profiles[0].AudioSource = AudioSourceConfig{"mic_a", "Mic A", 16000, 256};
  c.Profiles[1].AudioSource = AudioSourceConfig{"mic_a", "Mic A", 16000, 256};
  c.Profiles[1].AudioEncoder = AudioEncoderConfig{"G711", 64, 8000};
  c.Profiles[3].AudioSource = AudioSourceConfig{"mic_c", "Mic C", 8000, 64};
  c.Profiles[3].AudioEncoder = AudioEncoderConfig{"AAC", 128, 48000};
  Device dev(c);

  const Answer sources = ask(dev, "GetAudioSources");
  EXPECT_EQ(each(sources, "AudioSources", "@token"), (Names{"mic_a", "mic_c"}));
  EXPECT_EQ(each(sources, "AudioSources", "Channels"), (Names{"1", "1"}));

  const std::vector<Node> profiles = ask(dev, "GetProfiles").all("Profiles");
  EXPECT_EQ(flat(ask(dev, "GetAudioEncoderConfigurations").all("Configurations")),
            (std::vector<std::string>{profiles[1].at("AudioEncoderConfiguration").flat(),
                                      profiles[3].at("AudioEncoderConfiguration").flat()}));
  EXPECT_EQ(profiles[3].text("AudioEncoderConfiguration@token"), "next_audio_encoder");
  EXPECT_EQ(profiles[3].text("AudioEncoderConfiguration/Multicast/Port"), "0");
}

}  // namespace
}  // namespace vcam
