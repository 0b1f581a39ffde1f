// The media service; its operations land with their records.

#include "http/types.h"
#include "server/server.h"
#include "soap/handler.h"

namespace vcam {

void Server::registerMediaService(http::Router& mux) {
  mountEndpoint(mux, "/media_service", newEndpoint());
}

}  // namespace vcam
