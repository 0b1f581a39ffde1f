// The media service: the media profiles, their configurations and encoder options, their stream
// and snapshot addresses, and the video and audio sources. Every answer is built from the
// configuration and the stream table, and the encoders' settings, the one thing here a client
// changes (SetVideoEncoderConfiguration), under the service's encoder lock. The configuration
// records below are written only: their texts view the configuration, which the server holds
// unchanged for its whole life, and constants.

#include <algorithm>
#include <cmath>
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
  std::string_view Token;
  std::string_view Name;
  int64_t UseCount = 0;
  std::string_view SourceToken;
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
  std::string_view Token;
  std::string_view Name;
  int64_t UseCount = 0;
  std::string_view SourceToken;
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
  std::string_view H264Profile;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "GovLength", &H264Configuration::GovLength),
      xml::element(kTT, "H264Profile", &H264Configuration::H264Profile),
  };
};

struct IPAddress {
  std::string_view Type;
  std::string_view IPv4Address;
  std::string_view IPv6Address;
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
  xml::Joined Token;
  xml::Joined Name;
  int64_t UseCount = 0;
  std::string_view Encoding;
  VideoResolution Resolution;
  double Quality = 0;
  std::optional<VideoRateControl> RateControl;
  std::optional<H264Configuration> H264;
  std::optional<MulticastConfiguration> Multicast;
  std::string_view SessionTimeout;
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
  xml::Joined Token;
  xml::Joined Name;
  int64_t UseCount = 0;
  std::string_view Encoding;
  int64_t Bitrate = 0;
  int64_t SampleRate = 0;
  std::optional<MulticastConfiguration> Multicast;
  std::string_view SessionTimeout;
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

// All the events the device raises, when present; its content would narrow them with a filter.
struct EventSubscription {
  static constexpr auto xmlFields = std::tuple{};
};

// A profile may hold one (none of the device's does); GetMetadataConfigurations lists those the
// device's events imply.
struct MetadataConfiguration {
  std::string Token;
  std::string Name;
  int64_t UseCount = 0;
  std::optional<EventSubscription> Events;
  std::optional<bool> Analytics;
  MulticastConfiguration Multicast;
  std::string SessionTimeout;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &MetadataConfiguration::Token),
      xml::element(kTT, "Name", &MetadataConfiguration::Name),
      xml::element(kTT, "UseCount", &MetadataConfiguration::UseCount),
      xml::element(kTT, "Events", &MetadataConfiguration::Events),
      xml::element(kTT, "Analytics", &MetadataConfiguration::Analytics),
      xml::element(kTT, "Multicast", &MetadataConfiguration::Multicast),
      xml::element(kTT, "SessionTimeout", &MetadataConfiguration::SessionTimeout),
  };
};

struct MediaProfile {
  std::string_view Token;
  bool Fixed = false;
  std::string_view Name;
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

// How a client means to receive a stream; only the parts the device checks are read.
struct Transport {
  std::optional<std::string> Protocol;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Protocol", &Transport::Protocol),
  };
};

struct StreamSetup {
  std::optional<std::string> Stream;
  std::optional<media::Transport> Transport;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Stream", &StreamSetup::Stream),
      xml::element("Transport", &StreamSetup::Transport),
  };
};

// Read as ProfileTokenRequest is, with the StreamSetup beside the token.
struct StreamUriRequest {
  std::string ProfileToken;
  std::optional<media::StreamSetup> StreamSetup;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &StreamUriRequest::ProfileToken),
      xml::element("StreamSetup", &StreamUriRequest::StreamSetup),
  };
};

// The parts of a new encoder configuration the device takes; each one left out keeps its value,
// and the parts it does not change (name, use count, multicast, session time-out) are not read.
struct RateControlChange {
  std::optional<int64_t> FrameRateLimit;
  std::optional<int64_t> EncodingInterval;
  std::optional<int64_t> BitrateLimit;
  static constexpr auto xmlFields = std::tuple{
      xml::element("FrameRateLimit", &RateControlChange::FrameRateLimit),
      xml::element("EncodingInterval", &RateControlChange::EncodingInterval),
      xml::element("BitrateLimit", &RateControlChange::BitrateLimit),
  };
};

struct H264Change {
  std::optional<int64_t> GovLength;
  std::optional<std::string> H264Profile;
  static constexpr auto xmlFields = std::tuple{
      xml::element("GovLength", &H264Change::GovLength),
      xml::element("H264Profile", &H264Change::H264Profile),
  };
};

struct EncoderChange {
  std::string Token;
  std::optional<std::string> Encoding;
  std::optional<VideoResolution> Resolution;
  std::optional<double> Quality;
  std::optional<RateControlChange> RateControl;
  std::optional<H264Change> H264;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &EncoderChange::Token),
      xml::element("Encoding", &EncoderChange::Encoding),
      xml::element("Resolution", &EncoderChange::Resolution),
      xml::element("Quality", &EncoderChange::Quality),
      xml::element("RateControl", &EncoderChange::RateControl),
      xml::element("H264", &EncoderChange::H264),
  };
};

