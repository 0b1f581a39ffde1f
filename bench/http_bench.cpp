// The HTTP layer alone over loopback: one keep-alive connection asking for a fixed SOAP-sized
// answer, one exchange per iteration, with the allocations the whole process made per exchange
// (the server's thread included), counted by the malloc family of counting_malloc.h.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "counting_malloc.h"
#include "http/server.h"
#include "loopback_client.h"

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

  vcam::bench::LoopbackClient client(server.port());
  if (client.exchange(kRequest) != 200) {
    state.SkipWithError("no answer");
  } else {
    // A few more first, so that the session and the thread's pool have their storage.
    for (int i = 0; i < 4; ++i) (void)client.exchange(kRequest);
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
      if (client.exchange(kRequest) != 200) {
        state.SkipWithError("exchange failed");
        break;
      }
    }
    const std::size_t made = allocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs/req"] =
        benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  }
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
}
BENCHMARK(BM_Exchange)->UseRealTime();

}  // namespace
