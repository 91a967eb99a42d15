// The small decoders the front ends share. (The form description is tested through the windows
// it makes: tests/app and tests/winapp hold each widget and control against the design's
// numbers, designed_form.h.)

#include "form.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

// FilterPairs splits at each bar and takes the parts two at a time, in order. A last part without
// a partner makes no pair: "Dangling|*.x|Alone" gives one pair, and an empty filter gives none.
TEST(FormDescription, FilterPairs) {
    static const struct {
        const char* filter;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"War3Patch.MPQ|War3Patch.MPQ", {{"War3Patch.MPQ", "War3Patch.MPQ"}}},
        {"Archives|*.mpq;*.MPQ|All|*", {{"Archives", "*.mpq;*.MPQ"}, {"All", "*"}}},
        {"Dangling|*.x|Alone", {{"Dangling", "*.x"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        std::vector<std::pair<std::string, std::string>> got;
        // Copied into strings, so that one comparison checks texts, order and number of pairs.
        for (const form::FilterPair& p : form::FilterPairs(c.filter))
            got.emplace_back(std::string(p.description), std::string(p.patterns));
        EXPECT_EQ(got, c.pairs);
    }
}

// The icon: one 32 x 32 picture in at most 16 opaque colours, transparent elsewhere.
TEST(FormDescription, IconIsOne32By32PictureIn16Colours) {
    const form::Picture& icon = form::IconPicture();
    ASSERT_EQ(icon.width, 32);
    ASSERT_EQ(icon.height, 32);
    ASSERT_EQ(icon.pixels.size(), 32u * 32u);
    EXPECT_LE(icon.palette.size(), 16u);
    // Each pixel is an index into the palette, or -1 where the picture is transparent; the set
    // counts the colours really drawn, not those merely listed.
    std::set<int> used;
    int transparent = 0;
    for (int index : icon.pixels) {
        ASSERT_GE(index, -1);
        ASSERT_LT(index, static_cast<int>(icon.palette.size()));
        if (index < 0)
            ++transparent;
        else
            used.insert(index);
    }
    EXPECT_GE(used.size(), 4u);  // a picture, not a blank
    EXPECT_GT(transparent, 0);
    EXPECT_LT(transparent, 32 * 32);
}

TEST(FormDescription, DecodeXpmReadsColoursAndRefusesDamage) {
    // The header reads width 3, height 2, 3 colours, 1 character per pixel. None takes no place in
    // the palette, so a is 0 and b is 1, and the row "ab " becomes 0, 1, -1.
    static const char* const good[] = {"3 2 3 1",     "  c None", "a c #FF0000",
                                       "b c #0000ff", "ab ",      " ba"};
    const auto picture = form::DecodeXpm(good);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->palette, (std::vector<std::uint32_t>{0xFF0000, 0x0000FF}));
    EXPECT_EQ(picture->pixels, (std::vector<int>{0, 1, -1, -1, 1, 0}));
    // Column first, then row: pixel 1 * 3 + 2 = 5, the last one.
    EXPECT_EQ(picture->At(2, 1), 0);

    static const char* const shortRow[] = {"3 2 1 1", "a c #FF0000", "aaa", "aa"};
    static const char* const unknownKey[] = {"1 1 1 1", "a c #FF0000", "b"};
    static const char* const namedColour[] = {"1 1 1 1", "a c red", "a"};
    static const char* const badHeader[] = {"1 x 1 1", "a c #FF0000", "a"};
    // The decoder gets a bare pointer without a count, so the null stands where the header's
    // second row would be.
    static const char* const missingRow[] = {"1 2 1 1", "a c #FF0000", "a", nullptr};
    for (const char* const* bad : {shortRow, unknownKey, namedColour, badHeader, missingRow}) {
        SCOPED_TRACE(bad[0]);
        EXPECT_FALSE(form::DecodeXpm(bad).has_value());
    }
}

}  // namespace
}  // namespace quorvane::test
