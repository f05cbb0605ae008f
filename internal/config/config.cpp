/*
 * Builds the node's Config from flags, then environment variables, then defaults, in that order of
 * precedence. Load resolves and checks every port, the role, directories, media index settings,
 * join list, mDNS switch and cluster key before creating any directory, so bad input leaves the
 * filesystem untouched. It then loads or creates node.json through the config's store. The
 * changeable node settings live behind mu_: getters return copies under it, and each setter goes
 * through update, which writes the store first under writeMu_ and only then copies the stored
 * values into memory.
 */
#include "internal/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "internal/config/text.h"
#include "internal/logging/logging.h"
#include "internal/timebase/duration.h"

namespace velmora::config {

// An unset variable and one set to empty both read as "", so every caller treats them alike.
EnvLookup ProcessEnv() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

// Zero and empty defaults mean "not given": Load and resolvePort look at the environment only when
// a flag holds 0 or "".
void DefineFlags(flags::FlagSet& fs, FlagValues& v) {
  fs.Int("http-port", &v.httpPort, 0, "HTTP API base port");
  fs.Int("stream-port", &v.streamPort, 0, "stream + clock base port");
  fs.Int("source-port", &v.sourcePort, 0, "audio source base port");
  fs.Int("control-port", &v.controlPort, 0, "playback control base port (master→playback)");
  fs.Int("gossip-port", &v.gossipPort, 0, "gossip membership base port");
  fs.String("role", &v.role, "", "node roles: master|playback|master,playback (default both)");
  fs.String("data", &v.data, "", "data directory (contains node.json)");
  fs.String("media", &v.media, "", "media directory (default DATA_DIR/media)");
  fs.String("name", &v.name, "", "initial node name (first start only)");
  fs.String("join", &v.join, "", "dev gossip seed list: host:gossipPort,...");
  fs.Bool("no-mdns", &v.noMDNS, false, "disable mDNS discovery (tests; use --join)");
  fs.String("media-index", &v.mediaIndex, "",
            "build a searchable SQLite media index: true|false (default true)");
  fs.String("media-index-interval", &v.mediaIndexInterval, "",
            "media index rescan interval, e.g. 5m");
  fs.String("cluster-key", &v.clusterKey, "",
            "gossip cluster key: a file holding it, or the key itself (64 hex digits or base64)");
}

namespace {

// Zero is refused here, but a flag value of 0 never reaches this check because it means "unset".
errs::Status validatePort(std::string_view name, long long port) {
  if (port < 1 || port > 65535) {
    return errs::Fail(errs::Errorf("config: {} port {} out of range [1,65535]", name, port));
  }
  return {};
}

// Decimal with an optional sign, nothing else (no blanks, no prefixes).
errs::Result<long long> atoi(std::string_view s) {
  // Digits are checked before strtoll, so strtoll's acceptance of leading blanks and partial input
  // never applies. "+80" gives 80, while " 80" or "0x50" are invalid syntax.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits)
    ok = ok && c >= '0' && c <= '9';
  if (!ok) {
    return errs::Fail(errs::Errorf("strconv.Atoi: parsing {}: invalid syntax", errs::Quote(s)));
  }
  // errno is cleared so that an ERANGE left by an earlier call is not mistaken for this one's;
  // "99999999999999999999" gives out of range.
  errno = 0;
  long long v = std::strtoll(std::string(s).c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return errs::Fail(errs::Errorf("strconv.Atoi: parsing {}: value out of range", errs::Quote(s)));
  }
  return v;
}

// Joins a relative path to the working directory and normalizes it lexically, without resolving
// links or checking existence. Trailing slashes are dropped except for the root: with cwd /srv,
// "data/" becomes "/srv/data".
errs::Result<std::string> absolute(std::string_view path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return errs::Fail(errs::Sys("getwd", "", errno));
    p = std::filesystem::path(buf) / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

// Creates path and its missing parents with mode 0755.
errs::Status mkdirAll(const std::string& path) {
  // An existing non-directory fails with ENOTDIR. Otherwise the parents are made first, recursing
  // on the text before the last slash; slash > 0 stops the recursion at the root.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::Fail(errs::Sys("mkdir", path, ENOTDIR));
  }
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = mkdirAll(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    // EEXIST from a directory made by someone else since the stat is accepted.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errs::Fail(errs::Sys("mkdir", path, e));
  }
  return {};
}

}  // namespace

// A nonzero flag wins and is reported under "--" plus the variable name after "VELMORA_"
// (VELMORA_HTTP_PORT gives "--HTTP_PORT"). An environment value must be a number in range, so "0"
// there is an error. With neither, the default is used and marked not explicit.
errs::Result<ResolvedPort> resolvePort(int flagValue, std::string_view envValue, int def,
                                       std::string_view varName) {
  if (flagValue != 0) {
    std::string name = "--" + std::string(varName.substr(std::string_view("VELMORA_").size()));
    if (auto st = validatePort(name, flagValue); !st) return errs::Fail(st.error());
    return ResolvedPort{flagValue, true};
  }
  if (!envValue.empty()) {
    auto v = atoi(envValue);
    if (!v) {
      return errs::Fail(errs::Wrapf(v.error(), "config: {}={} is not a number: {}", varName,
                                    errs::Quote(envValue), v.error()));
    }
    if (auto st = validatePort(varName, *v); !st) return errs::Fail(st.error());
    // The range check above keeps the value within int.
    return ResolvedPort{static_cast<int>(*v), true};
  }
  return ResolvedPort{def, false};
}

// Flag text wins over the environment, and an empty pair gives def. A zero or negative duration
// such as "0s" is refused, while "5m" passes.
errs::Result<std::chrono::nanoseconds> resolveDuration(std::string_view flagValue,
                                                       std::string_view envValue,
                                                       std::chrono::nanoseconds def,
                                                       std::string_view varName) {
  std::string_view text = !flagValue.empty() ? flagValue : envValue;
  if (text.empty()) return def;
  auto d = timebase::ParseDuration(text);
  if (!d) {
    return errs::Fail(errs::Wrapf(d.error(), "config: {}: invalid duration {}: {}", varName,
                                  errs::Quote(text), d.error()));
  }
  if (*d <= 0) {
    return errs::Fail(errs::Errorf("config: {}: duration must be positive, got {}", varName,
                                   timebase::FormatDuration(*d)));
  }
  return std::chrono::nanoseconds(*d);
}

// Splits on commas, trims each piece and drops empty ones: " a:1, ,b:2," gives {"a:1","b:2"}.
// Looping while i <= size reads the piece after the last comma, and empty text gives an empty
// list.
std::vector<std::string> parseJoin(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view piece = trimSpace(text.substr(i, j - i));
    if (!piece.empty()) out.emplace_back(piece);
    i = j + 1;
  }
  return out;
}

