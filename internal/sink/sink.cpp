#include "internal/sink/sink.h"

#include <algorithm>
#include <cmath>

namespace velmora::sink {

namespace {

constexpr int64_t kMs = timebase::kMillisecond;
constexpr int64_t kClockPollNs = 5 * kMs;
constexpr double kMinInputSamples = 970;  // kept ahead of the read position
// A phase error this large is stepped out rather than slewed: at the clamp
// it would take seven seconds.
constexpr int64_t kStepNs = 2 * timebase::kMillisecond;
constexpr int kStepRun = 5;  // writes in a row
// For this long after a step, one against it needs twice the size: a delay
// report that moves by the step size and back would otherwise have the room
// jump each way, and the error left by the first jump is the servo's to
// remove. A step the same way is not held up: the card running dry again.
constexpr int64_t kStepQuietNs = 10 * timebase::kSecond;
// How long before a playing device would run dry a missing frame is given up
// and played as silence.
constexpr int64_t kSilenceMarginNs = 10 * kMs;
// How much earlier than its lead a device with a buffer is primed.
constexpr int64_t kPrimeEarlyNs = 5 * kMs;
// A servo held at its clamp this long is not converging: it is told once.
constexpr int64_t kClampWarnNs = 5 * timebase::kSecond;

int64_t clampNs(int64_t v, int64_t lo, int64_t hi) {
  return std::clamp(v, lo, hi);
}

}  // namespace

Playout::Caps Playout::queryCaps(const std::shared_ptr<device::Sink>& out) {
  return Caps{device::Query<device::DelayReporter>(out),
              device::Query<device::LatencyReporter>(out), device::Query<device::Flusher>(out),
              device::Query<device::Interrupter>(out), device::Query<device::Preparer>(out)};
}

Playout::Playout(PlayoutConfig cfg)
    : now_(cfg.Now ? *cfg.Now : *(ownedTime_ = std::make_unique<timebase::RealTime>())),
      clock_(cfg.Clock),
      log_(cfg.Log.With({"comp", "sink"})),
      restart_(std::move(cfg.Restart)),
      watchdogNs_(cfg.WatchdogNs > 0 ? cfg.WatchdogNs : 2 * timebase::kSecond),
      gain_(std::clamp(cfg.Volume, 0.0, 1.0)),
      channel_(cfg.Channel),
      toneGain_(std::clamp(cfg.Volume, 0.0, 1.0)),
      jb_(cfg.JitterCap > 0 ? cfg.JitterCap : 256),
      servo_([&] {
        servoConfig s = cfg.Servo;
        if (s.Kp <= 0) return lockingServo();
        if (s.N <= 0) s.N = 64;
        return s;
      }()),
      out_(std::move(cfg.Out)),
      bufferNs_(static_cast<int64_t>(cfg.BufferMs > 0 ? cfg.BufferMs : 300) * kMs),
      delayOffsetNs_(clampNs(static_cast<int64_t>(cfg.DelayMs) * kMs, -500 * kMs, 500 * kMs)),
      silence_(kFrameBytes, 0),
      frame_(kFrameBytes, 0) {
  caps_ = queryCaps(out_);
  if (caps_.latency) deviceLatencyNs_ = std::max<int64_t>(0, caps_.latency->ConfiguredLatencyNs());
  lastPkt_ = now_.Now();
  loopThread_ = std::jthread([this](std::stop_token st) { loop(st); });
  watchdogThread_ = std::jthread([this](std::stop_token st) { writeWatchdog(st); });
}

Playout::~Playout() {
  Close();
}

void Playout::post() {
  std::lock_guard lock(wakeMu_);
  wakePending_ = true;
  wakeSource_.request_stop();
}

void Playout::waitWake(int64_t deadline, std::stop_token stop) {
  std::stop_source woken;
  {
    std::lock_guard lock(wakeMu_);
    if (wakePending_) {
      wakePending_ = false;
      return;
    }
    wakeSource_ = woken;
  }
  std::stop_callback onStop(stop, [&woken] { woken.request_stop(); });
  now_.SleepUntil(deadline, woken.get_token());
  std::lock_guard lock(wakeMu_);
  wakePending_ = false;
}

void Playout::Push(uint32_t gen, uint64_t seq, int64_t ptsMaster,
                   std::span<const uint8_t> payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (gen != gen_ || !armed_) {
      stats_.StaleGen++;
      return;
    }
    if (!originSet_) {
      originSeq_ = seq;
      originPTS_ = ptsMaster;
      originSet_ = true;
      jb_.setOrigin(seq);
    }
    if (jb_.insert(seq, ptsMaster, payload)) {
      lastPkt_ = now_.Now();
    } else {
      stats_.LateDrop++;
    }
    stats_.Buffered = jb_.len();
  }
  post();
}

