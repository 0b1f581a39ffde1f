// The imaging service; its operations land with their records.

#include "http/types.h"
#include "server/server.h"
#include "soap/handler.h"

namespace vcam {

void Server::registerImagingService(http::Router& mux) {
  mountEndpoint(mux, "/imaging_service", newEndpoint());
}

}  // namespace vcam
