#pragma once
// The media service: profiles, stream and snapshot addresses, video sources (media.cpp).

#include <span>

#include "server/core.h"
#include "server/service.h"
#include "soap/namespaces.h"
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
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("RTPMulticast", &StreamingCapabilities::RTPMulticast),
      xml::attribute("RTP_TCP", &StreamingCapabilities::RTP_TCP),
      xml::attribute("RTP_RTSP_TCP", &StreamingCapabilities::RTP_RTSP_TCP),
  };
};

// The media service's capabilities element, as its GetServiceCapabilities and the device's
// GetServices write it.
struct ServiceCapabilities {
  static constexpr xml::Name xmlName{soap::kMediaNamespace, "Capabilities"};
  bool SnapshotUri = false;
  bool Rotation = false;
  media::ProfileCapabilities ProfileCapabilities;
  media::StreamingCapabilities StreamingCapabilities;
  static constexpr auto xmlFields = std::tuple{
      xml::attribute("SnapshotUri", &ServiceCapabilities::SnapshotUri),
      xml::attribute("Rotation", &ServiceCapabilities::Rotation),
      xml::element("ProfileCapabilities", &ServiceCapabilities::ProfileCapabilities),
      xml::element("StreamingCapabilities", &ServiceCapabilities::StreamingCapabilities),
  };
};

// Snapshot addresses on, no rotation, one slot per configured profile, and the streaming the
// device's GetCapabilities reports (RTP over TCP and over RTSP, no multicast).
inline ServiceCapabilities serviceCapabilities(const Config& config) {
  return {true, false, {static_cast<int64_t>(config.Profiles.size())}, {false, true, true}};
}

}  // namespace media

class MediaService {
 public:
  explicit MediaService(const Core& core) : core_(core) {}
  static std::span<const Row<MediaService>> rows();

 private:
  struct Operations;  // the handlers, beside their rows in media.cpp
  const Core& core_;
};

}  // namespace vcam
