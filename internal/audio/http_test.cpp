#include "internal/audio/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/audio/icy.h"
#include "internal/audio/playlist.h"
#include "internal/audio/testutil.h"
#include "internal/dl/dl.h"

namespace velmora::audio {
namespace {

using timebase::FakeTime;

// A scripted HTTP server on 127.0.0.1: one response per connection.
class TestServer {
 public:
  struct Request {
    std::string method, target;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  struct Response {
    std::string raw;      // status line, headers and body as sent
    bool hold = false;    // keep the connection open until the server stops
    bool silent = false;  // never answer
  };
  using Handler = std::function<Response(const Request&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_)
      t.join();
    ::close(lfd_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until n requests have come in.
  void WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    Request r;
    std::string head = in.substr(0, in.find("\r\n\r\n"));
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1);
    r.target = r.target.substr(0, r.target.rfind(' '));
    size_t at = eol == std::string::npos ? head.size() : eol + 2;
    while (at < head.size()) {
      size_t e = head.find("\r\n", at);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(at, e - at);
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string k = line.substr(0, c);
        for (auto& ch : k)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = line.find_first_not_of(' ', c + 1);
        r.headers[k] = v == std::string::npos ? "" : line.substr(v);
      }
      at = e + 2;
    }
    Response resp = handler_(r);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    cv_.notify_all();
    if (!resp.silent) {
      size_t off = 0;
      while (off < resp.raw.size()) {
        ssize_t n = ::send(fd, resp.raw.data() + off, resp.raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    if (resp.hold || resp.silent) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> conns_;
  std::vector<Request> requests_;
};

TestServer::Response reply(const std::string& status, const std::string& headers,
                           const std::string& body, bool hold = false) {
  std::string raw = status + "\r\n" + headers;
  if (!hold) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  return {raw, hold, false};
}

// A WAV stream of unknown length, as a station would send it.
std::string wavStream(const std::vector<int16_t>& samples) {
  std::string data;
  for (int16_t v : samples)
    testutil::PutLE(data, static_cast<uint16_t>(v), 2);
  return testutil::Riff(testutil::Chunk("fmt ", testutil::FmtBody(1, 2, 48000, 16))) + "data" +
         std::string("\xFF\xFF\xFF\xFF", 4) + data;
}

// Audio with a metadata block after every metaint bytes; blocks past the list
// are empty.
std::string interleave(const std::string& audio, size_t metaint,
                       const std::vector<std::string>& blocks) {
  std::string out;
  size_t k = 0;
  for (size_t at = 0; at < audio.size(); at += metaint) {
    out += audio.substr(at, metaint);
    if (at + metaint > audio.size()) break;
    std::string b = k < blocks.size() ? blocks[k++] : "";
    size_t len = (b.size() + 15) / 16;
    b.resize(len * 16, '\0');
    out.push_back(static_cast<char>(len));
    out += b;
  }
  return out;
}

std::vector<int16_t> ramp(size_t pairs) {
  std::vector<int16_t> s(2 * pairs);
  for (size_t i = 0; i < s.size(); i++)
    s[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
  return s;
}

std::vector<int16_t> readFrames(Source& s, size_t n) {
  std::vector<int16_t> out;
  std::vector<uint8_t> buf(kFrameBytes);
  for (size_t f = 0; f < n; f++) {
    auto st = s.ReadFrame(buf);
    EXPECT_TRUE(st) << st.error().Text();
    for (size_t i = 0; i < kFrameSamples; i++)
      out.push_back(static_cast<int16_t>(buf[2 * i] | (buf[2 * i + 1] << 8)));
  }
  return out;
}

TEST(Radio, ICYStationWithTitles) {
  const auto samples = ramp(5 * kFramePairs);
  const std::string body =
      interleave(wavStream(samples), 1000,
                 {"StreamTitle='Artist - Song';StreamUrl='';", "", "StreamTitle='';"});
  TestServer srv([&](const TestServer::Request&) {
    return reply("ICY 200 OK", "icy-metaint: 1000\r\nContent-Type: audio/wav\r\n", body);
  });
  FakeTime time;
  auto s = openHTTPWith({}, srv.URL("/radio"), nullptr, 0, time);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Live());
  auto got = readFrames(**s, 5);
  EXPECT_EQ(got, samples);  // the metadata blocks were taken out of the audio
  auto meta = dynamic_cast<MetadataSource*>(s->get())->Metadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Artist, "Artist");
  EXPECT_EQ(meta->Title, "Song");  // the empty title of a later block kept it
  EXPECT_EQ(srv.Requests().at(0).headers["icy-metadata"], "1");
  EXPECT_TRUE((*s)->Close());
}

TEST(Radio, TitleParsing) {
  struct Case {
    std::string block, title, artist, song;
  } cases[] = {
      {"StreamTitle='Artist - Song';", "Artist - Song", "Artist", "Song"},
      {"StreamTitle='Only A Title';", "Only A Title", "", "Only A Title"},
      {"StreamTitle=' - Leading';", "- Leading", "", "- Leading"},
      {"StreamTitle='It's - Quoted';x", "It's - Quoted", "It's", "Quoted"},
      {std::string("  StreamTitle=' Cut off\0\0", 26), "Cut off", "", "Cut off"},
      {"StreamTitle='';", "", "", ""},
      {"NoTitle", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseStreamTitle(c.block), c.title) << c.block;
    if (c.title.empty()) continue;
    auto [a, t] = splitArtistTitle(c.title);
    EXPECT_EQ(a, c.artist) << c.block;
    EXPECT_EQ(t, c.song) << c.block;
  }
}

TEST(Radio, ICYReaderSplitsAudioAndMetadata) {
  const std::string audio = "abcdefghijklmnopqrstuvwxyz";
  const std::string body = interleave(audio, 5, {"StreamTitle='X - Y';"});
  MemReader r(body);
  icyMeta meta;
  icyReader icy(r, 5, meta);
  std::string got;
  uint8_t buf[3];
  for (;;) {
    auto n = icy.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, audio);
  EXPECT_EQ(meta.get(), "X - Y");
}

TEST(Radio, FormatChoice) {
  EXPECT_EQ(formatFromContentType(" Audio/MPEG ; charset=utf-8"), "mp3");
  EXPECT_EQ(formatFromContentType("audio/x-flac"), "flac");
  EXPECT_EQ(formatFromContentType("audio/vnd.wave"), "wav");
  EXPECT_EQ(formatFromContentType("application/octet-stream"), "");
  EXPECT_EQ(formatFromExt("http://h/a.flac?x=1"), "flac");
  EXPECT_EQ(formatFromExt("http://h/A.WAVE#t"), "wav");
  EXPECT_EQ(formatFromExt("http://h.mp3/stream"), "");
  EXPECT_TRUE(isPlaylist("audio/x-scpls", "http://h/x"));
  EXPECT_TRUE(isPlaylist("text/plain", "http://h/list.M3U?s=1"));
  EXPECT_FALSE(isPlaylist("audio/mpeg", "http://h/x.mp3"));

  const std::string wav = wavStream(ramp(960));
  const std::string mp3 = testutil::Slurp(testutil::Fixture("tagged.mp3"));
  TestServer srv([&](const TestServer::Request& r) {
    if (r.target == "/mp3")
      return reply("HTTP/1.1 200 OK", "Content-Type: audio/mpeg; charset=utf-8\r\n", mp3);
    if (r.target == "/wav-as-mp3")
      return reply("HTTP/1.1 200 OK", "Content-Type: audio/mpeg; charset=utf-8\r\n", wav);
    if (r.target == "/a.flac?x=1")
      return reply("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", wav);
    if (r.target == "/sniffed")
      return reply("HTTP/1.1 200 OK", "Content-Type: application/octet-stream\r\n", wav);
    return reply("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", "<html>hello</html>");
  });
  FakeTime time;
  struct Case {
    const char* path;
    const char* wantErr;  // prefix; nullptr: opens
  } cases[] = {
      {"/mp3", nullptr},
      {"/sniffed", nullptr},
      {"/wav-as-mp3", "audio: cannot open media: mp3 open: "},   // the content type chose MP3
      {"/a.flac?x=1", "audio: cannot open media: flac open: "},  // the extension chose FLAC
      {"/page", "audio: unsupported media format: could not identify media"},
  };
  for (const auto& c : cases) {
    auto s = openHTTPWith({}, srv.URL(c.path), nullptr, 0, time);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(s) << c.path << ": " << s.error().Text();
      readFrames(**s, 1);
      (*s)->Close();
    } else {
      ASSERT_FALSE(s) << c.path;
      EXPECT_TRUE(s.error().Text().starts_with(c.wantErr)) << c.path << ": " << s.error().Text();
    }
  }
}

TEST(Radio, Playlists) {
  const auto samples = ramp(2 * kFramePairs);
  const std::string wav = wavStream(samples);
  int port = 0;
  TestServer srv([&](const TestServer::Request& r) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string t = r.target;
    auto list = [](const std::string& type, const std::string& body) {
      return reply("HTTP/1.1 200 OK", "Content-Type: " + type + "\r\n", body);
    };
    if (t == "/radio.pls")
      return list("audio/x-scpls", "[playlist]\nNumberOfEntries=1\nFile1=" + base + "/live.wav\n");
    if (t == "/dir/list.m3u")
      return list("text/plain", "#EXTM3U\n#EXTINF:-1,Station\nftp://elsewhere/x.mp3\nlive.wav\n");
    if (t == "/comments.m3u") return list("audio/x-mpegurl", "#EXTM3U\n# nothing here\n\n");
    if (t == "/query.m3u") return list("audio/x-mpegurl", base + "/live.wav?sid=1&x=2\n");
    if (t == "/hop1.m3u") return list("audio/x-mpegurl", base + "/hop2.m3u\n");
    if (t == "/hop2.m3u") return list("audio/x-mpegurl", "/hop3.m3u\n");
    if (t == "/hop3.m3u") return list("audio/x-mpegurl", "live.wav\n");
    if (t == "/live.wav" || t == "/dir/live.wav" || t == "/live.wav?sid=1&x=2")
      return reply("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", wav);
    return reply("HTTP/1.1 404 Not Found", "", "nope");
  });
  port = srv.Port();
  FakeTime time;
  struct Case {
    const char* path;
    const char* streamTarget;  // the request that fetched the audio
    const char* wantErr;
  } cases[] = {
      {"/radio.pls", "/live.wav", nullptr},
      {"/dir/list.m3u", "/dir/live.wav", nullptr},
      {"/query.m3u", "/live.wav?sid=1&x=2", nullptr},
      {"/hop2.m3u", "/live.wav", nullptr},  // two hops are allowed
      {"/comments.m3u", nullptr, "audio: cannot open media: empty playlist"},
      {"/hop1.m3u", nullptr, "audio: cannot open media: playlist nested too deep"},
  };
  for (const auto& c : cases) {
    const size_t before = srv.Requests().size();
    auto s = openHTTPWith({}, srv.URL(c.path), nullptr, 0, time);
    if (c.wantErr) {
      ASSERT_FALSE(s) << c.path;
      EXPECT_EQ(s.error().Text(), c.wantErr) << c.path;
      continue;
    }
    ASSERT_TRUE(s) << c.path << ": " << s.error().Text();
    EXPECT_EQ(readFrames(**s, 2), samples) << c.path;
    (*s)->Close();
    EXPECT_EQ(srv.Requests().back().target, c.streamTarget) << c.path;
    EXPECT_GT(srv.Requests().size(), before + 1) << c.path;
  }
  EXPECT_EQ(resolveEntry("http://h/a/b.m3u", "../c.mp3"), "http://h/c.mp3");
  EXPECT_EQ(resolveEntry("http://h/a/b.m3u", "HTTPS://x/y"), "HTTPS://x/y");
  EXPECT_EQ(resolveEntry("http://h/a/b.m3u", "ftp://x/y"), "");
  EXPECT_EQ(resolveEntry("http://h/a/b.m3u", "file:///etc/passwd"), "");
}

TEST(Radio, StatusRedirectsAndTransportErrors) {
  const std::string wav = wavStream(ramp(960));
  TestServer srv([&](const TestServer::Request& r) {
    if (r.target == "/old") return reply("HTTP/1.1 302 Found", "Location: /new.wav\r\n", "");
    if (r.target == "/new.wav") return reply("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", wav);
    if (r.target == "/loop") return reply("HTTP/1.1 301 Moved", "Location: /loop\r\n", "");
    return reply("HTTP/1.1 404 Not Found", "Content-Type: text/plain\r\n", "no such station");
  });
  FakeTime time;
  auto ok = openHTTPWith({}, srv.URL("/old"), nullptr, 0, time);
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Close();

  auto missing = openHTTPWith({}, srv.URL("/gone"), nullptr, 0, time);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "audio: cannot open media: http status 404");
  EXPECT_TRUE(missing.error().Is(ErrCannotOpen));

