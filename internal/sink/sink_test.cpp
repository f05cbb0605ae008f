#include "internal/sink/sink.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "internal/sink/device/registry.h"
#include "internal/sink/device/resilient.h"

namespace velmora::sink {
namespace {

constexpr int64_t kMs = timebase::kMillisecond;

// Master time is local time plus a fixed offset, usable or not.
class FakeClock : public contracts::Clock {
 public:
  explicit FakeClock(timebase::TimeSource& t, int64_t offset = 0) : t_(t), offset_(offset) {}
  std::atomic<bool> ok{true};
  std::optional<int64_t> MasterNow() const override {
    if (!ok) return std::nullopt;
    return LocalToMaster(t_.Now());
  }
  std::optional<int64_t> MasterToLocal(int64_t m) const override {
    if (!ok) return std::nullopt;
    return m - offset_ - std::llround(rate_.load() * static_cast<double>(m - offset_ - pivot_));
  }
  std::optional<int64_t> LocalToMaster(int64_t l) const override {
    if (!ok) return std::nullopt;
    // With flicker set, every third lookup sees an estimate refitted since
    // the one before, its offset alternately half of flicker above and
    // below the truth; a reading is one estimate, and exact.
    const int64_t f = (lookups_.fetch_add(1) / 3 % 2 ? 1 : -1) * flicker.load() / 2;
    return *exact(l) + f;
  }
  std::optional<contracts::ClockReading> ReadAt(int64_t l) const override {
    auto m = exact(l);
    if (!m) return std::nullopt;
    return contracts::ClockReading{*m - behindOnce.exchange(0), rate_.load()};
  }
  std::atomic<int64_t> flicker{0};
  // The next reading only is this far behind: one estimate off, then put right.
  mutable std::atomic<int64_t> behindOnce{0};
  std::optional<int64_t> exact(int64_t l) const {
    if (!ok) return std::nullopt;
    return l + offset_ + std::llround(rate_.load() * static_cast<double>(l - pivot_));
  }
  // From now on the estimate has the master running rate faster than local
  // time (the offset now stays), as a follower's does once it learns the
  // rate.
  void setRate(double rate) {
    const int64_t now = t_.Now();
    offset_ += std::llround(rate_.load() * static_cast<double>(now - pivot_));
    pivot_ = now;
    rate_ = rate;
  }

 private:
  timebase::TimeSource& t_;
  std::atomic<int64_t> offset_;
  std::atomic<int64_t> pivot_{0};
  std::atomic<double> rate_{0};
  mutable std::atomic<uint64_t> lookups_{0};
};

// Records every write with its time; optionally reports a latency, and
// optionally blocks each write until interrupted.
class RecordingSink : public device::Sink,
                      public device::LatencyReporter,
                      public device::Interrupter {
 public:
  RecordingSink(timebase::TimeSource& t, int64_t latencyNs) : t_(t), latency_(latencyNs) {}
  struct Rec {
    int64_t at;
    bool silent;
    int16_t first;
    int peak;         // the largest magnitude of the left channel
    int signChanges;  // of the left channel, within the frame
    bool channelsEqual;
    int leading = 0;  // silent samples before the first that is not
  };
  errs::Status Write(std::span<const uint8_t> f) override {
    std::unique_lock lock(mu_);
    bool silent = std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0; });
    Rec r{t_.Now(), silent, static_cast<int16_t>(f[0] | (f[1] << 8)), 0, 0, true};
    auto sample = [&](size_t i) { return static_cast<int16_t>(f[2 * i] | (f[2 * i + 1] << 8)); };
    for (size_t j = 0; j < f.size() / 4; j++) {
      const int l = sample(2 * j);
      r.peak = std::max(r.peak, std::abs(l));
      if (j > 0 && (l < 0) != (sample(2 * j - 2) < 0)) r.signChanges++;
      r.channelsEqual = r.channelsEqual && l == sample(2 * j + 1);
    }
    while (r.leading < static_cast<int>(f.size() / 4) && sample(2 * r.leading) == 0 &&
           sample(2 * r.leading + 1) == 0)
      r.leading++;
    writes_.push_back(r);
    cv_.notify_all();
    if (block) {
      cv_.wait(lock, [&] { return interrupted_ || closed; });
      interrupted_ = false;
      return errs::Fail(errs::Error("interrupted"));
    }
    return {};
  }
  errs::Status Close() override {
    std::lock_guard lock(mu_);
    closed = true;
    cv_.notify_all();
    return {};
  }
  int64_t ConfiguredLatencyNs() override { return latency_; }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    interrupts++;
    cv_.notify_all();
  }
  std::vector<Rec> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void waitWrites(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.size() >= n; });
  }
  std::atomic<bool> block{false};
  std::atomic<int> interrupts{0};
  std::atomic<bool> closed{false};

 private:
  timebase::TimeSource& t_;
  int64_t latency_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rec> writes_;
  bool interrupted_ = false;
};

// An output that opens on its first write, as the resilient chain does: its
// latency is known only once it is open.
class LazyRecordingSink final : public RecordingSink, public device::Preparer {
 public:
  LazyRecordingSink(timebase::TimeSource& t, int64_t latencyNs)
      : RecordingSink(t, 0), latency_(latencyNs) {}
  void Prepare() override { open_ = true; }
  errs::Status Write(std::span<const uint8_t> f) override {
    open_ = true;
    return RecordingSink::Write(f);
  }
  int64_t ConfiguredLatencyNs() override { return open_ ? latency_ : 0; }

 private:
  const int64_t latency_;
  std::atomic<bool> open_{false};
};

