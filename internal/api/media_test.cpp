// Media listing, search and cover art through the API, with the filesystem
// lister over a scratch directory and with a fake library.
#include <sys/stat.h>

#include <fstream>

#include "internal/api/fakes_test.h"
#include "internal/api/media.h"
#include "internal/api/server_impl.h"
#include "tests/support/tempdir.h"

namespace velmora::api::testing {
namespace {

// Parent directories are created first so nested paths such as "Albums/A/01.flac" can be written;
// binary mode keeps the bytes as given.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Records the arguments of each call and answers from a fixed list.
class FakeMedia : public Media {
 public:
  std::optional<CoverImage> Cover(const std::string& uri) override {
    // The server's threads record calls while the test reads them through takeCalls, so every
    // member is touched under mu.
    std::lock_guard lk(mu);
    calls.push_back("cover " + uri);
    // Only this uri carries a plain type; the next two carry types that must never reach a header.
    if (uri == "file:A/art.mp3") return CoverImage{{0x89, 'P', 'N', 'G'}, "image/png"};
    // Types as a crafted file's tags can carry them.
    if (uri == "file:A/split.mp3") return CoverImage{{'x'}, "image/png\r\nX-Injected: 1"};
    // At 70000 bytes this type is far above both plainMIME's 255-byte bound and the header size
    // limit.
    if (uri == "file:A/long.mp3") return CoverImage{{'x'}, "image/" + std::string(70000, 'p')};
    return std::nullopt;
  }
  errs::Result<std::vector<MediaFile>> List() override {
    std::lock_guard lk(mu);
    calls.push_back("list");
    // Setting fail turns List into an error, which drives handleMedia's 500 path.
    if (fail) return errs::Fail(errs::Error("media: disk gone"));
    return files;
  }
  errs::Result<std::vector<MediaFile>> Search(const std::string& q, int limit,
                                              int offset) override {
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("search {} {} {}", q, limit, offset));
    // Search answers the same files whatever its arguments; the test checks only the recorded
    // arguments.
    return files;
  }
  std::optional<LibraryProgress> Progress() override {
    std::lock_guard lk(mu);
    return progress;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<MediaFile> files;
  bool fail = false;
  std::optional<LibraryProgress> progress;
};

class MediaTest : public ServerFixture {
 protected:
  // The server is given the member fake, so each test sets files, fail and progress on it
  // directly.
  void configure(Config& c) override { c.media = &media; }
  std::vector<std::string> takeCalls() {
    std::lock_guard lk(media.mu);
    // Exchanging with an empty list clears the log, so each check sees only the calls made since
    // the last take.
    return std::exchange(media.calls, {});
  }
  FakeMedia media;
};

TEST_F(MediaTest, ListSearchPagingAndErrors) {
  // The empty album checks that the key is dropped, and the title's "\xff" checks that invalid
  // UTF-8 is replaced.
  media.files = {{.Path = "A/1.mp3",
                  .Name = "1.mp3",
                  .SizeBytes = 10,
                  .ModTime = 7,
                  .Artist = "X",
                  .Album = "",
                  .Title = "T\xff",
                  .DurationSec = 3,
                  .HasArt = true}};
  // "%20%20" trims to empty and lists; "+love+" decodes to " love " and trims to "love"; "abc" and
  // "-1" fall back to 200 and 0; limit 0 passes through and "%2012" gives 12.
  const struct {
    std::string target;
    std::string call;
  } cases[] = {
      {"/api/media", "list"},
      {"/api/media?q=%20%20", "list"},
      {"/api/media?q=+love+&limit=2&offset=1", "search love 2 1"},
      {"/api/media?q=a&limit=abc&offset=-1", "search a 200 0"},
      {"/api/media?q=a&limit=0&offset=%2012", "search a 0 12"},
  };
  for (const auto& c : cases) {
    HTTPResult r = call("GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    // The body is the same for every case because the fake answers one fixed list.
    EXPECT_EQ(r.body,
              R"([{"path":"A/1.mp3","name":"1.mp3","sizeBytes":10,"modTime":7,"artist":"X",)"
              "\"title\":\"T\xEF\xBF\xBD\",\"durationSec\":3,\"hasArt\":true}]\n")
        << c.target;
    // Each request makes exactly one library call.
    EXPECT_EQ(takeCalls(), std::vector<std::string>{c.call}) << c.target;
  }
  media.fail = true;
  HTTPResult r = call("GET", "/api/media");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal_error\"}\n");
  // The failure is logged once, at WARN, with the library's error text.
  EXPECT_EQ(
      logs.find({"level=WARN", "msg=\"media list failed\"", "err=\"media: disk gone\""}).size(),
      1u);
}

TEST_F(MediaTest, Cover) {
  // The uri is percent-encoded and reaches the library decoded as "file:A/art.mp3".
  HTTPResult r = call("GET", "/api/cover?uri=file%3AA%2Fart.mp3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\x89PNG");
  EXPECT_EQ(r.headers["content-type"], "image/png");
  EXPECT_EQ(r.headers["cache-control"], "public, max-age=3600");
  // The fake has no art for this uri, so the answer is 404.
  EXPECT_EQ(call("GET", "/api/cover?uri=file:A/none.mp3").status, 404);
  for (const char* odd : {"file:A/split.mp3", "file:A/long.mp3"}) {
    HTTPResult o = call("GET", std::string("/api/cover?uri=") + odd);
    EXPECT_EQ(o.status, 200) << odd;
    EXPECT_EQ(o.body, "x") << odd;
    EXPECT_EQ(o.headers["content-type"], "application/octet-stream") << odd;
    // The CR LF in the split type must not produce a second header.
    EXPECT_FALSE(o.headers.contains("x-injected")) << odd;
  }
  // A missing uri is a 400 with the JSON error body.
  EXPECT_EQ(call("GET", "/api/cover").body, "{\"error\":\"bad_request\"}\n");
  // Clearing the log here leaves only calls made for the refused uris below.
  takeCalls();
  // What cannot name a file in the media directory never reaches the library.
  for (const std::string& bad :
       std::vector<std::string>{"file:..%2Fetc%2Fpasswd", "file:%2Fetc%2Fpasswd", "file:a%00b",
                                "file:a/%2e%2e/%2e%2e/x", "file:" + std::string(5000, 'a')}) {
    // Encoded slashes and dots are decoded before the check, "%00" becomes a NUL byte, and the
    // last uri is 5005 bytes, above kMaxURIBytes.
    EXPECT_EQ(call("GET", "/api/cover?uri=" + bad).status, 400) << bad;
  }
  // No refused uri ever reached the library.
  EXPECT_TRUE(takeCalls().empty());
}

// The status answer carries the index's scan progress, so that a first scan
// of a large library can be shown; a library without an index has none.
TEST_F(MediaTest, StatusCarriesScanProgress) {
  // With progress unset the status answer has no "library" key at all.
  EXPECT_EQ(call("GET", "/api/status").body.find("\"library\""), std::string::npos);
  {
    std::lock_guard lk(media.mu);
    // The expectation below reads these four values as ready, seen, indexed and scans.
    media.progress = LibraryProgress{false, 12345, 6000, 0};
  }
  std::string b = call("GET", "/api/status").body;
  EXPECT_NE(b.find(R"("library":{"ready":false,"seen":12345,"indexed":6000,"scans":0})"),
            std::string::npos)
      << b;
}

// A server without a library must still answer both media routes.
TEST(NoMediaTest, EmptyListAndNoCover) {
  timebase::FakeTime clock;
  int port = 0;
  Config c;
  c.Listener = loopbackListener(port);
  c.Log = logging::Logger::Discard();
  c.Time = &clock;
  Server s(std::move(c));
  // Start runs on its own thread; Shutdown stops it before the join.
  std::thread t([&] { (void)s.Start(); });
  // An empty JSON array plus the trailing newline that JSON answers add.
  EXPECT_EQ(request(port, "GET", "/api/media").body, "[]\n");
  HTTPResult r = request(port, "GET", "/api/cover?uri=file:x.mp3");
  EXPECT_EQ(r.status, 404);
  // The 404 has an empty body, not a JSON error.
  EXPECT_EQ(r.body, "");
  (void)s.Shutdown(std::stop_token{});
  t.join();
}

TEST(FsListerTest, ListsMediaFilesBelowTheDirectory) {
  testsupport::TempDir dir;
  // The upper-case extension still counts as media; the expected paths below leave out Notes.txt
  // and cover.jpg.
  writeFile(dir / "Track.MP3", "12345");
  writeFile(dir / "Notes.txt", "x");
  writeFile(dir / "Albums/A/01.flac", "1");
  writeFile(dir / "Albums/A/02.wav", "22");
  writeFile(dir / "Albums/B/love song.mp3", "333");
  writeFile(dir / "Albums/B/cover.jpg", "j");
  fsLister l(dir.Path());
  auto files = l.List();
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> paths;
  for (const auto& f : *files)
    paths.push_back(f.Path);
  // Byte order puts "Albums" (0x41) before "Track.MP3" (0x54).
  EXPECT_EQ(paths, (std::vector<std::string>{"Albums/A/01.flac", "Albums/A/02.wav",
                                             "Albums/B/love song.mp3", "Track.MP3"}));
  EXPECT_EQ((*files)[3].Name, "Track.MP3");
  // SizeBytes is the file's length, the five bytes written above.
  EXPECT_EQ((*files)[3].SizeBytes, 5);
  EXPECT_GT((*files)[3].ModTime, 0);

  auto page = [&](const std::string& q, int limit, int offset) {
    std::vector<std::string> out;
    auto r = l.Search(q, limit, offset);
    EXPECT_TRUE(r.has_value());
    for (const auto& f : *r)
      out.push_back(f.Path);
    return out;
  };
  // Four matches of "a" by path or name: paging picks the second and third.
  EXPECT_EQ(page("A", 0, 0).size(), 4u);
  EXPECT_EQ(page("a", 2, 1),
            (std::vector<std::string>{"Albums/A/02.wav", "Albums/B/love song.mp3"}));
  // The query is trimmed and lower-cased, so " LOVE " finds "love song.mp3".
  EXPECT_EQ(page(" LOVE ", 200, 0), std::vector<std::string>{"Albums/B/love song.mp3"});
  // A query of only spaces gives nothing rather than every file.
  EXPECT_TRUE(page("  ", 0, 0).empty());
  EXPECT_TRUE(page("zzz", 0, 0).empty());

  // Without an image file beside the track there is no art.
  EXPECT_FALSE(l.Cover("file:Albums/A/01.flac").has_value()) << "no art";
  // Once cover.png sits in the track's directory, its art is found with type image/png.
  writeFile(dir / "Albums/A/cover.png", "\x89PNG");
  auto art = l.Cover("file:Albums/A/01.flac");
  ASSERT_TRUE(art.has_value());
  EXPECT_EQ(art->ContentType, "image/png");
  // A path leaving the media directory yields no art.
  EXPECT_FALSE(l.Cover("file:../etc/passwd").has_value());
}

}  // namespace
}  // namespace velmora::api::testing
