#pragma once
// An answer document written on its first request and then sent as it is (Outcome::Prepared),
// until what it shows changes: a camera nobody lists costs nothing for it, and starting a
// fleet writes none.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "soap/handler.h"

namespace vcam::soap {

class PreparedAnswer {
 public:
  // The document; `write` gives the response record when there is none yet. Concurrent first
  // requests may each write one; all send the one kept.
  template <class Write>
  std::shared_ptr<const std::string> get(Write&& write) const {
    if (auto document = document_.load(std::memory_order_acquire)) return document;
    return keep(prepareAnswer(write()));
  }
  // For a document of state that `guard` protects: written with its shared side held through the
  // keeping, so that a change (made under the exclusive side, then drop()) never finds an older
  // document kept after it.
  template <class Write>
  std::shared_ptr<const std::string> get(std::shared_mutex& guard, Write&& write) const {
    if (auto document = document_.load(std::memory_order_acquire)) return document;
    std::shared_lock lock(guard);
    return keep(prepareAnswer(write()));
  }
  // What it shows changed: the next request writes it anew.
  void drop() { document_.store(nullptr, std::memory_order_release); }

 private:
  std::shared_ptr<const std::string> keep(std::shared_ptr<const std::string> made) const {
    std::shared_ptr<const std::string> kept;
    if (document_.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return made;
    return kept;
  }

  mutable std::atomic<std::shared_ptr<const std::string>> document_;
};

}  // namespace vcam::soap
