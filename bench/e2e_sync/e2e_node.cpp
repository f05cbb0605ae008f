// One side of the audio path as its own process, for end-to-end measurement:
//
//   e2e_node master [--stream-port P] [--source-port S] --uri URI [--media DIR]
//            [--codec pcm|opus] [--transport udp|tcp] [--buffer-ms 300]
//            [--wait-clients N] [--settle-ms W] [--seconds D]
//   e2e_node player --clock HOST:P --source HOST:S [--transport udp|tcp]
//            [--buffer-ms 300] [--ppm X] [--latency-ms 40] [--click-log FILE]
//            [--clock-ppm Y] [--output card|tool] [--dump FILE] [--seconds D]
//
// The master runs a clock server on its stream socket and a source server on
// its source socket, and releases one canonical frame of URI every 20 ms with
// presentation time start + n × 20 ms (start = its clock + 50 ms). Once its
// sockets are bound it prints "stream_port P" and "source_port S" (ports left
// out or 0 are picked by the system, so that a caller never races another
// program for a port it chose). A player
// follows the master's clock, subscribes, decodes and plays through the real
// playout into a virtual sound card with its own crystal. Both print
// "key value" lines on standard output when they end (after D seconds, at the
// end of a file source, or on SIGTERM/SIGINT).
//
// --clock-ppm runs the player's own time base Y ppm fast against the system's
// (every clock reading of the follower, the playout and the client), as a
// computer with another crystal would. --output tool plays through the tool
// backend's "aplay" (the stand-in on PATH) instead of the card; the card's
// crystal and click log are then passed to the tool in its environment.
#include <pthread.h>
#include <sys/resource.h>
#include <csignal>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e_sync/vcard.h"
#include "cmd/velmora/deliver.h"
#include "internal/audio/opus.h"
#include "internal/audio/source.h"
#include "internal/clock/clock.h"
#include "internal/id/id.h"
#include "internal/netx/netx.h"
#include "internal/sink/device/exec/exec.h"
#include "internal/sink/sink.h"
#include "internal/source/server.h"
#include "internal/stream/client.h"
#include "internal/stream/mux.h"

namespace {

using namespace velmora;
constexpr int64_t kMs = timebase::kMillisecond;

std::atomic<bool> gStop{false};
void onSignal(int) {
  gStop = true;
}

struct Args {
  std::string role;
  std::map<std::string, std::string> kv;
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  double num(const std::string& k, double def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::atof(it->second.c_str());
  }
};

Args parse(int argc, char** argv) {
  Args a;
  if (argc > 1) a.role = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) == 0) k = k.substr(2);
    a.kv[k] = argv[i + 1];
  }
  return a;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_node: %s\n", what.c_str());
  std::exit(1);
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double rssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

logging::Logger makeLog(const Args& a) {
  // E2E_LOG (a level) overrides --log for every node of a run.
  const char* env = std::getenv("E2E_LOG");
  return logging::Logger(logging::ParseLevel(env ? env : a.get("log", "warn")),
                         logging::StderrWriter());
}

// Sleeps for ms, a step at a time so that a signal ends it early.
void sleepUnlessStopped(timebase::TimeSource& time, int64_t ms) {
  const int64_t until = time.Now() + ms * kMs;
  while (!gStop && time.Now() < until) {
    time.SleepUntil(std::min(until, time.Now() + 50 * kMs), {});
  }
}