// A sound card that plays exactly 48000 samples a second of the fake clock
// from a buffer of the given depth: a write blocks while the buffer is full,
// and the card reports its delay. It remembers when each sample is heard.
class PacedCard : public device::Sink,
                  public device::DelayReporter,
                  public device::LatencyReporter,
                  public device::Interrupter {
 public:
  // claimedNs: the latency it says it has; reports: whether Delay gives a
  // value (a wrapper around a player tool has the capability but no value).
  PacedCard(timebase::FakeTime& t, int64_t depthNs, int64_t claimedNs = 0, bool reports = true)
      : t_(t),
        depthNs_(depthNs),
        claimedNs_(claimedNs > 0 ? claimedNs : depthNs),
        reports_(reports) {}
  errs::Status Write(std::span<const uint8_t> f) override {
    std::unique_lock lock(mu_);
    while (endNs_ - t_.Now() > depthNs_ - kFrameNs) {
      const int64_t at = endNs_ - (depthNs_ - kFrameNs);
      lock.unlock();
      if (!t_.SleepUntil(at, stop_.get_token())) return errs::Fail(errs::Error("closed"));
      lock.lock();
    }
    const int64_t start = std::max(endNs_, t_.Now());
    queued_.push_back(start - t_.Now());
    for (int j = 0; j < kFrameSamples; j++) {
      heard_.push_back({start + j * timebase::kSecond / 48000,
                        static_cast<int16_t>(f[4 * j] | (f[4 * j + 1] << 8))});
    }
    endNs_ = start + kFrameNs;
    const int64_t late = late_ ? late_() : 0;
    lock.unlock();
    if (late > 0 && !t_.SleepUntil(t_.Now() + late, stop_.get_token()))
      return errs::Fail(errs::Error("closed"));
    return {};
  }
  errs::Status Close() override {
    stop_.request_stop();
    return {};
  }
  // From now on each write returns late(): after the card took the frame,
  // as to a writer that a busy machine wakes late. The card plays on.
  void lateReturns(std::function<int64_t()> late) {
    std::lock_guard lock(mu_);
    late_ = std::move(late);
  }
  // Ends a blocked write for good: the playout interrupts only to close.
  void Interrupt() override { stop_.request_stop(); }
  std::optional<int64_t> Delay() override {
    std::lock_guard lock(mu_);
    if (glitch_) return std::exchange(glitch_, std::nullopt);
    if (!reports_) return std::nullopt;
    return std::max<int64_t>(0, endNs_ - t_.Now() + bias_);
  }
  // From now on each delay report says the card holds ns more than it does.
  void biasDelay(int64_t ns) {
    std::lock_guard lock(mu_);
    bias_ = ns;
  }
  // The card plays ns of silence before what it holds, as one that ran dry
  // and started again does.
  void stall(int64_t ns) {
    std::lock_guard lock(mu_);
    endNs_ += ns;
  }
  // The next delay report is v, whatever the card holds.
  void glitchDelay(int64_t v) {
    std::lock_guard lock(mu_);
    glitch_ = v;
  }
  int64_t ConfiguredLatencyNs() override { return claimedNs_; }
  // How much each write found queued ahead of it once it could go in.
  std::vector<int64_t> queued() {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // When the first non-silent sample was heard, and its value.
  std::optional<std::pair<int64_t, int16_t>> firstSound() {
    std::lock_guard lock(mu_);
    for (const auto& [at, v] : heard_)
      if (v != 0) return std::make_pair(at, v);
    return std::nullopt;
  }
  // When the first sample of value v was heard.
  std::optional<int64_t> firstHeard(int16_t v) {
    std::lock_guard lock(mu_);
    for (const auto& [at, x] : heard_)
      if (x == v) return at;
    return std::nullopt;
  }
  // The first sample heard at or after t that is not silent.
  std::optional<std::pair<int64_t, int16_t>> firstSoundFrom(int64_t t) {
    std::lock_guard lock(mu_);
    for (const auto& [at, v] : heard_)
      if (at >= t && v != 0) return std::make_pair(at, v);
    return std::nullopt;
  }

 private:
  timebase::FakeTime& t_;
  const int64_t depthNs_;
  const int64_t claimedNs_;
  const bool reports_;
  std::mutex mu_;
  int64_t endNs_ = 0;
  std::vector<std::pair<int64_t, int16_t>> heard_;
  std::vector<int64_t> queued_;
  std::optional<int64_t> glitch_;
  int64_t bias_ = 0;
  std::function<int64_t()> late_;
  std::stop_source stop_;
};

// A device whose writes and flushes block while the test holds them, and
// which notes a flush that lands on a write in flight.
class GatedSink : public device::Sink, public device::Flusher, public device::Interrupter {
 public:
  errs::Status Write(std::span<const uint8_t>) override {
    if (entered_.fetch_add(1, std::memory_order_relaxed) == 0) {
      // The first write waits apart, on a lock no other writer takes, so
      // that nothing it did before is ordered before what they do.
      std::unique_lock first(firstMu_);
      firstCv_.wait(first, [&] { return !holdFirst_; });
    }
    std::unique_lock lock(mu_);
    inWrite_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || !holdWrites_; });
    inWrite_--;
    cv_.notify_all();
    return {};
  }
  errs::Status Close() override {
    Interrupt();
    return {};
  }
  void Flush() override {
    std::unique_lock lock(mu_);
    flushes_++;
    if (inWrite_ > 0) flushDuringWrite_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || !holdFlush_; });
  }
  void Interrupt() override {
    set(released_, true);
    releaseFirst();
  }
  void releaseFirst() {
    std::lock_guard lock(firstMu_);
    holdFirst_ = false;
    firstCv_.notify_all();
  }

  void set(bool& flag, bool on) {
    std::lock_guard lock(mu_);
    flag = on;
    cv_.notify_all();
  }
  // Waits (with a generous bound) until pred holds under the sink's lock.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }
  int get(const int& v) {
    std::lock_guard lock(mu_);
    return v;
  }
  int get(const std::atomic<int>& v) { return v.load(); }

  std::mutex mu_;
  std::condition_variable cv_;
  bool holdWrites_ = false;
  bool holdFlush_ = false;
  bool released_ = false;
  std::mutex firstMu_;
  std::condition_variable firstCv_;
  bool holdFirst_ = false;  // hold only the first write ever made
  std::atomic<int> entered_{0};
  int inWrite_ = 0;
  int flushes_ = 0;
  int flushDuringWrite_ = 0;
};

constexpr int64_t kSampleNs = timebase::kSecond / 48000 + 1;

std::vector<uint8_t> frameOf(int16_t v) {
  std::vector<uint8_t> f(kFrameBytes);
  for (size_t i = 0; i < f.size(); i += 2) {
    f[i] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
    f[i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
  return f;
}

class PlayoutTest : public ::testing::Test {
 protected:
  void start(int64_t latencyNs, std::function<void()> restart = nullptr) {
    out_ = std::make_shared<RecordingSink>(time_, latencyNs);
    startWith(out_, std::move(restart));
  }
  void startPaced(int64_t depthNs, int64_t claimedNs = 0, bool reports = true) {
    card_ = std::make_shared<PacedCard>(time_, depthNs, claimedNs, reports);
    startWith(card_);
  }
  void startWith(std::shared_ptr<device::Sink> out, std::function<void()> restart = nullptr) {
    PlayoutConfig cfg;
    cfg.Out = std::move(out);
    cfg.Clock = &clock_;
    cfg.Volume = 1;
    cfg.Now = playoutTime_ ? playoutTime_.get() : &time_;
    cfg.Restart = std::move(restart);
    cfg.Log = logging::Logger(logging::Level::Debug, [this](std::string_view s) {
      {
        std::lock_guard lock(logMu_);
        log_ += s;
      }
      if (probeLocks_) probeLock(s);
    });
    p_ = std::make_unique<Playout>(std::move(cfg));
  }
  void TearDown() override {
    if (p_) p_->Close();
    for (auto& t : probes_)
      t.join();
  }
  // Whether the playout's lock is free while a line is logged: another
  // thread must get through ArmedGen, which takes it. Only the first line
  // logged under the lock is kept (each costs the bound).
  void probeLock(std::string_view line) {
    std::lock_guard lock(probeMu_);
    if (!heldWhileLogging_.empty()) return;
    auto done = std::make_shared<std::promise<void>>();
    auto got = done->get_future();
    probes_.emplace_back([this, done] {
      p_->ArmedGen();
      done->set_value();
    });
    if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
      heldWhileLogging_ = std::string(line);
  }
  // Lets the loop and the write watchdog run until both wait for the future
  // (only the watchdog while a device write blocks).
  void settle() { time_.WaitForIdle(idleThreads_); }
  // Moves time forward event by event up to t.
  void runUntil(int64_t t) {
    settle();
    while (time_.NextDeadline() <= t) {
      time_.Set(time_.NextDeadline());
      settle();
    }
    time_.Set(t);
    settle();
  }
  std::string log() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  size_t count(const std::string& needle) {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1))
      n++;
    return n;
  }

  timebase::FakeTime time_{1'000'000 * timebase::kSecond};
  std::unique_ptr<timebase::TimeSource> playoutTime_;  // the playout's, when not time_
  FakeClock clock_{time_};
  // Pushes frames first..last of session gen with PTS p + seq × 20 ms, each
  // filled with its own sequence number.
  void pushRange(uint32_t gen, int first, int last, int64_t p) {
    for (int i = first; i <= last; i++)
      p_->Push(gen, static_cast<uint64_t>(i), p + i * 20 * kMs, frameOf(static_cast<int16_t>(i)));
  }

  // Runs until `until`, pushing frame n of session 1 (PTS p + n × 20 ms)
  // 200 ms after its PTS, as from a network; fed_ frames are in.
  void runFeeding(int64_t p, int64_t until) {
    for (int64_t t = time_.Now(); t < until; t = std::min(until, t + 20 * kMs)) {
      const int upTo = static_cast<int>((t - p - 200 * kMs) / (20 * kMs));
      if (upTo > fed_) pushRange(1, fed_ + 1, upTo, p);
      fed_ = std::max(fed_, upTo);
      runUntil(t + 20 * kMs);
    }
  }
  int fed_ = 0;

  std::shared_ptr<RecordingSink> out_;
  std::shared_ptr<PacedCard> card_;
  std::unique_ptr<Playout> p_;
  std::mutex logMu_;
  std::string log_;
  int idleThreads_ = 2;
  std::atomic<bool> probeLocks_{false};
  std::mutex probeMu_;
  std::vector<std::thread> probes_;
  std::string heldWhileLogging_;
};

