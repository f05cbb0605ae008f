// The bridge against the fake Connect program (FAKE_CONNECT): real processes,
// a real FIFO and loopback sockets; the bridge's waits run on a fake clock.
#include "internal/spotify/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

namespace velmora::spotify {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using timebase::kMillisecond;
using timebase::kSecond;

// Waits for a condition that real processes and sockets bring about.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    n++;
  return n;
}

// A loopback listener (port 0: any), or -1 when the port is taken.
int listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A run just before leaves the port in TIME_WAIT; only a listener takes it.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Lines {
 public:
  logging::Logger Logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_ += l;
    });
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  size_t Count(const std::string& needle) { return count(Text(), needle); }

 private:
  std::mutex mu_;
  std::string text_;
};

// Checks the fake program's pattern (left = frame counter, right = -left) in
// whole frames; returns the counter after the last frame.
::testing::AssertionResult patternIntact(const std::vector<uint8_t>& bytes) {
  if (bytes.size() % 4 != 0)
    return ::testing::AssertionFailure() << bytes.size() << " bytes is not whole frames";
  uint16_t expect = 0;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint16_t l = static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    uint16_t r = static_cast<uint16_t>(bytes[i + 2] | (bytes[i + 3] << 8));
    if (i > 0 && l != expect)
      return ::testing::AssertionFailure()
             << "frame " << i / 4 << " has " << l << ", want " << expect;
    if (static_cast<uint16_t>(l + r) != 0)
      return ::testing::AssertionFailure() << "frame " << i / 4 << ": right is not -left";
    expect = static_cast<uint16_t>(l + 1);
  }
  return ::testing::AssertionSuccess();
}

// Reads n bytes, or what came before end-of-stream; a reader that hangs is
// closed after the limit, which ends its read.
std::vector<uint8_t> readBytes(audio::ClosableReader& r, size_t n,
                               std::chrono::milliseconds limit = 15s) {
  auto fut = std::async(std::launch::async, [&] {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      auto k = r.Read(std::span(out).subspan(got));
      if (!k || *k == 0) break;
      got += *k;
    }
    out.resize(got);
    return out;
  });
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "read of " << n << " bytes hung";
    r.Close();
  }
  return fut.get();
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { port = testsupport::FreePorts(1)[0]; }
  void TearDown() override {
    if (bridge) closeWithin(*bridge);
  }

  std::string stateDir() { return dir / "state"; }

  Config config() {
    Config c;
    c.BinPath = FAKE_CONNECT;
    c.DeviceName = "velmora test";
    c.StateDir = stateDir();
    c.APIPort = port;
    c.Log = lines.Logger();
    c.Time = &time;
    c.OnPlay = [this] { plays++; };
    c.OnStop = [this] { stops++; };
    c.OnMetadata = [this] { metas++; };
    return c;
  }

  Bridge& make(Config c) {
    auto b = Bridge::Create(std::move(c));
    EXPECT_TRUE(b.has_value()) << b.error().Text();
    bridge = std::move(*b);
    return *bridge;
  }

  static void closeWithin(Bridge& b) {
    auto done = std::async(std::launch::async, [&] { b.Close(); });
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready) << "Close hung";
  }

  std::string fakeLog() { return ReadFile(stateDir() + "/fake.log"); }
  size_t fakeCount(const std::string& needle) { return count(fakeLog(), needle); }

  // Hands the fake program one command and waits until it has taken it.
  void command(const std::string& line) {
    size_t before = fakeCount("cmd " + line + "\n");
    WriteFile(stateDir() + "/fake.cmd.new", line + "\n");
    std::filesystem::rename(stateDir() + "/fake.cmd.new", stateDir() + "/fake.cmd");
    ASSERT_TRUE(waitFor([&] { return fakeCount("cmd " + line + "\n") > before; })) << line;
  }

  // Moves the fake clock past the event task's retry waits until it is
  // connected to the fake program.
  void connectEvents() {
    ASSERT_TRUE(waitFor([&] {
      if (fakeCount("ws open") > 0) return true;
      if (time.Sleepers() > 0 && time.NextDeadline() > time.Now()) time.Advance(kSecond);
      return false;
    })) << fakeLog();
  }

  // Every task that waits on the clock is asleep with a deadline ahead.
  bool idle(int sleepers) {
    return time.Sleepers() == sleepers && time.NextDeadline() > time.Now();
  }

  pid_t fakePid(int nth = 1) {
    std::string log = fakeLog();
    size_t at = 0;
    for (int i = 0; i < nth; i++) {
      at = log.find("start pid=", i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return -1;
    }
    return std::stoi(log.substr(at + 10));
  }

  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  TempDir dir;
  timebase::FakeTime time;
  Lines lines;
  int port = 0;
  std::atomic<int> plays{0}, stops{0}, metas{0};
  std::unique_ptr<Bridge> bridge;
};

