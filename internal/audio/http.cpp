/*
 * Loads libcurl at run time and uses it to open HTTP(S) audio streams for playback. curlLib
 * resolves the library and its symbols once into curlFns and keeps the result, or the error, for
 * every later caller. httpBody drives one transfer through a multi handle: start sends the request
 * and waits for the final response headers, and Read pulls the body on demand, blocking in
 * curl_multi_poll, which cancel can wake from another thread. openHTTPWith checks the status,
 * follows playlist entries, picks a format from the content type or the URL extension, and puts an
 * ICY metadata reader in front when the server announces an interval. It then wraps the decoder in
 * a framer and a live reader inside an httpSource.
 */
#include "internal/audio/http.h"
#include "internal/audio/text.h"

// Only for libcurl's types and constants: its functions come from curlFns.
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/audio/playlist.h"
#include "internal/dl/dl.h"

namespace velmora::audio {

using text::lower;
using text::trim;

namespace {

// The clock starts only once curl reports a nonzero pre-transfer time, so name lookup and
// connecting do not count against these 10 seconds.
constexpr int64_t kHeaderTimeout = 10 * timebase::kSecond;

// Returns an error that still matches ErrCannotOpen, with the kind's own text followed by the
// formatted detail.
template <class... Args>
errs::Error openErr(fmt::format_string<Args...> f, Args&&... args) {
  const errs::Error kind(ErrCannotOpen);
  return errs::Wrapf(kind, "{}: {}", kind, fmt::format(f, std::forward<Args>(args)...));
}

// The names dl::Open must resolve; get() then fetches each one by the same name, so the two lists
// must stay in step.
const std::vector<std::string> kCurlSymbols = {
    "curl_global_init",         "curl_global_cleanup", "curl_easy_init",
    "curl_easy_setopt",         "curl_easy_getinfo",   "curl_easy_strerror",
    "curl_easy_cleanup",        "curl_multi_init",     "curl_multi_add_handle",
    "curl_multi_remove_handle", "curl_multi_perform",  "curl_multi_info_read",
    "curl_multi_poll",          "curl_multi_wakeup",   "curl_multi_cleanup",
    "curl_slist_append",        "curl_slist_free_all"};

}  // namespace

// Every libcurl function this file calls, typed from libcurl's own
// declarations (setopt and getinfo are variadic there too).
struct curlFns {
  // The opened library that every function pointer below was taken from.
  dl::Lib lib;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  // Shoutcast's "ICY 200 OK" taken as HTTP 200, shared by every request.
  curl_slist* icyAliases = nullptr;
};

curlLib::curlLib(std::vector<std::string> names) : names_(std::move(names)) {}

// fns_ is set only when get() succeeded, so a library that never loaded or failed global_init is
// not cleaned up.
curlLib::~curlLib() {
  if (!fns_) return;
  fns_->slist_free_all(fns_->icyAliases);
  fns_->global_cleanup();
}

// The first caller loads and initialises the library under call_once. A failure is kept in err_
// and returned to every later caller, with no second attempt.
errs::Result<const curlFns*> curlLib::get() {
  std::call_once(once_, [this] {
    auto lib = dl::Open(names_, kCurlSymbols);
    if (!lib) {
      err_ = errs::Wrapf(lib.error(), "libcurl: {}", lib.error());
      return;
    }
    auto f = std::make_unique<curlFns>();
    f->lib = std::move(*lib);
    const dl::Lib& l = f->lib;
    f->global_init = l.Get<decltype(f->global_init)>("curl_global_init");
    f->global_cleanup = l.Get<decltype(f->global_cleanup)>("curl_global_cleanup");
    f->easy_init = l.Get<decltype(f->easy_init)>("curl_easy_init");
    f->easy_setopt = l.Get<decltype(f->easy_setopt)>("curl_easy_setopt");
    f->easy_getinfo = l.Get<decltype(f->easy_getinfo)>("curl_easy_getinfo");
    f->easy_strerror = l.Get<decltype(f->easy_strerror)>("curl_easy_strerror");
    f->easy_cleanup = l.Get<decltype(f->easy_cleanup)>("curl_easy_cleanup");
    f->multi_init = l.Get<decltype(f->multi_init)>("curl_multi_init");
    f->multi_add_handle = l.Get<decltype(f->multi_add_handle)>("curl_multi_add_handle");
    f->multi_remove_handle = l.Get<decltype(f->multi_remove_handle)>("curl_multi_remove_handle");
    f->multi_perform = l.Get<decltype(f->multi_perform)>("curl_multi_perform");
    f->multi_info_read = l.Get<decltype(f->multi_info_read)>("curl_multi_info_read");
    f->multi_poll = l.Get<decltype(f->multi_poll)>("curl_multi_poll");
    f->multi_wakeup = l.Get<decltype(f->multi_wakeup)>("curl_multi_wakeup");
    f->multi_cleanup = l.Get<decltype(f->multi_cleanup)>("curl_multi_cleanup");
    f->slist_append = l.Get<decltype(f->slist_append)>("curl_slist_append");
    f->slist_free_all = l.Get<decltype(f->slist_free_all)>("curl_slist_free_all");
    // Global initialisation must come before any handle is made. On failure the error names the
    // library and gives curl's text for the code, and fns_ stays empty.
    if (CURLcode c = f->global_init(CURL_GLOBAL_DEFAULT); c != CURLE_OK) {
      const errs::Error kind(dl::ErrUnavailable);
      err_ = errs::Wrapf(kind, "libcurl: {}: {} ({})", kind, f->lib.Name(), f->easy_strerror(c));
      return;
    }
    // Built once and passed to every easy handle through CURLOPT_HTTP200ALIASES; the destructor
    // frees it.
    f->icyAliases = f->slist_append(nullptr, "ICY 200 OK");
    fns_ = std::move(f);
  });
  if (err_) return errs::Fail(*err_);
  return fns_.get();
}

curlLib& sharedCurl() {
  // Never destroyed: a stream may still be closing on another thread while
  // the process exits.
  static curlLib* lib = new curlLib({"libcurl.so.4", "libcurl-gnutls.so.4"});
  return *lib;
}

// Maps the normalised Content-Type to a decoder format name. An empty result means unknown, and
// the caller then tries the URL extension.
std::string formatFromContentType(std::string_view contentType) {
  const std::string ct = normContentType(contentType);
  if (ct == "audio/mpeg" || ct == "audio/mp3") return "mp3";
  if (ct == "audio/flac" || ct == "audio/x-flac") return "flac";
  if (ct == "audio/wav" || ct == "audio/wave" || ct == "audio/x-wav" || ct == "audio/vnd.wave")
    return "wav";
  return "";
}

// Same mapping from the URL's extension; anything else gives an empty string.
std::string formatFromExt(std::string_view url) {
  const std::string ext = urlExt(url);
  if (ext == "mp3") return "mp3";
  if (ext == "wav" || ext == "wave") return "wav";
  if (ext == "flac") return "flac";
  return "";
}

// One transfer driven through a multi handle by whoever reads it, so reads
// block in curl_multi_poll, which cancel() interrupts from any thread.
class httpBody final : public ByteReader {
 public:
  httpBody(timebase::TimeSource& time, const curlFns& curl) : time_(time), curl_(curl) {}
  ~httpBody() override { close(); }