void Playout::Reset(uint32_t gen) {
  int64_t bufferMs = 0;
  int64_t delayOffsetMs = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    jb_.reset();
    servo_.reset();
    rs_.reset();
    gen_ = gen;
    stats_.Played = stats_.Silence = stats_.LateDrop = stats_.StaleGen = 0;
    stats_.RatePPM = 0;
    stats_.PhaseErrNs = 0;
    stats_.Calibrated = false;
    stats_.Buffered = 0;
    dacPrimed_ = false;
    fedAnchorPTS_ = 0;
    fedAnchorCon_ = 0;
    restartHit_ = false;
    originSet_ = false;
    armed_ = true;
    epoch_++;
    lastPkt_ = now_.Now();
    bufferMs = bufferNs_ / kMs;
    delayOffsetMs = delayOffsetNs_ / kMs;
  }
  log_.Info("session armed",
            {{"gen", gen}, {"bufferMs", bufferMs}, {"delayOffsetMs", delayOffsetMs}});
  post();
}

void Playout::disarmLocked() {
  armed_ = false;
  dacPrimed_ = false;
  epoch_++;
  jb_.reset();
  servo_.reset();
  rs_.reset();
  stats_.Buffered = 0;
  flushPending_ = caps_.flush != nullptr;
}

bool Playout::flushIfPending(std::unique_lock<std::mutex>& lock) {
  if (!flushPending_) return false;
  flushPending_ = false;
  std::shared_ptr<device::Flusher> flush = caps_.flush;
  lock.unlock();
  if (flush) flush->Flush();
  lock.lock();
  return true;
}

void Playout::Disarm() {
  uint32_t gen;
  {
    std::lock_guard lock(mu_);
    if (!armed_ || closed_) return;
    disarmLocked();
    gen = gen_;
  }
  log_.Info("playout disarmed (session ended)", {{"gen", gen}});
  post();
}

std::pair<uint32_t, bool> Playout::ArmedGen() {
  std::lock_guard lock(mu_);
  return {gen_, armed_};
}

void Playout::SetGain(double volume) {
  if (volume == gain_.currentTarget()) return;
  gain_.setTarget(std::clamp(volume, 0.0, 1.0));
  toneGain_.setTarget(std::clamp(volume, 0.0, 1.0));
  log_.Info("gain changed", {{"volume", volume}});
}

void Playout::SetChannel(const std::string& text) {
  const std::string before = channel_.current();
  channel_.set(text);
  if (channel_.current() != before) log_.Info("channel changed", {{"channel", channel_.current()}});
}

void Playout::reanchorLocked() {
  jb_.reset();
  originSet_ = false;
  dacPrimed_ = false;
  epoch_++;
  // What the resampler still holds belongs to the old schedule: kept, it
  // would play before the new anchor's first sample and make it late while
  // the consumed count took it for new audio.
  rs_.reset();
  servo_.rebase();
  stats_.Buffered = 0;
}

void Playout::SetDelayOffset(int64_t ns) {
  std::function<void()> restart;
  int64_t offsetMs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    delayOffsetNs_ = clampNs(ns, -500 * kMs, 500 * kMs);
    reanchorLocked();
    offsetMs = delayOffsetNs_ / kMs;
    restart = restart_;
  }
  log_.Info("delay offset changed; re-anchoring",
            {{"delayOffsetMs", offsetMs}, {"willRestart", restart != nullptr}});
  if (restart) restart();
  post();
}

