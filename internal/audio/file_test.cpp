/*
 * Exercises the file source path end to end through the public entry points. This covers URI
 * resolution and scheme dispatch, tag reading with title fallbacks, cover lookup in folders and
 * embedded pictures, and playback of fixtures as fixed-size frames through Open. Fixtures are
 * copied into a TempDir so each test builds its own media-directory layout. playAll drains a
 * Source frame by frame, turning the frame bytes back into int16 samples, and requires the stream
 * to end with ErrEOF.
 */
#include "internal/audio/file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/audio/cover.h"
#include "internal/audio/http.h"
#include "internal/audio/tags.h"
#include "internal/audio/testutil.h"
#include "tests/support/tempdir.h"

namespace velmora::audio {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;
using testutil::Fixture;

// Creates the parent directories first so nested targets such as "emb/song.mp3" can be written.
void copyFixture(const std::string& name, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(Fixture(name), to, std::filesystem::copy_options::overwrite_existing);
}

TEST(ResolveFilePath, StaysInsideTheMediaDir) {
  struct Case {
    const char* uri;
    const char* want;  // nullptr: escapes
  } cases[] = {
      {"file:a.flac", "/music/a.flac"},     {"file://a.flac", "/music/a.flac"},
      {"FILE:a.flac", "/music/a.flac"},     {"a.flac", "/music/a.flac"},
      {"sub/../a.flac", "/music/a.flac"},   {"file:sub/./b c.mp3", "/music/sub/b c.mp3"},
      {"../music/a.flac", "/music/a.flac"},  // leaves and comes back: still inside
      {"/music/a.flac", nullptr},           {"file:///music/a.flac", nullptr},
      {"file:/etc/passwd", nullptr},        {"../a.flac", nullptr},
      {"sub/../../a.flac", nullptr},        {"file:..", nullptr},
  };
  for (const auto& c : cases) {
    auto p = resolveFilePath(c.uri, "/music");
    if (c.want == nullptr) {
      ASSERT_FALSE(p) << c.uri << " → " << *p;
      EXPECT_TRUE(p.error().Is(ErrPathEscape)) << c.uri;
      EXPECT_EQ(p.error().Text(), "audio: path escapes media dir");
    } else {
      ASSERT_TRUE(p) << c.uri;
      EXPECT_EQ(*p, c.want) << c.uri;
    }
  }
  // A trailing slash on mediaDir is cleaned away when joining, a relative mediaDir gives a
  // relative result, and escaping it is still refused.
  EXPECT_EQ(*resolveFilePath("a.flac", "media/"), "media/a.flac");
  EXPECT_FALSE(resolveFilePath("../x", "media"));
}

TEST(Schemes, SchemeOfAndTheTable) {
  struct Case {
    const char* uri;
    const char* scheme;
  } cases[] = {{"a.flac", "file"},         {":odd", "file"},         {"File:x", "file"},
               {"HTTPS://host/x", "http"}, {"http://h/", "http"},    {"Input:hw:1,0", "input"},
               {"spotify:dev", "spotify"}, {"calib:click", "calib"}, {"ftp://x", "ftp"}};
  // An empty scheme or no colon gives "file". Other schemes come back lower-cased, with "https"
  // folded into "http", whether or not a constructor is registered, as "ftp" shows.
  for (const auto& c : cases)
    EXPECT_EQ(schemeOf(c.uri), c.scheme) << c.uri;

  auto s = Open({}, "ftp://x", "/music");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrUnsupportedScheme));
  EXPECT_EQ(s.error().Text(), "audio: unsupported source scheme");

  // HTTPS goes to the http constructor, with the URI as given.
  std::string seen;
  // Temporarily replaces the http constructor to capture the URI it receives. The real openHTTP is
  // registered again afterwards so the table is back to normal for later tests.
  RegisterScheme("http", [&](std::stop_token, const std::string& uri, const std::string&) {
    seen = uri;
    return errs::Result<SourcePtr>(errs::Fail(errs::Error("fake")));
  });
  EXPECT_EQ(Open({}, "HTTPS://host/x", "").error().Text(), "fake");
  EXPECT_EQ(seen, "HTTPS://host/x");
  RegisterScheme("http", openHTTP);

  // The table starts with file then http, and leaves out calib even though schemeOf recognises it.
  auto schemes = Schemes();
  ASSERT_GE(schemes.size(), 2u);
  EXPECT_EQ(schemes[0], "file");
  EXPECT_EQ(schemes[1], "http");
  EXPECT_EQ(std::count(schemes.begin(), schemes.end(), "calib"), 0);
}

