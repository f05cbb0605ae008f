// Real nodes on loopback for the tests that start the binary: each with its
// own data directory, pinned ports and no mDNS.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/netx/netx.h"
#include "tests/support/child.h"
#include "tests/support/ports.h"
#include "tests/support/tempdir.h"

#ifndef VELMORA_BINARY
#error "the test that includes this names the binary in VELMORA_BINARY"
#endif

namespace velmora::testsupport {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

inline const std::string kBinary = VELMORA_BINARY;
inline constexpr auto kStartLimit = 60s;  // generous: the sanitizer builds start slowly

inline Env cleanEnv() {
  return {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"HOME", "/tmp"}};
}

inline std::vector<std::string> portFlags(const std::vector<int>& p) {
  return {"--http-port=" + std::to_string(p[0]), "--stream-port=" + std::to_string(p[1]),
          "--source-port=" + std::to_string(p[2]), "--control-port=" + std::to_string(p[3]),
          "--gossip-port=" + std::to_string(p[4])};
}

// One node with its own data directory, pinned ports and no mDNS.
struct node {
  TempDir dir;
  std::vector<int> ports = FreePorts(5);
  std::unique_ptr<Child> child;

  int http() const { return ports[0]; }
  int gossip() const { return ports[4]; }
  std::string data() const { return dir / "data"; }

  void start(std::vector<std::string> extra, const Env& env = cleanEnv()) {
    std::vector<std::string> args = portFlags(ports);
    args.push_back("--data=" + data());
    args.push_back("--no-mdns");
    args.insert(args.end(), extra.begin(), extra.end());
    child = std::make_unique<Child>(kBinary, args, env, dir.Path());
  }
  bool ready() { return child->WaitForStderr("msg=ready", kStartLimit); }
  std::optional<int> stop(int sig = SIGTERM) {
    child->Signal(sig);
    return child->Wait(30s);
  }
};

// The lines of text that match re, in order.
inline std::vector<std::string> grep(const std::string& text, const std::string& re) {
  std::vector<std::string> out;
  std::regex r(re);
  for (std::sregex_iterator it(text.begin(), text.end(), r), end; it != end; ++it)
    out.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
  return out;
}

// Polls cond every 50 ms until it holds or limit has passed.
inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A 48 kHz stereo 16-bit WAV whose every sample differs; returns its PCM.
inline std::string writeWav(const std::string& path, int frames) {
  std::string pcm(static_cast<size_t>(frames) * 3840, '\0');
  for (size_t i = 0; i < pcm.size() / 2; i++) {
    const auto v = static_cast<uint16_t>(i * 7919 + (i >> 7) + 1);
    pcm[2 * i] = static_cast<char>(v & 0xFF);
    pcm[2 * i + 1] = static_cast<char>(v >> 8);
  }
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
      s += static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::string h = "RIFF" + le(36 + static_cast<uint32_t>(pcm.size()), 4) + "WAVEfmt " +
                        le(16, 4) + le(1, 2) + le(2, 2) + le(48000, 4) + le(48000 * 4, 4) +
                        le(4, 2) + le(16, 2) + "data" + le(static_cast<uint32_t>(pcm.size()), 4);
  WriteFile(path, h + pcm);
  return pcm;
}

// The node ID its "ready" record names, or "".
inline std::string idOf(const std::string& stderrText) {
  auto ids = grep(stderrText, "msg=ready comp=main version=\\S+ id=([0-9a-f]{32})");
  return ids.empty() ? "" : ids[0];
}

}  // namespace velmora::testsupport
