// The HTTP/1.1 server. One io_context run by a few threads; each connection is a Session on its
// own strand that reads a request (Beast's parser, straight into a Request), calls the handler,
// serialises the whole answer into one buffer and writes it with one call, then reads the next.
// The Engine keeps a registry of live sessions so that Shutdown can close the idle ones and wait
// for the rest.

// GCC 12 flags the fences inside Asio's handler invocation as unseen by ThreadSanitizer; Asio's
// own synchronisation is through mutexes and atomics TSan does see, so the warning is noise here.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "http/server.h"

#include "common/text.h"

#include <netdb.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

namespace vcam::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

Error serverClosedError() { return Error("http: Server closed", Errc::serverClosed); }
Error deadlineExceededError() { return Error("context deadline exceeded", Errc::deadlineExceeded); }

// Beast's default header limit is 8 KiB; large SOAP clients and long cookies need more, and other
// servers commonly allow about 1 MiB.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

// Once a response is written on a connection we are about to close, the client may still be
// sending (a refused large body, pipelined requests). Reading on for a little while before the
// close keeps the kernel from answering with a reset that could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

// Buffers that grew for one large request are given back instead of being kept while idle.
constexpr std::size_t kKeepBufferBytes = 16 * 1024;

// System messages, lower-cased at the front the way network error text is usually quoted.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The Date header value, formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[40];
  thread_local std::size_t cachedLen = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English names: strftime's would follow the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {cached, cachedLen};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Path decoding: "%XX" escapes only ('+' stays itself); a malformed escape fails.
bool unescapePath(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits the request target into the decoded path and the raw query. Origin form ("/a?b"),
// absolute form ("http://host/a?b") and "*" are accepted.
bool splitTarget(std::string_view target, Request& req) {
  std::string_view rest = target;
  if (rest != "*" && (rest.empty() || rest[0] != '/')) {
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : rest.substr(0, scheme)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '+' || c == '-' || c == '.';
      if (!ok) return false;
    }
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string_view rawPath = rest;
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    req.query.assign(rest.substr(q + 1));
  }
  return unescapePath(rawPath, req.path);
}

// Header names go out in their usual capitalisation ("content-type" -> "Content-Type"), unless
// they hold something other than letters, digits and dashes, then as given.
void appendHeaderName(std::string& out, std::string_view name) {
  bool plain = !name.empty();
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      plain = false;
      break;
    }
  }
  if (!plain) {
    out.append(name);
    return;
  }
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
    upper = c == '-';
  }
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 127 || c == ':') return false;
  }
  return true;
}

// Line breaks in a value would start a new header: they become spaces.
void appendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void appendNumber(std::string& out, std::uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The whole response, head and body, in one buffer for one write.
void serialize(std::string& out, const Response& res, bool head, bool close, bool keepAliveHeader) {
  out.clear();
  int status = res.status;
  if (status < 100 || status > 999) status = 500;
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason == "<unknown-status>") {
    out.append("status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");

  const bool noBody = bodyForbidden(status);
  bool haveDate = false;
  bool haveLength = false;
  for (const auto& [name, value] : res.headers) {
    if (!validHeaderName(name)) continue;
    if (equalFoldAscii(name, "Connection") || equalFoldAscii(name, "Transfer-Encoding")) continue;
    if (equalFoldAscii(name, "Content-Length")) {
      // Kept on HEAD (it describes what a GET would carry); elsewhere the body decides.
      if (noBody || !head || haveLength) continue;
      haveLength = true;
    }
    if (equalFoldAscii(name, "Date")) haveDate = true;
    appendHeaderName(out, name);
    out.append(": ");
    appendHeaderValue(out, value);
    out.append("\r\n");
  }
  if (close) {
    out.append("Connection: close\r\n");
  } else if (keepAliveHeader) {
    out.append("Connection: keep-alive\r\n");
  }
  if (!haveDate) {
    out.append("Date: ");
    out.append(httpDate());
    out.append("\r\n");
  }
  if (!noBody && !haveLength) {
    out.append("Content-Length: ");
    appendNumber(out, res.body.size());
    out.append("\r\n");
  }
  out.append("\r\n");
  if (!head && !noBody) out.append(res.body);
}

const beast::error_category& httpCategory() {
  return bhttp::make_error_code(bhttp::error::bad_method).category();
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", with brackets required around an IPv6 literal.
std::optional<HostPort> splitHostPort(std::string_view addr, std::string& why) {
  HostPort hp;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return std::nullopt;
  }
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in address";
      return std::nullopt;
    }
    if (close + 1 == addr.size()) {
      why = "missing port in address";
      return std::nullopt;
    }
    if (close + 1 != colon) {
      why = addr[close + 1] == ':' ? "too many colons in address" : "missing port in address";
      return std::nullopt;
    }
    hp.host.assign(addr.substr(1, close - 1));
    if (hp.host.find_first_of("[]") != std::string::npos) {
      why = "unexpected '[' in address";
      return std::nullopt;
    }
  } else {
    hp.host.assign(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      why = "too many colons in address";
      return std::nullopt;
    }
    if (hp.host.find_first_of("[]") != std::string::npos) {
      why = hp.host.find('[') != std::string::npos ? "unexpected '[' in address"
                                                   : "unexpected ']' in address";
      return std::nullopt;
    }
  }
  hp.port.assign(addr.substr(colon + 1));
  return hp;
}

