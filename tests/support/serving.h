#pragma once
// A Server started with Start on a loopback port for one test, its console and its log captured.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "http/client.h"
#include "server/impl.h"

namespace vcam::testing {

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class Serving {
 public:
  // Listens on "127.0.0.1" (for the wildcard or empty host) and on a free port, unless told to
  // keep the configuration's port.
  explicit Serving(Config config, bool wait = true, bool pickPort = true) {
    if (config.Host.empty() || config.Host == "0.0.0.0") config.Host = "127.0.0.1";
    // A port picked here may be taken by another test before we bind it: then pick again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (pickPort) config.Port = freePort();
      start(config, wait);
      if (!pickPort || !wait || server_->BoundPort() != 0) return;
      result_.get();
      output_.clear();
      log_.clear();
    }
  }
  ~Serving() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }

  std::uint16_t port() const {
    return static_cast<std::uint16_t>(server_->impl().core.config().Port);
  }
  Server& server() { return *server_; }
  RawClient client() { return RawClient(port()); }

  // Requests the stop and returns what Start returned.
  Error stop() {
    stop_.request_stop();
    return result_.get();
  }
  std::future<Error>& result() { return result_; }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // The logged lines, each with its stamp.
  std::string log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // One POST on a fresh connection.
  RawResponse post(const std::string& path, const std::string& body) {
    RawClient c = client();
    auto r = c.roundTrip("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    return r ? *r : RawResponse{};
  }

 private:
  void start(const Config& config, bool wait) {
    server_ = New(std::make_shared<const Config>(config));
    server_->SetOutput([this](std::string_view s) {
      std::lock_guard lock(mutex_);
      output_ += s;
    });
    server_->SetLog([this](std::string_view s) {
      std::lock_guard lock(mutex_);
      log_ += s;
    });
    stop_ = std::stop_source();
    result_ = std::async(std::launch::async, [this] { return server_->Start(stop_.get_token()); });
    if (wait) {
      // Waiting for the listener and the start-up lines, which follow the bind, so that a test
      // sees the whole start-up text; not measuring anything.
      while (
          !(server_->BoundPort() != 0 && output().find("Server is ready!") != std::string::npos) &&
          result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      }
    }
  }

  std::shared_ptr<Server> server_;
  std::stop_source stop_;
  std::future<Error> result_;
  std::mutex mutex_;
  std::string output_;
  std::string log_;
};

}  // namespace vcam::testing
