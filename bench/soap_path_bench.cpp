// The SOAP path of four requests as the endpoint serves them: reading (the envelope, and the
// token for the authenticated one), writing (the operation and its answer), the whole exchange
// through the route the session calls, and the exchange over a warm keep-alive connection to the
// HTTP server. Every figure comes with the allocations it made per request, counted by
// counting_malloc.h: operator new, expat and OpenSSL all land there (over the connection, the
// server's thread's too).

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "counting_malloc.h"
#include "http/server.h"
#include "http/types.h"
#include "loopback_client.h"
#include "server/config.h"
#include "server/impl.h"
#include "soap/envelope.h"
#include "soap/handler.h"
#include "xml/reader.h"

namespace {

using vcam::bench::allocations;

constexpr std::string_view kUsername = "admin";
constexpr std::string_view kPassword = "bench-secret";

const std::string kGetStatus =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetStatus xmlns="http://www.onvif.org/ver20/ptz/wsdl"><ProfileToken>profile_0</ProfileToken></GetStatus></s:Body></s:Envelope>)";
const std::string kGetDeviceInformation =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>)";
const std::string kGetProfiles =
    R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetProfiles xmlns="http://www.onvif.org/ver10/media/wsdl"/></s:Body></s:Envelope>)";

// bench/data/get_device_information_auth.xml.in with the token vcamd_load.sh sends.
std::string authenticatedRequest() {
  const std::string nonce = "vcamd-load-nonce";
  const std::string created = "2026-01-01T00:00:00Z";
  const std::string input = nonce + created + std::string(kPassword);
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), hash);
  const std::string digest =
      vcam::soap::encodeBase64(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash));
  return R"(<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header><wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken><wsse:Username>)" +
         std::string(kUsername) +
         R"(</wsse:Username><wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)" +
         digest +
         R"(</wsse:Password><wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">)" +
         vcam::soap::encodeBase64(nonce) + R"(</wsse:Nonce><wsu:Created>)" + created +
         R"(</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body><GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>)";
}

struct Case {
  const char* path;
  std::string body;
  bool credentials;
};

Case caseOf(int which) {
  switch (which) {
    case 0:
      return {"/onvif/ptz_service", kGetStatus, false};
    case 1:
      return {"/onvif/media_service", kGetProfiles, false};
    case 2:
      return {"/onvif/device_service", kGetDeviceInformation, false};
    default:
      return {"/onvif/device_service", authenticatedRequest(), true};
  }
}

const char* nameOf(int which) {
  static const char* const names[] = {"GetStatus", "GetProfiles", "GetDeviceInformation",
                                      "GetDeviceInformation+auth"};
  return names[which];
}

std::shared_ptr<vcam::Server> device(bool credentials) {
  auto config = std::make_shared<vcam::Config>(vcam::DefaultConfig());
  if (credentials) {
    config->Username = kUsername;
    config->Password = kPassword;
  }
  return vcam::New(config);
}

// Allocations per iteration over the loop that `run` makes.
template <class F>
void measured(benchmark::State& state, std::size_t bytes, F&& run) {
  state.SetLabel(nameOf(static_cast<int>(state.range(0))));
  run();  // warms the thread's parser and the allocator's caches
  const std::size_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) run();
  const std::size_t made = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/req"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Reading as the endpoint reads: the envelope, and with credentials the token checked as the
// Body starts.
void BM_Read(benchmark::State& state) {
  const Case c = caseOf(static_cast<int>(state.range(0)));
  auto endpoint = vcam::soap::NewHandler(c.credentials ? std::string(kUsername) : "",
                                         c.credentials ? std::string(kPassword) : "");
  const vcam::soap::BodyGate gate = [&](const vcam::soap::Envelope& head, std::string_view) {
    return endpoint->authenticate(head);
  };
  measured(state, c.body.size(), [&] {
    auto envelope =
        c.credentials ? vcam::soap::readEnvelope(c.body, gate) : vcam::soap::readEnvelope(c.body);
    if (!envelope || !envelope->Body.Content.element()) state.SkipWithError("not read");
    benchmark::DoNotOptimize(envelope);
  });
}

// The operation on its request element and the answer written.
void BM_Write(benchmark::State& state) {
  const Case c = caseOf(static_cast<int>(state.range(0)));
  auto server = device(false);
  vcam::xml::Document request;
  vcam::xml::parse(c.body, request);
  const vcam::xml::Element element = request.root().children()[c.credentials ? 1 : 0].children()[0];
  const std::string_view action = element.local();
  auto& impl = server->impl();
  std::size_t bytes = 0;
  measured(state, 0, [&] {
    vcam::soap::Outcome outcome =
        state.range(0) == 0 ? vcam::invoke(impl.ptz, vcam::PTZService::rows(), action, element)
        : state.range(0) == 1
            ? vcam::invoke(impl.media, vcam::MediaService::rows(), action, element)
            : vcam::invoke(impl.device, vcam::DeviceService::rows(), action, element);
    vcam::http::Response w;
    vcam::soap::sendOutcome(w, std::move(outcome));
    bytes = w.body.size();
    benchmark::DoNotOptimize(w.body.data());
  });
  state.counters["answer bytes"] = static_cast<double>(bytes);
}

// The whole exchange through the route, as a session calls it (on a fresh answer each time: a warm
// connection's recycled one keeps its buffers, so three of these allocations are the answer's).
void BM_Serve(benchmark::State& state) {
  const Case c = caseOf(static_cast<int>(state.range(0)));
  auto server = device(c.credentials);
  const vcam::http::Router router = server->impl().buildRoutes();
  const vcam::http::HandlerFunc* route = router.find(c.path);
  vcam::http::Request request;
  request.method = "POST";
  request.path = c.path;
  request.body = c.body;
  measured(state, c.body.size(), [&] {
    vcam::http::Response w;
    (*route)(request, w);
    if (w.status != 200) state.SkipWithError("not answered 200");
    benchmark::DoNotOptimize(w.body.data());
  });
}

// The exchange as a client sees it: request and answer over one warm keep-alive connection, the
// HTTP server's session recycling its exchange's storage from one request to the next.
void BM_Connection(benchmark::State& state) {
  const Case c = caseOf(static_cast<int>(state.range(0)));
  auto server = device(c.credentials);
  vcam::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.threads = 1;
  vcam::http::Server http(server->impl().buildRoutes(), options);
  if (http.Listen()) return state.SkipWithError("cannot listen");
  std::thread serving([&] { (void)http.ListenAndServe(); });
  const std::string request = std::string("POST ") + c.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/soap+xml; charset=utf-8\r\nContent-Length: " +
                              std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
  {
    vcam::bench::LoopbackClient client(http.port());
    // A few first, so that the session and the thread's pool have their storage.
    for (int i = 0; i < 4; ++i) (void)client.exchange(request);
    measured(state, c.body.size(), [&] {
      if (client.exchange(request) != 200) state.SkipWithError("not answered 200");
    });
  }
  (void)http.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
}

BENCHMARK(BM_Read)->DenseRange(0, 3);
BENCHMARK(BM_Write)->DenseRange(0, 3);
BENCHMARK(BM_Serve)->DenseRange(0, 3);
BENCHMARK(BM_Connection)->DenseRange(0, 3)->UseRealTime();

}  // namespace
