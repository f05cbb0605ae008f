/*
 * Exercises the ALSA sink in two ways. The first runs it against Fake, a table of static functions
 * whose return codes each test scripts. The second runs it against the real libasound, using a
 * private configuration whose default device discards audio and whose file devices record it. The
 * fake cases pin the open arguments, error texts, underrun recovery and its once-per-second log,
 * and delay conversion. They also pin how Close and Flush treat a write blocked in another thread.
 * Loading functions from a shared library that lacks one symbol, and the registry wiring, are
 * checked as well.
 */
#include "internal/sink/device/alsa/alsa.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sink/device/fake_sink_test.h"
#include "tests/support/tempdir.h"

namespace velmora::sink::device::alsa {
namespace {

using testing::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using timebase::kMillisecond;

// Fills a whole canonical frame with one byte value, so what a file device records can be compared
// byte for byte.
std::array<uint8_t, kFrameBytes> frameOf(uint8_t v) {
  std::array<uint8_t, kFrameBytes> f;
  f.fill(v);
  return f;
}

// Only whole decimal numbers from 20 to 500 are taken. Unset, empty, out-of-range, negative or
// suffixed values such as "60ms" all fall back to 40.
TEST(Latency, FromEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 40}, {"", 40},     {"19", 40},   {"501", 40},  {"word", 40},
               {"20", 20},    {"500", 500}, {"100", 100}, {"60ms", 40}, {"-30", 40}};
  for (const auto& c : cases)
    EXPECT_EQ(latencyMsFrom(c.value), c.want) << (c.value ? c.value : "(unset)");
}

// A scriptable stand-in for the library.
struct Fake {
  // mu guards writei's scripted queue and its blocking wait; drop takes it too before clearing
  // blockWrites.
  static inline std::mutex mu;
  static inline int openRc, setRc, recoverRc, delayRc, closeRc;
  static inline std::string opened;
  static inline std::vector<unsigned> params;
  static inline std::vector<long> writes;  // results of the next writei calls; empty: 960
  static inline long delayFrames;
  static inline int closes, drops, prepares;
  static inline std::vector<int> nonblocks;
  // blockWrites parks writei until drop clears it. inWrite shows a writer is parked there, and
  // closedDuringWrite records a close that arrived while one was.
  static inline std::atomic<bool> blockWrites, inWrite, closedDuringWrite;
  static inline std::condition_variable dropped;
  // Only the address of handle is used, as the pcm pointer that open hands out.
  static inline char handle;

  // Every field is static, so without this reset the state of one test would leak into the next.
  static void Reset() {
    openRc = setRc = recoverRc = delayRc = closeRc = 0;
    opened.clear();
    params.clear();
    writes.clear();
    delayFrames = 0;
    closes = drops = prepares = 0;
    nonblocks.clear();
    blockWrites = inWrite = closedDuringWrite = false;
  }
  // Records name, stream and mode as one "name/stream/mode" string, so a test can check all three
  // at once.
  static int open(snd_pcm_t** pcm, const char* name, int stream, int mode) {
    opened = std::string(name) + "/" + std::to_string(stream) + "/" + std::to_string(mode);
    *pcm = reinterpret_cast<snd_pcm_t*>(&handle);
    return openRc;
  }
  static int setParams(snd_pcm_t*, int format, int access, unsigned channels, unsigned rate,
                       int soft, unsigned latencyUs) {
    params = {static_cast<unsigned>(format),
              static_cast<unsigned>(access),
              channels,
              rate,
              static_cast<unsigned>(soft),
              latencyUs};
    return setRc;
  }
  // A parked call returns -EBADFD once drop releases it, as a stopped device does. Otherwise each
  // call consumes the next scripted result, or reports every requested frame written when the
  // script is empty.
  static long writei(snd_pcm_t*, const void*, unsigned long frames) {
    std::unique_lock lock(mu);
    if (blockWrites) {
      inWrite = true;
      dropped.wait(lock, [] { return !blockWrites; });
      inWrite = false;
      return -EBADFD;
    }
    if (writes.empty()) return static_cast<long>(frames);
    long r = writes.front();
    writes.erase(writes.begin());
    return r;
  }
  static int recover(snd_pcm_t*, int, int) { return recoverRc; }
  static int delay(snd_pcm_t*, long* frames) {
    *frames = delayFrames;
    return delayRc;
  }
  // Flags a close made while a writer is still inside writei, which the close-under-write test
  // requires never to happen.
  static int close(snd_pcm_t*) {
    if (inWrite) closedDuringWrite = true;
    closes++;
    return closeRc;
  }
  // blockWrites is cleared under mu before notifying, so the waiting writer's predicate sees the
  // change when it wakes.
  static int drop(snd_pcm_t*) {
    {
      std::lock_guard lock(mu);
      drops++;
      blockWrites = false;
    }
    dropped.notify_all();
    return 0;
  }
  static int prepare(snd_pcm_t*) {
    prepares++;
    return 0;
  }
  static int nonblock(snd_pcm_t*, int on) {
    nonblocks.push_back(on);
    return 0;
  }
  // Builds a fresh Funcs table on each call, pointing at the static functions above.
  static std::shared_ptr<const Funcs> Table() {
    auto f = std::make_shared<Funcs>();
    f->open = open;
    f->setParams = setParams;
    f->writei = writei;
    f->recover = recover;
    f->delay = delay;
    f->close = close;
    f->drop = drop;
    f->prepare = prepare;
    f->nonblock = nonblock;
    return f;
  }
};

