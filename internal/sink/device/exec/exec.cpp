/*
 * Plays frames through an external player tool started as a child process, writing each frame into
 * the tool's stdin. The tool is either the first one from a fixed list found on PATH or one named
 * by the caller; a named tool is never restarted. mu_ guards the shared state: the current pipe,
 * the child, closed_, flushing_ and a flush counter. Write copies the pipe pointer under the lock
 * and writes outside it, so Flush, Interrupt and Close can end or replace the tool meanwhile. A
 * failed write then checks those fields to tell a stop it caused from a dying tool, and otherwise
 * respawns the tool at most once a second.
 */
#include "internal/sink/device/exec/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace velmora::sink::device::exec {

namespace {

constexpr int64_t kRespawnEveryNs = timebase::kSecond;
const errs::Kind ErrClosed{"exec: closed"};

errs::Error playerDown(const std::string& tool) {
  return errs::Errorf("exec: {} player down", tool);
}

}  // namespace

// List order is preference, so the first tool found on PATH wins. Every entry asks for raw 48 kHz
// stereo 16-bit input with a 40 ms buffer.
const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools{
      {"pw-play",
       {"--raw", "--rate", "48000", "--channels", "2", "--format", "s16", "--latency=40ms", "-"},
       kToolBufferNs},
      {"pw-cat",
       {"-p", "--raw", "--rate", "48000", "--channels", "2", "--format", "s16", "--latency=40ms",
        "-"},
       kToolBufferNs},
      {"aplay",
       {"-q", "-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw", "--buffer-time=40000", "-"},
       kToolBufferNs},
      {"paplay",
       {"--raw", "--rate=48000", "--channels=2", "--format=s16le", "--latency-msec=40"},
       kToolBufferNs},
  };
  return tools;
}

std::optional<FoundTool> lookExecTool() {
  for (const auto& t : Tools()) {
    std::string path = proc::LookPath(t.name);
    if (!path.empty()) return FoundTool{t.name, t.args, path, t.bufferNs};
  }
  return std::nullopt;
}

// A name outside the list is never looked up on PATH and gives nullopt.
std::optional<FoundTool> lookExecToolNamed(const std::string& name) {
  for (const auto& t : Tools()) {
    if (t.name != name) continue;
    std::string path = proc::LookPath(t.name);
    if (path.empty()) return std::nullopt;
    return FoundTool{t.name, t.args, path, t.bufferNs};
  }
  return std::nullopt;
}

bool available() {
  return lookExecTool().has_value();
}

// Gives one candidate per tool found on PATH, in list order.
std::vector<Candidate> candidates() {
  std::vector<Candidate> out;
  for (const auto& t : Tools())
    if (!proc::LookPath(t.name).empty()) out.push_back(Candidate::Make("exec", t.name));
  return out;
}

