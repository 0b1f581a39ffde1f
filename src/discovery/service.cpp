#include "discovery/service.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <vector>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vcam::discovery {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;

// Answers wait a random 0 to 500 ms, so that the devices a probe finds do not all answer at once.
constexpr int kMaxDelayMs = 500;
// Datagrams read, and messages sent, per wake-up before the strand lets other handlers run.
constexpr int kReadsPerWake = 32;
constexpr int kSendsPerWake = 64;
// One target's Hello (or Bye) after another, 400 a second; Bye for all within half a second.
constexpr auto kAnnounceGap = std::chrono::microseconds(2500);
constexpr auto kByeWindow = std::chrono::milliseconds(500);

// A message waiting for its time: an answer ready to go, or a target's Hello or Bye, written
// when it is sent so that it says what the target is then.
struct Outgoing {
  enum class Kind { answer, hello, bye };
  Clock::time_point due;
  Kind kind = Kind::answer;
  std::size_t target = 0;
  Reply answer;
};

// For a heap whose front is the first due.
bool dueLater(const Outgoing& a, const Outgoing& b) { return a.due > b.due; }

// The index ties an address to the interface reported with a packet, and marks entries that belong
// to the same interface.
struct Interface {
  ip::address_v4 address;
  std::optional<ip::address_v4> broadcast;
  unsigned index = 0;
};

// Gives one entry per IPv4 address, so an interface may appear several times; open() reduces that.
// A failed query gives an empty list. Everything needed is copied before the system's list is
// freed.
std::vector<Interface> multicastInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Some interfaces have no address at all, so the pointer is tested before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    Interface face;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    face.address = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr) {
      const auto* b = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr);
      face.broadcast = ip::address_v4(ntohl(b->sin_addr.s_addr));
    }
    face.index = if_nametoindex(i->ifa_name);
    out.push_back(face);
  }
  freeifaddrs(list);
  return out;
}

class UdpService final : public Service, public std::enable_shared_from_this<UdpService> {
 public:
  UdpService(const asio::any_io_executor& executor, std::vector<Target> targets,
             std::vector<Interface> faces, const std::optional<ip::address_v4>& host,
             std::uint32_t instance)
      : strand_(asio::make_strand(executor)),
        socket_(strand_),
        group_(strand_),
        timer_(strand_),
        responder_(std::move(targets), instance),
        faces_(std::move(faces)),
        host_(host),
        random_(std::random_device{}()),
        buffer_(kMaxDatagram + 1) {
    std::vector<ip::address_v4> broadcasts;
    for (const Interface& f : faces_)
      if (f.broadcast) broadcasts.push_back(*f.broadcast);
    responder_.setBroadcasts(std::move(broadcasts));
  }

