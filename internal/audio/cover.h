// Cover images: folder images beside a file, embedded pictures, and the
// metadata probe used outside playback.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/source.h"

namespace velmora::audio {

// The MIME type of an image file name by its extension, or "" when it is
// not an image type we serve.
std::string imageMIME(std::string_view name);

// The preferred folder image (cover, folder, front, album, albumart; any of
// the image types) in the directory of path, or "".
std::string folderCover(std::string_view path);

// Tags of a file URI without opening a source; DurationSec stays 0.
std::optional<TrackMetadata> Probe(std::stop_token ctx, const std::string& uri,
                                   const std::string& mediaDir);

struct CoverImage {
  std::vector<uint8_t> data;
  std::string mime;
};

// The cover of a file URI: a folder image of at most 8 MiB first, else the
// embedded picture.
std::optional<CoverImage> CoverArt(const std::string& uri, const std::string& mediaDir);

}  // namespace velmora::audio
