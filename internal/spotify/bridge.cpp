#include "internal/spotify/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <span>
#include <vector>

#include "internal/spotify/control.h"

namespace velmora::spotify {

using timebase::kMillisecond;
using timebase::kSecond;

namespace {

constexpr int64_t kRetryNs = 1 * kSecond;
constexpr int64_t kHandshakeTimeoutNs = 45 * kSecond;
constexpr int64_t kCommandTimeoutNs = 5 * kSecond;
constexpr int64_t kRestartMinNs = 1 * kSecond;
constexpr int64_t kRestartMaxNs = 60 * kSecond;
constexpr int64_t kStableRunNs = 60 * kSecond;
constexpr size_t kFifoChunk = 8192;

std::chrono::nanoseconds ns(int64_t v) {
  return std::chrono::nanoseconds(v);
}

// mkdir -p with mode for every directory it creates.
errs::Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return errs::Fail(errs::Sys("mkdir", path, ENOENT));
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return errs::Fail(errs::Sys("mkdir", part, e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

void signalFd(int fd) {
  uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

// The in-process pipe between the pump and one attached reader: a small
// ring whose Write waits for room, so a slow reader slows the pump, the
// FIFO and finally the program. Either side may close it from any thread.
class streamPipe {
 public:
  static constexpr size_t kCap = 16384;

  streamPipe() : buf_(kCap) {}

  // Copies all of data in; false once either end is closed (the rest is
  // dropped).
  bool Write(std::span<const uint8_t> data) {
    std::unique_lock lk(mu_);
    size_t off = 0;
    while (off < data.size()) {
      cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || len_ < kCap; });
      if (readClosed_ || writeClosed_) return false;
      size_t n = std::min(data.size() - off, kCap - len_);
      size_t tail = (head_ + len_) % kCap;
      size_t first = std::min(n, kCap - tail);
      std::memcpy(buf_.data() + tail, data.data() + off, first);
      std::memcpy(buf_.data(), data.data() + off + first, n - first);
      len_ += n;
      off += n;
      cv_.notify_all();
    }
    return true;
  }

  // 0 at end of stream: the writer closed and everything was read, or the
  // reader itself closed.
  size_t Read(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || len_ > 0; });
    if (readClosed_ || len_ == 0) return 0;
    size_t n = std::min(out.size(), len_);
    size_t first = std::min(n, kCap - head_);
    std::memcpy(out.data(), buf_.data() + head_, first);
    std::memcpy(out.data() + first, buf_.data(), n - first);
    head_ = (head_ + n) % kCap;
    len_ -= n;
    cv_.notify_all();
    return n;
  }

  void CloseWrite() {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0, len_ = 0;
  bool readClosed_ = false, writeClosed_ = false;
};

}  // namespace

// Shared with the readers, which may outlive the bridge.
struct Bridge::Slot {
  std::mutex mu;
  std::shared_ptr<streamPipe> active;
  bool closed = false;
};

namespace {

class sourceReader final : public audio::ClosableReader {
 public:
  sourceReader(std::shared_ptr<streamPipe> pipe, std::shared_ptr<Bridge::Slot> slot)
      : pipe_(std::move(pipe)), slot_(std::move(slot)) {}
  ~sourceReader() override { Close(); }

  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return pipe_->Read(buf); }

  void Close() override {
    {
      std::lock_guard lk(slot_->mu);
      if (slot_->active == pipe_) slot_->active.reset();
    }
    pipe_->CloseRead();
    pipe_->CloseWrite();
  }

 private:
  std::shared_ptr<streamPipe> pipe_;
  std::shared_ptr<Bridge::Slot> slot_;
};

}  // namespace

int64_t restartDelayNs(int64_t prevDelayNs, int64_t ranNs) {
  if (prevDelayNs <= 0 || ranNs >= kStableRunNs) return kRestartMinNs;
  return std::min(prevDelayNs * 2, kRestartMaxNs);
}

errs::Result<std::unique_ptr<Device>> New(Config cfg) {
  auto b = Bridge::Create(std::move(cfg));
  if (!b) return errs::Fail(b.error());
  return std::unique_ptr<Device>(std::move(*b));
}

Bridge::Bridge(Config cfg)
    : cfg_(std::move(cfg)),
      time_(cfg_.Time),
      fifo_(cfg_.StateDir + "/spotify.fifo"),
      log_(cfg_.Log.With({"comp", "spotify"})),
      slot_(std::make_shared<Slot>()) {
  if (!time_) {
    ownTime_ = std::make_unique<timebase::RealTime>();
    time_ = ownTime_.get();
  }
  if (cfg_.APIPort == 0) cfg_.APIPort = kDefaultAPIPort;
}

