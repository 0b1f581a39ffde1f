#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/templates.h"
#include "support/device.h"
#include "support/fields.h"

namespace vcam {
namespace {

using testing::Answer;
using testing::Device;
using testing::Fault;
using testing::Reply;
using testing::soapRequest;

constexpr const char* kMediaPath = "/onvif/media_service";
const std::string kMedia = "http://www.onvif.org/ver10/media/wsdl";

// The configuration the command builds with its default options, on `host`.
Config commandDefaults(const std::string& host = "0.0.0.0", int64_t port = 8080) {
  cli::ConfigOptions options;
  options.host = host;
  options.port = port;
  return cli::buildConfig(options);
}

// A request element `action` in the media namespace around `inner`.
std::string mediaRequest(const std::string& action, const std::string& inner = {}) {
  return soapRequest("<" + action + " xmlns=\"" + kMedia + "\">" + inner + "</" + action + ">");
}

std::string tokenRequest(const std::string& action, const std::string& token) {
  return mediaRequest(action, "<ProfileToken>" + token + "</ProfileToken>");
}

// The answer of an address operation: its response element `element` and the address it gives.
void expectUri(const Reply& reply, const std::string& element, const std::string& uri,
               const std::string& timeout) {
  EXPECT_EQ(reply.status, 200);
  testing::expectFields(testing::response(reply.body, element, kMedia).at("MediaUri"),
                        {{"Uri", uri},
                         {"InvalidAfterConnect", "false"},
                         {"InvalidAfterReboot", "true"},
                         {"Timeout", timeout}});
}

void expectHandlerError(const Reply& reply, const std::string& detail) {
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(testing::read(reply.body).fault(), testing::handlerError(detail));
}

using Names = std::vector<std::string>;

// ---- GetProfiles ----

// The profiles of the command's default camera, field by field: every value and every element
// in its order, not how the answer is laid out.
TEST(GetProfiles, CommandDefaults) {
  Device dev(commandDefaults());
  Reply reply = dev.post(kMediaPath, mediaRequest("GetProfiles"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(testing::fields(reply.body), testing::goldenFields("media_profiles_default.xml"));
}

// Audio parts, an encoding that is "H264" only in lower case, a profile without PTZ, and a PTZ
// configuration that is reported although the PTZ service is off.
TEST(GetProfiles, LibraryConfiguration) {
  Config c;
  c.Host = "192.0.2.10";
  c.Port = 80;
  c.BasePath = "/cam";
  c.SupportPTZ = false;

  ProfileConfig lobby;
  lobby.Token = "lobby";
  lobby.Name = "Lobby & Hall";
  lobby.VideoSource = {"vs_lobby", "Lobby Lens", {800, 600}, 15, {10, 20, 640, 480}};
  lobby.AudioSource = AudioSourceConfig{"as_lobby", "Lobby Mic", 16000, 256};
  lobby.VideoEncoder = {"h264", {800, 600}, 62.5, 15, 1024, 30};
  lobby.AudioEncoder = AudioEncoderConfig{"G711", 64, 8000};
  lobby.Snapshot.Enabled = true;

  ProfileConfig dome;
  dome.Token = "dome";
  dome.Name = "Dome";
  dome.VideoSource = {"vs_dome", "Dome Lens", {1920, 1080}, 30, {0, 0, 1920, 1080}};
  dome.VideoEncoder = {"H264", {1280, 720}, 70, 20, 3000, 40};
  dome.PTZ = PTZConfig{};
  dome.PTZ->NodeToken = "node_dome";

  c.Profiles = {lobby, dome};
  Device dev(c);
  Reply reply = dev.post("/cam/media_service", mediaRequest("GetProfiles"));
  EXPECT_EQ(reply.status, 200);
  const Answer a = testing::response(reply.body, "GetProfilesResponse", kMedia);
  const std::vector<testing::Node> profiles = a.all("Profiles");
  EXPECT_EQ(a.names(), Names(2, "Profiles"));
  ASSERT_EQ(profiles.size(), 2u);

  const testing::Node& l = profiles[0];
  EXPECT_EQ(l.names(), (Names{"Name", "VideoSourceConfiguration", "AudioSourceConfiguration",
                              "VideoEncoderConfiguration", "AudioEncoderConfiguration"}));
  EXPECT_EQ(l.names("AudioSourceConfiguration"), (Names{"Name", "UseCount", "SourceToken"}));
  EXPECT_EQ(l.names("VideoEncoderConfiguration"),
            (Names{"Name", "UseCount", "Encoding", "Resolution", "Quality", "RateControl",
                   "Multicast", "SessionTimeout"}));
  EXPECT_EQ(l.names("AudioEncoderConfiguration"),
            (Names{"Name", "UseCount", "Encoding", "Bitrate", "SampleRate", "Multicast",
                   "SessionTimeout"}));
  testing::expectFields(l, {{"@token", "lobby"},
                            {"@fixed", "true"},
                            {"Name", "Lobby & Hall"},
                            {"VideoSourceConfiguration@token", "vs_lobby"},
                            {"VideoSourceConfiguration/Name", "Lobby Lens"},
                            {"VideoSourceConfiguration/UseCount", "1"},
                            {"VideoSourceConfiguration/SourceToken", "vs_lobby"},
                            {"VideoSourceConfiguration/Bounds@x", "10"},
                            {"VideoSourceConfiguration/Bounds@y", "20"},
                            {"VideoSourceConfiguration/Bounds@width", "640"},
                            {"VideoSourceConfiguration/Bounds@height", "480"},
                            {"AudioSourceConfiguration@token", "as_lobby"},
                            {"AudioSourceConfiguration/Name", "Lobby Mic"},
                            {"AudioSourceConfiguration/UseCount", "1"},
                            {"AudioSourceConfiguration/SourceToken", "as_lobby"},
                            {"VideoEncoderConfiguration@token", "lobby_encoder"},
                            {"VideoEncoderConfiguration/Name", "Lobby & Hall Encoder"},
                            {"VideoEncoderConfiguration/UseCount", "1"},
                            {"VideoEncoderConfiguration/Encoding", "h264"},
                            {"VideoEncoderConfiguration/Resolution/Width", "800"},
                            {"VideoEncoderConfiguration/Resolution/Height", "600"},
                            {"VideoEncoderConfiguration/Quality", "62.5"},
                            {"VideoEncoderConfiguration/RateControl/FrameRateLimit", "15"},
                            {"VideoEncoderConfiguration/RateControl/EncodingInterval", "1"},
                            {"VideoEncoderConfiguration/RateControl/BitrateLimit", "1024"},
                            {"VideoEncoderConfiguration/Multicast/Address/Type", "IPv4"},
                            {"VideoEncoderConfiguration/Multicast/Address/IPv4Address", "0.0.0.0"},
                            {"VideoEncoderConfiguration/Multicast/Port", "0"},
                            {"VideoEncoderConfiguration/Multicast/TTL", "0"},
                            {"VideoEncoderConfiguration/Multicast/AutoStart", "false"},
                            {"VideoEncoderConfiguration/SessionTimeout", "PT60S"},
                            {"AudioEncoderConfiguration@token", "lobby_audio_encoder"},
                            {"AudioEncoderConfiguration/Name", "Lobby & Hall Audio Encoder"},
                            {"AudioEncoderConfiguration/UseCount", "1"},
                            {"AudioEncoderConfiguration/Encoding", "G711"},
                            {"AudioEncoderConfiguration/Bitrate", "64"},
                            {"AudioEncoderConfiguration/SampleRate", "8000"},
                            {"AudioEncoderConfiguration/Multicast/Address/Type", "IPv4"},
                            {"AudioEncoderConfiguration/Multicast/Address/IPv4Address", "0.0.0.0"},
                            {"AudioEncoderConfiguration/Multicast/Port", "0"},
                            {"AudioEncoderConfiguration/Multicast/TTL", "0"},
                            {"AudioEncoderConfiguration/Multicast/AutoStart", "false"},
                            {"AudioEncoderConfiguration/SessionTimeout", "PT60S"}});

  const testing::Node& d = profiles[1];
  EXPECT_EQ(d.names(), (Names{"Name", "VideoSourceConfiguration", "VideoEncoderConfiguration",
                              "PTZConfiguration"}));
  EXPECT_EQ(d.names("VideoEncoderConfiguration"),
            (Names{"Name", "UseCount", "Encoding", "Resolution", "Quality", "RateControl", "H264",
                   "Multicast", "SessionTimeout"}));
  testing::expectFields(d, {{"@token", "dome"},
                            {"@fixed", "true"},
                            {"Name", "Dome"},
                            {"VideoSourceConfiguration@token", "vs_dome"},
                            {"VideoSourceConfiguration/Name", "Dome Lens"},
                            {"VideoSourceConfiguration/UseCount", "1"},
                            {"VideoSourceConfiguration/SourceToken", "vs_dome"},
                            {"VideoSourceConfiguration/Bounds@x", "0"},
                            {"VideoSourceConfiguration/Bounds@y", "0"},
                            {"VideoSourceConfiguration/Bounds@width", "1920"},
                            {"VideoSourceConfiguration/Bounds@height", "1080"},
                            {"VideoEncoderConfiguration@token", "dome_encoder"},
                            {"VideoEncoderConfiguration/Name", "Dome Encoder"},
                            {"VideoEncoderConfiguration/UseCount", "1"},
                            {"VideoEncoderConfiguration/Encoding", "H264"},
                            {"VideoEncoderConfiguration/Resolution/Width", "1280"},
                            {"VideoEncoderConfiguration/Resolution/Height", "720"},
                            {"VideoEncoderConfiguration/Quality", "70"},
                            {"VideoEncoderConfiguration/RateControl/FrameRateLimit", "20"},
                            {"VideoEncoderConfiguration/RateControl/EncodingInterval", "1"},
                            {"VideoEncoderConfiguration/RateControl/BitrateLimit", "3000"},
                            {"VideoEncoderConfiguration/H264/GovLength", "40"},
                            {"VideoEncoderConfiguration/H264/H264Profile", "Main"},
                            {"VideoEncoderConfiguration/Multicast/Address/IPv4Address", "0.0.0.0"},
                            {"VideoEncoderConfiguration/SessionTimeout", "PT60S"},
                            {"PTZConfiguration@token", "node_dome"},
                            {"PTZConfiguration/Name", "Dome PTZ"},
                            {"PTZConfiguration/UseCount", "1"},
                            {"PTZConfiguration/NodeToken", "node_dome"}});
}

TEST(GetProfiles, H264ElementOnlyForExactlyH264) {
  const struct {
    const char* encoding;
    bool h264;
  } cases[] = {
      {"H264", true},  {"h264", false}, {"H264 ", false},
      {"H265", false}, {"JPEG", false}, {"", false},
  };
  for (const auto& tc : cases) {
    Config c = commandDefaults();
    c.Profiles.resize(1);
    c.Profiles[0].VideoEncoder.Encoding = tc.encoding;
    Device dev(c);
    Reply reply = dev.post(kMediaPath, mediaRequest("GetProfiles"));
    const testing::Node encoder = testing::response(reply.body, "GetProfilesResponse", kMedia)
                                      .at("Profiles/VideoEncoderConfiguration");
    EXPECT_EQ(encoder.text("Encoding"), tc.encoding);
    EXPECT_EQ(encoder.has("H264"), tc.h264) << tc.encoding;
    EXPECT_EQ(encoder.has("H264/GovLength"), tc.h264) << tc.encoding;
  }
}

TEST(GetProfiles, NoProfilesGiveAnEmptyResponseElement) {
  Config c = commandDefaults();
  c.Profiles.clear();
  Device dev(c);
  Reply reply = dev.post(kMediaPath, mediaRequest("GetProfiles"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(testing::isEmptyResponse(testing::read(reply.body), "GetProfilesResponse", kMedia))
      << reply.body;
}

// ---- Stream and snapshot addresses ----

TEST(GetStreamURI, AdvertisedHostAndPositionInThePath) {
  const struct {
    const char* host;
    const char* token;
    const char* uri;
  } cases[] = {
      {"0.0.0.0", "profile_0", "rtsp://localhost:8554/stream0"},
      {"", "profile_2", "rtsp://localhost:8554/stream2"},
      {"192.0.2.10", "profile_1", "rtsp://192.0.2.10:8554/stream1"},
      {"127.0.0.1", "profile_2", "rtsp://127.0.0.1:8554/stream2"},
  };
  for (const auto& tc : cases) {
    Device dev(commandDefaults(tc.host));
    Reply reply = dev.post(kMediaPath, tokenRequest("GetStreamURI", tc.token));
    SCOPED_TRACE(tc.host);
    expectUri(reply, "GetStreamURIResponse", tc.uri, "PT60S");
  }
}

TEST(GetStreamURI, PathCountsPositionsNotTokens) {
  Config c = commandDefaults();
  c.Profiles[0].Token = "front";
  c.Profiles[2].Token = "profile_0";
  Device dev(c);
  expectUri(dev.post(kMediaPath, tokenRequest("GetStreamURI", "profile_0")), "GetStreamURIResponse",
            "rtsp://localhost:8554/stream2", "PT60S");
  expectUri(dev.post(kMediaPath, tokenRequest("GetStreamURI", "front")), "GetStreamURIResponse",
            "rtsp://localhost:8554/stream0", "PT60S");
}

TEST(GetSnapshotURI, BuiltFromTheConfiguration) {
  const struct {
    const char* host;
    int64_t port;
    const char* basePath;
    const char* token;
    const char* uri;
  } cases[] = {
      {"0.0.0.0", 8080, "/onvif", "profile_2",
       "http://localhost:8080/onvif/snapshot?profile=profile_2"},
      {"", 8080, "/onvif", "profile_0", "http://localhost:8080/onvif/snapshot?profile=profile_0"},
      {"192.0.2.10", 80, "/cam", "profile_1",
       "http://192.0.2.10:80/cam/snapshot?profile=profile_1"},
      {"192.0.2.10", 8000, "", "profile_0", "http://192.0.2.10:8000/snapshot?profile=profile_0"},
  };
  for (const auto& tc : cases) {
    Config c = commandDefaults(tc.host, tc.port);
    c.BasePath = tc.basePath;
    Device dev(c);
    Reply reply = dev.post(std::string(tc.basePath) + "/media_service",
                           tokenRequest("GetSnapshotURI", tc.token));
    SCOPED_TRACE(tc.uri);
    expectUri(reply, "GetSnapshotURIResponse", tc.uri, "PT5S");
  }
}

// The token goes into the query as it is; only the XML escaping applies.
TEST(GetSnapshotURI, TokenIsNotPercentEncoded) {
  Config c = commandDefaults();
  c.Profiles[0].Token = "lens a&b";
  Device dev(c);
  Reply reply = dev.post(kMediaPath, tokenRequest("GetSnapshotURI", "lens a&amp;b"));
  expectUri(reply, "GetSnapshotURIResponse",
            "http://localhost:8080/onvif/snapshot?profile=lens a&b", "PT5S");
}

TEST(AddressActions, BothSpellingsAnswerUnderTheirOwnElement) {
  const struct {
    const char* action;
    const char* token;
    const char* response;
    const char* uri;
    const char* timeout;
  } cases[] = {
      {"GetStreamURI", "profile_0", "GetStreamURIResponse", "rtsp://localhost:8554/stream0",
       "PT60S"},
      {"GetStreamURI", "profile_1", "GetStreamURIResponse", "rtsp://localhost:8554/stream1",
       "PT60S"},
      {"GetStreamUri", "profile_0", "GetStreamUriResponse", "rtsp://localhost:8554/stream0",
       "PT60S"},
      {"GetSnapshotURI", "profile_0", "GetSnapshotURIResponse",
       "http://localhost:8080/onvif/snapshot?profile=profile_0", "PT5S"},
      {"GetSnapshotUri", "profile_0", "GetSnapshotUriResponse",
       "http://localhost:8080/onvif/snapshot?profile=profile_0", "PT5S"},
  };
  Device dev(commandDefaults());
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.action) + " " + tc.token);
    Reply reply = dev.post(kMediaPath, tokenRequest(tc.action, tc.token));
    EXPECT_EQ(reply.contentType, "application/soap+xml; charset=utf-8");
    expectUri(reply, tc.response, tc.uri, tc.timeout);
  }
}

TEST(AddressActions, StreamAddressesNameTheRtspPort) {
  Config c = commandDefaults();
  c.RTSPPort = 9554;
  Device dev(c);
  expectUri(dev.post(kMediaPath, tokenRequest("GetStreamUri", "profile_1")), "GetStreamUriResponse",
            "rtsp://localhost:9554/stream1", "PT60S");
}

TEST(AddressActions, OtherLetterCasesAreNotSupported) {
  Device dev(commandDefaults());
  for (const char* action : {"getstreamuri", "GETSTREAMURI", "GetStreamUrI", "getStreamUri",
                             "GetSnapshoturi", "getsnapshoturi", "GetSnapShotUri"}) {
    Reply reply = dev.post(kMediaPath, tokenRequest(action, "profile_0"));
    EXPECT_EQ(reply.status, 500) << action;
    EXPECT_EQ(testing::read(reply.body).fault(),
              (Fault{"Receiver", "Action not supported",
                     std::string("No handler for action: ") + action}));
  }
}

// Only the ProfileToken child is read: the request element's namespace does not matter, and the
// token may carry one, as ONVIF clients write it.
TEST(AddressActions, RequestElementNamespaceIsNotExamined) {
  const std::string token = "<ProfileToken>profile_2</ProfileToken>";
  const std::string bodies[] = {
      "<GetStreamURI>" + token + "</GetStreamURI>",
      "<GetStreamURI xmlns=\"urn:elsewhere\">" + token + "</GetStreamURI>",
      "<trt:GetStreamURI xmlns:trt=\"" + kMedia +
          "\"><trt:ProfileToken>profile_2</trt:ProfileToken></trt:GetStreamURI>",
      "<GetStreamURI xmlns=\"" + kMedia + "\"><Extra>x</Extra>" + token + "</GetStreamURI>",
  };
  Device dev(commandDefaults());
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    expectUri(dev.post(kMediaPath, soapRequest(body)), "GetStreamURIResponse",
              "rtsp://localhost:8554/stream2", "PT60S");
  }
}

TEST(AddressActions, Errors) {
  Config c = commandDefaults();
  c.Profiles[1].Snapshot.Enabled = false;
  Device dev(c);
  const struct {
    std::string action;
    std::string inner;  // content of the request element
    std::string detail;
  } cases[] = {
      {"GetStreamURI", "<ProfileToken>profile_9</ProfileToken>", "profile not found: profile_9"},
      {"GetSnapshotURI", "<ProfileToken>profile_9</ProfileToken>", "profile not found: profile_9"},
      {"GetStreamUri", "<ProfileToken>Profile_0</ProfileToken>", "profile not found: Profile_0"},
      {"GetSnapshotUri", "<ProfileToken> profile_0</ProfileToken>",
       "profile not found:  profile_0"},
      {"GetStreamURI", "", "profile not found: "},
      {"GetSnapshotURI", "<Token>profile_0</Token>", "profile not found: "},
      {"GetSnapshotURI", "<ProfileToken>profile_1</ProfileToken>",
       "snapshot not supported for profile: profile_1"},
      {"GetSnapshotUri", "<ProfileToken>profile_1</ProfileToken>",
       "snapshot not supported for profile: profile_1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.action + " " + tc.inner);
    expectHandlerError(dev.post(kMediaPath, mediaRequest(tc.action, tc.inner)), tc.detail);
  }
}

TEST(AddressActions, StreamOfferedWhereSnapshotIsNot) {
  Config c = commandDefaults();
  c.Profiles[1].Snapshot.Enabled = false;
  Device dev(c);
  expectHandlerError(dev.post(kMediaPath, tokenRequest("GetSnapshotURI", "profile_1")),
                     "snapshot not supported for profile: profile_1");
  expectUri(dev.post(kMediaPath, tokenRequest("GetStreamURI", "profile_1")), "GetStreamURIResponse",
            "rtsp://localhost:8554/stream1", "PT60S");
}

// ---- GetVideoSources ----

TEST(GetVideoSources, OneEntryPerSourceInOrderOfFirstAppearance) {
  Config c = commandDefaults();
  c.Profiles[0].VideoSource.Token = "cam_b";  // 1920x1080 at 30
  c.Profiles[1].VideoSource.Token = "cam_a";  // 1280x720 at 30
  c.Profiles[2].VideoSource.Token = "cam_b";  // 1920x1080 at 25: described by the first
  c.Profiles[2].VideoSource.Resolution = {640, 480};
  Device dev(c);
  Reply reply = dev.post(kMediaPath, mediaRequest("GetVideoSources"));
  EXPECT_EQ(reply.status, 200);
  const Answer a = testing::response(reply.body, "GetVideoSourcesResponse", kMedia);
  EXPECT_EQ(a.names(), Names(2, "VideoSources"));
  const std::vector<testing::Node> sources = a.all("VideoSources");
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].names(), (Names{"Framerate", "Resolution"}));
  testing::expectFields(sources[0], {{"@token", "cam_b"},
                                     {"Framerate", "30"},
                                     {"Resolution/Width", "1920"},
                                     {"Resolution/Height", "1080"}});
  testing::expectFields(sources[1], {{"@token", "cam_a"},
                                     {"Framerate", "30"},
                                     {"Resolution/Width", "1280"},
                                     {"Resolution/Height", "720"}});
}

TEST(GetVideoSources, NoProfilesGiveAnEmptyResponseElement) {
  Config c = commandDefaults();
  c.Profiles.clear();
  Device dev(c);
  Reply reply = dev.post(kMediaPath, mediaRequest("GetVideoSources"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(
      testing::isEmptyResponse(testing::read(reply.body), "GetVideoSourcesResponse", kMedia))
      << reply.body;
}

}  // namespace
}  // namespace vcam