TEST(DecodeEventTest, TypesAreCheckedAndUnknownKeysIgnored) {
  struct Case {
    std::string msg;
    std::string err;  // empty: decodes
    Event want;
  };
  Event full{.type = "playing",
             .name = "T",
             .artist = "A",
             .album = "Al",
             .coverURL = "http://c",
             .durationMs = 215500,
             .positionMs = 1000};
  const Case cases[] = {
      {R"({"type":"playing","extra":[1],"data":{"uri":"u","name":"T","artist_names":["A","B"],
          "album_name":"Al","album_cover_url":"http://c","duration":215500,"position":1000,"x":{}}})",
       "", full},
      {R"({"type":"paused"})", "", Event{.type = "paused"}},
      {R"({"type":"stopped","data":{"position":null,"artist_names":[]}})", "",
       Event{.type = "stopped"}},
      {R"({"data":{"position":0}})", "", Event{.positionMs = 0}},
      {"{", "spotify: event: malformed JSON", {}},
      {"", "spotify: event: malformed JSON", {}},
      {"[1,2]", "spotify: event: not an object", {}},
      {R"({"type":7})", "spotify: event: type is not a string", {}},
      {R"({"type":"playing","data":"x"})", "spotify: event: data is not an object", {}},
      {R"({"data":{"name":5}})", "spotify: event: name is not a string", {}},
      {R"({"data":{"artist_names":"A"}})", "spotify: event: artist_names is not a list", {}},
      {R"({"data":{"artist_names":["A",1]}})",
       "spotify: event: artist_names is not a list of strings",
       {}},
      {R"({"data":{"duration":"1"}})",
       "spotify: event: duration is not a count of milliseconds",
       {}},
      {R"({"data":{"duration":-1}})",
       "spotify: event: duration is not a count of milliseconds",
       {}},
      {R"({"data":{"duration":1.5}})",
       "spotify: event: duration is not a count of milliseconds",
       {}},
      {R"({"data":{"position":1e300}})",
       "spotify: event: position is not a count of milliseconds",
       {}},
      {R"({"data":{"position":18446744073709551615}})",
       "spotify: event: position is not a count of milliseconds",
       {}},
  };
  for (const auto& c : cases) {
    auto got = decodeEvent(c.msg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.msg;
      EXPECT_EQ(got.error().Text(), c.err) << c.msg;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.msg << ": " << got.error().Text();
    EXPECT_EQ(got->type, c.want.type) << c.msg;
    EXPECT_EQ(got->name, c.want.name) << c.msg;
    EXPECT_EQ(got->artist, c.want.artist) << c.msg;
    EXPECT_EQ(got->album, c.want.album) << c.msg;
    EXPECT_EQ(got->coverURL, c.want.coverURL) << c.msg;
    EXPECT_EQ(got->durationMs, c.want.durationMs) << c.msg;
    EXPECT_EQ(got->positionMs, c.want.positionMs) << c.msg;
  }
}

