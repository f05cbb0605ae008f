// The server as a client meets it: routing, the middleware chain, the error
// convention, bad and hostile input, time-outs, the connection cap and the
// graceful stop.
#include <chrono>
#include <future>

#include "internal/api/errors.h"
#include "internal/api/fakes_test.h"
#include "internal/group/errors.h"

namespace velmora::api::testing {
namespace {

// Adds nothing to ServerFixture; it only gives these tests their own suite name, while
// CappedServerTest below overrides configure.
class ServerTest : public ServerFixture {};

// One request and the exact answer expected for it. An empty contentType means no Content-Type
// header is sent at all.
struct Case {
  std::string method, path, body;
  std::string contentType;
  int status;
  std::string answer;  // exact body, without the final newline
};

// Shows how routing chooses between 404 and 405. An unknown path under /api/ is 404 for GET but
// 405 for POST, and a path outside /api/ is 405 for PUT. Paths match exactly, so "/api/status/"
// with its trailing slash is 404. Bodies count as outside input: a missing or non-JSON content
// type, broken or wrongly typed JSON, numbers out of range and deep nesting all give 400
// bad_request. The last case passes with "URI" in other case, an unknown field and a charset
// parameter.
TEST_F(ServerTest, RoutesAndErrorBodies) {
  const Case cases[] = {
      {"POST", "/api/nope", "", "application/json", 405, R"({"error":"method_not_allowed"})"},
      {"GET", "/api/nope", "", "", 404, R"({"error":"not_found"})"},
      {"GET", "/api", "", "", 404, R"({"error":"not_found"})"},
      {"GET", "/api/status/", "", "", 404, R"({"error":"not_found"})"},
      {"DELETE", "/api/status", "", "", 405, R"({"error":"method_not_allowed"})"},
      {"GET", "/api/play", "", "", 405, R"({"error":"method_not_allowed"})"},
      {"PUT", "/anything", "", "", 405, R"({"error":"method_not_allowed"})"},
      {"GET", "/", "", "", 404, "no UI"},
      {"PATCH", "/api/node", "{}", "application/json", 400, R"({"error":"empty_patch"})"},
      // Bodies are outside input.
      {"POST", "/api/play", R"({"uri":"http://x"})", "text/plain", 400,
       R"({"error":"bad_request"})"},
      {"POST", "/api/play", R"({"uri":"http://x"})", "", 400, R"({"error":"bad_request"})"},
      {"POST", "/api/pause", "x", "text/plain", 400, R"({"error":"bad_request"})"},
      {"POST", "/api/play", R"({"uri":)", "application/json", 400, R"({"error":"bad_request"})"},
      {"POST", "/api/play", R"({"uri":5})", "application/json", 400, R"({"error":"bad_request"})"},
      {"POST", "/api/play", R"(["http://x"])", "application/json", 400,
       R"({"error":"bad_request"})"},
      {"POST", "/api/play", " ", "application/json", 400, R"({"error":"bad_request"})"},
      {"POST", "/api/queue/remove", R"({"index":1e3})", "application/json", 400,
       R"({"error":"bad_request"})"},
      {"POST", "/api/queue/remove", R"({"index":99999999999999999999999})", "application/json", 400,
       R"({"error":"bad_request"})"},
      {"POST", "/api/seek", R"({"positionSec":1e400})", "application/json", 400,
       R"({"error":"bad_request"})"},
      {"POST", "/api/play", std::string(100, '[') + std::string(100, ']'), "application/json", 400,
       R"({"error":"bad_request"})"},
      {"POST", "/api/play", R"({"URI":"http://x/a","junk":{"deep":[1,2]}})",
       "application/json; charset=utf-8", 204, ""},
  };
  // Each case is a fresh call. Error bodies end in a newline, which is stripped here so the
  // answers can be written without it; a 204 has no body at all.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.contentType.empty()) h.emplace_back("Content-Type", c.contentType);
    HTTPResult r = call(c.method, c.path, c.body, h);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body;
    std::string body = r.body;
    // Only one trailing newline is removed. A body that ended in two would still differ from the
    // expected answer.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.answer) << c.method << " " << c.path << " " << c.body;
  }
  // Only the one well-formed request reached the engine.
  EXPECT_EQ(group.takeCalls(), std::vector<std::string>{"play http://x/a"});
}

// The same request, POST /api/pause, is answered from each error in turn, so the status and code
// depend only on how the error maps. A wrapped ErrSourceNotSeekable still maps to not_seekable, so
// the mapping looks through the wrap. The group package's errors share codes with this package's
// own.
TEST_F(ServerTest, ErrStatusOfGroupErrors) {
  const struct {
    errs::Error err;
    int status;
    std::string answer;
  } cases[] = {
      {errs::Error(ErrClockNotSynced), 503,
       R"({"error":"not_synced","hint":"clock not synced yet — retry shortly"})"},
      {errs::Error(ErrUnsupportedCodec), 400, R"({"error":"unsupported_codec"})"},
      {errs::Error(ErrNothingPlaying), 409, R"({"error":"not_playing"})"},
      {errs::Error(ErrNotPaused), 409, R"({"error":"not_paused"})"},
      {errs::Wrap(errs::Error(ErrSourceNotSeekable), "seek"), 409,
       R"({"error":"not_seekable","hint":"this source can't be seeked"})"},
      {errs::Error(group::ErrNothingPlaying), 409, R"({"error":"not_playing"})"},
      {errs::Error(group::ErrInvalidSettings), 400, R"({"error":"unsupported_codec"})"},
      {errs::Error(group::ErrEngineClosed), 500, R"({"error":"internal_error"})"},
  };
  for (const auto& c : cases) {
    // The fake engine is set to fail with c.err before each pause.
    group.setErr(c.err);
    HTTPResult r = call("POST", "/api/pause");
    EXPECT_EQ(r.status, c.status) << c.err.Text();
    EXPECT_EQ(r.body, c.answer + "\n") << c.err.Text();
  }
  // Every pause in the table failed, so none of them may leave a "ui mutation" record.
  EXPECT_TRUE(logs.find({"ui mutation"}).empty()) << "a failed change writes no audit record";
}

// httpCodeName gives the generic code for a status. 418 has no name of its own and falls back to
// internal_error.
TEST_F(ServerTest, HTTPCodeNames) {
  EXPECT_EQ(httpCodeName(400), "bad_request");
  EXPECT_EQ(httpCodeName(403), "forbidden");
  EXPECT_EQ(httpCodeName(404), "not_found");
  EXPECT_EQ(httpCodeName(405), "method_not_allowed");
  EXPECT_EQ(httpCodeName(409), "conflict");
  EXPECT_EQ(httpCodeName(413), "too_large");
  EXPECT_EQ(httpCodeName(418), "internal_error");
}

// A browser adds Origin to what a page of another site sends; without a body
// it needs no permission first, so the content type cannot stop it.
TEST_F(ServerTest, AChangeFromAPageOfAnotherSiteIs403) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const struct {
    std::string method, path, origin;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/pause", "http://elsewhere.test", 403, R"({"error":"forbidden"})"},
      {"POST", "/api/next", "null", 403, R"({"error":"forbidden"})"},
      {"POST", "/api/pause", "http://127.0.0.1:1", 403, R"({"error":"forbidden"})"},
      {"POST", "/api/pause", own, 204, ""},
      {"POST", "/api/pause", "", 204, ""},  // a script sends no Origin
  };
  // An empty origin in the table means the request is sent with no Origin header.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    HTTPResult r = call(c.method, c.path, "", h);
    EXPECT_EQ(r.status, c.status) << c.path << " from " << c.origin;
    std::string body = r.body;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.answer) << c.path << " from " << c.origin;
  }
  // Only the request with the server's own origin and the one with no Origin reached the engine;
  // the three refused changes never got there.
  EXPECT_EQ(group.takeCalls(), (std::vector<std::string>{"pause", "pause"}));
  // Reading is not a change: the browser keeps the answer from the page.
  EXPECT_EQ(call("GET", "/api/status", "", {{"Origin", "http://elsewhere.test"}}).status, 200);
}

