/*
 * Tests that error kinds keep their identity through wrapping, that Result carries errors, that
 * Sys lower-cases messages, and Quote's escaping.
 */
#include "internal/errs/errs.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velmora::errs {
namespace {

const Kind kNotSeekable{"audio: source not seekable"};
// It has the same text as kNotSeekable but a different address, so Is must tell the two apart.
const Kind kSameText{"audio: source not seekable"};

TEST(Error, KindIdentitySurvivesWrapping) {
  Error base(kNotSeekable);
  Error once = Wrap(base, "group: seek");
  Error twice = Wrapf(once, "api: {} (at {}s)", once, 12);

  EXPECT_EQ(twice.Text(), "api: group: seek: audio: source not seekable (at 12s)");
  EXPECT_TRUE(base.Is(kNotSeekable));
  EXPECT_TRUE(twice.Is(kNotSeekable));
  // Identity is the kind, not its text.
  EXPECT_FALSE(twice.Is(kSameText));
  // A plain-text error has no kind, even when its text matches one.
  EXPECT_FALSE(Error("audio: source not seekable").Is(kNotSeekable));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Text(), once.Text());
  EXPECT_EQ(twice.OwnKind(), nullptr);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kNotSeekable);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().Is(kNotSeekable));
}

TEST(Error, SysIsLowerCase) {
  EXPECT_EQ(Sys("open", "/x/node.json", ENOENT).Text(),
            "open /x/node.json: no such file or directory");
  // With an empty target, no space comes before the colon.
  EXPECT_EQ(Sys("socket", "", EACCES).Text(), "socket: permission denied");
}

TEST(Quote, Escapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"run", R"("run")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string_view("nul\0", 4), R"("nul\x00")"},
      {"\x7f", R"("\x7f")"},
      {"Ästhetik", "\"Ästhetik\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3", R"("\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::errs
