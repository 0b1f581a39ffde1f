#include "server/server.h"

#include "server/impl.h"

// Lifecycle: New builds a Server once and fixes the keys of its tables; afterwards only the fields
// of the PTZ and imaging records change, under their locks. Start runs at most once per server;
// after it returns the state stays valid, but nothing serves it.

namespace vcam {

Server::Server(std::shared_ptr<const Config> config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() = default;

std::shared_ptr<Server> New(std::shared_ptr<const Config> config) {
  return std::make_shared<Server>(std::move(config));
}

void Server::SetOutput(Output output) { impl_->core.setOutput(std::move(output)); }

void Server::SetLog(Log log) { impl_->core.setLog(std::move(log)); }

void Server::SetClock(Clock clock) { impl_->core.setClock(std::move(clock)); }

}  // namespace vcam