TEST(RestartDelayTest, DoublesToAMinuteAndResetsAfterALongRun) {
  struct Case {
    int64_t prev, ran, want;
  } const cases[] = {
      {0, 0, 1 * kSecond},
      {1 * kSecond, 0, 2 * kSecond},
      {2 * kSecond, 5 * kSecond, 4 * kSecond},
      {32 * kSecond, 0, 60 * kSecond},
      {60 * kSecond, 0, 60 * kSecond},
      {16 * kSecond, 59 * kSecond, 32 * kSecond},
      {16 * kSecond, 60 * kSecond, 1 * kSecond},
  };
  for (const auto& c : cases)
    EXPECT_EQ(restartDelayNs(c.prev, c.ran), c.want) << c.prev << " " << c.ran;
}

TEST_F(BridgeTest, NewMakesPrivateStateDirAndFreshFifo) {
  Config c = config();
  c.APIPort = 0;
  c.StateDir = dir / "a/b";
  Bridge& fresh = make(c);
  EXPECT_EQ(fresh.APIPort(), kDefaultAPIPort);
  for (std::string d : {dir / "a", dir / "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // An old file in the FIFO's place is replaced.
  WriteFile(stateDir() + "/spotify.fifo", "an old regular file");
  Bridge& b = make(config());
  EXPECT_EQ(b.FifoPath(), stateDir() + "/spotify.fifo");
  struct stat st {};
  ASSERT_EQ(::stat(b.FifoPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);

  b.Close();  // never run
  EXPECT_FALSE(std::filesystem::exists(b.FifoPath()));

  WriteFile(dir / "file", "x");
  Config bad = config();
  bad.StateDir = dir / "file/state";
  auto failed = Bridge::Create(bad);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "spotify: state dir: mkdir " + dir / "file" + ": not a directory");
}

TEST_F(BridgeTest, ProgramGetsDocumentedCommandLineAndEnvironment) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") > 0; })) << fakeLog();
  std::string fifo = stateDir() + "/spotify.fifo";
  const std::string want[] = {"--config_dir", stateDir() + "/go-librespot",
                              "-c",           "device_name=velmora test",
                              "-c",           "server.enabled=true",
                              "-c",           "server.address=127.0.0.1",
                              "-c",           "server.port=" + std::to_string(port),
                              "-c",           "audio_backend=pipe",
                              "-c",           "audio_output_pipe=" + fifo,
                              "-c",           "audio_output_pipe_format=s16le"};
  std::string log = fakeLog();
  for (size_t i = 0; i < std::size(want); i++)
    EXPECT_EQ(count(log, "arg " + std::to_string(i + 1) + "=" + want[i] + "\n"), 1u) << i;
  EXPECT_EQ(count(log, "env HOME=" + stateDir() + "\n"), 1u);
  EXPECT_EQ(count(log, "env XDG_CONFIG_HOME=" + stateDir() + "\n"), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(stateDir() + "/go-librespot"));
  EXPECT_EQ(
      lines.Count("msg=\"spotify bridge started\" comp=spotify bin=" + std::string(FAKE_CONNECT) +
                  " name=\"velmora test\" apiPort=" + std::to_string(port) + " fifo=" + fifo),
      1u)
      << lines.Text();
  EXPECT_FALSE(b.Run({}).has_value());
}

// Port 0 means 3678 for the program, the event stream and the commands. The
// test takes 3678 itself and sees both requests arrive.
TEST_F(BridgeTest, DefaultPortReachesProgramEventsAndCommands) {
  int lfd = listenOn(kDefaultAPIPort);
  if (lfd < 0) GTEST_SKIP() << "port 3678 is taken on this machine";
  // One request head from the next connection.
  auto nextRequest = [&](int& cfd) {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 15000) != 1) return std::string();
    cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd q{cfd, POLLIN, 0};
      if (::poll(&q, 1, 15000) != 1) break;
      ssize_t n = ::recv(cfd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  };

  Config c = config();
  c.APIPort = 0;
  Bridge& b = make(c);
  ASSERT_TRUE(b.Run({}).has_value());
  int events = -1, post = -1;
  std::string head = nextRequest(events);
  EXPECT_TRUE(head.starts_with("GET /events HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:3678\r\n"), std::string::npos) << head;
  // The fake program could not listen on the taken port, but its arguments
  // were written first.
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen failed") > 0; }));
  EXPECT_EQ(fakeCount("arg 10=server.port=3678\n"), 1u);

  auto cmd = std::async(std::launch::async, [&] { return b.PlayerCommand("pause"); });
  head = nextRequest(post);
  EXPECT_TRUE(head.starts_with("POST /player/pause HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("Host: 127.0.0.1:3678\r\n"), std::string::npos) << head;
  std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ASSERT_EQ(::send(post, ok.data(), ok.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ok.size()));
  ASSERT_EQ(cmd.wait_for(15s), std::future_status::ready);
  auto st = cmd.get();
  EXPECT_TRUE(st.has_value()) << st.error().Text();

  // The event task still waits for its handshake answer: Close ends it.
  closeWithin(b);
  for (int fd : {events, post, lfd})
    if (fd >= 0) ::close(fd);
}

TEST_F(BridgeTest, PlayerCommandReportsStatusAndFailures) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  connectEvents();

  ASSERT_TRUE(b.PlayerCommand("pause").has_value());
  EXPECT_EQ(fakeCount("http POST /player/pause 200\n"), 1u);
  // The program's answer to it reaches the bridge as an event.
  EXPECT_TRUE(waitFor([&] { return stops == 1; }));

  command("status 500");
  auto st = b.PlayerCommand("stop");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "spotify: player stop: status 500");

  st = b.PlayerCommand("stop\r\nX: y");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "spotify: player \"stop\\r\\nX: y\": invalid command");

  // Nobody on the port.
  Config quiet = config();
  quiet.StateDir = dir / "quiet";
  quiet.APIPort = testsupport::FreePorts(2)[1];
  auto other = Bridge::Create(quiet);
  ASSERT_TRUE(other.has_value());
  st = (*other)->PlayerCommand("pause");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "spotify: player pause: connect 127.0.0.1:" +
                                   std::to_string(quiet.APIPort) + ": connection refused");
}

