// Requests for other nodes: three servers on loopback whose fake clusters
// name each other, and raw sockets standing in for nodes that answer slowly,
// never, or in pieces.
#include <poll.h>
#include <unistd.h>

#include "internal/api/fakes_test.h"
#include "internal/api/server_impl.h"

namespace velmora::api::testing {
namespace {

// One node: a server with its own fakes, clock and port.
struct TestNode {
  FakeCluster cluster;
  FakeGroup group;
  LogSink logs;
  timebase::FakeTime clock;
  int port = 0;
  netx::Socket listener;
  std::unique_ptr<Server> server;
  std::thread serving;

  explicit TestNode(const id::ID& id) {
    cluster.self = id;
    listener = loopbackListener(port);
  }
  void start() {
    Config c;
    c.cluster = &cluster;
    c.group = &group;
    c.Ports = {port, 0, 0, 0};
    c.Listener = std::move(listener);
    c.Log = logs.logger();
    c.Time = &clock;
    server = std::make_unique<Server>(std::move(c));
    serving = std::thread([this] { (void)server->Start(); });
    // Serving, so that the server's own timers are all armed: the tests count
    // the ones forwarding adds.
    EXPECT_TRUE(eventually([&] { return request(port, "GET", "/api/cluster").status == 200; }));
  }
  ~TestNode() {
    if (!server) return;
    timebase::RealTime real;
    timebase::Deadline d(real, 5 * timebase::kSecond);
    EXPECT_TRUE(server->Shutdown(d.Token()).has_value());
    serving.join();
  }
  HTTPResult call(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  const std::string& body = "") {
    headers.emplace_back("Content-Type", "application/json");
    return request(port, method, path, body, headers);
  }
};

cluster::NodeView view(const id::ID& id, std::string name, int port, bool alive = true) {
  cluster::NodeView n;
  n.ID = id;
  n.Name = std::move(name);
  n.HTTPPort = port;
  n.Alive = alive;
  n.Addrs = {"127.0.0.1/8"};
  return n;
}

// Snapshots list their nodes by ID, and are searched that way.
void sortNodes(cluster::Snapshot& s) {
  std::sort(s.Nodes.begin(), s.Nodes.end(),
            [](const cluster::NodeView& x, const cluster::NodeView& y) { return x.ID < y.ID; });
}

// A listening socket nobody serves: connections complete in the kernel and
// then hear nothing. With fill, its queue is full first, so that a further
// connect is never answered at all.
struct SilentListener {
  int fd = -1;
  int port = 0;
  std::vector<int> fillers;
  explicit SilentListener(bool fill) {
    netx::Socket s = loopbackListener(port);
    fd = s.Release();
    if (!fill) return;
    ::listen(fd, 0);
    for (int i = 0; i < 4; i++) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers)
      ::close(c);
    ::close(fd);
  }
};

int closedPort() {
  int port = 0;
  netx::Socket s = loopbackListener(port);
  return port;  // closed again as s goes
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* n : {&a, &b, &c})
      all.push_back(view(n->cluster.self, "", n->port));
    all[0].Name = "living";
    all[1].Name = "queue";  // takes the paths that begin /api/queue/
    all[2].Name = "den";
    // Two live nodes share a name; a dead one has its own.
    all.push_back(view(mkID(0x71), "office", c.port));
    all.push_back(view(mkID(0x72), "office", c.port));
    all.push_back(view(mkID(0x73), "attic", c.port, false));
    for (auto* n : {&a, &b, &c}) {
      for (const auto& v : all)
        n->cluster.setCandidates(v.ID, {"127.0.0.1"});
    }
    setAll();
    a.start();
    b.start();
    c.start();
  }
  // The nodes A knows of, with a few more.
  void setAll(std::vector<cluster::NodeView> extra = {}) {
    cluster::Snapshot s;
    s.Nodes = all;
    for (auto& e : extra)
      s.Nodes.push_back(std::move(e));
    sortNodes(s);
    for (auto* n : {&a, &b, &c})
      n->cluster.setSnapshot(s);
  }

  // One more node, at port on loopback.
  void addTarget(const id::ID& id, std::string name, int port) {
    setAll({view(id, std::move(name), port)});
    a.cluster.setCandidates(id, {"127.0.0.1"});
  }
  void expectProxyFailed(const std::string& err) {
    auto lines = a.logs.find({"level=WARN", "msg=\"proxy failed\""});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("err=\"" + err + "\""), std::string::npos) << lines[0];
  }

  TestNode a{mkID(0xa1)}, b{mkID(0xb2)}, c{mkID(0xc3)};
  std::vector<cluster::NodeView> all;
};

