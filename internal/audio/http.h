// Internet radio and audio files over HTTP(S), through libcurl.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/audio/icy.h"
#include "internal/audio/live.h"
#include "internal/audio/source.h"

namespace velmora::audio {

// "mp3", "flac", "wav" or "" by content type, parameters ignored.
std::string formatFromContentType(std::string_view contentType);
// "mp3", "flac", "wav" or "" by the extension of the URL's path.
std::string formatFromExt(std::string_view url);

struct curlFns;

// libcurl is loaded when the first stream is opened rather than linked: a
// process that never opens one (every player) then maps neither it nor the
// TLS, SSH, LDAP and Kerberos libraries it pulls in. The outcome of the first
// load, the functions or the failure, holds for the life of the object.
class curlLib {
 public:
  // The first of names (shared-object names) that loads is used. The object
  // outlives every stream opened through it.
  explicit curlLib(std::vector<std::string> names);
  ~curlLib();
  curlLib(const curlLib&) = delete;
  curlLib& operator=(const curlLib&) = delete;

  // The functions, or why they are missing (wraps dl::ErrUnavailable).
  errs::Result<const curlFns*> get();

 private:
  std::vector<std::string> names_;
  std::once_flag once_;
  std::unique_ptr<curlFns> fns_;
  std::optional<errs::Error> err_;
};

// The process's libcurl: "libcurl.so.4", else "libcurl-gnutls.so.4".
curlLib& sharedCurl();

class httpBody;

class httpSource final : public Source, public MetadataSource {
 public:
  httpSource(std::unique_ptr<httpBody> body, std::unique_ptr<icyMeta> meta,
             std::unique_ptr<ByteReader> icy);
  ~httpSource() override;

  // Starts the producer over the decoder (which reads the body).
  void start(std::unique_ptr<sampleReader> dec, timebase::TimeSource& time);

  errs::Status ReadFrame(std::span<uint8_t> buf) override { return live->ReadFrame(buf); }
  bool Live() const override { return true; }
  errs::Status Close() override { return live ? live->Close() : errs::Status{}; }
  // The stream title as artist and title, once the station sent one.
  std::optional<TrackMetadata> Metadata() override;

  ByteReader& reader();

 private:
  std::unique_ptr<httpBody> body;
  std::unique_ptr<icyMeta> meta;
  std::unique_ptr<ByteReader> icy;  // present when the station interleaves metadata
  std::unique_ptr<liveReader> live;
};

errs::Result<SourcePtr> openHTTP(std::stop_token ctx, const std::string& uri,
                                 const std::string& mediaDir);

// auth may be null. depth counts the playlist hops taken so far (at most 2).
errs::Result<SourcePtr> openHTTPWith(std::stop_token ctx, const std::string& url,
                                     const StreamAuth* auth, int depth);
errs::Result<SourcePtr> openHTTPWith(std::stop_token ctx, const std::string& url,
                                     const StreamAuth* auth, int depth, timebase::TimeSource& time);
// Through a given libcurl; when it cannot be loaded the error wraps
// dl::ErrUnavailable and no request is made.
errs::Result<SourcePtr> openHTTPWith(std::stop_token ctx, const std::string& url,
                                     const StreamAuth* auth, int depth, timebase::TimeSource& time,
                                     curlLib& curl);

}  // namespace velmora::audio
