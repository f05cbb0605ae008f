// Running nodes: the real binary as a player-only, a master-only and a
// combined node on loopback, their banners, ports and shutdown, and two
// combined nodes playing one file in step.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/discovery/netns.h"
#include "internal/netx/netx.h"
#include "tests/support/child.h"
#include "tests/support/http.h"
#include "tests/support/node.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::TempDir;
using Env = std::map<std::string, std::string>;
using testsupport::cleanEnv;
using testsupport::eventually;
using testsupport::FreePorts;
using testsupport::grep;
using testsupport::idOf;
using testsupport::kBinary;
using testsupport::kStartLimit;
using testsupport::node;
using testsupport::portFlags;
using testsupport::writeWav;

using answer = testsupport::HTTPAnswer;
answer httpDo(int port, const std::string& method, const std::string& path,
              const std::string& body = "") {
  return testsupport::HTTPDo(port, method, path, body);
}

struct kindCase {
  std::string name;
  std::string role;
  std::vector<std::string> bannerRows;  // regexes that must match a banner line
  std::vector<std::string> readyAttrs;
  std::vector<std::string> shutdown;  // the steps in the order they must run
};

class NodeKinds : public ::testing::TestWithParam<kindCase> {};

TEST_P(NodeKinds, BannerReadyAndShutdownInReverseOrder) {
  const auto& c = GetParam();
  node n;
  n.start({"--role=" + c.role, "--output=null", "-v", "--name=Den"});
  ASSERT_TRUE(n.ready()) << n.child->Stderr();
  const std::string err = n.child->Stderr();
  EXPECT_NE(err.find("  velmora v0.31.1 \u2014 ready\n"), std::string::npos) << err;
  for (const auto& row : c.bannerRows)
    EXPECT_FALSE(grep(err, row).empty()) << row << "\n" << err;
  const auto ready = grep(err, "msg=ready comp=main [^\n]*");
  ASSERT_EQ(ready.size(), 1u);
  for (const auto& a : c.readyAttrs)
    EXPECT_NE(ready[0].find(a), std::string::npos) << a << " in " << ready[0];

  EXPECT_EQ(n.stop(), 0) << n.child->Stderr();
  const std::string all = n.child->Stderr();
  EXPECT_NE(all.find("msg=\"shutting down\""), std::string::npos);
  EXPECT_EQ(grep(all, "msg=\"shutdown step\" comp=main step=\"?([^\"\n]*)\"?\n"), c.shutdown);
  EXPECT_TRUE(grep(all, "shutdown step failed").empty()) << all;
}

const std::vector<std::string> kPlayerSteps = {
    "listener", "subscriber", "sink", "clock follower", "mux", "control socket", "stream socket"};
const std::vector<std::string> kMasterSteps = {
    "api", "playback driver", "engine",        "source server",  "cluster",
    "mux", "media-index",     "http listener", "source sockets", "stream listeners"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NodeKinds,
    ::testing::Values(
        kindCase{"player",
                 "playback",
                 {"\n  roles     playback\n",
                  "\n  ports     control=\\d+  stream=\\d+  \\(tcp\\+udp; "
                  "bind-or-increment\\)\n",
                  "\n  output    null\n", "\n  codecs    pcm"},
                 {" role=playback ", " output=null "},
                 kPlayerSteps},
        kindCase{"master",
                 "master",
                 {"\n  roles     master\n", "\n  output    \u2014  \\(no local player\\)\n"},
                 {" control=0 ", " playback=false"},
                 kMasterSteps},
        kindCase{"combined",
                 "master,playback",
                 {"\n  roles     master,playback\n", "\n  player    stream=\\d+  control=\\d+\n",
                  "\n  output    null\n"},
                 {" output=null ", " playback=false"},
                 concat(kMasterSteps, kPlayerSteps)}),
    [](const auto& info) { return info.param.name; });

