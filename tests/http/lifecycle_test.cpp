// Listening, time-outs, many clients at once, and shutting down.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/client.h"
#include "http/running_server.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace vcam::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::request;

Router helloRoutes() {
  Router r;
  r.handle("/hello", [](const Request&, Response& res) { res.body = "hello"; });
  r.handle("/echo",
           [](const Request& req, Response& res) { res.body = req.query + ":" + req.body; });
  return r;
}

// A handler that holds its request until released, to have a request in flight on demand.
class Gate {
 public:
  void enterAndWait() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void waitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

Router gatedRoutes(Gate& gate) {
  Router r = helloRoutes();
  r.handle("/slow", [&gate](const Request&, Response& res) {
    gate.enterAndWait();
    res.body = std::string(100000, 's');
  });
  return r;
}

// A listening socket on 127.0.0.1 holding a port, to collide with.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  PortHolder() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0)
      ADD_FAILURE() << "could not hold a port on 127.0.0.1";
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~PortHolder() { ::close(fd); }
};

TEST(Listen, ErrorsAreReturnedAsValues) {
  PortHolder held;
  const std::string inUse = "127.0.0.1:" + std::to_string(held.port);
  struct Case {
    std::string address;
    std::string message;  // exact, or a prefix when it ends with '*'
    Errc code = Errc::Failed;
  };
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port", Errc::Range},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port", Errc::Range},
      {"127.0.0.1:99999999999999999999", "listen tcp: address 99999999999999999999: invalid port",
       Errc::Range},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address", Errc::Syntax},
      {"[::1]::8080", "listen tcp: address [::1]::8080: too many colons in address", Errc::Syntax},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address", Errc::Syntax},
      {"[::1]", "listen tcp: address [::1]: missing port in address", Errc::Syntax},
      {"[::1]x:8080", "listen tcp: address [::1]x:8080: missing port in address", Errc::Syntax},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address", Errc::Syntax},
      {"a[b:8080", "listen tcp: address a[b:8080: unexpected '[' in address", Errc::Syntax},
      {"a]b:8080", "listen tcp: address a]b:8080: unexpected ']' in address", Errc::Syntax},
      {"[a[b]:8080", "listen tcp: address [a[b]:8080: unexpected '[' in address", Errc::Syntax},
  };
  for (const auto& tc : cases) {
    Server server(helloRoutes(), {.address = tc.address});
    Error err = server.ListenAndServe();
    ASSERT_TRUE(err) << tc.address;
    if (tc.message.back() == '*') {
      EXPECT_THAT(err.message(), ::testing::StartsWith(tc.message.substr(0, tc.message.size() - 1)))
          << tc.address;
    } else {
      EXPECT_EQ(err.message(), tc.message) << tc.address;
    }
    EXPECT_EQ(err.code(), tc.code) << tc.address;
    EXPECT_EQ(err.message().find('\n'), std::string::npos);
    EXPECT_EQ(server.port(), 0) << tc.address;
    // Listen alone fails the same way, and may be asked again.
    Server listening(helloRoutes(), {.address = tc.address});
    for (int attempt = 0; attempt < 2; ++attempt) {
      Error listenErr = listening.Listen();
      EXPECT_EQ(listenErr.message(), err.message()) << tc.address;
      EXPECT_EQ(listenErr.code(), tc.code) << tc.address;
      EXPECT_EQ(listening.port(), 0) << tc.address;
    }
  }
}

// Listen binds without serving; ListenAndServe then serves on that very socket, also the
// connections that arrived in between.
TEST(Listen, ThenListenAndServeServesThatSocket) {
  Server server(helloRoutes(), {.address = "127.0.0.1:0"});
  ASSERT_FALSE(server.Listen());
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(server.Listen().message(), "http: server already listening");
  EXPECT_EQ(server.port(), port);
  RawClient early(port);
  ASSERT_TRUE(early.send(request("GET", "/hello")));

  auto served = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  auto r = early.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(server.port(), port);
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(served.get().is(Errc::ServerClosed));
}

// A server told to shut down between Listen and ListenAndServe serves nothing and lets the port go.
TEST(Shutdown, BetweenListenAndServeReleasesThePort) {
  auto server = std::make_unique<Server>(helloRoutes(), ServerOptions{.address = "127.0.0.1:0"});
  ASSERT_FALSE(server->Listen());
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  EXPECT_FALSE(server->Shutdown(std::chrono::steady_clock::now()));
  EXPECT_TRUE(server->ListenAndServe().is(Errc::ServerClosed));
  EXPECT_TRUE(server->Listen().is(Errc::ServerClosed));
  Server again(helloRoutes(), {.address = address});
  EXPECT_FALSE(again.Listen()) << address;
}

