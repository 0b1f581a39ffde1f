// The media service: the media profiles, their stream and snapshot addresses, and the video
// sources. Every answer is built afresh from the configuration and the stream table; nothing here
// changes state, so no lock is taken.

#include <unordered_set>

#include "http/types.h"
#include "server/media.h"
#include "server/ptz.h"
#include "soap/handler.h"
#include "soap/subcodes.h"

namespace vcam {
namespace media {

using soap::kMediaNamespace;
using soap::kTT;

struct IntRectangle {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("x", &IntRectangle::X),
      xml::attribute("y", &IntRectangle::Y),
      xml::attribute("width", &IntRectangle::Width),
      xml::attribute("height", &IntRectangle::Height),
  };
};

struct VideoResolution {
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Width", &VideoResolution::Width),
      xml::element(kTT, "Height", &VideoResolution::Height),
  };
};

struct VideoSourceConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  std::string SourceToken;
  IntRectangle Bounds;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &VideoSourceConfiguration::Token),
      xml::element(kTT, "Name", &VideoSourceConfiguration::Name),
      xml::element(kTT, "UseCount", &VideoSourceConfiguration::UseCount),
      xml::element(kTT, "SourceToken", &VideoSourceConfiguration::SourceToken),
      xml::element(kTT, "Bounds", &VideoSourceConfiguration::Bounds),
  };
};

struct AudioSourceConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  std::string SourceToken;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &AudioSourceConfiguration::Token),
      xml::element(kTT, "Name", &AudioSourceConfiguration::Name),
      xml::element(kTT, "UseCount", &AudioSourceConfiguration::UseCount),
      xml::element(kTT, "SourceToken", &AudioSourceConfiguration::SourceToken),
  };
};

struct VideoRateControl {
  int64_t FrameRateLimit = 0;
  int64_t EncodingInterval = 0;
  int64_t BitrateLimit = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "FrameRateLimit", &VideoRateControl::FrameRateLimit),
      xml::element(kTT, "EncodingInterval", &VideoRateControl::EncodingInterval),
      xml::element(kTT, "BitrateLimit", &VideoRateControl::BitrateLimit),
  };
};

struct H264Configuration {
  int64_t GovLength = 0;
  std::string H264Profile;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "GovLength", &H264Configuration::GovLength),
      xml::element(kTT, "H264Profile", &H264Configuration::H264Profile),
  };
};

struct IPAddress {
  std::string Type;
  std::string IPv4Address;
  std::string IPv6Address;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Type", &IPAddress::Type),
      xml::element(kTT, "IPv4Address", &IPAddress::IPv4Address, xml::omitEmpty),
      xml::element(kTT, "IPv6Address", &IPAddress::IPv6Address, xml::omitEmpty),
  };
};

// Required in an encoder configuration; the device offers no multicast, so it always holds what
// noMulticast gives.
struct MulticastConfiguration {
  IPAddress Address;
  int64_t Port = 0;
  int64_t TTL = 0;
  bool AutoStart = false;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Address", &MulticastConfiguration::Address),
      xml::element(kTT, "Port", &MulticastConfiguration::Port),
      xml::element(kTT, "TTL", &MulticastConfiguration::TTL),
      xml::element(kTT, "AutoStart", &MulticastConfiguration::AutoStart),
  };
};

// How cameras without multicast fill the required record.
MulticastConfiguration noMulticast() { return {{"IPv4", "0.0.0.0", {}}, 0, 0, false}; }

struct VideoEncoderConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  std::string Encoding;
  VideoResolution Resolution;
  double Quality = 0;
  std::optional<VideoRateControl> RateControl;
  std::optional<H264Configuration> H264;
  std::optional<MulticastConfiguration> Multicast;
  std::string SessionTimeout;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &VideoEncoderConfiguration::Token),
      xml::element(kTT, "Name", &VideoEncoderConfiguration::Name),
      xml::element(kTT, "UseCount", &VideoEncoderConfiguration::UseCount),
      xml::element(kTT, "Encoding", &VideoEncoderConfiguration::Encoding),
      xml::element(kTT, "Resolution", &VideoEncoderConfiguration::Resolution),
      xml::element(kTT, "Quality", &VideoEncoderConfiguration::Quality),
      xml::element(kTT, "RateControl", &VideoEncoderConfiguration::RateControl),
      xml::element(kTT, "H264", &VideoEncoderConfiguration::H264),
      xml::element(kTT, "Multicast", &VideoEncoderConfiguration::Multicast),
      xml::element(kTT, "SessionTimeout", &VideoEncoderConfiguration::SessionTimeout),
  };
};

