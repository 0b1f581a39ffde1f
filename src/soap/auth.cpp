// The WS-Security UsernameToken password digest: Base64(SHA-1(nonce + created + password)).

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "soap/handler.h"

namespace vcam::soap {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::string chars;
  chars.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') chars.push_back(c);
  if (chars.size() % 4 != 0) return std::nullopt;
  for (std::size_t q = 0; q < chars.size(); q += 4) {
    bool last = q + 4 == chars.size();
    int v[4];
    int pad = 0;
    for (int i = 0; i < 4; ++i) {
      char c = chars[q + i];
      if (c == '=') {
        // Padding only at the end of the last quantum, never in its first two places.
        if (!last || i < 2) return std::nullopt;
        ++pad;
        v[i] = 0;
      } else {
        if (pad > 0) return std::nullopt;
        v[i] = sextet(c);
        if (v[i] < 0) return std::nullopt;
      }
    }
    unsigned triple =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(triple >> 16));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned t = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kAlphabet[t >> 18]);
    out.push_back(kAlphabet[(t >> 12) & 63]);
    out.push_back(kAlphabet[(t >> 6) & 63]);
    out.push_back(kAlphabet[t & 63]);
  }
  if (std::size_t rest = bytes.size() - i) {
    unsigned t = b(i) << 16;
    if (rest == 2) t |= b(i + 1) << 8;
    out.push_back(kAlphabet[t >> 18]);
    out.push_back(kAlphabet[(t >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(t >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Handler::authenticate(const Envelope& envelope) const {
  if (!envelope.Header || !envelope.Header->Security || !envelope.Header->Security->UsernameToken)
    return false;
  const UsernameToken& token = *envelope.Header->Security->UsernameToken;
  std::optional<std::string> nonce = decodeBase64(token.Nonce.Nonce);
  if (!nonce) return false;

  // The digest is worked out and compared whatever the user name, so that a wrong name costs as
  // long as a wrong password and the answer's timing does not tell which names exist.
  std::string input = std::move(*nonce);
  input += token.Created;
  input += password_;
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
  std::string expectedDigest =
      encodeBase64(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));

  // Constant time, so that the comparisons tell nothing of how much of either was right.
  auto same = [](std::string_view given, std::string_view expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  };
  const bool nameMatches = same(token.Username, username_);
  const bool digestMatches = same(token.Password.Password, expectedDigest);
  return nameMatches & digestMatches;
}

}  // namespace vcam::soap
