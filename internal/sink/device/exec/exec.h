// The "exec" backend: pipes raw PCM into an external player tool found on
// PATH, restarting the tool when it dies.
//
// Writing into a pipe whose reader died raises SIGPIPE: the process must
// ignore it (the daemon does), so that the write fails with EPIPE instead.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/proc/proc.h"
#include "internal/sink/device/device.h"
#include "internal/sink/device/registry.h"
#include "internal/timebase/timebase.h"

namespace velmora::sink::device::exec {

// The buffer each tool is asked to keep, through its own option.
inline constexpr int64_t kToolBufferNs = 40 * timebase::kMillisecond;
// The size asked of the pipe into the tool: one page, the smallest.
inline constexpr int kPipeBytes = 4096;
inline constexpr int64_t kBytesPerSecond = 48000 * 4;

struct Tool {
  std::string name;
  std::vector<std::string> args;
  int64_t bufferNs = 0;  // what args ask the tool to buffer
};

// The player tools in order of preference, with arguments for raw
// 48 kHz stereo S16LE on standard input.
const std::vector<Tool>& Tools();

struct FoundTool {
  std::string name;
  std::vector<std::string> args;
  std::string path;
  int64_t bufferNs = 0;
};

// The first tool of the table that PATH resolves.
std::optional<FoundTool> lookExecTool();
// The named tool, if it is in the table and PATH resolves it.
std::optional<FoundTool> lookExecToolNamed(const std::string& name);
bool available();
// One "exec(tool)" candidate per installed tool, in table order.
std::vector<Candidate> candidates();

// The environment for the tool: ours, with HOME set to TMPDIR (or /tmp) when
// it is missing, since the sound servers' clients need a home.
std::vector<std::string> childEnv();

// The tool reports no delay; its latency is the buffer it was asked for plus
// the pipe, which the playout primes for and which its servo treats as
// unknown beyond a constant.
class ToolSink final : public Sink,
                       public Flusher,
                       public Interrupter,
                       public StatsReporter,
                       public LatencyReporter {
 public:
  ~ToolSink() override;

  // A frame that a Flush drops while it is being written is not an error.
  errs::Status Write(std::span<const uint8_t> frame) override;
  // Restarts the tool: how its queued audio is dropped. Not a failure of the
  // tool, so not counted as one.
  void Flush() override;
  // Stops the tool, which makes a Write blocked in the pipe return.
  void Interrupt() override;
  // Ends the tool's input and waits up to 1 s for it to play out and exit.
  errs::Status Close() override;
  device::DeviceStats DeviceStats() override;
  int64_t ConfiguredLatencyNs() override;
  // The running tool's process id, 0 while none runs.
  int ToolPid();

 private:
  friend errs::Result<std::shared_ptr<ToolSink>> Open(const std::string&, const logging::Logger&,
                                                      timebase::TimeSource&);
  // The write end of the tool's standard input, shared with writers in
  // flight so that its descriptor is never closed under them.
  struct Pipe {
    int fd;
    ~Pipe();
  };
  ToolSink(FoundTool tool, bool noRespawn, const logging::Logger& log, timebase::TimeSource& now);
  errs::Status spawnLocked();
  std::shared_ptr<Pipe> respawn();
  // Kills and reaps the tool outside the lock; a flush marks itself under
  // way until it has started the next one. False when a flush is refused
  // (closed, or another under way).
  bool stopTool(bool flush);
  // 0, or the errno of the failed write.
  static int writeAll(const Pipe& p, std::span<const uint8_t> frame);

  const std::string toolPath_;
  const std::string toolName_;
  const std::vector<std::string> toolArgs_;
  const int64_t toolBufferNs_;
  std::atomic<int> pipeBytes_{0};
  const bool noRespawn_;
  logging::Logger log_;
  timebase::TimeSource& now_;
  std::once_flag once_;

  std::mutex mu_;
  std::unique_ptr<proc::Child> cmd_;
  std::shared_ptr<Pipe> in_;
  bool closed_ = false;
  // A write that sees flushes_ change (or a flush under way) lost its frame
  // to the flush, not to a failing tool.
  uint64_t flushes_ = 0;
  bool flushing_ = false;
  std::optional<int64_t> lastSpawn_;  // time of the last respawn

  std::atomic<uint64_t> framesWritten_{0};
  std::atomic<uint64_t> writeErrors_{0};
  std::atomic<uint64_t> respawns_{0};
};

// Opens the named tool without respawning, or with an empty name the first
// available tool with respawning.
errs::Result<std::shared_ptr<ToolSink>> Open(const std::string& name, const logging::Logger& log,
                                             timebase::TimeSource& now);

// Registers the "exec" factory, its availability test and its candidates.
void Register(Registry& reg);

}  // namespace velmora::sink::device::exec
