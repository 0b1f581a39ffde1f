#pragma once
// HTTP authentication for the device's plain (non-SOAP) URLs, by the same rule as the SOAP
// services: credentials are set when both a user name and a password are configured.

#include "http/types.h"
#include "server/config.h"
#include "server/core.h"

namespace vcam {

// The realm the device's challenges name.
inline constexpr char kHttpRealm[] = "vcamd";

// Whether the device asks for credentials: the one rule of common/credentials.h applied to the
// configured Username and Password.
bool credentialsSet(const Config& config);

// For a plain HTTP route, in one line: true when the request may be served; otherwise `response`
// holds the 401 challenge (Digest SHA-256, Digest MD5, Basic). Without credentials set,
// everything passes.
bool requireHttpAuth(const Core& core, const http::Request& request, http::Response& response);

}  // namespace vcam
