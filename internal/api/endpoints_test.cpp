// The status, cluster and statistics endpoints and the group control, queue
// and preset endpoints: every check and answer, and the audit records.
#include "internal/api/errors.h"
#include "internal/api/fakes_test.h"
#include "internal/api/server_impl.h"

namespace velmora::api::testing {
namespace {

// One row of a table test: a request, its expected status and body, and the calls the fake group
// and fake Spotify must have recorded, compared as exact ordered lists.
struct Case {
  std::string method, path, body;
  int status;
  // A 204 answer is written as "".
  std::string answer;                // exact body without the final newline
  std::vector<std::string> calls;    // what reached the engine
  std::vector<std::string> spotify;  // what reached the Connect manager
  // Empty means no "ui mutation" record may appear. Otherwise exactly one must appear, and it must
  // contain this text.
  std::string audit;                 // a text the "ui mutation" record holds, or ""
};

// Wires a FakeSink into the server through Config::Sink. Tests flip haveSink and busy to drive the
// tone endpoint's error answers.
class EndpointsTest : public ServerFixture {
 protected:
  void configure(Config& c) override {
    // The lambda reads haveSink each time it is invoked rather than copying it at start. That is
    // why setting haveSink to false on the running server later yields 503 no_sink.
    c.Sink = [this]() -> SinkControl* { return haveSink ? &sink : nullptr; };
  }
  // Runs each case in turn and drains every recorder after it, so each case is checked only
  // against what its own request caused.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      {
        // The server thread appends log lines at the same time, so clearing needs the sink's lock.
        std::lock_guard lk(logs.mu);
        logs.lines.clear();
      }
      HTTPResult r = call(c.method, c.path, c.body);
      std::string body = r.body;
      // JSON answers end in a newline. Stripping one lets Case::answer be written without it; an
      // empty 204 body stays empty.
      if (!body.empty() && body.back() == '\n') body.pop_back();
      SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(body, c.answer);
      // takeCalls also empties the fake, so calls left over from one case cannot show up in the
      // next.
      EXPECT_EQ(group.takeCalls(), c.calls);
      EXPECT_EQ(spotify.takeCalls(), c.spotify);
      auto audits = logs.find({"msg=\"ui mutation\""});
      if (c.audit.empty()) {
        EXPECT_TRUE(audits.empty());
      } else {
        // ASSERT returns from run on failure, so the cases after a failed audit check are skipped.
        ASSERT_EQ(audits.size(), 1u);
        EXPECT_NE(audits[0].find(c.audit), std::string::npos) << audits[0];
      }
    }
  }
  FakeSink sink;
  bool haveSink = true;
};

// 32 'a' characters. The cases below show the server accepts this as a follow target and a group
// ID, while "abc" and "x" are refused.
const std::string kA = std::string(32, 'a');

