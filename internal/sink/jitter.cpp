/*
 * Keeps frames in a map keyed by sequence number and reuses the nodes of removed frames, so steady
 * playout does not allocate.
 */
#include "internal/sink/jitter.h"

namespace velmora::sink {

bool jitterBuffer::insert(uint64_t seq, int64_t pts, std::span<const uint8_t> payload) {
  if (hasNext_ && seq < nextSeq_) return false;
  // The highest sequence seen is raised even by a frame that is later refused because the buffer
  // is full.
  if (!hasMax_ || seq > maxSeq_) {
    maxSeq_ = seq;
    hasMax_ = true;
  }
  auto it = slots_.find(seq);
  if (it != slots_.end()) {
    it->second.pts = pts;
    it->second.payload.assign(payload.begin(), payload.end());
    return true;
  }
  // When full, only a frame below the highest held one gets in, and it evicts that highest: with
  // 256 held up to 510, seq 1 evicts 510.
  if (static_cast<int>(slots_.size()) >= cap_) {
    auto highest = std::prev(slots_.end());
    if (seq >= highest->first) return false;
    recycle(slots_.extract(highest));
  }
  if (free_.empty()) {
    slots_.emplace(seq, slot{pts, std::vector<uint8_t>(payload.begin(), payload.end())});
    return true;
  }
  Map::node_type node = std::move(free_.back());
  free_.pop_back();
  node.key() = seq;
  node.mapped().pts = pts;
  node.mapped().payload.assign(payload.begin(), payload.end());
  slots_.insert(std::move(node));
  return true;
}

void jitterBuffer::recycle(Map::node_type&& node) {
  // Spare nodes are capped at cap_; any beyond that are freed.
  if (static_cast<int>(free_.size()) < cap_) free_.push_back(std::move(node));
}

void jitterBuffer::reset() {
  while (!slots_.empty())
    recycle(slots_.extract(slots_.begin()));
  hasNext_ = false;
  hasMax_ = false;
  nextSeq_ = 0;
  maxSeq_ = 0;
}

}  // namespace velmora::sink
