/*
 * Serves the embedded web application for paths outside the API. initSPA caches index.html once;
 * handleSPA normalizes each path with cleanPath, serves an exact file with a type taken from its
 * extension, answers 404 for a missing asset and falls back to the cached index for client routes.
 */
#include <vector>

#include "internal/api/server_impl.h"

namespace velmora::api {
namespace {

// Matches the lower-cased text after the last dot, so "App.JS" gives text/javascript; a name with
// no dot or an unlisted extension gives application/octet-stream.
std::string contentType(std::string_view name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    for (char& c : ext)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, t] : types) {
      if (ext == e) return t;
    }
  }
  return "application/octet-stream";
}

}  // namespace

// The first key at or after "assets/" starts with that prefix exactly when some file lies below
// it; an empty path gives an empty prefix, so the result is true for any non-empty tree.
bool FileTree::IsDir(std::string_view path) const {
  std::string prefix = path.empty() ? "" : std::string(path) + "/";
  auto it = Files.lower_bound(prefix);
  return it != Files.end() && it->first.starts_with(prefix);
}

// Empty and "." segments are skipped, and ".." pops one segment or is dropped at the root, so
// "/x/../a.js" gives "/a.js" and "/../../x" gives "/x"; the result always begins with one slash.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

void Server::Impl::initSPA() {
  spa.tree = cfg.DistFS;
  if (!spa.tree) return;
  // Without index.html, hasIndex stays false and every client route answers "no UI".
  if (const std::string_view* idx = spa.tree->Find("index.html")) {
    spa.index = std::string(*idx);
    spa.hasIndex = true;
    if (spa.index.find("velmora-placeholder") != std::string::npos)
      log.Warn("serving SPA placeholder; web UI not built (run npm run build)");
  }
}

void Server::Impl::serveIndex(Response& w) {
  if (!spa.hasIndex) return w.Text(404, "text/plain; charset=utf-8", "no UI");
  w.Text(200, "text/html; charset=UTF-8", spa.index);
}

void Server::Impl::handleSPA(Request& r, Response& w) {
  // Unknown API paths never fall back to the page, with or without one.
  const std::string& p = r.path;
  // Checked before the tree, so an API miss stays a JSON error even when no UI is configured.
  if (p == "/api" || p.starts_with("/api/")) return failCode(w, 404, "not_found");
  if (!spa.tree) return w.Text(404, "text/plain; charset=utf-8", "no UI");
  if (p == "/" || p.empty()) return serveIndex(w);
  std::string decoded = percentDecode(p, false);
  // A NUL or an encoded slash trick can name no file of the tree.
  if (decoded.find('\0') != std::string::npos)
    return w.Text(404, "text/plain; charset=utf-8", "not found");
  // cleanPath always returns a leading slash; dropping it gives the key form the tree uses.
  std::string name = cleanPath(decoded).substr(1);
  if (name.empty() || name == ".") return serveIndex(w);
  if (const std::string_view* f = spa.tree->Find(name)) {
    w.Text(200, contentType(name), std::string(*f));
    return;
  }
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so last is the whole name. A dot in
  // the last segment marks a missing asset; anything else is a client route.
  std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
  if (last.find('.') != std::string_view::npos)
    return w.Text(404, "text/plain; charset=utf-8", "not found");
  serveIndex(w);
}

}  // namespace velmora::api