TEST_F(BridgeTest, PlayerCommandGivesUpOnASilentProgram) {
  // A listener that never accepts: the connection completes in the kernel,
  // the answer never comes.
  int lfd = listenOn(0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  Config c = config();
  c.APIPort = ntohs(addr.sin_port);
  Bridge& b = make(c);

  auto cmd = std::async(std::launch::async, [&] { return b.PlayerCommand("pause"); });
  ASSERT_TRUE(waitFor([&] { return time.PendingTimers() == 1; }));
  time.Advance(5 * kSecond - 1);
  EXPECT_EQ(cmd.wait_for(50ms), std::future_status::timeout);
  time.Advance(1);
  ASSERT_EQ(cmd.wait_for(15s), std::future_status::ready);
  auto st = cmd.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "spotify: player pause: post 127.0.0.1:" +
                                   std::to_string(c.APIPort) + "/player/pause: timed out after 5s");
  ::close(lfd);
}

TEST_F(BridgeTest, PlayingEventSetsMetadataAndPositionMovesWithTheClock) {
  Bridge& b = make(config());
  EXPECT_FALSE(b.Latest().has_value());
  EXPECT_FALSE(b.Position().has_value());

  b.handleEvent(R"({"type":"playing","data":{"uri":"spotify:track:1","name":"T",
      "artist_names":["A","B"],"album_name":"Al","album_cover_url":"","duration":215500,"position":1000}})");
  auto meta = b.Latest();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*meta, (TrackMetadata{.Title = "T", .Artist = "A", .Album = "Al", .DurationSec = 215}));
  EXPECT_EQ(b.Position(), 1.0);
  EXPECT_EQ(plays, 1);
  EXPECT_EQ(metas, 1);
  EXPECT_EQ(lines.Count("msg=\"spotify playing\" comp=spotify track=T artist=A"), 1u);

  time.Advance(2500 * kMillisecond);
  EXPECT_EQ(b.Position(), 3.5);

  b.handleEvent(R"({"type":"paused","data":{}})");
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(lines.Count("msg=\"spotify stop\" comp=spotify event=paused"), 1u);
  time.Advance(10 * kSecond);
  EXPECT_EQ(b.Position(), 3.5);

  // Playing again moves on from where it stopped; a position resets it.
  b.handleEvent(R"({"type":"playing","data":{}})");
  time.Advance(1500 * kMillisecond);
  EXPECT_EQ(b.Position(), 5.0);
  b.handleEvent(
      R"({"type":"metadata","data":{"name":"U","album_cover_url":"http://c","position":0}})");
  EXPECT_EQ(b.Position(), 0.0);
  EXPECT_EQ(b.Latest()->HasArt, true);
  EXPECT_EQ(metas, 2);
  EXPECT_EQ(plays, 2);

  // Bad input changes nothing.
  for (const char* bad : {"{", R"({"type":"playing","data":{"name":7}})", R"({"type":["stopped"]})",
                          R"({"type":"stopped","data":{"position":-5}})"}) {
    b.handleEvent(bad);
  }
  EXPECT_EQ(b.Latest()->Title, "U");
  EXPECT_EQ(b.Position(), 0.0);
  EXPECT_EQ(plays, 2);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(lines.Count("msg=\"spotify event dropped\""), 4u);
}

