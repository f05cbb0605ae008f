// The node file: a node's identity and the settings a user changes at run
// time, kept as node.json in the data directory and rewritten atomically on
// every change.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/types.h"
#include "internal/errs/errs.h"
#include "internal/id/id.h"

namespace velmora::config {

inline const errs::Kind ErrCorrupt{"config: node.json is corrupt"};
inline const errs::Kind ErrIDImmutable{"config: node id is immutable"};

// The features a node can have switched off.
inline constexpr std::string_view kKnownFeatures[] = {"input", "opus", "playback"};

struct NodeFile {
  id::ID ID;
  std::string Name;
  double Volume = 1;
  int OutputDelayMs = 0;
  std::string OutputDevice = "default";
  std::string Channel = "stereo";
  std::vector<std::string> Disabled;  // sorted known features
  std::string Following;              // an ID text, or ""
  std::vector<contracts::SpotifyEndpoint> SpotifyEndpoints;

  bool operator==(const NodeFile&) const = default;
};

// Normalisation shared by loading and the setters.
double clampVolume(double v);
int clampDelayMs(long long ms);
std::string normalizeDevice(std::string_view device);
std::string normalizeChannel(std::string_view channel);
std::vector<std::string> normalizeDisabled(const std::vector<std::string>& list);
std::string normalizeFollowing(std::string_view text);
std::vector<contracts::SpotifyEndpoint> normalizeEndpoints(
    const std::vector<contracts::SpotifyEndpoint>& list);
std::string slugify(std::string_view text);

// The node file's JSON: keys matched without regard to case on reading,
// written in a fixed order with two-space indent and a final newline.
errs::Result<NodeFile> decodeNodeFile(std::string_view bytes);
errs::Result<std::string> encodeNodeFile(const NodeFile& f);

// Store owns node.json. It keeps no copy: every operation reads the file.
// Each operation holds the store's lock across its read, change and write, so
// concurrent setters never lose each other's changes.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

  // Reads the file, creating it with a new ID when it does not exist. A
  // corrupt file is reported (ErrCorrupt) and left as it is.
  errs::Result<NodeFile> LoadOrCreate(const std::string& initialName);

  // Each setter changes one setting of the node whose ID is expect and
  // returns the file as stored.
  errs::Result<NodeFile> Rename(const std::string& name, const id::ID& expect);
  errs::Result<NodeFile> SetVolume(double v, const id::ID& expect);
  errs::Result<NodeFile> SetOutputDelayMs(int ms, const id::ID& expect);
  errs::Result<NodeFile> SetOutputDevice(const std::string& device, const id::ID& expect);
  errs::Result<NodeFile> SetChannel(const std::string& channel, const id::ID& expect);
  errs::Result<NodeFile> SetDisabled(const std::vector<std::string>& list, const id::ID& expect);
  errs::Result<NodeFile> SetFollowing(const id::ID& master, const id::ID& expect);
  errs::Result<NodeFile> SetSpotifyEndpoints(const std::vector<contracts::SpotifyEndpoint>& list,
                                             const id::ID& expect);

 private:
  errs::Result<NodeFile> loadOrCreateLocked(const std::string& initialName);
  errs::Result<NodeFile> create(const std::string& initialName);
  errs::Result<NodeFile> writeAtomic(const id::ID& expect,
                                     const std::function<void(NodeFile&)>& change);
  errs::Status write(const NodeFile& f);

  std::string path_;
  std::mutex mu_;
};

}  // namespace velmora::config
