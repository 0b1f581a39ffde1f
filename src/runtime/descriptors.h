#pragma once
// One budget of file descriptors for the whole process, split between the surfaces that open
// connections, so that a flood on one cannot take the descriptors another needs.
//
// The shares come from the soft RLIMIT_NOFILE:
//   reserve = max(kMinDescriptorReserve, limit / 8)  kept for the process's own: listeners, the
//             io_contexts, logs, GStreamer's pipelines and files, discovery sockets. An eighth
//             grows with the limit because GStreamer's needs grow with the streams served.
//   budget  = limit - reserve (at least 2, one for each surface)
//   rtsp    = budget / 4, at least 1: an RTSP connection holds three (the client's and both ends
//             of its loopback to GStreamer), its viewers' media sockets come from the reserve. A
//             camera alone has few such clients, but a fleet's recorder may hold one per camera,
//             and the encoded loops are shared, so the share grows with the limit.
//   http    = budget - rtsp: ONVIF clients poll, and many short connections come and go.
// An unbounded limit (RLIM_INFINITY, or one that cannot be read) gives unbounded shares.
// take and give are lock-free; a surface at its share refuses rather than waits.

#include <atomic>
#include <cstddef>

namespace vcam {

inline constexpr std::size_t kMinDescriptorReserve = 32;

enum class Surface { Http, Rtsp };

// Raises the soft RLIMIT_NOFILE to the hard limit (as far as the kernel allows); returns the
// soft limit then in force. The command calls it once at start, before anything is built; the
// library never calls it on its own (a program's limits are its own business).
std::size_t raiseDescriptorLimit();

class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit);
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  // The soft limit now; SIZE_MAX when unbounded or unreadable.
  static std::size_t currentLimit();

  // Takes n descriptors of s's share; false, with nothing taken, when that would pass it.
  bool take(Surface s, std::size_t n = 1);
  // Gives back n descriptors taken before.
  void give(Surface s, std::size_t n = 1);

  std::size_t share(Surface s) const { return slot(s).share; }
  std::size_t used(Surface s) const { return slot(s).used.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::size_t share = 0;
    std::atomic<std::size_t> used{0};
  };
  Slot& slot(Surface s) { return s == Surface::Http ? http_ : rtsp_; }
  const Slot& slot(Surface s) const { return s == Surface::Http ? http_ : rtsp_; }

  Slot http_;
  Slot rtsp_;
};

}  // namespace vcam
