// The resolved configuration of a node: flags, environment and defaults, merged
// with the node file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/node.h"
#include "internal/config/role.h"
#include "internal/errs/errs.h"
#include "internal/flags/flags.h"
#include "internal/id/id.h"

namespace velmora::config {

// Looks up an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view)>;
EnvLookup ProcessEnv();

// Which base ports were given by flag or environment (pinned: never
// incremented when taken).
struct PortFlags {
  bool HTTP = false;
  bool Stream = false;
  bool Source = false;
  bool Control = false;
  bool Gossip = false;
};

// Config is built once by Load and then shared by reference. The fields below
// are fixed for the life of the process; the node file's settings, which
// change at run time, are read with the accessors and changed only through the
// setters, each of which rewrites node.json before updating the value here.
class Config {
 public:
  id::ID NodeID;
  std::string DataDir;   // absolute
  std::string MediaDir;  // absolute
  bool MediaIndex = true;
  std::chrono::nanoseconds MediaIndexInterval{0};
  config::Role Role;
  int HTTPPort = 0;
  int StreamPort = 0;
  int SourcePort = 0;
  int ControlPort = 0;
  int GossipPort = 0;
  PortFlags ExplicitPorts;
  std::vector<std::string> Join;  // gossip seeds "host:gossipPort"
  bool NoMDNS = false;
  // The gossip layer's shared key as given: a file path or the key itself.
  // Never logged.
  std::string ClusterKey;

  explicit Config(std::string nodeFilePath) : store_(std::move(nodeFilePath)) {}
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string NodeName() const;
  double Volume() const;
  int OutputDelayMs() const;
  std::string OutputDevice() const;
  std::string Channel() const;
  std::vector<std::string> Disabled() const;
  id::ID Following() const;  // zero when none
  std::vector<contracts::SpotifyEndpoint> SpotifyEndpoints() const;

  // Each setter stores the new value in node.json and, on success, takes the
  // stored (normalised) value; on failure the previous value stays.
  errs::Status Rename(const std::string& name);
  errs::Status SetVolume(double v);
  errs::Status SetOutputDelayMs(int ms);
  errs::Status SetOutputDevice(const std::string& device);
  errs::Status SetChannel(const std::string& channel);
  errs::Status SetDisabled(const std::vector<std::string>& list);
  errs::Status SetFollowing(const id::ID& master);
  errs::Result<std::vector<contracts::SpotifyEndpoint>> SetSpotifyEndpoints(
      const std::vector<contracts::SpotifyEndpoint>& list);

  Store& store() { return store_; }

 private:
  friend errs::Result<std::unique_ptr<Config>> Load(const std::vector<std::string>&, EnvLookup,
                                                    flags::FlagSet::Output);
  // Takes every setting of a stored file; mu_ held.
  void adoptLocked(const NodeFile& f);
  errs::Status update(const std::function<errs::Result<NodeFile>()>& store,
                      const std::function<void(const NodeFile&)>& take);

  // Lock order: writeMu_, then the store's own lock, then mu_. A setter
  // holds writeMu_ across the file's write and fsync, so that the values
  // taken here follow the order of the writes; the getters take mu_ alone
  // and never wait for the disk.
  std::mutex writeMu_;
  mutable std::mutex mu_;
  std::string nodeName_;
  double volume_ = 1;
  int outputDelayMs_ = 0;
  std::string outputDevice_ = "default";
  std::string channel_ = "stereo";
  std::vector<std::string> disabled_;
  id::ID following_;
  std::vector<contracts::SpotifyEndpoint> spotifyEndpoints_;
  Store store_;
};

// The flags of the configuration, defined on fs with their defaults. Values
// land in the given record.
struct FlagValues {
  int httpPort = 0, streamPort = 0, sourcePort = 0, controlPort = 0, gossipPort = 0;
  std::string role, data, media, name, join, mediaIndex, mediaIndexInterval, clusterKey;
  bool noMDNS = false;
};
void DefineFlags(flags::FlagSet& fs, FlagValues& v);

// Load resolves the configuration from the arguments (flags only) and the
// environment (the process's when env is empty), creates the data and media
// directories, and loads or creates node.json. Flag diagnostics go to diag
// (standard error when empty).
errs::Result<std::unique_ptr<Config>> Load(const std::vector<std::string>& args,
                                           EnvLookup env = nullptr,
                                           flags::FlagSet::Output diag = nullptr);

// Exposed for tests.
struct ResolvedPort {
  int port = 0;
  bool explicitly = false;
};
errs::Result<ResolvedPort> resolvePort(int flagValue, std::string_view envValue, int def,
                                       std::string_view varName);
errs::Result<std::chrono::nanoseconds> resolveDuration(std::string_view flagValue,
                                                       std::string_view envValue,
                                                       std::chrono::nanoseconds def,
                                                       std::string_view varName);
std::vector<std::string> parseJoin(std::string_view text);

}  // namespace velmora::config
