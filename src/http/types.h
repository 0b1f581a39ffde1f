#pragma once
// What a route handler sees of an HTTP exchange: the request read whole, and the response it fills.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace vcam::http {

struct Request {
  std::string method;  // exactly as received, letter case kept
  std::string target;  // the raw request target
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw query, without the '?'
  std::string body;    // the whole body
  Error bodyError;     // set when the body could not be read whole (over the size limit, ...)
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  // The connection's local address, the one the client reached; unspecified when not known.
  boost::asio::ip::address localAddress;

  // The first field of that name (compared without regard to case), or none.
  const std::string* header(std::string_view name) const;
};

// What a route handler adds to the request log's line of its exchange, in its own words: the
// log places and escapes these parts and reads nothing into them. Handlers fill it only when
// Response::note is set, which the session does only while the log is on.
struct ExchangeNote {
  std::string subject;  // after the path: what was asked of it; empty: "-"
  std::string reason;   // after the status, quoted: why the answer is a refusal; empty: "-"
  // At the end of the line, in order: ` name="value"`, or ` name=-` for a field without a value.
  struct Field {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Field> fields;
};

struct Response;
class Session;

// An answer given later, from any thread: the first complete() sends it on the connection in its
// turn; once the connection is gone, complete() does nothing. Dropping the handle unanswered
// closes the connection.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Response response) = 0;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they were set
  std::string body;
  ExchangeNote* note = nullptr;

  // The handler answers later: it returns at once and completes the handle when it can. Null
  // when no connection stands behind this response (a handler called directly).
  std::shared_ptr<Completion> defer();
  bool deferred() const { return deferred_; }

  // Replaces every field of that name (compared without regard to case).
  void set(std::string_view name, std::string value);
  // The same, copying the value into storage the response already holds where it can: a session
  // reuses one Response for the answers on its connection.
  void set(std::string_view name, std::string_view value);
  void set(std::string_view name, const char* value) { set(name, std::string_view(value)); }
  void remove(std::string_view name);
  const std::string* find(std::string_view name) const;

 private:
  friend class Session;
  // Back to a fresh response for the next exchange, keeping the body's and the fields' storage.
  void recycle();
  std::pair<std::string, std::string>& addField(std::string_view name);

  Session* session_ = nullptr;  // set by the connection that answers
  bool deferred_ = false;
  std::vector<std::pair<std::string, std::string>> spare_;  // earlier answers' fields, emptied
};

// The plain-text error reply: drops Content-Length, sets the text content type and nosniff, and
// writes the message followed by one line feed.
void plainError(Response& response, std::string_view message, int status);

// The first value of a query parameter after URL query decoding, or none.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

using HandlerFunc = std::function<void(const Request&, Response&)>;

// Exact-path routes, then prefix routes (paths made at run time, as subscription addresses);
// every other path is answered "404 page not found".
class Router {
 public:
  void handle(std::string path, HandlerFunc handler) {
    routes_[std::move(path)] = std::move(handler);
  }
  // Every path that starts with `prefix` and is longer than it.
  void handlePrefix(std::string prefix, HandlerFunc handler) {
    prefixes_.emplace_back(std::move(prefix), std::move(handler));
  }
  const HandlerFunc* find(std::string_view path) const {
    auto it = routes_.find(path);
    if (it != routes_.end()) return &it->second;
    for (const auto& [prefix, handler] : prefixes_)
      if (path.size() > prefix.size() && path.starts_with(prefix)) return &handler;
    return nullptr;
  }

 private:
  // Looked up by string_view, so that a request's path is not copied to find its route.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, HandlerFunc, PathHash, std::equal_to<>> routes_;
  std::vector<std::pair<std::string, HandlerFunc>> prefixes_;
};

}  // namespace vcam::http