errs::Result<std::unique_ptr<Bridge>> Bridge::Create(Config cfg) {
  if (auto st = mkdirAll(cfg.StateDir, 0700); !st)
    return errs::Fail(errs::Wrapf(st.error(), "spotify: state dir: {}", st.error()));
  std::unique_ptr<Bridge> b(new Bridge(std::move(cfg)));
  (void)::unlink(b->fifo_.c_str());  // a failure shows in mkfifo's
  if (::mkfifo(b->fifo_.c_str(), 0600) != 0) {
    auto cause = errs::Sys("mkfifo", b->fifo_, errno);
    return errs::Fail(errs::Wrapf(cause, "spotify: {}", cause));
  }
  b->stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  b->closeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (b->stopFd_ < 0 || b->closeFd_ < 0) {
    auto cause = errs::Sys("eventfd", "", errno);
    ::unlink(b->fifo_.c_str());
    return errs::Fail(errs::Wrapf(cause, "spotify: {}", cause));
  }
  return b;
}

Bridge::~Bridge() {
  Close();
  for (int fd : {stopFd_, closeFd_})
    if (fd >= 0) ::close(fd);
}

errs::Status Bridge::Run(std::stop_token stop) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errs::Fail(errs::Error("spotify: bridge closed"));
    if (started_) return errs::Fail(errs::Error("spotify: already running"));
  }
  std::string configDir = cfg_.StateDir + "/go-librespot";
  if (auto st = mkdirAll(configDir, 0700); !st)
    return errs::Fail(errs::Wrapf(st.error(), "spotify: config dir: {}", st.error()));

  proc::Options opts;
  opts.path = cfg_.BinPath;
  opts.args = {"--config_dir", configDir,
               "-c",           "device_name=" + cfg_.DeviceName,
               "-c",           "server.enabled=true",
               "-c",           "server.address=127.0.0.1",
               "-c",           "server.port=" + std::to_string(cfg_.APIPort),
               "-c",           "audio_backend=pipe",
               "-c",           "audio_output_pipe=" + fifo_,
               "-c",           "audio_output_pipe_format=s16le"};
  // Our own HOME and XDG_CONFIG_HOME give way to the state directory: the
  // program must find its credentials there, whichever entry it reads.
  std::vector<std::string> env;
  for (auto& e : proc::Environ())
    if (!e.starts_with("HOME=") && !e.starts_with("XDG_CONFIG_HOME=")) env.push_back(std::move(e));
  env.push_back("HOME=" + cfg_.StateDir);
  env.push_back("XDG_CONFIG_HOME=" + cfg_.StateDir);
  opts.env = std::move(env);
  opts.out = proc::Stream::Null;
  opts.err = proc::Stream::Inherit;
  // Killed with the node, even by SIGKILL: an orphan would keep the device
  // in the app and its port taken. The supervisor starts every run, since
  // the kernel ties this to the thread that started the child.
  opts.dieWithParent = true;

  std::promise<errs::Status> first;
  auto firstStarted = first.get_future();
  std::jthread supervisor([this, opts = std::move(opts), p = std::move(first)]() mutable {
    supervise(std::move(opts), p);
  });
  if (auto st = firstStarted.get(); !st)
    return errs::Fail(errs::Wrapf(st.error(), "spotify: start go-librespot: {}", st.error()));

  log_.Info("spotify bridge started", {{"bin", cfg_.BinPath},
                                       {"name", cfg_.DeviceName},
                                       {"apiPort", cfg_.APIPort},
                                       {"fifo", fifo_}});
  {
    // A bridge closed meanwhile has asked the supervisor to stop: it kills
    // and reaps the program, and is joined on return, outside the lock.
    std::lock_guard lk(mu_);
    if (closed_) return errs::Fail(errs::Error("spotify: bridge closed"));
    started_ = true;
    supervisor_ = std::move(supervisor);
    pump_ = std::jthread([this] { pump(); });
    events_ = std::jthread([this] { events(); });
  }
  // Outside mu_: a token already stopped runs the callback right here.
  std::lock_guard cb(stopCbMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
  }
  onStop_.emplace(stop, [this] {
    stop_.request_stop();
    signalFd(stopFd_);
    std::lock_guard lk(mu_);
    interruptSocket(connFd_);
  });
  return {};
}

