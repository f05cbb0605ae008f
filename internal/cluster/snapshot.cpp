/*
 * Builds the read-only Snapshot from a document copy and a liveness table, and turns it into JSON.
 * buildSnapshot first marks recently updated playback-only nodes as alive. It then makes a
 * NodeView for each record, with effective capabilities and staleness, and calls DeriveGroups,
 * which makes every live node that is not playback-only the master of a group joined by its live
 * followers. Stream presets are listed without deleted ones and with the userinfo taken out of
 * their URLs. dialCandidates ranks a node's advertised addresses by the sightings that other nodes
 * report, and the toJSON overloads render each view.
 */
#include "internal/cluster/snapshot.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace velmora::cluster {

namespace {

// The node itself always counts as live, whatever the table says; a node missing from the table
// does not.
bool isLive(const std::map<id::ID, bool>& alive, const id::ID& n, const id::ID& self) {
  if (n == self) return true;
  auto it = alive.find(n);
  return it != alive.end() && it->second;
}

void eraseText(std::vector<std::string>& v, std::string_view what) {
  v.erase(std::remove(v.begin(), v.end(), what), v.end());
}

// The address of "address/prefix" or of a plain address, in its canonical
// text form; nullopt when it does not parse.
std::optional<std::string> canonicalAddr(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1)
    return inet_ntop(AF_INET, buf, out, sizeof out) ? std::optional<std::string>(out)
                                                    : std::nullopt;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1)
    return inet_ntop(AF_INET6, buf, out, sizeof out) ? std::optional<std::string>(out)
                                                     : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> prefixAddr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int bits = std::stoi(std::string(len));
  auto addr = canonicalAddr(text.substr(0, slash));
  if (!addr || bits > (addr->find(':') == std::string::npos ? 32 : 128)) return std::nullopt;
  return addr;
}

}  // namespace

