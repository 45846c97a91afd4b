#include "goutils/chanx/chanx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace goutils::chanx {
namespace {

TEST(BoundedQueueTest, KeepsOrderAndDrainsAfterClose) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  q.Close();
  EXPECT_FALSE(q.Send(3));
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

// The pattern of the upload workflow: more senders than room, a closer that waits on the
// counter, and one collector that must see every value exactly once.
TEST(BoundedQueueTest, MoreSendersThanCapacityAllArrive) {
  constexpr int kSenders = 40;
  BoundedQueue<int> q(6);
  WaitGroup wg;
  std::vector<std::thread> tasks;
  wg.Add(kSenders);
  for (int i = 0; i < kSenders; ++i) {
    tasks.emplace_back([&, i] {
      EXPECT_TRUE(q.Send(i));
      wg.Done();
    });
  }
  std::thread closer([&] {
    wg.Wait();
    q.Close();
  });
  std::vector<int> got;
  while (auto v = q.Receive()) got.push_back(*v);
  for (auto& t : tasks) t.join();
  closer.join();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), static_cast<size_t>(kSenders));
  for (int i = 0; i < kSenders; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedQueueTest, CloseWakesBlockedSender) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::atomic<bool> result{true};
  std::thread sender([&] { result = q.Send(2); });  // blocks: the queue is full
  q.Close();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(WaitGroupTest, WaitReturnsAtZero) {
  WaitGroup wg;
  wg.Wait();  // nothing outstanding
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, 4);
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace goutils::chanx
