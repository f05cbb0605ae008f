#include "internal/group/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/dl/dl.h"
#include "internal/group/errors.h"

namespace velmora::group {
namespace {

using timebase::kMillisecond;
using timebase::kSecond;
constexpr int64_t kTick = 20 * kMillisecond;
constexpr auto kBound = std::chrono::seconds(10);  // for waits on other threads

id::ID makeID(uint8_t b) {
  id::ID v;
  v.bytes[0] = b;
  return v;
}

const id::ID kSelf = makeID(1);
const id::ID kPeer = makeID(2);
const id::ID kOther = makeID(3);

// A source of `frames` frames (endless when negative) whose first byte is
// its tag. closed and reads are shared so a test can look after the engine
// has taken the source.
struct sourceState {
  std::atomic<bool> closed{false};
  std::atomic<int> reads{0};
};

class fakeSource : public audio::Source, public audio::SeekableSource {
 public:
  fakeSource(int frames, std::shared_ptr<sourceState> st, std::function<void(int)> onRead)
      : frames_(frames), st_(std::move(st)), onRead_(std::move(onRead)) {}
  errs::Status ReadFrame(std::span<uint8_t> buf) override {
    const int k = st_->reads++;
    if (onRead_) onRead_(k);
    if (frames_ >= 0 && k >= frames_) return errs::Fail(audio::ErrEOF);
    buf[0] = 'P';
    return {};
  }
  bool Live() const override { return frames_ < 0; }
  errs::Status Close() override {
    st_->closed = true;
    return {};
  }
  errs::Status Seek(double) override { return {}; }

 private:
  int frames_;
  std::shared_ptr<sourceState> st_;
  std::function<void(int)> onRead_;
};

// Files (no scheme) last media.frames[uri] frames, 50 unless said; "http:"
// URIs are endless radio; anything else is a scheme nothing serves.
struct fakeMedia : MediaFactory {
  std::map<std::string, int> frames;
  std::map<std::string, std::shared_ptr<sourceState>> states;
  std::function<void(int)> onRead;
  std::mutex mu;

  errs::Result<audio::SourcePtr> Open(const std::string& uri) override {
    std::lock_guard lk(mu);
    int n = 50;
    if (uri.starts_with("http:"))
      n = -1;
    else if (uri.find(':') != std::string::npos)
      return errs::Fail(audio::ErrUnsupportedScheme);
    else if (frames.contains(uri))
      n = frames[uri];
    auto st = std::make_shared<sourceState>();
    states[uri] = st;
    return std::make_unique<fakeSource>(n, st, onRead);
  }
  std::optional<TrackMetadata> Probe(const std::string& uri) override {
    TrackMetadata m;
    m.Title = "title of " + uri;
    return m;
  }
  std::shared_ptr<sourceState> state(const std::string& uri) {
    std::lock_guard lk(mu);
    return states[uri];
  }
};

struct fakeEncoder : OpusEncoder {
  std::atomic<int>* closes;
  std::function<void()>* onEncode;
  std::array<uint8_t, 12> pkt{'O'};
  fakeEncoder(std::atomic<int>* c, std::function<void()>* hook) : closes(c), onEncode(hook) {}
  errs::Result<std::span<const uint8_t>> Encode(std::span<const uint8_t>) override {
    if (*onEncode) (*onEncode)();
    return pkt;
  }
  errs::Status Close() override {
    (*closes)++;
    return {};
  }
};

struct fakeOpus : OpusFactory {
  std::atomic<int> closes{0};
  bool unavailable = false;
  std::function<void()> onEncode;  // runs on the session task, inside Encode
  errs::Result<std::unique_ptr<OpusEncoder>> NewEncoder() override {
    if (unavailable) return errs::Fail(errs::Wrap(errs::Error(dl::ErrUnavailable), "opus"));
    return std::make_unique<fakeEncoder>(&closes, &onEncode);
  }
};

struct released {
  int64_t at;   // clock when released
  int64_t pts;  // stamp
  size_t size;
  uint8_t first;
  uint32_t gen;  // the server's session when released
};

struct fakeServer : SourceServer {
  timebase::TimeSource* time;
  std::mutex mu;
  std::vector<released> frames;
  std::vector<std::tuple<uint32_t, stream::Transport, int>> starts;
  int stops = 0;
  bool active = false;

