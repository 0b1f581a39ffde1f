#pragma once
// The module's snapshot thread: snapshots made one at a time, in the order they were asked for,
// off the threads that ask, with at most kMaxSnapshotsInFlight waiting or being made. One thread
// per Video, started and ended with its server. Internal to src/video.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "video/video.h"

namespace vcam::video {

class SnapshotQueue {
 public:
  using Make = std::function<Result<std::string>()>;

  SnapshotQueue() = default;
  ~SnapshotQueue() { stop(); }
  SnapshotQueue(const SnapshotQueue&) = delete;
  SnapshotQueue& operator=(const SnapshotQueue&) = delete;

  void start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  // False, and nothing called, when the queue is full. Otherwise `done` is called once: with what
  // `make` gives, on the thread; with an error at once when the queue is not running; or with an
  // error from stop() when the snapshot is still waiting then.
  bool push(Make make, SnapshotDone done) {
    {
      std::lock_guard lock(mutex_);
      if (running_) {
        if (inFlightLocked() >= kMaxSnapshotsInFlight) return false;
        waiting_.push_back({std::move(make), std::move(done)});
        wake_.notify_one();
        return true;
      }
    }
    call(done, Error("video: not started"));
    return true;
  }

  // Ends the snapshots still waiting with an error, waits for the one being made and ends the
  // thread; idempotent.
  void stop() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      dropped.swap(waiting_);
      wake_.notify_all();
    }
    for (Job& job : dropped) call(job.done, Error("video: stopped"));
    if (thread_.joinable()) thread_.join();
  }

  int inFlight() const {
    std::lock_guard lock(mutex_);
    return inFlightLocked();
  }

 private:
  struct Job {
    Make make;
    SnapshotDone done;
  };

  int inFlightLocked() const { return static_cast<int>(waiting_.size()) + (making_ ? 1 : 0); }

  // The callback's own failure (no memory for the answer) cannot be told to anyone; it must not
  // end the thread, which would end the process.
  static void call(const SnapshotDone& done, Result<std::string> jpeg) {
    try {
      done(std::move(jpeg));
    } catch (...) {
      // nothing left to tell
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !running_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      Job job = std::move(waiting_.front());
      waiting_.pop_front();
      making_ = true;
      lock.unlock();
      Result<std::string> jpeg = Error("video: no snapshot");
      try {
        jpeg = job.make();
      } catch (const std::exception& e) {
        jpeg = Error(std::string("video: ") + e.what());
      }
      call(job.done, std::move(jpeg));
      job = Job{};  // what the callback holds goes before the next one is made
      lock.lock();
      making_ = false;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool making_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace vcam::video