TEST(Tags, ReadTagsAndFallbacks) {
  struct Case {
    const char* fixture;
    const char* name;
    TrackMetadata want;
  } cases[] = {
      {"tagged.mp3", "x/tagged.mp3", {"Tagged Song", "Test Artist", "Fixtures", "", 0, true}},
      {"tagged.flac", "tagged.flac", {"Flac Song", "Flac Artist", "Fixtures", "", 0, true}},
      {"plain.mp3", "dir/03 Song.mp3", {"03 Song", "", "", "", 0, false}},
      {"plain.flac", "03 Song.flac", {"03 Song", "", "", "", 0, false}},
      {"blank.mp3", "Kept Name.mp3", {"Kept Name", "Only Artist", "", "", 0, false}},
      {"tone48s.wav", "a.wav", {"a", "", "", "", 0, false}},
      {"plain.mp3", ".mp3", {"", "", "", "", 0, false}},
  };
  // The name drives the fallback title. Untagged files take the file name without its extension,
  // tagged files ignore the name, and a name of just ".mp3" leaves the title empty.
  for (const auto& c : cases) {
    auto f = File::Open(Fixture(c.fixture));
    ASSERT_TRUE(f);
    EXPECT_EQ(ReadTags(**f, c.name), c.want) << c.fixture << " as " << c.name;
  }
  // Input no tag reader recognises still gets a title from the name.
  MemReader junk("not audio at all");
  EXPECT_EQ(ReadTags(junk, "/a/b/Junk.bin").Title, "Junk");
}

TEST(Tags, TitleFallback) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"03 Song.flac", "03 Song"}, {".mp3", ""},     {"/a/b/c", "c"}, {"x.tar.gz", "x.tar"},
      {"dir.v2/track", "track"},   {"a/b.mp3/", "b"}};
  // Only the last extension is cut, dots in directory names are ignored and trailing slashes are
  // skipped, so "a/b.mp3/" gives "b".
  for (const auto& c : cases)
    EXPECT_EQ(titleFallback(c.in), c.want) << c.in;
}

// Recognised names win in any case: Front.PNG beats scan.jpg, then cover.jpg beats Front.PNG. In
// folder b, scan.jpg alone is not picked, and neither a .txt named cover nor a directory named
// folder.jpg counts. A missing folder gives "".
TEST(Cover, FolderImagePreference) {
  TempDir d;
  WriteFile(d / "a/Front.PNG", "front");
  WriteFile(d / "a/scan.jpg", "scan");
  WriteFile(d / "a/song.mp3", "");
  EXPECT_EQ(folderCover(d / "a/song.mp3"), d / "a/Front.PNG");
  WriteFile(d / "a/cover.jpg", "cover");
  EXPECT_EQ(folderCover(d / "a/song.mp3"), d / "a/cover.jpg");
  WriteFile(d / "b/scan.jpg", "scan");
  WriteFile(d / "b/cover.txt", "text");
  std::filesystem::create_directories(d / "b/folder.jpg");
  EXPECT_EQ(folderCover(d / "b/x.flac"), "");
  EXPECT_EQ(folderCover(d / "missing/x.flac"), "");
  // Equal names: the first in name order wins.
  WriteFile(d / "c/cover.png", "p");
  WriteFile(d / "c/COVER.jpg", "j");
  EXPECT_EQ(folderCover(d / "c/x.flac"), d / "c/COVER.jpg");
}

