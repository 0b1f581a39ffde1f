// Listen and Start: the HTTP front's lifecycle. The listener is bound before any start-up line is
// printed, so a port that cannot be had is reported at once and the lines never claim a camera
// that answers nothing. Start prints the lines, hands the accept loop to the runtime and waits
// for the stop request or an accept failure, whichever comes first; on a stop it shuts the HTTP
// server down gracefully within five seconds. No thread of its own: the runtime serves.

#include <condition_variable>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "discovery/service.h"
#include "http/server.h"
#include "server/impl.h"

namespace vcam {
namespace {

void printStartLines(const Server::Impl& d, const std::string& addr, bool discovering) {
  const Config& c = d.core.config();
  auto print = [&d](std::string_view text) { d.core.print(text); };
  print("🎥 ONVIF Server starting on " + addr + "\n");
  print("📡 Device Service: http://" + addr + c.BasePath + "/device_service\n");
  print("🎬 Media Service: http://" + addr + c.BasePath + "/media_service\n");
  if (c.SupportPTZ) print("🎮 PTZ Service: http://" + addr + c.BasePath + "/ptz_service\n");
  if (c.SupportImaging)
    print("📷 Imaging Service: http://" + addr + c.BasePath + "/imaging_service\n");
  if (c.SupportEvents) print("🔔 Event Service: http://" + addr + c.BasePath + "/events_service\n");
  if (discovering)
    print(std::string("🔎 WS-Discovery: udp ") + std::string(discovery::kGroup) + ":" +
          std::to_string(discovery::kPort) + "\n");
  print("\n🌐 Virtual Camera Profiles:\n");
  for (std::size_t i = 0; i < c.Profiles.size(); ++i) {
    const ProfileConfig& p = c.Profiles[i];
    const VideoEncoderConfig& v = p.VideoEncoder;
    auto stream = d.core.streams().find(p.Token);
    print("   [" + std::to_string(i + 1) + "] " + p.Name + " - " +
          (stream == d.core.streams().end() ? std::string() : stream->second.StreamURI) + " (" +
          std::to_string(v.Resolution.Width) + "x" + std::to_string(v.Resolution.Height) + " @ " +
          std::to_string(v.Framerate) + "fps)\n");
  }
  print("\n✅ Server is ready!\n\n");
}

}  // namespace

// What discovery announces, read from the device room at each message. XAddrs name the host as
// configured when it is an address; otherwise the address the probe reached, loopback included,
// since a name like "localhost" means the client itself.
discovery::Target Server::Impl::discoveryTarget(std::uint16_t port) const {
  const Impl& d = *this;
  const Config& c = d.core.config();
  discovery::Target t;
  t.endpointReference = endpointReference(c.DeviceInfo.SerialNumber, c.Port);
  t.scopes = [&d] { return d.device.scopes(); };
  t.discoverable = [&d] { return d.device.discoverable(); };
  t.metadataVersion = [] { return std::int64_t{1}; };
  t.xaddrs = [&c, port](const boost::asio::ip::address& local) {
    boost::system::error_code ec;
    const auto configured = boost::asio::ip::make_address(c.Host, ec);
    std::string host;
    if (!ec && !configured.is_unspecified()) {
      host = bracketedHost(c.Host);
    } else if (!local.is_unspecified()) {
      host = bracketedHost(local.to_string());
    } else {
      host = advertisedHost(c.Host);
    }
    return "http://" + host + ":" + std::to_string(port) + c.BasePath + "/device_service";
  };
  return t;
}

Error Server::Listen() { return impl_->listen(); }

Error Server::Impl::listen() {
  Impl& d = *this;
  const Config& c = d.core.config();
  auto httpServer = std::make_shared<http::Server>(
      d.buildRoutes(), http::ServerOptions{hostPort(c.Host, c.Port), c.Timeout, c.Timeout, 0},
      d.runtime);
  if (c.Verbose)
    httpServer->setRequestLog([&core = d.core](std::string_view line) { core.log(line); });
  {
    std::lock_guard lock(d.servingMutex);
    if (d.httpServer) return Error("http: server already listening");
    d.httpServer = httpServer;
  }
  Error err = httpServer->Listen();
  // The RTSP side only after the HTTP port is had, and both or neither: never half a camera.
  if (!err && d.video && d.ownsVideo) err = d.video->start();
  if (err) {
    std::lock_guard lock(d.servingMutex);
    d.httpServer.reset();
  }
  return err;
}

Error Server::Start(std::stop_token stop) {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.servingMutex);
    // Stopped before it began: nothing is bound, nothing to serve.
    if (!d.httpServer && stop.stop_requested()) {
      d.core.print("\n🛑 Shutting down server...\n");
      return Error();
    }
  }
  auto failure = std::make_shared<ErrorSlot>();
  if (Error err = d.begin({.announce = true, .discovery = d.core.config().Discovery},
                          [failure](Error e) { failure->put(std::move(e)); }))
    return err;
  const std::optional<Error> failed = failure->wait(std::move(stop));
  if (!failed) d.core.print("\n🛑 Shutting down server...\n");
  return d.end(failed, std::chrono::steady_clock::now() + kShutdownGrace);
}

Error Server::Impl::begin(const BeginOptions& options, const std::function<void(Error)>& failed) {
  Impl& d = *this;
  const Config& c = d.core.config();
  const std::string addr = hostPort(c.Host, c.Port);
  std::shared_ptr<http::Server> httpServer;
  {
    std::lock_guard lock(d.servingMutex);
    httpServer = d.httpServer;
  }
  if (!httpServer) {
    if (Error err = listen()) return err;
    std::lock_guard lock(d.servingMutex);
    httpServer = d.httpServer;
  }
  d.events.open();

  if (options.discovery) {
    auto opened = discovery::Service::open(d.runtime->context(d.runtime->size() - 1).get_executor(),
                                           d.discoveryTarget(httpServer->port()), {c.Host});
    if (opened) {
      d.responder = *opened;
    } else {
      // HTTP serves on regardless: the camera is still reachable by its address.
      d.core.log(opened.error().message());
    }
  }

  if (options.announce) printStartLines(d, addr, d.responder != nullptr);
  if (d.responder) d.responder->start();
  if (Error err = httpServer->Serve([failed](Error e) { failed(std::move(e)); })) failed(err);
  return Error();
}

void Server::Impl::unlisten() {
  std::shared_ptr<http::Server> front;
  {
    std::lock_guard lock(servingMutex);
    front = std::move(httpServer);
  }
  front.reset();
  if (video && ownsVideo) video->stop();
}

Error Server::Impl::end(const std::optional<Error>& failed,
                        std::chrono::steady_clock::time_point deadline) {
  Impl& d = *this;
  std::shared_ptr<http::Server> httpServer;
  {
    std::lock_guard lock(d.servingMutex);
    httpServer = d.httpServer;
  }
  // Bye goes first, while the runtime still runs the socket.
  if (d.responder) d.responder->stop();
  d.responder.reset();
  if (d.video && d.ownsVideo) d.video->stop();
  // Waiting pulls are answered now, so that the graceful shutdown has nothing to wait for.
  d.events.close();
  // After a failure the HTTP server is not serving: nothing to shut down.
  Error result = failed ? *failed : httpServer ? httpServer->Shutdown(deadline) : Error();
  {
    std::lock_guard lock(d.servingMutex);
    d.httpServer.reset();
  }
  return result;
}

std::uint16_t Server::BoundPort() const {
  std::lock_guard lock(impl_->servingMutex);
  return impl_->httpServer ? impl_->httpServer->port() : 0;
}

}  // namespace vcam
