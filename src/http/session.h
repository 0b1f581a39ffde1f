#pragma once
// One connection: read a request (Beast's parser, straight into a Request), call the handler,
// write the answer's head and its body with one gathered write, then read the next. The read
// buffer, the Request, the Response and the head's buffer come from a pool of the thread's
// answered exchanges, emptied but not freed: an exchange of the usual size allocates nothing here,
// and a connection waiting for its next request holds none of them.
// Everything happens on the session's executor, whose io_context one thread runs (net.h); its
// life is held by the handlers in flight, and by the completion handle of an answer its handler
// gives later (Response::defer).

#include "http/net.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/body_budget.h"
#include "http/request_parser.h"

namespace vcam::http {

struct Engine;

// Once a response is written on a connection we are about to close, the client may still be
// sending (a refused large body, pipelined requests). Reading on for a little while before the
// close keeps the kernel from answering with a reset that could destroy the response in flight.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine& server, Socket socket);
  ~Session();

  void start();

  // The sweep found the deadline passed; it is checked again on the session's executor, where a
  // read or write may have stamped a new one meanwhile.
  bool overdue(std::int64_t now) const {
    std::int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= now;
  }
  void expire();

  // Shutdown: idle connections close now, busy ones after their answer.
  void stop();
  // The server goes: the connection closes now, whatever it was doing.
  void abort();

  // When the session last began waiting for a request with nothing in flight, in steady-clock
  // nanoseconds; 0 while a request is arriving or being answered.
  std::int64_t idleSince() const { return idleSince_.load(std::memory_order_relaxed); }
  // The descriptor share needs room: closes the connection if it is still idle since `since`.
  // False when it no longer was (the caller looks elsewhere).
  bool evict(std::int64_t since);

 private:
  friend struct Response;  // defer() makes the completion handle
  class Deferred;
  enum class State : std::uint8_t { Reading, Busy, Lingering, Closed };

  // How the answer to the exchange in flight is framed, kept while a handler answers later.
  struct Framing {
    bool close = false;
    bool http11 = true;
    bool keepAliveHeader = false;
    bool head = false;
    std::string method;  // for the request log only
    std::string path;
  };

  void setTimeout(std::chrono::nanoseconds t);
  void closeNow();
  void readHeader();
  void scanHeader();
  void awaitRequest();
  void startParser();
  void endParser();
  void readAvailable();
  // longTarget: the head is over the limit within its request line.
  void onHeader(const error_code& ec, bool longTarget = false);
  void readBody();
  void readFailed(const error_code& ec, bool longTarget = false);
  void overBudget();
  void badRequest(std::string_view why);
  void writeRaw(std::string_view text);
  void handle(bool tooLarge);
  void respond(bool tooLarge);
  void answer(Framing framing);
  std::shared_ptr<Completion> deferAnswer();
  void finishDeferred(std::uint64_t exchange, Response res);
  void write(bool close);
  void onWrite(const error_code& ec, bool close);
  void linger();
  void drain();
  void noteRaw(std::string_view method, std::string_view path, int status);
  void emitLog();

  Engine& server_;
  Socket socket_;  // time-outs are the sweeper's deadlines, so a bare socket is all it takes
  asio::ip::address local_;  // read once: every request on the connection arrived there
  beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;  // while a request is read (startParser)
  Request req_;  // the exchange's request once read; its storage lent to the next one's parser
  BodyHold bodyHold_;      // req_.body's share of the server's bound, until answered
  Response res_;           // the exchange's answer
  std::string out_;        // the answer's head, or a whole answer the session writes itself
  std::string_view body_;  // what follows out_ on the wire: res_'s body, or nothing
  std::size_t lingered_ = 0;
  std::size_t headerScanned_ = 0;  // headerEnd's progress through the buffered head
  bool probed_ = false;            // the request line was checked before its head was whole
  State state_ = State::Reading;
  bool stopping_ = false;
  // A handler answers the exchange numbered `deferredExchange_` later; its framing waits here.
  std::optional<Framing> deferred_;
  std::uint64_t exchange_ = 0;
  std::uint64_t deferredExchange_ = 0;
  std::atomic<std::int64_t> deadline_{0};  // steady-clock nanoseconds; 0: none
  std::atomic<std::int64_t> idleSince_{0};

  // The request log's view of the exchange in flight; allocated only while the log is on.
  struct LogRecord {
    std::string peer;
    std::string method;
    std::string path;
    ExchangeNote note;
    int status = 0;
    std::int64_t start = 0;  // steady-clock nanoseconds when the head was read
    bool pending = false;    // an answer is being written that the log has not shown yet
  };
  std::unique_ptr<LogRecord> log_;
};

}  // namespace vcam::http
