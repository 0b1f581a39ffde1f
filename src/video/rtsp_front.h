#pragma once
// The RTSP port's front. vcamd accepts RTSP connections itself, on the runtime's I/O threads, and
// hands each one to GStreamer's server as a loopback connection of its own, relaying the bytes
// both ways. So RTSP is capped and budgeted like HTTP, and a client's bytes pass an RtspGuard on
// their way in: GStreamer reads a head of any length and holds a body of any declared size, on the
// one thread all its clients share, so one endless line would stall every viewer.
//
// GStreamer sees the client's own address (it is told it with the connection), so RTP over UDP
// goes to the client as before; only the address the loopback gives it as its own differs, which
// it writes in the SDP's origin line, where players ignore it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace vcam {
class Runtime;
}

namespace vcam::video {

// Each RTSP connection holds three descriptors: the client's and both ends of its loopback.
inline constexpr std::size_t kDescriptorsPerRtspConnection = 3;

// Gives GStreamer its end of a new connection: a connected stream socket it then owns, and the
// client's address.
using AdoptConnection = std::function<void(int fd, const std::string& ip, std::uint16_t port)>;

class RtspFront {
 public:
  // `serverName` goes in the Server field of the answers the front itself writes (its refusals);
  // `readDeadline` is Settings::ReadTimeout. At `maxConnections` open, or at the runtime's RTSP
  // share of descriptors, a new connection is accepted and closed at once.
  RtspFront(std::shared_ptr<Runtime> runtime, std::string serverName,
            std::chrono::milliseconds readDeadline, std::size_t maxConnections,
            AdoptConnection adopt);
  ~RtspFront();  // closes
  RtspFront(const RtspFront&) = delete;
  RtspFront& operator=(const RtspFront&) = delete;

  // Binds `host` (empty or "0.0.0.0": every IPv4 address; "::" every address) and `port` and
  // begins accepting. One error line when the port cannot be had, and then nothing is bound.
  Error listen(const std::string& host, int port);
  // The bound port from listen until close, else 0.
  std::uint16_t port() const;
  // Closes the listener and every connection, and waits until their handlers have let go;
  // idempotent. Not from one of the runtime's threads.
  void close();
  // Connections open now.
  std::size_t connections() const;

  struct State;

 private:
  std::shared_ptr<Runtime> runtime_;  // outlives every relay's use of it: close waits for them
  std::shared_ptr<State> state_;
};

}  // namespace vcam::video
