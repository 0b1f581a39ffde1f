#include "http/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/credentials.h"
#include "common/text.h"

namespace vcam::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMacBytes = 16;  // of the nonce's HMAC-SHA-256: 128 bits are plenty
constexpr std::size_t kNonceHexSize = 16 + 2 * kMacBytes;

const std::array<unsigned char, 32>& processKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    // Without randomness every nonce could be forged; serving on would only hide that.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

std::string toHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool allHex(std::string_view s) {
  for (char c : s)
    if (hexValue(c) < 0) return false;
  return true;
}

// Lower-case hex of the digest of `text`: H() of RFC 7616.
std::string hashHex(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out, &size, md, nullptr);
  return toHex(out, size);
}

// The nonce's MAC covers the realm too, so that a nonce from one realm is useless in another.
std::string nonceMac(std::uint64_t stamp, std::string_view realm) {
  std::string input(8, '\0');
  for (int i = 0; i < 8; ++i) input[i] = static_cast<char>(stamp >> (56 - 8 * i));
  input += realm;
  const auto& key = processKey();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &size);
  return toHex(out, kMacBytes);
}

bool isTchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTchar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string with its quoted-pairs resolved; none when it is not closed or holds a control.
std::optional<std::string> takeQuoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (++i == s.size()) return std::nullopt;
      c = static_cast<unsigned char>(s[i]);
    }
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
    out.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

// The auth-param list after the scheme: names folded to lower case; none when anything is out of
// place or a name comes twice (which of the two would count is a guess an attacker could steer).
std::optional<Params> parseParams(std::string_view s) {
  Params params;
  for (;;) {
    skipSpace(s);
    while (!s.empty() && s.front() == ',') {
      s.remove_prefix(1);
      skipSpace(s);
    }
    if (s.empty()) return params;
    std::string_view name = takeToken(s);
    if (name.empty()) return std::nullopt;
    skipSpace(s);
    if (s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    skipSpace(s);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = takeQuoted(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      std::string_view token = takeToken(s);
      if (token.empty()) return std::nullopt;
      value = token;
    }
    std::string lower;
    for (char c : name) lower.push_back(asciiLower(c));
    for (const auto& p : params)
      if (p.first == lower) return std::nullopt;
    params.emplace_back(std::move(lower), std::move(value));
    skipSpace(s);
    if (!s.empty() && s.front() != ',') return std::nullopt;
  }
}

const std::string* param(const Params& params, std::string_view name) {
  for (const auto& p : params)
    if (p.first == name) return &p.second;
  return nullptr;
}

// The realm as a quoted-string.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool NonceCounts::advance(std::string_view nonce, std::string_view cnonce, std::uint32_t nc,
                          std::uint64_t stamp, std::uint64_t oldestLive) {
  std::string both;
  both.reserve(nonce.size() + 1 + cnonce.size());
  both.append(nonce).append(1, '\0').append(cnonce);
  const std::uint64_t key = std::hash<std::string>{}(both);
  std::lock_guard lock(mutex_);
  // Counts of expired nonces are of no more use: those nonces are stale whatever their count.
  while (!order_.empty() && order_.front().second < oldestLive) {
    highest_.erase(order_.front().first);
    order_.pop_front();
  }
  auto it = highest_.find(key);
  if (it != highest_.end()) {
    if (nc <= it->second) return false;
    it->second = nc;
    return true;
  }
  // Its count may have been let go: taken for a replay.
  if (stamp < floor_) return false;
  if (order_.size() == kMaxEntries) {
    floor_ = std::max(floor_, order_.front().second + 1);
    highest_.erase(order_.front().first);
    order_.pop_front();
    if (stamp < floor_) return false;
  }
  highest_.emplace(key, nc);
  order_.emplace_back(key, stamp);
  return true;
}

Authenticator::Authenticator(std::string realm, Credentials credentials, NonceCounts& counts,
                             Clock clock)
    : realm_(std::move(realm)),
      credentials_(std::move(credentials)),
      counts_(counts),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string Authenticator::nonceAt(std::chrono::steady_clock::time_point when) const {
  auto stamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
  std::string nonce;
  nonce.reserve(kNonceHexSize);
  for (int shift = 60; shift >= 0; shift -= 4)
    nonce.push_back("0123456789abcdef"[(stamp >> shift) & 15]);
  nonce += nonceMac(stamp, realm_);
  return nonce;
}

