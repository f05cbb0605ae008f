/*
 * Drives a Listener over real loopback UDP sockets with a fake clock and a player that records
 * each call as text. Each test sends control datagrams from the master socket, then asks for a
 * status from a third socket. One task reads the control socket in order, so the reply proves
 * every earlier datagram was handled and the recorded calls can be compared at once. Periodic
 * statuses come from advancing the fake clock a second and waiting until the status task sleeps
 * again. The last two tests build listeners outside the fixture.
 */
#include "internal/playback/control.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/playback/testutil_test.h"

namespace velmora::playback {
namespace {

using testutil::controlMsg;
using testutil::logLines;
using testutil::udpSock;
// One status interval on the fake clock.
constexpr int64_t kSec = timebase::kSecond;

// Records every call as text; Status reports whether it is attached.
class fakePlayer final : public Player {
 public:
  // Attach sets the flag before recording, so a status asked for after the call reports Playing.
  void Attach(const playback::Attach& a) override {
    attached_ = true;
    add(fmt::format("Attach {} {} {} {} {} {}", a.Source.String(), a.Clock.String(), a.Gen,
                    stream::String(a.Codec), stream::String(a.Transport), a.BufferMs));
  }
  void Detach() override {
    attached_ = false;
    add("Detach");
  }
  void SetCap(uint8_t c, bool on) override { add(fmt::format("SetCap {} {}", c, on)); }
  void SetChannel(uint8_t m) override { add(fmt::format("SetChannel {}", m)); }
  void SetDelay(int ms) override { add(fmt::format("SetDelay {}", ms)); }
  void SetEqualize(int ms) override { add(fmt::format("SetEqualize {}", ms)); }
  void SetVolume(uint8_t pct, bool mute) override {
    add(fmt::format("SetVolume {} {}", pct, mute));
  }
  stream::StatusPayload Status() override {
    stream::StatusPayload s;
    s.NodeID = node;
    // Status may run on a different listener task than Attach and Detach, so the flag is atomic
    // rather than guarded by mu_.
    s.Playing = attached_.load();
    // A fixed value lets a test check that the player's own fields reach the wire.
    s.Played = 42;
    return s;
  }

  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Emptying the list makes each Take return only the calls made since the previous one.
    return std::exchange(calls_, {});
  }

  const id::ID node = id::New();

 private:
  void add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::atomic<bool> attached_{false};
};

// Encodes a PCM/UDP attach, then overwrites the codec and transport bytes with the raw values
// given, so a test can send values the enums do not name, such as 7 and 9.
std::vector<uint8_t> attachPayload(const netx::Endpoint& src, const netx::Endpoint& clk,
                                   uint8_t codec = 0, uint8_t transport = 0,
                                   uint16_t bufferMs = 300) {
  std::vector<uint8_t> p;
  stream::AttachPayload{src, clk, stream::Codec::PCM, stream::Transport::UDP, bufferMs}.AppendTo(p);
  p[12] = codec;
  p[13] = transport;
  return p;
}

struct listenerFixture : ::testing::Test {
  timebase::FakeTime time;
  logLines logs;
  udpSock ctl;     // the listener's control socket
  udpSock master;  // sends control messages and is the attach's source endpoint
  udpSock poller;  // asks for statuses
  fakePlayer player;
  // Declaration order matters: conn needs ctl's descriptor and the listener needs conn and player,
  // and members are destroyed in reverse, so the listener goes first.
  UDPConn conn{ctl.Fd(), time};
  Listener l{conn, player, time, logs.Logger(logging::Level::Debug)};
  netx::Endpoint clockEp = netx::Endpoint::Loopback4(9090);

  void SetUp() override {
    ASSERT_GE(ctl.Fd(), 0);
    l.Run();
    // Without this wait a test's first Advance could run before the status task sleeps, and that
    // tick would be lost.
    time.WaitForSleepers(1);  // the status task waits for its first tick
  }
  void TearDown() override { l.Close(); }

