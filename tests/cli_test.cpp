// The velmora binary as users run it: exit statuses, standard error texts and
// the node file of a first start.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "internal/config/node.h"
#include "tests/support/child.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ReadFile;
using testsupport::RunToEnd;
using testsupport::TempDir;
using Env = std::map<std::string, std::string>;

// The path of the velmora binary that every test in this file starts.
const std::string kBinary = VELMORA_BINARY;
// The end of the message for a positional argument that comes after the flags. It is appended to
// the "unexpected argument" text in the cases below.
const std::string kUnexpected = " (flags only; flags after a positional would be ignored)\n";

// Each test gets a fresh TempDir, which serves as the child's working directory, so the relative
// data directory "data" is created inside it.
class CLITest : public ::testing::Test {
 protected:
  // A clean environment: nothing of the caller's VELMORA_ variables leaks in.
  Env env(Env extra = {}) const {
    Env e{{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
    // std::map::insert never replaces a key that is already there, so extra can add variables but
    // cannot change PATH or TZ.
    e.insert(extra.begin(), extra.end());
    return e;
  }
  // The environment of a node that starts: ports of its own, so that tests
  // running at once do not race for the defaults (the gossip port is only
  // probed before the node binds it), and no mDNS on the host's networks.
  Env nodeEnv(Env extra = {}) const {
    // Five free ports, one for each port variable below.
    const auto p = testsupport::FreePorts(5);
    Env e = env(std::move(extra));
    // These inserts come after extra, so a port or mDNS variable that the caller passes in extra
    // takes precedence over the values set here.
    e.insert({{"VELMORA_HTTP_PORT", std::to_string(p[0])},
              {"VELMORA_STREAM_PORT", std::to_string(p[1])},
              {"VELMORA_SOURCE_PORT", std::to_string(p[2])},
              {"VELMORA_CONTROL_PORT", std::to_string(p[3])},
              {"VELMORA_GOSSIP_PORT", std::to_string(p[4])},
              {"VELMORA_NO_MDNS", "1"}});
    return e;
  }
  testsupport::Finished run(std::vector<std::string> args, Env extra = {}) {
    // Runs the binary with the clean environment in the test's directory and waits for it to exit,
    // returning its status, standard output and standard error.
    return RunToEnd(kBinary, args, env(extra), dir_.Path());
  }
  TempDir dir_;
};

TEST_F(CLITest, VersionLine) {
  // The version flag is accepted with one or two dashes, both alone and after the run subcommand.
  for (auto args : {std::vector<std::string>{"--version"},
                    {"-version"},
                    {"run", "-version"},
                    {"run", "--version"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "velmora v0.31.1\n");
    EXPECT_EQ(r.err, "");
  }
}

// The help lists every flag and variable of the README's table.
TEST_F(CLITest, HelpListsTheReadmeFlags) {
  const std::string readme = ReadFile(std::string(VELMORA_SOURCE_DIR) + "/README.md");
  // Matches README table rows that start a line with a backticked flag (one or two dashes), an
  // optional second long form and an optional backticked VELMORA_ variable. Every group that
  // matched becomes a name that the help must contain.
  const std::regex row(
      R"(\n\| `(--?[a-z-]+)`(?:, `(--[a-z-]+)`)? \| (?:`(VELMORA_[A-Z_]+)`)? *\|)");
  std::vector<std::string> names;
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
    for (size_t g = 1; g < it->size(); g++) {
      if ((*it)[g].matched) names.push_back((*it)[g].str());
    }
  }
  // A regex that matched nothing would let the loops below pass without checking anything.
  ASSERT_GE(names.size(), 30u) << "the README's flag table was not found";
  for (auto args : {std::vector<std::string>{"--help"}, {"-h"}, {"run", "-help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& n : names)
      EXPECT_NE(r.out.find(n), std::string::npos) << n << " missing from the help";
  }
}

TEST_F(CLITest, CommandLineErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // the end of standard error
    bool listing;      // the flag parser printed its diagnostic and listing first
  } cases[] = {
      {{"--host"}, "velmora: flag needs an argument: --host\n", false},
      {{"--role=master", "-host"}, "velmora: flag needs an argument: --host\n", false},
      {{"-output"}, "velmora: flag needs an argument: --output\n", false},
      {{"--version", "-v"}, "velmora: flag provided but not defined: -version\n", true},
      {{"--bogus"}, "velmora: flag provided but not defined: -bogus\n", true},
      {{"--http-port=abc"},
       "velmora: invalid value \"abc\" for flag -http-port: parse error\n",
       true},
      {{"--name", "-v"}, "velmora: flag needs an argument: -name\n", true},
      {{"--role", "playback", "run"}, "velmora: unexpected argument \"run\"" + kUnexpected, false},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    // The texts are compared only by their endings, because in cases marked listing the flag
    // parser's diagnostic and listing come first.
    EXPECT_TRUE(r.err.ends_with(c.tail)) << r.err;
    // Whether the usage listing appears must match the case's listing flag in both directions.
    EXPECT_EQ(r.err.find("Usage of velmora:") != std::string::npos, c.listing) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was created by a refused invocation.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(CLITest, ConfigurationErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string err;
  } cases[] = {
      {{"--role=dj"}, {}, "velmora: config: config: unknown role \"dj\" (want master|playback)\n"},
      {{},
       {{"VELMORA_HTTP_PORT", "0"}},
       "velmora: config: config: VELMORA_HTTP_PORT port 0 out of range [1,65535]\n"},
      {{"--stream-port=70000"},
       {},
       "velmora: config: config: --STREAM_PORT port 70000 out of range [1,65535]\n"},
      {{},
       {{"VELMORA_MEDIA_INDEX_INTERVAL", "0s"}},
       "velmora: config: config: VELMORA_MEDIA_INDEX_INTERVAL: duration must be positive, got "
       "0s\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.env);
    // A configuration error exits with status 1, and standard error must be exactly the message,
    // with no listing.
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CLITest, CorruptNodeFileStopsStartAndIsKept) {
  // A node file whose id is too short must stop the start with status 1, and the file must stay
  // byte for byte as it was.
  testsupport::WriteFile(dir_ / "data/node.json", "{\"id\": \"short\"}\n");
  auto r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velmora: config: config: node.json is corrupt\n");
  EXPECT_EQ(ReadFile(dir_ / "data/node.json"), "{\"id\": \"short\"}\n");
}

// Starts a node, waits for "starting", stops it with sig.
struct Started {
  // The full standard-error line that contains msg=starting; it stays empty when no such line
  // appeared.
  std::string startLine;
  std::optional<int> status;
  std::string err;
};
Started startAndStop(const std::string& cwd, const std::vector<std::string>& args, const Env& env,
                     int sig) {
  Child c(kBinary, args, env, cwd);
  Started s;
  // The signal is sent only when both waits succeed. Otherwise the child is given the 20 s of Wait
  // to end by itself.
  if (c.WaitForStderr("msg=starting", 20s) && c.WaitForStderr("\n", 1s)) {
    c.Signal(sig);
  }
  s.status = c.Wait(20s);
  s.err = c.Stderr();
  auto at = s.err.find("msg=starting");
  if (at != std::string::npos) {
    // The line runs from just after the preceding newline (or from the start of the text) to the
    // next newline. When no newline follows, npos minus begin makes substr take the rest of the
    // text.
    auto begin = s.err.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    s.startLine = s.err.substr(begin, s.err.find('\n', at) - begin);
  }
  return s;
}

TEST_F(CLITest, FirstStartCreatesNodeFileAndStopsOnSignals) {
  // nodeEnv gives the node its own ports and turns mDNS off. SIGINT must end the node with status
  // 0.
  auto s = startAndStop(dir_.Path(), {}, nodeEnv(), SIGINT);
  EXPECT_EQ(s.status, 0) << s.err;

  const std::string path = dir_ / "data/node.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The node file may be read and written only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadFile(path);
  auto file = config::decodeNodeFile(text);
  ASSERT_TRUE(file.has_value()) << text;
  const std::string id = file->ID.String();
  // The exact file of a first start: the name is the first 8 characters of the id, and following
  // holds the node's own id.
  EXPECT_EQ(text, "{\n  \"id\": \"" + id + "\",\n  \"name\": \"" + id.substr(0, 8) +
                      "\",\n  \"volume\": 1,\n  \"outputDelayMs\": 0,\n  \"outputDevice\": "
                      "\"default\",\n  \"channel\": \"stereo\",\n  \"disabled\": null,\n  "
                      "\"following\": \"" +
                      id + "\"\n}\n")
      << "a combined node follows itself from its first start";

  // The start line carries a UTC timestamp in milliseconds, the new id and name, the default roles
  // master,playback, output=auto, the media directory under data, and logLevel=info.
  const std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg=starting comp=main )"
      R"(version=v0\.31\.1 id=)" +
      id + " name=" + id.substr(0, 8) + " role=master,playback output=auto media=" + dir_.Path() +
      "/data/media logLevel=info");
  EXPECT_TRUE(std::regex_match(s.startLine, line)) << s.startLine;

  // A second start keeps the identity; SIGTERM stops it as cleanly.
  auto again = startAndStop(dir_.Path(), {"run", "--role", "playback", "-v", "--output", " "},
                            nodeEnv({{"VELMORA_OUTPUT", "null"}}), SIGTERM);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.startLine.find(" id=" + id + " "), std::string::npos) << again.startLine;
  EXPECT_NE(again.startLine.find(" role=playback output=auto "), std::string::npos)
      << again.startLine;
  EXPECT_TRUE(again.startLine.ends_with(" logLevel=debug")) << again.startLine;
  // The second start must leave the node file exactly as the first start wrote it.
  EXPECT_EQ(ReadFile(path), text);
}

TEST_F(CLITest, EnvironmentFillsOptions) {
  // --data d2 is resolved against the working directory, so media lands in d2/media. The name
  // containing a space appears quoted in the start line, and VELMORA_LOG keeps its case as given.
  auto s = startAndStop(dir_.Path(), {"--data", "d2", "--name", "Living Room"},
                        nodeEnv({{"VELMORA_OUTPUT", "file:/tmp/x.raw"},
                                 {"VELMORA_LOG", "Debug"},
                                 {"VELMORA_ROLE", "master"}}),
                        SIGINT);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.startLine.find(" name=\"Living Room\" role=master output=file:/tmp/x.raw media=" +
                             dir_.Path() + "/d2/media logLevel=Debug"),
            std::string::npos)
      << s.startLine;
}

}  // namespace
}  // namespace velmora
