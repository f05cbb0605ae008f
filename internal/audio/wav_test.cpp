/*
 * Tests the WAV source on bytes built in memory with the testutil helpers and read through
 * MemReader. A table of header walks checks that each bad or unsupported header fails with
 * ErrCannotOpen and its exact text. It also checks that each good header reports its rate and
 * channels and decodes to the expected samples. Further tests cover data sizes that mean unknown,
 * conversion of each sample format to s16, seeking with clamping at both ends, and agreement with
 * reference decodes of file fixtures.
 */
#include "internal/audio/wav.h"

#include <gtest/gtest.h>

#include "internal/audio/testutil.h"

namespace velmora::audio {
namespace {

using namespace testutil;

// Little-endian 16-bit bytes for a data chunk: -1 becomes FF FF, since the cast keeps the
// two's-complement bits.
std::string data16(const std::vector<int16_t>& s) {
  std::string d;
  for (int16_t v : s)
    PutLE(d, static_cast<uint16_t>(v), 2);
  return d;
}

TEST(WAV, HeaderWalk) {
  const std::string fmt = Chunk("fmt ", FmtBody(1, 2, 48000, 16));
  const std::string pcm = data16({1, -1, 2, -2});
  // Tag 0xFFFE with a full 22-byte extension; the sub-format's leading 1 resolves it to PCM, so
  // its 24-bit data 00 00 40 and 00 00 C0 decode to +0x4000 and -0x4000, the top two of three
  // bytes.
  std::string ext24 = FmtBody(0xFFFE, 1, 44100, 24);
  PutLE(ext24, 22, 2);            // cbSize
  PutLE(ext24, 24, 2);            // valid bits
  PutLE(ext24, 4, 4);             // channel mask
  PutLE(ext24, 1, 2);             // sub-format: PCM ...
  ext24 += std::string(14, 'x');  // ... rest of the GUID
  // The same tag with only 6 extension bytes, a 22-byte body with no sub-format, so the tag stays
  // 65534 and the open fails.
  std::string ext22 = FmtBody(0xFFFE, 1, 44100, 16);
  PutLE(ext22, 0, 2);
  PutLE(ext22, 0, 4);
  std::string unknownSize = Chunk("data", "");
  // A data header whose size field is FFFFFFFF, written by hand so the size is not computed from
  // the payload.
  unknownSize = "data" + std::string("\xFF\xFF\xFF\xFF", 4) + pcm;

  // Each case either expects this exact open error or the samples a full decode yields; rate and
  // channels default to the 48 kHz stereo of fmt.
  struct Case {
    std::string name, bytes, wantErr;
    std::vector<int16_t> want = {};
    int rate = 48000, channels = 2;
  } cases[] = {
      {"plain", Riff(fmt + Chunk("data", pcm)), "", {1, -1, 2, -2}},
      {"odd LIST before data",
       Riff(fmt + Chunk("LIST", "INFOabc") + Chunk("data", pcm)),
       "",
       {1, -1, 2, -2}},
      {"chunks after data never play",
       Riff(fmt + Chunk("data", data16({1, 2})) + Chunk("junk", data16({9, 9}))),
       "",
       {1, 2}},
      {"size 0 reads to the end",
       Riff(fmt + "data" + std::string(4, '\0') + pcm),
       "",
       {1, -1, 2, -2}},
      {"size FFFFFFFF reads to the end", Riff(fmt + unknownSize), "", {1, -1, 2, -2}},
      {"short data ends quietly",
       Riff(fmt + "data" + std::string("\x40\0\0\0", 4) + pcm),
       "",
       {1, -1, 2, -2}},
      {"incomplete last frame dropped",
       Riff(fmt + Chunk("data", pcm + "\x05\x00", false)),
       "",
       {1, -1, 2, -2}},
      {"extensible 24-bit",
       Riff(Chunk("fmt ", ext24) + Chunk("data", std::string("\x00\x00\x40\x00\x00\xC0", 6))),
       "",
       {0x4000, -0x4000},
       44100,
       1},
      {"extensible with 22-byte body", Riff(Chunk("fmt ", ext22) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported format tag 65534"},
      {"not riff", "RIFX" + std::string(8, 'x'), "audio: cannot open media: not a RIFF/WAVE file"},
      {"short riff", "RIFF", "audio: cannot open media: wav riff header: unexpected EOF"},
      {"empty", "", "audio: cannot open media: wav riff header: EOF"},
      {"no data", Riff(fmt), "audio: cannot open media: wav missing data chunk"},
      {"cut chunk header", Riff(fmt + "dat"), "audio: cannot open media: wav missing data chunk"},
      {"data first", Riff(Chunk("data", pcm) + fmt),
       "audio: cannot open media: wav data before fmt"},
      {"fmt too short", Riff(Chunk("fmt ", std::string(14, '\x01')) + Chunk("data", pcm)),
       "audio: cannot open media: wav fmt chunk too short"},
      {"fmt cut", Riff("fmt " + std::string("\x10\0\0\0", 4) + "abc"),
       "audio: cannot open media: wav fmt chunk: unexpected EOF"},
      {"three channels", Riff(Chunk("fmt ", FmtBody(1, 3, 48000, 16)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported channel count 3"},
      {"zero rate", Riff(Chunk("fmt ", FmtBody(1, 2, 0, 16)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported sample rate 0 Hz (want 8000 to 384000)"},
      {"1 Hz", Riff(Chunk("fmt ", FmtBody(1, 2, 1, 16)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported sample rate 1 Hz (want 8000 to 384000)"},
      {"above 384 kHz", Riff(Chunk("fmt ", FmtBody(1, 2, 384001, 16)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported sample rate 384001 Hz (want 8000 to 384000)"},
      {"12-bit", Riff(Chunk("fmt ", FmtBody(1, 2, 48000, 12)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported pcm depth 12"},
      {"64-bit float", Riff(Chunk("fmt ", FmtBody(3, 2, 48000, 64)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported float depth 64"},
      {"a-law", Riff(Chunk("fmt ", FmtBody(6, 2, 48000, 8)) + Chunk("data", pcm)),
       "audio: cannot open media: wav unsupported format tag 6"},
      {"skip runs out", Riff(fmt + "LIST" + std::string("\x20\0\0\0", 4) + "abc"),
       "audio: cannot open media: wav skip \"LIST\": EOF"},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes);
    auto w = newWAVSource(r);
    // Every failing case must also carry ErrCannotOpen, whatever its text.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(w) << c.name;
      EXPECT_EQ(w.error().Text(), c.wantErr) << c.name;
      EXPECT_TRUE(w.error().Is(ErrCannotOpen)) << c.name;
      continue;
    }
    // On success, info must report the case's format before the whole stream is decoded and
    // compared.
    ASSERT_TRUE(w) << c.name << ": " << w.error().Text();
    EXPECT_EQ((*w)->info(), (std::pair<int, int>{c.rate, c.channels})) << c.name;
    auto all = DecodeAll(**w);
    ASSERT_TRUE(all) << c.name;
    EXPECT_EQ(*all, c.want) << c.name;
  }
}

TEST(WAV, UnknownSizeHasNoDuration) {
  // Both size values mean unknown length: no duration is reported, yet all 960 samples are read to
  // the end of input.
  for (uint32_t size : {0u, 0xFFFFFFFFu}) {
    std::string b = Chunk("fmt ", FmtBody(1, 2, 48000, 16)) + "data";
    PutLE(b, size, 4);
    b = Riff(b + data16(std::vector<int16_t>(960, 3)));
    MemReader r(b);
    auto w = newWAVSource(r);
    ASSERT_TRUE(w);
    EXPECT_FALSE((*w)->duration());
    auto all = DecodeAll(**w);
    EXPECT_EQ(all->size(), 960u);
  }
}

TEST(WAV, SampleConversion) {
  // Wraps bytes as a mono 8 kHz file with the given format tag and bit depth and returns
  // everything decoded.
  auto conv = [](int tag, int bits, std::string bytes) {
    std::string b = Riff(Chunk("fmt ", FmtBody(tag, 1, 8000, bits)) + Chunk("data", bytes));
    MemReader r(b);
    auto w = newWAVSource(r);
    EXPECT_TRUE(w);
    return *DecodeAll(**w);
  };
  auto f32 = [](std::vector<float> v) {
    std::string s(v.size() * 4, '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
  };
  // 8-bit samples are unsigned around 0x80 and shift left by 8: 0x80 gives 0, 0x00 gives -32768,
  // 0xFF gives 127*256 = 32512.
  EXPECT_EQ(conv(1, 8, std::string("\x80\x00\xFF\x81", 4)),
            (std::vector<int16_t>{0, -32768, 32512, 256}));
  // 24-bit samples keep their top 16 bits: 7FFFFF gives 7FFF = 32767, 800000 gives -32768, and
  // FFFFFF (-1) stays -1.
  EXPECT_EQ(conv(1, 24, std::string("\xFF\xFF\x7F\x00\x00\x80\xFF\xFF\xFF", 9)),
            (std::vector<int16_t>{32767, -32768, -1}));
  // 32-bit samples keep their top 16 bits: 0x00010000 gives 1 and 0x7FFF0000 gives 32767.
  EXPECT_EQ(conv(1, 32, std::string("\x00\x00\x01\x00\xFF\xFF\xFF\xFF\x00\x00\xFF\x7F", 12)),
            (std::vector<int16_t>{1, -1, 32767}));
  // Floats scale by 32767 and truncate, so 0.5 gives 16383; out-of-range values clamp to 32767 and
  // -32768, while -1.0 gives only -32767.
  EXPECT_EQ(conv(3, 32, f32({1.5f, -1.5f, 0.5f, -0.5f, 1.0f, -1.0f})),
            (std::vector<int16_t>{32767, -32768, 16383, -16383, 32767, -32767}));
}

TEST(WAV, SeekLandsOnTheFrameAndClamps) {
  // One second of 48 kHz stereo whose sample values mark their position, so a read shows where a
  // seek landed.
  std::vector<int16_t> s(2 * 48000);
  for (size_t i = 0; i < s.size(); i++)
    s[i] = static_cast<int16_t>(i % 30011);
  const std::string b = Wav16(2, 48000, s);
  MemReader r(b);
  auto w = newWAVSource(r);
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(*(*w)->duration(), 1.0);
  std::vector<int16_t> out;
  // 0.25001 s is frame 12000.48, rounded down to frame 12000, which starts at sample index 24000.
  ASSERT_TRUE((*w)->seek(0.25001));  // frame 12000
  ASSERT_TRUE((*w)->read(out));
  EXPECT_EQ(out[0], s[2 * 12000]);
  EXPECT_EQ(out[1], s[2 * 12000 + 1]);

  // A negative time clamps to the first frame.
  ASSERT_TRUE((*w)->seek(-3));
  out.clear();
  ASSERT_TRUE((*w)->read(out));
  EXPECT_EQ(out[0], s[0]);

  ASSERT_TRUE((*w)->seek(99));  // beyond the end: nothing left
  out.clear();
  EXPECT_TRUE((*w)->read(out).error().Is(ErrEOF));
  EXPECT_TRUE(out.empty());

  // 0.99998 s is frame 47999.04, the last one: its two samples come back with ErrEOF in the same
  // read.
  ASSERT_TRUE((*w)->seek(0.99998));  // the last frame again, after the end
  out.clear();
  EXPECT_TRUE((*w)->read(out).error().Is(ErrEOF));
  EXPECT_EQ(out.size(), 2u);
}

// The fixtures ffmpeg wrote decode to exactly what ffmpeg decodes.
TEST(WAV, MatchesFFmpegSampleForSample) {
  struct Case {
    const char* file;
    int rate, channels;
  } cases[] = {{"tone48s.wav", 48000, 2},
               {"tone44m.wav", 44100, 1},
               {"s24.wav", 48000, 2},
               {"u8.wav", 22050, 1}};
  for (const auto& c : cases) {
    auto f = File::Open(Fixture(c.file));
    ASSERT_TRUE(f) << c.file;
    auto w = newWAVSource(**f);
    ASSERT_TRUE(w) << c.file << ": " << w.error().Text();
    EXPECT_EQ((*w)->info(), (std::pair<int, int>{c.rate, c.channels})) << c.file;
    auto all = DecodeAll(**w);
    ASSERT_TRUE(all) << c.file;
    EXPECT_EQ(*all, Reference(c.file)) << c.file;
  }
}

}  // namespace
}  // namespace velmora::audio
