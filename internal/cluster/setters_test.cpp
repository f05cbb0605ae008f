// Local mutations, the gossip callbacks and what they queue, on one Cluster
// that is not started: its broadcast queue is read directly.
#include <gtest/gtest.h>

#include "internal/cluster/testutil.h"

namespace velmora::cluster {
namespace {

using testing::bytesOf;
using testing::idOf;
using testing::Sim;
using timebase::kSecond;

// own() looks records up under this ID, so it has to be the ID that sim.NodeConfig(1) gives the
// node under test.
const id::ID kSelf = idOf(1);

// Each test gets a fresh Cluster that is added to sim but not started. sent() reads its broadcast
// queue directly.
class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = sim.NodeConfig(1);
    // The sink keeps log lines so that a test can check for one with logs.Has.
    cfg.Log = logs.Logger(logging::Level::Debug);
    // sim holds the cluster; c only points at it and stays valid as long as sim does.
    c = &sim.Add(std::move(cfg));
  }

  // The queued messages, decoded; the queue is left empty.
  std::vector<decodedDelta> sent() {
    // Only the first batch, with a 1 MiB limit, is decoded. Later batches are drained and dropped,
    // so the next call starts from an empty queue.
    auto first = c->GetBroadcasts(0, 1 << 20);
    while (!c->GetBroadcasts(0, 1 << 20).empty()) {
    }
    std::vector<decodedDelta> out;
    for (const auto& m : first) {
      auto d = decodeDelta(m);
      // A message that does not decode fails the test but does not stop it; it is left out of the
      // result.
      EXPECT_TRUE(d);
      if (d) out.push_back(std::move(*d));
    }
    return out;
  }

  // Copies the whole document each time; at throws if this node has no record.
  NodeRecord own() { return c->CloneDocument().Nodes.at(kSelf); }

  // Encodes the delta and feeds it through NotifyMsg, the same path a message from a peer takes.
  void deliver(Kind k, const delta& d) { c->NotifyMsg(encodeDelta(k, d)); }

  Sim sim;
  testing::LogSink logs;
  Cluster* c = nullptr;
};

// A zero Self is refused first; with Self set, a GossipPort of 0 is refused.
TEST(ClusterNew, RefusesMissingSelfOrPort) {
  Config cfg;
  cfg.GossipPort = 7946;
  EXPECT_TRUE(Cluster::New(cfg).error().Is(ErrSelfZero));
  cfg.Self = kSelf;
  cfg.GossipPort = 0;
  EXPECT_TRUE(Cluster::New(cfg).error().Is(ErrGossipPort));
}

// A non-empty list before Start fails, but an empty list succeeds both before and after Start,
// since it contacts nobody.
TEST_F(Local, JoinNeedsStartAndAnEmptyListContactsNobody) {
  EXPECT_TRUE(c->Join(std::vector<std::string>{"10.0.0.2:7946"}).error().Is(ErrJoinBeforeStart));
  EXPECT_TRUE(c->Join({}));
  ASSERT_TRUE(c->Start());
  EXPECT_TRUE(c->Join({}));
  EXPECT_FALSE(c->Join(std::vector<std::string>{"10.0.0.9:7946"})) << "nobody answers there";
}

TEST_F(Local, OwnRecordSettersBumpOnlyOnChange) {
  // Drains what setup queued, so only this test's writes are counted.
  sent();
  const uint64_t v0 = own().Version;
  c->SetVolume(1);  // the value it already has
  EXPECT_EQ(own().Version, v0);
  EXPECT_TRUE(sent().empty());
  c->SetVolume(0.5);
  EXPECT_EQ(own().Version, v0 + 1);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, 'n');
  EXPECT_EQ(msgs[0].d.Node->Volume, 0.5);

  c->SetDisabled({"opus", "input"});
  c->SetDisabled({"opus", "input"});
  // The identical second call does not bump, so only the first adds a version here.
  EXPECT_EQ(own().Version, v0 + 2);
  c->SetDisabled({"input", "opus"});
  EXPECT_EQ(own().Version, v0 + 3) << "another order is a change";
  EXPECT_EQ(sent().size(), 1u) << "queued changes of one record replace each other";
}