// Play and queue rules. "file" is made relative into a file: URI, and "uri" wins over "file" and
// is trimmed. Texts with a scheme such as "1abc:xyz" pass unchanged. Absolute paths and ".." parts
// give bad_path. A blank request or an empty body gives bad_request. Only non-Spotify plays and
// enqueues deactivate Spotify Connect, and stop deactivates all.
TEST_F(EndpointsTest, PlayAndQueue) {
  // One bad entry refuses the whole queue batch before the engine sees any of it. A negative index
  // or position is refused. Queue play without "uri" passes "", hence the trailing space in
  // "queueplay 0 ".
  run({
      {"POST",
       "/api/play",
       R"({"file":"Albums/x.flac"})",
       204,
       "",
       {"play file:Albums/x.flac"},
       {"deactivate"},
       "verb=play ip=127.0.0.1 uri=file:Albums/x.flac"},
      {"POST",
       "/api/play",
       R"({"uri":" http://r/s ","file":"ignored"})",
       204,
       "",
       {"play http://r/s"},
       {"deactivate"},
       "uri=http://r/s"},
      {"POST",
       "/api/play",
       R"({"uri":"spotify:track:1"})",
       204,
       "",
       {"play spotify:track:1"},
       {},
       "verb=play"},
      {"POST",
       "/api/play",
       R"({"uri":"1abc:xyz"})",
       204,
       "",
       {"play 1abc:xyz"},
       {"deactivate"},
       "uri=1abc:xyz"},
      {"POST",
       "/api/play",
       R"({"file":"/etc/passwd"})",
       400,
       R"({"error":"bad_path"})",
       {},
       {},
       ""},
      {"POST", "/api/play", R"({"uri":"file:../x"})", 400, R"({"error":"bad_path"})", {}, {}, ""},
      {"POST", "/api/play", R"({"uri":"a/../../x"})", 400, R"({"error":"bad_path"})", {}, {}, ""},
      {"POST",
       "/api/play",
       R"({"uri":" ","file":""})",
       400,
       R"({"error":"bad_request"})",
       {},
       {},
       ""},
      {"POST", "/api/play", "", 400, R"({"error":"bad_request"})", {}, {}, ""},
      {"POST",
       "/api/queue",
       R"({"uris":["A/1.mp3","http://x"]})",
       204,
       "",
       {"enqueue file:A/1.mp3 http://x"},
       {"deactivate"},
       "verb=enqueue ip=127.0.0.1 count=2"},
      {"POST",
       "/api/queue",
       R"({"uris":["A/1.mp3",""]})",
       400,
       R"({"error":"bad_request"})",
       {},
       {},
       ""},
      {"POST",
       "/api/queue",
       R"({"uris":["../1.mp3"]})",
       400,
       R"({"error":"bad_path"})",
       {},
       {},
       ""},
      {"POST",
       "/api/queue",
       R"({"uris":"A/1.mp3"})",
       400,
       R"({"error":"bad_request"})",
       {},
       {},
       ""},
      {"POST",
       "/api/queue/remove",
       R"({"index":2,"uri":"file:a"})",
       204,
       "",
       {"remove 2 file:a"},
       {},
       "verb=queueRemove ip=127.0.0.1 index=2"},
      {"POST",
       "/api/queue/remove",
       R"({"index":-1})",
       400,
       R"({"error":"bad_request"})",
       {},
       {},
       ""},
      {"POST",
       "/api/queue/play",
       R"({"index":0})",
       204,
       "",
       {"queueplay 0 "},
       {},
       "verb=queuePlay"},
      {"POST", "/api/queue/play", R"({"index":-3})", 400, R"({"error":"bad_request"})", {}, {}, ""},
      {"POST",
       "/api/seek",
       R"({"positionSec":61.5})",
       204,
       "",
       {"seek 61.5"},
       {},
       "verb=seek ip=127.0.0.1 positionSec=61.5"},
      {"POST",
       "/api/seek",
       R"({"positionSec":-0.5})",
       400,
       R"({"error":"bad_request"})",
       {},
       {},
       ""},
      {"POST", "/api/next", "", 204, "", {"next"}, {}, "verb=next"},
      {"POST", "/api/pause", "{}", 204, "", {"pause"}, {}, "verb=pause"},
      {"POST", "/api/resume", "", 204, "", {"resume"}, {}, "verb=resume"},
      {"POST", "/api/stop", "", 204, "", {"stop"}, {"deactivate all"}, "verb=stop"},
  });
}

// An empty queue answers "[]". An item without metadata has no "metadata" key.
TEST_F(EndpointsTest, QueueList) {
  EXPECT_EQ(call("GET", "/api/queue").body, "[]\n");
  // The two empty strings in the metadata are absent from the expected JSON, so empty text fields
  // are left out.
  group.queue = {{"file:a.mp3", std::nullopt},
                 {"file:b.mp3", group::TrackMetadata{"B", "Art", "", "", 61, true}}};
  EXPECT_EQ(call("GET", "/api/queue").body,
            R"([{"uri":"file:a.mp3"},{"uri":"file:b.mp3","metadata":{"title":"B","artist":"Art",)"
            R"("durationSec":61,"hasArt":true}}])"
            "\n");
}

