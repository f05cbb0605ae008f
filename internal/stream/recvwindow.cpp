/*
 * Holds the non-template parts of reorderBuffer: construction, reset, the maxPending scan, the
 * admission check accept, and store. admit calls accept first; when it returns true, admit moves
 * the window if needed, calls store, then releases what it can. accept keeps two runs of evidence
 * across calls: far frames, and older-generation frames while a newer generation is on probation.
 */
#include "internal/stream/recvwindow.h"

#include <algorithm>

namespace velmora::stream {

reorderBuffer::reorderBuffer(uint32_t gen, uint64_t maxAhead)
    : gen_(gen), maxAhead_(std::max<uint64_t>(maxAhead, 1)), slots_(maxAhead_) {}

void reorderBuffer::reset(uint32_t gen) {
  gen_ = gen;
  next_ = 0;
  started_ = false;
  farRun_ = 0;
  probation_ = false;
  backRun_ = 0;
  for (auto& s : slots_)
    s.have = false;
  pending_ = 0;
}

uint64_t reorderBuffer::maxPending() const {
  uint64_t h = next_;
  // Scans every slot, so each call costs maxAhead steps.
  for (const auto& s : slots_)
    if (s.have) h = std::max(h, s.f.seq);
  return h;
}

bool reorderBuffer::accept(uint32_t gen, uint64_t seq, admitResult& r, expiredRef expired) {
  if (gen < gen_) {
    if (!probation_ || gen < floorGen_) {
      r.stale = true;
      return false;
    }
    const bool follows =
        backRun_ > 0 && gen == backGen_ && seq > backLast_ && seq - backLast_ <= maxAhead_;
    backRun_ = follows ? backRun_ + 1 : 1;
    backGen_ = gen;
    backLast_ = seq;
    if (backRun_ < kResyncRun) {
      r.stale = true;
      return false;
    }
    reset(gen);
  } else if (gen > gen_) {
    // The floor stays where it was while one probation follows another.
    const uint32_t floor = probation_ ? floorGen_ : gen_;
    reset(gen);
    probation_ = true;
    floorGen_ = floor;
    newRun_ = 0;
  }
  if (probation_ && gen == gen_) {
    backRun_ = 0;
    if (++newRun_ >= kResyncRun) probation_ = false;
  }
  if (!started_) {
    started_ = true;
    next_ = seq;
  }
  const uint64_t far = kFarWindows * maxAhead_;
  const bool ahead = seq >= next_;
  const uint64_t dist = ahead ? seq - next_ : next_ - seq;
  // With next 11, nothing pending and maxAhead 32, seq 60 has dist 49 and lies 49 beyond
  // maxPending, so it counts as far unless 11 has expired.
  const bool beyond = ahead && dist >= maxAhead_ && dist < far && seq - maxPending() > maxAhead_ &&
                      !expired(gen_, next_);
  if (dist >= far || beyond) {
    const bool follows = farRun_ > 0 && seq > farLast_ && seq - farLast_ <= maxAhead_;
    farRun_ = follows ? farRun_ + 1 : 1;
    farLast_ = seq;
    if (farRun_ < kResyncRun) {
      r.far = true;
      return false;
    }
    farRun_ = 0;
    if (seq < next_) {
      // The window stood too far ahead (a stray first frame): what it holds
      // is of no use, and the stream goes on from here.
      for (auto& s : slots_)
        s.have = false;
      pending_ = 0;
      next_ = seq;
    }
    // A confirmed jump ahead gives up what lies between in admit.
  } else {
    farRun_ = 0;
  }
  // seq < next_ catches frames already released or skipped, and frames from before the first one.
  if (seq < next_ || present(seq)) {
    r.duplicate = true;
    return false;
  }
  return true;
}

void reorderBuffer::store(uint64_t seq, int64_t pts, std::span<const uint8_t> payload) {
  slot& s = at(seq);
  s.have = true;
  s.f.seq = seq;
  s.f.pts = pts;
  s.f.payload.assign(payload.begin(), payload.end());
  pending_++;
}

}  // namespace velmora::stream