TEST_F(ForwardTest, ARequestForAnotherNodeReachesItWithTheTwoHeaders) {
  const std::string aHex = a.cluster.self.String();
  for (std::string seg : {c.cluster.self.String(), std::string("den")}) {
    SCOPED_TRACE(seg);
    HTTPResult r = a.call("POST", "/api/" + seg + "/pause");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(c.group.takeCalls(), std::vector<std::string>{"pause"});
    EXPECT_TRUE(a.group.takeCalls().empty());
    // C saw where A's request came from, and audits it as forwarded.
    EXPECT_EQ(c.cluster.takeCalls(), std::vector<std::string>{"observe " + aHex + " 127.0.0.1"});
    EXPECT_EQ(c.logs.find({"msg=\"ui mutation\"", "verb=pause", "proxiedFrom=" + aHex}).size(), 1u);
    std::lock_guard lk(c.logs.mu);
    c.logs.lines.clear();
  }
  // Answers come back whole, with the query passed on.
  HTTPResult st = a.call("GET", "/api/" + c.cluster.self.String() + "/status?x=1");
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find(R"("id":")" + c.cluster.self.String()), std::string::npos) << st.body;
  // A node named like a route takes the paths below it.
  EXPECT_EQ(a.call("POST", "/api/queue/next").status, 204);
  EXPECT_EQ(b.group.takeCalls(), std::vector<std::string>{"next"});
  // An error status of the target is passed through as it is.
  c.group.setErr(errs::Error("group: engine closed"));
  HTTPResult e = a.call("POST", "/api/den/stop");
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.body, "{\"error\":\"internal_error\"}\n");
}

