#include "internal/sink/device/resilient.h"

#include <array>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sink/device/fake_sink_test.h"
#include "internal/sink/device/null/null.h"

namespace velmora::sink::device {
namespace {

using testing::FakeBackend;
using testing::FakeSink;
using testing::LogCapture;
using testing::Probe;
using timebase::kMillisecond;
using timebase::kSecond;

const std::array<uint8_t, kFrameBytes> kFrame{};

// Two fake backends "a" and "b", one candidate each, behind a resilient
// backend on a fake clock. The discard sink does not pace unless a test asks.
class ResilientTest : public ::testing::Test {
 protected:
  ResilientTest() : reg(clock) {
    reg.Register("a", a.factory());
    reg.Register("b", b.factory());
    reg.RegisterCandidates("a", [](const std::string& preferred) {
      return std::vector<Candidate>{Candidate::Make("a", preferred.empty() ? "1" : preferred)};
    });
    reg.RegisterCandidates(
        "b", [](const std::string&) { return std::vector<Candidate>{Candidate::Make("b", "2")}; });
  }
  ~ResilientTest() override {
    if (r) (void)r->Close();
  }
  void make(bool pacedDiscard = false) {
    discard = std::make_shared<null::Null>(clock, pacedDiscard);
    r = std::make_shared<Resilient>(reg, reg.Candidates(""), discard, clock, logs.Logger());
  }
  void write() { ASSERT_TRUE(r->Write(kFrame).has_value()); }
  int opens() { return a.opens + b.opens; }

