#include "server/server.h"

#include "http/server.h"
#include "server/impl.h"

// Lifecycle: New builds a Server once and fixes the keys of its tables; afterwards only the fields
// of the PTZ and imaging records change, under their services' locks. Start runs at most once per
// server; after it returns the state stays valid and its timers run on, but nothing serves it.

namespace vcam {

Server::Server(std::shared_ptr<const Config> config, std::shared_ptr<Runtime> runtime)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(runtime))) {}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::shared_ptr<Server> New(std::shared_ptr<const Config> config,
                            std::shared_ptr<Runtime> runtime) {
  return std::make_shared<Server>(std::move(config), std::move(runtime));
}

void Server::Impl::teardown() {
  std::shared_ptr<http::Server> front;
  {
    std::lock_guard lock(servingMutex);
    front = std::move(httpServer);
  }
  front.reset();
  // The RTSP front runs on the runtime too (it is stopped already when Start has run).
  if (video && ownsVideo) video->stop();
  if (ownsRuntime) runtime->stop();
}

void Server::SetOutput(Output output) { impl_->core.setOutput(std::move(output)); }

void Server::SetLog(Log log) { impl_->core.setLog(std::move(log)); }

void Server::SetClock(Clock clock) { impl_->core.setClock(std::move(clock)); }

}  // namespace vcam
