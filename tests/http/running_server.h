#pragma once
// A vcam::http::Server listening on 127.0.0.1 port 0 in a background thread for one test.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "http/server.h"

namespace vcam::testing {

class RunningServer {
 public:
  explicit RunningServer(http::Router router, http::ServerOptions options = {}) {
    if (options.address.empty()) options.address = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(std::move(router), std::move(options));
    result_ = std::async(std::launch::async, [s = server_.get()] { return s->ListenAndServe(); });
    // Waiting for the listener, not measuring anything.
    while (server_->port() == 0 &&
           result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
  }
  ~RunningServer() {
    if (server_) server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (result_.valid()) result_.wait();
  }

  std::uint16_t port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  // What ListenAndServe returned; waits for it.
  Error result() { return result_.get(); }
  std::future<Error>& future() { return result_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::future<Error> result_;
};

}  // namespace vcam::testing
