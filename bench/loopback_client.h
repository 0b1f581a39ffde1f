#pragma once
// A plain blocking HTTP/1.1 client on one keep-alive loopback connection, for the benchmarks that
// count what a server allocates per exchange: it allocates nothing itself once connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vcam::bench {

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends a whole request and reads its whole answer (framed by Content-Length); the status, or
  // 0 when the connection failed.
  int exchange(std::string_view request) {
    if (!connected_ || !sendAll(request)) return 0;
    std::size_t have = 0;
    for (;;) {
      if (have == buffer_.size()) return 0;
      const ssize_t n = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
      if (n <= 0) return 0;
      have += static_cast<std::size_t>(n);
      const std::string_view got(buffer_.data(), have);
      const std::size_t end = got.find("\r\n\r\n");
      if (end == std::string_view::npos) continue;
      const std::size_t body = contentLength(got.substr(0, end));
      if (have < end + 4 + body) {
        if (end + 4 + body > buffer_.size()) return skip(end + 4 + body - have, status(got));
        continue;
      }
      return status(got);
    }
  }

 private:
  bool sendAll(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The rest of an answer larger than the buffer, read and dropped.
  int skip(std::size_t left, int code) {
    while (left != 0) {
      const ssize_t n = ::recv(fd_, buffer_.data(), std::min(left, buffer_.size()), 0);
      if (n <= 0) return 0;
      left -= static_cast<std::size_t>(n);
    }
    return code;
  }
  static int status(std::string_view answer) {
    int code = 0;
    if (answer.size() > 12) std::from_chars(answer.data() + 9, answer.data() + 12, code);
    return code;
  }
  static std::size_t contentLength(std::string_view head) {
    constexpr std::string_view kField = "\r\nContent-Length: ";
    const std::size_t at = head.find(kField);
    std::size_t length = 0;
    if (at != std::string_view::npos) {
      const char* from = head.data() + at + kField.size();
      std::from_chars(from, head.data() + head.size(), length);
    }
    return length;
  }

  int fd_;
  bool connected_ = false;
  std::array<char, 16384> buffer_{};
};

}  // namespace vcam::bench
