// ICY in-band metadata of internet radio: every metaint audio bytes a length
// byte L and L×16 bytes of text such as StreamTitle='Artist - Song';.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/audio/decode.h"

namespace velmora::audio {

// The last stream title seen; written by the producer, read by the engine.
class icyMeta {
 public:
  std::string get() {
    std::lock_guard lock(mu);
    return title;
  }
  void set(std::string t) {
    std::lock_guard lock(mu);
    title = std::move(t);
  }

 private:
  std::mutex mu;
  std::string title;
};

// Passes the audio bytes of body through and takes the metadata blocks out.
class icyReader final : public ByteReader {
 public:
  icyReader(ByteReader& r, int64_t metaint, icyMeta& meta)
      : r(r), metaint(metaint), left(metaint), meta(meta) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  errs::Status consumeMeta();

  ByteReader& r;
  int64_t metaint;
  int64_t left;  // audio bytes until the next block
  icyMeta& meta;
};

// The StreamTitle of a metadata block, or "".
std::string parseStreamTitle(std::string_view block);

// "Artist - Song" → (Artist, Song); without " - " after the first character
// → ("", whole).
std::pair<std::string, std::string> splitArtistTitle(std::string_view title);

}  // namespace velmora::audio
