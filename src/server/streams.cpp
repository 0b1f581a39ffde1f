// The device's configuration as the video side sees it: a mount, a name and encoder settings per
// stream record, and the credentials.

#include "server/impl.h"

namespace vcam {

std::unique_ptr<video::Video> makeVideo(const Core& core, std::shared_ptr<Runtime> runtime) {
  const Config& c = core.config();
  video::Settings settings;
  settings.Host = c.Host;
  settings.Port = static_cast<int>(c.RTSPPort);
  settings.Username = c.Username;
  settings.Password = c.Password;
  // A header field's text: the names may hold any character the options let through.
  settings.ServerName = c.DeviceInfo.Manufacturer + " " + c.DeviceInfo.Model;
  for (char& ch : settings.ServerName)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
    const ProfileConfig& p = c.Profiles[i];
    // Of profiles sharing a token, the stream record (and so the mount) is the last one's.
    auto stream = core.streams().find(p.Token);
    if (stream == core.streams().end() || stream->second.RTSPPath != "/stream" + std::to_string(i))
      continue;
    const VideoEncoderConfig& v = p.VideoEncoder;
    settings.Streams.push_back(
        {stream->second.RTSPPath, p.Name, p.VideoSource.Token, static_cast<int>(v.Resolution.Width),
         static_cast<int>(v.Resolution.Height), static_cast<int>(v.Framerate),
         static_cast<int>(v.Bitrate), static_cast<int>(v.GovLength),
         static_cast<int>(p.Snapshot.Quality)});
  }
  return std::make_unique<video::Video>(std::move(settings), std::move(runtime));
}

}  // namespace vcam
