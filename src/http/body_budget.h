#pragma once
// The request-body bytes a server's connections hold at once, and one body's share of them. Each
// body is bounded on its own (kMaxBodySize); this bounds their sum, so that many connections each
// sending a large body cannot take the machine's memory between them.

#include "http/net.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include <boost/system/error_code.hpp>

namespace vcam::http {

// What reading a body fails with when its next bytes would pass the server's bound.
inline error_code bodyBudgetExceeded() {
  return boost::system::errc::make_error_code(boost::system::errc::no_buffer_space);
}

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}

  // Takes n more bytes; false, taking none, when that would pass the bound.
  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // Whether n more bytes fit now; a hint only, as others may take them first.
  bool room(std::size_t n) const { return n <= limit_ - held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The bytes one body has taken, given back when it is dropped or reset: whoever holds the body's
// storage holds this beside it.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(BodyBudget& budget) : budget_(&budget) {}
  BodyHold(BodyHold&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyHold& operator=(BodyHold&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { release(); }

  // Room for n more bytes of the body; always there without a budget.
  bool grow(std::size_t n) {
    if (budget_ == nullptr) return true;
    if (!budget_->take(n)) return false;
    bytes_ += n;
    return true;
  }

 private:
  void release() {
    if (budget_ != nullptr && bytes_ != 0) budget_->give(bytes_);
    bytes_ = 0;
  }

  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace vcam::http
