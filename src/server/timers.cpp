#include "server/timers.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/post.hpp>

namespace vcam {

void Timers::after(Clock::duration delay, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  start();
  const Clock::time_point due = Clock::now() + delay;
  const bool earliest = queue_.empty() || due < queue_.top().due;
  queue_.push(Entry{due, nextOrder_++, std::move(callback)});
  // Only a new earliest deadline moves the timer; later ones wait their turn in the heap.
  if (earliest) boost::asio::post(io_, [this] { arm(); });
}

boost::asio::any_io_executor Timers::executor() {
  std::lock_guard lock(mutex_);
  if (!stopped_) start();
  return io_.get_executor();
}

void Timers::start() {
  if (thread_.joinable()) return;
  work_.emplace(io_.get_executor());
  // The thread takes none of the process's signals, whenever it starts (with executor(), before
  // the command has blocked them for its own sigwait): they are not the timers' to handle.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this] { io_.run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::size_t Timers::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void Timers::arm() {
  Clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return;
    due = queue_.top().due;
  }
  // Outside our lock: arming may enter the kernel, and moves must not wait for that. An earlier
  // deadline set meanwhile posts an arm() of its own.
  timer_.expires_at(due);  // cancels the wait for a later deadline, if any
  timer_.async_wait([this](boost::system::error_code ec) { fire(ec); });
}

void Timers::fire(boost::system::error_code ec) {
  if (ec) return;  // replaced by a wait for an earlier deadline
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    while (!queue_.empty() && queue_.top().due <= now) {
      due.push_back(std::move(const_cast<Entry&>(queue_.top()).callback));
      queue_.pop();
    }
  }
  // Callbacks take locks of their own; ours is never held while they run.
  for (auto& callback : due) callback();
  arm();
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
  std::lock_guard lock(mutex_);
  queue_ = {};
}

}  // namespace vcam