  explicit fakeServer(timebase::TimeSource* t) : time(t) {}
  void StartSession(uint32_t gen, stream::Transport tr, int bufferMs) override {
    std::lock_guard lk(mu);
    starts.emplace_back(gen, tr, bufferMs);
    active = true;
  }
  uint64_t ReleaseFrame(int64_t pts, std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    const uint32_t gen = starts.empty() ? 0 : std::get<0>(starts.back());
    frames.push_back({time->Now(), pts, p.size(), p[0], active ? gen : 0});
    return frames.size();
  }
  void StopSession() override {
    std::lock_guard lk(mu);
    stops++;
    active = false;
  }
  void Reconfig() override {}
  contracts::SourceStats Stats() override {
    std::lock_guard lk(mu);
    return {.Clients = 2, .Released = frames.size()};
  }
  std::vector<released> got() {
    std::lock_guard lk(mu);
    return frames;
  }
  size_t count() {
    std::lock_guard lk(mu);
    return frames.size();
  }
};

struct fakeCluster : Cluster {
  std::mutex mu;
  std::condition_variable cv;
  cluster::Snapshot snap;
  std::vector<std::pair<id::ID, contracts::Playback>> published;
  std::vector<contracts::GroupSettings> settings;
  std::vector<id::ID> following;
  std::function<void()> onChange;

  id::ID Self() override { return kSelf; }
  cluster::Snapshot Snapshot() override {
    std::lock_guard lk(mu);
    return snap;
  }
  std::function<void()> Subscribe(std::function<void()> f) override {
    std::lock_guard lk(mu);
    onChange = std::move(f);
    return [this] {
      std::lock_guard lk(mu);
      onChange = nullptr;
    };
  }
  void SetPlayback(const id::ID& g, const contracts::Playback& p) override {
    std::lock_guard lk(mu);
    published.emplace_back(g, p);
    cv.notify_all();
  }
  void SetGroupSettings(const id::ID&, const contracts::GroupSettings& s) override {
    std::lock_guard lk(mu);
    settings.push_back(s);
  }
  void SetFollowing(const id::ID& t) override {
    std::lock_guard lk(mu);
    following.push_back(t);
  }

  // This node masters a group of itself and the given members (each a
  // node with the given codecs).
  void derive(std::vector<std::pair<id::ID, std::vector<std::string>>> members) {
    std::lock_guard lk(mu);
    snap = {};
    snap.Nodes.push_back(
        {.ID = kSelf, .Name = "self", .Capabilities = {.Codecs = {"opus", "pcm"}}});
    cluster::GroupView g{.ID = kSelf, .Master = kSelf, .Members = {kSelf}};
    for (auto& [m, codecs] : members) {
      snap.Nodes.push_back({.ID = m,
                            .Name = "room" + std::to_string(m.bytes[0]),
                            .Capabilities = {.Codecs = codecs}});
      g.Members.push_back(m);
    }
    snap.Groups.push_back(g);
  }
  void change() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      f = onChange;
    }
    if (f) f();
  }
  contracts::Playback last() {
    std::lock_guard lk(mu);
    return published.empty() ? contracts::Playback{} : published.back().second;
  }
  size_t publishes() {
    std::lock_guard lk(mu);
    return published.size();
  }
  bool waitState(const std::string& state) {
    std::unique_lock lk(mu);
    return cv.wait_for(
        lk, kBound, [&] { return !published.empty() && published.back().second.State == state; });
  }
};

