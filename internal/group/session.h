// One continuous stream of canonical frames from one source to the group: a
// task paced on absolute 20 ms deadlines reads a frame, encodes it when the
// session is Opus and releases it stamped startMaster + n × 20 ms, n counting
// the frames since the last anchor. The engine pauses and restarts it through
// atomics, and re-codes it by swapping the encoder under a lock held only for
// the swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/audio/source.h"
#include "internal/contracts/view.h"
#include "internal/group/engine.h"
#include "internal/id/id.h"
#include "internal/timebase/timebase.h"

namespace velmora::group {

inline constexpr int64_t kFramePeriodNs = 20 * timebase::kMillisecond;

enum endReason : int { endEOF = 0, endOther = 1 };

// The encoder a session uses, swapped as a whole. The box closes its encoder
// when the last holder lets go, so a frame being encoded while the engine
// detaches the encoder finishes on a live encoder.
struct encBox {
  std::unique_ptr<OpusEncoder> enc;
  ~encBox() {
    if (enc) (void)enc->Close();
  }
};

struct session {
  // Shared with the task.
  std::atomic<uint32_t> gen{0};
  std::atomic<bool> paused{false};
  std::atomic<int64_t> startMaster{0};
  // Moves by 2 on every restart: odd while startMaster is being replaced, so
  // the task never pairs a new start with the old frame count.
  std::atomic<uint64_t> anchorSeq{0};

  // Set before the task starts; read-only afterwards.
  std::string uri;
  id::ID groupID;
  bool live = false;
  audio::SourcePtr src;
  SourceServer* srv = nullptr;
  timebase::TimeSource* time = nullptr;
  int64_t startedUnix = 0;
  int leadMs = 0;
  std::function<void(session*, int)> onEnd;

  // Changed and read only by the engine, under its lock.
  std::string codec;
  std::string transport;
  double pausedSec = 0;
  std::atomic<int> bufferMs{0};  // the task reads it for the drain

  std::stop_source stop;
  std::thread task;

  // Starts the task.
  void start();
  // Ends the task and waits for it; more than once is fine, from one thread.
  void halt();
  void closeSrc();
  // The encoder, which the engine swaps while the task reads it at every
  // frame. Under a lock of its own rather than in an atomic shared_ptr,
  // whose load in this library releases its lock relaxed: a load and a later
  // swap would not be ordered.
  std::shared_ptr<encBox> getEnc() const {
    std::lock_guard lock(encMu_);
    return enc_;
  }
  std::shared_ptr<encBox> setEnc(std::shared_ptr<encBox> box) {
    std::lock_guard lock(encMu_);
    std::swap(enc_, box);
    return box;
  }
  // A new timeline: the next frame released is stamped startNs. Engine only.
  void reanchor(int64_t startNs);
  contracts::Playback playbackRecord(int64_t wallNs, const contracts::SourceStats& st);
  // The position the record shows while playing (also what a pause keeps).
  double positionSec(int64_t wallNs);

 private:
  void run();

  mutable std::mutex encMu_;
  std::shared_ptr<encBox> enc_;
};

}  // namespace velmora::group
