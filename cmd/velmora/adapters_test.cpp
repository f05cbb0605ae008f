/*
 * Checks the adapters' edge rules: mapped errors keep their text but change kind, URI schemes, the
 * Connect banner row, when capabilities drop playback, and the media and Opus factories refusing
 * before any opener is reached.
 */
#include "cmd/velmora/adapters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/api/errors.h"
#include "internal/dl/dl.h"
#include "internal/group/errors.h"
#include "internal/sink/device/registry.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

TEST(MapErr, EngineErrorsBecomeTheAPIsKindsKeepingTheirText) {
  struct {
    const errs::Kind& engine;
    const errs::Kind* api;  // null: passed through unchanged
  } cases[] = {
      {group::ErrOpusUnsupported, &api::ErrUnsupportedCodec},
      {group::ErrInvalidSettings, &api::ErrUnsupportedCodec},
      {group::ErrSelfNotDerived, &api::ErrClockNotSynced},
      {group::ErrNothingPlaying, &api::ErrNothingPlaying},
      {group::ErrNotPaused, &api::ErrNotPaused},
      {group::ErrNotSeekable, &api::ErrSourceNotSeekable},
      {group::ErrEngineClosed, nullptr},
  };
  for (const auto& c : cases) {
    // Wrapped once, as the engine hands some of them back.
    const errs::Error orig = errs::Wrap(errs::Error(c.engine), "play");
    auto got = mapErr(errs::Fail(orig));
    ASSERT_FALSE(got) << c.engine.text;
    // The engine's wrapped text, "play" prefix included, must survive unchanged. Only the kind
    // changes.
    EXPECT_EQ(got.error().Text(), orig.Text());
    if (c.api != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.api)) << c.engine.text;
    } else {
      // An engine kind that has no row keeps its own kind and gains none of the API's kinds.
      EXPECT_TRUE(got.error().Is(c.engine)) << c.engine.text;
      for (const auto* k :
           {&api::ErrUnsupportedCodec, &api::ErrClockNotSynced, &api::ErrNothingPlaying,
            &api::ErrNotPaused, &api::ErrSourceNotSeekable})
        EXPECT_FALSE(got.error().Is(*k)) << c.engine.text;
    }
  }
  // A default, successful status stays successful.
  EXPECT_TRUE(mapErr({}));
}