void Playout::SetEqualizeDelay(int64_t ns) {
  std::function<void()> restart;
  {
    std::lock_guard lock(mu_);
    const int64_t v = clampNs(ns, 0, 500 * kMs);
    if (closed_ || v == equalizeDelayNs_) return;
    equalizeDelayNs_ = v;
    reanchorLocked();
    restart = restart_;
  }
  log_.Info("equalize delay changed; re-anchoring",
            {{"equalizeMs", clampNs(ns, 0, 500 * kMs) / kMs}, {"willRestart", restart != nullptr}});
  if (restart) restart();
  post();
}

void Playout::SwapBackend(std::shared_ptr<device::Sink> out) {
  if (!out) return;
  std::shared_ptr<device::Sink> old;
  bool swapped = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      old = std::move(out);
    } else {
      old = std::exchange(out_, std::move(out));
      caps_ = queryCaps(out_);
      deviceLatencyNs_ =
          caps_.latency ? std::max<int64_t>(0, caps_.latency->ConfiguredLatencyNs()) : 0;
      dacPrimed_ = false;
      epoch_++;
      // The anchor stays, but input already taken from the jitter buffer was
      // meant for the old device: the new one starts at the next frame's
      // deadline. Its crystal is another one, so the rate is found anew.
      rs_.reset();
      servo_.reset();
      swapped = true;
    }
  }
  if (old) old->Close();
  if (swapped) {
    log_.Info("output backend swapped");
    post();
  }
}

bool Playout::PreferOutputDevice(const std::string& device) {
  std::shared_ptr<device::Sink> out;
  {
    std::lock_guard lock(mu_);
    out = out_;
  }
  auto selector = device::Query<device::DeviceSelector>(out);
  return selector && selector->SetPreferred(device);
}

contracts::SinkStats Playout::Stats() {
  contracts::SinkStats s;
  std::shared_ptr<device::Sink> out;
  {
    std::lock_guard lock(mu_);
    s = stats_;
    s.Buffered = jb_.len();
    s.RatePPM = servo_.ratePPM();
    auto [injected, dropped] = rs_.sampleStats();
    s.SamplesInjected = static_cast<uint64_t>(injected);
    s.SamplesDropped = static_cast<uint64_t>(dropped);
    out = out_;
  }
  if (auto reporter = device::Query<device::StatsReporter>(out)) {
    device::DeviceStats ds = reporter->DeviceStats();
    if (ds.QueueValid) s.DeviceDelayNs = ds.QueueNs;
  }
  s.Synced = clock_->MasterNow().has_value();
  return s;
}

bool Playout::believableLocked(int64_t reportedNs) const {
  // A device cannot hold more than the schedule puts ahead of a deadline
  // (buffer, equalisation, the most negative offset) plus its own latency:
  // anything else is a glitch of the driver, and taken as a phase it would
  // throw the servo to its clamp for as long as the averaging window
  // remembers it.
  const int64_t most = bufferNs_ + equalizeDelayNs_ + 500 * kMs + deviceLatencyNs_;
  return reportedNs >= 0 && reportedNs <= most;
}

std::optional<int64_t> Playout::phaseLocked(int64_t t, int64_t heldNs) const {
  const std::optional<contracts::ClockReading> r = clock_->ReadAt(t);
  if (!r) return std::nullopt;
  return phaseAtLocked(r->masterNs, heldNs);
}

int64_t Playout::phaseAtLocked(int64_t masterNs, int64_t heldNs) const {
  // The next input sample becomes audible once the device has played what
  // it holds: its reported delay, read at the same instant as the master
  // time, so that however late this thread woke up the two agree.
  const double consumed = rs_.consumedSamples() - fedAnchorCon_;
  return fedAnchorPTS_ + static_cast<int64_t>(std::floor(1e9 * consumed / 48000)) + bufferNs_ +
         equalizeDelayNs_ - heldNs - masterNs - delayOffsetNs_;
}

std::optional<int64_t> Playout::deadlineLocked(uint64_t seq) const {
  const int64_t master = originPTS_ + static_cast<int64_t>(seq - originSeq_) * kFrameNs +
                         bufferNs_ + equalizeDelayNs_ - delayOffsetNs_;
  return clock_->MasterToLocal(master);
}

