/*
 * Accumulates the XOR parity of a block of frames and encodes it as a parity message headed by the
 * block's generation and first sequence. parityPacket answers only for a full block, flushPartial
 * only for a partial one, and a block must be emptied with reset or resetCounters before the next
 * is folded.
 */
#include "internal/source/fec.h"

#include <algorithm>

#include "internal/stream/wire.h"

namespace velmora::source {

void fecBlock::reset(uint32_t gen) {
  resetCounters();
  gen_ = gen;
}

void fecBlock::resetCounters() {
  count_ = 0;
  baseSeq_ = 0;
  maxLen_ = 0;
  parity_.fill(0);
}

void fecBlock::fold(uint64_t seq, uint32_t gen, std::span<const uint8_t> frame) {
  if (count_ == 0) {
    baseSeq_ = seq;
    gen_ = gen;
  }
  stream::XORInto(parity_, frame);
  // Lengths 100, 120, 80 and 90 leave 120, the payload length that encode sends.
  maxLen_ = std::max(maxLen_, std::min(frame.size(), parity_.size()));
  count_++;
}

std::span<const uint8_t> fecBlock::encode(std::vector<uint8_t>& dst) const {
  dst.clear();
  stream::Header{stream::kMagic, stream::TypeParity, gen_, baseSeq_, 0, 0}.AppendFrame(
      dst, std::span<const uint8_t>(parity_.data(), maxLen_));
  return dst;
}

std::span<const uint8_t> fecBlock::parityPacket(std::vector<uint8_t>& dst) const {
  if (!ready()) return {};
  return encode(dst);
}

std::span<const uint8_t> fecBlock::flushPartial(std::vector<uint8_t>& dst) const {
  if (count_ == 0 || ready()) return {};
  return encode(dst);
}

}  // namespace velmora::source
