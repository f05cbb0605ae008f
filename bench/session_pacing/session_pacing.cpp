// How punctually a playback session releases its frames on the real clock,
// for a PCM and an Opus session of a WAV file released into a real source
// server on loopback, against a bare loop that only sleeps to the same
// 20 ms deadlines:
//   session_pacing.<bare|pcm|opus>.jitter_{p50,p99,max}  µs from a tick's
//                                  deadline to the release (the bare loop:
//                                  to its wake-up)
//   session_pacing.<pcm|opus>.ticks_skipped  ticks the pacer let go after a
//                                  late one (the session then runs behind)
//   session_pacing.<bare|pcm|opus>.cpu_per_audio_min    CPU s per min of audio
//   session_pacing.<pcm|opus>.p99_vs_bare               ratio of the p99s
// --seconds=N sets each case's length (default 60).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/audio/opus.h"
#include "internal/group/engine.h"
#include "internal/netx/netx.h"
#include "internal/source/server.h"

using namespace velmora;

namespace {

// One tick is 20 ms, so a case of N seconds expects N × 50 releases, and summarise counts each
// release as 0.02 s of audio.
constexpr int64_t kTick = 20 * timebase::kMillisecond;

// Opens an IPv4 loopback socket of the given type; the port stays zero from the value-initialised
// address, so the kernel picks a free one. Stream sockets are also put into listening with a
// backlog of 16.
netx::Socket bound(int type) {
  netx::Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.Fd(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(s.Fd(), 16);
  return s;
}

// Sums user and system CPU time for the whole process, so work on the server's and engine's
// threads counts too; callers take differences across an interval.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A 48 kHz stereo 16-bit WAV of a slowly swept tone, so Opus has real work.
void writeWav(const std::string& path, int seconds) {
  // Each frame holds two 16-bit samples, so 62 seconds gives 2,976,000 frames and 11,904,000 data
  // bytes.
  const uint32_t frames = static_cast<uint32_t>(seconds) * 48000;
  const uint32_t bytes = frames * 4;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  // The RIFF size covers the 36 header bytes after this field plus the sample data.
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  // The fmt chunk: 16 bytes long, format 1 (integer PCM), 2 channels, 48000 Hz, 192000 bytes per
  // second, 4-byte frames, 16 bits per sample.
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(bytes);
  std::vector<int16_t> buf;
  buf.reserve(2 * 48000);
  double phase = 0;
  for (uint32_t i = 0; i < frames; i++) {
    // The frequency climbs from 220 Hz to 880 Hz over each 480000 frames (10 s) and then drops
    // back to 220 Hz. Phase is accumulated rather than recomputed, so the waveform stays
    // continuous across each change in frequency.
    phase += 2 * M_PI * (220.0 + 660.0 * (i % 480000) / 480000.0) / 48000.0;
    const auto v = static_cast<int16_t>(8000 * std::sin(phase));
    buf.push_back(v);
    // The right channel is the left one inverted.
    buf.push_back(static_cast<int16_t>(-v));
    // The buffer is flushed whenever it reaches its reserved capacity of at least one second;
    // clear keeps that capacity for the next round.
    if (buf.size() == buf.capacity()) {
      f.write(reinterpret_cast<const char*>(buf.data()),
              static_cast<std::streamsize>(buf.size() * 2));
      buf.clear();
    }
  }
  // Writes whatever samples are left after the last full buffer.
  f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 2));
}

// Jitter values in µs, CPU seconds per minute of audio, and ticks skipped.
struct figures {
  double p50, p99, max, cpuPerMin;
  int64_t skipped;
};

// lagNs[k]: how long after its deadline release k happened.
figures summarise(std::vector<int64_t> lagNs, int64_t skipped, double cpu) {
  // lagNs is taken by value, so sorting does not touch the caller's vector.
  std::sort(lagNs.begin(), lagNs.end());
  // Index floor(p × size), clamped to the last element. For example, 3000 lags at p = 0.99 read
  // index 2970.
  auto pct = [&](double p) {
    const auto i =
        std::min(lagNs.size() - 1, static_cast<size_t>(p * static_cast<double>(lagNs.size())));
    return static_cast<double>(lagNs[i]) / 1e3;
  };
  // Every recorded release stands for one 20 ms tick, so 3000 releases equal one minute of audio.
  const double audioMin = static_cast<double>(lagNs.size()) * 0.02 / 60;
  // After the sort, the last element is the largest lag.
  return {pct(0.50), pct(0.99), static_cast<double>(lagNs.back()) / 1e3, cpu / audioMin, skipped};
}

