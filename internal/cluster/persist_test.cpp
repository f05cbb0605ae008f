// The state file: debounced, atomic, private, restored on restart; and the
// purge of records nobody refreshes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "internal/cluster/testutil.h"
#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace velmora::cluster {
namespace {

using testing::idOf;
using testing::Sim;
using timebase::kMillisecond;
using timebase::kSecond;

// The node's own ID here, matching index 1 passed to StartNode and NodeConfig.
const id::ID kSelf = idOf(1);
constexpr int64_t kDay = 24 * 3600;

// The first of ten renames 100 ms apart arms the only timer. The file must be absent at 1999 ms,
// then hold the last name, with no second save for the burst.
TEST(Persist, TenRenamesInOneSecondAreOneWriteTwoSecondsLater) {
  testsupport::TempDir dir;
  const std::string path = dir / "cluster.json";
  auto saved = std::make_shared<Signal>();
  Sim sim;
  sim.StartNode(1, [&](Config& c) {
    c.StatePath = path;
    c.SaveNotify = saved;
  });
  Cluster& c = *sim.nodes[0];
  const int64_t t0 = sim.time.Now();
  for (int i = 0; i < 10; i++) {
    c.SetGroupName(kSelf, "name" + std::to_string(i));
    sim.time.Advance(100 * kMillisecond);
  }
  sim.time.Set(t0 + 1999 * kMillisecond);
  EXPECT_FALSE(std::filesystem::exists(path));
  sim.time.Set(t0 + 2 * kSecond);
  ASSERT_TRUE(saved->WaitFor(std::chrono::seconds(10)));
  auto st = loadState(path);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Groups.at(kSelf).Name, "name9");
  sim.time.Advance(10 * kSecond);
  // The extra ten seconds would fire any second timer, so no signal means none was armed.
  EXPECT_FALSE(saved->WaitFor(std::chrono::milliseconds(100))) << "one write for the burst";

  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The temp file's mode carries over through the rename.
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "presets carry credentials";
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(e.path().filename(), "cluster.json") << "no temporary file left";
}

// A peer's settings for another group must not arm a save, while the same record for the own group
// must, since only the own group's settings are persisted.
TEST(Persist, OnlyTheOwnGroupsSettingsFromAPeerAskForASave) {
  testsupport::TempDir dir;
  auto saved = std::make_shared<Signal>();
  Sim sim;
  Cluster& c = sim.StartNode(1, [&](Config& cfg) {
    cfg.StatePath = dir / "cluster.json";
    cfg.SaveNotify = saved;
  });
  const GroupSettingsRecord rec{"pcm", "tcp", 100, 3, 1, idOf(2)};
  c.NotifyMsg(encodeDelta(Kind::Settings, deltaOf(idOf(2), rec)));
  // Three seconds is past the debounce, so a save would already have signalled.
  sim.time.Advance(3 * kSecond);
  EXPECT_FALSE(saved->WaitFor(std::chrono::milliseconds(100))) << "another group's settings";
  c.NotifyMsg(encodeDelta(Kind::Settings, deltaOf(kSelf, rec)));
  sim.time.Advance(2 * kSecond);
  EXPECT_TRUE(saved->WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(loadState(dir / "cluster.json")->Settings.at(kSelf), rec);
}

// Every case must start with empty tables, and only files that exist but cannot be loaded are
// warned about. The save on close must then leave a loadable file.
TEST(Persist, MissingFileIsSilentAndACorruptOneIsWarnedAboutAndReplaced) {
  struct Case {
    const char* what;
    std::optional<std::string> content;
    bool warned;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"not JSON", "{not json", true},
      {"wrong shape", R"({"groups":[1,2]})", true},
      {"absurd version",
       R"({"groups":{"02000000000000000000000000000000":{"version":18446744073709551615}}})", true},
  };
  for (const auto& tc : cases) {
    testsupport::TempDir dir;
    const std::string path = dir / "cluster.json";
    if (tc.content) {
      std::ofstream(path) << *tc.content;
    }
    testing::LogSink logs;
    Sim sim;
    Config cfg = sim.NodeConfig(1);
    cfg.StatePath = path;
    cfg.Log = logs.Logger();
    Cluster& c = sim.Add(std::move(cfg));
    EXPECT_EQ(logs.Has("cluster state load failed; starting with empty lookup tables"), tc.warned)
        << tc.what;
    EXPECT_TRUE(c.CloneDocument().Groups.empty()) << tc.what;
    c.SetGroupName(kSelf, "Den");
    sim.Close(c);
    auto st = loadState(path);
    ASSERT_TRUE(st) << tc.what << ": " << st.error().Text();
    EXPECT_EQ(st->Groups.at(kSelf).Name, "Den") << tc.what;
  }
}