TEST_F(Local, TwoQuickGroupNameChangesQueueOneBroadcast) {
  sent();
  c->SetGroupName(idOf(9), "a");
  c->SetGroupName(idOf(9), "b");
  c->SetGroupName(idOf(9), "b");  // unchanged: nothing
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].kind, 'g');
  EXPECT_EQ(msgs[0].d.Group, idOf(9));
  EXPECT_EQ(msgs[0].d.Name->Name, "b");
  // Version 2 comes from the two calls that changed the name ("a", then "b"); the third call
  // changed nothing and added none.
  EXPECT_EQ(msgs[0].d.Name->Version, 2u);
  EXPECT_EQ(msgs[0].d.Name->Writer, kSelf);
}

// An empty settings value is stored with the defaults filled in.
TEST_F(Local, GroupSettingsGetDefaults) {
  c->SetGroupSettings(kSelf, {});
  auto s = c->CloneDocument().Settings.at(kSelf);
  EXPECT_EQ(s.Codec, "opus");
  EXPECT_EQ(s.Transport, "udp");
  EXPECT_EQ(s.BufferMs, 300);
  c->SetGroupSettings(kSelf, {"pcm", "tcp", 100});
  EXPECT_EQ(c->CloneDocument().Settings.at(kSelf).Version, 2u) << "no equality test";
}

TEST_F(Local, PlaybackEveryCallIsANewVersion) {
  contracts::Playback p{.State = "playing", .URI = "file:///a.flac"};
  c->SetPlayback(kSelf, p);
  c->SetPlayback(kSelf, p);
  auto r = c->CloneDocument().Playback.at(kSelf);
  EXPECT_EQ(r.Version, 2u);
  EXPECT_EQ(r.URI, "file:///a.flac");
  EXPECT_EQ(r.Writer, kSelf);
}

// The steps run in order on one preset, and each expectation depends on what the step before
// stored. "new user" keeps "secret" because its password is empty. A scheme change replaces
// everything, and an empty scheme removes credentials even when a user and password are sent.
TEST_F(Local, PresetCredentialsCarryOverWhenNotResent) {
  const id::ID pid = idOf(0x50);
  struct Step {
    const char* what;
    std::optional<StreamAuth> send;
    std::optional<StreamAuth> want;
  } steps[] = {
      {"first", StreamAuth{"basic", "ann", "secret", ""}, StreamAuth{"basic", "ann", "secret", ""}},
      {"new user, no password", StreamAuth{"basic", "bob", "", ""},
       StreamAuth{"basic", "bob", "secret", ""}},
      {"neither", StreamAuth{"basic", "", "", ""}, StreamAuth{"basic", "bob", "secret", ""}},
      {"another scheme drops the old", StreamAuth{"bearer", "", "", "tok"},
       StreamAuth{"bearer", "", "", "tok"}},
      {"bearer without token keeps it", StreamAuth{"bearer", "", "", ""},
       StreamAuth{"bearer", "", "", "tok"}},
      {"no scheme: no credentials", StreamAuth{"", "x", "y", ""}, std::nullopt},
  };
  for (const auto& s : steps) {
    // With a non-zero ID, the call writes that preset and returns the same ID.
    EXPECT_EQ(c->SetStreamPreset(pid, "Jazz", "http://jazz", s.send), pid);
    auto got = c->StreamPreset(pid);
    ASSERT_TRUE(got) << s.what;
    EXPECT_EQ(got->Auth, s.want) << s.what;
  }
  // A zero ID creates a preset and gets a new, non-zero ID.
  const id::ID fresh = c->SetStreamPreset({}, "New", "http://new", std::nullopt);
  EXPECT_FALSE(fresh.IsZero());
}

// Deleting keeps the record with Deleted set and Auth cleared and bumps it from version 1 to 2.
// StreamPreset no longer returns it.
TEST_F(Local, DeletedPresetStaysAsARecordWithoutCredentials) {
  const id::ID pid = idOf(0x50);
  c->SetStreamPreset(pid, "Jazz", "http://jazz", StreamAuth{"basic", "u", "p", ""});
  c->DeleteStreamPreset(pid);
  EXPECT_FALSE(c->StreamPreset(pid));
  auto r = c->CloneDocument().StreamPresets.at(pid);
  EXPECT_TRUE(r.Deleted);
  EXPECT_FALSE(r.Auth);
  EXPECT_EQ(r.Version, 2u);
  c->DeleteStreamPreset(idOf(0x51));  // unknown: nothing
  EXPECT_FALSE(c->CloneDocument().StreamPresets.contains(idOf(0x51)));
}

