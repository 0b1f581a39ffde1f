#pragma once
// Time-outs are deadlines that sessions stamp and one timer sweeps: arming a timer for every read
// and write costs more than answering the request.

#include "http/net.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include <boost/asio/steady_timer.hpp>

namespace vcam::http {

// Steady-clock nanoseconds, the unit of the stamped deadlines.
inline std::int64_t monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How often to sweep so that a deadline is missed by at most a quarter of the shortest of these
// time-outs (zero ones are none), kept between 10 and 250 ms.
std::chrono::nanoseconds sweepPeriod(std::initializer_list<std::chrono::nanoseconds> timeouts);

// Calls sweep every period on the io_context until stopped, destroyed or the io_context stops.
// start and stop run on the io_context's thread.
class DeadlineSweeper {
 public:
  DeadlineSweeper(asio::io_context& ioc, std::chrono::nanoseconds every,
                  std::function<void()> sweep);
  void start();
  // Also a sweep already due and queued does nothing.
  void stop();

 private:
  asio::steady_timer timer_;
  bool stopped_ = false;
  std::chrono::nanoseconds every_;
  std::function<void()> sweep_;
};

}  // namespace vcam::http
