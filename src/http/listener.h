#pragma once
// Opening the listening socket from a "host:port" address. Failures read the way network error
// text is usually quoted ("listen tcp: address 70000: invalid port").

#include "http/net.h"

#include <cstdint>
#include <string>

#include "common/error.h"

namespace vcam::http {

struct Listener {
  tcp::acceptor acceptor;
  std::uint16_t port = 0;  // the bound one, also when the address asked for any
  std::string text;        // "127.0.0.1:8080", for accept error messages
};

// Splits the address, resolves the host, then opens, configures, binds and listens. An empty host
// means every address, IPv6 with IPv4 beside it, or IPv4 alone when the machine has no IPv6.
Result<Listener> openListener(asio::io_context& ioc, const std::string& address);

// System messages, lower-cased at the front the way network error text is usually quoted.
std::string lowerFirst(std::string s);

}  // namespace vcam::http