TEST_F(PlayoutTest, CountsStaleAndLateFrames) {
  start(0);
  auto f = frameOf(1);
  p_->Push(1, 10, 0, f);  // disarmed
  EXPECT_EQ(p_->Stats().StaleGen, 1u);
  p_->Reset(7);                                              // zeroes the session's counters
  p_->Push(6, 10, 0, f);                                     // another generation
  const int64_t far = time_.Now() + 60 * timebase::kSecond;  // far in the future: nothing plays
  p_->Push(7, 10, far, f);
  p_->Push(7, 12, far, f);
  p_->Push(7, 9, far, f);  // below the anchor
  auto s = p_->Stats();
  EXPECT_EQ(s.StaleGen, 1u);
  EXPECT_EQ(s.LateDrop, 1u);
  EXPECT_EQ(s.Buffered, 2);
  EXPECT_TRUE(s.Synced);
  EXPECT_EQ(p_->ArmedGen(), std::make_pair(7u, true));
}

TEST_F(PlayoutTest, PrimesSoThatTheFirstFrameIsHeardAtItsDeadline) {
  struct Case {
    int64_t latency;
    size_t silence;
    int64_t lead;
    bool lazy = false;  // opens on its first write, knowing its latency only then
  } cases[] = {{40 * kMs, 2, 40 * kMs},
               {100 * kMs, 5, 100 * kMs},
               {0, 2, 0},
               {20 * kMs, 2, 40 * kMs},
               {80 * kMs, 4, 80 * kMs, true}};
  for (const auto& c : cases) {
    if (c.lazy) {
      out_ = std::make_shared<LazyRecordingSink>(time_, c.latency);
      startWith(out_);
    } else {
      start(c.latency);
    }
    p_->Reset(1);
    const int64_t p = time_.Now() + 100 * kMs;
    // The anchor is the first frame pushed: seq 50 at P. Frame 60 is due at
    // P + 200 ms + the 300 ms buffer.
    for (int i = 0; i < 11; i++)
      p_->Push(1, 50 + i, p + i * 20 * kMs, frameOf(100 + i));
    const int64_t deadline = p + 300 * kMs;
    runUntil(deadline);
    auto w = out_->writes();
    ASSERT_GE(w.size(), c.silence + 1) << c.latency;
    // A device with a buffer is primed 5 ms early, behind as much more
    // silence: the first sample is still heard at the deadline.
    const int64_t early = c.lead > 0 ? 5 * kMs : 0;
    for (size_t i = 0; i < c.silence; i++) {
      EXPECT_TRUE(w[i].silent);
      EXPECT_EQ(w[i].at, deadline - c.lead - early) << c.latency;
    }
    // Then the frames in order, through the unity-ratio resampler.
    EXPECT_FALSE(w[c.silence].silent);
    EXPECT_EQ(w[c.silence].leading, early * 48 / kMs);
    EXPECT_EQ(w[c.silence].first, early > 0 ? 0 : 100);
    EXPECT_EQ(w[c.silence + 1].first, early > 0 ? 100 : 101);
    p_->Close();
  }
}

// An output whose Prepare blocks (a slow open) until released, so that the
// output or the session can change meanwhile.
class HeldPreparer final : public RecordingSink, public device::Preparer {
 public:
  HeldPreparer(timebase::TimeSource& t, int64_t latencyNs) : RecordingSink(t, latencyNs) {}
  void Prepare() override {
    std::unique_lock lock(m_);
    prepares_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }
  void waitPrepares(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return prepares_ >= n; });
  }
  void release() {
    std::lock_guard lock(m_);
    hold_ = false;
    cv_.notify_all();
  }
  int prepares() {
    std::lock_guard lock(m_);
    return prepares_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = true;
  int prepares_ = 0;
};

TEST_F(PlayoutTest, ASwapDuringAPreparationPrimesTheNewOutputForItsLatency) {
  auto held = std::make_shared<HeldPreparer>(time_, 80 * kMs);
  startWith(held);
  p_->Reset(1);
  const int64_t p = time_.Now() + 100 * kMs;
  for (int i = 0; i < 11; i++)
    p_->Push(1, 50 + i, p + i * 20 * kMs, frameOf(100 + i));
  held->waitPrepares(1);
  out_ = std::make_shared<RecordingSink>(time_, 40 * kMs);
  p_->SwapBackend(out_);
  EXPECT_TRUE(held->closed);
  held->release();
  const int64_t deadline = p + 300 * kMs;
  runUntil(deadline);
  auto w = out_->writes();
  ASSERT_GE(w.size(), 3u);
  EXPECT_TRUE(w[0].silent);
  EXPECT_EQ(w[0].at, deadline - 45 * kMs);
  EXPECT_FALSE(w[2].silent);
  EXPECT_TRUE(held->writes().empty());
  EXPECT_EQ(held->prepares(), 1);
}

TEST_F(PlayoutTest, AResetDuringAPreparationPrimesTheNewSession) {
  auto held = std::make_shared<HeldPreparer>(time_, 80 * kMs);
  startWith(held);
  p_->Reset(1);
  const int64_t p = time_.Now() + 100 * kMs;
  p_->Push(1, 50, p, frameOf(1));
  held->waitPrepares(1);
  p_->Reset(2);
  for (int i = 0; i < 11; i++)
    p_->Push(2, 50 + i, p + i * 20 * kMs, frameOf(100 + i));
  held->release();
  const int64_t deadline = p + 300 * kMs;
  runUntil(deadline);
  auto w = held->writes();
  ASSERT_GE(w.size(), 5u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_TRUE(w[i].silent);
    EXPECT_EQ(w[i].at, deadline - 85 * kMs);
  }
  EXPECT_FALSE(w[4].silent);
  EXPECT_EQ(w[4].leading, 5 * 48);
  ASSERT_GE(w.size(), 6u);
  EXPECT_EQ(w[5].first, 100) << "the first session's frame played";
}

TEST_F(PlayoutTest, LateFramesAreDroppedBeforePriming) {
  start(0);
  p_->Reset(1);
  const int64_t p = time_.Now() - 400 * kMs;  // the first five frames are already due
  for (int i = 0; i < 10; i++)
    p_->Push(1, i, p + i * 20 * kMs, frameOf(static_cast<int16_t>(i)));
  runUntil(time_.Now() + 200 * kMs);
  auto w = out_->writes();
  ASSERT_GE(w.size(), 3u);
  // Frames 0-4 are dropped. The loop may start playing frame 5 while frame 6
  // is still being pushed; its slot is then played as silence and frame 6
  // counts as late too.
  const uint64_t late = p_->Stats().LateDrop;
  EXPECT_TRUE(late == 5u || late == 6u) << late;
  EXPECT_EQ(w[2].first, 5);
}