// The body is declared as 2,000,000 bytes but never sent. The 413 must come from the
// Content-Length alone, before anything is read. The connection is then closed, since the unread
// body would otherwise sit where the next request should start.
TEST_F(ServerTest, DeclaredOversizedBodyIs413WithoutCallingTheHandler) {
  Conn c(port);
  ASSERT_TRUE(
      c.send("POST /api/play HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: 2000000\r\n\r\n"));
  HTTPResult r = c.readResponse();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"too_large\"}\n");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(group.takeCalls().empty());
}

// A chunked body has no declared length, so it can only overflow while being read. Each chunk is
// hex 10000 = 65,536 spaces, and 17 of them make 1,114,112 bytes, which is over the limit. The
// read body is marked as overflowing, so DECODE refuses it with 400 bad_request rather than 413,
// and the handler never reaches the engine.
TEST_F(ServerTest, ChunkedBodyOverTheLimitIs400) {
  Conn c(port);
  std::string req =
      "POST /api/play HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string chunk(64 * 1024, ' ');
  for (int i = 0; i < 17; i++)
    req += "10000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  ASSERT_TRUE(c.send(req));
  HTTPResult r = c.readResponse();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"bad_request\"}\n");
  EXPECT_TRUE(group.takeCalls().empty());
}

// Three requests on one connection. Each must be answered without the connection closing in
// between.
TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Conn c(port);
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(c.readResponse().status, 200) << i;
  }
}

