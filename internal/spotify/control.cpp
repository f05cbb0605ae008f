/*
 * Provides the blocking loopback connections the bridge uses: a timer-driven deadline that shuts a
 * socket down, a WebSocket event stream and a one-shot HTTP POST. Boost error codes become
 * errs::Error values through fromCode. Operating-system codes keep their number via errs::Sys, and
 * other codes become text. EventStream expects Open, then Connect, then repeated Read, all on the
 * io_context and socket it owns. postEmpty arms a SocketDeadline around its connect, write and
 * header read, and asks it whether a failure came from the timeout.
 */
#include "internal/spotify/control.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <mutex>

#include "internal/timebase/duration.h"

namespace velmora::spotify {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Beast refuses a frame that would take a message past this outright (and
// fails the connection); below it, messages are skipped by our own bound.
constexpr size_t kHardMessageMax = 16 << 20;

std::string hostPort(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

errs::Error fromCode(std::string_view op, std::string_view target,
                     const boost::system::error_code& ec) {
  // Codes from the system or generic category keep their numeric value through errs::Sys. Asio's
  // misc codes and Beast's codes fall through to the text form below.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errs::Sys(op, target, ec.value());
  std::string msg = ec == asio::error::eof ? "EOF" : ec.message();
  // Other messages get a lowercase first letter so they read naturally after the prefix, e.g.
  // "Operation canceled" becomes "operation canceled".
  if (msg != "EOF" && !msg.empty())
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  // With no target the error reads "op: msg", e.g. "socket: EOF".
  if (target.empty()) return errs::Errorf("{}: {}", op, msg);
  return errs::Errorf("{} {}: {}", op, target, msg);
}

}  // namespace

void interruptSocket(int fd) {
  // Shutdown rather than close, so the descriptor stays valid and owned by the socket; a negative
  // fd is ignored.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Shared by the owner and the timer callback. mu makes disarming and firing exclusive, so once
// disarmed is set a later callback returns without touching fd.
struct SocketDeadline::State {
  std::mutex mu;
  int fd;
  bool disarmed = false;
  bool fired = false;
};

SocketDeadline::SocketDeadline(timebase::TimeSource& time, int64_t timeoutNs, int fd)
    : state_(std::make_shared<State>()) {
  state_->fd = fd;
  // The callback holds its own shared_ptr copy, so State outlives this SocketDeadline if the timer
  // fires late.
  timer_ = time.AfterFunc(timeoutNs, [s = state_] {
    std::lock_guard lk(s->mu);
    if (s->disarmed) return;
    s->fired = true;
    interruptSocket(s->fd);
  });
}

bool SocketDeadline::Disarm() {
  if (timer_) timer_->Stop();
  // Under the lock the callback has either finished, leaving fired true, or will still see
  // disarmed and do nothing.
  std::lock_guard lk(state_->mu);
  state_->disarmed = true;
  return state_->fired;
}

struct EventStream::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::array<char, 16384> chunk{};
};

EventStream::EventStream() : impl_(std::make_unique<Impl>()) {}
EventStream::~EventStream() = default;

errs::Result<int> EventStream::Open() {
  boost::system::error_code ec;
  // The socket is opened without connecting, so its descriptor exists before Connect blocks.
  // Connect then reuses this open socket.
  impl_->ws.next_layer().open(tcp::v4(), ec);
  if (ec) return errs::Fail(fromCode("socket", "", ec));
  return impl_->ws.next_layer().native_handle();
}

errs::Status EventStream::Connect(int port) {
  boost::system::error_code ec;
  auto& sock = impl_->ws.next_layer();
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  if (ec) return errs::Fail(fromCode("connect", hostPort(port), ec));
  // Set before the handshake so the limit applies to every later message.
  impl_->ws.read_message_max(kHardMessageMax);
  impl_->ws.handshake(hostPort(port), "/events", ec);
  if (ec) return errs::Fail(fromCode("websocket handshake", hostPort(port), ec));
  return {};
}

errs::Result<EventStream::Message> EventStream::Read(size_t maxBytes) {
  Message m;
  auto& ws = impl_->ws;
  do {
    boost::system::error_code ec;
    size_t n = ws.read_some(asio::buffer(impl_->chunk), ec);
    if (ec) return errs::Fail(fromCode("websocket read", "", ec));
    // In a do-while, continue jumps to the condition, so the rest of a dropped message is still
    // read through to its end.
    if (m.dropped) continue;
    // A message of exactly maxBytes is kept. With maxBytes 65536 and 16384-byte pieces, four
    // pieces fit and a fifth marks the message dropped.
    if (m.text.size() + n > maxBytes) {
      m.dropped = true;
      // Swapping with an empty string releases the capacity, which clear() would keep.
      std::string().swap(m.text);
      continue;
    }
    m.text.append(impl_->chunk.data(), n);
  } while (!ws.is_message_done());
  return m;
}

errs::Result<int> postEmpty(int port, const std::string& target, timebase::TimeSource& time,
                            int64_t timeoutNs) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return errs::Fail(fromCode("socket", "", ec));

  // Armed once the socket exists, so the deadline covers connect, write and header read alike.
  SocketDeadline deadline(time, timeoutNs, sock.native_handle());
  auto failed = [&](std::string_view op, std::string_view where) -> errs::Error {
    // When the deadline fired, the error code only reflects the shutdown, so a timeout message is
    // reported instead.
    if (deadline.Disarm())
      return errs::Errorf("{} {}: timed out after {}", op, where,
                          timebase::FormatDuration(timeoutNs));
    return fromCode(op, where, ec);
  };

  std::string host = hostPort(port);
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)), ec);
  if (ec) return errs::Fail(failed("connect", host));

  http::request<http::empty_body> req{http::verb::post, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "velmora");
  req.set(http::field::connection, "close");
  req.content_length(0);
  http::write(sock, req, ec);
  if (ec) return errs::Fail(failed("post", host + target));

  // Only the status matters; the body goes with the connection.
  beast::flat_buffer buf;
  // Only the header is parsed; the socket and any unread body are discarded on return.
  http::response_parser<http::empty_body> parser;
  http::read_header(sock, buf, parser, ec);
  if (ec) return errs::Fail(failed("post", host + target));
  // Disarmed before the socket is destroyed, so the callback cannot shut down a closed descriptor.
  deadline.Disarm();
  return static_cast<int>(parser.get().result_int());
}

}  // namespace velmora::spotify
