/*
 * Keeps recent frames in a circular array: head_ is the next slot to overwrite and count_ stops
 * growing at the slot count, so the oldest held frame sits count_ slots behind head_. Both queries
 * walk the held frames oldest first through one filter and share payloads with the caller instead
 * of copying them.
 */
#include "internal/source/ring.h"

#include <limits>

#include "internal/timebase/timebase.h"

namespace velmora::source {

void ringBuffer::resize(size_t n) {
  frames_.assign(n, ringSlot{});
  head_ = 0;
  count_ = 0;
  lastPTS_ = 0;
  hasLast_ = false;
}

void ringBuffer::clear() {
  for (auto& s : frames_)
    s = ringSlot{};
  head_ = 0;
  count_ = 0;
  lastPTS_ = 0;
  hasLast_ = false;
}

void ringBuffer::push(uint64_t seq, int64_t pts, std::span<const uint8_t> payload) {
  // A ring that was never resized drops every frame.
  if (frames_.empty()) return;
  ringSlot& s = frames_[head_];
  s.seq = seq;
  s.pts = pts;
  // A catch-up may still be sending the old payload: give the slot a new
  // buffer then, and reuse the old one otherwise.
  if (s.payload && s.payload.use_count() == 1) {
    s.payload->assign(payload.begin(), payload.end());
  } else {
    s.payload = std::make_shared<std::vector<uint8_t>>(payload.begin(), payload.end());
  }
  head_ = (head_ + 1) % frames_.size();
  count_ = std::min(count_ + 1, frames_.size());
  lastPTS_ = pts;
  hasLast_ = true;
}

template <class Pred>
std::vector<primeFrame> ringBuffer::collect(Pred keep) const {
  std::vector<primeFrame> out;
  if (count_ == 0) return out;
  const size_t n = frames_.size();
  // Adding n keeps the unsigned start from wrapping: with 10 slots, head_ 5 and count_ 10, the
  // walk starts at slot 5.
  for (size_t i = 0, at = (head_ + n - count_) % n; i < count_; i++, at = (at + 1) % n) {
    const ringSlot& s = frames_[at];
    if (keep(s)) out.push_back({s.seq, s.pts, s.payload});
  }
  return out;
}

std::vector<primeFrame> ringBuffer::prime() const {
  if (count_ == 0 || !hasLast_) return {};
  int64_t from;
  if (__builtin_sub_overflow(lastPTS_, static_cast<int64_t>(bufMs) * timebase::kMillisecond,
                             &from)) {
    // Clamped on overflow, so every held frame passes the filter.
    from = std::numeric_limits<int64_t>::min();
  }
  return collect([from](const ringSlot& s) { return s.pts >= from; });
}

std::vector<primeFrame> ringBuffer::framesAfter(uint64_t seq) const {
  return collect([seq](const ringSlot& s) { return s.seq > seq; });
}

}  // namespace velmora::source
