/*
 * Tests the exec backend against fake player scripts written into a scratch directory that is the
 * whole PATH, and in one case against a link to the real aplay playing into ALSA's null device.
 * The ExecTest fixture swaps PATH and clears ALSA_CONFIG_PATH through ScopedEnv, which puts both
 * back when the test ends, and ignores SIGPIPE once for the suite. Helpers read /proc to wait
 * until a tool has died unreaped or a writer thread is blocked inside a pipe write, so that kills,
 * flushes and interrupts land at known points rather than racing the sink.
 */
#include "internal/sink/device/exec/exec.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace velmora::sink::device::exec {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// An all-zero frame of exactly the size writes accept; only its byte count matters to these tests.
const std::array<uint8_t, kFrameBytes> kFrame{};

// Sets an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is kept before anything changes, so the destructor can restore it; a variable
    // that was unset is unset again afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable, which is how the tests make HOME or TMPDIR missing.
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// State letter of a process from /proc (Z once it has died unreaped), or 0.
char procState(int pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may itself contain ") ", so the last ") " is
  // searched; the state letter follows it, e.g. "123 (sh) Z 1 ..." gives 'Z'. Without a match the
  // result is 0.
  auto p = stat.rfind(") ");
  return p == std::string::npos ? 0 : stat[p + 2];
}

// Waits (up to 10 s) until thread tid blocks writing into a pipe; the kernel
// calls that wait "pipe_write" or "anon_pipe_write".
bool awaitBlockedInPipe(const std::atomic<pid_t>& tid) {
  auto blocked = [&] {
    // A tid of 0 means the writer thread has not stored its id yet; ends_with matches both kernel
    // names for the wait.
    return tid != 0 &&
           ReadFile("/proc/self/task/" + std::to_string(tid) + "/wchan").ends_with("pipe_write");
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!blocked() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The final check is returned, so a timeout gives false and the caller's assertion fails instead
  // of hanging.
  return blocked();
}

void killAndAwaitDeath(int pid) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // State Z means the tool has died but the sink has not reaped it, so the next Write meets a dead
  // reader instead of racing the kill.
  while (procState(pid) != 'Z' && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(procState(pid), 'Z');
}

// A scratch directory that is the whole PATH, where tests put fake tools
// (or links to real ones), and an ALSA configuration whose default device
// is the null plugin.
class ExecTest : public ::testing::Test {
 protected:
  // As in the daemon, a write into a dead tool then fails with EPIPE instead of killing the test
  // process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void tool(const std::string& name, const std::string& script) {
    std::string p = bin / name;
    // The fake tool is a shell script; the chmod makes it executable so that the PATH lookup finds
    // it.
    WriteFile(p, "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), 0755);
  }
  std::shared_ptr<ToolSink> open(const std::string& name) {
    auto s = Open(name, logging::Logger::Discard(), clock);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return s ? *s : nullptr;
  }

  TempDir bin;
  TempDir alsa;
  // With PATH holding only the scratch directory, the scripts call cat and sleep by absolute path.
  ScopedEnv path{"PATH", bin.Path().c_str()};
  // Cleared so ALSA uses its defaults unless useNullAlsaDevice points it at the null
  // configuration.
  ScopedEnv alsaConfig{"ALSA_CONFIG_PATH", nullptr};
  timebase::FakeTime clock;

  void useNullAlsaDevice() {
    // The system configuration is included first, then the default PCM is replaced by the null
    // plugin, so the real aplay runs without sound hardware.
    WriteFile(alsa / "asound.conf", "</usr/share/alsa/alsa.conf>\npcm.!default { type null }\n");
    setenv("ALSA_CONFIG_PATH", (alsa / "asound.conf").c_str(), 1);
  }
};

TEST_F(ExecTest, ToolTableAndLookup) {
  // PATH is still empty here, so no tool resolves and both kinds of Open fail.
  EXPECT_FALSE(available());
  EXPECT_TRUE(candidates().empty());
  auto s = Open("", logging::Logger::Discard(), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "exec backend: no player tool on $PATH");
  s = Open("aplay", logging::Logger::Discard(), clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "exec backend: tool \"aplay\" not available on $PATH");

  tool("paplay", "exit 0");
  tool("aplay", "exit 0");
  tool("mpv", "exit 0");
  EXPECT_TRUE(available());
  std::vector<std::string> labels;
  for (const auto& c : candidates())
    labels.push_back(c.Label);
  // mpv is not in the table and is left out; aplay comes before paplay in table order even though
  // paplay was created first.
  EXPECT_EQ(labels, (std::vector<std::string>{"exec(aplay)", "exec(paplay)"}));
  auto found = lookExecTool();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->name, "aplay");
  EXPECT_EQ(found->path, bin / "aplay");
  EXPECT_FALSE(lookExecToolNamed("mpv").has_value()) << "not in the table";
  EXPECT_FALSE(lookExecToolNamed("pw-play").has_value());
  ASSERT_TRUE(lookExecToolNamed("paplay").has_value());
  EXPECT_EQ(lookExecToolNamed("paplay")->args,
            (std::vector<std::string>{"--raw", "--rate=48000", "--channels=2", "--format=s16le",
                                      "--latency-msec=40"}));
}

