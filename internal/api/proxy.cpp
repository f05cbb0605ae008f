// Which requests another node answers, and where to reach it. The sending
// itself is the I/O layer's: this part decides, from the path and the
// cluster's own view of the target, and never from anything else the
// request says about where to connect.
#include <algorithm>

#include "internal/api/server_impl.h"

namespace velmora::api {
namespace {

// First segments that always name a route of this node, never a node.
constexpr std::string_view kLocalSegments[] = {"status",   "node",  "cluster", "media", "follow",
                                               "unfollow", "group", "play",    "stop",  "ws"};

// Headers that belong to one connection, not to the request or answer: never
// passed on in either direction.
constexpr std::string_view kHopByHop[] = {"Te",
                                          "Trailer",
                                          "Upgrade",
                                          "Connection",
                                          "Keep-Alive",
                                          "Content-Length",
                                          "Transfer-Encoding",
                                          "Proxy-Authenticate",
                                          "Proxy-Authorization"};

}  // namespace

PathSegment firstSegment(std::string_view path) {
  constexpr std::string_view prefix = "/api/";
  if (!path.starts_with(prefix)) return {"", std::string(path)};
  std::string_view rest = path.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), std::string(path)};
  return {std::string(rest.substr(0, slash)), "/api" + std::string(rest.substr(slash))};
}

bool localSegment(std::string_view seg) {
  return std::find(std::begin(kLocalSegments), std::end(kLocalSegments), seg) !=
         std::end(kLocalSegments);
}

bool hopByHop(std::string_view name) {
  return std::any_of(std::begin(kHopByHop), std::end(kHopByHop),
                     [&](std::string_view h) { return equalFold(h, name); });
}

std::string dialHost(std::string_view addr, int port) {
  if (addr.find(':') != std::string_view::npos)
    return "[" + std::string(addr) + "]:" + std::to_string(port);
  return std::string(addr) + ":" + std::to_string(port);
}

TargetMatch Server::Impl::resolveTarget(std::string_view seg) {
  if (auto id = id::Parse(seg)) return {.found = true, .id = *id};
  TargetMatch m;
  if (!cfg.cluster) return m;
  // Names with blanks and the like come escaped in a path.
  std::string name = percentDecode(seg, false);
  int count = 0;
  for (const auto& n : cfg.cluster->Snapshot().Nodes) {
    if (!n.Alive || n.Name != name) continue;
    if (++count == 1) m.id = n.ID;
  }
  m.found = count == 1;
  m.ambiguous = count > 1;
  return m;
}

int Server::Impl::httpPortOf(const id::ID& node) {
  cluster::Snapshot snap = cfg.cluster->Snapshot();
  const cluster::NodeView* n = snap.Node(node);
  return n ? n->HTTPPort : 0;
}

void Server::Impl::rewriteLocal(Request& r, std::string path) {
  r.path = std::move(path);
  r.target = r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery;
}

bool Server::Impl::proxy(Request& r, Response& w) {
  if (!cfg.cluster) return false;
  PathSegment s = firstSegment(r.path);
  if (s.segment.empty() || localSegment(s.segment)) return false;
  TargetMatch t = resolveTarget(s.segment);
  if (t.ambiguous) {
    failCode(w, 404, "ambiguous_node");
    return true;
  }
  if (!t.found) return false;
  // A request that was forwarded once is answered here whatever its path
  // names: two nodes that each take the other for the target never bounce
  // it between them.
  if (!r.Header("X-Velmora-Proxied").empty() || t.id == cfg.cluster->Self()) {
    rewriteLocal(r, std::move(s.path));
    return false;
  }
  proxyTo(r, w, t.id, std::move(s.path));
  return true;
}

void Server::Impl::proxyTo(Request& r, Response& w, const id::ID& target, std::string path) {
  int port = httpPortOf(target);
  std::vector<std::string> addrs = cfg.cluster->DialCandidates(target);
  if (port <= 0 || port > 65535 || addrs.empty()) return failCode(w, 502, "unreachable");
  // The body was not read, or only in part: what the other node would get is
  // not the request the client sent.
  if (r.bodyTooLarge) return httpError(w, 413);
  if (r.bodyOverflow) return failCode(w, 400, "bad_request");
  Forward f;
  f.target = target.String();
  f.addrs = std::move(addrs);
  f.port = port;
  f.pathQuery = r.rawQuery.empty() ? path : path + "?" + r.rawQuery;
  f.from = cfg.cluster->Self().String();
  w.forward = std::move(f);
}

}  // namespace velmora::api
