// The server's I/O: the only translation unit of the package that includes
// Boost.Beast (its compile cost is high).
//
// Plain HTTP connections get a thread each, capped by MaxConns: a handler may
// block (a seek in a slow stream, a forwarded request) without holding up any
// other connection. Every request must arrive whole within
// RequestTimeoutNs and every answer must be taken within the write deadline,
// or the connection is cut. A WebSocket leaves its thread after the upgrade
// and runs asynchronously on one I/O thread, where nothing blocks.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal/api/server_impl.h"

namespace velmora::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr int64_t kWriteWaitNs = 10 * timebase::kSecond;
constexpr size_t kMaxLinger = 2 << 20;

// A plain HTTP connection and its thread.
struct conn {
  int fd = -1;
  bool v6 = false;
  std::thread thread;
  std::mutex mu;
  bool released = false;  // closed, or handed over to a WebSocket session
  bool idle = true;       // waiting for a request, not handling one
  std::stop_source reqStop;
  // When the read or write under way must be done (server clock), or 0:
  // the watchdog cuts the connection once it has passed.
  std::atomic<int64_t> deadline{0};
  std::atomic<bool> timedOut{false};

  // Makes every blocking call on the socket return at once. The descriptor
  // stays open (its number cannot be reused under us) until the owning
  // thread closes it.
  void cut() {
    std::lock_guard lk(mu);
    if (!released) ::shutdown(fd, SHUT_RDWR);
  }
};

// Checks every connection's deadline once a second. One timer for all
// connections keeps the clock out of the per-request path.
constexpr int64_t kWatchdogNs = timebase::kSecond;

struct watchdog {
  std::mutex mu;  // before Net::mu
  bool stopped = false;
  std::unique_ptr<timebase::Timer> timer;
};

