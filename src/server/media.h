#pragma once
// The media service: profiles, stream and snapshot addresses, video sources (media.cpp).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/core.h"
#include "server/service.h"
#include "soap/namespaces.h"
#include "soap/prepared.h"
#include "xml/bind.h"

namespace vcam {
namespace media {

struct ProfileCapabilities {
  int64_t MaximumNumberOfProfiles = 0;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("MaximumNumberOfProfiles", &ProfileCapabilities::MaximumNumberOfProfiles),
  };
};

struct StreamingCapabilities {
  bool RTPMulticast = false;
  bool RTP_TCP = false;
  bool RTP_RTSP_TCP = false;
  bool NonAggregateControl = false;
  bool NoRTSPStreaming = false;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("RTPMulticast", &StreamingCapabilities::RTPMulticast),
      xml::attribute("RTP_TCP", &StreamingCapabilities::RTP_TCP),
      xml::attribute("RTP_RTSP_TCP", &StreamingCapabilities::RTP_RTSP_TCP),
      xml::attribute("NonAggregateControl", &StreamingCapabilities::NonAggregateControl),
      xml::attribute("NoRTSPStreaming", &StreamingCapabilities::NoRTSPStreaming),
  };
};

// The media service's capabilities. Its two child elements are in the media namespace, written
// without a namespace of their own: they take the default one of the element around them.
struct Capabilities {
  bool SnapshotUri = false;
  bool Rotation = false;
  bool VideoSourceMode = false;
  bool OSD = false;
  bool TemporaryOSDText = false;
  bool EXICompression = false;
  media::ProfileCapabilities ProfileCapabilities;
  media::StreamingCapabilities StreamingCapabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("SnapshotUri", &Capabilities::SnapshotUri),
      xml::attribute("Rotation", &Capabilities::Rotation),
      xml::attribute("VideoSourceMode", &Capabilities::VideoSourceMode),
      xml::attribute("OSD", &Capabilities::OSD),
      xml::attribute("TemporaryOSDText", &Capabilities::TemporaryOSDText),
      xml::attribute("EXICompression", &Capabilities::EXICompression),
      xml::element("ProfileCapabilities", &Capabilities::ProfileCapabilities),
      xml::element("StreamingCapabilities", &Capabilities::StreamingCapabilities),
  };
};

// The capabilities as an element of their own, `<Capabilities xmlns="…/ver10/media/wsdl">`: what
// the device service's GetServices carries for the media service.
struct CapabilitiesElement : Capabilities {
  static constexpr xml::Name xmlName{soap::kMediaNamespace, "Capabilities"};
};

// What the media service of a device with `config` offers: a snapshot address when any profile
// has one, no rotation, OSD or source modes, one profile per configured profile, and RTP over
// RTSP and over TCP (as GetCapabilities says) without multicast.
CapabilitiesElement capabilities(const Config& config);

// One profile's encoder as SetVideoEncoderConfiguration leaves it: the configured encoder with the
// settings a client changed, and the H.264 profile it names (a constant's text).
struct EncoderState {
  VideoEncoderConfig Settings;
  std::string_view H264Profile;
};

}  // namespace media

class MediaService {
 public:
  explicit MediaService(const Core& core);
  static std::span<const Row<MediaService>> rows();

  // Told of each profile (by its place in the configuration) whose encoder a change has reached,
  // with its encoder now; called under the encoder lock, so calls come in the changes' order.
  // Set before serving.
  using EncoderListener = std::function<void(std::size_t profile, const media::EncoderState& now)>;
  void onEncoderChanged(EncoderListener listener) { encoderListener_ = std::move(listener); }

 private:
  struct Operations;  // the handlers, beside their rows in media.cpp

  const Core& core_;
  // The listings, written on their first request. Those that show the encoders are dropped at
  // each change and written again on the next: a reader takes its copy without a lock.
  soap::PreparedAnswer profilesAnswer_;
  soap::PreparedAnswer videoSourcesAnswer_;
  soap::PreparedAnswer sourceConfigurationsAnswer_;
  soap::PreparedAnswer encoderConfigurationsAnswer_;
  // One per configured profile, in order: the encoders' settings now. Shared for reading an
  // answer, held for writing across a change, its answers' rewrite and its listener.
  mutable std::shared_mutex encoderMutex_;
  std::vector<media::EncoderState> encoders_;
  EncoderListener encoderListener_;
};

}  // namespace vcam