  void send(uint8_t type, std::vector<uint8_t> payload = {}) {
    master.Send(controlMsg(type, std::move(payload)), ctl.Ep());
  }
  void attach(uint8_t codec = 0, uint8_t transport = 0, uint16_t bufferMs = 300) {
    send(stream::TypeAttach, attachPayload(master.Ep(), clockEp, codec, transport, bufferMs));
  }
  // Asks for a status and returns it: everything sent before it has been
  // handled by then, since one task reads the socket in order.
  stream::StatusPayload poll() {
    poller.Send(controlMsg(stream::TypeStatusPoll), ctl.Ep());
    auto got = poller.Recv();
    EXPECT_TRUE(got.has_value()) << "no status reply";
    if (!got) return {};
    EXPECT_EQ(got->size(), 127u);
    auto f = stream::DecodeFrame(*got);
    EXPECT_TRUE(f.has_value());
    if (!f) return {};
    EXPECT_EQ(f->H.Type, stream::TypeStatus);
    auto s = stream::DecodeStatus(f->Payload);
    EXPECT_TRUE(s.has_value());
    return s ? *s : stream::StatusPayload{};
  }
  std::vector<std::string> handled() {
    // The poll round trip orders everything sent before it, so Take then sees all of their calls.
    poll();
    return player.Take();
  }
  std::string attachCall(const char* codec = "pcm", const char* tr = "udp", int buf = 300) {
    // The listener is expected to pass a Gen of 0 in every attach.
    return fmt::format("Attach {} {} 0 {} {} {}", master.Ep().String(), clockEp.String(), codec, tr,
                       buf);
  }
  // One status tick, returning once the status task waits for the next.
  void tick() {
    time.Advance(kSec);
    // Waiting for the status task to sleep again means the tick's status, if any, has already been
    // written.
    time.WaitForIdle(1);
  }
};

TEST_F(listenerFixture, AttachAppliesOnlyWhatChanged) {
  attach();
  attach(0, 0, 500);  // only the buffer differs
  attach(7, 9, 300);  // unknown codec and transport read as PCM and UDP
  // Only the first attach reaches the player: a buffer change alone, or codec and transport bytes
  // that read as PCM and UDP, do not re-attach.
  EXPECT_EQ(handled(), (std::vector<std::string>{attachCall()}));
  attach(1, 1, 250);
  EXPECT_EQ(handled(), (std::vector<std::string>{attachCall("opus", "tcp", 250)}));
  // One log line per attach actually applied, not per attach received.
  EXPECT_EQ(logs.Count("msg=attached"), 2);
}

TEST_F(listenerFixture, DetachOnlyWhenAttachedAndSettingsSurviveIt) {
  send(stream::TypeDetach);
  // A detach while detached is dropped without a call or a log line.
  EXPECT_TRUE(handled().empty());
  EXPECT_EQ(logs.Count("msg=detached"), 0);

  attach();
  send(stream::TypeSetVolume, {100, 0});
  send(stream::TypeSetDelay, {0, 120});
  send(stream::TypeSetEqualize, {0, 30});
  send(stream::TypeDetach);
  send(stream::TypeDetach, {1, 2, 3});  // a payload is ignored
  attach();
  send(stream::TypeSetVolume, {100, 0});
  send(stream::TypeSetDelay, {0, 120});
  send(stream::TypeSetEqualize, {0, 30});
  // The second round of identical settings after the re-attach is not applied: the applied values
  // survive the detach and keep de-duplicating.
  EXPECT_EQ(handled(),
            (std::vector<std::string>{attachCall(), "SetVolume 100 false", "SetDelay 120",
                                      "SetEqualize 30", "Detach", attachCall()}));
  EXPECT_EQ(logs.Count("msg=detached"), 1);
}

TEST_F(listenerFixture, SettingsAreDeduplicatedAndClamped) {
  // 250 is clamped to 100 and only bit 0 of 3 counts as mute; the next message then equals what
  // was applied and is dropped.
  send(stream::TypeSetVolume, {250, 3});  // 100 %, muted (bit 0)
  send(stream::TypeSetVolume, {100, 1});
  send(stream::TypeSetVolume, {100, 0});
  send(stream::TypeSetDelay, {0xff, 0x38});  // -200
  send(stream::TypeSetDelay, {0xff, 0x38});
  send(stream::TypeSetDelay, {0x75, 0x30});  // 30000 ms
  send(stream::TypeSetDelay, {0x80, 0x00});  // -32768 ms
  send(stream::TypeSetEqualize, {0, 0});
  send(stream::TypeSetEqualize, {0, 0});
  send(stream::TypeSetEqualize, {0xff, 0xff});  // 65535 ms
  send(stream::TypeSetEqualize, {0x01, 0xf4});  // 500 ms: what the last one was held at
  EXPECT_EQ(handled(), (std::vector<std::string>{"SetVolume 100 true", "SetVolume 100 false",
                                                 "SetDelay -200", "SetDelay 500", "SetDelay -500",
                                                 "SetEqualize 0", "SetEqualize 500"}));
  // At least four clamps: volume 250, delay 30000 and -32768, equalize 65535.
  EXPECT_GE(logs.Count("msg=\"control value clamped\""), 4);
}

TEST_F(listenerFixture, ChannelAndCapabilityReachThePlayerEveryTime) {
  for (int i = 0; i < 2; i++) {
    send(stream::TypeSetChannel, {1});
    send(stream::TypeSetCap, {3, 0xff});
  }
  // Channel and capability are not de-duplicated, and any nonzero capability byte reads as true.
  EXPECT_EQ(handled(), (std::vector<std::string>{"SetChannel 1", "SetCap 3 true", "SetChannel 1",
                                                 "SetCap 3 true"}));
}

TEST_F(listenerFixture, StatusOnRequestAlwaysAndPeriodicallyOnlyWhileAttached) {
  auto s = poll();
  EXPECT_EQ(s.NodeID, player.node);
  EXPECT_FALSE(s.Playing);
  EXPECT_EQ(s.Played, 42u);

  tick();
  // While detached the status task sends nothing on its tick.
  EXPECT_FALSE(master.Recv(0)) << "a status before the first attach";

  attach();
  EXPECT_TRUE(poll().Playing);
  for (int i = 0; i < 3; i++) {
    tick();
    auto got = master.Recv();
    ASSERT_TRUE(got) << "no periodic status at tick " << i;
    auto f = stream::DecodeFrame(*got);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->H.Type, stream::TypeStatus);
    EXPECT_EQ(got->size(), 127u);
    EXPECT_TRUE(stream::DecodeStatus(f->Payload)->Playing);
  }

