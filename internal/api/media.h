// The media library of a node without the index: a walk of the media
// directory on every request.
#pragma once

#include <string>

#include "internal/api/api.h"

namespace velmora::api {

class fsLister final : public Media {
 public:
  explicit fsLister(std::string dir) : dir_(std::move(dir)) {}

  std::optional<CoverImage> Cover(const std::string& uri) override;
  errs::Result<std::vector<MediaFile>> List() override;
  errs::Result<std::vector<MediaFile>> Search(const std::string& q, int limit, int offset) override;

 private:
  std::string dir_;  // absolute
};

}  // namespace velmora::api
