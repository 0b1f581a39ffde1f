#pragma once
// What a Server holds: the runtime it runs on, the core every service reads, one room per service,
// and the HTTP server from Listen until Start returns.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "http/types.h"
#include "runtime/runtime.h"
#include "server/core.h"
#include "server/device.h"
#include "server/events.h"
#include "server/imaging.h"
#include "server/media.h"
#include "server/ptz.h"
#include "server/server.h"
#include "video/video.h"

namespace vcam::http {
class Server;
}
namespace vcam::discovery {
class Service;
struct Target;
}  // namespace vcam::discovery

namespace vcam {

// The video side of `core`'s configuration: one stream per stream record, in profile order, each
// keyed for motion by the camera's stream path prefix and its source's token.
video::Settings videoSettings(const Core& core);
// The stream of the configuration's profile at `profile` encoded as `encoder` says, or nothing when
// that profile has no stream of its own.
std::optional<video::StreamSettings> streamSettings(const Core& core, std::size_t profile,
                                                    const VideoEncoderConfig& encoder);

// Room for one error: the accept loop's end never waits to hand its failure over, even once
// Start has returned.
struct ErrorSlot {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::optional<Error> error;

  void put(Error err) {
    if (!err || err.is(Errc::ServerClosed)) return;  // a shutdown's end is no failure
    std::lock_guard lock(mutex);
    if (!error) error = std::move(err);
    ready.notify_all();
  }
  // The failure so far, if any.
  std::optional<Error> taken() {
    std::lock_guard lock(mutex);
    return error;
  }
  // The failure, or nothing once `stop` is requested first.
  std::optional<Error> wait(std::stop_token stop) {
    std::unique_lock lock(mutex);
    ready.wait(lock, std::move(stop), [this] { return error.has_value(); });
    return error;
  }
};

// How long a graceful shutdown waits for connections still busy.
inline constexpr auto kShutdownGrace = std::chrono::seconds(5);

class Server::Impl {
 public:
  // With Config::RTSP the camera makes its own video side, unless `ownVideo` is false: a fleet
  // then attaches the one it shares.
  Impl(std::shared_ptr<const Config> config, std::shared_ptr<Runtime> given, bool ownVideo = true)
      : ownsRuntime(given == nullptr),
        runtime(given ? std::move(given) : std::make_shared<Runtime>()),
        core(std::move(config)),
        device(core),
        media(core),
        ptz(core, runtime->executor()),
        imaging(core, runtime->executor()),
        events(core, runtime->executor()) {
    if (core.config().SupportEvents)
      ptz.onPresetInvoked([this](const std::string& profileToken, const std::string& presetToken) {
        events.presetInvoked(profileToken, presetToken);
      });
    if (core.config().RTSP && ownVideo)
      attachVideo(std::make_shared<video::Video>(videoSettings(core), runtime), true);
  }

  // The streams and snapshots this camera serves from; `owned`: started and stopped with it.
  void attachVideo(std::shared_ptr<video::Video> v, bool owned) {
    video = std::move(v);
    ownsVideo = owned;
    // A changed encoder is the stream's new encoding.
    media.onEncoderChanged(
        [this, v = video.get()](std::size_t profile, const media::EncoderState& now) {
          if (auto stream = streamSettings(core, profile, now.Settings)) {
            stream->H264Profile = now.H264Profile;
            v->reconfigure(*stream);
          }
        });
    // The picture moves exactly while the events say so, so a recorder's own detection agrees.
    if (core.config().SupportEvents)
      events.addMotionListener(
          [v = video.get(), prefix = core.config().StreamPathPrefix](
              const std::string& source, bool moving) { v->setMotion(prefix + source, moving); });
  }
  ~Impl() { teardown(); }

  // The one way down, in the order runtime.h asks for; later calls do nothing. The HTTP front
  // closes while the runtime still runs, then no timer runs any more, then the state may go.
  void teardown();

  // The routing table Start serves: the SOAP endpoints of the offered services and the snapshot.
  http::Router buildRoutes();

  // Start's two halves (start.cpp), which a fleet runs for many cameras around one wait. begin
  // binds unless Listen did, opens events (and discovery when asked), prints the start-up lines
  // when asked and hands accepting to the runtime; `failed` hears of the accept loop's failure.
  // It returns a listen failure, and then nothing runs. end shuts down: Bye, the streams, the
  // waiting pulls, then HTTP gracefully until `deadline` (unless serving had failed).
  struct BeginOptions {
    bool announce = true;
    bool discovery = true;
  };
  Error listen();  // Server::Listen
  // What discovery announces for this camera, serving on `port`.
  discovery::Target discoveryTarget(std::uint16_t port) const;
  void unlisten();  // undoes a listen that was never served
  Error begin(const BeginOptions& options, const std::function<void(Error)>& failed);
  Error end(const std::optional<Error>& failed, std::chrono::steady_clock::time_point deadline);

  const bool ownsRuntime;
  std::shared_ptr<Runtime> runtime;  // declared first: outlives every handle made on it
  Core core;
  DeviceService device;
  MediaService media;
  PTZService ptz;
  ImagingService imaging;
  EventsService events;
  // The streams and real snapshots, with Config::RTSP only; started by Listen and stopped by
  // Start when owned, else by the fleet that shares it.
  std::shared_ptr<video::Video> video;
  bool ownsVideo = false;

  mutable std::mutex servingMutex;
  std::shared_ptr<http::Server> httpServer;       // from Listen until Start returns
  std::shared_ptr<discovery::Service> responder;  // from begin until end, when discovering
};

}  // namespace vcam
