// The cap on open connections that the HTTP share of the descriptor budget sets: idle
// connections make room for a new client, busy ones are never cut, and only when every
// connection is busy is a new one refused.

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/running_server.h"
#include "http/server.h"
#include "runtime/descriptors.h"
#include "support/descriptor_limit.h"

namespace vcam::http {
namespace {

using testing::RawClient;
using testing::request;

// With a soft limit of 64 descriptors, 32 are kept for the process and a quarter of the rest
// for RTSP: 24 connections.
constexpr rlim_t kLimit = 64;
const std::size_t kCap = DescriptorBudget(kLimit).share(Surface::Http);

class ConnectionCap : public ::testing::Test {
 protected:
  void SetUp() override {
    Router routes;
    routes.handle("/echo", [](const Request& req, Response& res) { res.body = req.body; });
    bool lowered = false;
    server = testing::underDescriptorLimit(kLimit, lowered, [&] {
      return std::make_unique<testing::RunningServer>(std::move(routes));
    });
    ASSERT_TRUE(lowered);
    ASSERT_NE(server->port(), 0);
  }

  std::unique_ptr<RawClient> connect() { return std::make_unique<RawClient>(server->port()); }

  bool answers(RawClient& c) {
    auto r = c.roundTrip(request("POST", "/echo", {}, "ping"));
    return r && r->status == 200 && r->body == "ping";
  }

  std::unique_ptr<testing::RunningServer> server;
};

TEST_F(ConnectionCap, IdleConnectionsMakeRoomOldestFirst) {
  std::vector<std::unique_ptr<RawClient>> silent, kept;
  for (std::size_t i = 0; i < kCap / 2; ++i) silent.push_back(connect());
  // Answered in turn, so every connection before them has been taken in as well.
  for (std::size_t i = silent.size(); i < kCap; ++i) {
    kept.push_back(connect());
    ASSERT_TRUE(answers(*kept.back())) << i;
  }
  // At the cap: each newcomer is answered, and a connection that never sent anything goes first.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (std::size_t i = 0; i < 4; ++i) {
    newcomers.push_back(connect());
    EXPECT_TRUE(answers(*newcomers.back())) << i;
  }
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(silent[i]->closedByPeer()) << i;
  // The keep-alive clients that were served recently are still there.
  EXPECT_TRUE(answers(*kept.front()));
  EXPECT_TRUE(answers(*kept.back()));
}

TEST_F(ConnectionCap, BusyConnectionsAreKeptAndANewcomerRefused) {
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> busy;
  for (std::size_t i = 0; i < kCap; ++i) {
    busy.push_back(connect());
    // The interim answer shows the server holds the head and waits for the body.
    auto interim = busy.back()->roundTrip(head);
    ASSERT_TRUE(interim) << i;
    ASSERT_EQ(interim->status, 100) << i;
  }
  auto refused = connect();
  refused->send(request("POST", "/echo", {}, "ping"));  // may fail: the close can come first
  EXPECT_TRUE(refused->closedByPeer());
  EXPECT_EQ(refused->pending(), "");

  // The busy ones were not cut: one finishes its request, and once idle makes room again.
  ASSERT_TRUE(busy.front()->send("hello"));
  auto r = busy.front()->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  // The server counts the connection idle once it has finished writing the answer, which can be
  // a moment after the client has read it (slow under the sanitizers): a newcomer refused before
  // then may try again.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto next = connect();
    answered = answers(*next);
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(busy.front()->closedByPeer());
  for (std::size_t i = 1; i < busy.size(); ++i) {
    ASSERT_TRUE(busy[i]->send("world")) << i;
    auto done = busy[i]->read();
    ASSERT_TRUE(done) << i;
    EXPECT_EQ(done->body, "world") << i;
  }
}

}  // namespace
}  // namespace vcam::http
