// The process library: the error display's rule and the heap set up for a rename.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "errordisplay.h"
#include "heap.h"

namespace quorvane {
namespace {

TEST(ErrorDisplayText, AddsFullStopAfterHigherCharacters) {
    EXPECT_EQ(ErrorDisplayText("Error opening archive"), "Error opening archive.");
    EXPECT_EQ(ErrorDisplayText("Done."), "Done.");
    EXPECT_EQ(ErrorDisplayText("a-"), "a-");
    EXPECT_EQ(ErrorDisplayText("错误"), "错误.");
    EXPECT_EQ(ErrorDisplayText(""), "");
}

TEST(ErrorDisplayText, DecidesByTheLastCharacterAgainstTheFullStop) {
    struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"x,", "x,"},   // 0x2C, below
        {"x-", "x-"},   // 0x2D, below
        {"x.", "x."},   // the full stop itself
        {"x/", "x/."},  // 0x2F, above
        {"x ", "x "},   // a space stays as it is
        {"File not found", "File not found."},
        {"操作成功。", "操作成功。"},  // a sentence already ended gets nothing more
        {"出错了！", "出错了！"},
        {"找到了吗？", "找到了吗？"},
        {"访问被拒绝｡", "访问被拒绝｡."},  // the half-width ideographic stop is no end mark
        {"Error 5", "Error 5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorDisplayText(c.message), c.shown);
    }
}

#ifndef _WIN32
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)

long MinorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Allocates `size` bytes, writes to every page, and frees them.
void TouchAndFree(std::size_t size) {
    volatile char* block = static_cast<volatile char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    for (std::size_t at = 0; at < size; at += 4096) block[at] = 1;
    std::free(const_cast<char*>(block));
}

// What a rename frees (its tables, 1 to 5 MiB each on archives of 25,000 entries) is there for
// the next allocation, StormLib's, without a page fault for each page; by default the C library
// gives such blocks back and maps fresh ones.
TEST(Heap, AFreedLargeBlockIsReusedWithoutNewPageFaults) {
    PrepareHeapForBursts();
    constexpr std::size_t Size = 8 << 20;
    TouchAndFree(Size);
    const long before = MinorFaults();
    TouchAndFree(Size);
    EXPECT_LT(MinorFaults() - before, 64) << "of " << Size / 4096 << " pages";
}

#endif  // __GLIBC__, not under AddressSanitizer, which brings its own allocator
#endif  // !_WIN32

}  // namespace
}  // namespace quorvane
