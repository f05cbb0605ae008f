#include "internal/audio/input.h"

#include <signal.h>

#include <cctype>
#include <mutex>

#include "internal/audio/file.h"
#include "internal/audio/live.h"
#include "internal/proc/proc.h"

namespace velmora::audio {

std::string findCaptureBinary() {
  for (const char* name : {"pw-record", "arecord"}) {
    if (std::string p = proc::LookPath(name); !p.empty()) return p;
  }
  return "";
}

std::vector<std::string> captureArgs(std::string_view toolPath, std::string_view device) {
  std::vector<std::string> a;
  if (baseName(toolPath) == "arecord") {
    a = {"-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw"};
    if (!device.empty()) a.insert(a.end(), {"-D", std::string(device)});
  } else {
    a = {"--rate", "48000", "--channels", "2", "--format", "s16"};
    if (!device.empty()) a.insert(a.end(), {"--target", std::string(device)});
  }
  a.push_back("-");
  return a;
}

namespace {

// The running tool: its pipe feeds the reader; killing it (on close or when
// the caller's token is cancelled) ends the reads.
struct captureProc {
  std::mutex mu;
  std::unique_ptr<proc::Child> child;
  bool reaped = false;

  void kill() {
    std::lock_guard lock(mu);
    if (!reaped) child->Kill(SIGKILL);
  }
  void wait() {
    std::lock_guard lock(mu);
    if (!reaped) child->Wait();
    reaped = true;
  }
};

class inputSource final : public Source {
 public:
  inputSource(std::shared_ptr<captureProc> p, std::unique_ptr<FdReader> r, std::stop_token ctx)
      : proc_(std::move(p)),
        reader_(std::move(r)),
        onCancel_(std::move(ctx), [pr = proc_] { pr->kill(); }) {}
  ~inputSource() override { Close(); }

  void start(timebase::TimeSource& time) {
    auto fr = newFramer(std::make_unique<rawS16Source>(*reader_, 48000));
    live_ = newLiveReader(
        std::move(fr), [pr = proc_] { pr->kill(); }, [pr = proc_] { pr->wait(); }, time);
  }

  errs::Status ReadFrame(std::span<uint8_t> buf) override { return live_->ReadFrame(buf); }
  bool Live() const override { return true; }
  errs::Status Close() override { return live_ ? live_->Close() : errs::Status{}; }

 private:
  std::shared_ptr<captureProc> proc_;
  std::unique_ptr<FdReader> reader_;
  std::stop_callback<std::function<void()>> onCancel_;
  std::unique_ptr<liveReader> live_;
};

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

errs::Result<SourcePtr> openInputWith(std::stop_token ctx, const std::string& uri,
                                      timebase::TimeSource& time, const logging::Logger& log) {
  std::string device;
  if (size_t c = uri.find(':'); c != std::string::npos) device = trim(uri.substr(c + 1));
  const errs::Error kind(ErrCannotOpen);
  const std::string bin = findCaptureBinary();
  if (bin.empty())
    return errs::Fail(errs::Wrapf(kind, "{}: no capture backend (pw-record/arecord)", kind));
  proc::Options o;
  o.path = bin;
  o.args = captureArgs(bin, device);
  o.out = proc::Stream::Pipe;
  o.err = proc::Stream::Null;
  auto child = proc::Child::Start(o);
  if (!child) return errs::Fail(errs::Wrapf(kind, "{}: capture start: {}", kind, child.error()));
  if ((*child)->StdoutFd() < 0)
    return errs::Fail(errs::Wrapf(kind, "{}: capture stdout: no pipe", kind));
  log.Debug("capture started", {{"comp", "audio"}, {"bin", bin}});
  auto p = std::make_shared<captureProc>();
  p->child = std::move(*child);
  auto reader = std::make_unique<FdReader>(p->child->StdoutFd());
  auto src = std::make_unique<inputSource>(p, std::move(reader), std::move(ctx));
  src->start(time);
  return SourcePtr(std::move(src));
}

errs::Result<SourcePtr> openInput(std::stop_token ctx, const std::string& uri, const std::string&) {
  return openInputWith(std::move(ctx), uri, Time(), Log());
}

}  // namespace velmora::audio