int runMaster(const Args& a) {
  timebase::RealTime time;
  const logging::Logger log = makeLog(a);
  auto streamSock = netx::BindTCPUDP("127.0.0.1", static_cast<int>(a.num("stream-port", 0)), 1);
  if (!streamSock) die(streamSock.error().Text());
  auto sourceSock = netx::BindTCPUDP("127.0.0.1", static_cast<int>(a.num("source-port", 0)), 1);
  if (!sourceSock) die(sourceSock.error().Text());
  std::printf("stream_port %d\nsource_port %d\n", streamSock->udp.LocalPort(),
              sourceSock->udp.LocalPort());
  std::fflush(stdout);

  stream::Mux mux(std::move(streamSock->udp), time, log);
  clock::Server clockServer(mux, time, log);
  clockServer.Start();
  mux.Run();
  source::Server server(id::New(), sourceSock->udp.Fd(), sourceSock->tcp.Fd(), time, log, nullptr);
  server.Run();

  std::stop_source ctx;
  auto src = audio::Open(ctx.get_token(), a.get("uri", "calib:click?hz=2"), a.get("media", "."));
  if (!src) die(src.error().Text());
  std::unique_ptr<audio::OpusEncoder> enc;
  const bool opus = a.get("codec", "pcm") == "opus";
  if (opus) {
    auto e = audio::NewOpusEncoder();
    if (!e) die(e.error().Text());
    enc = std::move(*e);
  }
  const stream::Transport tr = stream::ParseTransport(a.get("transport", "udp"));
  const int bufferMs = static_cast<int>(a.num("buffer-ms", 300));

  // Players subscribe before the session starts, so that none misses a frame.
  const int waitClients = static_cast<int>(a.num("wait-clients", 0));
  const int64_t waitUntil = time.Now() + 20 * timebase::kSecond;
  while (!gStop && server.Stats().Clients < waitClients && time.Now() < waitUntil) {
    time.SleepUntil(time.Now() + 10 * kMs, {});
  }
  // --settle-ms: then wait that long before the first frame. A player that
  // has had no frame 500 ms after subscribing repeats its hello, asking to
  // be caught up; one that comes while frames flow starts a catch-up, whose
  // frames come without parity. Waiting out the repeats keeps a test's
  // losses repairable.
  sleepUnlessStopped(time, static_cast<int64_t>(a.num("settle-ms", 0)));
  server.StartSession(1, tr, bufferMs);

  const int64_t seconds = static_cast<int64_t>(a.num("seconds", 10));
  const int64_t t0 = time.Now();
  const int64_t start = t0 + 50 * kMs;  // master time of frame 0
  std::vector<uint8_t> frame(audio::kFrameBytes);
  uint64_t released = 0;
  const double cpu0 = cpuSeconds();
  for (int64_t n = 0; !gStop; n++) {
    const int64_t at = t0 + n * 20 * kMs;
    if (at - t0 >= seconds * timebase::kSecond) break;
    time.SleepUntil(at, {});
    auto st = (*src)->ReadFrame(frame);
    if (!st) {
      if (!st.error().Is(audio::ErrEOF))
        std::fprintf(stderr, "read: %s\n", st.error().Text().c_str());
      break;
    }
    std::span<const uint8_t> payload = frame;
    if (enc) {
      auto packet = enc->Encode(frame);
      if (!packet) die(packet.error().Text());
      payload = *packet;
    }
    server.ReleaseFrame(start + n * 20 * kMs, payload);
    released++;
  }
  // Let the last frames play out before the session ends, unless told to
  // stop.
  sleepUnlessStopped(time, bufferMs + 200);
  const double cpu = cpuSeconds() - cpu0;
  server.StopSession();
  auto stats = server.Stats();
  std::printf(
      "released %llu\nparity %llu\nprimes %llu\nrestarts %llu\ncpu_s %.4f\nrss_mib "
      "%.2f\naudio_s %.3f\n",
      static_cast<unsigned long long>(released), static_cast<unsigned long long>(stats.Parity),
      static_cast<unsigned long long>(stats.Primes),
      static_cast<unsigned long long>(stats.Restarts), cpu, rssMiB(), released * 0.02);
  std::fflush(stdout);
  server.Close();
  mux.Close();
  return 0;
}

// The system clock as seen by a computer whose crystal is ppm off.
class SkewedTime final : public timebase::TimeSource {
 public:
  explicit SkewedTime(double ppm) : rate_(1 + ppm * 1e-6), base_(real_.Now()) {}
  int64_t Now() override { return toLocal(real_.Now()); }
  // The master's clock is the real one: what a player's estimate is scored against.
  int64_t Real() { return real_.Now(); }
  bool SleepUntil(int64_t deadlineNs, std::stop_token stop) override {
    return real_.SleepUntil(toReal(deadlineNs), stop);
  }
  std::unique_ptr<timebase::Timer> AfterFunc(int64_t delayNs, std::function<void()> fn) override {
    return real_.AfterFunc(static_cast<int64_t>(static_cast<double>(delayNs) / rate_),
                           std::move(fn));
  }

