#pragma once
// When the device asks for credentials, and how a secret a client sent is compared: one rule and
// one comparison for every service, SOAP and plain HTTP alike.

#include <openssl/crypto.h>

#include <string_view>

namespace vcam {

// Credentials are asked for only when both a user name and a password are set: the default user
// name without a password leaves every service open.
inline bool credentialsSet(std::string_view username, std::string_view password) {
  return !username.empty() && !password.empty();
}

// Equality in a time that depends on the lengths alone, so that a refusal tells nothing of how
// much of a guess was right.
inline bool sameSecret(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace vcam
