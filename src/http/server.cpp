// The public face: a Server owns one Engine (engine.h), which holds the runtime, the listener, the
// sessions and the sweeper.

#include "http/server.h"

#include "http/engine.h"

namespace vcam::http {

struct Server::Impl : Engine {
  using Engine::Engine;
};

Server::Server(Router router, ServerOptions options, std::shared_ptr<Runtime> runtime)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options), std::move(runtime))) {}

Server::~Server() { impl_->destroy(); }

Error Server::Listen() { return impl_->listen(); }

Error Server::ListenAndServe() {
  auto impl = impl_;  // stays alive while we wait, even if the server is being destroyed
  return impl->listenAndServe();
}

Error Server::Serve(AcceptEnd onEnd) { return impl_->serve(std::move(onEnd)); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

void Server::setRequestLog(RequestLog log) { impl_->requestLog = std::move(log); }

std::uint16_t Server::port() const { return impl_->boundPort.load(); }

boost::asio::any_io_executor Server::executor() const {
  return impl_->runtime->context(0).get_executor();
}

}  // namespace vcam::http