bool Playout::Expired(uint32_t gen, uint64_t seq, int64_t aheadNs) {
  std::lock_guard lock(mu_);
  if (closed_ || !armed_ || gen != gen_ || !originSet_ || !jb_.hasOrigin()) return false;
  if (seq < jb_.nextSeq()) return true;  // its slot has been played
  if (!dacPrimed_) return false;
  const std::optional<int64_t> d = deadlineLocked(seq);
  if (!d) return false;
  // A frame enters the device about its latency before its deadline; by
  // then it must have been handed over, with a frame period to spare for the
  // frames that follow it to come through.
  const int64_t held =
      stats_.DeviceDelayNs > 0 && caps_.delay ? stats_.DeviceDelayNs : deviceLatencyNs_;
  return now_.Now() + std::max<int64_t>(0, aheadNs) >= *d - held - 2 * kFrameNs - kSilenceMarginNs;
}

std::function<void()> Playout::checkStarvation() {
  if (!armed_) return nullptr;
  const int64_t t = now_.Now();
  if (t - lastPkt_ < watchdogNs_) return nullptr;
  if (!restartHit_) {
    restartHit_ = true;
    lastPkt_ = t;
    notes_.starved = true;
    return restart_;
  }
  disarmLocked();
  notes_.stillStarved = true;
  return nullptr;
}

void Playout::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!closed_ && !stop.stop_requested()) {
    if (flushIfPending(lock)) continue;
    std::function<void()> restart = checkStarvation();
    if (!armed_ || !jb_.hasPending()) {
      int64_t until = now_.Now() + watchdogNs_;
      // A playing device must not run dry while the next frame is late: the
      // device would fall behind the master's timeline by the gap and stay
      // there. The missing frame plays as silence in its own slot (and is
      // dropped as late if it comes) once what the resampler holds would no
      // longer keep the device full: waiting longer would only drain the
      // device, and a wake-up a little late would then underrun it.
      if (armed_ && dacPrimed_ && jb_.hasOrigin() && !restart) {
        if (auto d = deadlineLocked(jb_.nextSeq())) {
          const auto inputNs = static_cast<int64_t>(rs_.inputAvail() * 1e9 / 48000);
          const int64_t due =
              *d - std::max(kFrameNs, inputNs) - deviceLatencyNs_ - kSilenceMarginNs;
          if (due <= now_.Now()) {
            playOne(lock);
            continue;
          }
          until = std::min(until, due);
        }
      }
      Notes notes = std::exchange(notes_, {});
      lock.unlock();
      tell(notes);
      if (restart) restart();
      waitWake(until, stop);
      lock.lock();
      continue;
    }
    if (restart) {
      Notes notes = std::exchange(notes_, {});
      lock.unlock();
      tell(notes);
      restart();
      lock.lock();
      continue;
    }
    // An output that opens on its first write (the resilient chain) knows
    // its latency only then: primed for none, a player tool's room would be
    // heard its whole pipeline later than its schedule, for good, as nothing
    // measures that offset later. It opens once audio comes (not while a
    // session merely waits, holding a sound card), while the frames wait
    // out the buffer: a tool just started is slow to read its first frame,
    // and the room would start that much late.
    if (!dacPrimed_ && caps_.prepare) {
      const std::shared_ptr<device::Preparer> prepare = caps_.prepare;
      const uint64_t epoch = epoch_;
      lock.unlock();
      prepare->Prepare();
      lock.lock();
      if (epoch_ != epoch) continue;
      if (caps_.latency) {
        if (int64_t l = caps_.latency->ConfiguredLatencyNs(); l > 0) deviceLatencyNs_ = l;
      }
    }
    if (!clock_->MasterNow()) {
      lock.unlock();
      now_.SleepUntil(now_.Now() + kClockPollNs, stop);
      lock.lock();
      continue;
    }
    if (dacPrimed_) {
      playOne(lock);
    } else {
      prime(lock, stop);
    }
  }
}