struct AudioEncoderConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  std::string Encoding;
  int64_t Bitrate = 0;
  int64_t SampleRate = 0;
  std::optional<MulticastConfiguration> Multicast;
  std::string SessionTimeout;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &AudioEncoderConfiguration::Token),
      xml::element(kTT, "Name", &AudioEncoderConfiguration::Name),
      xml::element(kTT, "UseCount", &AudioEncoderConfiguration::UseCount),
      xml::element(kTT, "Encoding", &AudioEncoderConfiguration::Encoding),
      xml::element(kTT, "Bitrate", &AudioEncoderConfiguration::Bitrate),
      xml::element(kTT, "SampleRate", &AudioEncoderConfiguration::SampleRate),
      xml::element(kTT, "Multicast", &AudioEncoderConfiguration::Multicast),
      xml::element(kTT, "SessionTimeout", &AudioEncoderConfiguration::SessionTimeout),
  };
};

// Declared so that a profile has the ONVIF shape; the device runs no analytics.
struct VideoAnalyticsConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &VideoAnalyticsConfiguration::Token),
      xml::element(kTT, "Name", &VideoAnalyticsConfiguration::Name),
      xml::element(kTT, "UseCount", &VideoAnalyticsConfiguration::UseCount),
  };
};

// The PTZ service's record, so that a profile and GetConfigurations report one configuration.
using PTZConfiguration = ptz::PTZConfiguration;

// Declared so that a profile has the ONVIF shape; the device streams no metadata.
struct MetadataConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  std::string SessionTimeout;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &MetadataConfiguration::Token),
      xml::element(kTT, "Name", &MetadataConfiguration::Name),
      xml::element(kTT, "UseCount", &MetadataConfiguration::UseCount),
      xml::element(kTT, "SessionTimeout", &MetadataConfiguration::SessionTimeout),
  };
};

struct MediaProfile {
  std::string Token;
  bool Fixed = false;
  std::string Name;
  media::VideoSourceConfiguration VideoSourceConfiguration;
  std::optional<media::AudioSourceConfiguration> AudioSourceConfiguration;
  media::VideoEncoderConfiguration VideoEncoderConfiguration;
  std::optional<media::AudioEncoderConfiguration> AudioEncoderConfiguration;
  std::optional<media::VideoAnalyticsConfiguration> VideoAnalyticsConfiguration;
  std::optional<media::PTZConfiguration> PTZConfiguration;
  std::optional<media::MetadataConfiguration> MetadataConfiguration;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &MediaProfile::Token),
      xml::attribute("fixed", &MediaProfile::Fixed),
      xml::element(kTT, "Name", &MediaProfile::Name),
      xml::element(kTT, "VideoSourceConfiguration", &MediaProfile::VideoSourceConfiguration),
      xml::element(kTT, "AudioSourceConfiguration", &MediaProfile::AudioSourceConfiguration),
      xml::element(kTT, "VideoEncoderConfiguration", &MediaProfile::VideoEncoderConfiguration),
      xml::element(kTT, "AudioEncoderConfiguration", &MediaProfile::AudioEncoderConfiguration),
      xml::element(kTT, "VideoAnalyticsConfiguration", &MediaProfile::VideoAnalyticsConfiguration),
      xml::element(kTT, "PTZConfiguration", &MediaProfile::PTZConfiguration),
      xml::element(kTT, "MetadataConfiguration", &MediaProfile::MetadataConfiguration),
  };
};

struct GetProfilesResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetProfilesResponse"};
  std::vector<MediaProfile> Profiles;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Profiles", &GetProfilesResponse::Profiles),
  };
};