// ForcePersistence is read so that a malformed one is refused; nothing is kept on disk either way.
struct SetVideoEncoderConfigurationRequest {
  std::optional<EncoderChange> Configuration;
  std::optional<bool> ForcePersistence;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Configuration", &SetVideoEncoderConfigurationRequest::Configuration),
      xml::element("ForcePersistence", &SetVideoEncoderConfigurationRequest::ForcePersistence),
  };
};

struct SetVideoEncoderConfigurationResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "SetVideoEncoderConfigurationResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

// No element name of its own: whatever the request element is called, and in whichever
// namespace, only its ProfileToken child is read.
struct ProfileTokenRequest {
  std::string ProfileToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ProfileToken", &ProfileTokenRequest::ProfileToken),
  };
};

// Only the ConfigurationToken child is read, as ProfileTokenRequest reads its token.
struct ConfigurationTokenRequest {
  std::string ConfigurationToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ConfigurationToken", &ConfigurationTokenRequest::ConfigurationToken),
  };
};

// Both tokens may be left out; an empty element is a token that names nothing.
struct EncoderOptionsRequest {
  std::optional<std::string> ConfigurationToken;
  std::optional<std::string> ProfileToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ConfigurationToken", &EncoderOptionsRequest::ConfigurationToken),
      xml::element("ProfileToken", &EncoderOptionsRequest::ProfileToken),
  };
};

struct GetServiceCapabilitiesResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetServiceCapabilitiesResponse"};
  media::Capabilities Capabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Capabilities", &GetServiceCapabilitiesResponse::Capabilities),
  };
};

struct GetProfileResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetProfileResponse"};
  MediaProfile Profile;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Profile", &GetProfileResponse::Profile),
  };
};

// The answer of a list operation: its configurations, each a `Configurations` element.
template <const xml::Name& ResponseName, class Record>
struct ConfigurationsResponse {
  static constexpr xml::Name xmlName = ResponseName;
  std::vector<Record> Configurations;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Configurations", &ConfigurationsResponse::Configurations),
  };
};

// The answer of a lookup by configuration token.
template <const xml::Name& ResponseName, class Record>
struct ConfigurationResponse {
  static constexpr xml::Name xmlName = ResponseName;
  Record Configuration;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Configuration", &ConfigurationResponse::Configuration),
  };
};

inline constexpr xml::Name kGetVideoSourceConfigurationsResponse{
    kMediaNamespace, "GetVideoSourceConfigurationsResponse"};
inline constexpr xml::Name kGetVideoSourceConfigurationResponse{
    kMediaNamespace, "GetVideoSourceConfigurationResponse"};
inline constexpr xml::Name kGetCompatibleVideoSourceConfigurationsResponse{
    kMediaNamespace, "GetCompatibleVideoSourceConfigurationsResponse"};
inline constexpr xml::Name kGetVideoEncoderConfigurationsResponse{
    kMediaNamespace, "GetVideoEncoderConfigurationsResponse"};
inline constexpr xml::Name kGetVideoEncoderConfigurationResponse{
    kMediaNamespace, "GetVideoEncoderConfigurationResponse"};
inline constexpr xml::Name kGetCompatibleVideoEncoderConfigurationsResponse{
    kMediaNamespace, "GetCompatibleVideoEncoderConfigurationsResponse"};
inline constexpr xml::Name kGetAudioEncoderConfigurationsResponse{
    kMediaNamespace, "GetAudioEncoderConfigurationsResponse"};
using GetVideoSourceConfigurationsResponse =
    ConfigurationsResponse<kGetVideoSourceConfigurationsResponse, VideoSourceConfiguration>;
using GetVideoSourceConfigurationResponse =
    ConfigurationResponse<kGetVideoSourceConfigurationResponse, VideoSourceConfiguration>;
using GetCompatibleVideoSourceConfigurationsResponse =
    ConfigurationsResponse<kGetCompatibleVideoSourceConfigurationsResponse,
                           VideoSourceConfiguration>;
using GetVideoEncoderConfigurationsResponse =
    ConfigurationsResponse<kGetVideoEncoderConfigurationsResponse, VideoEncoderConfiguration>;
using GetVideoEncoderConfigurationResponse =
    ConfigurationResponse<kGetVideoEncoderConfigurationResponse, VideoEncoderConfiguration>;
using GetCompatibleVideoEncoderConfigurationsResponse =
    ConfigurationsResponse<kGetCompatibleVideoEncoderConfigurationsResponse,
                           VideoEncoderConfiguration>;
using GetAudioEncoderConfigurationsResponse =
    ConfigurationsResponse<kGetAudioEncoderConfigurationsResponse, AudioEncoderConfiguration>;

struct AudioSource {
  std::string Token;
  int64_t Channels = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("token", &AudioSource::Token),
      xml::element(kTT, "Channels", &AudioSource::Channels),
  };
};

struct GetAudioSourcesResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetAudioSourcesResponse"};
  std::vector<AudioSource> AudioSources;
  static constexpr auto xmlFields = std::tuple{
      xml::element("AudioSources", &GetAudioSourcesResponse::AudioSources),
  };
};

struct IntRange {
  int64_t Min = 0;
  int64_t Max = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "Min", &IntRange::Min),
      xml::element(kTT, "Max", &IntRange::Max),
  };
};

