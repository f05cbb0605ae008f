// The JSON forms, exactly, and what decoding refuses.
#include <gtest/gtest.h>

#include <string>

#include "internal/cluster/wire.h"

namespace velmora::cluster {
namespace {

// Sets only the first byte. The tests expect the rest to be zero, so idOf(0x0a) writes as kA.
id::ID idOf(uint8_t first) {
  id::ID v;
  v.bytes[0] = first;
  return v;
}

// Views the string's bytes without copying. The span is valid only while the string lives, so each
// caller passes it straight into a decode call within the same expression.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// IDs write as 32 hex digits. kZero is what an unset ID, such as the minimal record's "following",
// writes.
const std::string kZero = "00000000000000000000000000000000";
const std::string kA = "0a000000000000000000000000000000";
const std::string kB = "0b000000000000000000000000000000";

// Pins the exact text of a near-empty node record: empty lists write null, an empty observation
// map writes {}, and the optional keys (outputBackend, appVersion, playbackNode, controlPort,
// spotifyEndpoints) are left out. Comparing dump() text also pins key order, which ordered_json
// keeps as inserted.
TEST(WireJSON, MinimalNodeRecordWritesNullListsAndOmitsOptionals) {
  NodeRecord r;
  r.ID = idOf(0x0a);
  r.Name = "den";
  r.Volume = 0.5;
  r.Version = 3;
  r.UpdatedAt = 1700000000;
  // dump() with no indent gives compact text, so spacing is part of what is checked here too.
  EXPECT_EQ(toJSON(r).dump(),
            R"({"id":")" + kA +
                R"(","name":"den","volume":0.5,"outputDelayMs":0,"outputDevice":"","channel":"",)"
                R"("outputDevices":null,"inputDevices":null,"addrs":null,"httpPort":0,)"
                R"("streamPort":0,"sourcePort":0,"gossipPort":0,"caps":{"playback":false,)"
                R"("codecs":null,"backends":null,"sources":null,"formats":null},"disabled":null,)"
                R"("following":")" +
                kZero + R"(","observed":{},"version":3,"updatedAt":1700000000})");
}

// Sets every optional field so that each key appears. The name with embedded quotes checks that
// escaping round-trips.
TEST(WireJSON, FullNodeRecordRoundTrips) {
  NodeRecord r;
  r.ID = idOf(0x0a);
  r.Name = "Kitchen \"main\"";
  r.Volume = 0.25;
  r.OutputDelayMs = -12;
  r.OutputDevice = "hw:1";
  r.Channel = "L";
  r.OutputDevices = {{"hw:0", "Internal"}, {"hw:1", "USB"}};
  r.OutputBackend = "alsa";
  r.InputDevices = {{"in", "Line in"}};
  r.Addrs = {"10.0.0.5/24"};
  r.HTTPPort = 8080;
  r.StreamPort = 9090;
  r.SourcePort = 9200;
  r.GossipPort = 7946;
  r.Caps = {.Playback = true, .Codecs = {"pcm", "opus"}, .Backends = {"alsa"}};
  r.Disabled = {"input"};
  r.Following = idOf(0x0b);
  // One observation writes as {"ip","lastSeen"} under the observed node's hex ID.
  r.Observed[idOf(0x0b)] = {"10.0.0.6", 1700000001};
  r.AppVersion = "v1";
  r.Version = 9;
  r.UpdatedAt = 1700000002;
  r.PlaybackNode = true;
  r.ControlPort = 9300;
  // A Spotify endpoint's third member is its players list of IDs.
  r.SpotifyEndpoints = {{"den", "Den", {idOf(0x0b)}}};
  const std::string want =
      R"({"id":")" + kA +
      R"(","name":"Kitchen \"main\"","volume":0.25,"outputDelayMs":-12,"outputDevice":"hw:1",)"
      R"("channel":"L","outputDevices":[{"id":"hw:0","desc":"Internal"},{"id":"hw:1","desc":"USB"}],)"
      R"("outputBackend":"alsa","inputDevices":[{"id":"in","desc":"Line in"}],)"
      R"("addrs":["10.0.0.5/24"],"httpPort":8080,"streamPort":9090,"sourcePort":9200,)"
      R"("gossipPort":7946,"caps":{"playback":true,"codecs":["pcm","opus"],"backends":["alsa"],)"
      R"("sources":null,"formats":null},"disabled":["input"],"following":")" +
      kB + R"(","observed":{")" + kB +
      R"(":{"ip":"10.0.0.6","lastSeen":1700000001}},"appVersion":"v1","version":9,)"
      R"("updatedAt":1700000002,"playbackNode":true,"controlPort":9300,)"
      R"("spotifyEndpoints":[{"id":"den","name":"Den","players":[")" +
      kB + R"("]}]})";
  EXPECT_EQ(toJSON(r).dump(), want);
  NodeRecord back;
  // Decodes the expected text rather than the encoder's output, so a decoder that reads back only
  // what a broken encoder wrote cannot pass. The record must come back equal in every field.
  fromJSON(ojson::parse(want), back);
  EXPECT_EQ(back, r);
}

