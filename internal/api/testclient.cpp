/*
 * Drives the server over raw loopback sockets for tests. Conn keeps received bytes in buf_, with
 * pos_ marking where the unread data starts. fill polls once and appends, consume advances the
 * cursor, and readN, readResponse and closedByPeer refill until their condition holds or a
 * deadline taken at entry passes. WSClient sends its upgrade in the constructor and parses frames
 * from that same buffer, so bytes arriving right behind the 101 head are kept.
 */
#include "internal/api/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

namespace velmora::api::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Conn::Conn(int port, int rcvbuf) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, so ok() turns false and fill returns false at once.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::closeWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Conn::send(std::string_view data) {
  while (!data.empty()) {
    // send may write only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return rather than a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Conn::consume(size_t n) {
  pos_ += n;
  // Compacted only now and then: erasing the front for every frame would
  // make reading a large message quadratic.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ > buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

bool Conn::fill(int waitMs) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // eof_ is sticky and set only here; a poll time-out above returns false with eof_ still unset.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string Conn::readN(size_t n, int waitMs) {
  // One deadline covers every fill, and whatever arrived is returned and consumed, whether or not
  // it is short.
  int64_t end = nowMs() + waitMs;
  while (unread().size() < n) {
    int64_t left = end - nowMs();
    if (left <= 0 || !fill(static_cast<int>(left))) break;
  }
  size_t k = std::min(n, unread().size());
  std::string out(unread().substr(0, k));
  consume(k);
  return out;
}

bool Conn::closedByPeer(int waitMs) {
  int64_t end = nowMs() + waitMs;
  while (!eof_) {
    int64_t left = end - nowMs();
    if (left <= 0) return false;
    fill(static_cast<int>(left));
  }
  return true;
}

HTTPResult Conn::readResponse(int waitMs) {
  HTTPResult r;
  int64_t end = nowMs() + waitMs;
  size_t hdrEnd;
  while ((hdrEnd = unread().find("\r\n\r\n")) == std::string::npos) {
    int64_t left = end - nowMs();
    if (left <= 0 || !fill(static_cast<int>(left))) return r;
  }
  std::string head(unread().substr(0, hdrEnd));
  consume(hdrEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // Parses the text after the first space: "HTTP/1.1 404 Not Found" gives atoi("404 Not Found"),
  // which is 404.
  r.status = std::atoi(statusLine.substr(statusLine.find(' ') + 1).c_str());
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ')
        v.erase(0, 1);
      // Leading spaces are trimmed from values; a repeated header keeps its last value.
      r.headers[lower(line.substr(0, colon))] = v;
    }
    pos = e + 2;
  }
  // A 101 reads no body, because the bytes behind its head are WebSocket frames and stay buffered
  // for read.
  if (r.status == 101) return r;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    r.body = readN(std::stoul(it->second), static_cast<int>(std::max<int64_t>(0, end - nowMs())));
  } else if (r.status != 204 && r.status != 304) {
    // Without Content-Length the body runs to EOF. Each fill waits at least 1 ms, so the loop ends
    // on EOF or on a poll that sees no data; 204 and 304 skip this.
    while (fill(static_cast<int>(std::max<int64_t>(1, end - nowMs())))) {
    }
    r.body = std::string(unread());
    consume(unread().size());
  }
  return r;
}

HTTPResult request(int port, const std::string& method, const std::string& path,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  Conn c(port);
  if (!c.ok()) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers)
    req += k + ": " + v + "\r\n";
  // POST and PATCH always carry Content-Length, which is 0 when the body is empty; other methods
  // carry it only with a body.
  if (!body.empty() || method == "POST" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  if (!c.send(req)) return {};
  return c.readResponse();
}

WSClient::WSClient(int port, const std::string& origin, const std::string& host, int rcvbuf)
    : conn_(port, rcvbuf) {
  std::string req = "GET /api/ws HTTP/1.1\r\nHost: " +
                    (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!origin.empty()) req += "Origin: " + origin + "\r\n";
  req += "\r\n";
  if (!conn_.send(req)) return;
  status_ = conn_.readResponse().status;
}

WSClient::Frame WSClient::read(int waitMs) {
  Frame f;
  std::string h = conn_.readN(2, waitMs);
  if (h.size() < 2) return f;
  // Byte 0 holds FIN in its top bit and the opcode in its low four bits. Byte 1 holds a 7-bit
  // length, where 126 or 127 announces a 16- or 64-bit big-endian length after it. For example,
  // 0x81 0x05 is a final text frame of 5 bytes.
  int opcode = static_cast<uint8_t>(h[0]) & 0x0f;
  f.fin = (static_cast<uint8_t>(h[0]) & 0x80) != 0;
  uint64_t len = static_cast<uint8_t>(h[1]) & 0x7f;
  if (len == 126) {
    std::string e = conn_.readN(2, waitMs);
    if (e.size() < 2) return f;
    len = (static_cast<uint64_t>(static_cast<uint8_t>(e[0])) << 8) | static_cast<uint8_t>(e[1]);
  } else if (len == 127) {
    std::string e = conn_.readN(8, waitMs);
    if (e.size() < 8) return f;
    len = 0;
    for (char c : e)
      len = (len << 8) | static_cast<uint8_t>(c);
  }
  f.payload = conn_.readN(len, waitMs);
  // A short payload yields a blank Frame with opcode -1, even though its bytes were consumed.
  if (f.payload.size() < len) return Frame{};
  f.opcode = opcode;
  return f;
}

std::optional<std::string> WSClient::readText(int waitMs) {
  int64_t end = nowMs() + waitMs;
  for (;;) {
    int64_t left = end - nowMs();
    if (left <= 0) return std::nullopt;
    Frame f = read(static_cast<int>(left));
    // Opcode 0 continuations are appended until one has FIN. A ping between fragments gets a pong
    // with its payload, and fin is reset so the loop goes on. Any other opcode, or -1 on time-out,
    // gives nullopt.
    if (f.opcode == 1) {
      std::string msg = std::move(f.payload);
      while (!f.fin) {
        f = read(static_cast<int>(std::max<int64_t>(1, end - nowMs())));
        if (f.opcode == 9) {
          sendFrame(10, f.payload);
          f.fin = false;
          continue;
        }
        if (f.opcode != 0) return std::nullopt;
        msg += f.payload;
      }
      return msg;
    }
    if (f.opcode == 9) {
      sendFrame(10, f.payload);
      continue;
    }
    return std::nullopt;
  }
}

bool WSClient::sendFrame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    // The 0x80 bit in the length byte marks the payload as masked, as a client frame must be. A
    // 200-byte payload gives 0xFE, 0x00, 0xC8.
    f += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--)
      f += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  }
  // The key follows the length, and payload byte i is XORed with key byte i % 4.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); i++)
    f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return conn_.send(f);
}

}  // namespace velmora::api::testing
