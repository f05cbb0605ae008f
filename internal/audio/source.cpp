/*
 * Keeps one process-wide table from scheme name to source constructor, together with the shared
 * logger and clock, all guarded by a single mutex. Open maps a URI to its scheme and runs the
 * matching constructor outside the lock. Schemes reports file and http, then each probed scheme
 * whose probe passes, in registration order. RegisterScheme adds or replaces entries.
 */
#include "internal/audio/source.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "internal/audio/file.h"
#include "internal/audio/http.h"
#include "internal/audio/input.h"
#include "internal/audio/spotify.h"
#include "internal/audio/synthetic.h"

namespace velmora::audio {

namespace {

struct entry {
  Constructor ctor;
  std::function<bool()> advertised;
  // Registration sequence; the map iterates alphabetically, so Schemes sorts by this instead.
  int order = 0;
};

struct registry {
  std::mutex mu;
  std::map<std::string, entry> table;
  int next = 0;
  logging::Logger log = logging::Logger::Discard();
  timebase::TimeSource* time = nullptr;
};

registry& reg() {
  // Heap-allocated and never deleted. file, http and calib have no probe, so the probe loop never
  // lists them.
  static registry* r = [] {
    auto* r = new registry();
    r->table["file"] = {openFile, nullptr, r->next++};
    r->table["http"] = {openHTTP, nullptr, r->next++};
    r->table["input"] = {openInput, [] { return !findCaptureBinary().empty(); }, r->next++};
    r->table["spotify"] = {openSpotify, [] { return !findSpotifyBinary().empty(); }, r->next++};
    r->table["calib"] = {openCalib, nullptr, r->next++};
    return r;
  }();
  return *r;
}

}  // namespace

std::string schemeOf(std::string_view uri) {
  size_t c = uri.find(':');
  if (c == 0 || c == std::string_view::npos) return "file";
  std::string s(uri.substr(0, c));
  for (auto& ch : s)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (s == "https") return "http";
  return s;
}

errs::Result<SourcePtr> Open(std::stop_token ctx, const std::string& uri,
                             const std::string& mediaDir) {
  Constructor ctor;
  {
    auto& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.table.find(schemeOf(uri));
    if (it == r.table.end()) return errs::Fail(ErrUnsupportedScheme);
    ctor = it->second.ctor;
  }
  // The constructor runs after the lock is released; it may call Log or Time, which take the same
  // non-recursive mutex.
  return ctor(std::move(ctx), uri, mediaDir);
}

std::vector<std::string> Schemes() {
  std::vector<std::pair<int, std::pair<std::string, std::function<bool()>>>> probes;
  {
    auto& r = reg();
    std::lock_guard lock(r.mu);
    for (const auto& [name, e] : r.table) {
      if (e.advertised) probes.push_back({e.order, {name, e.advertised}});
    }
  }
  // Probes may search for binaries, so they run on copies outside the lock.
  std::sort(probes.begin(), probes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out{"file", "http"};
  for (const auto& [order, p] : probes) {
    if (p.second()) out.push_back(p.first);
  }
  return out;
}

void RegisterScheme(std::string name, Constructor ctor, std::function<bool()> advertised) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  for (auto& ch : name)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A replaced scheme gets a fresh order and moves to the end of the listing.
  r.table[name] = {std::move(ctor), std::move(advertised), r.next++};
}

void SetLogger(logging::Logger log) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.log = std::move(log);
}

logging::Logger Log() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  return r.log;
}

void SetTimeSource(timebase::TimeSource* time) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.time = time;
}

timebase::TimeSource& Time() {
  static timebase::RealTime* real = new timebase::RealTime();
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // The pointer passed to SetTimeSource is not owned here.
  return r.time ? *r.time : *real;
}

}  // namespace velmora::audio
