// Line-in capture through an outside recording tool (pw-record or arecord).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/source.h"

namespace velmora::audio {

// The first of pw-record and arecord on PATH, or "".
std::string findCaptureBinary();

// The tool's arguments for 48 kHz stereo s16 raw PCM on standard output.
std::vector<std::string> captureArgs(std::string_view toolPath, std::string_view device);

// input: (system default) or input:<device>.
errs::Result<SourcePtr> openInput(std::stop_token ctx, const std::string& uri,
                                  const std::string& mediaDir);
errs::Result<SourcePtr> openInputWith(std::stop_token ctx, const std::string& uri,
                                      timebase::TimeSource& time, const logging::Logger& log);

}  // namespace velmora::audio