bool Bridge::sleepUntil(int64_t deadlineNs) {
  return time_->SleepUntil(deadlineNs, stop_.get_token());
}

void Bridge::supervise(proc::Options opts, std::promise<errs::Status>& started) {
  std::unique_ptr<proc::Child> child;
  if (auto c = proc::Child::Start(opts); c) {
    child = std::move(*c);
    started.set_value({});
  } else {
    started.set_value(errs::Fail(c.error()));
    return;
  }
  // Waits for the child's exit, or returns nullopt when the bridge stops.
  auto waitExit = [this](proc::Child& c) -> std::optional<proc::Exit> {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, c.Pid(), 0));
    std::optional<proc::Exit> exit;
    while (!stop_.stop_requested()) {
      // Without pidfds (old kernels) the exit is polled ten times a second.
      pollfd p[2] = {{stopFd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int n = ::poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 100);
      if (n < 0 && errno != EINTR) break;
      if (pidfd >= 0 && (p[1].revents & POLLIN) == 0) continue;
      if ((exit = c.TryWait())) break;
    }
    if (pidfd >= 0) ::close(pidfd);
    return exit;
  };

  int64_t delay = 0;
  for (;;) {
    int64_t startedAt = time_->Now();
    auto exit = waitExit(*child);
    if (!exit) {
      child->Kill(SIGKILL);
      child->Wait();
      return;
    }
    // The run's audio ends with it: what it left in the FIFO may end inside
    // a frame, and the next run starts on a frame boundary, so carrying on
    // would shift every later sample. Nobody listens until the next attach
    // (the next "playing"), so the pump drops the rest meanwhile.
    {
      std::lock_guard lk(slot_->mu);
      if (slot_->active) slot_->active->CloseWrite();
      slot_->active.reset();
    }
    delay = restartDelayNs(delay, time_->Now() - startedAt);
    log_.Warn("spotify program exited", {{"status", exit->String()}, {"restartIn", ns(delay)}});
    child.reset();
    for (;;) {
      if (!sleepUntil(time_->Now() + delay)) return;
      auto next = proc::Child::Start(opts);
      if (next) {
        child = std::move(*next);
        log_.Info("spotify program restarted", {{"pid", child->Pid()}});
        break;
      }
      delay = restartDelayNs(delay, 0);
      log_.Warn("spotify restart failed", {{"err", next.error()}, {"restartIn", ns(delay)}});
    }
  }
}

void Bridge::pump() {
  // Read-write: opening does not wait for the program, and the read side
  // never sees end-of-file when the program closes or restarts.
  int fd = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    log_.Warn("spotify fifo open failed", {{"err", errs::Sys("open", fifo_, errno)}});
    return;
  }
  std::array<uint8_t, kFifoChunk> buf;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {closeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    std::shared_ptr<streamPipe> pipe;
    {
      std::lock_guard lk(slot_->mu);
      pipe = slot_->active;
    }
    if (!pipe) continue;  // nobody listens: the program is never held up
    if (!pipe->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)))) {
      std::lock_guard lk(slot_->mu);
      if (slot_->active == pipe) slot_->active.reset();
    }
  }
  ::close(fd);
}

void Bridge::events() {
  auto token = stop_.get_token();
  while (!token.stop_requested()) {
    bool connected = false;
    size_t handled = 0;
    int64_t connectedAt = 0;
    {
      EventStream es;
      auto fd = es.Open();
      if (fd) {
        {
          std::lock_guard lk(mu_);
          if (token.stop_requested()) break;
          connFd_ = *fd;
        }
        SocketDeadline handshake(*time_, kHandshakeTimeoutNs, *fd);
        auto st = es.Connect(cfg_.APIPort);
        handshake.Disarm();
        connected = st.has_value();
        if (!connected) log_.Debug("spotify events connect failed", {{"err", st.error()}});
      } else {
        log_.Debug("spotify events connect failed", {{"err", fd.error()}});
      }
      if (connected) {
        connectedAt = time_->Now();
        log_.Debug("spotify events connected");
        for (;;) {
          auto m = es.Read(kMaxEventBytes);
          if (!m) {
            log_.Debug("spotify events disconnected", {{"err", m.error()}});
            break;
          }
          if (m->dropped) {
            log_.Debug("spotify event dropped", {{"err", "spotify: event: too large"}});
            continue;
          }
          handleEvent(m->text);
          handled++;
        }
      }
      std::lock_guard lk(mu_);
      connFd_ = -1;
    }
    // Only a stream that lasted reconnects at once (events sent meanwhile
    // would be lost): a program that accepts, sends an event and drops, over
    // and over, must not make this a busy loop that plays on every turn.
    const bool lasted = connected && handled > 0 && time_->Now() - connectedAt >= kRetryNs;
    if (!lasted && !sleepUntil(time_->Now() + kRetryNs)) break;
  }
}