// Stores names, settings, a preset with credentials and a playback node's assignment and channel,
// then starts a fresh node on the same file and checks what returns.
TEST(Persist, RestartRestoresWhatTheNodeKeeps) {
  testsupport::TempDir dir;
  const std::string path = dir / "cluster.json";
  const id::ID other = idOf(2), preset = idOf(0x50), player = idOf(7);
  discovery::Peer p{.ID = player, .Addr = "10.0.0.7", .Playback = true, .ControlPort = 9300};
  {
    Sim sim;
    Config cfg = sim.NodeConfig(1);
    cfg.StatePath = path;
    Cluster& c = sim.Add(std::move(cfg));
    c.SetGroupName(kSelf, "Den");
    c.SetGroupName(other, "Kitchen");
    c.SetGroupSettings(kSelf, {"pcm", "tcp", 500});
    c.SetGroupSettings(other, {"opus", "udp", 200});
    c.SetStreamPreset(preset, "Jazz", "http://jazz", StreamAuth{"basic", "u", "secret", ""});
    c.UpsertPlaybackNode(p);
    ASSERT_TRUE(c.AssignPlaybackNode(player, other));
    ASSERT_TRUE(c.PatchPlaybackNode(player, {}, {}, {}, {}, "L"));
    sim.Close(c);
  }
  auto st = loadState(path);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Settings.contains(other)) << "another master's settings are not ours to keep";

  Sim sim;
  Config cfg = sim.NodeConfig(1);
  cfg.StatePath = path;
  Cluster& c = sim.Add(std::move(cfg));
  auto d = c.CloneDocument();
  EXPECT_EQ(d.Groups.at(kSelf).Name, "Den");
  EXPECT_EQ(d.Groups.at(other).Name, "Kitchen");
  EXPECT_EQ(d.Settings.at(kSelf).BufferMs, 500);
  EXPECT_EQ(d.Settings.at(kSelf).Version, 1u) << "stored versions compete as they were";
  auto pr = c.StreamPreset(preset);
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->Auth->Pass, "secret");
  // Assignment and channel only reach the document when the playback node is rediscovered, because
  // the upsert seeds them from the restored maps.
  c.UpsertPlaybackNode(p);
  auto n = c.CloneDocument().Nodes.at(player);
  EXPECT_EQ(n.Following, other);
  EXPECT_EQ(n.Channel, "L");

  // Unassigning removes the stored assignment.
  ASSERT_TRUE(c.AssignPlaybackNode(player, {}));
  sim.Close(c);
  // A zero target erased the pbAssign_ entry, so the save on close has none.
  EXPECT_TRUE(loadState(path)->PlaybackAssignments.empty());
}

