#include <gtest/gtest.h>

#include "fileutil.h"

namespace quorvane {
namespace {

TEST(ErrorDisplayText, AddsFullStopAfterHigherCharacters) {
    EXPECT_EQ(ErrorDisplayText("Error opening archive"), "Error opening archive.");
    EXPECT_EQ(ErrorDisplayText("Done."), "Done.");
    EXPECT_EQ(ErrorDisplayText("a-"), "a-");
    EXPECT_EQ(ErrorDisplayText("错误"), "错误.");
    EXPECT_EQ(ErrorDisplayText(""), "");
}

}  // namespace
}  // namespace quorvane
