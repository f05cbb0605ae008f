// The settings endpoints: the order of the checks, what each field reaches
// (node file, cluster, running node) and the audit records, and the partial
// outcome of a node file that cannot be written.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/api/fakes_test.h"
#include "internal/config/config.h"

namespace velmora::api::testing {
namespace {

// Fixed IDs for the snapshot below. The two den IDs share one name so that naming "den" is
// ambiguous, and the attic is marked not alive.
const id::ID kKitchen = mkID(0x22);
const id::ID kDen1 = mkID(0x33);
const id::ID kDen2 = mkID(0x44);
const id::ID kAttic = mkID(0x55);

// A snapshot node with only its ID, name and liveness set.
cluster::NodeView node(const id::ID& id, std::string name, bool alive) {
  cluster::NodeView n;
  n.ID = id;
  n.Name = std::move(name);
  n.Alive = alive;
  return n;
}

using Calls = std::vector<std::string>;

struct Case {
  std::string method, path, body;
  int status;
  std::string answer;  // exact body without the final newline
  Calls stored;        // what reached the node file
  Calls cluster;       // what reached the cluster
  Calls applied;       // the local sink, the Connect manager, then the apply callbacks
  Calls audits;        // one text per audit record, in order
};

// Runs the server with fakes for the node file, the sink and both apply callbacks, so that each
// request's effects can be read back per destination.
class SettingsTest : public ServerFixture {
 protected:
  void configure(Config& c) override {
    c.nodeCfg = &nodeCfg;
    // The sink can be taken away mid-test through haveSink to stand for a node with no local
    // player.
    c.Sink = [this]() -> SinkControl* { return haveSink ? &sink : nullptr; };
    c.ApplyOutputDevice = [this](const std::string& d) { apply("device " + d); };
    c.ApplyDisabled = [this](const std::vector<std::string>& l) {
      apply(fmt::format("disabled {}", fmt::join(l, ",")));
    };
    // This node knows only hw:1 and hw:0, so any other device ID except "default" is bad_device.
    cluster::Snapshot s;
    cluster::NodeView self = node(cluster.self, "living", true);
    self.OutputDevices = {{"hw:1", "USB DAC"}, {"hw:0", "onboard"}};
    s.Nodes = {self, node(kKitchen, "kitchen", true), node(kDen1, "den", true),
               node(kDen2, "den", true), node(kAttic, "attic", false)};
    cluster.setSnapshot(s);
    // Only the kitchen is a playback node, so patching den gives not_a_playback_node.
    cluster.playbackNodes = {kKitchen};
  }
  // The apply callbacks run on server threads while the test thread reads applied, hence the
  // mutex.
  void apply(std::string c) {
    std::lock_guard lk(mu);
    applied.push_back(std::move(c));
  }
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      {
        std::lock_guard lk(logs.mu);
        logs.lines.clear();
      }
      SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
      HTTPResult r = call(c.method, c.path, c.body);
      std::string body = r.body;
      if (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(body, c.answer);
      EXPECT_EQ(nodeCfg.takeCalls(), c.stored);
      EXPECT_EQ(cluster.takeCalls(), c.cluster);
      // The applied list is collected per destination, not in the order the calls were made: sink
      // calls first, then Spotify, then the callbacks. Within each destination the call order is
      // kept.
      Calls got = sink.takeCalls();
      for (auto& s : spotify.takeCalls())
        got.push_back(s);
      {
        std::lock_guard lk(mu);
        for (auto& s : applied)
          got.push_back(s);
        applied.clear();
      }
      EXPECT_EQ(got, c.applied);
      // The search term catches both "ui mutation" and "node mutation". Each expected text must
      // appear in the record at the same position.
      auto audits = logs.find({"mutation\""});
      ASSERT_EQ(audits.size(), c.audits.size());
      for (size_t i = 0; i < audits.size(); i++)
        EXPECT_NE(audits[i].find(c.audits[i]), std::string::npos) << audits[i];
    }
  }

