// The "alsa" backend: plays canonical frames through alsa-lib, which is
// loaded at run time. Only the few prototypes and constants used here are
// declared; the library's headers are not used and it is not linked.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/dl/dl.h"
#include "internal/logging/logging.h"
#include "internal/sink/device/device.h"
#include "internal/sink/device/registry.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device::alsa {

struct snd_pcm_t;  // opaque to us

inline constexpr int kStreamPlayback = 0;       // SND_PCM_STREAM_PLAYBACK
inline constexpr int kFormatS16LE = 2;          // SND_PCM_FORMAT_S16_LE
inline constexpr int kAccessRWInterleaved = 3;  // SND_PCM_ACCESS_RW_INTERLEAVED
inline constexpr int kOpenNonBlock = 1;         // SND_PCM_NONBLOCK

// The library's functions this backend calls.
struct Funcs {
  dl::Lib lib;  // keeps them loaded; empty for a table of test doubles
  int (*open)(snd_pcm_t** pcm, const char* name, int stream, int mode) = nullptr;
  int (*setParams)(snd_pcm_t* pcm, int format, int access, unsigned channels, unsigned rate,
                   int softResample, unsigned latencyUs) = nullptr;
  long (*writei)(snd_pcm_t* pcm, const void* buf, unsigned long frames) = nullptr;
  int (*recover)(snd_pcm_t* pcm, int err, int silent) = nullptr;
  int (*delay)(snd_pcm_t* pcm, long* frames) = nullptr;
  int (*close)(snd_pcm_t* pcm) = nullptr;
  int (*drop)(snd_pcm_t* pcm) = nullptr;
  int (*prepare)(snd_pcm_t* pcm) = nullptr;
  int (*nonblock)(snd_pcm_t* pcm, int nonblock) = nullptr;
};

// Loads the first of names that opens and binds the functions above; a
// library that lacks one of them fails without trying the next name.
errs::Result<std::shared_ptr<const Funcs>> loadFuncs(const std::vector<std::string>& names);
// The process's table, loaded on first use from libasound.so.2 or
// libasound.so; nullptr when the library is absent.
std::shared_ptr<const Funcs> Loaded();

// The device buffer latency in ms from VELMORA_ALSA_LATENCY_MS: 20 to 500,
// else 40. value is the variable's text, nullptr when unset.
int latencyMsFrom(const char* value);

class PcmSink final : public Sink,
                      public DelayReporter,
                      public LatencyReporter,
                      public Flusher,
                      public Interrupter,
                      public StatsReporter {
 public:
  ~PcmSink() override;

  // Blocks while the device buffer is full. An underrun is recovered in place.
  // A frame that a Flush drops while it is being written is not an error.
  errs::Status Write(std::span<const uint8_t> frame) override;
  // Waits for a Write in progress before the handle is freed (briefly; if the
  // write stays stuck, the handle is closed when it returns).
  errs::Status Close() override;
  std::optional<int64_t> Delay() override;
  int64_t ConfiguredLatencyNs() override;
  void Flush() override;
  // Stops the device: a Write in progress returns and every later one fails.
  void Interrupt() override;
  device::DeviceStats DeviceStats() override;

 private:
  friend errs::Result<std::shared_ptr<PcmSink>> newSink(std::shared_ptr<const Funcs>,
                                                        const std::string&, const logging::Logger&,
                                                        timebase::TimeSource&);
  PcmSink(std::shared_ptr<const Funcs> f, snd_pcm_t* pcm, int latencyMs, const logging::Logger& log,
          timebase::TimeSource& now)
      : f_(std::move(f)), latencyMs_(latencyMs), log_(log), now_(now), pcm_(pcm) {}
  void endWrite();
  errs::Status underrunLocked(long r);

  const std::shared_ptr<const Funcs> f_;
  const int latencyMs_;
  logging::Logger log_;
  timebase::TimeSource& now_;

  std::mutex mu_;
  std::condition_variable idle_;
  snd_pcm_t* pcm_;
  bool closed_ = false;
  int writing_ = 0;           // writes in progress outside the lock
  bool closeOnIdle_ = false;  // Close left the handle to the last writer
  uint64_t flushes_ = 0;      // a write that sees this change was dropped, not failed
  uint64_t framesWr_ = 0;
  uint64_t writeErrs_ = 0;
  uint64_t xruns_ = 0;
  int64_t lastDelayNs_ = 0;
  std::optional<int64_t> lastXrunLog_;
};

// Opens device ("" is "default") with the latency of VELMORA_ALSA_LATENCY_MS.
errs::Result<std::shared_ptr<PcmSink>> newSink(std::shared_ptr<const Funcs> f,
                                               const std::string& device,
                                               const logging::Logger& log,
                                               timebase::TimeSource& now);

// Registers the "alsa" factory, device enumerator and candidates when the
// library loads (Loaded); registers nothing, silently, otherwise.
void Register(Registry& reg);
void Register(Registry& reg, std::shared_ptr<const Funcs> f);

}  // namespace velmora::sink::device::alsa