// Node, tombstone and playback records on both sides of the cutoff, then 31 days pass before one
// purge checks who survives.
TEST(Purge, Thresholds) {
  Sim sim;
  Cluster& c = sim.Add(sim.NodeConfig(1));
  // Unix seconds at the simulation's start.
  const int64_t now = Sim::kStart / kSecond;
  auto nodeAt = [&](uint8_t i, int64_t updatedAt) {
    NodeRecord r;
    r.ID = idOf(i);
    r.Version = 1;
    r.UpdatedAt = updatedAt;
    c.NotifyMsg(encodeDelta(Kind::Node, deltaOf(r)));
  };
  nodeAt(2, now - 31 * kDay);  // old and not alive: purged
  nodeAt(3, now - 29 * kDay);  // young enough: kept
  // Kept only because the NotifyJoin below marks it alive.
  nodeAt(4, now - 31 * kDay);  // old but alive: kept
  c.NotifyJoin(gossip::Node{.Name = idOf(4).String(), .Addr = {10, 0, 0, 4}});
  c.NotifyMsg(encodeDelta(Kind::Tombstone, deltaOf(idOf(5), TombstoneRecord{9, now - 31 * kDay})));
  c.NotifyMsg(encodeDelta(Kind::Tombstone, deltaOf(idOf(6), TombstoneRecord{9, now - 29 * kDay})));
  c.NotifyMsg(
      encodeDelta(Kind::Playback,
                  deltaOf(idOf(3), PlaybackRecord{.Version = 1, .UpdatedAt = now - 31 * kDay})));
  sim.time.Advance(31 * kDay * kSecond);  // the own record is now that old too
  // The clock's Unix time after the advance, against which the young records below are dated.
  const int64_t later = now + 31 * kDay;
  // Young at the purge: every kind is kept.
  nodeAt(8, later - 29 * kDay);
  c.NotifyMsg(
      encodeDelta(Kind::Tombstone, deltaOf(idOf(9), TombstoneRecord{9, later - 29 * kDay})));
  c.NotifyMsg(
      encodeDelta(Kind::Playback,
                  deltaOf(idOf(8), PlaybackRecord{.Version = 1, .UpdatedAt = later - 29 * kDay})));
  auto d0 = c.CloneDocument();
  // Self, 2, 3, 4 and 8 are present before the purge.
  ASSERT_EQ(d0.Nodes.size(), 5u);

  c.runPurge();
  auto d = c.CloneDocument();
  EXPECT_TRUE(d.Nodes.contains(kSelf)) << "never the own record";
  EXPECT_FALSE(d.Nodes.contains(idOf(2)));
  EXPECT_FALSE(d.Nodes.contains(idOf(3))) << "29 days plus the 31 that passed";
  EXPECT_TRUE(d.Nodes.contains(idOf(4)));
  EXPECT_FALSE(d.Tombstones.contains(idOf(5)));
  EXPECT_FALSE(d.Tombstones.contains(idOf(6)));
  EXPECT_FALSE(d.Playback.contains(idOf(3)));
  EXPECT_TRUE(d.Nodes.contains(idOf(8)));
  EXPECT_TRUE(d.Tombstones.contains(idOf(9)));
  EXPECT_TRUE(d.Playback.contains(idOf(8)));

  // With its tombstone purged, a forgotten node is accepted at any version.
  nodeAt(5, later);
  EXPECT_TRUE(c.CloneDocument().Nodes.contains(idOf(5)));
}

// With a one-hour period and a 60 s max age, a record 120 s old survives 59 minutes and is purged
// on the hour. The purge's notify wakes the subscriber.
TEST(Purge, RunsEveryPeriodOnTheClock) {
  Sim sim;
  Cluster& c = sim.StartNode(1, [](Config& cfg) {
    cfg.PurgeEveryNs = timebase::kHour;
    cfg.MaxAgeSec = 60;
  });
  const int64_t now = Sim::kStart / kSecond;
  NodeRecord r;
  r.ID = idOf(2);
  r.Version = 1;
  r.UpdatedAt = now - 120;
  c.NotifyMsg(encodeDelta(Kind::Node, deltaOf(r)));
  auto sub = c.Subscribe();
  // Clears the pending notification from the record above, so the wait sees only the purge's.
  sub->TryTake();
  sim.time.Advance(59 * timebase::kMinute);
  EXPECT_TRUE(c.CloneDocument().Nodes.contains(idOf(2)));
  sim.time.Advance(1 * timebase::kMinute);
  ASSERT_TRUE(sub->WaitFor(std::chrono::seconds(10)));
  EXPECT_FALSE(c.CloneDocument().Nodes.contains(idOf(2)));
}

// Each of eight rounds starts the helper and waits for a save different from last round's file. It
// kills the helper within 30 ms, then requires a loadable, non-empty file that ends in a newline.
TEST(PersistProcess, KilledWhileSavingLeavesAWholeFile) {
  testsupport::TempDir dir;
  const std::string path = dir / "cluster.json";
  // A fixed seed makes the kill delays repeatable.
  std::mt19937 rng(42);
  std::string previous;
  for (int round = 0; round < 8; round++) {
    testsupport::Child child(CLUSTER_SAVE_HELPER, {path}, {}, dir.Path());
    ASSERT_TRUE(child.Started());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The rename is atomic, so whatever is read is one whole save.
    auto saved = [&] {
      std::error_code ec;
      // A changed file proves this round's child has saved at least once.
      return std::filesystem::exists(path, ec) && testsupport::ReadFile(path) != previous;
    };
    while (!saved()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the helper never saved";
      std::this_thread::yield();
    }
    // The kill lands somewhere among the saves that follow.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    child.Signal(SIGKILL);
    ASSERT_TRUE(child.Wait(std::chrono::seconds(10)));
    const std::string bytes = testsupport::ReadFile(path);
    auto st = loadState(path);
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().Text();
    EXPECT_FALSE(st->Groups.empty());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    previous = bytes;
  }
}

}  // namespace
}  // namespace velmora::cluster
