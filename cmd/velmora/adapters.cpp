/*
 * Adapts the master's concrete components to the narrow interfaces that the engine, the API and
 * the Connect manager declare, mostly by forwarding each call unchanged. The group adapter passes
 * each engine status through mapErr, so API callers see the API's kinds of error. The media
 * factory refuses disabled input and resolves stream presets before it hands a URI to the audio
 * openers. A cluster subscription runs a thread of its own that calls the subscriber on each
 * change signal, until the returned closure stops and joins it.
 */
#include "cmd/velmora/adapters.h"

#include <thread>

#include "internal/api/errors.h"
#include "internal/audio/cover.h"
#include "internal/audio/http.h"
#include "internal/audio/opus.h"
#include "internal/audio/spotify.h"
#include "internal/config/text.h"
#include "internal/dl/dl.h"
#include "internal/group/errors.h"
#include "internal/sink/device/registry.h"

namespace velmora::cmd {

contracts::Capabilities capabilities(const std::string& outputSpec) {
  contracts::Capabilities c;
  c.Codecs = {"pcm"};
  // "pcm" always comes first and opus is appended only when the library loads, so Codecs.front()
  // is always "pcm".
  if (audio::OpusAvailable()) c.Codecs.push_back("opus");
  auto& reg = sink::device::Default();
  // Blanks are trimmed before the comparison, so "  null\t" turns playback off, while "nullsink"
  // or an empty spec leave the answer to the registry.
  c.Playback = reg.HasPlayback() && config::trimSpace(outputSpec) != "null";
  c.Backends = reg.BackendNames();
  c.Sources = audio::Schemes();
  c.Formats = {"wav", "mp3", "flac"};
  return c;
}

std::string spotifyBannerValue(const std::string& nodeName) {
  const std::string bin = audio::findSpotifyBinary();
  if (bin.empty()) return "not found (Spotify Connect disabled)";
  // errs::Quote escapes inner quotes: node den "up" gives "velmora den \"up\"" after the program
  // path and two spaces.
  return bin + "  (Connect device: " + errs::Quote("velmora " + nodeName) + ")";
}

errs::Status mapErr(const errs::Status& st) {
  // A successful status has no error to map and is returned as it is.
  if (st) return st;
  struct row {
    const errs::Kind& engine;
    const errs::Kind& api;
  };
  // The first row whose engine kind the error matches decides the API kind. Two engine kinds both
  // end up as an unsupported codec.
  static const row rows[] = {
      {group::ErrOpusUnsupported, api::ErrUnsupportedCodec},
      {group::ErrInvalidSettings, api::ErrUnsupportedCodec},
      {group::ErrSelfNotDerived, api::ErrClockNotSynced},
      {group::ErrNothingPlaying, api::ErrNothingPlaying},
      {group::ErrNotPaused, api::ErrNotPaused},
      {group::ErrNotSeekable, api::ErrSourceNotSeekable},
  };
  for (const auto& r : rows) {
    // The engine's text, of the API's kind. (The engine's own error is not
    // kept as the cause: an error value has one chain, and the API asks
    // for its own kinds.)
    if (st.error().Is(r.engine))
      return errs::Fail(errs::Error::Wrap(st.error().Text(), errs::Error(r.api)));
  }
  return st;
}

errs::Status groupAdapter::Follow(api::Ctx, const id::ID& target) {
  return mapErr(e_.Follow(target));
}
errs::Status groupAdapter::Unfollow(api::Ctx) {
  return mapErr(e_.Unfollow());
}
// The name is kept under the group's own ID, which is where the snapshot
// looks a group's name up.
errs::Status groupAdapter::NameGroup(api::Ctx, const id::ID& group, const std::string& name) {
  // Only the cluster is told and the engine takes no part, so this call always reports success.
  cl_.SetGroupName(group, name);
  return {};
}
errs::Status groupAdapter::Play(api::Ctx, const std::string& uri) {
  return mapErr(e_.Play(uri));
}
errs::Status groupAdapter::Enqueue(api::Ctx, const std::vector<std::string>& uris) {
  return mapErr(e_.Enqueue(uris));
}
errs::Status groupAdapter::RemoveFromQueue(api::Ctx, int index, const std::string& uri) {
  return mapErr(e_.RemoveFromQueue(index, uri));
}
errs::Status groupAdapter::PlayQueuedNow(api::Ctx, int index, const std::string& uri) {
  return mapErr(e_.PlayQueuedNow(index, uri));
}
std::vector<group::QueueItem> groupAdapter::QueueList() {
  return e_.QueueSnapshot();
}
errs::Status groupAdapter::Seek(api::Ctx, double seconds) {
  return mapErr(e_.Seek(seconds));
}
errs::Status groupAdapter::Next(api::Ctx) {
  return mapErr(e_.Next());
}
errs::Status groupAdapter::Stop(api::Ctx) {
  return mapErr(e_.Stop());
}
errs::Status groupAdapter::Pause(api::Ctx) {
  return mapErr(e_.Pause());
}
errs::Status groupAdapter::Resume(api::Ctx) {
  return mapErr(e_.Resume());
}
contracts::GroupSettings groupAdapter::Settings() {
  return e_.Settings();
}
errs::Status groupAdapter::SetSettings(api::Ctx, const contracts::GroupSettings& s) {
  return mapErr(e_.SetSettings(s.Codec, s.Transport, s.BufferMs));
}

errs::Result<audio::SourcePtr> mediaFactory::Open(const std::string& uri) {
  const std::string scheme = uriScheme(uri);
  // uriScheme lower-cases the scheme, so "INPUT:default" is refused too while input is disabled. A
  // null disable state disables nothing.
  if (scheme == "input" && disabled_ != nullptr && disabled_->has("input")) {
    return errs::Fail(ErrInputDisabled);
  }
  // No stop is ever requested through this source, so the opener's token never fires from here.
  std::stop_source background;
  if (scheme == "stream") {
    if (!resolveStream_) return errs::Fail(ErrUnknownPreset);
    std::string_view rest = uri;
    // The prefix is stripped only in lower case. "STREAM:<id>" keeps its prefix, fails id::Parse
    // and is reported as malformed rather than unknown.
    if (rest.starts_with("stream:")) rest.remove_prefix(7);
    auto preset = id::Parse(rest);
    if (!preset) return errs::Fail(ErrMalformedPreset);
    auto found = resolveStream_(*preset);
    // A well-formed ID that the cluster does not know gets the same kind as a missing resolver.
    if (!found) return errs::Fail(ErrUnknownPreset);
    return audio::openHTTPWith(background.get_token(), found->url,
                               found->auth ? &*found->auth : nullptr, 0);
  }
  return audio::Open(background.get_token(), uri, mediaDir_);
}

std::optional<group::TrackMetadata> mediaFactory::Probe(const std::string& uri) {
  std::stop_source background;
  return audio::Probe(background.get_token(), uri, mediaDir_);
}

namespace {

// Owns an audio-package encoder and forwards both calls to it, so the engine sees only its own
// interface.
class opusEncoder final : public group::OpusEncoder {
 public:
  explicit opusEncoder(std::unique_ptr<audio::OpusEncoder> e) : e_(std::move(e)) {}
  errs::Result<std::span<const uint8_t>> Encode(std::span<const uint8_t> frame) override {
    return e_->Encode(frame);
  }
  errs::Status Close() override { return e_->Close(); }

