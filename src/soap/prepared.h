#pragma once
// An answer document written on its first request and then sent as it is (Outcome::Prepared),
// until what it shows changes: a camera nobody lists costs nothing for it, and starting a
// fleet writes none.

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
    if (auto document = kept()) return document;
    return keep(prepareAnswer(write()));
  }
  // For a document of state that `guard` protects: written with its shared side held through the
  // keeping, so that a change (made under the exclusive side, then drop()) never finds an older
  // document kept after it.
  template <class Write>
  std::shared_ptr<const std::string> get(std::shared_mutex& guard, Write&& write) const {
    if (auto document = kept()) return document;
    std::shared_lock lock(guard);
    return keep(prepareAnswer(write()));
  }
  // What it shows changed: the next request writes it anew.
  void drop() {
    std::lock_guard lock(mutex_);
    document_.reset();
  }

 private:
  std::shared_ptr<const std::string> kept() const {
    std::lock_guard lock(mutex_);
    return document_;
  }
  std::shared_ptr<const std::string> keep(std::shared_ptr<const std::string> made) const {
    std::lock_guard lock(mutex_);
    if (!document_) document_ = std::move(made);
    return document_;
  }

  // A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12 ends that one's load with a relaxed
  // unlock, which leaves the load's read unordered before a later store (ThreadSanitizer reports
  // it). Held for a pointer copy, the mutex costs the same two atomic operations.
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const std::string> document_;
};

}  // namespace vcam::soap
