// Errors of the group engine and its play queue (fixed texts, compared by
// identity through any wrapping).
#pragma once

#include "internal/errs/errs.h"

namespace velmora::group {

inline const errs::Kind ErrEngineClosed{"group: engine closed"};
inline const errs::Kind ErrInvalidSettings{"group: invalid group settings"};
inline const errs::Kind ErrOpusUnsupported{"group: opus codec not supported"};
inline const errs::Kind ErrSelfNotDerived{"group: self not derived yet, retry"};
inline const errs::Kind ErrNothingPlaying{"group: nothing is playing"};
inline const errs::Kind ErrNotPaused{"group: not paused"};
inline const errs::Kind ErrNotSeekable{"group: source not seekable"};

}  // namespace velmora::group
