// Audio sources: every sound the node plays is a Source opened from a URI and
// read as canonical frames (20 ms of 48 kHz stereo s16le, 3840 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/view.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/timebase/timebase.h"

namespace velmora::audio {

inline constexpr int kRate = 48000;
inline constexpr size_t kFramePairs = 960;
inline constexpr size_t kFrameSamples = 2 * kFramePairs;
inline constexpr size_t kFrameBytes = 2 * kFrameSamples;

inline const errs::Kind ErrUnsupportedScheme{"audio: unsupported source scheme"};
inline const errs::Kind ErrUnsupportedFormat{"audio: unsupported media format"};
inline const errs::Kind ErrCannotOpen{"audio: cannot open media"};
inline const errs::Kind ErrPathEscape{"audio: path escapes media dir"};
inline const errs::Kind ErrNotSeekable{"audio: source not seekable"};
inline const errs::Kind ErrCaptureDisabled{"audio: input capture disabled on this node"};
inline const errs::Kind ErrMalformedPreset{"audio: malformed stream preset id"};
inline const errs::Kind ErrUnknownPreset{"audio: unknown stream preset"};

// The end of a stream of bytes, samples or frames. It is a condition, not a
// failure: readers return it once nothing more will come.
inline const errs::Kind ErrEOF{"EOF"};
// The input ended in the middle of something that had to be read whole.
inline const errs::Kind ErrUnexpectedEOF{"unexpected EOF"};

// Track tags, capture devices and preset credentials are the values the
// cluster and the API show; they are defined once, with the views.
using contracts::InputDevice;
using contracts::StreamAuth;  // never logged
using contracts::TrackMetadata;

class Source {
 public:
  virtual ~Source() = default;
  // Fills buf (at least kFrameBytes) with the next canonical frame. ErrEOF
  // when there are no more frames (buf is then undefined); any other error is
  // fatal for this source.
  virtual errs::Status ReadFrame(std::span<uint8_t> buf) = 0;
  // True when the source produces in real time by itself; false when it is
  // pulled as fast as the consumer asks.
  virtual bool Live() const = 0;
  virtual errs::Status Close() = 0;
};

// Optional capabilities, found with dynamic_cast.
class MetadataSource {
 public:
  virtual ~MetadataSource() = default;
  virtual std::optional<TrackMetadata> Metadata() = 0;
};

class PositionSource {
 public:
  virtual ~PositionSource() = default;
  virtual std::optional<double> Position() = 0;
};

// A source whose last frame may be only partly real audio (a file whose
// length is not a whole number of frames): a player of several sources in a
// row joins the next one right after the real samples.
class PartialFrameSource {
 public:
  virtual ~PartialFrameSource() = default;
  // Samples (not pairs) of real audio at the start of the frame last read.
  virtual size_t LastFrameSamples() const = 0;
};

class SeekableSource {
 public:
  virtual ~SeekableSource() = default;
  virtual errs::Status Seek(double seconds) = 0;
};

using SourcePtr = std::unique_ptr<Source>;

// (cancellation, URI, media directory) → source. The token cancels whatever
// the source keeps running in the background (a capture tool, a request).
using Constructor = std::function<errs::Result<SourcePtr>(
    std::stop_token ctx, const std::string& uri, const std::string& mediaDir)>;

// The scheme of a URI as the table knows it: "file" when there is no ':' or
// it comes first, "https" folded into "http", other prefixes lower-cased.
std::string schemeOf(std::string_view uri);

errs::Result<SourcePtr> Open(std::stop_token ctx, const std::string& uri,
                             const std::string& mediaDir);

// The schemes this node can serve, for its advertised capabilities: "file",
// "http", then "input" when a capture tool is installed, then the registered
// schemes whose probe says they are available. "calib" is never listed.
std::vector<std::string> Schemes();

// Adds (or replaces) a scheme. A non-null advertised probe lists the scheme
// in Schemes() whenever it returns true; without one the scheme is served
// but not advertised.
void RegisterScheme(std::string name, Constructor ctor, std::function<bool()> advertised = {});

// The logger and clock the scheme constructors use (defaults: a logger that
// drops everything and the real clock). Set once at start-up; the clock must
// outlive every source opened afterwards.
void SetLogger(logging::Logger log);
logging::Logger Log();
void SetTimeSource(timebase::TimeSource* time);
timebase::TimeSource& Time();

}  // namespace velmora::audio