// An unset or empty HOME is replaced by TMPDIR, or by /tmp when TMPDIR is unset or empty too.
std::vector<std::string> childEnv() {
  std::vector<std::string> env = proc::Environ();
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    // An empty HOME= entry would shadow the one appended.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("HOME="); });
    const char* tmp = std::getenv("TMPDIR");
    env.push_back(std::string("HOME=") + (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"));
  }
  return env;
}

// Closing this descriptor is the end of input the tool sees, which happens once every writer has
// released its shared copy.
ToolSink::Pipe::~Pipe() {
  ::close(fd);
}

ToolSink::ToolSink(FoundTool tool, bool noRespawn, const logging::Logger& log,
                   timebase::TimeSource& now)
    : toolPath_(std::move(tool.path)),
      toolName_(std::move(tool.name)),
      toolArgs_(std::move(tool.args)),
      toolBufferNs_(tool.bufferNs),
      noRespawn_(noRespawn),
      log_(log),
      now_(now) {}

ToolSink::~ToolSink() = default;

errs::Result<std::shared_ptr<ToolSink>> Open(const std::string& name, const logging::Logger& log,
                                             timebase::TimeSource& now) {
  // An empty name picks the first tool on PATH. Naming a tool also sets noRespawn.
  std::optional<FoundTool> tool = name.empty() ? lookExecTool() : lookExecToolNamed(name);
  if (!tool) {
    if (!name.empty()) {
      return errs::Fail(
          errs::Errorf("exec backend: tool {} not available on $PATH", errs::Quote(name)));
    }
    return errs::Fail(errs::Error("exec backend: no player tool on $PATH"));
  }
  std::shared_ptr<ToolSink> s(new ToolSink(std::move(*tool), !name.empty(), log, now));
  // spawnLocked expects mu_ to be held.
  std::lock_guard lock(s->mu_);
  auto st = s->spawnLocked();
  if (!st) return errs::Fail(st.error());
  return s;
}

errs::Status ToolSink::spawnLocked() {
  proc::Options o;
  o.path = toolPath_;
  o.args = toolArgs_;
  o.env = childEnv();
  o.in = proc::Stream::Pipe;
  auto c = proc::Child::Start(o);
  if (!c) {
    return errs::Fail(errs::Wrapf(c.error(), "exec backend: start {}: {}", toolName_, c.error()));
  }
  // Our own descriptor for the pipe, so that writers in flight can keep it
  // open after the child is gone.
  int fd = ::fcntl((*c)->StdinFd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    auto err = errs::Sys("dup", "", errno);
    (*c)->Kill(SIGKILL);
    (*c)->Wait();
    return errs::Fail(errs::Wrapf(err, "exec backend: stdin pipe: {}", err));
  }
  (*c)->CloseStdin();
  // A pipe of one page instead of the default 64 KiB (341 ms of audio that
  // no one would account for): the latency is then small and known.
  const int size = ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
  // F_SETPIPE_SZ returns the size actually set. If it fails, the current size is asked for
  // instead, and a second failure stores -1, which ConfiguredLatencyNs treats as 0.
  pipeBytes_.store(size > 0 ? size : ::fcntl(fd, F_GETPIPE_SZ));
  cmd_ = std::move(*c);
  in_ = std::make_shared<Pipe>(fd);
  log_.Info("exec backend started", {{"tool", toolName_}});
  return {};
}

// Returns 0 or the failing errno. Partial writes continue from the offset reached, and EINTR
// retries the call.
int ToolSink::writeAll(const Pipe& p, std::span<const uint8_t> frame) {
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::write(p.fd, frame.data() + off, frame.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

errs::Status ToolSink::Write(std::span<const uint8_t> frame) {
  if (frame.size() != kFrameBytes) {
    return errs::Fail(errs::Errorf("exec: frame {} bytes, want {}", frame.size(), kFrameBytes));
  }
  std::shared_ptr<Pipe> p;
  uint64_t flushes;
  {
    std::lock_guard lock(mu_);
    p = in_;
    flushes = flushes_;
    // During a flush there is briefly no pipe. The frame goes with the dropped audio and counts as
    // success.
    if (!p && flushing_) return {};
  }
  if (p && writeAll(*p, frame) == 0) {
    framesWritten_++;
    return {};
  }
  p.reset();
  {
    std::lock_guard lock(mu_);
    // A changed flush count means a flush began and ended during this write. Either way the
    // failure came from this sink's own stop, not from the tool.
    if (flushing_ || flushes_ != flushes) return {};
    // Our own close ended the tool under this write: no failure of the tool.
    if (closed_) return errs::Fail(ErrClosed);
  }
  // A named tool is not restarted, so its failure is reported at once.
  if (noRespawn_) {
    writeErrors_++;
    return errs::Fail(playerDown(toolName_));
  }
  // On a fresh tool the same frame is tried once more.
  p = respawn();
  if (!p) {
    writeErrors_++;
    return errs::Fail(errs::Error("exec: player down"));
  }
  if (int e = writeAll(*p, frame); e != 0) {
    writeErrors_++;
    return errs::Fail(errs::Wrap(errs::Sys("write", "", e), "exec"));
  }
  framesWritten_++;
  return {};
}

std::shared_ptr<ToolSink::Pipe> ToolSink::respawn() {
  std::lock_guard lock(mu_);
  if (closed_ || flushing_) return nullptr;
  int64_t now = now_.Now();
  // lastSpawn_ is set only here, so the first respawn is always allowed. For example, after a
  // respawn at 10.0 s a failure at 10.6 s gets null and "player down", while one at 11.0 s
  // respawns.
  if (lastSpawn_ && now - *lastSpawn_ < kRespawnEveryNs) return nullptr;
  lastSpawn_ = now;
  in_.reset();
  if (cmd_) {
    cmd_->Kill(SIGKILL);
    cmd_->Wait();
    cmd_.reset();
  }
  // Each respawn is reported as an underrun in DeviceStats.
  respawns_++;
  log_.Warn("exec backend player died; respawning", {{"tool", toolName_}});
  if (auto st = spawnLocked(); !st) {
    log_.Warn("exec backend respawn failed", {{"err", st.error()}});
    // After a failed spawn no pipe is left, so later writes fail until the one-second gap allows
    // another try.
    in_.reset();
    cmd_.reset();
    return nullptr;
  }
  return in_;
}

// With flush set, it returns false and does nothing when the sink is closed or already flushing.
// Interrupt passes false and always stops whatever tool is running.
bool ToolSink::stopTool(bool flush) {
  std::shared_ptr<Pipe> p;
  std::unique_ptr<proc::Child> c;
  {
    std::lock_guard lock(mu_);
    if (flush) {
      if (closed_ || flushing_) return false;
      flushing_ = true;
      flushes_++;
    }
    p = std::move(in_);
    c = std::move(cmd_);
  }
  // The kill and the wait for the tool run outside the lock, so that a
  // writer is never held up behind them.
  p.reset();
  if (c) {
    c->Kill(SIGKILL);
    c->Wait();
  }
  return true;
}

void ToolSink::Flush() {
  if (!stopTool(true)) return;
  std::lock_guard lock(mu_);
  // A Close that ran during the stop leaves the tool down rather than restarting it.
  flushing_ = false;
  if (closed_) return;
  if (auto st = spawnLocked(); !st) {
    log_.Warn("exec backend respawn after flush failed", {{"err", st.error()}});
    in_.reset();
    cmd_.reset();
  }
}

// Nothing is restarted here; the next Write finds no pipe and takes the respawn path.
void ToolSink::Interrupt() {
  (void)stopTool(false);
}

errs::Status ToolSink::Close() {
  errs::Status result;
  // Only the first Close acts; every later call returns success.
  std::call_once(once_, [&] {
    std::shared_ptr<Pipe> p;
    std::unique_ptr<proc::Child> c;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      p = std::move(in_);
      c = std::move(cmd_);
    }
    // End of input: the tool plays what it holds and exits.
    p.reset();
    if (!c) return;
    // The tool gets one second after end of input to play what it holds. A non-zero exit becomes
    // the error, while a timeout is killed and still counts as success.
    if (auto e = c->WaitFor(std::chrono::seconds(1))) {
      if (!e->Success()) result = errs::Fail(errs::Error(e->String()));
      return;
    }
    c->Kill(SIGKILL);
    c->Wait();
  });
  return result;
}

int64_t ToolSink::ConfiguredLatencyNs() {
  const int pipe = std::max(0, pipeBytes_.load());
  // Tool buffer plus the pipe contents as time. Multiplying by a second before dividing keeps the
  // integer division precise.
  return toolBufferNs_ + static_cast<int64_t>(pipe) * timebase::kSecond / kBytesPerSecond;
}

DeviceStats ToolSink::DeviceStats() {
  device::DeviceStats st;
  st.Kind = "exec";
  st.FramesWritten = framesWritten_;
  st.WriteErrors = writeErrors_;
  st.Underruns = respawns_;
  return st;
}

// Returns 0 when no tool is running.
int ToolSink::ToolPid() {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

}  // namespace velmora::sink::device::exec