std::string remoteAddr(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// The connection to another node for one attempt at a forwarded request.
// The attempt's timers and the request's cancellation cut it from other
// threads; its descriptor stays open until the owning thread lets go.
struct upstream {
  int fd = -1;
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // ends a connect under way
  std::mutex mu;
  bool released = false;
  std::atomic<bool> timedOut{false};
  std::atomic<bool> canceled{false};

  ~upstream() {
    if (wake >= 0) ::close(wake);
  }
  void cut(bool timeout) {
    std::lock_guard lk(mu);
    // The reason first: a cut connect may wake on the socket itself.
    (timeout ? timedOut : canceled) = true;
    if (released) return;
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Why the connection was cut, or "" when it was not.
  std::string cutReason() const {
    if (timedOut) return "i/o timeout";
    if (canceled) return "operation canceled";
    return "";
  }
  // Called before the descriptor is closed.
  void release() {
    std::lock_guard lk(mu);
    released = true;
  }
};

// Connects u.fd to ep, waiting at most until u is cut; "" or the failure.
std::string connectUpstream(upstream& u, const tcp::endpoint& ep) {
  {
    std::lock_guard lk(u.mu);
    u.fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (u.fd < 0) return std::strerror(errno);
  }
  if (::connect(u.fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS) return std::strerror(errno);
    pollfd fds[2] = {{u.fd, POLLOUT, 0}, {u.wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return std::strerror(errno);
    }
    if (std::string why = u.cutReason(); !why.empty()) return why;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(u.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::strerror(err);
  }
  // Cut before the descriptor existed, or as the connection was made.
  if (std::string why = u.cutReason(); !why.empty()) return why;
  int flags = ::fcntl(u.fd, F_GETFL);
  ::fcntl(u.fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(u.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return "";
}

}  // namespace

struct Server::Impl::Net {
  explicit Net(Impl& s) : srv(s) {}

  Impl& srv;
  // Connections and WebSocket sessions.
  std::shared_ptr<std::atomic<int>> open = std::make_shared<std::atomic<int>>(0);
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread ioThread;
  int wakeFd = -1;  // eventfd: Shutdown wakes the accept loop

  std::mutex mu;
  std::condition_variable_any cv;
  std::map<uint64_t, std::shared_ptr<conn>> conns;
  std::vector<uint64_t> finished;  // threads that ended and wait to be joined
  uint64_t nextID = 0;
  std::atomic<bool> stopping{false};
  std::shared_ptr<watchdog> dog = std::make_shared<watchdog>();

  ~Net() { stopWatchdog(); }
  void armWatchdogLocked();  // holds dog->mu
  void stopWatchdog();

  void serveConn(const std::shared_ptr<conn>& c, uint64_t id);
  // Sends a request on to another node, trying its addresses in turn, and
  // streams the first answer back; false when no address answered.
  // keepAlive turns false when the client connection cannot go on.
  bool forward(conn& c, tcp::socket& client, const Request& r, const Forward& f, bool& keepAlive);
  // One address: true once an answer's head has come back (and was passed
  // on, whatever became of its body), else false with the failure in err.
  bool forwardTo(conn& c, tcp::socket& client, const Request& r, const Forward& f,
                 const std::string& addr, bool& keepAlive, std::string& err);
  // Writes to the client within the write deadline.
  bool writeClient(conn& c, tcp::socket& client, asio::const_buffer b);
  void reapLocked();
  void startWS(tcp::socket sock, http::request<http::string_body> req);
};

namespace {

// One WebSocket client: its write task and its read task as asynchronous
// chains on one strand, timed by the server's clock.
class wsSession : public std::enable_shared_from_this<wsSession> {
 public:
  wsSession(websocket::stream<tcp::socket> ws, wsHub& hub, timebase::TimeSource& time,
            std::shared_ptr<std::atomic<int>> open)
      : ws_(std::move(ws)), strand_(ws_.get_executor()), hub_(hub), time_(time), open_(open) {}

  ~wsSession() { (*open_)--; }

  // Registers with the hub and starts both tasks; false when the hub is done.
  bool start() {
    std::weak_ptr<wsSession> w = weak_from_this();
    client_ = std::make_shared<wsClient>([w] {
      if (auto s = w.lock()) asio::post(s->strand_, [s] { s->pump(); });
    });
    // Everything is set up before the first event can be queued: the ping
    // period and the pong wait run from the upgrade.
    ws_.read_message_max(kWSMaxMessage);
    ws_.control_callback([w](websocket::frame_type kind, beast::string_view) {
      if (auto s = w.lock(); s && kind == websocket::frame_type::pong) s->armRead();
    });
    armPing();
    armRead();
    // The write task holds the session until it has sent its close message:
    // the hub closes the queue after the read task may have ended.
    self_ = shared_from_this();
    hub_.addTasks(2);
    if (!hub_.registerClient(client_)) {
      hub_.taskDone();
      hub_.taskDone();
      self_.reset();
      return false;
    }
    asio::post(strand_, [self = shared_from_this()] {
      self->doRead();
      self->pump();
    });
    return true;
  }

 private:
  // Runs fn on the strand after delayNs of the server's clock.
  std::unique_ptr<timebase::Timer> after(int64_t delayNs, void (wsSession::*fn)()) {
    std::weak_ptr<wsSession> w = weak_from_this();
    return time_.AfterFunc(delayNs, [w, fn] {
      if (auto s = w.lock()) asio::post(s->strand_, [s, fn] { ((*s).*fn)(); });
    });
  }

  void cutSocket() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

  void armPing() { pingTimer_ = after(kWSPingNs, &wsSession::pingDue); }
  void pingDue() {
    if (writerDone_) return;
    pingDue_ = true;
    armPing();
    pump();
  }
  void armRead() {
    if (readTimer_) readTimer_->Stop();
    readTimer_ = after(kWSPongWaitNs, &wsSession::cutSocket);
  }
  void armWrite() { writeTimer_ = after(kWSWriteWaitNs, &wsSession::cutSocket); }

  void pump() {
    if (writing_ || writerDone_) return;
    auto self = shared_from_this();
    if (pingDue_) {
      pingDue_ = false;
      writing_ = true;
      armWrite();
      ws_.async_ping({}, [self](beast::error_code ec) { self->written(ec); });
      return;
    }
    wsClient::Next next = client_->pop();
    if (next.ev) {
      writing_ = true;
      armWrite();
      ws_.text(true);
      ws_.async_write(asio::buffer(*next.ev),
                      [self, ev = next.ev](beast::error_code ec, size_t) { self->written(ec); });
      return;
    }
    if (next.closed) {
      writing_ = true;
      armWrite();
      ws_.async_close(websocket::close_code::normal,
                      [self](beast::error_code) { self->finishWriter(); });
    }
  }

  void written(beast::error_code ec) {
    writing_ = false;
    if (writeTimer_) writeTimer_->Stop();
    if (ec) {
      hub_.unregisterClient(client_);
      finishWriter();
      return;
    }
    pump();
  }

  void finishWriter() {
    if (writerDone_) return;
    writerDone_ = true;
    if (writeTimer_) writeTimer_->Stop();
    if (pingTimer_) pingTimer_->Stop();
    cutSocket();
    hub_.taskDone();
    asio::post(strand_, [self = std::move(self_)] {});
  }

  void doRead() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {
        if (self->readTimer_) self->readTimer_->Stop();
        self->hub_.unregisterClient(self->client_);
        self->hub_.taskDone();
        return;
      }
      self->rbuf_.consume(n);
      self->doRead();
    });
  }

  websocket::stream<tcp::socket> ws_;
  // The I/O loop runs on one thread: its handlers never run concurrently, so
  // the session's state needs no lock (an implicit strand).
  asio::any_io_executor strand_;
  wsHub& hub_;
  timebase::TimeSource& time_;
  // Shared: a session can outlive the server's I/O state when a stop is
  // forced.
  std::shared_ptr<std::atomic<int>> open_;
  std::shared_ptr<wsClient> client_;
  std::shared_ptr<wsSession> self_;
  beast::flat_buffer rbuf_{1024};
  bool writing_ = false;
  bool pingDue_ = false;
  bool writerDone_ = false;
  std::unique_ptr<timebase::Timer> pingTimer_, writeTimer_, readTimer_;
};

}  // namespace

void Server::Impl::Net::startWS(tcp::socket sock, http::request<http::string_body> req) {
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.write_buffer_bytes(8192);
  beast::error_code ec;
  ws.accept(req, ec);
  if (ec) {
    (*open)--;
    return;
  }
  auto s = std::make_shared<wsSession>(std::move(ws), *srv.hub, *srv.time, open);
  s->start();
}

void Server::Impl::Net::armWatchdogLocked() {
  if (dog->stopped) return;
  std::weak_ptr<watchdog> w = dog;
  dog->timer = srv.time->AfterFunc(kWatchdogNs, [this, w] {
    auto d = w.lock();
    if (!d) return;
    std::lock_guard dl(d->mu);
    if (d->stopped) return;  // the Net may be gone
    int64_t now = srv.time->Now();
    {
      std::lock_guard lk(mu);
      for (auto& [id, c] : conns) {
        int64_t at = c->deadline.load();
        if (at != 0 && at <= now) {
          c->timedOut = true;
          c->cut();
        }
      }
    }
    armWatchdogLocked();
  });
}

void Server::Impl::Net::stopWatchdog() {
  std::lock_guard dl(dog->mu);
  dog->stopped = true;
  if (dog->timer) dog->timer->Stop();
}

void Server::Impl::Net::reapLocked() {
  for (uint64_t id : finished) {
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    if (it->second->thread.joinable()) it->second->thread.join();
    conns.erase(it);
  }
  finished.clear();
}

void Server::Impl::Net::serveConn(const std::shared_ptr<conn>& c, uint64_t id) {
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(c->v6 ? tcp::v6() : tcp::v4(), c->fd, ec);
  std::string peer = remoteAddr(sock);
  beast::flat_buffer buf;
  bool handedOver = false;

  // The watchdog cuts the connection unless disarmed within delayNs; false
  // on disarming when it already has.
  auto arm = [&](int64_t delayNs) { c->deadline = srv.time->Now() + delayNs; };
  auto disarm = [&] {
    c->deadline = 0;
    return !c->timedOut.load();
  };

  for (;;) {
    {
      // Idle first, then the check: Shutdown sets stopping first, then cuts
      // the idle, so one of the two sees the other.
      std::lock_guard lk(c->mu);
      c->idle = true;
      c->reqStop = std::stop_source();
      if (stopping) break;
    }
    arm(srv.cfg.RequestTimeoutNs);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<uint64_t>::max());
    http::read_header(sock, buf, parser, ec);
    {
      std::lock_guard lk(c->mu);
      c->idle = false;
    }
    if (ec) break;

    Request r;
    bool keepAlive = parser.get().keep_alive();
    auto cl = parser.content_length();
    if (cl && *cl > static_cast<uint64_t>(kMaxBodyBytes)) {
      // The body stays unread: the connection cannot be used again.
      r.bodyTooLarge = true;
      keepAlive = false;
    } else if (!parser.is_done()) {
      parser.body_limit(kMaxBodyBytes);
      http::read(sock, buf, parser, ec);
      if (ec == http::error::body_limit) {
        r.bodyOverflow = true;
        keepAlive = false;
      } else if (ec) {
        break;
      }
    }
    if (!disarm()) break;  // the deadline passed while reading

    auto& req = parser.get();
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
    for (const auto& f : req)
      r.headers.emplace_back(f.name_string(), f.value());
    if (!r.bodyOverflow) r.body = std::move(req.body());
    r.wsUpgrade = websocket::is_upgrade(req);
    r.remoteIP = peer;
    {
      std::lock_guard lk(c->mu);
      r.ctx = c->reqStop.get_token();
    }

    Response w;
    srv.serve(r, w);

    if (w.forward) {
      if (forward(*c, sock, r, *w.forward, keepAlive)) {
        if (!keepAlive || c->timedOut) break;
        continue;
      }
      w = Response{};
      Impl::failCode(w, 502, "unreachable");
    }

    if (w.upgradeWS) {
      {
        std::lock_guard lk(c->mu);
        c->released = true;
      }
      handedOver = true;
      req.body().clear();
      startWS(std::move(sock), parser.release());
      break;
    }
    if (!w.Started()) break;  // nothing to answer: the client went away

    http::response<http::string_body> res{static_cast<http::status>(w.status), req.version()};
    for (const auto& [k, v] : w.headers)
      res.set(k, v);
    res.body() = std::move(w.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    arm(kWriteWaitNs);
    http::write(sock, res, ec);
    if (!ec && (r.bodyTooLarge || r.bodyOverflow)) {
      // Closing with the rest of the body unread would reset the connection
      // and could destroy the answer before the client reads it: stop
      // sending, then read and drop a bounded amount first.
      sock.shutdown(tcp::socket::shutdown_send, ec);
      char sink[16384];
      size_t drained = 0;
      while (drained < kMaxLinger) {
        size_t n = sock.read_some(asio::buffer(sink), ec);
        if (ec) break;
        drained += n;
      }
    }
    if (!disarm() || ec || !keepAlive) break;
  }

  if (!handedOver) {
    std::lock_guard lk(c->mu);
    c->released = true;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    (*open)--;
  }
  std::lock_guard lk(mu);
  finished.push_back(id);
  cv.notify_all();
}

bool Server::Impl::Net::writeClient(conn& c, tcp::socket& client, asio::const_buffer b) {
  c.deadline = srv.time->Now() + kWriteWaitNs;
  boost::system::error_code ec;
  asio::write(client, b, ec);
  c.deadline = 0;
  return !ec && !c.timedOut;
}

bool Server::Impl::Net::forward(conn& c, tcp::socket& client, const Request& r, const Forward& f,
                                bool& keepAlive) {
  std::string err;
  for (const auto& addr : f.addrs) {
    if (forwardTo(c, client, r, f, addr, keepAlive, err)) return true;
    if (r.ctx.stop_requested()) break;
  }
  srv.log.Warn("proxy failed", {{"target", f.target}, {"err", err}});
  return false;
}

bool Server::Impl::Net::forwardTo(conn& c, tcp::socket& client, const Request& r, const Forward& f,
                                  const std::string& addr, bool& keepAlive, std::string& err) {
  std::string host = dialHost(addr, f.port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr, ec);
  if (ec) {
    err = "dial " + host + ": not an IP address";
    return false;
  }
  auto u = std::make_shared<upstream>();
  // The whole exchange runs against one limit, the connect against a
  // shorter one; either cuts the connection, which ends any call under way.
  auto exchange = srv.time->AfterFunc(srv.cfg.ForwardTimeoutNs, [u] { u->cut(true); });
  auto connecting = srv.time->AfterFunc(srv.cfg.ForwardConnectTimeoutNs, [u] { u->cut(true); });
  std::stop_callback cancel(r.ctx, [u] { u->cut(false); });
  tcp::socket up(ioc);
  struct cleanup {
    upstream& u;
    tcp::socket& s;
    std::unique_ptr<timebase::Timer>& t1;
    std::unique_ptr<timebase::Timer>& t2;
    ~cleanup() {
      t1->Stop();
      t2->Stop();
      u.release();
      boost::system::error_code ec;
      if (s.is_open()) {
        s.close(ec);
      } else if (u.fd >= 0) {
        ::close(u.fd);
      }
    }
  } done{*u, up, exchange, connecting};

  if (std::string e = connectUpstream(*u, tcp::endpoint(ip, static_cast<uint16_t>(f.port)));
      !e.empty()) {
    err = "dial " + host + ": " + e;
    return false;
  }
  connecting->Stop();
  up.assign(ip.is_v6() ? tcp::v6() : tcp::v4(), u->fd, ec);
  if (ec) {
    err = "dial " + host + ": " + ec.message();
    return false;
  }
  auto failed = [&](const boost::system::error_code& e) {
    std::string why = u->cutReason();
    err = host + ": " + (why.empty() ? e.message() : why);
    return false;
  };

  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(f.pathQuery);
  req.version(11);
  for (const auto& [k, v] : r.headers) {
    if (!hopByHop(k)) req.insert(k, v);
  }
  req.set("X-Velmora-Proxied", "1");
  req.set("X-Velmora-From", f.from);
  // The Host the client sent stays: the other node checks a page's Origin
  // against the host the page came from.
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, host);
  req.body() = r.body;
  req.keep_alive(false);
  req.prepare_payload();
  http::write(up, req, ec);
  if (ec) return failed(ec);

  // Until the answer begins, a client that hangs up cancels the exchange:
  // it gets no answer and leaves no record.
  pollfd ready[2] = {{u->fd, POLLIN, 0}, {client.native_handle(), POLLRDHUP, 0}};
  while (::poll(ready, 2, -1) < 0 && errno == EINTR) {
  }
  if ((ready[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
      (ready[0].revents & POLLIN) == 0) {
    u->cut(false);
    keepAlive = false;
    return true;
  }

  // Bounded: a chunk line of the other node's answer is held whole until it
  // ends, and one that never ends must cut the answer, not grow this buffer.
  beast::flat_buffer ubuf(kHeaderLimit + 64 * 1024);
  http::response_parser<http::buffer_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(boost::none);
  if (r.method == "HEAD") p.skip(true);
  http::read_header(up, ubuf, p, ec);
  if (ec) return failed(ec);

  // The answer's head, without the headers of the other node's connection;
  // this connection frames the body itself.
  auto& res = p.get();
  unsigned status = res.result_int();
  std::string reason(res.reason());
  if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& fld : res) {
    if (hopByHop(fld.name_string())) continue;
    head += std::string(fld.name_string()) + ": " + std::string(fld.value()) + "\r\n";
  }
  bool bodyless = status / 100 == 1 || status == 204 || status == 304;
  auto length = p.content_length();
  if (!bodyless && length) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  } else if (!bodyless && r.method != "HEAD") {
    keepAlive = false;  // the end of the connection ends the body
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!writeClient(c, client, asio::buffer(head))) {
    keepAlive = false;
    return true;
  }

  char buf[16384];
  while (!p.is_done()) {
    res.body().data = buf;
    res.body().size = sizeof buf;
    // What has come, as it comes: read would wait for a full buffer.
    http::read_some(up, ubuf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = sizeof buf - res.body().size;
    if (n > 0 && !writeClient(c, client, asio::buffer(buf, n))) {
      keepAlive = false;
      return true;
    }
    if (ec) {
      // A cut answer: the client learns it from the connection's end.
      keepAlive = false;
      return true;
    }
  }
  return true;
}

Server::Server(Config cfg) : impl_(std::make_unique<Impl>(std::move(cfg))) {
  impl_->net.reset(new Impl::Net(*impl_));
  impl_->net->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  if (impl_->net->ioThread.joinable() || !impl_->net->conns.empty()) {
    std::stop_source now;
    now.request_stop();
    (void)Shutdown(now.get_token());
  }
  impl_->hub->close();
  if (impl_->net->wakeFd >= 0) ::close(impl_->net->wakeFd);
}

Server::Impl::~Impl() = default;

void Server::Impl::NetDeleter::operator()(Net* n) const {
  delete n;
}

errs::Status Server::Start() {
  Impl::Net& n = *impl_->net;
  int lfd = impl_->cfg.Listener.Fd();
  if (lfd < 0) return errs::Fail(errs::Error("api: no listener"));
  {
    std::lock_guard lk(n.mu);
    if (n.stopping) return {};
    n.work.emplace(n.ioc.get_executor());
    n.ioThread = std::thread([&n] { n.ioc.run(); });
  }
  {
    // Not under n.mu: the watchdog takes its own lock first, then n.mu.
    std::lock_guard dl(n.dog->mu);
    n.armWatchdogLocked();
  }
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {n.wakeFd, POLLIN, 0}};
    int pr = ::poll(fds, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Sys("poll", "", errno));
    }
    {
      std::lock_guard lk(n.mu);
      if (n.stopping) return {};
      n.reapLocked();
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        continue;
      return errs::Fail(errs::Sys("accept", "", errno));
    }
    if (n.open->load() >= impl_->cfg.MaxConns) {
      static constexpr std::string_view busy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
          "Content-Length: 20\r\nConnection: close\r\n\r\n{\"error\":\"too_busy\"}";
      (void)!::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    (*n.open)++;
    // Answers and WebSocket frames go out in pieces: none may wait for the
    // acknowledgement of the one before.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    auto c = std::make_shared<conn>();
    c->fd = fd;
    c->v6 = ss.ss_family == AF_INET6;
    std::lock_guard lk(n.mu);
    uint64_t id = n.nextID++;
    n.conns[id] = c;
    c->thread = std::thread([&n, c, id] { n.serveConn(c, id); });
  }
}

