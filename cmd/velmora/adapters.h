// The joints between the master's components: each side declares the small
// interface it needs, and these adapters give it the concrete component.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/velmora/deliver.h"
#include "internal/api/api.h"
#include "internal/cluster/cluster.h"
#include "internal/contracts/view.h"
#include "internal/group/engine.h"
#include "internal/logging/logging.h"
#include "internal/mediaindex/index.h"
#include "internal/playback/driver.h"
#include "internal/sink/sink.h"
#include "internal/source/server.h"
#include "internal/spotify/manager.h"

namespace velmora::cmd {

// The node's capabilities for an output spec: Playback is false when no
// audible backend is usable or the spec is exactly "null" (blanks aside).
contracts::Capabilities capabilities(const std::string& outputSpec);

// The banner's "spotify" row: the Connect program and the node's device
// name, or that Spotify Connect is off for want of the program.
std::string spotifyBannerValue(const std::string& nodeName);

// The engine's errors as the API's kinds of error; other errors unchanged.
errs::Status mapErr(const errs::Status& st);

// The scheme of a URI: "file" without a ':' or with one first, else the text
// before it, lower-cased.
using group::uriScheme;

// The group engine as the API's group.
class groupAdapter final : public api::Group {
 public:
  groupAdapter(group::Engine& e, cluster::Cluster& cl) : e_(e), cl_(cl) {}

  errs::Status Follow(api::Ctx, const id::ID& target) override;
  errs::Status Unfollow(api::Ctx) override;
  errs::Status NameGroup(api::Ctx, const id::ID& group, const std::string& name) override;
  errs::Status Play(api::Ctx, const std::string& uri) override;
  errs::Status Enqueue(api::Ctx, const std::vector<std::string>& uris) override;
  errs::Status RemoveFromQueue(api::Ctx, int index, const std::string& uri) override;
  errs::Status PlayQueuedNow(api::Ctx, int index, const std::string& uri) override;
  std::vector<group::QueueItem> QueueList() override;
  errs::Status Seek(api::Ctx, double seconds) override;
  errs::Status Next(api::Ctx) override;
  errs::Status Stop(api::Ctx) override;
  errs::Status Pause(api::Ctx) override;
  errs::Status Resume(api::Ctx) override;
  contracts::GroupSettings Settings() override;
  errs::Status SetSettings(api::Ctx, const contracts::GroupSettings& s) override;

 private:
  group::Engine& e_;
  cluster::Cluster& cl_;
};

// A stream preset's URL and credentials, when the cluster knows the preset.
struct resolvedStream {
  std::string url;
  std::optional<contracts::StreamAuth> auth;
};
using StreamResolver = std::function<std::optional<resolvedStream>(const id::ID& preset)>;

// Opens the engine's sources: files, internet radio, line-in and calibration
// signals through the audio package, and the cluster's stream presets.
class mediaFactory final : public group::MediaFactory {
 public:
  mediaFactory(std::string mediaDir, const disableState* disabled, StreamResolver resolveStream)
      : mediaDir_(std::move(mediaDir)),
        disabled_(disabled),
        resolveStream_(std::move(resolveStream)) {}

  errs::Result<audio::SourcePtr> Open(const std::string& uri) override;
  std::optional<group::TrackMetadata> Probe(const std::string& uri) override;

 private:
  std::string mediaDir_;
  const disableState* disabled_;
  StreamResolver resolveStream_;  // may be empty
};

inline const errs::Kind ErrInputDisabled{"audio: input capture disabled on this node"};
inline const errs::Kind ErrUnknownPreset{"audio: unknown stream preset"};
inline const errs::Kind ErrMalformedPreset{"audio: malformed stream preset id"};

// The engine's Opus encoders, refused while "opus" is disabled.
class opusFactory final : public group::OpusFactory {
 public:
  opusFactory(std::optional<logging::Logger> log, const disableState* disabled)
      : log_(std::move(log)), disabled_(disabled) {}
  errs::Result<std::unique_ptr<group::OpusEncoder>> NewEncoder() override;