  timebase::FakeTime clock;
  Registry reg;
  FakeBackend a, b;
  LogCapture logs;
  std::shared_ptr<null::Null> discard;
  std::shared_ptr<Resilient> r;
};

TEST_F(ResilientTest, RestsDoubleFromTwoToSixtySeconds) {
  a.openFails = true;
  b.openFails = true;
  make();
  const int64_t rests[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  bool first = true;
  for (int64_t restMs : rests) {
    SCOPED_TRACE(restMs);
    logs.Clear();
    int before = opens();
    // Each write tries both candidates; the sixth failure starts the rest.
    write();
    write();
    EXPECT_EQ(logs.Count("all outputs failing"), 0);
    write();
    EXPECT_EQ(opens() - before, 6);
    EXPECT_EQ(logs.Count("level=WARN msg=\"all outputs failing; backing off\" restMs=" +
                         std::to_string(restMs) + "\n"),
              1)
        << logs.Text();
    EXPECT_EQ(logs.Count("msg=\"output backoff elapsed; retrying outputs\""), first ? 0 : 1);
    EXPECT_EQ(logs.Count("level=DEBUG msg=\"output candidate failed to open\" candidate=a(1) "
                         "err=\"fake: cannot open 1\""),
              3);
    auto st = r->DeviceStats();
    EXPECT_TRUE(st.Resting);
    EXPECT_EQ(st.Kind, "null");
    EXPECT_EQ(st.BackoffMs, std::min<int64_t>(2 * restMs, 60000));

    // Resting: writes go to the discard sink and nothing is opened.
    uint64_t discarded = discard->Written();
    clock.Advance(restMs * kMillisecond - 1);
    write();
    EXPECT_EQ(opens() - before, 6);
    EXPECT_EQ(discard->Written(), discarded + 1);
    clock.Advance(1);
    first = false;
  }
}

TEST_F(ResilientTest, RotatesOnWriteFailureAndDeclaresStability) {
  make();
  std::vector<std::string> reported;
  r->OnActive([&](const std::string& kind) {
    // Called outside the backend's lock: calling back into it must not block.
    (void)r->DeviceStats();
    reported.push_back(kind);
  });
  write();
  auto first = a.Last();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->writes, 1);
  EXPECT_EQ(reported, (std::vector<std::string>{"a"}));

  // a fails after 1 s: rotate to b without any stability declared.
  clock.Advance(1 * kSecond);
  first->failWrites = true;
  write();
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(logs.Count("level=WARN msg=\"output candidate failed; rotating\" candidate=a(1)"), 1);
  write();
  ASSERT_NE(b.Last(), nullptr);
  EXPECT_EQ(b.Last()->writes, 1);
  EXPECT_EQ(reported, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logs.Count("output stable"), 0);

  // b keeps playing: at 2 s it is declared stable, once.
  clock.Advance(2 * kSecond - 1);
  write();
  EXPECT_EQ(logs.Count("output stable"), 0);
  clock.Advance(1);
  write();
  write();
  EXPECT_EQ(logs.Count("level=INFO msg=\"output stable\" candidate=b(2)"), 1);

  auto st = r->DeviceStats();
  EXPECT_EQ(st.Kind, "fake");
  EXPECT_EQ(st.Rotations, 2u);
  EXPECT_EQ(st.FramesWritten, 4u);
}

// Nothing the backend logs is written while it holds its lock: a slow log
// sink would hold up the writer and every capability call. Each line is
// checked by a call that takes the lock from another thread.
TEST_F(ResilientTest, LogsOutsideItsLock) {
  std::mutex mu;
  std::string lines;
  std::string heldWhileLogging;
  std::vector<std::thread> probes;
  logging::Logger probing(logging::Level::Debug, [&](std::string_view line) {
    {
      std::lock_guard lock(mu);
      lines += line;
      if (!heldWhileLogging.empty()) return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto got = done->get_future();
    {
      std::lock_guard lock(mu);
      probes.emplace_back([this, done] {
        (void)r->DeviceStats();
        done->set_value();
      });
    }
    if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      std::lock_guard lock(mu);
      heldWhileLogging = std::string(line);
    }
  });
  a.openFails = true;
  b.writesFail = true;
  discard = std::make_shared<null::Null>(clock, false);
  r = std::make_shared<Resilient>(reg, reg.Candidates(""), discard, clock, probing);
  for (int i = 0; i < 3; i++)
    write();  // a does not open, b opens and fails, three times: a rest
  clock.Advance(Resilient::kInitialBackoffNs);
  b.writesFail = false;
  write();  // backoff elapsed; b opens again and plays
  clock.Advance(Resilient::kStableNs);
  write();
  r->Revive();
  r->SetPreferred("9");
  for (auto& t : probes)
    t.join();
  EXPECT_EQ(heldWhileLogging, "");
  for (const char* msg :
       {"output candidate failed to open", "output opened", "output candidate failed; rotating",
        "all outputs failing; backing off", "output backoff elapsed", "output stable",
        "output revive requested", "output device override"})
    EXPECT_NE(lines.find(msg), std::string::npos) << msg;
}

TEST_F(ResilientTest, BackoffResetsOnlyAfterTwoStableSeconds) {
  a.openFails = true;
  b.openFails = true;
  make();
  for (int i = 0; i < 3; i++)
    write();
  EXPECT_EQ(r->DeviceStats().BackoffMs, 4000);
  clock.Advance(2 * kSecond);
  a.openFails = false;
  write();  // the rest is over; a opens
  ASSERT_NE(a.Last(), nullptr);
  EXPECT_EQ(r->DeviceStats().Kind, "fake");

  // An output that fails within 2 s leaves the doubled backoff in place.
  clock.Advance(1 * kSecond);
  a.Last()->failWrites = true;
  write();
  EXPECT_EQ(r->DeviceStats().BackoffMs, 4000);

  // b then plays for 2 s: the backoff is back at 2 s.
  b.openFails = false;
  write();
  clock.Advance(2 * kSecond);
  write();
  EXPECT_EQ(logs.Count("msg=\"output stable\" candidate=b(2)"), 1);
  EXPECT_EQ(r->DeviceStats().BackoffMs, 2000);
}

TEST_F(ResilientTest, StableFirstOutputAfterARestRestoresTheBackoff) {
  a.openFails = true;
  b.openFails = true;
  make();
  for (int i = 0; i < 3; i++)
    write();
  clock.Advance(2 * kSecond);
  a.openFails = false;
  write();
  clock.Advance(2 * kSecond);
  write();
  EXPECT_EQ(logs.Count("msg=\"output stable\" candidate=a(1)"), 1);
  EXPECT_EQ(r->DeviceStats().BackoffMs, 2000);
}

TEST_F(ResilientTest, WritesWhileRestingArePacedAndSucceed) {
  a.writesFail = true;
  b.writesFail = true;
  make(/*pacedDiscard=*/true);
  // Outputs that open and then fail every write: six failures, no discard use.
  for (int i = 0; i < 6; i++)
    write();
  ASSERT_TRUE(r->DeviceStats().Resting);
  EXPECT_EQ(discard->Written(), 0u);

  auto done = std::async(std::launch::async, [&] { return r->Write(kFrame); });
  clock.WaitForSleepers(1);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(20 * kMillisecond);
  auto st = done.get();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(discard->Written(), 1u);
}

TEST_F(ResilientTest, QueryReachesTheActiveOutputThroughAs) {
  make();
  std::shared_ptr<Sink> s = r;
  EXPECT_EQ(Query<Flusher>(s).get(), static_cast<Flusher*>(r.get()));
  EXPECT_EQ(Query<Probe>(s), nullptr) << "no active output yet";
  EXPECT_FALSE(r->Delay().has_value());
  EXPECT_EQ(r->ConfiguredLatencyNs(), 0);

  write();
  auto probe = Query<Probe>(s);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->Name(), "1");
  EXPECT_EQ(r->Delay(), 5'000'000);
  r->Flush();
  EXPECT_EQ(a.Last()->flushes, 1);

