#pragma once
// The device's timers: one asio steady_timer on an io_context of the server's own, run by one
// thread that starts with the first timer or executor(). Pending callbacks wait in a heap and the
// steady_timer is armed for the earliest, so a flood of moves costs a heap entry each, never a
// thread or an asio timer apiece. stop() ends the thread and drops every pending callback without
// running it; the server calls it before any state a callback touches goes away.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vcam {

class Timers {
 public:
  using Clock = std::chrono::steady_clock;

  Timers() = default;
  ~Timers() { stop(); }
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `callback` on the timer thread once `delay` has passed; never cancelled. Callbacks with
  // the same deadline run in the order they were set. Does nothing after stop().
  void after(Clock::duration delay, std::function<void()> callback);

  // The timer thread's io_context, for objects that keep steady_timers of their own: the thread
  // starts now, and runs their handlers until stop().
  boost::asio::any_io_executor executor();

  // Callbacks set and not yet run; for tests and benchmarks.
  std::size_t pending() const;

  void stop();

 private:
  struct Entry {
    Clock::time_point due;
    unsigned long long order;
    std::function<void()> callback;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void start();  // under mutex_: the thread, once
  void arm();    // on the timer thread: wait for the earliest entry
  void fire(boost::system::error_code ec);

  boost::asio::io_context io_{1};
  boost::asio::steady_timer timer_{io_};  // touched only on the timer thread
  mutable std::mutex mutex_;              // guards the heap and the thread's start and stop
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  unsigned long long nextOrder_ = 0;
  std::optional<WorkGuard> work_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vcam