TEST_F(ForwardTest, LocalSegmentsSelfAndUnknownNamesAreServedHere) {
  // A live node named like a local segment does not take its paths.
  setAll({view(mkID(0x74), "group", c.port), view(mkID(0x75), "play", c.port)});
  EXPECT_EQ(a.call("POST", "/api/group/name", {},
                   R"({"group":")" + std::string(32, '1') + R"(","name":"Den"})")
                .status,
            204);
  EXPECT_EQ(a.call("POST", "/api/play", {}, R"({"uri":"http://r/s"})").status, 204);
  EXPECT_EQ(a.group.takeCalls().size(), 2u);
  // This node's own ID or name: the segment goes, the rest is served here.
  HTTPResult self = a.call("GET", "/api/" + a.cluster.self.String() + "/status");
  EXPECT_EQ(self.status, 200);
  EXPECT_NE(self.body.find(R"("id":")" + a.cluster.self.String()), std::string::npos);
  EXPECT_EQ(a.call("POST", "/api/living/pause").status, 204);
  EXPECT_EQ(a.group.takeCalls(), std::vector<std::string>{"pause"});
  // A dead node's name and a name nobody has resolve to nothing: the path is
  // served unchanged, and has no route.
  EXPECT_EQ(a.call("POST", "/api/attic/pause").status, 405);
  EXPECT_EQ(a.call("POST", "/api/nobody/pause").status, 405);
  EXPECT_TRUE(b.group.takeCalls().empty());
  EXPECT_TRUE(c.group.takeCalls().empty());
}

TEST_F(ForwardTest, ANameOfTwoLiveNodesIsAmbiguous) {
  for (std::string path : {"/api/office/pause", "/api/off%69ce/pause"}) {
    HTTPResult r = a.call("POST", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"error\":\"ambiguous_node\"}\n");
  }
  EXPECT_TRUE(c.group.takeCalls().empty());
  EXPECT_TRUE(a.group.takeCalls().empty());
}

TEST_F(ForwardTest, AForwardedRequestIsNeverForwardedAgain) {
  // Sent to A as if forwarded already, for C: A serves it.
  HTTPResult r = a.call("POST", "/api/" + c.cluster.self.String() + "/pause",
                        {{"X-Velmora-Proxied", "1"}, {"X-Velmora-From", b.cluster.self.String()}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(a.group.takeCalls(), std::vector<std::string>{"pause"});
  EXPECT_TRUE(c.group.takeCalls().empty());
  // A and B each take the other for node X: A forwards to B once, and B
  // serves the request instead of sending it back.
  const id::ID x = mkID(0x7a);
  cluster::Snapshot sa = a.cluster.Snapshot(), sb = b.cluster.Snapshot();
  sa.Nodes.push_back(view(x, "x", b.port));
  sb.Nodes.push_back(view(x, "x", a.port));
  sortNodes(sa);
  sortNodes(sb);
  a.cluster.setSnapshot(sa);
  b.cluster.setSnapshot(sb);
  a.cluster.setCandidates(x, {"127.0.0.1"});
  b.cluster.setCandidates(x, {"127.0.0.1"});
  EXPECT_EQ(a.call("POST", "/api/x/resume").status, 204);
  EXPECT_EQ(b.group.takeCalls(), std::vector<std::string>{"resume"});
  EXPECT_TRUE(a.group.takeCalls().empty());
}

TEST_F(ForwardTest, UnreachableTargets) {
  // Known to nobody: no port, no candidates, no log record.
  HTTPResult r = a.call("POST", "/api/" + std::string(32, 'e') + "/pause");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"unreachable\"}\n");
  EXPECT_TRUE(a.logs.find({"proxy failed"}).empty());
  // Every address refused, the last failure is logged: an IPv6 address is
  // dialled in brackets, and a candidate that is no address is never looked up.
  const id::ID dead = mkID(0x7b);
  int port = closedPort();
  setAll({view(dead, "gone", port)});
  a.cluster.setCandidates(dead, {"not-an-address", "127.0.0.1", "::1"});
  r = a.call("POST", "/api/gone/pause");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"unreachable\"}\n");
  auto warn = a.logs.find({"level=WARN", "msg=\"proxy failed\"", "target=" + dead.String(),
                           "dial [::1]:" + std::to_string(port)});
  EXPECT_EQ(warn.size(), 1u);
  // Candidates are tried in order: the dead ones first, then C answers.
  a.cluster.setCandidates(c.cluster.self, {"127.0.0.9", "::1", "127.0.0.1"});
  EXPECT_EQ(a.call("POST", "/api/den/pause").status, 204);
  EXPECT_EQ(c.group.takeCalls(), std::vector<std::string>{"pause"});
}

TEST_F(ForwardTest, ABlackHoledTargetAnswers502AtTheConnectLimit) {
  SilentListener hole(true);
  addTarget(mkID(0x7c), "hole", hole.port);
  int base = a.clock.PendingTimers();
  HTTPResult r;
  std::jthread t([&] { r = a.call("POST", "/api/hole/pause"); });
  // The exchange and the connect limits run.
  ASSERT_TRUE(eventually([&] { return a.clock.PendingTimers() == base + 2; }));
  a.clock.Advance(2 * timebase::kSecond);
  t.join();
  EXPECT_EQ(r.status, 502);
  expectProxyFailed("dial 127.0.0.1:" + std::to_string(hole.port) + ": i/o timeout");
}

TEST_F(ForwardTest, ASilentTargetAnswers502AtTheExchangeLimit) {
  SilentListener silent(false);
  addTarget(mkID(0x7d), "mute", silent.port);
  int base = a.clock.PendingTimers();
  HTTPResult r;
  std::jthread t([&] { r = a.call("POST", "/api/mute/pause"); });
  // The connection is made (it waits in the listener's queue); then nothing.
  pollfd p{silent.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  // Connected: the connect limit is off, the exchange limit runs.
  ASSERT_TRUE(eventually([&] { return a.clock.PendingTimers() == base + 1; }));
  a.clock.Advance(30 * timebase::kSecond);
  t.join();
  EXPECT_EQ(r.status, 502);
  expectProxyFailed("127.0.0.1:" + std::to_string(silent.port) + ": i/o timeout");
}

TEST_F(ForwardTest, AClientThatHangsUpCancelsTheExchange) {
  SilentListener silent(false);
  addTarget(mkID(0x7d), "mute", silent.port);
  auto conn = std::make_unique<Conn>(a.port);
  ASSERT_TRUE(conn->send("POST /api/mute/pause HTTP/1.1\r\nHost: x\r\n\r\n"));
  pollfd p{silent.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
  int up = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(up, 0);
  // The request arrives whole; then the client goes, and so does A's
  // connection to the target, long before any limit (the clock stands).
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(up, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  conn.reset();
  pollfd q{up, POLLIN, 0};
  ASSERT_EQ(::poll(&q, 1, kWaitMs), 1);
  EXPECT_EQ(::read(up, buf, sizeof buf), 0);
  ::close(up);
  EXPECT_TRUE(a.logs.find({"proxy failed"}).empty());
}

// A node that answers by hand: it keeps the request it got and sends its
// answer in the pieces the test releases.
struct HandNode {
  int fd = -1;
  int port = 0;
  std::string got;
  std::thread t;
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;

  explicit HandNode(std::vector<std::string> pieces) {
    netx::Socket s = loopbackListener(port);
    fd = s.Release();
    t = std::thread([this, pieces] {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[4096];
      std::string in;
      // The head, then as much body as it declares.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      size_t cl = in.find("Content-Length: ");
      size_t want =
          in.find("\r\n\r\n") + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
      while (in.size() < want) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, n);
      }
      {
        std::lock_guard lk(mu);
        got = in;
      }
      for (size_t i = 0; i < pieces.size(); i++) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return released > int(i); }))
          break;
        lk.unlock();
        (void)!::write(conn, pieces[i].data(), pieces[i].size());
      }
      ::close(conn);
    });
  }
  void release() {
    std::lock_guard lk(mu);
    released++;
    cv.notify_all();
  }
  ~HandNode() {
    {
      std::lock_guard lk(mu);
      released = 1 << 20;
      cv.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ForwardTest, TheAnswerIsStreamedAndConnectionHeadersStayBehind) {
  HandNode h(
      {"HTTP/1.1 207 Multi-Status\r\nContent-Length: 10\r\nX-Answer: 1\r\n"
       "Keep-Alive: timeout=5\r\nConnection: keep-alive\r\n\r\nhello",
       "world"});
  addTarget(mkID(0x7e), "hand", h.port);

  Conn conn(a.port);
  std::string body = R"({"uris":["a"]})";
  ASSERT_TRUE(
      conn.send("POST /api/hand/queue?x=1&y=2 HTTP/1.1\r\nHost: living:8080\r\n"
                "Content-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nConnection: keep-alive, Te\r\nKeep-Alive: 5\r\nTe: trailers\r\n"
                "Proxy-Authorization: Basic eDp5\r\nX-Velmora-From: forged\r\n"
                "X-Custom: yes\r\n\r\n" +
                body));
  h.release();
  // The head and the first piece arrive while the rest is still held back.
  std::string seen;
  while (!has(seen, "\r\n\r\nhello")) {
    std::string c1 = conn.readN(1);
    ASSERT_EQ(c1.size(), 1u) << seen;
    seen += c1;
  }
  h.release();
  EXPECT_EQ(conn.readN(5), "world");
  EXPECT_TRUE(seen.starts_with("HTTP/1.1 207 Multi-Status\r\n")) << seen;
  EXPECT_TRUE(has(seen, "X-Answer: 1\r\n")) << seen;
  EXPECT_TRUE(has(seen, "Content-Length: 10\r\n")) << seen;
  EXPECT_FALSE(has(seen, "Keep-Alive")) << seen;
  EXPECT_FALSE(has(seen, "keep-alive")) << seen;

  std::string got;
  {
    std::lock_guard lk(h.mu);
    got = h.got;
  }
  EXPECT_TRUE(got.starts_with("POST /api/queue?x=1&y=2 HTTP/1.1\r\n")) << got;
  EXPECT_TRUE(has(got, "X-Velmora-Proxied: 1\r\n")) << got;
  EXPECT_TRUE(has(got, "X-Velmora-From: " + a.cluster.self.String() + "\r\n")) << got;
  EXPECT_FALSE(has(got, "forged")) << got;
  EXPECT_TRUE(has(got, "Host: living:8080\r\n")) << got;
  EXPECT_TRUE(has(got, "X-Custom: yes\r\n")) << got;
  EXPECT_TRUE(has(got, "Content-Length: " + std::to_string(body.size()) + "\r\n")) << got;
  for (auto gone : {"Keep-Alive", "Te:", "Proxy-Authorization", "keep-alive"})
    EXPECT_FALSE(has(got, gone)) << gone << "\n" << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + body)) << got;
}

