#pragma once
// Percent decoding of request paths and of query components.

#include <optional>
#include <string>
#include <string_view>

namespace vcam::http {

// "%XX" escapes only ('+' stays itself); a malformed escape gives none.
std::optional<std::string> unescapePath(std::string_view s);
// The same into out, whose storage is reused; false (out half written) on a malformed escape.
bool unescapePath(std::string_view s, std::string& out);

// "%XX" escapes and '+' as a space; a malformed escape gives none.
std::optional<std::string> unescapeQuery(std::string_view s);

}  // namespace vcam::http
