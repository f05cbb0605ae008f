// The structured text logger: one line per record on standard error,
//   time=2026-12-16T09:20:07.123+01:00 level=INFO msg=starting comp=main k=v …
// Components derive their own logger by binding "comp".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/errs/errs.h"
#include "internal/timebase/duration.h"

namespace velmora::logging {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// Lower-cases the text (no trimming): "debug" → Debug, "warn"/"warning" →
// Warn, "error" → Error, anything else → Info.
Level ParseLevel(std::string_view text);
std::string_view LevelName(Level l);

// Receives whole lines, newline included.
using Writer = std::function<void(std::string_view)>;
Writer StderrWriter();

// One key=value attribute; the value is rendered to text when the attribute is
// made, from strings, numbers, booleans, errors, durations or anything with a
// String() method.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Attr(std::string k, T v)
      : key(std::move(k)), value(std::to_string(v)) {}
  template <std::floating_point T>
  Attr(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}
  Attr(std::string k, const errs::Error& e) : key(std::move(k)), value(e.Text()) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)),
        value(timebase::FormatDuration(
            std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Attr(std::string k, const T& v) : key(std::move(k)), value(v.String()) {}
};

// FormatValue writes a value as it appears after "key=": as is, or in double
// quotes with escapes when it is empty or holds blanks, quotes, '=' or
// control characters.
std::string FormatValue(std::string_view v);

class Logger {
 public:
  // The clock gives the wall time written into each line; tests fix it.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  Logger(Level level, Writer out, WallClock clock = nullptr);
  // A logger that drops everything.
  static Logger Discard();

  // A logger with more attributes bound, written after msg on every line.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const Attr& a) const { return With({a}); }

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(level_); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

 private:
  struct Core;
  Logger(std::shared_ptr<Core> core, Level level, std::string bound)
      : core_(std::move(core)), level_(level), bound_(std::move(bound)) {}

  std::shared_ptr<Core> core_;
  Level level_;
  std::string bound_;  // pre-rendered " k=v" pairs
};

// RFC 3339 local time with milliseconds, "Z" for UTC.
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace velmora::logging