  send(stream::TypeDetach);
  poll();
  tick();
  tick();
  // Two ticks after the detach bring no periodic status.
  EXPECT_FALSE(master.Recv(0)) << "a status after the detach";
}

// Outside input that fails validation changes nothing, and the next good
// message still works.
TEST_F(listenerFixture, BadDatagramsChangeNothing) {
  attach();
  send(stream::TypeSetVolume, {50, 0});
  EXPECT_EQ(handled().size(), 2u);

  auto detach = controlMsg(stream::TypeDetach);
  auto badMagic = detach;
  badMagic[0] = 0xE4;
  auto truncated = controlMsg(stream::TypeSetVolume, {60, 0});
  truncated.pop_back();
  udpSock other("127.0.0.2");
  // Same port as the master but another address, so an attach naming it does not match the sender.
  const netx::Endpoint otherHost = netx::Endpoint::V4({127, 0, 0, 2}, master.Ep().port);
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {0xE5},
      std::vector<uint8_t>(detach.begin(), detach.end() - 1),
      badMagic,
      truncated,
      controlMsg(0x7f, {1, 2, 3}),
      controlMsg(stream::TypeStatus, std::vector<uint8_t>(103)),
      controlMsg(stream::TypeAttach, std::vector<uint8_t>(15)),
      controlMsg(stream::TypeSetVolume, {60}),
      controlMsg(stream::TypeSetDelay, {1}),
      controlMsg(stream::TypeSetCap, {1}),
      controlMsg(stream::TypeSetEqualize, {1}),
      controlMsg(stream::TypeSetChannel, {}),
      controlMsg(stream::TypeAttach, attachPayload(otherHost, clockEp)),
      controlMsg(stream::TypeAttach,
                 attachPayload(master.Ep(), netx::Endpoint::V4({127, 0, 0, 2}, 9090))),
      controlMsg(stream::TypeAttach,
                 attachPayload(netx::Endpoint::Loopback4(0), clockEp)),  // no source port
      controlMsg(stream::TypeAttach, attachPayload(master.Ep(), netx::Endpoint::Loopback4(0))),
  };
  // All of these come from the attached master itself, so only decoding and validation can reject
  // them.
  for (const auto& m : bad)
    master.Send(m, ctl.Ep());
  ASSERT_GE(other.Fd(), 0);
  // While attached, a detach from any host but the master is ignored.
  other.Send(detach, ctl.Ep());  // a detach from a host that is not the master
  EXPECT_EQ(handled(), std::vector<std::string>{});
  EXPECT_TRUE(poll().Playing);

  // Statuses still go to the master, not to a host an attach named.
  tick();
  // The periodic status still reaches the master's socket after the rejected attaches.
  EXPECT_TRUE(master.Recv());

  send(stream::TypeSetVolume, {60, 0});
  send(stream::TypeDetach);
  EXPECT_EQ(handled(), (std::vector<std::string>{"SetVolume 60 false", "Detach"}));
}

