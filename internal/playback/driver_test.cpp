/*
 * Checks the master's playback driver against a fake cluster store and a writer that decodes and
 * records every control datagram it is asked to send. The fixture builds a snapshot holding this
 * master, some players and one group that this master leads. Each test runs `reconcile` by hand
 * and then inspects, per destination, the order of message types and their decoded payloads. The
 * last test starts the real task on fake time to check when rounds happen. The address, volume and
 * setpoint helpers are tested directly with numbered cases.
 */
#include "internal/playback/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "internal/playback/testutil_test.h"
#include "internal/stream/control.h"

namespace velmora::playback {
namespace {

constexpr int64_t kMs = timebase::kMillisecond;

class fakeStore final : public StateStore {
 public:
  id::ID Self() override { return self; }
  cluster::Snapshot Snapshot() override {
    std::lock_guard lock(mu);
    return snap;
  }
  // Only one subscriber is kept, because a later `Subscribe` replaces the earlier one. The
  // returned function captures `this`, so the store must outlive any caller that unsubscribes.
  std::function<void()> Subscribe(std::function<void()> onChange) override {
    std::lock_guard lock(mu);
    subscriber = std::move(onChange);
    return [this] {
      std::lock_guard lock(mu);
      subscriber = nullptr;
    };
  }
  // The subscriber is copied under the lock but called after the lock is released. A subscriber
  // that reads `Snapshot()` therefore cannot deadlock on the non-recursive `mu`.
  void Set(cluster::Snapshot s) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu);
      snap = std::move(s);
      notify = subscriber;
    }
    if (notify) notify();
  }

  id::ID self = id::New();
  std::mutex mu;
  cluster::Snapshot snap;
  std::function<void()> subscriber;
};

struct sent {
  netx::Endpoint to;
  uint8_t type;
  std::vector<uint8_t> payload;
};

// Keeps every datagram the driver writes, decoded.
class capture final : public controlWriter {
 public:
  // Every control datagram must decode as a frame whose Gen, Seq and PTS are all zero. The
  // datagram is recorded before the configured failure is returned, so tests still see what the
  // driver tried to send even when sending fails.
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint& to) override {
    auto f = stream::DecodeFrame(msg);
    EXPECT_TRUE(f.has_value());
    EXPECT_EQ(f->H.Gen, 0u);
    EXPECT_EQ(f->H.Seq, 0u);
    EXPECT_EQ(f->H.PTS, 0);
    {
      std::lock_guard lock(mu_);
      got_.push_back({to, f->H.Type, {f->Payload.begin(), f->Payload.end()}});
    }
    // Wakes `WaitFor`, which the `Run` test uses to wait for a round that happens on the driver's
    // own thread.
    cv_.notify_all();
    if (fail) return errs::Fail(errs::Error("sendto: no buffer space"));
    return msg.size();
  }
  std::vector<sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }
  // Waits (boundedly) until what was written, not yet taken, satisfies done.
  bool WaitFor(const std::function<bool(const std::vector<sent>&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done(got_); });
  }
  // A destination not listed in `seenFrom` yields none, and the driver then falls back to the
  // master's own first host. The test at 334 shows this with player a.
  std::optional<netx::Endpoint> LocalAddrFor(const netx::Endpoint& to) override {
    for (const auto& [dst, from] : seenFrom)
      if (dst == to) return from;
    return std::nullopt;
  }
  bool fail = false;
  // The address each destination sees this master by, where it is not the
  // master's first one.
  std::vector<std::pair<netx::Endpoint, netx::Endpoint>> seenFrom;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sent> got_;
};

std::vector<sent> to(const std::vector<sent>& all, const netx::Endpoint& ep) {
  std::vector<sent> out;
  for (const auto& s : all)
    if (s.to == ep) out.push_back(s);
  return out;
}

std::vector<uint8_t> types(const std::vector<sent>& v) {
  std::vector<uint8_t> t;
  for (const auto& s : v)
    t.push_back(s.type);
  return t;
}

