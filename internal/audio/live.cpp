/*
 * Runs a producer thread that pulls fixed-size frames from a framer into a ring of kQueueFrames
 * slots, while ReadFrame hands them out and substitutes silence when nothing is ready. mu_ guards
 * the ring, the closed_ and done_ flags and the stored error. cv_ blocks the producer while the
 * ring is full, and the wake_ stop source cuts short the consumer's 20 ms sleep when a frame
 * arrives, the producer ends or Close runs. The producer thread uses this object, so Close must
 * finish before the members go away; the destructor calls it. rawS16Source turns a byte stream
 * into whole stereo sample pairs for a framer.
 */
#include "internal/audio/live.h"

#include <cstring>

namespace velmora::audio {

liveReader::liveReader(std::unique_ptr<framer> fr, std::function<void()> stop,
                       std::function<void()> cleanup, timebase::TimeSource& time)
    : fr_(std::move(fr)),
      stop_(std::move(stop)),
      cleanup_(std::move(cleanup)),
      time_(time),
      frames_(kQueueFrames) {
  // Started in the constructor body, after every member the thread touches has been initialised.
  producer_ = std::thread([this] { produce(); });
}

std::unique_ptr<liveReader> newLiveReader(std::unique_ptr<framer> fr, std::function<void()> stop,
                                          std::function<void()> cleanup,
                                          timebase::TimeSource& time) {
  return std::make_unique<liveReader>(std::move(fr), std::move(stop), std::move(cleanup), time);
}

liveReader::~liveReader() {
  Close();
}

void liveReader::setErr(errs::Error e) {
  std::lock_guard lock(mu_);
  loadErr_ = std::move(e);
}

std::optional<errs::Error> liveReader::fatalErr() {
  std::lock_guard lock(mu_);
  return loadErr_;
}

void liveReader::produce() {
  std::array<uint8_t, kFrameBytes> frame;
  for (;;) {
    frame.fill(0);
    auto st = fr_->frame(frame);
    if (!st) {
      if (!st.error().Is(ErrEOF)) setErr(st.error());
      break;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || count_ < frames_.size(); });
    if (closed_) break;
    // Writes the tail slot: with 50 slots, head_ 48 and count_ 3, the frame lands in slot (48 + 3)
    // % 50 = 1.
    frames_[(head_ + count_) % frames_.size()] = frame;
    count_++;
    if (waiting_) {
      waiting_ = false;
      wake_.request_stop();
    }
  }
  std::lock_guard lock(mu_);
  done_ = true;
  if (waiting_) {
    waiting_ = false;
    wake_.request_stop();
  }
}

bool liveReader::popLocked(std::span<uint8_t> buf) {
  if (count_ == 0) return false;
  const auto& f = frames_[head_];
  std::memcpy(buf.data(), f.data(), std::min(buf.size(), f.size()));
  head_ = (head_ + 1) % frames_.size();
  count_--;
  cv_.notify_all();
  return true;
}

errs::Status liveReader::ReadFrame(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), kFrameBytes);
  std::unique_lock lock(mu_);
  if (closed_) return errs::Fail(ErrEOF);
  if (popLocked(buf)) return {};
  if (!done_) {
    // A triggered stop source stays triggered, so a fresh one is needed before this wait can sleep
    // at all.
    if (wake_.stop_requested()) wake_ = std::stop_source();
    waiting_ = true;
    std::stop_token tok = wake_.get_token();
    lock.unlock();
    time_.SleepUntil(time_.Now() + 20 * timebase::kMillisecond, tok);
    lock.lock();
    waiting_ = false;
    if (closed_) return errs::Fail(ErrEOF);
    if (popLocked(buf)) return {};
  }
  // Queued frames are handed out before a production error is reported; a clean end gives silence
  // instead.
  if (done_ && loadErr_) return errs::Fail(*loadErr_);
  std::memset(buf.data(), 0, n);
  return {};
}

errs::Status liveReader::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake_.request_stop();
    }
    cv_.notify_all();
    if (stop_) stop_();
    if (producer_.joinable()) producer_.join();
    if (cleanup_) cleanup_();
  });
  return {};
}

errs::Status rawS16Source::read(std::vector<int16_t>& dst) {
  if (eof) return errs::Fail(ErrEOF);
  // Up to three bytes of an incomplete stereo pair carried in odd are put in front of the new
  // bytes.
  buf.resize(oddLen + 8192);
  std::memcpy(buf.data(), odd, oddLen);
  auto got = r.Read(std::span<uint8_t>(buf).subspan(oddLen));
  const size_t e = oddLen + (got ? *got : 0);
  const size_t whole = e / 4 * 4;
  const size_t base = dst.size();
  dst.resize(base + whole / 2);
  for (size_t i = 0; i < whole / 2; i++)
    dst[base + i] = static_cast<int16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
  oddLen = e - whole;
  std::memcpy(odd, buf.data() + whole, oddLen);
  // A read that fails or returns zero bytes ends the source, after the bytes already held have
  // been converted.
  if (!got || *got == 0) {
    eof = true;
    return errs::Fail(ErrEOF);
  }
  return {};
}

}  // namespace velmora::audio
