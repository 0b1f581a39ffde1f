// The device's configuration as the video side sees it: a mount, a name and encoder settings per
// stream record, and the credentials.

#include "server/impl.h"

namespace vcam {

std::optional<video::StreamSettings> streamSettings(const Core& core, std::size_t profile,
                                                    const VideoEncoderConfig& encoder) {
  const Config& c = core.config();
  const ProfileConfig& p = c.Profiles.at(profile);
  // Of profiles sharing a token, the stream record (and so the mount) is the last one's.
  auto stream = core.streams().find(p.Token);
  if (stream == core.streams().end() ||
      stream->second.RTSPPath != c.StreamPathPrefix + "/stream" + std::to_string(profile))
    return std::nullopt;
  const VideoEncoderConfig& v = encoder;
  return video::StreamSettings{stream->second.RTSPPath,
                               p.Name,
                               c.StreamPathPrefix + p.VideoSource.Token,
                               static_cast<int>(v.Resolution.Width),
                               static_cast<int>(v.Resolution.Height),
                               static_cast<int>(v.Framerate),
                               static_cast<int>(v.Bitrate),
                               static_cast<int>(v.GovLength),
                               static_cast<int>(p.Snapshot.Quality),
                               c.Username,
                               c.Password,
                               c.StreamPathPrefix};
}

video::Settings videoSettings(const Core& core) {
  const Config& c = core.config();
  video::Settings settings;
  settings.Host = c.Host;
  settings.Port = static_cast<int>(c.RTSPPort);
  // A header field's text: the names may hold any character the options let through.
  settings.ServerName = c.DeviceInfo.Manufacturer + " " + c.DeviceInfo.Model;
  for (char& ch : settings.ServerName)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  for (std::size_t i = 0; i < c.Profiles.size(); ++i)
    if (auto stream = streamSettings(core, i, c.Profiles[i].VideoEncoder))
      settings.Streams.push_back(std::move(*stream));
  return settings;
}

}  // namespace vcam
