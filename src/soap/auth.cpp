// The WS-Security UsernameToken password digest: Base64(SHA-1(nonce + created + password)).

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "soap/handler.h"

namespace vcam::soap {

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