TEST_F(BridgeTest, EventsFromTheProgramAndBadMessagesDropped) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  connectEvents();
  command("playing T|A,B|Al||215500|1000");
  ASSERT_TRUE(waitFor([&] { return plays == 1; }));
  EXPECT_EQ(b.Latest()->Title, "T");
  EXPECT_EQ(b.Position(), 1.0);

  command("raw {\"type\":\"playing\",");
  command("raw {\"type\":\"stopped\",\"data\":[]}");
  command("huge " + std::to_string(kMaxEventBytes + 1));
  command("huge 3000000");
  command("raw {\"type\":\"sentinel\"}");
  ASSERT_TRUE(waitFor(
      [&] { return lines.Count("msg=\"spotify event\" comp=spotify type=sentinel") == 1; }));
  EXPECT_EQ(lines.Count("msg=\"spotify event dropped\""), 4u) << lines.Text();
  EXPECT_EQ(b.Latest()->Title, "T");
  EXPECT_EQ(plays, 1);
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(fakeCount("ws open"), 1u);  // the stream survived them all

  // A message just inside the bound still counts.
  command("huge " + std::to_string(kMaxEventBytes));
  ASSERT_TRUE(waitFor([&] { return plays == 2; }));
  EXPECT_EQ(b.Latest()->Title, "huge");
}

TEST_F(BridgeTest, AudioIsDroppedUntilAttachedThenArrivesIntact) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") > 0; }));
  command("playing T|A|Al||1000|0");
  // Four times what the FIFO holds goes through with nobody attached: the
  // program was never held up.
  ASSERT_TRUE(waitFor([&] {
    std::string w = ReadFile(stateDir() + "/fake.written");
    return !w.empty() && std::stoull(w) >= 4 * 65536;
  })) << ReadFile(stateDir() + "/fake.written");

  auto r = b.Attach();
  ASSERT_TRUE(r.has_value());
  auto bytes = readBytes(**r, 44100 * 4);  // one second
  ASSERT_EQ(bytes.size(), 44100u * 4);
  EXPECT_TRUE(patternIntact(bytes));
}

TEST_F(BridgeTest, SecondAttachEndsTheFirst) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  auto first = b.Attach();
  ASSERT_TRUE(first.has_value());
  command("playing T|A|Al||1000|0");
  auto a = readBytes(**first, 8820 * 4);
  ASSERT_EQ(a.size(), 8820u * 4);
  EXPECT_TRUE(patternIntact(a));

  auto second = b.Attach();
  ASSERT_TRUE(second.has_value());
  // The first drains what it had and ends.
  auto rest = readBytes(**first, 1 << 20);
  EXPECT_LT(rest.size(), 1u << 20);
  auto c = readBytes(**second, 8820 * 4);
  ASSERT_EQ(c.size(), 8820u * 4);
  EXPECT_TRUE(patternIntact(c));

  // Closing the live reader detaches it; audio is dropped again.
  (*second)->Close();
  std::vector<uint8_t> buf(16);
  EXPECT_EQ((*second)->Read(buf).value_or(1), 0u);
}

