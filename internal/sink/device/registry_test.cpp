/*
 * Tests the backend registry: spec splitting, registration rules, availability and playback
 * queries, candidate ordering, and how OpenDevice and OpenResilient pick and log a backend. Fake
 * backends from the shared helper record the arguments their factories get and can be told to fail
 * on open. The real null backend is registered beside them. The open tests run case tables and
 * compare the chosen name, the recorded argument and a substring of the captured log text.
 */
#include "internal/sink/device/registry.h"

#include <gtest/gtest.h>

#include "internal/sink/device/fake_sink_test.h"
#include "internal/sink/device/null/null.h"
#include "internal/sink/device/resilient.h"

namespace velmora::sink::device {
namespace {

using testing::FakeBackend;
using testing::FakeSink;
using testing::LogCapture;

// Covers trimming of spaces and tabs, a colon inside the argument, an empty backend before ':' and
// an empty argument after it.
TEST(SplitSpec, Cases) {
  struct Case {
    std::string_view spec, backend, arg;
  } cases[] = {
      {"  file:/tmp/a:b \t", "file", "/tmp/a:b"},
      {"alsa", "alsa", ""},
      {"alsa:hw:1,0", "alsa", "hw:1,0"},
      {"", "", ""},
      {"   ", "", ""},
      {":x", "", "x"},
      {"null:", "null", ""},
  };
  for (const auto& c : cases) {
    auto [backend, arg] = splitSpec(c.spec);
    EXPECT_EQ(backend, c.backend) << c.spec;
    EXPECT_EQ(arg, c.arg) << c.spec;
  }
}

// Each opened fake sink is built from the argument its factory got.
Factory okFactory() {
  return [](const std::string& arg, logging::Logger) -> errs::Result<std::shared_ptr<Sink>> {
    return std::make_shared<FakeSink>(arg);
  };
}

TEST(RegistryDeathTest, SecondFactoryForANameAborts) {
  timebase::FakeTime clock;
  Registry reg(clock);
  null::Register(reg);
  // The second Register finds the factory set by the first and aborts after printing this message.
  EXPECT_DEATH(null::Register(reg), "device: backend already registered: null");
}

TEST(Registry, AvailabilityNamesAndPlayback) {
  timebase::FakeTime clock;
  Registry reg(clock);
  bool execThere = false;
  null::Register(reg);
  // file has a factory and no availability test, so it is available, yet HasPlayback excludes it
  // by name.
  reg.Register("file", okFactory());
  // An enumerator alone does not make a backend.
  reg.RegisterEnumerator("alsa", [] { return std::vector<OutputDevice>{{"default", "x"}}; });
  EXPECT_FALSE(reg.available("alsa"));
  EXPECT_FALSE(reg.available("nope"));
  EXPECT_TRUE(reg.available("null"));
  EXPECT_FALSE(reg.HasPlayback()) << "file and null are not playback";
  EXPECT_EQ(reg.BackendNames(), (std::vector<std::string>{"file", "null"}));

  // The test reads execThere by reference on each call, so flipping the flag changes available and
  // HasPlayback without registering again.
  reg.Register("exec", okFactory(), [&] { return execThere; });
  EXPECT_FALSE(reg.available("exec"));
  EXPECT_FALSE(reg.HasPlayback());
  execThere = true;
  EXPECT_TRUE(reg.available("exec"));
  EXPECT_TRUE(reg.HasPlayback());
  // A factory completes the entry the enumerator started.
  reg.Register("alsa", okFactory());
  // Names come back in map order, so alsa sorts first.
  EXPECT_EQ(reg.BackendNames(), (std::vector<std::string>{"alsa", "exec", "file", "null"}));
  // The enumerator registered before alsa's factory is kept, because Register only fills in the
  // existing entry.
  EXPECT_EQ(reg.ListOutputDevices(), (std::vector<OutputDevice>{{"default", "x"}}));
}

TEST(Registry, CandidatesPutAlsaFirstThenByNameWithoutRepeats) {
  timebase::FakeTime clock;
  Registry reg(clock);
  std::string seenPreferred;
  reg.RegisterCandidates("zeta", [](const std::string&) {
    return std::vector<Candidate>{Candidate::Make("zeta", "1")};
  });
  reg.RegisterCandidates("exec", [](const std::string&) {
    return std::vector<Candidate>{Candidate::Make("exec", "aplay"),
                                  Candidate::Make("exec", "paplay")};
  });
  // Records the preferred device, to show it reaches the provider unchanged.
  reg.RegisterCandidates("alsa", [&](const std::string& preferred) {
    seenPreferred = preferred;
    return std::vector<Candidate>{Candidate::Make("alsa", preferred),
                                  Candidate::Make("alsa", "default"),
                                  Candidate::Make("alsa", preferred)};
  });
  // A second provider replaces the first.
  reg.RegisterCandidates("zeta", [](const std::string&) {
    // exec(aplay) here repeats a pair that exec offers first, since exec sorts before zeta. So
    // only zeta(2) survives from this provider.
    return std::vector<Candidate>{Candidate::Make("zeta", "2"), Candidate::Make("exec", "aplay")};
  });
  std::vector<std::string> labels;
  for (const auto& c : reg.Candidates("hw:1,0"))
    labels.push_back(c.Label);
  EXPECT_EQ(seenPreferred, "hw:1,0");
  // alsa's repeated hw:1,0 is dropped, and the order is alsa, then exec, then zeta.
  EXPECT_EQ(labels, (std::vector<std::string>{"alsa(hw:1,0)", "alsa(default)", "exec(aplay)",
                                              "exec(paplay)", "zeta(2)"}));
}

// A registry with fake "alsa", "exec" and "file" backends and the real "null".
class OpenTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so clock exists before reg stores a reference to it.
  OpenTest() : reg(clock) {
    reg.Register("alsa", alsa.factory());
    reg.Register("exec", exec.factory());
    reg.Register("file", file.factory());
    null::Register(reg);
  }
  void provideCandidates() {
    // Offers alsa(preferred) only when a preferred device is given, followed by alsa(default).
    reg.RegisterCandidates("alsa", [this](const std::string& preferred) {
      alsaPreferred = preferred;
      std::vector<Candidate> out;
      if (!preferred.empty()) out.push_back(Candidate::Make("alsa", preferred));
      out.push_back(Candidate::Make("alsa", "default"));
      return out;
    });
    reg.RegisterCandidates("exec", [](const std::string&) {
      return std::vector<Candidate>{Candidate::Make("exec", "aplay")};
    });
  }