void print(const char* name, const figures& f) {
  std::printf("session_pacing.%s.jitter_p50 %.1f us\n", name, f.p50);
  std::printf("session_pacing.%s.jitter_p99 %.1f us\n", name, f.p99);
  std::printf("session_pacing.%s.jitter_max %.1f us\n", name, f.max);
  std::printf("session_pacing.%s.cpu_per_audio_min %.4f s\n", name, f.cpuPerMin);
  // The bare loop has no pacer to skip ticks, so it prints no ticks_skipped line.
  if (std::strcmp(name, "bare") != 0)
    std::printf("session_pacing.%s.ticks_skipped %lld ticks\n", name,
                static_cast<long long>(f.skipped));
  std::fflush(stdout);
}

// Deadlines advance by exactly one tick from the first reading of Now. A late wake-up therefore
// does not push later deadlines back, and each lag is measured against the planned deadline.
figures bare(timebase::TimeSource& time, int seconds) {
  const size_t n = static_cast<size_t>(seconds) * 50;
  std::vector<int64_t> lag;
  lag.reserve(n);
  const double cpu0 = cpuSeconds();
  int64_t next = time.Now();
  // No stop is ever requested on this source, so only the deadline ends each sleep.
  std::stop_source never;
  for (size_t k = 0; k < n; k++) {
    time.SleepUntil(next, never.get_token());
    lag.push_back(time.Now() - next);
    next += kTick;
  }
  return summarise(std::move(lag), 0, cpuSeconds() - cpu0);
}

// The real clock, noting the deadline each thread last slept to: on the
// session task, the tick whose frame it is about to release.
thread_local int64_t lastDeadline = 0;
// Passes every call to the real clock. SleepUntil first stores the deadline in the calling
// thread's lastDeadline, so a later ReleaseFrame on that same thread can read the tick it was
// paced to.
struct tracingTime : timebase::TimeSource {
  timebase::RealTime& real;
  explicit tracingTime(timebase::RealTime& r) : real(r) {}
  int64_t Now() override { return real.Now(); }
  bool SleepUntil(int64_t deadlineNs, std::stop_token stop) override {
    lastDeadline = deadlineNs;
    return real.SleepUntil(deadlineNs, stop);
  }
  std::unique_ptr<timebase::Timer> AfterFunc(int64_t delayNs, std::function<void()> fn) override {
    return real.AfterFunc(delayNs, std::move(fn));
  }
};

// The real server, with each release's lag behind its tick noted on the way
// in.
struct timedServer : group::SourceServer {
  source::Server& srv;
  timebase::TimeSource& time;
  std::vector<int64_t> lag;
  int64_t prevDeadline = 0;
  int64_t skipped = 0;
  timedServer(source::Server& s, timebase::TimeSource& t, size_t n) : srv(s), time(t) {
    lag.reserve(n);
  }
  void StartSession(uint32_t gen, stream::Transport tr, int bufferMs) override {
    srv.StartSession(gen, tr, bufferMs);
  }
  // Only the first n releases, the reserved capacity, are measured; later ones are still
  // forwarded. The skip count is the gap to the previous deadline in ticks, minus one: deadlines
  // 60 ms apart add 2. A prevDeadline of zero marks the first release, which adds nothing.
  uint64_t ReleaseFrame(int64_t pts, std::span<const uint8_t> p) override {
    if (lag.size() < lag.capacity()) {
      lag.push_back(time.Now() - lastDeadline);
      if (prevDeadline != 0) skipped += (lastDeadline - prevDeadline) / kTick - 1;
      prevDeadline = lastDeadline;
    }
    return srv.ReleaseFrame(pts, p);
  }
  void StopSession() override { srv.StopSession(); }
  void Reconfig() override { srv.Reconfig(); }
  // Copies the real server's counters field by field into the contract type.
  contracts::SourceStats Stats() override {
    auto s = srv.Stats();
    return {s.Clients, s.Connects, s.Restarts, s.Primes, s.Released, s.Parity};
  }
};

// A fixed cluster with one node, which is its own group's master and sole member and offers opus
// and pcm. Subscribe returns an empty callable, and the setters ignore what they are given.
struct oneNodeCluster : group::Cluster {
  id::ID self = id::New();
  id::ID Self() override { return self; }
  cluster::Snapshot Snapshot() override {
    cluster::Snapshot s;
    cluster::NodeView n;
    n.ID = self;
    n.Capabilities.Codecs = {"opus", "pcm"};
    s.Nodes.push_back(n);
    cluster::GroupView g;
    g.ID = g.Master = self;
    g.Members = {self};
    s.Groups.push_back(g);
    return s;
  }
  std::function<void()> Subscribe(std::function<void()>) override { return {}; }
  void SetPlayback(const id::ID&, const contracts::Playback&) override {}
  void SetGroupSettings(const id::ID&, const contracts::GroupSettings&) override {}
  void SetFollowing(const id::ID&) override {}
};

