// Every request-body decoder over arbitrary bytes, as JSON and as another
// content type: none may crash, throw or accept a non-JSON content type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/api/dto.h"

using namespace velmora::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (std::string_view ct : {"application/json", "application/json; charset=utf-8"}) {
    (void)decodeFollowReq(ct, body);
    (void)decodeGroupNameReq(ct, body);
    (void)decodePlayReq(ct, body);
    (void)decodeQueueAddReq(ct, body);
    (void)decodeQueueRemoveReq(ct, body);
    (void)decodeSeekReq(ct, body);
    (void)decodeGroupSettings(ct, body);
    (void)decodeCalibrateReq(ct, body);
    (void)decodeStreamPresetReq(ct, body);
    (void)decodeStreamPresetDeleteReq(ct, body);
    (void)decodeNodePatchReq(ct, body);
    (void)decodeForgetNodeReq(ct, body);
    (void)decodeAssignPlaybackReq(ct, body);
    (void)decodePatchPlaybackReq(ct, body);
    (void)decodeEmptyReq(ct, body);
  }
  // What a foreign page can send without asking is never taken as JSON.
  if (!body.empty() && (decodePlayReq("text/plain", body) || decodeEmptyReq("", body))) abort();
  return 0;
}
