/*
 * Tests the null sink on a fake clock. Writes run on worker threads while the test moves the
 * clock, so it can see whether a paced Write is still asleep. startWrite returns only after the
 * clock reports one more sleeper, so each later Advance or Set lands after that write has computed
 * its deadline. The cases cover pacing from the first write, starting over after a long idle gap,
 * Close waking a sleeper and stopping the count, rejecting the wrong frame size, and the
 * registered factory.
 */
#include "internal/sink/device/null/null.h"

#include <array>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::sink::device::null {
namespace {

using timebase::kMillisecond;
using timebase::kSecond;

const std::array<uint8_t, kFrameBytes> kFrame{};

class NullTest : public ::testing::Test {
 protected:
  // Starts a Write on another thread and waits until it sleeps.
  std::future<errs::Status> startWrite() {
    // Counting sleepers first ties the wait below to this write, even if another write is already
    // asleep.
    int sleepers = clock.Sleepers();
    auto f = std::async(std::launch::async, [this] { return sink->Write(kFrame); });
    clock.WaitForSleepers(sleepers + 1);
    return f;
  }
  // This waits 5 ms of real time while the fake clock stays put, so a timeout means the write is
  // still sleeping on its deadline.
  static bool pending(std::future<errs::Status>& f) {
    return f.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout;
  }

  timebase::FakeTime clock;
  std::shared_ptr<Null> sink = New(clock);
};

TEST_F(NullTest, PacesFromTheFirstWrite) {
  const int64_t t0 = clock.Now();
  auto w1 = startWrite();
  // The first Write sets start_ to t0 and n_ to 1, so its deadline is t0 + 20 ms; one unit short
  // keeps it asleep.
  clock.Advance(20 * kMillisecond - 1);
  EXPECT_TRUE(pending(w1)) << "even the first write takes 20 ms";
  clock.Advance(1);
  EXPECT_TRUE(w1.get().has_value());

  // A writer running late is not pushed back: the second frame still ends
  // at t0 + 40 ms, the third at t0 + 60 ms.
  clock.Set(t0 + 35 * kMillisecond);
  // At t0 + 35 ms the writer is 15 ms behind start_ + n_ * 20 ms, far under kResyncNs. So n_
  // becomes 2 and the deadline stays at t0 + 40 ms.
  auto w2 = startWrite();
  clock.Set(t0 + 40 * kMillisecond);
  EXPECT_TRUE(w2.get().has_value());
  clock.Set(t0 + 65 * kMillisecond);
  // n_ becomes 3 and the deadline is t0 + 60 ms, which is already past at t0 + 65, so this call
  // returns on this thread.
  EXPECT_TRUE(sink->Write(kFrame).has_value()) << "behind schedule: returns at once";
  EXPECT_EQ(sink->Written(), 3u);
}

TEST_F(NullTest, PacingStartsOverAfterALongPause) {
  auto w = startWrite();
  clock.Advance(20 * kMillisecond);
  ASSERT_TRUE(w.get().has_value());
  // Ten idle seconds must not turn into five hundred unpaced writes.
  clock.Advance(10 * kSecond);
  w = startWrite();
  clock.Advance(20 * kMillisecond - 1);
  EXPECT_TRUE(pending(w));
  clock.Advance(1);
  EXPECT_TRUE(w.get().has_value());
}

TEST_F(NullTest, CloseWakesAWriterAndStopsCounting) {
  auto w = startWrite();
  // Close requests stop on done_, which ends the sleep. That write still counts, because closed_
  // is checked only before pacing.
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_TRUE(w.get().has_value());
  EXPECT_EQ(sink->Written(), 1u);
  // With closed_ set, these return success before reaching written_++.
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(sink->Write(kFrame).has_value());
  auto st = sink->DeviceStats();
  EXPECT_EQ(st.Kind, "null");
  EXPECT_EQ(st.FramesWritten, 1u);
  EXPECT_TRUE(sink->Close().has_value());
}

TEST_F(NullTest, RejectsOtherFrameSizes) {
  std::vector<uint8_t> shortFrame(kFrameBytes - 1);
  auto st = sink->Write(shortFrame);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "null: frame 3839 bytes, want 3840");
}

TEST(NullRegistry, FactoryIgnoresItsArgument) {
  timebase::FakeTime clock;
  Registry reg(clock);
  Register(reg);
  auto s = reg.openFactory("null", "whatever", logging::Logger::Discard());
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(std::dynamic_pointer_cast<Null>(*s), nullptr);
  EXPECT_FALSE(reg.HasPlayback());
}

}  // namespace
}  // namespace velmora::sink::device::null
