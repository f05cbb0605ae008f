/*
 * Tests the parser end to end through a helper that registers one flag of each kind and captures
 * everything written to the output. Accepted inputs must leave no output, and every rejected input
 * must have printed the usage listing. The two tables check both the parsed values and the error
 * texts.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

namespace velmora::flags {
namespace {

struct Parsed {
  int port = 0;
  std::string name;
  bool quiet = false;
  std::string diag;
  std::vector<std::string> rest;
};

errs::Result<Parsed> parse(std::vector<std::string> args) {
  Parsed p;
  // The callback appends to p.diag, so the diagnostic and the listing written on failure end up in
  // the returned struct.
  FlagSet fs("velmora", [&](std::string_view s) { p.diag += s; });
  fs.Int("http-port", &p.port, 0, "HTTP API base port");
  fs.String("name", &p.name, "", "initial node name");
  fs.Bool("no-mdns", &p.quiet, false, "disable mDNS discovery");
  auto st = fs.Parse(args);
  // Read after a failure too, but only the accepting cases compare it.
  p.rest = fs.Args();
  if (!st) {
    // Every failure writes its own diagnostic and the listing first.
    EXPECT_NE(p.diag.find("Usage of velmora:"), std::string::npos) << p.diag;
    return errs::Fail(st.error());
  }
  return p;
}

TEST(FlagSet, Accepts) {
  struct Case {
    std::vector<std::string> args;
    int port;
    std::string name;
    bool quiet;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 0, "", false, {}},
      {{"--http-port", "81"}, 81, "", false, {}},
      {{"-http-port=82", "--name=x y"}, 82, "x y", false, {}},
      {{"--name", "-v"}, 0, "-v", false, {}},  // a value may look like a flag
      {{"--name="}, 0, "", false, {}},
      {{"--no-mdns", "--name", "n"}, 0, "n", true, {}},
      {{"-no-mdns=false"}, 0, "", false, {}},
      {{"--http-port=0x10"}, 16, "", false, {}},
      {{"--http-port=-5"}, -5, "", false, {}},
      {{"--name", "a", "pos", "--no-mdns"}, 0, "a", false, {"pos", "--no-mdns"}},
      {{"--", "--no-mdns"}, 0, "", false, {"--no-mdns"}},
      {{"-", "x"}, 0, "", false, {"-", "x"}},
  };
  // In the table, "pos" stops parsing so the later "--no-mdns" stays positional and quiet stays
  // false. A "--" is dropped once it ends the flags, and a lone "-" is positional.
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_TRUE(p.has_value()) << testing::PrintToString(c.args) << ": " << p.error().Text();
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->quiet, c.quiet);
    EXPECT_EQ(p->rest, c.rest);
    // Any output here means the parser took a failure path while still returning success.
    EXPECT_EQ(p->diag, "");
  }
}

TEST(FlagSet, Rejects) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--version"}, "flag provided but not defined: -version"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--http-port", "abc"}, "invalid value \"abc\" for flag -http-port: parse error"},
      {{"--http-port=99999999999"},
       "invalid value \"99999999999\" for flag -http-port: value out of range"},
      {{"--no-mdns=maybe"}, "invalid boolean value \"maybe\" for -no-mdns: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--help"}, "flag: help requested"},
  };
  // "--help" is not registered, so it reaches the built-in help path. "99999999999" exceeds
  // INT_MAX and is reported as out of range, not as a parse error.
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(p.error().Text(), c.err);
  }
}

TEST(FlagSet, UsageListing) {
  std::string out;
  int port;
  std::string data;
  bool b;
  FlagSet fs("velmora", [&](std::string_view s) { out += s; });
  fs.Int("http-port", &port, 0, "HTTP API base port");
  // A non-empty string default is listed in quotes; the zero defaults of the other two flags are
  // omitted.
  fs.String("data", &data, "data", "data directory");
  // A one-letter boolean is the only entry whose usage stays on the same line after a tab.
  fs.Bool("x", &b, false, "short");
  fs.PrintUsage();
  // Entries come out sorted by name, not in registration order.
  EXPECT_EQ(out,
            "Usage of velmora:\n"
            "  -data string\n    \tdata directory (default \"data\")\n"
            "  -http-port int\n    \tHTTP API base port\n"
            "  -x\tshort\n");
}

}  // namespace
}  // namespace velmora::flags