errs::Result<std::unique_ptr<Config>> Load(const std::vector<std::string>& args, EnvLookup env,
                                           flags::FlagSet::Output diag) {
  // A null lookup or writer falls back to the process environment and standard error.
  if (!env) env = ProcessEnv();
  if (!diag) diag = logging::StderrWriter();

  FlagValues fv;
  flags::FlagSet fs("velmora", diag);
  DefineFlags(fs, fv);
  if (auto st = fs.Parse(args); !st)
    return errs::Fail(errs::Wrap(st.error(), "config: parse flags"));

  struct PortSpec {
    int flag;
    const char* var;
    int def;
    int* port;
    bool* explicitly;
  };
  FlagValues& f = fv;
  // Filled through the pointers in specs, in the same index order as the assignments to cfg below.
  int ports[5];
  PortFlags explicitPorts;
  PortSpec specs[] = {
      {f.httpPort, "VELMORA_HTTP_PORT", 8080, &ports[0], &explicitPorts.HTTP},
      {f.streamPort, "VELMORA_STREAM_PORT", 9090, &ports[1], &explicitPorts.Stream},
      {f.sourcePort, "VELMORA_SOURCE_PORT", 9200, &ports[2], &explicitPorts.Source},
      {f.controlPort, "VELMORA_CONTROL_PORT", 9300, &ports[3], &explicitPorts.Control},
      {f.gossipPort, "VELMORA_GOSSIP_PORT", 7946, &ports[4], &explicitPorts.Gossip},
  };
  for (auto& s : specs) {
    auto r = resolvePort(s.flag, env(s.var), s.def, s.var);
    if (!r) return errs::Fail(r.error());
    *s.port = r->port;
    *s.explicitly = r->explicitly;
  }

  // Passed even when empty; ParseRole decides what no role means.
  auto role = ParseRole(!f.role.empty() ? f.role : env("VELMORA_ROLE"));
  if (!role) return errs::Fail(role.error());

  std::string dataText = !f.data.empty() ? f.data : env("VELMORA_DATA_DIR");
  if (dataText.empty()) dataText = "data";
  auto dataDir = absolute(dataText);
  if (!dataDir) return errs::Fail(errs::Wrap(dataDir.error(), "config: resolve data dir"));

  std::string mediaText = !f.media.empty() ? f.media : env("VELMORA_MEDIA_DIR");
  // The default media directory sits under the already resolved data directory, so it follows a
  // relative data path.
  if (mediaText.empty()) mediaText = *dataDir + "/media";
  auto mediaDir = absolute(mediaText);
  if (!mediaDir) return errs::Fail(errs::Wrap(mediaDir.error(), "config: resolve media dir"));

  std::string indexText = !f.mediaIndex.empty() ? f.mediaIndex : env("VELMORA_MEDIA_INDEX");
  // An unset value means on; otherwise isTruthy decides.
  const bool mediaIndex = indexText.empty() || isTruthy(indexText);

  auto interval = resolveDuration(f.mediaIndexInterval, env("VELMORA_MEDIA_INDEX_INTERVAL"),
                                  std::chrono::minutes(5), "VELMORA_MEDIA_INDEX_INTERVAL");
  if (!interval) return errs::Fail(interval.error());

  auto join = parseJoin(!f.join.empty() ? f.join : env("VELMORA_JOIN"));
  // A bool flag cannot say "off" apart from unset, so the flag and the variable are ORed: either
  // one turns mDNS off.
  const bool noMDNS = f.noMDNS || isTruthy(env("VELMORA_NO_MDNS"));
  const std::string clusterKey = !f.clusterKey.empty() ? f.clusterKey : env("VELMORA_CLUSTER_KEY");

  if (auto st = mkdirAll(*dataDir); !st) {
    return errs::Fail(errs::Wrap(st.error(), "config: create data dir"));
  }
  if (auto st = mkdirAll(*mediaDir); !st) {
    return errs::Fail(errs::Wrap(st.error(), "config: create media dir"));
  }

  auto cfg = std::make_unique<Config>(*dataDir + "/node.json");
  // The name is passed to LoadOrCreate, as the flag's help text says it counts on first start
  // only.
  auto file = cfg->store_.LoadOrCreate(f.name);
  if (!file) return errs::Fail(file.error());

  cfg->NodeID = file->ID;
  cfg->DataDir = *dataDir;
  cfg->MediaDir = *mediaDir;
  cfg->MediaIndex = mediaIndex;
  cfg->MediaIndexInterval = *interval;
  cfg->Role = *role;
  cfg->HTTPPort = ports[0];
  cfg->StreamPort = ports[1];
  cfg->SourcePort = ports[2];
  cfg->ControlPort = ports[3];
  cfg->GossipPort = ports[4];
  cfg->ExplicitPorts = explicitPorts;
  cfg->Join = std::move(join);
  cfg->NoMDNS = noMDNS;
  cfg->ClusterKey = clusterKey;
  {
    std::lock_guard lock(cfg->mu_);
    cfg->adoptLocked(*file);
  }
  return cfg;
}

