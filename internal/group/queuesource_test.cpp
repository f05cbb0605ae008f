/*
 * Tests queueSource with fake items that stamp each frame with the item's tag and frame index, and
 * with a fixture whose opener records every URI it opens and counts onChange calls. The cases
 * cover skipping items that fail to open, prime's errors, Next, PlayNow, index and stale-URI
 * checks on upcoming edits, pending switches cancelled or applied by a seek, position and seek
 * arithmetic, and a bit-exact gapless join of two WAV files.
 */
#include "internal/group/queuesource.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/audio/testutil.h"
#include "internal/group/errors.h"
#include "tests/support/tempdir.h"

namespace velmora::group {
namespace {

using audio::kFrameBytes;

// A source of `frames` frames whose first bytes say which item and which
// frame they are.
class fakeItem final : public audio::Source,
                       public audio::MetadataSource,
                       public audio::SeekableSource {
 public:
  // fakeItem is not a partial-frame source, so every read counts as a full frame and output frames
  // line up one to one with item frames.
  fakeItem(uint8_t tag, int frames, std::optional<TrackMetadata> meta)
      : tag_(tag), frames_(frames), meta_(std::move(meta)) {}
  errs::Status ReadFrame(std::span<uint8_t> buf) override {
    if (read_ >= frames_) return errs::Fail(audio::ErrEOF);
    buf[0] = tag_;
    // Only the first two bytes are written, and the index is kept in one byte, so it wraps after
    // 255.
    buf[1] = static_cast<uint8_t>(read_++);
    return {};
  }
  bool Live() const override { return false; }
  errs::Status Close() override { return {}; }
  std::optional<TrackMetadata> Metadata() override { return meta_; }
  errs::Status Seek(double seconds) override {
    // The item refuses a seek past its length of frames times 20 ms: 3 frames allow up to 0.06 s.
    if (seconds > frames_ * 0.02) return errs::Fail(errs::Error("beyond the end"));
    // The seek truncates to whole frames: 0.04 s sets read_ to 2, so the next frame is index 2.
    read_ = static_cast<int>(seconds / 0.02);
    return {};
  }

 private:
  uint8_t tag_;
  int frames_;
  int read_ = 0;
  std::optional<TrackMetadata> meta_;
};

// URIs "a".."z" open as items of 3 frames tagged with their letter; "missing"
// cannot be opened; "meta:x" carries file metadata with the title x.
struct fixture {
  std::vector<std::string> opened;
  int changes = 0;

