// Changing an encoder (SetVideoEncoderConfiguration) and what every answer then says of it, and
// the stream setups GetStreamUri serves or refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/templates.h"
#include "support/device.h"

namespace vcam {
namespace {

using testing::Answer;
using testing::Device;
using testing::Node;
using testing::Reply;
using testing::soapRequest;
using Names = std::vector<std::string>;

constexpr const char* kMediaPath = "/onvif/media_service";
const std::string kMedia = "http://www.onvif.org/ver10/media/wsdl";
const std::string kTt = "http://www.onvif.org/ver10/schema";

// Three command cameras: profile_0 is 1920x1080 at 30 fps, quality 80, 4096 kbit/s, GOP 30.
Config commandDefaults() {
  cli::ConfigOptions options;
  options.host = "127.0.0.1";
  options.profiles = 3;
  return cli::buildConfig(options);
}

std::string mediaRequest(const std::string& action, const std::string& inner = {}) {
  return soapRequest("<" + action + " xmlns=\"" + kMedia + "\">" + inner + "</" + action + ">");
}

std::string element(const std::string& name, const std::string& value) {
  return "<tt:" + name + ">" + value + "</tt:" + name + ">";
}

// A SetVideoEncoderConfiguration of `token` with the configuration's parts `parts`.
std::string setRequest(const std::string& token, const std::string& parts) {
  return mediaRequest("SetVideoEncoderConfiguration",
                      "<Configuration token=\"" + token + "\" xmlns:tt=\"" + kTt + "\">" + parts +
                          "</Configuration><ForcePersistence>true</ForcePersistence>");
}

// A whole configuration as a client sends it back, changed.
std::string whole(int width, int height, const std::string& quality, int fps, int bitrate, int gov,
                  const std::string& profile, const std::string& encoding = "H264") {
  return element("Name", "Main Camera - High Quality Encoder") + element("UseCount", "1") +
         element("Encoding", encoding) +
         element("Resolution", element("Width", std::to_string(width)) +
                                   element("Height", std::to_string(height))) +
         element("Quality", quality) +
         element("RateControl", element("FrameRateLimit", std::to_string(fps)) +
                                    element("EncodingInterval", "1") +
                                    element("BitrateLimit", std::to_string(bitrate))) +
         element("H264",
                 element("GovLength", std::to_string(gov)) + element("H264Profile", profile)) +
         element("Multicast",
                 element("Address", element("Type", "IPv4") + element("IPv4Address", "0.0.0.0")) +
                     element("Port", "0") + element("TTL", "0") + element("AutoStart", "false")) +
         element("SessionTimeout", "PT60S");
}

Answer ask(Device& dev, const std::string& action, const std::string& inner = {}) {
  Reply reply = dev.post(kMediaPath, mediaRequest(action, inner));
  EXPECT_EQ(reply.status, 200) << reply.body;
  return testing::response(reply.body, action + "Response", kMedia);
}

// An encoder configuration's changeable settings on one line.
std::string settings(const Node& enc) {
  return enc.text("Resolution/Width") + "x" + enc.text("Resolution/Height") + " q" +
         enc.text("Quality") + " " + enc.text("RateControl/FrameRateLimit") + "fps " +
         enc.text("RateControl/BitrateLimit") + "kbps gov" + enc.text("H264/GovLength") + " " +
         enc.text("H264/H264Profile");
}

// Every answer that shows profile_0's encoder, each as its full text: they must all agree.
Names views(Device& dev) {
  const std::string byToken = "<ConfigurationToken>profile_0_encoder</ConfigurationToken>";
  return {
      ask(dev, "GetProfiles").all("Profiles").at(0).at("VideoEncoderConfiguration").flat(),
      ask(dev, "GetProfile", "<ProfileToken>profile_0</ProfileToken>")
          .at("Profile/VideoEncoderConfiguration")
          .flat(),
      ask(dev, "GetVideoEncoderConfiguration", byToken).at("Configuration").flat(),
      ask(dev, "GetVideoEncoderConfigurations").all("Configurations").at(0).flat(),
      ask(dev, "GetCompatibleVideoEncoderConfigurations", "<ProfileToken>profile_0</ProfileToken>")
          .all("Configurations")
          .at(0)
          .flat(),
  };
}

TEST(SetVideoEncoderConfiguration, AcceptedChangesShowInEveryAnswer) {
  const struct {
    std::string parts;
    std::string want;
  } cases[] = {
      {"", "1920x1080 q80 30fps 4096kbps gov30 Main"},
      {whole(1280, 720, "50", 15, 1024, 60, "Baseline"),
       "1280x720 q50 15fps 1024kbps gov60 Baseline"},
      // The bounds of every range.
      {whole(320, 240, "0", 1, 1, 1, "Main"), "320x240 q0 1fps 1kbps gov1 Main"},
      {whole(1920, 1080, "100", 30, 2048000, 300, "Main"),
       "1920x1080 q100 30fps 2048000kbps gov300 Main"},
      {whole(640, 360, "62.5", 30, 4096, 30, "Main"), "640x360 q62.5 30fps 4096kbps gov30 Main"},
      // Parts left out keep their values.
      {element("Quality", "70"), "1920x1080 q70 30fps 4096kbps gov30 Main"},
      {element("H264", element("GovLength", "10")), "1920x1080 q80 30fps 4096kbps gov10 Main"},
      {element("RateControl", element("FrameRateLimit", "5")),
       "1920x1080 q80 5fps 4096kbps gov30 Main"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.parts);
    Device dev(commandDefaults());
    const Names othersBefore = {ask(dev, "GetProfiles").all("Profiles").at(1).flat(),
                                ask(dev, "GetProfiles").all("Profiles").at(2).flat()};
    Reply reply = dev.post(kMediaPath, setRequest("profile_0_encoder", tc.parts));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(testing::isEmptyResponse(testing::read(reply.body),
                                         "SetVideoEncoderConfigurationResponse", kMedia));
    const Names seen = views(dev);
    for (const std::string& view : seen) EXPECT_EQ(view, seen.front());
    EXPECT_EQ(settings(ask(dev, "GetVideoEncoderConfiguration",
                           "<ConfigurationToken>profile_0_encoder</ConfigurationToken>")
                           .at("Configuration")),
              tc.want);
    EXPECT_EQ((Names{ask(dev, "GetProfiles").all("Profiles").at(1).flat(),
                     ask(dev, "GetProfiles").all("Profiles").at(2).flat()}),
              othersBefore);
  }
}

// Every refusal leaves every answer as it was, a change refused whole even where some of its
// parts would do.
TEST(SetVideoEncoderConfiguration, RefusalsChangeNothing) {
  const std::string modify = "ter:ConfigModify";
  const std::string noConfig = "ter:NoConfig";
  const struct {
    std::string token;
    std::string parts;
    std::string subcode;
  } cases[] = {
      {"profile_9_encoder", whole(1280, 720, "50", 15, 1024, 60, "Main"), noConfig},
      {"profile_0", whole(1280, 720, "50", 15, 1024, 60, "Main"), noConfig},
      {"", "", noConfig},
      {"profile_0_encoder", whole(1000, 1000, "50", 15, 1024, 60, "Main"), modify},
      {"profile_0_encoder", whole(3840, 2160, "50", 15, 1024, 60, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 0, 1024, 60, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 31, 1024, 60, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 1024, 0, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 1024, 301, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "-1", 15, 1024, 60, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "100.5", 15, 1024, 60, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 0, 60, "Main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 1024, 60, "High"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 1024, 60, "main"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 1024, 60, "Main", "JPEG"), modify},
      {"profile_0_encoder", whole(1920, 1080, "50", 15, 1024, 60, "Main", "H265"), modify},
      {"profile_0_encoder", element("RateControl", element("EncodingInterval", "2")), modify},
      // A profile whose frame rate is lower: 25 is its fastest.
      {"profile_2_encoder", element("RateControl", element("FrameRateLimit", "30")), modify},
      // Unreadable numbers are refused as the request they are.
      {"profile_0_encoder", element("Quality", "high"), ""},
      {"profile_0_encoder", whole(1920, 1080, "NaN", 15, 1024, 60, "Main"), ""},
      {"profile_0_encoder", element("H264", element("GovLength", "1.5")), ""},
  };
  Device dev(commandDefaults());
  const Names before = views(dev);
  const std::string profilesBefore = dev.post(kMediaPath, mediaRequest("GetProfiles")).body;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token + " " + tc.parts);
    Reply reply = dev.post(kMediaPath, setRequest(tc.token, tc.parts));
    EXPECT_EQ(reply.status, 500);
    const Answer a = testing::read(reply.body);
    EXPECT_EQ(a.subcodes(), tc.subcode.empty() ? Names{"ter:InvalidArgVal"}
                                               : (Names{"ter:InvalidArgVal", tc.subcode}));
    EXPECT_EQ(a.fault().code, tc.subcode == modify ? "Sender" : "Receiver");
    EXPECT_EQ(views(dev), before);
    EXPECT_EQ(dev.post(kMediaPath, mediaRequest("GetProfiles")).body, profilesBefore);
  }
}

// Profiles that share a token share their encoder configuration: a change reaches each of them.
TEST(SetVideoEncoderConfiguration, SharedConfigurationChangesForEveryProfile) {
  Config c = commandDefaults();
  c.Profiles[1].Token = c.Profiles[0].Token;
  Device dev(c);
  Reply reply = dev.post(kMediaPath, setRequest("profile_0_encoder", element("Quality", "33")));
  EXPECT_EQ(reply.status, 200) << reply.body;
  const std::vector<Node> profiles = ask(dev, "GetProfiles").all("Profiles");
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].text("VideoEncoderConfiguration/Quality"), "33");
  EXPECT_EQ(profiles[1].text("VideoEncoderConfiguration/Quality"), "33");
  EXPECT_EQ(profiles[2].text("VideoEncoderConfiguration/Quality"), "85");
}