void Playout::prime(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  // Frames whose moment has passed cannot be primed for. The one a priming
  // waited for is the exception: an output without latency is primed at the
  // deadline itself, and a wake-up comes a little after it.
  std::optional<int64_t> deadline;
  while (jb_.hasPending()) {
    deadline = deadlineLocked(jb_.nextSeq());
    if (!deadline) {
      lock.unlock();
      now_.SleepUntil(now_.Now() + kClockPollNs, stop);
      lock.lock();
      return;
    }
    if (*deadline >= now_.Now() || primeWait_ == std::pair{epoch_, jb_.nextSeq()}) break;
    if (jb_.pop([](const slot&) {})) stats_.LateDrop++;
    jb_.advance();
    deadline.reset();
  }
  if (!deadline) return;

  const uint64_t epoch = epoch_;
  const int64_t latency = deviceLatencyNs_;
  // Enough silence to fill the device's buffer, so that the first real frame
  // becomes audible at its deadline. A buffer shallower than the two frames
  // always written takes them over a longer lead, or the first frame would
  // be heard late by the difference.
  const int64_t k = std::max<int64_t>(2, latency / kFrameNs);
  const int64_t lead = latency > 0 ? std::max(latency, k * kFrameNs) : 0;
  // A device with a buffer is primed a little early: a wake-up that comes
  // late by less than this still has its first sample on time (the input
  // starts behind more silence) instead of skipping the first milliseconds
  // of the stream, which a busy machine did for every room now and then.
  const int64_t early = lead > 0 ? kPrimeEarlyNs : 0;
  if (now_.Now() < *deadline - lead - early) {
    // Any change of session, anchor or output wakes the wait, and the next
    // turn primes for what holds then.
    primeWait_ = std::pair{epoch, jb_.nextSeq()};
    lock.unlock();
    waitWake(*deadline - lead - early, stop);
    lock.lock();
    return;
  }
  std::shared_ptr<device::Sink> out = out_;
  std::shared_ptr<device::Flusher> flush = caps_.flush;
  lock.unlock();
  const int64_t lateNs = now_.Now() - (*deadline - lead);  // how late this wake-up came
  bool changed = false;
  for (int64_t i = 0; i < k && !changed; i++) {
    {
      std::lock_guard check(mu_);
      changed = closed_ || epoch_ != epoch;
    }
    if (!changed) (void)out->Write(silence_);
  }
  lock.lock();
  if (closed_) return;
  if (epoch_ != epoch) {
    // The silence was for a schedule that no longer holds; a device that
    // can drop it starts the next priming empty. The same output only: a
    // swapped-in one never saw it.
    if (flush && out == out_) {
      lock.unlock();
      flush->Flush();
      lock.lock();
    }
    return;
  }
  if (!jb_.hasPending()) return;
  if (caps_.latency) {
    if (int64_t l = caps_.latency->ConfiguredLatencyNs(); l > 0) deviceLatencyNs_ = l;
  }
  fedAnchorPTS_ = originPTS_ + static_cast<int64_t>(jb_.nextSeq() - originSeq_) * kFrameNs;
  fedAnchorCon_ = rs_.consumedSamples();
  // Whether the output reports its delay shows only once it plays: a
  // wrapper offers the capability whatever it plays on, and answers without
  // a value for an output that has none (a player tool). The servo has not
  // observed since the change that led here, so the choice costs nothing.
  std::optional<int64_t> reported;
  if (caps_.delay) reported = caps_.delay->Delay();
  const bool reports = reported.has_value();
  const int64_t held = reported.value_or(0);
  servo_.setRelative(!reports);
  servo_.rebase();
  stepRun_ = 0;
  lastStepSign_ = 0;
  // The silence went in as late as this thread woke up, and on a busy
  // machine that is a millisecond or more after its moment: the first
  // sample would be heard that much late, and the servo would spend seconds
  // at its clamp pulling it in. A device that reports what it holds says
  // when the next sample is heard; the input starts that much further on
  // (or behind that much more silence), so that the sample heard then is
  // the one due then.
  // An output without reports starts playing as the silence arrives, so
  // the silence's own lateness is what the first sample would be late by.
  if (reports && believableLocked(held)) {
    if (auto e = phaseLocked(now_.Now(), held); e && std::llabs(*e) <= lead + kFrameNs) {
      rs_.shift(-static_cast<double>(*e) * 48000 / 1e9);
    }
  } else if (!reports && lead > 0 && lateNs >= -kPrimeEarlyNs && lateNs <= lead) {
    rs_.shift(static_cast<double>(lateNs) * 48000 / 1e9);
  }
  clampSince_ = 0;
  clampWarned_ = false;
  dacPrimed_ = true;
}