// A decimal port (with an optional sign, so "-1" is out of range rather than unknown), an empty
// one meaning "any", or a service name from the system's services table.
std::optional<std::uint16_t> parsePort(const std::string& port, std::string& err) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    std::uint64_t n = 0;
    for (char c : digits) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (n > 65535) break;
    }
    if (negative || n > 65535) {
      err = "address " + port + ": invalid port";
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(n);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  err = "lookup tcp/" + port + ": unknown port";
  return std::nullopt;
}

std::string endpointText(const tcp::endpoint& ep, bool anyHost) {
  std::string port = std::to_string(ep.port());
  if (anyHost) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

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

// Parses straight into the Request a handler will see. Beast's own message type cannot hold a
// field value over 64 KiB (it throws), and its field table is more than a handler needs.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    body_limit(kMaxBodySize);
  }

  Request request;
  int version = 11;
  bool expectContinue = false;
  int hostFields = 0;

 private:
  // Allocation failures become parse errors: nothing may throw through the read operation.
  template <class F>
  static void guarded(error_code& ec, F&& f) {
    try {
      f();
    } catch (...) {
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
  }

  void on_request_impl(bhttp::verb, std::string_view method, std::string_view target, int v,
                       error_code& ec) override {
    version = v;
    guarded(ec, [&] {
      request.method.assign(method);
      request.target.assign(target);
    });
  }
  void on_response_impl(int, std::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, std::string_view nameText, std::string_view value,
                     error_code& ec) override {
    if (name == bhttp::field::expect && equalFoldAscii(value, "100-continue"))
      expectContinue = true;
    if (name == bhttp::field::host) ++hostFields;
    guarded(ec, [&] { request.headers.emplace_back(nameText, value); });
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length) {
      // Only a little up front: a declared length costs nothing to send.
      guarded(ec, [&] { request.body.reserve(std::min<std::uint64_t>(*length, 64 * 1024)); });
    }
  }
  std::size_t on_body_impl(std::string_view data, error_code& ec) override {
    guarded(ec, [&] { request.body.append(data); });
    return ec ? 0 : data.size();
  }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view data, error_code& ec) override {
    guarded(ec, [&] { request.body.append(data); });
    return ec ? 0 : data.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

class Session;

// Concrete executor types throughout: the type-erased default costs a little on every operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Stream = beast::basic_stream<tcp, Strand, beast::unlimited_rate_policy>;

// Everything a server holds; shared by its sessions, which outlive no part of it.
// The cores this process may run on (taskset and cgroups narrow it), not all the machine has:
// more threads than cores only take turns and stretch the latency of every answer.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

struct Engine {
  Engine(Router r, ServerOptions o) : router(std::move(r)), options(std::move(o)) {
    unsigned n = options.threads;
    if (n == 0) n = std::clamp(usableCores(), 1u, 4u);
    threadCount = n;
    ioc.emplace(static_cast<int>(n));
    work.emplace(ioc->get_executor());
  }
  ~Engine() { destroy(); }

  Error listenAndServe();
  Error openListener(std::optional<tcp::acceptor>& out);  // also sets acceptorPort, listenText
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  void destroy();

  void startThreads();
  void doAccept();
  void onAccept(const error_code& ec, Socket socket);
  void finishAccepting(Error result);

  bool addSession(Session* s, const std::shared_ptr<Session>& owner);
  void removeSession(Session* s);
  void scheduleSweep();
  void sweep();

  const Router router;
  const ServerOptions options;
  unsigned threadCount = 2;

  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;  // Shutdown or the destructor has begun
  // The same, readable without the lock: answers written from then on announce the close.
  std::atomic<bool> closing{false};
  bool serving = false;  // ListenAndServe has been entered
  bool destroyed = false;
  std::optional<Error> acceptResult;  // set once the accept loop has ended
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::atomic<std::uint16_t> boundPort{0};
  std::uint16_t acceptorPort = 0;
  std::string listenText;  // "127.0.0.1:8080", for accept error messages
  std::chrono::milliseconds acceptBackoff{0};

  std::vector<std::thread> threads;
  // Declared last: torn down first, so sessions that die with their pending handlers can still
  // reach the members above.
  std::optional<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  // Time-outs are deadlines that sessions stamp and one timer sweeps: arming a timer for every
  // read and write costs more than answering the request.
  std::optional<asio::steady_timer> sweeper;
  std::chrono::nanoseconds sweepEvery{0};
};

std::int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One connection: read a request, answer it, read the next; everything on the session's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine& server, Socket socket) : server_(server), stream_(std::move(socket)) {}
  ~Session() { server_.removeSession(this); }

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // The sweep found the deadline passed; it is checked again on the strand, where a read or
  // write may have stamped a new one meanwhile.
  bool overdue(std::int64_t now) const {
    std::int64_t d = deadline_.load(std::memory_order_relaxed);
    return d != 0 && d <= now;
  }
  void expire() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->overdue(monotonicNow())) self->closeNow();
    });
  }

  // Shutdown: idle connections close now, busy ones after their answer.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->state_ == State::Reading && self->buffer_.size() == 0 &&
          !(self->parser_ && self->parser_->got_some())) {
        self->closeNow();
      }
    });
  }

 private:
  enum class State : std::uint8_t { Reading, Busy, Lingering, Closed };

  void setTimeout(std::chrono::nanoseconds t) {
    deadline_.store(t.count() > 0 ? monotonicNow() + t.count() : 0, std::memory_order_relaxed);
  }

  void closeNow() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void readHeader() {
    if (state_ == State::Closed) return;
    if (stopping_) return closeNow();
    state_ = State::Reading;
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepBufferBytes) buffer_.shrink_to_fit();
    parser_.emplace();
    setTimeout(server_.options.readTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const error_code& ec) {
    if (state_ == State::Closed) return;
    state_ = State::Busy;
    if (ec == bhttp::error::body_limit) return handle(true);
    if (ec) return readFailed(ec);
    // HTTP/1.1 requires exactly one Host field; refused before any body is read.
    if (parser_->version >= 11 && parser_->hostFields != 1) {
      return parser_->hostFields == 0 ? badRequest("missing required Host header")
                                      : badRequest("too many Host headers");
    }
    if (parser_->is_done()) return handle(false);
    if (parser_->version >= 11 && parser_->expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      setTimeout(server_.options.writeTimeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& wec, std::size_t) {
                          if (wec) return self->closeNow();
                          self->setTimeout(self->server_.options.readTimeout);
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (self->state_ == State::Closed) return;
                        if (ec == bhttp::error::body_limit) return self->handle(true);
                        if (ec) return self->readFailed(ec);
                        self->handle(false);
                      });
  }

  // Malformed requests get a short answer; a vanished or too slow client gets none.
  void readFailed(const error_code& ec) {
    if (ec.category() != httpCategory() || ec == bhttp::error::end_of_stream ||
        ec == bhttp::error::partial_message) {
      return closeNow();
    }
    if (ec == bhttp::error::header_limit) {
      return writeRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    writeRaw(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request");
  }

  // "400 Bad Request: why" as both reason and body, then the close.
  void badRequest(std::string_view why) {
    parser_.reset();
    out_.assign("HTTP/1.1 400 Bad Request: ");
    out_.append(why);
    out_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    out_.append("400 Bad Request: ");
    out_.append(why);
    write(true);
  }

  void writeRaw(std::string_view text) {
    out_.assign(text);
    write(true);
  }

  void handle(bool tooLarge) {
    try {
      respond(tooLarge);
    } catch (...) {
      closeNow();  // out of memory while answering: nothing sensible can be sent
    }
  }

  void respond(bool tooLarge) {
    Request req = std::move(parser_->request);
    const bool http11 = parser_->version >= 11;
    bool close = tooLarge || stopping_ || !parser_->keep_alive();
    // HTTP/1.0 clients only stay when they asked to, and are told so.
    const bool keepAliveHeader = !close && !http11;
    parser_.reset();
    if (!splitTarget(req.target, req)) {
      return writeRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request");
    }
    if (tooLarge) {
      req.body.clear();
      req.bodyError = Error("http: request body too large");
    }

    Response res;
    if (const HandlerFunc* handler = server_.router.find(req.path)) {
      try {
        (*handler)(req, res);
      } catch (...) {
        res = Response{};
        plainError(res, "500 Internal Server Error", 500);
        close = true;
      }
    } else {
      plainError(res, "404 page not found", 404);
    }
    if (const std::string* c = res.find("Connection"); c && equalFoldAscii(*c, "close"))
      close = true;
    if (stopping_ || server_.closing.load(std::memory_order_relaxed)) close = true;
    // "Connection: close" is announced to HTTP/1.1 clients; older ones expect the close anyway.
    serialize(out_, res, req.method == "HEAD", close && http11, keepAliveHeader && !close);
    write(close);
  }

  void write(bool close) {
    setTimeout(server_.options.writeTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), close](const error_code& ec, std::size_t) {
                        self->onWrite(ec, close);
                      });
  }

  void onWrite(const error_code& ec, bool close) {
    if (out_.capacity() > kKeepBufferBytes) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    if (ec || state_ == State::Closed) return closeNow();
    if (close || stopping_) return linger();
    readHeader();
  }

  void linger() {
    state_ = State::Lingering;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    buffer_.clear();
    setTimeout(kLingerTime);
    drain();
  }

  void drain() {
    auto space = buffer_.prepare(4096);
    stream_.async_read_some(space,
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ >= kLingerBytes) return self->closeNow();
                              self->drain();
                            });
  }

  Engine& server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
  std::size_t lingered_ = 0;
  State state_ = State::Reading;
  bool stopping_ = false;
  std::atomic<std::int64_t> deadline_{0};  // steady-clock nanoseconds; 0: none
};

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

