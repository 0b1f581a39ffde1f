#pragma once
// Waiting for a condition a test caused, without measuring how long it takes.

#include <chrono>
#include <thread>

namespace vcam::testing {

// Polls `condition` until it holds, and says whether it did. The limit is only a backstop for a
// slow or loaded machine; what the caller waits for comes in well under a second.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vcam::testing