struct logLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  logging::Logger logger() {
    return logging::Logger(logging::Level::Debug, [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
      cv.notify_all();
    });
  }
  // Lines holding every one of the parts.
  int count(std::initializer_list<std::string_view> parts) {
    std::lock_guard lk(mu);
    return countLocked(parts);
  }
  // Waits, for another thread's line, until count is positive.
  int waitFor(std::initializer_list<std::string_view> parts) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kBound, [&] { return countLocked(parts) > 0; });
    return countLocked(parts);
  }
  int countLocked(std::initializer_list<std::string_view> parts) {
    int n = 0;
    for (const auto& l : lines) {
      bool all = true;
      for (auto p : parts)
        all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  timebase::FakeTime time;
  fakeCluster clus;
  fakeMedia media;
  fakeOpus opus;
  fakeServer srv{&time};
  logLines logs;
  std::vector<id::ID> persisted;
  std::unique_ptr<Engine> eng;

  void SetUp() override { clus.derive({{kPeer, {"opus", "pcm"}}}); }
  void TearDown() override {
    if (eng) eng->Close();
  }

  Engine& make(bool withOpus = true, std::vector<std::string> codecs = {"opus", "pcm"}) {
    Params p;
    p.Cluster = &clus;
    p.Media = &media;
    p.Opus = withOpus ? &opus : nullptr;
    p.Source = &srv;
    p.Caps.Codecs = std::move(codecs);
    p.Log = logs.logger();
    p.PersistFollowing = [this](const id::ID& t) { persisted.push_back(t); };
    p.Time = &time;
    eng = std::make_unique<Engine>(std::move(p));
    return *eng;
  }

  // Lets the session task take the ticks up to t.
  void runTo(int64_t t) {
    while (time.Now() < t) {
      time.WaitForIdle(1);
      time.Set(std::min(t, time.NextDeadline()));
    }
    time.WaitForIdle(1);
  }
  void ticks(int n) { runTo(time.Now() + n * kTick); }
  // Frames released from index `from` on have stamps 20 ms apart.
  static void expectContinuous(const std::vector<released>& f, size_t from = 1) {
    for (size_t i = std::max<size_t>(from, 1); i < f.size(); i++)
      ASSERT_EQ(f[i].pts - f[i - 1].pts, kTick) << "frame " << i;
  }
};

// A one-second file: 50 frames one tick apart, stamped from lead on; then
// the drain of lead + buffer (350 ms), and the group goes idle.
TEST_F(EngineTest, FileEndsAfterItsFramesAndTheDrain) {
  make(false);
  const int64_t t0 = time.Now();
  ASSERT_TRUE(eng->Play("one.wav"));
  auto first = clus.last();
  EXPECT_EQ(first.State, "playing");
  EXPECT_EQ(first.URI, "one.wav");
  EXPECT_EQ(first.Codec, "pcm");
  EXPECT_EQ(first.Transport, "udp");
  EXPECT_TRUE(first.Seekable);
  ASSERT_TRUE(first.Metadata);
  EXPECT_EQ(first.Metadata->Title, "title of one.wav");

  runTo(t0 + 1340 * kMillisecond);  // the drain ends at 1350 ms, seen by the tick at 1360
  auto f = srv.got();
  ASSERT_EQ(f.size(), 50u);
  for (size_t k = 0; k < f.size(); k++) {
    EXPECT_EQ(f[k].pts, t0 + 50 * kMillisecond + static_cast<int64_t>(k) * kTick);
    EXPECT_EQ(f[k].at, t0 + static_cast<int64_t>(k) * kTick);
    EXPECT_EQ(f[k].size, audio::kFrameBytes);
  }
  EXPECT_EQ(clus.last().State, "playing");

  time.Set(time.NextDeadline());
  ASSERT_TRUE(clus.waitState("idle"));
  EXPECT_EQ(clus.last(), contracts::Playback{.State = "idle"});
  eng->Close();
  EXPECT_EQ(logs.count({"playback ended (EOF)", "uri=one.wav"}), 1);
  EXPECT_TRUE(media.state("one.wav")->closed);
  EXPECT_EQ(srv.stops, 1);
}

TEST_F(EngineTest, StopDuringTheDrainIsNoEndOfStream) {
  make(false);
  media.frames["short.wav"] = 2;
  ASSERT_TRUE(eng->Play("short.wav"));
  ticks(5);
  ASSERT_EQ(srv.count(), 2u);
  ASSERT_TRUE(eng->Stop());
  EXPECT_EQ(clus.last().State, "idle");
  EXPECT_EQ(logs.count({"playback stopped", "reason=user"}), 1);
  eng->Close();
  EXPECT_EQ(logs.count({"playback ended (EOF)"}), 0);
  EXPECT_TRUE(media.state("short.wav")->closed);
}

TEST_F(EngineTest, PauseIdlesAndResumeRestampsFromTheMasterClock) {
  make(false);
  ASSERT_TRUE(eng->Play("http://radio"));
  ticks(4);
  ASSERT_EQ(srv.count(), 5u);
  const int reads = media.state("http://radio")->reads;

  ASSERT_TRUE(eng->Pause());
  EXPECT_EQ(srv.stops, 1);
  auto rec = clus.last();
  EXPECT_EQ(rec.State, "paused");
  EXPECT_EQ(rec.Source, contracts::SourceStats{});
  auto again = eng->Pause();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrNothingPlaying));

  ticks(10);  // paused: the source is not read and nothing leaves
  EXPECT_EQ(srv.count(), 5u);
  EXPECT_EQ(media.state("http://radio")->reads, reads);

  time.Advance(7 * kMillisecond);  // resume off the tick grid
  const int64_t resumedAt = time.Now();
  ASSERT_TRUE(eng->Resume());
  EXPECT_EQ(clus.last().State, "playing");
  EXPECT_EQ(std::get<0>(srv.starts.back()), 2u);
  ticks(3);
  auto f = srv.got();
  ASSERT_GE(f.size(), 8u);
  EXPECT_EQ(f[5].pts, resumedAt + 50 * kMillisecond);
  EXPECT_EQ(f[5].gen, 2u);
  expectContinuous(f, 6);

  auto notPaused = eng->Resume();
  ASSERT_FALSE(notPaused);
  EXPECT_TRUE(notPaused.error().Is(ErrNotPaused));
}

