#include "http/engine.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/post.hpp>

#include "http/listener.h"
#include "http/session.h"

namespace vcam::http {

namespace {

// The cores this process may run on (taskset and cgroups narrow it), not all the machine has:
// more threads than cores only take turns and stretch the latency of every answer.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// The connections the descriptor limit leaves room for, once the process's own are set aside.
std::size_t connectionCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const auto total = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(kMinDescriptorReserve, total / 8);
  return total > reserve ? total - reserve : 1;
}

}  // namespace

Engine::Engine(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {
  unsigned n = options.threads;
  if (n == 0) n = std::clamp(usableCores(), 1u, 4u);
  threadCount = n;
  ioc.emplace(1);
  work.emplace(ioc->get_executor());
  for (unsigned i = 1; i < n; ++i) {
    more.push_back(std::make_unique<asio::io_context>(1));
    moreWork.emplace_back(more.back()->get_executor());
  }
}

asio::io_context& Engine::sessionContext() {
  const std::size_t i = nextContext++ % (more.size() + 1);
  return i == 0 ? *ioc : *more[i - 1];
}

void Engine::startThreads() {
  threads.reserve(threadCount);
  for (unsigned i = 0; i < threadCount; ++i) {
    asio::io_context& context = i == 0 ? *ioc : *more[i - 1];
    threads.emplace_back([&context] {
      // Handlers catch their own failures; this only keeps a stray one from ending the process.
      for (;;) {
        try {
          context.run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Error Engine::listen() {
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return serverClosedError();
    if (opening || acceptor) return Error("http: server already listening");
    opening = true;
  }
  // Name lookups can take a while: Shutdown must not wait behind them.
  auto opened = openListener(*ioc, options.address);
  std::lock_guard lock(mu);
  opening = false;
  if (!opened) return opened.error();
  if (shuttingDown) {
    error_code ignored;
    opened->acceptor.close(ignored);
    return serverClosedError();
  }
  acceptor.emplace(std::move(opened->acceptor));
  acceptRetry.emplace(acceptor->get_executor());
  listenText = std::move(opened->text);
  boundPort = opened->port;
  return Error();
}

Error Engine::listenAndServe() {
  bool listened = false;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return serverClosedError();
    if (serving) return Error("http: server already serving");
    serving = true;
    listened = acceptor.has_value();
    maxConnections = connectionCap();
  }
  if (!listened) {
    if (Error err = listen()) {
      std::lock_guard lock(mu);
      serving = false;
      return err;
    }
  }
  std::unique_lock lock(mu);
  if (shuttingDown) return serverClosedError();  // Shutdown closed the listener
  sweeper.emplace(*ioc, sweepPeriod({kLingerTime, options.readTimeout, options.writeTimeout}),
                  [this] { sweep(); });
  sweeper->start();
  startThreads();
  asio::post(acceptor->get_executor(), [this] { doAccept(); });

  cv.wait(lock, [this] { return acceptResult.has_value(); });
  return *acceptResult;
}

Error Engine::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    closing = true;
    if (acceptor && threads.empty()) {
      // Listened but never served: no thread runs the io_context, so close it here and now.
      error_code ignored;
      acceptor->close(ignored);
    } else if (acceptor) {
      asio::post(acceptor->get_executor(), [this] {
        error_code ignored;
        acceptor->close(ignored);
        acceptRetry->cancel();
      });
    }
    live.reserve(sessions.size());
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->stop();
  live.clear();  // the sessions must be free to end while we wait

  std::unique_lock lock(mu);
  if (!cv.wait_until(lock, deadline, [this] { return sessions.empty(); })) {
    return deadlineExceededError();
  }
  return Error();
}

void Engine::destroy() {
  {
    std::lock_guard lock(mu);
    if (destroyed) return;
    destroyed = true;
    shuttingDown = true;
  }
  work.reset();
  moreWork.clear();
  ioc->stop();
  for (auto& context : more) context->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  sweeper.reset();
  acceptRetry.reset();
  acceptor.reset();
  finishAccepting(serverClosedError());
  // Destroys the handlers still pending, and with them the remaining sessions.
  more.clear();
  ioc.reset();
}

bool Engine::addSession(Session* s, const std::shared_ptr<Session>& owner) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  sessions.emplace(s, owner);
  return true;
}

void Engine::removeSession(Session* s) {
  std::lock_guard lock(mu);
  if (sessions.erase(s) != 0 && sessions.empty()) cv.notify_all();
}

void Engine::sweep() {
  const std::int64_t now = monotonicNow();
  std::vector<std::shared_ptr<Session>> due;
  {
    std::lock_guard lock(mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto session = weak.lock(); session && session->overdue(now)) {
        due.push_back(std::move(session));
      }
    }
  }
  for (auto& session : due) session->expire();
}

}  // namespace vcam::http