TEST_F(BridgeTest, UnstartableProgramReturnsTheStartError) {
  WriteFile(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string bin, err;
  } const cases[] = {
      {dir / "missing", "fork/exec " + dir / "missing" + ": no such file or directory"},
      {dir / "not-executable", "fork/exec " + dir / "not-executable" + ": permission denied"},
  };
  for (const auto& c : cases) {
    Config cfg = config();
    cfg.BinPath = c.bin;
    Bridge& b = make(cfg);
    auto st = b.Run({});
    ASSERT_FALSE(st.has_value()) << c.bin;
    EXPECT_EQ(st.error().Text(), "spotify: start go-librespot: " + c.err);
    // Nobody reads the FIFO: a writer that will not wait finds no reader.
    int fd = ::open(b.FifoPath().c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENXIO);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(lines.Count("spotify bridge started"), 0u);
    closeWithin(b);
  }
}

TEST_F(BridgeTest, CrashedProgramIsRestartedWithBackOff) {
  WriteFile(stateDir() + "/fake.cmd", "crash\n");
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  // Both the supervisor and the event task wait on the clock now.
  ASSERT_TRUE(waitFor([&] { return lines.Count("spotify program exited") == 1 && idle(2); }))
      << lines.Text();
  EXPECT_EQ(lines.Count("level=WARN msg=\"spotify program exited\" comp=spotify "
                        "status=\"signal: aborted\" restartIn=1s"),
            1u)
      << lines.Text();
  EXPECT_EQ(fakeCount("start pid="), 1u);
  pid_t first = fakePid(1);
  EXPECT_TRUE(gone(first)) << "the crashed program was not reaped";

  time.Advance(kSecond);
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") == 2; })) << fakeLog();

  command("exit 7");
  ASSERT_TRUE(waitFor([&] { return lines.Count("spotify program exited") == 2 && idle(2); }));
  EXPECT_EQ(lines.Count("status=\"exit status 7\" restartIn=2s"), 1u) << lines.Text();
  // Not after one second this time, after two.
  time.Advance(kSecond);
  ASSERT_TRUE(waitFor([&] { return idle(2); }));
  EXPECT_EQ(fakeCount("start pid="), 2u);
  time.Advance(kSecond);
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") == 3; })) << fakeLog();
  EXPECT_EQ(lines.Count("spotify program exited"), 2u);

  // A program that ran for a minute starts over at one second.
  time.Advance(60 * kSecond);
  command("crash");
  ASSERT_TRUE(waitFor([&] { return lines.Count("spotify program exited") == 3; }));
  EXPECT_EQ(lines.Count("status=\"signal: aborted\" restartIn=1s"), 2u) << lines.Text();
}

TEST_F(BridgeTest, CloseEndsReaderProgramAndTasks) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  connectEvents();
  auto r = b.Attach();
  ASSERT_TRUE(r.has_value());
  // Nothing plays: the reader blocks.
  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(4096);
    return (*r)->Read(buf);
  });
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  pid_t pid = fakePid();

  closeWithin(b);
  ASSERT_EQ(reading.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(reading.get().value_or(1), 0u);  // end of stream
  EXPECT_TRUE(gone(pid)) << "program still there, or a zombie";
  EXPECT_FALSE(std::filesystem::exists(b.FifoPath()));
  EXPECT_EQ(lines.Count("spotify program exited"), 0u);  // a kill is no crash
  EXPECT_FALSE(b.Attach().has_value());
  EXPECT_FALSE(b.Run({}).has_value());
  b.Close();
}

