// The ring of recently released frames from which late joiners are primed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora::source {

// Slots for a buffer length: twice the buffer, and at least one second.
inline size_t ringCapacityFrames(int bufferMs) {
  return static_cast<size_t>(std::max(2 * bufferMs, 1000) / 20);
}

// A frame handed to a catch-up: the payload is shared with the ring, not
// copied; the ring never writes into a payload somebody else still holds.
struct primeFrame {
  uint64_t seq = 0;
  int64_t pts = 0;
  std::shared_ptr<const std::vector<uint8_t>> payload;
};

struct ringSlot {
  uint64_t seq = 0;
  int64_t pts = 0;
  std::shared_ptr<std::vector<uint8_t>> payload;
};

class ringBuffer {
 public:
  // A fresh, empty ring of n slots.
  void resize(size_t n);
  // Empties the ring, dropping the slots' payloads.
  void clear();
  // Stores a copy of the frame. In steady state the slot's buffer is reused,
  // so nothing is allocated.
  void push(uint64_t seq, int64_t pts, std::span<const uint8_t> payload);
  // The frames, oldest first, whose pts lie within bufMs of the newest.
  std::vector<primeFrame> prime() const;
  // The frames, oldest first, with a sequence number above seq.
  std::vector<primeFrame> framesAfter(uint64_t seq) const;

  size_t slots() const { return frames_.size(); }
  size_t count() const { return count_; }

  int bufMs = 0;

 private:
  template <class Pred>
  std::vector<primeFrame> collect(Pred keep) const;

  std::vector<ringSlot> frames_;
  size_t head_ = 0;  // next slot to write
  size_t count_ = 0;
  int64_t lastPTS_ = 0;
  bool hasLast_ = false;
};

}  // namespace velmora::source
