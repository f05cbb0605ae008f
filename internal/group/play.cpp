/*
 * Engine's play entry points. A URI with a real scheme is opened as one source by the media layer.
 * A file path goes into a play queue: if a queue session already runs, the queue is edited in
 * place under mu_ and the playback record is republished; otherwise a new queueSource is primed
 * and installed. installSession is the only path that replaces the running session. It reads the
 * group settings and negotiates the codec under mu_, builds any Opus encoder without the lock,
 * then locks again to clear the old slot and start the new session.
 */
#include <utility>

#include "internal/dl/dl.h"
#include "internal/group/engine.h"
#include "internal/group/errors.h"
#include "internal/group/session.h"

namespace velmora::group {

errs::Status Engine::Play(const std::string& uri) {
  const auto scheme = uriScheme(uri);
  // "file" also covers bare paths, which uriScheme maps to it.
  if (scheme == "file") return playFile(uri);
  log_.Info("opening source", {{"uri", uri}, {"scheme", scheme}});
  auto src = p_.Media->Open(uri);
  if (!src) {
    log_.Warn("source open failed", {{"uri", uri}, {"scheme", scheme}, {"err", src.error()}});
    return errs::Fail(src.error());
  }
  return installSession(uri, std::move(*src));
}

QueueItem Engine::queueItem(const std::string& uri) {
  // Both callers probe before taking mu_, so reading metadata never runs under the engine lock.
  return QueueItem{uri, p_.Media->Probe(uri)};
}

errs::Status Engine::playFile(const std::string& uri) {
  auto item = queueItem(uri);
  {
    std::lock_guard lk(mu_);
    if (closed_) return errs::Fail(ErrEngineClosed);
    // An existing queue keeps playing: its current item is replaced and what follows stays queued.
    if (auto* q = queueLocked()) {
      q->PlayNow(item.URI, item.Metadata);
      republishLocked();
      log_.Info("queue play-now", {{"uri", uri}});
      return {};
    }
  }
  // Without a queue session, a new queue of just this item is started.
  return startQueue({std::move(item)});
}

errs::Status Engine::Enqueue(const std::vector<std::string>& uris) {
  // An empty list succeeds and does nothing, even on a closed engine.
  if (uris.empty()) return {};
  std::vector<QueueItem> items;
  items.reserve(uris.size());
  for (const auto& u : uris)
    items.push_back(queueItem(u));
  {
    std::lock_guard lk(mu_);
    if (closed_) return errs::Fail(ErrEngineClosed);
    if (auto* q = queueLocked()) {
      q->Append(items);
      republishLocked();
      log_.Info("queue appended", {{"count", items.size()}});
      return {};
    }
  }
  return startQueue(std::move(items));
}

errs::Status Engine::startQueue(std::vector<QueueItem> items) {
  // front() is valid because both callers pass at least one item; Enqueue returns early on an
  // empty list.
  const auto first = items.front().URI;
  // Later items are opened through the media layer as the queue reaches them. refreshSoon runs
  // from the queue's onChange, which is called outside the queue's lock.
  auto q = std::make_unique<queueSource>(
      std::move(items), [this](const std::string& uri) { return p_.Media->Open(uri); },
      [this] { refreshSoon(); });
  // A failed first item is reported under its own URI; the queue does not skip past it.
  if (auto st = q->prime(); !st) {
    log_.Warn("source open failed",
              {{"uri", first}, {"scheme", uriScheme(first)}, {"err", st.error()}});
    return st;
  }
  return installSession(first, std::move(q));
}

errs::Status Engine::PlayQueuedNow(int index, const std::string& uri) {
  std::lock_guard lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  // Without a queue session these edits succeed as no-ops; a stale index or URI is likewise
  // ignored by the queue.
  if (auto* q = queueLocked()) {
    q->PlayUpcoming(index, uri);
    republishLocked();
    log_.Info("queue play-now (promote)", {{"index", index}});
  }
  return {};
}

errs::Status Engine::RemoveFromQueue(int index, const std::string& uri) {
  std::lock_guard lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  if (auto* q = queueLocked()) {
    q->RemoveUpcoming(index, uri);
    republishLocked();
    log_.Info("queue item removed", {{"index", index}});
  }
  return {};
}

errs::Status Engine::Next() {
  std::lock_guard lk(mu_);
  if (closed_) return errs::Fail(ErrEngineClosed);
  if (auto* q = queueLocked()) {
    // There is no republish here: the skip only happens on the queue's next read or seek.
    q->Next();
    log_.Info("queue next");
  }
  return {};
}

std::vector<QueueItem> Engine::QueueSnapshot() {
  std::lock_guard lk(mu_);
  // Only the upcoming items are returned, never the current one.
  if (auto* q = queueLocked()) return q->Now().Upcoming;
  return {};
}

// A new play replaces the running session only once its source is open and
// its encoder exists, so a failing play leaves the old session playing.
errs::Status Engine::installSession(const std::string& uri, audio::SourcePtr src) {
  // Live is read before src is moved into the session.
  const bool live = src->Live();
  const auto scheme = uriScheme(uri);
  id::ID group;
  contracts::GroupSettings set;
  std::string codec;
  // A refusal is only recorded under the lock; src is closed after the lock is released.
  const errs::Kind* refused = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      refused = &ErrEngineClosed;
    } else {
      const auto snap = p_.Cluster->Snapshot();
      const auto g = myGroup(snap, self_);
      if (!g.mine) {
        // Only a node that is master of a group can start playback.
        refused = &ErrSelfNotDerived;
      } else {
        group = g.mine->ID;
        set = settingsOf(g.mine);
        // The negotiated codec may differ from the configured one, and only "opus" leads to an
        // encoder below.
        codec = negotiateCodecLocked(snap, g, set.Codec);
      }
    }
  }
  if (refused) {
    (void)src->Close();
    return errs::Fail(*refused);
  }
  log_.Info("source opened", {{"uri", uri},
                              {"scheme", scheme},
                              {"codec", codec},
                              {"transport", set.Transport},
                              {"pacing", live ? "live" : "pull"}});

  std::shared_ptr<encBox> box;
  if (codec == "opus") {
    if (!p_.Opus) {
      (void)src->Close();
      return errs::Fail(ErrOpusUnsupported);
    }
    auto enc = p_.Opus->NewEncoder();
    if (!enc) {
      (void)src->Close();
      // A missing Opus library maps to ErrOpusUnsupported; any other encoder error is passed
      // through as it is.
      if (enc.error().Is(dl::ErrUnavailable)) {
        log_.Warn("opus encoder unavailable", {{"err", enc.error()}});
        return errs::Fail(ErrOpusUnsupported);
      }
      log_.Error("opus encoder creation failed", {{"err", enc.error()}});
      return errs::Fail(enc.error());
    }
    box = std::make_shared<encBox>();
    box->enc = std::move(*enc);
    log_.Info("opus encoder created");
  }

  // The time is taken before the lock. The session starts LeadMs later on the master clock: with
  // LeadMs 300 the first frame is stamped 300 ms after t.
  const int64_t t = nowMaster();
  lock lk(mu_);
  // closed_ is tested again after clearSlotLocked, which is handed the lock and runs after the
  // engine lock was released while the encoder was built.
  if (!closed_) clearSlotLocked(lk);
  if (closed_) {
    lk.unlock();
    (void)src->Close();
    return errs::Fail(ErrEngineClosed);
  }
  // The same gen_ value goes to the session and to StartSession, tying this session's frames to
  // the stream it opens.
  gen_++;
  auto s = std::make_shared<session>();
  s->uri = uri;
  s->groupID = group;
  s->codec = codec;
  s->live = live;
  s->src = std::move(src);
  s->srv = p_.Source;
  s->time = time_;
  s->startedUnix = now() / timebase::kSecond;
  s->transport = set.Transport;
  s->bufferMs.store(set.BufferMs);
  s->leadMs = p_.LeadMs;
  s->onEnd = [this](session* ended, int reason) { onSessionEnd(ended, reason); };
  s->startMaster.store(t + int64_t{p_.LeadMs} * timebase::kMillisecond);
  s->gen.store(gen_);
  s->setEnc(std::move(box));
  sess_ = s;
  p_.Source->StartSession(gen_, stream::ParseTransport(set.Transport), set.BufferMs);
  log_.Info("playback started", {{"uri", uri},
                                 {"gen", gen_},
                                 {"codec", codec},
                                 {"transport", set.Transport},
                                 {"bufferMs", set.BufferMs},
                                 {"leadMs", p_.LeadMs},
                                 {"live", live}});
  // The record is republished before the session thread starts reading.
  republishLocked();
  s->start();
  return {};
}

}  // namespace velmora::group
