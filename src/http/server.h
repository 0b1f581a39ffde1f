#pragma once
// A small HTTP/1.1 server on a runtime (runtime/runtime.h): one session per connection on the
// runtime's contexts in turn, exact-path routes, read and write time-outs, graceful shutdown with
// a deadline.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.h"
#include "http/types.h"

namespace vcam {
class Runtime;
}

namespace vcam::http {

// Bodies above this size are not read: the handler sees a body error and the connection closes.
inline constexpr std::size_t kMaxBodySize = 4 * 1024 * 1024;

// Body bytes held at once by all of a server's connections, counted as they arrive. Sixteen bodies
// at the largest size fit, which is far beyond what a camera's clients send at once, while the
// descriptor share alone would let tens of thousands of large bodies take gigabytes. The request
// whose bytes would pass it gets 503 with Retry-After and the connection closes; bodies already
// read are answered as usual.
inline constexpr std::size_t kMaxHeldBodyBytes = 64 * 1024 * 1024;

// A request head (request line through the empty line) above this many bytes, or with more
// header fields than this, is answered 431 and the connection closes. A SOAP client sends a
// dozen fields in well under 1 KiB; the margins are those of hardened servers, and they bound
// what a silent connection can hold: one 64 KiB head, not megabytes of tiny fields.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;

// Each open connection holds one descriptor of the HTTP share of its runtime's budget
// (runtime/descriptors.h), which every server on that runtime shares. At the share the
// connection of this server idle the longest is closed to make room; when none is idle the new
// one is closed at once.

struct ServerOptions {
  std::string address;  // "host:port" as standard network libraries split it; "[::1]:80" for IPv6
  std::chrono::nanoseconds readTimeout{0};   // zero: none
  std::chrono::nanoseconds writeTimeout{0};  // zero: none
  unsigned threads = 0;  // of a runtime of the server's own; zero: a small default
};

// Told once how the accept loop ended, on one of the runtime's threads: the accept error, or an
// error with Errc::ServerClosed once shut down.
using AcceptEnd = std::function<void(Error)>;

// Called with one request-log line (requestLogLine, no line feed) after each answer is written,
// from any of the server's threads.
using RequestLog = std::function<void(std::string_view)>;

// The request log's line: `PEER METHOD PATH SUBJECT STATUS REASON BYTES B MICROS us`, then the
// note's fields, each ` NAME="VALUE"` or ` NAME=-`. SUBJECT and REASON come from the handler's
// note and are "-" when there is none; REASON is quoted. The path and the note's texts may be a
// client's bytes, escaped by appendLogField so that one line stays one line.
struct RequestLogEntry {
  std::string_view peer;  // "127.0.0.1:50312", "[::1]:50312"
  std::string_view method;
  std::string_view path;
  int status = 0;
  const ExchangeNote* note = nullptr;
  std::size_t bytes = 0;
  std::int64_t micros = 0;
};
std::string requestLogLine(const RequestLogEntry& entry);

// Bytes a client chose, made safe for one log field: double quote, backslash, control bytes,
// bytes above 0x7e and (unquoted) space are written as \xHH, the rest as they are. `quoted`
// wraps the result in double quotes; unquoted, an empty text is written "-".
void appendLogField(std::string& out, std::string_view text, bool quoted);

class Server {
 public:
  // On `runtime` when one is given, which must run until this server is destroyed (the teardown
  // rule of runtime.h); otherwise on one of its own, stopped when it is destroyed. Not destroyed
  // on one of the runtime's threads.
  Server(Router router, ServerOptions options, std::shared_ptr<Runtime> runtime = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket without serving on it yet, so that the caller learns at once
  // whether the address can be bound. Returns the listen error, an error with Errc::ServerClosed
  // when Shutdown came first, or "http: server already listening" on a second call.
  Error Listen();

  // Serves until Shutdown, on the socket Listen opened or, without it, on one it opens first.
  // Returns the listen or accept error, or once shut down (also at once when Shutdown came first)
  // an error with Errc::ServerClosed, "http: Server closed", which is not a failure.
  Error ListenAndServe();

  // As ListenAndServe, but returns at once: no error once accepting has begun, and `onEnd` is
  // later told how it ended. A listen error, or a Shutdown that came first, is returned instead
  // and `onEnd` is never called.
  Error Serve(AcceptEnd onEnd);

  // Stops accepting, closes idle connections and waits for requests in flight to be answered.
  // Returns no error when every connection closed in time, otherwise an error with
  // Errc::DeadlineExceeded, "context deadline exceeded".
  Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // Set before ListenAndServe. Without one, nothing of the log is read, formatted or timed.
  void setRequestLog(RequestLog log);

  // The bound port once listening, else 0.
  std::uint16_t port() const;

  // The executor of the runtime's first I/O context, where the listener lives, for work that
  // shares its thread: valid while the server lives.
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vcam::http