  timebase::FakeTime clock;
  Registry reg;
  FakeBackend alsa, exec, file;
  // This sentinel stays if the provider is never called.
  std::string alsaPreferred = "(not asked)";
  LogCapture logs;
};

TEST_F(OpenTest, OpenDeviceChoosesTheNamedBackend) {
  struct Case {
    std::string spec, device;
    bool alsaFails, execFails;
    std::string wantName, wantArg, wantLog;
  } cases[] = {
      {"", "", false, false, "alsa", "",
       "msg=\"backend selected\" comp=sink backend=alsa reason=auto device=default"},
      {"auto", "hw:2", true, false, "exec", "",
       "level=WARN msg=\"alsa registered but failed to open, trying exec\" comp=sink "
       "err=\"fake: cannot open hw:2\""},
      {" auto ", "", true, true, "null", "",
       "msg=\"backend selected\" comp=sink backend=null reason=\"auto (no playback device)\""},
      {"alsa:hw:9,9", "hw:1,0", false, false, "alsa", "hw:1,0",
       "backend=alsa reason=explicit device=hw:1,0"},
      {"exec", "", false, true, "null", "",
       "level=WARN msg=\"exec backend unavailable, degrading to null\""},
      {"exec:ignored", "", false, false, "exec", "", "backend=exec reason=explicit"},
      {"file:/tmp/a:b", "", false, false, "file", "/tmp/a:b", "backend=file reason=explicit"},
  };
  // In these cases: "auto" with device hw:2 and a failing alsa picks exec. With both alsa and exec
  // failing, auto falls to null. "alsa:hw:9,9" opens the device setting hw:1,0 instead of its
  // argument. "exec:ignored" gives exec an empty argument.
  for (const auto& c : cases) {
    logs.Clear();
    alsa.openFails = c.alsaFails;
    exec.openFails = c.execFails;
    // The recorded arguments are cleared per case, so back() reflects only this open.
    alsa.args.clear();
    exec.args.clear();
    file.args.clear();
    auto o = reg.OpenDevice(c.spec, c.device, logs.Logger());
    ASSERT_TRUE(o.has_value()) << c.spec << ": " << o.error().Text();
    EXPECT_EQ(o->name, c.wantName) << c.spec;
    ASSERT_NE(o->sink, nullptr);
    // null is the real backend and records nothing, so it is checked by type.
    if (c.wantName == "null") {
      EXPECT_NE(std::dynamic_pointer_cast<null::Null>(o->sink), nullptr) << c.spec;
    } else {
      auto& b = c.wantName == "alsa" ? alsa : c.wantName == "exec" ? exec : file;
      ASSERT_FALSE(b.args.empty()) << c.spec;
      EXPECT_EQ(b.args.back(), c.wantArg) << c.spec;
    }
    EXPECT_NE(logs.Text().find(c.wantLog), std::string::npos) << c.spec << "\n" << logs.Text();
  }
}

TEST_F(OpenTest, OpenDeviceErrors) {
  // The text names the backend, and Is matches the ErrNotRegistered kind wrapped inside the error.
  auto o = reg.OpenDevice("bogus:x", "", logs.Logger());
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Text(), "device: backend bogus not registered");
  EXPECT_TRUE(o.error().Is(ErrNotRegistered));

