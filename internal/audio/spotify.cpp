/*
 * Opens spotify: sources by attaching to byte streams that endpoint owners publish under a key
 * along with metadata and position callbacks. openSpotifyWith takes the key after the colon,
 * copies the endpoint out of the registry and attaches. It then feeds the 44.1 kHz raw s16 stream
 * through a framer into a live reader. The stream is shared by the source and its close callbacks,
 * and whichever trigger fires first closes it, once. findSpotifyBinary looks for a Connect
 * program, and the scheme table uses the result to decide whether to advertise spotify.
 */
#include "internal/audio/spotify.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/audio/live.h"
#include "internal/audio/text.h"
#include "internal/proc/proc.h"

namespace velmora::audio {

namespace {

// The Connect program writes this into its pipe.
constexpr int kSpotifyRate = 44100;

// The metadata and position callbacks may be empty; spotifySource checks them before calling.
struct spotifyEndpoint {
  SpotifyAttach attach;
  SpotifyMeta meta;
  SpotifyPos pos;
};

struct spotifyRegistry {
  std::shared_mutex mu;
  std::map<std::string, spotifyEndpoint> endpoints;
};

spotifyRegistry& spotifyReg() {
  static auto* r = new spotifyRegistry();
  return *r;
}

// A copy, so that the caller calls into the device without the registry's
// lock: an attach may take the device's own lock, and the manager
// (un)registers while holding its lock.
std::optional<spotifyEndpoint> lookupSpotify(const std::string& key) {
  // Lookups share the lock; registering and unregistering take it exclusively.
  auto& r = spotifyReg();
  std::shared_lock lock(r.mu);
  auto it = r.endpoints.find(key);
  if (it == r.endpoints.end()) return std::nullopt;
  return it->second;
}

// The attached stream as the framer reads it. Whichever comes first of the
// source's stop, its clean-up and the caller's token closes it, once; a
// producer blocked in Read then sees the end of the stream.
class attachedStream final : public ByteReader {
 public:
  explicit attachedStream(std::unique_ptr<ClosableReader> r) : r_(std::move(r)) {}
  errs::Result<size_t> Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  void close() {
    // call_once makes the three triggers close the reader exactly once, even when they race.
    std::call_once(once_, [this] { r_->Close(); });
  }

 private:
  std::unique_ptr<ClosableReader> r_;
  std::once_flag once_;
};

class spotifySource final : public Source, public MetadataSource, public PositionSource {
 public:
  spotifySource(std::shared_ptr<attachedStream> stream, SpotifyMeta meta, SpotifyPos pos,
                std::stop_token ctx, timebase::TimeSource& time)
      : stream_(std::move(stream)), meta_(std::move(meta)), pos_(std::move(pos)) {
    // Each close callback holds its own shared_ptr, so the stream stays alive while any of them
    // can still run.
    live_ = newLiveReader(
        newFramer(std::make_unique<rawS16Source>(*stream_, kSpotifyRate)),
        [s = stream_] { s->close(); }, [s = stream_] { s->close(); }, time);
    // If ctx is already stopped, std::stop_callback runs the close at once, inside this
    // constructor.
    onCancel_.emplace(std::move(ctx), [s = stream_] { s->close(); });
  }
  // onCancel_ is declared last, so it is destroyed first after Close, and the cancel callback is
  // deregistered before live_ and the stream go away.
  ~spotifySource() override { Close(); }

  errs::Status ReadFrame(std::span<uint8_t> buf) override { return live_->ReadFrame(buf); }
  bool Live() const override { return true; }
  errs::Status Close() override { return live_->Close(); }
  std::optional<TrackMetadata> Metadata() override { return meta_ ? meta_() : std::nullopt; }
  std::optional<double> Position() override { return pos_ ? pos_() : std::nullopt; }

 private:
  std::shared_ptr<attachedStream> stream_;
  SpotifyMeta meta_;
  SpotifyPos pos_;
  std::unique_ptr<liveReader> live_;
  std::optional<std::stop_callback<std::function<void()>>> onCancel_;
};

}  // namespace

void RegisterSpotifyEndpoint(const std::string& key, SpotifyAttach attach, SpotifyMeta meta,
                             SpotifyPos pos) {
  auto& r = spotifyReg();
  std::unique_lock lock(r.mu);
  // A second registration under the same key replaces the first.
  r.endpoints[key] = {std::move(attach), std::move(meta), std::move(pos)};
}

void UnregisterSpotifyEndpoint(const std::string& key) {
  auto& r = spotifyReg();
  std::unique_lock lock(r.mu);
  r.endpoints.erase(key);
}

std::string spotifyEndpointID(std::string_view uri) {
  size_t c = uri.find(':');
  if (c == std::string_view::npos) return "";
  // "spotify: abc " gives "abc".
  return std::string(text::trim(uri.substr(c + 1)));
}

errs::Result<SourcePtr> openSpotifyWith(std::stop_token ctx, const std::string& uri,
                                        timebase::TimeSource& time) {
  // kind serves both as the wrapped error and as the message prefix.
  const errs::Error kind(ErrCannotOpen);
  auto ep = lookupSpotify(spotifyEndpointID(uri));
  if (!ep || !ep->attach)
    return errs::Fail(errs::Wrapf(kind, "{}: no Spotify bridge for {}", kind, errs::Quote(uri)));
  auto r = ep->attach();
  if (!r) return errs::Fail(errs::Wrapf(kind, "{}: spotify attach: {}", kind, r.error()));
  // An attach that succeeds but yields a null reader is still a failure.
  if (!*r) return errs::Fail(errs::Wrapf(kind, "{}: spotify attach: no stream", kind));
  auto stream = std::make_shared<attachedStream>(std::move(*r));
  return SourcePtr(std::make_unique<spotifySource>(std::move(stream), std::move(ep->meta),
                                                   std::move(ep->pos), std::move(ctx), time));
}

errs::Result<SourcePtr> openSpotify(std::stop_token ctx, const std::string& uri,
                                    const std::string&) {
  // Uses the process-wide clock from Time(); the media directory is ignored.
  return openSpotifyWith(std::move(ctx), uri, Time());
}

std::string findSpotifyBinary() {
  // go-librespot is preferred; for each name, the working directory is checked before PATH.
  for (const std::string name : {"go-librespot", "librespot"}) {
    const std::string local = "./" + name;
    struct stat st {};
    // Accepts a non-directory with any execute bit set and returns it as an absolute path; if
    // getcwd fails, the relative ./ form is returned.
    if (::stat(local.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return local;
      return std::string(cwd) + "/" + name;
    }
    if (std::string p = proc::LookPath(name); !p.empty()) return p;
  }
  return "";
}

}  // namespace velmora::audio
