/*
 * Checks the MP3 and FLAC decoders against reference PCM from the test fixtures. Each case opens a
 * fixture through File and newDecoder, then compares the reported rate, channels and duration, and
 * the fully decoded int16 samples, with Reference(). Seek cases read one block, seek, decode to
 * the end and compare against the reference shifted by the target frame, then seek back to zero.
 * Error cases feed in-memory or failing ByteReaders and check the wrapped error text and its
 * ErrCannotOpen kind.
 */
#include <gtest/gtest.h>

#include "internal/audio/flac.h"
#include "internal/audio/mp3.h"
#include "internal/audio/testutil.h"

namespace velmora::audio {
namespace {

using namespace testutil;

// mpg123 and ffmpeg's decoder differ by rounding only; a shifted or
// mis-trimmed stream differs by thousands.
constexpr int kMP3Tolerance = 8;

// Holds the File next to the decoder that reads from it; members are destroyed in reverse order,
// so dec goes before the file it reads.
struct Opened {
  std::unique_ptr<File> file;
  std::unique_ptr<sampleReader> dec;
};

// Uses EXPECT rather than ASSERT so it can still return a value. When newDecoder fails, dec stays
// null, and every caller checks it with ASSERT_TRUE before use.
Opened open(const std::string& name, const std::string& hint) {
  Opened o;
  auto f = File::Open(Fixture(name));
  EXPECT_TRUE(f) << name;
  o.file = std::move(*f);
  auto d = newDecoder(*o.file, hint);
  EXPECT_TRUE(d) << name << ": " << (d ? "" : d.error().Text());
  if (d) o.dec = std::move(*d);
  return o;
}

TEST(Decoders, MatchFFmpeg) {
  struct Case {
    const char* file;
    const char* hint;
    int rate, channels;
    // Largest allowed per-sample difference from the reference: kMP3Tolerance for MP3, and 0 for
    // FLAC, which is lossless and must match exactly.
    int tolerance;
    // Expected length in seconds, compared with the decoder's own duration to within a
    // millisecond.
    double duration;
  } cases[] = {
      {"tagged.mp3", "mp3", 44100, 2, kMP3Tolerance, 3.0},
      {"plain.mp3", "mpeg", 48000, 2, kMP3Tolerance, 2.0},
      {"tagged.flac", "flac", 44100, 2, 0, 2.0},
      {"plain.flac", "flac", 48000, 1, 0, 1.5},
  };
  for (const auto& c : cases) {
    auto o = open(c.file, c.hint);
    ASSERT_TRUE(o.dec) << c.file;
    EXPECT_EQ(o.dec->info(), (std::pair<int, int>{c.rate, c.channels})) << c.file;
    auto dur = dynamic_cast<durationReporter*>(o.dec.get())->duration();
    ASSERT_TRUE(dur) << c.file;
    EXPECT_NEAR(*dur, c.duration, 0.001) << c.file;
    auto all = DecodeAll(*o.dec);
    ASSERT_TRUE(all) << c.file << ": " << all.error().Text();
    auto ref = Reference(c.file);
    if (std::string(c.file) == "plain.mp3") {
      // The file is mono; mpg123 hands it out as two equal channels.
      std::vector<int16_t> st;
      // Each reference sample is pushed twice, so a mono reference of N samples becomes 2N
      // interleaved left/right values, matching the two channels info() reports.
      for (int16_t v : ref) {
        st.push_back(v);
        st.push_back(v);
      }
      ref = st;
    }
    // Size is checked separately so a truncated or padded stream fails even when the overlapping
    // part matches.
    EXPECT_EQ(all->size(), ref.size()) << c.file;
    EXPECT_LE(MaxDiff(*all, ref), c.tolerance) << c.file;
  }
}

TEST(Decoders, SeekLandsOnTheSampleFrame) {
  struct Case {
    const char* file;
    double at;
    int rate, channels, tolerance;
  } cases[] = {
      {"tagged.mp3", 1.2345, 44100, 2, kMP3Tolerance},
      {"tagged.flac", 1.2345, 44100, 2, 0},
      {"plain.flac", 0.7777, 48000, 1, 0},
  };
  for (const auto& c : cases) {
    const std::string name = c.file;
    // The hint is the text after the first dot, so "tagged.mp3" gives "mp3" and "plain.flac" gives
    // "flac".
    auto o = open(name, name.substr(name.find('.') + 1));
    ASSERT_TRUE(o.dec) << c.file;
    auto ref = Reference(c.file);
    std::vector<int16_t> pre;
    // One block is read before seeking, so the seek starts from a decoder that has already
    // produced output rather than a fresh one.
    ASSERT_TRUE(o.dec->read(pre)) << c.file;
    auto sk = dynamic_cast<decoderSeeker*>(o.dec.get())->seek(c.at);
    ASSERT_TRUE(sk) << c.file << ": " << sk.error().Text();
    auto after = DecodeAll(*o.dec);
    ASSERT_TRUE(after) << c.file;
    // The frame index is truncated. Example: 1.2345 s at 44100 Hz is frame 54441, and with 2
    // channels the decoded tail starts at interleaved sample 108882 of the reference. For
    // plain.flac, 0.7777 s at 48000 Hz is frame 37329 and, being mono, offset 37329.
    const size_t frame = static_cast<size_t>(c.at * c.rate);
    const size_t off = frame * static_cast<size_t>(c.channels);
    EXPECT_EQ(after->size(), ref.size() - off) << c.file;
    EXPECT_LE(MaxDiff(*after, ref, off), c.tolerance) << c.file;
    // One frame off would show: neighbouring samples differ by far more.
    EXPECT_GT(MaxDiff(*after, ref, off + static_cast<size_t>(c.channels)), 50) << c.file;

    // Back to the start after the end.
    ASSERT_TRUE(dynamic_cast<decoderSeeker*>(o.dec.get())->seek(0)) << c.file;
    // A full reference length again shows the seek to zero also cleared the end-of-stream state
    // left by the previous DecodeAll.
    auto again = DecodeAll(*o.dec);
    EXPECT_EQ(again->size(), ref.size()) << c.file;
  }
}

TEST(Decoders, OpenErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hint;
    const char* want;
  } cases[] = {
      {"flac with three channels", Slurp(Fixture("ch3.flac")), "flac",
       "audio: cannot open media: flac unsupported channel count 3"},
      {"not flac", "this is no flac stream at all", "flac",
       "audio: cannot open media: flac open: "},
      {"not mp3", std::string(5000, 'z'), "mp3", "audio: cannot open media: mp3 open: "},
  };
  for (const auto& c : cases) {
    // Messages are matched as prefixes because the text after "open: " is left unpinned here.
    MemReader r(c.bytes);
    auto d = newDecoder(r, c.hint);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().Text().starts_with(c.want)) << c.name << ": " << d.error().Text();
    EXPECT_TRUE(d.error().Is(ErrCannotOpen)) << c.name;
  }
}

