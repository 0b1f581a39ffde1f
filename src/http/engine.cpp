#include "http/engine.h"

#include <boost/asio/post.hpp>

#include "http/listener.h"
#include "http/session.h"

namespace vcam::http {

Engine::Engine(Router r, ServerOptions o, std::shared_ptr<Runtime> rt)
    : router(std::move(r)),
      options(std::move(o)),
      ownsRuntime(rt == nullptr),
      runtime(rt ? std::move(rt) : std::make_shared<Runtime>(options.threads)),
      descriptors(runtime->descriptors()) {}

Error Engine::listen() {
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return serverClosedError();
    if (opening || acceptor) return Error("http: server already listening");
    opening = true;
  }
  // Name lookups can take a while: Shutdown must not wait behind them.
  auto opened = openListener(runtime->context(0), options.address);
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

Error Engine::serve(AcceptEnd onEnd) {
  bool listened = false;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return serverClosedError();
    if (serving) return Error("http: server already serving");
    serving = true;
    listened = acceptor.has_value();
  }
  if (!listened) {
    if (Error err = listen()) {
      std::lock_guard lock(mu);
      serving = false;
      return err;
    }
  }
  std::lock_guard lock(mu);
  if (shuttingDown) return serverClosedError();  // Shutdown closed the listener
  acceptEnd = std::move(onEnd);
  accepting = true;
  sweeper.emplace(runtime->context(0),
                  sweepPeriod({kLingerTime, options.readTimeout, options.writeTimeout}),
                  [this] { sweep(); });
  asio::post(acceptor->get_executor(), [this] {
    sweeper->start();
    doAccept();
  });
  return Error();
}

Error Engine::listenAndServe() {
  if (Error err = serve(nullptr)) return err;
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return acceptResult.has_value(); });
  return *acceptResult;
}

Error Engine::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    closing = true;
    if (acceptor && !accepting) {
      // Listened but never served: nothing of the runtime touches it, so close it here and now.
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
    for (auto& [ptr, entry] : sessions) {
      if (auto s = entry.session.lock()) live.push_back(std::move(s));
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
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    if (destroyed) return;
    destroyed = true;
    shuttingDown = true;
    closing = true;
    for (auto& [ptr, entry] : sessions) {
      if (auto s = entry.session.lock()) live.push_back(std::move(s));
    }
  }
  if (ownsRuntime || runtime->stopped()) {
    // Nothing runs from here on: the handles go at once, and the handlers still pending on the
    // runtime's contexts are destroyed with it, and with them the remaining sessions.
    runtime->stop();
    live.clear();
    releaseHandles();
    if (ownsRuntime) runtime.reset();
    return;
  }
  // The runtime serves others: close on its own thread, then wait for every session to end.
  runtime->runAndWait(0, [this] { closeOnRuntime(); });
  for (auto& s : live) s->abort();
  live.clear();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return sessions.empty() && (!accepting || acceptResult.has_value()); });
  }
  // A sweep or an accept retry that completed before the close may still be queued behind it:
  // it runs, finds everything closed, and only then do the handles go.
  runtime->runAndWait(0, [] {});
  releaseHandles();
}

// On the runtime's first context, where the acceptor, its retry timer and the sweeper live.
void Engine::closeOnRuntime() {
  error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (acceptRetry) acceptRetry->cancel();
  if (sweeper) sweeper->stop();
}

void Engine::releaseHandles() {
  sweeper.reset();
  acceptRetry.reset();
  acceptor.reset();
  finishAccepting(serverClosedError());
}

bool Engine::addSession(Session* s, const std::shared_ptr<Session>& owner) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  sessions.emplace(s, SessionEntry{owner});
  return true;
}

void Engine::removeSession(Session* s) {
  std::lock_guard lock(mu);
  auto it = sessions.find(s);
  if (it == sessions.end()) return;
  if (it->second.holdsDescriptor) descriptors.give(Surface::Http);
  sessions.erase(it);
  if (sessions.empty()) cv.notify_all();
}

void Engine::sweep() {
  const std::int64_t now = monotonicNow();
  std::vector<std::shared_ptr<Session>> due;
  {
    std::lock_guard lock(mu);
    // Looked at through the pointer, as makeRoom does, and held only once due: a session whose
    // last other owner lets go while it is held here would end under this lock, and its
    // removeSession would wait for it for ever, on the thread that holds it.
    for (auto& [ptr, entry] : sessions) {
      if (!ptr->overdue(now)) continue;
      if (auto session = entry.session.lock()) due.push_back(std::move(session));
    }
  }
  for (auto& session : due) session->expire();
}

}  // namespace vcam::http