// The frame a priming waited for is primed however late the wake-up comes
// (an output without latency waits until the deadline itself); a frame that
// was already late when the priming looked at it is not, however little.
TEST_F(PlayoutTest, PrimingKeepsTheFrameItWaitedForAndDropsOnesAlreadyLate) {
  struct Case {
    const char* name;
    int64_t firstDueIn;  // from when the frames are pushed
    int64_t wakeLate;    // how far past the first wait the clock jumps
    uint64_t wantLate;
    int16_t wantFirst;
  } cases[] = {
      {"waited for, woken 15 ms late", 40 * kMs, 15 * kMs, 0, 0},
      {"already 5 ms late", 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    start(0);
    // No clock while the frames arrive: the loop then looks at them only
    // once all are there, 5 ms (one clock poll) later.
    clock_.ok = false;
    p_->Reset(1);
    const int64_t t0 = time_.Now();
    pushRange(1, 0, 9, t0 + c.firstDueIn - 300 * kMs);
    settle();
    clock_.ok = true;
    time_.Set(t0 + 5 * kMs);
    settle();
    if (c.wakeLate > 0) {
      time_.Set(time_.NextDeadline() + c.wakeLate);
      settle();
    }
    runUntil(time_.Now() + 100 * kMs);
    auto w = out_->writes();
    ASSERT_GE(w.size(), 3u) << c.name;
    EXPECT_TRUE(w[0].silent && w[1].silent) << c.name;
    EXPECT_EQ(w[2].first, c.wantFirst) << c.name;
    EXPECT_EQ(p_->Stats().LateDrop, c.wantLate) << c.name;
    p_->Close();
  }
}

TEST_F(PlayoutTest, GapsPlaySilenceInTheirSlotsAndTheDeviceNeverRunsDry) {
  start(0);
  p_->Reset(1);
  const int64_t p = time_.Now();
  for (int i : {0, 1, 3, 4})
    p_->Push(1, i, p + i * 20 * kMs, frameOf(static_cast<int16_t>(10 + i)));
  runUntil(p + 360 * kMs);
  auto s = p_->Stats();
  EXPECT_EQ(s.Played, 4u);
  EXPECT_EQ(s.Silence, 1u);  // frame 2
  std::vector<int16_t> firsts;
  for (const auto& w : out_->writes())
    firsts.push_back(w.first);
  // Two priming frames, then 10, 11, silence, 13; 14 waits in the resampler
  // while the device still holds audio.
  EXPECT_EQ(firsts, (std::vector<int16_t>{0, 0, 10, 11, 0, 13}));

  // No more frames come. Frame 5 is due 400 ms after p; 10 ms before the
  // device would run dry (one frame earlier) its slot plays as silence, and
  // so on every 20 ms: the device keeps the master's pace.
  runUntil(p + 1000 * kMs);
  auto w = out_->writes();
  ASSERT_EQ(w.size(), 6u + 32u);
  EXPECT_EQ(w[6].at, p + 370 * kMs);
  EXPECT_EQ(w[6].first, 14);
  for (size_t i = 7; i < w.size(); i++) {
    EXPECT_EQ(w[i].at - w[i - 1].at, 20 * kMs) << i;
    EXPECT_TRUE(w[i].silent) << i;
  }
  // A frame whose slot has been played is late.
  p_->Push(1, 10, p + 200 * kMs, frameOf(99));
  EXPECT_EQ(p_->Stats().LateDrop, 1u);
  // A frame still ahead plays in its own slot.
  p_->Push(1, 60, p + 1200 * kMs, frameOf(60));
  runUntil(p + 1560 * kMs);
  bool heard = false;
  for (const auto& x : out_->writes())
    heard = heard || x.first == 60;
  EXPECT_TRUE(heard);
}

// A lost frame is waited for only while the device stays full: a device
// drained to its last few milliseconds while the playout waits would
// underrun on the first wake-up that comes a little late, and the room would
// stay behind the master by the stall.
TEST_F(PlayoutTest, AMissingFrameNeverDrainsTheDevice) {
  constexpr int64_t kDepth = 60 * kMs;
  startPaced(kDepth);
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 0, 9, p);  // 10 and later never come
  runUntil(p + 800 * kMs);
  auto q = card_->queued();
  ASSERT_GT(q.size(), 3u + 10u + 5u);
  // After the three priming writes, every write finds the card as full as
  // it lets itself be filled: a frame short of its depth.
  for (size_t i = 3; i < q.size(); i++)
    EXPECT_GE(q[i], kDepth - kFrameNs - kSampleNs) << "write " << i;
  auto s = p_->Stats();
  EXPECT_EQ(s.Played, 10u);
  EXPECT_GE(s.Silence, 5u);
  // The gap did not shift what follows: a frame that comes in time still
  // plays at its own deadline.
  p_->Push(1, 50, p + 50 * 20 * kMs, frameOf(50));
  runUntil(p + 1500 * kMs);
  auto heard = card_->firstSoundFrom(p + 300 * kMs + 10 * 20 * kMs);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(heard->second, 50);
  EXPECT_NEAR(heard->first, p + 300 * kMs + 50 * 20 * kMs, kSampleNs);
}

// A delay report no device holding this schedule's audio could give (a
// glitch of the driver, a counter that wrapped) is not a phase measurement:
// taken as one it would throw the servo to its clamp and wind its integral up
// for as long as the averaging window remembers it.
TEST_F(PlayoutTest, AnAbsurdDelayReportDoesNotSteerTheServo) {
  for (int64_t glitch : {int64_t{3600} * timebase::kSecond, int64_t{-5} * timebase::kSecond,
                         std::numeric_limits<int64_t>::max()}) {
    startPaced(40 * kMs);
    p_->Reset(1);
    const int64_t p = time_.Now();
    pushRange(1, 0, 200, p);
    runUntil(p + 2500 * kMs);  // acquired and locked on a perfect card
    card_->glitchDelay(glitch);
    runUntil(p + 2600 * kMs);
    auto s = p_->Stats();
    EXPECT_LT(std::abs(s.PhaseErrNs), kMs) << glitch;
    EXPECT_LT(std::abs(s.RatePPM), 1.0) << glitch;
    EXPECT_GT(s.DeviceDelayNs, 0) << glitch;
    EXPECT_LE(s.DeviceDelayNs, 40 * kMs) << glitch;
    p_->Close();
  }
}

// An output that holds more than it claims (a player tool and its pipe) is
// kept on its rate rather than driven to the clamp after an offset it cannot
// remove, also when it sits behind a wrapper that offers a delay report but
// never has a value for it.
TEST_F(PlayoutTest, AnOutputWithoutDelayReportsIsSteeredOnChangesOnly) {
  for (bool reports : {true, false}) {
    startPaced(100 * kMs, 40 * kMs, reports);
    p_->Reset(1);
    const int64_t p = time_.Now();
    for (int s = 0; s < 12; s++) {
      pushRange(1, 50 * s, 50 * s + 49, p);
      runUntil(p + (s + 1) * timebase::kSecond);
    }
    EXPECT_LT(std::abs(p_->Stats().RatePPM), 5.0) << reports;
    EXPECT_EQ(count("rate servo held at its clamp"), 0u) << reports;
    p_->Close();
  }
}

