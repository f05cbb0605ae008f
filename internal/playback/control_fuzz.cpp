// Control datagrams reach a player from anyone on the network. The input is
// a sequence of datagrams, each from one of two hosts; whatever they hold,
// the listener never crashes, never hands the player a value outside the
// ranges it holds settings to, never attaches to a master that is not the
// sender, and never lets a host other than the attached master detach it or
// move its settings.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/playback/control.h"

namespace {

using namespace velmora;

class nullConn final : public playback::controlConn {
 public:
  errs::Result<std::pair<size_t, netx::Endpoint>> ReadFrom(std::span<uint8_t>) override {
    return errs::Fail(playback::ErrReadTimeout);
  }
  void SetReadDeadline(int64_t) override {}
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint&) override {
    if (msg.size() != stream::kHeaderLen + stream::kStatusLen) std::abort();
    return msg.size();
  }
};

class checkingPlayer final : public playback::Player {
 public:
  netx::Endpoint from;  // the sender of the datagram being handled
  bool attached = false;
  netx::Endpoint master;

  void Attach(const playback::Attach& a) override {
    if (a.Source.addr != from.addr || a.Clock.addr != from.addr) std::abort();
    if (a.Source.port == 0 || a.Clock.port == 0 || a.Gen != 0) std::abort();
    if (a.Codec != stream::Codec::PCM && a.Codec != stream::Codec::Opus) std::abort();
    if (a.Transport != stream::Transport::UDP && a.Transport != stream::Transport::TCP)
      std::abort();
    if (a.BufferMs < 0 || a.BufferMs > playback::kMaxBufferMs) std::abort();
    attached = true;
    master = from;
  }
  void Detach() override {
    if (!attached || master.addr != from.addr) std::abort();
    attached = false;
  }
  void SetCap(uint8_t, bool) override { fromSession(); }
  void SetChannel(uint8_t) override { fromSession(); }
  void SetDelay(int ms) override {
    fromSession();
    if (ms < -playback::kMaxDelayMs || ms > playback::kMaxDelayMs) std::abort();
  }
  void SetEqualize(int ms) override {
    fromSession();
    if (ms < 0 || ms > playback::kMaxEqualizeMs) std::abort();
  }
  void SetVolume(uint8_t pct, bool) override {
    fromSession();
    if (pct > 100) std::abort();
  }
  stream::StatusPayload Status() override { return {}; }

 private:
  void fromSession() const {
    if (attached && master.addr != from.addr) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static timebase::FakeTime time;
  nullConn conn;
  checkingPlayer player;
  playback::Listener l(conn, player, time, logging::Logger::Discard());
  const netx::Endpoint hosts[2] = {netx::Endpoint::V4({127, 0, 0, 1}, 9200),
                                   netx::Endpoint::V4({127, 0, 0, 2}, 9200)};
  // Each datagram: a sender byte (bit 0 picks the host), a length byte, the bytes.
  while (size >= 2) {
    player.from = hosts[data[0] & 1];
    const size_t n = std::min<size_t>(data[1], size - 2);
    l.HandleDatagram(std::span<const uint8_t>(data + 2, n), player.from);
    data += 2 + n;
    size -= 2 + n;
  }
  return 0;
}