  alsa.openFails = true;
  // A failing explicit alsa returns its error as is, with no fallback.
  o = reg.OpenDevice("alsa", "hw:3", logs.Logger());
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Text(), "fake: cannot open hw:3");
}

TEST_F(OpenTest, OpenResilientBuildsTheChain) {
  provideCandidates();
  struct Case {
    std::string spec, device, wantPreferred, wantChain;
  } cases[] = {
      {"alsa:hw:1,0", "default", "hw:1,0",
       "candidates=\"alsa(hw:1,0) \u2192 alsa(default) \u2192 exec(aplay)\""},
      {"exec", "hw:2,0", "hw:2,0",
       "candidates=\"alsa(hw:2,0) \u2192 alsa(default) \u2192 exec(aplay)\""},
      {"alsa", "", "", "candidates=\"alsa(default) \u2192 exec(aplay)\""},
      {"", "", "", "candidates=\"alsa(default) \u2192 exec(aplay)\""},
  };
  // alsa:hw:1,0 prefers hw:1,0 over the device setting. exec prefers the device setting hw:2,0. An
  // empty preferred device leaves alsa(default) followed by exec(aplay).
  for (const auto& c : cases) {
    logs.Clear();
    auto o = reg.OpenResilient(c.spec, c.device, logs.Logger());
    ASSERT_TRUE(o.has_value()) << c.spec;
    EXPECT_EQ(o->name, "auto");
    EXPECT_NE(std::dynamic_pointer_cast<Resilient>(o->sink), nullptr);
    EXPECT_EQ(alsaPreferred, c.wantPreferred) << c.spec;
    EXPECT_NE(logs.Text().find("msg=\"resilient output chain\" comp=sink " + c.wantChain),
              std::string::npos)
        << logs.Text();
    // Nothing is opened before the first write.
    EXPECT_EQ(alsa.opens, 0);
    // Closing the resilient sink also closes the discard null sink it holds.
    ASSERT_TRUE(o->sink->Close().has_value());
  }
}

TEST_F(OpenTest, OpenResilientSpecialCases) {
  // file bypasses the chain and keeps its argument intact.
  auto o = reg.OpenResilient("file:/tmp/x.raw", "", logs.Logger());
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->name, "file");
  EXPECT_EQ(file.args.back(), "/tmp/x.raw");

  o = reg.OpenResilient("null", "", logs.Logger());
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->name, "null");
  EXPECT_NE(logs.Text().find("backend=null reason=explicit"), std::string::npos);

  // No candidate provider registered: nothing real to play on.
  o = reg.OpenResilient("", "", logs.Logger());
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->name, "null");
  EXPECT_NE(logs.Text().find("backend=null reason=\"no real output device\""), std::string::npos);
}

}  // namespace
}  // namespace velmora::sink::device