  // On a wildcard host one socket on the wildcard takes everything: every address is ours. On
  // an address the kernel sorts for us, with no datagram of another address ever read: the
  // socket bound to it gets only what was sent to it (and sends every answer, from it), a
  // second bound to the group only the group's datagrams from the interfaces it joined.
  Error openSocket(std::uint16_t port) {
    const ip::address_v4 group = ip::make_address_v4(std::string(kGroup));
    if (Error err = bindTo(socket_, host_.value_or(ip::address_v4::any()), port)) return err;
    if (host_)
      if (Error err = bindTo(group_, group, port)) return err;
    ip::udp::socket& member = host_ ? group_ : socket_;
    if (host_) {
      // Not the memberships other sockets of the host hold, on other interfaces: only ours.
      const int off = 0;
      ::setsockopt(member.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    }
    std::size_t joined = 0;
    for (const Interface& f : faces_) {
      error_code join;
      member.set_option(ip::multicast::join_group(group, f.address), join);
      if (!join) ++joined;
    }
    if (joined == 0) return Error("discovery: could not join " + std::string(kGroup));
    error_code ec;
    socket_.set_option(ip::multicast::hops(1), ec);
    socket_.set_option(ip::multicast::enable_loopback(true), ec);
    return Error();
  }

  void start() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->stopped_) return;
      self->hello(0);
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 1; i < self->responder_.size(); ++i)
        self->enqueue({now + kAnnounceGap * i, Outgoing::Kind::hello, i, {}});
      self->wait(self->socket_);
      if (self->group_.is_open()) self->wait(self->group_);
    });
  }

  void stop() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      if (self->closed_) return done->set_value();
      self->waiting_.push_back(done);
      if (self->stopped_) return;
      self->stopped_ = true;
      self->queue_.clear();
      self->bye(0);
      const std::size_t n = self->responder_.size();
      const auto gap = std::min<Clock::duration>(
          kAnnounceGap, Clock::duration(kByeWindow) / std::max<std::size_t>(n, 1));
      const Clock::time_point now = Clock::now();
      for (std::size_t i = 1; i < n; ++i)
        self->enqueue({now + gap * i, Outgoing::Kind::bye, i, {}});
      if (self->queue_.empty()) self->close();
    });
    finished.wait_for(std::chrono::seconds(1));
  }

 private:
  void hello(std::size_t target) {
    for (const Interface& f : faces_)
      if (auto message = responder_.hello(f.address, target)) multicast(*message, f.address);
  }

  void bye(std::size_t target) {
    for (const Interface& f : faces_)
      if (auto message = responder_.bye(target)) multicast(*message, f.address);
  }

  void close() {
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    group_.close(ignored);
    for (auto& done : waiting_) done->set_value();
    waiting_.clear();
  }

  // One socket serves all interfaces, so the outgoing one is chosen before each send. The strand
  // keeps another send from changing it in between. The destination port is the standard one,
  // whatever port was bound.
  void multicast(const std::string& bytes, const ip::address_v4& via) {
    error_code ec;
    socket_.set_option(ip::multicast::outbound_interface(via), ec);
    const ip::udp::endpoint group(ip::make_address(std::string(kGroup)), kPort);
    socket_.send_to(asio::buffer(bytes), group, 0, ec);
  }

  static Error bindTo(ip::udp::socket& socket, const ip::address_v4& address, std::uint16_t port) {
    error_code ec;
    socket.open(ip::udp::v4(), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.bind(ip::udp::endpoint(address, port), ec);
    if (ec)
      return Error("discovery: udp " + address.to_string() + ":" + std::to_string(port) + ": " +
                   ec.message());
    // The arrival address, for the XAddrs of an answer to a probe that came to the wildcard.
    const int on = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    socket.non_blocking(true, ec);
    return Error();
  }

  void wait(ip::udp::socket& socket) {
    if (stopped_) return;
    // The sockets and the timers were made on the strand, so their handlers run on it.
    socket.async_wait(ip::udp::socket::wait_read,
                      [self = shared_from_this(), &socket](error_code ec) {
                        if (ec || self->stopped_) return;
                        self->readSome(socket);
                        self->wait(socket);
                      });
  }

  void readSome(ip::udp::socket& socket) {
    for (int n = 0; n < kReadsPerWake; ++n) {
      sockaddr_in from{};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      iovec iov{buffer_.data(), buffer_.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
      if (got < 0) return;
      if (msg.msg_flags & MSG_TRUNC) continue;  // over the limit: not even looked at
      ip::address local;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        if (info.ipi_spec_dst.s_addr != 0) {
          local = ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
        } else {
          for (const Interface& f : faces_)
            if (f.index == static_cast<unsigned>(info.ipi_ifindex)) local = f.address;
        }
      }
      const ip::udp::endpoint sender(ip::address_v4(ntohl(from.sin_addr.s_addr)),
                                     ntohs(from.sin_port));
      responder_.handle(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), sender,
                        local, Clock::now(), answers_);
      for (Reply& answer : answers_) later(std::move(answer));
      answers_.clear();
    }
  }

  // Each answer waits a delay of its own.
  void later(Reply answer) {
    const auto delay =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxDelayMs)(random_));
    enqueue({Clock::now() + delay, Outgoing::Kind::answer, 0, std::move(answer)});
  }

  void enqueue(Outgoing message) {
    const Clock::time_point due = message.due;
    queue_.push_back(std::move(message));
    std::push_heap(queue_.begin(), queue_.end(), dueLater);
    if (!armedFor_ || due < *armedFor_) arm(due);
  }

  // One timer for the whole queue, set for its first message. A wait it replaced may still run
  // once; the generation tells it so.
  void arm(Clock::time_point due) {
    armedFor_ = due;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this(), generation = ++generation_](error_code ec) {
      if (ec || generation != self->generation_ || self->closed_) return;
      self->armedFor_.reset();
      self->sendDue();
    });
  }

  void sendDue() {
    const Clock::time_point now = Clock::now();
    for (int n = 0; n < kSendsPerWake && !queue_.empty() && queue_.front().due <= now; ++n) {
      std::pop_heap(queue_.begin(), queue_.end(), dueLater);
      Outgoing message = std::move(queue_.back());
      queue_.pop_back();
      switch (message.kind) {
        case Outgoing::Kind::answer: {
          error_code ignored;
          socket_.send_to(asio::buffer(message.answer.bytes), message.answer.to, 0, ignored);
          break;
        }
        case Outgoing::Kind::hello:
          hello(message.target);
          break;
        case Outgoing::Kind::bye:
          bye(message.target);
          break;
      }
    }
    if (!queue_.empty()) {
      arm(queue_.front().due);
    } else if (stopped_) {
      close();
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  ip::udp::socket socket_;    // sends all; receives all, or on an address only what is sent to it
  ip::udp::socket group_;     // on an address: the group's datagrams; closed on a wildcard
  asio::steady_timer timer_;  // for the first of queue_
  Responder responder_;
  const std::vector<Interface> faces_;
  const std::optional<ip::address_v4> host_;  // none on a wildcard
  std::mt19937 random_;
  std::vector<char> buffer_;
  std::vector<Reply> answers_;   // to one datagram, reused
  std::vector<Outgoing> queue_;  // a heap, the first due at its front
  std::optional<Clock::time_point> armedFor_;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<std::promise<void>>> waiting_;  // stop() calls, until closed
  bool stopped_ = false;                                      // answering no more, sending Bye
  bool closed_ = false;
};

}  // namespace