TEST_F(PlayoutTest, StarvationRestartsOnceThenDisarms) {
  int restarts = 0;
  start(0, [&] { restarts++; });
  p_->Reset(3);
  runUntil(time_.Now() + 2100 * kMs);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(count("playout starved, requesting RESTART"), 1u);
  EXPECT_TRUE(p_->ArmedGen().second);
  runUntil(time_.Now() + 2100 * kMs);
  EXPECT_EQ(count("playout still starved after RESTART, disarming"), 1u);
  EXPECT_FALSE(p_->ArmedGen().second);
  EXPECT_EQ(restarts, 1);
}

TEST_F(PlayoutTest, DelayChangesReanchor) {
  start(0);
  p_->Reset(1);
  p_->SetEqualizeDelay(0);  // unchanged: nothing
  EXPECT_EQ(count("re-anchoring"), 0u);
  p_->SetDelayOffset(0);  // unchanged, still re-anchors
  EXPECT_EQ(count("msg=\"delay offset changed; re-anchoring\" comp=sink delayOffsetMs=0 "
                  "willRestart=false"),
            1u);
  p_->SetEqualizeDelay(900 * kMs);  // clamped
  EXPECT_EQ(count("equalizeMs=500"), 1u);
}

// After every change of schedule the first sample is heard at its new
// deadline: nothing of the old audio is left to play before it, and a
// priming under way when the change comes does not count for the new one.
TEST_F(PlayoutTest, FirstSampleAfterAChangePlaysAtItsDeadline) {
  struct Case {
    const char* name;
    bool duringPriming;  // the change comes while the device is being primed
    int64_t equalize;    // the change: a new equalisation delay, or else a re-arm
  } cases[] = {
      {"equalize while playing", false, 100 * kMs},
      {"equalize while priming", true, 200 * kMs},
      {"re-arm while priming", true, 0},
  };
  for (const auto& c : cases) {
    startPaced(100 * kMs);
    p_->Reset(1);
    const int64_t p = time_.Now();
    pushRange(1, 1, 10, p);  // frame 1 due at p + 320 ms
    runUntil(p + (c.duringPriming ? 100 * kMs : 500 * kMs));
    if (c.equalize > 0) {
      p_->SetEqualizeDelay(c.equalize);
    } else {
      p_->Reset(1);
    }
    pushRange(1, 30, 60, p);  // the new anchor: frame 30
    const int64_t deadline = p + 30 * 20 * kMs + 300 * kMs + c.equalize;
    runUntil(deadline + 400 * kMs);
    auto heard = c.duringPriming ? card_->firstSound() : card_->firstSoundFrom(p + 700 * kMs);
    ASSERT_TRUE(heard) << c.name;
    EXPECT_EQ(heard->second, 30) << c.name;
    EXPECT_NEAR(static_cast<double>(heard->first - deadline), 0, kSampleNs) << c.name;
    p_->Close();
  }
}

// The master lines the rooms up on the room latency each one reports (its
// device delay less its phase error) and holds the others back by the
// difference. That latency must not move by the hold applied: if the
// re-anchor it causes came back as phase error, the next round would add
// the hold again, and the rooms would drift apart up to the cap. Sampled
// the way the master polls: once a second, through the change.
TEST_F(PlayoutTest, AnEqualisationDelayDoesNotShowInTheRoomsLatency) {
  struct Case {
    const char* name;
    int64_t depth, claimed;
    bool reports;
  } cases[] = {
      {"reports its delay", 100 * kMs, 0, true},
      // A player tool: holds more than it claims, and reports no delay.
      {"no delay reports", 100 * kMs, 40 * kMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startPaced(c.depth, c.claimed, c.reports);
    p_->Reset(1);
    const int64_t p = time_.Now();
    fed_ = 0;
    runFeeding(p, p + 6 * timebase::kSecond);
    const auto latency = [&] {
      const auto s = p_->Stats();
      return s.DeviceDelayNs - s.PhaseErrNs;
    };
    const int64_t before = latency();
    p_->SetEqualizeDelay(100 * kMs);
    for (int i = 1; i <= 8; i++) {
      runFeeding(p, p + (6 + i) * timebase::kSecond);
      EXPECT_NEAR(static_cast<double>(latency() - before), 0, 2 * kMs) << "second " << i;
    }
    p_->Close();
  }
}

// A busy machine wakes the priming thread late: the silence then goes in
// late, and without correction every sample after it is heard late by as
// much while the servo pulls the phase in at its clamp for seconds. A device
// that reports its delay lets priming start the input where it is due.
TEST_F(PlayoutTest, PrimingWokenLateStillPlaysOnTime) {
  struct Case {
    int64_t late;
    bool reports;  // without reports the wake-up's own lateness is all there is to go by
  } cases[] = {{0, true},
               {500 * timebase::kMicrosecond, true},
               {3 * kMs, true},
               {15 * kMs, true},
               {3 * kMs, false}};
  for (const auto& [late, reports] : cases) {
    startPaced(40 * kMs, 0, reports);
    p_->Reset(1);
    const int64_t p = time_.Now();
    pushRange(1, 1, 40, p);  // frame n due at p + n × 20 ms + 300 ms
    const int64_t deadline = p + 320 * kMs;
    settle();
    // The priming sleeps until 40 ms before the deadline; it wakes late.
    time_.Set(deadline - 40 * kMs + late);
    runUntil(deadline + 500 * kMs);
    // Frame 2 starts where it is due, and so does every frame after it.
    for (int16_t n : {2, 10}) {
      auto heard = card_->firstHeard(n);
      ASSERT_TRUE(heard) << late << " " << n;
      EXPECT_NEAR(static_cast<double>(*heard - (p + n * 20 * kMs + 300 * kMs)), 0, kSampleNs)
          << late << " " << n;
    }
    // The first sound is frame 1 from where its deadline has come.
    auto first = card_->firstSound();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 1);
    EXPECT_NEAR(static_cast<double>(first->first - (deadline + late)), 0, kSampleNs) << late;
    if (reports) {
      EXPECT_LT(std::abs(p_->Stats().PhaseErrNs), 100 * timebase::kMicrosecond) << late;
    }
    p_->Close();
  }
}

// The fake clock as a busy machine's scheduler has it: every sleep ends
// late by the same amount.
class LateWakeups final : public timebase::TimeSource {
 public:
  LateWakeups(timebase::FakeTime& t, int64_t lateNs) : t_(t), late_(lateNs) {}
  int64_t Now() override { return t_.Now(); }
  bool SleepUntil(int64_t deadlineNs, std::stop_token stop) override {
    return t_.SleepUntil(deadlineNs + late_, stop);
  }
  std::unique_ptr<timebase::Timer> AfterFunc(int64_t delayNs, std::function<void()> fn) override {
    return t_.AfterFunc(delayNs + late_, std::move(fn));
  }

 private:
  timebase::FakeTime& t_;
  const int64_t late_;
};

// A busy machine wakes the priming a few milliseconds late now and then;
// that must not cost the stream its first milliseconds (the first click of a
// click train went unheard so): the first sample is heard at its deadline.
TEST_F(PlayoutTest, APrimingWokenAFewMillisecondsLateSkipsNothing) {
  playoutTime_ = std::make_unique<LateWakeups>(time_, 3 * kMs);
  for (bool reports : {true, false}) {
    startPaced(40 * kMs, 0, reports);
    p_->Reset(1);
    const int64_t p = time_.Now();
    // Frame n is due at p + n × 20 ms + 300 ms; the first one counts its
    // samples, so that what is skipped shows.
    std::vector<uint8_t> ramp(kFrameBytes);
    for (size_t j = 0; j < ramp.size() / 4; j++) {
      for (size_t b : {4 * j, 4 * j + 2}) {
        ramp[b] = static_cast<uint8_t>((j + 1) & 0xFF);
        ramp[b + 1] = static_cast<uint8_t>((j + 1) >> 8);
      }
    }
    p_->Push(1, 1, p + 20 * kMs, ramp);
    pushRange(1, 2, 40, p);
    const int64_t deadline = p + 320 * kMs;
    runUntil(deadline + 500 * kMs);
    auto first = card_->firstSound();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 1) << reports;
    EXPECT_NEAR(static_cast<double>(first->first - deadline), 0, kSampleNs) << reports;
    p_->Close();
    p_.reset();
  }
}

