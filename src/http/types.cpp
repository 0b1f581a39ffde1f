#include "http/types.h"

#include "common/text.h"

#include <cstddef>

namespace vcam::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "%XX" escapes and '+' as a space. A malformed escape spoils the whole
// component, which then counts as absent.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.first, name)) return &h.second;
  }
  return nullptr;
}

void Response::set(std::string_view name, std::string value) {
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (!equalFoldAscii(it->first, name)) {
      ++it;
    } else if (!replaced) {
      it->first = std::string(name);
      it->second = std::move(value);
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.emplace_back(std::string(name), std::move(value));
}

void Response::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalFoldAscii(h.first, name); });
}

const std::string* Response::find(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.first, name)) return &h.second;
  }
  return nullptr;
}

void plainError(Response& response, std::string_view message, int status) {
  response.remove("Content-Length");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(message);
  response.body.push_back('\n');
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::string_view pair = query;
    auto amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    }
    // A ';' used to be a separator too; such pairs are now refused rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto k = unescapeQuery(rawKey);
    if (!k) continue;
    auto v = unescapeQuery(rawValue);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace vcam::http
