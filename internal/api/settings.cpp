// The settings of this node and of the player-only nodes it keeps.
#include "internal/api/dto.h"
#include "internal/api/server_impl.h"

namespace velmora::api {
namespace {

// At most 16 Spotify endpoints in one patch; 17 gives too_many_endpoints.
constexpr int kMaxEndpoints = 16;
// An endpoint's name is measured after trimming, so 64 characters of name plus surrounding spaces
// still pass.
constexpr size_t kMaxEndpointName = 64;
constexpr size_t kMaxEndpointPlayers = 64;
// The output device ID is also measured after trimming; 65 characters give bad_device.
constexpr size_t kMaxDeviceID = 64;

// Both ends are allowed, so 0 and 1 pass, while -0.01 and 1.2 fail. NaN fails both comparisons and
// is refused.
bool validVolume(double v) {
  return v >= 0 && v <= 1;
}
// Inclusive bounds in milliseconds: -500 and 500 pass, -501 and 501 do not.
bool validDelay(int ms) {
  return ms >= -500 && ms <= 500;
}
// Exact and case-sensitive: "l" and "Stereo" are refused.
bool validChannel(std::string_view c) {
  return c == "L" || c == "R" || c == "stereo";
}
// Exact match with no trimming, so "Opus" and " input" are both refused.
bool validDisabled(std::string_view d) {
  return d == "playback" || d == "input" || d == "opus";
}

// Joins the entries with single spaces inside brackets for the audit record. {"opus","opus"} gives
// "[opus opus]", and an empty list gives "[]".
std::string listText(const std::vector<std::string>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); i++)
    s += (i ? " " : "") + l[i];
  return s + "]";
}

// The first failed check of a settings patch, in the order clients see them.
std::string_view patchError(const NodePatchReq& p,
                            const std::function<bool(const std::string&)>& known) {
  // The name check comes before the empty-patch check, so {"name":" \t","volume":0.5} answers
  // empty_name. A name of only whitespace counts as empty.
  if (p.Name && trimSpace(*p.Name).empty()) return "empty_name";
  // Every field of NodePatchReq must appear here. A field missing from this list would have a
  // patch carrying only that field refused as empty_patch.
  if (!p.Name && !p.Volume && !p.OutputDelayMs && !p.OutputDevice && !p.Channel && !p.Disabled &&
      !p.SpotifyEndpoints)
    return "empty_patch";
  // The checks run in a fixed order, and only the first failure is reported.
  // {"volume":2,"outputDelayMs":900,"channel":"x"} answers bad_volume.
  if (p.Volume && !validVolume(*p.Volume)) return "bad_volume";
  if (p.OutputDelayMs && !validDelay(*p.OutputDelayMs)) return "bad_delay";
  if (p.OutputDevice) {
    std::string d = trimSpace(*p.OutputDevice);
    // The cheap checks come first. known() reads a fresh snapshot, so it runs only for a non-empty
    // ID of allowed length.
    if (d.empty() || d.size() > kMaxDeviceID || !known(d)) return "bad_device";
  }
  if (p.Channel && !validChannel(*p.Channel)) return "bad_channel";
  // Each entry must be valid. An empty list passes, and so do repeated entries.
  if (p.Disabled && !std::all_of(p.Disabled->begin(), p.Disabled->end(), validDisabled))
    return "bad_disabled";
  if (p.SpotifyEndpoints) {
    // The count is checked before any entry is looked at.
    if (p.SpotifyEndpoints->size() > kMaxEndpoints) return "too_many_endpoints";
    for (const auto& e : *p.SpotifyEndpoints) {
      if (trimSpace(e.Name).size() > kMaxEndpointName || e.Players.size() > kMaxEndpointPlayers)
        return "bad_endpoint";
    }
  }
  // An empty view means the patch passed; the caller tests for that with empty().
  return {};
}

}  // namespace