  FakeNodeConfig nodeCfg;
  FakeSink sink;
  std::atomic<bool> haveSink{true};
  std::mutex mu;
  Calls applied;
};

// Builds a patch of n endpoints, each with a name of nameLen 'n' characters and a number of
// players, each player a 32-character string. endpointsJSON(1, 65) therefore has one endpoint with
// a 65-character name.
std::string endpointsJSON(int n, size_t nameLen = 3, int players = 0) {
  std::vector<std::string> list;
  for (int i = 0; i < n; i++) {
    std::vector<std::string> ps(players, "\"" + std::string(32, 'a') + "\"");
    list.push_back(fmt::format(R"({{"id":"e{}","name":"{}","players":[{}]}})", i,
                               std::string(nameLen, 'n'), fmt::join(ps, ",")));
  }
  return fmt::format(R"({{"spotifyEndpoints":[{}]}})", fmt::join(list, ","));
}

TEST_F(SettingsTest, PatchNodeChecksInOrderAndChangesNothingOnRefusal) {
  // A refused patch answers 400 with its code and leaves every list empty: nothing stored,
  // replicated, applied or audited.
  auto refused = [](std::string body, std::string code) {
    return Case{
        "PATCH", "/api/node", std::move(body), 400, R"({"error":")" + code + R"("})", {}, {},
        {},      {}};
  };
  // Later cases carry several faults and expect only the first in check order. Wrongly typed
  // fields fail at decoding and answer bad_request before any check runs.
  run({
      refused("{}", "empty_patch"),
      refused(R"({"name":null})", "empty_patch"),
      refused(R"({"name":" \t","volume":0.5})", "empty_name"),
      refused(R"({"volume":0.5,"name":""})", "empty_name"),
      refused(R"({"name":"Den","volume":1.2})", "bad_volume"),
      refused(R"({"volume":-0.01})", "bad_volume"),
      refused(R"({"volume":2,"outputDelayMs":900,"channel":"x"})", "bad_volume"),
      refused(R"({"outputDelayMs":-501})", "bad_delay"),
      refused(R"({"outputDelayMs":501,"outputDevice":"nope"})", "bad_delay"),
      refused(R"({"outputDevice":"hw:9"})", "bad_device"),
      refused(R"({"outputDevice":"   "})", "bad_device"),
      refused(R"({"outputDevice":")" + std::string(65, 'd') + R"("})", "bad_device"),
      refused(R"({"outputDevice":"hw:1","channel":"l"})", "bad_channel"),
      refused(R"({"channel":"Stereo"})", "bad_channel"),
      refused(R"({"disabled":["Opus"]})", "bad_disabled"),
      refused(R"({"disabled":["opus"," input"]})", "bad_disabled"),
      refused(endpointsJSON(17), "too_many_endpoints"),
      refused(endpointsJSON(1, 65), "bad_endpoint"),
      refused(endpointsJSON(1, 3, 65), "bad_endpoint"),
      refused(R"({"name":"x","volume":"loud"})", "bad_request"),
      refused(R"({"spotifyEndpoints":[{"name":"x","players":["nope"]}]})", "bad_request"),
      refused(R"({"disabled":"opus"})", "bad_request"),
  });
}

TEST_F(SettingsTest, PatchNodeStoresReplicatesAndAppliesEveryField) {
  // The first case sets every field at once. The trimmed device and the repeated "opus" entries go
  // through exactly as validated. The offset -500000000 is -500 ms, and "endpoints 1" is what the
  // node file reports as stored.
  run({
      {"PATCH",
       "/api/node",
       R"({"name":"Den","volume":0.25,"outputDelayMs":-500,"outputDevice":" hw:1 ","channel":"L",
           "disabled":["opus","opus"],
           "spotifyEndpoints":[{"id":"e1","name":"Den","players":[]},{"id":"e2","name":" "}]})",
       204,
       "",
       {"rename Den", "volume 0.25", "delay -500", "device hw:1", "channel L", "disabled opus,opus",
        "endpoints 1"},
       {"name Den", "volume 0.25", "delay -500", "device hw:1", "channel L", "disabled opus,opus",
        "endpoints 1"},
       {"gain 0.25", "offset -500000000", "channel L", "rename Den", "reconcile 1", "device hw:1",
        "disabled opus,opus"},
       {"msg=\"node mutation\" comp=api verb=rename ip=127.0.0.1 name=Den",
        "verb=volume ip=127.0.0.1 volume=0.25",
        "verb=outputDelayMs ip=127.0.0.1 outputDelayMs=-500",
        "verb=outputDevice ip=127.0.0.1 outputDevice=hw:1", "verb=channel ip=127.0.0.1 channel=L",
        "verb=disabled ip=127.0.0.1 disabled=\"[opus opus]\"",
        "verb=spotifyEndpoints ip=127.0.0.1 count=1"}},
      {"PATCH",
       "/api/node",
       R"({"outputDelayMs":500,"outputDevice":"default"})",
       204,
       "",
       {"delay 500", "device default"},
       {"delay 500", "device default"},
       {"offset 500000000", "device default"},
       {"verb=outputDelayMs", "verb=outputDevice"}},
  });
  // Without a local player nothing is applied to a sink, and the rest still is.
  haveSink = false;
  // With no sink, nothing is applied for volume or channel, yet both are still stored, replicated
  // and audited.
  run({{"PATCH",
        "/api/node",
        R"({"volume":1,"channel":"stereo"})",
        204,
        "",
        {"volume 1", "channel stereo"},
        {"volume 1", "channel stereo"},
        {},
        {"verb=volume", "verb=channel"}}});
}

