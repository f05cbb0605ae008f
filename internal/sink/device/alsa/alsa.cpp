/*
 * Plays fixed-size frames through alsa-lib functions reached by a Funcs table, which is either
 * bound from the shared library at run time or filled with test doubles. newSink opens the device
 * without blocking, switches it back to blocking writes and sets 16-bit stereo at 48 kHz with the
 * chosen latency. PcmSink keeps its state under mu_, but the blocking writei runs outside the
 * lock, so Flush, Interrupt and Close can stop the device under a write. Each write is counted in
 * writing_, which lets Close wait before freeing the handle. The flushes_ counter lets a failed
 * write tell a flush from an underrun.
 */
#include "internal/sink/device/alsa/alsa.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "internal/sink/device/alsa/enumerate.h"

namespace velmora::sink::device::alsa {

namespace {

const errs::Kind ErrClosed{"alsa: closed"};
constexpr int64_t kXrunLogEveryNs = timebase::kSecond;
// How long Close waits for a write in progress to return after stopping the
// device, before leaving the handle to that write to free.
constexpr auto kCloseWait = std::chrono::milliseconds(500);

}  // namespace

errs::Result<std::shared_ptr<const Funcs>> loadFuncs(const std::vector<std::string>& names) {
  auto lib = dl::Open(names, {"snd_pcm_open", "snd_pcm_set_params", "snd_pcm_writei",
                              "snd_pcm_recover", "snd_pcm_delay", "snd_pcm_close", "snd_pcm_drop",
                              "snd_pcm_prepare", "snd_pcm_nonblock"});
  // The error from dl::Open is passed on unchanged.
  if (!lib) return errs::Fail(lib.error());
  auto f = std::make_shared<Funcs>();
  f->open = lib->Get<decltype(f->open)>("snd_pcm_open");
  f->setParams = lib->Get<decltype(f->setParams)>("snd_pcm_set_params");
  f->writei = lib->Get<decltype(f->writei)>("snd_pcm_writei");
  f->recover = lib->Get<decltype(f->recover)>("snd_pcm_recover");
  f->delay = lib->Get<decltype(f->delay)>("snd_pcm_delay");
  f->close = lib->Get<decltype(f->close)>("snd_pcm_close");
  f->drop = lib->Get<decltype(f->drop)>("snd_pcm_drop");
  f->prepare = lib->Get<decltype(f->prepare)>("snd_pcm_prepare");
  f->nonblock = lib->Get<decltype(f->nonblock)>("snd_pcm_nonblock");
  f->lib = std::move(*lib);
  return std::shared_ptr<const Funcs>(std::move(f));
}

std::shared_ptr<const Funcs> Loaded() {
  // Never destroyed: the library stays loaded until the process ends, as
  // objects it made (its configuration cache) may outlive any of our users.
  static const auto* funcs = new std::shared_ptr<const Funcs>([] {
    auto f = loadFuncs({"libasound.so.2", "libasound.so"});
    // A failed load gives nullptr, which newSink and Register treat as an absent library; since
    // the static is set up once, the load is never retried.
    return f ? *f : nullptr;
  }());
  return *funcs;
}

int latencyMsFrom(const char* value) {
  constexpr int kDefault = 40;
  if (value == nullptr) return kDefault;
  std::string_view s(value);
  int ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // For example, "100" gives 100, while "100ms" (text left over), "" and "abc" all give 40.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return kDefault;
  if (ms < 20 || ms > 500) return kDefault;
  return ms;
}

errs::Result<std::shared_ptr<PcmSink>> newSink(std::shared_ptr<const Funcs> f,
                                               const std::string& device,
                                               const logging::Logger& parent,
                                               timebase::TimeSource& now) {
  if (!f) return errs::Fail(errs::Error("alsa: libasound not loaded"));
  std::string name = device.empty() ? "default" : device;
  int latencyMs = latencyMsFrom(std::getenv("VELMORA_ALSA_LATENCY_MS"));
  snd_pcm_t* pcm = nullptr;
  // A device that another program holds makes a blocking open wait for it,
  // and the writer with it; opened non-blocking it fails at once, and the
  // handle then blocks in writes as the pacing needs.
  if (int rc = f->open(&pcm, name.c_str(), kStreamPlayback, kOpenNonBlock); rc < 0) {
    return errs::Fail(errs::Errorf("alsa: snd_pcm_open({}) failed: {}", name, rc));
  }
  if (int rc = f->nonblock(pcm, 0); rc < 0) {
    f->close(pcm);
    return errs::Fail(errs::Errorf("alsa: snd_pcm_nonblock failed: {}", rc));
  }
  // The latency goes in as microseconds: the default 40 ms becomes 40000.
  if (int rc = f->setParams(pcm, kFormatS16LE, kAccessRWInterleaved, 2, 48000, 1,
                            static_cast<unsigned>(latencyMs) * 1000);
      rc < 0) {
    f->close(pcm);
    return errs::Fail(errs::Errorf("alsa: snd_pcm_set_params failed: {}", rc));
  }
  logging::Logger log = parent.With({"backend", "alsa"});
  log.Info("alsa device opened", {{"device", name}, {"latencyMs", latencyMs}});
  // The new PcmSink owns pcm from here on; the failure paths above close it themselves.
  return std::shared_ptr<PcmSink>(new PcmSink(std::move(f), pcm, latencyMs, log, now));
}

PcmSink::~PcmSink() {
  (void)Close();
}

// Done's destructor calls this on every return path of Write. The last writer to leave finishes a
// close that Close deferred, and wakes a Close waiting on idle_.
void PcmSink::endWrite() {
  std::lock_guard lock(mu_);
  if (--writing_ == 0) {
    if (closeOnIdle_) {
      closeOnIdle_ = false;
      f_->close(pcm_);
      pcm_ = nullptr;
    }
    idle_.notify_all();
  }
}

errs::Status PcmSink::Write(std::span<const uint8_t> frame) {
  if (frame.size() != kFrameBytes) {
    return errs::Fail(errs::Errorf("alsa: frame {} bytes, want {}", frame.size(), kFrameBytes));
  }
  snd_pcm_t* pcm;
  uint64_t flushes;
  {
    std::lock_guard lock(mu_);
    if (closed_) return errs::Fail(ErrClosed);
    // The handle and the flush count are taken under the lock, and writing_ is raised before the
    // lock is released, so a Close that starts during writei sees the write.
    pcm = pcm_;
    flushes = flushes_;
    writing_++;
  }
  struct Done {
    PcmSink* s;
    ~Done() { s->endWrite(); }
  } done{this};

  long r = f_->writei(pcm, frame.data(), kFrameSamples);
  if (r >= 0) {
    // A short write still counts: the device took what it could.
    std::lock_guard lock(mu_);
    framesWr_++;
    return {};
  }
  {
    std::lock_guard lock(mu_);
    // Close sets closed_ before it drops the device, so a write that the drop breaks returns
    // ErrClosed and counts no xrun.
    if (closed_) return errs::Fail(ErrClosed);
    // A flush stopped the device under this write (it fails with a bad
    // state): the frame is dropped with the rest of the queue, the device
    // is fine.
    if (flushes_ != flushes) return {};
    xruns_++;
    writeErrs_++;
    int64_t now = now_.Now();
    // Counters grow on every failure, but the warning is logged at most once per kXrunLogEveryNs:
    // with one second, failures at 0, 0.5 s and 1.2 s log at 0 and 1.2 s only.
    if (!lastXrunLog_ || now - *lastXrunLog_ > kXrunLogEveryNs) {
      lastXrunLog_ = now;
      log_.Warn(
          "alsa xrun (device underrun) \u2014 audible glitch; consider a larger "
          "VELMORA_ALSA_LATENCY_MS",
          {{"err", r}, {"xruns", xruns_}});
    }
  }
  // When recovery fails, writeErrs_ has already been counted above.
  if (int rc = f_->recover(pcm, static_cast<int>(r), 1); rc < 0) {
    return errs::Fail(errs::Errorf("alsa: writei {}, recover {}", r, rc));
  }
  long r2 = f_->writei(pcm, frame.data(), kFrameSamples);
  std::lock_guard lock(mu_);
  // A flush during the retry also drops the frame rather than failing it.
  if (r2 < 0 && flushes_ != flushes) return {};
  if (r2 < 0) {
    writeErrs_++;
    return errs::Fail(errs::Errorf("alsa: writei after recover: {}", r2));
  }
  framesWr_++;
  return {};
}

std::optional<int64_t> PcmSink::Delay() {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  long frames = 0;
  if (f_->delay(pcm_, &frames) < 0) return std::nullopt;
  if (frames < 0) frames = 0;
  // A negative report is clamped to 0 first. The value is kept for DeviceStats.
  lastDelayNs_ = static_cast<int64_t>(frames) * kFrameNs / kFrameSamples;
  return lastDelayNs_;
}

int64_t PcmSink::ConfiguredLatencyNs() {
  return static_cast<int64_t>(latencyMs_) * timebase::kMillisecond;
}

void PcmSink::Flush() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The counter is raised before drop, so a write that the drop breaks sees the change and returns
  // success. prepare then readies the device for later writes.
  flushes_++;
  if (int rc = f_->drop(pcm_); rc < 0) log_.Debug("alsa drop failed", {{"rc", rc}});
  if (int rc = f_->prepare(pcm_); rc < 0)
    log_.Debug("alsa prepare after drop failed", {{"rc", rc}});
}