TEST_F(EngineTest, SeekWhilePausedPublishesAndRestartsOnlyOnResume) {
  make(false);
  ASSERT_TRUE(eng->Play("song.flac"));
  ticks(3);
  ASSERT_TRUE(eng->Pause());
  const auto starts = srv.starts.size();
  const auto pubs = clus.publishes();
  ASSERT_TRUE(eng->Seek(42.5));
  EXPECT_EQ(clus.publishes(), pubs + 1);
  EXPECT_EQ(clus.last().State, "paused");
  EXPECT_EQ(clus.last().PositionSec, 42.5);
  EXPECT_EQ(srv.starts.size(), starts);  // not streaming again
  ticks(3);
  EXPECT_EQ(srv.count(), 4u);

  ASSERT_TRUE(eng->Resume());
  EXPECT_EQ(srv.starts.size(), starts + 1);
  // Seeking while playing restarts the timeline at once.
  ticks(2);
  const int64_t seekAt = time.Now();
  ASSERT_TRUE(eng->Seek(-3));
  EXPECT_EQ(srv.starts.size(), starts + 2);
  ticks(1);
  EXPECT_EQ(srv.got().back().pts, seekAt + 50 * kMillisecond);
  EXPECT_EQ(logs.count({"queue seek", "positionSec=0"}), 1);
}

TEST_F(EngineTest, CommandsWithoutTheirPreconditionFail) {
  make(false);
  struct {
    const char* name;
    std::function<errs::Status()> call;
    const errs::Kind* want;
  } cases[] = {
      {"pause idle", [&] { return eng->Pause(); }, &ErrNothingPlaying},
      {"resume idle", [&] { return eng->Resume(); }, &ErrNotPaused},
      {"seek idle", [&] { return eng->Seek(3); }, &ErrNothingPlaying},
      {"stop idle", [&] { return eng->Stop(); }, nullptr},
      {"next idle", [&] { return eng->Next(); }, nullptr},
  };
  for (auto& c : cases) {
    auto st = c.call();
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name;
    }
  }
  ASSERT_TRUE(eng->Play("http://radio"));
  auto seek = eng->Seek(3);
  ASSERT_FALSE(seek);
  EXPECT_TRUE(seek.error().Is(ErrNotSeekable));
}