TEST(Listen, BracketedIpv6Loopback) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool available = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (probe >= 0) ::close(probe);
  if (!available) GTEST_SKIP() << "no IPv6 loopback here";

  testing::RunningServer server(helloRoutes(), {.address = "[::1]:0"});
  ASSERT_NE(server.port(), 0);
  RawClient c(server.port(), "::1");
  ASSERT_TRUE(c.connected());
  auto r = c.roundTrip(request("GET", "/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // And only there: the IPv4 loopback is not listening on that port.
  RawClient v4(server.port());
  EXPECT_FALSE(v4.connected() && v4.roundTrip(request("GET", "/hello")));
}

TEST(Timeouts, ReadTimeoutDropsSlowClientsOnly) {
  testing::RunningServer server(helloRoutes(), {.address = "127.0.0.1:0", .readTimeout = 300ms});
  RawClient partial(server.port());  // starts a request and never finishes it
  ASSERT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  RawClient idle(server.port());  // one request, then silence on a kept-alive connection
  ASSERT_TRUE(idle.roundTrip(request("GET", "/hello")));

  // Meanwhile a brisk client is served, on fresh connections and on a kept one.
  RawClient brisk(server.port());
  for (int i = 0; i < 20; ++i) {
    auto r = brisk.roundTrip(request("GET", "/hello"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_TRUE(partial.closedByPeer());
  EXPECT_TRUE(partial.pending().empty());  // dropped without an answer
  EXPECT_TRUE(idle.closedByPeer());
  RawClient after(server.port());
  EXPECT_TRUE(after.roundTrip(request("GET", "/hello")));
}

TEST(Timeouts, WriteTimeoutDropsAClientThatStopsReading) {
  Router r = helloRoutes();
  r.handle("/huge", [](const Request&, Response& res) { res.body.assign(64 << 20, 'h'); });
  testing::RunningServer server(std::move(r), {.address = "127.0.0.1:0", .writeTimeout = 200ms});
  RawClient stalled(server.port());
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stalled.send(request("GET", "/huge")));  // and never reads the answer
  RawClient other(server.port());
  auto ok = other.roundTrip(request("GET", "/hello"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "hello");
  other.close();
  // The stalled answer can never complete, so a clean shutdown means the time-out ended it.
  Error err = server.server().Shutdown(std::chrono::steady_clock::now() + 30s);
  EXPECT_FALSE(err) << err.message();
}

// The sweep looks at every live connection while connections end on other threads: one that
// ends while the sweep looks must not end under the sweep's lock.
TEST(Timeouts, SweepsWhileConnectionsComeAndGo) {
  // The shortest time-out the sweep period allows, so that sweeps come every few milliseconds.
  testing::RunningServer server(helloRoutes(),
                                {.address = "127.0.0.1:0", .readTimeout = 40ms, .threads = 2});
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  constexpr int kClients = 4;
  constexpr int kConnections = 1500;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kConnections; ++i) {
        RawClient client(server.port());
        auto r = client.roundTrip(request("GET", "/hello"));
        if (r && r->body == "hello") ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kConnections);
  RawClient after(server.port());
  EXPECT_TRUE(after.roundTrip(request("GET", "/hello")));
}

TEST(Concurrency, ManyKeepAliveClients) {
  testing::RunningServer server(helloRoutes(), {.address = "127.0.0.1:0", .threads = 4});
  constexpr int kClients = 64;
  constexpr int kRequests = 100;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient client(server.port());
      for (int i = 0; i < kRequests; ++i) {
        std::string id = std::to_string(c) + "-" + std::to_string(i);
        auto r = client.roundTrip(request("POST", "/echo?" + id, {}, "body" + id));
        if (r && r->status == 200 && r->body == id + ":body" + id) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * kRequests);
}

TEST(Shutdown, FinishesRequestsInFlightAndClosesIdleConnections) {
  Gate gate;
  testing::RunningServer server(gatedRoutes(gate));
  RawClient idle(server.port());
  ASSERT_TRUE(idle.roundTrip(request("GET", "/hello")));
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send(request("GET", "/slow")));
  gate.waitEntered();

  auto shutdown = std::async(std::launch::async, [&] {
    return server.server().Shutdown(std::chrono::steady_clock::now() + 30s);
  });
  // The listener goes first: ListenAndServe returns while the request is still held.
  Error served = server.result();
  EXPECT_TRUE(served.is(Errc::ServerClosed)) << (served ? served.message() : "no error");
  EXPECT_EQ(served.message(), "http: Server closed");
  EXPECT_TRUE(idle.closedByPeer());
  RawClient late(server.port());
  EXPECT_FALSE(late.connected() && late.roundTrip(request("GET", "/hello")));

  gate.open();
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 100000u);
  ASSERT_NE(r->header("Connection"), nullptr);
  EXPECT_EQ(*r->header("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  Error err = shutdown.get();
  EXPECT_FALSE(err) << err.message();
}

TEST(Shutdown, DeadlineExceededWhileARequestIsHeld) {
  Gate gate;
  testing::RunningServer server(gatedRoutes(gate));
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send(request("GET", "/slow")));
  gate.waitEntered();
  Error err = server.server().Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_TRUE(err.is(Errc::DeadlineExceeded)) << err.message();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  gate.open();
  // Shutting down again once the request is done succeeds.
  auto r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(server.server().Shutdown(std::chrono::steady_clock::now() + 30s));
}

TEST(Shutdown, SafeFromManyThreadsAtOnce) {
  testing::RunningServer server(helloRoutes());
  std::atomic<bool> stop{false};
  std::thread client([&] {
    while (!stop) {
      RawClient c(server.port());
      if (!c.connected() || !c.roundTrip(request("GET", "/hello"))) break;
    }
  });
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return server.server().Shutdown(std::chrono::steady_clock::now() + 30s);
    }));
  }
  for (auto& f : calls) {
    Error err = f.get();
    EXPECT_FALSE(err) << err.message();
  }
  stop = true;
  client.join();
  EXPECT_TRUE(server.result().is(Errc::ServerClosed));
}