// If several equalise messages reach the same endpoint, the last one wins. None gives an empty
// result, which the tests treat as "not sent".
std::optional<int> equalizeTo(const std::vector<sent>& all, const netx::Endpoint& ep) {
  std::optional<int> ms;
  for (const auto& s : to(all, ep))
    if (s.type == stream::TypeSetEqualize) ms = stream::DecodeSetEqualize(s.payload)->EqualizeMs;
  return ms;
}

// Each player gets a distinct test-net address with a /24 suffix and the same control port. That
// is enough for `controlEndpoint` to yield 192.0.2.n:9300.
cluster::NodeView playerNode(int n, double volume = 1) {
  cluster::NodeView v;
  v.ID = id::New();
  v.Addrs = {fmt::format("192.0.2.{}/24", n)};
  v.ControlPort = 9300;
  v.Volume = volume;
  v.PlaybackNode = true;
  return v;
}

netx::Endpoint ctlOf(const cluster::NodeView& v) {
  return *controlEndpoint(v);
}

struct driverFixture : ::testing::Test {
  fakeStore store;
  capture w;
  timebase::FakeTime time;
  testutil::logLines logs;
  std::map<id::ID, RoomDelay> rooms;
  std::mutex roomsMu;
  // `d` is declared after everything it references, so the store, writer, time, logs and rooms
  // already exist when it is constructed. The delays function copies `rooms` under `roomsMu`
  // because rounds may run on the driver's thread.
  Driver d{store, w, time, logs.Logger(logging::Level::Debug), 0, [this] {
             std::lock_guard lock(roomsMu);
             return rooms;
           }};
  cluster::NodeView self;

  void SetUp() override {
    self.ID = store.self;
    self.Addrs = {"127.0.0.1/8", "198.51.100.7/24"};
    self.StreamPort = 9090;
    self.SourcePort = 9200;
  }

  // A snapshot with this master, the given players, and a group of self
  // with the given members.
  cluster::Snapshot snapshot(const std::vector<cluster::NodeView>& players,
                             const std::vector<id::ID>& members, const std::string& state,
                             contracts::GroupSettings settings = {"pcm", "udp", 300}) {
    cluster::Snapshot s;
    s.Nodes.push_back(self);
    for (const auto& p : players)
      s.Nodes.push_back(p);
    cluster::GroupView g;
    g.ID = g.Master = store.self;
    g.Members = members;
    g.Playback.State = state;
    g.Settings = settings;
    s.Groups.push_back(g);
    return s;
  }
};

TEST_F(driverFixture, PlayingGroupGetsSettingsAttachAndPolls) {
  auto a = playerNode(1, 0.5), b = playerNode(2);
  a.Channel = "L";
  a.OutputDelayMs = -120;
  auto outsider = playerNode(3);
  // Only a and b are members. The outsider is a known player, so it gets a status poll and nothing
  // else.
  d.reconcile(snapshot({a, b, outsider}, {a.ID, b.ID}, "playing", {"OPUS", "TCP", 450}));
  const auto all = w.Take();

  const auto toA = to(all, ctlOf(a));
  // Each member's messages come in a fixed order: poll, volume, channel, delay, and then attach
  // because the group plays.
  EXPECT_EQ(types(toA), (std::vector<uint8_t>{stream::TypeStatusPoll, stream::TypeSetVolume,
                                              stream::TypeSetChannel, stream::TypeSetDelay,
                                              stream::TypeAttach}));
  EXPECT_TRUE(toA[0].payload.empty());
  // Volume 0.5 becomes 50 percent, and channel "L" is sent as 1.
  EXPECT_EQ(*stream::DecodeSetVol(toA[1].payload), (stream::SetVolPayload{50, false}));
  EXPECT_EQ(stream::DecodeSetChannel(toA[2].payload)->Channel, 1);
  EXPECT_EQ(stream::DecodeSetDelay(toA[3].payload)->DelayMs, -120);
  // The first address that is not loopback, with the source and stream ports.
  EXPECT_EQ(*stream::DecodeAttach(toA[4].payload),
            (stream::AttachPayload{netx::Endpoint::V4({198, 51, 100, 7}, 9200),
                                   netx::Endpoint::V4({198, 51, 100, 7}, 9090), stream::Codec::Opus,
                                   stream::Transport::TCP, 450}));
  EXPECT_EQ(types(to(all, ctlOf(outsider))), std::vector<uint8_t>{stream::TypeStatusPoll});
  EXPECT_EQ(d.Driven().size(), 2u);
}

