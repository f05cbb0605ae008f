/*
 * Serves a fixed JSON answer over loopback HTTP: the constructor's thread accepts connections and
 * starts one thread per connection, and each thread answers requests until the peer closes, an I/O
 * error occurs or keep-alive ends. The destructor sets stop and shuts the listening socket to end
 * the blocked accept, then joins the accepting thread and every connection thread.
 */
#include "bench/api_load/bare.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct BareServer::Impl {
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which port() reads back.
  tcp::acceptor acc{ioc, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread accepting;
  std::mutex mu;
  std::vector<std::thread> conns;
  std::atomic<bool> stop{false};

  void serve(tcp::socket s) {
    // The buffer outlives each request because a read can take in bytes of the next pipelined
    // request.
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"ok":true})";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }
};

BareServer::BareServer() : impl_(std::make_unique<Impl>()) {
  impl_->accepting = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl_->ioc);
      impl_->acc.accept(s, ec);
      if (ec || impl_->stop) return;
      // The lock guards conns against the destructor, which joins these threads.
      std::lock_guard lk(impl_->mu);
      impl_->conns.emplace_back([this, s = std::move(s)]() mutable { impl_->serve(std::move(s)); });
    }
  });
}

BareServer::~BareServer() {
  impl_->stop = true;
  ::shutdown(impl_->acc.native_handle(), SHUT_RDWR);
  impl_->accepting.join();
  std::lock_guard lk(impl_->mu);
  // The clients have closed their connections: every thread is ending.
  for (auto& t : impl_->conns)
    t.join();
}

int BareServer::port() const {
  return impl_->acc.local_endpoint().port();
}

}  // namespace bench
