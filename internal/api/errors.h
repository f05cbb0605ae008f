// The API's error kinds, which the node's group adapter translates the
// engine's errors into, and how errors become HTTP answers.
#pragma once

#include <string>

#include "internal/errs/errs.h"

namespace velmora::api {

inline const errs::Kind ErrClockNotSynced{"clock not synced"};
inline const errs::Kind ErrUnsupportedCodec{"unsupported codec"};
inline const errs::Kind ErrNothingPlaying{"nothing is playing"};
inline const errs::Kind ErrNotPaused{"not paused"};
inline const errs::Kind ErrSourceNotSeekable{"source not seekable"};

struct ErrorAnswer {
  int status = 500;
  std::string code;
  std::string hint;  // empty: no "hint" in the body
};

// The answer for an error from the group adapter. The engine's own kinds are
// recognised too, so an error that reaches the API untranslated still gets
// its proper answer.
ErrorAnswer errStatus(const errs::Error& err);

// The error code of an HTTP status the router produces by itself.
std::string httpCodeName(int status);

}  // namespace velmora::api
