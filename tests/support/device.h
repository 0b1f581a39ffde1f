#pragma once
// A device under test: a Server built from a configuration, and SOAP requests posted to it.

#include <memory>
#include <string>
#include <string_view>

#include "http/types.h"
#include "server/impl.h"
#include "support/answer.h"

namespace vcam::testing {

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  http::Response raw;
};

class Device {
 public:
  // On `runtime` when given, which the test then stops before the Device goes.
  explicit Device(Config config = DefaultConfig(), std::shared_ptr<Runtime> runtime = nullptr)
      : server_(New(std::make_shared<const Config>(std::move(config)), std::move(runtime))),
        routes_(server_->impl().buildRoutes()) {}

  // `target` is a path with an optional query, as in an HTTP request line.
  Reply request(std::string_view method, std::string_view target, std::string_view body = {}) {
    http::Request r;
    r.method = std::string(method);
    r.target = std::string(target);
    auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.body = std::string(body);
    r.localAddress = arrival_;
    http::Response w;
    if (const http::HandlerFunc* h = routes_.find(r.path)) {
      (*h)(r, w);
    } else {
      http::plainError(w, "404 page not found", 404);
    }
    Reply reply;
    reply.status = w.status;
    if (const std::string* ct = w.find("Content-Type")) reply.contentType = *ct;
    reply.body = w.body;
    reply.raw = std::move(w);
    return reply;
  }

  Reply post(std::string_view path, std::string_view body) { return request("POST", path, body); }

  Server& server() { return *server_; }

  // Requests from now on arrive as if on this local address (unspecified, as a hand-built
  // request has it, until set).
  void arriveOn(std::string_view address) {
    arrival_ = boost::asio::ip::make_address(std::string(address));
  }

 private:
  std::shared_ptr<Server> server_;
  boost::asio::ip::address arrival_;
  http::Router routes_;
};

// A SOAP 1.2 request envelope around `body` (and an optional header block).
inline std::string soapRequest(std::string_view body, std::string_view header = {}) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">";
  if (!header.empty()) s += "<s:Header>" + std::string(header) + "</s:Header>";
  s += "<s:Body>" + std::string(body) + "</s:Body></s:Envelope>";
  return s;
}

}  // namespace vcam::testing