// Timeline: at 0 s the first sighting is queued. At 10 s the same address only updates the record,
// while a new address is queued at once. At 41 s, 31 s after that sighting, it is queued again. An
// unparsable address and a sighting of the node itself queue nothing.
TEST_F(Local, ObservationsAreThrottledPerAddress) {
  sent();
  const id::ID peer = idOf(2);
  c->Observe(peer, "10.0.0.2");
  EXPECT_EQ(sent().size(), 1u);
  sim.time.Advance(10 * kSecond);
  c->Observe(peer, "10.0.0.2");
  EXPECT_TRUE(sent().empty()) << "same address 10 s later rides along";
  // The last-seen time is kept in whole seconds.
  EXPECT_EQ(own().Observed.at(peer).LastSeenUnix, sim.time.Now() / kSecond);
  c->Observe(peer, "10.0.0.3");
  EXPECT_EQ(sent().size(), 1u) << "a new address is news at once";
  sim.time.Advance(31 * kSecond);
  c->Observe(peer, "10.0.0.3");
  EXPECT_EQ(sent().size(), 1u) << "after the throttle";
  c->Observe(peer, "not an address");
  c->Observe(kSelf, "10.0.0.1");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Local, PlaybackNodesRediscoveryAssignAndPatch) {
  discovery::Peer p{.ID = idOf(7),
                    .Addr = "10.0.0.7",
                    .Playback = true,
                    .Name = "Patio",
                    .AppVersion = "v1",
                    .ControlPort = 9300};
  p.Caps.Codecs = {"pcm"};
  c->UpsertPlaybackNode(p);
  auto r = c->CloneDocument().Nodes.at(idOf(7));
  EXPECT_TRUE(r.PlaybackNode);
  EXPECT_EQ(r.Addrs, std::vector<std::string>{"10.0.0.7/32"});
  EXPECT_EQ(r.Version, 1u);
  EXPECT_TRUE(r.Caps.Playback);

  sim.time.Advance(5 * kSecond);
  c->UpsertPlaybackNode(p);
  auto again = c->CloneDocument().Nodes.at(idOf(7));
  EXPECT_EQ(again.Version, 1u) << "unchanged: refreshed only";
  // The unchanged upsert keeps version 1 and only moves UpdatedAt, counted in seconds, forward by
  // the 5 s that passed.
  EXPECT_EQ(again.UpdatedAt, r.UpdatedAt + 5);

  EXPECT_TRUE(c->AssignPlaybackNode(idOf(7), kSelf));
  EXPECT_FALSE(c->AssignPlaybackNode(idOf(7), kSelf)) << "already";
  EXPECT_FALSE(c->AssignPlaybackNode(kSelf, idOf(7))) << "not a playback-only node";
  EXPECT_TRUE(
      c->PatchPlaybackNode(idOf(7), "Garden", std::nullopt, std::nullopt, std::nullopt, "R"));
  auto patched = c->CloneDocument().Nodes.at(idOf(7));
  EXPECT_EQ(patched.Name, "Garden");
  EXPECT_EQ(patched.Channel, "R");
  EXPECT_EQ(patched.Following, kSelf);
  // Version 3 counts the assign (2) and the patch (3); the fields passed as nullopt keep their
  // values.
  EXPECT_EQ(patched.Version, 3u);

  p.AppVersion = "v2";
  // A new AppVersion is a change, so the version goes to 4, while Name and Following set on this
  // side are kept.
  c->UpsertPlaybackNode(p);
  auto upgraded = c->CloneDocument().Nodes.at(idOf(7));
  EXPECT_EQ(upgraded.Version, 4u);
  EXPECT_EQ(upgraded.Name, "Garden") << "what the master set survives rediscovery";
  EXPECT_EQ(upgraded.Following, kSelf);
  EXPECT_FALSE(c->PatchPlaybackNode(idOf(8), "x", {}, {}, {}, {}));
}

