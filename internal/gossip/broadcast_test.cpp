/*
 * Tests the retransmit formula and the queue through Keyed, a broadcast that invalidates any other
 * Keyed with the same key and counts its Finished calls in an optional external counter. The cases
 * cover the transmission limit, replacement, the byte budget with its ordering, and the bound on
 * queued items.
 */
#include "internal/gossip/broadcast.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::gossip {
namespace {

class Keyed final : public Broadcast {
 public:
  Keyed(std::string key, std::string body, int* finished = nullptr)
      : key_(std::move(key)), body_(body.begin(), body.end()), finished_(finished) {}
  bool Invalidates(const Broadcast& o) const override {
    // Broadcasts of any other type never match.
    auto* k = dynamic_cast<const Keyed*>(&o);
    return k && k->key_ == key_;
  }
  std::span<const uint8_t> Message() const override { return body_; }
  void Finished() override {
    if (finished_) ++*finished_;
  }

 private:
  std::string key_;
  std::vector<uint8_t> body_;
  int* finished_;
};

std::string text(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

TEST(RetransmitLimit, ScalesWithDigitsOfMemberCount) {
  const std::pair<int, int> cases[] = {{0, 4},  {1, 4},    {9, 4},   {10, 8},
                                       {99, 8}, {100, 12}, {200, 12}};
  for (auto [n, want] : cases)
    EXPECT_EQ(RetransmitLimit(4, n), want) << "n=" << n;
}

TEST(BroadcastQueue, SendsEachMessageItsLimitThenFinishes) {
  // RetransmitLimit(4, 10) is 4 × 2 = 8, and the 7-byte item fits every round, so 20 rounds send
  // it exactly 8 times before it is finished and removed.
  int n = 10;  // limit 4 × 2
  int finished = 0;
  BroadcastQueue q([&] { return n; }, 4);
  q.QueueBroadcast(std::make_shared<Keyed>("a", "hello", &finished));
  int sent = 0;
  for (int round = 0; round < 20; round++)
    sent += static_cast<int>(q.GetBroadcasts(2, 100).size());
  EXPECT_EQ(sent, 8);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(q.NumQueued(), 0u);
}

TEST(BroadcastQueue, NewerMessageWithSameKeyReplacesQueuedOne) {
  int finished = 0;
  BroadcastQueue q([] { return 1; }, 4);
  q.QueueBroadcast(std::make_shared<Keyed>("k", "old", &finished));
  q.QueueBroadcast(std::make_shared<Keyed>("other", "x"));
  // Invalidates "old", which counts as finished; "new" then has a higher id than "x", so it comes
  // first at equal transmissions.
  q.QueueBroadcast(std::make_shared<Keyed>("k", "new"));
  EXPECT_EQ(finished, 1);
  auto got = q.GetBroadcasts(0, 100);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text(got[0]), "new") << "newest first at equal transmissions";
  EXPECT_EQ(text(got[1]), "x");
}

TEST(BroadcastQueue, HandsOutOnlyWhatFitsFewestSentFirst) {
  BroadcastQueue q([] { return 1; }, 4);
  q.QueueBroadcast(std::make_shared<Keyed>("a", std::string(40, 'a')));
  ASSERT_EQ(q.GetBroadcasts(2, 100).size(), 1u);  // "a" now sent once
  q.QueueBroadcast(std::make_shared<Keyed>("b", std::string(40, 'b')));
  q.QueueBroadcast(std::make_shared<Keyed>("c", std::string(40, 'c')));
  // 100 bytes hold two 42-byte messages: the two never sent go first.
  auto got = q.GetBroadcasts(2, 100);
  ASSERT_EQ(got.size(), 2u);
  // The sorted order is c and b, both unsent and newest first, then a; after 84 bytes a third
  // 42-byte message would exceed 100.
  EXPECT_EQ(got[0][0], 'c');
  EXPECT_EQ(got[1][0], 'b');
  EXPECT_TRUE(q.GetBroadcasts(2, 41).empty()) << "nothing fits";
}

TEST(BroadcastQueue, BoundedQueueDropsOldestAndCounts) {
  int finished = 0;
  // With a bound of 3, queuing five items drops the first two from the front and finishes each.
  BroadcastQueue q([] { return 1; }, 4, 3);
  for (int i = 0; i < 5; i++)
    q.QueueBroadcast(std::make_shared<Keyed>(std::to_string(i), std::to_string(i), &finished));
  EXPECT_EQ(q.NumQueued(), 3u);
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(finished, 2);
  // Handed out newest first at equal transmissions, so the order is "4", "3", "2".
  auto got = q.GetBroadcasts(0, 100);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text(got[2]), "2") << "the oldest survivor";
}

}  // namespace
}  // namespace velmora::gossip