TEST_F(ExecTest, GenericFactoryStartsTheFirstToolWithItsArgumentsAndAHome) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv tmp("TMPDIR", nullptr);
  std::string out = bin / "seen";
  // paplay fails at once, but the generic open picks aplay, which comes first in the table.
  tool("paplay", "exit 1");
  // The fake aplay records its argument count and list, its HOME, and every PCM byte it receives.
  tool("aplay", "echo \"$# $*\" > " + out + ".args; echo \"$HOME\" > " + out +
                    ".home; exec /bin/cat > " + out + ".pcm");
  Registry reg(clock);
  Register(reg);
  EXPECT_TRUE(reg.HasPlayback());
  auto o = reg.OpenDevice("exec", "", logging::Logger::Discard());
  ASSERT_TRUE(o.has_value()) << o.error().Text();
  EXPECT_EQ(o->name, "exec");
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(o->sink->Write(kFrame).has_value());
  // The tool's own buffer and a one-page pipe: known, and small.
  auto latency = Query<LatencyReporter>(o->sink);
  ASSERT_TRUE(latency);
  // The 4096-byte pipe at 192000 bytes per second holds 4096 / 192000 s = 21,333,333.3 ns,
  // truncated to 21,333,333, added to the tool's 40 ms buffer.
  EXPECT_EQ(latency->ConfiguredLatencyNs(), 40 * timebase::kMillisecond + 21'333'333);
  std::vector<uint8_t> shortFrame(kFrameBytes - 1);
  auto bad = o->sink->Write(shortFrame);
  ASSERT_FALSE(bad.has_value());
  // The short frame is refused with 3839 against 3840 bytes before anything reaches the pipe.
  EXPECT_EQ(bad.error().Text(), "exec: frame 3839 bytes, want 3840");
  ASSERT_TRUE(o->sink->Close().has_value());
  // The count 11 covers -q, -f, S16_LE, -r, 48000, -c, 2, -t, raw, --buffer-time=40000 and -; the
  // buffer time is 40 ms in microseconds.
  EXPECT_EQ(ReadFile(out + ".args"),
            "11 -q -f S16_LE -r 48000 -c 2 -t raw --buffer-time=40000 -\n");
  // HOME and TMPDIR are both unset, so childEnv falls back to /tmp.
  EXPECT_EQ(ReadFile(out + ".home"), "/tmp\n");
  // Close ended the input and waited for the tool, so cat has written all three frames by now.
  EXPECT_EQ(ReadFile(out + ".pcm").size(), 3 * kFrameBytes);
}

TEST(ChildEnv, HomeFallsBackToTmpdirThenTmp) {
  struct Case {
    const char *home, *tmpdir, *want;
  } cases[] = {
      {nullptr, nullptr, "HOME=/tmp"},
      {"", "/var/tmp", "HOME=/var/tmp"},
      {nullptr, "", "HOME=/tmp"},
      {"/home/pi", "/var/tmp", "HOME=/home/pi"},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv tmp("TMPDIR", c.tmpdir);
    std::vector<std::string> homes;
    for (const auto& e : childEnv())
      if (e.starts_with("HOME=")) homes.push_back(e);
    // Exactly one HOME entry is expected, so the fallback must replace the value, not add a second
    // one.
    EXPECT_EQ(homes, std::vector<std::string>{c.want}) << (c.home ? c.home : "(unset)");
  }
}

TEST_F(ExecTest, RealAplayRespawnsAtMostOncePerSecond) {
  useNullAlsaDevice();
  ASSERT_EQ(::symlink("/usr/bin/aplay", (bin / "aplay").c_str()), 0);
  auto s = open("");
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(s->Write(kFrame).has_value());

  // The player dies: the next write restarts it and goes through.
  int first = s->ToolPid();
  killAndAwaitDeath(first);
  // The first death is followed by a respawn that this write goes through, counted as one
  // underrun.
  ASSERT_TRUE(s->Write(kFrame).has_value());
  int second = s->ToolPid();
  EXPECT_NE(second, first);
  EXPECT_EQ(s->DeviceStats().Underruns, 1u);

  // It dies again within the second: no restart until the second is over.
  clock.Advance(999 * timebase::kMillisecond);
  killAndAwaitDeath(second);
  for (int i = 0; i < 2; i++) {
    auto st = s->Write(kFrame);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "exec: player down");
  }
  // At exactly 1000 ms the restart is allowed again.
  clock.Advance(1 * timebase::kMillisecond);
  ASSERT_TRUE(s->Write(kFrame).has_value());

  auto st = s->DeviceStats();
  EXPECT_EQ(st.Kind, "exec");
  // 20 + 1 + 1 frames went through; the two refused writes are the errors, and each respawn is an
  // underrun.
  EXPECT_EQ(st.FramesWritten, 22u);
  EXPECT_EQ(st.WriteErrors, 2u);
  EXPECT_EQ(st.Underruns, 2u);
  auto closed = s->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().Text();
}

