#pragma once
// Everything a server holds, shared by its sessions, which outlive no part of it: the io_contexts
// and their threads, the listener and accept loop, the registry of live sessions that Shutdown
// closes and waits for, and the deadline sweeper.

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
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "http/deadline_sweeper.h"
#include "http/server.h"

namespace vcam::http {

// What ListenAndServe returns once shut down, and what Shutdown returns when connections were
// still busy at the deadline. Callers branch on the code; the texts are what people read.
inline Error serverClosedError() { return Error("http: Server closed", Errc::ServerClosed); }
inline Error deadlineExceededError() {
  return Error("context deadline exceeded", Errc::DeadlineExceeded);
}

class Session;

struct Engine {
  Engine(Router r, ServerOptions o);
  ~Engine() { destroy(); }

  // engine.cpp: the life of the server.
  Error listen();
  Error listenAndServe();
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  void destroy();
  void startThreads();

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
  RequestLog requestLog;  // set before serving, read by sessions only
  unsigned threadCount = 2;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;  // Shutdown or the destructor has begun
  // The same, readable without the lock: answers written from then on announce the close.
  std::atomic<bool> closing{false};
  bool opening = false;  // Listen is opening the socket, outside the lock
  bool serving = false;  // ListenAndServe has been entered
  bool destroyed = false;
  std::optional<Error> acceptResult;  // set once the accept loop has ended
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<std::uint16_t> boundPort{0};
  std::string listenText;  // "127.0.0.1:8080", for accept error messages
  std::chrono::milliseconds acceptBackoff{0};
  // Set from the descriptor limit when serving begins (kMinDescriptorReserve in server.h).
  std::size_t maxConnections = SIZE_MAX;

  // The io_context that a new connection's session runs on: each in turn.
  asio::io_context& sessionContext();

  std::vector<std::thread> threads;
  // Declared last: torn down first, so sessions that die with their pending handlers can still
  // reach the members above.
  //
  // One io_context per thread, each run by its own: threads sharing one context contend for its
  // queue on every read and write, and stop scaling past two cores. `ioc`, the first, also holds
  // the acceptor, the sweeper and whatever else the server runs; `more` holds sessions only. No
  // context is ever run by a second thread: that is what serialises each session (net.h).
  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<asio::io_context>> more;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> moreWork;
  std::size_t nextContext = 0;  // on the acceptor's strand only
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<DeadlineSweeper> sweeper;
};

}  // namespace vcam::http
