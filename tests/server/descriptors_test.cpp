// The process's descriptor budget: the shares each limit gives, and take/give at the edge of a
// share, alone and from several threads at once.

#include "runtime/descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace vcam {
namespace {

TEST(DescriptorBudget, Shares) {
  struct Case {
    std::size_t limit, http, rtsp;
  };
  const Case cases[] = {
      {10, 1, 1},                      // the reserve takes all: one each is left
      {64, 24, 8},                     // 32 kept, a quarter of the rest for RTSP
      {1024, 672, 224},                // an eighth kept
      {20000, 13125, 4375},            // a quarter of the budget for RTSP
      {SIZE_MAX, SIZE_MAX, SIZE_MAX},  // unbounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    DescriptorBudget budget(c.limit);
    EXPECT_EQ(budget.share(Surface::Http), c.http);
    EXPECT_EQ(budget.share(Surface::Rtsp), c.rtsp);
    EXPECT_EQ(budget.used(Surface::Http), 0u);
    EXPECT_EQ(budget.used(Surface::Rtsp), 0u);
  }
}

TEST(DescriptorBudget, TakeAndGiveAtTheEdge) {
  DescriptorBudget budget(64);  // RTSP 8
  EXPECT_TRUE(budget.take(Surface::Rtsp, 5));
  EXPECT_FALSE(budget.take(Surface::Rtsp, 4));  // would pass the share: nothing taken
  EXPECT_EQ(budget.used(Surface::Rtsp), 5u);
  EXPECT_TRUE(budget.take(Surface::Rtsp, 3));
  EXPECT_FALSE(budget.take(Surface::Rtsp));
  EXPECT_FALSE(budget.take(Surface::Rtsp, SIZE_MAX));
  EXPECT_EQ(budget.used(Surface::Rtsp), 8u);
  // One surface at its share leaves the other's alone.
  EXPECT_TRUE(budget.take(Surface::Http, budget.share(Surface::Http)));
  budget.give(Surface::Rtsp);
  EXPECT_TRUE(budget.take(Surface::Rtsp));
  EXPECT_FALSE(budget.take(Surface::Rtsp));
  budget.give(Surface::Rtsp, 8);
  EXPECT_EQ(budget.used(Surface::Rtsp), 0u);
  EXPECT_EQ(budget.used(Surface::Http), budget.share(Surface::Http));
}

TEST(DescriptorBudget, ConcurrentTakersNeverPassTheShare) {
  DescriptorBudget budget(64);
  const std::size_t share = budget.share(Surface::Rtsp);
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads(8);
  for (auto& thread : threads) {
    thread = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!budget.take(Surface::Rtsp, 2)) continue;
        const std::size_t now = held.fetch_add(2) + 2;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(2);
        budget.give(Surface::Rtsp, 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), share);
  EXPECT_GT(most.load(), 0u);
  EXPECT_EQ(budget.used(Surface::Rtsp), 0u);
}

}  // namespace
}  // namespace vcam