struct MediaUri {
  std::string Uri;
  bool InvalidAfterConnect = false;
  bool InvalidAfterReboot = false;
  std::string Timeout;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Uri", &MediaUri::Uri),
      xml::element(kTT, "InvalidAfterConnect", &MediaUri::InvalidAfterConnect),
      xml::element(kTT, "InvalidAfterReboot", &MediaUri::InvalidAfterReboot),
      xml::element(kTT, "Timeout", &MediaUri::Timeout),
  };
};

// The answer of an address operation. The actions exist in two spellings of "URI", and each is
// answered under the response element of its own spelling.
template <const xml::Name& ResponseName>
struct MediaUriResponse {
  static constexpr xml::Name xmlName = ResponseName;
  media::MediaUri MediaUri;
  static constexpr auto xmlFields = std::tuple{
      xml::element("MediaUri", &MediaUriResponse::MediaUri),
  };
};

inline constexpr xml::Name kGetStreamURIResponse{kMediaNamespace, "GetStreamURIResponse"};
inline constexpr xml::Name kGetStreamUriResponse{kMediaNamespace, "GetStreamUriResponse"};
inline constexpr xml::Name kGetSnapshotURIResponse{kMediaNamespace, "GetSnapshotURIResponse"};
inline constexpr xml::Name kGetSnapshotUriResponse{kMediaNamespace, "GetSnapshotUriResponse"};
using GetStreamURIResponse = MediaUriResponse<kGetStreamURIResponse>;
using GetStreamUriResponse = MediaUriResponse<kGetStreamUriResponse>;  // the ONVIF spelling
using GetSnapshotURIResponse = MediaUriResponse<kGetSnapshotURIResponse>;
using GetSnapshotUriResponse = MediaUriResponse<kGetSnapshotUriResponse>;  // the ONVIF spelling

struct VideoSource {
  std::string Token;
  double Framerate = 0;
  VideoResolution Resolution;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &VideoSource::Token),
      xml::element(kTT, "Framerate", &VideoSource::Framerate),
      xml::element(kTT, "Resolution", &VideoSource::Resolution),
  };
};

struct GetVideoSourcesResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetVideoSourcesResponse"};
  std::vector<VideoSource> VideoSources;
  static constexpr auto xmlFields = std::tuple{
      xml::element("VideoSources", &GetVideoSourcesResponse::VideoSources),
  };
};

// No element name of its own: whatever the request element is called, and in whichever
// namespace, only its ProfileToken child is read.
struct ProfileTokenRequest {
  std::string ProfileToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &ProfileTokenRequest::ProfileToken),
  };
};

}  // namespace media

struct MediaService::Operations {
  static soap::Outcome HandleGetProfiles(MediaService& s, const xml::Element&) {
    media::GetProfilesResponse response;
    response.Profiles.reserve(s.core_.config().Profiles.size());
    for (const ProfileConfig& p : s.core_.config().Profiles) {
      media::MediaProfile& m = response.Profiles.emplace_back();
      m.Token = p.Token;
      m.Fixed = true;
      m.Name = p.Name;

      const VideoSourceConfig& vs = p.VideoSource;
      m.VideoSourceConfiguration = {vs.Token,
                                    vs.Name,
                                    1,
                                    vs.Token,
                                    {vs.Bounds.X, vs.Bounds.Y, vs.Bounds.Width, vs.Bounds.Height}};

      const VideoEncoderConfig& ve = p.VideoEncoder;
      media::VideoEncoderConfiguration& enc = m.VideoEncoderConfiguration;
      enc.Token = p.Token + "_encoder";
      enc.Name = p.Name + " Encoder";
      enc.UseCount = 1;
      enc.Encoding = ve.Encoding;
      enc.Resolution = {ve.Resolution.Width, ve.Resolution.Height};
      enc.Quality = ve.Quality;
      enc.RateControl = media::VideoRateControl{ve.Framerate, 1, ve.Bitrate};
      if (ve.Encoding == "H264") enc.H264 = media::H264Configuration{ve.GovLength, "Main"};
      enc.Multicast = media::noMulticast();
      enc.SessionTimeout = "PT60S";

      if (p.AudioSource) {
        const AudioSourceConfig& as = *p.AudioSource;
        m.AudioSourceConfiguration =
            media::AudioSourceConfiguration{as.Token, as.Name, 1, as.Token};
      }
      if (p.AudioEncoder) {
        const AudioEncoderConfig& ae = *p.AudioEncoder;
        media::AudioEncoderConfiguration& a = m.AudioEncoderConfiguration.emplace();
        a.Token = p.Token + "_audio_encoder";
        a.Name = p.Name + " Audio Encoder";
        a.UseCount = 1;
        a.Encoding = ae.Encoding;
        a.Bitrate = ae.Bitrate;
        a.SampleRate = ae.SampleRate;
        a.SessionTimeout = "PT60S";
      }
      // Reported whether or not the PTZ service is offered.
      if (p.PTZ) {
        m.PTZConfiguration = ptzConfiguration(p);
      }
    }
    return response;
  }

