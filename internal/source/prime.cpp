// Catching a joining or restarting player up from the ring until it can be
// handed to the live fan-out.
#include "internal/source/server.h"

namespace velmora::source {

bool Server::sendPrime(subscriber& sub, const std::vector<primeFrame>& frames, uint32_t gen,
                       std::vector<uint8_t>& buf) {
  const std::stop_token stop = done_.get_token();
  auto encode = [&](const primeFrame& f) {
    buf.clear();
    stream::Header{stream::kMagic, stream::TypeFrame, gen, f.seq, f.pts, 0}.AppendFrame(buf,
                                                                                        *f.payload);
  };
  if (sub.tr == stream::Transport::UDP) {
    // Paced, so that a burst does not overflow the player's socket buffer.
    int64_t tick = time_.Now();
    for (const primeFrame& f : frames) {
      tick += kPrimePace;
      if (!time_.SleepUntil(tick, stop)) return false;
      encode(f);
      sendUDP(sub.addr, buf);
    }
    return true;
  }
  std::lock_guard lock(sub.wmu);
  for (const primeFrame& f : frames) {
    if (stop.stop_requested() || !sub.conn || sub.dead.load()) return false;
    encode(f);
    if (auto st = writeFramedWithin(sub.conn->fd(), buf, kTCPWriteTimeout, time_, &stalledWrites_);
        !st) {
      log_.Debug("tcp fan-out write failed; marking dead",
                 {{"addr", sub.addr}, {"err", st.error()}});
      sub.dead = true;
      sub.conn->Shutdown();
      return false;
    }
  }
  return true;
}

void Server::catchUp(const subRef& sub, std::vector<primeFrame> frames, uint32_t gen) {
  std::vector<uint8_t> buf;
  buf.reserve(stream::kHeaderLen + stream::kPCMFrameLen);
  for (int round = 1;; round++) {
    log_.Debug("prime catch-up round",
               {{"addr", sub->addr}, {"round", round}, {"frames", frames.size()}, {"gen", gen}});
    const bool sent = sendPrime(*sub, frames, gen, buf);
    std::lock_guard lock(mu_);
    if (!sent || !active_ || gen_ != gen) {
      sub->priming = false;
      return;
    }
    // Releases take the same lock: whatever is not in the ring after the
    // last frame sent is released to this subscriber live from now on, so
    // nothing falls between the catch-up and the fan-out, and nothing is
    // sent twice.
    frames = ring_.framesAfter(frames.back().seq);
    if (frames.empty()) {
      sub->priming = false;
      return;
    }
  }
}

}  // namespace velmora::source
