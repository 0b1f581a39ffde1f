#pragma once
// What a Server holds: the core every service reads, the timers, one room per service, and the
// HTTP server while Start runs.

#include <memory>
#include <mutex>

#include "http/types.h"
#include "server/core.h"
#include "server/device.h"
#include "server/events.h"
#include "server/imaging.h"
#include "server/media.h"
#include "server/ptz.h"
#include "server/server.h"
#include "server/timers.h"
#include "video/video.h"

namespace vcam::http {
class Server;
}

namespace vcam {

// The video side of `core`'s configuration: one stream per stream record, in profile order.
std::unique_ptr<video::Video> makeVideo(const Core& core);

class Server::Impl {
 public:
  explicit Impl(std::shared_ptr<const Config> config)
      : core(std::move(config)),
        device(core),
        media(core),
        ptz(core, timers),
        imaging(core, timers),
        events(core, timers.executor()),
        video(core.config().RTSP ? makeVideo(core) : nullptr) {
    if (core.config().SupportEvents)
      ptz.onPresetInvoked([this](const std::string& profileToken, const std::string& presetToken) {
        events.presetInvoked(profileToken, presetToken);
      });
    // The picture moves exactly while the events say so, so a recorder's own detection agrees.
    if (video && core.config().SupportEvents)
      events.addMotionListener([v = video.get()](const std::string& source, bool moving) {
        v->setMotion(source, moving);
      });
  }
  // Timers are stopped first: a pending one may touch any service's state.
  ~Impl() { timers.stop(); }

  // The routing table Start serves: the SOAP endpoints of the offered services and the snapshot.
  http::Router buildRoutes();

  Core core;
  Timers timers;
  DeviceService device;
  MediaService media;
  PTZService ptz;
  ImagingService imaging;
  EventsService events;
  // The streams and real snapshots, with Config::RTSP only; started by Listen, stopped by Start.
  std::unique_ptr<video::Video> video;

  mutable std::mutex servingMutex;
  std::shared_ptr<http::Server> httpServer;  // from Listen until Start returns
};

}  // namespace vcam