TEST_F(EngineTest, PlayOfAnUnknownSchemeLeavesTheSessionRunning) {
  make(false);
  ASSERT_TRUE(eng->Play("http://radio"));
  ticks(2);
  const auto pubs = clus.publishes();
  auto st = eng->Play("radio:x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(audio::ErrUnsupportedScheme));
  EXPECT_EQ(logs.count({"level=WARN", "source open failed", "scheme=radio"}), 1);
  EXPECT_EQ(srv.stops, 0);
  EXPECT_EQ(clus.publishes(), pubs);
  EXPECT_FALSE(media.state("http://radio")->closed);
  ticks(2);
  EXPECT_EQ(srv.count(), 5u);
}

TEST_F(EngineTest, WithoutItsGroupANodeRefusesToPlayAndClosesTheSource) {
  make(false);
  {
    std::lock_guard lk(clus.mu);
    clus.snap.Groups.clear();
  }
  for (const char* uri : {"a.wav", "http://radio"}) {
    auto st = eng->Play(uri);
    ASSERT_FALSE(st) << uri;
    EXPECT_TRUE(st.error().Is(ErrSelfNotDerived)) << uri;
    EXPECT_TRUE(media.state(uri)->closed) << uri;
  }
  EXPECT_EQ(srv.starts.size(), 0u);
}

TEST_F(EngineTest, AFailingEncoderLeavesTheOldSessionPlaying) {
  make(true);
  clus.derive({{kPeer, {"pcm"}}});
  ASSERT_TRUE(eng->Play("http://old"));  // pcm: the peer lacks opus
  EXPECT_EQ(logs.count({"codec negotiated", "wanted=opus", "got=pcm", "lacking=[room2]"}), 1);
  clus.derive({{kPeer, {"opus"}}});
  opus.unavailable = true;
  auto st = eng->Play("http://new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrOpusUnsupported));
  EXPECT_EQ(logs.count({"level=WARN", "opus encoder unavailable"}), 1);
  EXPECT_TRUE(media.state("http://new")->closed);
  EXPECT_FALSE(media.state("http://old")->closed);
  EXPECT_EQ(srv.stops, 0);
}

TEST_F(EngineTest, AMemberWithoutOpusDowngradesWithinOneReconcile) {
  make(true);
  ASSERT_TRUE(eng->Play("http://radio"));
  EXPECT_EQ(clus.last().Codec, "opus");
  ticks(3);
  auto before = srv.got();
  ASSERT_EQ(before.size(), 4u);
  for (auto& f : before)
    EXPECT_EQ(f.first, 'O');

  eng->reconcile();  // nobody lacks opus: nothing changes
  EXPECT_EQ(srv.starts.size(), 1u);

  clus.derive({{kPeer, {"opus"}}, {kOther, {"pcm"}}});
  eng->reconcile();
  EXPECT_EQ(logs.count({"codec negotiated", "lacking=[room3]", "midSession=true"}), 1);
  EXPECT_EQ(logs.count({"session renegotiated to pcm", "gen=2"}), 1);
  ASSERT_EQ(srv.starts.size(), 2u);
  EXPECT_EQ(std::get<0>(srv.starts.back()), 2u);
  EXPECT_EQ(clus.last().Codec, "pcm");
  ticks(3);
  auto f = srv.got();
  ASSERT_EQ(f.size(), 7u);
  expectContinuous(f);
  for (size_t k = 4; k < f.size(); k++) {
    EXPECT_EQ(f[k].size, audio::kFrameBytes);
    EXPECT_EQ(f[k].gen, 2u);
  }
  EXPECT_EQ(opus.closes, 1);
  eng->reconcile();  // no way back, and no second downgrade
  EXPECT_EQ(srv.starts.size(), 2u);
}

TEST_F(EngineTest, FollowAndUnfollowPublishAndPersist) {
  make(false);
  ASSERT_TRUE(eng->Follow(kOther));
  ASSERT_TRUE(eng->Unfollow());
  EXPECT_EQ(clus.following, (std::vector<id::ID>{kOther, id::ID{}}));
  EXPECT_EQ(persisted, (std::vector<id::ID>{kOther, id::ID{}}));
  EXPECT_EQ(logs.count({"play target set", kOther.String(), "reason=user"}), 1);
  eng->Close();
  auto st = eng->Follow(kOther);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrEngineClosed));
  EXPECT_EQ(persisted.size(), 2u);
}

