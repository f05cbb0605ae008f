#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"

namespace velmora::cmd {

// Set when the program is built.
inline constexpr std::string_view kVersion = VELMORA_VERSION;

// The process-wide logger on standard error at the level the text names.
logging::Logger newLogger(std::string_view level);

// Loads the configuration and runs the node until the token is cancelled.
errs::Status run(std::stop_token token, const std::string& host, const std::string& output,
                 const std::string& logLevel, const std::vector<std::string>& remaining);

}  // namespace velmora::cmd
