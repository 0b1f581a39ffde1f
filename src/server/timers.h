#pragma once
// The device's timers: asio steady_timers on an io_context of the server's own, run by one thread
// that starts with the first timer, so a flood of moves costs a timer each and never a thread.
// stop() ends the thread and drops every timer still pending without running it; the server calls
// it before any state a timer touches goes away.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vcam {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  Timers() = default;
  ~Timers() { stop(); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `callback` on the timer thread once `delay` has passed; never cancelled. Does nothing
  // after stop().
  void after(Clock::duration delay, std::function<void()> callback);

  // Timers set and not yet fired; for tests and benchmarks.
  std::size_t pending() const { return pending_.load(std::memory_order_relaxed); }

  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  boost::asio::io_context io_{1};
  std::mutex mutex_;  // guards starting and stopping the thread
  std::optional<WorkGuard> work_;
  std::thread thread_;
  bool stopped_ = false;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace vcam
