// The receive paths shared by both transports: ingesting frames and parity,
// and reconfig notices. Datagrams arrive on the mux's reader thread.
#include "internal/stream/client.h"

#include <algorithm>

namespace velmora::stream {

void Client::onDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from,
                        int64_t arrivalNs) {
  auto f = DecodeFrame(msg);
  if (!f) {
    ctr_.malformed++;
    return;
  }
  subPtr_t s = current();
  if (!s || from != s->addr) return;
  if (f->H.Type == TypeFrame) {
    ingestFrame(*s, f->H, f->Payload, arrivalNs);
  } else if (f->H.Type == TypeParity) {
    ctr_.fecParity++;
    ingestParity(*s, f->H, f->Payload, arrivalNs);
  }
}

void Client::onReconfigDatagram(std::span<const uint8_t> msg, const netx::Endpoint& from) {
  auto f = DecodeFrame(msg);
  if (!f) {
    ctr_.malformed++;
    return;
  }
  subPtr_t s = current();
  if (!s || from != s->addr) return;
  handleReconfig(f->H, f->Payload, s->addr);
}

void Client::handleReconfig(const Header& h, std::span<const uint8_t> payload,
                            const netx::Endpoint& master) {
  const bool stop = !payload.empty() && (payload[0] & 1) != 0;
  log_.Info("reconfig received", {{"master", master}, {"gen", h.Gen}, {"stop", stop}});
  if (reconfig_) reconfig_(stop);
}

void Client::ingestFrame(subscription& s, const Header& h, std::span<const uint8_t> payload,
                         int64_t arrivalNs) {
  std::lock_guard lock(s.mu);
  if (h.Gen < s.gen) {
    ctr_.staleGen++;
    return;
  }
  s.lastRecv = std::max(s.lastRecv, arrivalNs);  // a frame queued before a restart is older
  s.gotFrame = true;
  if (auto r = s.fecwin.observeData(h.Gen, h.Seq, h.PTS, payload)) {
    ctr_.recovered++;
    admitLocked(s, h.Gen, r->seq, r->pts, r->payload);
  }
  admitLocked(s, h.Gen, h.Seq, h.PTS, payload);
}

void Client::ingestParity(subscription& s, const Header& h, std::span<const uint8_t> payload,
                          int64_t arrivalNs) {
  std::lock_guard lock(s.mu);
  if (h.Gen < s.gen) {
    ctr_.staleGen++;
    return;
  }
  if (auto r = s.fecwin.observeParity(h.Gen, h.Seq, payload)) {
    ctr_.recovered++;
    s.lastRecv = std::max(s.lastRecv, arrivalNs);
    s.gotFrame = true;
    admitLocked(s, h.Gen, r->seq, r->pts, r->payload);
  }
  // A parity packet of a newer generation than the frames seen so far
  // belongs to another sequence space: leave the window to its cap.
  if (s.window.started() && s.window.gen() == s.fecwin.gen())
    s.fecwin.discardBefore(s.window.next());
}

void Client::deliverLocked(subscription& s, const frameRec& f) {
  std::lock_guard one(deliverMu_);
  // A subscription being shut down delivers nothing more: its frames would
  // land among the next one's.
  if (s.done.stop_requested()) return;
  const Header h{kMagic, TypeFrame, s.window.gen(),
                 f.seq,  f.pts,     static_cast<uint16_t>(f.payload.size())};
  if (deliver_) deliver_(h, f.payload);
  ctr_.delivered++;
}

void Client::followWindowLocked(subscription& s) {
  // The repair window follows a newer generation at any frame or parity
  // packet, a stray one too; the reorder window, which goes back from a
  // stray generation, is the one to follow.
  if (s.fecwin.gen() > s.window.gen()) s.fecwin.reset(s.window.gen());
  // Blocks wholly behind the next frame to deliver can only hold duplicates.
  if (s.window.gen() == s.fecwin.gen()) s.fecwin.discardBefore(s.window.next());
}

void Client::admitLocked(subscription& s, uint32_t gen, uint64_t seq, int64_t pts,
                         std::span<const uint8_t> payload) {
  const auto r = s.window.admit(
      gen, seq, pts, payload, [&](const frameRec& f) { deliverLocked(s, f); },
      [&](uint32_t g, uint64_t n) { return expired_ && expired_(g, n, 0); });
  if (r.stale) ctr_.staleGen++;
  if (r.duplicate) ctr_.duplicate++;
  if (r.far) ctr_.outOfWindow++;
  if (r.lost) ctr_.lost += r.lost;
  followWindowLocked(s);
}

void Client::onReadEnd(int64_t waitNs) {
  subPtr_t s = current();
  // A TCP subscription's frames come through its own reader, one at a time.
  if (!s || s->tr != Transport::UDP || !expired_) return;
  std::lock_guard lock(s->mu);
  if (!s->window.started()) return;
  const uint64_t lost =
      s->window.giveUpExpired([&](const frameRec& f) { deliverLocked(*s, f); },
                              [&](uint32_t g, uint64_t n) { return expired_(g, n, waitNs); });
  if (lost == 0) return;
  ctr_.lost += lost;
  followWindowLocked(*s);
}

}  // namespace velmora::stream
