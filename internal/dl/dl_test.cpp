#include "internal/dl/dl.h"

#include <gtest/gtest.h>

namespace velmora::dl {
namespace {

// Two small libraries built with the tests: one exports both symbols, the
// other only the first.
const std::string kFull = DL_TEST_FULL;
const std::string kPartial = DL_TEST_PARTIAL;

TEST(Open, LoadsFirstThatOpensAndResolvesSymbols) {
  auto lib = Open({"libvelmora-does-not-exist.so", kFull}, {"velmora_dl_one", "velmora_dl_two"});
  ASSERT_TRUE(lib.has_value()) << lib.error().Text();
  EXPECT_EQ(lib->Name(), kFull);
  auto two = lib->Get<int (*)()>("velmora_dl_two");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two(), 2);
  EXPECT_TRUE(lib->Close());
  EXPECT_TRUE(lib->Close());  // harmless
  EXPECT_FALSE(lib->IsOpen());
}

TEST(Open, MissingSymbolStopsAtThatLibrary) {
  // The full library comes second and would satisfy both: it must not be tried.
  auto lib = Open({kPartial, kFull}, {"velmora_dl_one", "velmora_dl_two"});
  ASSERT_FALSE(lib.has_value());
  EXPECT_TRUE(lib.error().Is(ErrUnavailable));
  EXPECT_EQ(lib.error().Text(),
            "dl: shared library unavailable: " + kPartial + " missing symbol \"velmora_dl_two\"");
}

TEST(Open, NothingLoads) {
  auto lib = Open({"libvelmora-nope-1.so", "libvelmora-nope-2.so"}, {});
  ASSERT_FALSE(lib.has_value());
  EXPECT_TRUE(lib.error().Is(ErrUnavailable));
  EXPECT_EQ(lib.error().Text(),
            "dl: shared library unavailable: libvelmora-nope-2.so: cannot open shared object "
            "file: No such file or directory");
  auto none = Open({}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "dl: shared library unavailable: none of [] loaded");
}

}  // namespace
}  // namespace velmora::dl