TEST_F(ExecTest, ToolOpenedByNameIsNotRespawned) {
  tool("paplay", "exit 0");
  auto s = open("paplay");
  ASSERT_NE(s, nullptr);
  int pid = s->ToolPid();
  // The script exits at once; waiting for state Z ensures the write below meets a dead tool.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (procState(pid) != 'Z' && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto st = s->Write(kFrame);
  ASSERT_FALSE(st.has_value());
  // A tool opened by name is not restarted: the error names it, the pid stays the same and no
  // underrun is counted.
  EXPECT_EQ(st.error().Text(), "exec: paplay player down");
  EXPECT_EQ(s->ToolPid(), pid);
  EXPECT_EQ(s->DeviceStats().Underruns, 0u);
  // It exited with status 0 on its own.
  EXPECT_TRUE(s->Close().has_value());
}

TEST_F(ExecTest, InterruptBreaksAWriteBlockedInThePipe) {
  // sleep never reads its input, so the pipe fills and a write blocks.
  tool("pw-play", "exec /bin/sleep 1000");  // never reads
  auto s = open("pw-play");
  ASSERT_NE(s, nullptr);
  // The writer fills the pipe until a write blocks in the kernel.
  std::atomic<pid_t> tid{0};
  auto writer = std::async(std::launch::async, [&] {
    // The thread id lets awaitBlockedInPipe read this thread's wchan.
    tid = ::gettid();
    // 10000 frames far exceed the pipe, so the loop blocks long before it ends.
    for (int i = 0; i < 10000; i++) {
      if (auto st = s->Write(kFrame); !st) return st;
    }
    return errs::Status{};
  });
  ASSERT_TRUE(awaitBlockedInPipe(tid));
  int pid = s->ToolPid();
  s->Interrupt();
  auto st = writer.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "exec: pw-play player down");
  // ESRCH from kill(pid, 0) shows the tool is gone entirely, reaped rather than left as a zombie.
  EXPECT_EQ(s->ToolPid(), 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1) << "the tool was killed and reaped";
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(s->Close().has_value());
}

TEST_F(ExecTest, CloseWaitsForTheExitAndKillsAToolThatHangs) {
  // cat drains input until Close ends it, then the script exits with 3, which Close reports as its
  // error.
  tool("aplay", "/bin/cat > /dev/null; exit 3");
  auto s = open("aplay");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write(kFrame).has_value());
  auto st = s->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "exit status 3");
  EXPECT_TRUE(s->Close().has_value()) << "closing twice is harmless";
  EXPECT_FALSE(s->Write(kFrame).has_value());

  // The ignored TERM survives the exec into sleep, which does not exit when its input ends, so
  // Close must wait its second and then kill.
  tool("paplay", "trap '' TERM; exec /bin/sleep 1000");  // ignores end of input
  s = open("paplay");
  ASSERT_NE(s, nullptr);
  int pid = s->ToolPid();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ExecTest, FlushRestartsTheTool) {
  tool("aplay", "exec /bin/cat > /dev/null");
  auto s = open("");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write(kFrame).has_value());
  int before = s->ToolPid();
  s->Flush();
  // A flush starts a new tool process, and not counting it as an underrun distinguishes it from a
  // death.
  EXPECT_NE(s->ToolPid(), before);
  EXPECT_NE(s->ToolPid(), 0);
  EXPECT_EQ(s->DeviceStats().Underruns, 0u) << "a flush is no failure of the tool";
  ASSERT_TRUE(s->Write(kFrame).has_value());
  EXPECT_TRUE(s->Close().has_value());
}

// A flush restarts the tool under a write blocked in its pipe: that frame is
// dropped with the queue, the write does not report the player down, and
// the tool opened by name plays on in its new process.
TEST_F(ExecTest, AFlushUnderABlockedWriteIsNoFailure) {
  tool("pw-play", "exec /bin/sleep 1000");  // never reads
  auto s = open("pw-play");
  ASSERT_NE(s, nullptr);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> flushed{false};
  auto writer = std::async(std::launch::async, [&] {
    tid = ::gettid();
    for (;;) {
      auto st = s->Write(kFrame);
      if (!st || flushed) return st;
    }
  });
  ASSERT_TRUE(awaitBlockedInPipe(tid));
  const int before = s->ToolPid();
  // Set before Flush, so the writer stops after the interrupted write instead of blocking again in
  // the new tool, which never reads either.
  flushed = true;
  s->Flush();
  auto st = writer.get();
  // The frame lost to the flush makes the write succeed, not report the player down.
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_NE(s->ToolPid(), 0);
  EXPECT_NE(s->ToolPid(), before);
  EXPECT_EQ(s->DeviceStats().WriteErrors, 0u);
  EXPECT_EQ(s->DeviceStats().Underruns, 0u);
  // The new tool never exits on its own, so Interrupt stops it before Close, which would otherwise
  // wait out its one second.
  s->Interrupt();
  EXPECT_TRUE(s->Close().has_value());
}

}  // namespace
}  // namespace velmora::sink::device::exec
