// Runs a program as a child process with its standard output and error
// captured, for tests that exercise the real binary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testsupport {

class Child {
 public:
  // env replaces the whole environment; cwd is the child's working directory.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return pid_ > 0; }
  void Signal(int sig);
  // Waits until standard error contains needle; false when the child ended or
  // the time-out passed first.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  // The exit status, or nullopt when the child is still running after the
  // time-out (it is then killed). A child killed by a signal gives 128 + sig.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout();
  std::string Stderr();

 private:
  void pump(int fd, std::string* into);

  int pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool errClosed_ = false;
  std::thread outThread_, errThread_;
};

// Runs to completion (at most timeout) and returns (status, stdout, stderr).
struct Finished {
  std::optional<int> status;
  std::string out, err;
};
Finished RunToEnd(const std::string& path, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& cwd,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velmora::testsupport