TEST_F(driverFixture, AttachNamesTheAddressEachPlayerSeesTheMasterBy) {
  auto a = playerNode(1), b = playerNode(2);
  // Player b sees the master as 203.0.113.7. Its attach keeps the source port 9200 and the stream
  // port 9090 but takes that host, while a keeps the master's first non-loopback host.
  w.seenFrom = {{ctlOf(b), netx::Endpoint::V4({203, 0, 113, 7}, 0)}};
  d.reconcile(snapshot({a, b}, {a.ID, b.ID}, "playing"));
  const auto all = w.Take();
  const auto attachOf = [&](const cluster::NodeView& n) {
    return *stream::DecodeAttach(to(all, ctlOf(n)).back().payload);
  };
  EXPECT_EQ(attachOf(a).Source, netx::Endpoint::V4({198, 51, 100, 7}, 9200));
  EXPECT_EQ(attachOf(b).Source, netx::Endpoint::V4({203, 0, 113, 7}, 9200));
  EXPECT_EQ(attachOf(b).Clock, netx::Endpoint::V4({203, 0, 113, 7}, 9090));
}

TEST(Driver, SocketWriterTellsTheAddressAPeerSees) {
  const auto lo = netx::Endpoint::V4({127, 0, 0, 1}, 0);
  for (const char* bind : {"0.0.0.0", "127.0.0.1"}) {
    testutil::udpSock s(bind);
    ASSERT_GE(s.Fd(), 0);
    SocketWriter w(s.Fd());
    EXPECT_EQ(w.LocalAddrFor(netx::Endpoint::V4({127, 0, 0, 1}, 9)), lo) << bind;
  }
}

TEST_F(driverFixture, CodecAndTransportTextsParseExactly) {
  struct tc {
    const char* codec;
    const char* transport;
    stream::Codec wantCodec;
    stream::Transport wantTr;
  } cases[] = {
      {"opus", "tcp", stream::Codec::Opus, stream::Transport::TCP},
      {"OPUS", "TCP", stream::Codec::Opus, stream::Transport::TCP},
      {"Opus", "Tcp", stream::Codec::PCM, stream::Transport::UDP},
      {"pcm", "udp", stream::Codec::PCM, stream::Transport::UDP},
      {"", "", stream::Codec::PCM, stream::Transport::UDP},
  };
  auto a = playerNode(1);
  for (const auto& t : cases) {
    d.reconcile(snapshot({a}, {a.ID}, "playing", {t.codec, t.transport, 300}));
    auto att = to(w.Take(), ctlOf(a)).back();
    ASSERT_EQ(att.type, stream::TypeAttach);
    auto p = stream::DecodeAttach(att.payload);
    EXPECT_EQ(p->Codec, t.wantCodec) << t.codec;
    EXPECT_EQ(p->Transport, t.wantTr) << t.transport;
  }
}

TEST_F(driverFixture, StoppedGroupsDetachEveryRoundAndStillGetSettings) {
  auto a = playerNode(1), b = playerNode(2);
  // Only the exact text "playing" counts as playing, so "Playing" detaches like "paused" and
  // "idle". The second round shows that detach is repeated every round, not sent once.
  for (const char* state : {"paused", "idle", "Playing"}) {
    for (int round = 0; round < 2; round++) {
      d.reconcile(snapshot({a, b}, {a.ID, b.ID}, state));
      const auto all = w.Take();
      for (const auto& n : {a, b})
        EXPECT_EQ(types(to(all, ctlOf(n))),
                  (std::vector<uint8_t>{stream::TypeStatusPoll, stream::TypeSetVolume,
                                        stream::TypeSetChannel, stream::TypeSetDelay,
                                        stream::TypeDetach}))
            << state << " round " << round;
    }
  }
}

