#pragma once
// What a client may send the RTSP server: requests with a bounded head and a small body, and
// interleaved frames. GStreamer's connection reads a head line by line for as long as the bytes
// come and a body of whatever length is declared, holding it all; the front checks each
// connection's bytes with a guard before they reach it, and refuses what passes a bound.
//
// The guard only reads: the bytes it passes go on as they came. An RTSP-over-HTTP tunnel's POST
// leg carries requests in base64 after its head; they are decoded and checked the same way.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vcam::video {

// A head line above this is refused: GStreamer's own line buffer holds as much and cuts the rest.
inline constexpr std::size_t kMaxRtspLine = 4096;
// A request head (request line through the empty line), and its fields. A player sends about ten
// fields in well under 1 KiB.
inline constexpr std::size_t kMaxRtspHead = 16 * 1024;
inline constexpr std::size_t kMaxRtspFields = 64;
// A request body above this is refused. Players send none but a few lines of GET_PARAMETER or
// SET_PARAMETER; nothing the server offers takes more, with or without credentials.
inline constexpr std::size_t kMaxRtspBody = 4096;

class RtspGuard {
 public:
  // Why a connection's bytes were refused: the answer's status and reason, and the request's
  // CSeq when its head had one.
  struct Refusal {
    int status = 400;
    std::string_view reason;
    std::string cseq;
  };

  RtspGuard();
  ~RtspGuard();
  RtspGuard(RtspGuard&&) noexcept;
  RtspGuard& operator=(RtspGuard&&) noexcept;

  // Reads the next bytes of the connection. False once they pass a bound; refusal() then says
  // why, and every later call is false too.
  bool feed(std::string_view bytes);
  const std::optional<Refusal>& refusal() const { return refusal_; }

  // Within a request or a frame: the read deadline applies.
  bool midMessage() const;
  // Requests whose head and body have been read in full.
  std::uint64_t requests() const { return requests_; }

 private:
  enum class State { Between, Head, Body, FrameHeader, FramePayload, Tunnel };

  bool refuse(int status, std::string_view reason);
  bool endLine();
  bool endHead();
  bool feedTunnel(std::string_view bytes);

  State state_ = State::Between;
  std::string line_;            // the head line being read, CR and LF left out
  std::size_t headBytes_ = 0;   // of the head being read
  std::size_t fields_ = 0;      // of the head being read
  bool requestLine_ = true;     // line_ is the request line
  bool tunnelPost_ = false;     // the request line is a POST ...
  bool sessionCookie_ = false;  // ... and a field is x-sessioncookie
  bool tunnelled_ = false;      // this guard reads a tunnel's requests
  std::optional<std::uint64_t> contentLength_;
  std::string cseq_;
  std::uint64_t remaining_ = 0;  // of the body or the frame's payload
  int frameHeader_ = 0;          // bytes of an interleaved frame's header still to come
  std::uint64_t requests_ = 0;
  std::optional<Refusal> refusal_;

  // The tunnel: base64 quads, decoded and checked by a guard of their own.
  std::unique_ptr<RtspGuard> inner_;
  std::uint32_t quad_ = 0;
  int quadLength_ = 0;
  int padding_ = 0;
};

}  // namespace vcam::video
