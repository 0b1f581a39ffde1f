#include "runtime/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace vcam {

std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The kernel may cap the soft limit below an infinite hard one (fs.nr_open): then the limit
    // stays as it was, which still serves.
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  return DescriptorBudget::currentLimit();
}

std::size_t DescriptorBudget::currentLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= SIZE_MAX) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

DescriptorBudget::DescriptorBudget(std::size_t limit) {
  if (limit == SIZE_MAX) {
    http_.share = SIZE_MAX;
    rtsp_.share = SIZE_MAX;
    return;
  }
  const std::size_t reserve = std::max(kMinDescriptorReserve, limit / 8);
  const std::size_t budget = limit > reserve + 2 ? limit - reserve : 2;
  rtsp_.share = std::max<std::size_t>(budget / 4, 1);
  http_.share = budget - rtsp_.share;
}

bool DescriptorBudget::take(Surface s, std::size_t n) {
  Slot& sl = slot(s);
  std::size_t used = sl.used.load(std::memory_order_relaxed);
  do {
    if (n > sl.share || used > sl.share - n) return false;
  } while (!sl.used.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void DescriptorBudget::give(Surface s, std::size_t n) {
  slot(s).used.fetch_sub(n, std::memory_order_relaxed);
}

}  // namespace vcam