void Engine::scheduleSweep() {
  sweeper->expires_after(sweepEvery);
  sweeper->async_wait([this](const error_code& ec) {
    if (ec) return;
    sweep();
    scheduleSweep();
  });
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

void Engine::startThreads() {
  threads.reserve(threadCount);
  for (unsigned i = 0; i < threadCount; ++i) {
    threads.emplace_back([this] {
      // Handlers catch their own failures; this only keeps a stray one from ending the process.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Error Engine::listenAndServe() {
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return serverClosedError();
    if (serving) return Error("http: server already serving");
    serving = true;
  }
  // Name lookups can take a while: Shutdown must not wait behind them.
  std::optional<tcp::acceptor> opened;
  Error failure = openListener(opened);
  std::unique_lock lock(mu);
  if (failure) {
    serving = false;
    return failure;
  }
  if (shuttingDown) {
    error_code ignored;
    opened->close(ignored);
    return serverClosedError();
  }
  acceptor.emplace(std::move(*opened));
  boundPort = acceptorPort;
  acceptRetry.emplace(acceptor->get_executor());
  // A deadline is missed by at most a quarter of the shortest time-out (or of the linger time).
  std::chrono::nanoseconds shortest = kLingerTime;
  for (auto t : {options.readTimeout, options.writeTimeout})
    if (t.count() > 0) shortest = std::min(shortest, t);
  sweepEvery = std::clamp<std::chrono::nanoseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                    std::chrono::milliseconds(250));
  sweeper.emplace(*ioc);
  scheduleSweep();
  startThreads();
  asio::post(acceptor->get_executor(), [this] { doAccept(); });

  cv.wait(lock, [this] { return acceptResult.has_value(); });
  return *acceptResult;
}

Error Engine::openListener(std::optional<tcp::acceptor>& out) {
  std::string why;
  auto hp = splitHostPort(options.address, why);
  if (!hp) return Error("listen tcp: address " + options.address + ": " + why);
  std::string portErr;
  auto port = parsePort(hp->port, portErr);
  if (!port) return Error("listen tcp: " + portErr);

  bool anyHost = hp->host.empty();
  std::vector<tcp::endpoint> candidates;
  if (anyHost) {
    candidates.emplace_back(tcp::v6(), *port);
    candidates.emplace_back(tcp::v4(), *port);
  } else {
    error_code ec;
    auto addr = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, *port);
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &list);
      if (rc != 0 || list == nullptr) {
        std::string text = rc == EAI_NONAME || rc == EAI_NODATA || list == nullptr
                               ? "no such host"
                               : lowerFirst(gai_strerror(rc));
        return Error("listen tcp: lookup " + hp->host + ": " + text);
      }
      std::optional<tcp::endpoint> v4, v6;
      for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && !v4) {
          auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
          v4.emplace(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), *port);
        } else if (ai->ai_family == AF_INET6 && !v6) {
          auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
          asio::ip::address_v6::bytes_type bytes;
          std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr),
                    bytes.begin());
          v6.emplace(asio::ip::address_v6(bytes, sa->sin6_scope_id), *port);
        }
      }
      freeaddrinfo(list);
      // IPv4 first, as a name such as "localhost" is usually meant.
      candidates.push_back(v4 ? *v4 : *v6);
    }
  }

  tcp::acceptor acc(asio::make_strand(*ioc));
  Error failure;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    error_code ec;
    const char* step = "socket";
    acc.open(ep.protocol(), ec);
    if (!ec) {
      step = "setsockopt";
      acc.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && ep.address().is_v6() && anyHost) acc.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      step = "bind";
      acc.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      failure = Error();
      break;
    }
    error_code ignored;
    acc.close(ignored);
    failure = Error("listen tcp " + endpointText(ep, anyHost) + ": " + step + ": " +
                    lowerFirst(ec.message()));
    // The any-address fallback to IPv4 only helps when IPv6 itself is missing.
    bool noV6 = ec == asio::error::address_family_not_supported ||
                ec == boost::system::errc::address_not_available;
    if (!(anyHost && i == 0 && noV6)) break;
  }
  if (failure) return failure;

  error_code ec;
  auto local = acc.local_endpoint(ec);
  acceptorPort = local.port();
  listenText = endpointText(local, anyHost);
  out.emplace(std::move(acc));
  return Error();
}

void Engine::doAccept() {
  acceptor->async_accept(asio::make_strand(*ioc),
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
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    auto session = std::make_shared<Session>(*this, std::move(socket));
    if (addSession(session.get(), session)) session->start();
  } catch (const std::exception&) {
    // Could not allocate the session: the connection is dropped, the server goes on.
  }
  doAccept();
}

void Engine::finishAccepting(Error result) {
  std::lock_guard lock(mu);
  if (!acceptResult) acceptResult = std::move(result);
  cv.notify_all();
}

Error Engine::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    closing = true;
    if (acceptor) {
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
  ioc->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  sweeper.reset();
  acceptRetry.reset();
  acceptor.reset();
  finishAccepting(serverClosedError());
  ioc.reset();  // destroys the handlers still pending, and with them the remaining sessions
}

struct Server::Impl : Engine {
  using Engine::Engine;
};

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}

Server::~Server() { impl_->destroy(); }

Error Server::ListenAndServe() {
  auto impl = impl_;  // stays alive while we wait, even if the server is being destroyed
  return impl->listenAndServe();
}

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->shutdown(deadline);
}

std::uint16_t Server::port() const { return impl_->boundPort.load(); }

}  // namespace vcam::http