void Server::Impl::handlePatchNode(Request& r, Response& w) {
  DECODE(req, decodeNodePatchReq);
  id::ID self = cfg.cluster->Self();
  // "default" is always accepted. Any other ID must be one of this node's own output devices in
  // the current snapshot; if this node is missing from the snapshot, nothing but "default" passes.
  auto known = [&](const std::string& dev) {
    if (dev == "default") return true;
    cluster::Snapshot snap = cfg.cluster->Snapshot();
    const cluster::NodeView* n = snap.Node(self);
    return n && std::any_of(n->OutputDevices.begin(), n->OutputDevices.end(),
                            [&](const contracts::OutputDevice& d) { return d.ID == dev; });
  };
  // Every check runs before anything changes, so a refused patch stores, replicates and applies
  // nothing.
  if (std::string_view code = patchError(*req, known); !code.empty()) return failCode(w, 400, code);
  if (!cfg.nodeCfg) return failCode(w, 500, "internal_error");

  // Field by field: stored, replicated, applied. A field that cannot be
  // stored stops the request there; the ones before it stay changed, and
  // repeating the request is harmless.
  auto persisted = [&](const errs::Status& st, std::string_view what) {
    if (st) return true;
    log.Warn(what, {{"err", st.error()}});
    failCode(w, 500, "internal_error");
    return false;
  };
  // The sink is fetched once. It is null when this node has no local player; the sink steps are
  // then skipped while storing, replicating and auditing still happen.
  SinkControl* s = sink();
  // Fields are handled in this fixed order, whatever the order of the JSON. Each one is stored
  // first, then replicated, then applied, then audited. A field whose store fails is neither
  // replicated nor applied nor audited, and the fields after it are not reached.
  if (req->Name) {
    if (!persisted(cfg.nodeCfg->Rename(*req->Name), "rename persist failed")) return;
    cfg.cluster->SetName(*req->Name);
    if (cfg.spotify) cfg.spotify->Rename(*req->Name);
    audit(r, "rename", {{"name", *req->Name}}, true);
  }
  if (req->Volume) {
    if (!persisted(cfg.nodeCfg->SetVolume(*req->Volume), "volume persist failed")) return;
    cfg.cluster->SetVolume(*req->Volume);
    if (s) s->SetGain(*req->Volume);
    audit(r, "volume", {{"volume", *req->Volume}}, true);
  }
  if (req->OutputDelayMs) {
    int ms = *req->OutputDelayMs;
    if (!persisted(cfg.nodeCfg->SetOutputDelayMs(ms), "delay persist failed")) return;
    cfg.cluster->SetOutputDelayMs(ms);
    // The delay becomes int64 before it is multiplied. -500 ms gives -500,000,000 as the offset
    // the sink receives.
    if (s) s->SetDelayOffset(int64_t{ms} * timebase::kMillisecond);
    audit(r, "outputDelayMs", {{"outputDelayMs", ms}}, true);
  }
  if (req->OutputDevice) {
    // The value is trimmed in the same way it was validated, so " hw:1 " is stored and applied as
    // "hw:1".
    std::string dev = trimSpace(*req->OutputDevice);
    if (!persisted(cfg.nodeCfg->SetOutputDevice(dev), "output device persist failed")) return;
    cfg.cluster->SetOutputDevice(dev);
    if (cfg.ApplyOutputDevice) cfg.ApplyOutputDevice(dev);
    audit(r, "outputDevice", {{"outputDevice", dev}}, true);
  }
  if (req->Channel) {
    if (!persisted(cfg.nodeCfg->SetChannel(*req->Channel), "channel persist failed")) return;
    cfg.cluster->SetChannel(*req->Channel);
    if (s) s->SetChannel(*req->Channel);
    audit(r, "channel", {{"channel", *req->Channel}}, true);
  }
  if (req->Disabled) {
    if (!persisted(cfg.nodeCfg->SetDisabled(*req->Disabled), "disabled persist failed")) return;
    cfg.cluster->SetDisabled(*req->Disabled);
    if (cfg.ApplyDisabled) cfg.ApplyDisabled(*req->Disabled);
    audit(r, "disabled", {{"disabled", listText(*req->Disabled)}}, true);
  }
  if (req->SpotifyEndpoints) {
    // The store returns the endpoint list it kept. The cluster, the Spotify reconcile and the
    // audit count all use that list, not the one in the request.
    auto stored = cfg.nodeCfg->SetSpotifyEndpoints(*req->SpotifyEndpoints);
    // The stored-or-error result is turned into a Status so the same persisted check covers it.
    if (!persisted(stored ? errs::Status{} : errs::Fail(stored.error()),
                   "spotify endpoints persist failed"))
      return;
    cfg.cluster->SetSpotifyEndpoints(*stored);
    if (cfg.spotify) cfg.spotify->Reconcile(*stored);
    audit(r, "spotifyEndpoints", {{"count", static_cast<int64_t>(stored->size())}}, true);
  }
  // 204 is reached only when every field present in the patch went through.
  w.NoContent();
}