// The playback node's last contact is at 0 s. At 30 s it still counts as online; at 120 s it can
// be forgotten. Forgetting leaves a tombstone at the record's version 1, clears this node's
// Following and removes the ID from its Spotify endpoint players.
TEST_F(Local, ForgetNodeChecks) {
  discovery::Peer p{.ID = idOf(7), .Addr = "10.0.0.7", .Playback = true, .ControlPort = 9300};
  c->UpsertPlaybackNode(p);
  c->SetFollowing(idOf(7));
  c->SetSpotifyEndpoints({{"den", "Den", {idOf(7), idOf(8)}}});
  sim.time.Advance(30 * kSecond);
  EXPECT_TRUE(c->ForgetNode(idOf(7)).error().Is(ErrNodeOnline));
  EXPECT_TRUE(c->ForgetNode(kSelf).error().Is(ErrDeleteSelf));
  sim.time.Advance(90 * kSecond);
  sent();
  ASSERT_TRUE(c->ForgetNode(idOf(7)));
  auto d = c->CloneDocument();
  EXPECT_FALSE(d.Nodes.contains(idOf(7)));
  EXPECT_EQ(d.Tombstones.at(idOf(7)).KilledVersion, 1u);
  EXPECT_TRUE(d.Nodes.at(kSelf).Following.IsZero());
  EXPECT_EQ(d.Nodes.at(kSelf).SpotifyEndpoints[0].Players, std::vector<id::ID>{idOf(8)});
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(logs.Has("node forgotten"));

  // A member reported alive by the gossip layer cannot be forgotten, and after Close every call
  // fails with ErrClosed, even for an unknown ID.
  c->NotifyJoin(gossip::Node{.Name = idOf(3).String(), .Addr = {10, 0, 0, 3}});
  EXPECT_TRUE(c->ForgetNode(idOf(3)).error().Is(ErrNodeOnline)) << "the gossip layer says alive";
  sim.Close(*c);
  EXPECT_TRUE(c->ForgetNode(idOf(9)).error().Is(ErrClosed));
}

// When the member's name is not an ID, its ID is read from the metadata bytes. After the leave,
// its entry stays and is marked false.
TEST_F(Local, MemberIdentifiedByMetadataWhenItsNameIsNoID) {
  gossip::Node m{.Name = "some-host", .Addr = {10, 0, 0, 4}};
  const id::ID four = idOf(4);
  m.Meta.assign(four.bytes.begin(), four.bytes.end());
  c->NotifyJoin(m);
  EXPECT_TRUE(c->Liveness().alive.at(idOf(4)));
  EXPECT_EQ(own().Observed.at(idOf(4)).IP, "10.0.0.4");
  c->NotifyLeave(m);
  EXPECT_FALSE(c->Liveness().alive.at(idOf(4)));
  c->NotifyJoin(gossip::Node{.Name = "anonymous"});  // neither: ignored
  // A member with neither an ID name nor ID metadata adds no entry to the liveness table.
  EXPECT_EQ(c->Liveness().alive.size(), 2u);
  // IPv4-mapped IPv6 reads as IPv4.
  gossip::Node v6{.Name = idOf(5).String(),
                  .Addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}};
  c->NotifyJoin(v6);
  EXPECT_EQ(own().Observed.at(idOf(5)).IP, "10.0.0.5");
}

// A peer holds this node's record at version 40, above the local one. The node lifts its own
// record to 41 and queues it, so its version stays ahead.
TEST_F(Local, RemoteStateLiftsTheOwnRecord) {
  sent();
  Document remote;
  NodeRecord mine = own();
  mine.Version = 40;
  remote.Nodes[kSelf] = mine;
  const std::string s = encodeDocument(remote);
  c->MergeRemoteState(bytesOf(s), false);
  EXPECT_EQ(own().Version, 41u);
  auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].d.Node->Version, 41u);

  // Its own record echoed back unchanged lifts nothing.
  remote.Nodes[kSelf] = own();
  c->MergeRemoteState(bytesOf(encodeDocument(remote)), false);
  EXPECT_EQ(own().Version, 41u);
  EXPECT_TRUE(sent().empty());
}

// A tombstone that names this node killing version v+5 is not stored. The own record jumps to v+6,
// and later setters go on from there.
TEST_F(Local, TombstoneNamingThisNodeKeepsAUsableOwnRecord) {
  const uint64_t v = own().Version;
  deliver(Kind::Tombstone, deltaOf(kSelf, TombstoneRecord{v + 5, 1}));
  auto d = c->CloneDocument();
  EXPECT_FALSE(d.Tombstones.contains(kSelf));
  EXPECT_EQ(d.Nodes.at(kSelf).Version, v + 6) << "above what the tombstone kills";
  c->SetVolume(0.3);
  EXPECT_EQ(own().Version, v + 7);
}

// A tombstone for the node being followed clears Following, and that own-record change is queued
// once.
TEST_F(Local, TombstoneFromAPeerScrubsTheOwnRecord) {
  c->SetFollowing(idOf(6));
  sent();
  deliver(Kind::Tombstone, deltaOf(idOf(6), TombstoneRecord{3, 1}));
  EXPECT_TRUE(own().Following.IsZero());
  EXPECT_EQ(sent().size(), 1u);
}