// Calibration fills in mode click, 2 Hz and level 0.5 when absent; the -4 Hz request is also
// played at 2 Hz. Level 1 is printed as "1". An unknown mode gives bad_mode. The tone never
// reaches the engine.
TEST_F(EndpointsTest, FollowNamesSettingsCalibrationTone) {
  // An empty group name is allowed and audited as name="". The tone's audit text ends in "\n",
  // which checks that its record ends right after the ip field.
  run({
      {"POST",
       "/api/follow",
       R"({"target":")" + kA + R"("})",
       204,
       "",
       {"follow " + kA},
       {},
       "verb=follow ip=127.0.0.1 target=" + kA},
      {"POST", "/api/follow", R"({"target":"abc"})", 400, R"({"error":"bad_target"})", {}, {}, ""},
      {"POST", "/api/unfollow", "", 204, "", {"unfollow"}, {}, "verb=unfollow"},
      {"POST",
       "/api/group/name",
       R"({"group":")" + kA + R"(","name":""})",
       204,
       "",
       {"name " + kA + " "},
       {},
       "verb=groupName ip=127.0.0.1 group=" + kA + " name=\"\""},
      {"POST",
       "/api/group/name",
       R"({"group":"x","name":"Kitchen"})",
       400,
       R"({"error":"bad_group"})",
       {},
       {},
       ""},
      {"GET",
       "/api/group/settings",
       "",
       200,
       R"({"codec":"opus","transport":"udp","bufferMs":300})",
       {},
       {},
       ""},
      {"POST",
       "/api/group/settings",
       R"({"codec":"pcm","transport":"tcp","bufferMs":500})",
       204,
       "",
       {"settings pcm tcp 500"},
       {},
       "verb=groupSettings ip=127.0.0.1 codec=pcm transport=tcp bufferMs=500"},
      {"POST",
       "/api/calibrate/start",
       "{}",
       204,
       "",
       {"play calib:click?hz=2&level=0.5"},
       {},
       "verb=calibrate ip=127.0.0.1 uri=\"calib:click?hz=2&level=0.5\""},
      {"POST",
       "/api/calibrate/start",
       R"({"mode":"noise","clickHz":-4,"level":0.25})",
       204,
       "",
       {"play calib:noise?hz=2&level=0.25"},
       {},
       "uri=\"calib:noise?hz=2&level=0.25\""},
      {"POST",
       "/api/calibrate/start",
       R"({"clickHz":5,"level":1})",
       204,
       "",
       {"play calib:click?hz=5&level=1"},
       {},
       "uri=\"calib:click?hz=5&level=1\""},
      {"POST",
       "/api/calibrate/start",
       R"({"mode":"sweep"})",
       400,
       R"({"error":"bad_mode"})",
       {},
       {},
       ""},
      {"POST", "/api/calibrate/stop", "", 204, "", {"stop"}, {}, "verb=calibrate-stop"},
      {"POST", "/api/tone", "", 204, "", {}, {}, "verb=test-tone ip=127.0.0.1\n"},
  });
  // Each tone request asks the sink for one second.
  EXPECT_EQ(sink.durationNs, timebase::kSecond);
  // The sink's own error text becomes the hint of a 409 busy answer.
  sink.busy = true;
  run({{"POST",
        "/api/tone",
        "",
        409,
        R"({"error":"busy","hint":"sink: tone already playing"})",
        {},
        {},
        ""}});
  haveSink = false;
  run({{"POST",
        "/api/tone",
        "",
        503,
        R"({"error":"no_sink","hint":"no output sink on this node"})",
        {},
        {},
        ""}});
}

// The engine error arrives only after the request passed validation. The call is recorded, the
// answer comes from errStatus (409 not_playing), and no audit record is written. Spotify is not
// deactivated either, even for the http play that otherwise deactivates it.
TEST_F(EndpointsTest, GroupErrorsAfterValidation) {
  group.setErr(errs::Error(ErrNothingPlaying));
  run({
      {"POST", "/api/pause", "", 409, R"({"error":"not_playing"})", {"pause"}, {}, ""},
      {"POST",
       "/api/play",
       R"({"uri":"http://x"})",
       409,
       R"({"error":"not_playing"})",
       {"play http://x"},
       {},
       ""},
      {"POST", "/api/stop", "", 409, R"({"error":"not_playing"})", {"stop"}, {}, ""},
  });
}

