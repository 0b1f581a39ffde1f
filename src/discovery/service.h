#pragma once
// The responder on its UDP port 3702, joined to 239.255.255.250 on the interfaces of the listen
// address and reading only what was sent to that address or the group, run on an executor the
// caller lends. Every handler runs on one strand of it, so the responder needs no lock.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.h"
#include "discovery/responder.h"

namespace vcam::discovery {

class Service {
 public:
  struct Options {
    std::string host;  // the listen host: one IPv4 address, or a wildcard for every interface
    std::uint16_t port = kPort;
  };

  // Opens and joins the socket; nothing is sent until start().
  static Result<std::shared_ptr<Service>> open(const boost::asio::any_io_executor& executor,
                                               Target target, const Options& options);
  virtual ~Service() = default;

  // Sends Hello on every joined interface and begins answering.
  virtual void start() = 0;
  // Sends Bye, drops the answers still waiting and closes the socket; returns once done, or
  // after a second when the executor is not run.
  virtual void stop() = 0;
};

}  // namespace vcam::discovery
