#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/logging/logging.h"

namespace velmora::cmd {

// The title the assemblies print when a node is ready.
std::string bannerTitle(std::string_view version);

// Writes the start-up banner: a framed title and one "label value" row each.
void printBanner(const logging::Writer& w, std::string_view title,
                 const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace velmora::cmd