TEST(Cover, ProbeAndCoverArt) {
  TempDir d;
  copyFixture("tagged.mp3", d / "emb/song.mp3");
  copyFixture("plain.flac", d / "none/song.flac");
  copyFixture("plain.mp3", d / "folder/song.mp3");
  WriteFile(d / "folder/Front.PNG", "PNGDATA");
  copyFixture("tagged.flac", d / "big/song.flac");
  // A 9 MiB folder image sits next to a file with embedded art; CoverArt must still return the
  // embedded PNG.
  WriteFile(d / "big/cover.jpg", std::string(9 << 20, 'j'));

  auto p = Probe({}, "file:emb/song.mp3", d.Path());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (TrackMetadata{"Tagged Song", "Test Artist", "Fixtures", "", 0, true}));
  EXPECT_FALSE(Probe({}, "none/song.flac", d.Path())->HasArt);
  EXPECT_TRUE(Probe({}, "folder/song.mp3", d.Path())->HasArt);
  // Probe fails for non-file schemes, for paths escaping the media dir and for missing files.
  EXPECT_FALSE(Probe({}, "http://host/a.mp3", d.Path()));
  EXPECT_FALSE(Probe({}, "../etc/passwd", d.Path()));
  EXPECT_FALSE(Probe({}, "missing.mp3", d.Path()));

  auto folder = CoverArt("folder/song.mp3", d.Path());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->mime, "image/png");
  EXPECT_EQ(std::string(folder->data.begin(), folder->data.end()), "PNGDATA");

  const std::string png = testutil::Slurp(Fixture("cover.png"));
  for (const char* uri : {"emb/song.mp3", "big/song.flac"}) {
    auto emb = CoverArt(uri, d.Path());
    ASSERT_TRUE(emb) << uri;
    EXPECT_EQ(emb->mime, "image/png") << uri;
    EXPECT_EQ(std::string(emb->data.begin(), emb->data.end()), png) << uri;
  }
  EXPECT_FALSE(CoverArt("none/song.flac", d.Path()));
  EXPECT_FALSE(CoverArt("https://x/y.mp3", d.Path()));
}

struct Played {
  std::vector<int16_t> samples;
  int frames = 0;
};

Played playAll(Source& s) {
  Played p;
  std::vector<uint8_t> buf(kFrameBytes);
  for (;;) {
    auto st = s.ReadFrame(buf);
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrEOF)) << st.error().Text();
      return p;
    }
    p.frames++;
    // Samples are little-endian int16: byte 2i is the low byte and byte 2i+1 the high one.
    for (size_t i = 0; i < kFrameSamples; i++)
      p.samples.push_back(static_cast<int16_t>(buf[2 * i] | (buf[2 * i + 1] << 8)));
  }
}

// From tone48s, 75 frames for 1.5 s at 48 kHz means 960 stereo pairs per frame. Two seconds thus
// fill 100 frames plus a padded one, giving 101, and three seconds give 151. DurationSec rounds
// half up, so 1.5 s reports 2.
TEST(FileSource, PlaysFixturesAsCanonicalFrames) {
  TempDir d;
  struct Case {
    const char* fixture;
    int frames;
    int duration;
    const char* title;
  } cases[] = {
      // 1.5 s at 48 kHz: 75 frames exactly, sample for sample.
      {"tone48s.wav", 75, 2, "tone48s"},
      // 1 s at 44.1 kHz becomes 48000 pairs (+1 held): 50 frames and a padded one.
      {"tone44m.wav", 51, 1, "tone44m"},
      {"tagged.flac", 101, 2, "Flac Song"},
      {"tagged.mp3", 151, 3, "Tagged Song"},
  };
  for (const auto& c : cases) {
    copyFixture(c.fixture, d / c.fixture);
    auto s = Open({}, std::string("file:") + c.fixture, d.Path());
    ASSERT_TRUE(s) << c.fixture << ": " << s.error().Text();
    EXPECT_FALSE((*s)->Live());
    auto* m = dynamic_cast<MetadataSource*>(s->get());
    ASSERT_NE(m, nullptr);
    auto meta = m->Metadata();
    ASSERT_TRUE(meta) << c.fixture;
    EXPECT_EQ(meta->Title, c.title) << c.fixture;
    EXPECT_EQ(meta->DurationSec, c.duration) << c.fixture;
    auto p = playAll(**s);
    EXPECT_EQ(p.frames, c.frames) << c.fixture;
    if (std::string(c.fixture) == "tone48s.wav") {
      auto ref = testutil::Reference(c.fixture);
      EXPECT_TRUE(std::equal(ref.begin(), ref.end(), p.samples.begin()));
    }
    if (std::string(c.fixture) == "tone44m.wav") {
      for (size_t i = 0; i < p.samples.size(); i += 2)
        ASSERT_EQ(p.samples[i], p.samples[i + 1]) << "mono must give equal channels at " << i;
      // The padded tail of the last frame is silence.
      EXPECT_TRUE(
          std::all_of(p.samples.end() - 100, p.samples.end(), [](int16_t v) { return v == 0; }));
    }
    // Close succeeds twice, and once closed, Seek reports ErrNotSeekable instead of touching the
    // file.
    EXPECT_TRUE((*s)->Close());
    EXPECT_TRUE((*s)->Close());  // idempotent
    EXPECT_TRUE(dynamic_cast<SeekableSource*>(s->get())->Seek(0).error().Is(ErrNotSeekable));
  }
}

