// Forward error correction over UDP: every four consecutive frames of a
// session are followed by one parity packet, the byte-wise XOR of their
// payloads, from which a receiver rebuilds any one missing frame of the four.
// The sender's half lives with the source server; the receiver's recovery
// window lives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/timebase/timebase.h"

namespace velmora::stream {

// Frames per parity block; blocks start at multiples of this.
inline constexpr uint64_t kBlockFrames = 4;
// A canonical PCM frame: 20 ms of 48 kHz stereo 16-bit audio.
inline constexpr size_t kPCMFrameLen = 3840;
inline constexpr int64_t kFrameNs = 20 * timebase::kMillisecond;

// XORs the first min(|dst|, |src|) bytes of src into dst.
void XORInto(std::span<uint8_t> dst, std::span<const uint8_t> src);

inline uint64_t blockBase(uint64_t seq) {
  return seq - seq % kBlockFrames;
}

struct rebuiltFrame {
  uint64_t seq = 0;
  int64_t pts = 0;
  // As long as the parity: a frame shorter than its block's longest comes
  // back followed by zero bytes.
  std::vector<uint8_t> payload;
};

// The receiver's blocks of one generation. A block is removed when it is
// rebuilt or complete with its parity; blocks that can never get there (two
// losses, a lost parity packet, TCP or catch-up frames without parity, late
// duplicates) are dropped by discardBefore once the reorder buffer has moved
// past them, and the number of blocks is capped whatever arrives, so the
// window's memory stays bounded under any loss pattern or hostile input.
class recoveryWindow {
 public:
  // Enough for the reorder buffer's 32 frames of look-ahead plus a block of
  // slack on either side.
  static constexpr size_t kMaxBlocks = 12;

  explicit recoveryWindow(uint32_t gen = 0);

  // For every received audio frame, before reordering. A newer generation
  // discards every block; an older one is ignored. Returns the frame this
  // one completed the rebuilding of, if any.
  std::optional<rebuiltFrame> observeData(uint32_t gen, uint64_t seq, int64_t pts,
                                          std::span<const uint8_t> payload);
  // For every received parity packet; base is rounded down to its block.
  std::optional<rebuiltFrame> observeParity(uint32_t gen, uint64_t base,
                                            std::span<const uint8_t> parity);
  void reset(uint32_t gen);
  // Drops the blocks whose four sequence numbers all lie before next: they
  // can no longer deliver anything.
  void discardBefore(uint64_t next);

  uint32_t gen() const { return gen_; }
  size_t blocks() const;

 private:
  // Slots are reused with their buffers, so a steady stream allocates
  // nothing once every slot has seen a frame of full length.
  struct fecState {
    bool used = false;
    uint64_t baseSeq = 0;
    std::array<bool, kBlockFrames> have{};
    std::array<std::vector<uint8_t>, kBlockFrames> payload;
    std::array<int64_t, kBlockFrames> pts{};
    std::vector<uint8_t> parity;
    bool hasPar = false;
  };

  fecState& state(uint64_t base);
  std::optional<rebuiltFrame> tryRecover(fecState& b);
  static void release(fecState& b);

  uint32_t gen_;
  std::array<fecState, kMaxBlocks> slots_;
};

}  // namespace velmora::stream