TEST_F(driverFixture, WithoutOwnEndpointsPlayersAreDetached) {
  auto a = playerNode(1), b = playerNode(2);
  rooms = {{a.ID, {10 * kMs, true, true}}, {b.ID, {30 * kMs, true, true}}};
  for (auto mutate : std::vector<std::function<void()>>{
           [&] { self.SourcePort = 0; }, [&] { self.SourcePort = 9200, self.StreamPort = 0; },
           [&] { self.StreamPort = 9090, self.Addrs = {"not an address"}; }}) {
    mutate();
    d.reconcile(snapshot({a, b}, {a.ID, b.ID}, "playing"));
    const auto all = w.Take();
    EXPECT_EQ(types(to(all, ctlOf(a))).back(), stream::TypeDetach);
    EXPECT_FALSE(equalizeTo(all, ctlOf(a)));
  }
}

TEST_F(driverFixture, MembersWithoutControlEndpointGetNothing) {
  auto noPort = playerNode(1), noAddr = playerNode(2);
  noPort.ControlPort = 0;
  noAddr.Addrs = {};
  // Neither player has a control endpoint, and the third member is in no node at all. None of them
  // gets even a poll, and none of them is driven.
  d.reconcile(snapshot({noPort, noAddr}, {noPort.ID, noAddr.ID, id::New()}, "playing"));
  EXPECT_TRUE(w.Take().empty());
  EXPECT_TRUE(d.Driven().empty());
}

TEST_F(driverFixture, EndpointChangeMakesANewPlayerWithoutDetachingTheOld) {
  auto a = playerNode(1);
  d.reconcile(snapshot({a}, {a.ID}, "playing"));
  const auto oldEp = ctlOf(a);
  a.Addrs = {"192.0.2.99"};
  w.Take();
  d.reconcile(snapshot({a}, {a.ID}, "playing"));
  const auto all = w.Take();
  // The old endpoint gets nothing, not even a detach. The player at the new address is attached
  // and becomes the driven entry.
  EXPECT_TRUE(to(all, oldEp).empty());
  EXPECT_EQ(types(to(all, ctlOf(a))).back(), stream::TypeAttach);
  EXPECT_EQ(d.Driven().at(a.ID), ctlOf(a));
}

TEST_F(driverFixture, RemovedMemberIsDetachedOnceAndStillPolled) {
  auto a = playerNode(1), b = playerNode(2);
  d.reconcile(snapshot({a, b}, {a.ID, b.ID}, "playing"));
  w.Take();
  for (int round = 0; round < 2; round++) {
    d.reconcile(snapshot({a, b}, {a.ID}, "playing"));
    const auto toB = to(w.Take(), ctlOf(b));
    // The removed member is still a known node, so it keeps being polled. It is detached in the
    // first round only, and the log records this once.
    if (round == 0)
      EXPECT_EQ(types(toB), (std::vector<uint8_t>{stream::TypeStatusPoll, stream::TypeDetach}));
    else
      EXPECT_EQ(types(toB), std::vector<uint8_t>{stream::TypeStatusPoll});
  }
  EXPECT_EQ(
      logs.Count("msg=\"playback node unassigned: detached\" comp=pb-driver id=" + b.ID.String()),
      1);
  // No group at all: every driven player is let go.
  cluster::Snapshot none;
  none.Nodes = {self, a, b};
  // With no group in the snapshot, every driven player is detached and dropped.
  d.reconcile(none);
  EXPECT_EQ(types(to(w.Take(), ctlOf(a))),
            (std::vector<uint8_t>{stream::TypeStatusPoll, stream::TypeDetach}));
  EXPECT_TRUE(d.Driven().empty());
}

