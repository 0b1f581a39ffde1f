#include "http/types.h"

#include <algorithm>

#include "common/text.h"
#include "http/escape.h"

namespace vcam::http {

const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.first, name)) return &h.second;
  }
  return nullptr;
}

void Response::set(std::string_view name, std::string value) {
  auto same = [name](const auto& h) { return equalFoldAscii(h.first, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first field of that name takes the new value in its place; later ones go.
  first->first = std::string(name);
  first->second = std::move(value);
  headers.erase(std::remove_if(std::next(first), headers.end(), same), headers.end());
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
    // A malformed escape spoils the whole pair, which then counts as absent.
    auto k = unescapeQuery(rawKey);
    if (!k) continue;
    auto v = unescapeQuery(rawValue);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace vcam::http
