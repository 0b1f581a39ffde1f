// What a DESCRIBE tells a player before it decodes a frame: each stream's H.264 profile, in its
// sequence parameter set and in profile-level-id, against the profile GetProfiles advertises for
// it; and the session named after the device.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "cmd/templates.h"
#include "common/base64.h"
#include "server/impl.h"
#include "support/answer.h"
#include "support/device.h"
#include "support/serving.h"
#include "video/rtsp_client.h"
#include "video/video.h"

namespace vcam {
namespace {

using testing::freePort;
using testing::RtspConnection;
using testing::Serving;

// The parts of an SDP these tests read; absent ones are empty.
struct Sdp {
  std::string session;         // s=
  std::string tool;            // a=tool:
  std::string profileLevelId;  // from a=fmtp:
  std::string sps;             // the first of sprop-parameter-sets, decoded
};

std::string fmtpParameter(std::string_view fmtp, std::string_view name) {
  const std::string key = std::string(name) + "=";
  for (std::size_t at = fmtp.find(key); at != std::string_view::npos; at = fmtp.find(key, at + 1)) {
    if (at != 0 && fmtp[at - 1] != ';' && fmtp[at - 1] != ' ') continue;
    const std::string_view value = fmtp.substr(at + key.size());
    return std::string(value.substr(0, value.find(';')));
  }
  return "";
}

Sdp parseSdp(std::string_view text) {
  Sdp sdp;
  while (!text.empty()) {
    const std::size_t end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
    if (line.starts_with("s=")) sdp.session = line.substr(2);
    if (line.starts_with("a=tool:")) sdp.tool = line.substr(7);
    if (line.starts_with("a=fmtp:")) {
      sdp.profileLevelId = fmtpParameter(line, "profile-level-id");
      const std::string sets = fmtpParameter(line, "sprop-parameter-sets");
      decodeBase64Into(sets.substr(0, sets.find(',')), sdp.sps);
    }
  }
  return sdp;
}

// profile_idc of each profile a configuration may name.
int profileIdc(std::string_view profile) {
  static const std::map<std::string_view, int> kIdc = {
      {"Baseline", 66}, {"Main", 77}, {"Extended", 88}, {"High", 100}};
  const auto at = kIdc.find(profile);
  return at == kIdc.end() ? -1 : at->second;
}

// Bytes 1 to 3 of the SPS (profile_idc, the constraint flags, level_idc) in hex, as
// profile-level-id writes them; "" for what is no SPS.
std::string spsProfileLevel(const std::string& sps) {
  if (sps.size() < 4 || (sps[0] & 0x1f) != 7) return "";
  char hex[7];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x", static_cast<unsigned char>(sps[1]),
                static_cast<unsigned char>(sps[2]), static_cast<unsigned char>(sps[3]));
  return hex;
}

TEST(StreamProfiles, EveryTemplatesStreamIsTheH264ProfileGetProfilesAdvertises) {
  cli::ConfigOptions options;
  options.profiles = 10;  // one profile of each camera template
  options.rtsp = true;
  options.rtspPort = freePort();
  options.manufacturer = "Acme Optics";
  options.model = "Lens 4000";
  Serving s(cli::buildConfig(options));
  const testing::Answer profiles = testing::response(
      s.post("/onvif/media_service",
             testing::soapRequest("<GetProfiles xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>"))
          .body,
      "GetProfilesResponse", "http://www.onvif.org/ver10/media/wsdl");
  const auto& streams = s.server().impl().core.streams();
  ASSERT_EQ(profiles.all("Profiles").size(), 10u);

  // One connection, one DESCRIBE a stream: each waits for its loop's first picture only.
  RtspConnection rtsp(static_cast<std::uint16_t>(options.rtspPort));
  for (const testing::Node& p : profiles.all("Profiles")) {
    const std::string token = p.text("@token");
    const std::string advertised = p.text("VideoEncoderConfiguration/H264/H264Profile");
    SCOPED_TRACE(::testing::Message() << token << " (" << p.text("Name") << "), " << advertised);
    ASSERT_NE(streams.find(token), streams.end());
    const Sdp sdp = parseSdp(rtsp.describe(streams.at(token).RTSPPath));
    const std::string sps = spsProfileLevel(sdp.sps);
    ASSERT_EQ(sps.size(), 6u) << "no SPS in sprop-parameter-sets";
    EXPECT_EQ(std::stoi(sps.substr(0, 2), nullptr, 16), profileIdc(advertised));
    EXPECT_EQ(sdp.profileLevelId, sps);
    EXPECT_EQ(sdp.session, "Acme Optics Lens 4000");
    EXPECT_EQ(sdp.tool, "Acme Optics Lens 4000");
  }
}

// Each profile a stream may be asked for, as the SPS and profile-level-id carry it: Baseline is
// sent as Constrained Baseline (constraint_set1 too), which every Main decoder takes.
TEST(StreamProfiles, EachNamedProfileIsTheStreamsProfile) {
  struct Case {
    const char* profile;
    const char* idcAndFlags;  // profile-level-id without its level
  };
  const Case cases[] = {{"Baseline", "42c0"}, {"Main", "4d40"}, {"High", "6400"}};
  video::Settings settings;
  settings.Host = "127.0.0.1";
  settings.Port = freePort();
  settings.ServerName = "Acme Optics Lens 4000";
  for (const Case& c : cases) {
    video::StreamSettings stream{
        "/" + std::string(c.profile), c.profile, "source", 320, 240, 10, 256, 10, 80, "", "", ""};
    stream.H264Profile = c.profile;
    settings.Streams.push_back(stream);
  }
  video::Video v(settings);
  ASSERT_FALSE(v.start());
  RtspConnection rtsp(v.port());
  for (const Case& c : cases) {
    const Sdp sdp = parseSdp(rtsp.describe("/" + std::string(c.profile)));
    EXPECT_EQ(spsProfileLevel(sdp.sps).substr(0, 4), c.idcAndFlags) << c.profile;
    EXPECT_EQ(sdp.profileLevelId, spsProfileLevel(sdp.sps)) << c.profile;
  }
}

TEST(StreamProfiles, AProfileTheLoopsCannotMakeIsOneErrorAtStart) {
  video::Settings settings;
  settings.Host = "127.0.0.1";
  settings.Port = freePort();
  video::StreamSettings stream{"/s0", "Lens", "source", 320, 240, 10, 256, 10, 80, "", "", ""};
  stream.H264Profile = "Extended";
  settings.Streams.push_back(stream);
  video::Video v(settings);
  EXPECT_EQ(v.start().message(),
            "rtsp: stream /s0: H.264 profile \"Extended\" is not one of Baseline, Main, High");
  EXPECT_EQ(v.port(), 0);
}

}  // namespace
}  // namespace vcam
