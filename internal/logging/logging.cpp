/*
 * Builds and writes the logger's text lines. Log checks the level, then renders the time, level,
 * message, bound attributes and call attributes into one string and writes it while holding the
 * Core's mutex. Loggers made by With copy the level and share the same Core, appending their own
 * pre-rendered pairs, so the lines of all of them go through one writer one at a time. Discard
 * sets a level that no record reaches.
 */
#include "internal/logging/logging.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace velmora::logging {

struct Logger::Core {
  Writer out;
  WallClock clock;
  std::mutex mu;  // one line at a time
};

Level ParseLevel(std::string_view text) {
  // Copies the text so it can be lower-cased; nothing is trimmed, so " debug" falls through to
  // Info.
  std::string t(text);
  for (char& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "debug") return Level::Debug;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  return Level::Info;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Writer StderrWriter() {
  // Retries on EINTR and on short writes until the whole line is out; any other error, or a write
  // of zero bytes, silently drops the rest of the line.
  return [](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::string FormatValue(std::string_view v) {
  // An empty value is quoted so that "k=" never appears with nothing after it.
  bool quote = v.empty();
  for (unsigned char c : v) {
    // Bytes above 0x7F are not quoted, so UTF-8 text such as "Ästhetik" is written as is.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) {
      quote = true;
      break;
    }
  }
  return quote ? errs::Quote(v) : std::string(v);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto sinceEpoch = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // localtime_r follows the process's TZ setting; tm_gmtoff gives the offset in seconds east of
  // UTC.
  localtime_r(&tt, &tm);
  std::string zone;
  if (tm.tm_gmtoff == 0) {
    zone = "Z";
  } else {
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    // An offset of 9000 s gives "+02:30": 9000/3600 = 2 hours and 9000/60 % 60 = 30 minutes.
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone);
}

Logger::Logger(Level level, Writer out, WallClock clock)
    : core_(std::make_shared<Core>()), level_(level) {
  core_->out = std::move(out);
  core_->clock = std::move(clock);
  // When no clock is given, the system clock is used.
  if (!core_->clock) core_->clock = [] { return std::chrono::system_clock::now(); };
}

Logger Logger::Discard() {
  // Level 1000 is above Error (8), so Enabled returns false for every level.
  return Logger(static_cast<Level>(1000), [](std::string_view) {});
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  // Appends to a copy, so the logger it is called on keeps only its own bound pairs.
  std::string bound = bound_;
  for (const Attr& a : attrs) {
    bound += ' ';
    bound += a.key;
    bound += '=';
    bound += FormatValue(a.value);
  }
  return Logger(core_, level_, std::move(bound));
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  std::string line = "time=" + FormatTime(core_->clock());
  line += " level=";
  line += LevelName(l);
  line += " msg=";
  line += FormatValue(msg);
  line += bound_;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += FormatValue(a.value);
  }
  line += '\n';
  // The line is built before the lock is taken, so only the write itself is serialized.
  std::lock_guard lock(core_->mu);
  core_->out(line);
}

}  // namespace velmora::logging