// The clock estimate learns the master's rate after the servo has found the
// card's: the phase's slope changes at once, and the ratio must follow it at
// once rather than over the loop's time constants.
TEST_F(PlayoutTest, TheRatioFollowsTheClockEstimatesRate) {
  startPaced(40 * kMs);
  p_->Reset(1);
  const int64_t p = time_.Now();
  // Frame n is due at p + n × 20 ms + 300 ms (master).
  fed_ = 0;
  runFeeding(p, p + 3 * timebase::kSecond);  // acquired and steady
  clock_.setRate(50e-6);
  int64_t worst = 0;
  for (int64_t t = p + 3 * timebase::kSecond; t < p + 10 * timebase::kSecond; t += 100 * kMs) {
    runFeeding(p, t + 100 * kMs);
    worst = std::max(worst, std::abs(p_->Stats().PhaseErrNs));
  }
  EXPECT_LT(worst, 20 * timebase::kMicrosecond);
  // And the card agrees: frame 400 starts where the estimate puts its deadline.
  auto heard = card_->firstHeard(400);
  ASSERT_TRUE(heard);
  const int64_t due = *clock_.MasterToLocal(p + 400 * 20 * kMs + 300 * kMs);
  EXPECT_NEAR(static_cast<double>(*heard - due), 0, 2 * kSampleNs);
  EXPECT_EQ(p_->Stats().Silence, 0u);
}

// A reply that lands between two lookups of the estimate must not show as a
// rate: the servo reads the master time and the rate from one reading. Here
// replies land between lookups (every third sees a refitted estimate, 50 us
// from the one before, the truth unchanged); a card at the exact rate then
// needs no correction.
TEST_F(PlayoutTest, TheMasterRateIsReadFromOneEstimate) {
  clock_.flicker = 50 * timebase::kMicrosecond;
  startPaced(40 * kMs);
  p_->Reset(1);
  const int64_t p = time_.Now();
  fed_ = 0;
  runFeeding(p, p + 3 * timebase::kSecond);
  double worst = 0;
  for (int64_t t = p + 3 * timebase::kSecond; t < p + 8 * timebase::kSecond; t += 20 * kMs) {
    runFeeding(p, t + 20 * kMs);
    worst = std::max(worst, std::abs(p_->Stats().RatePPM));
  }
  EXPECT_LT(worst, 2.0);
}

// A delay report that moves by a little more than the step size and comes
// back has the room stepped once, not each way: what the first step got
// wrong is left to the servo. A real change the other way, twice the size,
// is still stepped out at once.
TEST_F(PlayoutTest, AReportThatMovesAndComesBackIsSteppedOnce) {
  startPaced(40 * kMs);
  p_->Reset(1);
  const int64_t p = time_.Now();
  fed_ = 0;
  runFeeding(p, p + 3 * timebase::kSecond);
  card_->biasDelay(3 * kMs);
  runFeeding(p, p + 4 * timebase::kSecond);
  card_->biasDelay(0);
  runFeeding(p, p + 7 * timebase::kSecond);
  EXPECT_EQ(count("playout stepped back onto its schedule"), 1u);
  card_->stall(-10 * kMs);
  runFeeding(p, p + 8 * timebase::kSecond);
  EXPECT_EQ(count("playout stepped back onto its schedule"), 2u);
}

// A card that ran dry plays everything after it late by as long as it was
// dry; at the clamp the servo would need a hundred seconds for 30 ms. The
// room is back on its schedule within the servo's window instead, and a
// small error is still left to the servo.
TEST_F(PlayoutTest, ACardThatRanDryIsSteppedBackOntoTheSchedule) {
  struct Case {
    int64_t stall;
    bool stepped;
  } cases[] = {{30 * kMs, true}, {-5 * kMs, true}, {1 * kMs, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stall);
    startPaced(40 * kMs);
    p_->Reset(1);
    const int64_t p = time_.Now();
    fed_ = 0;
    runFeeding(p, p + 3 * timebase::kSecond);
    const size_t before = count("playout stepped back onto its schedule");
    card_->stall(c.stall);
    runFeeding(p, p + 6 * timebase::kSecond);
    // Frame 260 is due 5.5 s in.
    auto heard = card_->firstHeard(260);
    ASSERT_TRUE(heard);
    const double off = static_cast<double>(*heard - (p + 260 * 20 * kMs + 300 * kMs));
    if (c.stepped) {
      EXPECT_NEAR(off, 0, 2 * kSampleNs);
    }
    EXPECT_EQ(count("playout stepped back onto its schedule") - before, c.stepped ? 1u : 0u);
    p_->Close();
    p_.reset();
  }
}

// Through a pipe and a player tool the phase is known only up to a constant,
// and what the chain holds shifts in whole frames now and then. Such a shift
// is taken as the new reference, not chased with a rate held at the clamp.
TEST_F(PlayoutTest, AToolOutputThatHoldsMoreKeepsItsRate) {
  startPaced(40 * kMs, 0, false);
  p_->Reset(1);
  const int64_t p = time_.Now();
  fed_ = 0;
  runFeeding(p, p + 6 * timebase::kSecond);  // reference taken, rate held
  const double rate = p_->Stats().RatePPM;
  card_->stall(60 * kMs);
  runFeeding(p, p + 16 * timebase::kSecond);
  EXPECT_NEAR(p_->Stats().RatePPM, rate, 20);
  EXPECT_EQ(count("output latency changed; phase reference taken anew"), 1u);
  EXPECT_EQ(count("held at its clamp"), 0u);
}

// A tool output is observed when its write returns, and a busy machine
// returns it late by its own wake-up delay: only the least-late writes show
// where the output is. Load while the reference is taken (every process of a
// node starting at once) must not stay as an offset of the room, and neither
// must the phase a crystal walks off by while the ratio is held for
// acquisition: the room keeps the phase it was primed at.
TEST_F(PlayoutTest, AToolOutputKeepsThePhaseItWasPrimedAt) {
  struct Case {
    bool loaded;
    double masterRate;  // of the clock estimate against the card's crystal
  } cases[] = {{false, 0}, {true, 0}, {false, 150e-6}, {false, -150e-6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loaded << " " << c.masterRate);
    clock_.setRate(c.masterRate);
    startPaced(40 * kMs, 0, false);
    const int64_t p = time_.Now();
    std::mt19937 rng(11);
    // Most writes late by up to 4 ms for the first 4 s (settling and
    // acquisition), then by at most 50 us.
    card_->lateReturns([this, p, &c, &rng] {
      const bool busy = c.loaded && time_.Now() < p + 4 * timebase::kSecond &&
                        std::uniform_real_distribution<>(0, 1)(rng) < 0.7;
      return static_cast<int64_t>(
          std::uniform_real_distribution<>(0, busy ? 4 * kMs : 50 * timebase::kMicrosecond)(rng));
    });
    p_->Reset(1);
    fed_ = 0;
    runFeeding(p, p + 10 * timebase::kSecond);
    // Frame 450 is due 9.3 s in.
    auto heard = card_->firstHeard(450);
    ASSERT_TRUE(heard);
    const int64_t due = *clock_.MasterToLocal(p + 450 * 20 * kMs + 300 * kMs);
    EXPECT_NEAR(static_cast<double>(*heard - due), 0, 200 * timebase::kMicrosecond);
    EXPECT_EQ(count("phase reference taken anew"), 0u);
    p_->Close();
    p_.reset();
  }
}

