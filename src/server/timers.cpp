#include "server/timers.h"

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace vcam {

void Timers::after(Clock::duration delay, std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!thread_.joinable()) {
      work_.emplace(io_.get_executor());
      thread_ = std::thread([this] { io_.run(); });
    }
    pending_.fetch_add(1, std::memory_order_relaxed);
  }
  // The wait holds its own timer; dropping the wait unrun (at stop) frees both.
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
  timer->async_wait([this, timer, callback = std::move(callback)](boost::system::error_code ec) {
    pending_.fetch_sub(1, std::memory_order_relaxed);
    if (!ec) callback();
  });
}

void Timers::stop() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vcam