// Opens URIs relative to dir with a token that is never stopped; Probe reports no metadata.
struct fileMedia : group::MediaFactory {
  std::string dir;
  errs::Result<audio::SourcePtr> Open(const std::string& uri) override {
    return audio::Open(std::stop_token{}, uri, dir);
  }
  std::optional<group::TrackMetadata> Probe(const std::string&) override { return std::nullopt; }
};

struct opusEnc : group::OpusEncoder {
  std::unique_ptr<audio::OpusEncoder> e;
  errs::Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> f) override {
    return e->Encode(f);
  }
  errs::Status Close() override { return e->Close(); }
};

struct opusFactory : group::OpusFactory {
  errs::Result<std::unique_ptr<group::OpusEncoder>> NewEncoder() override {
    auto e = audio::NewOpusEncoder();
    // A failure to create the encoder is passed through as this call's error.
    if (!e) return errs::Fail(e.error());
    auto w = std::make_unique<opusEnc>();
    w->e = std::move(*e);
    return w;
  }
};

// Runs one real session. A loopback server wrapped in timedServer is driven by an engine with a
// one-node cluster and file media, and Opus is wired in only for the opus case. Returns nullopt if
// the settings are refused, Play fails, or fewer than half of the expected releases were recorded.
std::optional<figures> session(timebase::RealTime& real, const std::string& dir, bool opus,
                               int seconds) {
  const size_t n = static_cast<size_t>(seconds) * 50;
  tracingTime time(real);
  auto udp = bound(SOCK_DGRAM), tcp = bound(SOCK_STREAM);
  source::Server srv(id::ID{}, udp.Fd(), tcp.Fd(), time, logging::Logger::Discard(), nullptr);
  srv.Run();
  timedServer timed(srv, time, n);
  oneNodeCluster clus;
  fileMedia media;
  media.dir = dir;
  opusFactory of;
  group::Params p;
  p.Cluster = &clus;
  p.Media = &media;
  p.Opus = opus ? &of : nullptr;
  p.Source = &timed;
  p.Caps.Codecs = {"opus", "pcm"};
  p.Log = logging::Logger::Discard();
  p.Time = &time;
  group::Engine eng(std::move(p));
  // A refusal of the codec and UDP transport ends the case without figures.
  if (!eng.SetSettings(opus ? "opus" : "pcm", "udp", 300)) return std::nullopt;
  // CPU time is taken from just before Play, so setting up the server and engine is left out.
  const double cpu0 = cpuSeconds();
  if (auto st = eng.Play("tone.wav"); !st) {
    std::fprintf(stderr, "session_pacing: play: %s\n", st.error().Text().c_str());
    return std::nullopt;
  }
  std::stop_source never;
  // Waits one tick beyond the case length so the last expected release has its chance to arrive.
  time.SleepUntil(time.Now() + static_cast<int64_t>(seconds) * timebase::kSecond + kTick,
                  never.get_token());
  const double cpu = cpuSeconds() - cpu0;
  // The engine is closed first because it releases frames into the server through timed.
  eng.Close();
  srv.Close();
  if (timed.lag.size() < n / 2) return std::nullopt;
  return summarise(std::move(timed.lag), timed.skipped, cpu);
}

}  // namespace

// A non-numeric --seconds makes atoi return 0, which is then rejected as non-positive.
int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "session_pacing: --seconds wants a positive whole number\n");
    return 2;
  }
  // The process ID keeps concurrent runs from sharing a directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("session_pacing." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The file is two seconds longer than each case, so playback does not reach its end inside the
  // measured window.
  writeWav((dir / "tone.wav").string(), seconds + 2);

  timebase::RealTime time;
  const auto b = bare(time, seconds);
  print("bare", b);
  int rc = 0;
  // A failed case sets exit code 1 but does not stop the other case from running.
  for (bool opus : {false, true}) {
    const char* name = opus ? "opus" : "pcm";
    if (opus && !audio::OpusAvailable()) {
      std::printf("session_pacing.opus.skipped 1 bool\n");
      continue;
    }
    auto f = session(time, dir.string(), opus, seconds);
    if (!f) {
      std::fprintf(stderr, "session_pacing: the %s session did not run\n", name);
      rc = 1;
      continue;
    }
    print(name, *f);
    // The bare p99 is floored at 1 µs, so a near-zero baseline cannot inflate the ratio or divide
    // by zero.
    std::printf("session_pacing.%s.p99_vs_bare %.2f ratio\n", name, f->p99 / std::max(b.p99, 1.0));
  }
  // Removes the WAV file and its directory.
  std::filesystem::remove_all(dir);
  return rc;
}
