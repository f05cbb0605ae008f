/*
 * Checks the header codec byte for byte. Each message type is encoded with AppendFrame, compared
 * with hand-written hex, decoded back, and its payload is checked to be a view. Further tests
 * cover the length AppendFrame writes, malformed input to DecodeFrame and Header::Decode, and the
 * Codec and Transport text mappings.
 */
#include "internal/stream/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/stream/control.h"

namespace velmora::stream {
namespace {

// Produces lowercase hex, two digits per byte, high nibble first, so 0xe5 prints as "e5".
std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Encodes a payload through its AppendTo into a fresh vector, so the result holds that payload
// alone.
template <class P>
std::vector<uint8_t> bytesOf(const P& p) {
  std::vector<uint8_t> v;
  p.AppendTo(v);
  return v;
}

// One message of every type, encoded, against its bytes written out from the
// layout tables: magic, type, gen, seq, pts, payload length, payload.
TEST(WireTest, EveryMessageTypeEncodesToItsBytes) {
  AttachPayload attach{netx::Endpoint::V4({192, 168, 1, 10}, 9200),
                       netx::Endpoint::V4({192, 168, 1, 10}, 9090), Codec::Opus, Transport::TCP,
                       300};
  // Each field gets its own value, so a field in the wrong place shows in the hex. The negative
  // values test sign encoding; for example, -1500 in four bytes is fffffa24.
  StatusPayload status;
  for (int i = 0; i < 16; i++)
    status.NodeID.bytes[i] = static_cast<uint8_t>(i);
  status.Synced = true;
  status.Calibrated = true;
  status.Buffered = 0x0102;
  status.LastSeq = 3;
  status.OffsetNs = -1;
  status.RTTNs = 0x0a0b0c0d;
  status.RatePPMx1000 = -1500;
  status.Played = 1;
  status.Silence = 2;
  status.Late = 3;
  status.DeviceDelayNs = 4;
  status.PhaseErrNs = -2;
  status.SamplesInjected = 5;
  status.SamplesDropped = 6;

  // Eight 0xaa bytes give the parity case its length 0008 and its payload aaaaaaaaaaaaaaaa.
  std::vector<uint8_t> parity(8, 0xaa);
  // The probe and reply cases share these 24 zero bytes and differ only in their type byte, e510
  // against e511.
  std::vector<uint8_t> probe(24, 0);
  struct Case {
    const char* name;
    // The fields are braced in the order Magic, Type, Gen, Seq, PTS, PayloadLen. PayloadLen is 0
    // in every case because AppendFrame writes the payload's own length instead.
    Header h;
    std::vector<uint8_t> payload;
    std::string want;
  };
  // Each expected length adds up the listed pieces. Attach is 4+2+4+2+1+1+2 = 16 bytes (0010), and
  // status is 16+1+2+4 plus ten 8-byte fields = 103 (0067). Small values can be read directly:
  // volume 80 is 50, delay -5 in two bytes is fffb, equalize 1000 is 03e8, PTS -2 is
  // fffffffffffffffe and Seq 40 is 28.
  const Case cases[] = {
      {"frame",
       {kMagic, TypeFrame, 7, 0x0102030405060708, -2, 0},
       {0x01, 0x02, 0x03},
       "e501"
       "00000007"
       "0102030405060708"
       "fffffffffffffffe"
       "0003"
       "010203"},
      {"parity",
       {kMagic, TypeParity, 7, 40, 0, 0},
       parity,
       "e502"
       "00000007"
       "0000000000000028"
       "0000000000000000"
       "0008"
       "aaaaaaaaaaaaaaaa"},
      {"clock probe",
       {kMagic, TypeClockProbe, 3, 9, 0, 0},
       probe,
       "e510"
       "00000003"
       "0000000000000009"
       "0000000000000000"
       "0018" +
           std::string(48, '0')},
      {"clock reply",
       {kMagic, TypeClockReply, 3, 9, 0, 0},
       probe,
       "e511"
       "00000003"
       "0000000000000009"
       "0000000000000000"
       "0018" +
           std::string(48, '0')},
      {"hello prime",
       {kMagic, TypeHello, 5, 0, 0, 0},
       {0x01},
       "e520"
       "00000005"
       "0000000000000000"
       "0000000000000000"
       "0001"
       "01"},
      {"bye",
       {kMagic, TypeBye, 5, 0, 0, 0},
       {0x00},
       "e521"
       "00000005"
       "0000000000000000"
       "0000000000000000"
       "0001"
       "00"},
      {"restart",
       {kMagic, TypeRestart, 5, 0, 0, 0},
       {0x01},
       "e522"
       "00000005"
       "0000000000000000"
       "0000000000000000"
       "0001"
       "01"},
      {"reconfig stopped",
       {kMagic, TypeReconfig, 6, 0, 0, 0},
       {0x01},
       "e523"
       "00000006"
       "0000000000000000"
       "0000000000000000"
       "0001"
       "01"},
      {"attach",
       {kMagic, TypeAttach, 0, 0, 0, 0},
       bytesOf(attach),
       "e530"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0010"
       "c0a8010a"
       "23f0"
       "c0a8010a"
       "2382"
       "01"
       "01"
       "012c"},
      {"detach",
       {kMagic, TypeDetach, 0, 0, 0, 0},
       {},
       "e531"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0000"},
      {"set volume",
       {kMagic, TypeSetVolume, 0, 0, 0, 0},
       bytesOf(SetVolPayload{80, true}),
       "e532"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0002"
       "5001"},
      {"set delay",
       {kMagic, TypeSetDelay, 0, 0, 0, 0},
       bytesOf(SetDelayPayload{-5}),
       "e533"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0002"
       "fffb"},
      {"set cap",
       {kMagic, TypeSetCap, 0, 0, 0, 0},
       bytesOf(SetCapPayload{9, true}),
       "e534"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0002"
       "0901"},
      {"set equalize",
       {kMagic, TypeSetEqualize, 0, 0, 0, 0},
       bytesOf(SetEqualizePayload{1000}),
       "e535"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0002"
       "03e8"},
      {"set channel",
       {kMagic, TypeSetChannel, 0, 0, 0, 0},
       bytesOf(SetChannelPayload{2}),
       "e536"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0001"
       "02"},
      {"status",
       {kMagic, TypeStatus, 0, 0, 0, 0},
       bytesOf(status),
       "e540"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0067"
       "000102030405060708090a0b0c0d0e0f"  // node id
       "05"                                // synced | calibrated
       "0102"                              // buffered
       "0000000000000003"                  // last seq
       "ffffffffffffffff"                  // offset -1
       "000000000a0b0c0d"                  // rtt
       "fffffa24"                          // rate -1500
       "0000000000000001"                  // played
       "0000000000000002"                  // silence
       "0000000000000003"                  // late
       "0000000000000004"                  // device delay
       "fffffffffffffffe"                  // phase error -2
       "0000000000000005"                  // injected
       "0000000000000006"},                // dropped
      {"status poll",
       {kMagic, TypeStatusPoll, 0, 0, 0, 0},
       {},
       "e541"
       "00000000"
       "0000000000000000"
       "0000000000000000"
       "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> msg;
    c.h.AppendFrame(msg, c.payload);
    EXPECT_EQ(hex(msg), c.want);

    // Decoding must return the header with PayloadLen equal to the payload size, because that is
    // the length AppendFrame wrote.
    auto f = DecodeFrame(msg);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    Header want = c.h;
    want.PayloadLen = static_cast<uint16_t>(c.payload.size());
    EXPECT_EQ(f->H, want);
    EXPECT_EQ(std::vector<uint8_t>(f->Payload.begin(), f->Payload.end()), c.payload);
    // Comparing addresses rather than contents proves that Payload points into msg at offset 24
    // and is not a copy.
    EXPECT_EQ(f->Payload.data(), msg.data() + kHeaderLen) << "payload must be a view";
  }
}

TEST(WireTest, AppendFrameWritesThePayloadsRealLength) {
  Header h{kMagic, TypeFrame, 1, 2, 3, /*PayloadLen=*/999};
  // Starting from a non-empty vector checks that AppendFrame appends and leaves earlier bytes
  // alone. Every offset below is therefore shifted by one.
  std::vector<uint8_t> msg = {0x77};  // appends after what is there
  h.AppendFrame(msg, std::vector<uint8_t>(3840, 0));
  ASSERT_EQ(msg.size(), 1 + kHeaderLen + 3840);
  EXPECT_EQ(msg[0], 0x77);
  // 3840 is 0x0f00, so header bytes 22 and 23 hold 0f 00 rather than the 999 in h.
  EXPECT_EQ(msg[1 + 22], 0x0f);
  EXPECT_EQ(msg[1 + 23], 0x00);

  std::array<uint8_t, kHeaderLen> raw{};
  // Unlike AppendFrame, Encode writes PayloadLen as it is held, so the last two bytes are 999 as
  // 03e7.
  h.Encode(raw);
  EXPECT_EQ(hex(raw), "e501000000010000000000000002000000000000000303e7");
}

TEST(WireTest, DecodeRejectsMalformedInput) {
  // Builds total bytes of 0x11 with a valid header, then overwrites its length field with
  // payloadLen, so the declared length and the real size can disagree.
  auto valid = [](uint16_t payloadLen, size_t total) {
    std::vector<uint8_t> b(total, 0x11);
    Header{kMagic, TypeHello, 1, 0, 0, 0}.Encode(std::span<uint8_t, kHeaderLen>(b.data(), 24));
    PutU16(b.data() + 22, payloadLen);
    return b;
  };
  std::vector<uint8_t> badMagic = valid(0, 24);
  badMagic[0] = 0xE4;
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const errs::Kind* err;  // nullptr: decodes
    size_t payload;
  };
  // 23 bytes all equal to kMagic would pass the magic check, so the size check has to run first.
  // valid(5, 28) has only 4 bytes after the header for a declared 5. valid(2, 40) leaves 14
  // trailing bytes that are ignored, and valid(16, 40) fits exactly.
  const Case cases[] = {
      {"empty", {}, &ErrShortBuffer, 0},
      {"23 bytes", std::vector<uint8_t>(23, kMagic), &ErrShortBuffer, 0},
      {"bad magic", badMagic, &ErrBadMagic, 0},
      {"payload longer than datagram", valid(5, 28), &ErrShortBuffer, 0},
      {"header only", valid(0, 24), nullptr, 0},
      {"trailing bytes ignored", valid(2, 40), nullptr, 2},
      {"exact", valid(16, 40), nullptr, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = DecodeFrame(c.in);
    if (c.err) {
      ASSERT_FALSE(f.has_value());
      EXPECT_TRUE(f.error().Is(*c.err));
      EXPECT_EQ(f.error().Text(), c.err->text);
    } else {
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_EQ(f->Payload.size(), c.payload);
    }
  }
  EXPECT_EQ(ErrShortBuffer.text, "wire: buffer shorter than header");
  EXPECT_EQ(ErrBadMagic.text, "wire: bad magic");
  // The header alone ignores a payload that is not there.
  EXPECT_TRUE(Header::Decode(valid(5, 24)).has_value());
}

TEST(WireTest, CodecAndTransportTexts) {
  EXPECT_EQ(String(Codec::PCM), "pcm");
  EXPECT_EQ(String(Codec::Opus), "opus");
  // Values outside the enum get the default text: 7 as a Codec reads pcm, and 2 as a Transport
  // reads udp.
  EXPECT_EQ(String(static_cast<Codec>(7)), "pcm");
  EXPECT_EQ(String(Transport::UDP), "udp");
  EXPECT_EQ(String(Transport::TCP), "tcp");
  EXPECT_EQ(String(static_cast<Transport>(2)), "udp");

  struct {
    const char* text;
    Codec codec;
    Transport transport;
  } cases[] = {
      {"opus", Codec::Opus, Transport::UDP}, {"OPUS", Codec::Opus, Transport::UDP},
      {"Opus", Codec::PCM, Transport::UDP},  {"tcp", Codec::PCM, Transport::TCP},
      {"TCP", Codec::PCM, Transport::TCP},   {"Tcp", Codec::PCM, Transport::UDP},
      {"", Codec::PCM, Transport::UDP},      {" opus", Codec::PCM, Transport::UDP},
  };
  // Only all-lowercase or all-uppercase names are recognised. "Opus", "Tcp", the empty text and "
  // opus" with a leading space all give the defaults, PCM and UDP.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCodec(c.text), c.codec) << c.text;
    EXPECT_EQ(ParseTransport(c.text), c.transport) << c.text;
  }
}

}  // namespace
}  // namespace velmora::stream
