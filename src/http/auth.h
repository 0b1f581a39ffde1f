#pragma once
// HTTP authentication as IP cameras do it on their plain (non-SOAP) URLs: Digest (RFC 7616,
// qop=auth, SHA-256 or MD5) and Basic (RFC 7617), nothing else. Nonces are stateless: a time
// stamp and an HMAC of it under a key drawn once per process, so any number of checks may run at
// once; only the counts used with them are kept, in a bounded window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/types.h"

namespace vcam::http {

struct Credentials {
  std::string username;
  std::string password;
};

// The highest nc each client has used with a nonce while the nonce lives: a Digest answer whose nc
// is not above one seen before is a replay. Clients are told apart by cnonce, since all those
// challenged within one second hold the same nonce. At most kMaxEntries are kept; once one is let
// go for room, a nonce stamped no later than it is no longer taken.
class NonceCounts {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  // True, with nc recorded, when nc is above every count seen for (nonce, cnonce). stamp: the
  // nonce's time; oldestLive: the earliest stamp still within its lifetime (seconds both).
  bool advance(std::string_view nonce, std::string_view cnonce, std::uint32_t nc,
               std::uint64_t stamp, std::uint64_t oldestLive);

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::uint32_t> highest_;   // by hash of nonce and cnonce
  std::deque<std::pair<std::uint64_t, std::uint64_t>> order_;  // (key, stamp) by first use
  std::uint64_t floor_ = 0;  // the earliest stamp taken: those before it may have been let go
};

class Authenticator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a nonce handed out in a challenge is accepted; after that the client gets a fresh
  // one with stale=true and may retry without asking its user again.
  static constexpr std::chrono::seconds kNonceLifetime{300};
  // An Authorization field longer than this is refused without being parsed.
  static constexpr std::size_t kMaxFieldSize = 4096;

  // realm: the text shown in the challenge. counts: the Digest counts, shared by every
  // authenticator of the realm. clock: the nonce's time; the steady clock by default.
  Authenticator(std::string realm, Credentials credentials, NonceCounts& counts, Clock clock = {});

  // True when the request carries valid Basic or Digest credentials (a Digest answer used once
  // only: a replay is answered as a stale nonce). Otherwise fills `response`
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
  NonceCounts& counts_;
  Clock clock_;
};

}  // namespace vcam::http
