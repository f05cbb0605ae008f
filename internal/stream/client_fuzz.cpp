// Feeds datagrams to a subscribed stream client: each record is one byte of
// flags (bit 0: from another endpoint), a two-byte length and the bytes.
// No frame may be handed over twice in a row and
// the client's buffers must stay bounded.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "internal/stream/client.h"

using namespace velmora;

namespace {

class Conn final : public stream::PacketConn {
 public:
  void Register(uint8_t type, stream::Handler h) override {
    std::lock_guard lock(mu_);
    handlers_[type] = std::move(h);
  }
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint&) override {
    return msg.size();
  }
  void deliver(std::span<const uint8_t> msg, const netx::Endpoint& from, int64_t arrivalNs) {
    stream::Handler h;
    {
      std::lock_guard lock(mu_);
      h = handlers_[msg[1]];
    }
    if (h) h(msg, from, arrivalNs);
  }

 private:
  std::mutex mu_;
  std::array<stream::Handler, 256> handlers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Conn conn;
  timebase::FakeTime time;
  // A frame is never handed over twice in a row. Order is not checked: a
  // newer generation is on probation until its own frames confirm it (a
  // stray one may be given up for the generation before it), and a far jump
  // confirmed by several consistent frames resynchronises the window, even
  // backwards.
  bool any = false;
  uint32_t lastGen = 0;
  uint64_t lastSeq = 0;
  stream::Client c(
      conn, time,
      [&](const stream::Header& h, std::span<const uint8_t> p) {
        if (h.PayloadLen != p.size() && p.size() <= 0xffff) std::abort();
        if (any && h.Gen == lastGen && h.Seq == lastSeq) std::abort();
        any = true;
        lastGen = h.Gen;
        lastSeq = h.Seq;
      },
      [](bool) {}, logging::Logger::Discard());
  const auto master = netx::Endpoint::Loopback4(9200);
  if (!c.Subscribe(master, 1, stream::Transport::UDP)) std::abort();
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t flags = data[i];
    const size_t n = std::min<size_t>((size_t{data[i + 1]} << 8) | data[i + 2], size - i - 3);
    std::span<const uint8_t> msg(data + i + 3, n);
    i += 3 + n;
    if (msg.size() < 2) continue;
    conn.deliver(msg, (flags & 1) ? netx::Endpoint::Loopback4(9201) : master, time.Now());
    const auto held = c.Holding();
    if (held.pending > stream::reorderBuffer::kMaxAhead) std::abort();
    if (held.fecBlocks > stream::recoveryWindow::kMaxBlocks) std::abort();
  }
  return 0;
}
