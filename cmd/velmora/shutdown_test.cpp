/*
 * Checks the shutdown stack's order, its error result, its failure logging and its emptying, that
 * steps see the unwind token, and the layout of the banner.
 */
#include "cmd/velmora/shutdown.h"

#include <gtest/gtest.h>

#include "cmd/velmora/banner.h"

namespace velmora::cmd {
namespace {

TEST(ShutdownStack, UnwindsLastFirstAndReportsLatestFailure) {
  std::string logText;
  logging::Logger log(logging::Level::Info, [&](std::string_view s) { logText += s; });
  shutdownStack stack;
  std::vector<std::string> order;
  // Steps 2 and 4 fail. The unwind reaches step 4 before step 2, so the error returned is step
  // 4's.
  for (int i = 1; i <= 5; i++) {
    stack.push("step" + std::to_string(i), [&order, i](std::stop_token) -> errs::Status {
      order.push_back("step" + std::to_string(i));
      if (i == 2 || i == 4) return errs::Fail(errs::Errorf("close {} failed", i));
      return {};
    });
  }
  auto st = stack.unwind({}, log);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "close 4 failed");
  EXPECT_EQ(order, (std::vector<std::string>{"step5", "step4", "step3", "step2", "step1"}));

  // This pins the logger's key=value line format. Only the Warn lines are written, because the
  // Debug "shutdown step" lines fall below the Info level, which gives exactly two newlines.
  auto first = logText.find("msg=\"shutdown step failed\" step=step4 err=\"close 4 failed\"");
  auto second = logText.find("msg=\"shutdown step failed\" step=step2 err=\"close 2 failed\"");
  EXPECT_NE(first, std::string::npos) << logText;
  EXPECT_NE(second, std::string::npos) << logText;
  EXPECT_LT(first, second);
  EXPECT_EQ(std::count(logText.begin(), logText.end(), '\n'), 2);

  // Emptied: a second unwind runs nothing.
  EXPECT_EQ(stack.size(), 0u);
  // A second unwind succeeds without running anything, so order still holds five entries.
  EXPECT_TRUE(stack.unwind({}, log));
  EXPECT_EQ(order.size(), 5u);
}

TEST(ShutdownStack, StepsSeeTheToken) {
  shutdownStack stack;
  bool sawStop = false;
  stack.push("http", [&](std::stop_token t) -> errs::Status {
    sawStop = t.stop_requested();
    return {};
  });
  std::stop_source src;
  // Stop is requested before the unwind, so the step must see a stopped token.
  src.request_stop();
  EXPECT_TRUE(stack.unwind(src.get_token(), logging::Logger::Discard()));
  EXPECT_TRUE(sawStop);
}

// The heavy rule of 63 characters frames the banner, and the light rule sits under the title.
// Labels are padded to the longest label plus one space: "longlabel" has 9 characters, so "node"
// gets 6 spaces.
TEST(Banner, Layout) {
  std::string out;
  printBanner([&](std::string_view s) { out += s; }, bannerTitle("v0.31.1"),
              {{"node", "kitchen (0011)"}, {"http", "http://10.0.0.7:8080"}, {"longlabel", "x"}});
  std::string heavy, light;
  for (int i = 0; i < 63; i++)
    heavy += "\u2550", light += "\u2500";
  EXPECT_EQ(out, "\n" + heavy + "\n  velmora v0.31.1 \u2014 ready\n" + light +
                     "\n"
                     "  node      kitchen (0011)\n"
                     "  http      http://10.0.0.7:8080\n"
                     "  longlabel x\n" +
                     heavy + "\n\n");
}

}  // namespace
}  // namespace velmora::cmd