void Bridge::handleEvent(std::string_view msg) {
  auto ev = decodeEvent(msg);
  if (!ev) {
    log_.Debug("spotify event dropped", {{"err", ev.error()}});
    return;
  }
  int64_t now = time_->Now();
  if (!ev->name.empty()) {
    {
      std::lock_guard lk(mu_);
      meta_ = TrackMetadata{.Title = ev->name,
                            .Artist = ev->artist,
                            .Album = ev->album,
                            .ArtURL = ev->coverURL,
                            .DurationSec = static_cast<int>(ev->durationMs / 1000),
                            .HasArt = !ev->coverURL.empty()};
      metaOK_ = true;
    }
    if (cfg_.OnMetadata) cfg_.OnMetadata();
  }
  if (ev->positionMs) {
    std::lock_guard lk(mu_);
    posMs_ = static_cast<double>(*ev->positionMs);
    posAt_ = now;
    posValid_ = true;
  }
  if (ev->type == "playing") {
    setPlaying(true, now);
    log_.Info("spotify playing", {{"track", ev->name}, {"artist", ev->artist}});
    if (cfg_.OnPlay) cfg_.OnPlay();
  } else if (ev->type == "paused" || ev->type == "stopped" || ev->type == "inactive") {
    setPlaying(false, now);
    log_.Info("spotify stop", {{"event", ev->type}});
    if (cfg_.OnStop) cfg_.OnStop();
  } else if (ev->type == "metadata") {
    log_.Debug("spotify metadata", {{"track", ev->name}, {"artist", ev->artist}});
  } else {
    log_.Debug("spotify event", {{"type", ev->type}});
  }
}

void Bridge::setPlaying(bool playing, int64_t now) {
  std::lock_guard lk(mu_);
  if (posValid_ && posPlay_ != playing) {
    if (posPlay_) posMs_ += static_cast<double>((now - posAt_) / kMillisecond);
    posAt_ = now;
  }
  posPlay_ = playing;
}

std::optional<double> Bridge::Position() {
  int64_t now = time_->Now();
  std::lock_guard lk(mu_);
  if (!posValid_) return std::nullopt;
  double ms = posMs_;
  if (posPlay_) ms += static_cast<double>((now - posAt_) / kMillisecond);
  return std::max(ms, 0.0) / 1000;
}

std::optional<TrackMetadata> Bridge::Latest() {
  std::lock_guard lk(mu_);
  if (!metaOK_) return std::nullopt;
  return meta_;
}

errs::Result<std::unique_ptr<audio::ClosableReader>> Bridge::Attach() {
  auto pipe = std::make_shared<streamPipe>();
  {
    std::lock_guard lk(slot_->mu);
    if (slot_->closed) return errs::Fail(errs::Error("spotify: bridge closed"));
    if (slot_->active) slot_->active->CloseWrite();
    slot_->active = pipe;
  }
  return std::make_unique<sourceReader>(std::move(pipe), slot_);
}

errs::Status Bridge::PlayerCommand(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
  if (!plain)
    return errs::Fail(errs::Errorf("spotify: player {}: invalid command", errs::Quote(name)));
  auto status = postEmpty(cfg_.APIPort, "/player/" + name, *time_, kCommandTimeoutNs);
  if (!status)
    return errs::Fail(errs::Wrapf(status.error(), "spotify: player {}: {}", name, status.error()));
  if (*status != 200)
    return errs::Fail(errs::Errorf("spotify: player {}: status {}", name, *status));
  return {};
}

void Bridge::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    stop_.request_stop();
    signalFd(stopFd_);
    signalFd(closeFd_);
    {
      std::lock_guard lk(mu_);
      interruptSocket(connFd_);
    }
    {
      std::lock_guard lk(slot_->mu);
      slot_->closed = true;
      if (slot_->active) slot_->active->CloseWrite();
      slot_->active.reset();
    }
    {
      std::lock_guard cb(stopCbMu_);
      onStop_.reset();
    }
    for (auto* t : {&supervisor_, &pump_, &events_})
      if (t->joinable()) t->join();
    ::unlink(fifo_.c_str());
  });
}

}  // namespace velmora::spotify
