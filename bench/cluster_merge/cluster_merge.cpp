// The cost of whole-state exchange and the size of a delta, for documents of
// 10, 100 and 1000 nodes:
//   cluster.n<N>.state_bytes          the encoded LocalState
//   cluster.n<N>.encode_us            LocalState (clone under the lock, encode)
//   cluster.n<N>.merge_first_us       MergeRemoteState into a node that holds none of it
//   cluster.n<N>.merge_steady_us      the same state again: nothing changes
//   cluster.n<N>.parse_us             parsing the same bytes into JSON values only
//   cluster.n<N>.merge_steady_vs_parse  the steady merge as a multiple of the parse
//   cluster.n<N>.volume_delta_bytes   the gossip message of one volume change
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/cluster/cluster.h"

namespace {

using namespace velmora;
using namespace velmora::cluster;

id::ID idOf(int i) {
  id::ID v;
  v.bytes[0] = 0xaa;
  v.bytes[14] = static_cast<uint8_t>(i >> 8);
  v.bytes[15] = static_cast<uint8_t>(i);
  return v;
}

// A document as a cluster of n masters holds it: every node seen by up to 10
// others, one group name, playback state and settings record per master.
Document documentOf(int n, int64_t now) {
  Document d;
  for (int i = 0; i < n; i++) {
    NodeRecord r;
    r.ID = idOf(i);
    r.Name = "Room " + std::to_string(i);
    r.Volume = 0.5;
    r.OutputDevice = "hw:0";
    r.OutputDevices = {{"hw:0", "Built-in Audio Analog Stereo"}, {"hw:1", "USB Audio"}};
    r.OutputBackend = "alsa";
    r.Addrs = {"192.168.1." + std::to_string(i % 250) + "/24"};
    r.HTTPPort = 8080;
    r.StreamPort = 9090;
    r.SourcePort = 9200;
    r.GossipPort = 7946;
    r.Caps = {true, {"pcm", "opus"}, {"alsa", "null"}, {"file", "http", "input"}, {"mp3", "flac"}};
    for (int k = 1; k <= 10 && k < n; k++)
      r.Observed[idOf((i + k) % n)] = {"192.168.1." + std::to_string((i + k) % 250), now};
    r.AppVersion = "v0.31.1";
    r.Version = 12;
    r.UpdatedAt = now;
    d.Nodes[r.ID] = r;
    d.Groups[r.ID] = {"Group " + std::to_string(i), 2, now, r.ID};
    PlaybackRecord p;
    p.State = "playing";
    p.URI = "file:///music/album/track.flac";
    p.Codec = "opus";
    p.Transport = "udp";
    p.Metadata.emplace().Title = "Title";
    p.Version = 40;
    p.UpdatedAt = now;
    p.Writer = r.ID;
    d.Playback[r.ID] = p;
    d.Settings[r.ID] = {"opus", "udp", 300, 1, now, r.ID};
  }
  return d;
}

std::unique_ptr<Cluster> node(timebase::FakeTime& time) {
  Config cfg;
  cfg.Self.bytes[0] = 1;
  cfg.GossipPort = 7946;
  cfg.Time = &time;
  cfg.Log = logging::Logger::Discard();
  return std::move(*Cluster::New(std::move(cfg)));
}

template <class Fn>
double microsEach(int reps, Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; i++)
    fn();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / reps;
}

}  // namespace

int main() {
  timebase::FakeTime time(1'700'000'000 * timebase::kSecond);
  const int64_t now = time.Now() / timebase::kSecond;
  for (int n : {10, 100, 1000}) {
    const int reps = n >= 1000 ? 10 : n >= 100 ? 100 : 1000;
    const std::string state = encodeDocument(documentOf(n, now));
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(state.data()), state.size());

    auto holder = node(time);
    holder->MergeRemoteState(bytes, false);
    size_t localBytes = 0;
    const double encode = microsEach(reps, [&] { localBytes = holder->LocalState(false).size(); });

    std::vector<std::unique_ptr<Cluster>> fresh;
    for (int i = 0; i < reps; i++)
      fresh.push_back(node(time));
    int next = 0;
    const double first = microsEach(reps, [&] { fresh[next++]->MergeRemoteState(bytes, false); });
    const double steady = microsEach(reps, [&] { holder->MergeRemoteState(bytes, false); });
    const double parse = microsEach(reps, [&] { (void)parseBounded(bytes); });
    if (holder->CloneDocument().Nodes.size() != static_cast<size_t>(n) + 1) return 1;

    // The own record as the holder gossips it: it has seen every other
    // member, as the gossip layer reports each one's join.
    for (int i = 0; i < n; i++)
      holder->Observe(idOf(i), "192.168.1." + std::to_string(i % 250));
    while (!holder->GetBroadcasts(0, 1 << 20).empty()) {
    }
    holder->SetVolume(0.75);
    auto msgs = holder->GetBroadcasts(0, 1 << 20);
    if (msgs.size() != 1) return 1;

    std::printf("cluster.n%d.state_bytes %zu bytes\n", n, localBytes);
    std::printf("cluster.n%d.encode_us %.1f us\n", n, encode);
    std::printf("cluster.n%d.merge_first_us %.1f us\n", n, first);
    std::printf("cluster.n%d.merge_steady_us %.1f us\n", n, steady);
    std::printf("cluster.n%d.parse_us %.1f us\n", n, parse);
    std::printf("cluster.n%d.merge_steady_vs_parse %.2f ratio\n", n, steady / parse);
    std::printf("cluster.n%d.volume_delta_bytes %zu bytes\n", n, msgs[0].size());
  }
  return 0;
}