// Load that returns writes late by more than the step size for a burst is no
// change of what the tool holds, nor is one reading of the clock that makes
// one write look early; a frame more that the tool does hold still is.
TEST_F(PlayoutTest, ALoadBurstIsNoLatencyChangeOfAToolOutput) {
  struct Case {
    int64_t burstNs;   // every write of 300 ms late by this much
    int64_t stallNs;   // the tool holds this much more from then on
    int64_t glitchNs;  // one clock reading behind by this much
    size_t rebased;
  } cases[] = {{3 * kMs, 0, 0, 0}, {0, 20 * kMs, 0, 1}, {0, 0, 5 * kMs, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.burstNs << " " << c.stallNs << " " << c.glitchNs);
    startPaced(40 * kMs, 0, false);
    const int64_t p = time_.Now();
    const int64_t burst = p + 6 * timebase::kSecond;
    card_->lateReturns([this, burst, c] {
      const int64_t t = time_.Now();
      return t >= burst && t < burst + 300 * kMs ? c.burstNs : 0;
    });
    const size_t before = count("output latency changed; phase reference taken anew");
    p_->Reset(1);
    fed_ = 0;
    runFeeding(p, burst);  // reference taken, rate held
    if (c.stallNs) card_->stall(c.stallNs);
    clock_.behindOnce = c.glitchNs;
    runFeeding(p, p + 10 * timebase::kSecond);
    EXPECT_EQ(count("output latency changed; phase reference taken anew") - before, c.rebased);
    EXPECT_EQ(count("held at its clamp"), 0u);
    // Frame 450 is due 9.3 s in, and heard as late as the tool holds more.
    auto heard = card_->firstHeard(450);
    ASSERT_TRUE(heard);
    EXPECT_NEAR(static_cast<double>(*heard - (p + 450 * 20 * kMs + 300 * kMs)),
                static_cast<double>(c.stallNs), 200 * timebase::kMicrosecond);
    p_->Close();
    p_.reset();
  }
}

TEST_F(PlayoutTest, FirstSampleOnASwappedOutputPlaysAtItsDeadline) {
  startPaced(40 * kMs);
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 1, 40, p);
  runUntil(p + 500 * kMs);  // playing frame 10 or so
  auto fresh = std::make_shared<PacedCard>(time_, 60 * kMs);
  p_->SwapBackend(fresh);
  runUntil(p + 1000 * kMs);
  auto heard = fresh->firstSound();
  ASSERT_TRUE(heard);
  // The anchor stays: frame n is due at p + n × 20 ms + 300 ms.
  const int64_t deadline = p + heard->second * 20 * kMs + 300 * kMs;
  EXPECT_NEAR(static_cast<double>(heard->first - deadline), 0, kSampleNs) << heard->second;
}

// A missing frame stops being worth waiting for once its deadline less the
// device's lead (its buffer and two frame periods, plus the margin before
// the device runs dry) has passed, and once its slot has been played.
TEST_F(PlayoutTest, ExpiredFramesAreThoseThatCanNoLongerPlay) {
  startPaced(40 * kMs);
  EXPECT_FALSE(p_->Expired(1, 0));  // not armed
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 1, 5, p);  // frame n due at p + n × 20 ms + 300 ms
  EXPECT_FALSE(p_->Expired(1, 8)) << "not primed yet";
  runUntil(p + 330 * kMs);
  // Frame 8 is due at p + 460 ms; the lead is 40 + 40 + 10 ms.
  EXPECT_FALSE(p_->Expired(1, 8));
  // A reader that asks again only 75 ms later must give it up now: by then
  // the frames behind it would come too late.
  EXPECT_FALSE(p_->Expired(1, 8, 39 * kMs));
  EXPECT_TRUE(p_->Expired(1, 8, 40 * kMs));
  EXPECT_FALSE(p_->Expired(2, 0)) << "another session";
  runUntil(p + 369 * kMs);
  EXPECT_FALSE(p_->Expired(1, 8));
  runUntil(p + 370 * kMs);
  EXPECT_TRUE(p_->Expired(1, 8));
  EXPECT_TRUE(p_->Expired(1, 2)) << "its slot has been played";
  EXPECT_FALSE(p_->Expired(1, 20));
}

TEST_F(PlayoutTest, SwapBackendPrimesTheNewOutput) {
  start(0);
  p_->Reset(1);
  const int64_t p = time_.Now();
  for (int i = 0; i < 3; i++)
    p_->Push(1, i, p + i * 20 * kMs, frameOf(static_cast<int16_t>(i + 1)));
  runUntil(p + 400 * kMs);
  auto old = out_;
  const size_t oldWrites = old->writes().size();
  auto fresh = std::make_shared<RecordingSink>(time_, 40 * kMs);
  p_->SwapBackend(fresh);
  EXPECT_TRUE(old->closed.load());
  EXPECT_EQ(count("output backend swapped"), 1u);
  // The anchor stays: frames 10 to 12 are due 500 to 540 ms after p, and the
  // new device, 40 ms deep, is primed with two frames of silence first.
  for (int i = 10; i < 13; i++)
    p_->Push(1, i, p + i * 20 * kMs, frameOf(static_cast<int16_t>(i)));
  runUntil(p + 1000 * kMs);
  auto w = fresh->writes();
  ASSERT_GE(w.size(), 3u);
  EXPECT_TRUE(w[0].silent && w[1].silent);
  bool heard = false;
  for (const auto& x : w)
    heard = heard || !x.silent;  // frames 10 to 12 are the only sound
  EXPECT_TRUE(heard);
  EXPECT_EQ(old->writes().size(), oldWrites);
}

// Swapping the output closes the old one under the write in flight, which
// then fails: that is no failing backend.
TEST_F(PlayoutTest, SwappingOutAnOutputUnderAWriteIsNoFailure) {
  start(0);
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 0, 2, p);
  runUntil(p + 400 * kMs);  // primed and playing
  const size_t before = out_->writes().size();
  out_->block = true;
  pushRange(1, 100, 102, p);  // well ahead: the loop writes at once and blocks
  out_->waitWrites(before + 1);
  auto fresh = std::make_shared<RecordingSink>(time_, 0);
  p_->SwapBackend(fresh);
  EXPECT_TRUE(out_->closed.load());
  runUntil(p + 1000 * kMs);
  EXPECT_FALSE(fresh->writes().empty()) << "the new output plays";
  EXPECT_EQ(count("backend write failed"), 0u) << log();
}

TEST_F(PlayoutTest, TestTone) {
  start(0);
  p_->Reset(1);
  auto busy = p_->TestTone(0);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(ErrBusy));
  p_->Disarm();
  ASSERT_TRUE(p_->TestTone(0));
  out_->waitWrites(50);
  p_->Close();
  auto w = out_->writes();
  ASSERT_EQ(w.size(), 50u);
  EXPECT_EQ(w[0].first, 0);  // sin(0)
  // A 440 Hz sine at a quarter of full scale on both channels: 8.8 periods
  // a frame, so 17 or 18 sign changes, and 880 over the second.
  int changes = 0;
  for (const auto& r : w) {
    EXPECT_NEAR(r.peak, 8191, 40);
    EXPECT_GE(r.signChanges, 16);
    EXPECT_LE(r.signChanges, 18);
    EXPECT_TRUE(r.channelsEqual);
    changes += r.signChanges;
  }
  EXPECT_NEAR(changes, 880, 50);
  EXPECT_EQ(count("msg=\"test tone\" comp=sink ms=1000"), 1u);
}

