// The "spotify" scheme: the audio of a registered Spotify Connect device,
// played as a live source. The Connect manager registers one endpoint per
// running device; the key is the text after "spotify:" ("" for the node's
// default device).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/audio/decode.h"
#include "internal/audio/source.h"
#include "internal/errs/errs.h"

namespace velmora::audio {

// A byte stream that another thread may close to end a blocked read.
class ClosableReader : public ByteReader {
 public:
  virtual void Close() = 0;
};

using SpotifyAttach = std::function<errs::Result<std::unique_ptr<ClosableReader>>()>;
using SpotifyMeta = std::function<std::optional<TrackMetadata>()>;
using SpotifyPos = std::function<std::optional<double>()>;

// Replaces any endpoint registered under key.
void RegisterSpotifyEndpoint(const std::string& key, SpotifyAttach attach, SpotifyMeta meta,
                             SpotifyPos pos);
void UnregisterSpotifyEndpoint(const std::string& key);

// The endpoint key of a "spotify:" URI: the text after the first ':', trimmed
// of white space; "" without a ':'.
std::string spotifyEndpointID(std::string_view uri);

// The endpoint's audio (raw s16le stereo at 44.1 kHz) as a live source at
// 48 kHz that also reports the endpoint's track and position. The token, like
// Close, ends the attached stream.
errs::Result<SourcePtr> openSpotify(std::stop_token ctx, const std::string& uri,
                                    const std::string& mediaDir);
errs::Result<SourcePtr> openSpotifyWith(std::stop_token ctx, const std::string& uri,
                                        timebase::TimeSource& time);

// "./go-librespot", "./librespot" (executable files in the working
// directory), then the same names on PATH; "" when none is found.
std::string findSpotifyBinary();

}  // namespace velmora::audio