// A program that dies in the middle of a write leaves part of a frame in the
// FIFO; the next run must not continue the old stream shifted by it.
TEST_F(BridgeTest, ProgramDeathEndsTheAttachedStream) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  auto first = b.Attach();
  ASSERT_TRUE(first.has_value());
  command("playing T|A");
  EXPECT_TRUE(patternIntact(readBytes(**first, 4 * 882)));
  WriteFile(stateDir() + "/fake.cmd", "partial 2\n");
  ASSERT_TRUE(waitFor([&] { return lines.Count("spotify program exited") == 1; }));
  // What the old run wrote is read out, then the stream ends.
  std::vector<uint8_t> rest = readBytes(**first, 1 << 20);
  EXPECT_LT(rest.size(), size_t{1} << 20) << "no end of stream";

  ASSERT_TRUE(waitFor([&] { return time.Sleepers() > 0 && time.NextDeadline() > time.Now(); }));
  time.Advance(kSecond);
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") == 2; })) << fakeLog();
  auto second = b.Attach();
  ASSERT_TRUE(second.has_value());
  command("playing T|A");
  std::vector<uint8_t> fresh = readBytes(**second, 4 * 882 * 3);
  ASSERT_EQ(fresh.size(), 4u * 882 * 3);
  EXPECT_TRUE(patternIntact(fresh));
}

// A program that drops every event stream right after one event: the bridge
// reconnects at once only after a stream that lasted, else once a second.
TEST_F(BridgeTest, FlappingEventStreamIsPaced) {
  Bridge& b = make(config());
  ASSERT_TRUE(b.Run({}).has_value());
  connectEvents();
  command("playing T|A");
  ASSERT_TRUE(waitFor([&] { return plays == 1; }));
  time.Advance(kSecond);
  command("flap");
  // The first stream lasted: back at once; the second did not: a wait.
  ASSERT_TRUE(waitFor([&] { return fakeCount("ws open") == 2 && idle(1); })) << fakeLog();
  EXPECT_EQ(plays, 2);
  time.Advance(kSecond);
  ASSERT_TRUE(waitFor([&] { return fakeCount("ws open") == 3 && idle(1); })) << fakeLog();
  EXPECT_EQ(fakeCount("ws open"), 3u);
  EXPECT_EQ(plays, 3);
}

// The node may be killed outright; its programs must not outlive it (the
// real one would keep the device in the app and its port taken). The bridge
// runs in a child process here and is started from a thread that ends at
// once, as an HTTP request's thread may: that alone must not end the program.
TEST_F(BridgeTest, ProgramDiesWithAKilledNode) {
  WriteFile(stateDir() + "/fake.stay", "");
  // The orphaned program comes to us, so that we can wait for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct unreaper {
    ~unreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  Config c;
  c.BinPath = FAKE_CONNECT;
  c.DeviceName = "velmora test";
  c.StateDir = stateDir();
  c.APIPort = port;
  pid_t node = ::fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    auto b = Bridge::Create(c);
    if (!b) ::_exit(1);
    bool ran = false;
    std::thread([&] { ran = (*b)->Run({}).has_value(); }).join();
    if (!ran) ::_exit(2);
    for (;;)
      ::pause();
  }
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") > 0; })) << fakeLog();
  pid_t pid = fakePid();
  // Well after the starting thread has gone, the program still takes commands.
  command("status 200");
  EXPECT_EQ(fakeCount("start pid="), 1u);

  ASSERT_EQ(::kill(node, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(node, &status, 0), node);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the node process failed early: " << status;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  bool ended = ::poll(&p, 1, 15000) == 1;
  ::close(pidfd);
  if (!ended) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(ended) << "the program outlived the node";
}

TEST_F(BridgeTest, StopTokenKillsTheProgramForGood) {
  Bridge& b = make(config());
  std::stop_source stop;
  ASSERT_TRUE(b.Run(stop.get_token()).has_value());
  ASSERT_TRUE(waitFor([&] { return fakeCount("listen ") > 0; }));
  pid_t pid = fakePid();
  stop.request_stop();
  ASSERT_TRUE(waitFor([&] { return gone(pid); }));
  // Nothing waits to restart it or to reconnect.
  ASSERT_TRUE(waitFor([&] { return time.Sleepers() == 0; }));
  time.Advance(120 * kSecond);
  EXPECT_EQ(fakeCount("start pid="), 1u);
  EXPECT_EQ(lines.Count("spotify program exited"), 0u);
}

}  // namespace
}  // namespace velmora::spotify
