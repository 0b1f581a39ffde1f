#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include <boost/asio/post.hpp>

namespace vcam {

namespace {

// The cores this process may run on (taskset and cgroups narrow it), not all the machine has:
// more threads than cores only take turns and stretch the latency of every answer.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

}  // namespace

Runtime::Runtime(unsigned threads) {
  const unsigned n = (threads != 0 ? threads : std::clamp(usableCores(), 1u, 4u)) + 1;
  contexts_.reserve(n);
  work_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<Context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
  threads_.reserve(n);
  // The threads start with every signal blocked, so that none is taken by chance on a thread that
  // may sleep for good (an idle context); an owner that wants one thread to take some signals
  // unblocks them there (the command does so on the timer thread).
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  for (auto& context : contexts_) {
    threads_.emplace_back([&c = *context] {
      // Handlers catch their own failures; this only keeps a stray one from ending the process.
      for (;;) {
        try {
          c.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Runtime::~Runtime() { stop(); }

Runtime::Context& Runtime::nextContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % size()];
}

bool Runtime::runAndWait(std::size_t i, const std::function<void()>& work) {
  if (stopped()) return false;
  std::promise<void> done;
  auto ran = done.get_future();
  boost::asio::post(*contexts_[i], [&] {
    work();
    done.set_value();
  });
  ran.wait();
  return true;
}

void Runtime::stop() {
  std::lock_guard lock(stopMutex_);
  if (stopped_.exchange(true)) return;
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
  // The contexts stay, with the handlers still queued on them: those are destroyed, never run,
  // when the runtime is, after everything they point at has been told to let go.
}

}  // namespace vcam
