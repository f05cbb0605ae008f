/*
 * Checks the logger's exact line format: bound and per-call attributes of each supported type,
 * quoting, level filtering, the local offset in the time field, level parsing, and when
 * FormatValue quotes. The fixture pins TZ to UTC before each test. Each test writes into a string
 * through a capturing writer and uses a fixed wall clock, so whole lines can be compared.
 */
#include "internal/logging/logging.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace velmora::logging {
namespace {

struct Captured {
  std::string text;
  Writer writer() {
    // The writer captures this by pointer, so the Captured must outlive every logger that uses it.
    return [this](std::string_view s) { text += s; };
  }
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixed zone so the time field is predictable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static std::chrono::system_clock::time_point fixedTime() {
    // A fixed instant with a 123 ms part, so the milliseconds field is checked too.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'600'407'123));
  }
};

TEST_F(LoggingTest, LineFormatWithBoundComp) {
  Captured c;
  Logger root(Level::Info, c.writer(), fixedTime);
  Logger log = root.With({"comp", "main"});
  log.Info("starting", {{"version", "v0.31.1"},
                        {"name", "Living Room"},
                        {"port", 9090},
                        {"err", errs::Error("x: \"bad\" thing")},
                        {"took", std::chrono::milliseconds(1500)},
                        {"ok", true},
                        {"vol", 0.5},
                        {"empty", ""}});
  // The bound comp comes after msg and before the call attributes; 1500 ms renders as 1.5s, the
  // error's quotes are escaped inside quotes, and the empty value is quoted.
  EXPECT_EQ(c.text,
            "time=2026-06-16T09:00:07.123Z level=INFO msg=starting comp=main version=v0.31.1 "
            "name=\"Living Room\" port=9090 err=\"x: \\\"bad\\\" thing\" took=1.5s ok=true "
            "vol=0.5 empty=\"\"\n");
}

TEST_F(LoggingTest, LevelFilteringAndQuotedMessage) {
  Captured c;
  Logger log(Level::Warn, c.writer(), fixedTime);
  // Debug and Info are below Warn and produce no output at all.
  log.Debug("hidden");
  log.Info("hidden too");
  log.Warn("shutdown step failed", {{"step", "http"}});
  // A message containing '=' is quoted like any other value.
  log.Error("a=b");
  EXPECT_EQ(c.text,
            "time=2026-06-16T09:00:07.123Z level=WARN msg=\"shutdown step failed\" step=http\n"
            "time=2026-06-16T09:00:07.123Z level=ERROR msg=\"a=b\"\n");
  EXPECT_FALSE(Logger::Discard().Enabled(Level::Error));
}

TEST_F(LoggingTest, TimeCarriesLocalOffset) {
  // Overrides the fixture's UTC; the POSIX zone "XXX-02:30" lies 2 h 30 min east of UTC, so the
  // time shows +02:30.
  setenv("TZ", "XXX-02:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(fixedTime()), "2026-06-16T11:30:07.123+02:30");
}

TEST(Level, Parse) {
  struct Case {
    std::string_view in;
    Level want;
  } cases[] = {
      {"debug", Level::Debug},  {"DEBUG", Level::Debug}, {"warn", Level::Warn},
      {"WARNING", Level::Warn}, {"Error", Level::Error}, {"info", Level::Info},
      {"verbose", Level::Info}, {"", Level::Info},       {" debug", Level::Info},
  };
  // Unknown names, the empty string and untrimmed text all map to Info.
  for (const auto& c : cases)
    EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
}

TEST(FormatValue, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", "plain"},
      {"/data/media", "/data/media"},
      {"master,playback", "master,playback"},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"tab\there", "\"tab\\there\""},
      {"\"q\"", "\"\\\"q\\\"\""},
      {"Ästhetik", "Ästhetik"},
  };
  // Tabs and quotes are escaped inside the quotes; slashes, commas and non-ASCII bytes pass
  // unquoted.
  for (const auto& c : cases)
    EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::logging
