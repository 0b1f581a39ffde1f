#include "http/session.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "common/text.h"
#include "http/deadline_sweeper.h"
#include "http/engine.h"
#include "http/response_writer.h"
#include "http/server.h"

namespace vcam::http {

namespace {

constexpr std::size_t kLingerBytes = 256 * 1024;

// Buffers that grew for one large request are given back instead of being kept while idle.
constexpr std::size_t kKeepBufferBytes = 16 * 1024;

// The storage of answered exchanges, for the sessions of one thread (each runs on one): a
// connection waiting for its next request holds none of it, and whichever session of the thread
// reads a head next takes it. A thread answers one exchange at a time and most answers are sent
// at once (write), so a few suffice; the bound keeps a burst from leaving a hoard behind.
constexpr std::size_t kPooledExchanges = 16;

struct ExchangePool {
  std::vector<Request> requests;
  std::vector<Response> responses;
  std::vector<std::string> heads;
  std::vector<beast::flat_buffer> reads;
  std::vector<std::unique_ptr<RequestParser>> parsers;  // each fresh, as constructed
};

ExchangePool& exchangePool() {
  thread_local ExchangePool pool;
  return pool;
}

template <class T>
void give(std::vector<T>& pool, T& item) {
  if (pool.size() < kPooledExchanges) {
    try {
      pool.push_back(std::move(item));
    } catch (...) {
      // No room to keep it: it is freed with the session instead.
    }
  }
  item = T();
}

template <class T>
void take(std::vector<T>& pool, T& item) {
  if (pool.empty()) return;
  item = std::move(pool.back());
  pool.pop_back();
}

const beast::error_category& httpCategory() {
  return bhttp::make_error_code(bhttp::error::bad_method).category();
}

}  // namespace

// Holds the session while its answer is awaited; the first complete() takes the hold away and
// posts the answer to the session's executor, where it is written unless the connection is gone.
class Session::Deferred final : public Completion {
 public:
  Deferred(std::shared_ptr<Session> session, std::uint64_t exchange)
      : session_(std::move(session)), exchange_(exchange) {}
  void complete(Response response) override {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    std::shared_ptr<Session> s = std::move(session_);
    SessionExecutor ex = s->socket_.get_executor();
    asio::post(ex, [s = std::move(s), exchange = exchange_, r = std::move(response)]() mutable {
      s->finishDeferred(exchange, std::move(r));
    });
  }

 private:
  std::shared_ptr<Session> session_;
  const std::uint64_t exchange_;
  std::atomic<bool> done_{false};
};

std::shared_ptr<Completion> Response::defer() {
  if (!session_) return nullptr;
  deferred_ = true;
  return session_->deferAnswer();
}

std::shared_ptr<Completion> Session::deferAnswer() {
  deferredExchange_ = exchange_;
  return std::make_shared<Deferred>(shared_from_this(), exchange_);
}

Session::Session(Engine& server, Socket socket)
    : server_(server), socket_(std::move(socket)), idleSince_(monotonicNow()) {
  error_code ec;
  const tcp::endpoint local = socket_.local_endpoint(ec);
  if (!ec) local_ = local.address();
  socket_.non_blocking(true, ec);  // write() tries a send of its own before waiting for room
  if (server.requestLog) {
    log_ = std::make_unique<LogRecord>();
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) {
      log_->peer = "-";
    } else {
      asio::ip::address a = peer.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      }
      log_->peer = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
      log_->peer += ':';
      log_->peer += std::to_string(peer.port());
    }
  }
}

Session::~Session() {
  // The body bytes go back to the server's budget before the server may learn that this session
  // is gone, and with it be destroyed.
  parser_.reset();
  bodyHold_ = BodyHold();
  server_.removeSession(this);
}

void Session::start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
}

void Session::expire() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->overdue(monotonicNow())) self->closeNow();
  });
}

void Session::stop() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->state_ == State::Reading && self->buffer_.size() == 0 &&
        !(self->parser_ && self->parser_->got_some())) {
      self->closeNow();
    }
  });
}

void Session::abort() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

bool Session::evict(std::int64_t since) {
  // Claimed here, so that the next accept does not count on the same session.
  if (!idleSince_.compare_exchange_strong(since, 0, std::memory_order_relaxed)) return false;
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->state_ == State::Reading && self->buffer_.size() == 0) self->closeNow();
  });
  return true;
}