void Playout::playOne(std::unique_lock<std::mutex>& lock) {
  const uint32_t gen = gen_;
  while (rs_.inputAvail() <= kMinInputSamples) {
    if (jb_.hasPending()) {
      bool played = jb_.pop([&](const slot& s) {
        if (s.payload.size() == static_cast<size_t>(kFrameBytes)) {
          rs_.feed(s.payload);
        } else {
          rs_.feed(silence_);
        }
      });
      if (played) {
        stats_.Played++;
      } else {
        rs_.feed(silence_);
        stats_.Silence++;
      }
      jb_.advance();
    } else {
      // The slot of the next frame is played by silence; the frame is late
      // if it comes now.
      rs_.feed(silence_);
      stats_.Silence++;
      jb_.advance();
      const int64_t t = now_.Now();
      if (t - lastUnderrunLog_ >= timebase::kSecond) {
        lastUnderrunLog_ = t;
        notes_.underrun = true;
        notes_.buffered = jb_.len();
      }
    }
  }
  auto produced = rs_.process(servo_.currentRatio());
  std::copy(produced.begin(), produced.end(), frame_.begin());
  gain_.apply(frame_);
  channel_.apply(frame_);
  stats_.Buffered = jb_.len();
  std::shared_ptr<device::Sink> out = out_;
  Notes notes = std::exchange(notes_, {});
  lock.unlock();

  tell(notes);
  writeStartNs_.store(now_.Now());
  auto st = out->Write(frame_);
  writeStartNs_.store(0);

  lock.lock();
  if (closed_) return;
  // An output swapped out under the write was closed on purpose.
  if (!st && out == out_) {
    lock.unlock();
    log_.Warn("backend write failed", {{"err", st.error()}});
    lock.lock();
    if (closed_) return;
  }
  if (armed_ && gen_ == gen && dacPrimed_) observe();
}

