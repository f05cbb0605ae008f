// The joints between the player's components: the node's disable set, and the
// delivery function that carries received stream frames into the playout,
// decoding Opus on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/contracts/sink.h"
#include "internal/logging/logging.h"
#include "internal/stream/wire.h"

namespace velmora::cmd {

// The features switched off on this node ("playback", "opus", "input"). One
// immutable set is published at a time; readers always see either the old
// set or the new one entirely. Under a lock held only to copy the pointer,
// rather than in an atomic shared_ptr, whose load in this library releases
// its lock relaxed.
class disableState {
 public:
  void set(const std::vector<std::string>& names);
  // False when nothing was ever set.
  bool has(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::set<std::string>> names_;
};

using DeliverFunc = std::function<void(const stream::Header&, std::span<const uint8_t>)>;

// How long a player's stream socket lets datagrams gather between two reads
// (the mux's coalescing interval) in front of a playout buffer of bufferMs.
// Everything a player's mux carries goes by presentation time (frames,
// parity) or by arrival time (clock replies, the stream's watchdog), or can
// wait that long (reconfig); a frame still reaches the playout three
// quarters of the buffer ahead of its deadline. Frames held behind a missing
// one are the exception: the missing frame must be given up that much
// earlier (the look-ahead of Playout::Expired).
int64_t streamCoalesceNs(int bufferMs);

// The delivery function for the stream client: re-arms the playout whenever
// the generation changes (or the playout says it is disarmed), pushes PCM
// frames as they are and decodes Opus ones (told apart by length alone). It
// keeps state for one stream client's delivery thread. disabled may be null.
DeliverFunc newDeliver(contracts::Sink& playout, const disableState* disabled,
                       const logging::Logger& log);

}  // namespace velmora::cmd