TEST_F(EngineTest, SettingsAreValidatedAndApplyToTheRunningSession) {
  struct {
    std::string codec, transport;
    int bufferMs;
    const errs::Kind* want;
    contracts::GroupSettings stored;
  } cases[] = {
      {"opus", "udp", 5, &ErrOpusUnsupported, {}},
      {"pcm", "UDP", 300, &ErrInvalidSettings, {}},
      {"flac", "udp", 300, &ErrInvalidSettings, {}},
      {"pcm", "tcp", 5000, nullptr, {"pcm", "tcp", 2000}},
      {"pcm", "", 0, nullptr, {"pcm", "udp", 300}},
      {"pcm", "udp", 5, nullptr, {"pcm", "udp", 20}},
  };
  auto& e = make(false, {"pcm"});
  for (auto& c : cases) {
    clus.settings.clear();
    auto st = e.SetSettings(c.codec, c.transport, c.bufferMs);
    if (c.want) {
      ASSERT_FALSE(st) << c.codec << c.transport;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.codec << c.transport;
      EXPECT_TRUE(clus.settings.empty());
    } else {
      ASSERT_TRUE(st) << c.codec << c.transport;
      ASSERT_EQ(clus.settings.size(), 1u);
      EXPECT_EQ(clus.settings[0], c.stored);
    }
  }
  EXPECT_EQ(srv.starts.size(), 0u);  // no session: nothing to restart

  ASSERT_TRUE(e.Play("http://radio"));
  ticks(2);
  ASSERT_TRUE(e.SetSettings("pcm", "tcp", 500));
  ASSERT_EQ(srv.starts.size(), 2u);
  EXPECT_EQ(srv.starts.back(), std::make_tuple(2u, stream::Transport::TCP, 500));
  ticks(2);
  expectContinuous(srv.got());  // a settings change keeps the timeline
}

TEST_F(EngineTest, TheHeartbeatRepublishesAnUnchangedRecord) {
  make(false);
  ASSERT_TRUE(eng->Play("http://radio"));
  const auto pubs = clus.publishes();
  runTo(time.Now() + 4 * kSecond);
  eng->reconcile();
  EXPECT_EQ(clus.publishes(), pubs);
  ASSERT_TRUE(eng->Pause());  // publishes: the interval starts again
  ASSERT_TRUE(eng->Resume());
  const auto afterCmd = clus.publishes();
  runTo(time.Now() + 4 * kSecond);
  eng->reconcile();
  EXPECT_EQ(clus.publishes(), afterCmd);
  runTo(time.Now() + kSecond);
  eng->reconcile();
  EXPECT_EQ(clus.publishes(), afterCmd + 1);
  EXPECT_EQ(clus.last().State, "playing");
}

TEST_F(EngineTest, EnqueueStartsAQueueAndThenAppendsToIt) {
  make(false);
  ASSERT_TRUE(eng->Enqueue({"a.wav", "b.wav"}));
  auto r = clus.last();
  EXPECT_EQ(r.URI, "a.wav");
  EXPECT_EQ(r.QueueLen, 1);
  const auto rev = r.QueueRev;
  ASSERT_TRUE(eng->Enqueue({"c.wav"}));
  r = clus.last();
  EXPECT_EQ(r.QueueLen, 2);
  EXPECT_GT(r.QueueRev, rev);
  EXPECT_EQ(srv.starts.size(), 1u);  // the same session
  auto q = eng->QueueSnapshot();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].URI, "c.wav");
  ASSERT_TRUE(q[1].Metadata);

  ASSERT_TRUE(eng->RemoveFromQueue(0, "b.wav"));
  EXPECT_EQ(clus.last().QueueLen, 1);
  // The next track starts on the next tick, and the next reconcile (which
  // Run does at once) publishes it.
  ASSERT_TRUE(eng->Next());
  const auto pubs = clus.publishes();
  ticks(1);
  EXPECT_EQ(clus.publishes(), pubs);
  eng->reconcile();
  ASSERT_EQ(clus.publishes(), pubs + 1);
  EXPECT_EQ(clus.last().URI, "c.wav");
  EXPECT_EQ(clus.last().QueueLen, 0);
}