TEST(NodeStart, APinnedBusyPortFailsWithThePinnedWording) {
  node n;
  auto busy = netx::BindTCPUDP("127.0.0.1", n.ports[1], 1);
  ASSERT_TRUE(busy);
  n.start({"--role=playback", "--output=null"});
  EXPECT_EQ(n.child->Wait(60s), 1);
  EXPECT_NE(n.child->Stderr().find("velmora: bind stream port " + std::to_string(n.ports[1]) +
                                   " (pinned via flag/env; not auto-incremented): netx: port " +
                                   std::to_string(n.ports[1]) + " (TCP+UDP) unavailable"),
            std::string::npos)
      << n.child->Stderr();
}

TEST(NodeStart, ACombinedNodesPlayerBindsFirstAndItsMasterMovesPast) {
  // The master's stream port is a base only when it was not given: the
  // default, 9090. The test holds it, when it can.
  auto held = netx::BindTCPUDP("", 9090, 1);
  if (!held) GTEST_SKIP() << "port 9090 is in use here";
  node n;
  std::vector<std::string> args = {"--http-port=" + std::to_string(n.ports[0]),
                                   "--source-port=" + std::to_string(n.ports[2]),
                                   "--control-port=" + std::to_string(n.ports[3]),
                                   "--gossip-port=" + std::to_string(n.ports[4]),
                                   "--data=" + n.data(),
                                   "--no-mdns",
                                   "--output=null"};
  n.child = std::make_unique<Child>(kBinary, args, cleanEnv(), n.dir.Path());
  ASSERT_TRUE(n.ready()) << n.child->Stderr();
  const std::string err = n.child->Stderr();
  const auto player = grep(err, "\n  player    stream=(\\d+)  control=");
  const auto master = grep(err, "msg=ready comp=main [^\n]* stream=(\\d+) ");
  ASSERT_EQ(player.size(), 1u);
  ASSERT_EQ(master.size(), 1u);
  EXPECT_GE(std::stoi(player[0]), 9091);
  EXPECT_GT(std::stoi(master[0]), std::stoi(player[0])) << "the master skips the player's port";
  EXPECT_EQ(n.stop(), 0);
}

TEST(NodeStart, AFailingSeedAndAnUnusableIndexStillReachReady) {
  node n;
  // An index that cannot be opened at all: its file is a directory. (A file
  // of garbage the index rebuilds by itself.)
  std::filesystem::create_directories(n.data() + "/media.db/x");
  // A seed that answers nothing: a port of this host that nobody serves.
  const auto nobody = FreePorts(1)[0];
  n.start({"--role=master", "--join=127.0.0.1:" + std::to_string(nobody)});
  ASSERT_TRUE(n.ready()) << n.child->Stderr();
  const std::string err = n.child->Stderr();
  EXPECT_NE(err.find("msg=\"gossip seed join failed (non-fatal)\""), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"media index unavailable; using filesystem walk\""), std::string::npos)
      << err;
  // The lister answers in the index's place.
  testsupport::WriteFile(n.data() + "/media/a.wav", "RIFF");
  auto media = httpDo(n.http(), "GET", "/api/media");
  EXPECT_EQ(media.status, 200);
  EXPECT_NE(media.body.find("a.wav"), std::string::npos) << media.body;
  EXPECT_EQ(n.stop(), 0);
}

// Nodes of a house start in any order: a seed that was not up when the node
// started is tried again until it answers.
TEST(NodeStart, ASeedThatComesUpLaterIsJoined) {
  node a, b;
  a.start({"--role=master", "--name=A", "--join=127.0.0.1:" + std::to_string(b.gossip())});
  ASSERT_TRUE(a.ready()) << a.child->Stderr();
  b.start({"--role=master", "--name=B"});
  ASSERT_TRUE(b.ready()) << b.child->Stderr();
  const std::string idB = idOf(b.child->Stderr());
  ASSERT_FALSE(idB.empty());
  EXPECT_TRUE(eventually([&] {
    return httpDo(a.http(), "GET", "/api/cluster").body.find(idB) != std::string::npos;
  })) << a.child->Stderr();
  EXPECT_NE(a.child->Stderr().find("msg=\"gossip seed joined\""), std::string::npos)
      << a.child->Stderr();
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
}

