/*
 * Rebuilds one lost audio frame per block of four from XOR parity. Each frame or parity packet is
 * stored in the slot for its block. Once a block holds its parity and three of its frames,
 * tryRecover XORs them into the fourth and frees the slot. A newer generation clears every slot,
 * and discardBefore frees blocks the caller has moved past.
 */
#include "internal/stream/fec.h"

#include <algorithm>

namespace velmora::stream {

void XORInto(std::span<uint8_t> dst, std::span<const uint8_t> src) {
  // Only the overlap is XORed, so the bytes of a longer dst past src's end keep their value.
  const size_t n = std::min(dst.size(), src.size());
  for (size_t i = 0; i < n; i++)
    dst[i] ^= src[i];
}

recoveryWindow::recoveryWindow(uint32_t gen) : gen_(gen) {}

void recoveryWindow::release(fecState& b) {
  b.used = false;
  b.have.fill(false);
  b.hasPar = false;
}

void recoveryWindow::reset(uint32_t gen) {
  gen_ = gen;
  for (auto& b : slots_)
    release(b);
}

size_t recoveryWindow::blocks() const {
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const fecState& b) { return b.used; }));
}

void recoveryWindow::discardBefore(uint64_t next) {
  for (auto& b : slots_) {
    // base + 4 <= next, written so that it cannot overflow near 2^64.
    if (b.used && b.baseSeq < next && next - b.baseSeq >= kBlockFrames) release(b);
  }
}

// Returns the block's existing slot if there is one, otherwise the first free slot. With no free
// slot it evicts the lowest baseSeq.
recoveryWindow::fecState& recoveryWindow::state(uint64_t base) {
  fecState* free = nullptr;
  fecState* oldest = nullptr;
  for (auto& b : slots_) {
    if (!b.used) {
      if (!free) free = &b;
      continue;
    }
    if (b.baseSeq == base) return b;
    if (!oldest || b.baseSeq < oldest->baseSeq) oldest = &b;
  }
  // All slots taken: the lowest block is the one least likely to complete.
  fecState& b = free ? *free : *oldest;
  release(b);
  b.used = true;
  b.baseSeq = base;
  return b;
}

std::optional<rebuiltFrame> recoveryWindow::observeData(uint32_t gen, uint64_t seq, int64_t pts,
                                                        std::span<const uint8_t> payload) {
  if (gen < gen_) return std::nullopt;
  if (gen > gen_) reset(gen);
  const uint64_t base = blockBase(seq);
  fecState& b = state(base);
  // Always 0..3, because base is seq rounded down to a multiple of kBlockFrames.
  const size_t pos = seq - base;
  // A duplicate frame keeps the first payload and triggers no recovery.
  if (b.have[pos]) return std::nullopt;
  b.payload[pos].assign(payload.begin(), payload.end());
  b.pts[pos] = pts;
  b.have[pos] = true;
  return tryRecover(b);
}

std::optional<rebuiltFrame> recoveryWindow::observeParity(uint32_t gen, uint64_t base,
                                                          std::span<const uint8_t> parity) {
  if (gen < gen_) return std::nullopt;
  if (gen > gen_) reset(gen);
  fecState& b = state(blockBase(base));
  if (b.hasPar) return std::nullopt;
  b.parity.assign(parity.begin(), parity.end());
  b.hasPar = true;
  return tryRecover(b);
}

std::optional<rebuiltFrame> recoveryWindow::tryRecover(fecState& b) {
  if (!b.hasPar) return std::nullopt;
  size_t missing = 0;
  size_t m = 0;
  for (size_t i = 0; i < kBlockFrames; i++) {
    if (!b.have[i]) {
      missing++;
      m = i;
    }
  }
  if (missing > 1) return std::nullopt;
  // Parity with all four frames present adds nothing, so the block is freed.
  if (missing == 0) {
    release(b);
    return std::nullopt;
  }
  rebuiltFrame r;
  r.seq = b.baseSeq + m;
  r.payload = b.parity;
  // The lowest present index anchors the timestamp. With m=2 and first=0, pts is pts[0] + 2·20 ms.
  // With m=0 and first=1, steps is -1 and the sum wraps to pts[1] − 20 ms.
  size_t first = kBlockFrames;
  for (size_t i = 0; i < kBlockFrames; i++) {
    if (!b.have[i]) continue;
    if (first == kBlockFrames) first = i;
    XORInto(r.payload, b.payload[i]);
  }
  // Unsigned arithmetic: hostile timestamps must wrap, not overflow.
  const int64_t steps = static_cast<int64_t>(m) - static_cast<int64_t>(first);
  r.pts = static_cast<int64_t>(static_cast<uint64_t>(b.pts[first]) +
                               static_cast<uint64_t>(steps * kFrameNs));
  release(b);
  return r;
}

}  // namespace velmora::stream
