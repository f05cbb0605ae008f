#include "internal/group/session.h"

#include <algorithm>
#include <thread>

namespace velmora::group {

namespace {

std::optional<contracts::TrackMetadata> toContract(const std::optional<TrackMetadata>& m) {
  if (!m) return std::nullopt;
  return contracts::TrackMetadata{m->Title,  m->Artist,      m->Album,
                                  m->ArtURL, m->DurationSec, m->HasArt};
}

}  // namespace

void session::start() {
  task = std::thread([this] { run(); });
}

void session::halt() {
  stop.request_stop();
  if (task.joinable()) task.join();
}

void session::closeSrc() {
  if (src) (void)src->Close();
  setEnc(nullptr);
}

void session::reanchor(int64_t startNs) {
  anchorSeq.fetch_add(1);
  startMaster.store(startNs);
  anchorSeq.fetch_add(1);
}

// Paced on absolute deadlines of one 20 ms grid. After a stall (a slow read,
// a busy machine) the task owes at most one tick: it releases one frame at
// once and then goes on from the grid point after now, falling behind rather
// than bursting. Stamps come from the frame count only, never from the time
// of the tick, so a late release carries the same stamp it would have had on
// time.
void session::run() {
  const std::stop_token st = stop.get_token();
  std::vector<uint8_t> buf(audio::kFrameBytes);
  std::span<const uint8_t> frame(buf);
  // A play queue that ran out can be given more while the session drains (an
  // enqueue or a play-now as the last track ends): it is read on during the
  // drain, so that what the user added plays instead of being dropped.
  const bool refillable = dynamic_cast<QueueProgress*>(src.get()) != nullptr;
  uint64_t n = 0;
  uint64_t a = anchorSeq.load();
  bool draining = false;
  int64_t drainUntil = 0;
  int64_t idle = 0;  // ticks without a frame since the end of the stream
  int reason = endOther;
  // The current timeline: startMaster and the anchor it belongs to.
  auto anchor = [this](uint64_t& seq) {
    for (;;) {
      const uint64_t a1 = anchorSeq.load();
      const int64_t start = startMaster.load();
      if (a1 % 2 == 0 && anchorSeq.load() == a1) {
        seq = a1;
        return start;
      }
      std::this_thread::yield();
    }
  };
  const int64_t t0 = time->Now();
  int64_t next = t0;
  for (;;) {
    if (!time->SleepUntil(next, st)) break;
    if (!paused.load()) {
      uint64_t a1;
      anchor(a1);
      if (a1 != a) {
        n = 0;
        idle = 0;
        a = a1;
      }
      bool have = false;
      if (!draining || refillable) {
        if (auto rd = src->ReadFrame(buf); rd) {
          have = true;
        } else if (!rd.error().Is(audio::ErrEOF)) {
          break;
        } else if (!draining) {
          draining = true;
          drainUntil = time->Now() + (leadMs + bufferMs.load()) * timebase::kMillisecond;
        }
      }
      if (have && draining) {
        // The timeline went on through the drain: the first frame after it
        // is stamped for the tick it leaves on, after a gap of silence.
        draining = false;
        n += static_cast<uint64_t>(idle);
        idle = 0;
      }
      if (!have) {
        if (time->Now() >= drainUntil) {
          reason = endEOF;
          break;
        }
        idle++;
      } else {
        std::span<const uint8_t> payload = frame;
        // Held until the release, so a detached encoder is closed only after
        // the packet it made has been sent.
        const std::shared_ptr<encBox> box = getEnc();
        if (box) {
          auto pkt = box->enc->Encode(frame);
          if (!pkt) break;
          payload = *pkt;
        }
        // The engine may have moved on while the frame was read or encoded
        // (a stalled radio read can last seconds). A new timeline (a seek, a
        // resume) drops the frame, which belongs to the old one; a detached
        // encoder means the stream is PCM from now on.
        const int64_t start = anchor(a1);
        if (st.stop_requested()) break;  // the server may be someone else's by now
        if (a1 != a) {
          n = 0;
          a = a1;
        } else {
          if (box && !getEnc()) payload = frame;
          srv->ReleaseFrame(start + static_cast<int64_t>(n) * kFramePeriodNs, payload);
          n++;
        }
      }
    }
    next += kFramePeriodNs;
    const int64_t now = time->Now();
    if (next <= now) next = now - (now - t0) % kFramePeriodNs;
  }
  onEnd(this, reason);
}

double session::positionSec(int64_t wallNs) {
  if (auto* q = dynamic_cast<QueueProgress*>(src.get())) return q->Now().PositionSec;
  if (auto* ps = dynamic_cast<audio::PositionSource*>(src.get()))
    if (auto pos = ps->Position()) return *pos;
  return std::max<double>(0, static_cast<double>(wallNs / timebase::kSecond - startedUnix));
}

contracts::Playback session::playbackRecord(int64_t wallNs, const contracts::SourceStats& st) {
  contracts::Playback r;
  const bool isPaused = paused.load();
  r.State = isPaused ? "paused" : "playing";
  r.URI = uri;
  r.StartedUnix = startedUnix;
  r.PositionSec =
      isPaused
          ? pausedSec
          : std::max(0.0, static_cast<double>(wallNs) / 1e9 - static_cast<double>(startedUnix));
  r.Codec = codec;
  r.Transport = transport;
  r.Source = st;
  if (auto* q = dynamic_cast<QueueProgress*>(src.get())) {
    auto now = q->Now();
    if (!now.URI.empty()) r.URI = now.URI;
    r.Metadata = toContract(now.Metadata);
    r.QueueLen = static_cast<int>(now.Upcoming.size());
    r.QueueRev = q->QueueRev();
    r.Seekable = true;
    if (!isPaused) r.PositionSec = now.PositionSec;
    return r;
  }
  if (auto* ps = dynamic_cast<audio::PositionSource*>(src.get()))
    if (auto pos = ps->Position()) r.PositionSec = *pos;
  if (auto* ms = dynamic_cast<audio::MetadataSource*>(src.get()))
    r.Metadata = toContract(ms->Metadata());
  return r;
}

}  // namespace velmora::group