  // What Query returned stays valid after the wrapper lets go of its output.
  std::weak_ptr<FakeSink> weak = a.Last();
  r->Revive();
  a.last.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(probe->Name(), "1");
  probe.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ResilientTest, ReplacedOutputsFailureIsNotHeldAgainstTheNewOne) {
  make();
  write();
  auto old = a.Last();
  old->failWrites = true;
  old->Hold(true);
  auto writing = std::async(std::launch::async, [&] { return r->Write(kFrame); });
  while (old->entered < 2) {
    std::this_thread::yield();  // until the writer is inside the output's Write
  }
  EXPECT_TRUE(r->SetPreferred("hw:7"));
  EXPECT_TRUE(old->closed);
  old->Hold(false);
  EXPECT_TRUE(writing.get().has_value());
  EXPECT_EQ(logs.Count("rotating"), 0);
  EXPECT_EQ(logs.Count("msg=\"output device override; preferring\" device=hw:7"), 1);

  write();
  ASSERT_NE(a.Last(), old);
  EXPECT_EQ(a.Last()->Name(), "hw:7");
}

// A flush drops the device's queue under a write in flight, which fails:
// that is no failure of the output, and it is not rotated away.
TEST_F(ResilientTest, AWriteFailingUnderAFlushKeepsTheOutput) {
  make();
  write();
  auto out = a.Last();
  out->breakOnFlush = true;
  out->Hold(true);
  auto writing = std::async(std::launch::async, [&] { return r->Write(kFrame); });
  while (out->entered < 2)
    std::this_thread::yield();
  r->Flush();
  EXPECT_TRUE(writing.get().has_value());
  EXPECT_EQ(logs.Count("rotating"), 0);
  EXPECT_FALSE(out->closed);
  write();
  EXPECT_EQ(a.Last(), out);
  EXPECT_EQ(out->writes, 3);
  EXPECT_EQ(r->DeviceStats().Rotations, 1u);
}

// An open that blocks (a busy device) and a close that takes its time hold
// up neither Interrupt, Close nor the capability calls.
TEST_F(ResilientTest, BlockingOpensAndClosesRunOutsideTheLock) {
  using namespace std::chrono_literals;
  make();
  write();
  auto out = a.Last();
  out->HoldClose(true);
  std::thread prefer([&] { r->SetPreferred("hw:7"); });
  while (!out->closing)
    std::this_thread::yield();
  auto stats = std::async(std::launch::async, [&] { return r->DeviceStats(); });
  EXPECT_EQ(stats.wait_for(5s), std::future_status::ready) << "waited for a close";
  out->HoldClose(false);
  prefer.join();
  stats.get();

  a.HoldOpens(true);
  const int before = a.opens;
  auto writing = std::async(std::launch::async, [&] { return r->Write(kFrame); });
  while (a.opens == before)
    std::this_thread::yield();
  auto closing = std::async(std::launch::async, [&] {
    r->Interrupt();
    (void)r->Delay();
    return r->Close();
  });
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready) << "waited for an open";
  a.HoldOpens(false);
  EXPECT_TRUE(closing.get().has_value());
  auto st = writing.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrBackendClosed));
  ASSERT_NE(a.Last(), nullptr);
  EXPECT_TRUE(a.Last()->closed) << "what opened after Close is closed";
}

