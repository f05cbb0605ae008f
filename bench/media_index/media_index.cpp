// The media index on generated trees of small tagged files:
//   media_index.n<N>.first_scan <files per second> files/s
//   media_index.n<N>.rescan <seconds for a rescan with nothing changed> s
//   media_index.n<N>.search<1|2>.p50 / .p99 <ms> ms   (one- and two-word queries)
//   media_index.n<N>.search_common.p50 <ms> ms  (the most frequent word: the worst case, as
//                                                 every match is ranked)
// Names and tags draw words from a vocabulary of 5000 with Zipf frequencies,
// as words of real titles are; queries draw from the same distribution.
//   media_index.n<N>.walk_search.p50 <ms> ms           (a directory walk filtered by name,
//                                                        what a node without an index does)
//   media_index.n<N>.walk_vs_index <walk p50 / index p50> ratio
// Usage: media_index [N...]   (default 10000 100000)
// MEDIA_INDEX_RESCANS=K times the rescan K times (default 1) and prints the median.
// MEDIA_INDEX_KEEP=DIR builds the tree under DIR/n<N> (or reuses one already there) and keeps
// it and its database afterwards, for looking into them with other tools.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/support/stats.h"
#include "internal/mediaindex/index.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVocabulary = 5000;

// Pronounceable made-up words, one per rank.
std::string wordAt(int rank) {
  static const char* syl[] = {"ka", "lo", "mi", "ra", "su", "te", "vo", "ne", "di", "po",
                              "an", "el", "or", "ul", "is", "ba", "ge", "hu", "jo", "we"};
  std::string w;
  int r = rank + 20;
  while (r > 0) {
    w += syl[r % 20];
    r /= 20;
  }
  return w;
}

// Zipf(1) over the vocabulary by inverting its cumulative weights.
struct zipf {
  std::vector<double> cum;
  zipf() {
    double sum = 0;
    for (int i = 1; i <= kVocabulary; i++)
      cum.push_back(sum += 1.0 / i);
  }
  int operator()(std::mt19937& rng) {
    double x = std::uniform_real_distribution<double>(0, cum.back())(rng);
    return static_cast<int>(std::lower_bound(cum.begin(), cum.end(), x) - cum.begin());
  }
};

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A short WAV with an ID3v1 tag at its end.
std::string tagged(const std::string& title, const std::string& artist, const std::string& album) {
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; i++)
      s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string fmt;
  le(fmt, 1, 2), le(fmt, 2, 2), le(fmt, 48000, 4), le(fmt, 192000, 4), le(fmt, 4, 2),
      le(fmt, 16, 2);
  std::string body = "WAVEfmt ";
  le(body, 16, 4);
  body += fmt + "data";
  le(body, 16, 4);
  body += std::string(16, '\0');
  std::string riff = "RIFF";
  le(riff, static_cast<uint32_t>(body.size()), 4);
  auto field = [](std::string s) {
    s.resize(30, '\0');
    return s;
  };
  return riff + body + "TAG" + field(title) + field(artist) + field(album) + std::string(34, '\0') +
         "\xff";
}

std::string word(std::mt19937& rng) {
  static zipf z;
  return wordAt(z(rng));
}

void makeTree(const std::string& root, int n) {
  std::mt19937 rng(42);
  for (int i = 0; i < n; i++) {
    std::string artist = word(rng) + " " + word(rng);
    std::string album = word(rng) + " " + word(rng);
    std::string dir = root + "/" + artist + "/" + album;
    std::filesystem::create_directories(dir);
    std::string title = word(rng) + " " + word(rng) + " " + std::to_string(i);
    std::ofstream(dir + "/" + title + ".wav", std::ios::binary) << tagged(title, artist, album);
  }
}

using benchsupport::percentile;

