// The ptz service; its operations land with their records.

#include "http/types.h"
#include "server/server.h"
#include "soap/handler.h"

namespace vcam {

void Server::registerPTZService(http::Router& mux) {
  mountEndpoint(mux, "/ptz_service", newEndpoint());
}

}  // namespace vcam