  auto loop = openHTTPWith({}, srv.URL("/loop"), nullptr, 0, time);
  ASSERT_FALSE(loop);
  EXPECT_TRUE(loop.error().Text().starts_with("audio: cannot open media: http get: "))
      << loop.error().Text();

  // Nobody listens on a port the server had and gave back; the credentials
  // of the URL never show in the error.
  int closedPort;
  {
    TestServer gone([](const TestServer::Request&) { return TestServer::Response{}; });
    closedPort = gone.Port();
  }
  auto refused = openHTTPWith(
      {}, "http://user:secret@127.0.0.1:" + std::to_string(closedPort) + "/x", nullptr, 0, time);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("audio: cannot open media: http get: "));
  EXPECT_EQ(refused.error().Text().find("secret"), std::string::npos) << refused.error().Text();
}

// Without libcurl a stream fails to open with the loader's error, before any
// request; the process's own libcurl is untouched by it.
TEST(Radio, MissingLibcurlIsUnavailable) {
  TestServer srv([](const TestServer::Request&) {
    return reply("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", wavStream(ramp(960)));
  });
  FakeTime time;
  // A name the loader cannot find, and a library that is not libcurl; the
  // failure is kept, so the second attempt fails alike.
  for (const char* name : {"libvelmora-no-curl-here.so.4", "libc.so.6"}) {
    curlLib missing({name});
    for (int attempt = 0; attempt < 2; attempt++) {
      auto s = openHTTPWith({}, srv.URL("/a.wav"), nullptr, 0, time, missing);
      ASSERT_FALSE(s) << name;
      EXPECT_TRUE(s.error().Is(dl::ErrUnavailable)) << s.error().Text();
      EXPECT_TRUE(s.error().Text().starts_with("audio: cannot open media: http: libcurl: "))
          << s.error().Text();
    }
  }
  EXPECT_TRUE(srv.Requests().empty());

  auto ok = openHTTPWith({}, srv.URL("/a.wav"), nullptr, 0, time);
  ASSERT_TRUE(ok) << ok.error().Text();
  (*ok)->Close();
}