// Preset checks. A blank name gives bad_name and a non-HTTP URL gives bad_url. The URL's scheme is
// matched without regard to case and trimmed, but a malformed id still gives bad_id. A Basic
// scheme with only a user gives bad_auth. An empty scheme means no auth. The name is trimmed for
// the cluster, while the audit keeps the raw " Radio ".
TEST_F(EndpointsTest, StreamPresets) {
  std::string ab = std::string(32, 'a');
  // The ID the fake cluster hands out for a preset saved without an id.
  std::string newID = mkID(0xab).String();
  // Runs one case at a time so each case's cluster calls can be paired with cl at the same index;
  // cl needs one entry per case.
  auto presets = [&](const std::vector<Case>& cases,
                     const std::vector<std::vector<std::string>>& cl) {
    for (size_t i = 0; i < cases.size(); i++) {
      run({cases[i]});
      EXPECT_EQ(cluster.takeCalls(), cl[i]) << cases[i].body;
    }
  };
  presets(
      {
          {"POST",
           "/api/stream/presets",
           R"({"name":"  ","url":"ftp://x"})",
           400,
           R"({"error":"bad_name"})",
           {},
           {},
           ""},
          {"POST",
           "/api/stream/presets",
           R"({"name":"R","url":"ftp://x"})",
           400,
           R"({"error":"bad_url"})",
           {},
           {},
           ""},
          {"POST",
           "/api/stream/presets",
           R"({"name":"R","url":" HTTPS://x ","id":"nope"})",
           400,
           R"({"error":"bad_id"})",
           {},
           {},
           ""},
          {"POST",
           "/api/stream/presets",
           R"({"name":"R","url":"http://x","auth":{"scheme":"Basic","user":"u"}})",
           400,
           R"({"error":"bad_auth"})",
           {},
           {},
           ""},
          {"POST",
           "/api/stream/presets",
           R"({"name":" Radio ","url":" http://x/s ","auth":{"scheme":""}})",
           200,
           R"({"id":")" + newID + R"("})",
           {},
           {},
           "verb=streamPreset ip=127.0.0.1 id=" + newID + " name=\" Radio \" hasAuth=false"},
          {"POST",
           "/api/stream/presets",
           R"({"id":")" + ab +
               R"(","name":"R","url":"https://x","auth":{"scheme":"bearer","token":"t"}})",
           200,
           R"({"id":")" + ab + R"("})",
           {},
           {},
           "hasAuth=true"},
          {"POST",
           "/api/stream/presets/delete",
           R"({"id":")" + ab + R"("})",
           204,
           "",
           {},
           {},
           "verb=streamPresetDelete ip=127.0.0.1 id=" + ab},
          {"POST",
           "/api/stream/presets/delete",
           R"({"id":""})",
           400,
           R"({"error":"bad_id"})",
           {},
           {},
           ""},
      },
      {{},
       {},
       {},
       {},
       {"preset " + std::string(32, '0') + " Radio http://x/s -"},
       {"preset " + ab + " R https://x bearer///t"},
       {"delete " + ab},
       {}});
}

// A group view whose ID is its master's ID.
cluster::GroupView groupOf(const id::ID& master, std::vector<id::ID> members) {
  cluster::GroupView g;
  g.ID = master;
  g.Master = master;
  g.Members = std::move(members);
  return g;
}

// The name falls back to self.Short() when the snapshot has no view of self or its name is empty.
// The role is master when self leads others and follower when another node leads a group
// containing self. It is solo otherwise, including a group self is not in. groupId is the leader's
// ID for a follower and self's ID otherwise.
TEST_F(EndpointsTest, StatusRoleAndGroup) {
  id::ID self = cluster.self, other = mkID(0x22);
  const std::string s = self.String(), o = other.String();
  const struct {
    std::vector<cluster::GroupView> groups;
    std::string name;  // of self's node view; none when "-"
    std::string wantName, role, group;
  } cases[] = {
      {{}, "-", self.Short(), "solo", s},
      {{}, "", self.Short(), "solo", s},
      {{groupOf(self, {self})}, "Den", "Den", "solo", s},
      {{groupOf(self, {self, other})}, "Den", "Den", "master", s},
      {{groupOf(other, {self, other})}, "Den", "Den", "follower", o},
      {{groupOf(other, {other})}, "Den", "Den", "solo", s},
  };
  // Each case replaces the whole snapshot before asking for status.
  for (const auto& c : cases) {
    cluster::Snapshot snap;
    if (c.name != "-") {
      cluster::NodeView n;
      n.ID = self;
      n.Name = c.name;
      snap.Nodes.push_back(n);
    }
    snap.Groups = c.groups;
    cluster.setSnapshot(snap);
    HTTPResult r = call("GET", "/api/status");
    EXPECT_EQ(r.status, 200);
    // The ports come from the fixture's Config. With no Stats callback, the sink and clock blocks
    // are all zeros and there is no "source" block.
    EXPECT_EQ(r.body,
              R"({"id":")" + s + R"(","name":")" + c.wantName + R"(","role":")" + c.role +
                  R"(","groupId":")" + c.group +
                  R"(","ports":{"http":8080,"stream":9090,"source":9200,"gossip":7946},)"
                  R"("sink":{"played":0,"silence":0,"lateDrop":0,"staleGen":0,"synced":false,)"
                  R"("ratePPM":0.0,"buffered":0},"clock":{"synced":false,"offsetNs":0,"rttNs":0}})"
                  "\n");
  }
}

