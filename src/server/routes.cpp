// The routing table: one SOAP endpoint per offered service, the motion control and the snapshot
// endpoint.

#include "http/types.h"
#include "server/http_auth.h"
#include "server/impl.h"
#include "server/motion_control.h"
#include "soap/handler.h"

namespace vcam {
namespace {

// The answer to a snapshot made: the JPEG, or 500 when there is none.
http::Response snapshotAnswer(Result<std::string> jpeg) {
  http::Response w;
  if (!jpeg) {
    http::plainError(w, "Snapshot failed", 500);
    return w;
  }
  w.set("Content-Type", "image/jpeg");
  w.set("Content-Length", std::to_string(jpeg->size()));
  w.body = std::move(*jpeg);
  w.status = 200;
  return w;
}

// Plain HTTP, any method. Without video, no credentials and an empty JPEG-typed answer; with it,
// a real picture, which asks for the device's credentials when they are set.
void handleSnapshot(const Core& core, video::Video* video, const http::Request& r,
                    http::Response& w) {
  // A real picture is not free to anyone: the device's credentials, when set, by HTTP Digest or
  // Basic, as cameras ask for them, before anything is told of the profiles.
  if (video && !requireHttpAuth(core, r, w)) return;
  std::string profileToken = http::queryValue(r.query, "profile").value_or("");
  if (profileToken.empty()) {
    http::plainError(w, "Missing profile parameter", 400);
    return;
  }
  const ProfileConfig* profile = core.findProfile(profileToken);
  if (!profile) {
    http::plainError(w, "Profile not found", 404);
    return;
  }
  if (!profile->Snapshot.Enabled) {
    http::plainError(w, "Snapshot not supported", 501);
    return;
  }
  if (video) {
    auto stream = core.streams().find(profileToken);
    // The picture is made on the video module's thread; this connection's thread serves others
    // meanwhile. The callback holds nothing but the answer's handle.
    std::shared_ptr<http::Completion> later = stream == core.streams().end() ? nullptr : w.defer();
    if (!later) {
      http::plainError(w, "Snapshot failed", 500);
      return;
    }
    if (!video->snapshot(stream->second.RTSPPath, [later](Result<std::string> jpeg) {
          later->complete(snapshotAnswer(std::move(jpeg)));
        })) {
      // Enough pictures are being made: the client is told to come back rather than queued.
      http::Response busy;
      busy.set("Retry-After", "1");
      http::plainError(busy, "Too many snapshots in progress", 503);
      later->complete(std::move(busy));
    }
    return;
  }
  w.set("Content-Type", "image/jpeg");
  w.set("Content-Length", "0");
  w.status = 200;
}

// Mounts `service`'s endpoint at the base path followed by `suffix`.
template <class Service>
void mount(http::Router& mux, const Config& config, std::string_view suffix, Service& service) {
  auto endpoint = endpointFor(service, Service::rows(), config);
  mux.handle(config.BasePath + std::string(suffix),
             [endpoint = std::move(endpoint)](const http::Request& r, http::Response& w) {
               endpoint->ServeHTTP(r, w);
             });
}

}  // namespace

http::Router Server::Impl::buildRoutes() {
  const Config& c = core.config();
  http::Router mux;
  mount(mux, c, "/device_service", device);
  mount(mux, c, "/media_service", media);
  if (c.SupportPTZ) mount(mux, c, "/ptz_service", ptz);
  if (c.SupportImaging) mount(mux, c, "/imaging_service", imaging);
  if (c.SupportEvents) {
    mount(mux, c, "/events_service", events);
    auto subscriptions = endpointFor(events, EventsService::subscriptionRows(), c);
    mux.handlePrefix(events.subscriptionPath(), [subscriptions = std::move(subscriptions)](
                                                    const http::Request& r, http::Response& w) {
      subscriptions->ServeHTTP(r, w);
    });
    mux.handle(c.BasePath + "/control/motion", [this](const http::Request& r, http::Response& w) {
      serveMotionControl(events, core, r, w);
    });
  }
  mux.handle(c.BasePath + "/snapshot", [this](const http::Request& r, http::Response& w) {
    handleSnapshot(core, video.get(), r, w);
  });
  return mux;
}

}  // namespace vcam