Result<std::shared_ptr<Service>> Service::open(const asio::any_io_executor& executor, Target target,
                                               const Options& options) {
  std::vector<Target> targets;
  targets.push_back(std::move(target));
  return open(executor, std::move(targets), options);
}

Result<std::shared_ptr<Service>> Service::open(const asio::any_io_executor& executor,
                                               std::vector<Target> targets,
                                               const Options& options) {
  if (targets.empty()) return Error("discovery: no camera to answer for");
  std::vector<Interface> faces = multicastInterfaces();
  const std::string& h = options.host;
  const bool wildcard = h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]";
  std::optional<ip::address_v4> host;
  if (!wildcard) {
    error_code ec;
    host = options.host == "localhost" ? ip::address_v4::loopback()
                                       : ip::make_address_v4(options.host, ec);
    if (ec) host.reset();
    if (host) std::erase_if(faces, [&](const Interface& f) { return f.address != *host; });
  }
  // One entry per interface, its first address: an interface with several joins once and says
  // each Hello and Bye once.
  std::vector<Interface> unique;
  for (const Interface& f : faces)
    if (std::none_of(unique.begin(), unique.end(),
                     [&](const Interface& u) { return u.index == f.index; }))
      unique.push_back(f);
  faces = std::move(unique);
  if (faces.empty())
    return Error("discovery: no multicast-capable interface for host " + options.host);
  // Seconds since the epoch: grows from one start to the next, as AppSequence asks.
  const auto instance =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  auto service =
      std::make_shared<UdpService>(executor, std::move(targets), std::move(faces), host, instance);
  if (Error err = service->openSocket(options.port)) return err;
  return std::shared_ptr<Service>(std::move(service));
}

}  // namespace vcam::discovery
