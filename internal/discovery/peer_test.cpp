/*
 * Tests the PeerQueue contract: pushes are refused rather than blocking, order is first in first
 * out, and a blocked Pop is woken both by Close and by a stop request.
 */
#include "internal/discovery/peer.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::discovery {
namespace {

Peer named(std::string name) {
  Peer p;
  p.Name = std::move(name);
  return p;
}

TEST(PeerQueueTest, BoundedInOrderAndDrainedAfterClose) {
  PeerQueue q(2);
  EXPECT_TRUE(q.TryPush(named("a")));
  EXPECT_TRUE(q.TryPush(named("b")));
  EXPECT_FALSE(q.TryPush(named("c"))) << "a full queue refuses instead of blocking";
  // After Close, pushes are refused, yet the two items already queued must still be popped, and
  // only then does Pop give nullopt.
  q.Close();
  EXPECT_FALSE(q.TryPush(named("d")));
  std::stop_source never;
  EXPECT_EQ(q.Pop(never.get_token())->Name, "a");
  EXPECT_EQ(q.Pop(never.get_token())->Name, "b");
  EXPECT_FALSE(q.Pop(never.get_token()).has_value());
}

TEST(PeerQueueTest, CloseAndStopWakeAWaitingConsumer) {
  for (bool byStop : {false, true}) {
    PeerQueue q;
    std::stop_source stop;
    // got starts out holding a value, so an empty result after join proves that Pop returned
    // nullopt.
    std::optional<Peer> got = named("sentinel");
    // The stop or close may come before or after the consumer starts waiting; both orders must end
    // with nullopt.
    std::thread consumer([&] { got = q.Pop(stop.get_token()); });
    if (byStop)
      stop.request_stop();
    else
      q.Close();
    consumer.join();
    EXPECT_FALSE(got.has_value()) << (byStop ? "stop" : "close");
  }
}

}  // namespace
}  // namespace velmora::discovery