void PcmSink::Interrupt() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // flushes_ is left unchanged here, so a write this stops goes down the error path of Write
  // rather than the dropped-frame path.
  if (int rc = f_->drop(pcm_); rc < 0) log_.Debug("alsa interrupt drop failed", {{"rc", rc}});
}

errs::Status PcmSink::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (writing_ > 0) {
    // Freeing the handle under a write in progress would crash the library:
    // stop the device so that the write returns, and wait for it.
    f_->drop(pcm_);
    if (!idle_.wait_for(lock, kCloseWait, [&] { return writing_ == 0; })) {
      // On timeout Close reports success; the last endWrite closes the handle later, and that
      // close's result is not returned to anyone.
      closeOnIdle_ = true;
      return {};
    }
  }
  int rc = f_->close(pcm_);
  // Delay, Flush and Interrupt check closed_ first, so the null handle never reaches them.
  pcm_ = nullptr;
  if (rc < 0) return errs::Fail(errs::Errorf("alsa: snd_pcm_close: {}", rc));
  return {};
}

DeviceStats PcmSink::DeviceStats() {
  std::lock_guard lock(mu_);
  device::DeviceStats st;
  st.Kind = "alsa";
  st.QueueValid = true;
  // This is the figure from the last Delay call; the device is not asked here.
  st.QueueNs = lastDelayNs_;
  st.ConfiguredLatencyNs = ConfiguredLatencyNs();
  st.FramesWritten = framesWr_;
  st.WriteErrors = writeErrs_;
  st.Underruns = xruns_;
  return st;
}

void Register(Registry& reg) {
  Register(reg, Loaded());
}

void Register(Registry& reg, std::shared_ptr<const Funcs> f) {
  // A null table registers nothing, so the backend simply does not appear.
  if (!f) return;
  reg.Register(
      "alsa",
      [f, &time = reg.Time()](const std::string& device,
                              logging::Logger log) -> errs::Result<std::shared_ptr<Sink>> {
        auto s = newSink(f, device, log, time);
        if (!s) return errs::Fail(s.error());
        return std::shared_ptr<Sink>(std::move(*s));
      },
      [f] { return f != nullptr; });
  reg.RegisterEnumerator("alsa", [] { return ListOutputDevices(); });
  reg.RegisterCandidates("alsa",
                         [](const std::string& preferred) { return candidates(preferred); });
}

}  // namespace velmora::sink::device::alsa
