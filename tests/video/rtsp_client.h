#pragma once
// A bare RTSP client over one loopback TCP connection, and ffprobe/ffmpeg runs for what a real
// player sees.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vcam::testing {

class RtspConnection {
 public:
  explicit RtspConnection(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // guards against a server bug hanging the test; not measured
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) close();
  }
  ~RtspConnection() { close(); }
  RtspConnection(const RtspConnection&) = delete;
  RtspConnection& operator=(const RtspConnection&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  // Sends one request for `path` and returns the head of the answer ("" when none came).
  std::string request(const std::string& method, const std::string& path,
                      const std::string& extra = "") {
    const std::string text = method + " rtsp://127.0.0.1:" + std::to_string(port_) + path +
                             " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" + extra +
                             (session_.empty() ? "" : "Session: " + session_ + "\r\n") + "\r\n";
    if (fd_ < 0 || ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0) return "";
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) return head;
      if (head.empty() && c == '$') return "";  // interleaved data before an answer
      head.push_back(c);
    }
    if (auto at = head.find("\r\nSession: "); at != std::string::npos) {
      auto end = head.find_first_of(";\r", at + 11);
      session_ = head.substr(at + 11, end - at - 11);
    }
    return head;
  }
  // The SDP a DESCRIBE of `path` answers ("" when none came).
  std::string describe(const std::string& path) {
    const std::string head = request("DESCRIBE", path, "Accept: application/sdp\r\n");
    const auto at = head.find("\r\nContent-Length: ");
    if (status(head) != 200 || at == std::string::npos) return "";
    std::string body(std::strtoul(head.c_str() + at + 18, nullptr, 10), '\0');
    for (std::size_t got = 0; got < body.size();) {
      const ssize_t n = ::recv(fd_, body.data() + got, body.size() - got, 0);
      if (n <= 0) return "";
      got += static_cast<std::size_t>(n);
    }
    return body;
  }
  // The status code of an answer head, 0 for none.
  static int status(const std::string& head) {
    return head.rfind("RTSP/1.0 ", 0) == 0 ? std::atoi(head.c_str() + 9) : 0;
  }
  // SETUP of the mount's first stream, interleaved on this connection.
  int setup(const std::string& mount) {
    return status(request("SETUP", mount + "/stream=0",
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  }
  // Reads up to `bytes` of the stream; what arrived (less when the server closed).
  std::size_t drain(std::size_t bytes) {
    std::size_t got = 0;
    char buffer[16384];
    while (got < bytes) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // Whether the server ended the connection: end of stream or a reset before the time-out.
  bool closedByServer() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  std::uint16_t port_;
  int fd_ = -1;
  int cseq_ = 0;
  std::string session_;
};

// Standard output of a shell command, with its standard error folded in.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 65536> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
  ::pclose(p);
  return out;
}

// A player's decoded frames as they come: ffmpeg reading the stream over TCP, writing its first
// `frames` frames grey to a pipe this reads.
class Player {
 public:
  Player(const std::string& url, int frames, std::size_t frameSize) : frameSize_(frameSize) {
    const std::string command =
        "timeout 20 ffmpeg -v error -probesize 32 -analyzeduration 0 -rtsp_transport tcp -i '" +
        url + "' -frames:v " + std::to_string(frames) + " -f rawvideo -pix_fmt gray - 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "r");
  }
  ~Player() {
    if (pipe_) ::pclose(pipe_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The next frame, once the player has decoded it; shorter when the player ended first.
  std::string next() {
    std::string frame(frameSize_, '\0');
    const std::size_t got = pipe_ ? std::fread(frame.data(), 1, frame.size(), pipe_) : 0;
    frame.resize(got);
    return frame;
  }

 private:
  std::size_t frameSize_;
  FILE* pipe_ = nullptr;
};

// What ffprobe finds in a stream: "codec_name=h264|width=...|height=...|r_frame_rate=.../1".
inline std::string probe(const std::string& url, const std::string& transport) {
  std::string out = shell("timeout 20 ffprobe -v error -rtsp_transport " + transport +
                          " -select_streams v:0 -show_entries"
                          " stream=codec_name,width,height,r_frame_rate -of compact=p=0 '" +
                          url + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vcam::testing
