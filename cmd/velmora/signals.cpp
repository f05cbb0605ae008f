/*
 * Turns SIGINT and SIGTERM into a stop request. The constructor blocks both signals on the calling
 * thread, and threads created later inherit that mask. A watcher thread polls a signalfd for them
 * and an eventfd for its own release. Release wakes the watcher, joins it and closes both
 * descriptors.
 */
#include "cmd/velmora/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace velmora::cmd {

SignalCancel::SignalCancel() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      // Waits with no time-out; a failed poll is simply retried.
      if (poll(fds, 2, -1) < 0) continue;  // EINTR
      // The wake descriptor is checked first, so a release wins even when a signal is pending too.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        // Every signal read asks to stop again; after the first request this changes nothing.
        if (read(signalFd_, &info, sizeof info) > 0) source_.request_stop();
      }
    }
  });
}

void SignalCancel::Release() {
  // A watcher already joined makes Release do nothing, so the destructor after an explicit Release
  // is harmless.
  if (!watcher_.joinable()) return;
  uint64_t one = 1;
  // Writing 1 makes the eventfd readable, which ends the watcher's poll.
  [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  watcher_.join();
  close(signalFd_);
  close(wakeFd_);
}

}  // namespace velmora::cmd