struct JpegOptions {
  std::vector<VideoResolution> ResolutionsAvailable;
  IntRange FrameRateRange;
  IntRange EncodingIntervalRange;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "ResolutionsAvailable", &JpegOptions::ResolutionsAvailable),
      xml::element(kTT, "FrameRateRange", &JpegOptions::FrameRateRange),
      xml::element(kTT, "EncodingIntervalRange", &JpegOptions::EncodingIntervalRange),
  };
};

struct H264Options {
  std::vector<VideoResolution> ResolutionsAvailable;
  IntRange GovLengthRange;
  IntRange FrameRateRange;
  IntRange EncodingIntervalRange;
  std::vector<std::string> H264ProfilesSupported;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "ResolutionsAvailable", &H264Options::ResolutionsAvailable),
      xml::element(kTT, "GovLengthRange", &H264Options::GovLengthRange),
      xml::element(kTT, "FrameRateRange", &H264Options::FrameRateRange),
      xml::element(kTT, "EncodingIntervalRange", &H264Options::EncodingIntervalRange),
      xml::element(kTT, "H264ProfilesSupported", &H264Options::H264ProfilesSupported),
  };
};

struct VideoEncoderConfigurationOptions {
  IntRange QualityRange;
  std::optional<JpegOptions> JPEG;
  std::optional<H264Options> H264;
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "QualityRange", &VideoEncoderConfigurationOptions::QualityRange),
      xml::element(kTT, "JPEG", &VideoEncoderConfigurationOptions::JPEG),
      xml::element(kTT, "H264", &VideoEncoderConfigurationOptions::H264),
  };
};

struct GetVideoEncoderConfigurationOptionsResponse {
  static constexpr xml::Name xmlName{kMediaNamespace,
                                     "GetVideoEncoderConfigurationOptionsResponse"};
  VideoEncoderConfigurationOptions Options;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Options", &GetVideoEncoderConfigurationOptionsResponse::Options),
  };
};

struct GetGuaranteedNumberOfVideoEncoderInstancesResponse {
  static constexpr xml::Name xmlName{kMediaNamespace,
                                     "GetGuaranteedNumberOfVideoEncoderInstancesResponse"};
  int64_t TotalNumber = 0;
  std::optional<int64_t> JPEG;
  std::optional<int64_t> H264;
  static constexpr auto xmlFields = std::tuple{
      xml::element("TotalNumber", &GetGuaranteedNumberOfVideoEncoderInstancesResponse::TotalNumber),
      xml::element("JPEG", &GetGuaranteedNumberOfVideoEncoderInstancesResponse::JPEG),
      xml::element("H264", &GetGuaranteedNumberOfVideoEncoderInstancesResponse::H264),
  };
};

// The H.264 profiles the encoder produces; an encoder starts with the first.
constexpr std::string_view kH264Profiles[] = {"Main", "Baseline"};
// The longest key frame interval offered, in frames.
constexpr int64_t kMaxGovLength = 300;
// The bit rates the encoder takes, in kbit/s.
constexpr int64_t kMaxBitrate = 2048000;
// The sizes offered besides an encoder's own, where they are no larger, the largest first.
constexpr Resolution kStandardSizes[] = {
    {1920, 1080}, {1280, 720}, {640, 480}, {640, 360}, {320, 240}};
// The encoder configuration token of a profile is its own token with this suffix.
constexpr std::string_view kEncoderSuffix = "_encoder";

// How many profiles use the video source `token`: the use count of its configuration.
int64_t sourceUseCount(const Config& config, std::string_view token) {
  return std::count_if(config.Profiles.begin(), config.Profiles.end(),
                       [&](const ProfileConfig& p) { return p.VideoSource.Token == token; });
}

VideoSourceConfiguration sourceConfiguration(const Config& config, const ProfileConfig& p) {
  const VideoSourceConfig& vs = p.VideoSource;
  return {vs.Token,
          vs.Name,
          sourceUseCount(config, vs.Token),
          vs.Token,
          {vs.Bounds.X, vs.Bounds.Y, vs.Bounds.Width, vs.Bounds.Height}};
}

// An encoder's configuration as `now` has it; the encoding is the configured one, which no change
// alters.
VideoEncoderConfiguration encoderConfiguration(const ProfileConfig& p, const EncoderState& now) {
  const VideoEncoderConfig& ve = now.Settings;
  VideoEncoderConfiguration enc;
  enc.Token = {p.Token, kEncoderSuffix};
  enc.Name = {p.Name, " Encoder"};
  enc.UseCount = 1;
  enc.Encoding = p.VideoEncoder.Encoding;
  enc.Resolution = {ve.Resolution.Width, ve.Resolution.Height};
  enc.Quality = ve.Quality;
  enc.RateControl = VideoRateControl{ve.Framerate, 1, ve.Bitrate};
  if (p.VideoEncoder.Encoding == "H264")
    enc.H264 = H264Configuration{ve.GovLength, now.H264Profile};
  enc.Multicast = noMulticast();
  enc.SessionTimeout = "PT60S";
  return enc;
}

