#include "http/deadline_sweeper.h"

#include <algorithm>

namespace vcam::http {

std::chrono::nanoseconds sweepPeriod(std::initializer_list<std::chrono::nanoseconds> timeouts) {
  std::chrono::nanoseconds shortest = std::chrono::nanoseconds::max();
  for (auto t : timeouts)
    if (t.count() > 0) shortest = std::min(shortest, t);
  return std::clamp<std::chrono::nanoseconds>(shortest / 4, std::chrono::milliseconds(10),
                                              std::chrono::milliseconds(250));
}

DeadlineSweeper::DeadlineSweeper(asio::io_context& ioc, std::chrono::nanoseconds every,
                                 std::function<void()> sweep)
    : timer_(ioc), every_(every), sweep_(std::move(sweep)) {}

void DeadlineSweeper::start() {
  timer_.expires_after(every_);
  timer_.async_wait([this](const error_code& ec) {
    if (ec || stopped_) return;
    sweep_();
    start();
  });
}

void DeadlineSweeper::stop() {
  stopped_ = true;
  timer_.cancel();
}

}  // namespace vcam::http