TEST(Shutdown, BeforeListenAndServeOpensNothing) {
  Server server(helloRoutes(), {.address = "127.0.0.1:0"});
  EXPECT_FALSE(server.Shutdown(std::chrono::steady_clock::now()));
  Error err = server.ListenAndServe();
  EXPECT_TRUE(err.is(Errc::ServerClosed)) << err.message();
  EXPECT_EQ(server.port(), 0);
}

TEST(Shutdown, DestructorStopsABusyServer) {
  Gate gate;
  auto server = std::make_unique<testing::RunningServer>(gatedRoutes(gate));
  RawClient busy(server->port());
  ASSERT_TRUE(busy.send(request("GET", "/slow")));
  gate.waitEntered();
  std::thread release([&] {
    // The held handler must be let go for its thread to be joined.
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  server.reset();
  release.join();
  EXPECT_TRUE(busy.closedByPeer() || busy.read());
}

// Two servers on one runtime: one goes, with a connection idle and one half-sent, while the
// runtime and the other serve on.
TEST(SharedRuntime, AServerGoesWhileTheOtherServesOn) {
  auto runtime = std::make_shared<Runtime>(2);
  auto first = std::make_unique<Server>(helloRoutes(), ServerOptions{"127.0.0.1:0"}, runtime);
  Server second(helloRoutes(), ServerOptions{"127.0.0.1:0"}, runtime);
  std::promise<Error> firstEnded;
  ASSERT_FALSE(first->Serve([&firstEnded](Error err) { firstEnded.set_value(std::move(err)); }));
  ASSERT_FALSE(second.Serve(nullptr));

  RawClient idle(first->port());
  auto answered = idle.roundTrip(request("GET", "/hello"));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "hello");
  RawClient halfSent(first->port());
  ASSERT_TRUE(halfSent.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
  RawClient other(second.port());
  ASSERT_TRUE(other.roundTrip(request("GET", "/hello")));

  first.reset();
  EXPECT_TRUE(firstEnded.get_future().get().is(Errc::ServerClosed));
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(halfSent.closedByPeer());
  auto again = other.roundTrip(request("GET", "/echo?x"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "x:");
  RawClient fresh(second.port());
  EXPECT_TRUE(fresh.roundTrip(request("GET", "/hello")));
}

}  // namespace
}  // namespace vcam::http