void Session::setTimeout(std::chrono::nanoseconds t) {
  deadline_.store(t.count() > 0 ? monotonicNow() + t.count() : 0, std::memory_order_relaxed);
}

void Session::closeNow() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  idleSince_.store(0, std::memory_order_relaxed);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void Session::readHeader() {
  if (state_ == State::Closed) return;
  if (stopping_) return closeNow();
  state_ = State::Reading;
  endParser();
  headerScanned_ = 0;
  probed_ = false;
  const std::int64_t now = monotonicNow();
  const auto timeout = server_.options.readTimeout.count();
  deadline_.store(timeout > 0 ? now + timeout : 0, std::memory_order_relaxed);
  // A new connection keeps the stamp of its accepting: sessions start on several threads, and
  // the oldest must still be the one accepted first.
  if (buffer_.size() != 0) {
    idleSince_.store(0, std::memory_order_relaxed);
  } else if (idleSince_.load(std::memory_order_relaxed) == 0) {
    idleSince_.store(now, std::memory_order_relaxed);
  }
  scanHeader();
}

// The head is gathered whole before the parser sees any of it: its framing depends on all its
// fields together (request_parser.h).
void Session::scanHeader() {
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (std::size_t end = headerEnd(data, headerScanned_)) {
    error_code ec;
    startParser();
    take(exchangePool().requests, req_);
    parser_->reuse(std::move(req_));
    parser_->putHeader(data.substr(0, end), ec);
    buffer_.consume(end);
    return onHeader(ec);
  }
  if (data.size() >= kMaxHeaderBytes)
    return onHeader(bhttp::error::header_limit, requestLineOverLimit(data));
  if (!probed_ && !data.empty()) {
    probed_ = true;
    if (error_code ec = requestLineFault(data)) return onHeader(ec);
  }
  if (data.empty()) return awaitRequest();
  auto space = buffer_.prepare(beast::read_size(buffer_, 64 * 1024));
  socket_.async_read_some(space, [self = shared_from_this()](const error_code& ec, std::size_t n) {
    if (self->state_ == State::Closed) return;
    self->buffer_.commit(n);
    if (n != 0) self->idleSince_.store(0, std::memory_order_relaxed);
    if (ec) return self->closeNow();  // gone, reset or cut off mid-head: nobody to answer
    self->scanHeader();
  });
}

// A parser lives from a head's arrival to its request's handling, and comes from the thread's
// pool: an idle connection holds none.
void Session::startParser() {
  take(exchangePool().parsers, parser_);
  if (!parser_) parser_ = std::make_unique<RequestParser>();
  parser_->budget(server_.bodyBudget);
}

void Session::endParser() {
  if (!parser_) return;
  // Made anew for its next head, which also lets go of what its body held of the budget.
  std::destroy_at(parser_.get());
  std::construct_at(parser_.get());
  give(exchangePool().parsers, parser_);
}

// Between requests a connection holds no read buffer: it waits until the socket is readable and
// then borrows one of its thread's, as it does the exchange's other storage. Asio re-arms the
// descriptor for the wait, so bytes that came before it still wake it.
void Session::awaitRequest() {
  if (buffer_.capacity() != 0) {
    if (buffer_.capacity() <= kKeepBufferBytes) {
      give(exchangePool().reads, buffer_);
    } else {
      buffer_ = beast::flat_buffer();
    }
  }
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->closeNow();
    self->readAvailable();
  });
}

void Session::readAvailable() {
  take(exchangePool().reads, buffer_);
  error_code ec;
  const std::size_t n =
      socket_.read_some(buffer_.prepare(beast::read_size(buffer_, 64 * 1024)), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitRequest();
  buffer_.commit(n);
  if (n != 0) idleSince_.store(0, std::memory_order_relaxed);
  if (ec) return closeNow();  // gone or reset before a request: nobody to answer
  scanHeader();
}

void Session::onHeader(const error_code& ec, bool longTarget) {
  if (state_ == State::Closed) return;
  state_ = State::Busy;
  idleSince_.store(0, std::memory_order_relaxed);
  if (log_) log_->start = monotonicNow();
  if (ec == bhttp::error::body_limit) return handle(true);
  if (ec) return readFailed(ec, longTarget);
  // HTTP/1.1 requires exactly one Host field; refused before any body is read.
  if (parser_->version >= 11 && parser_->hostFields != 1) {
    return parser_->hostFields == 0 ? badRequest("missing required Host header")
                                    : badRequest("too many Host headers");
  }
  if (parser_->is_done()) return handle(false);
  if (parser_->version >= 11 && parser_->expectContinue) {
    // A body the budget has no room for now is not invited: the client hears 503 before it sends.
    if (const auto length = parser_->content_length(); length && !server_.bodyBudget.room(*length))
      return overBudget();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    setTimeout(server_.options.writeTimeout);
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const error_code& wec, std::size_t) {
                        if (wec) return self->closeNow();
                        self->setTimeout(self->server_.options.readTimeout);
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void Session::readBody() {
  // A body that came with its head is parsed here and now, without a read operation to start.
  if (buffer_.size() != 0) {
    error_code ec;
    parser_->eager(true);
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == bhttp::error::body_limit) return handle(true);
    if (ec && ec != bhttp::error::need_more) return readFailed(ec);
    if (parser_->is_done()) return handle(false);
  }
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->state_ == State::Closed) return;
                      if (ec == bhttp::error::body_limit) return self->handle(true);
                      if (ec) return self->readFailed(ec);
                      self->handle(false);
                    });
}