void Server::Impl::handleForgetNode(Request& r, Response& w) {
  DECODE(req, decodeForgetNodeReq);
  // The target may be an ID or the name of a live node. The ambiguous case is checked first,
  // because an ambiguous match is not also found.
  TargetMatch t = resolveTarget(req->Target);
  if (t.ambiguous) return failCode(w, 409, "ambiguous_target", "name matches more than one node");
  if (!t.found) return failCode(w, 400, "bad_target");
  // The cluster's refusal becomes a 409 with its own text as the hint; in that case no audit
  // record is written.
  if (auto st = cfg.cluster->ForgetNode(t.id); !st)
    return failCode(w, 409, "forget_failed", st.error().Text());
  audit(r, "forget", {{"target", t.id.String()}}, true);
  w.NoContent();
}

void Server::Impl::handleAssignPlayback(Request& r, Response& w) {
  DECODE(req, decodeAssignPlaybackReq);
  // Only an ID is accepted here; a node name such as "kitchen" is bad_node.
  auto node = id::Parse(req->Node);
  if (!node) return failCode(w, 400, "bad_node");
  id::ID master;
  // A blank or whitespace-only master leaves the zero ID, and a non-blank one must parse.
  if (!trimSpace(req->Master).empty()) {
    auto m = id::Parse(req->Master);
    if (!m) return failCode(w, 400, "bad_master");
    master = *m;
  }
  // The audit is written whether or not anything changed. It records the master exactly as sent,
  // so "  " appears quoted in the log.
  bool changed = cfg.cluster->AssignPlaybackNode(*node, master);
  audit(r, "assignPlayback", {{"node", req->Node}, {"master", req->Master}, {"changed", changed}});
  ojson j;
  j["status"] = "ok";
  j["changed"] = changed;
  w.JSON(200, j);
}

void Server::Impl::handlePatchPlayback(Request& r, Response& w) {
  DECODE(req, decodePatchPlaybackReq);
  auto node = id::Parse(req->Node);
  if (!node) return failCode(w, 400, "bad_node");
  // These are the same range checks as the node patch, but with no empty-patch check: a request
  // naming only the node reaches the cluster with every field absent.
  if (req->Name && trimSpace(*req->Name).empty()) return failCode(w, 400, "empty_name");
  if (req->Volume && !validVolume(*req->Volume)) return failCode(w, 400, "bad_volume");
  if (req->OutputDelayMs && !validDelay(*req->OutputDelayMs)) return failCode(w, 400, "bad_delay");
  if (req->Channel && !validChannel(*req->Channel)) return failCode(w, 400, "bad_channel");
  // Three meanings of following: absent means no change (nullopt), blank means the zero ID, and
  // anything else must parse or the answer is bad_master.
  std::optional<id::ID> following;
  if (req->Following) {
    following = id::ID{};
    if (!trimSpace(*req->Following).empty()) {
      auto f = id::Parse(*req->Following);
      if (!f) return failCode(w, 400, "bad_master");
      following = *f;
    }
  }
  // Returns false for a node that is not a playback node, which is answered 404 only after the
  // cluster has been asked.
  if (!cfg.cluster->PatchPlaybackNode(*node, req->Name, req->Volume, req->OutputDelayMs, following,
                                      req->Channel))
    return failCode(w, 404, "not_a_playback_node");
  audit(r, "patchPlayback", {{"node", req->Node}});
  ojson j;
  j["status"] = "ok";
  w.JSON(200, j);
}

}  // namespace velmora::api