// While attached, only the session's master moves its settings: a host
// that is not the master cannot re-anchor the room's playout at will.
TEST_F(listenerFixture, SettingsWhileAttachedComeOnlyFromTheMaster) {
  attach();
  send(stream::TypeSetVolume, {50, 0});
  send(stream::TypeSetDelay, {0, 20});
  // The attach, the volume and the delay.
  EXPECT_EQ(handled().size(), 3u);

  udpSock other("127.0.0.2");
  ASSERT_GE(other.Fd(), 0);
  for (const auto& m :
       {controlMsg(stream::TypeSetVolume, {5, 1}), controlMsg(stream::TypeSetDelay, {0xff, 0x38}),
        controlMsg(stream::TypeSetEqualize, {0, 90}), controlMsg(stream::TypeSetChannel, {2}),
        controlMsg(stream::TypeSetCap, {3, 1})})
    other.Send(m, ctl.Ep());
  // None of the other host's settings apply while the master is attached.
  EXPECT_EQ(handled(), std::vector<std::string>{});

  // The master's own values are still what was applied.
  send(stream::TypeSetVolume, {50, 0});
  send(stream::TypeSetDelay, {0, 20});
  send(stream::TypeSetEqualize, {0, 90});
  // Volume and delay equal what the master last applied, so only the equalize, never set before,
  // reaches the player.
  EXPECT_EQ(handled(), std::vector<std::string>{"SetEqualize 90"});

  // Detached, the next master's settings come before its attach.
  send(stream::TypeDetach);
  handled();
  other.Send(controlMsg(stream::TypeSetVolume, {70, 0}), ctl.Ep());
  // Once detached, any sender's settings apply.
  EXPECT_EQ(handled(), std::vector<std::string>{"SetVolume 70 false"});
}

TEST_F(listenerFixture, ReadDeadlinesPassWithoutLosingTheSocket) {
  // Each tick passes a read deadline; the read task must keep reading the same socket after each
  // timeout.
  for (int i = 0; i < 5; i++)
    tick();
  send(stream::TypeSetChannel, {2});
  EXPECT_EQ(handled(), std::vector<std::string>{"SetChannel 2"});
}

TEST(Listener, DecodeWarningOnlyAtDebugVerbosity) {
  timebase::FakeTime time;
  udpSock ctl;
  UDPConn conn(ctl.Fd(), time);
  fakePlayer player;
  const auto from = netx::Endpoint::Loopback4(4000);
  for (auto level : {logging::Level::Info, logging::Level::Debug}) {
    logLines logs;
    Listener l(conn, player, time, logs.Logger(level));
    // A volume payload of one byte fails to decode; the warning is expected only at debug level.
    l.HandleDatagram(controlMsg(stream::TypeSetVolume, {9}), from);
    const int want = level == logging::Level::Debug ? 1 : 0;
    EXPECT_EQ(logs.Count("level=WARN msg=\"control decode failed (version/wire mismatch?)\" "
                         "comp=pb-control type=0x32 payloadLen=1 from=127.0.0.1:4000 "
                         "err=\"stream: malformed control payload\""),
              want);
  }
  // The malformed datagram never reaches the player at either level.
  EXPECT_TRUE(player.Take().empty());
}

TEST(Listener, CloseWithoutRunAndTwice) {
  timebase::FakeTime time;
  udpSock ctl;
  UDPConn conn(ctl.Fd(), time);
  fakePlayer player;
  Listener l(conn, player, time, logging::Logger::Discard());
  // Close before Run succeeds; the Run after it starts no task, so nothing sleeps on the clock.
  EXPECT_TRUE(l.Close());
  l.Run();  // after Close: starts nothing
  EXPECT_TRUE(l.Close());
  EXPECT_EQ(time.Sleepers(), 0);
}

}  // namespace
}  // namespace velmora::playback
