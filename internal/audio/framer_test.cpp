/*
 * Tests the framer, which turns any decoder's output into fixed frames of 16-bit little-endian
 * stereo at 48 kHz, and the resampler beneath it, then checks how newDecoder picks a format from a
 * hint or from the first bytes. A scripted decoder hands out prepared sample batches and a second
 * set after a seek. This lets the tests fix exactly what the framer sees: odd batch splits, mono
 * input, errors, rates out of range and seeks. readAllFrames drains a framer to its end and turns
 * the bytes back into samples for comparison. The decoder tests feed crafted headers and fixture
 * files through in-memory readers.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <fmt/format.h>

#include "internal/audio/decode.h"
#include "internal/audio/resample.h"
#include "internal/audio/testutil.h"

namespace velmora::audio {
namespace {

using testutil::Wav16;

// A decoder that hands out prepared batches, and after a seek a second set.
class scripted final : public sampleReader, public decoderSeeker {
 public:
  scripted(int rate, int channels, std::vector<std::vector<int16_t>> batches,
           std::vector<std::vector<int16_t>> afterSeek = {})
      : rate_(rate),
        channels_(channels),
        batches_(std::move(batches)),
        afterSeek_(std::move(afterSeek)) {}
  std::pair<int, int> info() const override { return {rate_, channels_}; }
  // Appends the next batch to dst and returns ErrEOF together with the last batch, so the framer
  // must keep samples that arrive with the end. With no batches at all it returns ErrEOF and adds
  // nothing.
  errs::Status read(std::vector<int16_t>& dst) override {
    reads++;
    if (next_ >= batches_.size()) return errs::Fail(ErrEOF);
    const auto& b = batches_[next_++];
    dst.insert(dst.end(), b.begin(), b.end());
    if (next_ == batches_.size()) return errs::Fail(ErrEOF);  // last batch comes with the end
    return {};
  }
  // Records the target and swaps in the after-seek batches from their start, so any sample read
  // later comes from the new position.
  errs::Status seek(double s) override {
    seekedTo = s;
    batches_ = afterSeek_;
    next_ = 0;
    return {};
  }
  // Counts every read call so a test can bound how many decoder reads one frame costs.
  int reads = 0;
  double seekedTo = -1;

 private:
  int rate_, channels_;
  std::vector<std::vector<int16_t>> batches_, afterSeek_;
  size_t next_ = 0;
};

// Calls frame until it fails, expects that failure to be ErrEOF, and rebuilds each int16 from its
// low and high byte. frames, when given, receives the number of frames that succeeded.
std::vector<int16_t> readAllFrames(framer& f, int* frames = nullptr) {
  std::vector<int16_t> out;
  std::vector<uint8_t> buf(kFrameBytes);
  int n = 0;
  for (;;) {
    auto st = f.frame(buf);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrEOF)) << st.error().Text();
      break;
    }
    n++;
    for (size_t i = 0; i < kFrameSamples; i++)
      out.push_back(static_cast<int16_t>(buf[2 * i] | (buf[2 * i + 1] << 8)));
  }
  if (frames) *frames = n;
  return out;
}

TEST(Framer, StereoAt48kPassesThroughAndPadsTheLastFrame) {
  // With 960 pairs per frame, 2500 pairs are 1920 pairs in two frames plus 580 more, so a third
  // frame is needed.
  std::vector<int16_t> in(2 * 2500);  // 2500 pairs: two frames and 580 pairs
  std::iota(in.begin(), in.end(), int16_t{1});
  // The split at sample 777 is odd and cuts a stereo pair in half, so the framer has to carry the
  // left half into the next batch.
  auto f = newFramer(
      std::make_unique<scripted>(48000, 2,
                                 std::vector<std::vector<int16_t>>{{in.begin(), in.begin() + 777},
                                                                   {in.begin() + 777, in.end()}}));
  int frames = 0;
  auto out = readAllFrames(*f, &frames);
  EXPECT_EQ(frames, 3);
  ASSERT_EQ(out.size(), 3 * kFrameSamples);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  // The third frame holds the last 580 pairs, and its other 380 pairs are zeros.
  EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(in.size()), out.end(),
                          [](int16_t v) { return v == 0; }));
  std::vector<uint8_t> buf(kFrameBytes);
  EXPECT_TRUE(f->frame(buf).error().Is(ErrEOF));  // and stays ended
}

TEST(Framer, MonoIsDoubled) {
  // One mono sample becomes a left and right sample of the same value: 5 gives 5, 5.
  auto f = newFramer(
      std::make_unique<scripted>(48000, 1, std::vector<std::vector<int16_t>>{{5, -6, 7}}));
  auto out = readAllFrames(*f);
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ((std::vector<int16_t>(out.begin(), out.begin() + 6)),
            (std::vector<int16_t>{5, 5, -6, -6, 7, 7}));
}

TEST(Framer, EmptyInputEndsAtOnce) {
  // Without a single sample there is no padded silent frame: the first call already ends.
  auto f = newFramer(std::make_unique<scripted>(48000, 2, std::vector<std::vector<int16_t>>{}));
  std::vector<uint8_t> buf(kFrameBytes);
  EXPECT_TRUE(f->frame(buf).error().Is(ErrEOF));
}

TEST(Framer, DecoderErrorsPassUnchanged) {
  class failing final : public sampleReader {
   public:
    std::pair<int, int> info() const override { return {48000, 2}; }
    errs::Status read(std::vector<int16_t>&) override {
      return errs::Fail(errs::Error("disk on fire"));
    }
  };
  // The decoder's error reaches the caller as it is, with no wrapping or prefix added to its text.
  auto f = newFramer(std::make_unique<failing>());
  std::vector<uint8_t> buf(kFrameBytes);
  EXPECT_EQ(f->frame(buf).error().Text(), "disk on fire");
}

// Feeding the resampler in pieces must give exactly what one call gives:
// the carried frame joins the pieces without a seam.
TEST(Resampler, PiecesJoinSeamlessly) {
  // Stereo samples for one second at each rate, with values from -30000 to 29999 so they stay in
  // int16 range.
  for (int rate : {44100, 22050, 32000, 96000}) {
    std::vector<int16_t> in(2 * rate);
    for (size_t i = 0; i < in.size(); i++)
      in[i] = static_cast<int16_t>((static_cast<int>(i) * 7919) % 60000 - 30000);
    std::vector<int16_t> whole, pieces;
    resampler(rate).process(in, true, whole);
    resampler r(rate);
    size_t at = 0;
    // Every size is even, so each piece ends on a whole stereo frame; the 0 entry checks that an
    // empty call in mid-stream changes nothing.
    const size_t sizes[] = {2, 1000, 666, 4410, 0, 2 * 333};
    for (int k = 0; at < in.size(); k++) {
      size_t n = std::min(sizes[k % 6], in.size() - at);
      r.process(std::span<const int16_t>(in).subspan(at, n), false, pieces);
      at += n;
    }
    // An empty final call with the end flag set flushes what the resampler still holds, just as
    // the single call with true does.
    r.process({}, true, pieces);
    EXPECT_EQ(pieces, whole) << rate;
    // One second in, one second out (the last input frame is held once more).
    EXPECT_NEAR(static_cast<double>(whole.size()) / 2, 48000, 1) << rate;
  }
}

TEST(Resampler, InterpolatesLinearly) {
  // 24 kHz to 48 kHz: every other output frame lies halfway between inputs.
  std::vector<int16_t> in = {0, 100, 1000, -100, 2000, 300};
  std::vector<int16_t> out;
  resampler(24000).process(in, true, out);
  EXPECT_EQ(out,
            (std::vector<int16_t>{0, 100, 500, 0, 1000, -100, 1500, 100, 2000, 300, 2000, 300}));
}

// 88200 samples in ten batches of 8820, that is 4410 pairs each.
TEST(Framer, At44100YieldsProportionallyMoreFrames) {
  std::vector<int16_t> in(2 * 44100, 1234);
  std::vector<std::vector<int16_t>> batches;
  for (size_t at = 0; at < in.size(); at += 8820)
    batches.emplace_back(in.begin() + static_cast<long>(at),
                         in.begin() + static_cast<long>(std::min(in.size(), at + 8820)));
  auto f = newFramer(std::make_unique<scripted>(44100, 2, batches));
  int frames = 0;
  // 48000 pairs plus the held one are 48001 pairs; divided by 960 that is 50 full frames with one
  // pair left over.
  auto out = readAllFrames(*f, &frames);
  // 44100 input frames become 48000 output frames (plus the held last one):
  // 50 full frames and a padded 51st.
  EXPECT_EQ(frames, 51);
  EXPECT_TRUE(
      std::all_of(out.begin(), out.begin() + 2 * 48000, [](int16_t v) { return v == 1234; }));
}

TEST(Framer, SeekRestartsTheResampler) {
  // The test keeps a raw pointer to the decoder, which the framer owns, so it can inspect seekedTo
  // after the seek.
  auto* dec = new scripted(44100, 2, {std::vector<int16_t>(2 * 4000, 1000)},
                           {std::vector<int16_t>(2 * 4000, -1000)});
  auto f = newFramer(std::unique_ptr<sampleReader>(dec));
  std::vector<uint8_t> buf(kFrameBytes);
  // This first frame comes from the +1000 batch, so the resampler holds pre-seek audio when the
  // seek arrives.
  ASSERT_TRUE(f->frame(buf));
  ASSERT_TRUE(f->seek(2.5));
  EXPECT_EQ(dec->seekedTo, 2.5);
  ASSERT_TRUE(f->frame(buf));
  // Nothing of the audio before the seek blends into the first frame after it.
  EXPECT_EQ(static_cast<int16_t>(buf[0] | (buf[1] << 8)), -1000);
  // Two frames have been taken but frames() reports 1, so the seek resets what it reports.
  EXPECT_EQ(f->frames(), 1u);
}

TEST(Framer, SeekWithoutDecoderSeekFails) {
  class plain final : public sampleReader {
   public:
    std::pair<int, int> info() const override { return {48000, 2}; }
    errs::Status read(std::vector<int16_t>&) override { return errs::Fail(ErrEOF); }
  };
  // plain does not implement decoderSeeker, so the framer has no way to seek and must refuse.
  auto f = newFramer(std::make_unique<plain>());
  auto st = f->seek(1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotSeekable));
  EXPECT_EQ(st.error().Text(), "audio: source not seekable");
}

TEST(Framer, AtMostOneDecoderReadPerFrame) {
  // Each batch holds 4096 pairs, more than the 960 a frame needs, so a frame never has to read
  // twice.
  std::vector<std::vector<int16_t>> batches(20, std::vector<int16_t>(4096 * 2, 1));
  auto* dec = new scripted(48000, 2, batches);
  auto f = newFramer(std::unique_ptr<sampleReader>(dec));
  std::vector<uint8_t> buf(kFrameBytes);
  for (int i = 1; i <= 30; i++) {
    ASSERT_TRUE(f->frame(buf));
    EXPECT_LE(dec->reads, i);
  }
}

// A rate outside 8 to 384 kHz is refused before anything is resampled (at
// 1 Hz one batch would become hundreds of megabytes, at 0 it never ends); at
// the lowest rate a batch grows by the factor 6 only.
TEST(Framer, RefusesRatesOutsideTheRangeAndBoundsTheBatch) {
  // The rates cover just below and just above the range, a negative rate, and the two cases that
  // would blow up or never end.
  for (int rate : {7999, 384001, -8000, 1, 0}) {
    std::vector<std::vector<int16_t>> batches(1, std::vector<int16_t>(2 * 4096, 1));
    auto f = newFramer(std::make_unique<scripted>(rate, 2, batches));
    std::vector<uint8_t> buf(kFrameBytes);
    auto st = f->frame(buf);
    ASSERT_FALSE(st) << rate;
    EXPECT_TRUE(st.error().Is(ErrUnsupportedFormat)) << rate;
    EXPECT_EQ(st.error().Text(), fmt::format("audio: unsupported media format: unsupported sample "
                                             "rate {} Hz (want 8000 to 384000)",
                                             rate));
  }
  // Three batches of 4096 pairs at 8 kHz become 3 × 4096 × 6 = 73728 pairs; divided by 960 that is
  // 76.8, which checks that the output scales by 6 and no more.
  std::vector<std::vector<int16_t>> batches(3, std::vector<int16_t>(2 * 4096, 1));
  int frames = 0;
  auto f = newFramer(std::make_unique<scripted>(8000, 2, batches));
  readAllFrames(*f, &frames);
  EXPECT_NEAR(frames, 3 * 4096 * 6 / (kFrameSamples / 2), 1);
}

// A FLAC stream whose stream information gives a rate of 0 or 1 Hz.
TEST(NewDecoder, FlacRateOutsideTheRangeIsRefused) {
  // A header with a rate of 0 or 1 Hz must be refused while the stream information is read, before
  // any audio is decoded.
  for (uint64_t rate : {0, 1}) {
    std::string b = "fLaC";
    b += std::string("\x80\x00\x00\x22", 4);  // last block, STREAMINFO, 34 bytes
    b += std::string("\x10\x00\x10\x00", 4);  // block sizes 4096
    b += std::string(6, '\0');                // frame sizes unknown
    // rate (20 bits), channels - 1 (3), bits - 1 (5), total samples (36)
    const uint64_t packed = rate << 44 | uint64_t{1} << 41 | uint64_t{15} << 36;
    // Writes the 64 packed bits most significant byte first, as the header lays them out.
    for (int i = 7; i >= 0; i--)
      b += static_cast<char>(packed >> (8 * i) & 0xFF);
    b += std::string(16, '\0');  // MD5
    MemReader r(b);
    auto d = newDecoder(r, "");
    ASSERT_FALSE(d) << rate;
    EXPECT_EQ(d.error().Text(), fmt::format("audio: cannot open media: flac unsupported sample "
                                            "rate {} Hz (want 8000 to 384000)",
                                            rate));
  }
}

// Content sniffing when the hint says nothing.
TEST(NewDecoder, SniffsTheFormat) {
  const std::string wav = Wav16(2, 48000, {1, 2, 3, 4});
  struct Case {
    std::string name, bytes, hint, wantErr;
  } cases[] = {
      {"riff", wav, "", ""},
      {"riff with unknown hint", wav, " OGG ", ""},
      {"hint wins over content", wav, "MP3",
       "audio: cannot open media: mp3 open: "},  // prefix checked below
      {"flac magic", "fLaC\0\0\0\0garbage", "", "audio: cannot open media: flac"},
      {"nothing known", "OggS and more bytes", "",
       "audio: unsupported media format: could not identify media"},
      {"short", "RI", "", "audio: unsupported media format: could not identify media"},
  };
  for (const auto& c : cases) {
    MemReader r(c.bytes);
    auto d = newDecoder(r, c.hint);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
      EXPECT_EQ((*d)->info(), (std::pair<int, int>{48000, 2})) << c.name;
      auto all = testutil::DecodeAll(**d);
      ASSERT_TRUE(all) << c.name;
      EXPECT_EQ(*all, (std::vector<int16_t>{1, 2, 3, 4})) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_TRUE(d.error().Text().starts_with(c.wantErr)) << c.name << ": " << d.error().Text();
    }
  }
  MemReader r("OggS....");
  // OggS is recognised only to be refused, and the error carries the unsupported-format kind.
  EXPECT_TRUE(newDecoder(r, "").error().Is(ErrUnsupportedFormat));
}

// 4800 pairs at 48000 Hz give the 0.1 s duration checked below.
TEST(NewDecoder, SniffedInputCannotSeekButWavKeepsItsDuration) {
  std::vector<int16_t> samples(2 * 4800, 7);
  const std::string wav = Wav16(2, 48000, samples);
  MemReader r(wav);
  auto d = newDecoder(r, "");
  ASSERT_TRUE(d);
  auto dur = dynamic_cast<durationReporter*>(d->get())->duration();
  ASSERT_TRUE(dur);
  EXPECT_DOUBLE_EQ(*dur, 0.1);
  auto st = dynamic_cast<decoderSeeker*>(d->get())->seek(0.05);
  EXPECT_TRUE(st.error().Is(ErrNotSeekable));

  for (const char* name : {"tagged.mp3", "tagged.flac"}) {
    std::string bytes = testutil::Slurp(testutil::Fixture(name));
    MemReader m(bytes);
    auto dec = newDecoder(m, "");
    ASSERT_TRUE(dec) << name << ": " << dec.error().Text();
    // FLAC's stream information gives the length even on a stream; MP3 needs a scan.
    EXPECT_EQ(dynamic_cast<durationReporter*>(dec->get())->duration().has_value(),
              std::string(name) == "tagged.flac")
        << name;
    // Sniffed MP3 and FLAC inputs cannot seek either.
    EXPECT_FALSE(dynamic_cast<decoderSeeker*>(dec->get())->seek(1)) << name;
    // Sniffing lost no bytes: the whole stream decodes as ffmpeg decodes it.
    auto all = testutil::DecodeAll(**dec);
    ASSERT_TRUE(all) << name;
    auto ref = testutil::Reference(name);
    // The decoded length must match the reference to within 2 × 1152 samples.
    EXPECT_NEAR(static_cast<double>(all->size()), static_cast<double>(ref.size()), 2 * 1152)
        << name;
  }
}

}  // namespace
}  // namespace velmora::audio