  queueSource::OpenFunc opener() {
    return [this](const std::string& uri) -> errs::Result<audio::SourcePtr> {
      opened.push_back(uri);
      if (uri == "missing") return errs::Fail(audio::ErrCannotOpen);
      std::optional<TrackMetadata> meta;
      if (uri.starts_with("meta:")) {
        meta.emplace();
        meta->Title = uri.substr(5);
        meta->DurationSec = 7;
      }
      // The tag is the URI's first character, so "meta:x" frames show as "m".
      return std::make_unique<fakeItem>(static_cast<uint8_t>(uri[0]), 3, meta);
    };
  }
  std::unique_ptr<queueSource> make(std::vector<std::string> uris) {
    std::vector<QueueItem> items;
    for (auto& u : uris)
      items.push_back({u, std::nullopt});
    return std::make_unique<queueSource>(items, opener(), [this] { changes++; });
  }
};

// Reads frames until end of stream; each frame as "<letter><index>".
std::vector<std::string> drain(queueSource& q, int max = 100) {
  std::vector<std::string> out;
  std::vector<uint8_t> buf(kFrameBytes);
  // max bounds the loop; it stops at the first error, which must be end of stream.
  for (int i = 0; i < max; i++) {
    auto st = q.ReadFrame(buf);
    if (!st) {
      EXPECT_TRUE(st.error().Is(audio::ErrEOF)) << st.error().Text();
      break;
    }
    out.push_back(std::string(1, static_cast<char>(buf[0])) + std::to_string(buf[1]));
  }
  return out;
}

std::string read1(queueSource& q) {
  // at(0) throws when the read ends the stream, so this is only used where a frame is expected.
  return drain(q, 1).at(0);
}

std::vector<std::string> uris(const std::vector<QueueItem>& items) {
  std::vector<std::string> out;
  for (auto& i : items)
    out.push_back(i.URI);
  return out;
}

using V = std::vector<std::string>;

TEST(QueueSourceTest, SkipsItemsThatCannotOpenWithoutAGap) {
  fixture f;
  auto q = f.make({"a", "missing", "c"});
  ASSERT_TRUE(q->prime());
  EXPECT_EQ(q->QueueRev(), 0);
  EXPECT_EQ(drain(*q, 3), (V{"a0", "a1", "a2"}));
  // Item a was opened by prime, which neither bumps rev_ nor calls onChange, so nothing changed
  // while it played.
  EXPECT_EQ(f.changes, 0);
  EXPECT_EQ(read1(*q), "c0") << "the third item starts in the very next frame";
  EXPECT_EQ(q->QueueRev(), 1);
  EXPECT_EQ(f.changes, 1);
  EXPECT_EQ(drain(*q), (V{"c1", "c2"}));
  // "missing" is tried once and then skipped.
  EXPECT_EQ(f.opened, (V{"a", "missing", "c"}));
  // After c ends cur_ equals the list's size, so Now shows no URI.
  EXPECT_EQ(q->Now().URI, "") << "an exhausted queue has no current item";
}

TEST(QueueSourceTest, PrimeReportsTheFirstItemsFailure) {
  fixture f;
  auto q = f.make({"missing", "b"});
  auto st = q->prime();
  // prime does not skip to "b": the first item's error comes back and no item is current.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(audio::ErrCannotOpen));
  EXPECT_EQ(q->Now().URI, "");
  // An empty queue fails to prime as well.
  EXPECT_FALSE(f.make({})->prime());
}

TEST(QueueSourceTest, NextOnTheLastItemEndsTheStream) {
  fixture f;
  auto q = f.make({"a"});
  ASSERT_TRUE(q->prime());
  read1(*q);
  q->Next();
  // Next bumps rev_ at once, while the skip itself waits for the next read.
  EXPECT_EQ(q->QueueRev(), 1);
  // That read drops "a" and finds no further item; with nothing gathered it reports end of stream.
  EXPECT_TRUE(drain(*q).empty());
}

TEST(QueueSourceTest, PlayNowReplacesTheCurrentItemAndKeepsWhatFollows) {
  fixture f;
  auto q = f.make({"a", "b", "c", "d", "e"});
  ASSERT_TRUE(q->prime());
  // cur_ is 1 here, so PlayNow replaces "b" at that index.
  drain(*q, 4);  // a0 a1 a2 b0: item 2 of 5 plays
  ASSERT_EQ(q->Now().URI, "b");
  q->PlayNow("meta:x", std::nullopt);
  EXPECT_EQ(read1(*q), "m0") << "the new file starts within one frame";
  QueueNow n = q->Now();
  EXPECT_EQ(n.URI, "meta:x");
  ASSERT_TRUE(n.Metadata.has_value()) << "the open item's own metadata is shown";
  EXPECT_EQ(n.Metadata->Title, "x");
  EXPECT_EQ(n.Metadata->DurationSec, 7);
  // One frame of the new item has been read: 1 × 20 ms.
  EXPECT_DOUBLE_EQ(n.PositionSec, 0.02) << "the position restarts with the new item";
  // "b" was overwritten, so only what followed it remains upcoming.
  EXPECT_EQ(uris(n.Upcoming), (V{"c", "d", "e"}));
}

TEST(QueueSourceTest, PlayNowOnAnExhaustedQueueAppendsAndPlays) {
  fixture f;
  auto q = f.make({"a"});
  ASSERT_TRUE(q->prime());
  // After three frames cur_ equals the size 1, so PlayNow pushes "z" and points cur_ at it.
  EXPECT_EQ(drain(*q).size(), 3u);
  q->PlayNow("z", std::nullopt);
  EXPECT_EQ(drain(*q), (V{"z0", "z1", "z2"}));
}

// A Next not yet applied (the next read has not come, or the group is
// paused) must not skip what the user chose to play after it.
TEST(QueueSourceTest, ChoosingWhatPlaysCancelsAPendingNext) {
  struct Case {
    const char* name;
    std::function<void(queueSource&)> op;
    std::string current;
    V upcoming;
  };
  const Case cases[] = {
      {"play now", [](queueSource& q) { q.PlayNow("z", std::nullopt); }, "z0", V{"b", "c"}},
      {"play an upcoming item", [](queueSource& q) { q.PlayUpcoming(1, "c"); }, "c0", V{"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto q = f.make({"a", "b", "c"});
    ASSERT_TRUE(q->prime());
    // One read leaves "a" current; the Next is then still pending when op runs.
    read1(*q);
    q->Next();
    c.op(*q);
    // In both cases the pending Next is cancelled: "z" replaces "a", or "c" is promoted over "a",
    // leaving "b" upcoming.
    EXPECT_EQ(read1(*q), c.current);
    EXPECT_EQ(uris(q->Now().Upcoming), c.upcoming);
  }
}

TEST(QueueSourceTest, UpcomingEditsHonourTheIndexAndTheExpectedURI) {
  struct Case {
    const char* name;
    std::function<void(queueSource&)> op;
    std::string current;
    V upcoming;
    bool revChanges;
  };
  const Case cases[] = {
      {"play the second upcoming", [](queueSource& q) { q.PlayUpcoming(1, "c"); }, "c0",
       V{"b", "d"}, true},
      {"play with a stale URI", [](queueSource& q) { q.PlayUpcoming(1, "b"); }, "a1",
       V{"b", "c", "d"}, false},
      {"play beyond the end", [](queueSource& q) { q.PlayUpcoming(3, ""); }, "a1", V{"b", "c", "d"},
       false},
      {"remove the next whatever it is", [](queueSource& q) { q.RemoveUpcoming(0, ""); }, "a1",
       V{"c", "d"}, true},
      {"remove with a stale URI", [](queueSource& q) { q.RemoveUpcoming(2, "c"); }, "a1",
       V{"b", "c", "d"}, false},
      {"remove a negative index", [](queueSource& q) { q.RemoveUpcoming(-1, ""); }, "a1",
       V{"b", "c", "d"}, false},
      {"append",
       [](queueSource& q) {
         q.Append({{"e", std::nullopt}});
       },
       "a1", V{"b", "c", "d", "e"}, true},
      // What the user picks after a Next that has not happened yet (while
      // paused it waits for the resume) is what plays; the pending skip
      // must not step over it.
      {"next, then play the second upcoming",
       [](queueSource& q) {
         q.Next();
         q.PlayUpcoming(1, "c");
       },
       "c0", V{"b", "d"}, true},
      {"next, then play a file now",
       [](queueSource& q) {
         q.Next();
         q.PlayNow("z", std::nullopt);
       },
       "z0", V{"b", "c", "d"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto q = f.make({"a", "b", "c", "d"});
    ASSERT_TRUE(q->prime());
    // Reading a0 first makes "a" open and current; a next read of "a1" shows that the edit left
    // the current item alone.
    read1(*q);
    int64_t rev = q->QueueRev();
    c.op(*q);
    // Only edits that changed the queue may move the revision.
    EXPECT_EQ(q->QueueRev() != rev, c.revChanges);
    EXPECT_EQ(read1(*q), c.current);
    EXPECT_EQ(uris(q->Now().Upcoming), c.upcoming);
  }
}

TEST(QueueSourceTest, PositionAndSeekCountWholeFrames) {
  std::vector<QueueItem> items{{"long", std::nullopt}};
  queueSource q(
      items,
      [](const std::string&) -> errs::Result<audio::SourcePtr> {
        return std::make_unique<fakeItem>('l', 10000, std::nullopt);
      },
      nullptr);
  ASSERT_TRUE(q.prime());
  drain(q, 150);
  // 150 frames × 20 ms = 3.0 s.
  EXPECT_DOUBLE_EQ(q.Now().PositionSec, 3.0);

  ASSERT_TRUE(q.Seek(65.5));
  EXPECT_DOUBLE_EQ(q.Now().PositionSec, 65.5);  // 3275 frames
  // A successful seek bumps the revision to 1.
  EXPECT_EQ(q.QueueRev(), 1);
  // A negative seek is clamped to 0 and bumps the revision to 2.
  ASSERT_TRUE(q.Seek(-4));
  EXPECT_EQ(q.Now().PositionSec, 0);

  // The item holds 10000 × 20 ms = 200 s, so 1e6 s is refused by fakeItem itself.
  auto st = q.Seek(1e6);  // the item refuses: its error is not passed on
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotSeekable));
  EXPECT_EQ(st.error().Text(), "group: source not seekable");
  EXPECT_EQ(q.QueueRev(), 2) << "a failed seek changes nothing";
  q.Close();
  // After Close inner_ is null and no switch is pending, so there is nothing to seek.
  EXPECT_TRUE(q.Seek(1).error().Is(ErrNotSeekable)) << "nothing open";
}

// A seek after a Next or a play-now that waits for the next read (while
// paused, for the resume) acts on the item that is about to play.
TEST(QueueSourceTest, ASeekAfterAPendingSwitchSeeksTheNewItem) {
  const struct {
    const char* name;
    std::function<void(queueSource&)> op;
    std::string uri, next;
  } cases[] = {
      {"next", [](queueSource& q) { q.Next(); }, "b", "b2"},
      {"play now", [](queueSource& q) { q.PlayNow("z", std::nullopt); }, "z", "z2"},
      {"promote", [](queueSource& q) { q.PlayUpcoming(1, "c"); }, "c", "c2"},
  };
  // Each op leaves a switch pending; Seek carries it out, then seeks 0.04 s, which is two frames
  // into the new item, so the next read shows index 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto q = f.make({"a", "b", "c"});
    ASSERT_TRUE(q->prime());
    read1(*q);
    c.op(*q);
    ASSERT_TRUE(q->Seek(0.04));
    QueueNow n = q->Now();
    EXPECT_EQ(n.URI, c.uri);
    EXPECT_DOUBLE_EQ(n.PositionSec, 0.04);
    EXPECT_EQ(read1(*q), c.next);
  }
}

// The output of a queue of two WAV files whose lengths are not whole frames
// is the two files' samples back to back, then the padding of the last frame.
TEST(QueueSourceTest, GaplessAcrossRealFilesBitExact) {
  testsupport::TempDir dir;
  std::vector<int16_t> a, b;
  // 1500 stereo pairs end partway into the second frame, so "b" has to fill the rest of that frame
  // and every frame of "b" is split through carry_.
  for (int i = 0; i < 2 * 1500; i++)  // 1.5625 frames
    a.push_back(static_cast<int16_t>(i * 7 - 9000));
  for (int i = 0; i < 2 * 1000; i++)
    b.push_back(static_cast<int16_t>(20000 - i * 3));
  testsupport::WriteFile(dir / "a.wav", audio::testutil::Wav16(2, 48000, a));
  testsupport::WriteFile(dir / "b.wav", audio::testutil::Wav16(2, 48000, b));

  std::vector<QueueItem> items{{"a.wav", std::nullopt}, {"b.wav", std::nullopt}};
  int changes = 0;
  queueSource q(
      items, [&](const std::string& uri) { return audio::Open({}, uri, dir.Path()); },
      [&] { changes++; });
  ASSERT_TRUE(q.prime());
  std::vector<int16_t> got;
  std::vector<uint8_t> buf(kFrameBytes);
  // The loop ends at the first failed read, the queue's end of stream.
  while (q.ReadFrame(buf)) {
    const auto* s = reinterpret_cast<const int16_t*>(buf.data());
    got.insert(got.end(), s, s + audio::kFrameSamples);
  }
  std::vector<int16_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  // 1500 + 1000 = 2500 sample pairs, which fill three frames once the last one is padded.
  ASSERT_EQ(got.size(), 3 * audio::kFrameSamples) << "2500 sample pairs fill three frames";
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  // Everything after the two files' samples must be the zero padding of the last frame.
  EXPECT_TRUE(std::all_of(got.begin() + static_cast<ptrdiff_t>(want.size()), got.end(),
                          [](int16_t v) { return v == 0; }));
  // Only the opening of "b" counts as a switch; "a" was opened by prime.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace velmora::group
