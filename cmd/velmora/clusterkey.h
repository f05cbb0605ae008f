// The gossip layer's optional shared key, from the --cluster-key setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::cmd {

inline const errs::Kind ErrClusterKeyFormat{
    "cluster key: want 32 bytes, as 64 hex digits or in base64"};

// The key of a setting that names a file holding it or is the key itself,
// written as 64 hex digits or 32 bytes in base64 (blanks around it are
// ignored). An empty setting means no key. No error repeats the key.
errs::Result<std::vector<uint8_t>> resolveClusterKey(const std::string& setting);

}  // namespace velmora::cmd