// Group records end with version, updatedAt and writer. A playback record leaves out metadata,
// queueLen, queueRev and seekable when they are unset (first playback case). A preset leaves out
// auth and deleted unless they are set. positionSec writes 0.0 because it is a double.
TEST(WireJSON, GroupRecordsAndTheirOmissions) {
  struct Case {
    ojson got;
    std::string want;
  } cases[] = {
      {toJSON(GroupNameRecord{"Den", 2, 100, idOf(0x0a)}),
       R"({"name":"Den","version":2,"updatedAt":100,"writer":")" + kA + R"("})"},
      {toJSON(GroupSettingsRecord{"opus", "udp", 300, 1, 100, idOf(0x0a)}),
       R"({"codec":"opus","transport":"udp","bufferMs":300,"version":1,"updatedAt":100,"writer":")" +
           kA + R"("})"},
      {toJSON(TombstoneRecord{7, 100}), R"({"killedVersion":7,"updatedAt":100})"},
      {toJSON(PlaybackRecord{.State = "idle", .Version = 1, .Writer = idOf(0x0a)}),
       R"({"state":"idle","uri":"","startedAt":0,"positionSec":0.0,"codec":"","transport":"",)"
       R"("source":{"clients":0,"connects":0,"restarts":0,"primes":0,"released":0,"parity":0},)"
       R"("version":1,"updatedAt":0,"writer":")" +
           kA + R"("})"},
      {toJSON(PlaybackRecord{.State = "playing",
                             .URI = "file:///a.flac",
                             .StartedUnix = 5,
                             .PositionSec = 1.5,
                             .Codec = "opus",
                             .Transport = "udp",
                             .Source = {2, 3, 4, 5, 6, 7},
                             .Metadata = TrackMetadata{.Title = "T", .DurationSec = 60},
                             .QueueLen = 3,
                             .QueueRev = 4,
                             .Seekable = true,
                             .Version = 8,
                             .UpdatedAt = 9,
                             .Writer = idOf(0x0a)}),
       R"({"state":"playing","uri":"file:///a.flac","startedAt":5,"positionSec":1.5,)"
       R"("codec":"opus","transport":"udp","source":{"clients":2,"connects":3,"restarts":4,)"
       R"("primes":5,"released":6,"parity":7},"metadata":{"title":"T","durationSec":60},)"
       R"("queueLen":3,"queueRev":4,"seekable":true,"version":8,"updatedAt":9,"writer":")" +
           kA + R"("})"},
      {toJSON(
           StreamPresetRecord{.Name = "r", .URL = "http://x", .Version = 1, .Writer = idOf(0x0a)}),
       R"({"name":"r","url":"http://x","version":1,"updatedAt":0,"writer":")" + kA + R"("})"},
      {toJSON(StreamPresetRecord{.Name = "r",
                                 .URL = "http://x",
                                 .Auth = StreamAuth{.Scheme = "basic", .User = "u", .Pass = "p"},
                                 .Deleted = true,
                                 .Version = 1,
                                 .Writer = idOf(0x0a)}),
       R"({"name":"r","url":"http://x","auth":{"scheme":"basic","user":"u","pass":"p"},)"
       R"("deleted":true,"version":1,"updatedAt":0,"writer":")" +
           kA + R"("})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got.dump(), c.want);
}

// An empty document writes only its four always-present maps; tombstones and streamPresets appear
// once they hold entries. The round trip then fills all six maps.
TEST(WireJSON, DocumentOmitsEmptyTombstonesAndPresets) {
  Document d;
  EXPECT_EQ(encodeDocument(d), R"({"nodes":{},"groups":{},"playback":{},"settings":{}})");
  d.Tombstones[idOf(0x0a)] = {1, 2};
  d.StreamPresets[idOf(0x0b)] = {.Name = "r", .Version = 1};
  d.Groups[idOf(0x0a)] = {"Den", 1, 2, idOf(0x0a)};
  // The node is filed under its own ID, which decoding requires (see
  // NodeFiledUnderAnotherIDIsRefused).
  d.Nodes[idOf(0x0a)] = {.ID = idOf(0x0a), .Version = 4};
  auto back = decodeDocument(bytesOf(encodeDocument(d)));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, d);
  // Checks the text itself holds the tombstone map keyed by kA, not only that decoding gives it
  // back.
  EXPECT_NE(encodeDocument(d).find(R"("tombstones":{")" + kA), std::string::npos);
}

// A message is the kind byte ('g' for a name), then the delta's JSON with "group" first and the
// record under its kind's key. The broadcast key is the same kind character plus the 32 hex digits
// of the record's key.
TEST(WireDelta, KindByteThenJSON) {
  delta d;
  d.Group = idOf(0x0b);
  d.Name = GroupNameRecord{"Den", 2, 100, idOf(0x0a)};
  auto msg = encodeDelta(Kind::Name, d);
  const std::string want = "g" + std::string(R"({"group":")") + kB +
                           R"(","name":{"name":"Den","version":2,"updatedAt":100,"writer":")" + kA +
                           R"("}})";
  EXPECT_EQ(std::string(msg.begin(), msg.end()), want);
  auto back = decodeDelta(msg);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->kind, 'g');
  EXPECT_EQ(back->d, d);
  EXPECT_EQ(broadcastKey(Kind::Name, idOf(0x0b)), "g" + kB);
}