class FakeAlsaTest : public ::testing::Test {
 protected:
  // Tests set the latency variable themselves; clearing it before and after each test keeps the
  // default of 40 ms everywhere else.
  void SetUp() override {
    Fake::Reset();
    unsetenv("VELMORA_ALSA_LATENCY_MS");
  }
  void TearDown() override { unsetenv("VELMORA_ALSA_LATENCY_MS"); }
  // An empty device name opens "default", as the open test shows.
  std::shared_ptr<PcmSink> open(const std::string& device = "") {
    auto s = newSink(Fake::Table(), device, logs.Logger(), clock);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : nullptr;
  }

  timebase::FakeTime clock;
  LogCapture logs;
};

TEST_F(FakeAlsaTest, OpensWithTheCanonicalFormatAndConfiguredLatency) {
  setenv("VELMORA_ALSA_LATENCY_MS", "100", 1);
  auto s = open();
  // Opened without blocking on a busy device, then switched to blocking
  // writes.
  EXPECT_EQ(Fake::opened, "default/0/1");
  EXPECT_EQ(Fake::nonblocks, std::vector<int>{0});
  // The parameters arrive in call order: format, access, channels, rate, soft resampling and
  // latency. The 100 ms from the environment becomes 100000 µs.
  EXPECT_EQ(Fake::params, (std::vector<unsigned>{2, 3, 2, 48000, 1, 100000}));
  EXPECT_EQ(s->ConfiguredLatencyNs(), 100 * kMillisecond);
  EXPECT_NE(
      logs.Text().find("msg=\"alsa device opened\" backend=alsa device=default latencyMs=100"),
      std::string::npos)
      << logs.Text();
  // A second Close succeeds without closing the handle again, so closes stays at 1.
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_EQ(Fake::closes, 1);
}

TEST_F(FakeAlsaTest, OpenErrors) {
  Fake::openRc = -2;
  auto s = newSink(Fake::Table(), "hw:5,0", logs.Logger(), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "alsa: snd_pcm_open(hw:5,0) failed: -2");

  Fake::openRc = 0;
  // When set_params fails, the handle that open returned is closed before the error comes back.
  Fake::setRc = -22;
  s = newSink(Fake::Table(), "hw:5,0", logs.Logger(), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "alsa: snd_pcm_set_params failed: -22");
  EXPECT_EQ(Fake::closes, 1);

  // With no function table at all, newSink fails before calling anything.
  s = newSink(nullptr, "", logs.Logger(), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "alsa: libasound not loaded");
}

