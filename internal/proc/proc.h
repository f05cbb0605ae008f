// Child processes: started with posix_spawn in a process group of their own,
// with pipes to the streams the caller asks for, signals reset to defaults.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace velmora::proc {

enum class Stream { Null, Pipe, Inherit };

struct Options {
  std::string path;               // program file; see LookPath
  std::vector<std::string> args;  // argv[1..]
  // "KEY=value" entries; nullopt inherits the process environment.
  std::optional<std::vector<std::string>> env;
  Stream in = Stream::Null;
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  std::string dir;  // working directory; empty keeps ours
  // The child is killed (SIGKILL) when the thread that started it ends, and
  // so also when this process dies, however it dies. The kernel ties this
  // to the starting thread, not to the process: start such a child from a
  // thread that lives as long as the child does.
  bool dieWithParent = false;
};

// How a child ended.
struct Exit {
  int code = 0;    // exit status when exited normally
  int signal = 0;  // terminating signal, or 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 1" or "signal: killed".
  std::string String() const;
};

class Child {
 public:
  // Starts the program. The child gets an empty signal mask, default
  // dispositions for SIGPIPE, SIGINT and SIGTERM, and its own process group.
  static errs::Result<std::unique_ptr<Child>> Start(const Options& o);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Parent ends of the pipes asked for (-1 otherwise); owned by the Child.
  int StdinFd() const { return in_; }
  int StdoutFd() const { return out_; }
  int StderrFd() const { return err_; }
  void CloseStdin();
  void CloseStdout();

  // Signals the child's whole process group, unless it has been reaped.
  void Kill(int sig);
  // Non-blocking: the exit once the child has ended, else nullopt.
  std::optional<Exit> TryWait();
  // Blocks until the child ends.
  Exit Wait();
  // Blocks at most timeout (real time); nullopt if still running then.
  std::optional<Exit> WaitFor(std::chrono::milliseconds timeout);

 private:
  Child() = default;
  void reaped(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<Exit> exit_;
};

// The first executable file called name in the directories of PATH (or name
// itself when it contains a slash); "" when there is none.
std::string LookPath(std::string_view name);

// The process environment as "KEY=value" entries.
std::vector<std::string> Environ();

}  // namespace velmora::proc