TEST_F(PlayoutTest, StalledWriteIsInterrupted) {
  start(0);
  p_->Reset(1);
  const int64_t p = time_.Now();
  for (int i = 0; i < 3; i++)
    p_->Push(1, i, p + i * 20 * kMs, frameOf(1));
  runUntil(p + 400 * kMs);  // primed and playing
  const size_t before = out_->writes().size();
  out_->block = true;
  // Frames well ahead: the loop plays at once and hangs in the device write.
  for (int i = 100; i < 103; i++)
    p_->Push(1, i, p + i * 20 * kMs, frameOf(1));
  out_->waitWrites(before + 1);
  // The watchdog (threshold 500 ms, checking every 250 ms) interrupts the
  // write once it has lasted over 500 ms.
  idleThreads_ = 1;
  runUntil(p + 900 * kMs);
  EXPECT_EQ(out_->interrupts.load(), 0);
  runUntil(p + 1200 * kMs);
  EXPECT_GE(out_->interrupts.load(), 1);
  EXPECT_GE(count("device write stalled; interrupting"), 1u);
  out_->block = false;
  out_->Interrupt();
}

// A card whose write can stall: stopped under a write (the watchdog's
// interrupt) it counts a failure, as a card counts an xrun; its own close
// ends the write as no failure. Discard, with hold off, just takes frames.
class StallingCard : public device::Sink, public device::Interrupter, public device::StatsReporter {
 public:
  errs::Status Write(std::span<const uint8_t>) override {
    std::unique_lock lock(mu_);
    if (closed_) return errs::Fail(errs::Error("card: closed"));
    inWrite_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || stopped_ || closed_; });
    inWrite_ = false;
    if (closed_) return errs::Fail(errs::Error("card: closed"));
    if (std::exchange(stopped_, false)) {
      failures_++;
      return errs::Fail(errs::Error("card: stopped under a write"));
    }
    return {};
  }
  errs::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void Interrupt() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  device::DeviceStats DeviceStats() override {
    std::lock_guard lock(mu_);
    device::DeviceStats st;
    st.Kind = "card";
    st.WriteErrors = st.Underruns = failures_;
    return st;
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool awaitWriteInFlight() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inWrite_; });
  }
  uint64_t failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool inWrite_ = false;
  bool stopped_ = false;
  bool closed_ = false;
  uint64_t failures_ = 0;
};

// Shutting down during playback ends the write in flight without taking it
// for a failing output: nothing counted on the card, no rotation to another
// output, no reopening, no "backend write failed".
TEST_F(PlayoutTest, CloseDuringAWriteIsNoDeviceFailure) {
  device::Registry reg(time_);
  std::atomic<int> opens{0};
  std::shared_ptr<StallingCard> card;
  reg.Register("card", [&](const std::string&, logging::Logger) {
    card = std::make_shared<StallingCard>();
    opens++;
    return errs::Result<std::shared_ptr<device::Sink>>(card);
  });
  auto logger = logging::Logger(logging::Level::Debug, [this](std::string_view s) {
    std::lock_guard lock(logMu_);
    log_ += s;
  });
  auto chain =
      std::make_shared<device::Resilient>(reg, std::vector{device::Candidate::Make("card", "")},
                                          std::make_shared<StallingCard>(), time_, logger);
  startWith(chain);
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 0, 2, p);
  runUntil(p + 400 * kMs);  // primed and playing
  ASSERT_EQ(opens.load(), 1);
  card->hold();
  pushRange(1, 100, 102, p);  // well ahead: the loop writes at once and stalls
  ASSERT_TRUE(card->awaitWriteInFlight());
  p_->Close();
  EXPECT_EQ(card->failures(), 0u);
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(chain->DeviceStats().Rotations, 1u) << "only the first open";
  EXPECT_EQ(count("rotating"), 0u) << log();
  EXPECT_EQ(count("backend write failed"), 0u) << log();
}

// A disarm's flush runs on the loop thread between writes, never on a write
// in flight (a device fails such a write), and outside the playout's lock,
// so a slow flush does not hold up the receiver asking Expired.
TEST_F(PlayoutTest, DisarmFlushesBetweenWritesAndOutsideTheLock) {
  auto dev = std::make_shared<GatedSink>();
  startWith(dev);
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 0, 2, p);
  runUntil(p + 400 * kMs);  // primed and playing
  ASSERT_GT(dev->get(dev->entered_), 2);

  dev->set(dev->holdWrites_, true);
  const int before = dev->get(dev->entered_);
  pushRange(1, 100, 102, p);  // well ahead: the loop writes at once and blocks
  ASSERT_TRUE(dev->waitFor([&] { return dev->entered_ > before && dev->inWrite_ > 0; }));
  p_->Disarm();
  dev->set(dev->holdWrites_, false);
  ASSERT_TRUE(dev->waitFor([&] { return dev->flushes_ == 1; }));
  EXPECT_EQ(dev->get(dev->flushDuringWrite_), 0);

  p_->Reset(2);
  pushRange(2, 0, 2, time_.Now());
  runUntil(time_.Now() + 400 * kMs);
  dev->set(dev->holdFlush_, true);
  std::thread disarm([&] { p_->Disarm(); });
  ASSERT_TRUE(dev->waitFor([&] { return dev->flushes_ == 2; }));
  auto expired = std::async(std::launch::async, [&] { return p_->Expired(2, 0); });
  EXPECT_EQ(expired.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Expired waited for the flush";
  dev->set(dev->holdFlush_, false);
  disarm.join();
  expired.get();
}

// Nothing the playout logs is written while it holds its lock: a slow log
// sink would hold up the receiver and the device writes.
TEST_F(PlayoutTest, LogsOutsideItsLock) {
  start(0);
  probeLocks_ = true;
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 0, 59, p);
  runUntil(p + 1800 * kMs);  // plays, logs its stats, then runs dry
  p_->SetDelayOffset(10 * kMs);
  p_->SetEqualizeDelay(20 * kMs);
  p_->Disarm();
  p_->Reset(2);
  runUntil(time_.Now() + 4200 * kMs);  // starves twice
  for (const char* msg : {"session armed", "msg=stats", "playout underrun", "delay offset changed",
                          "equalize delay changed", "playout disarmed", "requesting RESTART",
                          "still starved after RESTART"})
    EXPECT_GE(count(msg), 1u) << msg;
  std::lock_guard lock(probeMu_);
  EXPECT_EQ(heldWhileLogging_, "");
}

// The tone and a session that arms while a tone's write is still in the
// device ramp their gains on different threads: each has its own stage (the
// thread sanitizer sees a shared one).
TEST_F(PlayoutTest, ToneAndSessionRampTheirOwnGain) {
  auto dev = std::make_shared<GatedSink>();
  dev->holdFirst_ = true;
  startWith(dev);
  p_->SetGain(0.5);
  ASSERT_TRUE(p_->TestTone(timebase::kSecond));
  // The tone's first frame is in the device. Watched without a lock, so the
  // test orders nothing between the two threads.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dev->entered_.load(std::memory_order_relaxed) < 1 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(dev->entered_.load(std::memory_order_relaxed), 1);
  p_->Reset(1);
  const int64_t p = time_.Now();
  pushRange(1, 0, 9, p);
  runUntil(p + 500 * kMs);
  EXPECT_GE(p_->Stats().Played, 5u);
  dev->releaseFirst();
}

}  // namespace
}  // namespace velmora::sink