// The bytes an output gained past offset.
std::string since(const std::string& out, size_t offset) {
  const std::string all = testsupport::ReadFile(out);
  return all.size() > offset ? all.substr(offset) : "";
}

// Whether what an output gained past offset plays pcm bit-exact: at least
// ten pieces of 64 bytes, one every 100 ms of it, are found in pcm. Pieces,
// not one long run: on a loaded machine a player may starve for a moment and
// play silence, and past its first 3.5 s the rate servo may resample. (The
// first half second is left out: a player attached by the very play request
// may still be finding the master's clock and drop the first frames as late.)
bool playsFile(const std::string& out, size_t offset, const std::string& pcm) {
  const std::string got = since(out, offset);
  int found = 0;
  for (size_t at = 96000; at + 64 <= got.size() && at < 15 * 192000; at += 19200) {
    if (pcm.find(std::string_view(got).substr(at, 64)) != std::string::npos && ++found == 10)
      return true;
  }
  return false;
}

// A WAV of 20 ms steps: frame k holds the level stepLevel(k) on both channels.
int stepLevel(int k) {
  return 1000 + (k % 1500) * 20;
}
void writeSteps(const std::string& path, int frames) {
  std::string pcm(static_cast<size_t>(frames) * 3840, '\0');
  for (int k = 0; k < frames; k++) {
    const auto v = static_cast<uint16_t>(stepLevel(k));
    for (size_t i = 0; i < 1920; i++) {
      pcm[k * 3840 + 2 * i] = static_cast<char>(v & 0xFF);
      pcm[k * 3840 + 2 * i + 1] = static_cast<char>(v >> 8);
    }
  }
  writeWav(path, 0);
  const std::string header = testsupport::ReadFile(path).substr(0, 40);
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  testsupport::WriteFile(path, "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) +
                                   header.substr(8, 32) + le32(static_cast<uint32_t>(pcm.size())) +
                                   pcm);
}
// Whether raw output holds most of frame k's step: 800 samples in a row
// within a small distance of its level.
bool hasStep(const std::string& raw, int k) {
  const int want = stepLevel(k);
  int run = 0;
  for (size_t i = 0; i + 1 < raw.size(); i += 4) {
    const int v = static_cast<int16_t>(static_cast<uint8_t>(raw[i]) |
                                       (static_cast<uint8_t>(raw[i + 1]) << 8));
    run = std::abs(v - want) <= 4 ? run + 1 : 0;
    if (run >= 800) return true;
  }
  return false;
}

// The players whose last report says "playing" equals want, per node ID.
bool allPlaying(int httpPort, const std::vector<std::string>& ids, bool want) {
  auto a = httpDo(httpPort, "GET", "/api/playback/statuses");
  if (a.status != 200) return false;
  for (const auto& id : ids) {
    const auto at = a.body.find(id);
    if (at == std::string::npos) return false;
    const auto playing = a.body.find("\"playing\":", at);
    if (playing == std::string::npos) return false;
    const bool is = a.body.compare(playing + 10, 4, "true") == 0;
    if (is != want) return false;
  }
  return true;
}

