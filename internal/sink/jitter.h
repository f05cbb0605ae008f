// The playout's jitter buffer: frames by sequence number, from the next one
// to play up to a capacity.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace velmora::sink {

struct slot {
  int64_t pts = 0;
  std::vector<uint8_t> payload;  // owned copy
};

class jitterBuffer {
 public:
  explicit jitterBuffer(int cap) : cap_(cap > 0 ? cap : 256) {}

  // Takes a copy of the frame. Refused (false): a frame before nextSeq, or a
  // frame not below the highest held one while the buffer is full (a lower
  // one evicts the highest instead). A frame already held is replaced.
  bool insert(uint64_t seq, int64_t pts, std::span<const uint8_t> payload);
  // If the frame at nextSeq is held, hands it to use and removes it; false
  // when it is missing. Storage of removed frames is kept for later inserts,
  // so a buffer in steady state does not allocate.
  template <class F>
  bool pop(F&& use) {
    auto it = slots_.find(nextSeq_);
    if (it == slots_.end()) return false;
    use(static_cast<const slot&>(it->second));
    recycle(slots_.extract(it));
    return true;
  }
  void advance() { nextSeq_++; }
  void setOrigin(uint64_t seq) {
    nextSeq_ = seq;
    hasNext_ = true;
  }
  // There are frames to play: nextSeq is set and the highest sequence number
  // seen is not behind it (some may be missing and play as silence).
  bool hasPending() const { return hasNext_ && hasMax_ && maxSeq_ >= nextSeq_; }
  bool hasOrigin() const { return hasNext_; }
  int len() const { return static_cast<int>(slots_.size()); }
  bool has(uint64_t seq) const { return slots_.contains(seq); }
  uint64_t nextSeq() const { return nextSeq_; }
  void reset();

 private:
  using Map = std::map<uint64_t, slot>;
  void recycle(Map::node_type&& node);

  Map slots_;
  std::vector<Map::node_type> free_;
  int cap_;
  uint64_t nextSeq_ = 0;
  bool hasNext_ = false;
  uint64_t maxSeq_ = 0;
  bool hasMax_ = false;
};

}  // namespace velmora::sink
