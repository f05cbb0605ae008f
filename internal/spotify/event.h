// The event messages of the Connect program: outside input, decoded
// strictly and dropped whole when anything in them is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace velmora::spotify {

// Event messages longer than this are skipped unread.
inline constexpr size_t kMaxEventBytes = 64 << 10;

// One message of the event stream, decoded and type-checked.
struct Event {
  std::string type;
  std::string name;
  std::string artist;  // the first of "artist_names"
  std::string album;
  std::string coverURL;
  int64_t durationMs = 0;
  std::optional<int64_t> positionMs;
};

// Decodes an event message: malformed JSON, a field of the wrong type or a
// number out of range is an error ("spotify: event: ...").
errs::Result<Event> decodeEvent(std::string_view msg);

}  // namespace velmora::spotify