TEST_F(ResilientTest, ReviveEndsARestAtOnce) {
  a.openFails = true;
  b.openFails = true;
  make();
  for (int i = 0; i < 3; i++)
    write();
  ASSERT_TRUE(r->DeviceStats().Resting);
  a.openFails = false;
  r->Revive();
  EXPECT_EQ(logs.Count("msg=\"output revive requested\""), 1);
  auto st = r->DeviceStats();
  EXPECT_FALSE(st.Resting);
  EXPECT_EQ(st.BackoffMs, 2000);
  write();
  ASSERT_NE(a.Last(), nullptr);
  EXPECT_EQ(a.Last()->writes, 1);
}

TEST_F(ResilientTest, CloseEndsWritesAndClosesTheOutput) {
  make();
  write();
  auto out = a.Last();
  ASSERT_TRUE(r->Close().has_value());
  EXPECT_TRUE(out->closed);
  auto st = r->Write(kFrame);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrBackendClosed));
  EXPECT_EQ(st.error().Text(), "device: backend closed");
}

TEST_F(ResilientTest, PrepareOpensWithoutWritingAndOnlyOnce) {
  make();
  std::vector<std::string> active;
  r->OnActive([&](const std::string& kind) { active.push_back(kind); });
  r->Prepare();
  ASSERT_EQ(opens(), 1);
  EXPECT_EQ(a.Last()->writes, 0);
  EXPECT_EQ(active, std::vector<std::string>{"a"});
  // Open already: nothing more, and the first write goes to that output.
  r->Prepare();
  write();
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(a.Last()->writes, 1);
  EXPECT_EQ(active.size(), 1u);

  // A resting chain stays at rest, and a closed one opens nothing.
  a.openFails = true;
  b.openFails = true;
  r->Revive();
  for (int i = 0; i < 3; i++)
    r->Prepare();
  EXPECT_EQ(logs.Count("all outputs failing; backing off"), 1) << logs.Text();
  const int resting = opens();
  r->Prepare();
  EXPECT_EQ(opens(), resting);
  a.openFails = false;
  (void)r->Close();
  clock.Advance(10 * kSecond);
  r->Prepare();
  EXPECT_EQ(opens(), resting);
}

TEST_F(ResilientTest, APrepareOpenOvertakenBySetPreferredOrCloseIsClosedUntold) {
  using namespace std::chrono_literals;
  make();
  std::vector<std::string> active;
  std::mutex am;
  r->OnActive([&](const std::string& kind) {
    std::lock_guard l(am);
    active.push_back(kind);
  });
  // SetPreferred while a Prepare's open blocks: the opened one is thrown away.
  a.HoldOpens(true);
  auto preparing = std::async(std::launch::async, [&] { r->Prepare(); });
  while (a.opens == 0)
    std::this_thread::yield();
  // A write meanwhile goes to the discard sink and does not open again.
  write();
  EXPECT_EQ(a.opens, 1);
  EXPECT_EQ(discard->Written(), 1u);
  auto prefer = std::async(std::launch::async, [&] { return r->SetPreferred("hw:7"); });
  EXPECT_EQ(prefer.wait_for(5s), std::future_status::ready) << "waited for an open";
  a.HoldOpens(false);
  preparing.get();
  ASSERT_NE(a.Last(), nullptr);
  EXPECT_TRUE(a.Last()->closed);
  {
    std::lock_guard l(am);
    EXPECT_TRUE(active.empty());
  }
  r->Prepare();
  EXPECT_EQ(a.opens, 2);
  EXPECT_FALSE(a.Last()->closed);
  EXPECT_EQ(a.Last()->writes, 0);
  {
    std::lock_guard l(am);
    EXPECT_EQ(active, std::vector<std::string>{"a"});
  }
  // Close while a Prepare's open blocks: nothing stays open, nothing is told.
  r->Revive();
  a.HoldOpens(true);
  preparing = std::async(std::launch::async, [&] { r->Prepare(); });
  while (a.opens == 2)
    std::this_thread::yield();
  auto closing = std::async(std::launch::async, [&] { return r->Close(); });
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready) << "waited for an open";
  a.HoldOpens(false);
  preparing.get();
  EXPECT_TRUE(a.Last()->closed);
  std::lock_guard l(am);
  EXPECT_EQ(active.size(), 1u);
}

TEST_F(ResilientTest, EmptyChainDiscards) {
  discard = std::make_shared<null::Null>(clock, false);
  r = std::make_shared<Resilient>(reg, std::vector<Candidate>{}, discard, clock, logs.Logger());
  write();
  EXPECT_EQ(discard->Written(), 1u);
  EXPECT_EQ(opens(), 0);
}

}  // namespace
}  // namespace velmora::sink::device