AudioEncoderConfiguration audioEncoderConfiguration(const ProfileConfig& p,
                                                    const AudioEncoderConfig& ae) {
  AudioEncoderConfiguration a;
  a.Token = {p.Token, "_audio_encoder"};
  a.Name = {p.Name, " Audio Encoder"};
  a.UseCount = 1;
  a.Encoding = ae.Encoding;
  a.Bitrate = ae.Bitrate;
  a.SampleRate = ae.SampleRate;
  a.Multicast = noMulticast();
  a.SessionTimeout = "PT60S";
  return a;
}

MediaProfile profileRecord(const Config& config, const ProfileConfig& p, const EncoderState& now) {
  MediaProfile m;
  m.Token = p.Token;
  m.Fixed = true;
  m.Name = p.Name;
  m.VideoSourceConfiguration = sourceConfiguration(config, p);
  m.VideoEncoderConfiguration = encoderConfiguration(p, now);
  if (p.AudioSource) {
    const AudioSourceConfig& as = *p.AudioSource;
    m.AudioSourceConfiguration = AudioSourceConfiguration{as.Token, as.Name, 1, as.Token};
  }
  if (p.AudioEncoder) m.AudioEncoderConfiguration = audioEncoderConfiguration(p, *p.AudioEncoder);
  // Reported whether or not the PTZ service is offered.
  if (p.PTZ) {
    m.PTZConfiguration = ptzConfiguration(p);
  }
  return m;
}

// ---- OSDs and metadata ----

// The token may be left out (every OSD); given, it names a video source configuration.
struct GetOSDsRequest {
  std::optional<std::string> ConfigurationToken;
  static constexpr auto xmlFields = std::tuple{
      xml::element("ConfigurationToken", &GetOSDsRequest::ConfigurationToken),
  };
};

// The device draws nothing over its pictures: the list is empty.
struct GetOSDsResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetOSDsResponse"};
  static constexpr auto xmlFields = std::tuple{};
};

struct MaximumNumberOfOSDs {
  int64_t Total = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("Total", &MaximumNumberOfOSDs::Total),
  };
};

// No OSD at all; the schema still asks for a type and a position, so the plainest are named.
struct OSDConfigurationOptions {
  media::MaximumNumberOfOSDs MaximumNumberOfOSDs;
  std::string_view Type = "Text";
  std::string_view PositionOption = "UpperLeft";
  static constexpr auto xmlFields = std::tuple{
      xml::element(kTT, "MaximumNumberOfOSDs", &OSDConfigurationOptions::MaximumNumberOfOSDs),
      xml::element(kTT, "Type", &OSDConfigurationOptions::Type),
      xml::element(kTT, "PositionOption", &OSDConfigurationOptions::PositionOption),
  };
};

struct GetOSDOptionsResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetOSDOptionsResponse"};
  OSDConfigurationOptions OSDOptions;
  static constexpr auto xmlFields = std::tuple{
      xml::element("OSDOptions", &GetOSDOptionsResponse::OSDOptions),
  };
};

struct GetMetadataConfigurationsResponse {
  static constexpr xml::Name xmlName{kMediaNamespace, "GetMetadataConfigurationsResponse"};
  std::vector<MetadataConfiguration> Configurations;
  static constexpr auto xmlFields = std::tuple{
      xml::element("Configurations", &GetMetadataConfigurationsResponse::Configurations),
  };
};

// The first profile whose encoder configuration is `token`, or null.
const ProfileConfig* findEncoderProfile(const Config& config, std::string_view token) {
  if (!token.ends_with(kEncoderSuffix)) return nullptr;
  const std::string_view profile = token.substr(0, token.size() - kEncoderSuffix.size());
  for (const ProfileConfig& p : config.Profiles)
    if (p.Token == profile) return &p;
  return nullptr;
}

// The first profile whose video source is `token`, or null.
const ProfileConfig* findSourceProfile(const Config& config, std::string_view token) {
  for (const ProfileConfig& p : config.Profiles)
    if (p.VideoSource.Token == token) return &p;
  return nullptr;
}

// The sizes an encoder configured at `own` may take: its own, then the standard ones no larger.
std::vector<Resolution> offeredSizes(const Resolution& own) {
  std::vector<Resolution> sizes{own};
  for (const Resolution& r : kStandardSizes)
    if (r.Width <= own.Width && r.Height <= own.Height &&
        (r.Width != own.Width || r.Height != own.Height))
      sizes.push_back(r);
  return sizes;
}