  // The address operations behind both spellings of their actions ("URI", "Uri"); `Response` is
  // the response record of the spelling asked for.
  template <class Response>
  static soap::Outcome streamUri(MediaService& s, const xml::Element& request,
                                 const soap::Context& context) {
    auto req = soap::unmarshalBody<media::ProfileTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    auto it = s.core_.streams().find(req->ProfileToken);
    if (it == s.core_.streams().end())
      return soap::Outcome::Failure("profile not found: " + req->ProfileToken,
                                    soap::ter::kNoProfile);
    return Response{{s.core_.streamURI(it->second, context.arrival), false, true, "PT60S"}};
  }

  template <class Response>
  static soap::Outcome snapshotUri(MediaService& s, const xml::Element& request,
                                   const soap::Context& context) {
    auto req = soap::unmarshalBody<media::ProfileTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* profile = s.core_.findProfile(req->ProfileToken);
    if (!profile)
      return soap::Outcome::Failure("profile not found: " + req->ProfileToken,
                                    soap::ter::kNoProfile);
    if (!profile->Snapshot.Enabled) {
      return soap::Outcome::Failure("snapshot not supported for profile: " + req->ProfileToken);
    }
    return Response{
        {s.core_.serviceBaseURL(context.arrival) + "/snapshot?profile=" + req->ProfileToken, false,
         true, "PT5S"}};
  }

  static soap::Outcome HandleGetStreamURI(MediaService& s, const xml::Element& request,
                                          const soap::Context& context) {
    return streamUri<media::GetStreamURIResponse>(s, request, context);
  }
  static soap::Outcome HandleGetSnapshotURI(MediaService& s, const xml::Element& request,
                                            const soap::Context& context) {
    return snapshotUri<media::GetSnapshotURIResponse>(s, request, context);
  }

  static soap::Outcome HandleGetVideoSources(MediaService& s, const xml::Element&) {
    media::GetVideoSourcesResponse response;
    std::unordered_set<std::string_view> seen;
    for (const ProfileConfig& p : s.core_.config().Profiles) {
      const VideoSourceConfig& vs = p.VideoSource;
      // A shared source is described by the first profile that names it.
      if (!seen.insert(vs.Token).second) continue;
      response.VideoSources.push_back({vs.Token,
                                       static_cast<double>(vs.Framerate),
                                       {vs.Resolution.Width, vs.Resolution.Height}});
    }
    return response;
  }

  static constexpr Row<MediaService> rows[] = {
      {"GetProfiles", HandleGetProfiles},
      {"GetStreamURI", HandleGetStreamURI},
      {"GetSnapshotURI", HandleGetSnapshotURI},
      {"GetVideoSources", HandleGetVideoSources},
      // ONVIF clients send these two actions spelt with "Uri"; the action lookup is exact, so that
      // spelling needs rows of its own.
      {"GetStreamUri", streamUri<media::GetStreamUriResponse>},
      {"GetSnapshotUri", snapshotUri<media::GetSnapshotUriResponse>},
  };
};

std::span<const Row<MediaService>> MediaService::rows() { return Operations::rows; }

}  // namespace vcam