// An unparsable or empty Following becomes the zero ID rather than an error.
void Config::adoptLocked(const NodeFile& f) {
  nodeName_ = f.Name;
  volume_ = f.Volume;
  outputDelayMs_ = f.OutputDelayMs;
  outputDevice_ = f.OutputDevice;
  channel_ = f.Channel;
  disabled_ = f.Disabled;
  auto following = id::Parse(f.Following);
  following_ = following ? *following : id::ID{};
  spotifyEndpoints_ = f.SpotifyEndpoints;
}

// Each getter returns a copy taken under mu_, so callers never hold a reference that a concurrent
// setter replaces.
std::string Config::NodeName() const {
  std::lock_guard lock(mu_);
  return nodeName_;
}
double Config::Volume() const {
  std::lock_guard lock(mu_);
  return volume_;
}
int Config::OutputDelayMs() const {
  std::lock_guard lock(mu_);
  return outputDelayMs_;
}
std::string Config::OutputDevice() const {
  std::lock_guard lock(mu_);
  return outputDevice_;
}
std::string Config::Channel() const {
  std::lock_guard lock(mu_);
  return channel_;
}
std::vector<std::string> Config::Disabled() const {
  std::lock_guard lock(mu_);
  return disabled_;
}
id::ID Config::Following() const {
  std::lock_guard lock(mu_);
  return following_;
}
std::vector<contracts::SpotifyEndpoint> Config::SpotifyEndpoints() const {
  std::lock_guard lock(mu_);
  return spotifyEndpoints_;
}