TEST_F(FakeAlsaTest, UnderrunIsRecoveredInPlaceAndLoggedAtMostOncePerSecond) {
  auto s = open();
  // Each Write meets -EPIPE, recovers with recoverRc 0 and retries, so both frames land. That
  // gives 2 written and 2 underruns, and each negative writei counts as one write error.
  Fake::writes = {-EPIPE, 960, -EPIPE, 960};
  EXPECT_TRUE(s->Write(frameOf(1)).has_value());
  EXPECT_TRUE(s->Write(frameOf(1)).has_value());
  auto st = s->DeviceStats();
  EXPECT_EQ(st.FramesWritten, 2u);
  EXPECT_EQ(st.Underruns, 2u);
  EXPECT_EQ(st.WriteErrors, 2u);
  // Of two underruns within the same second only the first is logged; the second still raises the
  // xrun count.
  EXPECT_EQ(logs.Count("level=WARN msg=\"alsa xrun (device underrun) \u2014 audible glitch; "
                       "consider a larger VELMORA_ALSA_LATENCY_MS\" backend=alsa err=-32 xruns=1"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("alsa xrun"), 1);

  // Once 1001 ms have passed the next underrun logs again, carrying the running total of 3.
  clock.Advance(1001 * kMillisecond);
  Fake::writes = {-EPIPE};
  EXPECT_TRUE(s->Write(frameOf(1)).has_value());
  EXPECT_EQ(logs.Count("xruns=3"), 1);

  struct Case {
    std::vector<long> writes;
    int recoverRc;
    std::string want;
  } failures[] = {
      {{-EPIPE}, -5, "alsa: writei -32, recover -5"},
      {{-EPIPE, -5}, 0, "alsa: writei after recover: -5"},
  };
  // Both cases add one underrun each, 5 in all. The first adds one write error and the second adds
  // two (the -EPIPE and the -5 after recovery), giving 6. Neither frame lands, so FramesWritten
  // stays 3.
  for (const auto& c : failures) {
    Fake::writes = c.writes;
    Fake::recoverRc = c.recoverRc;
    auto w = s->Write(frameOf(1));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().Text(), c.want);
  }
  st = s->DeviceStats();
  EXPECT_EQ(st.Underruns, 5u);
  EXPECT_EQ(st.WriteErrors, 6u);
  EXPECT_EQ(st.FramesWritten, 3u);

  // A frame one byte short is refused by its size check, before the device is asked anything.
  std::vector<uint8_t> shortFrame(kFrameBytes - 1);
  auto w = s->Write(shortFrame);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "alsa: frame 3839 bytes, want 3840");
}

TEST_F(FakeAlsaTest, DelayAndStats) {
  auto s = open();
  // 1920 frames at 48000 frames per second are 40 ms.
  Fake::delayFrames = 1920;
  EXPECT_EQ(s->Delay(), 40 * kMillisecond);
  auto st = s->DeviceStats();
  EXPECT_EQ(st.Kind, "alsa");
  EXPECT_TRUE(st.QueueValid);
  EXPECT_EQ(st.QueueNs, 40 * kMillisecond);
  EXPECT_EQ(st.ConfiguredLatencyNs, 40 * kMillisecond);
  // A negative delay from the device is clamped to 0, while a failing delay call yields nullopt.
  Fake::delayFrames = -7;
  EXPECT_EQ(s->Delay(), 0);
  Fake::delayRc = -5;
  EXPECT_EQ(s->Delay(), std::nullopt);

  // Flush drops the queued audio and then prepares the device, so that it takes frames again.
  s->Flush();
  EXPECT_EQ(Fake::drops, 1);
  EXPECT_EQ(Fake::prepares, 1);

  // A failing close still leaves the sink closed: every later call finds no handle and stays away
  // from the device.
  Fake::closeRc = -5;
  auto c = s->Close();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "alsa: snd_pcm_close: -5");
  EXPECT_EQ(s->Delay(), std::nullopt);
  auto w = s->Write(frameOf(0));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "alsa: closed");
  s->Flush();
  s->Interrupt();
  EXPECT_EQ(Fake::drops, 1) << "nothing reaches a closed handle";
}

