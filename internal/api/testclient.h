// A small HTTP and WebSocket client over plain sockets for the tests, so
// that no test file needs the HTTP library. Every wait is bounded (10 s by
// default) on the condition itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::api::testing {

inline constexpr int kWaitMs = 10'000;

struct HTTPResult {
  int status = 0;  // 0: no answer (the connection was closed or timed out)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One TCP connection to 127.0.0.1:port.
class Conn {
 public:
  // rcvbuf > 0 sets the receive buffer before connecting: a slow reader.
  explicit Conn(int port, int rcvbuf = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data);
  // Reads one response (Content-Length or until EOF).
  HTTPResult readResponse(int waitMs = kWaitMs);
  // True when the peer closed the connection within waitMs.
  bool closedByPeer(int waitMs = kWaitMs);
  // Exactly n bytes, or fewer when the connection ends or the wait runs out.
  std::string readN(size_t n, int waitMs = kWaitMs);
  int fd() const { return fd_; }
  // Ends the sending side, as a client does once a closing handshake is over.
  void closeWrite();

 private:
  bool fill(int waitMs);  // reads more into buf_; false at EOF or time-out
  // Drops n bytes from the front of the unread data.
  void consume(size_t n);
  std::string_view unread() const { return std::string_view(buf_).substr(pos_); }

  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;  // start of the unread data in buf_
  bool eof_ = false;
};

// One request on a fresh connection (Connection: close).
HTTPResult request(int port, const std::string& method, const std::string& path,
                   const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {
                       {"Content-Type", "application/json"}});

// A WebSocket client: the handshake, text and control frames, masked as a
// client must.
class WSClient {
 public:
  // Connects and upgrades; status() is 101 on success, else the refusal's.
  explicit WSClient(int port, const std::string& origin = "", const std::string& host = "",
                    int rcvbuf = 0);
  int status() const { return status_; }
  struct Frame {
    int opcode = -1;  // -1: none (closed or timed out)
    bool fin = true;
    std::string payload;
  };
  Frame read(int waitMs = kWaitMs);
  // The next text message (its fragments joined), answering pings; nullopt
  // when none came.
  std::optional<std::string> readText(int waitMs = kWaitMs);
  bool sendFrame(int opcode, std::string_view payload);
  Conn& conn() { return conn_; }

 private:
  Conn conn_;
  int status_ = 0;
};

}  // namespace velmora::api::testing
