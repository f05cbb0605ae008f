/*
 * Tests the discovery record format from both sides. buildTXT turns a Peer into TXT records.
 * parseEntry turns a network answer (an instance name, IPv4 and IPv6 address bytes, and TXT
 * records) back into a Peer, or refuses it and gives a reason. changed decides whether two reports
 * of a peer differ. Many cases feed buildTXT output straight into parseEntry with kSelf as the
 * local ID, so each direction is checked against the other. The table cases cover malformed
 * records, record limits and the choice of address.
 */
#include "internal/discovery/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace velmora::discovery {
namespace {

// kSelf is passed to parseEntry as the local node's ID, so any answer carrying it counts as this
// node's own and is refused.
const id::ID kSelf = *id::Parse("0123456789abcdef0123456789abcdef");
const id::ID kOther = *id::Parse("fedcba9876543210fedcba9876543210");
// The id record as it appears on the wire; buildTXT is expected to put it first in every advert.
const std::string kOtherHex = "id=fedcba9876543210fedcba9876543210";
const IPBytes kLAN4{192, 168, 1, 20};
const IPBytes kGlobal6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

// A master advert with all five ports set. plays decides whether a control record is written, even
// though ControlPort is always 9300 here.
Peer masterAdvert(bool plays) {
  Peer a;
  a.ID = kOther;
  a.Master = true;
  a.Playback = plays;
  a.Name = "Kitchen";
  a.AppVersion = "v0.31.1";
  a.GossipPort = 7946;
  a.HTTPPort = 8080;
  a.StreamPort = 9090;
  a.SourcePort = 9200;
  a.ControlPort = 9300;
  return a;
}

// A playback-only advert: no gossip, HTTP, stream or source port, only control and the
// capabilities.
Peer playbackAdvert() {
  Peer a;
  a.ID = kOther;
  a.Playback = true;
  a.Name = "Porch";
  a.AppVersion = "v0.31.1";
  a.ControlPort = 9301;
  // Caps is filled in member order (Codecs, MaxRate, HWVolume, FixedDelayMs, CanReportQueue,
  // Input), so 35 is the delay and the last three flags are queue=false, input=true.
  a.Caps = {{"opus", "pcm"}, 48000, true, 35, false, true};
  return a;
}

// Both record lists start with id, role and ver. A master then lists its name and ports, while a
// playback node puts control before name and follows it with its capabilities. Booleans are
// written as 1 or 0.
TEST(BuildTXTTest, RecordsByNodeKindInOrder) {
  const std::string id = kOtherHex;
  EXPECT_EQ(
      buildTXT(masterAdvert(true)),
      (std::vector<std::string>{id, "role=master", "ver=v0.31.1", "name=Kitchen", "gossip=7946",
                                "http=8080", "stream=9090", "source=9200", "control=9300"}));
  EXPECT_EQ(buildTXT(masterAdvert(false)),
            (std::vector<std::string>{id, "role=master", "ver=v0.31.1", "name=Kitchen",
                                      "gossip=7946", "http=8080", "stream=9090", "source=9200"}))
      << "a master without a local player has no control record";
  EXPECT_EQ(buildTXT(playbackAdvert()),
            (std::vector<std::string>{id, "role=playback", "ver=v0.31.1", "control=9301",
                                      "name=Porch", "codecs=opus,pcm", "rate=48000", "hwvol=1",
                                      "delayms=35", "queue=0", "input=1"}));
}

TEST(BuildTXTTest, ALongNameIsCutToOneRecordAtACharacterBoundary) {
  for (Peer a : {masterAdvert(true), playbackAdvert()}) {
    // 2-byte characters after one byte: the cut at 255 bytes would split one.
    a.Name = "x";
    // This makes a name of 601 bytes: one ASCII byte followed by 300 two-byte characters.
    for (int i = 0; i < 300; i++)
      a.Name += "\u00e9";
    const auto txt = buildTXT(a);
    for (const auto& r : txt)
      EXPECT_LE(r.size(), kMaxTXTRecordBytes);
    auto name = std::find_if(txt.begin(), txt.end(),
                             [](const std::string& r) { return r.starts_with("name="); });
    ASSERT_NE(name, txt.end());
    // A record is at most 255 bytes and "name=" takes 5, which leaves 250 bytes for the value. The
    // 'x' plus 124 two-byte characters fill 249 bytes, and byte 250 would be the first half of the
    // next character. So the value stops at 249 bytes.
    EXPECT_EQ(name->size(), 5u + 249u);
    // The instance name is arbitrary here; only the address and the records matter to the result.
    auto p = parseEntry(Answer{"x", {kLAN4}, {}, txt}, kSelf);
    ASSERT_TRUE(p.has_value()) << "the cut record still parses";
    EXPECT_EQ(p->Name, a.Name.substr(0, 249));
  }
}

// The expectations fix a preference order: HTTP over gossip (8080, not 7946), stream over source,
// control when it is the only port set, and 1 when no port is set at all.
TEST(BuildTXTTest, AdvertisedPortIsTheFirstOneInUse) {
  EXPECT_EQ(advertisedPort(masterAdvert(true)), 8080);
  EXPECT_EQ(advertisedPort(playbackAdvert()), 9301) << "a playback-only node has no HTTP port";
  Peer a;
  a.StreamPort = 9091;
  a.SourcePort = 9201;
  EXPECT_EQ(advertisedPort(a), 9091);
  EXPECT_EQ(advertisedPort(Peer{}), 1);
}

TEST(ParseEntryTest, WhatIsAdvertisedParsesBackToTheSamePeer) {
  for (const Peer& a : {masterAdvert(true), masterAdvert(false), playbackAdvert()}) {
    auto p = parseEntry(Answer{"x", {kLAN4}, {}, buildTXT(a)}, kSelf);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->ID, a.ID);
    EXPECT_EQ(p->Addr, "192.168.1.20");
    EXPECT_EQ(p->Master, a.Master);
    EXPECT_EQ(p->Playback, a.Playback);
    EXPECT_EQ(p->Name, a.Name);
    EXPECT_EQ(p->AppVersion, a.AppVersion);
    EXPECT_EQ(p->GossipPort, a.GossipPort);
    EXPECT_EQ(p->HTTPPort, a.HTTPPort);
    EXPECT_EQ(p->StreamPort, a.StreamPort);
    EXPECT_EQ(p->SourcePort, a.SourcePort);
    // masterAdvert(false) still holds ControlPort 9300, but no control record is written, so it
    // parses back as 0.
    EXPECT_EQ(p->ControlPort, a.Playback ? a.ControlPort : 0);
    EXPECT_EQ(p->Caps, a.Caps);
  }
}

