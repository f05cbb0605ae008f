// The Connect endpoint manager: one Connect device (an outside program run
// by a Device) for the node itself and one per configured endpoint; a
// "playing" device takes over this node's group, a pause or stop in the app
// stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/cluster/snapshot.h"
#include "internal/contracts/view.h"
#include "internal/errs/errs.h"
#include "internal/id/id.h"
#include "internal/logging/logging.h"
#include "internal/spotify/bridge.h"
#include "internal/timebase/timebase.h"

namespace velmora::spotify {

// What the manager needs of the group engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual errs::Status Follow(const id::ID& target) = 0;
  virtual errs::Status Play(const std::string& uri) = 0;
  virtual void RefreshPlayback() = 0;
  virtual errs::Status Stop() = 0;
  virtual errs::Status Unfollow() = 0;
};

// What the manager needs of the cluster.
class Cluster {
 public:
  virtual ~Cluster() = default;
  // The zero master releases the node.
  virtual bool AssignPlaybackNode(const id::ID& node, const id::ID& master) = 0;
  virtual id::ID Self() = 0;
  virtual cluster::Snapshot Snapshot() = 0;
};

// Makes the device for one Connect program; the node passes spotify::New.
using DeviceFactory = std::function<errs::Result<std::unique_ptr<Device>>(Config)>;

struct ManagerParams {
  std::string Bin;      // the Connect program (findSpotifyBinary)
  std::string DataDir;  // the node's data directory
  std::string NodeName;
  Engine* engine = nullptr;                          // must outlive the manager
  Cluster* cluster = nullptr;                        // must outlive the manager
  logging::Logger Log = logging::Logger::Discard();  // the base logger
  DeviceFactory NewDevice;
  // The first device's API port; the others take the next free ones.
  int APIBase = 3678;
  // Whether a port is free on this machine for a Connect program to listen
  // on (another node on the same host, or something else, may hold it); null
  // means a bind test on 127.0.0.1.
  std::function<bool(int port)> PortFree;
  // Handed to every device (its position clock); null means the real clock.
  timebase::TimeSource* Time = nullptr;
};

class Manager {
 public:
  explicit Manager(ManagerParams p);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs the default device and one per endpoint; stop (passed to every
  // device's Run) kills the programs.
  void Start(std::stop_token stop, const std::vector<contracts::SpotifyEndpoint>& endpoints);
  // Runs exactly the given endpoints (after the default device); only
  // devices whose name changes are restarted. Nothing before Start.
  void Reconcile(const std::vector<contracts::SpotifyEndpoint>& endpoints);
  // Restarts every running device under the new node name.
  void Rename(const std::string& name);
  // Ends the running Connect session: "stop" (stopAll) or "pause" to the
  // active device's program. The group is not stopped here.
  void Deactivate(bool stopAll);
  // Stops every device; a later Start begins again. Idempotent.
  void Close();

 private:
  struct managed {
    contracts::SpotifyEndpoint ep;  // empty for the default device
    std::shared_ptr<Device> bridge;
    int port = 0;
    uint64_t incarnation = 0;  // tells this run's callbacks from an older one's
  };
  // A device taken out of bridges_ whose Close is still due; its port stays
  // reserved until then.
  struct retired {
    std::string key;
    std::shared_ptr<Device> bridge;
    int port = 0;
  };

  // Devices to start, by key, once the stopped ones are closed.
  using toStart = std::vector<std::pair<std::string, contracts::SpotifyEndpoint>>;

  void reconcilePresetsLocked(const std::vector<contracts::SpotifyEndpoint>& endpoints,
                              std::vector<retired>& stop, toStart& start);
  void stopLocked(const std::string& key, std::vector<retired>& out);
  // Closes the devices (without mu_) and frees their ports.
  void closeRetired(std::vector<retired>& devices);
  // Creates, registers and runs one device; takes mu_ only to record it.
  void startDevice(const std::string& key, const contracts::SpotifyEndpoint& ep);
  void startDevices(const toStart& devices);
  int takePortLocked();

  void onPlay(const std::string& key, uint64_t incarnation);
  void onStop(const std::string& key, uint64_t incarnation);
  void onMetadata(const std::string& key, uint64_t incarnation);
  void setGroupMembers(const std::vector<id::ID>& players);
  // The running device of this key and incarnation; mu_ held.
  managed* currentLocked(const std::string& key, uint64_t incarnation);

  const std::string bin_;
  const std::string dataDir_;
  const int apiBase_;
  const std::function<bool(int port)> portFree_;
  Engine& engine_;
  Cluster& cluster_;
  const logging::Logger baseLog_;
  const logging::Logger log_;
  const DeviceFactory newDevice_;
  timebase::TimeSource* const time_;

  // Start, Reconcile, Rename and Close one at a time, from planning to the
  // last device started: a rename cannot interleave with a reconcile, and a
  // device is closed before its successor takes a port. Devices are closed
  // and started holding only this lock, never mu_; device callbacks never
  // take it. Order: controlMu_ before mu_.
  std::mutex controlMu_;
  // Device events act on the engine one at a time, so that the engine ends
  // up doing what the last decided event asked. Taken before mu_, never by a
  // holder of controlMu_ waiting on a device.
  std::mutex eventMu_;

  std::mutex mu_;
  std::stop_token ctx_;
  bool started_ = false;
  std::string nodeName_;
  std::map<std::string, managed> bridges_;
  std::set<int> usedPorts_;  // running devices' and those still closing
  std::string active_;
  bool hasActive_ = false;
  uint64_t nextIncarnation_ = 0;
};

// The one line a node without a Connect program logs at start.
void LogConnectUnavailable(const logging::Logger& log);

}  // namespace velmora::spotify