void Playout::observe() {
  const int64_t t = now_.Now();
  std::optional<int64_t> reported;
  if (caps_.delay) reported = caps_.delay->Delay();
  if (caps_.latency) {
    if (int64_t l = caps_.latency->ConfiguredLatencyNs(); l > 0) deviceLatencyNs_ = l;
  }
  const bool believable = !reported || believableLocked(*reported);
  if (reported && believable) stats_.DeviceDelayNs = *reported;
  // The phase is measured against one reference for the whole session: a
  // turn without a report (or with an unbelievable one) on an output that
  // reports is skipped rather than measured against the configured latency,
  // whose difference to the real delay would show as a jump of phase.
  const bool measurable = servo_.relative() || (reported && believable);
  // Without reports the configured latency stands in (and the servo steers
  // on changes only).
  // The master time and the estimate's rate come from one reading: taken
  // from separate conversions, a reply landing between them would show as
  // a rate the servo then holds.
  const std::optional<contracts::ClockReading> reading = clock_->ReadAt(t);
  std::optional<int64_t> e;
  if (reading) {
    e = phaseAtLocked(reading->masterNs,
                      servo_.relative() || !reported ? deviceLatencyNs_ : *reported);
    servo_.setMasterRate(reading->rate);
  }
  const bool master = e.has_value();
  if (e && !measurable) {
    servo_.observe(0, t, false);
  } else if (e) {
    servo_.observe(*e, t, true);
    // An error the clamp would take many seconds to remove did not build up
    // at the crystal's pace: the device ran dry, or the clock estimate
    // moved, and the room already sounds off. Once it has held for a few
    // writes (so it is no glitch of a report, and the servo has barely
    // moved on it) it is stepped out at once by skipping input, or by
    // playing silence, and the servo measures the rate anew. On an output
    // without delay reports such a step is the pipe and the tool holding
    // another frame or two (the write returns when the tool reads, and
    // how much it holds then shifts in whole frames): the absolute phase
    // is unknown there anyway, so the phase it has now becomes the
    // reference, instead of a rate held at the clamp to chase it. There
    // the change is read on the least-late writes the servo steers on: a
    // burst of load that returns every write late is no step, and a frame
    // more held shows once the writes before it have left that window.
    const int64_t change = servo_.observedNs() - servo_.referenceNs();
    const bool quiet = lastStepSign_ != 0 && t - lastStepAt_ < kStepQuietNs;
    const int64_t up = quiet && lastStepSign_ < 0 ? 2 * kStepNs : kStepNs;
    const int64_t down = quiet && lastStepSign_ > 0 ? 2 * kStepNs : kStepNs;
    const int sign = change >= up ? 1 : change <= -down ? -1 : 0;
    stepRun_ = sign != 0 && sign == stepSign_ ? stepRun_ + 1 : (sign != 0 ? 1 : 0);
    stepSign_ = sign;
    if (servo_.relative() && servo_.acquiring()) stepRun_ = 0;
    if (stepRun_ >= kStepRun) {
      stepRun_ = 0;
      if (!servo_.relative()) {
        rs_.jump(-static_cast<double>(*e) * 48000 / 1e9);
        lastStepAt_ = t;
        lastStepSign_ = sign;
      }
      servo_.rebase();
      notes_.stepNs = change;
      notes_.stepRelative = servo_.relative();
    }
  }
  stats_.RatePPM = servo_.ratePPM();
  stats_.PhaseErrNs = servo_.phaseErr();
  stats_.Calibrated = master && caps_.delay != nullptr;
  if (!servo_.atClamp()) {
    clampSince_ = 0;
  } else if (clampSince_ == 0) {
    clampSince_ = t;
  } else if (!clampWarned_ && t - clampSince_ >= kClampWarnNs) {
    clampWarned_ = true;
    notes_.clamp = true;
    notes_.clampSeconds = (t - clampSince_) / timebase::kSecond;
  }
  if (t - lastServoLog_ >= timebase::kSecond) {
    lastServoLog_ = t;
    notes_.stats = true;
  }
  if (notes_.clamp || notes_.stats) {
    notes_.s = stats_;
    notes_.buffered = jb_.len();
    notes_.devLatNs = deviceLatencyNs_;
    notes_.reportsDelay = caps_.delay != nullptr;
  }
}

void Playout::tell(const Notes& n) {
  if (n.starved) log_.Warn("playout starved, requesting RESTART");
  if (n.stillStarved) log_.Warn("playout still starved after RESTART, disarming");
  if (n.underrun) {
    log_.Warn("playout underrun: input starved (jitter buffer empty)", {{"buffered", n.buffered}});
  }
  if (n.clamp) {
    log_.Warn("rate servo held at its clamp",
              {{"ratePPM", n.s.RatePPM},
               {"phaseErrMs", static_cast<double>(n.s.PhaseErrNs) / 1e6},
               {"seconds", n.clampSeconds},
               {"reason", n.reportsDelay ? "the device drifts further than the clamp allows"
                                         : "the output reports no delay; it drifts further than "
                                           "the clamp allows or its latency keeps changing"}});
  }
  if (n.stepNs && n.stepRelative) {
    log_.Info("output latency changed; phase reference taken anew",
              {{"changeMs", static_cast<double>(*n.stepNs) / 1e6}});
  } else if (n.stepNs) {
    log_.Info("playout stepped back onto its schedule",
              {{"phaseErrMs", static_cast<double>(*n.stepNs) / 1e6}});
  }
  if (n.stats) {
    log_.Debug("stats", {{"ratePPM", n.s.RatePPM},
                         {"phaseErrMs", static_cast<double>(n.s.PhaseErrNs) / 1e6},
                         {"deviceDelayMs", static_cast<double>(n.s.DeviceDelayNs) / 1e6},
                         {"devLatMs", static_cast<double>(n.devLatNs) / 1e6},
                         {"buffered", n.buffered},
                         {"played", n.s.Played},
                         {"silence", n.s.Silence},
                         {"late", n.s.LateDrop}});
  }
}

