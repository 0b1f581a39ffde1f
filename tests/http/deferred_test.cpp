// Answers given later: a handler defers, returns, and completes the answer from another thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/running_server.h"

namespace vcam::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;

// Completion handles the "/later" route hands over, in arrival order.
class Pending {
 public:
  void add(std::shared_ptr<Completion> c, std::string query) {
    std::lock_guard lock(mu_);
    handles_.push_back(std::move(c));
    queries_.push_back(std::move(query));
    cv_.notify_all();
  }
  // Waits for the n-th handle (counting from 1) and takes it.
  std::shared_ptr<Completion> take(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return handles_.size() >= n; });
    return std::move(handles_[n - 1]);
  }
  // The query of the n-th request, once taken.
  std::string query(std::size_t n) {
    std::lock_guard lock(mu_);
    return queries_[n - 1];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Completion>> handles_;
  std::vector<std::string> queries_;
};

Router deferringRoutes(Pending& pending) {
  Router r;
  r.handle("/now", [](const Request&, Response& res) { res.body = "now"; });
  r.handle("/later", [&pending](const Request& req, Response& res) {
    auto handle = res.defer();
    ASSERT_TRUE(handle);
    pending.add(std::move(handle), req.query);
  });
  return r;
}

Response answer(std::string body) {
  Response r;
  r.body = std::move(body);
  return r;
}

TEST(DeferredAnswer, CompletedFromAnotherThreadInTheConnectionsOrder) {
  Pending pending;
  testing::RunningServer server(deferringRoutes(pending));
  RawClient c(server.port());
  // Pipelined: the second answer waits for the first, which waits for its completion.
  ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\nGET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::shared_ptr<Completion> handle = pending.take(1);
  std::thread([handle] {
    handle->complete(answer("late"));
    handle->complete(answer("twice"));  // only the first call counts
  }).join();
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "late");
  EXPECT_EQ(second->body, "now");
  EXPECT_EQ(first->header("Connection"), nullptr);  // kept alive as usual
}

TEST(DeferredAnswer, WaitingExchangesHoldNoWorker) {
  Pending pending;
  testing::RunningServer server(deferringRoutes(pending));
  // Far more waiting exchanges than the server has threads.
  constexpr std::size_t kWaiting = 64;
  std::vector<RawClient> waiting;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    waiting.emplace_back(server.port());
    ASSERT_TRUE(
        waiting.back().send("GET /later?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::vector<std::shared_ptr<Completion>> handles;
  for (std::size_t i = 1; i <= kWaiting; ++i) handles.push_back(pending.take(i));
  RawClient other(server.port());
  auto now = other.roundTrip("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->body, "now");
  // Each answer names the request it answers, whatever order the handles came in.
  for (std::size_t i = 0; i < kWaiting; ++i) handles[i]->complete(answer(pending.query(i + 1)));
  for (std::size_t i = 0; i < kWaiting; ++i) {
    auto r = waiting[i].read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(i));
  }
}

TEST(DeferredAnswer, AGoneConnectionOrADroppedHandleEndsQuietly) {
  Pending pending;
  testing::RunningServer server(deferringRoutes(pending));
  {
    RawClient gone(server.port());
    ASSERT_TRUE(gone.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    pending.take(1);            // taken and dropped unanswered
    EXPECT_FALSE(gone.read());  // the connection closes
  }
  {
    RawClient gone(server.port());
    ASSERT_TRUE(gone.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::shared_ptr<Completion> handle = pending.take(2);
    gone.close();
    handle->complete(answer("nobody hears this"));
  }
  RawClient c(server.port());
  auto r = c.roundTrip("GET /now HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "now");
}

TEST(DeferredAnswer, ShutdownWaitsForTheOwnersAnswerAndClosesAfterIt) {
  Pending pending;
  testing::RunningServer server(deferringRoutes(pending));
  RawClient c(server.port());
  ASSERT_TRUE(c.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::shared_ptr<Completion> handle = pending.take(1);
  std::thread stopper(
      [&] { EXPECT_FALSE(server.server().Shutdown(std::chrono::steady_clock::now() + 10s)); });
  // Once the listener is closed the shutdown is under way; the owner then answers, as the event
  // service does with its waiting pulls.
  while (RawClient(server.port()).connected()) std::this_thread::yield();
  handle->complete(answer("bye"));
  auto r = c.read();
  stopper.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "bye");
  ASSERT_NE(r->header("Connection"), nullptr);
  EXPECT_EQ(*r->header("Connection"), "close");
}

TEST(DeferredAnswer, NoHandleWithoutAConnection) {
  Response r;
  EXPECT_EQ(r.defer(), nullptr);
  EXPECT_FALSE(r.deferred());
}

}  // namespace
}  // namespace vcam::http
