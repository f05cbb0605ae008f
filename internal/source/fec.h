// The sender's parity block: the XOR of four consecutive frames of a UDP
// session, sent as one parity packet after the fourth.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/stream/fec.h"

namespace velmora::source {

class fecBlock {
 public:
  // An empty block for a session generation.
  void reset(uint32_t gen);
  // Adds a frame. Only the first 3840 bytes of a longer payload take part:
  // no audio frame is longer, and the parity is never longer either.
  void fold(uint64_t seq, uint32_t gen, std::span<const uint8_t> frame);
  bool ready() const { return count_ == static_cast<int>(stream::kBlockFrames); }
  int count() const { return count_; }
  // The parity message of a full block, encoded into dst; empty otherwise.
  std::span<const uint8_t> parityPacket(std::vector<uint8_t>& dst) const;
  // The parity message of a block holding one to three frames (a session's
  // end); empty for an empty or a full block.
  std::span<const uint8_t> flushPartial(std::vector<uint8_t>& dst) const;
  // Encodes the block's parity message into dst (replacing its contents).
  std::span<const uint8_t> encode(std::vector<uint8_t>& dst) const;
  // Empties the block, keeping its generation.
  void resetCounters();

  uint64_t baseSeq() const { return baseSeq_; }

 private:
  int count_ = 0;
  uint64_t baseSeq_ = 0;
  uint32_t gen_ = 0;
  std::array<uint8_t, stream::kPCMFrameLen> parity_{};
  size_t maxLen_ = 0;
};

}  // namespace velmora::source