TEST(TwoNodes, TheFollowerPlaysTheMastersFileBitExactAndObeysControls) {
  node a, b;
  const std::string outA = a.dir / "out.raw", outB = b.dir / "out.raw";
  const std::string pcm = writeWav(a.data() + "/media/song.wav", 150);  // 3 s
  a.start({"--output=file:" + outA, "--name=A"});
  ASSERT_TRUE(a.ready()) << a.child->Stderr();
  b.start({"--output=file:" + outB, "--name=B", "--join=127.0.0.1:" + std::to_string(a.gossip())});
  ASSERT_TRUE(b.ready()) << b.child->Stderr();
  const std::string idA = idOf(a.child->Stderr()), idB = idOf(b.child->Stderr());
  ASSERT_FALSE(idA.empty() || idB.empty());

  // B follows A once B's cluster knows A.
  ASSERT_TRUE(eventually([&] {
    return httpDo(b.http(), "POST", "/api/follow", "{\"target\":\"" + idA + "\"}").status == 204;
  })) << b.child->Stderr();
  // PCM, so that what is played can be compared byte for byte.
  ASSERT_EQ(httpDo(a.http(), "POST", "/api/group/settings",
                   "{\"codec\":\"pcm\",\"transport\":\"udp\",\"bufferMs\":1500}")
                .status,
            204);
  // Play once B is a member of A's group (its follow has reached A).
  ASSERT_TRUE(eventually([&] {
    auto cl = httpDo(a.http(), "GET", "/api/cluster");
    return cl.body.find(idB) != std::string::npos &&
           httpDo(a.http(), "POST", "/api/play", "{\"uri\":\"song.wav\"}").status == 204;
  })) << a.child->Stderr();

  // Both outputs carry the file's PCM bit-exact.
  for (const auto& out : {outA, outB}) {
    EXPECT_TRUE(eventually([&] { return playsFile(out, 0, pcm); }, 30s))
        << out << ": " << testsupport::ReadFile(out).size() << " bytes\n"
        << a.child->Stderr() << b.child->Stderr();
  }

  // The controls reach both players. Past the first seconds the rate servo
  // may resample, so the long file is made of 20 ms steps of one level each
  // (the level tells the frame), which resampling keeps.
  const std::vector<std::string> both = {idA, idB};
  writeSteps(a.data() + "/media/long.wav", 1500);  // 30 s
  ASSERT_EQ(httpDo(a.http(), "POST", "/api/play", "{\"uri\":\"long.wav\"}").status, 204);
  EXPECT_TRUE(eventually([&] { return allPlaying(a.http(), both, true); }));
  EXPECT_EQ(httpDo(a.http(), "POST", "/api/pause").status, 204);
  EXPECT_TRUE(eventually([&] { return allPlaying(a.http(), both, false); }));
  EXPECT_EQ(httpDo(a.http(), "POST", "/api/resume").status, 204);
  EXPECT_TRUE(eventually([&] { return allPlaying(a.http(), both, true); }));
  // After a seek to 20 s both play from there (a step of 20 to 22 s).
  const size_t seekA = testsupport::ReadFile(outA).size(),
               seekB = testsupport::ReadFile(outB).size();
  EXPECT_EQ(httpDo(a.http(), "POST", "/api/seek", "{\"positionSec\":20}").status, 204);
  for (const auto& [out, from] : {std::pair{outA, seekA}, std::pair{outB, seekB}}) {
    EXPECT_TRUE(eventually(
        [&] {
          const std::string raw = since(out, from);
          for (int k = 1000; k < 1100; k += 5) {
            if (hasStep(raw, k)) return true;
          }
          return false;
        },
        30s))
        << out;
  }
  // After a stop neither output grows any more.
  EXPECT_EQ(httpDo(a.http(), "POST", "/api/stop").status, 204);
  auto sizes = [&] {
    return std::make_pair(testsupport::ReadFile(outA).size(), testsupport::ReadFile(outB).size());
  };
  EXPECT_TRUE(eventually([&] {
    const auto before = sizes();
    std::this_thread::sleep_for(500ms);
    return sizes() == before;
  }));
  EXPECT_LT(sizes().first, 30 * 192000u) << "the long file did not play to its end";

  EXPECT_EQ(b.stop(), 0) << b.child->Stderr();
  EXPECT_EQ(a.stop(), 0) << a.child->Stderr();
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A node restarted keeps its data directory and ports.
void restart(node& n, std::vector<std::string> extra) {
  n.child.reset();
  n.start(std::move(extra));
}

TEST(NodeFaults, AKilledMasterSilencesItsFollowersAndARestartedFollowerRejoins) {
  node a, b;
  const std::string outA = a.dir / "out.raw", outB = b.dir / "out.raw";
  const std::string pcm = writeWav(a.data() + "/media/long.wav", 3000);  // 60 s
  const auto joinA = "--join=127.0.0.1:" + std::to_string(a.gossip());
  const auto joinB = "--join=127.0.0.1:" + std::to_string(b.gossip());
  a.start({"--output=file:" + outA});
  ASSERT_TRUE(a.ready()) << a.child->Stderr();
  b.start({"--output=file:" + outB, joinA});
  ASSERT_TRUE(b.ready()) << b.child->Stderr();
  const std::string idA = idOf(a.child->Stderr()), idB = idOf(b.child->Stderr());
  ASSERT_TRUE(eventually([&] {
    return httpDo(b.http(), "POST", "/api/follow", "{\"target\":\"" + idA + "\"}").status == 204;
  }));
  ASSERT_EQ(httpDo(a.http(), "POST", "/api/group/settings",
                   "{\"codec\":\"pcm\",\"transport\":\"udp\",\"bufferMs\":1500}")
                .status,
            204);
  auto play = [&] {
    return eventually([&] {
      return httpDo(a.http(), "GET", "/api/cluster").body.find(idB) != std::string::npos &&
             httpDo(a.http(), "POST", "/api/play", "{\"uri\":\"long.wav\"}").status == 204;
    });
  };
  ASSERT_TRUE(play());
  ASSERT_TRUE(eventually([&] { return playsFile(outB, 0, pcm); })) << b.child->Stderr();

  // The master dies: the follower's output soon carries no more of the
  // file (a second of it holds nothing but silence), and the follower keeps
  // answering. How soon is not asserted: a loaded machine under a sanitizer
  // takes its time.
  a.child->Signal(SIGKILL);
  ASSERT_EQ(a.child->Wait(10s), 128 + SIGKILL);
  std::string after;
  EXPECT_TRUE(eventually([&] {
    const size_t from = testsupport::ReadFile(outB).size();
    std::this_thread::sleep_for(1s);
    after = since(outB, from);
    return after.find_first_not_of('\0') == std::string::npos;
  })) << after.size()
      << " bytes with sound in the last second after the master died";
  EXPECT_EQ(httpDo(b.http(), "GET", "/api/status").status, 200);

  // Started again with the same data directory, the master plays to its
  // group once asked.
  restart(a, {"--output=file:" + outA, joinB});
  ASSERT_TRUE(a.ready()) << a.child->Stderr();
  EXPECT_EQ(idOf(a.child->Stderr()), idA);
  const size_t beforeReplay = testsupport::ReadFile(outB).size();
  ASSERT_TRUE(play()) << a.child->Stderr();
  EXPECT_TRUE(eventually([&] { return playsFile(outB, beforeReplay, pcm); })) << b.child->Stderr();

  // A follower killed and started again is attached again by itself.
  b.child->Signal(SIGKILL);
  ASSERT_EQ(b.child->Wait(10s), 128 + SIGKILL);
  const size_t beforeRejoin = testsupport::ReadFile(outB).size();
  restart(b, {"--output=file:" + outB, joinA});
  ASSERT_TRUE(b.ready()) << b.child->Stderr();
  EXPECT_TRUE(eventually([&] { return playsFile(outB, beforeRejoin, pcm); })) << b.child->Stderr();

  EXPECT_EQ(b.stop(), 0) << b.child->Stderr();
  EXPECT_EQ(a.stop(), 0) << a.child->Stderr();
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// A player-only node in a network namespace of its own is found by mDNS by a
// master in another and kept in its cluster.
// The fake Connect program's pattern as a combined node plays it: left is a
// counter that climbs one step per 44.1 kHz frame (so 44100/48000 of a step
// per output frame), right its negation. Most of the last second of out
// must follow it (the counter wraps every 1.5 s, and the resampler smooths
// the wrap's few frames).
bool playsConnectPattern(const std::string& out) {
  const std::string raw = testsupport::ReadFile(out);
  constexpr size_t kFrames = 48000, kBytes = 4;
  if (raw.size() < (kFrames + 1) * kBytes) return false;
  auto sample = [&](size_t frame, int ch) {
    const size_t at = raw.size() - (kFrames + 1 - frame) * kBytes + 2 * ch;
    return static_cast<int16_t>(static_cast<uint8_t>(raw[at]) |
                                (static_cast<uint8_t>(raw[at + 1]) << 8));
  };
  size_t good = 0;
  for (size_t f = 0; f < kFrames; f++) {
    const int l0 = sample(f, 0), l1 = sample(f + 1, 0), r1 = sample(f + 1, 1);
    const int step = l1 - l0;
    if (step >= 0 && step <= 2 && std::abs(l1 + r1) <= 2) good++;
  }
  return good >= kFrames * 9 / 10;
}

// Appends a command for the fake Connect program and waits until it has
// taken it.
void tellConnect(const std::string& stateDir, const std::string& cmd) {
  const std::string log = stateDir + "/fake.log";
  const size_t before = grep(testsupport::ReadFile(log), "\ncmd ").size();
  testsupport::WriteFile(stateDir + "/fake.cmd.tmp", cmd + "\n");
  std::filesystem::rename(stateDir + "/fake.cmd.tmp", stateDir + "/fake.cmd");
  EXPECT_TRUE(eventually([&] {
    return grep(testsupport::ReadFile(log), "\ncmd ").size() > before;
  })) << cmd;
}

// The group's playback record in the master's cluster answer.
std::string playbackOf(int httpPort) {
  const std::string cl = httpDo(httpPort, "GET", "/api/cluster").body;
  const auto at = cl.find("\"playback\":{");
  return at == std::string::npos ? "" : cl.substr(at, 600);
}

TEST(SpotifyConnect, TheAppsMusicPlaysInTheGroupWithItsTrackAndYieldsToLocalPlay) {
  node a;
  const std::string out = a.dir / "out.raw";
  testsupport::Env env = cleanEnv();
  env["PATH"] = std::string(FAKE_CONNECT_DIR) + ":" + env["PATH"];
  writeWav(a.data() + "/media/song.wav", 500);  // 10 s
  a.start({"--output=file:" + out, "--name=Den", "-v"}, env);
  ASSERT_TRUE(a.ready()) << a.child->Stderr();
  EXPECT_FALSE(grep(a.child->Stderr(),
                    "\n  spotify   \\S+/go-librespot  \\(Connect device: \"velmora Den\"\\)\n")
                   .empty())
      << a.child->Stderr();
  // The default device keeps its state in the data directory; the program
  // is up once the node follows its events.
  const std::string state = a.data();
  ASSERT_TRUE(eventually([&] {
    return testsupport::ReadFile(state + "/fake.log").find("\nws open") != std::string::npos;
  })) << a.child->Stderr();
  EXPECT_NE(testsupport::ReadFile(state + "/fake.log").find("arg 4=device_name=velmora Den\n"),
            std::string::npos);
  // PCM, so that what is played can be compared with the program's pattern.
  ASSERT_EQ(httpDo(a.http(), "POST", "/api/group/settings",
                   "{\"codec\":\"pcm\",\"transport\":\"udp\",\"bufferMs\":1500}")
                .status,
            204);

  // Someone chooses the device in the app: the group plays it with its track.
  tellConnect(state, "playing Dreams|Singer,Band|Album|http://art/x.jpg|215500|1000");
  EXPECT_TRUE(eventually([&] {
    const std::string pb = playbackOf(a.http());
    return pb.find("\"state\":\"playing\"") != std::string::npos &&
           pb.find("\"uri\":\"spotify:\"") != std::string::npos &&
           pb.find("\"title\":\"Dreams\",\"artist\":\"Singer\",\"album\":\"Album\"") !=
               std::string::npos &&
           pb.find("\"durationSec\":215") != std::string::npos;
  })) << playbackOf(a.http())
      << a.child->Stderr();
  EXPECT_TRUE(eventually([&] { return playsConnectPattern(out); }))
      << testsupport::ReadFile(out).size() << " bytes\n"
      << a.child->Stderr();

  // Pausing in the app stops the group.
  tellConnect(state, "paused");
  EXPECT_TRUE(eventually([&] {
    return playbackOf(a.http()).find("\"state\":\"playing\"") == std::string::npos;
  })) << playbackOf(a.http());

  // Playing something else on the group pauses the app, and the program's
  // answering "paused" does not stop what now plays.
  tellConnect(state, "playing Dreams|Singer|Album||215500|5000");
  ASSERT_TRUE(eventually([&] {
    return playbackOf(a.http()).find("\"uri\":\"spotify:\"") != std::string::npos;
  })) << playbackOf(a.http());
  ASSERT_EQ(httpDo(a.http(), "POST", "/api/play", "{\"uri\":\"song.wav\"}").status, 204);
  EXPECT_TRUE(eventually([&] {
    return testsupport::ReadFile(state + "/fake.log").find("http POST /player/pause 200") !=
           std::string::npos;
  })) << testsupport::ReadFile(state + "/fake.log");
  // A moment for the answering event to arrive; the file must still play.
  EXPECT_TRUE(eventually([&] {
    const std::string pb = playbackOf(a.http());
    return pb.find("\"uri\":\"file:song.wav\"") != std::string::npos &&
           pb.find("\"state\":\"playing\"") != std::string::npos &&
           grep(a.child->Stderr(), "msg=\"spotify stop\" comp=spotify event=paused").size() >= 2;
  })) << playbackOf(a.http())
      << a.child->Stderr();
  EXPECT_NE(playbackOf(a.http()).find("\"uri\":\"file:song.wav\""), std::string::npos);

  EXPECT_EQ(a.stop(), 0) << a.child->Stderr();
  const auto steps =
      grep(a.child->Stderr(), "msg=\"shutdown step\" comp=main step=\"?([^\"\n]*)\"?\n");
  ASSERT_GE(steps.size(), 4u) << a.child->Stderr();
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"api", "playback driver", "spotify", "engine"}));
  // The program was ended with the node, and its pipe removed.
  EXPECT_FALSE(std::filesystem::exists(state + "/spotify.fifo"));
}

