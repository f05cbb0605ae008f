// Decoding speed of the MP3, FLAC and WAV readers, against ffmpeg decoding
// the same files to raw PCM in the same run.
//   decode.<fmt>.speed <seconds of audio per second of decoding> x
//   decode.<fmt>.vs_ffmpeg <ffmpeg time / our time> ratio   (above 1: we are faster)
// The test files (60 s of 44.1 kHz stereo) are made with ffmpeg in a
// temporary directory. ffmpeg's start-up is taken out of its time: its run on
// a 1 s file of the same kind counts as start-up plus one second of audio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/audio/decode.h"

using namespace velmora::audio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 60;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool run(const std::string& cmd) {
  return std::system(cmd.c_str()) == 0;
}

// Our decoding of the whole file, best of three.
double ours(const std::string& path, const std::string& hint, double& audioSec) {
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    auto f = File::Open(path);
    if (!f) return -1;
    const auto t0 = Clock::now();
    auto d = newDecoder(**f, hint);
    if (!d) {
      std::fprintf(stderr, "decode: %s\n", d.error().Text().c_str());
      return -1;
    }
    std::vector<int16_t> buf;
    size_t samples = 0;
    for (;;) {
      buf.clear();
      auto st = (*d)->read(buf);
      samples += buf.size();
      if (!st) break;
    }
    best = std::min(best, secondsSince(t0));
    auto [rate, ch] = (*d)->info();
    audioSec = static_cast<double>(samples) / (rate * (hint == "mp3" ? 2 : ch));
  }
  return best;
}

double ffmpeg(const std::string& path) {
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    const auto t0 = Clock::now();
    if (!run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i '" + path +
             "' -f s16le -c:a pcm_s16le -y /dev/null"))
      return -1;
    best = std::min(best, secondsSince(t0));
  }
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velmora-bench-decode-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  auto maker = [](int seconds) {
    return "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"aevalsrc="
           "'0.4*sin(2*PI*440*t)+0.2*sin(2*PI*1234*t)+0.05*random(0)|"
           "0.4*sin(2*PI*660*t)+0.05*random(1)':s=44100:d=" +
           std::to_string(seconds) + "\" ";
  };
  struct Fmt {
    const char* name;
    const char* codec;
  } fmts[] = {
      {"mp3", "-c:a libmp3lame -b:a 192k"}, {"flac", "-c:a flac"}, {"wav", "-c:a pcm_s16le"}};
  int rc = 0;
  for (const auto& f : fmts) {
    const std::string path = dir + "/bench." + f.name;
    const std::string small = dir + "/small." + f.name;
    if (!run(maker(static_cast<int>(kSeconds)) + f.codec + " '" + path + "'") ||
        !run(maker(1) + f.codec + " '" + small + "'")) {
      std::fprintf(stderr, "decode: ffmpeg could not make %s\n", path.c_str());
      rc = 1;
      break;
    }
    double audioSec = 0;
    const double t = ours(path, f.name, audioSec);
    const double full = ffmpeg(path), startup = ffmpeg(small);
    const double ref = (full - startup) * kSeconds / (kSeconds - 1);
    if (t <= 0 || full <= 0 || startup <= 0) {
      rc = 1;
      break;
    }
    std::printf("decode.%s.speed %.1f x\n", f.name, audioSec / t);
    std::printf("decode.%s.vs_ffmpeg %.2f ratio\n", f.name, ref / t);
  }
  std::filesystem::remove_all(dir);
  return rc;
}
