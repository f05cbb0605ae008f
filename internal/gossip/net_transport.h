// The real network under the gossip layer: one UDP socket for datagrams and
// one TCP listener for whole-state exchange, on the same port. Streams carry
// one request and one response, each a 4-byte big-endian length and a body
// of at most MaxStreamBytes. Incoming streams are served by a few threads at
// once, each stream within one deadline of the stream time-out, so a peer
// that stalls or dribbles holds one of them for at most that and the others
// go on serving; outgoing exchanges run on one worker thread from a bounded
// queue, each within its own deadline.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/gossip/transport.h"
#include "internal/logging/logging.h"
#include "internal/netx/netx.h"

namespace velmora::gossip {

class NetTransport final : public Transport {
 public:
  struct Options {
    std::string BindAddr = "0.0.0.0";
    int BindPort = 7946;  // 0 picks a free port for both protocols
    std::string AdvertiseAddr;
    int AdvertisePort = 0;
    size_t MaxStreamBytes = 8 << 20;
    int64_t StreamTimeoutNs = 10'000'000'000;
    size_t MaxQueuedExchanges = 32;
    // Incoming streams served at the same time; more wait in the backlog.
    int MaxConcurrentStreams = 4;
    logging::Logger Log = logging::Logger::Discard();
  };

  static errs::Result<std::unique_ptr<NetTransport>> New(Options opt);
  ~NetTransport() override;

  netx::Endpoint LocalEndpoint() const override { return advertised_; }
  void Start(PacketHandler onPacket, StreamHandler onStream) override;
  void SendPacket(const netx::Endpoint& to, std::vector<uint8_t> data) override;
  void Exchange(const netx::Endpoint& to, std::vector<uint8_t> request, int64_t timeoutNs,
                ExchangeDone done) override;
  void Close() override;

 private:
  struct Job {
    netx::Endpoint to;
    std::vector<uint8_t> request;
    int64_t timeoutNs;
    ExchangeDone done;
  };

  NetTransport(Options opt, netx::TCPUDP socks, netx::Endpoint advertised);
  // False once Close has been called.
  bool waitReadable(int fd);
  void udpLoop();
  void tcpLoop(size_t slot);
  void workerLoop();
  void serve(int fd, const netx::Endpoint& from);
  // Records the stream in progress (-1: none); false once closed.
  bool track(int& slot, int fd);
  errs::Result<std::vector<uint8_t>> exchangeNow(const Job& j);

  Options opt_;
  netx::TCPUDP socks_;
  netx::Endpoint advertised_;
  int wake_ = -1;  // eventfd that ends the polling loops
  PacketHandler onPacket_;
  StreamHandler onStream_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  bool started_ = false;
  // Streams in progress; Close shuts them down so that a stalled peer does
  // not hold Close for a whole stream time-out.
  std::vector<int> serving_;  // one slot per serving thread
  int exchanging_ = -1;
  std::thread udp_, worker_;
  std::vector<std::thread> servers_;
};

}  // namespace velmora::gossip
