// Merge rules: every copy must end with the same records whatever order they
// arrive in.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/cluster/doc.h"

namespace velmora::cluster {
namespace {

// Sets only the first and last byte. Since idLess compares bytewise, the first byte decides unless
// both IDs share it, and then the last byte does; for example, idOf(0x10, 2) sorts after
// idOf(0x10, 1).
id::ID idOf(uint8_t first, uint8_t last = 0) {
  id::ID v;
  v.bytes[0] = first;
  v.bytes[15] = last;
  return v;
}

// The identity every merge below runs as; mergeNode refuses any record that carries this ID.
const id::ID kSelf = idOf(0x01);

// Sets only ID, Version and Name, so Observed starts empty.
NodeRecord node(id::ID who, uint64_t version, std::string name = "n") {
  NodeRecord r;
  r.ID = who;
  r.Version = version;
  r.Name = std::move(name);
  return r;
}

TEST(VersionedLater, ByVersionThenWriter) {
  // Each case traces versionedLater: with versions 5 and 5, the writers decide, and (0x20 vs 0x10)
  // is later because idLess(0x10, 0x20) holds.
  struct Case {
    uint64_t va;
    id::ID wa;
    uint64_t vb;
    id::ID wb;
    bool want;
  } cases[] = {
      {2, idOf(0x10), 1, idOf(0x20), true},   // higher version, whatever the writer
      {1, idOf(0x20), 2, idOf(0x10), false},  // lower version
      {5, idOf(0x20), 5, idOf(0x10), true},   // tie: the greater writer wins
      {5, idOf(0x10), 5, idOf(0x20), false},
      {5, idOf(0x10), 5, idOf(0x10), false},       // the same write is not later
      {5, idOf(0x10, 2), 5, idOf(0x10, 1), true},  // the last byte counts too
  };
  for (const auto& c : cases)
    EXPECT_EQ(versionedLater(c.va, c.wa, c.vb, c.wb), c.want) << c.va << " vs " << c.vb;
}

TEST(Merge, SettingsTieGoesToGreaterWriterInEitherOrder) {
  // d1 stores a into the empty map, then b wins the version-5 tie on writer 0x20. d2 stores b, and
  // a then loses. Both documents end with "opus", whatever the order.
  GroupSettingsRecord a{.Codec = "pcm", .Version = 5, .Writer = idOf(0x10)};
  GroupSettingsRecord b{.Codec = "opus", .Version = 5, .Writer = idOf(0x20)};
  const id::ID g = idOf(0x30);
  Document d1, d2;
  EXPECT_TRUE(d1.mergeSettings(&a, g));
  EXPECT_TRUE(d1.mergeSettings(&b, g));
  EXPECT_TRUE(d2.mergeSettings(&b, g));
  EXPECT_FALSE(d2.mergeSettings(&a, g));
  EXPECT_EQ(d1.Settings.at(g).Codec, "opus");
  EXPECT_EQ(d1, d2);
}

TEST(Merge, NodeRecordNeedsAHigherVersion) {
  Document d;
  const id::ID n = idOf(0x40);
  NodeRecord v3 = node(n, 3, "kitchen");
  // Needs a strictly higher version: an equal version counts as the same write, so "den" at
  // version 3 is refused, as are version 2 and null.
  EXPECT_TRUE(d.mergeNode(&v3, kSelf));
  NodeRecord sameVersion = node(n, 3, "den");
  EXPECT_FALSE(d.mergeNode(&sameVersion, kSelf));
  EXPECT_EQ(d.Nodes.at(n).Name, "kitchen");
  NodeRecord older = node(n, 2, "old");
  EXPECT_FALSE(d.mergeNode(&older, kSelf));
  NodeRecord v4 = node(n, 4, "den");
  EXPECT_TRUE(d.mergeNode(&v4, kSelf));
  EXPECT_EQ(d.Nodes.at(n).Name, "den");
  EXPECT_FALSE(d.mergeNode(nullptr, kSelf));
}

// A newer version from a peer whose copy lacks observations (records too big
// for a datagram spread without them) must not cost the ones held.
TEST(Merge, ANewerNodeRecordKeepsTheLatestObservationOfEachPeer) {
  Document d;
  const id::ID n = idOf(0x40), a = idOf(0x41), b = idOf(0x42), c = idOf(0x43), e = idOf(0x45),
               gone = idOf(0x44);
  // The peers are merged first so that mergeNode's Nodes.contains check counts their held
  // sightings; gone is never merged as a node.
  for (const id::ID& known : {a, b, c, e}) {
    NodeRecord r = node(known, 1, "peer");
    ASSERT_TRUE(d.mergeNode(&r, kSelf));
  }
  NodeRecord v3 = node(n, 3, "kitchen");
  v3.Observed = {{a, {"10.0.0.1", 100}},
                 {b, {"10.0.0.2", 300}},
                 {e, {"10.0.0.5", 100}},
                 {gone, {"10.0.0.9", 100}}};
  // This is a first record for n, so nothing is filtered and all four sightings, including gone's,
  // are stored.
  ASSERT_TRUE(d.mergeNode(&v3, kSelf));
  NodeRecord v4 = node(n, 4, "den");
  v4.Observed = {{b, {"10.0.0.7", 200}}, {c, {"10.0.0.3", 400}}, {e, {"10.0.0.6", 500}}};
  // Per peer: a is only held, so it is kept; b is held at 300 against 200, so the held one stays;
  // c is only incoming, so it is added; e is incoming at 500 against 100, so the incoming one
  // wins; gone is not in Nodes, so the held sighting is skipped and v4 lacks it.
  ASSERT_TRUE(d.mergeNode(&v4, kSelf));
  const auto& got = d.Nodes.at(n);
  EXPECT_EQ(got.Name, "den");
  std::map<id::ID, obsEntry> want = {{a, {"10.0.0.1", 100}},
                                     {b, {"10.0.0.2", 300}},
                                     {c, {"10.0.0.3", 400}},
                                     {e, {"10.0.0.6", 500}}};
  EXPECT_EQ(got.Observed, want) << "held a kept, b's later sighting kept, c added, e's later "
                                   "sighting taken, the unknown node left out";
}

TEST(Merge, OwnRecordIsNeverTakenFromAPeer) {
  Document d;
  NodeRecord mine = node(kSelf, 1, "me");
  // Written directly, because mergeNode would refuse it; even version 99 from a peer then loses to
  // the held version 1.
  d.Nodes[kSelf] = mine;
  NodeRecord fromPeer = node(kSelf, 99, "impostor");
  EXPECT_FALSE(d.mergeNode(&fromPeer, kSelf));
  EXPECT_EQ(d.Nodes.at(kSelf).Name, "me");
}

TEST(Merge, TombstoneKillsUpToItsVersion) {
  Document d;
  const id::ID n = idOf(0x40);
  NodeRecord v7 = node(n, 7);
  ASSERT_TRUE(d.mergeNode(&v7, kSelf));
  PlaybackRecord p{.State = "playing", .Version = 1, .Writer = n};
  ASSERT_TRUE(d.mergePlayback(&p, n));

  TombstoneRecord t{.KilledVersion = 7, .UpdatedAt = 100};
  // KilledVersion 7 covers version 7, so the node record and n's playback record are both erased.
  EXPECT_TRUE(d.mergeTombstone(&t, n));
  EXPECT_FALSE(d.Nodes.contains(n));
  EXPECT_FALSE(d.Playback.contains(n));

  // The tombstone at 7 is at least 7 and nothing is held to erase, so the merge reports no change.
  EXPECT_FALSE(d.mergeNode(&v7, kSelf)) << "version 7 is dead";
  EXPECT_FALSE(d.Nodes.contains(n));
  NodeRecord v8 = node(n, 8);
  // 8 is above 7, so the record is stored and the tombstone is erased as spent.
  EXPECT_TRUE(d.mergeNode(&v8, kSelf));
  EXPECT_TRUE(d.Nodes.contains(n));
  EXPECT_FALSE(d.Tombstones.contains(n)) << "the node came back above it";
}

// A node that came back (its record above the tombstone) is not forgotten
// again by a tombstone that arrives late: kept, it would have every
// reference to the live node scrubbed.
TEST(Merge, TombstoneArrivingAfterANewerRecordIsSpent) {
  Document d;
  const id::ID n = idOf(0x40);
  NodeRecord v9 = node(n, 9);
  ASSERT_TRUE(d.mergeNode(&v9, kSelf));
  TombstoneRecord t{.KilledVersion = 7, .UpdatedAt = 100};
  // The held version 9 is above 7, so the tombstone is refused and not stored either.
  EXPECT_FALSE(d.mergeTombstone(&t, n));
  EXPECT_TRUE(d.Nodes.contains(n));
  EXPECT_FALSE(d.Tombstones.contains(n));
  TombstoneRecord above{.KilledVersion = 9, .UpdatedAt = 200};
  // 9 is not above 9, so the tombstone is stored and the record at version 9 is erased.
  EXPECT_TRUE(d.mergeTombstone(&above, n)) << "one that covers the record still forgets it";
  EXPECT_FALSE(d.Nodes.contains(n));
}

TEST(Merge, HeldDeadRecordIsDeletedWhenItArrivesAgain) {
  Document d;
  const id::ID n = idOf(0x40);
  d.Tombstones[n] = {.KilledVersion = 7, .UpdatedAt = 1};
  // A state no merge would produce: a record at 5 under a tombstone at 7.
  d.Nodes[n] = node(n, 5);  // as loaded before the tombstone was known
  NodeRecord v6 = node(n, 6);
  // 6 is at most 7, so the held record is erased instead of updated, and the call returns true
  // because something was removed.
  EXPECT_TRUE(d.mergeNode(&v6, kSelf));
  EXPECT_FALSE(d.Nodes.contains(n));
}

TEST(Merge, OlderTombstoneOnlyRefreshesUpdatedAt) {
  const id::ID n = idOf(0x40);
  struct Case {
    int64_t heldAt, incomingAt, wantAt;
  } cases[] = {{100, 200, 200}, {300, 200, 300}};
  // The held KilledVersion 5 outranks 3, so only UpdatedAt moves, to the larger of the two: 100
  // and 200 give 200, 300 and 200 give 300.
  for (const auto& c : cases) {
    Document d;
    d.Tombstones[n] = {.KilledVersion = 5, .UpdatedAt = c.heldAt};
    TombstoneRecord older{.KilledVersion = 3, .UpdatedAt = c.incomingAt};
    EXPECT_FALSE(d.mergeTombstone(&older, n));
    EXPECT_EQ(d.Tombstones.at(n).KilledVersion, 5u);
    EXPECT_EQ(d.Tombstones.at(n).UpdatedAt, c.wantAt);
  }
}

TEST(Merge, PlaybackOfATombstonedGroupIsNeverStored) {
  Document d;
  const id::ID g = idOf(0x40);
  d.Tombstones[g] = {.KilledVersion = 1, .UpdatedAt = 1};
  PlaybackRecord p{.State = "playing", .Version = 100, .Writer = g};
  // The tombstone is keyed by the same ID as the group, so even version 100 is refused.
  EXPECT_FALSE(d.mergePlayback(&p, g));
  EXPECT_FALSE(d.Playback.contains(g));
  d.Playback[g] = p;  // held from before
  // Returns true only because the held record was erased; nothing is stored.
  EXPECT_TRUE(d.mergePlayback(&p, g));
  EXPECT_FALSE(d.Playback.contains(g));
}

TEST(Merge, DeletedPresetWinsOverOlderEditAndLosesToNewer) {
  Document d;
  const id::ID pid = idOf(0x50);
  StreamPresetRecord edit{.Name = "jazz", .URL = "http://a", .Version = 2, .Writer = idOf(0x10)};
  StreamPresetRecord del{
      .Name = "jazz", .URL = "http://a", .Deleted = true, .Version = 3, .Writer = idOf(0x10)};
  StreamPresetRecord newer{.Name = "jazz2",
                           .URL = "http://b",
                           .Auth = StreamAuth{.Scheme = "bearer", .Token = "t"},
                           .Version = 4,
                           .Writer = idOf(0x20)};
  // Versions 2, 3, 2 and 4: the deletion at 3 beats the edit at 2 and the repeated edit, and the
  // version 4 from another writer beats the deletion and brings Auth with it.
  EXPECT_TRUE(d.mergeStreamPreset(&edit, pid));
  EXPECT_TRUE(d.mergeStreamPreset(&del, pid));
  EXPECT_FALSE(d.mergeStreamPreset(&edit, pid));
  EXPECT_TRUE(d.StreamPresets.at(pid).Deleted);
  EXPECT_TRUE(d.mergeStreamPreset(&newer, pid));
  EXPECT_FALSE(d.StreamPresets.at(pid).Deleted);
  EXPECT_EQ(d.StreamPresets.at(pid).Auth->Token, "t");
}

TEST(Merge, AllTrackedReportsWhatTheNodePersists) {
  const id::ID other = idOf(0x60);
  struct Case {
    const char* what;
    Document in;
    bool changed, tracked;
  };
  // Each document holds one record kind. tracked is set only by group names, presets, and settings
  // keyed by kSelf; playback, node records and other groups' settings only set changed.
  Document name, preset, ownSettings, otherSettings, playback, nodeRec;
  name.Groups[other] = {.Name = "Den", .Version = 1, .Writer = other};
  preset.StreamPresets[idOf(0x70)] = {.Name = "p", .Version = 1, .Writer = other};
  ownSettings.Settings[kSelf] = {.Codec = "pcm", .Version = 1, .Writer = other};
  otherSettings.Settings[other] = {.Codec = "pcm", .Version = 1, .Writer = other};
  playback.Playback[other] = {.State = "playing", .Version = 1, .Writer = other};
  nodeRec.Nodes[other] = node(other, 1);
  Case cases[] = {
      {"group name", name, true, true},
      {"preset", preset, true, true},
      {"own settings", ownSettings, true, true},
      {"another group's settings", otherSettings, true, false},
      {"playback", playback, true, false},
      {"node", nodeRec, true, false},
      {"nothing", Document{}, false, false},
  };
  for (const auto& c : cases) {
    Document d;
    auto r = d.mergeAllTracked(c.in, kSelf);
    EXPECT_EQ(r.changed, c.changed) << c.what;
    EXPECT_EQ(r.tracked, c.tracked) << c.what;
    // Each merge needs a strictly later record, so a repeat is refused everywhere.
    auto again = d.mergeAllTracked(c.in, kSelf);
    EXPECT_FALSE(again.changed) << c.what << ": merging twice changes nothing";
  }
}

TEST(Merge, AllTrackedAppliesTombstonesFirstButNeverToSelf) {
  const id::ID n = idOf(0x60);
  Document d;
  d.Nodes[kSelf] = node(kSelf, 3);
  Document in;
  // Tombstones are merged before nodes, so n's version 4 meets KilledVersion 4 and is refused. Its
  // playback hits the tombstone too. The kSelf tombstone is skipped by the key check, so self's
  // version 3 survives KilledVersion 10.
  in.Tombstones[n] = {.KilledVersion = 4, .UpdatedAt = 1};
  in.Tombstones[kSelf] = {.KilledVersion = 10, .UpdatedAt = 1};
  in.Nodes[n] = node(n, 4);
  in.Playback[n] = {.State = "playing", .Version = 1, .Writer = n};
  auto r = d.mergeAllTracked(in, kSelf);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(d.Nodes.contains(n)) << "the record the tombstone kills in the same state";
  EXPECT_FALSE(d.Playback.contains(n));
  EXPECT_TRUE(d.Nodes.contains(kSelf));
  EXPECT_FALSE(d.Tombstones.contains(kSelf));
}

TEST(Merge, FullMapsDropNewKeysButStillUpdateHeldOnes) {
  Document d;
  for (size_t i = 0; i < kMaxPresets; i++) {
    id::ID k;
    // The key comes from the two low bytes of i, giving 1024 distinct keys with byte 0 at most 3,
    // so idOf(0xff, 0xff) is a new key.
    k.bytes[0] = static_cast<uint8_t>(i >> 8);
    k.bytes[1] = static_cast<uint8_t>(i);
    d.StreamPresets[k] = {.Name = "p", .Version = 1};
  }
  StreamPresetRecord r{.Name = "new", .Version = 1};
  // The map is full and holds no record for this key, so store counts the drop and refuses it.
  EXPECT_FALSE(d.mergeStreamPreset(&r, idOf(0xff, 0xff)));
  EXPECT_EQ(d.StreamPresets.size(), kMaxPresets);
  EXPECT_EQ(d.Dropped, 1u);
  StreamPresetRecord update{.Name = "upd", .Version = 2};
  // A held key bypasses the cap, and version 2 beats 1 because both writers are default IDs.
  EXPECT_TRUE(d.mergeStreamPreset(&update, d.StreamPresets.begin()->first));
}

}  // namespace
}  // namespace velmora::cluster
