// The PTZ service in process, through the routing table: the cost of one GetStatus and one
// AbsoluteMove with either motion (0: instant, 1: physical), and a flood of moves whose settle
// timers must drain without leaving memory or threads behind.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "http/types.h"
#include "server/impl.h"

namespace {

using namespace vcam;

std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>" +
         body + "</s:Body></s:Envelope>";
}

http::Request ptzRequest(const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.target = r.path = "/onvif/ptz_service";
  r.body = envelope(body);
  return r;
}

const std::string kGetStatus =
    "<GetStatus xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
    "<ProfileToken>profile_0</ProfileToken></GetStatus>";
const std::string kAbsoluteMove =
    "<AbsoluteMove xmlns=\"http://www.onvif.org/ver20/ptz/wsdl\">"
    "<ProfileToken>profile_0</ProfileToken><Position>"
    "<PanTilt x=\"45.5\" y=\"-10\"/><Zoom x=\"0.5\"/></Position></AbsoluteMove>";

std::shared_ptr<Config> withMotion(PTZMotionMode motion) {
  auto config = std::make_shared<Config>(DefaultConfig());
  config->PTZMotion = motion;
  return config;
}

// The default camera (no password, so no digest check) and its PTZ route.
struct Rig {
  explicit Rig(PTZMotionMode motion = PTZMotionMode::Instant) : server(New(withMotion(motion))) {}
  std::shared_ptr<Server> server;
  http::Router routes = server->impl().buildRoutes();
  const http::HandlerFunc& ptz = *routes.find("/onvif/ptz_service");

  int serve(const http::Request& r) {
    http::Response w;
    ptz(r, w);
    benchmark::DoNotOptimize(w.body.data());
    return w.status;
  }
};

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// VmRSS or Threads from /proc/self/status.
long procStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

PTZMotionMode motionOf(const benchmark::State& state) {
  return state.range(0) == 0 ? PTZMotionMode::Instant : PTZMotionMode::Physical;
}

// With physical motion, of a head on its way: its position is worked out from its travel.
void BM_GetStatus(benchmark::State& state) {
  Rig rig(motionOf(state));
  if (state.range(0) == 1) (void)rig.serve(ptzRequest(kAbsoluteMove));
  const http::Request r = ptzRequest(kGetStatus);
  for (auto _ : state)
    if (rig.serve(r) != 200) state.SkipWithError("GetStatus failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetStatus)->Arg(0)->Arg(1);

// Each move also queues a settle timer (instant) or re-arms the head's one arrival timer
// (physical), as in service.
void BM_AbsoluteMove(benchmark::State& state) {
  Rig rig(motionOf(state));
  const http::Request r = ptzRequest(kAbsoluteMove);
  for (auto _ : state)
    if (rig.serve(r) != 200) state.SkipWithError("AbsoluteMove failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["pending_timers_at_end"] =
      static_cast<double>(rig.server->impl().ptz.pendingSettles());
}
BENCHMARK(BM_AbsoluteMove)->Arg(0)->Arg(1);

// Four floods of 100 000 moves on one server: after each the timers drain to none, and the later
// ones need no more memory than the first and no thread more.
void BM_AbsoluteMoveFlood(benchmark::State& state) {
  constexpr int kMoves = 100000;
  constexpr int kRounds = 4;
  for (auto _ : state) {
    Rig rig;
    const http::Request r = ptzRequest(kAbsoluteMove);
    long threadsAtPeak = 0;
    double secondsPerCall = 0, drainSeconds = 0;
    for (int round = 1; round <= kRounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kMoves; ++i)
        if (rig.serve(r) != 200) state.SkipWithError("AbsoluteMove failed");
      const auto flooded = std::chrono::steady_clock::now();
      secondsPerCall += std::chrono::duration<double>(flooded - start).count() / kMoves;
      const std::size_t pending = rig.server->impl().ptz.pendingSettles();
      threadsAtPeak = std::max(threadsAtPeak, procStatus("Threads"));
      while (rig.server->impl().ptz.pendingSettles() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      drainSeconds +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - flooded).count();
      const std::string n = std::to_string(round);
      state.counters["pending_" + n] = static_cast<double>(pending);
      state.counters["peak_rss_kib_" + n] = static_cast<double>(peakRSSKiB());
      state.counters["rss_kib_" + n] = static_cast<double>(procStatus("VmRSS"));
    }
    state.counters["ns_per_call"] = secondsPerCall / kRounds * 1e9;
    state.counters["drain_ms"] = drainSeconds / kRounds * 1e3;
    state.counters["threads_at_peak"] = static_cast<double>(threadsAtPeak);
    state.counters["threads_after"] = static_cast<double>(procStatus("Threads"));
  }
}
BENCHMARK(BM_AbsoluteMoveFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
