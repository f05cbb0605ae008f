/*
 * Exercises Load end to end: each LoadTest case runs in its own temporary directory, passes flag
 * arguments and a map-backed environment, and checks the resolved fields, the pinned-port bits and
 * the exact error text. The flag parser's diagnostics are collected in diag_ so that usage output
 * can be checked. Later tests load twice in one directory to show node.json surviving between
 * starts, block a setter on the node file to show getters do not wait for it, and run ParseRole
 * through a table of spellings.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace velmora::config {
namespace {

using testsupport::ChangeDir;
using testsupport::TempDir;
using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup outlives the Env it came from; a missing key yields
// an empty string, which EnvLookup treats as unset.
EnvLookup lookup(const Env& env) {
  return [env](std::string_view k) {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::string() : it->second;
  };
}

// Each TEST_F gets its own TempDir, so the first load in a test creates node.json there and any
// later load in the same test reads that file back.
class LoadTest : public ::testing::Test {
 protected:
  // Loads in a fresh working directory; diagnostics are collected.
  errs::Result<std::unique_ptr<Config>> load(std::vector<std::string> args, Env env = {}) {
    // The relative results checked below, such as dir_ / "data", come from running Load with dir_
    // as the working directory.
    ChangeDir cd(dir_.Path());
    // Diagnostics are appended, so several loads in one test accumulate into diag_.
    return Load(args, lookup(env), [this](std::string_view s) { diag_ += s; });
  }
  TempDir dir_;
  std::string diag_;
};

// With no flags and an empty environment, every port takes its built-in default and none is
// pinned, both roles are on, and the newly created node file supplies a fresh ID whose short form
// is also the name.
TEST_F(LoadTest, Defaults) {
  auto cfg = load({});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const Config& c = **cfg;
  EXPECT_EQ(c.HTTPPort, 8080);
  EXPECT_EQ(c.StreamPort, 9090);
  EXPECT_EQ(c.SourcePort, 9200);
  EXPECT_EQ(c.ControlPort, 9300);
  EXPECT_EQ(c.GossipPort, 7946);
  const PortFlags& p = c.ExplicitPorts;
  EXPECT_FALSE(p.HTTP || p.Stream || p.Source || p.Control || p.Gossip);
  EXPECT_EQ(c.Role, (Role{true, true}));
  EXPECT_EQ(c.DataDir, dir_ / "data");
  EXPECT_EQ(c.MediaDir, dir_ / "data/media");
  EXPECT_TRUE(std::filesystem::is_directory(c.MediaDir));
  EXPECT_TRUE(c.MediaIndex);
  EXPECT_EQ(c.MediaIndexInterval, std::chrono::minutes(5));
  EXPECT_TRUE(c.Join.empty());
  EXPECT_FALSE(c.NoMDNS);
  EXPECT_FALSE(c.NodeID.IsZero());
  EXPECT_EQ(c.NodeName(), c.NodeID.Short());
  EXPECT_EQ(c.Volume(), 1);
  EXPECT_EQ(c.OutputDevice(), "default");
  EXPECT_EQ(c.Channel(), "stereo");
  EXPECT_TRUE(c.Following().IsZero());
  // Only the permission bits are compared, so the test ignores the file-type bits that status also
  // reports.
  EXPECT_EQ(std::filesystem::status(c.DataDir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

// Only the HTTP port varies here. An out-of-range or unparsable value fails Load with text naming
// its source; a flag of 0 counts as unset and defers to the environment, whose value still pins
// the port (0 then 8085 gives 8085, pinned); a nonzero flag beats the environment; an empty
// variable falls back to the unpinned default.
TEST_F(LoadTest, Ports) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int http;
    bool pinned;
    std::string err;
  } cases[] = {
      {{"--http-port=70000"}, {}, 0, true, "config: --HTTP_PORT port 70000 out of range [1,65535]"},
      {{"-http-port", "-3"}, {}, 0, true, "config: --HTTP_PORT port -3 out of range [1,65535]"},
      {{},
       {{"VELMORA_HTTP_PORT", "0"}},
       0,
       true,
       "config: VELMORA_HTTP_PORT port 0 out of range [1,65535]"},
      {{},
       {{"VELMORA_HTTP_PORT", " 8081"}},
       0,
       true,
       "config: VELMORA_HTTP_PORT=\" 8081\" is not a number: strconv.Atoi: parsing \" 8081\": "
       "invalid syntax"},
      {{},
       {{"VELMORA_HTTP_PORT", "99999999999999999999"}},
       0,
       true,
       "config: VELMORA_HTTP_PORT=\"99999999999999999999\" is not a number: strconv.Atoi: "
       "parsing \"99999999999999999999\": value out of range"},
      {{"--http-port=0"}, {}, 8080, false, ""},
      {{"--http-port=0"}, {{"VELMORA_HTTP_PORT", "8085"}}, 8085, true, ""},
      {{"--http-port=8086"}, {{"VELMORA_HTTP_PORT", "8085"}}, 8086, true, ""},
      {{}, {{"VELMORA_HTTP_PORT", ""}}, 8080, false, ""},
  };
  // Error rows stop after the error text, so their http and pinned columns are never checked.
  for (const auto& c : cases) {
    auto cfg = load(c.args, c.env);
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.err;
      EXPECT_EQ(cfg.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
    EXPECT_EQ((*cfg)->HTTPPort, c.http);
    EXPECT_EQ((*cfg)->ExplicitPorts.HTTP, c.pinned);
  }
  // The others follow the same rule, each under its own name.
  auto cfg = load({"--stream-port=9400", "--source-port", "9401"},
                  {{"VELMORA_CONTROL_PORT", "9402"}, {"VELMORA_GOSSIP_PORT", "9403"}});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)->StreamPort, 9400);
  EXPECT_EQ((*cfg)->SourcePort, 9401);
  EXPECT_EQ((*cfg)->ControlPort, 9402);
  EXPECT_EQ((*cfg)->GossipPort, 9403);
  EXPECT_TRUE((*cfg)->ExplicitPorts.Stream && (*cfg)->ExplicitPorts.Source &&
              (*cfg)->ExplicitPorts.Control && (*cfg)->ExplicitPorts.Gossip);
  EXPECT_FALSE((*cfg)->ExplicitPorts.HTTP);
  // 65536 is one past the top of the range, so the gossip port fails under its own variable name.
  auto bad = load({}, {{"VELMORA_GOSSIP_PORT", "65536"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "config: VELMORA_GOSSIP_PORT port 65536 out of range [1,65535]");
}

// The same environment is loaded twice, first alone and then under flags that set each of its
// settings, showing every flag replaces its variable. Paths are made absolute and cleaned
// lexically, so /srv/../srv/music/ becomes /srv/music, and the join list drops blank entries and
// surrounding spaces.
TEST_F(LoadTest, FlagsOverEnvironment) {
  Env env{{"VELMORA_ROLE", "master"},
          {"VELMORA_DATA_DIR", "envdata"},
          {"VELMORA_MEDIA_DIR", "/srv/../srv/music/"},
          {"VELMORA_JOIN", " a:7946, ,b:7947 "},
          {"VELMORA_MEDIA_INDEX", "no"},
          {"VELMORA_MEDIA_INDEX_INTERVAL", "90s"},
          {"VELMORA_NO_MDNS", " Yes "},
          {"VELMORA_CLUSTER_KEY", "/etc/velmora/cluster.key"}};
  auto fromEnv = load({}, env);
  ASSERT_TRUE(fromEnv.has_value()) << fromEnv.error().Text();
  EXPECT_EQ((*fromEnv)->Role, (Role{true, false}));
  EXPECT_EQ((*fromEnv)->DataDir, dir_ / "envdata");
  EXPECT_EQ((*fromEnv)->MediaDir, "/srv/music");
  EXPECT_EQ((*fromEnv)->Join, (std::vector<std::string>{"a:7946", "b:7947"}));
  EXPECT_FALSE((*fromEnv)->MediaIndex);
  EXPECT_EQ((*fromEnv)->MediaIndexInterval, std::chrono::seconds(90));
  EXPECT_TRUE((*fromEnv)->NoMDNS);
  EXPECT_EQ((*fromEnv)->ClusterKey, "/etc/velmora/cluster.key");

  // The flag list mixes --name=value and --name value forms; both are accepted.
  auto fromFlags = load({"--role=playback", "--data", "flagdata", "--media=m", "--join=c:1",
                         "--media-index=on", "--media-index-interval=1h30m", "--cluster-key=k"},
                        env);
  ASSERT_TRUE(fromFlags.has_value()) << fromFlags.error().Text();
  EXPECT_EQ((*fromFlags)->Role, (Role{false, true}));
  EXPECT_EQ((*fromFlags)->DataDir, dir_ / "flagdata");
  // A relative media flag resolves under the working directory, not under the data directory as
  // the default media path does.
  EXPECT_EQ((*fromFlags)->MediaDir, dir_ / "m");
  EXPECT_EQ((*fromFlags)->Join, (std::vector<std::string>{"c:1"}));
  EXPECT_TRUE((*fromFlags)->MediaIndex);
  // Durations take compound units: 1h30m is 90 minutes.
  EXPECT_EQ((*fromFlags)->MediaIndexInterval, std::chrono::minutes(90));
  EXPECT_EQ((*fromFlags)->ClusterKey, "k");
}

// An empty value keeps the default of on; among these cases only 1, TRUE and on enable indexing
// once trimmed and case-folded, and the rest, including y and enabled, turn it off.
TEST_F(LoadTest, MediaIndexSwitch) {
  struct Case {
    std::string value;
    bool want;
  } cases[] = {{"", true},         {"false", false}, {"no", false},    {"0", false}, {"y", false},
               {"enabled", false}, {"1", true},      {" TRUE ", true}, {"on", true}};
  for (const auto& c : cases) {
    auto cfg = load({}, {{"VELMORA_MEDIA_INDEX", c.value}});
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ((*cfg)->MediaIndex, c.want) << '"' << c.value << '"';
  }
}

// Intervals need a unit and must be strictly positive. The message names the environment variable
// even when the bad value came from the flag, and shows a negative value in normalised form, -5m
// as -5m0s.
TEST_F(LoadTest, IntervalErrors) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  } cases[] = {
      {{"--media-index-interval=0s"},
       {},
       "config: VELMORA_MEDIA_INDEX_INTERVAL: duration must be positive, got 0s"},
      {{},
       {{"VELMORA_MEDIA_INDEX_INTERVAL", "-5m"}},
       "config: VELMORA_MEDIA_INDEX_INTERVAL: duration must be positive, got -5m0s"},
      {{},
       {{"VELMORA_MEDIA_INDEX_INTERVAL", "300"}},
       "config: VELMORA_MEDIA_INDEX_INTERVAL: invalid duration \"300\": time: missing unit in "
       "duration \"300\""},
      {{"--media-index-interval", "soon"},
       {},
       "config: VELMORA_MEDIA_INDEX_INTERVAL: invalid duration \"soon\": time: invalid duration "
       "\"soon\""},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.args, c.env);
    ASSERT_FALSE(cfg.has_value()) << c.err;
    EXPECT_EQ(cfg.error().Text(), c.err);
  }
}

// A plain file is created so that using it, or a path beneath it, as a directory fails at mkdir;
// the media case reports the file itself, the first path component that cannot be a directory.
TEST_F(LoadTest, OtherErrors) {
  testsupport::WriteFile(dir_ / "file", "x");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  } cases[] = {
      {{"--role=master,dj"}, {}, "config: unknown role \"dj\" (want master|playback)"},
      {{}, {{"VELMORA_ROLE", " , ,"}}, "config: role \", ,\" resolves to no roles"},
      {{"--data", dir_ / "file"},
       {},
       "config: create data dir: mkdir " + (dir_ / "file") + ": not a directory"},
      {{"--media", dir_ / "file/sub"},
       {},
       "config: create media dir: mkdir " + (dir_ / "file") + ": not a directory"},
      {{"--bogus"}, {}, "config: parse flags: flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.args, c.env);
    ASSERT_FALSE(cfg.has_value()) << c.err;
    EXPECT_EQ(cfg.error().Text(), c.err);
  }
  // The undefined flag makes the parser print its usage, which reaches diag_ through the load
  // helper.
  EXPECT_NE(diag_.find("Usage of velmora:"), std::string::npos);
}

// The name flag only applies when node.json is created: the second load reads the stored file,
// keeping the first name with its spaces untrimmed and the same ID.
TEST_F(LoadTest, NameFlagOnlyOnFirstStart) {
  auto first = load({"--name", " Kitchen "});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->NodeName(), " Kitchen ");
  auto second = load({"--name", "Other"});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->NodeName(), " Kitchen ");
  EXPECT_EQ((*second)->NodeID, (*first)->NodeID);
}

// A setter's write of node.json (here held up reading a node file that is
// a named pipe nobody writes yet) does not hold up the getters.
TEST_F(LoadTest, GettersDoNotWaitForTheNodeFile) {
  using namespace std::chrono_literals;
  auto cfg = load({});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  Config& c = **cfg;
  const std::string path = c.store().Path();
  std::string bytes;
  {
    std::ifstream in(path);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Replacing node.json with a FIFO makes the setter block in open of the file until a writer
  // appears, while it holds writeMu_ and the store lock but not mu_.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The two tasks race to start, but in either order the getter needs only mu_, so it returns
  // while the setter is still blocked.
  auto set = std::async(std::launch::async, [&] { return c.SetVolume(0.5); });
  auto get = std::async(std::launch::async, [&] { return c.Volume(); });
  EXPECT_EQ(get.wait_for(5s), std::future_status::ready) << "the getter waited for the disk";
  {
    // Writing the saved bytes through the pipe gives the setter the node file it expected; it then
    // writes a new file and renames it over the FIFO.
    std::ofstream out(path);  // lets the setter read the file it waits for
    out << bytes;
  }
  ASSERT_TRUE(set.get().has_value());
  // The getter returned before the setter could take the new value, so it saw the old volume of 1.
  EXPECT_EQ(get.get(), 1);
  EXPECT_EQ(c.Volume(), 0.5);
}

// Names are trimmed and case-folded, separated by commas or spaces, and empty, all and both mean
// both roles; an unknown name is reported in its original case, and input made only of separators
// is an error even though empty input is not. String lists the roles comma-joined in a fixed
// order.
TEST(ParseRole, Table) {
  struct Case {
    std::string in;
    Role want;
    std::string err;
  } cases[] = {
      {"playback", {false, true}, ""},
      {"Master ", {true, false}, ""},
      {" Playback ", {false, true}, ""},
      {"all", {true, true}, ""},
      {"both", {true, true}, ""},
      {"", {true, true}, ""},
      {"master,playback", {true, true}, ""},
      {"master playback", {true, true}, ""},
      {"master,dj", {}, "config: unknown role \"dj\" (want master|playback)"},
      {"MASTER,DJ", {}, "config: unknown role \"DJ\" (want master|playback)"},
      {", ,", {}, "config: role \", ,\" resolves to no roles"},
  };
  for (const auto& c : cases) {
    auto r = ParseRole(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ((Role{true, false}).String(), "master");
  EXPECT_EQ((Role{false, true}).String(), "playback");
  EXPECT_EQ((Role{true, true}).String(), "master,playback");
  EXPECT_EQ((Role{}).String(), "");
}

}  // namespace
}  // namespace velmora::config
