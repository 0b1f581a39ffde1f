// The RTSP front without GStreamer: a stand-in backend that echoes what it is sent shows that the
// relay carries bytes both ways, tells the backend who the client is, ends both sides together
// and lets go of everything on close, from many clients at once.

#include "video/rtsp_front.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/descriptors.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/serving.h"
#include "video/rtsp_client.h"

namespace vcam::video {
namespace {

using testing::eventually;
using testing::RtspConnection;

// Echoes every adopted connection's bytes back, on one thread; remembers who each client was and
// which connections the front ended.
class EchoBackend {
 public:
  EchoBackend() : thread_([this] { run(); }) {}
  // The thread is joined before the remaining descriptors are closed, so run cannot be polling or
  // reading one of them at that point. Its short waits keep the join brief.
  ~EchoBackend() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& [fd, peer] : open_) ::close(fd);
  }
  // Takes over the descriptor: from here on this class closes it, in run, hangUpAll or the
  // destructor. The lock is needed because run reads the same map on its own thread.
  void adopt(int fd, const std::string& ip, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    open_[fd] = ip + ":" + std::to_string(port);
    peers_.push_back(open_[fd]);
  }
  // Ends every connection from this side, as GStreamer does when it is done with a client.
  void hangUpAll() {
    // Closing and clearing under one lock means that run, which looks each descriptor up again
    // after its poll, skips those ended here.
    std::lock_guard lock(mutex_);
    for (auto& [fd, peer] : open_) ::close(fd);
    open_.clear();
  }
  std::size_t open() {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  std::vector<std::string> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds;
      {
        std::lock_guard lock(mutex_);
        // The descriptors are copied so that the lock is free during poll; otherwise adopt and the
        // accessors would have to wait for it.
        for (auto& [fd, peer] : open_) fds.push_back({fd, POLLIN, 0});
      }
      // The 10 ms limit lets the loop notice stop_ and newly adopted connections even when no
      // client sends anything.
      if (fds.empty() || ::poll(fds.data(), fds.size(), 10) <= 0) {
        if (fds.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lock(mutex_);
      for (const pollfd& p : fds) {
        // The map may have changed since the copy was made, so a descriptor that is no longer in
        // it must not be read or closed a second time.
        if (!p.revents || !open_.contains(p.fd)) continue;
        char buffer[16384];
        // MSG_DONTWAIT matters because the lock is held here: a read that blocked would stall
        // adopt and hangUpAll as well. With nothing to read, the connection simply stays open.
        const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          ::send(p.fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(p.fd);
          // Erasing is fine inside this loop, since it walks the copied list and not the map.
          open_.erase(p.fd);
        }
      }
    }
  }

  std::mutex mutex_;
  std::map<int, std::string> open_;
  // In order of adoption; entries stay after their connection has ended, so a test can still ask
  // who was there.
  std::vector<std::string> peers_;
  std::atomic<bool> stop_{false};
  // Declared last because members are initialized in this order: run uses the mutex, the map and
  // stop_ as soon as the thread starts.
  std::thread thread_;
};

class Front : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(front.listen("127.0.0.1", testing::freePort())); }
  void TearDown() override { front.close(); }

  // One request through the front and its echo: the bytes that came back.
  static std::string echoed(RtspConnection& c, const std::string& text) {
    if (::send(c.fd(), text.data(), text.size(), MSG_NOSIGNAL) < 0) return "";
    std::string back;
    char buffer[4096];
    // The echo may arrive in pieces, so this reads until as many bytes are back as were sent. A
    // connection that ends early gives a shorter text, which then fails the caller's comparison.
    while (back.size() < text.size()) {
      const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      back.append(buffer, static_cast<std::size_t>(n));
    }
    return back;
  }

  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);
  EchoBackend backend;
  // Declared after backend and so destroyed before it, as its callback hands connections to
  // backend.
  RtspFront front{
      runtime, "Test Camera", std::chrono::seconds(5), 64,
      [this](int fd, const std::string& ip, std::uint16_t port) { backend.adopt(fd, ip, port); }};
};

const std::string kOptions = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";

TEST_F(Front, RelaysBothWaysAndNamesTheClientToTheBackend) {
  RtspConnection c(front.port());
  // The completed echo proves that the backend has adopted the connection, so its peers can be
  // read below without waiting.
  EXPECT_EQ(echoed(c, kOptions), kOptions);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  ASSERT_EQ(backend.peers().size(), 1u);
  // The client's own local port is what the backend must have been told, not a port belonging to
  // the relay.
  EXPECT_EQ(backend.peers()[0], "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(front.connections(), 1u);
}

TEST_F(Front, ManyClientsAtOnceEachGetTheirOwnBytes) {
  std::vector<std::thread> clients;
  std::atomic<int> right{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      RtspConnection c(front.port());
      for (int i = 0; i < 20; ++i) {
        // The CSeq is different for each request of the test, for example 307 for client 3 and its
        // request 7, so bytes delivered to the wrong client would not compare equal.
        const std::string text =
            "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(t * 100 + i) + "\r\n\r\n";
        if (echoed(c, text) == text) ++right;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(right.load(), 8 * 20);
}

TEST_F(Front, ARefusalEndsTheBackendsSideAndTellsTheClient) {
  RtspConnection c(front.port());
  ASSERT_EQ(echoed(c, kOptions), kOptions);
  ASSERT_EQ(backend.open(), 1u);
  const std::string big = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 5000\r\n\r\n";
  ASSERT_GT(::send(c.fd(), big.data(), big.size(), MSG_NOSIGNAL), 0);
  std::string answer;
  char buffer[4096];
  // Reads until the connection ends, so the comparison below covers everything the client was sent
  // after the refused request.
  for (ssize_t n; (n = ::recv(c.fd(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(answer,
            "RTSP/1.0 413 Request Entity Too Large\r\nCSeq: 9\r\nServer: Test Camera\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return backend.open() == 0; }));
  EXPECT_TRUE(eventually([&] { return front.connections() == 0; }));
}

TEST_F(Front, TheBackendHangingUpEndsTheClient) {
  RtspConnection c(front.port());
  ASSERT_EQ(echoed(c, kOptions), kOptions);
  backend.hangUpAll();
  EXPECT_TRUE(c.closedByServer());
  EXPECT_TRUE(eventually([&] { return front.connections() == 0; }));
}

TEST_F(Front, CloseEndsEveryConnectionAndHoldsNothing) {
  std::vector<std::unique_ptr<RtspConnection>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RtspConnection>(front.port()));
    ASSERT_EQ(echoed(*clients.back(), kOptions), kOptions);
  }
  front.close();
  // Checked at once, without eventually: close must have let go of its connections by the time it
  // returns.
  EXPECT_EQ(front.connections(), 0u);
  EXPECT_EQ(front.port(), 0);
  EXPECT_EQ(runtime->descriptors().used(Surface::Rtsp), 0u);
  for (auto& c : clients) EXPECT_TRUE(c->closedByServer());
  front.close();  // again: nothing to do
}

}  // namespace
}  // namespace vcam::video