 private:
  int64_t toLocal(int64_t real) const {
    return base_ + static_cast<int64_t>(static_cast<double>(real - base_) * rate_);
  }
  int64_t toReal(int64_t local) const {
    return base_ + static_cast<int64_t>(std::ceil(static_cast<double>(local - base_) / rate_));
  }
  timebase::RealTime real_;
  const double rate_;
  const int64_t base_;
};

int runPlayer(const Args& a) {
  // SIGTERM and SIGINT are taken by the wait below, not by a handler: every
  // thread started from here inherits them blocked.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);
  SkewedTime time(a.num("clock-ppm", 0));
  const logging::Logger log = makeLog(a);
  auto clockEp = netx::Endpoint::Parse(a.get("clock"));
  auto sourceEp = netx::Endpoint::Parse(a.get("source"));
  if (!clockEp || !sourceEp) die("need --clock and --source HOST:PORT");
  auto sock = netx::BindTCPUDP("127.0.0.1", 0, 1);
  if (!sock) die(sock.error().Text());

  stream::Mux mux(std::move(sock->udp), time, log);
  clock::Follower follower(mux, time, log);
  follower.Start();
  mux.Run();
  follower.SetMaster(*clockEp, 1);

  std::shared_ptr<e2e::VirtualCard> card;
  std::shared_ptr<sink::device::Sink> out;
  if (a.get("output", "card") == "tool") {
    ::setenv("E2E_TOOL_PPM", a.get("ppm", "0").c_str(), 1);
    ::setenv("E2E_TOOL_CLICKS", a.get("click-log").c_str(), 1);
    auto tool = sink::device::exec::Open("aplay", log, time);
    if (!tool) die(tool.error().Text());
    out = *tool;
  } else {
    card = std::make_shared<e2e::VirtualCard>(
        a.num("ppm", 0), static_cast<int64_t>(a.num("latency-ms", 40)) * kMs, a.get("click-log"));
    out = card;
  }
  sink::PlayoutConfig cfg;
  cfg.Out = out;
  cfg.Clock = &follower;
  cfg.BufferMs = static_cast<int>(a.num("buffer-ms", 300));
  cfg.Volume = 1;
  cfg.Log = log;
  cfg.Now = &time;
  // E2E_COALESCE_MS overrides the player's coalescing interval, for
  // comparing intervals (0: a wake-up per datagram).
  const char* coalesceMs = std::getenv("E2E_COALESCE_MS");
  const int64_t coalesceNs = coalesceMs ? static_cast<int64_t>(std::atof(coalesceMs) * 1e6)
                                        : cmd::streamCoalesceNs(cfg.BufferMs);
  mux.SetCoalesce(coalesceNs);
  sink::Playout playout(std::move(cfg));

  // Every delivered payload, in delivery order, for bit-exact checks.
  std::FILE* dump = nullptr;
  if (!a.get("dump").empty()) dump = std::fopen(a.get("dump").c_str(), "wb");
  // The deadline of every frame that never came, one a line: clicks near
  // one are no measure of sync.
  std::FILE* lostLog = nullptr;
  if (!a.get("lost-log").empty()) lostLog = std::fopen(a.get("lost-log").c_str(), "w");
  const int64_t bufferNs = static_cast<int64_t>(a.num("buffer-ms", 300)) * kMs;
  uint32_t lastGen = 0;
  uint64_t lastSeq = 0;
  int64_t lastPTS = 0;
  bool haveLast = false;
  auto deliver = cmd::newDeliver(playout, nullptr, log);
  stream::Client client(
      mux, time,
      [&](const stream::Header& h, std::span<const uint8_t> payload) {
        if (dump) {
          uint64_t seq = h.Seq;
          uint32_t len = static_cast<uint32_t>(payload.size());
          std::fwrite(&seq, sizeof seq, 1, dump);
          std::fwrite(&len, sizeof len, 1, dump);
          std::fwrite(payload.data(), 1, payload.size(), dump);
        }
        if (lostLog) {
          if (haveLast && h.Gen == lastGen && h.Seq > lastSeq + 1 && h.Seq - lastSeq < 1000) {
            // On the machine's monotonic clock, as the click logs are: the
            // master's time base has an origin of its own.
            if (const auto masterNow = follower.MasterNow()) {
              const int64_t toSteady = e2e::SteadyNow() - *masterNow;
              for (uint64_t q = lastSeq + 1; q < h.Seq; q++) {
                const int64_t due =
                    lastPTS + static_cast<int64_t>(q - lastSeq) * 20 * kMs + bufferNs;
                std::fprintf(lostLog, "%lld\n", static_cast<long long>(due + toSteady));
              }
            }
          }
          if (!haveLast || h.Gen != lastGen || h.Seq > lastSeq) {
            lastGen = h.Gen;
            lastSeq = h.Seq;
            lastPTS = h.PTS;
            haveLast = true;
          }
        }
        deliver(h, payload);
      },
      nullptr, log);
  client.SetExpired([&](uint32_t gen, uint64_t seq, int64_t aheadNs) {
    return playout.Expired(gen, seq, aheadNs);
  });
  const double cpu0 = cpuSeconds();
  if (auto st = client.Subscribe(*sourceEp, 1, stream::ParseTransport(a.get("transport", "udp")));
      !st) {
    die(st.error().Text());
  }
  const int64_t until = time.Now() + static_cast<int64_t>(a.num("seconds", 10) * 1e9);
  // E2E_TRACE: twice a second, the clock estimate's error against the
  // master's true time and the servo's state, on standard error.
  const bool trace = std::getenv("E2E_TRACE") != nullptr;
  const int64_t t0 = time.Now();
  int64_t nextTrace = t0;
  // The run's own wait sleeps until its end, the next trace line or a
  // signal: waking every 20 ms to look would be counted as the player's CPU.
  while (!gStop && time.Now() < until) {
    const int64_t wake = trace ? std::min(until, nextTrace) : until;
    const int64_t ns = std::max<int64_t>(0, wake - time.Now());
    const timespec ts{static_cast<time_t>(ns / timebase::kSecond),
                      static_cast<long>(ns % timebase::kSecond)};
    if (sigtimedwait(&endSignals, nullptr, &ts) > 0) break;
    if (trace && time.Now() >= nextTrace) {
      nextTrace += 500 * kMs;
      const int64_t local = time.Now(), real = time.Real();
      const auto m = follower.LocalToMaster(local);
      const auto ps = playout.Stats();
      std::fprintf(stderr, "ptrace %s %.1f clkErrUs %.1f ratePPM %.1f phaseUs %.1f\n",
                   a.get("ppm", "0").c_str(), static_cast<double>(local - t0) / 1e9,
                   m ? static_cast<double>(*m - real) / 1e3 : NAN, ps.RatePPM,
                   static_cast<double>(ps.PhaseErrNs) / 1e3);
    }
  }
  const double cpu = cpuSeconds() - cpu0;
  auto c = client.Counters();
  auto ps = playout.Stats();
  client.Close();
  playout.Close();
  follower.Close();
  mux.Close();
  if (dump) std::fclose(dump);
  if (lostLog) std::fclose(lostLog);
  std::printf(
      "delivered %llu\nrecovered %llu\nlost %llu\nfec_parity %llu\nduplicate %llu\nrestarts "
      "%llu\nplayed %llu\nsilence %llu\nlate %llu\nunderruns %llu\ncpu_s %.4f\nrss_mib %.2f\n",
      static_cast<unsigned long long>(c.Delivered), static_cast<unsigned long long>(c.Recovered),
      static_cast<unsigned long long>(c.Lost), static_cast<unsigned long long>(c.FECParity),
      static_cast<unsigned long long>(c.Duplicate), static_cast<unsigned long long>(c.Restarts),
      static_cast<unsigned long long>(ps.Played), static_cast<unsigned long long>(ps.Silence),
      static_cast<unsigned long long>(ps.LateDrop),
      static_cast<unsigned long long>(card ? card->underruns() : 0), cpu, rssMiB());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  Args a = parse(argc, argv);
  if (a.role == "master") return runMaster(a);
  if (a.role == "player") return runPlayer(a);
  std::fprintf(stderr, "usage: e2e_node master|player [--key value]...\n");
  return 2;
}