// Commands that land while the task has a frame in hand (a radio read that
// stalls, an encode): the frame leaves on the stream as it stands after the
// command, never as it stood before.
TEST_F(EngineTest, AFrameInHandFollowsACommandThatLandsMeanwhile) {
  make(true);
  int calls = 0;
  opus.onEncode = [&] {
    if (++calls != 3) return;
    clus.derive({{kPeer, {"opus"}}, {kOther, {"pcm"}}});
    eng->reconcile();  // the downgrade, while this frame is being encoded
  };
  // A pause and a resume while the ninth read stalls.
  int64_t resumedAt = 0;
  media.onRead = [&](int k) {
    if (k != 8) return;
    time.Advance(200 * kMillisecond);
    ASSERT_TRUE(eng->Pause());
    resumedAt = time.Now();
    ASSERT_TRUE(eng->Resume());
  };
  ASSERT_TRUE(eng->Play("http://radio"));
  ticks(5);
  auto f = srv.got();
  ASSERT_EQ(f.size(), 6u);
  ASSERT_EQ(std::get<0>(srv.starts.back()), 2u);
  for (size_t k = 0; k < f.size(); k++) {
    SCOPED_TRACE(k);
    if (f[k].gen == 2) {
      EXPECT_EQ(f[k].size, audio::kFrameBytes) << "no Opus packet under the PCM generation";
    } else {
      EXPECT_EQ(f[k].first, 'O');
    }
  }
  expectContinuous(f);

  // The frame read during the stall belongs to the old timeline and does
  // not go out under the new one.
  ticks(5);
  f = srv.got();
  ASSERT_NE(resumedAt, 0);
  const uint32_t gen = std::get<0>(srv.starts.back());
  ASSERT_EQ(gen, 3u);
  size_t first = f.size();
  for (size_t k = 0; k < f.size(); k++)
    if (f[k].gen == gen) first = std::min(first, k);
  ASSERT_LT(first, f.size());
  EXPECT_EQ(f[first].pts, resumedAt + 50 * kMillisecond);
  expectContinuous(f, first + 1);
}

// A track enqueued, or a file played, while the last track's tail drains is
// played by the same session, on time, and not dropped when the drain ends.
TEST_F(EngineTest, WhatIsAddedWhileTheQueueDrainsIsPlayed) {
  make(false);
  media.frames["a.wav"] = 2;
  media.frames["b.wav"] = 3;
  media.frames["c.wav"] = 2;
  ASSERT_TRUE(eng->Play("a.wav"));
  ticks(4);  // a0 a1, the end of the stream, two ticks of the drain
  ASSERT_EQ(srv.count(), 2u);
  ASSERT_TRUE(eng->Enqueue({"b.wav"}));
  ticks(6);  // b0 b1 b2 from the next tick on, and draining again
  ASSERT_EQ(srv.count(), 5u);
  ASSERT_TRUE(eng->Play("c.wav"));
  ticks(2);
  auto f = srv.got();
  ASSERT_EQ(f.size(), 7u);
  for (size_t k = 0; k < f.size(); k++)  // each stamped lead after its release
    EXPECT_EQ(f[k].pts - f[k].at, 50 * kMillisecond) << k;
  EXPECT_EQ(f[2].at - f[1].at, 4 * kTick);
  EXPECT_EQ(srv.starts.size(), 1u);
  EXPECT_EQ(logs.count({"playback ended (EOF)"}), 0);

  // c ends on the next tick; its drain of 350 ms ends on the 19th after.
  runTo(time.Now() + 18 * kTick);
  EXPECT_EQ(clus.last().State, "playing");
  time.Set(time.NextDeadline());
  ASSERT_TRUE(clus.waitState("idle"));
  EXPECT_EQ(logs.waitFor({"playback ended (EOF)"}), 1);
}

