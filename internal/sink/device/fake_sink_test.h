// Test doubles for the device package: a scriptable sink, a backend that
// makes them, and a logger that keeps its lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/sink/device/device.h"
#include "internal/sink/device/registry.h"

namespace velmora::sink::device::testing {

// A capability only FakeSink has, to see Query reach through wrappers.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual std::string Name() = 0;
};

class FakeSink final : public Sink,
                       public Probe,
                       public DelayReporter,
                       public Flusher,
                       public StatsReporter {
 public:
  explicit FakeSink(std::string name) : name_(std::move(name)) {}

  errs::Status Write(std::span<const uint8_t>) override {
    entered++;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    writes++;
    if (failWrites || std::exchange(broken_, false))
      return errs::Fail(errs::Error("fake: write failed"));
    return {};
  }
  errs::Status Close() override {
    closing = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !holdClose_; });
    closed = true;
    return {};
  }
  std::string Name() override { return name_; }
  std::optional<int64_t> Delay() override { return 5'000'000; }
  // With breakOnFlush, a flush makes a held write fail, as a device whose
  // queue is dropped under a write does.
  void Flush() override {
    flushes++;
    if (!breakOnFlush) return;
    std::lock_guard lock(mu_);
    broken_ = hold_;
    hold_ = false;
    cv_.notify_all();
  }
  device::DeviceStats DeviceStats() override {
    device::DeviceStats st;
    st.Kind = "fake";
    st.FramesWritten = static_cast<uint64_t>(writes.load());
    return st;
  }

  // While held, writes block (to stage races with the writer mid-write).
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      hold_ = on;
    }
    cv_.notify_all();
  }

  // While held, Close blocks.
  void HoldClose(bool on) {
    {
      std::lock_guard lock(mu_);
      holdClose_ = on;
    }
    cv_.notify_all();
  }

  std::atomic<bool> failWrites{false};
  std::atomic<bool> breakOnFlush{false};
  std::atomic<bool> closing{false};
  std::atomic<int> entered{0};  // writes begun, held or not
  std::atomic<int> writes{0};
  std::atomic<int> flushes{0};
  std::atomic<bool> closed{false};

 private:
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool holdClose_ = false;
  bool broken_ = false;
};

// A backend whose factory makes FakeSinks named after their argument.
struct FakeBackend {
  std::atomic<bool> openFails{false};
  std::atomic<bool> writesFail{false};
  std::atomic<int> opens{0};
  std::mutex mu;
  std::vector<std::string> args;
  std::shared_ptr<FakeSink> last;

  Factory factory() {
    return [this](const std::string& arg, logging::Logger) -> errs::Result<std::shared_ptr<Sink>> {
      opens++;
      std::unique_lock lock(mu);
      gate.wait(lock, [&] { return !holdOpens; });
      args.push_back(arg);
      if (openFails) return errs::Fail(errs::Error("fake: cannot open " + arg));
      last = std::make_shared<FakeSink>(arg);
      last->failWrites = writesFail.load();
      return last;
    };
  }
  std::shared_ptr<FakeSink> Last() {
    std::lock_guard lock(mu);
    return last;
  }
  // While held, opens block (a busy device).
  void HoldOpens(bool on) {
    {
      std::lock_guard lock(mu);
      holdOpens = on;
    }
    gate.notify_all();
  }
  std::condition_variable gate;
  bool holdOpens = false;
};

// Keeps every log line; safe to use from several threads.
class LogCapture {
 public:
  logging::Logger Logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_ += line;
    });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Count(std::string_view needle) {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1))
      n++;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace velmora::sink::device::testing
