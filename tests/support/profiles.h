#pragma once
// Checks for a table of profiles by what it must guarantee and by what clients see of it, rather
// than by copying its values.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/answer.h"
#include "support/device.h"

namespace vcam::testing {

// What the GetProfiles and GetVideoSources answers, then the GetPresets answer of every profile
// with a head, say: each answer's element name, then its fields as "path=value" lines, so that
// the layout of the envelope (pinned by one golden per service) does not enter.
inline std::string profileAnswers(Config config) {
  std::vector<std::string> heads;
  for (const ProfileConfig& p : config.Profiles)
    if (p.PTZ) heads.push_back(p.Token);
  Device dev(std::move(config));
  std::string out;
  auto add = [&out](const Reply& reply) {
    const Answer answer = read(reply.body);
    out += "== " + answer.name() + " " + std::to_string(reply.status) + "\n" + answer.flat();
  };
  for (const char* action : {"GetProfiles", "GetVideoSources"}) {
    const std::string a(action);
    add(dev.post("/onvif/media_service",
                 soapRequest("<" + a + " xmlns=\"http://www.onvif.org/ver10/media/wsdl\"/>")));
  }
  for (const std::string& token : heads) {
    add(dev.post("/onvif/ptz_service",
                 soapRequest("<GetPresets xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
                             "<ProfileToken>" +
                             token + "</ProfileToken></GetPresets>")));
  }
  return out;
}

inline bool within(double v, const Range& r) { return v >= r.Min && v <= r.Max; }

// What every generated profile table guarantees: profile i is "profile_<i>" on "video_source_<i>"
// with its head "ptz_node_<i>"; tokens are unique; the source, its bounds, the encoder and the
// snapshot agree on the picture; a key frame a second; a head's presets are unique, start at Home
// in the origin and lie within the head's ranges, which contain the origin.
inline void expectProfileGuarantees(const Config& c) {
  std::set<std::string> tokens, presets;
  for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
    const ProfileConfig& p = c.Profiles[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE(p.Token);
    EXPECT_EQ(p.Token, "profile_" + n);
    EXPECT_EQ(p.VideoSource.Token, "video_source_" + n);
    EXPECT_TRUE(tokens.insert(p.Token).second);
    EXPECT_TRUE(tokens.insert(p.VideoSource.Token).second);
    EXPECT_FALSE(p.Name.empty());
    EXPECT_FALSE(p.VideoSource.Name.empty());

    const Resolution& size = p.VideoSource.Resolution;
    EXPECT_GT(size.Width, 0);
    EXPECT_GT(size.Height, 0);
    EXPECT_EQ(p.VideoSource.Bounds.X, 0);
    EXPECT_EQ(p.VideoSource.Bounds.Y, 0);
    EXPECT_EQ(p.VideoSource.Bounds.Width, size.Width);
    EXPECT_EQ(p.VideoSource.Bounds.Height, size.Height);
    EXPECT_EQ(p.VideoEncoder.Resolution.Width, size.Width);
    EXPECT_EQ(p.VideoEncoder.Resolution.Height, size.Height);
    EXPECT_EQ(p.Snapshot.Resolution.Width, size.Width);
    EXPECT_EQ(p.Snapshot.Resolution.Height, size.Height);
    EXPECT_EQ(p.VideoEncoder.Encoding, "H264");
    EXPECT_GT(p.VideoSource.Framerate, 0);
    EXPECT_EQ(p.VideoEncoder.Framerate, p.VideoSource.Framerate);
    EXPECT_EQ(p.VideoEncoder.GovLength, p.VideoSource.Framerate);
    EXPECT_GT(p.VideoEncoder.Bitrate, 0);
    EXPECT_GT(p.VideoEncoder.Quality, 0);
    EXPECT_LE(p.VideoEncoder.Quality, 100);
    EXPECT_TRUE(p.Snapshot.Enabled);
    EXPECT_EQ(p.Snapshot.Quality, p.VideoEncoder.Quality + 5);
    EXPECT_LE(p.Snapshot.Quality, 100);
    EXPECT_FALSE(p.AudioSource);
    EXPECT_FALSE(p.AudioEncoder);

    if (!p.PTZ) continue;
    const PTZConfig& h = *p.PTZ;
    EXPECT_EQ(h.NodeToken, "ptz_node_" + n);
    EXPECT_TRUE(tokens.insert(h.NodeToken).second);
    EXPECT_TRUE(h.SupportsContinuous && h.SupportsAbsolute && h.SupportsRelative);
    EXPECT_TRUE(within(0, h.PanRange) && within(0, h.TiltRange) && within(0, h.ZoomRange));
    EXPECT_GT(h.ZoomRange.Max, 0);
    for (double speed : {h.DefaultSpeed.Pan, h.DefaultSpeed.Tilt, h.DefaultSpeed.Zoom}) {
      EXPECT_GT(speed, 0);
      EXPECT_LE(speed, 1);
    }
    ASSERT_FALSE(h.Presets.empty());
    EXPECT_EQ(h.Presets[0].Name, "Home");
    EXPECT_EQ(h.Presets[0].Position.Pan, 0);
    EXPECT_EQ(h.Presets[0].Position.Tilt, 0);
    EXPECT_EQ(h.Presets[0].Position.Zoom, 0);
    for (const Preset& preset : h.Presets) {
      SCOPED_TRACE(preset.Token);
      EXPECT_TRUE(presets.insert(preset.Token).second);
      EXPECT_FALSE(preset.Name.empty());
      EXPECT_TRUE(within(preset.Position.Pan, h.PanRange));
      EXPECT_TRUE(within(preset.Position.Tilt, h.TiltRange));
      EXPECT_TRUE(within(preset.Position.Zoom, h.ZoomRange));
    }
  }
}

}  // namespace vcam::testing
