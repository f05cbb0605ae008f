// Local files under the media directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/audio/decode.h"
#include "internal/audio/source.h"

namespace velmora::audio {

// The path a file URI names under mediaDir ("file:a.flac", "file://a.flac",
// "a.flac"). Absolute paths and paths leaving mediaDir fail with
// ErrPathEscape.
errs::Result<std::string> resolveFilePath(std::string_view uri, std::string_view mediaDir);

class fileSource final : public Source,
                         public MetadataSource,
                         public SeekableSource,
                         public PartialFrameSource {
 public:
  fileSource(std::unique_ptr<File> f, std::unique_ptr<framer> fr, TrackMetadata meta)
      : f(std::move(f)), fr(std::move(fr)), meta(std::move(meta)) {}
  ~fileSource() override = default;

  errs::Status ReadFrame(std::span<uint8_t> buf) override { return fr->frame(buf); }
  bool Live() const override { return false; }
  std::optional<TrackMetadata> Metadata() override;
  errs::Status Seek(double seconds) override;
  size_t LastFrameSamples() const override { return fr->lastSamples(); }
  // The first call closes the file and returns its error; later calls succeed.
  errs::Status Close() override;

 private:
  std::unique_ptr<File> f;  // declared first: the decoder reads it until the end
  std::unique_ptr<framer> fr;
  TrackMetadata meta;
  bool closed = false;
};

errs::Result<SourcePtr> openFile(std::stop_token ctx, const std::string& uri,
                                 const std::string& mediaDir);

// Lexical path helpers with the usual slash semantics.
std::string cleanPath(std::string_view p);
std::string baseName(std::string_view p);
std::string dirName(std::string_view p);
// The extension of the last path element, dot included ("" when none).
std::string extOf(std::string_view p);

}  // namespace velmora::audio
