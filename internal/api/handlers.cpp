/*
 * Holds the JSON forms of ports, playback statistics and queue items, the checks that turn request
 * text into play URIs, and the handlers on Server::Impl behind the status, cluster, group, queue,
 * preset, test-tone and calibration routes. Each handler reads its collaborators through cfg,
 * decodes and checks the body, and calls one group or cluster operation. It then audits the verb
 * and answers with 204 or JSON. A handler that fails stops before audit, so audit records only
 * operations that succeeded. Handlers that take no fields share groupOp.
 */
#include <charconv>
#include <cmath>

#include "internal/api/dto.h"
#include "internal/api/errors.h"
#include "internal/api/server_impl.h"

namespace velmora::api {
namespace {

ojson toJSON(const PortsResp& p) {
  ojson j;
  j["http"] = p.HTTP;
  j["stream"] = p.Stream;
  j["source"] = p.Source;
  j["gossip"] = p.Gossip;
  return j;
}

ojson toJSON(const PlaybackStat& s) {
  ojson j;
  j["nodeId"] = s.NodeID.String();
  j["synced"] = s.Synced;
  j["playing"] = s.Playing;
  j["offsetNs"] = s.OffsetNs;
  j["rttNs"] = s.RttNs;
  j["ratePPM"] = s.RatePPM;
  j["phaseErrNs"] = s.PhaseErrNs;
  j["deviceDelayNs"] = s.DeviceDelayNs;
  j["buffered"] = s.Buffered;
  j["played"] = s.Played;
  j["silence"] = s.Silence;
  j["late"] = s.Late;
  j["calibrated"] = s.Calibrated;
  j["samplesInjected"] = s.SamplesInjected;
  j["samplesDropped"] = s.SamplesDropped;
  j["ageMs"] = s.AgeMs;
  return j;
}

// Metadata is written only when the item carries it; its fields are copied into
// contracts::TrackMetadata so that cluster::toJSON gives it the same shape as elsewhere.
ojson toJSON(const group::QueueItem& q) {
  ojson j;
  j["uri"] = q.URI;
  if (q.Metadata) {
    const auto& m = *q.Metadata;
    j["metadata"] = cluster::toJSON(
        contracts::TrackMetadata{m.Title, m.Artist, m.Album, m.ArtURL, m.DurationSec, m.HasArt});
  }
  return j;
}

}  // namespace

bool hasScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : text.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string resolvePlayURI(std::string_view uri, std::string_view file) {
  std::string t = trimSpace(uri);
  if (t.empty()) t = trimSpace(file);
  if (t.empty() || hasScheme(t)) return t;
  return "file:" + t;
}

// Rejects an empty path, an absolute path and any segment that is exactly "..". Segments are
// checked one at a time, and substr(0, npos) takes the whole last segment. "a/../b" fails at its
// second segment, while "a/..b" and "a/" pass.
bool badMediaPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return true;
  while (true) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

bool isHTTPURL(std::string_view text) {
  std::string t = trimSpace(text);
  for (char& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.starts_with("http://") || t.starts_with("https://");
}

// Gives a decimal with no exponent, for values placed in a URI query.
std::string plainDecimal(double v) {
  char buf[400];
  // The shortest round-trip form may use an exponent; write its digits out
  // in plain notation at the precision it needs instead.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Fixed notation is tried at growing precision until it parses back to the same double. For
  // 1e-07, precision 7 gives "0.0000001". The 400-byte buffer holds the 309 digits of the largest
  // doubles and the roughly 340 places of the smallest.
  for (int prec = 0; prec <= 340; prec++) {
    auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
    // If a precision does not fit, the loop stops and the exponent form is returned.
    if (f.ec != std::errc()) break;
    double back = 0;
    std::from_chars(buf, f.ptr, back);
    if (back == v) return std::string(buf, f.ptr);
  }
  return s;
}

// Without a cluster the node reports the default ID and an empty snapshot. The name falls back to
// the short ID when the snapshot has no name for this node.
void Server::Impl::handleStatus(Request&, Response& w) {
  id::ID self = cfg.cluster ? cfg.cluster->Self() : id::ID{};
  cluster::Snapshot snap = cfg.cluster ? cfg.cluster->Snapshot() : cluster::Snapshot{};
  std::string name = self.Short();
  if (const cluster::NodeView* n = snap.Node(self); n && !n->Name.empty()) name = n->Name;
  std::string role = "solo";
  id::ID groupID = self;
  // Only the first group listing this node counts. Its master is "master" only with more than one
  // member, so a one-member group stays "solo", and any other member is "follower". groupId is
  // that group's ID, or this node's own ID when it is in no group.
  for (const auto& g : snap.Groups) {
    if (std::find(g.Members.begin(), g.Members.end(), self) == g.Members.end()) continue;
    if (g.Master == self)
      role = g.Members.size() > 1 ? "master" : "solo";
    else
      role = "follower";
    groupID = g.ID;
    break;
  }
  StatusStats st = cfg.Stats ? cfg.Stats() : StatusStats{};
  ojson j;
  j["id"] = self.String();
  j["name"] = name;
  j["role"] = role;
  j["groupId"] = groupID.String();
  j["ports"] = toJSON(cfg.Ports);
  ojson sk;
  sk["played"] = st.Sink.Played;
  sk["silence"] = st.Sink.Silence;
  sk["lateDrop"] = st.Sink.LateDrop;
  sk["staleGen"] = st.Sink.StaleGen;
  sk["synced"] = st.Sink.Synced;
  sk["ratePPM"] = st.Sink.RatePPM;
  sk["buffered"] = st.Sink.Buffered;
  j["sink"] = sk;
  ojson ck;
  ck["synced"] = st.Clock.Synced;
  ck["offsetNs"] = st.Clock.OffsetNs;
  ck["rttNs"] = st.Clock.RttNs;
  j["clock"] = ck;
  // Source and library sections appear only when their providers report something.
  if (st.Source) j["source"] = cluster::toJSON(*st.Source);
  // A first scan of a large library takes a while; the web application shows
  // how far it has come.
  if (std::optional<LibraryProgress> lp = cfg.media ? cfg.media->Progress() : std::nullopt) {
    ojson lib;
    lib["ready"] = lp->Ready;
    lib["seen"] = lp->Seen;
    lib["indexed"] = lp->Indexed;
    lib["scans"] = lp->Scans;
    j["library"] = lib;
  }
  w.JSON(200, j);
}

void Server::Impl::handleCluster(Request&, Response& w) {
  cluster::Snapshot snap = cfg.cluster ? cfg.cluster->Snapshot() : cluster::Snapshot{};
  w.JSON(200, cluster::toJSON(snap));
}

// Answers an empty array when no provider is configured.
void Server::Impl::handlePlaybackStatuses(Request&, Response& w) {
  ojson list = ojson::array();
  if (cfg.PlaybackStatuses) {
    for (const auto& s : cfg.PlaybackStatuses())
      list.push_back(toJSON(s));
  }
  w.JSON(200, list);
}

// The body must decode as an empty request and must not have overflowed. Otherwise the answer is
// 400 and op never runs. An error from op goes through fail, and audit runs only after success.
void Server::Impl::groupOp(Request& r, Response& w, std::string_view verb,
                           const std::function<errs::Status()>& op) {
  if (!decodeEmptyReq(r.Header("Content-Type"), r.body) || r.bodyOverflow)
    return failCode(w, 400, "bad_request");
  if (auto st = op(); !st) return fail(w, st.error());
  audit(r, verb, {});
  w.NoContent();
}

void Server::Impl::handleFollow(Request& r, Response& w) {
  DECODE(req, decodeFollowReq);
  // The target must parse as a node ID; the audit records its canonical string form.
  auto target = id::Parse(req->Target);
  if (!target) return failCode(w, 400, "bad_target");
  if (auto st = cfg.group->Follow(r.ctx, *target); !st) return fail(w, st.error());
  audit(r, "follow", {{"target", target->String()}});
  w.NoContent();
}

void Server::Impl::handleUnfollow(Request& r, Response& w) {
  groupOp(r, w, "unfollow", [&] { return cfg.group->Unfollow(r.ctx); });
}

void Server::Impl::handleGroupName(Request& r, Response& w) {
  DECODE(req, decodeGroupNameReq);
  auto g = id::Parse(req->Group);
  if (!g) return failCode(w, 400, "bad_group");
  if (auto st = cfg.group->NameGroup(r.ctx, *g, req->Name); !st) return fail(w, st.error());
  audit(r, "groupName", {{"group", g->String()}, {"name", req->Name}});
  w.NoContent();
}

// The trimmed name must be non-empty and the URL must be http or https. An empty ID passes the
// default ID on to SetStreamPreset, and the ID it returns is sent back.
void Server::Impl::handleStreamPresetSet(Request& r, Response& w) {
  DECODE(req, decodeStreamPresetReq);
  std::string name = trimSpace(req->Name);
  if (name.empty()) return failCode(w, 400, "bad_name");
  if (!isHTTPURL(req->URL)) return failCode(w, 400, "bad_url");
  id::ID presetID;
  if (!req->ID.empty()) {
    auto p = id::Parse(req->ID);
    if (!p) return failCode(w, 400, "bad_id");
    presetID = *p;
  }
  std::optional<contracts::StreamAuth> auth;
  // Credentials are kept only when a scheme is given, and only basic or bearer are accepted. The
  // audit records whether auth exists but never the credentials.
  if (req->Auth && !req->Auth->Scheme.empty()) {
    if (req->Auth->Scheme != "basic" && req->Auth->Scheme != "bearer")
      return failCode(w, 400, "bad_auth");
    auth = contracts::StreamAuth{req->Auth->Scheme, req->Auth->User, req->Auth->Pass,
                                 req->Auth->Token};
  }
  id::ID got = cfg.cluster->SetStreamPreset(presetID, name, trimSpace(req->URL), auth);
  audit(r, "streamPreset",
        {{"id", got.String()}, {"name", req->Name}, {"hasAuth", auth.has_value()}});
  ojson j;
  j["id"] = got.String();
  w.JSON(200, j);
}

void Server::Impl::handleStreamPresetDelete(Request& r, Response& w) {
  DECODE(req, decodeStreamPresetDeleteReq);
  auto p = id::Parse(req->ID);
  if (!p) return failCode(w, 400, "bad_id");
  // The cluster call reports nothing, so this always answers 204 once the ID parses.
  cfg.cluster->DeleteStreamPreset(*p);
  audit(r, "streamPresetDelete", {{"id", p->String()}});
  w.NoContent();
}

void Server::Impl::handlePlay(Request& r, Response& w) {
  DECODE(req, decodePlayReq);
  std::string uri = resolvePlayURI(req->URI, req->File);
  if (uri.empty()) return failCode(w, 400, "bad_request");
  // The checked path is what follows the five characters of "file:".
  if (uri.starts_with("file:") && badMediaPath(std::string_view(uri).substr(5)))
    return failCode(w, 400, "bad_path");
  if (auto st = cfg.group->Play(r.ctx, uri); !st) return fail(w, st.error());
  // This runs only after Play succeeds. A non-spotify URI deactivates the spotify integration with
  // false.
  if (cfg.spotify && !uri.starts_with("spotify:")) cfg.spotify->Deactivate(false);
  audit(r, "play", {{"uri", uri}});
  w.NoContent();
}

void Server::Impl::handleQueueList(Request&, Response& w) {
  ojson list = ojson::array();
  for (const auto& q : cfg.group->QueueList())
    list.push_back(toJSON(q));
  w.JSON(200, list);
}

void Server::Impl::handleEnqueue(Request& r, Response& w) {
  DECODE(req, decodeQueueAddReq);
  std::vector<std::string> uris;
  // Every URI is checked before any is enqueued, so one bad entry rejects the whole list. An empty
  // list still reaches Enqueue.
  for (const auto& e : req->URIs) {
    std::string uri = resolvePlayURI(e, "");
    if (uri.empty()) return failCode(w, 400, "bad_request");
    if (uri.starts_with("file:") && badMediaPath(std::string_view(uri).substr(5)))
      return failCode(w, 400, "bad_path");
    uris.push_back(std::move(uri));
  }
  if (auto st = cfg.group->Enqueue(r.ctx, uris); !st) return fail(w, st.error());
  if (cfg.spotify) cfg.spotify->Deactivate(false);
  audit(r, "enqueue", {{"count", static_cast<int64_t>(req->URIs.size())}});
  w.NoContent();
}

void Server::Impl::handleQueueRemove(Request& r, Response& w) {
  DECODE(req, decodeQueueRemoveReq);
  if (req->Index < 0) return failCode(w, 400, "bad_request");
  if (auto st = cfg.group->RemoveFromQueue(r.ctx, req->Index, req->URI); !st)
    return fail(w, st.error());
  audit(r, "queueRemove", {{"index", req->Index}});
  w.NoContent();
}

void Server::Impl::handleQueuePlay(Request& r, Response& w) {
  // Queue play reuses the queue-remove decoder; index and URI are passed together to the group.
  DECODE(req, decodeQueueRemoveReq);
  if (req->Index < 0) return failCode(w, 400, "bad_request");
  if (auto st = cfg.group->PlayQueuedNow(r.ctx, req->Index, req->URI); !st)
    return fail(w, st.error());
  audit(r, "queuePlay", {{"index", req->Index}});
  w.NoContent();
}

void Server::Impl::handleSeek(Request& r, Response& w) {
  DECODE(req, decodeSeekReq);
  if (req->PositionSec < 0) return failCode(w, 400, "bad_request");
  if (auto st = cfg.group->Seek(r.ctx, req->PositionSec); !st) return fail(w, st.error());
  audit(r, "seek", {{"positionSec", req->PositionSec}});
  w.NoContent();
}

void Server::Impl::handleNext(Request& r, Response& w) {
  groupOp(r, w, "next", [&] { return cfg.group->Next(r.ctx); });
}

void Server::Impl::handleStop(Request& r, Response& w) {
  // Spotify is deactivated with true only after Stop succeeds. Calibrate-stop calls the same Stop
  // without touching spotify.
  groupOp(r, w, "stop", [&]() -> errs::Status {
    if (auto st = cfg.group->Stop(r.ctx); !st) return st;
    if (cfg.spotify) cfg.spotify->Deactivate(true);
    return {};
  });
}

void Server::Impl::handlePause(Request& r, Response& w) {
  groupOp(r, w, "pause", [&] { return cfg.group->Pause(r.ctx); });
}

void Server::Impl::handleResume(Request& r, Response& w) {
  groupOp(r, w, "resume", [&] { return cfg.group->Resume(r.ctx); });
}

void Server::Impl::handleGetSettings(Request&, Response& w) {
  w.JSON(200, cluster::toJSON(cfg.group->Settings()));
}

void Server::Impl::handleSetSettings(Request& r, Response& w) {
  DECODE(req, decodeGroupSettings);
  if (auto st = cfg.group->SetSettings(r.ctx, *req); !st) return fail(w, st.error());
  audit(r, "groupSettings",
        {{"codec", req->Codec}, {"transport", req->Transport}, {"bufferMs", req->BufferMs}});
  w.NoContent();
}

void Server::Impl::handleTone(Request& r, Response& w) {
  DECODE(req, decodeEmptyReq);
  SinkControl* s = sink();
  // Without a sink the answer is 503. A refused one-second tone becomes 409 carrying the sink's
  // error text.
  if (!s) return failCode(w, 503, "no_sink", "no output sink on this node");
  if (auto st = s->TestTone(timebase::kSecond); !st)
    return failCode(w, 409, "busy", st.error().Text());
  audit(r, "test-tone", {});
  w.NoContent();
}

void Server::Impl::handleCalibrateStart(Request& r, Response& w) {
  DECODE(req, decodeCalibrateReq);
  std::string mode = req->Mode.empty() ? "click" : req->Mode;
  if (mode != "click" && mode != "noise") return failCode(w, 400, "bad_mode");
  // Missing or non-positive values take defaults, so an empty request plays
  // "calib:click?hz=2&level=0.5". A level of 1e-07 is written as level=0.0000001.
  int hz = req->ClickHz > 0 ? req->ClickHz : 2;
  double level = req->Level > 0 ? req->Level : 0.5;
  std::string uri = fmt::format("calib:{}?hz={}&level={}", mode, hz, plainDecimal(level));
  if (auto st = cfg.group->Play(r.ctx, uri); !st) return fail(w, st.error());
  audit(r, "calibrate", {{"uri", uri}});
  w.NoContent();
}

void Server::Impl::handleCalibrateStop(Request& r, Response& w) {
  groupOp(r, w, "calibrate-stop", [&] { return cfg.group->Stop(r.ctx); });
}

}  // namespace velmora::api
