// A real driver attaches a real listener's player to a real source server
// over loopback, and the player's output receives the master's frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "cmd/velmora/deliver.h"
#include "internal/clock/clock.h"
#include "internal/netx/netx.h"
#include "internal/playback/control.h"
#include "internal/playback/driver.h"
#include "internal/playback/testutil_test.h"
#include "internal/sink/device/file/file.h"
#include "internal/sink/sink.h"
#include "internal/source/server.h"
#include "internal/stream/client.h"
#include "internal/stream/mux.h"
#include "tests/support/tempdir.h"

namespace velmora::playback {
namespace {

constexpr int64_t kMs = timebase::kMillisecond;

class oneSnapshot final : public StateStore {
 public:
  oneSnapshot(id::ID self, cluster::Snapshot s) : self_(self), snap_(std::move(s)) {}
  id::ID Self() override { return self_; }
  cluster::Snapshot Snapshot() override { return snap_; }
  std::function<void()> Subscribe(std::function<void()>) override {
    return [] {};
  }

 private:
  const id::ID self_;
  const cluster::Snapshot snap_;
};

// Polls cond on the real clock until it holds or limit has passed.
bool eventually(timebase::TimeSource& time, const std::function<bool()>& cond,
                int64_t limit = 20 * timebase::kSecond) {
  const int64_t until = time.Now() + limit;
  while (!cond()) {
    if (time.Now() >= until) return false;
    time.SleepUntil(time.Now() + 20 * kMs, {});
  }
  return true;
}

TEST(Loopback, DriverAttachesAListenerWhosePlayerOutputsTheStream) {
  timebase::RealTime time;
  const auto log = logging::Logger::Discard();
  const id::ID masterID = id::New(), playerID = id::New();

  // The master: clock server on its stream socket, source server on its
  // source socket, which the driver also sends from.
  auto masterStream = netx::BindTCPUDP("127.0.0.1", 0, 1);
  auto masterSource = netx::BindTCPUDP("127.0.0.1", 0, 1);
  ASSERT_TRUE(masterStream && masterSource);
  // Bound to port 0: the kernel picked each socket's port.
  const int streamPort = masterStream->udp.LocalPort(), sourcePort = masterSource->udp.LocalPort();
  stream::Mux masterMux(std::move(masterStream->udp), time, log);
  clock::Server clockServer(masterMux, time, log);
  clockServer.Start();
  masterMux.Run();
  source::Server server(masterID, masterSource->udp.Fd(), masterSource->tcp.Fd(), time, log,
                        nullptr);
  server.Run();
  server.StartSession(1, stream::Transport::UDP, 300);

  // The player, assembled as a player node assembles it.
  auto playerStream = netx::BindTCPUDP("127.0.0.1", 0, 1);
  ASSERT_TRUE(playerStream);
  stream::Mux playerMux(std::move(playerStream->udp), time, log);
  clock::Follower follower(playerMux, time, log);
  follower.Start();
  playerMux.Run();
  testsupport::TempDir dir;
  const std::string outPath = dir.Path() + "/out.pcm";
  auto out = sink::device::file::newBackend(outPath, time);
  ASSERT_TRUE(out);
  sink::PlayoutConfig cfg;
  cfg.Out = *out;
  cfg.Clock = &follower;
  cfg.BufferMs = 300;
  cfg.Volume = 1;
  cfg.Now = &time;
  cfg.Log = log;
  sink::Playout playout(std::move(cfg));
  stream::Client client(playerMux, time, cmd::newDeliver(playout, nullptr, log), nullptr, log);
  client.SetExpired([&](uint32_t gen, uint64_t seq, int64_t aheadNs) {
    return playout.Expired(gen, seq, aheadNs);
  });
  auto clk = FollowerClock(follower);
  auto sub = ClientSubscriber(client);
  localPlayer player(playerID, *clk, *sub, playout, FollowerClockStats(follower));
  testutil::udpSock ctl;
  ASSERT_GE(ctl.Fd(), 0);
  UDPConn conn(ctl.Fd(), time);
  Listener listener(conn, player, time, log);
  listener.Run();

  cluster::NodeView masterView, playerView;
  masterView.ID = masterID;
  // Its first address is not the one the player sees its datagrams come
  // from: the attach must name the one the player sees.
  masterView.Addrs = {"192.0.2.1/24", "127.0.0.1/8"};
  masterView.StreamPort = streamPort;
  masterView.SourcePort = sourcePort;
  playerView.ID = playerID;
  playerView.Addrs = {"127.0.0.1/8"};
  playerView.ControlPort = ctl.Ep().port;
  playerView.Volume = 1;
  cluster::GroupView group;
  group.ID = group.Master = masterID;
  group.Members = {playerID};
  group.Playback.State = "playing";
  group.Settings = {"pcm", "udp", 300};
  oneSnapshot store(masterID, cluster::Snapshot{{masterView, playerView}, {group}, {}});
  SocketWriter writer(masterSource->udp.Fd());
  Driver driver(store, writer, time, log);
  std::stop_source ctx;
  driver.Run(ctx.get_token());

  // The session: one canonical frame every 20 ms, stamped 50 ms ahead.
  std::jthread session([&](std::stop_token stop) {
    std::vector<uint8_t> frame(3840, 0x21);
    const int64_t t0 = time.Now();
    for (int64_t n = 0; !stop.stop_requested(); n++) {
      if (!time.SleepUntil(t0 + n * 20 * kMs, stop)) break;
      server.ReleaseFrame(t0 + 50 * kMs + n * 20 * kMs, frame);
    }
  });

  EXPECT_TRUE(eventually(time, [&] {
    auto st = server.Statuses();
    return st.contains(playerID) && st.at(playerID).Status.Playing;
  })) << "no status from the player at the source socket";
  EXPECT_TRUE(eventually(time, [&] { return playout.Stats().Played >= 5; }))
      << "the player played no frames: late " << playout.Stats().LateDrop << ", stale "
      << playout.Stats().StaleGen << ", buffered " << playout.Stats().Buffered << ", silence "
      << playout.Stats().Silence;
  session.request_stop();
  session.join();
  // The player's reader stops first, and the subscription ends on this
  // thread after the join: the stream client's subscription is an atomic
  // shared_ptr whose libstdc++ 12 load releases its lock relaxed, and the
  // thread sanitizer reports a swap on another thread (the listener's, on
  // the driver's detach) after the reader loaded it.
  playerMux.Close();
  listener.Close();
  driver.Close();
  client.Close();
  playout.Close();
  follower.Close();
  server.Close();
  masterMux.Close();

  std::ifstream in(outPath, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(bytes.size(), 5u * 3840);
  EXPECT_NE(std::count_if(bytes.begin(), bytes.end(), [](char b) { return b != 0; }), 0)
      << "the output holds only silence";
}

}  // namespace
}  // namespace velmora::playback
