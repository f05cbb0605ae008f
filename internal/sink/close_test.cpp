// Shutting a playout down while its output is in the middle of a write, on
// the real backends: the shutdown must not look like a failing device.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sink/device/alsa/alsa.h"
#include "internal/sink/device/exec/exec.h"
#include "internal/sink/device/fake_sink_test.h"
#include "internal/sink/sink.h"
#include "tests/support/tempdir.h"

namespace velmora::sink {
namespace {

constexpr int64_t kMs = timebase::kMillisecond;

// Master time is local time.
class SameClock : public contracts::Clock {
 public:
  explicit SameClock(timebase::TimeSource& t) : t_(t) {}
  std::optional<int64_t> MasterNow() const override { return t_.Now(); }
  std::optional<int64_t> MasterToLocal(int64_t m) const override { return m; }
  std::optional<int64_t> LocalToMaster(int64_t l) const override { return l; }

 private:
  timebase::TimeSource& t_;
};

// A stand-in for alsa-lib whose writes block until the device is stopped;
// the stopped write fails with a bad state, as the library's does.
struct BlockingPcm {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool inWrite = false;
  static inline bool stopped = false;
  static inline char handle;

  static std::shared_ptr<const device::alsa::Funcs> Table() {
    auto f = std::make_shared<device::alsa::Funcs>();
    f->open = [](device::alsa::snd_pcm_t** pcm, const char*, int, int) {
      *pcm = reinterpret_cast<device::alsa::snd_pcm_t*>(&handle);
      return 0;
    };
    f->setParams = [](device::alsa::snd_pcm_t*, int, int, unsigned, unsigned, int, unsigned) {
      return 0;
    };
    f->writei = [](device::alsa::snd_pcm_t*, const void*, unsigned long) -> long {
      std::unique_lock lock(mu);
      inWrite = true;
      cv.notify_all();
      cv.wait(lock, [] { return stopped; });
      inWrite = false;
      return -EBADFD;
    };
    f->recover = [](device::alsa::snd_pcm_t*, int, int) { return 0; };
    f->delay = [](device::alsa::snd_pcm_t*, long* frames) {
      *frames = 0;
      return 0;
    };
    f->close = [](device::alsa::snd_pcm_t*) { return 0; };
    f->drop = [](device::alsa::snd_pcm_t*) {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
      return 0;
    };
    f->prepare = [](device::alsa::snd_pcm_t*) { return 0; };
    f->nonblock = [](device::alsa::snd_pcm_t*, int) { return 0; };
    return f;
  }
  static bool awaitWrite() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [] { return inWrite; });
  }
};

// Waits (up to 10 s) until some thread of this process blocks writing into
// a pipe.
bool awaitAThreadBlockedInAPipe() {
  auto blocked = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (testsupport::ReadFile(task.path() / "wchan").ends_with("pipe_write")) return true;
    }
    return false;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!blocked() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return blocked();
}

class CloseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // Arms a playout on out and moves to the first frame's deadline (its PTS
  // plus the 300 ms buffer): the priming writes go in at once.
  void play(std::shared_ptr<device::Sink> out) {
    PlayoutConfig cfg;
    cfg.Out = std::move(out);
    cfg.Clock = &clock_;
    cfg.Now = &time_;
    cfg.Log = logs_.Logger();
    p_ = std::make_unique<Playout>(std::move(cfg));
    p_->Reset(1);
    const int64_t t = time_.Now();
    const std::vector<uint8_t> frame(kFrameBytes, 1);
    for (int i = 0; i < 10; i++)
      p_->Push(1, static_cast<uint64_t>(i), t + 100 * kMs + i * 20 * kMs, frame);
    time_.Set(t + 400 * kMs);
  }

  timebase::FakeTime time_{1'000'000 * timebase::kSecond};
  SameClock clock_{time_};
  device::testing::LogCapture logs_;
  std::unique_ptr<Playout> p_;
};

TEST_F(CloseTest, AnAlsaCardClosedUnderAWriteCountsNoXrun) {
  BlockingPcm::stopped = false;
  auto pcm = device::alsa::newSink(BlockingPcm::Table(), "", logs_.Logger(), time_);
  ASSERT_TRUE(pcm.has_value()) << pcm.error().Text();
  play(*pcm);
  ASSERT_TRUE(BlockingPcm::awaitWrite());
  EXPECT_TRUE(p_->Close().has_value());
  const auto st = (*pcm)->DeviceStats();
  EXPECT_EQ(st.Underruns, 0u);
  EXPECT_EQ(st.WriteErrors, 0u);
  EXPECT_EQ(logs_.Count("alsa xrun"), 0) << logs_.Text();
  EXPECT_EQ(logs_.Count("backend write failed"), 0) << logs_.Text();
}

// The tool found on PATH is restarted when it dies; a shutdown ends it, and
// it must stay ended.
TEST_F(CloseTest, AToolClosedUnderAWriteIsNotRestarted) {
  testsupport::TempDir bin;
  const std::string tool = bin / "aplay";
  testsupport::WriteFile(tool, "#!/bin/sh\nexec /bin/sleep 1000\n");  // never reads
  ::chmod(tool.c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  const std::string path = oldPath ? oldPath : "";
  setenv("PATH", bin.Path().c_str(), 1);
  auto s = device::exec::Open("", logs_.Logger(), time_);
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  play(*s);
  ASSERT_TRUE(awaitAThreadBlockedInAPipe());
  EXPECT_TRUE(p_->Close().has_value());
  const auto st = (*s)->DeviceStats();
  EXPECT_EQ(st.Underruns, 0u) << "restarts";
  EXPECT_EQ(st.WriteErrors, 0u);
  EXPECT_EQ((*s)->ToolPid(), 0);
  EXPECT_EQ(logs_.Count("respawning"), 0) << logs_.Text();
  EXPECT_EQ(logs_.Count("backend write failed"), 0) << logs_.Text();
}

}  // namespace
}  // namespace velmora::sink
