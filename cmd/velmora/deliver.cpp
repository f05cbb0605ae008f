#include "cmd/velmora/deliver.h"

#include <algorithm>

#include "internal/audio/opus.h"
#include "internal/stream/recvwindow.h"
#include "internal/timebase/timebase.h"

namespace velmora::cmd {

int64_t streamCoalesceNs(int bufferMs) {
  // A quarter of the buffer, and for longer buffers no more than that of
  // the player's 300 ms. Measured with the end-to-end benchmark's players:
  // the reader woke 59, 25 and 13 times a second at 0, 40 and 75 ms and
  // spent 2.9, 2.1 and 1.2 ms of CPU a second. A wake-up on the timer costs
  // more than one on a datagram, so the saving comes with the longer wait.
  constexpr int64_t kMaxInterval = 75 * timebase::kMillisecond;
  return std::clamp<int64_t>(bufferMs * timebase::kMillisecond / 4, 0, kMaxInterval);
}

void disableState::set(const std::vector<std::string>& names) {
  auto next = std::make_shared<const std::set<std::string>>(names.begin(), names.end());
  std::lock_guard lock(mu_);
  std::swap(names_, next);  // the old set goes after the unlock
}

bool disableState::has(const std::string& name) const {
  std::shared_ptr<const std::set<std::string>> names;
  {
    std::lock_guard lock(mu_);
    names = names_;
  }
  return names && names->contains(name);
}

namespace {

constexpr size_t kPCMFrameBytes = 3840;
constexpr uint64_t kResyncBack =
    stream::reorderBuffer::kFarWindows * stream::reorderBuffer::kMaxAhead;

struct deliverState {
  deliverState(contracts::Sink& p, const disableState* d, logging::Logger l)
      : playout(p),
        armedGen(dynamic_cast<contracts::ArmedGenReporter*>(&p)),
        disabled(d),
        log(std::move(l)) {}

  contracts::Sink& playout;
  contracts::ArmedGenReporter* armedGen;
  const disableState* disabled;
  logging::Logger log;
  bool armed = false;
  uint32_t lastGen = 0;
  uint64_t lastSeq = 0;
  bool decoderFailed = false;
  std::unique_ptr<audio::OpusDecoder> decoder;

  void deliver(const stream::Header& h, std::span<const uint8_t> payload) {
    bool reset = !armed || h.Gen != lastGen;
    if (!reset && armedGen != nullptr) {
      auto [gen, isArmed] = armedGen->ArmedGen();
      reset = !(isArmed && gen == h.Gen);
    }
    // The receive window goes back this far only when the frame it started
    // the generation at was a stray: the playout anchored on it would take
    // every real frame for a late one, so it is anchored anew.
    // (Subtracted, not added: a sequence near the top of its range must not
    // wrap into a reset on every frame.)
    if (!reset && h.Seq < lastSeq && lastSeq - h.Seq >= kResyncBack) reset = true;
    if (reset) {
      playout.Reset(h.Gen);
      lastGen = h.Gen;
      armed = true;
    }
    lastSeq = h.Seq;

    std::span<const uint8_t> pcm = payload;
    if (payload.size() != kPCMFrameBytes) {
      if (disabled != nullptr && disabled->has("opus")) {
        log.Debug("opus disabled on this node, dropping frame");
        return;
      }
      if (!decoder && decoderFailed) {
        log.Debug("opus decoder unavailable, dropping frame");
        return;
      }
      if (!decoder) {
        auto d = audio::NewOpusDecoder();
        if (!d) {
          decoderFailed = true;
          log.Warn(
              "opus decoder unavailable \u2014 dropping opus frames on this node (install "
              "libopus to enable)",
              {{"err", d.error()}});
          return;
        }
        decoder = std::move(*d);
        log.Info("opus decoder created", {{"rate", 48000}, {"channels", 2}});
      }
      auto decoded = decoder->Decode(payload);
      if (!decoded) {
        log.Debug("opus decode failed, dropping frame", {{"err", decoded.error()}});
        return;
      }
      pcm = *decoded;
    }
    playout.Push(h.Gen, h.Seq, h.PTS, pcm);
  }
};

}  // namespace

DeliverFunc newDeliver(contracts::Sink& playout, const disableState* disabled,
                       const logging::Logger& log) {
  auto st = std::make_shared<deliverState>(playout, disabled, log.With({"comp", "deliver"}));
  return
      [st](const stream::Header& h, std::span<const uint8_t> payload) { st->deliver(h, payload); };
}

}  // namespace velmora::cmd