errs::Status Server::Shutdown(std::stop_token token) {
  Impl& s = *impl_;
  Impl::Net& n = *s.net;
  s.hub->close();
  s.hub->waitTasks(token);

  std::vector<std::shared_ptr<conn>> all;
  {
    std::lock_guard lk(n.mu);
    n.stopping = true;
    for (auto& [id, c] : n.conns)
      all.push_back(c);
  }
  uint64_t one = 1;
  (void)!::write(n.wakeFd, &one, sizeof one);
  for (auto& c : all) {
    std::lock_guard lk(c->mu);
    if (c->idle && !c->released) ::shutdown(c->fd, SHUT_RDWR);
  }
  {
    std::unique_lock lk(n.mu);
    n.cv.wait(lk, token, [&] { return n.finished.size() >= n.conns.size(); });
  }
  for (auto& c : all) {
    c->reqStop.request_stop();
    c->cut();
  }
  {
    std::unique_lock lk(n.mu);
    for (auto& [id, c] : n.conns) {
      if (c->thread.joinable()) {
        lk.unlock();
        c->thread.join();
        lk.lock();
      }
    }
    n.conns.clear();
    n.finished.clear();
  }
  n.stopWatchdog();
  n.work.reset();
  // WebSocket sessions that outlived the token are cut with the I/O loop.
  if (token.stop_requested()) n.ioc.stop();
  if (n.ioThread.joinable()) n.ioThread.join();
  return {};
}

}  // namespace velmora::api
