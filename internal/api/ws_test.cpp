// The WebSocket hub with real clients on loopback; its clock is fake.
#include <future>

#include "internal/api/fakes_test.h"
#include "internal/api/http.h"

namespace velmora::api::testing {
namespace {

cluster::Snapshot named(const std::string& name, size_t pad = 0) {
  cluster::Snapshot s;
  cluster::NodeView n;
  n.ID = mkID(0x11);
  n.Name = name;
  if (pad) n.AppVersion = std::string(pad, 'v');
  s.Nodes.push_back(n);
  return s;
}

std::string event(const cluster::Snapshot& s) {
  ojson e;
  e["type"] = "cluster";
  e["data"] = cluster::toJSON(s);
  return dumpJSON(e);
}

class WSTest : public ServerFixture {
 protected:
  int snapshots() {
    std::lock_guard lk(cluster.mu);
    return cluster.snapshots;
  }
};

TEST_F(WSTest, FirstSnapshotAtOnceThenCoalescedAndPeriodicPushes) {
  cluster.setSnapshot(named("one"));
  WSClient c(port);
  ASSERT_EQ(c.status(), 101);
  EXPECT_EQ(c.readText(), event(named("one")));

  cluster.setSnapshot(named("two"));
  int base = snapshots();
  cluster.change();
  for (int i = 0; i < 9; i++)
    cluster.change();
  clock.Advance(249 * timebase::kMillisecond);
  EXPECT_EQ(snapshots(), base);
  clock.Advance(1 * timebase::kMillisecond);
  EXPECT_EQ(c.readText(), event(named("two")));
  ASSERT_TRUE(eventually([&] { return snapshots() == base + 1; }));

  // The burst gave one push; the next comes with the 5-second period.
  clock.Advance(4700 * timebase::kMillisecond);  // 4.95 s since the hub started
  EXPECT_EQ(snapshots(), base + 1);
  clock.Advance(50 * timebase::kMillisecond);
  EXPECT_EQ(c.readText(), event(named("two")));
  EXPECT_EQ(snapshots(), base + 2);
}

TEST_F(WSTest, SlowClientLosesOldestEventsAndStaysConnected) {
  // Snapshots of 1 MiB overrun the socket buffers of a client that reads
  // nothing, so the server's queue for it fills.
  constexpr size_t kPad = 1 << 20;
  cluster.setSnapshot(named("s0", kPad));
  WSClient slow(port, "", "", 4096);
  ASSERT_EQ(slow.status(), 101);
  WSClient fast(port);
  ASSERT_EQ(fast.status(), 101);
  ASSERT_TRUE(fast.readText().has_value());

  constexpr int kPushes = 20;  // 5 s of pushes: inside the 10 s write deadline
  for (int i = 1; i <= kPushes; i++) {
    cluster.setSnapshot(named("s" + std::to_string(i), kPad));
    cluster.change();
    clock.Advance(250 * timebase::kMillisecond);
    // The fast client sees every push, in order.
    auto got = fast.readText();
    ASSERT_TRUE(got.has_value()) << i;
    if (got->find("\"name\":\"s" + std::to_string(i) + "\"") == std::string::npos) {
      // The periodic push at 5 s may come first with the same snapshot.
      got = fast.readText();
      ASSERT_TRUE(got.has_value());
      EXPECT_NE(got->find("\"name\":\"s" + std::to_string(i) + "\""), std::string::npos) << i;
    }
  }
  int received = 0;
  std::string last;
  while (last.find("\"name\":\"s" + std::to_string(kPushes) + "\"") == std::string::npos) {
    auto m = slow.readText();
    ASSERT_TRUE(m.has_value()) << "after " << received << " messages";
    last = std::move(*m);
    received++;
  }
  EXPECT_LT(received, kPushes + 1) << "nothing was dropped";
  // Still connected: the next push arrives.
  cluster.change();
  clock.Advance(250 * timebase::kMillisecond);
  EXPECT_TRUE(slow.readText().has_value());
}

TEST_F(WSTest, OversizedClientMessageDisconnects) {
  WSClient c(port);
  ASSERT_EQ(c.status(), 101);
  ASSERT_TRUE(c.readText().has_value());
  ASSERT_TRUE(c.sendFrame(1, std::string(100, 'x')));
  ASSERT_TRUE(c.sendFrame(1, std::string(600, 'x')));
  // The server may say why before it goes.
  for (;;) {
    WSClient::Frame f = c.read();
    if (f.opcode == -1 || f.opcode == 8) break;
  }
  EXPECT_TRUE(c.conn().closedByPeer());
}

TEST_F(WSTest, OriginMustNameTheRequestHost) {
  EXPECT_EQ(WSClient(port, "http://evil.example").status(), 403);
  EXPECT_EQ(WSClient(port, "http://127.0.0.1:1").status(), 403);
  EXPECT_EQ(WSClient(port, "http://127.0.0.1:" + std::to_string(port)).status(), 101);
  EXPECT_EQ(WSClient(port, "http://NODE.local:8080", "node.local:8080").status(), 101);
  EXPECT_EQ(WSClient(port).status(), 101);
  // Not an upgrade at all.
  EXPECT_EQ(call("GET", "/api/ws").status, 400);
}

TEST_F(WSTest, PingsAndThePongDeadline) {
  WSClient quiet(port), answering(port);
  ASSERT_EQ(quiet.status(), 101);
  ASSERT_EQ(answering.status(), 101);
  // The clock moves in steps shorter than the write deadline, each push
  // taken before the next step, as on a real clock.
  auto step = [&](int64_t ns) {
    clock.Advance(ns);
    EXPECT_TRUE(quiet.readText().has_value());
    EXPECT_TRUE(answering.readText().has_value());
  };
  ASSERT_TRUE(quiet.readText().has_value());
  ASSERT_TRUE(answering.readText().has_value());
  for (int i = 0; i < 9; i++)
    step(5 * timebase::kSecond);  // 45 s
  auto waitPing = [](WSClient& c) {
    for (;;) {
      WSClient::Frame f = c.read();
      if (f.opcode == 9 || f.opcode == -1) return f.opcode == 9;
    }
  };
  clock.Advance(3 * timebase::kSecond);  // 48 s
  ASSERT_TRUE(waitPing(quiet));
  ASSERT_TRUE(waitPing(answering));
  ASSERT_TRUE(answering.sendFrame(10, ""));
  // Frames are read in order: the server's answer to a ping of ours shows
  // that it has read our pong.
  ASSERT_TRUE(answering.sendFrame(9, "x"));
  for (;;) {
    WSClient::Frame f = answering.read();
    ASSERT_NE(f.opcode, -1);
    if (f.opcode == 10) break;
  }
  step(2 * timebase::kSecond);           // 50 s
  step(5 * timebase::kSecond);           // 55 s
  clock.Advance(5 * timebase::kSecond);  // 60 s: the quiet one's pong wait is over
  EXPECT_TRUE(quiet.conn().closedByPeer()) << "no pong within 60 s";
  EXPECT_TRUE(answering.readText().has_value());
  EXPECT_FALSE(answering.conn().closedByPeer(100)) << "the answering client was cut";
}

TEST_F(WSTest, ShutdownSendsClose1000) {
  WSClient c(port);
  ASSERT_EQ(c.status(), 101);
  ASSERT_TRUE(c.readText().has_value());
  auto stopped = std::async(std::launch::async, [&] { stop(); });
  WSClient::Frame f;
  do {
    f = c.read();
  } while (f.opcode == 1);
  ASSERT_EQ(f.opcode, 8);
  ASSERT_GE(f.payload.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(f.payload[0]) << 8 | static_cast<uint8_t>(f.payload[1]), 1000);
  // The closing handshake: our close, the server's end of the TCP stream,
  // then ours.
  c.sendFrame(8, f.payload.substr(0, 2));
  EXPECT_TRUE(c.conn().closedByPeer());
  c.conn().closeWrite();
  stopped.get();
}

}  // namespace
}  // namespace velmora::api::testing
