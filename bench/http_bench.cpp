// The HTTP layer alone over loopback: one keep-alive connection asking for a fixed SOAP-sized
// answer, one exchange per iteration, with the allocations the whole process made per exchange
// (the server's thread included), counted by the malloc family of counting_malloc.h.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "counting_malloc.h"
#include "http/server.h"

namespace {

using vcam::bench::allocations;

// About what a GetStatus exchange carries each way.
const std::string kAnswer(800, 'x');
const std::string kRequest = [] {
  const std::string body(420, 'y');
  return "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: bench\r\n"
         "Content-Type: application/soap+xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}();

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool receive(int fd, char* into, std::size_t size) {
  while (size != 0) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first answer whole, and so the length of every later one: the Date field keeps its length.
std::size_t firstAnswer(int fd, char* buffer, std::size_t capacity) {
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer + have, capacity - have, 0);
    if (n <= 0) return 0;
    have += static_cast<std::size_t>(n);
    std::string_view got(buffer, have);
    if (auto end = got.find("\r\n\r\n"); end != std::string_view::npos) {
      if (have == end + 4 + kAnswer.size()) return have;
    }
  }
}

void BM_Exchange(benchmark::State& state) {
  vcam::http::Router router;
  router.handle("/onvif/ptz_service", [](const vcam::http::Request&, vcam::http::Response& res) {
    res.set("Content-Type", "application/soap+xml; charset=utf-8");
    res.body.assign(kAnswer);
  });
  vcam::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.threads = 1;
  options.readTimeout = std::chrono::seconds(30);
  options.writeTimeout = std::chrono::seconds(30);
  vcam::http::Server server(std::move(router), options);
  if (server.Listen()) return state.SkipWithError("cannot listen");
  std::thread serving([&] { (void)server.ListenAndServe(); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buffer[4096];
  std::size_t answer = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      sendAll(fd, kRequest)) {
    answer = firstAnswer(fd, buffer, sizeof buffer);
  }
  if (answer == 0) {
    state.SkipWithError("no answer");
  } else {
    // A few more first, so that the session and the thread's pool have their storage.
    for (int i = 0; i < 4; ++i) (void)(sendAll(fd, kRequest) && receive(fd, buffer, answer));
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
      if (!sendAll(fd, kRequest) || !receive(fd, buffer, answer)) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
    const std::size_t made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs/req"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  }
  ::close(fd);
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
}
BENCHMARK(BM_Exchange)->UseRealTime();

}  // namespace