// What the encoders' configurations allow: any quality, the sizes each offers, a frame rate from
// one to the fastest configured, every frame encoded, a key frame interval up to kMaxGovLength and
// the H.264 profiles the encoder produces.
VideoEncoderConfigurationOptions encoderOptions(std::span<const ProfileConfig* const> encoders) {
  VideoEncoderConfigurationOptions o;
  o.QualityRange = {0, 100};
  auto addSizes = [](std::vector<VideoResolution>& list, const Resolution& own) {
    for (const Resolution& r : offeredSizes(own)) {
      auto same = [&](const VideoResolution& v) {
        return v.Width == r.Width && v.Height == r.Height;
      };
      if (std::none_of(list.begin(), list.end(), same)) list.push_back({r.Width, r.Height});
    }
  };
  auto widen = [](IntRange& r, int64_t fastest, bool start) {
    r.Min = 1;
    r.Max = start ? fastest : std::max(r.Max, fastest);
  };
  for (const ProfileConfig* p : encoders) {
    const VideoEncoderConfig& ve = p->VideoEncoder;
    if (ve.Encoding == "H264") {
      const bool start = !o.H264;
      H264Options& h = o.H264 ? *o.H264 : o.H264.emplace();
      addSizes(h.ResolutionsAvailable, ve.Resolution);
      h.GovLengthRange = {1, kMaxGovLength};
      widen(h.FrameRateRange, ve.Framerate, start);
      h.EncodingIntervalRange = {1, 1};
      if (start) h.H264ProfilesSupported.assign(std::begin(kH264Profiles), std::end(kH264Profiles));
    } else if (ve.Encoding == "JPEG") {
      const bool start = !o.JPEG;
      JpegOptions& j = o.JPEG ? *o.JPEG : o.JPEG.emplace();
      addSizes(j.ResolutionsAvailable, ve.Resolution);
      widen(j.FrameRateRange, ve.Framerate, start);
      j.EncodingIntervalRange = {1, 1};
    }
  }
  return o;
}

// Why `change` is not a configuration the encoder of `p` (as configured) offers, or nothing; the
// settings it names are written into `next` as it goes.
std::optional<std::string> applyChange(const ProfileConfig& p, const EncoderChange& change,
                                       EncoderState& next) {
  const VideoEncoderConfig& own = p.VideoEncoder;
  if (own.Encoding != "H264") return "the encoder " + own.Encoding + " takes no changes";
  if (change.Encoding && *change.Encoding != "H264")
    return "encoding not offered: " + *change.Encoding;
  VideoEncoderConfig& v = next.Settings;
  if (const auto& r = change.Resolution) {
    const std::vector<Resolution> sizes = offeredSizes(own.Resolution);
    if (std::none_of(sizes.begin(), sizes.end(), [&](const Resolution& s) {
          return s.Width == r->Width && s.Height == r->Height;
        }))
      return "resolution not offered: " + std::to_string(r->Width) + "x" +
             std::to_string(r->Height);
    v.Resolution = {r->Width, r->Height};
  }
  if (change.Quality) {
    // Written so that NaN is refused too.
    if (!(*change.Quality >= 0 && *change.Quality <= 100)) return "quality out of range 0..100";
    v.Quality = *change.Quality;
  }
  if (const auto& rc = change.RateControl) {
    if (rc->FrameRateLimit) {
      if (*rc->FrameRateLimit < 1 || *rc->FrameRateLimit > own.Framerate)
        return "frame rate out of range 1.." + std::to_string(own.Framerate);
      v.Framerate = *rc->FrameRateLimit;
    }
    if (rc->EncodingInterval && *rc->EncodingInterval != 1)
      return "encoding interval out of range 1..1";
    if (rc->BitrateLimit) {
      if (*rc->BitrateLimit < 1 || *rc->BitrateLimit > kMaxBitrate)
        return "bit rate out of range 1.." + std::to_string(kMaxBitrate);
      v.Bitrate = *rc->BitrateLimit;
    }
  }
  if (const auto& h = change.H264) {
    if (h->GovLength) {
      if (*h->GovLength < 1 || *h->GovLength > kMaxGovLength)
        return "GOP length out of range 1.." + std::to_string(kMaxGovLength);
      v.GovLength = *h->GovLength;
    }
    if (h->H264Profile) {
      auto offered = std::find(std::begin(kH264Profiles), std::end(kH264Profiles), *h->H264Profile);
      if (offered == std::end(kH264Profiles))
        return "H.264 profile not offered: " + *h->H264Profile;
      next.H264Profile = *offered;
    }
  }
  return std::nullopt;
}

// Why the device cannot serve a stream set up as `setup`, or nothing: it streams unicast only,
// over RTSP (on UDP, on TCP, or tunnelled in HTTP).
std::optional<std::string> unservedSetup(const StreamSetup& setup) {
  if (setup.Stream && *setup.Stream != "RTP-Unicast") return "stream not offered: " + *setup.Stream;
  if (setup.Transport && setup.Transport->Protocol) {
    const std::string& protocol = *setup.Transport->Protocol;
    if (protocol != "UDP" && protocol != "TCP" && protocol != "RTSP" && protocol != "HTTP")
      return "transport not offered: " + protocol;
  }
  return std::nullopt;
}

soap::Outcome noProfile(std::string_view token) {
  return soap::Outcome::Failure("profile not found: " + std::string(token), soap::ter::kNoProfile);
}

soap::Outcome noConfig(std::string_view token) {
  return soap::Outcome::Failure("configuration not found: " + std::string(token),
                                soap::ter::kNoConfig);
}

}  // namespace media

media::CapabilitiesElement media::capabilities(const Config& config) {
  CapabilitiesElement c;
  c.SnapshotUri = std::any_of(config.Profiles.begin(), config.Profiles.end(),
                              [](const ProfileConfig& p) { return p.Snapshot.Enabled; });
  c.ProfileCapabilities.MaximumNumberOfProfiles = static_cast<int64_t>(config.Profiles.size());
  c.StreamingCapabilities.RTP_TCP = true;
  c.StreamingCapabilities.RTP_RTSP_TCP = true;
  return c;
}

