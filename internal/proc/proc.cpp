/*
 * Starts child processes and follows them to their exit. Child::Start builds argv, the environment
 * and stdio wiring from Options, then launches the program with posix_spawn, or with a
 * hand-written fork and exec when the child must die with its parent. Either way the child leads
 * its own process group, which Kill signals. The parent keeps its pipe ends and, when available, a
 * pidfd. TryWait, Wait and WaitFor reap the child and cache its Exit.
 */
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace velmora::proc {

std::string Exit::String() const {
  if (signal != 0) {
    std::string text = strsignal(signal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(code);
}

namespace {

// Idempotent: the descriptor is set to -1 after closing, so a second call does nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What posix_spawn does for Start, by hand, plus the parent-death signal
// that posix_spawn cannot set. Between fork and exec the child runs only
// async-signal-safe calls: this process has other threads. Returns 0 or the
// errno of the failed step (then nothing runs and the child is reaped).
int forkExec(pid_t& pid, const Options& o, char* const* argv, char* const* envp, int in, int out,
             int err) {
  int report[2];
  // The report pipe is close-on-exec. A successful exec closes the child's write end, so the
  // parent's read sees end of file; a failed step writes its errno instead.
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before exec resets it.
  sigset_t all, old;
  sigfillset(&all);
  // All signals are blocked across fork. The parent restores its old mask right after, and the
  // child unblocks everything just before execve.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The starting thread may have ended before the line above.
    if (::getppid() != parent) ::_exit(127);
    // Null opens /dev/null and Pipe uses the given pipe end, while Inherit leaves the descriptor
    // alone. dup2 clears close-on-exec on the target, so only the original pipe descriptors close
    // at exec.
    auto wire = [&](Stream s, int target, int pipeEnd, int mode) {
      int fd = s == Stream::Null ? ::open("/dev/null", mode | O_CLOEXEC) : pipeEnd;
      if (s == Stream::Inherit) return;
      if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
    };
    wire(o.in, 0, in, O_RDONLY);
    wire(o.out, 1, out, O_WRONLY);
    wire(o.err, 2, err, O_WRONLY);
    if (!o.dir.empty() && ::chdir(o.dir.c_str()) != 0) fail(errno);
    for (int s : {SIGPIPE, SIGINT, SIGTERM})
      ::signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(o.path.c_str(), argv, envp);
    fail(errno);
  }
  const int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  // Also here: a kill of the group must not miss a child that has not yet
  // moved itself (EACCES once it has exec'd is fine).
  ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n;
  // The read is retried on EINTR; a short or empty read means the exec succeeded.
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof childErr)) return 0;  // exec'd
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  // The failed child is reaped and pid cleared. A zero errno is reported as ECHILD, so the caller
  // still sees a failure.
  return childErr != 0 ? childErr : ECHILD;
}

}  // namespace

errs::Result<std::unique_ptr<Child>> Child::Start(const Options& o) {
  std::unique_ptr<Child> c(new Child());
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {inPipe, outPipe, errPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((o.in == Stream::Pipe && pipe2(inPipe, O_CLOEXEC) != 0) ||
      (o.out == Stream::Pipe && pipe2(outPipe, O_CLOEXEC) != 0) ||
      (o.err == Stream::Pipe && pipe2(errPipe, O_CLOEXEC) != 0)) {
    int e = errno;
    cleanup();
    return errs::Fail(errs::Sys("pipe", "", e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Same wiring as in forkExec, but recorded as spawn file actions; Inherit adds none.
  auto wire = [&](Stream s, int target, int pipeEnd, int mode) {
    if (s == Stream::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", mode, 0);
    if (s == Stream::Pipe) posix_spawn_file_actions_adddup2(&fa, pipeEnd, target);
  };
  wire(o.in, 0, inPipe[0], O_RDONLY);
  wire(o.out, 1, outPipe[1], O_WRONLY);
  wire(o.err, 2, errPipe[1], O_WRONLY);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Process group 0 makes the child the leader of a new group whose id is its pid, which is what
  // Kill's negative pid relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // argv[0] is the path itself. The stores keep the strings alive while argv and envp point into
  // them.
  std::vector<std::string> argStore{o.path};
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without o.env, the child gets a copy of this process's current environment.
  std::vector<std::string> envStore = o.env ? *o.env : Environ();
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // Both paths return 0 or an error number; posix_spawn returns it rather than setting errno.
  int rc = o.dieWithParent
               ? forkExec(pid, o, argv.data(), envp.data(), inPipe[0], outPipe[1], errPipe[1])
               : posix_spawn(&pid, o.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent keeps only its own ends, so reads of the child's output reach end of file once the
  // child's copies close.
  closeFd(inPipe[0]);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    cleanup();
    return errs::Fail(errs::Sys("fork/exec", o.path, rc));
  }
  c->pid_ = pid;
  // pidfd_open can fail and leave -1; WaitFor then blocks in Wait without a timeout.
  c->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  c->in_ = inPipe[1];
  c->out_ = outPipe[0];
  c->err_ = errPipe[0];
  return c;
}

Child::~Child() {
  // A child that was never reaped is killed and waited for, so it does not remain a zombie.
  if (!exit_) {
    Kill(SIGKILL);
    Wait();
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

void Child::CloseStdin() {
  closeFd(in_);
}
void Child::CloseStdout() {
  closeFd(out_);
}

void Child::Kill(int sig) {
  // A negative pid targets the child's whole process group; nothing is sent once the child has
  // been reaped.
  if (pid_ > 0 && !exit_) ::kill(-pid_, sig);
}

void Child::reaped(int status) {
  Exit e;
  if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  } else {
    e.code = WEXITSTATUS(status);
  }
  exit_ = e;
}

std::optional<Exit> Child::TryWait() {
  if (exit_) return exit_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped(status);
  return exit_;
}

Exit Child::Wait() {
  if (exit_) return *exit_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
  return *exit_;
}

std::optional<Exit> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  // The pidfd becomes readable when the child exits. On a timeout or a poll error, nothing is
  // reaped.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
    }
    if (n <= 0) return std::nullopt;
  }
  return Wait();
}

std::string LookPath(std::string_view name) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  // A name containing a slash is checked as given and not searched for in PATH.
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? p : "";
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t i = 0;
  // The <= lets a trailing colon yield one last empty entry. Empty entries mean the current
  // directory, so "a::b" searches a, then ., then b.
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string dir(dirs.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (executable(candidate)) return candidate;
    i = j + 1;
  }
  return "";
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++)
    out.emplace_back(*e);
  return out;
}

}  // namespace velmora::proc
