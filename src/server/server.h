#pragma once
// The emulated device: New builds it from a Config, Start serves it until told to stop, and
// ServerInfo describes its configuration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/config.h"

namespace vcam {

class Runtime;  // runtime/runtime.h: the threads that serve, which many servers may share

class Server {
 public:
  // Use New. On `runtime` when one is given, which then must outlive the server and be stopped
  // before it is destroyed; otherwise on one of its own, stopped and destroyed with it.
  explicit Server(std::shared_ptr<const Config> config, std::shared_ptr<Runtime> runtime = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the HTTP listener without serving yet, so that a caller can learn that the address
  // cannot be had before it prints anything. Returns that error (the server then holds nothing),
  // or "http: server already listening" when a listener is already open.
  Error Listen();

  // Serves until `stop` is requested or serving fails; see start.cpp for the lifecycle. Binds the
  // listener first unless Listen already did, and returns a listen failure at once, before any
  // start-up line is printed.
  Error Start(std::stop_token stop);

  // A multi-line description of the configuration, ending with a line feed.
  std::string ServerInfo() const;

  // Where console lines go: the start-up and shutdown lines (standard output by default). Each
  // call carries whole lines.
  using Output = std::function<void(std::string_view)>;
  void SetOutput(Output output);

  // Where logged lines go (standard error by default): the request log's lines when
  // Config::Verbose is set, and the errors the server meets while serving. Each call carries one
  // line, "YYYY/MM/DD HH:MM:SS " in local time by the device clock, the message and a line feed.
  // No two calls of either sink overlap, even when both are one function.
  using Log = std::function<void(std::string_view)>;
  void SetLog(Log log);

  // The wall clock the device reports; replaceable so that tests can pin it. Set it before
  // serving.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void SetClock(Clock clock);

  // The port the HTTP server is bound to from Listen (or Start) until Start returns, else 0.
  std::uint16_t BoundPort() const;

  // The device behind this face: its state, services and routes. Its type is internal to the
  // library (server/impl.h), for the project's own tests and benchmarks.
  class Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  friend class Fleet;  // builds its cameras without a video side of their own
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a server; an absent config means DefaultConfig(), an absent runtime one of its own.
// Construction cannot fail.
std::shared_ptr<Server> New(std::shared_ptr<const Config> config = nullptr,
                            std::shared_ptr<Runtime> runtime = nullptr);

}  // namespace vcam
