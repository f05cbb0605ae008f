// M3U and PLS playlists of internet radio.
#pragma once

#include <string>
#include <string_view>

#include "internal/audio/decode.h"

namespace velmora::audio {

// Lower-cased, parameters dropped: "Audio/MPEG; charset=x" → "audio/mpeg".
std::string normContentType(std::string_view ct);

// The extension of a URL's path, lower-cased, without the dot ("" if none).
std::string urlExt(std::string_view url);

bool isPlaylist(std::string_view contentType, std::string_view url);

// The first http(s) entry of a playlist body (at most 1 MiB read), resolved
// against base; "" when there is none.
std::string firstPlaylistEntry(ByteReader& body, std::string_view base);

// entry as an absolute http(s) URL, resolved against base; "" otherwise.
std::string resolveEntry(std::string_view base, std::string_view entry);

}  // namespace velmora::audio
