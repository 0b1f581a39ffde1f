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
#include <unordered_set>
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

// Answers wait a random 0 to 500 ms, so that the devices a probe finds do not all answer at once.
constexpr int kMaxDelayMs = 500;
// Datagrams read per wake-up before the strand lets other handlers run.
constexpr int kReadsPerWake = 32;

struct Interface {
  ip::address_v4 address;
  std::optional<ip::address_v4> broadcast;
  unsigned index = 0;
};

std::vector<Interface> multicastInterfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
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
  UdpService(const asio::any_io_executor& executor, Target target, std::vector<Interface> faces,
             const std::optional<ip::address_v4>& host, std::uint32_t instance)
      : strand_(asio::make_strand(executor)),
        socket_(strand_),
        group_(strand_),
        responder_(std::move(target), instance),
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
      for (const Interface& f : self->faces_)
        if (auto hello = self->responder_.hello(f.address)) self->multicast(*hello, f.address);
      self->wait(self->socket_);
      if (self->group_.is_open()) self->wait(self->group_);
    });
  }

  void stop() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      if (!self->stopped_) {
        self->stopped_ = true;
        for (const Interface& f : self->faces_)
          if (auto bye = self->responder_.bye()) self->multicast(*bye, f.address);
        for (auto& timer : self->pending_) timer->cancel();
        self->pending_.clear();
        error_code ignored;
        self->socket_.close(ignored);
        self->group_.close(ignored);
      }
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(1));
  }

 private:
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
      auto reply =
          responder_.handle(std::string_view(buffer_.data(), static_cast<std::size_t>(got)), sender,
                            local, std::chrono::steady_clock::now());
      if (reply) later(std::move(*reply));
    }
  }

  void later(Reply reply) {
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    timer->expires_after(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kMaxDelayMs)(random_)));
    pending_.insert(timer);
    timer->async_wait([self = shared_from_this(), timer, reply = std::move(reply)](error_code ec) {
      self->pending_.erase(timer);
      if (ec || self->stopped_) return;
      error_code ignored;
      self->socket_.send_to(asio::buffer(reply.bytes), reply.to, 0, ignored);
    });
  }

  asio::strand<asio::any_io_executor> strand_;
  ip::udp::socket socket_;  // sends all; receives all, or on an address only what is sent to it
  ip::udp::socket group_;   // on an address: the group's datagrams; closed on a wildcard
  Responder responder_;
  const std::vector<Interface> faces_;
  const std::optional<ip::address_v4> host_;  // none on a wildcard
  std::mt19937 random_;
  std::vector<char> buffer_;
  std::unordered_set<std::shared_ptr<asio::steady_timer>> pending_;
  bool stopped_ = false;
};

}  // namespace

Result<std::shared_ptr<Service>> Service::open(const asio::any_io_executor& executor, Target target,
                                               const Options& options) {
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
      std::make_shared<UdpService>(executor, std::move(target), std::move(faces), host, instance);
  if (Error err = service->openSocket(options.port)) return err;
  return std::shared_ptr<Service>(std::move(service));
}

}  // namespace vcam::discovery
