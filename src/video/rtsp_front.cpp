#include "video/rtsp_front.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "http/listener.h"
#include "http/net.h"
#include "runtime/descriptors.h"
#include "runtime/runtime.h"
#include "video/rtsp_guard.h"

namespace vcam::video {

namespace asio = boost::asio;
using http::error_code;
using http::Socket;
using tcp = asio::ip::tcp;

namespace {

std::string listenAddress(const std::string& host, int port) {
  std::string h = host;
  if (h.empty()) h = "0.0.0.0";
  if (h == "[::]") h = "::";
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + std::to_string(port);
  return h + ":" + std::to_string(port);
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The text of a refusal the front writes itself before it closes the connection.
std::string refusalText(const RtspGuard::Refusal& r, const std::string& server) {
  std::string out = "RTSP/1.0 " + std::to_string(r.status) + " " + std::string(r.reason) + "\r\n";
  if (!r.cseq.empty()) out += "CSeq: " + r.cseq + "\r\n";
  out += "Server: " + server + "\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

class Relay;

struct RtspFront::State : std::enable_shared_from_this<RtspFront::State> {
  // Not owned: the front keeps the runtime, so that the last relay to let go of this state, on one
  // of the runtime's own threads, never ends the runtime there (a thread cannot join itself).
  Runtime* runtime = nullptr;
  std::string serverName;
  std::chrono::milliseconds readDeadline{0};
  std::size_t maxConnections = 0;
  AdoptConnection adopt;

  std::optional<tcp::acceptor> acceptor;
  bool ipv6Loopback = false;  // ::1 can be had, for the loopbacks of IPv6 clients
  std::atomic<std::uint16_t> port{0};

  mutable std::mutex mutex;  // guards what follows
  std::condition_variable ended;
  bool closing = false;
  std::unordered_map<Relay*, std::weak_ptr<Relay>> relays;

  void doAccept();
  void onAccept(const error_code& ec, Socket client);
  std::optional<Socket> loopbackPair(Socket& client, const tcp::endpoint& peer, int* theirs);
  void remove(Relay* r) {
    runtime->descriptors().give(Surface::Rtsp, kDescriptorsPerRtspConnection);
    std::lock_guard lock(mutex);
    relays.erase(r);
    if (relays.empty()) ended.notify_all();
  }
};

// One client's connection and its loopback to GStreamer, on one I/O context: the client's bytes
// go through the guard to GStreamer, GStreamer's go to the client as they are. Each side reads
// only once the other has taken the last bytes, so a slow reader slows its writer, and GStreamer
// drops what a viewer cannot take as it does for any slow client.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<RtspFront::State> front, Socket client, Socket inner)
      : front_(std::move(front)),
        client_(std::move(client)),
        inner_(std::move(inner)),
        deadline_(client_.get_executor()) {}
  ~Relay() { front_->remove(this); }

  void start() {
    armDeadline();
    readClient();
    readInner();
  }
  http::SessionExecutor socketExecutor() { return client_.get_executor(); }
  void close() {
    error_code ignored;
    closed_ = true;
    deadline_.cancel();
    client_.close(ignored);
    inner_.close(ignored);
  }

 private:
  void readClient() {
    client_.async_read_some(asio::buffer(up_),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              self->onClient(ec, n);
                            });
  }
  void onClient(const error_code& ec, std::size_t n) {
    if (closed_ || refusing_) return;
    if (ec) return close();
    if (!guard_.feed(std::string_view(up_.data(), n))) return refuse();
    asio::async_write(inner_, asio::buffer(up_.data(), n),
                      [self = shared_from_this()](const error_code& wec, std::size_t) {
                        if (self->closed_ || self->refusing_) return;
                        if (wec) return self->close();
                        self->armDeadline();
                        self->readClient();
                      });
  }

  void readInner() {
    inner_.async_read_some(
        asio::buffer(down_),
        [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onInner(ec, n); });
  }
  void onInner(const error_code& ec, std::size_t n) {
    if (closed_ || refusing_) return;
    // GStreamer ended the connection: all it sent has been written, so the client may go too.
    if (ec) return close();
    writing_ = true;
    asio::async_write(client_, asio::buffer(down_.data(), n),
                      [self = shared_from_this()](const error_code& wec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (self->refusing_) return self->writeRefusal();
                        if (wec) return self->close();
                        self->readInner();
                      });
  }

  // The client's bytes passed a bound: GStreamer forgets the connection at once, and the client
  // is told why once what it was being sent has gone out.
  void refuse() {
    refusing_ = true;
    error_code ignored;
    inner_.close(ignored);
    deadline_.cancel();
    if (!writing_) writeRefusal();
  }
  void writeRefusal() {
    refusal_ = refusalText(*guard_.refusal(), front_->serverName);
    asio::async_write(client_, asio::buffer(refusal_),
                      [self = shared_from_this()](const error_code&, std::size_t) {
                        error_code ignored;
                        self->client_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->close();
                      });
  }

  // A connection's first request, and each request once begun, must be read within the deadline;
  // a connection idle between requests has none.
  void armDeadline() {
    const bool due = guard_.midMessage() || guard_.requests() == 0;
    if (due == armed_) return;
    armed_ = due;
    if (!due) {
      deadline_.cancel();
      return;
    }
    deadline_.expires_after(front_->readDeadline);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      self->close();
    });
  }

