#pragma once

#include <stop_token>
#include <thread>

namespace velmora::cmd {

// Turns SIGINT and SIGTERM into a cancellation token. Construct it on the main
// thread before any other thread starts: it blocks both signals for the whole
// process and watches for them on a thread of its own, so the process never
// dies of them and a second signal during shutdown does nothing more.
class SignalCancel {
 public:
  SignalCancel();
  ~SignalCancel() { Release(); }
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  std::stop_token Token() const { return source_.get_token(); }
  // Stops watching; the signals stay blocked until the process ends.
  void Release();

 private:
  std::stop_source source_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread watcher_;
};

}  // namespace velmora::cmd
