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

namespace {

// Fields kept for reuse once their answer is written: enough for any usual answer, and none
// that a handler made unusually large.
constexpr std::size_t kSpareFields = 16;
constexpr std::size_t kSpareFieldBytes = 256;

}  // namespace

// The first field of that name takes the new value in its place; later ones go.
std::pair<std::string, std::string>& Response::addField(std::string_view name) {
  auto same = [name](const auto& h) { return equalFoldAscii(h.first, name); };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first != headers.end()) {
    first->first.assign(name);
    auto rest = std::remove_if(std::next(first), headers.end(), same);
    headers.erase(rest, headers.end());
    return *first;
  }
  if (spare_.empty()) {
    headers.emplace_back(std::string(name), std::string());
  } else {
    headers.push_back(std::move(spare_.back()));
    spare_.pop_back();
    headers.back().first.assign(name);
  }
  return headers.back();
}

void Response::set(std::string_view name, std::string value) {
  addField(name).second = std::move(value);
}

void Response::set(std::string_view name, std::string_view value) {
  addField(name).second.assign(value);
}

void Response::recycle() {
  status = 200;
  body.clear();
  note = nullptr;
  deferred_ = false;
  for (auto& field : headers) {
    if (spare_.size() >= kSpareFields || field.first.capacity() > kSpareFieldBytes ||
        field.second.capacity() > kSpareFieldBytes) {
      continue;
    }
    field.first.clear();
    field.second.clear();
    spare_.push_back(std::move(field));
  }
  headers.clear();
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