// writeMu_ orders writers so that store writes and in-memory updates happen in the same order. mu_
// is taken only after the store succeeds, so readers are not blocked by the file write and a
// failed write leaves memory unchanged. take gets the stored file, so memory holds what the store
// kept rather than the requested value.
errs::Status Config::update(const std::function<errs::Result<NodeFile>()>& store,
                            const std::function<void(const NodeFile&)>& take) {
  std::lock_guard write(writeMu_);
  auto stored = store();
  if (!stored) return errs::Fail(stored.error());
  std::lock_guard lock(mu_);
  take(*stored);
  return {};
}

errs::Status Config::Rename(const std::string& name) {
  return update([&] { return store_.Rename(name, NodeID); },
                [&](const NodeFile& f) { nodeName_ = f.Name; });
}

errs::Status Config::SetVolume(double v) {
  return update([&] { return store_.SetVolume(v, NodeID); },
                [&](const NodeFile& f) { volume_ = f.Volume; });
}

errs::Status Config::SetOutputDelayMs(int ms) {
  return update([&] { return store_.SetOutputDelayMs(ms, NodeID); },
                [&](const NodeFile& f) { outputDelayMs_ = f.OutputDelayMs; });
}

errs::Status Config::SetOutputDevice(const std::string& device) {
  return update([&] { return store_.SetOutputDevice(device, NodeID); },
                [&](const NodeFile& f) { outputDevice_ = f.OutputDevice; });
}

errs::Status Config::SetChannel(const std::string& channel) {
  return update([&] { return store_.SetChannel(channel, NodeID); },
                [&](const NodeFile& f) { channel_ = f.Channel; });
}

errs::Status Config::SetDisabled(const std::vector<std::string>& list) {
  return update([&] { return store_.SetDisabled(list, NodeID); },
                [&](const NodeFile& f) { disabled_ = f.Disabled; });
}

// Parses the stored text back, with the same zero-ID fallback as adoptLocked.
errs::Status Config::SetFollowing(const id::ID& master) {
  return update([&] { return store_.SetFollowing(master, NodeID); },
                [&](const NodeFile& f) {
                  auto parsed = id::Parse(f.Following);
                  following_ = parsed ? *parsed : id::ID{};
                });
}

// Returns the list the store kept, copied inside take while mu_ is held, which may differ from the
// argument.
errs::Result<std::vector<contracts::SpotifyEndpoint>> Config::SetSpotifyEndpoints(
    const std::vector<contracts::SpotifyEndpoint>& list) {
  std::vector<contracts::SpotifyEndpoint> stored;
  auto st = update([&] { return store_.SetSpotifyEndpoints(list, NodeID); },
                   [&](const NodeFile& f) {
                     spotifyEndpoints_ = f.SpotifyEndpoints;
                     stored = f.SpotifyEndpoints;
                   });
  if (!st) return errs::Fail(st.error());
  return stored;
}

}  // namespace velmora::config
