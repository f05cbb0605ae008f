// The state file: what a full restart of every master would otherwise lose
// (group names, the own group's settings, presets with their credentials,
// and the playback-only nodes' assignments and channels), and the purge of
// records nobody refreshes any more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/cluster/cluster.h"

namespace velmora::cluster {

namespace {

// Returns the directory part of the path. For example, "/var/s.json" gives "/var", "s.json" gives
// "." and "/s.json" gives "/".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The part after the last slash, used to name the temp file.
std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

errs::Status writeAll(int fd, const std::string& data) {
  size_t off = 0;
  // Loops because write may accept fewer bytes than asked. EINTR retries at the same offset, and
  // any other error returns errno.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::Sys("write", "", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Writes two-space-indented JSON, with ID strings as keys. Playback maps and presets appear only
// when non-empty. Invalid UTF-8 is replaced instead of throwing, and the text always ends with a
// newline.
std::string encodeState(const clusterState& s) {
  ojson j;
  j["groups"] = mapToJSON(s.Groups);
  j["settings"] = mapToJSON(s.Settings);
  if (!s.PlaybackAssignments.empty()) {
    ojson a = ojson::object();
    for (const auto& [k, v] : s.PlaybackAssignments)
      a[k.String()] = v.String();
    j["playbackAssignments"] = std::move(a);
  }
  if (!s.PlaybackChannels.empty()) {
    ojson c = ojson::object();
    for (const auto& [k, v] : s.PlaybackChannels)
      c[k.String()] = v;
    j["playbackChannels"] = std::move(c);
  }
  if (!s.StreamPresets.empty()) j["streamPresets"] = mapToJSON(s.StreamPresets);
  return j.dump(2, ' ', false, ojson::error_handler_t::replace) + "\n";
}

// A missing file yields an empty state, so a first start is silent. Open or read errors, oversize
// files, bad JSON and wrong shapes all return failures.
errs::Result<clusterState> loadState(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return clusterState{};
    return errs::Fail(errs::Wrap(errs::Sys("open", path, errno), "cluster: read state"));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errs::Fail(errs::Wrap(errs::Sys("read", path, e), "cluster: read state"));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one 64 KiB read beyond the limit is buffered.
    if (data.size() > kMaxStateBytes) {
      ::close(fd);
      return errs::Fail(errs::Wrap(errs::Error("file too large"), "cluster: parse state"));
    }
  }
  ::close(fd);
  auto j = parseBounded({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (!j) return errs::Fail(errs::Wrap(j.error(), "cluster: parse state"));
  clusterState s;
  try {
    if (!j->is_object()) throw DecodeError{"want an object"};
    // Unknown keys are skipped, and each known map is decoded with its own entry cap.
    for (const auto& [k, v] : j->items()) {
      if (k == "groups")
        mapFromJSON(v, s.Groups, kMaxGroups);
      else if (k == "settings")
        mapFromJSON(v, s.Settings, kMaxGroups);
      else if (k == "playbackAssignments")
        mapFromJSON(v, s.PlaybackAssignments, kMaxNodes);
      else if (k == "playbackChannels")
        mapFromJSON(v, s.PlaybackChannels, kMaxNodes);
      else if (k == "streamPresets")
        mapFromJSON(v, s.StreamPresets, kMaxPresets);
    }
  } catch (const DecodeError& e) {
    return errs::Fail(errs::Wrap(errs::Error("json: " + e.what), "cluster: parse state"));
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(
        errs::Wrap(errs::Error(std::string("json: ") + e.what()), "cluster: parse state"));
  }
  return s;
}

// Loaded names, settings and presets go through the document's merge methods rather than direct
// assignment. The playback maps are copied by loadInto instead.
void into(const clusterState& s, Document& d) {
  for (const auto& [k, r] : s.Groups)
    d.mergeGroupName(&r, k);
  for (const auto& [k, r] : s.Settings)
    d.mergeSettings(&r, k);
  for (const auto& [k, r] : s.StreamPresets)
    d.mergeStreamPreset(&r, k);
}

// A failed load is only logged and the node starts empty. The next save then overwrites the
// unreadable file.
void Cluster::loadInto() {
  auto s = loadState(cfg_.StatePath);
  if (!s) {
    log_.Warn("cluster state load failed; starting with empty lookup tables",
              {{"path", cfg_.StatePath}, {"err", s.error()}});
    return;
  }
  size_t groups, settings;
  {
    std::lock_guard l(mu_);
    into(*s, doc_);
    pbAssign_ = s->PlaybackAssignments;
    pbChannel_ = s->PlaybackChannels;
    groups = doc_.Groups.size();
    settings = doc_.Settings.size();
  }
  log_.Info("cluster state loaded", {{"path", cfg_.StatePath},
                                     {"groups", groups},
                                     {"settings", settings},
                                     {"playbackAssignments", s->PlaybackAssignments.size()}});
}

// Does nothing without a state path, after close, or while a save is pending. Otherwise it sets
// pending and arms one timer whose callback sets due and wakes saveLoop.
void Cluster::markDirty() {
  if (cfg_.StatePath.empty()) return;
  std::lock_guard l(save_->mu);
  if (save_->closed || save_->pending) return;
  save_->pending = true;
  // Armed at the first change of a burst and never extended, so a burst is
  // saved once, the debounce after it began.
  save_->timer = time_->AfterFunc(saveDebounceNs_, [s = save_] {
    {
      std::lock_guard g(s->mu);
      s->due = true;
    }
    s->cv.notify_all();
  });
}

// pending is cleared before saving, so a change made during the save arms a new timer instead of
// being lost. SaveNotify is raised after every attempt, whether it failed or not.
void Cluster::saveLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock l(save_->mu);
      if (!save_->cv.wait(l, stop, [&] { return save_->due; })) return;
      save_->due = false;
      save_->pending = false;
    }
    if (auto st = saveState(); !st)
      log_.Warn("cluster state save failed", {{"path", cfg_.StatePath}, {"err", st.error()}});
    if (cfg_.SaveNotify) cfg_.SaveNotify->Raise();
  }
}

// Copies, under mu_, all group names, presets and playback maps, but only this node's own settings
// entry.
clusterState Cluster::snapshotState() {
  std::lock_guard l(mu_);
  clusterState s;
  s.Groups = doc_.Groups;
  if (auto it = doc_.Settings.find(self_); it != doc_.Settings.end())
    s.Settings[self_] = it->second;
  s.StreamPresets = doc_.StreamPresets;
  s.PlaybackAssignments = pbAssign_;
  s.PlaybackChannels = pbChannel_;
  return s;
}

// Writes a temp file in the same directory, then syncs it, closes it and renames it over the
// target. A reader or a crash therefore sees the old file or the new one, never a partial one.
errs::Status Cluster::saveState() {
  if (cfg_.StatePath.empty()) return {};
  const std::string data = encodeState(snapshotState());
  const std::string dir = dirOf(cfg_.StatePath);
  std::string tmp = dir + "/" + baseOf(cfg_.StatePath) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600: presets carry credentials
  if (fd < 0)
    return errs::Fail(errs::Wrap(errs::Sys("create", tmp, errno), "cluster: create temp state"));
  // Each failure after creation closes the descriptor if still open and unlinks the temp file,
  // leaving the existing state file untouched.
  auto fail = [&](const errs::Error& e, const char* what) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return errs::Fail(errs::Wrap(e, what));
  };
  if (auto st = writeAll(fd, data); !st) return fail(st.error(), "cluster: write temp state");
  if (::fsync(fd) != 0) return fail(errs::Sys("fsync", tmp, errno), "cluster: sync temp state");
  int rc = ::close(fd);
  // Cleared before checking rc, so fail never closes the descriptor twice.
  fd = -1;
  if (rc != 0) return fail(errs::Sys("close", tmp, errno), "cluster: close temp state");
  if (::rename(tmp.c_str(), cfg_.StatePath.c_str()) != 0)
    return fail(errs::Sys("rename", tmp, errno), "cluster: replace state");
  // The rename itself must reach the disk for the new file to survive a
  // power cut; a failure here leaves a complete file either way.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Wakes at fixed multiples of purgeEveryNs_ from startNs, so a slow purge does not shift later
// runs. A false return from SleepUntil ends the loop.
void Cluster::purgeLoop(std::stop_token stop, int64_t startNs) {
  for (int64_t next = startNs + purgeEveryNs_; time_->SleepUntil(next, stop); next += purgeEveryNs_)
    runPurge();
}

// Liveness is copied before mu_ is taken, so its lock is never held with the cluster's. Node
// records are kept if they are this node's, fresh or alive. Playback and tombstone records go on
// age alone. Notifies only when something was removed.
void Cluster::runPurge() {
  const auto live = live_.copy();
  // For example, with maxAgeSec_ 60 and now 1000, the cutoff is 940: UpdatedAt 939 is stale and
  // 940 is kept.
  const int64_t cutoff = nowUnix() - maxAgeSec_;
  bool purged = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    purged |= std::erase_if(doc_.Nodes, [&](const auto& kv) {
                if (kv.first == self_ || kv.second.UpdatedAt >= cutoff) return false;
                auto a = live.alive.find(kv.first);
                // A node missing from the liveness table counts as not alive.
                return a == live.alive.end() || !a->second;
              }) > 0;
    purged |= std::erase_if(doc_.Playback,
                            [&](const auto& kv) { return kv.second.UpdatedAt < cutoff; }) > 0;
    purged |= std::erase_if(doc_.Tombstones,
                            [&](const auto& kv) { return kv.second.UpdatedAt < cutoff; }) > 0;
  }
  if (!purged) return;
  log_.Info("purged stale records", {{"olderThanUnix", cutoff}});
  notify();
}

}  // namespace velmora::cluster
