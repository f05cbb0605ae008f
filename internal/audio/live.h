// The live reader: a producer task pulls frames from a framer into a queue of
// at most one second, and the consumer's 20 ms pull never stalls: a late frame
// becomes silence.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/audio/decode.h"
#include "internal/audio/source.h"
#include "internal/timebase/timebase.h"

namespace velmora::audio {

class liveReader : public Source {
 public:
  static constexpr size_t kQueueFrames = 50;

  // stop interrupts a producer blocked in a read (may be empty); cleanup
  // runs once the producer has ended (may be empty).
  liveReader(std::unique_ptr<framer> fr, std::function<void()> stop, std::function<void()> cleanup,
             timebase::TimeSource& time);
  ~liveReader() override;
  liveReader(const liveReader&) = delete;
  liveReader& operator=(const liveReader&) = delete;

  // A frame, or silence when none came within 20 ms or the input ended
  // cleanly; the production error once the producer failed; ErrEOF after
  // Close.
  errs::Status ReadFrame(std::span<uint8_t> buf) override;
  bool Live() const override { return true; }
  // Stops the producer, waits for it and runs cleanup; always succeeds.
  errs::Status Close() override;

  std::optional<errs::Error> fatalErr();

 private:
  void produce();
  void setErr(errs::Error e);
  // Takes a queued frame into buf; mu_ held.
  bool popLocked(std::span<uint8_t> buf);

  std::unique_ptr<framer> fr_;
  std::function<void()> stop_;
  std::function<void()> cleanup_;
  timebase::TimeSource& time_;

  std::mutex mu_;
  std::condition_variable cv_;  // producer waits for room
  std::vector<std::array<uint8_t, kFrameBytes>> frames_;
  size_t head_ = 0, count_ = 0;
  bool closed_ = false;
  bool done_ = false;  // the producer has ended and will queue nothing more
  std::optional<errs::Error> loadErr_;
  // Triggered to wake a consumer sleeping for a frame; replaced after use.
  std::stop_source wake_;
  bool waiting_ = false;
  std::once_flag once_;
  std::thread producer_;
};

std::unique_ptr<liveReader> newLiveReader(std::unique_ptr<framer> fr, std::function<void()> stop,
                                          std::function<void()> cleanup,
                                          timebase::TimeSource& time);

// Raw s16le stereo from a byte stream (a capture tool, a pipe).
class rawS16Source final : public sampleReader {
 public:
  // rate ≤ 0 means 48000.
  rawS16Source(ByteReader& r, int rate) : r(r), rate(rate > 0 ? rate : 48000) {}
  std::pair<int, int> info() const override { return {rate, 2}; }
  errs::Status read(std::vector<int16_t>& dst) override;

 private:
  ByteReader& r;
  int rate;
  uint8_t odd[4] = {};
  size_t oddLen = 0;
  std::vector<uint8_t> buf;
  bool eof = false;
};

}  // namespace velmora::audio
