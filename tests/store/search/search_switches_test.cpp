/*
 * Covers the text forms of the search switches and log lists, and the semaphore that hands out
 * search permits. The switch and list tests are pure string checks. The semaphore tests use real
 * threads and rely on permits being returned by destruction, so scopes and join order decide what
 * they observe.
 */
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/search/search_log.h"
#include "store/search/search_semaphore.h"
#include "support/eventually.h"

namespace papyrel::store::search {
namespace {

TEST(SearchSwitches, DiagnosticSwitchValues) {
  for (const char* on : {"1", "true", "TRUE", " yes ", "Yes"}) EXPECT_TRUE(switch_value_on(on)) << on;
  for (const char* off : {"", "0", "on", "2", "y", "false"}) EXPECT_FALSE(switch_value_on(off)) << off;
}

TEST(SearchSwitches, CandidateCacheSwitch) {
  EXPECT_TRUE(candidate_cache_switch_value(nullptr));
  // Only a whole recognised word turns the cache off, so "00", "no" and the empty string leave it
  // on.
  for (const char* on : {"1", "yes", "On", "00", "no", ""}) EXPECT_TRUE(candidate_cache_switch_value(on)) << on;
  for (const char* off : {"0", "false", "FALSE", " off ", "Off", "\t0\n"})
    EXPECT_FALSE(candidate_cache_switch_value(off)) << off;
}

TEST(SearchSwitches, ListForms) {
  EXPECT_EQ(format_name_list({"a", "b\"c"}), "[\"a\", \"b\\\"c\"]");
  EXPECT_EQ(format_name_list({}), "[]");
  EXPECT_EQ(format_count_list({10, 0, 7}), "[10, 0, 7]");
}

TEST(SearchSemaphore, ThreePermitsGrantedInArrivalOrder) {
  FifoSemaphore sem(3);
  std::vector<FifoSemaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(sem.acquire());
  EXPECT_EQ(sem.available(), 0u);

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      // The permit outlives the lock and the push, so the next waiter cannot record before this
      // one has.
      auto permit = sem.acquire();
      std::lock_guard lock(m);
      order.push_back(i);
    });
    // Each waiter takes its ticket before the next one starts.
    EXPECT_TRUE(testing::eventually([&] { return sem.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());  // a fourth (and fifth...) caller waits
  }
  // One permit passes through the waiters one at a time, so they record in the order served.
  held.pop_back();
  // Join before clearing: freeing the other two permits earlier would let waiters run side by side
  // and record out of order.
  for (auto& t : waiters) t.join();
  held.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem.available(), 3u);
}

TEST(SearchSemaphore, ReleasedPermitIsReusable) {
  auto& sem = search_semaphore();
  EXPECT_EQ(sem.available(), 3u);
  {
    auto p = sem.acquire();
    EXPECT_EQ(sem.available(), 2u);
  }
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace papyrel::store::search