// The inputs cover truncated, null and mistyped JSON, a version of 2^64−1 and a 10 MiB payload.
// Each one is counted once and the document stays equal to before.
TEST_F(Local, BadInputIsCountedAndChangesNothing) {
  c->SetGroupName(idOf(9), "kept");
  const Document before = c->CloneDocument();
  const std::string big(10 << 20, 'x');
  const std::string g = "09000000000000000000000000000000";
  const std::string deltas[] = {
      "g",
      "g{",
      "gnull",
      R"(g{"group":"x"})",
      R"(s{"group":[]})",
      R"(g{"group":")" + g +
          R"(","name":{"name":"evil","version":18446744073709551615,"writer":"ff000000000000000000000000000000"}})",
      "g" + big};
  const std::string states[] = {
      "",
      "{",
      "null",
      R"({"nodes":[]})",
      R"({"groups":{")" + g + R"(":{"name":"evil","version":18446744073709551615}}})",
      R"({"groups":{")" + g + R"(":{"name":")" + big + R"("}}})"};
  for (const auto& in : deltas)
    c->NotifyMsg(bytesOf(in));
  for (const auto& in : states)
    c->MergeRemoteState(bytesOf(in), false);
  c->NotifyMsg({});  // empty: ignored, not counted
  EXPECT_EQ(c->BadInputs(), std::size(deltas) + std::size(states));
  EXPECT_EQ(c->CloneDocument(), before);
  // And the next good one is taken.
  deliver(Kind::Name, deltaOf(idOf(9), GroupNameRecord{"newer", 5, 1, idOf(2)}));
  EXPECT_EQ(c->CloneDocument().Groups.at(idOf(9)).Name, "newer");
}

// A peer may send records at the largest version the decoder takes; what
// this node writes after them must still be something its peers decode, or
// its deltas and whole states would be refused everywhere from then on.
TEST_F(Local, WritesAfterRecordsAtTheVersionLimitStayDecodable) {
  const id::ID g = idOf(9), preset = idOf(0x51);
  deliver(Kind::Name, deltaOf(g, GroupNameRecord{"theirs", kMaxVersion, 1, idOf(2)}));
  deliver(Kind::Settings,
          deltaOf(kSelf, GroupSettingsRecord{"pcm", "tcp", 500, kMaxVersion, 1, idOf(2)}));
  deliver(
      Kind::Preset,
      deltaOf(preset, StreamPresetRecord{.Name = "p", .Version = kMaxVersion, .Writer = idOf(2)}));
  Document remote;
  NodeRecord mine = own();
  mine.Version = kMaxVersion;
  mine.Name = "theirs";
  remote.Nodes[kSelf] = mine;
  c->MergeRemoteState(bytesOf(encodeDocument(remote)), false);
  // Drains what the deliveries and the merge queued; the loop at the end still reads whatever is
  // left in the queue after the writes and the second merge.
  sent();

  c->SetGroupName(g, "mine");
  c->SetGroupSettings(kSelf, {});
  c->SetStreamPreset(preset, "mine", "http://radio", std::nullopt);
  c->SetVolume(0.2);
  // Merging the same limit-version state again checks that the lifted own record still stays
  // within kMaxVersion.
  c->MergeRemoteState(bytesOf(encodeDocument(remote)), false);
  const Document d = c->CloneDocument();
  EXPECT_LE(d.Nodes.at(kSelf).Version, kMaxVersion);
  EXPECT_TRUE(decodeDocument(c->LocalState(false))) << "the whole state is taken by peers";
  for (const auto& m : c->GetBroadcasts(0, 1 << 20))
    EXPECT_TRUE(decodeDelta(m)) << std::string(m.begin(), m.end());
}

// Two names set back to back leave one pending wake-up. Close closes existing subscribers, and
// later ones come back already closed. A setter called after Close changes nothing.
TEST_F(Local, SubscribersCoalesceAndCloseWithTheCluster) {
  auto s = c->Subscribe();
  c->SetName("a");
  c->SetName("b");
  EXPECT_TRUE(s->TryTake());
  EXPECT_FALSE(s->TryTake()) << "one pending wake-up for a burst";
  sim.Close(*c);
  EXPECT_TRUE(s->Closed());
  EXPECT_TRUE(c->Subscribe()->Closed());
  c->SetName("after close");
  EXPECT_NE(own().Name, "after close");
}

}  // namespace
}  // namespace velmora::cluster
