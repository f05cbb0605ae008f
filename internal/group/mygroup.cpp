/*
 * Finds this node's own group and the group it follows in a cluster snapshot, reduces a URI to its
 * lowercase scheme, fills group settings with defaults and checks them against the node's
 * capabilities, and lists the members of a group that cannot decode a codec.
 */
#include <algorithm>
#include <cctype>

#include "internal/group/engine.h"
#include "internal/group/errors.h"

namespace velmora::group {

// With self absent from the snapshot only node stays null and both group pointers stay unset. The
// pointers point into snap.Groups, so the view is only valid while snap lives; if two groups name
// the same master, the later one wins.
myGroupView myGroup(const cluster::Snapshot& snap, const id::ID& self) {
  myGroupView g;
  g.node = snap.Node(self);
  if (!g.node) return g;
  for (const auto& v : snap.Groups) {
    if (v.Master == self) g.mine = &v;
    // A zero Following means the node follows no group, so target stays unset.
    if (!g.node->Following.IsZero() && v.Master == g.node->Following) g.target = &v;
  }
  return g;
}

std::string uriScheme(std::string_view uri) {
  auto c = uri.find(':');
  if (c == std::string_view::npos || c == 0) return "file";
  std::string s(uri.substr(0, c));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return s;
}

contracts::GroupSettings settingsOf(const cluster::GroupView* mine) {
  return cluster::withDefaults(mine ? mine->Settings : contracts::GroupSettings{});
}

errs::Result<contracts::GroupSettings> validateSettings(const std::string& codec,
                                                        const std::string& transport, int bufferMs,
                                                        const contracts::Capabilities& caps) {
  auto s = cluster::withDefaults({codec, transport, bufferMs});
  // The checks run on the values after withDefaults, not on the raw arguments.
  if (s.Codec == "opus") {
    if (std::find(caps.Codecs.begin(), caps.Codecs.end(), "opus") == caps.Codecs.end())
      return errs::Fail(ErrOpusUnsupported);
  } else if (s.Codec != "pcm") {
    return errs::Fail(ErrInvalidSettings);
  }
  if (s.Transport != "udp" && s.Transport != "tcp") return errs::Fail(ErrInvalidSettings);
  // A buffer out of range is clamped, not refused: 5 becomes 20 and 5000 becomes 2000.
  s.BufferMs = std::clamp(s.BufferMs, 20, 2000);
  return s;
}

std::vector<std::string> membersLackingCodec(const cluster::Snapshot& snap,
                                             const cluster::GroupView& mine,
                                             const std::string& codec) {
  std::vector<std::string> lacking;
  for (const auto& m : mine.Members) {
    const auto* n = snap.Node(m);
    // Playback nodes are skipped, but a member missing from the snapshot counts as lacking the
    // codec.
    if (n && n->PlaybackNode) continue;
    if (n && std::find(n->Capabilities.Codecs.begin(), n->Capabilities.Codecs.end(), codec) !=
                 n->Capabilities.Codecs.end())
      continue;
    lacking.push_back(n && !n->Name.empty() ? n->Name : m.String());
  }
  return lacking;
}

}  // namespace velmora::group
