#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cmd/templates.h"
#include "support/device.h"
#include "support/golden.h"

namespace vcam {
namespace {

using testing::Device;
using testing::Reply;
using testing::responseEnvelope;
using testing::soapRequest;

constexpr const char* kMediaPath = "/onvif/media_service";
const std::string kMedia = "http://www.onvif.org/ver10/media/wsdl";

// A golden document, without the line feed that ends the file.
std::string document(const std::string& name) {
  std::string text = testing::golden(name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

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

// The answer of an address operation under the response element `element`.
std::string uriAnswer(const std::string& element, const std::string& uri,
                      const std::string& timeout) {
  const std::string lines[] = {
      "    <" + element + " xmlns=\"" + kMedia + "\">",
      "      <MediaUri>",
      "        <Uri>" + uri + "</Uri>",
      "        <InvalidAfterConnect>false</InvalidAfterConnect>",
      "        <InvalidAfterReboot>true</InvalidAfterReboot>",
      "        <Timeout>" + timeout + "</Timeout>",
      "      </MediaUri>",
      "    </" + element + ">",
  };
  std::string content;
  for (const std::string& line : lines) content += (content.empty() ? "" : "\n") + line;
  return responseEnvelope(content);
}

void expectHandlerError(const Reply& reply, const std::string& detail) {
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(testing::faultReason(reply.body), "Handler error");
  EXPECT_EQ(testing::faultDetail(reply.body), detail);
}

// ---- GetProfiles ----

TEST(GetProfiles, CommandDefaults) {
  Device dev(commandDefaults());
  Reply reply = dev.post(kMediaPath, mediaRequest("GetProfiles"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, document("media_profiles_default.xml"));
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
  EXPECT_EQ(reply.body, document("media_profiles_library.xml"));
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
    EXPECT_NE(reply.body.find("<Encoding>" + std::string(tc.encoding) + "</Encoding>"),
              std::string::npos)
        << tc.encoding;
    EXPECT_EQ(reply.body.find("<H264>") != std::string::npos, tc.h264) << tc.encoding;
    EXPECT_EQ(reply.body.find("<GovLength>") != std::string::npos, tc.h264) << tc.encoding;
  }
}

TEST(GetProfiles, NoProfilesGiveAnEmptyResponseElement) {
  Config c = commandDefaults();
  c.Profiles.clear();
  Device dev(c);
  Reply reply = dev.post(kMediaPath, mediaRequest("GetProfiles"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, responseEnvelope("    <GetProfilesResponse xmlns=\"" + kMedia +
                                         "\"></GetProfilesResponse>"));
}

// ---- Stream and snapshot addresses ----

TEST(GetStreamURI, Answer) {
  Device dev(commandDefaults());
  Reply reply = dev.post(kMediaPath, tokenRequest("GetStreamURI", "profile_1"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope">
  <Body xmlns="http://www.w3.org/2003/05/soap-envelope">
    <GetStreamURIResponse xmlns="http://www.onvif.org/ver10/media/wsdl">
      <MediaUri>
        <Uri>rtsp://localhost:8554/stream1</Uri>
        <InvalidAfterConnect>false</InvalidAfterConnect>
        <InvalidAfterReboot>true</InvalidAfterReboot>
        <Timeout>PT60S</Timeout>
      </MediaUri>
    </GetStreamURIResponse>
  </Body>
</Envelope>)");
}

TEST(GetSnapshotURI, Answer) {
  Device dev(commandDefaults());
  Reply reply = dev.post(kMediaPath, tokenRequest("GetSnapshotURI", "profile_0"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope">
  <Body xmlns="http://www.w3.org/2003/05/soap-envelope">
    <GetSnapshotURIResponse xmlns="http://www.onvif.org/ver10/media/wsdl">
      <MediaUri>
        <Uri>http://localhost:8080/onvif/snapshot?profile=profile_0</Uri>
        <InvalidAfterConnect>false</InvalidAfterConnect>
        <InvalidAfterReboot>true</InvalidAfterReboot>
        <Timeout>PT5S</Timeout>
      </MediaUri>
    </GetSnapshotURIResponse>
  </Body>
</Envelope>)");
}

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
    EXPECT_EQ(reply.body, uriAnswer("GetStreamURIResponse", tc.uri, "PT60S")) << tc.host;
  }
}

TEST(GetStreamURI, PathCountsPositionsNotTokens) {
  Config c = commandDefaults();
  c.Profiles[0].Token = "front";
  c.Profiles[2].Token = "profile_0";
  Device dev(c);
  EXPECT_EQ(dev.post(kMediaPath, tokenRequest("GetStreamURI", "profile_0")).body,
            uriAnswer("GetStreamURIResponse", "rtsp://localhost:8554/stream2", "PT60S"));
  EXPECT_EQ(dev.post(kMediaPath, tokenRequest("GetStreamURI", "front")).body,
            uriAnswer("GetStreamURIResponse", "rtsp://localhost:8554/stream0", "PT60S"));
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
    EXPECT_EQ(reply.body, uriAnswer("GetSnapshotURIResponse", tc.uri, "PT5S")) << tc.uri;
  }
}

// The token goes into the query as it is; only the XML escaping applies.
TEST(GetSnapshotURI, TokenIsNotPercentEncoded) {
  Config c = commandDefaults();
  c.Profiles[0].Token = "lens a&b";
  Device dev(c);
  Reply reply = dev.post(kMediaPath, tokenRequest("GetSnapshotURI", "lens a&amp;b"));
  EXPECT_EQ(reply.body,
            uriAnswer("GetSnapshotURIResponse",
                      "http://localhost:8080/onvif/snapshot?profile=lens a&amp;b", "PT5S"));
}

TEST(AddressActions, BothSpellingsAnswerUnderTheirOwnElement) {
  const struct {
    const char* action;
    const char* response;
    const char* uri;
    const char* timeout;
  } cases[] = {
      {"GetStreamURI", "GetStreamURIResponse", "rtsp://localhost:8554/stream0", "PT60S"},
      {"GetStreamUri", "GetStreamUriResponse", "rtsp://localhost:8554/stream0", "PT60S"},
      {"GetSnapshotURI", "GetSnapshotURIResponse",
       "http://localhost:8080/onvif/snapshot?profile=profile_0", "PT5S"},
      {"GetSnapshotUri", "GetSnapshotUriResponse",
       "http://localhost:8080/onvif/snapshot?profile=profile_0", "PT5S"},
  };
  Device dev(commandDefaults());
  for (const auto& tc : cases) {
    Reply reply = dev.post(kMediaPath, tokenRequest(tc.action, "profile_0"));
    EXPECT_EQ(reply.status, 200) << tc.action;
    EXPECT_EQ(reply.body, uriAnswer(tc.response, tc.uri, tc.timeout)) << tc.action;
  }
}

TEST(AddressActions, OtherLetterCasesAreNotSupported) {
  Device dev(commandDefaults());
  for (const char* action : {"getstreamuri", "GETSTREAMURI", "GetStreamUrI", "getStreamUri",
                             "GetSnapshoturi", "getsnapshoturi", "GetSnapShotUri"}) {
    Reply reply = dev.post(kMediaPath, tokenRequest(action, "profile_0"));
    EXPECT_EQ(reply.status, 500) << action;
    EXPECT_EQ(testing::faultReason(reply.body), "Action not supported") << action;
    EXPECT_EQ(testing::faultDetail(reply.body), std::string("No handler for action: ") + action);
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
    Reply reply = dev.post(kMediaPath, soapRequest(body));
    EXPECT_EQ(reply.body,
              uriAnswer("GetStreamURIResponse", "rtsp://localhost:8554/stream2", "PT60S"))
        << body;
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
  Reply reply = dev.post(kMediaPath, tokenRequest("GetStreamURI", "profile_1"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            uriAnswer("GetStreamURIResponse", "rtsp://localhost:8554/stream1", "PT60S"));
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
  EXPECT_EQ(reply.body, R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope">
  <Body xmlns="http://www.w3.org/2003/05/soap-envelope">
    <GetVideoSourcesResponse xmlns="http://www.onvif.org/ver10/media/wsdl">
      <VideoSources token="cam_b">
        <Framerate>30</Framerate>
        <Resolution>
          <Width>1920</Width>
          <Height>1080</Height>
        </Resolution>
      </VideoSources>
      <VideoSources token="cam_a">
        <Framerate>30</Framerate>
        <Resolution>
          <Width>1280</Width>
          <Height>720</Height>
        </Resolution>
      </VideoSources>
    </GetVideoSourcesResponse>
  </Body>
</Envelope>)");
}

TEST(GetVideoSources, NoProfilesGiveAnEmptyResponseElement) {
  Config c = commandDefaults();
  c.Profiles.clear();
  Device dev(c);
  Reply reply = dev.post(kMediaPath, mediaRequest("GetVideoSources"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, responseEnvelope("    <GetVideoSourcesResponse xmlns=\"" + kMedia +
                                         "\"></GetVideoSourcesResponse>"));
}

}  // namespace
}  // namespace vcam
