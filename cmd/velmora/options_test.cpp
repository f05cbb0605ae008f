/*
 * Table tests for the command-line front end: version detection, option resolution against an
 * injected environment, the exact rejection messages, and the pre-pass over the loader's flags.
 * The environment is a fixed map wrapped as an EnvLookup, so no test reads the process
 * environment. Each parse gets its own diagnostic sink, so parser output stays out of stderr.
 */
#include "cmd/velmora/options.h"

#include <map>

#include <gtest/gtest.h>

namespace velmora::cmd {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the lookup stays valid after the caller's map is gone. An
// absent key reads as the empty string, the same as an unset variable.
config::EnvLookup lookup(Env env) {
  return [env](std::string_view k) {
    auto it = env.find(std::string(k));
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(Version, OnlyAloneOrAfterRun) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(isVersionRequest(V{"--version"}));
  EXPECT_TRUE(isVersionRequest(V{"-version"}));
  EXPECT_TRUE(isVersionRequest(V{"run", "-version"}));
  EXPECT_TRUE(isVersionRequest(V{"run", "--version"}));
  // Any extra argument, even -v, turns the request into an ordinary parse.
  EXPECT_FALSE(isVersionRequest(V{"--version", "-v"}));
  EXPECT_FALSE(isVersionRequest(V{"-v", "--version"}));
  EXPECT_FALSE(isVersionRequest(V{"--version", "run"}));
  // A joined value is not accepted on the version flag.
  EXPECT_FALSE(isVersionRequest(V{"--version=1"}));
  EXPECT_FALSE(isVersionRequest(V{}));
}

TEST(ParseOptions, Accepts) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    Options want;
  } cases[] = {
      {{}, {}, {"info", "", "", {}}},
      {{"run", "--role", "playback"}, {}, {"info", "", "", {"--role", "playback"}}},
      {{"--role", "-v", "playback"}, {}, {"debug", "", "", {"--role", "playback"}}},
      {{"--verbose"}, {{"VELMORA_LOG", "error"}}, {"debug", "", "", {}}},
      {{}, {{"VELMORA_LOG", "WARNING"}}, {"WARNING", "", "", {}}},
      {{"--host", "10.0.0.1", "-output=file:/tmp/x"},
       {{"VELMORA_HOST", "10.0.0.2"}, {"VELMORA_OUTPUT", "null"}},
       {"info", "10.0.0.1", "file:/tmp/x", {}}},
      {{"--host="}, {{"VELMORA_HOST", "10.0.0.2"}}, {"info", "10.0.0.2", "", {}}},
      {{"-host", "", "--output", ""},
       {{"VELMORA_HOST", "10.0.0.2"}, {"VELMORA_OUTPUT", "null"}},
       {"info", "10.0.0.2", "null", {}}},
      // A value that looks like a flag is still the value.
      {{"--output", "-v"}, {}, {"info", "", "-v", {}}},
      {{"--hostname=x"}, {}, {}},  // not --host: left for the pre-pass, which refuses it
  };
  // The loop stops one case short, because the last case is expected to fail and is checked on its
  // own below.
  for (size_t i = 0; i + 1 < std::size(cases); i++) {
    const auto& c = cases[i];
    std::string diag;
    auto got = parseOptions(c.args, lookup(c.env), [&](std::string_view s) { diag += s; });
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(c.args) << ": " << got.error().Text();
    EXPECT_EQ(got->logLevel, c.want.logLevel) << testing::PrintToString(c.args);
    EXPECT_EQ(got->host, c.want.host) << testing::PrintToString(c.args);
    EXPECT_EQ(got->output, c.want.output) << testing::PrintToString(c.args);
    EXPECT_EQ(got->remaining, c.want.remaining) << testing::PrintToString(c.args);
  }
  // "--hostname" is not taken as --host, so it reaches the loader's flag set, which does not
  // define it.
  auto last = parseOptions(cases[std::size(cases) - 1].args, lookup({}), [](std::string_view) {});
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().Text(), "flag provided but not defined: -hostname");
}

TEST(ParseOptions, Rejects) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--host"}, "flag needs an argument: --host"},
      {{"--role=master", "-host"}, "flag needs an argument: --host"},
      {{"-output"}, "flag needs an argument: --output"},
      {{"--version", "-v"}, "flag provided but not defined: -version"},
      {{"--role", "playback", "run"},
       "unexpected argument \"run\" (flags only; flags after a positional would be ignored)"},
      {{"--name", "-v"}, "flag needs an argument: -name"},
      {{"--http-port", "x"}, "invalid value \"x\" for flag -http-port: parse error"},
      {{"--no-mdns", "extra arg"},
       "unexpected argument \"extra arg\" (flags only; flags after a positional would be "
       "ignored)"},
  };
  for (const auto& c : cases) {
    std::string diag;
    auto got = parseOptions(c.args, lookup({}), [&](std::string_view s) { diag += s; });
    ASSERT_FALSE(got.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(ValidateConfigFlags, KnowsTheLoaderFlags) {
  std::string diag;
  auto out = [&](std::string_view s) { diag += s; };
  // Every loader flag is covered in joined or separate form, plus the "--" terminator; a clean
  // parse writes nothing to diag.
  EXPECT_TRUE(validateConfigFlags(
      {"--http-port=1", "-stream-port", "2", "--source-port=3", "--control-port=4",
       "--gossip-port=5", "--role=master", "--data=d", "--media=m", "--name=n", "--join=a:1",
       "--media-index=false", "--media-index-interval=1m", "--no-mdns", "--"},
      out));
  EXPECT_EQ(diag, "");
  // An unknown flag makes the flag set write its error and the flag listing to diag, so a listing
  // line such as "-media-index-interval string" shows up there too.
  EXPECT_FALSE(validateConfigFlags({"--no-such"}, out));
  EXPECT_NE(diag.find("flag provided but not defined: -no-such"), std::string::npos);
  EXPECT_NE(diag.find("-media-index-interval string"), std::string::npos);
}

}  // namespace
}  // namespace velmora::cmd
