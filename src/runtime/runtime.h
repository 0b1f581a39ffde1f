#pragma once
// The runtime that serves: a few io_contexts for connections and one for timers, each run by a
// thread of its own from construction until stop(). Connections are spread over the I/O contexts
// in turn; the services' timers run on the timer context, where they never wait behind a
// connection's work, nor it behind them. Many servers may share one runtime, and with it one
// budget of descriptors (runtime/descriptors.h), read from the limit when the runtime is made.
//
// Teardown rule, which every owner relies on:
//   1. A network front (listener and sessions) is closed while the runtime still runs, so that
//      its handlers can see the close and let go of what they hold.
//   2. stop() then ends and joins every thread, before any state a handler touches is destroyed;
//      pending handlers are never run after it.
//   3. A timer handler returns at once on operation_aborted: a timer's destruction or cancel
//      completes its wait with that code, and the handler must not touch its owner then.
// stop() is idempotent and must not be called from one of the runtime's own threads.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/descriptors.h"

namespace vcam {

class Runtime {
 public:
  using Context = boost::asio::io_context;
  using Executor = Context::executor_type;

  // `threads` I/O contexts and threads, zero: one per usable core, from 1 to 4; and the timers'.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The I/O contexts; the first also holds listeners, the last discovery.
  std::size_t size() const { return contexts_.size() - 1; }
  Context& context(std::size_t i) { return *contexts_[i]; }

  // The context timers and other work of the services run on.
  Executor executor() { return contexts_.back()->get_executor(); }

  // The I/O context for a new connection: each in turn. Safe from any thread.
  Context& nextContext();

  // Runs `work` on I/O context `i` and returns once it has run; false, without running it, once
  // the runtime is stopped. Not from a runtime thread, nor while the runtime is being stopped.
  bool runAndWait(std::size_t i, const std::function<void()>& work);

  // The process's descriptors, shared by every server on this runtime.
  DescriptorBudget& descriptors() { return descriptors_; }

  bool stopped() const { return stopped_.load(); }
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<Executor>;

  // Before the contexts: the sessions still held by their pending handlers give their
  // descriptors back as the contexts are destroyed.
  DescriptorBudget descriptors_{DescriptorBudget::currentLimit()};

  // One io_context per thread, each run by its own: threads sharing one context contend for its
  // queue on every read and write, and stop scaling past two cores. No context is ever run by a
  // second thread: that is what serialises each session. The I/O contexts first, the timers' last.
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex stopMutex_;  // one stop at a time; later ones wait for the first to finish
};

}  // namespace vcam
