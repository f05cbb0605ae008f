// A master and two players as separate processes on loopback: with PCM every
// player receives every frame of a WAV file in order and bit-exact, also when
// one frame of every block of four is lost on the way and rebuilt from parity.
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bench/e2e_sync/relay.h"
#include "bench/e2e_sync/vcard.h"
#include "internal/netx/netx.h"
#include "internal/proc/proc.h"
#include "internal/stream/wire.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

constexpr int kFrames = 100;  // two seconds
constexpr size_t kFrameBytes = 3840;
// A missing frame is given up once it could no longer play if it came; a
// buffer longer than the player's usual 300 ms leaves its repair time to come
// through on a machine loaded by sanitizers and tests running side by side.
constexpr const char* kBufferMs = "1000";

// A 48 kHz stereo 16-bit WAV whose every sample differs, and its frames.
std::vector<uint8_t> writeWav(const std::string& path) {
  std::vector<uint8_t> pcm(kFrames * kFrameBytes);
  for (size_t i = 0; i < pcm.size() / 2; i++) {
    const auto v = static_cast<uint16_t>(i * 7919 + (i >> 7));
    pcm[2 * i] = static_cast<uint8_t>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  std::string h = "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + le32(16) +
                  le16(1) + le16(2) + le32(48000) + le32(48000 * 4) + le16(4) + le16(16) + "data" +
                  le32(static_cast<uint32_t>(pcm.size()));
  std::ofstream out(path, std::ios::binary);
  out.write(h.data(), static_cast<std::streamsize>(h.size()));
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
  return pcm;
}

struct Delivered {
  uint64_t seq;
  std::vector<uint8_t> payload;
};

std::vector<Delivered> readDump(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Delivered> out;
  for (;;) {
    uint64_t seq;
    uint32_t len;
    if (!in.read(reinterpret_cast<char*>(&seq), sizeof seq)) break;
    if (!in.read(reinterpret_cast<char*>(&len), sizeof len)) break;
    std::vector<uint8_t> p(len);
    if (!in.read(reinterpret_cast<char*>(p.data()), len)) break;
    out.push_back({seq, std::move(p)});
  }
  return out;
}

class EndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(EndToEnd, EveryFrameArrivesInOrderAndBitExact) {
  const bool lossy = GetParam();
  testsupport::TempDir dir;
  const auto pcm = writeWav(dir / "song.wav");

  proc::Options mo;
  mo.path = E2E_NODE;
  // Both players subscribe before the first frame, and have given up
  // repeating their hellos (three, half a second apart) by then.
  mo.args = {"master",  "--uri",          "song.wav", "--media",     dir.Path(), "--buffer-ms",
             kBufferMs, "--wait-clients", "2",        "--settle-ms", "2000",     "--seconds",
             "20"};
  mo.out = proc::Stream::Pipe;
  mo.err = proc::Stream::Inherit;
  auto m = proc::Child::Start(mo);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // The master binds ports of the system's choosing and says which.
  auto ports = e2e::ReadKVLines((*m)->StdoutFd(), 2);
  ASSERT_GT(ports["stream_port"], 0);
  ASSERT_GT(ports["source_port"], 0);
  const int streamPort = static_cast<int>(ports["stream_port"]);
  const auto master = netx::Endpoint::Loopback4(static_cast<uint16_t>(ports["source_port"]));

  // One frame in every block of four never reaches the players.
  std::unique_ptr<e2e::Relay> relay;
  if (lossy) {
    relay = std::make_unique<e2e::Relay>(master, 2, [](uint8_t type, uint64_t seq) {
      return type == stream::TypeFrame && seq % 4 == 1;
    });
  }

  std::vector<std::unique_ptr<proc::Child>> players;
  for (int i = 0; i < 2; i++) {
    proc::Options po;
    po.path = E2E_NODE;
    const auto src = relay ? relay->Front(i) : master;
    po.args = {"player",
               "--clock",
               "127.0.0.1:" + std::to_string(streamPort),
               "--source",
               src.String(),
               "--dump",
               dir / ("dump" + std::to_string(i)),
               "--buffer-ms",
               kBufferMs,
               "--seconds",
               "8"};
    po.out = proc::Stream::Pipe;
    po.err = proc::Stream::Inherit;
    auto p = proc::Child::Start(po);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    players.push_back(std::move(*p));
  }
  auto mkv = e2e::ReadKV((*m)->StdoutFd());
  EXPECT_TRUE((*m)->Wait().Success());
  EXPECT_EQ(mkv["released"], kFrames);
  // A catch-up's frames come without parity; the master's settling wait
  // keeps them out of this test.
  EXPECT_EQ(mkv["primes"], 0);

  auto check = [&](int i) {
    auto kv = e2e::ReadKV(players[static_cast<size_t>(i)]->StdoutFd());
    EXPECT_TRUE(players[static_cast<size_t>(i)]->Wait().Success());
    std::ostringstream what;
    what << "player " << i << ": lost " << kv["lost"] << ", recovered " << kv["recovered"]
         << ", parity " << kv["fec_parity"] << ", duplicates " << kv["duplicate"] << ", restarts "
         << kv["restarts"] << "; delivered";
    auto got = readDump(dir / ("dump" + std::to_string(i)));
    for (const auto& d : got)
      what << " " << d.seq;
    EXPECT_EQ(kv["lost"], 0) << what.str();
    EXPECT_EQ(kv["recovered"], lossy ? kFrames / 4 : 0) << what.str();
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames)) << what.str();
    for (int f = 0; f < kFrames; f++) {
      ASSERT_EQ(got[static_cast<size_t>(f)].seq, static_cast<uint64_t>(f)) << what.str();
      ASSERT_EQ(got[static_cast<size_t>(f)].payload.size(), kFrameBytes);
      ASSERT_EQ(std::memcmp(got[static_cast<size_t>(f)].payload.data(),
                            pcm.data() + f * kFrameBytes, kFrameBytes),
                0)
          << "player " << i << " frame " << f;
    }
  };
  check(0);
  check(1);
  if (relay) {
    EXPECT_EQ(relay->Dropped(), 2u * kFrames / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, EndToEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OneInFour" : "None"; });

}  // namespace
}  // namespace velmora
