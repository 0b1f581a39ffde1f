#pragma once
// Builds something under a lower soft descriptor limit, then restores the limit: a runtime reads
// its descriptor budget from the limit as it is made, while the test's own clients go on opening
// descriptors under the usual one.

#include <sys/resource.h>

#include <utility>

namespace vcam::testing {

// What `make` returns, made while the soft limit is `limit`; false in `lowered` when the limit
// could not be lowered that far (the result is then made under the usual limit).
template <class Make>
auto underDescriptorLimit(rlim_t limit, bool& lowered, Make&& make) {
  rlimit saved{};
  lowered = getrlimit(RLIMIT_NOFILE, &saved) == 0 && saved.rlim_cur >= 4 * limit;
  rlimit low = saved;
  low.rlim_cur = limit;
  if (lowered) lowered = setrlimit(RLIMIT_NOFILE, &low) == 0;
  auto made = std::forward<Make>(make)();
  if (lowered) setrlimit(RLIMIT_NOFILE, &saved);
  return made;
}

}  // namespace vcam::testing
