/*
 * Turns gossip messages into bytes and back. Every encoding is one type byte followed by
 * big-endian fields: a Writer appends them, and EncodeVisitor picks the field layout for each
 * Message alternative. Decode takes the first byte as the type and hands the rest to decodeBody.
 * decodeBody pulls fields through a Reader that checks each length against the bytes left and the
 * fixed limits. After the first failure the Reader returns zeros and empty spans, so a body is
 * read straight through and its error is checked once at the end. A decode succeeds only if every
 * byte is used.
 */
#include "internal/gossip/wire.h"

#include <cstring>

namespace velmora::gossip {

// Values outside the four enumerators can reach here through a cast and fall through to "unknown".
std::string_view StateName(NodeState s) {
  switch (s) {
    case NodeState::Alive: return "alive";
    case NodeState::Suspect: return "suspect";
    case NodeState::Dead: return "dead";
    case NodeState::Left: return "left";
  }
  return "unknown";
}

namespace {

class Writer {
 public:
  explicit Writer(MsgType t) { out_.push_back(static_cast<uint8_t>(t)); }
  void U8(uint8_t v) { out_.push_back(v); }
  // Most significant byte first: port 7946 (0x1F0A) is written as 0x1F, 0x0A.
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
      out_.push_back(static_cast<uint8_t>(v >> s));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Names and metadata are bounded by their producers; the encoder cuts them
  // at the limit the decoder enforces rather than emit what would be refused.
  void Str8(std::string_view s) {
    // Cutting to the first 128 bytes keeps the length within one byte and within what Reader::Str8
    // accepts.
    s = s.substr(0, kMaxNameBytes);
    U8(static_cast<uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void Blob16(std::span<const uint8_t> b) {
    // At most 512 bytes are kept, and the length goes out in 16 bits.
    b = b.first(std::min(b.size(), kMaxMetaBytes));
    U16(static_cast<uint16_t>(b.size()));
    Bytes(b);
  }
  // Family byte, then raw address, then port: an IPv4 endpoint takes 7 bytes and an IPv6 endpoint
  // takes 19.
  void Addr(const netx::Endpoint& e) {
    U8(e.v6 ? 6 : 4);
    Bytes(std::span(e.addr.data(), e.v6 ? 16 : 4));
    U16(e.port);
  }
  // Moves the buffer out, so a Writer yields its bytes once.
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool ok() const { return ok_; }
  const errs::Kind* err() const { return err_; }
  size_t left() const { return d_.size() - pos_; }
  // Only the first failure's kind is kept; later failures leave err_ alone. It points at the
  // namespace-level error kinds, so it stays valid.
  void fail(const errs::Kind& k) {
    if (ok_) err_ = &k;
    ok_ = false;
  }
  // Fails again once the reader has failed, so after any error no read advances pos_ or touches
  // d_.
  bool need(size_t n) {
    if (!ok_ || left() < n) {
      fail(ErrTruncated);
      return false;
    }
    return true;
  }
  uint8_t U8() { return need(1) ? d_[pos_++] : 0; }
  uint16_t U16() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
      v = v << 8 | d_[pos_ + i];
    pos_ += 4;
    return v;
  }
  std::span<const uint8_t> Take(size_t n) {
    if (!need(n)) return {};
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const uint8_t> Rest() { return Take(left()); }
  std::string Str8() {
    size_t n = U8();
    // An over-long name is marked TooLarge first; the Take that follows then fails and returns
    // empty, so the first error stays TooLarge.
    if (n > kMaxNameBytes) fail(ErrTooLarge);
    auto b = Take(n);
    return std::string(b.begin(), b.end());
  }
  std::vector<uint8_t> Blob16() {
    size_t n = U16();
    if (n > kMaxMetaBytes) fail(ErrTooLarge);
    auto b = Take(n);
    return {b.begin(), b.end()};
  }
  netx::Endpoint Addr() {
    netx::Endpoint e;
    uint8_t fam = U8();
    // An unknown family is reported as ErrTooLarge, and the port is not read.
    if (fam != 4 && fam != 6) {
      fail(ErrTooLarge);
      return e;
    }
    e.v6 = fam == 6;
    auto b = Take(e.v6 ? 16 : 4);
    // b is empty only when Take failed; the endpoint then keeps its default address.
    if (!b.empty()) std::memcpy(e.addr.data(), b.data(), b.size());
    e.port = U16();
    return e;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
  bool ok_ = true;
  const errs::Kind* err_ = nullptr;
};

struct EncodeVisitor {
  std::vector<uint8_t> operator()(const PingMsg& m) const {
    Writer w(MsgType::Ping);
    w.U32(m.Seq);
    w.Str8(m.Target);
    w.Str8(m.Source);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const IndirectPingMsg& m) const {
    Writer w(MsgType::IndirectPing);
    w.U32(m.Seq);
    w.Str8(m.Target);
    w.Addr(m.TargetAddr);
    w.U8(m.WantNack ? 1 : 0);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const AckMsg& m) const {
    Writer w(MsgType::Ack);
    w.U32(m.Seq);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const NackMsg& m) const {
    Writer w(MsgType::Nack);
    w.U32(m.Seq);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const SuspectMsg& m) const {
    Writer w(MsgType::Suspect);
    w.U32(m.Incarnation);
    w.Str8(m.Node);
    w.Str8(m.From);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const AliveMsg& m) const {
    Writer w(MsgType::Alive);
    w.U32(m.Incarnation);
    w.Str8(m.Node);
    w.Addr(m.Addr);
    w.Blob16(m.Meta);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const DeadMsg& m) const {
    Writer w(MsgType::Dead);
    w.U32(m.Incarnation);
    w.Str8(m.Node);
    w.Str8(m.From);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const UserMsg& m) const {
    // No length field: the payload runs to the end of the input, so the type byte is its only
    // overhead. Inside a compound, the part length bounds it.
    Writer w(m.Repair ? MsgType::UserRepair : MsgType::User);
    w.Bytes(m.Payload);
    return w.Take();
  }
  std::vector<uint8_t> operator()(const DigestMsg& m) const {
    return hashes(MsgType::Digest, m.Hashes);
  }
  std::vector<uint8_t> operator()(const WantMsg& m) const {
    return hashes(MsgType::Want, m.Hashes);
  }
  // At most kMaxDigest hashes are written and the rest are dropped. Each is split into high and
  // low U32s, so n hashes take 2 + 8n bytes.
  static std::vector<uint8_t> hashes(MsgType t, const std::vector<uint64_t>& hs) {
    Writer w(t);
    const size_t n = std::min(hs.size(), kMaxDigest);
    w.U8(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; i++) {
      w.U32(static_cast<uint32_t>(hs[i] >> 32));
      w.U32(static_cast<uint32_t>(hs[i]));
    }
    return w.Take();
  }
  std::vector<uint8_t> operator()(const CompoundMsg& m) const { return EncodeCompound(m.Parts); }
  std::vector<uint8_t> operator()(const PushPullMsg& m) const {
    Writer w(MsgType::PushPull);
    w.U8(m.Join ? 1 : 0);
    // The member count is written unclamped; Decode refuses counts above its maxMembers.
    w.U32(static_cast<uint32_t>(m.Members.size()));
    for (const auto& s : m.Members) {
      w.Str8(s.Name);
      w.Addr(s.Addr);
      w.Blob16(s.Meta);
      w.U32(s.Incarnation);
      w.U8(static_cast<uint8_t>(s.State));
    }
    w.U32(static_cast<uint32_t>(m.UserState.size()));
    w.Bytes(m.UserState);
    return w.Take();
  }
};

// Fields are read unconditionally in wire order; an early failure turns later reads into zeros.
// The message is returned only if nothing failed and nothing is left over.
errs::Result<Message> decodeBody(MsgType t, Reader& r, size_t maxMembers) {
  Message out;
  switch (t) {
    case MsgType::Ping: {
      PingMsg m;
      m.Seq = r.U32();
      m.Target = r.Str8();
      m.Source = r.Str8();
      out = std::move(m);
      break;
    }
    case MsgType::IndirectPing: {
      IndirectPingMsg m;
      m.Seq = r.U32();
      m.Target = r.Str8();
      m.TargetAddr = r.Addr();
      // Any nonzero byte means true.
      m.WantNack = r.U8() != 0;
      out = std::move(m);
      break;
    }
    case MsgType::Ack: out = AckMsg{r.U32()}; break;
    case MsgType::Nack: out = NackMsg{r.U32()}; break;
    case MsgType::Suspect:
    case MsgType::Dead: {
      uint32_t inc = r.U32();
      std::string node = r.Str8();
      std::string from = r.Str8();
      if (t == MsgType::Suspect) {
        out = SuspectMsg{inc, std::move(node), std::move(from)};
      } else {
        out = DeadMsg{inc, std::move(node), std::move(from)};
      }
      break;
    }
    case MsgType::Alive: {
      AliveMsg m;
      m.Incarnation = r.U32();
      m.Node = r.Str8();
      m.Addr = r.Addr();
      m.Meta = r.Blob16();
      out = std::move(m);
      break;
    }
    case MsgType::User:
    case MsgType::UserRepair: {
      auto b = r.Rest();
      out = UserMsg{{b.begin(), b.end()}, t == MsgType::UserRepair};
      break;
    }
    case MsgType::Digest:
    case MsgType::Want: {
      const size_t n = r.U8();
      // A count over 32 fails before the loop, which then stops at once, so no vector grows from a
      // larger count.
      if (n > kMaxDigest) r.fail(ErrTooLarge);
      std::vector<uint64_t> hs;
      for (size_t i = 0; i < n && r.ok(); i++) {
        // hi is read in its own statement because the two reads in one expression would have no
        // fixed order.
        const uint64_t hi = r.U32();
        hs.push_back(hi << 32 | r.U32());
      }
      if (t == MsgType::Digest) {
        out = DigestMsg{std::move(hs)};
      } else {
        out = WantMsg{std::move(hs)};
      }
      break;
    }
    case MsgType::Compound: {
      // All part lengths come first, then the bodies, matching EncodeCompound.
      size_t n = r.U8();
      std::vector<size_t> lens;
      size_t total = 0;
      for (size_t i = 0; i < n && r.ok(); i++) {
        lens.push_back(r.U16());
        total += lens.back();
      }
      // The summed lengths are checked before any part is copied. One 5-byte Ack part that claims
      // 255 bytes gives 255 > 5 and fails as truncated.
      if (r.ok() && total > r.left()) r.fail(ErrTruncated);
      CompoundMsg m;
      for (size_t i = 0; i < lens.size() && r.ok(); i++) {
        auto b = r.Take(lens[i]);
        m.Parts.emplace_back(b.begin(), b.end());
      }
      out = std::move(m);
      break;
    }
    case MsgType::PushPull: {
      PushPullMsg m;
      m.Join = r.U8() != 0;
      uint32_t n = r.U32();
      // The smallest member takes 13 bytes; a count the rest cannot hold is a lie.
      if (r.ok() && (n > maxMembers || n > r.left() / 13)) r.fail(ErrTooLarge);
      for (uint32_t i = 0; i < n && r.ok(); i++) {
        MemberState s;
        s.Name = r.Str8();
        s.Addr = r.Addr();
        s.Meta = r.Blob16();
        s.Incarnation = r.U32();
        uint8_t st = r.U8();
        // A state above Left is an unknown-type error. The member is still pushed, but the whole
        // message is then discarded.
        if (st > static_cast<uint8_t>(NodeState::Left)) r.fail(ErrUnknownType);
        s.State = static_cast<NodeState>(st);
        m.Members.push_back(std::move(s));
      }
      uint32_t userLen = r.U32();
      // A user-state length larger than the remaining bytes fails here, before Take.
      if (r.ok() && userLen > r.left()) r.fail(ErrTruncated);
      auto b = r.Take(userLen);
      m.UserState.assign(b.begin(), b.end());
      out = std::move(m);
      break;
    }
    // Every MsgType enumerator has a case, so only type bytes 0 and above 13 land here.
    default: return errs::Fail(ErrUnknownType);
  }
  if (!r.ok()) return errs::Fail(*r.err());
  // Input left over after a complete body, such as an Ack followed by one zero byte, counts as out
  // of bounds.
  if (r.left() != 0) return errs::Fail(ErrTooLarge);
  return out;
}

}  // namespace

std::vector<uint8_t> Encode(const Message& m) {
  return std::visit(EncodeVisitor{}, m);
}

// Layout: type, part count (capped at 255), every part's 16-bit length, then the bodies. Parts of
// 5 and 12 bytes give 1+1+2+2+5+12 = 23 bytes.
std::vector<uint8_t> EncodeCompound(std::span<const std::vector<uint8_t>> parts) {
  Writer w(MsgType::Compound);
  size_t n = std::min(parts.size(), kMaxCompoundParts);
  w.U8(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; i++)
    w.U16(static_cast<uint16_t>(parts[i].size()));
  for (size_t i = 0; i < n; i++)
    w.Bytes(parts[i]);
  return w.Take();
}

// The first byte is cast to MsgType even when it is not a known type; decodeBody's default rejects
// it.
errs::Result<Message> Decode(std::span<const uint8_t> data, size_t maxMembers) {
  if (data.empty()) return errs::Fail(ErrTruncated);
  Reader r(data.subspan(1));
  return decodeBody(static_cast<MsgType>(data[0]), r, maxMembers);
}

}  // namespace velmora::gossip
