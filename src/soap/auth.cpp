// The WS-Security UsernameToken password digest: Base64(SHA-1(nonce + created + password)).

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "common/base64.h"
#include "common/credentials.h"
#include "soap/handler.h"

namespace vcam::soap {

namespace {

// OpenSSL looks the algorithm up (under a lock) on every one-shot SHA1() call; fetched once and
// hashed with a context each thread keeps, the digest costs only its compression rounds.
const EVP_MD* sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct ContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool digestOf(std::string_view nonce, std::string_view created, std::string_view password,
              unsigned char (&hash)[SHA_DIGEST_LENGTH]) {
  thread_local std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
  EVP_MD_CTX* c = context.get();
  unsigned size = 0;
  return c && sha1() && EVP_DigestInit_ex(c, sha1(), nullptr) &&
         EVP_DigestUpdate(c, nonce.data(), nonce.size()) &&
         EVP_DigestUpdate(c, created.data(), created.size()) &&
         EVP_DigestUpdate(c, password.data(), password.size()) &&
         EVP_DigestFinal_ex(c, hash, &size) && size == SHA_DIGEST_LENGTH;
}

// Base64 of a SHA-1 digest: 20 bytes make 28 characters, the last one padding.
using DigestText = std::array<char, encodedBase64Size(SHA_DIGEST_LENGTH)>;

DigestText encodeDigest(const unsigned char (&hash)[SHA_DIGEST_LENGTH]) {
  DigestText out{};
  encodeBase64Into(std::string_view(reinterpret_cast<const char*>(hash), SHA_DIGEST_LENGTH),
                   out.data());
  return out;
}

}  // namespace

bool Handler::authenticate(const Envelope& envelope) const {
  if (!envelope.Header || !envelope.Header->Security || !envelope.Header->Security->UsernameToken)
    return false;
  const UsernameToken& token = *envelope.Header->Security->UsernameToken;
  // Kept by the thread: a nonce decodes without allocating.
  thread_local std::string nonce;
  // The digest is worked out and compared whatever the user name, so that a wrong name costs as
  // long as a wrong password and the answer's timing does not tell which names exist.
  unsigned char hash[SHA_DIGEST_LENGTH];
  const bool hashed =
      decodeBase64Into(token.Nonce.Nonce, nonce) && digestOf(nonce, token.Created, password_, hash);
  if (nonce.capacity() > 1024) std::string().swap(nonce);  // a hostile one is not kept
  if (!hashed) return false;
  const DigestText expected = encodeDigest(hash);

  const bool nameMatches = sameSecret(token.Username, username_);
  const bool digestMatches =
      sameSecret(token.Password.Password, std::string_view(expected.data(), expected.size()));
  return nameMatches & digestMatches;
}

}  // namespace vcam::soap
