// Clock packets arrive from anyone who can reach the stream socket. The
// decoder must accept or reject any bytes with a header error; the sample
// arithmetic must survive any timestamps; the server must answer every
// well-formed probe with one 48-byte reply and nothing else.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/clock/payload.h"
#include "internal/clock/sample.h"

namespace {

using namespace velmora;

class CaptureConn final : public stream::PacketConn {
 public:
  void Register(uint8_t type, stream::Handler h) override {
    if (type == stream::TypeClockProbe) handler = std::move(h);
  }
  errs::Result<size_t> WriteTo(std::span<const uint8_t> msg, const netx::Endpoint&) override {
    replies.emplace_back(msg.begin(), msg.end());
    return msg.size();
  }
  stream::Handler handler;
  std::vector<std::vector<uint8_t>> replies;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto p = clock::decodePacket(in);
  if (!p) {
    if (!p.error().Is(stream::ErrShortBuffer) && !p.error().Is(stream::ErrBadMagic)) std::abort();
  } else {
    if (size < clock::kPacketLen) std::abort();
    auto b = clock::encodePacket(*p);
    // Magic, type, gen, seq and the timestamps round-trip; pts and the
    // payload length are not part of a clock packet's meaning.
    if (std::memcmp(b.data(), data, 14) != 0 || std::memcmp(b.data() + 24, data + 24, 24) != 0) {
      std::abort();
    }
  }

  // Any four timestamps: a sample or none, never undefined arithmetic.
  if (size >= 32) {
    int64_t t[4];
    std::memcpy(t, data, sizeof t);
    if (auto s = clock::newSample(t[0], t[1], t[2], t[3])) {
      clock::estimator e;
      for (int i = 0; i < 7; i++)
        e.add(*s);
      if (!e.estimate() || e.offset() != s->offset) std::abort();
    }
  }

  static timebase::FakeTime time;
  static CaptureConn conn;
  static clock::Server server = [] {
    clock::Server s(conn, time, logging::Logger::Discard());
    s.Start();
    return s;
  }();
  conn.replies.clear();
  conn.handler(in, netx::Endpoint::Loopback4(9), time.Now());
  const bool answer = p && p->Type == stream::TypeClockProbe;
  if (conn.replies.size() != (answer ? 1u : 0u)) std::abort();
  if (answer) {
    auto r = clock::decodePacket(conn.replies[0]);
    if (conn.replies[0].size() != clock::kPacketLen || !r) std::abort();
    if (r->Type != stream::TypeClockReply || r->Gen != p->Gen || r->Seq != p->Seq ||
        r->T1 != p->T1) {
      std::abort();
    }
  }
  return 0;
}
