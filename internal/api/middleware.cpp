#include <execinfo.h>

#include <exception>

#include "internal/api/errors.h"
#include "internal/api/server_impl.h"

namespace velmora::api {
namespace {

constexpr size_t kMaxStack = 4096;

// The stack of the recovering thread, at most kMaxStack bytes. Exceptions
// carry no stack of their own: what it shows is the handler's caller chain
// up to the recovery, which names the route's thread and entry.
std::string stackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names && i < n && out.size() < kMaxStack; i++) {
    out += names[i];
    out += '\n';
  }
  free(names);
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

}  // namespace

std::string Server::Impl::clientIP(const Request& r) {
  std::string xff = r.Header("X-Forwarded-For");
  if (!xff.empty()) {
    std::string first = trimSpace(std::string_view(xff).substr(0, xff.find(',')));
    if (!first.empty()) return first;
  }
  std::string real = trimSpace(r.Header("X-Real-IP"));
  if (!real.empty()) return real;
  return r.remoteIP;
}

std::vector<logging::Attr> Server::Impl::auditAttrs(const Request& r, std::string_view verb) {
  std::vector<logging::Attr> a{{"verb", verb}, {"ip", clientIP(r)}};
  std::string from = r.Header("X-Velmora-From");
  if (!r.Header("X-Velmora-Proxied").empty() && !from.empty()) a.emplace_back("proxiedFrom", from);
  return a;
}

void Server::Impl::audit(const Request& r, std::string_view verb, std::vector<logging::Attr> extra,
                         bool nodeRecord) {
  std::vector<logging::Attr> a = auditAttrs(r, verb);
  for (auto& e : extra)
    a.push_back(std::move(e));
  std::string_view msg = nodeRecord ? "node mutation" : "ui mutation";
  // The logger takes an initializer list; records carry at most a handful.
  switch (a.size()) {
    case 2: log.Info(msg, {a[0], a[1]}); break;
    case 3: log.Info(msg, {a[0], a[1], a[2]}); break;
    case 4: log.Info(msg, {a[0], a[1], a[2], a[3]}); break;
    case 5: log.Info(msg, {a[0], a[1], a[2], a[3], a[4]}); break;
    case 6: log.Info(msg, {a[0], a[1], a[2], a[3], a[4], a[5]}); break;
    default: log.Info(msg, {a[0], a[1], a[2], a[3], a[4], a[5], a[6]}); break;
  }
}

void Server::Impl::failCode(Response& w, int status, std::string_view code, std::string_view hint) {
  ojson j;
  j["error"] = code;
  if (!hint.empty()) j["hint"] = hint;
  w.JSON(status, j);
}

void Server::Impl::fail(Response& w, const errs::Error& err) {
  ErrorAnswer a = errStatus(err);
  failCode(w, a.status, a.code, a.hint);
}

void Server::Impl::httpError(Response& w, int status) {
  if (w.Started()) return;
  failCode(w, status, httpCodeName(status));
}

SinkControl* Server::Impl::sink() {
  return cfg.Sink ? cfg.Sink() : nullptr;
}

void Server::Impl::observe(const Request& r) {
  if (!cfg.cluster || r.Header("X-Velmora-Proxied").empty()) return;
  auto from = id::Parse(r.Header("X-Velmora-From"));
  if (!from || r.remoteIP.empty()) return;
  cfg.cluster->Observe(*from, r.remoteIP);
}

void Server::Impl::route(Request& r, Response& w) {
  auto it = routes.find({r.method, r.path});
  if (it != routes.end()) {
    (this->*(it->second))(r, w);
    return;
  }
  if (routePaths.contains(r.path) || r.method != "GET") {
    httpError(w, 405);
    return;
  }
  handleSPA(r, w);
}

void Server::Impl::serve(Request& r, Response& w) {
  observe(r);
  if (proxy(r, w)) return;
  try {
    int64_t start = time->Now();
    if (r.bodyTooLarge) {
      httpError(w, 413);
    } else if (r.method != "GET" && r.method != "HEAD" && foreignOrigin(r)) {
      // A page of another site can send a request without asking first when
      // it has no body, or one the browser calls simple: the content type
      // alone does not keep it from pausing or skipping.
      httpError(w, 403);
    } else {
      route(r, w);
    }
    if (log.Enabled(logging::Level::Debug)) {
      int64_t ms = (time->Now() - start) / timebase::kMillisecond;
      log.Debug("request", {{"method", r.method},
                            {"path", r.path},
                            {"status", w.status},
                            {"ms", ms},
                            {"ip", clientIP(r)}});
    }
  } catch (const std::exception& e) {
    log.Error("panic recovered", {{"err", e.what()}, {"stack", stackTrace()}});
    w = Response{};
    failCode(w, 500, "internal_error");
  } catch (...) {
    log.Error("panic recovered", {{"err", "unknown exception"}, {"stack", stackTrace()}});
    w = Response{};
    failCode(w, 500, "internal_error");
  }
}

}  // namespace velmora::api