// Sixteen observations push the encoded node delta past kDeltaFitBytes. encodeDelta must then drop
// the observed map and mark ObservedOmitted, while the record's other fields, such as the version,
// still arrive.
TEST(WireDelta, NodeRecordTooBigForADatagramGoesWithoutObservations) {
  NodeRecord r;
  r.ID = idOf(0x0a);
  r.Version = 9;
  for (uint8_t i = 1; i <= 16; i++)
    r.Observed[idOf(i)] = {"10.0.0." + std::to_string(i), 1700000000};
  auto big = encodeDelta(Kind::Node, deltaOf(r));
  ASSERT_LE(big.size(), kDeltaFitBytes);
  auto dec = decodeDelta(big);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->d.ObservedOmitted);
  EXPECT_TRUE(dec->d.Node->Observed.empty());
  EXPECT_EQ(dec->d.Node->Version, 9u);

  // Leaving two observations makes the delta small enough to fit, so it must go whole with the
  // flag unset.
  r.Observed.erase(r.Observed.begin(), std::next(r.Observed.begin(), 14));
  dec = decodeDelta(encodeDelta(Kind::Node, deltaOf(r)));
  ASSERT_TRUE(dec);
  EXPECT_FALSE(dec->d.ObservedOmitted) << "a record that fits goes whole";
  EXPECT_EQ(dec->d.Node->Observed, r.Observed);
}

// Every case must be refused whole. 9007199254740992 is kMaxVersion + 1, 1000 list items exceed
// kMaxListItems (256), and 100000 brackets exceed kMaxDepth (32), which parseBounded checks before
// parsing.
TEST(WireDelta, RefusesBadInput) {
  // 10 << 20 is 10,485,760 bytes, above kMaxTextBytes and kMaxDeltaBytes alike.
  const std::string huge(10 << 20, 'x');
  std::string longList = R"(t{"group":")" + kA + R"(","node":{"id":")" + kA + R"(","addrs":[)";
  for (int i = 0; i < 1000; i++)
    longList += (i ? ",\"a\"" : "\"a\"");
  longList += "]}}";
  struct Case {
    const char* what;
    std::string msg;
  } cases[] = {
      {"kind only", "g"},
      {"not JSON", "g{not json"},
      {"a list, not an object", "g[1,2]"},
      {"no group", R"(g{"name":{"name":"x"}})"},
      {"group not hex", R"(g{"group":"zz"})"},
      {"version near the integer limit",
       R"(g{"group":")" + kA + R"(","name":{"name":"x","version":18446744073709551615}})"},
      {"version above the bound",
       R"(g{"group":")" + kA + R"(","name":{"name":"x","version":9007199254740992}})"},
      {"negative version", R"(g{"group":")" + kA + R"(","name":{"version":-1}})"},
      {"string for a number", R"(g{"group":")" + kA + R"(","name":{"version":"1"}})"},
      {"fraction for an integer", R"(g{"group":")" + kA + R"(","settings":{"bufferMs":1.5}})"},
      {"port out of range",
       R"(n{"group":")" + kA + R"(","node":{"id":")" + kA + R"(","httpPort":70000}})"},
      {"huge list", longList},
      {"10 MB string", R"(g{"group":")" + kA + R"(","name":{"name":")" + huge + R"("}})"},
      {"deep nesting", "g" + std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    auto r = decodeDelta(bytesOf(c.msg));
    EXPECT_FALSE(r) << c.what;
  }
  // A message holding only the kind byte fails with ErrEmptyDelta in particular, not a general
  // parse error.
  EXPECT_TRUE(decodeDelta(bytesOf("g")).error().Is(ErrEmptyDelta));
}

// Unknown keys at any level are skipped, and a null text field decodes as empty; the record is
// still taken with its version.
TEST(WireDelta, UnknownKeysAndNullsAreTolerated) {
  auto r = decodeDelta(
      bytesOf(R"(g{"group":")" + kA +
              R"(","future":[1,{"x":2}],"name":{"name":null,"version":3,"extra":true}})"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->d.Name);
  EXPECT_EQ(r->d.Name->Version, 3u);
  EXPECT_EQ(r->d.Name->Name, "");
}

// A node stored under kA whose own id says kB is refused, so a map key can never disagree with the
// record it holds.
TEST(WireDocument, NodeFiledUnderAnotherIDIsRefused) {
  const std::string s = R"({"nodes":{")" + kA + R"(":{"id":")" + kB + R"(","version":1}}})";
  EXPECT_FALSE(decodeDocument(bytesOf(s)));
}

}  // namespace
}  // namespace velmora::cluster
