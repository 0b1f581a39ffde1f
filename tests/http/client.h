#pragma once
// A tiny blocking HTTP/1.1 client over a raw TCP socket, for end-to-end tests: it sends exactly
// the bytes it is given and parses what comes back one response at a time, so keep-alive,
// pipelining and malformed requests can all be expressed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vcam::testing {

struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;  // every byte of this response as received

  // The first header of that name, compared without regard to case.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
    }
    return nullptr;
  }
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port (or another literal address). A receive time-out guards the
  // tests against hanging forever on a server bug; it is not part of what is tested.
  explicit RawClient(std::uint16_t port, const std::string& host = "127.0.0.1",
                     int recvTimeoutSeconds = 20) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{recvTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)) {}

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends every byte; false when the connection failed.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response. For the answer to a HEAD request pass head = true: its Content-Length
  // describes a body that is not sent. Interim (1xx) responses are returned like any other.
  // None when the connection ended or failed before a whole response arrived.
  std::optional<RawResponse> read(bool head = false) {
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view head_text(in_.data(), end);
    auto lineEnd = head_text.find("\r\n");
    std::string_view status = head_text.substr(0, lineEnd);
    auto sp1 = status.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    r.version = std::string(status.substr(0, sp1));
    auto rest = status.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    r.status = std::atoi(std::string(rest.substr(0, sp2)).c_str());
    if (sp2 != std::string_view::npos) r.reason = std::string(rest.substr(sp2 + 1));
    while (lineEnd != std::string_view::npos) {
      auto start = lineEnd + 2;
      lineEnd = head_text.find("\r\n", start);
      auto line = head_text.substr(
          start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    std::size_t pos = end + 4;
    bool noBody = head || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
    const std::string* te = r.header("Transfer-Encoding");
    const std::string* cl = r.header("Content-Length");
    if (noBody) {
    } else if (te && te->find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t le;
        while ((le = in_.find("\r\n", pos)) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t size = std::strtoul(in_.substr(pos, le - pos).c_str(), nullptr, 16);
        pos = le + 2;
        while (in_.size() < pos + size + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body.append(in_, pos, size);
        pos += size + 2;
        if (size == 0) break;
      }
    } else if (cl) {
      std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
      while (in_.size() < pos + size) {
        if (!fill()) return std::nullopt;
      }
      r.body = in_.substr(pos, size);
      pos += size;
    } else {
      while (fill()) {
      }
      r.body = in_.substr(pos);
      pos = in_.size();
    }
    r.raw = in_.substr(0, pos);
    in_.erase(0, pos);
    return r;
  }

  // Sends a request and reads its answer.
  std::optional<RawResponse> roundTrip(std::string_view request, bool head = false) {
    if (!send(request)) return std::nullopt;
    return read(head);
  }

  // True when the peer has closed (orderly or by reset) and no more bytes are pending; blocks
  // until then or until the receive time-out.
  bool closedByPeer() {
    while (in_.empty()) {
      if (!fill()) return !timedOut_;
    }
    return false;
  }

  // Bytes received but not yet consumed by read().
  const std::string& pending() const { return in_; }

 private:
  bool fill() {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      timedOut_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      if (n <= 0) return false;
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string in_;
  bool timedOut_ = false;
};

// A plain request text: method, target, extra header lines ("Name: value"), body (sent with a
// Content-Length when not empty).
inline std::string request(std::string_view method, std::string_view target,
                           std::vector<std::string> headers = {}, std::string_view body = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  if (!body.empty())
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

}  // namespace vcam::testing
