// The WebSocket hub: one task that owns the set of connected clients and
// pushes the cluster snapshot to all of them after a change (coalescing a
// burst into one push 250 ms after its first change) and every 5 s. Each
// client has a queue of 8 events; a client that does not keep up loses its
// oldest events instead of slowing the hub or the others. The sockets
// themselves are driven by the server's I/O layer through wsClient.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/api.h"
#include "internal/logging/logging.h"
#include "internal/timebase/timebase.h"

namespace velmora::api {

inline constexpr int64_t kWSCoalesceNs = 250 * timebase::kMillisecond;
inline constexpr int64_t kWSPeriodNs = 5 * timebase::kSecond;
inline constexpr int64_t kWSPingNs = 48 * timebase::kSecond;
inline constexpr int64_t kWSPongWaitNs = 60 * timebase::kSecond;
inline constexpr int64_t kWSWriteWaitNs = 10 * timebase::kSecond;
inline constexpr size_t kWSMaxMessage = 512;
inline constexpr size_t kWSQueue = 8;

// One encoded {"type": "cluster", "data": snapshot} message, shared by every
// client of one broadcast.
using wsEvent = std::shared_ptr<const std::string>;

// A client's outgoing queue. The hub is its only writer, the client's write
// task its only reader.
class wsClient {
 public:
  // wake is called, without the queue's lock, whenever an event was queued or
  // the queue was closed.
  explicit wsClient(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues ev without waiting; when the queue is full the oldest event makes
  // room. False when the queue is closed.
  bool offer(const wsEvent& ev);
  // Closes the queue (once); the events in it are still delivered.
  void closeSend();

  struct Next {
    wsEvent ev;           // the next event, or null
    bool closed = false;  // no event left and the queue is closed
  };
  Next pop();
  size_t queued();
  uint64_t dropped();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<wsEvent> send_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

class wsHub {
 public:
  // cluster may be absent: then nothing is ever sent.
  wsHub(Cluster* cluster, logging::Logger log, timebase::TimeSource& time);
  ~wsHub();
  wsHub(const wsHub&) = delete;
  wsHub& operator=(const wsHub&) = delete;

  void start();
  // Signals done and waits for the hub task, which closes every client's
  // queue as it ends. Idempotent.
  void close();

  // Adds a client, whose first event (the current snapshot) is queued at
  // once. False when the hub is done: the caller closes the connection.
  bool registerClient(const std::shared_ptr<wsClient>& c);
  // Removes a client and closes its queue; nothing when the hub is done (it
  // closes every queue itself then).
  void unregisterClient(const std::shared_ptr<wsClient>& c);

  // The task group of the clients' read and write tasks.
  void addTasks(int n);
  void taskDone();
  // Waits until every client task has ended; false when token stopped first.
  bool waitTasks(std::stop_token token);

  // For tests: broadcasts so far.
  uint64_t broadcasts();

 private:
  void run(std::stop_token stop);
  void broadcast(const std::set<std::shared_ptr<wsClient>>& clients);
  wsEvent encodeSnapshot();

  Cluster* cluster_;
  logging::Logger log_;
  timebase::TimeSource& time_;

  // What the hub task waits for. Shared with the timers' and the change
  // signal's callbacks, which may still run while the hub goes away.
  struct signals {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool timerFired = false;
    bool tick = false;
    std::vector<std::shared_ptr<wsClient>> reg;
    std::vector<std::shared_ptr<wsClient>> unreg;
    uint64_t broadcasts = 0;
    int tasks = 0;
    std::condition_variable_any tasksCV;
    // A push is due within the coalescing delay: further changes add none.
    bool pending = false;
    timebase::TimeSource* time = nullptr;
    std::mutex timerMu;  // never held with mu, nor while the clock runs timers
    std::unique_ptr<timebase::Timer> coalesce;

    void set(bool signals::*flag);
    // The periodic push: armed for `at`, and re-armed by its own callback,
    // so the period does not drift with the hub task's latency.
    std::unique_ptr<timebase::Timer> ticker;
    void armTick(const std::weak_ptr<signals>& self, int64_t at);
    // A change of the cluster: the first of a burst arms the coalescing timer.
    void changed_(const std::weak_ptr<signals>& self);
  };
  std::shared_ptr<signals> sig_ = std::make_shared<signals>();

  std::function<void()> unsubscribe_;
  std::mutex closeMu_;  // one joiner
  std::jthread thread_;
};

}  // namespace velmora::api
