#include "http/listener.h"

#include <netdb.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>

namespace vcam::http {

namespace {

std::string endpointText(const tcp::endpoint& ep, bool anyHost) {
  std::string port = std::to_string(ep.port());
  if (anyHost) return ":" + port;
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

struct HostPort {
  std::string host;
  std::string port;
};

Error badAddress(std::string why) { return Error(std::move(why), Errc::Syntax); }

// "host:port", with brackets required around an IPv6 literal. The error is the reason alone.
Result<HostPort> splitHostPort(std::string_view addr) {
  HostPort hp;
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return badAddress("missing port in address");
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return badAddress("missing ']' in address");
    if (close + 1 == addr.size()) return badAddress("missing port in address");
    if (close + 1 != colon) {
      return badAddress(addr[close + 1] == ':' ? "too many colons in address"
                                               : "missing port in address");
    }
    hp.host.assign(addr.substr(1, close - 1));
    if (hp.host.find_first_of("[]") != std::string::npos) {
      return badAddress("unexpected '[' in address");
    }
  } else {
    hp.host.assign(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return badAddress("too many colons in address");
    if (hp.host.find_first_of("[]") != std::string::npos) {
      return badAddress(hp.host.find('[') != std::string::npos ? "unexpected '[' in address"
                                                               : "unexpected ']' in address");
    }
  }
  hp.port.assign(addr.substr(colon + 1));
  return hp;
}

// A decimal port (with an optional sign, so "-1" is out of range rather than unknown), an empty
// one meaning "any", or a service name from the system's services table.
Result<std::uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return std::uint16_t{0};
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
    if (negative || n > 65535) return Error("address " + port + ": invalid port", Errc::Range);
    return static_cast<std::uint16_t>(n);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
      found != nullptr) {
    return ntohs(static_cast<std::uint16_t>(found->s_port));
  }
  return Error("lookup tcp/" + port + ": unknown port");
}

// A host name through the system resolver: its first IPv4 address, as a name such as "localhost"
// is usually meant, else its first IPv6 one.
Result<tcp::endpoint> lookupHost(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    std::string text = rc == EAI_NONAME || rc == EAI_NODATA || list == nullptr
                           ? "no such host"
                           : lowerFirst(gai_strerror(rc));
    return Error("lookup " + host + ": " + text);
  }
  std::optional<tcp::endpoint> v4, v6;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !v4) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      v4.emplace(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)), port);
    } else if (ai->ai_family == AF_INET6 && !v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sa->sin6_addr.s6_addr), std::end(sa->sin6_addr.s6_addr), bytes.begin());
      v6.emplace(asio::ip::address_v6(bytes, sa->sin6_scope_id), port);
    }
  }
  freeaddrinfo(list);
  return v4 ? *v4 : *v6;
}

// The endpoints to try in order: an empty host is IPv6 (dual stack) then IPv4.
Result<std::vector<tcp::endpoint>> resolve(const HostPort& hp, std::uint16_t port) {
  if (hp.host.empty()) return std::vector<tcp::endpoint>{{tcp::v6(), port}, {tcp::v4(), port}};
  error_code ec;
  auto addr = asio::ip::make_address(hp.host, ec);
  if (!ec) return std::vector<tcp::endpoint>{{addr, port}};
  auto found = lookupHost(hp.host, port);
  if (!found) return found.error();
  return std::vector<tcp::endpoint>{*found};
}

// Which system call failed, and how.
struct StepFailure {
  std::string_view step;
  error_code ec;
};

std::optional<StepFailure> openSocket(tcp::acceptor& acc, const tcp::endpoint& ep) {
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return StepFailure{"socket", ec};
  return std::nullopt;
}

std::optional<StepFailure> setOptions(tcp::acceptor& acc, const tcp::endpoint& ep, bool anyHost) {
  error_code ec;
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ep.address().is_v6() && anyHost) acc.set_option(asio::ip::v6_only(false), ec);
  if (ec) return StepFailure{"setsockopt", ec};
  return std::nullopt;
}

std::optional<StepFailure> bindTo(tcp::acceptor& acc, const tcp::endpoint& ep) {
  error_code ec;
  acc.bind(ep, ec);
  if (ec) return StepFailure{"bind", ec};
  return std::nullopt;
}

std::optional<StepFailure> startListening(tcp::acceptor& acc) {
  error_code ec;
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return StepFailure{"listen", ec};
  return std::nullopt;
}

std::optional<StepFailure> listenOn(tcp::acceptor& acc, const tcp::endpoint& ep, bool anyHost) {
  if (auto f = openSocket(acc, ep)) return f;
  if (auto f = setOptions(acc, ep, anyHost)) return f;
  if (auto f = bindTo(acc, ep)) return f;
  return startListening(acc);
}

// The first candidate that listens; the failure of the last one tried otherwise.
Result<tcp::acceptor> listenOnFirst(asio::io_context& ioc,
                                    const std::vector<tcp::endpoint>& candidates, bool anyHost) {
  tcp::acceptor acc(asio::make_strand(ioc));
  Error failure;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    auto failed = listenOn(acc, ep, anyHost);
    if (!failed) return acc;
    error_code ignored;
    acc.close(ignored);
    failure = Error("listen tcp " + endpointText(ep, anyHost) + ": " + std::string(failed->step) +
                    ": " + lowerFirst(failed->ec.message()));
    // The any-address fallback to IPv4 only helps when IPv6 itself is missing.
    bool noV6 = failed->ec == asio::error::address_family_not_supported ||
                failed->ec == boost::system::errc::address_not_available;
    if (!(anyHost && i == 0 && noV6)) break;
  }
  return failure;
}

}  // namespace

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

Result<Listener> openListener(asio::io_context& ioc, const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) {
    return Error("listen tcp: address " + address + ": " + hp.error().message(), hp.error().code());
  }
  auto port = parsePort(hp->port);
  if (!port) return Error("listen tcp: " + port.error().message(), port.error().code());
  auto candidates = resolve(*hp, *port);
  if (!candidates) return Error("listen tcp: " + candidates.error().message());

  const bool anyHost = hp->host.empty();
  auto acc = listenOnFirst(ioc, *candidates, anyHost);
  if (!acc) return acc.error();

  error_code ec;
  auto local = acc->local_endpoint(ec);
  return Listener{std::move(*acc), local.port(), endpointText(local, anyHost)};
}

}  // namespace vcam::http