void run(int n) {
  const char* keep = std::getenv("MEDIA_INDEX_KEEP");
  auto tmp = keep && *keep ? std::filesystem::path(keep) / ("n" + std::to_string(n))
                           : std::filesystem::temp_directory_path() /
                                 ("media_index." + std::to_string(getpid()));
  std::string media = (tmp / "media").string();
  // A kept tree is complete once its marker exists; anything else is built afresh.
  auto marker = tmp / "tree.done";
  if (!keep || !*keep || !std::filesystem::exists(marker)) {
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(media);
    makeTree(media, n);
    std::ofstream(marker.string()) << n << "\n";
  }
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove((tmp / "media.db").string() + suffix);
  timebase::RealTime time;
  auto ix = mediaindex::Index::Open(media, (tmp / "media.db").string(), 0,
                                    logging::Logger::Discard(), time);
  if (!ix) {
    std::fprintf(stderr, "media_index: %s\n", ix.error().Text().c_str());
    std::exit(1);
  }
  auto t0 = Clock::now();
  auto c = (*ix)->scanOnce({});
  double first = secondsSince(t0);
  const char* rescansEnv = std::getenv("MEDIA_INDEX_RESCANS");
  const int rescans = std::max(1, rescansEnv ? std::atoi(rescansEnv) : 1);
  std::vector<double> rescanS;
  bool ok = c && c->indexed == n;
  for (int i = 0; i < rescans && ok; i++) {
    t0 = Clock::now();
    auto c2 = (*ix)->scanOnce({});
    rescanS.push_back(secondsSince(t0));
    ok = c2 && c2->touched == n;
  }
  if (!ok) {
    std::fprintf(stderr, "media_index: scan failed\n");
    std::exit(1);
  }
  const double rescan = percentile(rescanS, 0.5);
  std::printf("media_index.n%d.first_scan %.0f files/s\n", n, n / first);
  std::printf("media_index.n%d.rescan %.2f s\n", n, rescan);

  std::mt19937 rng(7);
  double p50[3] = {};
  for (int words : {1, 2}) {
    std::vector<double> ms;
    for (int i = 0; i < 200; i++) {
      std::string q = word(rng);
      if (words == 2) q += " " + word(rng).substr(0, 3);
      t0 = Clock::now();
      auto r = (*ix)->Search(q, 50, 0);
      ms.push_back(secondsSince(t0) * 1e3);
      if (!r) {
        std::fprintf(stderr, "media_index: search: %s\n", r.error().Text().c_str());
        std::exit(1);
      }
    }
    p50[words] = percentile(ms, 0.5);
    std::printf("media_index.n%d.search%d.p50 %.3f ms\n", n, words, p50[words]);
    std::printf("media_index.n%d.search%d.p99 %.3f ms\n", n, words, percentile(ms, 0.99));
  }
  {
    std::vector<double> ms;
    for (int i = 0; i < 20; i++) {
      t0 = Clock::now();
      auto r = (*ix)->Search(wordAt(0), 50, 0);
      ms.push_back(secondsSince(t0) * 1e3);
    }
    std::printf("media_index.n%d.search_common.p50 %.3f ms\n", n, percentile(ms, 0.5));
  }
  std::vector<double> walk;
  for (int i = 0; i < 5; i++) {
    std::string q = word(rng);
    t0 = Clock::now();
    auto all = mediaindex::liveWalk(media);
    size_t hits = 0;
    for (const auto& f : *all)
      hits += f.Path.find(q) != std::string::npos;
    walk.push_back(secondsSince(t0) * 1e3);
    if (hits == 0) std::fprintf(stderr, "media_index: walk found nothing for %s\n", q.c_str());
  }
  std::printf("media_index.n%d.walk_search.p50 %.3f ms\n", n, percentile(walk, 0.5));
  std::printf("media_index.n%d.walk_vs_index %.1f ratio\n", n, percentile(walk, 0.5) / p50[1]);
  (*ix)->Close();
  if (!keep || !*keep) std::filesystem::remove_all(tmp);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; i++)
    sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  for (int n : sizes)
    run(n);
}