Authenticator::Verdict Authenticator::checkDigest(const Request& request, std::string_view text,
                                                  std::string* triedUser) const {
  auto params = parseParams(text);
  if (!params) return Verdict::Rejected;
  const std::string* username = param(*params, "username");
  const std::string* realm = param(*params, "realm");
  const std::string* nonce = param(*params, "nonce");
  const std::string* uri = param(*params, "uri");
  const std::string* response = param(*params, "response");
  const std::string* qop = param(*params, "qop");
  const std::string* nc = param(*params, "nc");
  const std::string* cnonce = param(*params, "cnonce");
  const std::string* algorithm = param(*params, "algorithm");
  const std::string* userhash = param(*params, "userhash");
  if (username) *triedUser = *username;
  if (!username || !realm || !nonce || !uri || !response || !qop || !nc || !cnonce)
    return Verdict::Rejected;

  // No algorithm named means MD5; the -sess variants and hashed user names are not offered.
  const EVP_MD* md = nullptr;
  if (!algorithm || equalFoldAscii(*algorithm, "MD5")) {
    md = EVP_md5();
  } else if (equalFoldAscii(*algorithm, "SHA-256")) {
    md = EVP_sha256();
  } else {
    return Verdict::Rejected;
  }
  if (userhash && !equalFoldAscii(*userhash, "false")) return Verdict::Rejected;
  if (*qop != "auth" || nc->size() != 8 || !allHex(*nc) || cnonce->empty())
    return Verdict::Rejected;
  // The digest covers the uri the client names; only the one it really asked for may count.
  if (*realm != realm_ || *uri != request.target) return Verdict::Rejected;

  if (nonce->size() != kNonceHexSize || !allHex(*nonce)) return Verdict::Rejected;
  std::uint64_t stamp = 0;
  for (std::size_t i = 0; i < 16; ++i)
    stamp = (stamp << 4) | static_cast<std::uint64_t>(hexValue((*nonce)[i]));
  if (!sameSecret(std::string_view(*nonce).substr(16), nonceMac(stamp, realm_)))
    return Verdict::Rejected;
  auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count());
  if (stamp > now) return Verdict::Rejected;
  const bool fresh = now - stamp <= static_cast<std::uint64_t>(kNonceLifetime.count());

  // Worked out whatever the user name, so that a wrong name costs as long as a wrong password.
  std::string ha1 = hashHex(md, credentials_.username + ':' + realm_ + ':' + credentials_.password);
  std::string ha2 = hashHex(md, request.method + ':' + *uri);
  std::string expected =
      hashHex(md, ha1 + ':' + *nonce + ':' + *nc + ':' + *cnonce + ':' + *qop + ':' + ha2);
  std::string given;
  for (char c : *response) given.push_back(asciiLower(c));
  const bool nameMatches = sameSecret(*username, credentials_.username);
  const bool digestMatches = sameSecret(given, expected);
  if (!(nameMatches & digestMatches)) return Verdict::Rejected;
  // Stale only for a client that proved the password, as RFC 7616 asks: it may retry unasked.
  if (!fresh) return Verdict::Stale;
  // A replayed answer proves the password no less; a fresh nonce is all it gets.
  std::uint32_t count = 0;
  for (char c : *nc) count = (count << 4) | static_cast<std::uint32_t>(hexValue(c));
  const std::uint64_t lifetime = static_cast<std::uint64_t>(kNonceLifetime.count());
  const std::uint64_t oldestLive = now > lifetime ? now - lifetime : 0;
  return counts_.advance(*nonce, *cnonce, count, stamp, oldestLive) ? Verdict::Accepted
                                                                    : Verdict::Stale;
}

bool Authenticator::checkBasic(std::string_view token68, std::string* triedUser) const {
  skipSpace(token68);
  while (!token68.empty() && (token68.back() == ' ' || token68.back() == '\t'))
    token68.remove_suffix(1);
  // The shared decoder skips line breaks, which have no place in a header field.
  if (token68.find_first_of("\r\n") != std::string_view::npos) return false;
  auto decoded = decodeBase64(token68);
  if (!decoded) return false;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::string_view user = std::string_view(*decoded).substr(0, colon);
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  *triedUser = user;
  const bool nameMatches = sameSecret(user, credentials_.username);
  const bool passwordMatches = sameSecret(password, credentials_.password);
  return nameMatches & passwordMatches;
}

void Authenticator::challenge(Response& response, bool stale) const {
  plainError(response, "Unauthorized", 401);
  response.remove("WWW-Authenticate");
  const std::string realm = quote(realm_);
  const std::string nonce = nonceAt(clock_());
  // The strongest first: clients take the first challenge they can answer.
  for (std::string_view algorithm : {"SHA-256", "MD5"}) {
    std::string value = "Digest realm=";
    value += realm;
    value += ", qop=\"auth\", algorithm=";
    value += algorithm;
    value += ", nonce=\"";
    value += nonce;
    value += '"';
    if (stale) value += ", stale=true";
    response.headers.emplace_back("WWW-Authenticate", std::move(value));
  }
  response.headers.emplace_back("WWW-Authenticate", "Basic realm=" + realm + ", charset=\"UTF-8\"");
}

bool Authenticator::check(const Request& request, Response& response) const {
  const std::string* field = request.header("Authorization");
  std::optional<std::string> triedUser;
  Verdict verdict = Verdict::Rejected;
  if (field && field->size() <= kMaxFieldSize) {
    std::string_view text = *field;
    skipSpace(text);
    std::string_view scheme = takeToken(text);
    // A scheme glued to what follows it ("Basic=...") is no scheme at all.
    const bool separated = text.empty() || text.front() == ' ' || text.front() == '\t';
    std::string user;
    if (separated && equalFoldAscii(scheme, "Digest")) {
      verdict = checkDigest(request, text, &user);
    } else if (separated && equalFoldAscii(scheme, "Basic")) {
      verdict = checkBasic(text, &user) ? Verdict::Accepted : Verdict::Rejected;
    }
    if (!user.empty()) triedUser = std::move(user);
  }
  if (verdict == Verdict::Accepted) return true;
  challenge(response, verdict == Verdict::Stale);
  if (response.note) response.note->fields.push_back({"user", std::move(triedUser)});
  return false;
}

}  // namespace vcam::http
