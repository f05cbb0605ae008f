/*
 * Starts a program with standard input from /dev/null and its standard output and error sent
 * through pipes, each drained into a string by its own reader thread. The readers and the waiting
 * methods share those strings under one mutex, and a condition variable is woken on every chunk
 * and when standard error ends. Wait watches a pidfd for exit, kills the child on time-out, reaps
 * it and joins both readers, so output read after Wait is complete.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::testsupport {

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& cwd) {
  int outPipe[2], errPipe[2];
  // On failure pid_ stays -1, so Started() is false and Wait returns nullopt.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;

  // argv[0] is the path itself, followed by args; the strings stay in argStore so the char
  // pointers remain valid until posix_spawn returns.
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env)
    envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with an empty signal mask, so signals blocked in the test process stay
  // deliverable to it, and Signal(SIGTERM) can reach it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write ends, or the readers would never see end of file once the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  pid_ = pid;
  // The pidfd becomes readable when the process ends, which lets Wait poll for exit with a
  // time-out.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  outThread_ = std::thread([this, fd = outPipe[0]] { pump(fd, &out_); });
  errThread_ = std::thread([this, fd = errPipe[0]] { pump(fd, &err_); });
}

Child::~Child() {
  // A zero time-out kills a child that is still running and reaps it, so both readers reach end of
  // file and can be joined.
  if (pid_ > 0 && !status_) Wait(std::chrono::milliseconds(0));
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  if (pidfd_ >= 0) close(pidfd_);
}

void Child::pump(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error or end of file (0) ends the loop.
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  // Only the end of standard error is recorded, since only WaitForStderr waits on it.
  if (into == &err_) errClosed_ = true;
  cv_.notify_all();
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool Child::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when standard error closes; the second find then turns that case into
  // false.
  return cv_.wait_for(lock, timeout, [&] {
    return err_.find(needle) != std::string::npos || errClosed_;
  }) && err_.find(needle) != std::string::npos;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  pollfd p{pidfd_, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  // A poll error counts as a time-out too.
  bool timedOut = ready <= 0;
  if (timedOut) kill(pid_, SIGKILL);
  int ws = 0;
  while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
  }
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  // For example, exit(3) gives 3, and a SIGKILL (9) gives 137.
  int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  status_ = code;
  // status_ is kept even after a time-out, so a later Wait returns the 137 at once.
  if (timedOut) return std::nullopt;
  return status_;
}

std::string Child::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

Finished RunToEnd(const std::string& path, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& cwd,
                  std::chrono::milliseconds timeout) {
  Child c(path, args, env, cwd);
  Finished f;
  // Wait has joined the readers, so the copies below hold all the output.
  f.status = c.Wait(timeout);
  f.out = c.Stdout();
  f.err = c.Stderr();
  return f;
}

}  // namespace velmora::testsupport
