#pragma once
// What a route handler sees of an HTTP exchange: the request read whole, and the response it fills.

#include <functional>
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

// What the request log shows of an exchange beyond its HTTP: handlers fill it only when
// Response::note is set, which the session does only while the log is on.
struct ExchangeNote {
  std::string action;  // the SOAP action; empty: none
  std::string reason;  // the fault's reason; empty: no fault
  bool authFailed = false;
  std::optional<std::string> user;  // with authFailed: the user name tried; none: no token sent
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they were set
  std::string body;
  ExchangeNote* note = nullptr;

  // Replaces every field of that name (compared without regard to case).
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::string* find(std::string_view name) const;
};

// The plain-text error reply: drops Content-Length, sets the text content type and nosniff, and
// writes the message followed by one line feed.
void plainError(Response& response, std::string_view message, int status);

// The first value of a query parameter after URL query decoding, or none.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

using HandlerFunc = std::function<void(const Request&, Response&)>;

// Exact-path routes; every other path is answered "404 page not found".
class Router {
 public:
  void handle(std::string path, HandlerFunc handler) {
    routes_[std::move(path)] = std::move(handler);
  }
  const HandlerFunc* find(std::string_view path) const {
    auto it = routes_.find(path);
    return it == routes_.end() ? nullptr : &it->second;
  }

 private:
  // Looked up by string_view, so that a request's path is not copied to find its route.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, HandlerFunc, PathHash, std::equal_to<>> routes_;
};

}  // namespace vcam::http