// This configure does not call EndpointsTest::configure, so these tests have no sink wired.
class StatsTest : public EndpointsTest {
  void configure(Config& c) override {
    c.Stats = [] {
      StatusStats st;
      // The first seven values appear in the status answer as played, silence, lateDrop, staleGen,
      // synced, ratePPM and buffered. The remaining five are not part of the expected text.
      st.Sink = {5, 6, 7, 8, true, -1.5, 9, 100, 200, true, 1, 2};
      st.Clock = {true, -42, 0};
      // The six counters map, in order, to clients, connects, restarts, primes, released and
      // parity.
      st.Source = contracts::SourceStats{2, 3, 4, 5, 6, 7};
      return st;
    };
    c.PlaybackStatuses = [] {
      PlaybackStat p;
      p.NodeID = mkID(0x33);
      p.Synced = true;
      p.Playing = true;
      p.OffsetNs = -5;
      p.RttNs = 700;
      p.RatePPM = 2.5;
      p.PhaseErrNs = 40;
      p.DeviceDelayNs = 30000;
      p.Buffered = 12;
      p.Played = 1000;
      p.Silence = 3;
      p.Late = 1;
      p.Calibrated = true;
      p.SamplesInjected = 4;
      p.SamplesDropped = 2;
      p.AgeMs = 250;
      return std::vector<PlaybackStat>{p};
    };
  }
};

TEST_F(StatsTest, StatusStatisticsAndPlayerReports) {
  HTTPResult r = call("GET", "/api/status");
  std::string b = r.body;
  // Only the tail of the status body is matched, from "sink" through "source".
  EXPECT_NE(
      b.find(
          R"("sink":{"played":5,"silence":6,"lateDrop":7,"staleGen":8,"synced":true,)"
          R"("ratePPM":-1.5,"buffered":9},"clock":{"synced":true,"offsetNs":-42,"rttNs":0},)"
          R"("source":{"clients":2,"connects":3,"restarts":4,"primes":5,"released":6,"parity":7}})"),
      std::string::npos)
      << b;
  EXPECT_EQ(call("GET", "/api/playback/statuses").body,
            R"([{"nodeId":")" + mkID(0x33).String() +
                R"(","synced":true,"playing":true,"offsetNs":-5,"rttNs":700,"ratePPM":2.5,)"
                R"("phaseErrNs":40,"deviceDelayNs":30000,"buffered":12,"played":1000,"silence":3,)"
                R"("late":1,"calibrated":true,"samplesInjected":4,"samplesDropped":2,"ageMs":250}])"
                "\n");
}

// The cluster answer must be byte-equal to toJSON of the same snapshot. Without a PlaybackStatuses
// callback the statuses answer is "[]".
TEST_F(EndpointsTest, ClusterAndEmptyStatuses) {
  cluster::Snapshot snap;
  cluster::NodeView n;
  n.ID = cluster.self;
  n.Name = "bad \xff\xfe tag";  // invalid UTF-8 must not break the answer
  snap.Nodes.push_back(n);
  cluster.setSnapshot(snap);
  HTTPResult r = call("GET", "/api/cluster");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, dumpJSON(cluster::toJSON(snap)) + "\n");
  // Each of the two invalid bytes becomes its own U+FFFD, encoded as EF BF BD.
  EXPECT_NE(r.body.find("bad \xEF\xBF\xBD\xEF\xBF\xBD tag"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/playback/statuses").body, "[]\n");
}

// hasScheme accepts a leading digit and the characters "+-." but refuses an empty scheme or a
// space. resolvePlayURI trims both arguments, prefixes a non-blank file with "file:", and returns
// "" when both are blank. badMediaPath refuses empty, absolute and ".." paths, but not ".." inside
// a name. plainDecimal never uses exponent notation.
TEST(HelpersTest, SchemesPathsAndNumbers) {
  EXPECT_TRUE(hasScheme("1abc:xyz"));
  EXPECT_TRUE(hasScheme("a+b-c.d:x"));
  EXPECT_FALSE(hasScheme(":x"));
  EXPECT_FALSE(hasScheme("a b:x"));
  EXPECT_FALSE(hasScheme("Albums/x.flac"));
  EXPECT_EQ(resolvePlayURI("", " a/b.mp3 "), "file:a/b.mp3");
  EXPECT_EQ(resolvePlayURI(" ", ""), "");
  EXPECT_TRUE(badMediaPath(""));
  EXPECT_TRUE(badMediaPath("/a"));
  EXPECT_TRUE(badMediaPath("a/../b"));
  EXPECT_TRUE(badMediaPath(".."));
  EXPECT_FALSE(badMediaPath("a/..b/c"));
  EXPECT_FALSE(badMediaPath("a/b..."));
  EXPECT_TRUE(isHTTPURL(" HTTPS://x"));
  EXPECT_FALSE(isHTTPURL("httpx://x"));
  EXPECT_EQ(plainDecimal(0.5), "0.5");
  EXPECT_EQ(plainDecimal(1), "1");
  EXPECT_EQ(plainDecimal(0.25), "0.25");
  EXPECT_EQ(plainDecimal(1e-7), "0.0000001");
  EXPECT_EQ(plainDecimal(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace velmora::api::testing