// Cases are filled in by position, so the trailing master and playback fields default to false.
// addr is checked only when ok is true.
struct EntryCase {
  const char* name;
  std::vector<std::string> txt;
  std::vector<IPBytes> v4, v6;
  bool ok;
  const char* addr = "";  // when ok
  bool master = false, playback = false;
};

// Feeds hand-built answers to parseEntry and checks only whether each is accepted, plus the chosen
// address and roles.
TEST(ParseEntryTest, AnswersFromTheNetwork) {
  const std::string id = kOtherHex;
  const std::vector<std::string> ports{"gossip=7946", "http=8080", "stream=9090", "source=9200"};
  // Builds the id record plus the four master ports, the smallest answer that parses as a master,
  // with extra records appended after them.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> t{id};
    t.insert(t.end(), ports.begin(), ports.end());
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
  };
  const IPBytes linkLocal4{169, 254, 3, 4}, loop4{127, 0, 0, 1}, mcast4{224, 0, 0, 251};
  const IPBytes linkLocal6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  const IPBytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  // Fills the first kMaxTXTRecords slots with padding, so the id and ports come only after the
  // limit. The refusal shows that records past the limit are never read.
  std::vector<std::string> past128(kMaxTXTRecords, "pad=1");
  past128.insert(past128.end(), {id, ports[0], ports[1], ports[2], ports[3]});
  // The rules these cases pin down: a missing or unknown role means master. Role lists are
  // comma-separated and trimmed. The id compares without regard to case but must be full length.
  // Ports must be plain decimals from 1 to 65535. The first of a repeated key wins even when it is
  // invalid. A record longer than a DNS string is skipped. A bad control port drops playback but
  // not master. Playback needs control. Usable IPv4 wins over IPv6, and loopback, link-local and
  // multicast addresses are skipped.
  const EntryCase cases[] = {
      {"master without a role record", with({}), {kLAN4}, {}, true, "192.168.1.20", true},
      {"unknown role means master",
       with({"role=speaker"}),
       {kLAN4},
       {},
       true,
       "192.168.1.20",
       true},
      {"roles are trimmed",
       with({"role= playback , master", "control=9300"}),
       {kLAN4},
       {},
       true,
       "192.168.1.20",
       true,
       true},
      {"own answer",
       {"id=0123456789abcdef0123456789abcdef", "role=master", ports[0], ports[1], ports[2],
        ports[3]},
       {kLAN4},
       {},
       false},
      {"upper-case id",
       {"id=FEDCBA9876543210FEDCBA9876543210", ports[0], ports[1], ports[2], ports[3]},
       {kLAN4},
       {},
       true,
       "192.168.1.20",
       true},
      {"short id",
       {"id=fedcba9876543210fedcba987654321", ports[0], ports[1], ports[2], ports[3]},
       {kLAN4},
       {},
       false},
      {"no id", ports, {kLAN4}, {}, false},
      {"master missing a port", {id, ports[0], ports[1], ports[2]}, {kLAN4}, {}, false},
      {"port 0", {id, "gossip=0", ports[1], ports[2], ports[3]}, {kLAN4}, {}, false},
      {"port 65536", {id, "gossip=65536", ports[1], ports[2], ports[3]}, {kLAN4}, {}, false},
      {"negative port", {id, "gossip=-1", ports[1], ports[2], ports[3]}, {kLAN4}, {}, false},
      {"port with junk", {id, "gossip=79x", ports[1], ports[2], ports[3]}, {kLAN4}, {}, false},
      {"port with a blank", {id, "gossip= 7946", ports[1], ports[2], ports[3]}, {kLAN4}, {}, false},
      {"first of a repeated key wins",
       {id, "gossip=x", "gossip=7946", ports[1], ports[2], ports[3]},
       {kLAN4},
       {},
       false},
      {"record without =", {id, "gossip", ports[1], ports[2], ports[3]}, {kLAN4}, {}, false},
      // A record no DNS string can hold is ignored, even where it would win.
      {"overlong record is ignored",
       {id, "gossip=" + std::string(300, '9'), ports[0], ports[1], ports[2], ports[3]},
       {kLAN4},
       {},
       true,
       "192.168.1.20",
       true},
      {"records past the first 128 are ignored", past128, {kLAN4}, {}, false},
      {"master that plays", with({"control=9300"}), {kLAN4}, {}, true, "192.168.1.20", true, true},
      {"master with a bad control port still a master",
       with({"control=0"}),
       {kLAN4},
       {},
       true,
       "192.168.1.20",
       true,
       false},
      {"playback with control 0", {id, "role=playback", "control=0"}, {kLAN4}, {}, false},
      {"playback without control", {id, "role=playback"}, {kLAN4}, {}, false},
      {"playback-only",
       {id, "role=playback", "control=9300"},
       {kLAN4},
       {},
       true,
       "192.168.1.20",
       false,
       true},
      {"link-local IPv4 only", with({}), {linkLocal4}, {}, false},
      {"link-local IPv6 only", with({}), {}, {linkLocal6}, false},
      {"no address", with({}), {}, {}, false},
      {"unusable IPv4 skipped",
       with({}),
       {loop4, linkLocal4, mcast4, kLAN4},
       {},
       true,
       "192.168.1.20",
       true},
      {"IPv4 before IPv6", with({}), {kLAN4}, {kGlobal6}, true, "192.168.1.20", true},
      {"IPv6 when no IPv4 is usable",
       with({}),
       {linkLocal4},
       {linkLocal6, kGlobal6},
       true,
       "2001:db8::7",
       true},
      {"IPv4-mapped written as IPv4", with({}), {}, {mapped}, true, "10.1.2.3", true},
      {"address of a wrong length", with({}), {{10, 1, 2}}, {{1, 2, 3, 4, 5}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Refusal why;
    // why is filled only when the answer is refused; it is printed with a failed check to show
    // which rule fired.
    auto p = parseEntry(Answer{"inst", c.v4, c.v6, c.txt}, kSelf, &why);
    ASSERT_EQ(p.has_value(), c.ok) << why.reason;
    if (!c.ok) {
      // Every refusal must carry a non-empty reason.
      EXPECT_FALSE(why.reason.empty());
      continue;
    }
    EXPECT_EQ(p->Addr, c.addr);
    EXPECT_EQ(p->Master, c.master);
    EXPECT_EQ(p->Playback, c.playback);
  }
}

// Checks how capabilities are parsed. Codecs are split on commas, trimmed, and empty entries
// dropped. A non-numeric or empty rate or delay reads as 0. Among the values shown, only "1" reads
// as true, so "true" and "yes" give false. No capability records at all give a default Caps.
TEST(ParseEntryTest, CapsOfAPlaybackOnlyPeer) {
  struct Case {
    std::vector<std::string> extra;
    Caps want;
  } cases[] = {
      {{"codecs= opus, ,pcm ", "rate=44100", "hwvol=1", "delayms=12", "queue=1", "input=0"},
       {{"opus", "pcm"}, 44100, true, 12, true, false}},
      {{"codecs=", "rate=fast", "hwvol=true", "delayms=", "queue=yes", "input=1"},
       {{}, 0, false, 0, false, true}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // The role and control records are the least a playback-only answer needs to be accepted.
    std::vector<std::string> txt{kOtherHex, "role=playback", "control=9300"};
    txt.insert(txt.end(), c.extra.begin(), c.extra.end());
    auto p = parseEntry(Answer{"inst", {kLAN4}, {}, txt}, kSelf);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Caps, c.want) << ::testing::PrintToString(c.extra);
  }
}

// changed must see a difference in each field below, while AppVersion alone must not count as a
// change.
TEST(ChangedTest, EveryReportedFieldButTheVersion) {
  Peer base;
  base.ID = kOther;
  base.Addr = "192.168.1.20";
  base.Caps.Codecs = {"opus"};
  // Each edit changes one field of base, so a failure names the field that changed misses.
  const std::vector<std::pair<const char*, void (*)(Peer&)>> edits{
      {"addr", [](Peer& p) { p.Addr = "192.168.1.21"; }},
      {"master", [](Peer& p) { p.Master = true; }},
      {"playback", [](Peer& p) { p.Playback = true; }},
      {"gossip", [](Peer& p) { p.GossipPort = 1; }},
      {"http", [](Peer& p) { p.HTTPPort = 1; }},
      {"stream", [](Peer& p) { p.StreamPort = 1; }},
      {"source", [](Peer& p) { p.SourcePort = 1; }},
      {"control", [](Peer& p) { p.ControlPort = 1; }},
      {"name", [](Peer& p) { p.Name = "x"; }},
      {"codec order",
       [](Peer& p) {
         p.Caps.Codecs = {"pcm", "opus"};
       }},
      {"codec added", [](Peer& p) { p.Caps.Codecs.push_back("pcm"); }},
      {"rate", [](Peer& p) { p.Caps.MaxRate = 1; }},
      {"hwvol", [](Peer& p) { p.Caps.HWVolume = true; }},
      {"delay", [](Peer& p) { p.Caps.FixedDelayMs = 1; }},
      {"queue", [](Peer& p) { p.Caps.CanReportQueue = true; }},
      {"input", [](Peer& p) { p.Caps.Input = true; }},
  };
  for (const auto& [name, edit] : edits) {
    Peer now = base;
    edit(now);
    EXPECT_TRUE(changed(base, now)) << name;
  }
  // Only the version differs here, so changed must report no change.
  Peer newer = base;
  newer.AppVersion = "v9";
  EXPECT_FALSE(changed(base, newer)) << "a new version waits for the periodic report";
}

}  // namespace
}  // namespace velmora::discovery