  // Sends the request and returns once the final response's headers are in.
  errs::Status start(const std::string& url, const StreamAuth* auth, std::stop_token ctx);
  errs::Result<size_t> Read(std::span<uint8_t> buf) override;
  void cancel();
  void close();

  // The final response's code, Content-Type and icy-metaint values, filled in by headerCb or, when
  // no header block ended, read from curl at the end of start.
  long status = 0;
  std::string contentType;
  std::string metaint;

 private:
  static size_t writeCb(char* p, size_t size, size_t n, void* self);
  static size_t headerCb(char* p, size_t size, size_t n, void* self);
  void perform();
  std::string failText() const;

  timebase::TimeSource& time_;
  const curlFns& curl_;
  std::mutex mu_;  // guards multi_ against close() while cancel() wakes it
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>> respHeaders_;
  // Body bytes writeCb has received and Read has not returned yet; pendingOff_ counts how many of
  // them have already been copied out.
  std::string pending_;
  size_t pendingOff_ = 0;
  // Set when the final response's header block ends, or when the first body byte arrives.
  bool headersDone_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  std::atomic<bool> canceled_{false};
  std::optional<std::stop_callback<std::function<void()>>> onCtx_;
};

// Returning the full size tells libcurl every byte was taken. Any other value would make it abort
// the transfer.
size_t httpBody::writeCb(char* p, size_t size, size_t n, void* self) {
  auto* b = static_cast<httpBody*>(self);
  b->pending_.append(p, size * n);
  b->headersDone_ = true;
  return size * n;
}

size_t httpBody::headerCb(char* p, size_t size, size_t n, void* self) {
  auto* b = static_cast<httpBody*>(self);
  std::string_view line(p, size * n);
  // A status line starts a new response, after a redirect or a 100 Continue for example, so
  // headers gathered for the previous one are dropped.
  if (line.starts_with("HTTP/") || line.starts_with("ICY ")) {
    b->respHeaders_.clear();
    return size * n;
  }
  // The blank line ends a header block, and only then is the code known. A 301 with Location is
  // skipped because curl follows it, while the 200 that comes next is taken. A 3xx without
  // Location counts as final, and openHTTPWith then rejects its status.
  if (trim(line).empty()) {
    long code = 0;
    b->curl_.easy_getinfo(b->easy_, CURLINFO_RESPONSE_CODE, &code);
    bool location = false;
    for (const auto& [k, v] : b->respHeaders_)
      location = location || k == "location";
    // Interim and followed responses are not the answer.
    if ((code >= 100 && code < 200) || (code >= 300 && code < 400 && location)) return size * n;
    b->headersDone_ = true;
    b->status = code;
    for (const auto& [k, v] : b->respHeaders_) {
      if (k == "content-type") b->contentType = v;
      if (k == "icy-metaint") b->metaint = v;
    }
    return size * n;
  }
  // Names are trimmed and lowercased so lookups match any case; lines with no colon are ignored.
  if (size_t c = line.find(':'); c != std::string_view::npos)
    b->respHeaders_.emplace_back(lower(trim(line.substr(0, c))),
                                 std::string(trim(line.substr(c + 1))));
  return size * n;
}

// Advances the transfer as far as it can without blocking, and the callbacks run inside this call.
// It then drains curl's messages, recording the result once the transfer is done.
void httpBody::perform() {
  int running = 0;
  curl_.multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* m = curl_.multi_info_read(multi_, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = m->data.result;
    }
  }
}