TEST_F(driverFixture, EqualisationLinesRoomsUpOnTheSlowest) {
  struct tc {
    const char* name;
    std::vector<int64_t> setpointsNs;
    std::vector<int> wantMs;
  } cases[] = {
      {"three rooms", {40 * kMs, 12 * kMs, 27 * kMs}, {0, 30, 10}},
      {"exactly 15 ms", {30 * kMs, 15 * kMs}, {0, 20}},
      {"14.9 ms", {30 * kMs, 15'100'000}, {0, 10}},
      {"not positive", {-20 * kMs, 0}, {20, 0}},
      {"absurd",
       {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()},
       {0, 65535}},
  };
  for (const auto& t : cases) {
    std::vector<cluster::NodeView> players;
    std::vector<id::ID> members;
    {
      std::lock_guard lock(roomsMu);
      rooms.clear();
      for (size_t i = 0; i < t.setpointsNs.size(); i++) {
        players.push_back(playerNode(static_cast<int>(i) + 1));
        members.push_back(players.back().ID);
        rooms[players.back().ID] = {t.setpointsNs[i], true, true};
      }
    }
    for (int round = 0; round < 2; round++) {  // sent every round, changed or not
      d.reconcile(snapshot(players, members, "playing"));
      const auto all = w.Take();
      for (size_t i = 0; i < players.size(); i++)
        EXPECT_EQ(equalizeTo(all, ctlOf(players[i])), t.wantMs[i]) << t.name << " room " << i;
    }
  }
  // Equalise messages go out every round, but each room is logged only in the first round of its
  // case: 3+2+2+2+2 rooms make 11.
  EXPECT_EQ(logs.Count("msg=\"room equalized\""), 11);  // once per room and case
  // This is the three-rooms case: setpoint 12 against reference 40 gives 30.
  EXPECT_EQ(logs.Count("equalizeMs=30 setpointMs=12 refMs=40"), 1);
}

TEST_F(driverFixture, EqualisationWaitsForEveryRoom) {
  auto a = playerNode(1), b = playerNode(2);
  struct tc {
    const char* name;
    std::map<id::ID, RoomDelay> rooms;
    bool sent;
  } cases[] = {
      {"missing", {{a.ID, {40 * kMs, true, true}}}, false},
      {"not playing", {{a.ID, {40 * kMs, true, true}}, {b.ID, {10 * kMs, true, false}}}, false},
      {"uncalibrated", {{a.ID, {40 * kMs, true, true}}, {b.ID, {10 * kMs, false, true}}}, false},
      {"uncalibrated at 0", {{a.ID, {40 * kMs, true, true}}, {b.ID, {0, false, true}}}, true},
  };
  for (const auto& t : cases) {
    {
      std::lock_guard lock(roomsMu);
      rooms = t.rooms;
    }
    d.reconcile(snapshot({a, b}, {a.ID, b.ID}, "playing"));
    const auto all = w.Take();
    EXPECT_EQ(equalizeTo(all, ctlOf(a)).has_value(), t.sent) << t.name;
    EXPECT_EQ(equalizeTo(all, ctlOf(b)).has_value(), t.sent) << t.name;
  }
  // One member alone is never equalised, whatever its room says.
  d.reconcile(snapshot({a, b}, {a.ID}, "playing"));
  EXPECT_FALSE(equalizeTo(w.Take(), ctlOf(a)));
}

TEST(Driver, VolumeRounding) {
  struct tc {
    double volume;
    int want;
  } cases[] = {{0.994, 99}, {0.995, 100}, {0.5, 50}, {0.005, 1}, {0.0049, 0},    {-0.2, 0},
               {1.7, 100},  {0, 0},       {1, 100},  {NAN, 0},   {INFINITY, 100}};
  for (const auto& t : cases)
    EXPECT_EQ(volPct(t.volume), t.want) << t.volume;
}