TEST_F(FakeAlsaTest, CloseNeverFreesTheHandleUnderAWrite) {
  auto s = open();
  // writei stays parked until drop releases it, so Close can only return after dropping the
  // stream. closedDuringWrite staying false then shows that close waited until the writer had left
  // writei.
  Fake::blockWrites = true;
  auto writer = std::async(std::launch::async, [&] { return s->Write(frameOf(0)); });
  // Spin until the writer is parked, so that Close really meets a write in progress.
  while (!Fake::inWrite)
    std::this_thread::yield();
  EXPECT_TRUE(s->Close().has_value());
  auto w = writer.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "alsa: closed");
  EXPECT_EQ(Fake::closes, 1);
  EXPECT_FALSE(Fake::closedDuringWrite);
}

// A flush stops the device under a write in progress, which then fails with
// a bad state: that frame was dropped with the queue, and neither an error
// nor an underrun.
TEST_F(FakeAlsaTest, AFlushUnderAWriteIsNoDeviceFailure) {
  auto s = open();
  Fake::blockWrites = true;
  auto writer = std::async(std::launch::async, [&] { return s->Write(frameOf(0)); });
  while (!Fake::inWrite)
    std::this_thread::yield();
  // Flush's drop releases the parked writer with -EBADFD. Because a flush caused that failure,
  // Write reports success and counts nothing. The next Write goes through because blockWrites is
  // now clear.
  s->Flush();
  EXPECT_TRUE(writer.get().has_value());
  auto st = s->DeviceStats();
  EXPECT_EQ(st.Underruns, 0u);
  EXPECT_EQ(st.WriteErrors, 0u);
  EXPECT_EQ(logs.Count("alsa xrun"), 0);
  EXPECT_TRUE(s->Write(frameOf(0)).has_value());
}

TEST(LoadFuncs, LibraryWithoutAFunctionLeavesNoBackend) {
  // The first library on the list exports every bound function except snd_pcm_delay. Loading
  // therefore fails as unavailable and names that symbol.
  auto f = loadFuncs({ALSA_TEST_NODELAY, "libasound.so.2"});
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().Is(dl::ErrUnavailable));
  EXPECT_NE(f.error().Text().find("missing symbol \"snd_pcm_delay\""), std::string::npos)
      << f.error().Text();

  timebase::FakeTime clock;
  Registry reg(clock);
  // Registering without a function table leaves the registry with no alsa backend and no
  // candidates at all.
  Register(reg, nullptr);
  EXPECT_FALSE(reg.available("alsa"));
  EXPECT_TRUE(reg.BackendNames().empty());
  EXPECT_TRUE(reg.Candidates("").empty());
}

// The real library, on a configuration whose default device is the null
// plugin and where "vfile" records what it plays into a file.
class RealAlsaTest : public ::testing::Test {
 protected:
  // Runs once per suite. Including the system alsa.conf keeps the stock definitions, default is
  // replaced by the null plugin, and each file device forwards to null while writing the raw bytes
  // into the temp dir.
  static void SetUpTestSuite() {
    dir = new TempDir();
    WriteFile(*dir / "asound.conf",
              "</usr/share/alsa/alsa.conf>\n"
              "pcm.!default { type null }\n"
              "pcm.vfile { type file slave.pcm \"null\" file \"" +
                  *dir / "out.raw" +
                  "\" format raw }\n"
                  "pcm.vfile2 { type file slave.pcm \"null\" file \"" +
                  *dir / "out2.raw" + "\" format raw }\n");
    // alsa-lib reads its configuration at the first open.
    setenv("ALSA_CONFIG_PATH", (*dir / "asound.conf").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    // Loaded gives null when libasound.so.2 cannot be bound, and these tests then fail with a
    // plain message.
    funcs = Loaded();
    ASSERT_NE(funcs, nullptr) << "libasound.so.2 is needed for this test";
  }
  std::shared_ptr<PcmSink> open(const std::string& device) {
    auto s = newSink(funcs, device, logs.Logger(), clock);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : nullptr;
  }

  static inline TempDir* dir = nullptr;
  std::shared_ptr<const Funcs> funcs;
  timebase::FakeTime clock;
  LogCapture logs;
};

TEST_F(RealAlsaTest, WriteDelayFlushInterruptAndClose) {
  // An empty name opens default, here the null plugin, which accepts every write.
  auto s = open("");
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 10; i++)
    ASSERT_TRUE(s->Write(frameOf(7)).has_value());
  auto d = s->Delay();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, 0);
  EXPECT_EQ(s->ConfiguredLatencyNs(), 40 * kMillisecond);

  // The write after Flush succeeds only because Flush prepared the device again; the count reaches
  // 11.
  s->Flush();
  ASSERT_TRUE(s->Write(frameOf(7)).has_value()) << "ready for more after a flush";
  EXPECT_EQ(s->DeviceStats().FramesWritten, 11u);

  // Interrupt stops the device, so the next write fails. The failure counts as one underrun and no
  // frame, leaving FramesWritten at 11.
  s->Interrupt();
  auto w = s->Write(frameOf(7));
  ASSERT_FALSE(w.has_value());
  // The stopped device refuses the write (-EBADFD), and recovery cannot help.
  EXPECT_EQ(w.error().Text(), fmt::format("alsa: writei {}, recover {}", -EBADFD, -EBADFD));
  auto st = s->DeviceStats();
  EXPECT_EQ(st.Underruns, 1u);
  EXPECT_EQ(st.FramesWritten, 11u);
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_TRUE(s->Close().has_value());
}