TEST(FileSource, SeekRewindsAnEndedSource) {
  TempDir d;
  copyFixture("tone48s.wav", d / "t.wav");
  auto s = Open({}, "t.wav", d.Path());
  ASSERT_TRUE(s);
  auto first = playAll(**s);
  auto* sk = dynamic_cast<SeekableSource*>(s->get());
  ASSERT_TRUE(sk->Seek(1.0));
  auto rest = playAll(**s);
  EXPECT_EQ(rest.frames, 25);
  // One second at 48 kHz stereo is 48000 pairs, or 96000 interleaved samples. The 25 remaining
  // frames must equal the first pass from that point.
  EXPECT_TRUE(std::equal(rest.samples.begin(), rest.samples.end(), first.samples.begin() + 96000));
}

TEST(FileSource, OpenErrors) {
  TempDir d;
  WriteFile(d / "bad.wav", "RIFF....WAVEjunk");
  WriteFile(d / "noise.bin", "not audio, not at all");
  // A WAV with a valid header and no samples opens, then ends on the first read with ErrEOF.
  WriteFile(d / "empty.wav", testutil::Wav16(2, 48000, {}));
  struct Case {
    const char* uri;
    std::string want;
  } cases[] = {
      {"missing.mp3", "audio: cannot open media: open \"missing.mp3\": open " + d.Path() +
                          "/missing.mp3: no such file or directory"},
      {"/abs.mp3", "audio: path escapes media dir"},
      {"bad.wav", "audio: cannot open media: wav missing data chunk"},
      {"noise.bin", "audio: unsupported media format: could not identify media"},
  };
  for (const auto& c : cases) {
    auto s = Open({}, c.uri, d.Path());
    ASSERT_FALSE(s) << c.uri;
    EXPECT_EQ(s.error().Text(), c.want) << c.uri;
  }
  auto empty = Open({}, "empty.wav", d.Path());
  ASSERT_TRUE(empty);
  std::vector<uint8_t> buf(kFrameBytes);
  EXPECT_TRUE((*empty)->ReadFrame(buf).error().Is(ErrEOF));
}

TEST(FileSource, NoTitleMeansNoMetadata) {
  TempDir d;
  // A file named just ".mp3" has an empty fallback title, so Metadata returns nothing. The
  // untagged FLAC gets HasArt from folder.jpg, and its 1.5 s rounds to 2.
  copyFixture("plain.mp3", d / ".mp3");
  copyFixture("plain.flac", d / "03 Song.flac");
  WriteFile(d / "folder.jpg", "jpg");
  auto s = Open({}, ".mp3", d.Path());
  ASSERT_TRUE(s);
  EXPECT_FALSE(dynamic_cast<MetadataSource*>(s->get())->Metadata());
  auto t = Open({}, "03 Song.flac", d.Path());
  ASSERT_TRUE(t);
  auto m = dynamic_cast<MetadataSource*>(t->get())->Metadata();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (TrackMetadata{"03 Song", "", "", "", 2, true}));
}

}  // namespace
}  // namespace velmora::audio