struct MediaService::Operations {
  static soap::Outcome HandleGetServiceCapabilities(MediaService& s, const xml::Element&) {
    return media::GetServiceCapabilitiesResponse{media::capabilities(s.core_.config())};
  }

  // The settings now of the encoder of `p`, a profile of the configuration; with encoderMutex_
  // held.
  static const media::EncoderState& encoderOf(const MediaService& s, const ProfileConfig& p) {
    return s.encoders_[static_cast<std::size_t>(&p - s.core_.config().Profiles.data())];
  }

  static media::GetProfilesResponse profiles(const MediaService& s) {
    const Config& c = s.core_.config();
    media::GetProfilesResponse response;
    response.Profiles.reserve(c.Profiles.size());
    for (const ProfileConfig& p : c.Profiles)
      response.Profiles.push_back(media::profileRecord(c, p, encoderOf(s, p)));
    return response;
  }
  static soap::Outcome HandleGetProfiles(MediaService& s, const xml::Element&) {
    return soap::Outcome::Prepared(
        s.profilesAnswer_.get(s.encoderMutex_, [&] { return Operations::profiles(s); }));
  }

  static soap::Outcome HandleGetProfile(MediaService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ProfileTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* p = s.core_.findProfile(req->ProfileToken);
    if (!p) return media::noProfile(req->ProfileToken);
    std::shared_lock lock(s.encoderMutex_);
    return media::GetProfileResponse{media::profileRecord(s.core_.config(), *p, encoderOf(s, *p))};
  }

  // The address operations behind both spellings of their actions ("URI", "Uri"); `Response` is
  // the response record of the spelling asked for.
  template <class Response>
  static soap::Outcome streamUri(MediaService& s, const xml::Element& request,
                                 const soap::Context& context) {
    auto req = soap::unmarshalBody<media::StreamUriRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    auto it = s.core_.streams().find(req->ProfileToken);
    if (it == s.core_.streams().end())
      return soap::Outcome::Failure("profile not found: " + req->ProfileToken,
                                    soap::ter::kNoProfile);
    if (req->StreamSetup)
      if (auto refused = media::unservedSetup(*req->StreamSetup))
        return soap::senderFault("Stream setup not offered", *refused,
                                 soap::ter::kInvalidStreamSetup);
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
    return soap::Outcome::Prepared(
        s.videoSourcesAnswer_.get([&] { return videoSources(s.core_.config()); }));
  }
  static media::GetVideoSourcesResponse videoSources(const Config& c) {
    media::GetVideoSourcesResponse response;
    std::unordered_set<std::string_view> seen;
    for (const ProfileConfig& p : c.Profiles) {
      const VideoSourceConfig& vs = p.VideoSource;
      // A shared source is described by the first profile that names it.
      if (!seen.insert(vs.Token).second) continue;
      response.VideoSources.push_back({vs.Token,
                                       static_cast<double>(vs.Framerate),
                                       {vs.Resolution.Width, vs.Resolution.Height}});
    }
    return response;
  }

  // One configuration per video source, as GetVideoSources lists the sources.
  static soap::Outcome HandleGetVideoSourceConfigurations(MediaService& s, const xml::Element&) {
    return soap::Outcome::Prepared(
        s.sourceConfigurationsAnswer_.get([&] { return sourceConfigurations(s.core_.config()); }));
  }
  static media::GetVideoSourceConfigurationsResponse sourceConfigurations(const Config& c) {
    media::GetVideoSourceConfigurationsResponse response;
    std::unordered_set<std::string_view> seen;
    for (const ProfileConfig& p : c.Profiles) {
      if (!seen.insert(p.VideoSource.Token).second) continue;
      response.Configurations.push_back(media::sourceConfiguration(c, p));
    }
    return response;
  }

  static soap::Outcome HandleGetVideoSourceConfiguration(MediaService& s,
                                                         const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ConfigurationTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const Config& c = s.core_.config();
    const ProfileConfig* p = media::findSourceProfile(c, req->ConfigurationToken);
    if (!p) return media::noConfig(req->ConfigurationToken);
    return media::GetVideoSourceConfigurationResponse{media::sourceConfiguration(c, *p)};
  }

  // A fixed profile takes no other source than its own.
  static soap::Outcome HandleGetCompatibleVideoSourceConfigurations(MediaService& s,
                                                                    const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ProfileTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* p = s.core_.findProfile(req->ProfileToken);
    if (!p) return media::noProfile(req->ProfileToken);
    return media::GetCompatibleVideoSourceConfigurationsResponse{
        {media::sourceConfiguration(s.core_.config(), *p)}};
  }

  static soap::Outcome HandleGetVideoEncoderConfigurations(MediaService& s, const xml::Element&) {
    return soap::Outcome::Prepared(s.encoderConfigurationsAnswer_.get(
        s.encoderMutex_, [&] { return encoderConfigurations(s); }));
  }
  static media::GetVideoEncoderConfigurationsResponse encoderConfigurations(const MediaService& s) {
    const Config& c = s.core_.config();
    media::GetVideoEncoderConfigurationsResponse response;
    response.Configurations.reserve(c.Profiles.size());
    for (const ProfileConfig& p : c.Profiles)
      response.Configurations.push_back(media::encoderConfiguration(p, encoderOf(s, p)));
    return response;
  }

