#include "internal/audio/spotify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>

#include "tests/support/tempdir.h"

namespace velmora::audio {
namespace {

using testsupport::ChangeDir;
using testsupport::TempDir;
using testsupport::WriteFile;
using timebase::FakeTime;

TEST(Spotify, EndpointID) {
  struct {
    const char* uri;
    const char* want;
  } cases[] = {
      {"spotify:", ""},      {"spotify:kitchen", "kitchen"}, {"spotify: kitchen \t", "kitchen"},
      {"spotify", ""},       {"spotify:a:b", "a:b"},         {"SPOTIFY:Den", "Den"},
      {"spotify:  \n ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spotifyEndpointID(c.uri), c.want) << c.uri;
}

// The device's audio as the bridge hands it out: a pipe whose write end the
// test feeds; Close ends a blocked read by closing the write end.
class feed {
 public:
  feed() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~feed() {
    closeWrite();
    ::close(fds_[0]);
  }
  void write(const std::vector<uint8_t>& b) {
    std::lock_guard lock(mu_);
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(fds_[1], b.data() + off, b.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void closeWrite() {
    std::lock_guard lock(mu_);
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int readFd() const { return fds_[0]; }
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  int fds_[2] = {-1, -1};
};

class feedReader final : public ClosableReader {
 public:
  explicit feedReader(feed& f) : f_(f) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override {
    ssize_t n = ::read(f_.readFd(), buf.data(), buf.size());
    if (n < 0) return errs::Fail(errs::Sys("read", "pipe", errno));
    return static_cast<size_t>(n);
  }
  void Close() override {
    f_.closes++;
    f_.closeWrite();
  }

 private:
  feed& f_;
};

SpotifyAttach attachTo(feed& f) {
  return [&f]() -> errs::Result<std::unique_ptr<ClosableReader>> {
    return std::make_unique<feedReader>(f);
  };
}

// Registers key for the test's length only: the registry is the process's.
struct registration {
  std::string key;
  registration(std::string k, SpotifyAttach a, SpotifyMeta m, SpotifyPos p) : key(std::move(k)) {
    RegisterSpotifyEndpoint(key, std::move(a), std::move(m), std::move(p));
  }
  ~registration() { UnregisterSpotifyEndpoint(key); }
};

TEST(Spotify, UnknownKeyAndFailedAttach) {
  auto s = openSpotify({}, "spotify:kitchen", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCannotOpen));
  EXPECT_EQ(s.error().Text(),
            R"(audio: cannot open media: no Spotify bridge for "spotify:kitchen")");

  registration reg(
      "kitchen",
      []() -> errs::Result<std::unique_ptr<ClosableReader>> {
        return errs::Fail(errs::Error("spotify: bridge closed"));
      },
      nullptr, nullptr);
  // Through the scheme table, as the engine opens it.
  s = Open({}, "spotify: kitchen", "");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCannotOpen));
  EXPECT_EQ(s.error().Text(), "audio: cannot open media: spotify attach: spotify: bridge closed");

  // The default device is its own key: "kitchen" does not serve "spotify:".
  s = openSpotify({}, "spotify:", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), R"(audio: cannot open media: no Spotify bridge for "spotify:")");
}

int16_t sampleAt(const std::vector<uint8_t>& frame, size_t i) {
  return static_cast<int16_t>(frame[2 * i] | (frame[2 * i + 1] << 8));
}

TEST(Spotify, AudioAt44100ComesOutAs48kFramesWithTrackAndPosition) {
  // A ramp: linear interpolation reproduces it, so every 48 kHz output frame
  // i must hold the input's value at i × 44100 / 48000 (rounding aside).
  constexpr int kIn = 4410;
  std::vector<uint8_t> bytes;
  for (int k = 0; k < kIn; k++) {
    for (int v : {5 * k, -5 * k}) {
      bytes.push_back(static_cast<uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  feed f;
  f.write(bytes);
  int attaches = 0;
  TrackMetadata track;
  track.Title = "T";
  track.Artist = "A";
  track.DurationSec = 215;
  registration reg(
      "den",
      [&, attach = attachTo(f)] {
        attaches++;
        return attach();
      },
      [&] { return std::optional<TrackMetadata>(track); }, [] { return std::optional(1.5); });

  FakeTime time;
  auto s = openSpotifyWith({}, "spotify:den", time);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(attaches, 1);
  EXPECT_TRUE((*s)->Live());
  auto* meta = dynamic_cast<MetadataSource*>(s->get());
  auto* pos = dynamic_cast<PositionSource*>(s->get());
  ASSERT_NE(meta, nullptr);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(meta->Metadata(), track);
  EXPECT_EQ(pos->Position(), 1.5);

  // 4410 input frames are 4800 output frames: four whole canonical frames.
  std::vector<uint8_t> frame(kFrameBytes);
  int worst = 0;
  for (size_t n = 0; n < 4; n++) {
    ASSERT_TRUE((*s)->ReadFrame(frame));
    for (size_t i = 0; i < kFramePairs; i++) {
      const double at = static_cast<double>(n * kFramePairs + i) * 44100.0 / 48000.0;
      const int want = static_cast<int>(5 * at);
      worst = std::max({worst, std::abs(sampleAt(frame, 2 * i) - want),
                        std::abs(sampleAt(frame, 2 * i + 1) + want)});
    }
  }
  EXPECT_LE(worst, 5) << "one input step is 5";

  EXPECT_TRUE((*s)->Close());
  EXPECT_EQ(f.closes.load(), 1);
}

TEST(Spotify, WithoutTrackOrPositionTheSourceHasNone) {
  feed f;
  registration reg("", attachTo(f), nullptr, nullptr);
  FakeTime time;
  auto s = openSpotifyWith({}, "spotify:", time);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(dynamic_cast<MetadataSource*>(s->get())->Metadata(), std::nullopt);
  EXPECT_EQ(dynamic_cast<PositionSource*>(s->get())->Position(), std::nullopt);
}

TEST(Spotify, CloseAndCancelEndABlockedRead) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "close");
    feed f;
    registration reg("k", attachTo(f), nullptr, nullptr);
    FakeTime time;
    std::stop_source ctx;
    auto s = openSpotifyWith(ctx.get_token(), "spotify:k", time);
    ASSERT_TRUE(s) << s.error().Text();
    // The producer sits in a read of the silent pipe.
    if (cancel) {
      ctx.request_stop();
      EXPECT_EQ(f.closes.load(), 1);
      // The ended stream wakes the reader without the clock moving: silence.
      std::vector<uint8_t> frame(kFrameBytes, 1);
      ASSERT_TRUE((*s)->ReadFrame(frame));
      EXPECT_EQ(frame, std::vector<uint8_t>(kFrameBytes, 0));
    }
    auto closed = std::async(std::launch::async, [&] { return (*s)->Close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    EXPECT_EQ(f.closes.load(), 1);  // once, whoever came first
  }
}

// PATH and the working directory narrowed to scratch directories.
class programs {
 public:
  programs() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path_.Path().c_str(), 1);
  }
  ~programs() { ::setenv("PATH", old_.c_str(), 1); }
  void add(const std::string& dir, const std::string& name, mode_t mode) {
    WriteFile(dir + "/" + name, "#!/bin/sh\n");
    ::chmod((dir + "/" + name).c_str(), mode);
  }
  TempDir path_, cwd_;

 private:
  std::string old_;
};

TEST(Spotify, FindBinaryLooksInTheWorkingDirectoryThenOnPath) {
  auto advertised = [] {
    auto s = Schemes();
    return std::count(s.begin(), s.end(), "spotify") == 1;
  };
  {
    programs p;
    ChangeDir cd(p.cwd_.Path());
    EXPECT_EQ(findSpotifyBinary(), "");
    EXPECT_FALSE(advertised());
    // Not executable, or a directory: not a program.
    p.add(p.cwd_.Path(), "go-librespot", 0644);
    std::filesystem::create_directory(p.cwd_ / "librespot");
    ::chmod((p.cwd_ / "librespot").c_str(), 0755);
    EXPECT_EQ(findSpotifyBinary(), "");

    p.add(p.path_.Path(), "librespot", 0755);
    EXPECT_EQ(findSpotifyBinary(), p.path_ / "librespot");
    EXPECT_TRUE(advertised());
    // go-librespot on PATH comes before ./librespot.
    std::filesystem::remove(p.cwd_ / "librespot");
    p.add(p.cwd_.Path(), "librespot", 0700);
    p.add(p.path_.Path(), "go-librespot", 0755);
    EXPECT_EQ(findSpotifyBinary(), p.path_ / "go-librespot");
    // Any execute bit makes the local one the first choice, as an absolute path.
    ::chmod((p.cwd_ / "go-librespot").c_str(), 0601);
    EXPECT_EQ(findSpotifyBinary(), std::filesystem::current_path() / "go-librespot");
  }
  {
    programs p;
    ChangeDir cd(p.cwd_.Path());
    p.add(p.cwd_.Path(), "librespot", 0500);
    EXPECT_EQ(findSpotifyBinary(), std::filesystem::current_path() / "librespot");
  }
}

}  // namespace
}  // namespace velmora::audio