TEST(Driver, AddressHelpers) {
  struct tc {
    std::vector<std::string> addrs;
    std::optional<std::string> want;
  } cases[] = {
      {{"10.1.2.3/24"}, "10.1.2.3:0"},
      {{"127.0.0.1", "0.0.0.0", "fd00::5/64"}, "[fd00::5]:0"},
      {{"bogus", "127.0.0.1/8"}, "127.0.0.1:0"},
      {{"::1", "10.0.0.9/33", "10.0.0.8/"}, "[::1]:0"},
      {{"10.0.0.7/x", "host.local", ""}, std::nullopt},
      {{}, std::nullopt},
      {{"::ffff:10.9.8.7"}, "10.9.8.7:0"},
  };
  for (const auto& t : cases) {
    auto got = firstHost(t.addrs);
    EXPECT_EQ(got ? std::optional(got->String()) : std::nullopt, t.want)
        << ::testing::PrintToString(t.addrs);
  }
  cluster::NodeView v;
  v.Addrs = {"10.1.2.3/24"};
  // A control port outside the 16-bit range yields no endpoint.
  v.ControlPort = 70000;
  EXPECT_FALSE(controlEndpoint(v));
  v.ControlPort = 9300;
  EXPECT_EQ(controlEndpoint(v)->String(), "10.1.2.3:9300");
  v.StreamPort = 9090;
  // `selfEndpoints` needs both the stream port and the source port. With only the stream port set,
  // it yields none.
  EXPECT_FALSE(selfEndpoints(v));
  v.SourcePort = 9200;
  auto e = selfEndpoints(v);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->source.String(), "10.1.2.3:9200");
  EXPECT_EQ(e->clock.String(), "10.1.2.3:9090");
}

TEST_F(driverFixture, SendErrorsAreLoggedAndTheRoundGoesOn) {
  auto a = playerNode(1), b = playerNode(2);
  w.fail = true;
  d.reconcile(snapshot({a, b}, {a.ID, b.ID}, "playing"));
  // Every send fails, yet b still receives its attach, so one failure does not end the round. The
  // log count only requires at least two failures.
  EXPECT_EQ(types(to(w.Take(), ctlOf(b))).back(), stream::TypeAttach);
  EXPECT_GE(logs.Count("msg=\"control send failed\" comp=pb-remote type=0x30"), 2);
}

TEST_F(driverFixture, RunsAtOnceOnEveryTickAndOnEveryChange) {
  auto a = playerNode(1);
  store.Set(snapshot({a}, {a.ID}, "playing"));
  auto polls = [&] {
    int n = 0;
    for (const auto& s : to(w.Take(), ctlOf(a)))
      n += s.type == stream::TypeStatusPoll;
    return n;
  };
  std::stop_source ctx;
  d.Run(ctx.get_token());
  // The first round runs when the task starts, before any time passes. Advancing by the default
  // one-second interval causes exactly one more round.
  time.WaitForIdle(1);
  EXPECT_EQ(polls(), 1);
  time.Advance(timebase::kSecond);
  time.WaitForIdle(1);
  EXPECT_EQ(polls(), 1);
  a.Volume = 0.25;
  // `Set` calls the driver's subscriber without advancing time, so the change alone triggers a
  // round, and `WaitFor` waits on the driver's thread for its final detach.
  store.Set(snapshot({a}, {a.ID}, "paused"));
  ASSERT_TRUE(w.WaitFor([&](const std::vector<sent>& got) {
    return !got.empty() && got.back().type == stream::TypeDetach;
  }));
  // The round after the change saw the new snapshot.
  auto all = to(w.Take(), ctlOf(a));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().type, stream::TypeDetach);
  // The last four messages are volume, channel, delay and detach, so the fourth from the end
  // carries the new volume of 25 percent.
  EXPECT_EQ(*stream::DecodeSetVol(all[all.size() - 4].payload), (stream::SetVolPayload{25, false}));

  // The caller's token stops the task first. `Close` must still detach the one driven player and
  // must end the subscription.
  ctx.request_stop();  // the caller's token ends the task too
  d.Close();
  EXPECT_EQ(types(w.Take()), std::vector<uint8_t>{stream::TypeDetach});
  EXPECT_TRUE(d.Driven().empty());
  EXPECT_FALSE(store.subscriber) << "still subscribed after Close";
}

}  // namespace
}  // namespace velmora::playback
