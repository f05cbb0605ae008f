// Building a snapshot from a document and encoding it as JSON, as the
// WebSocket hub does on every change, for documents of N nodes (a quarter of
// them following another node, each with a playback record, settings and
// two addresses):
//   snapshot.n<N>.build <µs per snapshot> us
//   snapshot.n<N>.encode <µs per JSON text> us
//   snapshot.n<N>.bytes <JSON text size> bytes
//   snapshot.n<N>.copy <µs to copy the document> us   (the floor: every snapshot copies it)
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/cluster/snapshot.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kNow = 1'700'000'000;

id::ID idOf(int i) {
  id::ID x;
  for (int b = 0; b < 4; b++)
    x.bytes[b] = static_cast<uint8_t>(i >> (8 * (3 - b)));
  x.bytes[15] = 7;
  return x;
}

cluster::Document makeDoc(int n, cluster::LivenessTable& live) {
  cluster::Document d;
  for (int i = 0; i < n; i++) {
    cluster::NodeRecord r;
    r.ID = idOf(i);
    r.Name = "Room " + std::to_string(i);
    r.Volume = 0.5;
    r.Addrs = {"192.168.1." + std::to_string(i % 250) + "/24",
               "fd00::" + std::to_string(i) + "/64"};
    r.HTTPPort = 8080;
    r.Caps = {.Playback = true,
              .Codecs = {"pcm", "opus"},
              .Backends = {"alsa", "file"},
              .Sources = {"file", "http"},
              .Formats = {"mp3", "flac", "wav"}};
    if (i % 4 == 3) r.Following = idOf(i - 3);
    r.Observed[idOf((i + 1) % n)] = {"192.168.1.1", kNow - 10};
    r.Version = 3;
    r.UpdatedAt = kNow - 20;
    d.Nodes[r.ID] = r;
    d.Playback[r.ID] = {
        .State = "playing",
        .URI = "file:album/track.flac",
        .StartedUnix = kNow,
        .PositionSec = 12.5,
        .Codec = "opus",
        .Transport = "udp",
        .Source = {},
        .Metadata = contracts::TrackMetadata{"Title", "Artist", "Album", "", 240, true},
        .QueueLen = 12,
        .QueueRev = 4,
        .Seekable = true,
        .Version = 8,
        .UpdatedAt = kNow,
        .Writer = r.ID};
    d.Settings[r.ID] = {"opus", "udp", 300, 1, kNow, r.ID};
    live.alive[r.ID] = true;
    live.seen[r.ID] = kNow - 30;
  }
  return d;
}

template <class Fn>
double perCallUs(int iters, Fn&& fn) {
  auto t0 = Clock::now();
  for (int i = 0; i < iters; i++)
    fn();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / iters;
}

}  // namespace

int main() {
  for (int n : {10, 100, 1000}) {
    cluster::LivenessTable live;
    cluster::Document d = makeDoc(n, live);
    const int iters = n >= 1000 ? 30 : 300;
    size_t sink = 0;
    double copy = perCallUs(iters, [&] { sink += d.clone().Nodes.size(); });
    double build = perCallUs(iters, [&] {
      sink += cluster::buildSnapshot(d.clone(), live, kNow, idOf(0)).Groups.size();
    });
    cluster::Snapshot s = cluster::buildSnapshot(d, live, kNow, idOf(0));
    std::string text;
    double encode = perCallUs(iters, [&] { text = cluster::toJSON(s).dump(); });
    std::printf("snapshot.n%d.build %.1f us\n", n, build);
    std::printf("snapshot.n%d.encode %.1f us\n", n, encode);
    std::printf("snapshot.n%d.bytes %zu bytes\n", n, text.size());
    std::printf("snapshot.n%d.copy %.1f us\n", n, copy);
    if (sink == 0) std::printf("unexpected\n");
  }
}