TEST(Radio, Credentials) {
  const std::string wav = wavStream(ramp(960));
  TestServer srv([&](const TestServer::Request& r) {
    auto it = r.headers.find("authorization");
    const std::string auth = it == r.headers.end() ? "" : it->second;
    if (r.target == "/basic" && auth != "Basic dXNlcjpwYXNz")
      return reply("HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\n", "");
    return reply("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", wav);
  });
  FakeTime time;
  StreamAuth basic{"basic", "user", "pass", ""};
  auto s = openHTTPWith({}, srv.URL("/basic"), &basic, 0, time);
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->Close();
  EXPECT_EQ(openHTTPWith({}, srv.URL("/basic"), nullptr, 0, time).error().Text(),
            "audio: cannot open media: http status 401");

  struct Case {
    StreamAuth auth;
    const char* header;  // nullptr: none sent
  } cases[] = {{{"bearer", "", "", "tok123"}, "Bearer tok123"},
               {{"bearer", "", "", ""}, nullptr},
               {{"Basic", "user", "pass", ""}, nullptr},  // only the exact scheme names
               {{"digest", "u", "p", "t"}, nullptr}};
  for (const auto& c : cases) {
    auto src = openHTTPWith({}, srv.URL("/open"), &c.auth, 0, time);
    ASSERT_TRUE(src) << c.auth.Scheme;
    (*src)->Close();
    auto req = srv.Requests().back();
    if (c.header) {
      EXPECT_EQ(req.headers["authorization"], c.header) << c.auth.Scheme;
    } else {
      EXPECT_EQ(req.headers.count("authorization"), 0u) << c.auth.Scheme;
    }
  }
}

