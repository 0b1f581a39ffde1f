#include "server/timer.h"

namespace vcam {

TimerService::~TimerService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TimerService::after(Clock::duration delay, std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push(Entry{Clock::now() + delay, nextOrder_++, std::move(callback)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

std::size_t TimerService::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void TimerService::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto due = queue_.top().due;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    auto callback = std::move(const_cast<Entry&>(queue_.top()).callback);
    queue_.pop();
    // The callback takes locks of its own; never hold ours while it runs.
    lock.unlock();
    callback();
    lock.lock();
  }
}

}  // namespace vcam
