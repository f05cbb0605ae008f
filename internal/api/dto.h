// Request bodies and their decoders. A body is outside input: the decoders
// accept exactly a JSON object (or an empty body) sent as application/json,
// match keys without regard to case, ignore unknown keys, and refuse wrong
// types, numbers out of range and deep nesting with nullopt, never with an
// exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/types.h"
#include "internal/contracts/view.h"

namespace velmora::api {

// Deeper bodies are refused before they are parsed.
inline constexpr int kMaxBodyDepth = 32;

struct FollowReq {
  std::string Target;
};
struct GroupNameReq {
  std::string Group;
  std::string Name;
};
struct PlayReq {
  std::string URI;
  std::string File;
};
struct QueueAddReq {
  std::vector<std::string> URIs;
};
// Also the body of POST /api/queue/play.
struct QueueRemoveReq {
  int Index = 0;
  std::string URI;
};
struct SeekReq {
  double PositionSec = 0;
};
struct CalibrateReq {
  std::string Mode;
  int ClickHz = 0;
  double Level = 0;
};
struct StreamAuthDTO {
  std::string Scheme;
  std::string User;
  std::string Pass;
  std::string Token;
};
struct StreamPresetReq {
  std::string ID;
  std::string Name;
  std::string URL;
  std::optional<StreamAuthDTO> Auth;
};
struct StreamPresetDeleteReq {
  std::string ID;
};
// PATCH /api/node: an absent (or null) key leaves that setting as it is.
struct NodePatchReq {
  std::optional<std::string> Name;
  std::optional<double> Volume;
  std::optional<int> OutputDelayMs;
  std::optional<std::string> OutputDevice;
  std::optional<std::string> Channel;
  std::optional<std::vector<std::string>> Disabled;
  std::optional<std::vector<contracts::SpotifyEndpoint>> SpotifyEndpoints;
};
struct ForgetNodeReq {
  std::string Target;
};
struct AssignPlaybackReq {
  std::string Node;
  std::string Master;
};
struct PatchPlaybackReq {
  std::string Node;
  std::optional<std::string> Name;
  std::optional<double> Volume;
  std::optional<int> OutputDelayMs;
  std::optional<std::string> Following;
  std::optional<std::string> Channel;
};
// A body that carries nothing the endpoint reads: still checked, so that a
// foreign page cannot post text to it.
struct EmptyReq {};

std::optional<FollowReq> decodeFollowReq(std::string_view contentType, std::string_view body);
std::optional<GroupNameReq> decodeGroupNameReq(std::string_view contentType, std::string_view body);
std::optional<PlayReq> decodePlayReq(std::string_view contentType, std::string_view body);
std::optional<QueueAddReq> decodeQueueAddReq(std::string_view contentType, std::string_view body);
std::optional<QueueRemoveReq> decodeQueueRemoveReq(std::string_view contentType,
                                                   std::string_view body);
std::optional<SeekReq> decodeSeekReq(std::string_view contentType, std::string_view body);
std::optional<contracts::GroupSettings> decodeGroupSettings(std::string_view contentType,
                                                            std::string_view body);
std::optional<CalibrateReq> decodeCalibrateReq(std::string_view contentType, std::string_view body);
std::optional<StreamPresetReq> decodeStreamPresetReq(std::string_view contentType,
                                                     std::string_view body);
std::optional<StreamPresetDeleteReq> decodeStreamPresetDeleteReq(std::string_view contentType,
                                                                 std::string_view body);
std::optional<NodePatchReq> decodeNodePatchReq(std::string_view contentType, std::string_view body);
std::optional<ForgetNodeReq> decodeForgetNodeReq(std::string_view contentType,
                                                 std::string_view body);
std::optional<AssignPlaybackReq> decodeAssignPlaybackReq(std::string_view contentType,
                                                         std::string_view body);
std::optional<PatchPlaybackReq> decodePatchPlaybackReq(std::string_view contentType,
                                                       std::string_view body);
std::optional<EmptyReq> decodeEmptyReq(std::string_view contentType, std::string_view body);

}  // namespace velmora::api
