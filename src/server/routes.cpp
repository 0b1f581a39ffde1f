// The routing table: one SOAP endpoint per offered service, and the snapshot endpoint.

#include "http/types.h"
#include "server/server.h"
#include "soap/handler.h"

namespace vcam {

std::shared_ptr<soap::Handler> Server::newEndpoint() const {
  return soap::NewHandler(config_->Username, config_->Password);
}

void Server::mountEndpoint(http::Router& mux, std::string_view suffix,
                           std::shared_ptr<soap::Handler> endpoint) const {
  mux.handle(config_->BasePath + std::string(suffix),
             [endpoint = std::move(endpoint)](const http::Request& r, http::Response& w) {
               endpoint->ServeHTTP(r, w);
             });
}

http::Router Server::buildRoutes() {
  http::Router mux;
  registerDeviceService(mux);
  registerMediaService(mux);
  if (config_->SupportPTZ) registerPTZService(mux);
  if (config_->SupportImaging) registerImagingService(mux);
  mux.handle(config_->BasePath + "/snapshot",
             [this](const http::Request& r, http::Response& w) { handleSnapshot(r, w); });
  return mux;
}

// Plain HTTP: any method, no credentials, an empty JPEG-typed answer.
void Server::handleSnapshot(const http::Request& r, http::Response& w) const {
  std::string profileToken = http::queryValue(r.query, "profile").value_or("");
  if (profileToken.empty()) {
    http::plainError(w, "Missing profile parameter", 400);
    return;
  }
  const ProfileConfig* profile = findProfile(profileToken);
  if (!profile) {
    http::plainError(w, "Profile not found", 404);
    return;
  }
  if (!profile->Snapshot.Enabled) {
    http::plainError(w, "Snapshot not supported", 501);
    return;
  }
  w.set("Content-Type", "image/jpeg");
  w.set("Content-Length", "0");
  w.status = 200;
}

const ProfileConfig* Server::findProfile(std::string_view token) const {
  for (const ProfileConfig& p : config_->Profiles)
    if (p.Token == token) return &p;
  return nullptr;
}

}  // namespace vcam