TEST_F(ForwardTest, AnAnswerOfUnknownLengthEndsWithTheConnection) {
  HandNode h(
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"});
  addTarget(mkID(0x7f), "hand", h.port);
  h.release();
  HTTPResult r = a.call("GET", "/api/hand/media");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r.headers["content-type"], "text/plain");
}

// A chunk line that never ends must not grow what the forwarding node holds:
// the answer is cut while the other node still keeps its connection open.
TEST_F(ForwardTest, AnEndlessChunkLineIsCutNotBuffered) {
  int port = 0;
  netx::Socket listener = loopbackListener(port);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread node([&] {
    int conn = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, n);
    }
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;";
    const std::string ext(64 * 1024, 'x');
    // Up to 16 MiB of one chunk extension, as long as the other side reads.
    for (int i = 0; i < 256; i++) {
      if (::send(conn, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      out = ext;
    }
    // Held open until the test has looked.
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::milliseconds(2 * kWaitMs), [&] { return done; });
    ::close(conn);
  });
  addTarget(mkID(0x7d), "hand", port);
  Conn conn(a.port);
  ASSERT_TRUE(conn.send("GET /api/hand/media HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(conn.closedByPeer(kWaitMs))
      << "the answer is still open while the other node keeps sending one line";
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  ::shutdown(listener.Fd(), SHUT_RDWR);
  node.join();
}

TEST_F(ForwardTest, BodiesOverTheLimitAndUpgradesAreNotPassedOn) {
  // The body limit holds for requests to other nodes too.
  Conn big(a.port);
  ASSERT_TRUE(
      big.send("POST /api/den/play HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: 2000000\r\n\r\n{"));
  HTTPResult r = big.readResponse();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"too_large\"}\n");
  // A WebSocket upgrade loses its upgrade headers on the way: the other node
  // sees a plain GET and refuses it.
  Conn ws(a.port);
  ASSERT_TRUE(
      ws.send("GET /api/den/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n"));
  HTTPResult u = ws.readResponse();
  EXPECT_EQ(u.status, 400);
  EXPECT_TRUE(c.group.takeCalls().empty());
}

}  // namespace
}  // namespace velmora::api::testing

namespace velmora::api::testing {
namespace {

TEST(FirstSegmentTest, SplitsOffTheSegmentAfterApi) {
  const struct {
    std::string path, segment, rest;
  } cases[] = {
      {"/api/kitchen/queue/play", "kitchen", "/api/queue/play"},
      {"/api/kitchen/", "kitchen", "/api/"},
      // A single segment is kept in the path.
      {"/api/kitchen", "kitchen", "/api/kitchen"},
      {"/api/", "", "/api/"},
      {"/api", "", "/api"},
      {"/apix/kitchen/pause", "", "/apix/kitchen/pause"},
      {"/kitchen/api/pause", "", "/kitchen/api/pause"},
  };
  for (const auto& c : cases) {
    PathSegment s = firstSegment(c.path);
    EXPECT_EQ(s.segment, c.segment) << c.path;
    EXPECT_EQ(s.path, c.rest) << c.path;
  }
  EXPECT_EQ(dialHost("10.0.0.5", 8080), "10.0.0.5:8080");
  EXPECT_EQ(dialHost("fe80::1", 8080), "[fe80::1]:8080");
}

}  // namespace
}  // namespace velmora::api::testing