// Bytes that form no request line make the server drop the connection. The follow-up call on a new
// connection shows the listener itself keeps serving.
TEST_F(ServerTest, GarbageRequestLineClosesTheConnection) {
  Conn c(port);
  ASSERT_TRUE(c.send("\x01\x02 nonsense\r\n\r\n"));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(call("GET", "/api/status").status, 200) << "the server still serves";
}

// The fixture's server is stopped and built again around a group whose Pause throws. The thrown
// exception must become a 500 with internal_error and one ERROR log line carrying the message and
// a stack.
TEST_F(ServerTest, HandlerFaultAnswers500AndIsLogged) {
  // A snapshot whose node list makes the status handler's lookup throw is
  // hard to build; a throwing fake is the honest fault.
  struct Throwing : FakeGroup {
    errs::Status Pause(Ctx) override { throw std::runtime_error("boom"); }
  } throwing;
  // The old server is stopped and its serving thread joined before it is destroyed, so Start has
  // returned and the port is free before the new server listens on it.
  server->Shutdown(std::stop_token{});
  serving.join();
  server.reset();
  Config c;
  c.cluster = &cluster;
  c.group = &throwing;
  // The same port is reused, so call() reaches the new server without any other change to the
  // fixture.
  c.Listener = loopbackListener(port);
  c.Log = logs.logger();
  c.Time = &clock;
  server = std::make_unique<Server>(std::move(c));
  // Start runs on its own thread, as the fixture does it, and its result is kept in startResult.
  serving = std::thread([this] { startResult = server->Start(); });

  HTTPResult r = call("POST", "/api/pause");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal_error\"}\n");
  // Exactly one record is expected for the one fault. The search terms are matched together within
  // a single line.
  auto lines = logs.find({"level=ERROR", "msg=\"panic recovered\"", "err=boom", "stack="});
  EXPECT_EQ(lines.size(), 1u);
  // A handler's fault costs only that request; the server goes on answering.
  EXPECT_EQ(call("GET", "/api/status").status, 200);
}