std::string httpBody::failText() const {
  // The error buffer curl filled for this transfer says more than the generic text for the code,
  // so it comes first.
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_.easy_strerror(result_);
}

errs::Status httpBody::start(const std::string& url, const StreamAuth* auth, std::stop_token ctx) {
  easy_ = curl_.easy_init();
  multi_ = curl_.multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return errs::Fail(openErr("http request: no handle"));
  // The client settings every stream shares: no overall time-out (streams do
  // not end), redirects followed up to 10, no proxy from the environment,
  // Shoutcast's "ICY 200 OK" taken as HTTP 200, only HTTP(S).
  curl_.easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_.easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_.easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_.easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_.easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_.easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_.easy_setopt(easy_, CURLOPT_USERAGENT, "velmora");
  curl_.easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_.easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &httpBody::writeCb);
  curl_.easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_.easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &httpBody::headerCb);
  curl_.easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_.easy_setopt(easy_, CURLOPT_HTTP200ALIASES, curl_.icyAliases);
  if (curl_.easy_setopt(easy_, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return errs::Fail(openErr("http request: malformed URL"));

  if (auth != nullptr) {
    if (auth->Scheme == "basic") {
      curl_.easy_setopt(easy_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_.easy_setopt(easy_, CURLOPT_USERNAME, auth->User.c_str());
      curl_.easy_setopt(easy_, CURLOPT_PASSWORD, auth->Pass.c_str());
    } else if (auth->Scheme == "bearer" && !auth->Token.empty()) {
      headers_ = curl_.slist_append(headers_, ("Authorization: Bearer " + auth->Token).c_str());
    }
  }
  headers_ = curl_.slist_append(headers_, "Icy-MetaData: 1");
  curl_.easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_.multi_add_handle(multi_, easy_);
  // Asking the stop token to stop calls cancel(). If stop was already requested, the callback runs
  // at once here and the loop below returns the canceled error.
  onCtx_.emplace(std::move(ctx), [this] { cancel(); });

  std::optional<int64_t> deadline;
  // Each poll waits at most 100 ms, so cancellation and the deadline are checked at least that
  // often.
  while (!headersDone_ && !finished_) {
    if (canceled_) return errs::Fail(openErr("http get: context canceled"));
    perform();
    if (headersDone_ || finished_) break;
    if (!deadline) {
      curl_off_t sent = 0;
      curl_.easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &sent);
      if (sent > 0) deadline = time_.Now() + kHeaderTimeout;
    }
    if (deadline && time_.Now() >= *deadline)
      return errs::Fail(openErr("http get: timeout awaiting response headers"));
    curl_.multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
  // The transfer ended without a finished header block. A curl error fails the open; otherwise the
  // status is taken from curl.
  if (!headersDone_) {
    if (result_ != CURLE_OK) return errs::Fail(openErr("http get: {}", failText()));
    long code = 0;
    curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status = code;
  }
  return {};
}

// Refills pending_ only after it is fully consumed, then copies as much as fits into buf. A
// finished body gives 0, which means the end. Each poll waits up to one second or until cancel
// wakes it.
errs::Result<size_t> httpBody::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  while (pendingOff_ == pending_.size()) {
    pending_.clear();
    pendingOff_ = 0;
    if (canceled_) return errs::Fail(errs::Error("context canceled"));
    if (easy_ == nullptr) return errs::Fail(errs::Error("http: body closed"));
    if (finished_) {
      // A body cut short before its announced length is the end of it, as
      // for any stream that stops.
      if (result_ == CURLE_OK || result_ == CURLE_PARTIAL_FILE) return size_t{0};
      return errs::Fail(errs::Error(failText()));
    }
    perform();
    if (pending_.empty() && !finished_) curl_.multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  const size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
  std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
  pendingOff_ += n;
  return n;
}

void httpBody::cancel() {
  // The flag is set before taking the lock, so a loop that is not blocked sees it on its next
  // check even while close holds mu_.
  canceled_ = true;
  std::lock_guard lock(mu_);
  if (multi_ != nullptr) curl_.multi_wakeup(multi_);
}

void httpBody::close() {
  // Dropping the stop callback first means cancel cannot run during teardown, since destroying a
  // std::stop_callback waits for a running callback. Pointers are nulled, so a second call, as
  // from the destructor, does nothing, and Read then fails with "body closed".
  onCtx_.reset();
  std::lock_guard lock(mu_);
  if (multi_ != nullptr && easy_ != nullptr) curl_.multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_.easy_cleanup(easy_);
  if (multi_ != nullptr) curl_.multi_cleanup(multi_);
  if (headers_ != nullptr) curl_.slist_free_all(headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
}

httpSource::httpSource(std::unique_ptr<httpBody> b, std::unique_ptr<icyMeta> m,
                       std::unique_ptr<ByteReader> i)
    : body(std::move(b)), meta(std::move(m)), icy(std::move(i)) {}

httpSource::~httpSource() {
  Close();
}

// When the server interleaves metadata, the decoder reads through icy, which wraps the body;
// otherwise it reads the raw body.
ByteReader& httpSource::reader() {
  if (icy) return *icy;
  return *body;
}

void httpSource::start(std::unique_ptr<sampleReader> dec, timebase::TimeSource& time) {
  httpBody* b = body.get();
  // The live reader pulls frames from the framer and, through these callbacks, can cancel a
  // blocked read or close the transfer.
  live = newLiveReader(
      newFramer(std::move(dec)), [b] { b->cancel(); }, [b] { b->close(); }, time);
}

std::optional<TrackMetadata> httpSource::Metadata() {
  // An empty metadata title means no metadata; otherwise it is split into artist and title.
  const std::string t = meta->get();
  if (t.empty()) return std::nullopt;
  TrackMetadata m;
  auto [artist, title] = splitArtistTitle(t);
  m.Artist = artist;
  m.Title = title;
  return m;
}

// depth counts playlist hops, starting at 0 from openHTTP. Entries are followed at depth 0 and 1,
// so a third nested playlist fails, unless it is empty, which is reported first.
errs::Result<SourcePtr> openHTTPWith(std::stop_token ctx, const std::string& url,
                                     const StreamAuth* auth, int depth, timebase::TimeSource& time,
                                     curlLib& curl) {
  auto fns = curl.get();
  if (!fns)
    return errs::Fail(errs::Wrapf(fns.error(), "{}: http: {}", ErrCannotOpen.text, fns.error()));
  auto body = std::make_unique<httpBody>(time, **fns);
  if (auto st = body->start(url, auth, ctx); !st) return errs::Fail(st.error());
  if (body->status < 200 || body->status > 299)
    return errs::Fail(openErr("http status {}", body->status));

  if (isPlaylist(body->contentType, url)) {
    const std::string entry = firstPlaylistEntry(*body, url);
    // The playlist's connection is closed before the entry it names is opened.
    body.reset();
    if (entry.empty()) return errs::Fail(openErr("empty playlist"));
    if (depth >= 2) return errs::Fail(openErr("playlist nested too deep"));
    return openHTTPWith(std::move(ctx), entry, auth, depth + 1, time, curl);
  }

  std::string format = formatFromContentType(body->contentType);
  if (format.empty()) format = formatFromExt(url);
  auto meta = std::make_unique<icyMeta>();
  std::unique_ptr<ByteReader> icy;
  {
    // Only a whole positive decimal, after trimming, turns on ICY parsing: "16000" does, while
    // "0", "abc" or "16000x" leave the raw body.
    std::string_view v = trim(body->metaint);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && n > 0)
      icy = std::make_unique<icyReader>(*body, n, *meta);
  }
  auto src = std::make_unique<httpSource>(std::move(body), std::move(meta), std::move(icy));
  // An empty format lets newDecoder sniff the content. The decoder reads through src->reader(),
  // and start then hands it to src.
  auto dec = newDecoder(src->reader(), format);
  if (!dec) return errs::Fail(dec.error());
  src->start(std::move(*dec), time);
  return SourcePtr(std::move(src));
}

errs::Result<SourcePtr> openHTTPWith(std::stop_token ctx, const std::string& url,
                                     const StreamAuth* auth, int depth,
                                     timebase::TimeSource& time) {
  return openHTTPWith(std::move(ctx), url, auth, depth, time, sharedCurl());
}

errs::Result<SourcePtr> openHTTPWith(std::stop_token ctx, const std::string& url,
                                     const StreamAuth* auth, int depth) {
  return openHTTPWith(std::move(ctx), url, auth, depth, Time());
}

errs::Result<SourcePtr> openHTTP(std::stop_token ctx, const std::string& uri, const std::string&) {
  return openHTTPWith(std::move(ctx), uri, nullptr, 0);
}

}  // namespace velmora::audio