  std::shared_ptr<RtspFront::State> front_;
  Socket client_;
  Socket inner_;  // the front's end of the loopback; GStreamer holds the other
  asio::steady_timer deadline_;
  RtspGuard guard_;
  std::array<char, 16 * 1024> up_{};
  std::array<char, 64 * 1024> down_{};  // the video, in large reads: fewer calls per frame
  std::string refusal_;
  bool closed_ = false;
  bool refusing_ = false;
  bool writing_ = false;  // a write to the client is under way
  bool armed_ = false;
};

void RtspFront::State::doAccept() {
  acceptor->async_accept(runtime->nextContext().get_executor(),
                         [self = shared_from_this()](const error_code& ec, Socket s) {
                           self->onAccept(ec, std::move(s));
                         });
}

void RtspFront::State::onAccept(const error_code& ec, Socket client) {
  if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors or the like: the listener stays readable, so wait instead of spinning.
    auto retry = std::make_shared<asio::steady_timer>(acceptor->get_executor());
    retry->expires_after(std::chrono::milliseconds(100));
    retry->async_wait([self = shared_from_this(), retry](const error_code& tec) {
      if (!tec && self->acceptor->is_open()) self->doAccept();
    });
    return;
  }
  error_code ignored;
  std::shared_ptr<Relay> relay;
  // At the cap, or at RTSP's share of the descriptors, the newcomer is closed at once.
  bool room = false;
  {
    std::lock_guard lock(mutex);
    room = !closing && relays.size() < maxConnections &&
           runtime->descriptors().take(Surface::Rtsp, kDescriptorsPerRtspConnection);
  }
  if (!room) {
    client.close(ignored);
    return doAccept();
  }
  int theirs = -1;
  const tcp::endpoint peer = client.remote_endpoint(ignored);
  std::optional<Socket> ours;
  if (!ignored) ours = loopbackPair(client, peer, &theirs);
  if (!ours) {
    if (theirs >= 0) ::close(theirs);
    client.close(ignored);
    runtime->descriptors().give(Surface::Rtsp, kDescriptorsPerRtspConnection);
    return doAccept();
  }
  noDelay(client.native_handle());
  try {
    // From here the relay holds the descriptors, and gives them back as it goes.
    relay = std::make_shared<Relay>(shared_from_this(), std::move(client), std::move(*ours));
  } catch (const std::exception&) {
    ::close(theirs);
    runtime->descriptors().give(Surface::Rtsp, kDescriptorsPerRtspConnection);
    return doAccept();
  }
  {
    std::lock_guard lock(mutex);
    if (closing) {
      ::close(theirs);
      relay->close();
      return;
    }
    relays.emplace(relay.get(), relay);
  }
  adopt(theirs, peer.address().to_string(), peer.port());
  asio::post(relay->socketExecutor(), [relay] { relay->start(); });
  doAccept();
}