TEST_F(ServerTest, ObserveRequestLogAndAudit) {
  std::string from = mkID(0x22).String();
  HTTPResult r = call("POST", "/api/next", "",
                      {{"X-Velmora-Proxied", "1"},
                       {"X-Velmora-From", from},
                       {"X-Forwarded-For", "10.1.2.3, 10.9.9.9"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(cluster.takeCalls(), std::vector<std::string>{"observe " + from + " 127.0.0.1"});
  EXPECT_EQ(logs.find({"level=INFO", "msg=\"ui mutation\"", "comp=api", "verb=next", "ip=10.1.2.3",
                       "proxiedFrom=" + from})
                .size(),
            1u);
  EXPECT_EQ(logs.find({"level=DEBUG", "msg=request", "method=POST", "path=/api/next", "status=204",
                       "ms=0", "ip=10.1.2.3"})
                .size(),
            1u);

  // No observation without the proxied mark, nor with a From that is no ID.
  call("GET", "/api/status", "", {{"X-Velmora-From", from}});
  // "zz" does not parse as an ID, so even with the proxied mark nothing is observed.
  call("GET", "/api/status", "", {{"X-Velmora-Proxied", "1"}, {"X-Velmora-From", "zz"}});
  EXPECT_TRUE(cluster.takeCalls().empty());
  // With no X-Forwarded-For, X-Real-IP supplies the address. Without the proxied mark the audit
  // record has no proxiedFrom.
  call("POST", "/api/next", "", {{"X-Real-IP", "10.7.7.7"}});
  EXPECT_EQ(logs.find({"verb=next", "ip=10.7.7.7"}).size(), 1u);
  EXPECT_TRUE(logs.find({"verb=next", "ip=10.7.7.7", "proxiedFrom"}).empty());
}

// The fake seek blocks until release(). While it waits, a read and another change are both
// answered, so requests are not served one at a time.
TEST_F(ServerTest, SlowRequestHoldsUpNoOther) {
  group.blockSeek = true;
  auto slow = std::async(std::launch::async,
                         [&] { return call("POST", "/api/seek", R"({"positionSec":12.5})"); });
  group.waitSeekBlocked();
  EXPECT_EQ(call("GET", "/api/status").status, 200);
  EXPECT_EQ(call("POST", "/api/next").status, 204);
  group.release();
  EXPECT_EQ(slow.get().status, 204);
}

// The headers are never ended with a blank line, so the request stays unfinished.
TEST_F(ServerTest, TricklingHeadersAreCutAtTheRequestTimeout) {
  Conn c(port);
  ASSERT_TRUE(c.send("GET /api/status HTTP/1.1\r\nHost: x\r\n"));
  // The clock moves a second at a time: the cut comes at the first check
  // after the 15 s that began when the server started waiting.
  int seconds = 0;
  // Each turn moves the test clock one second, then waits up to 50 ms of real time for the close.
  // The count of seconds at the cut must fall between 15 and 39.
  while (seconds < 40) {
    clock.Advance(timebase::kSecond);
    seconds++;
    if (c.closedByPeer(50)) break;
  }
  EXPECT_GE(seconds, 15) << "cut before its time";
  EXPECT_LT(seconds, 40) << "never cut";
  EXPECT_EQ(call("GET", "/api/status").status, 200);
}

// Allows only two connections at once.
class CappedServerTest : public ServerFixture {
  void configure(Config& c) override { c.MaxConns = 2; }
};

// a and b hold both slots through keep-alive. The third connection is answered 503 too_busy and
// closed without sending anything. Its body, unlike the other error bodies, carries no trailing
// newline.
TEST_F(CappedServerTest, ConnectionsBeyondTheCapAreRefused) {
  Conn a(port), b(port);
  for (Conn* k : {&a, &b}) {
    ASSERT_TRUE(k->send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(k->readResponse().status, 200);
  }
  Conn c(port);
  HTTPResult r = c.readResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"too_busy"})");
  EXPECT_TRUE(c.closedByPeer());
  // Freed slots are taken again.
  ASSERT_TRUE(a.send("GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(a.readResponse().status, 200);
  EXPECT_TRUE(a.closedByPeer());
  // The slot is freed only after a's close has been handled on the server, so the new call is
  // retried until it gets through.
  EXPECT_TRUE(eventually([&] { return call("GET", "/api/status").status == 200; }));
}

// An idle keep-alive connection is closed as soon as the stop begins. The stop itself waits for
// the blocked seek, and then nothing listens any more: request() reports status 0 when it cannot
// connect.
TEST_F(ServerTest, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  Conn idle(port);
  ASSERT_TRUE(idle.send("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.readResponse().status, 200);

  group.blockSeek = true;
  auto slow = std::async(std::launch::async,
                         [&] { return call("POST", "/api/seek", R"({"positionSec":3})"); });
  group.waitSeekBlocked();
  auto stopped = std::async(std::launch::async, [&] { stop(); });
  EXPECT_TRUE(idle.closedByPeer());
  // 20 ms is long enough to see that the stop has not returned while the seek is still blocked.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "Shutdown returned while a request was running";
  group.release();
  EXPECT_EQ(slow.get().status, 204);
  stopped.get();
  EXPECT_EQ(request(port, "GET", "/api/status").status, 0) << "nothing listens any more";
}

}  // namespace
}  // namespace velmora::api::testing