TEST(URIScheme, FileUnlessAPrefixComesBeforeAColon) {
  struct {
    std::string uri, scheme;
  } cases[] = {
      {"/music/a.flac", "file"}, {":odd", "file"},          {"HTTP://radio/x", "http"},
      {"calib:click", "calib"},  {"stream:00ff", "stream"}, {"a/b.wav", "file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uriScheme(c.uri), c.scheme) << c.uri;
}

TEST(SpotifyBanner, NamesTheProgramAndTheQuotedDeviceName) {
  testsupport::TempDir bin, cwd;
  testsupport::ChangeDir cd(cwd.Path());
  // PATH points at one empty temp dir and the working directory at another, so the first lookup
  // finds no program.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.Path().c_str(), 1);
  EXPECT_EQ(spotifyBannerValue("den"), "not found (Spotify Connect disabled)");
  // A bare executable script is enough to count as the installed program.
  testsupport::WriteFile(bin / "librespot", "#!/bin/sh\n");
  ::chmod((bin / "librespot").c_str(), 0755);
  // The expected value is the program's full path, two spaces, then the device name quoted with
  // its inner quotes escaped.
  EXPECT_EQ(spotifyBannerValue("den \"up\""),
            bin / "librespot" + R"(  (Connect device: "velmora den \"up\""))");
  ::setenv("PATH", oldPath.c_str(), 1);
}

TEST(Capabilities, OnlyTheExactNullSpecTakesPlaybackAway) {
  // An audible backend, so that playback depends on the spec alone.
  auto& reg = sink::device::Default();
  if (!reg.available("audible")) {
    // The registered factory always fails. capabilities only asks whether an audible backend
    // exists and never opens it.
    reg.Register("audible", [](const std::string&, logging::Logger) {
      return errs::Result<std::shared_ptr<sink::device::Sink>>(
          errs::Fail(errs::Error("not for opening")));
    });
  }
  ASSERT_TRUE(reg.HasPlayback());
  // Only a spec that trims to exactly "null" takes playback away. An empty spec and other specs
  // that start with null keep it.
  struct {
    std::string spec;
    bool playback;
  } cases[] = {
      {"null", false}, {"  null\t", false}, {"nullsink", true}, {"", true}, {"file:/tmp/x", true}};
  for (const auto& c : cases) {
    auto caps = capabilities(c.spec);
    EXPECT_EQ(caps.Playback, c.playback) << c.spec;
    EXPECT_EQ(caps.Codecs.front(), "pcm");
    EXPECT_EQ(caps.Formats, (std::vector<std::string>{"wav", "mp3", "flac"}));
  }
}

TEST(MediaFactory, InputAndStreamPresetsAreCheckedBeforeOpening) {
  const id::ID known = id::New();
  std::vector<id::ID> asked;
  // The resolver records every ID it is asked about, so the test can tell which URIs got past
  // parsing.
  StreamResolver resolve = [&](const id::ID& p) -> std::optional<resolvedStream> {
    asked.push_back(p);
    if (p != known) return std::nullopt;
    return resolvedStream{"http://127.0.0.1:1/station", std::nullopt};
  };
  disableState inputOff;
  inputOff.set({"input"});
  disableState nothingOff;
  const std::string unknownHex = id::New().String();
  struct {
    std::string name;
    const disableState* disabled;
    bool withResolver;
    std::string uri;
    const errs::Kind* want;  // null: any other error (the opener was reached)
  } cases[] = {
      {"input disabled", &inputOff, true, "input:default", &ErrInputDisabled},
      {"INPUT disabled", &inputOff, true, "INPUT:default", &ErrInputDisabled},
      {"input enabled", &nothingOff, true, "input:no-such-device-here", nullptr},
      {"31 hex digits", &nothingOff, true, "stream:" + unknownHex.substr(1), &ErrMalformedPreset},
      {"upper-case prefix", &nothingOff, true, "STREAM:" + known.String(), &ErrMalformedPreset},
      {"unknown preset", &nothingOff, true, "stream:" + unknownHex, &ErrUnknownPreset},
      {"no resolver", &nothingOff, false, "stream:" + known.String(), &ErrUnknownPreset},
      {"known preset", &nothingOff, true, "stream:" + known.String(), nullptr},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh factory. A null resolver exercises the unknown-preset path without
    // consulting any cluster.
    mediaFactory f("/nonexistent-media", c.disabled, c.withResolver ? resolve : nullptr);
    auto src = f.Open(c.uri);
    // Where no kind is expected, success or any error from the opener passes, as long as it is
    // none of the factory's own refusals.
    if (c.want != nullptr) {
      ASSERT_FALSE(src) << c.name;
      EXPECT_TRUE(src.error().Is(*c.want)) << c.name << ": " << src.error().Text();
    } else if (!src) {
      // The opener was reached; a capture tool may even have started.
      for (const auto* k : {&ErrInputDisabled, &ErrMalformedPreset, &ErrUnknownPreset})
        EXPECT_FALSE(src.error().Is(*k)) << c.name << ": " << src.error().Text();
    }
  }
  // Only well-formed IDs reach the cluster.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(OpusFactory, RefusesWhileOpusIsDisabled) {
  // The disabled check precedes encoder creation, so this holds even where libopus cannot be
  // loaded.
  disableState off;
  off.set({"opus"});
  opusFactory f(std::nullopt, &off);
  auto e = f.NewEncoder();
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(dl::ErrUnavailable));
}

}  // namespace
}  // namespace velmora::cmd
