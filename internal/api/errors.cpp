/*
 * Turns errors into HTTP answers. errStatus tests an error against the API's kinds and the group
 * engine's matching kinds in a fixed order, and anything unmatched becomes 500 internal_error.
 * httpCodeName names the statuses the router answers by itself.
 */
#include "internal/api/errors.h"

#include "internal/group/errors.h"

namespace velmora::api {

// The checks run top to bottom, so an error that matches several kinds gets the first answer. Only
// the not_synced and not_seekable answers carry a hint; group::ErrInvalidSettings is answered as
// unsupported_codec.
ErrorAnswer errStatus(const errs::Error& err) {
  if (err.Is(ErrClockNotSynced) || err.Is(group::ErrSelfNotDerived))
    return {503, "not_synced", "clock not synced yet — retry shortly"};
  if (err.Is(ErrUnsupportedCodec) || err.Is(group::ErrOpusUnsupported) ||
      err.Is(group::ErrInvalidSettings))
    return {400, "unsupported_codec", ""};
  if (err.Is(ErrNothingPlaying) || err.Is(group::ErrNothingPlaying))
    return {409, "not_playing", ""};
  if (err.Is(ErrNotPaused) || err.Is(group::ErrNotPaused)) return {409, "not_paused", ""};
  if (err.Is(ErrSourceNotSeekable) || err.Is(group::ErrNotSeekable))
    return {409, "not_seekable", "this source can't be seeked"};
  return {500, "internal_error", ""};
}

// Any status not listed, 500 included, is named internal_error.
std::string httpCodeName(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 409: return "conflict";
    case 413: return "too_large";
    default: return "internal_error";
  }
}

}  // namespace velmora::api
