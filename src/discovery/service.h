#pragma once
// The responder on its UDP port 3702, joined to 239.255.255.250 on the interfaces of the listen
// address and reading only what was sent to that address or the group, run on an executor the
// caller lends. Every handler runs on one strand of it, so the responder needs no lock. One
// socket answers for every target of the process.
//
// Each answer waits a random 0 to 500 ms, each on its own, so that the cameras a probe finds do
// not all answer at once; all wait in one queue ordered by when they are due, under one timer.
// Hello goes out for one target after another, 400 a second (1 000 cameras announce themselves
// in 2.5 s); Bye at the same pace but spread over at most 0.5 s, so that stop() ends within a
// second whatever the number of targets. The first target's Hello and Bye go at once, so a
// single camera announces itself as soon as it starts and stops.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // Opens and joins the socket; nothing is sent until start(). At least one target.
  static Result<std::shared_ptr<Service>> open(const boost::asio::any_io_executor& executor,
                                               std::vector<Target> targets, const Options& options);
  static Result<std::shared_ptr<Service>> open(const boost::asio::any_io_executor& executor,
                                               Target target, const Options& options);
  virtual ~Service() = default;

  // Sends each target's Hello on every joined interface and begins answering.
  virtual void start() = 0;
  // Drops the answers and Hellos still waiting, sends each target's Bye and closes the socket;
  // returns once done, or after a second when the executor is not run.
  virtual void stop() = 0;
};

}  // namespace vcam::discovery
