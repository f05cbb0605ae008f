/*
 * Generates endless calibration signals and builds them from a "calib" URI. openCalib parses the
 * URI with Boost.URL, reads the optional level and hz query values, takes the signal name from the
 * text between the first ':' and any '?' or '#', and constructs a clickTrain or calibNoise. Each
 * ReadFrame fills kFramePairs stereo pairs with the same sample in both channels. The sample
 * counter and generator state live in the source object, so the signal continues unbroken across
 * calls.
 */
#include "internal/audio/synthetic.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmora::audio {

namespace {

// Steps the generator and returns a value in [-1, 1).
double nextRandom(uint32_t& lcg) {
  // The state advances on every call, so each source yields its own repeatable sequence from its
  // initial lcg value.
  lcg = lcg * 1664525u + 1013904223u;
  // Reading the state as signed 32-bit and dividing by 2^31 maps 0x80000000 to -1.0 and 0x7FFFFFFF
  // to just under 1.0.
  return static_cast<double>(static_cast<int32_t>(lcg)) / 2147483648.0;
}

// Each pair is 4 bytes: the little-endian sample is written to both the left and right slots.
void put(std::span<uint8_t> buf, size_t pair, int16_t s) {
  const uint16_t u = static_cast<uint16_t>(s);
  buf[4 * pair] = buf[4 * pair + 2] = static_cast<uint8_t>(u & 0xFF);
  buf[4 * pair + 1] = buf[4 * pair + 3] = static_cast<uint8_t>(u >> 8);
}

int16_t toSample(double v) {
  // The product is truncated toward zero, so -1.0 gives -32767, never -32768.
  return static_cast<int16_t>(std::clamp(v, -1.0, 1.0) * 32767);
}

std::optional<std::string> param(const boost::urls::url_view& u, std::string_view key) {
  for (auto p : u.params()) {
    if (p.key == key) return std::string(p.value);
  }
  return std::nullopt;
}

}  // namespace

// At 48 kHz, hz=2 gives a period of 24000 samples. The click is capped at 96 samples, which is 2
// ms. openCalib keeps hz in 1..20, so the division never sees zero.
clickTrain::clickTrain(int hz, double level)
    : period(48000 / hz), click(std::min<int64_t>(48000 / hz, 96)), level(level) {}

errs::Status clickTrain::ReadFrame(std::span<uint8_t> buf) {
  for (size_t i = 0; i < kFramePairs; i++) {
    const int64_t a = n % period;
    int16_t s = 0;
    if (a < click) {
      const double r = nextRandom(lcg);
      // The amplitude falls linearly from level at a=0 toward zero at the click's end. For
      // example, a=48 of 96 gives half of level times the random value.
      s = toSample((1 - static_cast<double>(a) / static_cast<double>(click)) * level * r);
    }
    put(buf, i, s);
    n++;
  }
  return {};
}

errs::Status calibNoise::ReadFrame(std::span<uint8_t> buf) {
  for (size_t i = 0; i < kFramePairs; i++) {
    const double r = nextRandom(lcg);
    // This one-pole low-pass smooths the white noise. lp carries over between frames, so frame
    // boundaries do not reset the filter.
    lp += (r - lp) * 0.05;
    put(buf, i, toSample(level * lp * 3));
  }
  return {};
}

errs::Result<SourcePtr> openCalib(std::stop_token, const std::string& uri, const std::string&) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed) return errs::Fail(ErrCannotOpen);
  const boost::urls::url_view u = *parsed;

  double level = 0.5;
  if (auto v = param(u, "level")) {
    double x = 0;
    // The value must parse completely. Values such as "0.5x" or an empty string keep the default
    // 0.5.
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), x);
    // Infinities and NaN are no level at all.
    if (ec == std::errc() && p == v->data() + v->size() && std::isfinite(x)) level = x;
  }
  // Out-of-range values are pulled in: level=5 becomes 1.0, and level=0 becomes 0.02.
  level = std::clamp(level, 0.02, 1.0);

  std::string_view rest = uri;
  // With "calib:noise?level=1", the signal is "noise". With "calib:" or "calib:?hz=3", rest is
  // empty, so the signal is a click.
  if (size_t c = rest.find(':'); c != std::string_view::npos) rest.remove_prefix(c + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::string signal = rest.empty() ? "click" : std::string(rest);

  if (signal == "click") {
    int hz = 2;
    if (auto v = param(u, "hz")) {
      std::string_view t = *v;
      // std::from_chars does not accept a leading '+', so one is removed first. "+5" gives 5,
      // while "+" alone leaves the default of 2.
      if (t.starts_with('+')) t.remove_prefix(1);
      int x = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
      if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) hz = x;
    }
    // Zero or negative values become 1, and values above 20 become 20.
    hz = hz <= 0 ? 1 : std::min(hz, 20);
    return SourcePtr(new clickTrain(hz, level));
  }
  if (signal == "noise") return SourcePtr(new calibNoise(level));
  // Any other name, such as "calib:sine", is rejected as an unsupported format.
  return errs::Fail(ErrUnsupportedFormat);
}

}  // namespace velmora::audio