// A play that comes in while a stop waits for the old task (a radio read
// that stalls) is not cut off by that stop: its session keeps streaming and
// its record is not overwritten by the stop's idle one.
TEST_F(EngineTest, APlayDuringAStopKeepsPlaying) {
  make(false);
  std::atomic<bool> arm{false};
  std::promise<void> inRead;
  media.onRead = [&](int) {
    if (!arm.exchange(false)) return;
    inRead.set_value();
    // The stop has taken the session out and waits for this read.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (eng->SourceStats() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_FALSE(eng->SourceStats());
    ASSERT_TRUE(eng->Play("http://b"));
  };
  ASSERT_TRUE(eng->Play("http://a"));
  ticks(2);
  arm = true;
  time.WaitForIdle(1);
  time.Set(time.NextDeadline());
  ASSERT_EQ(inRead.get_future().wait_for(kBound), std::future_status::ready);
  std::thread stopper([&] { EXPECT_TRUE(eng->Stop()); });
  stopper.join();
  const int64_t playedAt = time.Now();

  EXPECT_TRUE(srv.active) << "the stop ended the new session on the server";
  EXPECT_EQ(clus.last().State, "playing");
  EXPECT_EQ(clus.last().URI, "http://b");
  ticks(2);
  auto f = srv.got();
  size_t first = f.size();
  for (size_t k = 0; k < f.size(); k++)
    if (f[k].gen == 2) first = std::min(first, k);
  ASSERT_LT(first, f.size());
  EXPECT_EQ(f[first].pts, playedAt + 50 * kMillisecond) << "a frame of the old session";
  expectContinuous(f, first + 1);
}

// A source that stalls for 500 ms in one read: the frames after it leave at
// most two at once, and their stamps still follow the frame count.
TEST_F(EngineTest, AStalledSourceNeverBursts) {
  make(false);
  media.onRead = [this](int k) {
    if (k == 5) time.Advance(500 * kMillisecond);
  };
  ASSERT_TRUE(eng->Play("http://radio"));
  ticks(60);
  auto f = srv.got();
  ASSERT_GT(f.size(), 30u);
  expectContinuous(f);
  for (size_t k = 2; k < f.size(); k++)
    EXPECT_FALSE(f[k].at == f[k - 1].at && f[k - 1].at == f[k - 2].at) << "three at once at " << k;
  for (size_t k = 7; k < f.size(); k++)
    EXPECT_EQ(f[k].at - f[k - 1].at, kTick) << k;  // back on the grid after one extra frame
}

// Run wakes on a cluster change (not only on its ticker) and logs how the
// group changed; Close ends it.
TEST_F(EngineTest, RunReconcilesOnClusterChanges) {
  make(false);
  std::jthread run([this](std::stop_token st) { eng->Run(st); });
  auto waitLog = [&](std::initializer_list<std::string_view> parts) { return logs.waitFor(parts); };
  EXPECT_EQ(waitLog({"group composition", "players=2", "playTarget=idle"}), 1);
  time.WaitForSleepers(1);
  clus.derive({{kPeer, {"pcm"}}, {kOther, {"pcm"}}});
  {
    std::lock_guard lk(clus.mu);
    clus.snap.Nodes[0].Following = kOther;
    clus.snap.Groups.push_back({.ID = kOther, .Master = kOther});
  }
  clus.change();
  EXPECT_EQ(waitLog({"group player joined", "player=" + kOther.String()}), 1);
  EXPECT_EQ(waitLog({"play target changed", "from=idle", "to=" + kOther.String()}), 1);
  clus.derive({{kOther, {"pcm"}}});
  clus.change();
  EXPECT_EQ(waitLog({"group player left", "player=" + kPeer.String()}), 1);
  eng->Close();
  run.join();
  EXPECT_FALSE(clus.onChange);  // unsubscribed
}

}  // namespace
}  // namespace velmora::group
