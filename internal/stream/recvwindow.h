// The reorder buffer: puts the frames of one subscription back into sequence,
// waits for a missing frame until frames far enough beyond it have arrived,
// and then skips it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::stream {

struct frameRec {
  uint64_t seq = 0;
  int64_t pts = 0;
  std::vector<uint8_t> payload;  // owned
};

class reorderBuffer {
 public:
  // 32 frames = 640 ms: how long a gap is waited for.
  static constexpr uint64_t kMaxAhead = 32;
  // A frame this many windows away from next (ahead or behind) is taken for
  // a resynchronisation only once kResyncRun such frames have come in a row,
  // each within a window after the one before: a single stray datagram
  // with an absurd number must not move the window and make every real
  // frame after it a duplicate.
  static constexpr uint64_t kFarWindows = 4;
  static constexpr int kResyncRun = 3;
  // A frame beyond the window but nearer than that gives up the frames
  // awaited at the window's front: it is taken at once only when the
  // stream's own pending frames lead up to it (it lies within a window of
  // the highest of them), or when the frame at the front can no longer play
  // anyway. Otherwise it needs the same confirmation as a far one.
  // A newer generation is adopted at its first frame (a new session must
  // not wait), but until kResyncRun of its frames have come it is on
  // probation: kResyncRun frames in a row of one generation between the one
  // it replaced and it, each within a window after the one before, take the
  // window back. A single stray datagram of a newer generation would
  // otherwise make every real frame after it stale.

  struct admitResult {
    uint64_t lost = 0;  // sequence numbers skipped without a frame
    bool duplicate = false;
    bool stale = false;  // older generation
    bool far = false;    // far outside the window and not (yet) confirmed: dropped
  };

  explicit reorderBuffer(uint32_t gen, uint64_t maxAhead = kMaxAhead);

  // Stores a copy of the frame and calls emit(const frameRec&) for every
  // frame it releases, in sequence order. When the frame lies maxAhead or
  // more beyond next, the numbers up to it are given up first: the frames
  // present among them are released, the missing ones counted lost (only
  // those within a window of next after a far jump, which is a
  // resynchronisation rather than loss).
  //
  // expired(gen, seq) tells whether a missing frame can still be played if
  // it comes; once it cannot, waiting for it would only hold back the frames
  // behind it, so it is given up at once (counted lost).
  template <class Emit, class Expired>
  admitResult admit(uint32_t gen, uint64_t seq, int64_t pts, std::span<const uint8_t> payload,
                    Emit&& emit, Expired&& expired);
  template <class Emit>
  admitResult admit(uint32_t gen, uint64_t seq, int64_t pts, std::span<const uint8_t> payload,
                    Emit&& emit) {
    return admit(gen, seq, pts, payload, std::forward<Emit>(emit),
                 [](uint32_t, uint64_t) { return false; });
  }
  // Releases the frames at the front and gives up each missing one that
  // frames wait behind and that expired(gen, seq) says can no longer play,
  // as admit does after storing a frame; for a caller that learns later
  // than at a frame's arrival that waiting is over. Returns how many
  // sequence numbers it gave up.
  template <class Emit, class Expired>
  uint64_t giveUpExpired(Emit&& emit, Expired&& expired);
  void reset(uint32_t gen);

  uint32_t gen() const { return gen_; }
  uint64_t next() const { return next_; }
  bool started() const { return started_; }
  size_t pending() const { return pending_; }
  // The highest pending sequence number, or next when nothing is pending.
  uint64_t maxPending() const;

 private:
  struct slot {
    bool have = false;
    frameRec f;
  };
  slot& at(uint64_t seq) { return slots_[seq % slots_.size()]; }
  const slot& at(uint64_t seq) const { return slots_[seq % slots_.size()]; }
  // admit's expired callable, seen by accept without a template.
  struct expiredRef {
    const void* fn;
    bool (*call)(const void* fn, uint32_t gen, uint64_t seq);
    bool operator()(uint32_t gen, uint64_t seq) const { return call(fn, gen, seq); }
  };
  // Checks the generation, start, jumps and duplicates; false when the
  // frame is not to be stored.
  bool accept(uint32_t gen, uint64_t seq, admitResult& r, expiredRef expired);
  void store(uint64_t seq, int64_t pts, std::span<const uint8_t> payload);
  template <class Emit>
  void release(slot& s, Emit& emit) {
    emit(static_cast<const frameRec&>(s.f));
    s.have = false;
    pending_--;
  }
  slot* present(uint64_t seq) {
    slot& s = at(seq);
    return s.have && s.f.seq == seq ? &s : nullptr;
  }

  uint32_t gen_;
  uint64_t next_ = 0;
  bool started_ = false;
  const uint64_t maxAhead_;
  // The run of far frames seen in a row, and the last of them.
  int farRun_ = 0;
  uint64_t farLast_ = 0;
  // A newer generation on probation: the generation it replaced, how many
  // of its own frames have come, and the run of frames of an older one.
  bool probation_ = false;
  uint32_t floorGen_ = 0;
  int newRun_ = 0;
  uint32_t backGen_ = 0;
  int backRun_ = 0;
  uint64_t backLast_ = 0;
  // Pending frames all lie in [next, next + maxAhead), so a ring of maxAhead
  // slots indexed by sequence number holds them without collisions, and the
  // payload buffers are reused from frame to frame.
  std::vector<slot> slots_;
  size_t pending_ = 0;
};

template <class Emit, class Expired>
reorderBuffer::admitResult reorderBuffer::admit(uint32_t gen, uint64_t seq, int64_t pts,
                                                std::span<const uint8_t> payload, Emit&& emit,
                                                Expired&& expired) {
  admitResult r;
  using ExpiredFn = std::remove_reference_t<Expired>;
  const expiredRef ref{&expired, [](const void* fn, uint32_t g, uint64_t n) -> bool {
                         return (*static_cast<const ExpiredFn*>(fn))(g, n);
                       }};
  if (!accept(gen, seq, r, ref)) return r;
  if (seq - next_ >= maxAhead_) {
    // Everything pending lies in [next, next + maxAhead): walk that much at
    // most, whatever the size of the jump.
    const uint64_t target = seq - maxAhead_ + 1;
    const uint64_t walkEnd = target - next_ > maxAhead_ ? next_ + maxAhead_ : target;
    for (; next_ < walkEnd; next_++) {
      if (slot* s = present(next_)) {
        release(*s, emit);
      } else {
        r.lost++;
      }
    }
    // Beyond the window a confirmed far jump skips numbers that no frame was
    // ever sent for: counting them would let one sender wrap the counter.
    if (target - next_ < kFarWindows * maxAhead_) r.lost += target - next_;
    next_ = target;
  }
  store(seq, pts, payload);
  r.lost += giveUpExpired(emit, expired);
  return r;
}

template <class Emit, class Expired>
uint64_t reorderBuffer::giveUpExpired(Emit&& emit, Expired&& expired) {
  uint64_t lost = 0;
  // Every step releases a frame or skips a number, and what is pending lies
  // within maxAhead of next: bounded.
  for (;;) {
    while (slot* s = present(next_)) {
      release(*s, emit);
      next_++;
    }
    if (pending_ == 0 || !expired(gen_, next_)) return lost;
    lost++;
    next_++;
  }
}

}  // namespace velmora::stream
