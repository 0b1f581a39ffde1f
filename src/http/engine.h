#pragma once
// Everything a server holds, shared by its sessions, which outlive no part of it: the runtime it
// serves on, the listener and accept loop, the registry of live sessions that Shutdown closes and
// waits for, and the deadline sweeper.

#include "http/net.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "http/body_budget.h"
#include "http/deadline_sweeper.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace vcam::http {

// What ListenAndServe returns once shut down, and what Shutdown returns when connections were
// still busy at the deadline. Callers branch on the code; the texts are what people read.
inline Error serverClosedError() { return Error("http: Server closed", Errc::ServerClosed); }
inline Error deadlineExceededError() {
  return Error("context deadline exceeded", Errc::DeadlineExceeded);
}

class Session;

// A live session, and whether it still holds its descriptor of the runtime's HTTP share: an
// evicted one has handed it to the connection accepted in its place.
struct SessionEntry {
  std::weak_ptr<Session> session;
  bool holdsDescriptor = true;
};

struct Engine {
  // Without a runtime it makes one of its own (ServerOptions::threads), which it stops and
  // destroys with itself.
  Engine(Router r, ServerOptions o, std::shared_ptr<Runtime> rt);
  ~Engine() { destroy(); }

  // engine.cpp: the life of the server.
  Error listen();
  Error serve(AcceptEnd onEnd);
  Error listenAndServe();
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  void destroy();
  void closeOnRuntime();
  void releaseHandles();

  // accept_loop.cpp
  void doAccept();
  void onAccept(const error_code& ec, Socket socket);
  void finishAccepting(Error result);
  bool makeRoom();

  // engine.cpp: the registry of live sessions.
  bool addSession(Session* s, const std::shared_ptr<Session>& owner);
  void removeSession(Session* s);
  void sweep();

  const Router router;
  const ServerOptions options;
  RequestLog requestLog;   // set before serving, read by sessions only
  const bool ownsRuntime;  // made by the engine, which stops it and lets it go with itself
  std::shared_ptr<Runtime> runtime;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;  // Shutdown or the destructor has begun
  // The same, readable without the lock: answers written from then on announce the close.
  std::atomic<bool> closing{false};
  bool opening = false;    // Listen is opening the socket, outside the lock
  bool serving = false;    // serve has been entered
  bool accepting = false;  // the accept loop has been handed to the runtime
  bool destroyed = false;
  std::optional<Error> acceptResult;  // set once the accept loop has ended
  AcceptEnd acceptEnd;                // told acceptResult once, outside the lock
  std::unordered_map<Session*, SessionEntry> sessions;
  std::atomic<std::uint16_t> boundPort{0};
  std::string listenText;  // "127.0.0.1:8080", for accept error messages
  std::chrono::milliseconds acceptBackoff{0};
  // The runtime's, shared with every server on it; outlives each session (runtime.h).
  DescriptorBudget& descriptors;
  BodyBudget bodyBudget{kMaxHeldBodyBytes};  // shared by the sessions' bodies

  // The acceptor, its retry timer and the sweeper live on the runtime's first context; sessions
  // on each context in turn (Runtime::nextContext).
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<DeadlineSweeper> sweeper;
};

}  // namespace vcam::http