 private:
  std::optional<logging::Logger> log_;
  const disableState* disabled_;
};

// The cluster as the engine, the playback driver, the API and the Connect
// manager see it. A
// subscription runs a thread of its own that waits on the cluster's change
// signal and calls the subscriber; ending it joins that thread.
class clusterAdapter final : public group::Cluster,
                             public playback::StateStore,
                             public api::Cluster,
                             public spotify::Cluster {
 public:
  explicit clusterAdapter(cluster::Cluster& c) : c_(c) {}

  id::ID Self() override { return c_.Self(); }
  cluster::Snapshot Snapshot() override { return c_.Snapshot(); }
  std::function<void()> Subscribe(std::function<void()> onChange) override;
  void SetPlayback(const id::ID& group, const contracts::Playback& p) override {
    c_.SetPlayback(group, p);
  }
  void SetGroupSettings(const id::ID& group, const contracts::GroupSettings& s) override {
    c_.SetGroupSettings(group, s);
  }
  void SetFollowing(const id::ID& target) override { c_.SetFollowing(target); }
  void DeleteStreamPreset(const id::ID& preset) override { c_.DeleteStreamPreset(preset); }
  void Observe(const id::ID& from, const std::string& ip) override { c_.Observe(from, ip); }
  bool AssignPlaybackNode(const id::ID& node, const id::ID& master) override {
    return c_.AssignPlaybackNode(node, master);
  }
  std::vector<std::string> DialCandidates(const id::ID& node) override {
    return c_.DialCandidates(node);
  }
  errs::Status ForgetNode(const id::ID& node) override { return c_.ForgetNode(node); }
  bool PatchPlaybackNode(const id::ID& node, const std::optional<std::string>& name,
                         std::optional<double> volume, std::optional<int> delayMs,
                         const std::optional<id::ID>& following,
                         const std::optional<std::string>& channel) override {
    return c_.PatchPlaybackNode(node, name, volume, delayMs, following, channel);
  }
  void SetChannel(const std::string& channel) override { c_.SetChannel(channel); }
  void SetDisabled(const std::vector<std::string>& list) override { c_.SetDisabled(list); }
  void SetName(const std::string& name) override { c_.SetName(name); }
  void SetOutputDelayMs(int ms) override { c_.SetOutputDelayMs(ms); }
  void SetOutputDevice(const std::string& device) override { c_.SetOutputDevice(device); }
  void SetSpotifyEndpoints(const std::vector<contracts::SpotifyEndpoint>& list) override {
    c_.SetSpotifyEndpoints(list);
  }
  void SetVolume(double v) override { c_.SetVolume(v); }
  id::ID SetStreamPreset(const id::ID& preset, const std::string& name, const std::string& url,
                         const std::optional<contracts::StreamAuth>& auth) override {
    return c_.SetStreamPreset(preset, name, url, auth);
  }

 private:
  cluster::Cluster& c_;
};

// The group engine as the Connect manager drives it.
class spotifyEngine final : public spotify::Engine {
 public:
  explicit spotifyEngine(group::Engine& e) : e_(e) {}
  errs::Status Follow(const id::ID& target) override { return e_.Follow(target); }
  errs::Status Play(const std::string& uri) override { return e_.Play(uri); }
  void RefreshPlayback() override { e_.RefreshPlayback(); }
  errs::Status Stop() override { return e_.Stop(); }
  errs::Status Unfollow() override { return e_.Unfollow(); }

 private:
  group::Engine& e_;
};

// The Connect manager as the API's: the manager sits below the API and does
// not know its interfaces.
class spotifyControl final : public api::Spotify {
 public:
  explicit spotifyControl(spotify::Manager& m) : m_(m) {}
  void Deactivate(bool stopAll) override { m_.Deactivate(stopAll); }
  void Reconcile(const std::vector<contracts::SpotifyEndpoint>& list) override {
    m_.Reconcile(list);
  }
  void Rename(const std::string& name) override { m_.Rename(name); }

 private:
  spotify::Manager& m_;
};

// The source server as the engine's; its statistics in the shared form.
class sourceAdapter final : public group::SourceServer {
 public:
  explicit sourceAdapter(source::Server& s) : s_(s) {}
  void StartSession(uint32_t gen, stream::Transport tr, int bufferMs) override {
    s_.StartSession(gen, tr, bufferMs);
  }
  uint64_t ReleaseFrame(int64_t ptsMaster, std::span<const uint8_t> payload) override {
    return s_.ReleaseFrame(ptsMaster, payload);
  }
  void StopSession() override { s_.StopSession(); }
  void Reconfig() override { s_.Reconfig(); }
  contracts::SourceStats Stats() override;

 private:
  source::Server& s_;
};

// The media index as the API's media library.
class indexMedia final : public api::Media {
 public:
  explicit indexMedia(mediaindex::Index& ix) : ix_(ix) {}
  std::optional<api::CoverImage> Cover(const std::string& uri) override;
  errs::Result<std::vector<api::MediaFile>> List() override { return ix_.List(); }
  errs::Result<std::vector<api::MediaFile>> Search(const std::string& q, int limit,
                                                   int offset) override {
    return ix_.Search(q, limit, offset);
  }
  std::optional<api::LibraryProgress> Progress() override { return ix_.ScanProgress(); }

 private:
  mediaindex::Index& ix_;
};

// The local playout as the API's sink control (the test tone).
class playoutControl final : public api::SinkControl {
 public:
  explicit playoutControl(sink::Playout& p) : p_(p) {}
  void SetChannel(const std::string& channel) override { p_.SetChannel(channel); }
  void SetDelayOffset(int64_t ns) override { p_.SetDelayOffset(ns); }
  void SetGain(double gain) override { p_.SetGain(gain); }
  errs::Status TestTone(int64_t durationNs) override { return p_.TestTone(durationNs); }

 private:
  sink::Playout& p_;
};

}  // namespace velmora::cmd
