/*
 * Parses durations written as an optional sign and then number-and-unit terms into nanoseconds,
 * and formats nanoseconds back into such text. ParseDuration adds each term's magnitude into an
 * unsigned total capped at 2^63 and applies the sign only at the end. FormatDuration chooses a
 * unit by magnitude and uses fracText to print the fraction without trailing zeros.
 */
#include "internal/timebase/duration.h"

#include <limits>

#include "internal/timebase/timebase.h"

namespace velmora::timebase {

namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Each entry is matched exactly against the whole run of unit characters, so "ms" never matches
// "m".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
    {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
};

errs::Error invalid(std::string_view orig) {
  return errs::Errorf("time: invalid duration {}", errs::Quote(orig));
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

errs::Result<int64_t> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero may leave out the unit; "-0" and "+0" also end up here.
  if (s == "0") return 0;
  if (s.empty()) return errs::Fail(invalid(orig));

  constexpr uint64_t kMax = uint64_t{1} << 63;  // magnitude of the most negative value
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return errs::Fail(invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // (kMax - 9) / 10 is the largest v for which v * 10 + 9 stays within kMax. Digits are still
      // read after an overflow, so the error is returned only after the whole number.
      if (v > (kMax - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow) return errs::Fail(invalid(orig));
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: kept as f / scale, digits beyond precision dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Digits beyond this precision are skipped without growing scale, so they are dropped
        // instead of overflowing f.
        if (f > (kMax - 9) / 10) continue;
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A "." with no digit on either side is rejected, while ".5s" and "5.s" pass.
    if (!pre && !post) return errs::Fail(invalid(orig));
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u]))
      u++;
    if (u == 0)
      return errs::Fail(errs::Errorf("time: missing unit in duration {}", errs::Quote(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const auto& c : kUnits) {
      if (c.name == unitText) unit = &c;
    }
    if (unit == nullptr) {
      return errs::Fail(errs::Errorf("time: unknown unit {} in duration {}", errs::Quote(unitText),
                                     errs::Quote(orig)));
    }
    if (v > kMax / unit->ns) return errs::Fail(invalid(orig));
    v *= unit->ns;
    if (f > 0) {
      // For example, "1.5ms" gives v = 1, f = 5 and scale = 10. With ms as 1000000 ns, v becomes
      // 1000000 + 5 * 100000 = 1500000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return errs::Fail(invalid(orig));
    }
    total += v;
    if (total > kMax) return errs::Fail(invalid(orig));
  }
  // Negating total - 1 and then subtracting 1 reaches the most negative int64_t when total = 2^63,
  // without overflowing.
  if (neg) return -static_cast<int64_t>(total - 1) - 1;
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return errs::Fail(invalid(orig));
  }
  return static_cast<int64_t>(total);
}

namespace {

// Writes v / 10^prec with its fraction, dropping trailing zeros (and the dot
// when nothing is left of the fraction).
std::string fracText(uint64_t v, int prec) {
  std::string frac;
  // Once a nonzero digit has been seen, the higher zeros after it are kept. fracText(1500, 3)
  // skips two zeros, keeps 5 and returns "1.5".
  bool print = false;
  for (int i = 0; i < prec; i++) {
    char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic gives the most negative input its magnitude, 2^63.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < static_cast<uint64_t>(kSecond)) {
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      out = std::to_string(u) + "ns";
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      out = fracText(u, 3) + "\xC2\xB5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / kSecond;
    uint64_t sub = u % kSecond;
    // Seconds below a minute keep up to nine fraction digits. Minutes appear only from 60 s on,
    // and show as "0m" inside whole hours: 90 s gives "1m30s" and 3600 s gives "1h0m0s". Hours are
    // not wrapped.
    std::string s = fracText(secs % 60 * kSecond + sub, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

}  // namespace velmora::timebase
