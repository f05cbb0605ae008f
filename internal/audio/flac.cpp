/*
 * Adapts libFLAC's callback-driven stream decoder to a pull-style sample reader. flacDecoder feeds
 * libFLAC from a ByteReader, seeking through it when the reader is also a Seeker. Its write
 * callback converts each decoded block to interleaved int16 in the owning flacSource's pending
 * buffer. newFLACSource reads metadata up to the first audio frame, checks channels and rate and
 * sets the bit-depth shift. read then hands out pending or decodes one more frame, and damage or
 * end of stream becomes a sticky ErrEOF that only a successful seek clears.
 */
#include "internal/audio/flac.h"

#include <FLAC++/decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "internal/audio/source.h"

namespace velmora::audio {

namespace {

// Formats the detail after the ErrCannotOpen kind text and keeps that kind, so callers can test
// the result with Is.
template <class... Args>
errs::Error openErr(fmt::format_string<Args...> f, Args&&... args) {
  const errs::Error kind(ErrCannotOpen);
  return errs::Wrapf(kind, "{}: {}", kind, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace

class flacDecoder final : public FLAC::Decoder::Stream {
 public:
  flacDecoder(flacSource& owner, ByteReader& r)
      : owner_(owner), r_(r), seeker_(dynamic_cast<Seeker*>(&r)) {}

  // StreamInfo values copied by metadata_callback, which newFLACSource validates after reading the
  // metadata.
  bool haveInfo = false;
  unsigned infoChannels = 0, infoBits = 0, infoRate = 0;
  uint64_t infoSamples = 0;
  bool damaged = false;  // the error callback fired
  bool wrote = false;    // the write callback delivered a frame

  std::string stateText() const { return get_state().as_cstring(); }

 protected:
  FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
    // A zero-size request aborts decoding. A reader error aborts too, and reports no bytes.
    if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    auto got = r_.Read(std::span<uint8_t>(buffer, *bytes));
    if (!got) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = *got;
    // A zero-byte read is the end of input, and ended_ answers eof_callback from then on.
    if (*got == 0) {
      ended_ = true;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  FLAC__StreamDecoderSeekStatus seek_callback(FLAC__uint64 offset) override {
    if (seeker_ == nullptr) return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    if (!seeker_->Seek(static_cast<int64_t>(offset), SEEK_SET))
      return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    // A successful seek moves away from the end, so eof_callback stops reporting it.
    ended_ = false;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }

  FLAC__StreamDecoderTellStatus tell_callback(FLAC__uint64* offset) override {
    if (seeker_ == nullptr) return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
    auto pos = seeker_->Seek(0, SEEK_CUR);
    if (!pos) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(*pos);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  FLAC__StreamDecoderLengthStatus length_callback(FLAC__uint64* length) override {
    if (seeker_ == nullptr) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    // Measures the length by seeking to the end and back. The old position is restored before
    // either result is checked, so the reader is left where libFLAC expects it.
    auto cur = seeker_->Seek(0, SEEK_CUR);
    if (!cur) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    auto end = seeker_->Seek(0, SEEK_END);
    auto back = seeker_->Seek(*cur, SEEK_SET);
    if (!end || !back) return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = static_cast<FLAC__uint64>(*end);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }

  bool eof_callback() override { return ended_; }

  FLAC__StreamDecoderWriteStatus write_callback(const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[]) override {
    const unsigned n = frame->header.blocksize;
    const unsigned ch = std::min<unsigned>(frame->header.channels, 2);
    // A block whose channel count differs from StreamInfo aborts decoding instead of being
    // interleaved wrongly.
    if (frame->header.channels != static_cast<unsigned>(owner_.channels))
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    auto& out = owner_.pending;
    out.reserve(out.size() + n * ch);
    for (unsigned j = 0; j < n; j++) {
      for (unsigned k = 0; k < ch; k++) {
        int64_t v = buffer[k][j];
        // Brings any bit depth to 16. 24-bit samples shift right by 8, and 12-bit samples multiply
        // by 16 (a left shift of 4). The clamp keeps the result in int16 range.
        v = owner_.shiftR ? v >> owner_.shiftR : v * (int64_t{1} << owner_.shiftL);
        out.push_back(static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)));
      }
    }
    wrote = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  void metadata_callback(const FLAC__StreamMetadata* m) override {
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    haveInfo = true;
    infoChannels = m->data.stream_info.channels;
    infoBits = m->data.stream_info.bits_per_sample;
    infoRate = m->data.stream_info.sample_rate;
    infoSamples = m->data.stream_info.total_samples;
  }

  // Every decoder error only marks the stream damaged, and read then ends the track quietly.
  void error_callback(FLAC__StreamDecoderErrorStatus) override { damaged = true; }

 private:
  flacSource& owner_;
  ByteReader& r_;
  Seeker* seeker_;
  bool ended_ = false;
};

errs::Result<std::unique_ptr<flacSource>> newFLACSource(ByteReader& r) {
  // flacSource is built first so the decoder can keep a reference to it for the write callback.
  std::unique_ptr<flacSource> s(new flacSource());
  s->stream = std::make_unique<flacDecoder>(*s, r);
  auto& d = *s->stream;
  d.set_md5_checking(false);
  if (auto st = d.init(); st != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return errs::Fail(openErr("flac open: {}", FLAC__StreamDecoderInitStatusString[st]));
  // Stops before the first audio frame, so StreamInfo is known before any sample is decoded.
  if (!d.process_until_end_of_metadata())
    return errs::Fail(openErr("flac open: {}", d.stateText()));
  if (!d.haveInfo) return errs::Fail(openErr("flac missing stream info"));
  if (d.infoChannels != 1 && d.infoChannels != 2)
    return errs::Fail(openErr("flac unsupported channel count {}", d.infoChannels));
  if (!sampleRateOK(d.infoRate)) return errs::Fail(openErr("flac {}", badSampleRate(d.infoRate)));
  s->channels = static_cast<int>(d.infoChannels);
  s->rate = static_cast<int>(d.infoRate);
  if (d.infoBits > 16) s->shiftR = d.infoBits - 16;
  if (d.infoBits < 16) s->shiftL = 16 - d.infoBits;
  s->samples = d.infoSamples;
  // Seeking needs a Seeker under the reader; without one, seek returns ErrNotSeekable.
  s->seekable = dynamic_cast<Seeker*>(&r) != nullptr;
  return s;
}

// finish releases libFLAC's decoding state before the decoder object itself is destroyed.
flacSource::~flacSource() {
  if (stream) stream->finish();
}

errs::Status flacSource::read(std::vector<int16_t>& dst) {
  // Samples already in pending, such as those a seek decoded, are handed out before anything new
  // is decoded.
  if (!pending.empty()) {
    dst.insert(dst.end(), pending.begin(), pending.end());
    pending.clear();
    return {};
  }
  if (eof) return errs::Fail(ErrEOF);
  auto& d = *stream;
  d.wrote = false;
  d.damaged = false;
  // One call decodes one frame; a call may also just skip junk between frames.
  for (int tries = 0; tries < 64 && !d.wrote; tries++) {
    // The 64 attempts bound the loop when calls make no progress. A failed call, damage or the end
    // state stops it early.
    if (!d.process_single() || d.damaged || d.get_state() == FLAC__STREAM_DECODER_END_OF_STREAM)
      break;
  }
  // A damaged frame is discarded even if it wrote samples. Damage and running out both end the
  // track with ErrEOF, and later reads keep returning it until a successful seek resets eof.
  if (!d.wrote || d.damaged) {
    pending.clear();
    eof = true;
    return errs::Fail(ErrEOF);
  }
  dst.insert(dst.end(), pending.begin(), pending.end());
  pending.clear();
  return {};
}

errs::Status flacSource::seek(double seconds) {
  if (!seekable || rate <= 0) return errs::Fail(ErrNotSeekable);
  // The target is a sample-frame index, truncated: 1.2345 s at 44100 Hz gives frame 54441.
  // Negative times give 0, and the 1e18 cap keeps the cast in range.
  double t = std::trunc(seconds * rate);
  const uint64_t target = t > 0 ? static_cast<uint64_t>(std::min(t, 1e18)) : 0;
  auto& d = *stream;
  pending.clear();
  d.damaged = false;
  // On failure the decoder is flushed and pending cleared, and the error carries libFLAC's state
  // text; eof keeps its old value.
  if (!d.seek_absolute(target)) {
    std::string why = d.stateText();
    pending.clear();
    d.flush();
    return errs::Fail(openErr("flac seek: {}", why));
  }
  eof = false;
  return {};
}

std::optional<double> flacSource::duration() {
  // samples is StreamInfo's total, where 0 means unknown, so no duration is given in that case.
  if (samples > 0 && rate > 0) return static_cast<double>(samples) / rate;
  return std::nullopt;
}

}  // namespace velmora::audio