TEST_F(SettingsTest, PersistFailureAnswers500AndKeepsTheFieldsBeforeIt) {
  // The JSON lists channel first, but the handler's order is name, volume, device, channel. The
  // failure at device therefore keeps name and volume and never reaches channel.
  nodeCfg.setFailOn("device");
  run({{"PATCH",
        "/api/node",
        R"({"channel":"R","name":"Den","outputDevice":"hw:0","volume":0.5})",
        500,
        R"({"error":"internal_error"})",
        {"rename Den", "volume 0.5"},
        {"name Den", "volume 0.5"},
        {"gain 0.5", "rename Den"},
        {"verb=rename", "verb=volume"}}});
  EXPECT_EQ(logs.find({"level=WARN", "msg=\"output device persist failed\"",
                       "err=\"config: write node.json: read-only file system\""})
                .size(),
            1u);
  // Here the first field in handler order fails, so nothing at all changes.
  nodeCfg.setFailOn("endpoints");
  run({{"PATCH",
        "/api/node",
        endpointsJSON(2),
        500,
        R"({"error":"internal_error"})",
        {},
        {},
        {},
        {}}});
  EXPECT_EQ(logs.find({"msg=\"spotify endpoints persist failed\""}).size(), 1u);
}

TEST_F(SettingsTest, ForgetAssignAndPatchPlaybackNodes) {
  const std::string kitchen = kKitchen.String();
  // The text of the zero ID, which a blank master or following becomes.
  const std::string zero = id::ID{}.String();
  run({
      {"POST",
       "/api/node/forget",
       R"({"target":"den"})",
       409,
       R"({"error":"ambiguous_target","hint":"name matches more than one node"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/node/forget",
       R"({"target":"attic"})",
       400,
       R"({"error":"bad_target"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/node/forget",
       R"({"target":5})",
       400,
       R"({"error":"bad_request"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/node/forget",
       R"({"target":"kitchen"})",
       204,
       "",
       {},
       {"forget " + kitchen},
       {},
       {"msg=\"node mutation\" comp=api verb=forget ip=127.0.0.1 target=" + kitchen}},
      {"POST",
       "/api/node/forget",
       R"({"target":")" + kAttic.String() + R"("})",
       204,
       "",
       {},
       {"forget " + kAttic.String()},
       {},
       {"verb=forget"}},
      {"POST",
       "/api/playback/assign",
       R"({"node":"kitchen"})",
       400,
       R"({"error":"bad_node"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/assign",
       R"({"node":")" + kitchen + R"(","master":"x"})",
       400,
       R"({"error":"bad_master"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/assign",
       R"({"node":")" + kitchen + R"(","master":")" + cluster.self.String() + R"("})",
       200,
       R"({"status":"ok","changed":true})",
       {},
       {"assign " + kitchen + " " + cluster.self.String()},
       {},
       {"msg=\"ui mutation\" comp=api verb=assignPlayback ip=127.0.0.1 node=" + kitchen +
        " master=" + cluster.self.String() + " changed=true"}},
      {"POST",
       "/api/playback/patch",
       R"({"node":""})",
       400,
       R"({"error":"bad_node"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen + R"(","name":" "})",
       400,
       R"({"error":"empty_name"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen + R"(","volume":1.5})",
       400,
       R"({"error":"bad_volume"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen + R"(","outputDelayMs":-501})",
       400,
       R"({"error":"bad_delay"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen + R"(","channel":"r"})",
       400,
       R"({"error":"bad_channel"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen + R"(","following":"zz"})",
       400,
       R"({"error":"bad_master"})",
       {},
       {},
       {},
       {}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen + R"("})",
       200,
       R"({"status":"ok"})",
       {},
       {"patch " + kitchen + " - - - - -"},
       {},
       {"verb=patchPlayback ip=127.0.0.1 node=" + kitchen}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kitchen +
           R"(","name":"Kitchen","volume":0.5,"outputDelayMs":-20,"following":" ","channel":"R"})",
       200,
       R"({"status":"ok"})",
       {},
       {"patch " + kitchen + " Kitchen 0.5 -20 " + zero + " R"},
       {},
       {"verb=patchPlayback"}},
      {"POST",
       "/api/playback/patch",
       R"({"node":")" + kDen1.String() + R"("})",
       404,
       R"({"error":"not_a_playback_node"})",
       {},
       {"patch " + kDen1.String() + " - - - - -"},
       {},
       {}},
  });
  // The cluster now refuses to forget and reports an assignment as unchanged.
  cluster.setForgetErr("node is online");
  cluster.setAssignChanged(false);
  run({
      {"POST",
       "/api/node/forget",
       R"({"target":")" + kitchen + R"("})",
       409,
       R"({"error":"forget_failed","hint":"node is online"})",
       {},
       {"forget " + kitchen},
       {},
       {}},
      {"POST",
       "/api/playback/assign",
       R"({"node":")" + kitchen + R"(","master":"  "})",
       200,
       R"({"status":"ok","changed":false})",
       {},
       {"assign " + kitchen + " " + zero},
       {},
       {"master=\"  \" changed=false"}},
  });
}

// The node's own configuration behind the endpoint: what is stored is in
// node.json, and a node file that cannot be written changes nothing.
class RealNodeFileTest : public ServerFixture {
 protected:
  // Each run gets its own directory named from the process ID and port, so parallel runs do not
  // share a node file.
  void configure(Config& c) override {
    dir = std::filesystem::temp_directory_path() /
          ("api-settings-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    std::filesystem::create_directories(dir);
    node = std::make_unique<config::Config>((dir / "node.json").string());
    auto f = node->store().LoadOrCreate("living");
    ASSERT_TRUE(f.has_value());
    node->NodeID = f->ID;
    adapter = std::make_unique<NodeConfigOf<config::Config>>(*node);
    c.nodeCfg = adapter.get();
  }
  // The server is stopped before the directory is removed.
  void TearDown() override {
    ServerFixture::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::string nodeFile() {
    std::ifstream in(dir / "node.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir;
  std::unique_ptr<config::Config> node;
  std::unique_ptr<NodeConfig> adapter;
};

TEST_F(RealNodeFileTest, StoredInTheNodeFileOrNotAtAll) {
  HTTPResult ok = call("PATCH", "/api/node", R"({"name":"Den","disabled":["opus","opus"]})");
  EXPECT_EQ(ok.status, 204);
  EXPECT_EQ(node->NodeName(), "Den");
  // The config keeps "opus" only once, while the cluster still got the list with its repeat.
  EXPECT_EQ(node->Disabled(), std::vector<std::string>{"opus"});
  EXPECT_NE(nodeFile().find("\"Den\""), std::string::npos) << nodeFile();
  // The cluster gets the list as it was sent.
  EXPECT_EQ(cluster.takeCalls(), (std::vector<std::string>{"name Den", "disabled opus,opus"}));

  // Where the data directory was there is now a file: nothing can be stored,
  // even by root.
  std::filesystem::remove_all(dir);
  // A regular file now sits where the directory was, so node.json cannot be opened beneath it
  // whatever the permissions. The rename fails at the store, nothing reaches the cluster, and the
  // name kept in memory stays "Den".
  std::ofstream(dir.string()) << "x";
  HTTPResult bad = call("PATCH", "/api/node", R"({"volume":0.5,"name":"Attic"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "{\"error\":\"internal_error\"}\n");
  EXPECT_EQ(
      logs.find({"level=WARN", "msg=\"rename persist failed\"", "config: read node.json"}).size(),
      1u);
  EXPECT_TRUE(cluster.takeCalls().empty());
  EXPECT_EQ(node->NodeName(), "Den");
}

}  // namespace
}  // namespace velmora::api::testing