TEST(Decoders, DamagedFLACEndsTheTrackQuietly) {
  std::string bytes = Slurp(Fixture("tagged.flac"));
  // Overwrite a stretch in the middle of the audio frames.
  const size_t at = bytes.size() / 2;
  // Overwrites 2000 bytes from the middle with a pattern derived from the index, leaving the
  // header and metadata intact so opening still succeeds.
  for (size_t i = at; i < at + 2000; i++)
    bytes[i] = static_cast<char>(i * 37);
  MemReader r(bytes);
  auto d = newDecoder(r, "flac");
  ASSERT_TRUE(d);
  auto all = DecodeAll(**d);
  ASSERT_TRUE(all) << all.error().Text();
  auto ref = Reference("tagged.flac");
  // Decoding stops at the damage without an error. There is some output, less than the full
  // reference, and the samples delivered have zero difference from it.
  EXPECT_GT(all->size(), 0u);
  EXPECT_LT(all->size(), ref.size());
  EXPECT_EQ(MaxDiff(*all, ref), 0);
}

TEST(Decoders, MP3ReadErrorsAreReported) {
  // A reader that fails after the first part of the file.
  class failing final : public ByteReader {
   public:
    explicit failing(std::string b) : bytes_(std::move(b)), mem_(bytes_) {}
    errs::Result<size_t> Read(std::span<uint8_t> buf) override {
      // Once more than 20000 bytes have been served, every further read fails.
      if (served_ > 20000) return errs::Fail(errs::Error("connection reset by peer"));
      // Reads are capped at 1000 bytes so the failure lands mid-stream. With full reads, the 21st
      // still succeeds (20000 is not above the limit) and the 22nd is the first to fail.
      auto n = mem_.Read(buf.first(std::min<size_t>(buf.size(), 1000)));
      served_ += *n;
      return n;
    }

   private:
    std::string bytes_;
    MemReader mem_;
    size_t served_ = 0;
  };
  failing r(Slurp(Fixture("tagged.mp3")));
  auto d = newDecoder(r, "mp3");
  // Opening only needs the first part of the file. The failure must surface from decoding as an
  // error wrapped with "mp3 read", not as a quiet end of track.
  ASSERT_TRUE(d);
  auto all = DecodeAll(**d);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "audio: cannot open media: mp3 read: connection reset by peer");
}

}  // namespace
}  // namespace velmora::audio