 private:
  std::unique_ptr<audio::OpusEncoder> e_;
};

}  // namespace

errs::Result<std::unique_ptr<group::OpusEncoder>> opusFactory::NewEncoder() {
  // The disabled check comes first, so a node with "opus" disabled refuses without ever asking for
  // a libopus encoder.
  if (disabled_ != nullptr && disabled_->has("opus")) return errs::Fail(dl::ErrUnavailable);
  auto e = audio::NewOpusEncoder();
  if (!e) return errs::Fail(e.error());
  if (log_) {
    // These bitrate, rate and channel figures are literals here, not values read back from the
    // encoder.
    log_->Info("opus encoder created",
               {{"comp", "audio"}, {"bitrate", 128000}, {"rate", 48000}, {"channels", 2}});
  }
  return std::make_unique<opusEncoder>(std::move(*e));
}

std::function<void()> clusterAdapter::Subscribe(std::function<void()> onChange) {
  auto sig = c_.Subscribe();
  // The thread lives in a shared_ptr, so the returned closure can be copied and every copy stops
  // the same thread.
  auto task =
      std::make_shared<std::jthread>([sig, onChange = std::move(onChange)](std::stop_token stop) {
        // Each true return from Wait calls onChange once on this thread. The loop ends as soon as
        // Wait returns false.
        while (sig->Wait(stop))
          onChange();
      });
  return [task] {
    task->request_stop();
    // The join is skipped when the closure runs on the subscription's own thread, for example from
    // inside onChange, because a thread cannot join itself.
    if (task->joinable() && task->get_id() != std::this_thread::get_id()) task->join();
  };
}

contracts::SourceStats sourceAdapter::Stats() {
  const auto s = s_.Stats();
  return contracts::SourceStats{s.Clients, s.Connects, s.Restarts, s.Primes, s.Released, s.Parity};
}

std::optional<api::CoverImage> indexMedia::Cover(const std::string& uri) {
  std::string_view rel = uri;
  // A "file:" prefix, in lower case only, is dropped, so "file:a/b.flac" is looked up as
  // "a/b.flac".
  if (rel.starts_with("file:")) rel.remove_prefix(5);
  auto img = ix_.Cover(std::string(rel));
  if (!img) return std::nullopt;
  return api::CoverImage{std::move(img->data), std::move(img->mime)};
}

}  // namespace velmora::cmd