TEST(NodeMDNS, APlayerOnlyNodeIsFoundByAMaster) {
  auto lan = discovery::NetnsLAN::Create("vnd", 2);
  if (!lan) GTEST_SKIP() << "cannot create network namespaces: " << lan.error().Text();
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(std::system(("ip netns exec " + (*lan)->Name(i) + " ip link set lo up").c_str()), 0);
  }
  TempDir dir;
  auto inNs = [&](int i, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", (*lan)->Name(i), kBinary});
    return std::make_unique<Child>("/usr/sbin/ip", args, cleanEnv(), dir.Path());
  };
  auto master = inNs(0, {"--role=master", "--data=" + dir / "m", "--http-port=8080"});
  auto player = inNs(1, {"--role=playback", "--data=" + dir / "p", "--output=null", "--name=Porch",
                         "--host=" + (*lan)->Addr(1)});
  ASSERT_TRUE(master->WaitForStderr("msg=ready", kStartLimit)) << master->Stderr();
  ASSERT_TRUE(player->WaitForStderr("msg=ready", kStartLimit)) << player->Stderr();
  const auto ids = grep(player->Stderr(), "msg=ready comp=main version=\\S+ id=([0-9a-f]{32})");
  ASSERT_EQ(ids.size(), 1u);

  // The master's API answers inside its namespace.
  auto cluster = [&] {
    std::string body;
    std::thread([&] {
      if ((*lan)->Enter(0)) body = httpDo(8080, "GET", "/api/cluster").body;
    }).join();
    return body;
  };
  EXPECT_TRUE(eventually([&] { return cluster().find(ids[0]) != std::string::npos; }, 40s))
      << master->Stderr();
  const std::string seen = cluster();
  EXPECT_NE(seen.find("Porch"), std::string::npos) << seen;

  player->Signal(SIGTERM);
  master->Signal(SIGTERM);
  EXPECT_EQ(player->Wait(30s), 0) << player->Stderr();
  EXPECT_EQ(master->Wait(30s), 0) << master->Stderr();
}

}  // namespace
}  // namespace velmora