std::string withoutUserinfo(std::string_view url) {
  // The stream client is lenient: it reads a user and password after a
  // scheme followed by any number of slashes, and in a URL without one
  // ("u:p@host/x", also "http:u:p@host/x"), where everything before the
  // last "@" of the authority is the userinfo.
  size_t start = 0;
  size_t colon = url.find(':');
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; only then is the text
  // before the colon treated as one.
  bool scheme =
      colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (scheme && colon + 1 < url.size() && (url[colon + 1] == '/' || url[colon + 1] == '\\')) {
    start = colon + 1;
    while (start < url.size() && (url[start] == '/' || url[start] == '\\'))
      start++;
  }
  // The authority ends at the first "/", "?" or "#"; with none of them, the substr call takes the
  // rest of the URL.
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// An empty string or zero counts as unset, so a BufferMs of 0 can never be kept and always becomes
// kDefaultBufferMs.
contracts::GroupSettings withDefaults(contracts::GroupSettings s) {
  if (s.Codec.empty()) s.Codec = kDefaultCodec;
  if (s.Transport.empty()) s.Transport = kDefaultTransport;
  if (s.BufferMs == 0) s.BufferMs = kDefaultBufferMs;
  return s;
}

// Scans groups in ID order and returns the first where the node is master or member. The binary
// search needs Members to be sorted, which DeriveGroups does.
const GroupView* Snapshot::GroupOf(const id::ID& node) const {
  for (const auto& g : Groups) {
    if (g.Master == node || std::binary_search(g.Members.begin(), g.Members.end(), node)) return &g;
  }
  return nullptr;
}

// The binary search relies on Nodes being ascending by ID, which buildSnapshot gets by filling it
// in std::map order.
const NodeView* Snapshot::Node(const id::ID& node) const {
  auto it = std::lower_bound(Nodes.begin(), Nodes.end(), node,
                             [](const NodeView& v, const id::ID& n) { return v.ID < n; });
  return it != Nodes.end() && it->ID == node ? &*it : nullptr;
}

// Only "playback", "opus" and "input" have an effect; other names in the disabled list are
// ignored. caps is taken by value, so the record is left unchanged.
contracts::Capabilities effectiveCaps(const std::vector<std::string>& disabled,
                                      contracts::Capabilities caps) {
  for (const auto& d : disabled) {
    if (d == "playback")
      caps.Playback = false;
    else if (d == "opus")
      eraseText(caps.Codecs, "opus");
    else if (d == "input")
      eraseText(caps.Sources, "input");
  }
  return caps;
}

// A node missing from the tables keeps Alive false, LastSeenUnix 0 and Stale false. With a
// sighting at 100, it is stale at nowUnix 161 (61 > 60) but not at 160.
NodeView nodeView(const NodeRecord& r, const std::map<id::ID, bool>& alive,
                  const std::map<id::ID, int64_t>& seen, int64_t nowUnix) {
  NodeView v;
  v.ID = r.ID;
  v.Name = r.Name;
  v.Volume = r.Volume;
  v.OutputDelayMs = r.OutputDelayMs;
  v.Channel = r.Channel;
  v.OutputDevice = r.OutputDevice;
  v.OutputDevices = r.OutputDevices;
  v.OutputBackend = r.OutputBackend;
  v.InputDevices = r.InputDevices;
  v.Addrs = r.Addrs;
  v.HTTPPort = r.HTTPPort;
  v.StreamPort = r.StreamPort;
  v.SourcePort = r.SourcePort;
  v.GossipPort = r.GossipPort;
  v.Capabilities = effectiveCaps(r.Disabled, r.Caps);
  v.Disabled = r.Disabled;
  v.PlaybackNode = r.PlaybackNode;
  v.ControlPort = r.ControlPort;
  v.Following = r.Following;
  v.Observed = r.Observed;
  if (auto it = alive.find(r.ID); it != alive.end()) v.Alive = it->second;
  if (auto it = seen.find(r.ID); it != seen.end()) {
    v.LastSeenUnix = it->second;
    v.Stale = nowUnix - it->second > kStaleSec;
  }
  v.UpdatedAt = r.UpdatedAt;
  v.AppVersion = r.AppVersion;
  v.Version = r.Version;
  v.SpotifyEndpoints = r.SpotifyEndpoints;
  return v;
}

// Falls back to the short ID when the node is unknown or has an empty name.
std::string nodeLabel(const std::map<id::ID, NodeRecord>& nodes, const id::ID& node) {
  if (auto it = nodes.find(node); it != nodes.end() && !it->second.Name.empty())
    return it->second.Name;
  return node.Short();
}

// The labels are sorted as text, not by ID, and only three are shown. Members named E, A, D, B and
// C give "A + B + C +2 more".
std::string derivedLabel(const std::vector<id::ID>& members,
                         const std::map<id::ID, NodeRecord>& nodes) {
  std::vector<std::string> labels;
  labels.reserve(members.size());
  for (const auto& m : members)
    labels.push_back(nodeLabel(nodes, m));
  std::sort(labels.begin(), labels.end());
  std::string out;
  for (size_t i = 0; i < labels.size() && i < 3; i++) {
    if (i > 0) out += " + ";
    out += labels[i];
  }
  if (labels.size() > 3) out = fmt::format("{} +{} more", out, labels.size() - 3);
  return out;
}

// Runs two passes. The first files each live node that has a non-zero Following under its target,
// but only when that target exists, is live and is not playback-only. The second makes a group for
// every live node that is not playback-only, even one without followers. A follower of that kind
// therefore also leads its own group.
std::vector<GroupView> DeriveGroups(const std::map<id::ID, NodeRecord>& nodes,
                                    const std::map<id::ID, GroupNameRecord>& names,
                                    const std::map<id::ID, PlaybackRecord>& playback,
                                    const std::map<id::ID, GroupSettingsRecord>& settings,
                                    const std::map<id::ID, bool>& alive, const id::ID& self) {
  std::map<id::ID, std::vector<id::ID>> members;
  for (const auto& [nid, n] : nodes) {
    if (!isLive(alive, nid, self) || n.Following.IsZero()) continue;
    auto m = nodes.find(n.Following);
    if (m == nodes.end() || !isLive(alive, n.Following, self) || m->second.PlaybackNode) continue;
    members[n.Following].push_back(nid);
  }
  std::vector<GroupView> groups;
  for (const auto& [mid, m] : nodes) {  // map order is bytewise ID order
    if (!isLive(alive, mid, self) || m.PlaybackNode) continue;
    GroupView g;
    g.ID = g.Master = mid;
    // operator[] makes an empty list for a master that has no followers, and the list is moved out
    // because each master is visited once.
    g.Members = std::move(members[mid]);
    std::sort(g.Members.begin(), g.Members.end());
    contracts::GroupSettings s;
    if (auto it = settings.find(mid); it != settings.end())
      s = {it->second.Codec, it->second.Transport, it->second.BufferMs};
    g.Settings = withDefaults(s);
    if (auto it = playback.find(mid); it != playback.end()) {
      const auto& r = it->second;
      g.Playback = {r.State,  r.URI,      r.StartedUnix, r.PositionSec, r.Codec,   r.Transport,
                    r.Source, r.Metadata, r.QueueLen,    r.QueueRev,    r.Seekable};
    }
    // A master without a playback record, or with an empty state, shows as "idle".
    if (g.Playback.State.empty()) g.Playback.State = "idle";
    if (auto it = names.find(mid); it != names.end() && !it->second.Name.empty()) {
      g.Name = it->second.Name;
    } else {
      g.NameIsDerived = true;
      // A missing or empty name is derived: the master's own label when alone, otherwise the
      // members' labels only, without the master.
      g.Name = g.Members.empty() ? nodeLabel(nodes, mid) : derivedLabel(g.Members, nodes);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

// live is a copy, so marking playback-only nodes leaves the caller's table untouched. With
// UpdatedAt 1000, the node is marked alive up to nowUnix 1089 and no longer at 1090. try_emplace
// keeps a seen time that the gossip layer already reported.
Snapshot buildSnapshot(const Document& d, LivenessTable live, int64_t nowUnix, const id::ID& self) {
  // Playback-only nodes never gossip: their last contact is what discovery
  // and their player's traffic wrote into the record.
  for (const auto& [nid, n] : d.Nodes) {
    if (n.PlaybackNode && nowUnix - n.UpdatedAt < kPlaybackNodeAliveSec) {
      live.alive[nid] = true;
      live.seen.try_emplace(nid, n.UpdatedAt);
    }
  }
  Snapshot s;
  s.Nodes.reserve(d.Nodes.size());
  for (const auto& [nid, n] : d.Nodes) {
    NodeView v = nodeView(n, live.alive, live.seen, nowUnix);
    // The node itself is shown alive, seen now and never stale, whatever the table holds.
    if (nid == self) {
      v.Alive = true;
      v.LastSeenUnix = nowUnix;
      v.Stale = false;
    }
    s.Nodes.push_back(std::move(v));
  }
  s.Groups = DeriveGroups(d.Nodes, d.Groups, d.Playback, d.Settings, live.alive, self);
  // Deleted presets are left out. Credentials never reach the view: only whether they exist and
  // their scheme.
  for (const auto& [pid, p] : d.StreamPresets) {
    if (p.Deleted) continue;
    StreamPresetView v{pid.String(), p.Name, withoutUserinfo(p.URL), p.Auth.has_value(),
                       p.Auth ? p.Auth->Scheme : std::string()};
    s.StreamPresets.push_back(std::move(v));
  }
  // Ties on name fall back to the ID text, so the order does not depend on map order.
  std::sort(s.StreamPresets.begin(), s.StreamPresets.end(),
            [](const StreamPresetView& a, const StreamPresetView& b) {
              return a.Name != b.Name ? a.Name < b.Name : a.ID < b.ID;
            });
  return s;
}

// Advertised addresses without a valid prefix are skipped, and duplicates are dropped after
// canonicalizing.
std::vector<std::string> dialCandidates(const Document& d, const id::ID& target) {
  auto t = d.Nodes.find(target);
  if (t == d.Nodes.end()) return {};
  std::vector<std::string> advertised;
  for (const auto& a : t->second.Addrs) {
    auto addr = prefixAddr(a);
    if (addr && std::find(advertised.begin(), advertised.end(), *addr) == advertised.end())
      advertised.push_back(*addr);
  }
  // Keeps the newest sighting of each canonical address of the target, across what every node has
  // observed.
  std::map<std::string, int64_t> latest;
  for (const auto& [nid, n] : d.Nodes) {
    auto o = n.Observed.find(target);
    if (o == n.Observed.end()) continue;
    auto addr = canonicalAddr(o->second.IP);
    if (!addr) continue;
    auto [it, fresh] = latest.try_emplace(*addr, o->second.LastSeenUnix);
    if (!fresh) it->second = std::max(it->second, o->second.LastSeenUnix);
  }
  // Only advertised addresses that were seen are kept; an address observed but never advertised is
  // never returned. With A, B and C advertised, B seen at 200 and A at 100, the result is B then
  // A, and C is dropped. stable_sort keeps the advertised order on ties.
  std::vector<std::pair<int64_t, std::string>> seenAt;
  for (const auto& a : advertised) {
    if (auto it = latest.find(a); it != latest.end()) seenAt.emplace_back(it->second, a);
  }
  if (seenAt.empty()) return advertised;
  std::stable_sort(seenAt.begin(), seenAt.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [_, a] : seenAt)
    out.push_back(std::move(a));
  return out;
}

// startedAt, positionSec and the other fixed fields are always written. metadata, queueLen,
// queueRev and seekable appear only when set or non-zero.
ojson toJSON(const contracts::Playback& p) {
  ojson j;
  j["state"] = p.State;
  j["uri"] = p.URI;
  j["startedAt"] = p.StartedUnix;
  j["positionSec"] = p.PositionSec;
  j["codec"] = p.Codec;
  j["transport"] = p.Transport;
  j["source"] = toJSON(p.Source);
  if (p.Metadata) j["metadata"] = toJSON(*p.Metadata);
  if (p.QueueLen != 0) j["queueLen"] = p.QueueLen;
  if (p.QueueRev != 0) j["queueRev"] = p.QueueRev;
  if (p.Seekable) j["seekable"] = true;
  return j;
}

ojson toJSON(const contracts::GroupSettings& s) {
  return ojson{{"codec", s.Codec}, {"transport", s.Transport}, {"bufferMs", s.BufferMs}};
}

// following is always written, even for a zero ID. outputBackend, playbackNode, controlPort,
// appVersion and spotifyEndpoints are left out when empty, false or zero.
ojson toJSON(const NodeView& v) {
  ojson j;
  j["id"] = v.ID.String();
  j["name"] = v.Name;
  j["volume"] = v.Volume;
  j["outputDelayMs"] = v.OutputDelayMs;
  j["channel"] = v.Channel;
  j["outputDevice"] = v.OutputDevice;
  j["outputDevices"] = devices(v.OutputDevices);
  if (!v.OutputBackend.empty()) j["outputBackend"] = v.OutputBackend;
  j["inputDevices"] = devices(v.InputDevices);
  j["addrs"] = textList(v.Addrs);
  j["httpPort"] = v.HTTPPort;
  j["streamPort"] = v.StreamPort;
  j["sourcePort"] = v.SourcePort;
  j["gossipPort"] = v.GossipPort;
  j["capabilities"] = toJSON(v.Capabilities);
  j["disabled"] = textList(v.Disabled);
  if (v.PlaybackNode) j["playbackNode"] = true;
  if (v.ControlPort != 0) j["controlPort"] = v.ControlPort;
  j["following"] = v.Following.String();
  ojson obs = ojson::object();
  for (const auto& [k, e] : v.Observed)
    obs[k.String()] = ojson{{"ip", e.IP}, {"lastSeen", e.LastSeenUnix}};
  j["observed"] = std::move(obs);
  j["alive"] = v.Alive;
  j["lastSeen"] = v.LastSeenUnix;
  j["stale"] = v.Stale;
  j["updatedAt"] = v.UpdatedAt;
  if (!v.AppVersion.empty()) j["appVersion"] = v.AppVersion;
  j["version"] = v.Version;
  if (!v.SpotifyEndpoints.empty()) {
    ojson a = ojson::array();
    for (const auto& e : v.SpotifyEndpoints)
      a.push_back(toJSON(e));
    j["spotifyEndpoints"] = std::move(a);
  }
  return j;
}

ojson toJSON(const GroupView& v) {
  ojson members = ojson::array();
  for (const auto& m : v.Members)
    members.push_back(m.String());
  ojson j;
  j["id"] = v.ID.String();
  j["name"] = v.Name;
  j["nameDerived"] = v.NameIsDerived;
  j["master"] = v.Master.String();
  j["members"] = std::move(members);
  j["playback"] = toJSON(v.Playback);
  j["settings"] = toJSON(v.Settings);
  return j;
}

ojson toJSON(const StreamPresetView& v) {
  ojson j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["url"] = v.URL;
  j["hasAuth"] = v.HasAuth;
  if (!v.AuthScheme.empty()) j["authScheme"] = v.AuthScheme;
  return j;
}

// An empty node or group list is written as JSON null rather than [], and an empty preset list
// leaves out the streamPresets key.
ojson toJSON(const Snapshot& s) {
  auto list = [](const auto& v) {
    if (v.empty()) return ojson(nullptr);
    ojson a = ojson::array();
    for (const auto& x : v)
      a.push_back(toJSON(x));
    return a;
  };
  ojson j;
  j["nodes"] = list(s.Nodes);
  j["groups"] = list(s.Groups);
  if (!s.StreamPresets.empty()) j["streamPresets"] = list(s.StreamPresets);
  return j;
}

}  // namespace velmora::cluster