  static soap::Outcome HandleGetVideoEncoderConfiguration(MediaService& s,
                                                          const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ConfigurationTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* p = media::findEncoderProfile(s.core_.config(), req->ConfigurationToken);
    if (!p) return media::noConfig(req->ConfigurationToken);
    std::shared_lock lock(s.encoderMutex_);
    return media::GetVideoEncoderConfigurationResponse{
        media::encoderConfiguration(*p, encoderOf(s, *p))};
  }

  // Checked whole against the options of the configured encoder before anything changes; then
  // every profile whose encoder it is takes the new settings, the listings are written again and
  // the listener hears of each profile.
  static soap::Outcome HandleSetVideoEncoderConfiguration(MediaService& s,
                                                          const xml::Element& request) {
    auto req = soap::unmarshalBody<media::SetVideoEncoderConfigurationRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const media::EncoderChange change = req->Configuration.value_or(media::EncoderChange{});
    const Config& c = s.core_.config();
    const ProfileConfig* p = media::findEncoderProfile(c, change.Token);
    if (!p) return media::noConfig(change.Token);
    std::unique_lock lock(s.encoderMutex_);
    media::EncoderState next = encoderOf(s, *p);
    if (auto refused = media::applyChange(*p, change, next))
      return soap::senderFault("Configuration not offered", *refused, soap::ter::kConfigModify);
    for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
      if (c.Profiles[i].Token != p->Token) continue;
      media::EncoderState& now = s.encoders_[i];
      now.Settings.Resolution = next.Settings.Resolution;
      now.Settings.Quality = next.Settings.Quality;
      now.Settings.Framerate = next.Settings.Framerate;
      now.Settings.Bitrate = next.Settings.Bitrate;
      now.Settings.GovLength = next.Settings.GovLength;
      now.H264Profile = next.H264Profile;
    }
    s.profilesAnswer_.drop();
    s.encoderConfigurationsAnswer_.drop();
    if (s.encoderListener_)
      for (std::size_t i = 0; i < c.Profiles.size(); ++i)
        if (c.Profiles[i].Token == p->Token) s.encoderListener_(i, s.encoders_[i]);
    return media::SetVideoEncoderConfigurationResponse{};
  }

  // The encoders of every profile that reads the same video source, in profile order: each
  // encodes that source's picture.
  static soap::Outcome HandleGetCompatibleVideoEncoderConfigurations(MediaService& s,
                                                                     const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ProfileTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const ProfileConfig* profile = s.core_.findProfile(req->ProfileToken);
    if (!profile) return media::noProfile(req->ProfileToken);
    media::GetCompatibleVideoEncoderConfigurationsResponse response;
    std::shared_lock lock(s.encoderMutex_);
    for (const ProfileConfig& p : s.core_.config().Profiles)
      if (p.VideoSource.Token == profile->VideoSource.Token)
        response.Configurations.push_back(media::encoderConfiguration(p, encoderOf(s, p)));
    return response;
  }

  // With a configuration token, the options of that encoder; with a profile token alone, those
  // of the profile's encoder; with neither, of every encoder. Each token given must name
  // something.
  static soap::Outcome HandleGetVideoEncoderConfigurationOptions(MediaService& s,
                                                                 const xml::Element& request) {
    auto req = soap::unmarshalBody<media::EncoderOptionsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const Config& c = s.core_.config();
    const ProfileConfig* byProfile = nullptr;
    if (req->ProfileToken) {
      byProfile = s.core_.findProfile(*req->ProfileToken);
      if (!byProfile) return media::noProfile(*req->ProfileToken);
    }
    const ProfileConfig* byConfiguration = nullptr;
    if (req->ConfigurationToken) {
      byConfiguration = media::findEncoderProfile(c, *req->ConfigurationToken);
      if (!byConfiguration) return media::noConfig(*req->ConfigurationToken);
    }
    std::vector<const ProfileConfig*> encoders;
    if (const ProfileConfig* one = byConfiguration ? byConfiguration : byProfile) {
      encoders.push_back(one);
    } else {
      for (const ProfileConfig& p : c.Profiles) encoders.push_back(&p);
    }
    return media::GetVideoEncoderConfigurationOptionsResponse{media::encoderOptions(encoders)};
  }

  // Each profile on the source streams on its own, so the device guarantees one encoder per
  // profile that reads it.
  static soap::Outcome HandleGetGuaranteedNumberOfVideoEncoderInstances(
      MediaService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ConfigurationTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    const Config& c = s.core_.config();
    if (!media::findSourceProfile(c, req->ConfigurationToken))
      return media::noConfig(req->ConfigurationToken);
    media::GetGuaranteedNumberOfVideoEncoderInstancesResponse response;
    int64_t jpeg = 0;
    int64_t h264 = 0;
    for (const ProfileConfig& p : c.Profiles) {
      if (p.VideoSource.Token != req->ConfigurationToken) continue;
      ++response.TotalNumber;
      jpeg += p.VideoEncoder.Encoding == "JPEG";
      h264 += p.VideoEncoder.Encoding == "H264";
    }
    if (jpeg) response.JPEG = jpeg;
    if (h264) response.H264 = h264;
    return response;
  }

  // The device has audio only where a library configuration gives a profile some; the command's
  // cameras have none, and these lists are empty.
  static soap::Outcome HandleGetAudioSources(MediaService& s, const xml::Element&) {
    media::GetAudioSourcesResponse response;
    std::unordered_set<std::string_view> seen;
    for (const ProfileConfig& p : s.core_.config().Profiles) {
      if (!p.AudioSource || !seen.insert(p.AudioSource->Token).second) continue;
      response.AudioSources.push_back({p.AudioSource->Token, 1});
    }
    return response;
  }

  static soap::Outcome HandleGetAudioEncoderConfigurations(MediaService& s, const xml::Element&) {
    media::GetAudioEncoderConfigurationsResponse response;
    for (const ProfileConfig& p : s.core_.config().Profiles)
      if (p.AudioEncoder)
        response.Configurations.push_back(media::audioEncoderConfiguration(p, *p.AudioEncoder));
    return response;
  }

  // Each camera's video source raises its own motion events, the cell motion ones from the rule
  // of its analytics configuration ("<source>_analytics"): one metadata configuration per source
  // carries them, all events and the analytics. No profile holds one. Without events, none.
  static soap::Outcome HandleGetMetadataConfigurations(MediaService& s, const xml::Element&) {
    const Config& c = s.core_.config();
    media::GetMetadataConfigurationsResponse response;
    if (!c.SupportEvents) return response;
    std::unordered_set<std::string_view> seen;
    for (const ProfileConfig& p : c.Profiles) {
      const std::string& source = p.VideoSource.Token;
      if (!seen.insert(source).second) continue;
      std::string token = source + "_metadata";
      response.Configurations.push_back(
          {token, token, 0, media::EventSubscription{}, true, media::noMulticast(), "PT60S"});
    }
    return response;
  }

  static soap::Outcome HandleGetOSDs(MediaService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<media::GetOSDsRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    if (req->ConfigurationToken &&
        !media::findSourceProfile(s.core_.config(), *req->ConfigurationToken))
      return media::noConfig(*req->ConfigurationToken);
    return media::GetOSDsResponse{};
  }

  static soap::Outcome HandleGetOSDOptions(MediaService& s, const xml::Element& request) {
    auto req = soap::unmarshalBody<media::ConfigurationTokenRequest>(request);
    if (!req) return soap::invalidRequest(req.error());
    if (!media::findSourceProfile(s.core_.config(), req->ConfigurationToken))
      return media::noConfig(req->ConfigurationToken);
    return media::GetOSDOptionsResponse{};
  }

  static constexpr Row<MediaService> rows[] = {
      {"GetServiceCapabilities", HandleGetServiceCapabilities},
      {"GetProfiles", HandleGetProfiles},
      {"GetProfile", HandleGetProfile},
      {"GetStreamURI", HandleGetStreamURI},
      {"GetSnapshotURI", HandleGetSnapshotURI},
      {"GetVideoSources", HandleGetVideoSources},
      {"GetVideoSourceConfigurations", HandleGetVideoSourceConfigurations},
      {"GetVideoSourceConfiguration", HandleGetVideoSourceConfiguration},
      {"GetCompatibleVideoSourceConfigurations", HandleGetCompatibleVideoSourceConfigurations},
      {"GetVideoEncoderConfigurations", HandleGetVideoEncoderConfigurations},
      {"GetVideoEncoderConfiguration", HandleGetVideoEncoderConfiguration},
      {"SetVideoEncoderConfiguration", HandleSetVideoEncoderConfiguration},
      {"GetCompatibleVideoEncoderConfigurations", HandleGetCompatibleVideoEncoderConfigurations},
      {"GetVideoEncoderConfigurationOptions", HandleGetVideoEncoderConfigurationOptions},
      {"GetGuaranteedNumberOfVideoEncoderInstances",
       HandleGetGuaranteedNumberOfVideoEncoderInstances},
      {"GetAudioSources", HandleGetAudioSources},
      {"GetAudioEncoderConfigurations", HandleGetAudioEncoderConfigurations},
      // ONVIF clients send these two actions spelt with "Uri"; the action lookup is exact, so that
      // spelling needs rows of its own.
      {"GetStreamUri", streamUri<media::GetStreamUriResponse>},
      {"GetSnapshotUri", snapshotUri<media::GetSnapshotUriResponse>},
      {"GetMetadataConfigurations", HandleGetMetadataConfigurations},
      {"GetOSDs", HandleGetOSDs},
      {"GetOSDOptions", HandleGetOSDOptions},
  };
};

MediaService::MediaService(const Core& core) : core_(core) {
  encoders_.reserve(core.config().Profiles.size());
  for (const ProfileConfig& p : core.config().Profiles)
    encoders_.push_back({p.VideoEncoder, media::kH264Profiles[0]});
}

std::span<const Row<MediaService>> MediaService::rows() { return Operations::rows; }

}  // namespace vcam
