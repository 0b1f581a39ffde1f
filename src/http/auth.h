#pragma once
// HTTP authentication as IP cameras do it on their plain (non-SOAP) URLs: Digest (RFC 7616,
// qop=auth, SHA-256 or MD5) and Basic (RFC 7617), nothing else. Nonces are stateless: a time
// stamp and an HMAC of it under a key drawn once per process, so any number of checks may run at
// once and no table of nonces grows.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "http/types.h"

namespace vcam::http {

struct Credentials {
  std::string username;
  std::string password;
};

class Authenticator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a nonce handed out in a challenge is accepted; after that the client gets a fresh
  // one with stale=true and may retry without asking its user again.
  static constexpr std::chrono::seconds kNonceLifetime{300};
  // An Authorization field longer than this is refused without being parsed.
  static constexpr std::size_t kMaxFieldSize = 4096;

  // realm: the text shown in the challenge. clock: the nonce's time; the steady clock by default.
  Authenticator(std::string realm, Credentials credentials, Clock clock = {});

  // True when the request carries valid Basic or Digest credentials. Otherwise fills `response`
  // with 401, one WWW-Authenticate challenge per accepted scheme (Digest SHA-256, Digest MD5,
  // Basic) and a short plain-text body, and returns false.
  bool check(const Request& request, Response& response) const;

 private:
  enum class Verdict { Accepted, Rejected, Stale };
  Verdict checkDigest(const Request& request, std::string_view text, std::string* triedUser) const;
  bool checkBasic(std::string_view token68, std::string* triedUser) const;
  void challenge(Response& response, bool stale) const;
  std::string nonceAt(std::chrono::steady_clock::time_point when) const;

  std::string realm_;
  Credentials credentials_;
  Clock clock_;
};

}  // namespace vcam::http
