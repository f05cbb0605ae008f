// Embedded tags of MP3 and FLAC files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/decode.h"
#include "internal/audio/source.h"

namespace velmora::audio {

// Title, artist and album from the tags of stream, HasArt when it embeds a
// picture. Without tags the title is titleFallback(name). The stream's
// position is left anywhere.
TrackMetadata ReadTags(ReadSeeker& stream, std::string_view name);

// The base name of a path without its extension.
std::string titleFallback(std::string_view name);

struct Picture {
  std::vector<uint8_t> data;
  std::string mime;  // may be empty
};

// The first embedded picture of stream, if its tags can be read and hold one.
std::optional<Picture> embeddedPicture(ReadSeeker& stream, std::string_view name);

}  // namespace velmora::audio
