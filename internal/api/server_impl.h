// The server's state and its handlers, shared by the translation units of
// the package. Free of Boost.Beast: the I/O layer (server.cpp) keeps its
// own state behind `net`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "internal/api/api.h"
#include "internal/api/http.h"
#include "internal/api/ws.h"

namespace velmora::api {

struct spaState {
  const FileTree* tree = nullptr;
  std::string index;
  bool hasIndex = false;
};

using Handler = void (Server::Impl::*)(Request&, Response&);

// A path's first segment after "/api/" and the path without it.
struct PathSegment {
  std::string segment;  // empty: the path is not under /api/
  std::string path;     // as it would be on the node the segment names
};

// What a path segment names: a node by ID, or the one live node of that name.
struct TargetMatch {
  bool found = false;
  bool ambiguous = false;  // more than one live node has that name
  id::ID id;
};

struct Server::Impl {
  explicit Impl(Config c);
  ~Impl();

  Config cfg;
  logging::Logger log;
  std::unique_ptr<timebase::RealTime> ownTime;
  timebase::TimeSource* time = nullptr;
  std::unique_ptr<wsHub> hub;
  spaState spa;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (method, path)
  std::set<std::string> routePaths;

  struct Net;  // the I/O layer, complete only in server.cpp
  struct NetDeleter {
    void operator()(Net* n) const;
  };
  std::unique_ptr<Net, NetDeleter> net;

  // Everything a request meets, in order: observe, proxy, recovery, request
  // log, body limit, routing and the handler.
  void serve(Request& r, Response& w);
  void route(Request& r, Response& w);
  void observe(const Request& r);
  // True when the request is not served here: answered at once, or set to
  // be forwarded to another node (w.forward). A request for this node loses
  // the segment that named it.
  bool proxy(Request& r, Response& w);
  TargetMatch resolveTarget(std::string_view seg);
  int httpPortOf(const id::ID& node);  // 0 when the node is not in the snapshot
  static void rewriteLocal(Request& r, std::string path);
  void proxyTo(Request& r, Response& w, const id::ID& target, std::string path);

  // The client's address: X-Forwarded-For's first entry, X-Real-IP, or the
  // connection's.
  static std::string clientIP(const Request& r);
  // The attributes of every audit record: verb, ip and, for a forwarded
  // request, proxiedFrom.
  static std::vector<logging::Attr> auditAttrs(const Request& r, std::string_view verb);
  // Writes an INFO "ui mutation" record; "node mutation" with nodeRecord.
  void audit(const Request& r, std::string_view verb, std::vector<logging::Attr> extra,
             bool nodeRecord = false);

  void fail(Response& w, const errs::Error& err);
  static void failCode(Response& w, int status, std::string_view code, std::string_view hint = {});
  // Answers a router or transport error the way the error handler does.
  void httpError(Response& w, int status);
  SinkControl* sink();

  void initSPA();
  void serveIndex(Response& w);

  // Handlers.
  void handleStatus(Request& r, Response& w);
  void handleCluster(Request& r, Response& w);
  void handlePlaybackStatuses(Request& r, Response& w);
  void handleMedia(Request& r, Response& w);
  void handleCover(Request& r, Response& w);
  void handleFollow(Request& r, Response& w);
  void handleUnfollow(Request& r, Response& w);
  void handleGroupName(Request& r, Response& w);
  void handleStreamPresetSet(Request& r, Response& w);
  void handleStreamPresetDelete(Request& r, Response& w);
  void handlePlay(Request& r, Response& w);
  void handleQueueList(Request& r, Response& w);
  void handleEnqueue(Request& r, Response& w);
  void handleQueueRemove(Request& r, Response& w);
  void handleQueuePlay(Request& r, Response& w);
  void handleSeek(Request& r, Response& w);
  void handleNext(Request& r, Response& w);
  void handleStop(Request& r, Response& w);
  void handlePause(Request& r, Response& w);
  void handleResume(Request& r, Response& w);
  void handleGetSettings(Request& r, Response& w);
  void handleSetSettings(Request& r, Response& w);
  void handleTone(Request& r, Response& w);
  void handleCalibrateStart(Request& r, Response& w);
  void handleCalibrateStop(Request& r, Response& w);
  void handleWS(Request& r, Response& w);
  void handleSPA(Request& r, Response& w);
  void handlePatchNode(Request& r, Response& w);
  void handleForgetNode(Request& r, Response& w);
  void handleAssignPlayback(Request& r, Response& w);
  void handlePatchPlayback(Request& r, Response& w);

 private:
  // Runs one simple group operation with the audit verb on success.
  void groupOp(Request& r, Response& w, std::string_view verb,
               const std::function<errs::Status()>& op);
};

// Helpers of the handlers, exposed for tests.
std::string resolvePlayURI(std::string_view uri, std::string_view file);
bool hasScheme(std::string_view text);
bool badMediaPath(std::string_view path);
bool isHTTPURL(std::string_view text);
// The shortest plain decimal that reads back as v (no exponent).
std::string plainDecimal(double v);
// The query parameter as a decimal integer ≥ 0, else def.
int queryInt(const Request& r, std::string_view name, int def);
// Collapses repeated "/", resolves "." and ".." without leaving the root.
std::string cleanPath(std::string_view p);
PathSegment firstSegment(std::string_view path);
// A first segment that always names a route of this node.
bool localSegment(std::string_view seg);
// A header of one connection, never passed on by a forwarding node.
bool hopByHop(std::string_view name);
// "address:port", the address in brackets when it is IPv6.
std::string dialHost(std::string_view addr, int port);

}  // namespace velmora::api

// In a handler: a decoded body, or a 400 answer already given. An
// overflowing body never decodes.
#define DECODE(var, decoder)                                                            \
  auto var = r.bodyOverflow ? std::nullopt : decoder(r.Header("Content-Type"), r.body); \
  if (!var) return failCode(w, 400, "bad_request")