// The options stay those of the configured encoder whatever it was changed to.
TEST(SetVideoEncoderConfiguration, OptionsStayTheConfiguredOnes) {
  Device dev(commandDefaults());
  const std::string inner = "<ProfileToken>profile_0</ProfileToken>";
  const std::string before = ask(dev, "GetVideoEncoderConfigurationOptions", inner).flat();
  dev.post(kMediaPath, setRequest("profile_0_encoder", whole(320, 240, "10", 2, 64, 2, "Main")));
  EXPECT_EQ(ask(dev, "GetVideoEncoderConfigurationOptions", inner).flat(), before);
  // And a change back to a larger size is still offered.
  Reply reply = dev.post(
      kMediaPath, setRequest("profile_0_encoder", whole(1920, 1080, "80", 30, 4096, 30, "Main")));
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// ---- GetStreamUri's StreamSetup ----

std::string streamRequest(const std::string& action, const std::string& setup) {
  return mediaRequest(action, "<StreamSetup xmlns:tt=\"" + kTt + "\">" + setup +
                                  "</StreamSetup><ProfileToken>profile_0</ProfileToken>");
}

std::string setup(const std::string& stream, const std::string& transport) {
  return element("Stream", stream) + element("Transport", transport);
}

TEST(GetStreamUri, StreamSetupServedOrRefused) {
  const struct {
    std::string setup;
    bool served;
  } cases[] = {
      {setup("RTP-Unicast", element("Protocol", "RTSP")), true},
      {setup("RTP-Unicast", element("Protocol", "UDP")), true},
      {setup("RTP-Unicast", element("Protocol", "TCP")), true},
      {setup("RTP-Unicast", element("Protocol", "HTTP")), true},
      {setup("RTP-Unicast",
             element("Protocol", "RTSP") + element("Tunnel", element("Protocol", "HTTP"))),
       true},
      {element("Stream", "RTP-Unicast"), true},
      {"", true},
      {setup("RTP-Multicast", element("Protocol", "UDP")), false},
      {setup("RTP-Multicast", element("Protocol", "RTSP")), false},
      {setup("", element("Protocol", "RTSP")), false},
      {setup("RTP-Unicast", element("Protocol", "SCTP")), false},
      {setup("RTP-Unicast", element("Protocol", "rtsp")), false},
      {setup("RTP-Unicast", element("Protocol", "")), false},
  };
  Device dev(commandDefaults());
  for (const char* action : {"GetStreamUri", "GetStreamURI"}) {
    const std::string plain =
        dev.post(kMediaPath, mediaRequest(action, "<ProfileToken>profile_0</ProfileToken>")).body;
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(action) + " " + tc.setup);
      Reply reply = dev.post(kMediaPath, streamRequest(action, tc.setup));
      if (tc.served) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, plain);
      } else {
        EXPECT_EQ(reply.status, 500);
        const Answer a = testing::read(reply.body);
        EXPECT_EQ(a.fault().code, "Sender");
        EXPECT_EQ(a.subcodes(), (Names{"ter:InvalidArgVal", "ter:InvalidStreamSetup"}));
      }
    }
  }
  // An unknown profile is still named as such, whatever the setup.
  Reply reply = dev.post(
      kMediaPath, mediaRequest("GetStreamUri", "<StreamSetup xmlns:tt=\"" + kTt + "\">" +
                                                   element("Stream", "RTP-Multicast") +
                                                   "</StreamSetup><ProfileToken>x</ProfileToken>"));
  EXPECT_EQ(testing::read(reply.body).subcodes(), (Names{"ter:InvalidArgVal", "ter:NoProfile"}));
}

}  // namespace
}  // namespace vcam