// A connected loopback pair for `client` at `peer`, of its family: the front's end on the client's
// context, and GStreamer's as a bare descriptor in `theirs`. Each pair has a listener of its own,
// on an ephemeral port for the moment the pair takes, so that no other local process can fill a
// listener's queue in the way; a stranger's connection that came first all the same is skipped.
std::optional<Socket> RtspFront::State::loopbackPair(Socket& client, const tcp::endpoint& peer,
                                                     int* theirs) {
  error_code ec;
  const bool v6 = peer.address().is_v6() && ipv6Loopback;
  const tcp::endpoint any(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                             : asio::ip::address(asio::ip::address_v4::loopback()),
                          0);
  tcp::acceptor listener(client.get_executor());
  listener.open(any.protocol(), ec);
  if (!ec) listener.bind(any, ec);
  if (!ec) listener.listen(1, ec);
  const tcp::endpoint at = ec ? tcp::endpoint() : listener.local_endpoint(ec);
  if (ec) return std::nullopt;
  Socket ours(client.get_executor());
  ours.connect(at, ec);  // on loopback the handshake is done by the time connect returns
  if (ec) return std::nullopt;
  const tcp::endpoint from = ours.local_endpoint(ec);
  if (ec) return std::nullopt;
  for (int attempt = 0; attempt < 4; ++attempt) {
    pollfd p{listener.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return std::nullopt;
    tcp::socket accepted(client.get_executor());
    listener.accept(accepted, ec);
    if (ec) return std::nullopt;
    if (accepted.remote_endpoint(ec) != from || ec) continue;  // not ours: closed as it goes
    noDelay(accepted.native_handle());
    noDelay(ours.native_handle());
    *theirs = accepted.release(ec);
    if (ec) return std::nullopt;
    return ours;
  }
  return std::nullopt;
}

RtspFront::RtspFront(std::shared_ptr<Runtime> runtime, std::string serverName,
                     std::chrono::milliseconds readDeadline, std::size_t maxConnections,
                     AdoptConnection adopt)
    : state_(std::make_shared<State>()) {
  state_->maxConnections = maxConnections;
  state_->runtime = runtime.get();
  runtime_ = std::move(runtime);
  state_->serverName = std::move(serverName);
  state_->readDeadline = readDeadline;
  state_->adopt = std::move(adopt);
}

RtspFront::~RtspFront() { close(); }

Error RtspFront::listen(const std::string& host, int port) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.acceptor && s.acceptor->is_open()) return Error("already listening");
    s.closing = false;
  }
  auto opened = http::openListener(s.runtime->context(0), listenAddress(host, port));
  if (!opened) return opened.error();
  {
    // Without IPv6 on the machine, IPv6 clients (there are none then) would pair over IPv4.
    tcp::acceptor probe(s.runtime->context(0));
    error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    s.ipv6Loopback = !ec;
  }
  s.acceptor.emplace(std::move(opened->acceptor));
  s.port = opened->port;
  asio::post(s.acceptor->get_executor(), [st = state_] { st->doAccept(); });
  return Error();
}

std::uint16_t RtspFront::port() const { return state_->port.load(); }

std::size_t RtspFront::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->relays.size();
}

void RtspFront::close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closing) return;
    s.closing = true;
  }
  if (s.acceptor && !s.runtime->stopped()) {
    s.runtime->runAndWait(0, [&s] {
      error_code ignored;
      s.acceptor->close(ignored);
    });
    // Once more, so that the accept the close cut short has seen it and let the state go.
    s.runtime->runAndWait(0, [] {});
  }
  // After the listener's close: an accept still under way saw `closing` and let its client go.
  std::vector<std::shared_ptr<Relay>> live;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [ptr, weak] : s.relays)
      if (auto r = weak.lock()) live.push_back(std::move(r));
  }
  for (auto& r : live) {
    // On the relay's own context, where its handlers run.
    asio::post(r->socketExecutor(), [r] { r->close(); });
  }
  live.clear();
  std::unique_lock lock(s.mutex);
  if (!s.runtime->stopped()) s.ended.wait(lock, [&s] { return s.relays.empty(); });
  s.port = 0;
}

}  // namespace vcam::video
