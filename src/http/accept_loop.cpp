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
  bool held = false;  // the session holds the descriptor and gives it back when removed
  try {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    held = addSession(session.get(), session);
    if (held) session->start();
  } catch (const std::exception&) {
    // Could not allocate the session: the connection is dropped, the server goes on.
  }
  if (!held) descriptors.give(Surface::Http);
  doAccept();
}

// A session holds one descriptor of the runtime's HTTP share from its accepting until it is
// removed. Below the share there is room. At it, the connection of this server idle the longest
// is closed and hands its descriptor to the newcomer: a client that wants an answer now comes
// before one that may want another some day, and silent connections cannot lock everyone else
// out. The evicted one closes on its own thread a moment later, so the share may be passed by
// the few in the middle of closing. False, with nothing taken, when every connection is busy.
bool Engine::makeRoom() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (descriptors.take(Surface::Http)) return true;
    std::shared_ptr<Session> victim;
    Session* oldest = nullptr;
    std::int64_t since = 0;
    {
      std::lock_guard lock(mu);
      for (const auto& [ptr, entry] : sessions) {
        if (!entry.holdsDescriptor) continue;
        // A session being destroyed waits for mu in removeSession, so ptr is still whole.
        std::int64_t t = ptr->idleSince();
        if (t != 0 && (oldest == nullptr || t < since)) {
          oldest = ptr;
          since = t;
        }
      }
      if (oldest == nullptr) return false;
      SessionEntry& entry = sessions[oldest];
      victim = entry.session.lock();
      if (!victim) {
        // Already on its way out: its descriptor passes on instead of going back.
        entry.holdsDescriptor = false;
        return true;
      }
    }
    if (victim->evict(since)) {
      // Held alive by victim, the session is still registered.
      std::lock_guard lock(mu);
      sessions[oldest].holdsDescriptor = false;
      return true;
    }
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