TEST(Radio, HeaderTimeout) {
  TestServer srv([](const TestServer::Request&) { return TestServer::Response{"", false, true}; });
  FakeTime time;
  auto opening = std::async(std::launch::async,
                            [&] { return openHTTPWith({}, srv.URL("/slow"), nullptr, 0, time); });
  srv.WaitForRequests(1);
  // The deadline is armed once the request is out; step the clock until the
  // opener, polling, sees it pass.
  while (opening.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    time.Advance(timebase::kSecond);
  auto s = opening.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "audio: cannot open media: http get: timeout awaiting response headers");
}

TEST(Radio, CloseAndCancelInterruptABlockedRead) {
  const std::string head = wavStream({});
  TestServer srv([&](const TestServer::Request&) {
    return reply("HTTP/1.1 200 OK", "Content-Type: audio/wav\r\n", head, true);
  });
  FakeTime time;
  auto s = openHTTPWith({}, srv.URL("/stall"), nullptr, 0, time);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Close());  // returns although the body never ends

  std::stop_source cancel;
  auto c = openHTTPWith(cancel.get_token(), srv.URL("/stall"), nullptr, 0, time);
  ASSERT_TRUE(c);
  cancel.request_stop();
  // The cancelled body read fails: the source reports it instead of silence.
  std::vector<uint8_t> buf(kFrameBytes);
  errs::Status st;
  for (int i = 0; i < 100 && st; i++) {
    auto got = std::async(std::launch::async, [&] { return (*c)->ReadFrame(buf); });
    while (got.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      time.Advance(20 * timebase::kMillisecond);
    st = got.get();
  }
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("context canceled"), std::string::npos) << st.error().Text();
  EXPECT_TRUE((*c)->Close());
}

}  // namespace
}  // namespace velmora::audio
