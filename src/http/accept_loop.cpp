// The accept loop: one accept at a time on the acceptor's strand, each connection handed to a new
// Session on the runtime's io_contexts in turn.

#include "http/engine.h"

#include <cerrno>
#include <exception>

#include "http/listener.h"
#include "http/session.h"

namespace vcam::http {

namespace {

bool temporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

void Engine::doAccept() {
  acceptor->async_accept(runtime->nextContext().get_executor(),
                         [this](const error_code& ec, Socket s) { onAccept(ec, std::move(s)); });
}

void Engine::onAccept(const error_code& ec, Socket socket) {
  bool stopping;
  {
    std::lock_guard lock(mu);
    stopping = shuttingDown;
  }
  if (stopping || ec == asio::error::operation_aborted) {
    error_code ignored;
    socket.close(ignored);
    return finishAccepting(serverClosedError());
  }
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      error_code ignored;
      acceptor->close(ignored);
      return finishAccepting(Error("accept tcp " + listenText + ": " + lowerFirst(ec.message())));
    }
    // Out of descriptors or memory: wait a little, longer each time, as the condition may pass.
    acceptBackoff = acceptBackoff.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min(acceptBackoff * 2, std::chrono::milliseconds(1000));
    acceptRetry->expires_after(acceptBackoff);
    acceptRetry->async_wait([this](const error_code& tec) {
      if (tec || !acceptor->is_open()) return finishAccepting(serverClosedError());
      doAccept();
    });
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  error_code ignored;
  if (!makeRoom()) {
    // Every connection is busy: this one is refused rather than left waiting in silence.
    socket.close(ignored);
    return doAccept();
  }
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    if (addSession(session.get(), session)) session->start();
  } catch (const std::exception&) {
    // Could not allocate the session: the connection is dropped, the server goes on.
  }
  doAccept();
}

// Below the cap there is room. At it, the connection idle the longest is closed: a client that
// wants an answer now comes before one that may want another some day, and silent connections
// cannot lock everyone else out. False when every connection is busy.
bool Engine::makeRoom() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_ptr<Session> victim;
    std::int64_t since = 0;
    {
      std::lock_guard lock(mu);
      if (sessions.size() < maxConnections) return true;
      Session* oldest = nullptr;
      for (const auto& [ptr, weak] : sessions) {
        // A session being destroyed waits for mu in removeSession, so ptr is still whole.
        std::int64_t t = ptr->idleSince();
        if (t != 0 && (oldest == nullptr || t < since)) {
          oldest = ptr;
          since = t;
        }
      }
      if (oldest == nullptr) return false;
      victim = sessions[oldest].lock();
      if (!victim) return true;  // already on its way out
    }
    if (victim->evict(since)) return true;
  }
  return false;
}

void Engine::finishAccepting(Error result) {
  AcceptEnd tell;
  Error told;
  {
    std::lock_guard lock(mu);
    if (acceptResult) return;
    acceptResult = result;
    tell = std::move(acceptEnd);
    told = std::move(result);
    cv.notify_all();
  }
  if (tell) tell(std::move(told));
}

}  // namespace vcam::http
