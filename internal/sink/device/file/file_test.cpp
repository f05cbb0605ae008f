/*
 * Tests the file backend with a fake clock: the writer's sleep is awaited with WaitForSleepers and
 * released with Advance, so pacing is checked to the nanosecond. Other cases cover appending
 * across reopen, a new pacing run after a long pause, the permanent effect of Interrupt, the error
 * texts and the registry's path argument.
 */
#include "internal/sink/device/file/file.h"

#include <sys/stat.h>

#include <array>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace velmora::sink::device::file {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using timebase::kMillisecond;
using timebase::kSecond;

std::array<uint8_t, kFrameBytes> frameOf(uint8_t v) {
  std::array<uint8_t, kFrameBytes> f;
  f.fill(v);
  return f;
}

class FileTest : public ::testing::Test {
 protected:
  std::shared_ptr<Backend> open() {
    auto b = newBackend(path, clock);
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    return b ? *b : nullptr;
  }

  TempDir dir;
  std::string path = dir / "out.raw";
  timebase::FakeTime clock;
};

TEST_F(FileTest, PacesAndAppends) {
  auto b = open();
  ASSERT_TRUE(b->Write(frameOf(1)).has_value()) << "the first write does not wait";

  auto w = std::async(std::launch::async, [&] { return b->Write(frameOf(2)); });
  clock.WaitForSleepers(1);
  // One nanosecond short of the 20 ms frame the second write still sleeps; the next nanosecond
  // releases it.
  clock.Advance(20 * kMillisecond - 1);
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
  clock.Advance(1);
  ASSERT_TRUE(w.get().has_value());
  ASSERT_TRUE(b->Close().has_value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Reopening appends; a pause of more than a second restarts the pacing.
  b = open();
  ASSERT_TRUE(b->Write(frameOf(3)).has_value());
  // Five seconds is past the one-second limit, so frame 4 starts a new run and does not wait.
  clock.Advance(5 * kSecond);
  ASSERT_TRUE(b->Write(frameOf(4)).has_value());
  auto d = b->DeviceStats();
  EXPECT_EQ(d.Kind, "file");
  // Counters belong to the reopened backend, so only its two frames count.
  EXPECT_EQ(d.FramesWritten, 2u);
  ASSERT_TRUE(b->Close().has_value());

  std::string want;
  for (uint8_t v : {1, 2, 3, 4})
    want.append(kFrameBytes, static_cast<char>(v));
  // O_APPEND kept the first session's frames, so all four appear in order.
  EXPECT_EQ(ReadFile(path), want);
}

TEST_F(FileTest, InterruptIsPermanent) {
  auto b = open();
  ASSERT_TRUE(b->Write(frameOf(0)).has_value());
  auto w = std::async(std::launch::async, [&] { return b->Write(frameOf(0)); });
  clock.WaitForSleepers(1);
  b->Interrupt();
  auto st = w.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "file: closed");
  // Even with the clock past every deadline, an interrupted backend stays closed.
  clock.Advance(kSecond);
  st = b->Write(frameOf(0));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "file: closed");
  EXPECT_TRUE(b->Close().has_value());
  // Only the frame written before the interrupt reached the file.
  EXPECT_EQ(ReadFile(path).size(), kFrameBytes);
}

TEST_F(FileTest, Errors) {
  auto b = newBackend("", clock);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "file backend: empty path");

  // O_CREAT makes the file but not its missing parent directories, so open fails.
  b = newBackend(dir / "missing/dir/out.raw", clock);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(),
            "file backend: open " + dir / "missing/dir/out.raw" + ": no such file or directory");

  auto ok = open();
  std::vector<uint8_t> shortFrame(kFrameBytes - 1);
  auto st = ok->Write(shortFrame);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "file: frame 3839 bytes, want 3840");
}

TEST_F(FileTest, RegisteredFactoryTakesThePath) {
  Registry reg(clock);
  Register(reg);
  // The part after "file:" reaches the factory as the path.
  auto s = reg.OpenDevice("file:" + path, "", logging::Logger::Discard());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->name, "file");
  ASSERT_TRUE(s->sink->Write(frameOf(9)).has_value());
  ASSERT_TRUE(s->sink->Close().has_value());
  EXPECT_EQ(ReadFile(path).size(), kFrameBytes);
}

}  // namespace
}  // namespace velmora::sink::device::file