TEST_F(RealAlsaTest, FilePluginReceivesTheFrames) {
  auto s = open("vfile");
  ASSERT_NE(s, nullptr);
  std::string want;
  for (uint8_t v = 1; v <= 5; v++) {
    ASSERT_TRUE(s->Write(frameOf(v)).has_value());
    want.append(kFrameBytes, static_cast<char>(v));
  }
  // Closing first lets the file plugin finish writing before the file is read back.
  ASSERT_TRUE(s->Close().has_value());
  std::string got = ReadFile(*dir / "out.raw");
  EXPECT_EQ(got.size(), want.size());
  // Comparing with == keeps a mismatch from printing both 19200-byte strings.
  EXPECT_TRUE(got == want);
}

TEST_F(RealAlsaTest, UnknownDevice) {
  auto s = newSink(funcs, "velmora_no_such_pcm", logs.Logger(), clock);
  ASSERT_FALSE(s.has_value());
  // Only the prefix is checked, since the negative code comes from the library.
  EXPECT_TRUE(s.error().Text().starts_with("alsa: snd_pcm_open(velmora_no_such_pcm) failed: -"))
      << s.error().Text();
}

TEST_F(RealAlsaTest, ResilientChainPlaysThroughTheRegistry) {
  Registry reg(clock);
  Register(reg);
  reg.Register("null",
               [](const std::string&, logging::Logger) -> errs::Result<std::shared_ptr<Sink>> {
                 return std::make_shared<testing::FakeSink>("discard");
               });
  EXPECT_TRUE(reg.available("alsa"));
  EXPECT_TRUE(reg.HasPlayback());
  // The resilient wrapper, named "auto", tries vfile2 and then default, as the logged chain shows.
  auto o = reg.OpenResilient("alsa:vfile2", "", logs.Logger());
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->name, "auto");
  EXPECT_NE(logs.Text().find("candidates=\"alsa(vfile2) \u2192 alsa(default)"), std::string::npos)
      << logs.Text();
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(o->sink->Write(frameOf(9)).has_value());
  // Query reaches through the wrapper to the ALSA sink it currently plays on, so stats and latency
  // come from that sink.
  auto st = Query<StatsReporter>(o->sink)->DeviceStats();
  EXPECT_EQ(st.Kind, "alsa");
  EXPECT_EQ(st.FramesWritten, 3u);
  EXPECT_EQ(Query<LatencyReporter>(o->sink)->ConfiguredLatencyNs(), 40 * kMillisecond);
  ASSERT_TRUE(o->sink->Close().has_value());
  // All three frames of byte 9 reach out2.raw, in order and with nothing else.
  EXPECT_TRUE(ReadFile(*dir / "out2.raw") == std::string(3 * kFrameBytes, 9));
}

}  // namespace
}  // namespace velmora::sink::device::alsa