// Malformed requests get a short answer; a vanished or too slow client gets none.
void Session::readFailed(const error_code& ec, bool longTarget) {
  if (ec == bodyBudgetExceeded()) return overBudget();
  if (ec.category() != httpCategory() || ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return closeNow();
  }
  if (ec == bhttp::error::header_limit && longTarget) {
    noteRaw("-", "-", 414);
    return writeRaw(
        "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n414 URI Too Long");
  }
  if (ec == bhttp::error::header_limit) {
    noteRaw("-", "-", 431);
    return writeRaw(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  noteRaw("-", "-", 400);
  writeRaw(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n400 Bad Request");
}

// Other connections' bodies hold all the server allows: this one's bytes so far are let go at
// once, and the client is told to come back.
void Session::overBudget() {
  if (log_) noteRaw(parser_->request.method, parser_->request.target, 503);
  endParser();
  writeRaw(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\n503 Service Unavailable");
}

// "400 Bad Request: why" as both reason and body, then the close.
void Session::badRequest(std::string_view why) {
  if (log_) noteRaw(parser_->request.method, parser_->request.target, 400);
  endParser();
  out_.assign("HTTP/1.1 400 Bad Request: ");
  out_.append(why);
  out_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out_.append("400 Bad Request: ");
  out_.append(why);
  body_ = {};
  write(true);
}

void Session::writeRaw(std::string_view text) {
  out_.assign(text);
  body_ = {};
  write(true);
}

void Session::handle(bool tooLarge) {
  try {
    respond(tooLarge);
  } catch (...) {
    closeNow();  // out of memory while answering: nothing sensible can be sent
  }
}

void Session::respond(bool tooLarge) {
  req_ = std::move(parser_->request);
  Request& req = req_;
  const bool http11 = parser_->version >= 11;
  bool close = tooLarge || stopping_ || parser_->closeAfter || !parser_->keep_alive();
  // HTTP/1.0 clients only stay when they asked to, and are told so.
  const bool keepAliveHeader = !close && !http11;
  bodyHold_ = std::move(parser_->hold);
  endParser();
  if (!splitTarget(req.target, req.path, req.query)) {
    noteRaw(req.method, "-", 400);
    return writeRaw(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request");
  }
  req.localAddress = local_;
  if (tooLarge) {
    req.body.clear();
    req.bodyError = Error("http: request body too large", Errc::Range);
  }

  take(exchangePool().responses, res_);
  Response& res = res_;
  res.recycle();
  res.session_ = this;
  ++exchange_;
  if (log_) {
    log_->note = ExchangeNote{};
    res.note = &log_->note;
  }
  if (const HandlerFunc* handler = server_.router.find(req.path)) {
    try {
      (*handler)(req, res);
    } catch (...) {
      if (log_) log_->note = ExchangeNote{};
      res.recycle();
      res.session_ = nullptr;
      plainError(res, "500 Internal Server Error", 500);
      close = true;
    }
  } else {
    plainError(res, "404 page not found", 404);
  }
  Framing framing{.close = close,
                  .http11 = http11,
                  .keepAliveHeader = keepAliveHeader,
                  .head = req.method == "HEAD",
                  .method = log_ ? req.method : std::string(),
                  .path = log_ ? req.path : std::string()};
  if (res.deferred()) {
    // Nothing is read or written until the answer comes; its owner bounds the wait, not us.
    deferred_ = std::move(framing);
    setTimeout(std::chrono::nanoseconds(0));
    return;
  }
  answer(std::move(framing));
}

void Session::finishDeferred(std::uint64_t exchange, Response res) {
  if (state_ == State::Closed || !deferred_ || deferredExchange_ != exchange) return;
  Framing framing = std::move(*deferred_);
  deferred_.reset();
  try {
    res_.recycle();
    res_.status = res.status;
    res_.headers.swap(res.headers);
    res_.body.swap(res.body);
    answer(std::move(framing));
  } catch (...) {
    closeNow();
  }
}

void Session::answer(Framing framing) {
  bool close = framing.close;
  if (const std::string* c = res_.find("Connection"); c && equalFoldAscii(*c, "close"))
    close = true;
  if (stopping_ || server_.closing.load(std::memory_order_relaxed)) close = true;
  // "Connection: close" is announced to HTTP/1.1 clients; older ones expect the close anyway.
  take(exchangePool().heads, out_);
  const bool withBody = serializeHead(out_, res_,
                                      {.head = framing.head,
                                       .announceClose = close && framing.http11,
                                       .announceKeepAlive = framing.keepAliveHeader && !close});
  body_ = withBody ? std::string_view(res_.body) : std::string_view();
  if (log_) {
    log_->method = std::move(framing.method);
    log_->path = std::move(framing.path);
    log_->status = res_.status;
    log_->pending = true;
  }
  write(close);
}

void Session::write(bool close) {
  setTimeout(server_.options.writeTimeout);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body_)};
  // An answer usually fits the socket's send buffer whole: sent here, the session goes on to wait
  // for the next request at once, its storage back in the pool, instead of after a turn through
  // the io_context's queue behind every other connection's. Not while pipelined requests wait in
  // the buffer: answering them from here would recurse once per request.
  if (buffer_.size() == 0) {
    error_code ec;
    std::size_t sent = socket_.send(buffers, 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      return onWrite(ec, close);
    if (!ec && sent == out_.size() + body_.size()) return onWrite(ec, close);
    if (ec) sent = 0;
    const std::size_t fromHead = std::min(sent, out_.size());
    buffers[0] = asio::buffer(out_) + fromHead;
    buffers[1] = asio::buffer(body_) + (sent - fromHead);
  }
  asio::async_write(socket_, buffers,
                    [self = shared_from_this(), close](const error_code& ec, std::size_t) {
                      self->onWrite(ec, close);
                    });
}

void Session::onWrite(const error_code& ec, bool close) {
  if (log_ && log_->pending) {
    log_->pending = false;
    if (!ec) emitLog();  // an answer that did not reach the client is not reported as given
  }
  body_ = {};
  if (out_.capacity() > kKeepBufferBytes) std::string().swap(out_);
  if (res_.body.capacity() > kKeepBufferBytes) std::string().swap(res_.body);
  if (req_.body.capacity() > kKeepBufferBytes) std::string().swap(req_.body);
  bodyHold_ = BodyHold();  // what is left of the body is no more than the pool's usual storage
  out_.clear();
  ExchangePool& pool = exchangePool();
  give(pool.heads, out_);
  give(pool.requests, req_);
  give(pool.responses, res_);
  if (ec || state_ == State::Closed) return closeNow();
  if (close || stopping_) return linger();
  readHeader();
}

void Session::linger() {
  state_ = State::Lingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  buffer_.clear();
  setTimeout(kLingerTime);
  drain();
}

void Session::drain() {
  auto space = buffer_.prepare(4096);
  socket_.async_read_some(space, [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->lingered_ += n;
    if (ec || self->lingered_ >= kLingerBytes) return self->closeNow();
    self->drain();
  });
}

// Answers written without a Response (malformed requests) carry no note.
void Session::noteRaw(std::string_view method, std::string_view path, int status) {
  if (!log_) return;
  log_->note = ExchangeNote{};
  log_->method = method;
  log_->path = path;
  log_->status = status;
  log_->pending = true;
}

void Session::emitLog() {
  const RequestLogEntry entry{.peer = log_->peer,
                              .method = log_->method,
                              .path = log_->path,
                              .status = log_->status,
                              .note = &log_->note,
                              .bytes = out_.size() + body_.size(),
                              .micros = (monotonicNow() - log_->start) / 1000};
  try {
    server_.requestLog(requestLogLine(entry));
  } catch (...) {
    // Out of memory for one line: the line is lost, the connection and the server are not.
  }
}

}  // namespace vcam::http
