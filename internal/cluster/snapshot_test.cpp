#include "internal/cluster/snapshot.h"

#include <gtest/gtest.h>

namespace velmora::cluster {
namespace {

id::ID idOf(uint8_t first) {
  id::ID i;
  i.bytes[0] = first;
  i.bytes[15] = 1;
  return i;
}

const id::ID kSelf = idOf(0x10);
const id::ID kB = idOf(0x20);
const id::ID kC = idOf(0x30);
const id::ID kP = idOf(0x40);  // a playback-only node
constexpr int64_t kNow = 1'700'000'000;

NodeRecord node(const id::ID& i, std::string name, id::ID following = {}) {
  NodeRecord r;
  r.ID = i;
  r.Name = std::move(name);
  r.Following = following;
  r.Version = 1;
  r.UpdatedAt = kNow - 5;
  return r;
}

std::vector<id::ID> ids(std::initializer_list<id::ID> l) {
  return l;
}

TEST(SnapshotTest, GroupsAreDerivedFromWhoFollowsWhomAmongLiveNodes) {
  Document d;
  d.Nodes[kSelf] = node(kSelf, "Kitchen");
  d.Nodes[kB] = node(kB, "Den", kSelf);
  d.Nodes[kC] = node(kC, "", kB);
  d.Nodes[kP] = node(kP, "Porch");
  d.Nodes[kP].PlaybackNode = true;

  struct Case {
    const char* name;
    std::map<id::ID, bool> alive;
    std::function<void(Document&)> edit;
    std::vector<id::ID> masters;
    std::vector<std::vector<id::ID>> members;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"every live gossiping node leads a group; followers of followers lead their own",
       {{kB, true}, {kC, true}},
       nullptr,
       ids({kSelf, kB, kC}),
       {ids({kB}), ids({kC}), {}},
       {"Den", idOf(0x30).Short(), idOf(0x30).Short()}},
      {"a follower of a dead master is in no group",
       {{kC, true}},
       nullptr,
       ids({kSelf, kC}),
       {{}, {}},
       {"Kitchen", kC.Short()}},
      {"following a playback-only node puts a node in no group",
       {{kB, true}},
       [](Document& x) { x.Nodes[kB].Following = kP; },
       ids({kSelf, kB}),
       {{}, {}},
       {"Kitchen", "Den"}},
      {"a named group keeps its name; an empty name is derived",
       {{kB, true}},
       [](Document& x) {
         x.Groups[kSelf] = {.Name = "Downstairs", .Version = 1, .UpdatedAt = 0, .Writer = kSelf};
         x.Groups[kB] = {.Name = "", .Version = 1, .UpdatedAt = 0, .Writer = kB};
       },
       ids({kSelf, kB}),
       {ids({kB}), {}},
       {"Downstairs", "Den"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document x = d;
    if (c.edit) c.edit(x);
    auto groups = DeriveGroups(x.Nodes, x.Groups, x.Playback, x.Settings, c.alive, kSelf);
    ASSERT_EQ(groups.size(), c.masters.size());
    for (size_t i = 0; i < groups.size(); i++) {
      EXPECT_EQ(groups[i].Master, c.masters[i]);
      EXPECT_EQ(groups[i].ID, c.masters[i]);
      EXPECT_EQ(groups[i].Members, c.members[i]);
      EXPECT_EQ(groups[i].Name, c.names[i]);
      EXPECT_EQ(groups[i].NameIsDerived, c.names[i] != "Downstairs");
      EXPECT_EQ(groups[i].Playback.State, "idle");
      EXPECT_EQ(groups[i].Settings, (contracts::GroupSettings{"opus", "udp", 300}));
    }
  }
}

TEST(SnapshotTest, DerivedLabelsSortAndShortenLongLists) {
  std::map<id::ID, NodeRecord> nodes;
  std::vector<id::ID> members;
  const char* names[] = {"Patio", "Office", "Bath", "Kitchen", "Den"};
  for (int i = 0; i < 5; i++) {
    id::ID n = idOf(static_cast<uint8_t>(0x50 + i));
    nodes[n] = node(n, names[i]);
    members.push_back(n);
  }
  EXPECT_EQ(derivedLabel(members, nodes), "Bath + Den + Kitchen +2 more");
  members.resize(2);
  EXPECT_EQ(derivedLabel(members, nodes), "Office + Patio");
  EXPECT_EQ(derivedLabel({idOf(0x99)}, nodes), idOf(0x99).Short()) << "unknown: first 8 hex digits";
}

TEST(SnapshotTest, LivenessStalenessAndEffectiveCapabilities) {
  Document d;
  d.Nodes[kSelf] = node(kSelf, "Kitchen");
  d.Nodes[kB] = node(kB, "Den");
  d.Nodes[kB].Disabled = {"opus", "input"};
  d.Nodes[kB].Caps = {.Playback = true,
                      .Codecs = {"pcm", "opus"},
                      .Backends = {"alsa"},
                      .Sources = {"file", "input"},
                      .Formats = {}};
  for (auto [i, ago] : {std::pair{kC, 70}, std::pair{kP, 100}}) {
    d.Nodes[i] = node(i, "player");
    d.Nodes[i].PlaybackNode = true;
    d.Nodes[i].UpdatedAt = kNow - ago;
  }
  LivenessTable live{{{kB, true}}, {{kB, kNow - 61}, {kSelf, kNow - 500}}};
  Snapshot s = buildSnapshot(d, live, kNow, kSelf);
  ASSERT_EQ(s.Nodes.size(), 4u);
  struct Want {
    id::ID id;
    bool alive, stale;
    int64_t lastSeen;
  };
  const Want wants[] = {
      {kSelf, true, false, kNow},
      {kB, true, true, kNow - 61},  // a long-standing member: alive, and stale
      {kC, true, true, kNow - 70},
      {kP, false, false, 0},
  };
  for (const auto& w : wants) {
    const NodeView* v = s.Node(w.id);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Alive, w.alive) << v->Name;
    EXPECT_EQ(v->Stale, w.stale) << v->Name;
    EXPECT_EQ(v->LastSeenUnix, w.lastSeen) << v->Name;
  }
  EXPECT_EQ(s.Node(kB)->Capabilities.Codecs, (std::vector<std::string>{"pcm"}));
  EXPECT_EQ(s.Node(kB)->Capabilities.Sources, (std::vector<std::string>{"file"}));
  EXPECT_TRUE(s.Node(kB)->Capabilities.Playback);
  EXPECT_EQ(d.Nodes[kB].Caps.Codecs.size(), 2u) << "the record is not touched";
  EXPECT_EQ(s.Groups.size(), 2u) << "playback-only nodes lead no group";
}

TEST(SnapshotTest, PresetsShowNoCredentialsAndDeletedOnesAreGone) {
  Document d;
  d.Nodes[kSelf] = node(kSelf, "Kitchen");
  d.StreamPresets[kB] = {.Name = "Jazz",
                         .URL = "https://listener:s3cret@radio.example/jazz?x=1",
                         .Auth = StreamAuth{"basic", "listener", "s3cret", ""},
                         .Deleted = false,
                         .Version = 1,
                         .UpdatedAt = 0,
                         .Writer = kSelf};
  d.StreamPresets[kC] = {.Name = "Ambient",
                         .URL = "http://radio.example/amb",
                         .Auth = StreamAuth{"bearer", "", "", "t0ken"},
                         .Deleted = false,
                         .Version = 1,
                         .UpdatedAt = 0,
                         .Writer = kSelf};
  d.StreamPresets[kP] = {.Name = "Gone",
                         .URL = "http://radio.example/gone",
                         .Auth = {},
                         .Deleted = true,
                         .Version = 2,
                         .UpdatedAt = 0,
                         .Writer = kSelf};
  Snapshot s = buildSnapshot(d, {}, kNow, kSelf);
  ASSERT_EQ(s.StreamPresets.size(), 2u);
  EXPECT_EQ(s.StreamPresets[0].Name, "Ambient");
  EXPECT_EQ(s.StreamPresets[0].AuthScheme, "bearer");
  EXPECT_EQ(s.StreamPresets[1].URL, "https://radio.example/jazz?x=1");
  std::string text = toJSON(s).dump();
  for (const char* secret : {"s3cret", "t0ken", "listener", "Gone"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Every form in which the stream client would send a user and password,
// including those with fewer slashes or no scheme, loses them in a view.
TEST(SnapshotTest, PresetURLsLoseEveryUserinfoTheStreamClientWouldSend) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://u:pw@radio.example/x", "https://radio.example/x"},
      {"HTTP://u:p%40w@radio.example", "HTTP://radio.example"},
      {"http://u:p@w@radio.example:8000/x", "http://radio.example:8000/x"},
      {"http://u:p\\w@radio.example/", "http://radio.example/"},
      {"http:/u:pw@radio.example/x", "http:/radio.example/x"},
      {"http:u:pw@radio.example/x", "radio.example/x"},
      {"u:pw@radio.example/x", "radio.example/x"},
      {"http://radio.example/x?next=a@b", "http://radio.example/x?next=a@b"},
      {"http://radio.example:8000/x", "http://radio.example:8000/x"},
      {"", ""},
  };
  for (const auto& [url, want] : cases)
    EXPECT_EQ(withoutUserinfo(url), want) << url;
}

TEST(SnapshotTest, DialCandidatesPreferRecentSightingsOfAdvertisedAddresses) {
  Document d;
  d.Nodes[kB] = node(kB, "Den");
  d.Nodes[kB].Addrs = {"10.0.0.5/24", "192.168.1.7/24", "10.0.0.5/8", "172.16.0.1", "junk/24"};
  EXPECT_EQ(dialCandidates(d, kB), (std::vector<std::string>{"10.0.0.5", "192.168.1.7"}));
  d.Nodes[kSelf] = node(kSelf, "Kitchen");
  d.Nodes[kSelf].Observed[kB] = {"192.168.1.7", kNow - 60};
  d.Nodes[kC] = node(kC, "Office");
  d.Nodes[kC].Observed[kB] = {"10.0.0.5", kNow - 3600};
  d.Nodes[kP] = node(kP, "Porch");
  d.Nodes[kP].Observed[kB] = {"172.16.0.1", kNow};  // not advertised with a prefix
  EXPECT_EQ(dialCandidates(d, kB), (std::vector<std::string>{"192.168.1.7", "10.0.0.5"}));
  EXPECT_TRUE(dialCandidates(d, idOf(0x99)).empty());
}

TEST(SnapshotTest, JSONFormIsExact) {
  Document d;
  d.Nodes[kSelf] = node(kSelf, "Kitchen");
  d.Nodes[kSelf].Addrs = {"10.0.0.5/24"};
  d.Nodes[kSelf].HTTPPort = 8080;
  d.Nodes[kSelf].Caps = {
      .Playback = true, .Codecs = {"pcm"}, .Backends = {}, .Sources = {}, .Formats = {}};
  d.Nodes[kB] = node(kB, "Den", kSelf);
  d.Nodes[kB].PlaybackNode = true;
  d.Nodes[kB].ControlPort = 9300;
  d.Playback[kSelf] = {.State = "playing",
                       .URI = "file:a.flac",
                       .StartedUnix = kNow - 10,
                       .PositionSec = 1.5,
                       .Codec = "opus",
                       .Transport = "udp",
                       .Source = {},
                       .Metadata = TrackMetadata{.Title = "A",
                                                 .Artist = "",
                                                 .Album = "",
                                                 .ArtURL = "",
                                                 .DurationSec = 0,
                                                 .HasArt = false},
                       .QueueLen = 2,
                       .QueueRev = 0,
                       .Seekable = true,
                       .Version = 9,
                       .UpdatedAt = 0,
                       .Writer = kSelf};
  Snapshot s = buildSnapshot(d, {}, kNow, kSelf);
  const std::string self = kSelf.String(), b = kB.String();
  const std::string want =
      R"({"nodes":[{"id":")" + self +
      R"(","name":"Kitchen","volume":0.0,"outputDelayMs":0,"channel":"","outputDevice":"",)"
      R"("outputDevices":null,"inputDevices":null,"addrs":["10.0.0.5/24"],"httpPort":8080,)"
      R"("streamPort":0,"sourcePort":0,"gossipPort":0,"capabilities":{"playback":true,)"
      R"("codecs":["pcm"],"backends":null,"sources":null,"formats":null},"disabled":null,)"
      R"("following":"00000000000000000000000000000000","observed":{},"alive":true,)"
      R"("lastSeen":1700000000,"stale":false,"updatedAt":1699999995,"version":1},)"
      R"({"id":")" +
      b +
      R"(","name":"Den","volume":0.0,"outputDelayMs":0,"channel":"","outputDevice":"",)"
      R"("outputDevices":null,"inputDevices":null,"addrs":null,"httpPort":0,"streamPort":0,)"
      R"("sourcePort":0,"gossipPort":0,"capabilities":{"playback":false,"codecs":null,)"
      R"("backends":null,"sources":null,"formats":null},"disabled":null,"playbackNode":true,)"
      R"("controlPort":9300,"following":")" +
      self +
      R"(","observed":{},"alive":true,"lastSeen":1699999995,"stale":false,)"
      R"("updatedAt":1699999995,"version":1}],)"
      R"("groups":[{"id":")" +
      self + R"(","name":"Den","nameDerived":true,"master":")" + self + R"(","members":[")" + b +
      R"("],"playback":{"state":"playing","uri":"file:a.flac",)"
      R"("startedAt":1699999990,"positionSec":1.5,"codec":"opus","transport":"udp",)"
      R"("source":{"clients":0,"connects":0,"restarts":0,"primes":0,"released":0,"parity":0},)"
      R"("metadata":{"title":"A"},"queueLen":2,"seekable":true},)"
      R"("settings":{"codec":"opus","transport":"udp","bufferMs":300}}]})";
  EXPECT_EQ(toJSON(s).dump(), want);
}

}  // namespace
}  // namespace velmora::cluster
