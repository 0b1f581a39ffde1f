#include "server/http_auth.h"

#include "common/credentials.h"
#include "http/auth.h"

namespace vcam {

bool credentialsSet(const Config& config) {
  return credentialsSet(config.Username, config.Password);
}

bool requireHttpAuth(const Core& core, const http::Request& request, http::Response& response) {
  const Config& config = core.config();
  if (!credentialsSet(config)) return true;
  // Cheap to build: nonces hang on a process-wide key, and their counts on one window.
  static http::NonceCounts counts;
  const http::Authenticator authenticator(kHttpRealm, {config.Username, config.Password}, counts);
  return authenticator.check(request, response);
}

}  // namespace vcam
