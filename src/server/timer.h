#pragma once
// One thread that runs many delayed callbacks, so that a flood of moves costs a heap entry each and
// never a thread. Callbacks still pending when the service is destroyed are dropped, not run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vcam {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  TimerService() = default;
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs `callback` on the timer thread once `delay` has passed. Never blocks on the callback.
  void after(Clock::duration delay, std::function<void()> callback);

  // Timers waiting to fire; for tests and benchmarks.
  std::size_t pending() const;

 private:
  struct Entry {
    Clock::time_point due;
    unsigned long long order;  // keeps timers with the same deadline in the order they were set
    std::function<void()> callback;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  unsigned long long nextOrder_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started with the first timer
};

}  // namespace vcam