void Playout::writeWatchdog(std::stop_token stop) {
  int64_t threshold;
  {
    std::lock_guard lock(mu_);
    threshold = std::max<int64_t>(3 * deviceLatencyNs_, 500 * kMs);
  }
  int64_t next = now_.Now() + threshold / 2;
  while (now_.SleepUntil(next, stop)) {
    next += threshold / 2;
    const int64_t started = writeStartNs_.load();
    if (started == 0) continue;
    const int64_t stalled = now_.Now() - started;
    if (stalled <= threshold) continue;
    std::shared_ptr<device::Interrupter> interrupt;
    {
      std::lock_guard lock(mu_);
      interrupt = caps_.interrupt;
    }
    if (!interrupt) continue;
    log_.Warn("device write stalled; interrupting", {{"stalledMs", stalled / kMs}});
    interrupt->Interrupt();
  }
}

errs::Status Playout::TestTone(int64_t durationNs) {
  std::shared_ptr<device::Sink> out;
  {
    std::lock_guard lock(mu_);
    if (closed_ || armed_ || toneBusy_) return errs::Fail(ErrBusy);
    toneBusy_ = true;
    out = out_;
    if (toneThread_.joinable()) toneThread_.join();  // a finished earlier tone
  }
  if (auto reviver = device::Query<device::Reviver>(out)) reviver->Revive();
  if (durationNs <= 0 || durationNs > 5 * timebase::kSecond) durationNs = timebase::kSecond;
  log_.Info("test tone", {{"ms", durationNs / kMs}});
  const int frames = static_cast<int>(durationNs / kFrameNs);
  std::lock_guard lock(mu_);
  toneThread_ = std::jthread([this, frames](std::stop_token st) { tone(frames, st); });
  return {};
}

void Playout::tone(int frames, std::stop_token stop) {
  std::vector<uint8_t> buf(kFrameBytes);
  constexpr double kStep = 2 * M_PI * 440 / 48000;
  double phase = 0;
  for (int f = 0; f < frames && !stop.stop_requested(); f++) {
    std::shared_ptr<device::Sink> out;
    {
      std::lock_guard lock(mu_);
      if (closed_ || armed_) break;
      out = out_;
    }
    for (int j = 0; j < kFrameSamples; j++) {
      const auto v = static_cast<int16_t>(std::trunc(8191.75 * std::sin(phase)));
      phase += kStep;
      const auto u = static_cast<uint16_t>(v);
      for (int c = 0; c < 2; c++) {
        buf[static_cast<size_t>(4 * j + 2 * c)] = static_cast<uint8_t>(u & 0xFF);
        buf[static_cast<size_t>(4 * j + 2 * c + 1)] = static_cast<uint8_t>(u >> 8);
      }
    }
    toneGain_.apply(buf);
    if (auto st = out->Write(buf); !st) {
      std::unique_lock lock(mu_);
      if (closed_) break;
      lock.unlock();
      log_.Warn("test tone write failed", {{"err", st.error()}});
      break;
    }
  }
  std::lock_guard lock(mu_);
  toneBusy_ = false;
}

errs::Status Playout::Close() {
  std::call_once(closeOnce_, [this] {
    std::shared_ptr<device::Sink> out;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      out = out_;
      toneThread_.request_stop();
    }
    loopThread_.request_stop();
    post();
    // The watchdog goes first: a stall interrupt that landed on the write
    // that the close is about to end would count as a device failure.
    watchdogThread_ = {};
    // Closing the output, not interrupting it, ends a write in flight: an
    // output tells its own close from a stall (a card counts an xrun for
    // the one, a resilient chain rotates, a tool is restarted), and only
    // the close is what this is.
    closeResult_ = out ? out->Close() : errs::Status{};
    loopThread_ = {};
    std::jthread tone;
    {
      std::lock_guard lock(mu_);
      tone = std::move(toneThread_);
    }
    tone = {};
  });
  return closeResult_;
}

}  // namespace velmora::sink
